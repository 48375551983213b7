#pragma once
// Hexadecimal text of byte strings, as the API and the logs write them.

#include <cstddef>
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

// The buffer forms behind the two above, for callers that place the text or
// the bytes themselves: `out` has room for 2 * size digits, or for size bytes
// read from 2 * size digits. ReadHex stops with false at a character that is
// not a hexadecimal digit, `out` then partly written.
void WriteHex(std::uint8_t const* data, std::size_t size, char* out, bool upper = false);
bool ReadHex(char const* text, std::size_t size, std::uint8_t* out);

}  // namespace qorv
