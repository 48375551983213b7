/*
 * Converts bytes to hex text and back through tables built at compile time: one holds each byte
 * value's two digits at offset 2*byte, the other maps every char to its digit value or -1.
 * WriteHex and ReadHex work on raw buffers of known size, ToHexString puts an optional separator
 * between pairs, and FromHexString checks the length before parsing and throws std::runtime_error
 * on bad input.
 */
#include "qorv/hex.h"

#include <array>
#include <cstring>
#include <stdexcept>

#include "qorv/strings.h"

namespace qorv {
namespace {

// Payloads cross the controller's API as hex text in both directions, a
// notification's worth per request: one table look-up per byte or digit, no
// branch on the digit's range.
using PairTable = std::array<char, 512>;

// Example: byte 0xA7 (167) lands at offsets 334 and 335 as 'a' and '7', from digits[0xA] and
// digits[7].
constexpr PairTable MakePairs(char const* digits) {
  PairTable pairs{};
  for (int i = 0; i < 256; ++i) {
    pairs[2 * i] = digits[i >> 4];
    pairs[2 * i + 1] = digits[i & 0x0F];
  }
  return pairs;
}

// Every byte outside 0-9, a-f and A-F maps to -1, so a caller needs one table read and a sign
// test.
constexpr std::array<std::int8_t, 256> MakeValues() {
  std::array<std::int8_t, 256> values{};
  for (int c = 0; c < 256; ++c) {
    values[c] = c >= '0' && c <= '9'   ? static_cast<std::int8_t>(c - '0')
                : c >= 'a' && c <= 'f' ? static_cast<std::int8_t>(c - 'a' + 10)
                : c >= 'A' && c <= 'F' ? static_cast<std::int8_t>(c - 'A' + 10)
                                       : std::int8_t{-1};
  }
  return values;
}

constexpr PairTable kLowerPairs = MakePairs("0123456789abcdef");
constexpr PairTable kUpperPairs = MakePairs("0123456789ABCDEF");
constexpr std::array<std::int8_t, 256> kDigitValues = MakeValues();

// The cast to unsigned char makes a byte above 0x7F index slots 128 to 255 rather than a negative
// one.
int Value(char c) { return kDigitValues[static_cast<unsigned char>(c)]; }

}  // namespace

int HexDigitValue(char c) { return Value(c); }

// out must hold 2*size chars; nothing is terminated.
void WriteHex(std::uint8_t const* data, std::size_t size, char* out, bool upper) {
  char const* pairs = upper ? kUpperPairs.data() : kLowerPairs.data();
  // A pair in one load and one store, not two of each.
  for (std::size_t i = 0; i < size; ++i) std::memcpy(out + 2 * i, pairs + 2 * data[i], 2);
}

// Reads exactly 2*size digits; out is written even when a digit is bad, so it is meaningful only
// on true. For "4g": high 4, low -1, invalid becomes -1 and the call returns false.
bool ReadHex(char const* text, std::size_t size, std::uint8_t* out) {
  // A non-digit reads as -1: or-ing every value keeps the sign bit of any.
  int invalid = 0;
  for (std::size_t i = 0; i < size; ++i) {
    int const high = Value(text[2 * i]);
    int const low = Value(text[2 * i + 1]);
    invalid |= high | low;
    out[i] = static_cast<std::uint8_t>((static_cast<unsigned>(high) << 4) | static_cast<unsigned>(low & 0x0F));
  }
  return invalid >= 0;
}

std::string ToHexString(std::uint8_t const* data, std::size_t size, std::string const& separator,
                        bool upper) {
  std::string text;
  if (size == 0) return text;
  if (separator.empty()) {
    text.resize(size * 2);
    WriteHex(data, size, text.data(), upper);
    return text;
  }
  char const* pairs = upper ? kUpperPairs.data() : kLowerPairs.data();
  text.reserve(size * 2 + (size - 1) * separator.size());
  for (std::size_t i = 0; i < size; ++i) {
    if (i != 0) text += separator;
    text.append(pairs + 2 * data[i], 2);
  }
  return text;
}

std::string ToHexString(std::vector<std::uint8_t> const& bytes, std::string const& separator,
                        bool upper) {
  return ToHexString(bytes.data(), bytes.size(), separator, upper);
}

std::vector<std::uint8_t> FromHexString(std::string const& text, std::string const& separator) {
  std::vector<std::uint8_t> bytes;
  // Empty text gives no bytes only without a separator; with one, the size check below throws.
  if (text.empty() && separator.empty()) return bytes;
  // Adding one separator to the length makes each byte take exactly unit characters: "01:02" with
  // ":" gives 5+1=6, divisible by 3.
  std::size_t const total = text.size() + separator.size();
  std::size_t const unit = separator.size() + 2;
  if (total % unit != 0) {
    throw std::runtime_error("FromHexString: Invalid input size");
  }
  if (separator.empty()) {
    bytes.resize(text.size() / 2);
    if (!ReadHex(text.data(), bytes.size(), bytes.data())) {
      throw std::runtime_error("FromHexString: Got non-hexadecimal value");
    }
    return bytes;
  }
  std::vector<std::string> const groups = Split(text, separator);
  bytes.reserve(groups.size());
  for (std::string const& group : groups) {
    if (group.size() > 2) {
      throw std::runtime_error("FromHexString: Type is too short");
    }
    unsigned value = 0;
    for (char c : group) {
      int const digit = Value(c);
      if (digit < 0) {
        throw std::runtime_error("FromHexString: Got non-hexadecimal value");
      }
      value = value * 16 + static_cast<unsigned>(digit);
    }
    // An empty group (e.g. "01::02" split at ":") would otherwise read as 0.
    if (group.empty()) {
      throw std::runtime_error("FromHexString: Got non-hexadecimal value");
    }
    bytes.push_back(static_cast<std::uint8_t>(value));
  }
  return bytes;
}

}  // namespace qorv
