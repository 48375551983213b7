#include "api/output_text.h"

#include <array>
#include <cstdint>
#include <stdexcept>

#include "qorv/strings.h"

namespace qorv {
namespace {

// The UTF-8 sequence starting at `at`: how long its lead byte says it is
// (0 for a byte that cannot lead) and how many of its bytes are right, the
// lead byte included.
struct Sequence {
  std::size_t length;
  std::size_t right;
};

Sequence ReadSequence(std::string const& s, std::size_t at) {
  auto const c = static_cast<unsigned char>(s[at]);
  if (c < 0x80) return {1, 1};
  std::size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;  // no overlong forms
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;  // nothing beyond U+10FFFF
  } else {
    return {0, 1};
  }
  std::size_t right = 1;
  for (std::size_t i = 1; i < n && at + i < s.size(); ++i) {
    auto const b = static_cast<unsigned char>(s[at + i]);
    if (i == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) break;
    ++right;
  }
  return {n, right};
}

// Length of the valid UTF-8 sequence starting at `at`, or 0.
std::size_t SequenceLength(std::string const& s, std::size_t at) {
  Sequence const q = ReadSequence(s, at);
  return q.length != 0 && q.right == q.length ? q.length : 0;
}

// How many bytes an invalid subsequence at `at` spans: the lead byte and the
// continuation bytes that were still allowed after it (a sequence cut off at
// the end is invalid as a whole).
std::size_t InvalidLength(std::string const& s, std::size_t at) { return ReadSequence(s, at).right; }

constexpr std::size_t EscapedCharSizeOf(unsigned char c) {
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

// Output is mostly ASCII, and a support file is read byte by byte several
// times on its way out (made valid, cut into chunks): a single byte costs a
// comparison or a look-up, the sequence decoder only what lies beyond.
constexpr std::array<std::uint8_t, 256> MakeEscapedSizes() {
  std::array<std::uint8_t, 256> sizes{};
  for (unsigned c = 0; c < 256; ++c) sizes[c] = static_cast<std::uint8_t>(EscapedCharSizeOf(static_cast<unsigned char>(c)));
  return sizes;
}
constexpr std::array<std::uint8_t, 256> kEscapedSizes = MakeEscapedSizes();

std::size_t EscapedCharSize(unsigned char c) { return kEscapedSizes[c]; }

bool IsAscii(char c) { return static_cast<unsigned char>(c) < 0x80; }

}  // namespace

std::string ValidUtf8(std::string const& bytes) {
  std::size_t at = 0;
  // Most output is valid: copy only once something needs replacing.
  while (at < bytes.size()) {
    if (IsAscii(bytes[at])) {
      ++at;
      continue;
    }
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
    std::size_t n = IsAscii(text[at]) ? 1 : SequenceLength(text, at);
    if (n == 0) n = 1;  // not expected in valid text; counted as it stands
    std::size_t const cost = n == 1 ? EscapedCharSize(static_cast<unsigned char>(text[at])) : n;
    if (at + n - from > max_bytes || escaped + cost > max_escaped) break;
    at += n;
    escaped += cost;
  }
  return at - from;
}

void AppendJsonString(std::string& out, std::string const& text, std::size_t from, std::size_t size) {
  static char const kDigits[] = "0123456789abcdef";
  out.reserve(out.size() + size + 2);
  out += '"';
  std::size_t run = from;
  std::size_t const end = from + size;
  for (std::size_t at = from; at < end; ++at) {
    at = static_cast<std::size_t>(PlainJsonEnd(text.data() + at, text.data() + end) - text.data());
    if (at == end) break;
    auto const c = static_cast<unsigned char>(text[at]);
    if (kEscapedSizes[c] == 1) continue;
    out.append(text, run, at - run);
    run = at + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kDigits[c >> 4];
        out += kDigits[c & 0x0F];
    }
  }
  out.append(text, run, end - run);
  out += '"';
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
