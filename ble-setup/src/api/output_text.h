#pragma once
// Command output as JSON text: outputs are bytes, JSON texts must be UTF-8.
// Invalid sequences become U+FFFD, and texts are measured and cut by the
// size they take in a compact JSON dump, so that a message can be fitted to
// a frame without splitting a character.

#include <cstddef>
#include <string>
#include <vector>

namespace qorv {

// The text with every maximal invalid UTF-8 subsequence replaced by U+FFFD
// (EF BF BD); valid text comes back unchanged.
std::string ValidUtf8(std::string const& bytes);

// The size of valid UTF-8 text inside a compact JSON string (quotes not
// counted): '"' and '\\' and the short escapes take 2, other control
// characters 6, everything else its own bytes.
std::size_t EscapedSize(std::string const& text);

// The longest prefix of valid UTF-8 `text`, starting at `from` and at most
// `max_bytes` long, that ends on a character boundary and whose escaped size
// is at most `max_escaped`; its length in bytes.
std::size_t FitPrefix(std::string const& text, std::size_t from, std::size_t max_bytes, std::size_t max_escaped);

// `size` bytes of valid UTF-8 `text` from `from` as a JSON string, quotes
// included, appended to `out` byte for byte as a compact dump writes it.
void AppendJsonString(std::string& out, std::string const& text, std::size_t from, std::size_t size);

// Chunk boundaries of valid UTF-8 text: pieces of at most `size` bytes and
// `max_escaped` escaped bytes, none splitting a character. The ends of the
// pieces, in order; empty text gives none.
std::vector<std::size_t> ChunkEnds(std::string const& text, std::size_t size, std::size_t max_escaped);

}  // namespace qorv
