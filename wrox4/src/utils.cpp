/*
 * Produces random version-4 UUID text, trims characters of a set from both ends of a string, turns
 * a time point into epoch milliseconds, and reports the library version.
 */
#include <random>
#include <stdexcept>

#include "wrox4/utils.h"
#include "uuid_text.h"

namespace qorv {
namespace wrox4_utils {

namespace uuid {

void write(char* text) {
  // Seeded once, from two 32-bit device draws joined into 64 bits; every later call continues the
  // same sequence.
  static std::mt19937_64 generator{[] {
    std::random_device device("default");
    return (uint64_t{device()} << 32) | device();
  }()};

  uint8_t octets[16];
  for (int half = 0; half < 2; ++half) {
    const uint64_t draw = generator();
    for (int i = 0; i < 8; ++i) octets[half * 8 + i] = static_cast<uint8_t>(draw >> (8 * i));
  }
  // Sets the version nibble to 4 and the top two bits of octet 8 to 10, as RFC 4122 requires of
  // random UUIDs.
  octets[6] = static_cast<uint8_t>((octets[6] & 0x0F) | 0x40);
  octets[8] = static_cast<uint8_t>((octets[8] & 0x3F) | 0x80);

  static const char digits[] = "0123456789abcdef";
  char* p = text;
  for (int i = 0; i < 16; ++i) {
    *p++ = digits[octets[i] >> 4];
    *p++ = digits[octets[i] & 0x0F];
    // Dashes after octets 3, 5, 7 and 9 give groups of 8-4-4-4-12 hex digits: 32 digits plus 4
    // dashes fill all 36 characters, with no terminator.
    if (i == 3 || i == 5 || i == 7 || i == 9) *p++ = '-';
  }
}

std::string generate() {
  char text[text_size];
  write(text);
  return std::string(text, sizeof text);
}

}  // namespace uuid
}  // namespace wrox4_utils

namespace wrox4_misc {

void trim(std::string& text, const std::string& set) {
  const size_t first = text.find_first_not_of(set);
  if (first == std::string::npos) {
    text.clear();
    return;
  }
  // In place: the text keeps its buffer.
  text.erase(text.find_last_not_of(set) + 1);
  text.erase(0, first);
}

std::string trim(const std::string& text, const std::string& set) {
  std::string copy = text;
  trim(copy, set);
  return copy;
}

uint64_t get_timestamp(const std::chrono::system_clock::time_point& at) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
  return static_cast<uint64_t>(ns / 1000000);
}

}  // namespace wrox4_misc

wrox4_version::version wrox4_version::get() { return version{2, 1, 0}; }
std::string wrox4_version::get_string() { return "0.1.2"; }

}  // namespace qorv
