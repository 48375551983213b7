/*
 * Holds a MAC address as a fixed byte array, filled from a raw pointer, from a vector that must
 * match the array's size, or from text of 12 hex digits or 17 characters with separators.
 * `to_string` prints two hex digits per byte with an optional separator. Equality and ordering
 * compare the bytes in order.
 */
#include "tavric/utils/mac_address.h"

#include <cctype>
#include <cstring>
#include <sstream>
#include <stdexcept>

namespace qorv::tavric::utils {

mac_address::mac_address(std::uint8_t const* bytes) { assign(bytes); }
mac_address::mac_address(std::vector<std::uint8_t> const& bytes) { assign(bytes); }
mac_address::mac_address(std::string const& text) { assign(text); }

// Copies `bytes_.size()` bytes unchecked, so `bytes` must point at that many.
void mac_address::assign(std::uint8_t const* bytes) { std::memcpy(bytes_.data(), bytes, bytes_.size()); }

void mac_address::assign(std::vector<std::uint8_t> const& bytes) {
  if (bytes.size() != bytes_.size()) {
    throw std::runtime_error("invalid length [" + std::to_string(bytes.size()) + "] of mac address");
  }
  assign(bytes.data());
}

void mac_address::assign(std::string const& text) {
  if (text.size() != 17 && text.size() != 12) {
    throw std::runtime_error("invalid length of mac address: " + text);
  }
  // 17 characters are six digit pairs with five separators, as in "aa:bb:cc:dd:ee:ff", and the
  // separator is whatever sits at index 2; 12 characters are the pairs back to back.
  bool const separated = text.size() == 17;
  if (separated) {
    char const separator = text[2];
    for (std::size_t i : {5u, 8u, 11u, 14u}) {
      if (text[i] != separator) throw std::runtime_error("invalid separator in mac address: " + text);
    }
  }
  for (std::size_t i = 0; i < 6; ++i) {
    std::istringstream in(text.substr(separated ? 3 * i : 2 * i, 2));
    unsigned value = 0;
    // Stream extraction skips leading blanks, as the text form always has.
    if (!(in >> std::hex >> value) || in.peek() != std::char_traits<char>::eof() || value > 255) {
      throw std::runtime_error("invalid mac address: " + text);
    }
    bytes_[i] = static_cast<std::uint8_t>(value);
  }
}

mac_address& mac_address::operator=(std::vector<std::uint8_t> const& bytes) {
  assign(bytes);
  return *this;
}

mac_address& mac_address::operator=(std::string const& text) {
  assign(text);
  return *this;
}

std::string mac_address::to_string(char separator, bool uppercase) const {
  char const* digits = uppercase ? "0123456789ABCDEF" : "0123456789abcdef";
  // A non-printable separator, such as '\0', prints the digits back to back.
  bool const with_separator = std::isprint(static_cast<unsigned char>(separator)) != 0;
  std::string text;
  for (std::size_t i = 0; i < bytes_.size(); ++i) {
    if (i != 0 && with_separator) text.push_back(separator);
    text.push_back(digits[bytes_[i] >> 4]);
    text.push_back(digits[bytes_[i] & 0x0F]);
  }
  return text;
}

bool mac_address::is_equal(mac_address const& other) const { return bytes_ == other.bytes_; }

// Lexicographic byte order, first byte most significant.
bool mac_address::is_less(mac_address const& other) const {
  return std::memcmp(bytes_.data(), other.bytes_.data(), bytes_.size()) < 0;
}

}  // namespace qorv::tavric::utils
