#include "api/output_text.h"

#include <stdexcept>

namespace qorv {
namespace {

// Length of the valid UTF-8 sequence starting at `at`, or 0.
std::size_t SequenceLength(std::string const& s, std::size_t at) {
  auto const byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char const c = byte(at);
  if (c < 0x80) return 1;
  std::size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (at + n > s.size()) {
    // A cut-off sequence is invalid as a whole.
    return 0;
  }
  if (byte(at + 1) < lo || byte(at + 1) > hi) return 0;
  for (std::size_t i = 2; i < n; ++i) {
    if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 0;
  }
  return n;
}

// How many bytes an invalid subsequence at `at` spans: the lead byte and the
// continuation bytes that would still have been allowed after it.
std::size_t InvalidLength(std::string const& s, std::size_t at) {
  auto const byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char const c = byte(at);
  std::size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  std::size_t len = 1;
  for (std::size_t i = 1; i < n && at + i < s.size(); ++i) {
    unsigned char const b = byte(at + i);
    bool const ok = i == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
    if (!ok) break;
    ++len;
  }
  return len;
}

std::size_t EscapedCharSize(unsigned char c) {
  switch (c) {
    case '"':
    case '\\':
    case '\b':
    case '\f':
    case '\n':
    case '\r':
    case '\t':
      return 2;
    default:
      return c < 0x20 ? 6 : 1;
  }
}

}  // namespace

std::string ValidUtf8(std::string const& bytes) {
  std::size_t at = 0;
  // Most output is valid: copy only once something needs replacing.
  while (at < bytes.size()) {
    std::size_t const n = SequenceLength(bytes, at);
    if (n == 0) break;
    at += n;
  }
  if (at == bytes.size()) return bytes;
  std::string out(bytes, 0, at);
  out.reserve(bytes.size() + 16);
  while (at < bytes.size()) {
    std::size_t const n = SequenceLength(bytes, at);
    if (n != 0) {
      out.append(bytes, at, n);
      at += n;
    } else {
      out += "\xEF\xBF\xBD";
      at += InvalidLength(bytes, at);
    }
  }
  return out;
}

std::size_t EscapedSize(std::string const& text) {
  std::size_t size = 0;
  for (char c : text) size += EscapedCharSize(static_cast<unsigned char>(c));
  return size;
}

std::size_t FitPrefix(std::string const& text, std::size_t from, std::size_t max_bytes, std::size_t max_escaped) {
  std::size_t at = from;
  std::size_t escaped = 0;
  while (at < text.size()) {
    std::size_t n = SequenceLength(text, at);
    if (n == 0) n = 1;  // not expected in valid text; counted as it stands
    std::size_t const cost = n == 1 ? EscapedCharSize(static_cast<unsigned char>(text[at])) : n;
    if (at + n - from > max_bytes || escaped + cost > max_escaped) break;
    at += n;
    escaped += cost;
  }
  return at - from;
}

std::vector<std::size_t> ChunkEnds(std::string const& text, std::size_t size, std::size_t max_escaped) {
  if (size < 4 || max_escaped < 6) throw std::invalid_argument("ChunkEnds: chunks too small for a character");
  std::vector<std::size_t> ends;
  std::size_t at = 0;
  while (at < text.size()) {
    at += FitPrefix(text, at, size, max_escaped);
    ends.push_back(at);
  }
  return ends;
}

}  // namespace qorv
