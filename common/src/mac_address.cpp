/*
 * Holds a MAC address as a fixed byte array, parsed from text with or without separators or copied
 * from bytes, and prints it back as hex with an optional separator. Text parsing and vector
 * assignment check their input before the stored bytes change.
 */
#include "qorv/mac_address.h"

#include <cctype>
#include <cstring>
#include <stdexcept>

#include "qorv/hex.h"

namespace qorv {

MacAddress::MacAddress(std::string const& text) { Assign(text); }
MacAddress::MacAddress(Bytes const& bytes) { Assign(bytes); }
MacAddress::MacAddress(std::vector<std::uint8_t> const& bytes) { Assign(bytes); }

void MacAddress::Assign(std::string const& text) {
  std::size_t step = 2;
  // A 17-character text takes whatever character stands at index 2 as its separator, and that
  // character must repeat at 5, 8, 11 and 14. A 12-character text has no separators.
  if (text.size() == 17) {
    step = 3;
    char const separator = text[2];
    for (std::size_t i : {5u, 8u, 11u, 14u}) {
      if (text[i] != separator) {
        throw std::runtime_error("Invalid separator in MAC address: " + text);
      }
    }
  } else if (text.size() != 12) {
    throw std::runtime_error("Invalid length of MAC address: " + text);
  }
  // Parsed aside so that a refused text leaves the value as it was.
  Bytes parsed{};
  for (std::size_t i = 0; i < parsed.size(); ++i) {
    // Only two plain hex digits count: a stream read would also take a sign or
    // leading blank, which no writer of these addresses produces.
    int const high = HexDigitValue(text[i * step]);
    int const low = HexDigitValue(text[i * step + 1]);
    if (high < 0 || low < 0) {
      throw std::runtime_error("Invalid MAC address: " + text);
    }
    parsed[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  bytes_ = parsed;
}

void MacAddress::Assign(Bytes const& bytes) { bytes_ = bytes; }

void MacAddress::Assign(std::vector<std::uint8_t> const& bytes) {
  if (bytes.size() != bytes_.size()) {
    throw std::runtime_error("Invalid length [" + std::to_string(bytes.size()) +
                             "] of MAC address");
  }
  std::memcpy(bytes_.data(), bytes.data(), bytes_.size());
}

std::string MacAddress::ToString(char separator, bool upper) const {
  char const* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  // A non-printable separator such as '\0' means none, giving bare digits.
  bool const withSeparator = std::isprint(static_cast<unsigned char>(separator)) != 0;
  std::string text;
  text.reserve(17);
  for (std::size_t i = 0; i < bytes_.size(); ++i) {
    if (i != 0 && withSeparator) text.push_back(separator);
    text.push_back(digits[bytes_[i] >> 4]);
    text.push_back(digits[bytes_[i] & 0x0F]);
  }
  return text;
}

bool MacAddress::Equal(MacAddress const& other) const { return bytes_ == other.bytes_; }

bool MacAddress::Less(MacAddress const& other) const {
  // memcmp compares unsigned bytes in order, so the first differing byte decides.
  return std::memcmp(bytes_.data(), other.bytes_.data(), bytes_.size()) < 0;
}

}  // namespace qorv
