/*
 * Converts UUIDs between byte vectors and dashed hexadecimal text, and checks the size or layout
 * of either form.
 */
#include "util/uuid.h"

#include <algorithm>
#include <cctype>

#include "qorv/hex.h"
#include "qorv/strings.h"

namespace qorv {

std::string UuidToString(std::vector<std::uint8_t> const& bytes, bool upper) {
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // One byte per call so the dashes can go in between; shorter input gets dashes only as far as
    // its bytes reach, e.g. 5 bytes give "00010203-04".
    text += ToHexString(&bytes[i], 1, "", upper);
    if (i == 3 || i == 5 || i == 7 || i == 9) text.push_back('-');
  }
  return text;
}

bool IsUuid(std::vector<std::uint8_t> const& bytes) { return bytes.size() == 16; }

bool IsUuidString(std::string const& text) {
  // Length is checked first, and the group count before the loop, so kSizes is indexed only when
  // exactly five groups exist.
  if (text.size() != 36) return false;
  std::vector<std::string> const groups = Split(text, "-");
  static constexpr std::size_t kSizes[] = {8, 4, 4, 4, 12};
  if (groups.size() != 5) return false;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    if (groups[i].size() != kSizes[i]) return false;
    if (!std::all_of(groups[i].begin(), groups[i].end(),
                     [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; })) {
      return false;
    }
  }
  return true;
}

std::vector<std::uint8_t> UuidFromString(std::string const& text) {
  std::string digits = text;
  // Removes dashes anywhere, not only at group boundaries.
  digits.erase(std::remove(digits.begin(), digits.end(), '-'), digits.end());
  return FromHexString(digits, "");
}

}  // namespace qorv
