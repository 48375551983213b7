#pragma once
// Hexadecimal text of byte strings, as the API and the logs write them.

#include <cstdint>
#include <string>
#include <vector>

namespace qorv {

// Value of one hexadecimal digit (either case), or -1.
int HexDigitValue(char c);

// Two digits per byte, `separator` between bytes; never fails.
std::string ToHexString(std::vector<std::uint8_t> const& bytes, std::string const& separator = "",
                        bool upper = false);
std::string ToHexString(std::uint8_t const* data, std::size_t size, std::string const& separator = "",
                        bool upper = false);

// Inverse of ToHexString: groups of one or two hex digits (either case)
// between separators, or pairs when the separator is empty. Throws
// std::runtime_error "FromHexString: ..." on malformed text.
std::vector<std::uint8_t> FromHexString(std::string const& text, std::string const& separator = "");

}  // namespace qorv
