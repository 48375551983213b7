#pragma once
// Text and hexadecimal helpers of the library.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace qorv::tavric::misc {

std::string to_lower(std::string text);
std::string to_upper(std::string text);

// Removes from both ends every character that occurs in `chars`; in place
// for a mutable string, on a copy for a constant one.
std::string& trim(std::string& text, std::string const& chars);
std::string trim(std::string const& text, std::string const& chars);

// Pieces of n characters. A length that is not a multiple of n throws
// std::runtime_error "Chunk: Invalid string size"; n == 0 throws
// std::invalid_argument. An empty text gives no piece.
std::vector<std::string> chunk(std::string const& text, unsigned n);

// Pieces between separators, empty ones kept, the piece after the last
// separator too. An empty text gives no piece; an empty separator throws
// std::invalid_argument.
std::vector<std::string> split(std::string const& text, std::string const& separator);

// Milliseconds since the epoch.
std::int64_t get_timestamp(std::chrono::system_clock::time_point const& time);

// Two digits per byte, `separator` between bytes.
template <class Bytes>
std::string to_hex_string(Bytes const& bytes, std::string const& separator, bool uppercase);

// Groups of one or two digits between separators, or digit pairs without a
// separator. Throws std::runtime_error "from_hex_string: ..." naming the
// fault; an empty group between two separators is a non-hexadecimal value.
template <class Bytes>
Bytes from_hex_string(std::string const& text, std::string const& separator);

extern template std::string to_hex_string<std::vector<std::uint8_t>>(std::vector<std::uint8_t> const&,
                                                                    std::string const&, bool);
extern template std::vector<std::uint8_t> from_hex_string<std::vector<std::uint8_t>>(std::string const&,
                                                                                    std::string const&);

}  // namespace qorv::tavric::misc
