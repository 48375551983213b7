#pragma once
// UUIDs as 16-byte vectors in text order: the first byte is the first two
// digits of the 8-4-4-4-12 text.

#include <cstdint>
#include <string>
#include <vector>

namespace qorv {

// Two digits a byte, a dash after the bytes at index 3, 5, 7 and 9.
std::string UuidToString(std::vector<std::uint8_t> const& bytes, bool upper);
// Exactly 16 bytes.
bool IsUuid(std::vector<std::uint8_t> const& bytes);
// 36 characters: groups of 8, 4, 4, 4 and 12 hexadecimal digits joined by '-'.
bool IsUuidString(std::string const& text);
// Drops every '-' and decodes the rest as hexadecimal pairs; the layout is not
// checked (IsUuidString first), decoding errors pass through.
std::vector<std::uint8_t> UuidFromString(std::string const& text);

}  // namespace qorv
