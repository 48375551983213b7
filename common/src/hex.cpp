#include "qorv/hex.h"

#include <stdexcept>

#include "qorv/strings.h"

namespace qorv {
int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string ToHexString(std::uint8_t const* data, std::size_t size, std::string const& separator,
                        bool upper) {
  char const* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string text;
  if (size == 0) return text;
  text.reserve(size * 2 + (size - 1) * separator.size());
  for (std::size_t i = 0; i < size; ++i) {
    if (i != 0) text += separator;
    text.push_back(digits[data[i] >> 4]);
    text.push_back(digits[data[i] & 0x0F]);
  }
  return text;
}

std::string ToHexString(std::vector<std::uint8_t> const& bytes, std::string const& separator,
                        bool upper) {
  return ToHexString(bytes.data(), bytes.size(), separator, upper);
}

std::vector<std::uint8_t> FromHexString(std::string const& text, std::string const& separator) {
  std::vector<std::uint8_t> bytes;
  if (text.empty() && separator.empty()) return bytes;
  std::size_t const total = text.size() + separator.size();
  std::size_t const unit = separator.size() + 2;
  if (total % unit != 0) {
    throw std::runtime_error("FromHexString: Invalid input size");
  }
  std::vector<std::string> const groups = separator.empty() ? Chunk(text, 2) : Split(text, separator);
  bytes.reserve(groups.size());
  for (std::string const& group : groups) {
    if (group.size() > 2) {
      throw std::runtime_error("FromHexString: Type is too short");
    }
    unsigned value = 0;
    for (char c : group) {
      int const digit = HexDigitValue(c);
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
