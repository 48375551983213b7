/*
 * String utilities shared across the code: trimming, case mapping, splitting at a delimiter,
 * fixed-size chunking, host-name validation, escaping for log lines, turning a wait status into a
 * shell-style exit code, and finding where a run of JSON string bytes that need no escaping ends.
 * The functions are independent except that IsValidHostName builds on Split and the private label
 * check. Bad arguments throw standard exceptions; validations answer with a bool.
 */
#include "qorv/strings.h"

#include <arpa/inet.h>
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace qorv {

namespace {

bool IsAsciiAlnum(char c) {
  // Unlike std::isalnum, the answer does not depend on the locale.
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// 1 to 63 letters, digits and hyphens, neither first nor last a hyphen; the
// same as matching ^[0-9a-zA-Z]([0-9a-zA-Z\-]{0,61}[0-9a-zA-Z]$|$).
bool IsHostLabel(std::string const& label) {
  if (label.empty() || label.size() > 63) return false;
  if (!IsAsciiAlnum(label.front()) || !IsAsciiAlnum(label.back())) return false;
  return std::all_of(label.begin(), label.end(), [](char c) { return IsAsciiAlnum(c) || c == '-'; });
}

}  // namespace

void Trim(std::string& text, std::string const& chars) {
  // Finding the last kept character first lets an all-trimmed text be cleared at once. After that,
  // find_first_not_of cannot return npos. Example with chars " " on "  ab ": last is 3, erasing
  // from 4 gives "  ab", and dropping the two leading spaces gives "ab".
  std::size_t const last = text.find_last_not_of(chars);
  if (last == std::string::npos) {
    text.clear();
    return;
  }
  text.erase(last + 1);
  text.erase(0, text.find_first_not_of(chars));
}

std::string Trim(std::string const& text, std::string const& chars) {
  std::string copy = text;
  Trim(copy, chars);
  return copy;
}

std::string ToLower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string ToUpper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

std::vector<std::string> Split(std::string const& text, std::string const& delimiter) {
  if (delimiter.empty()) {
    // Splitting at an empty delimiter would never advance.
    throw std::invalid_argument("Split: Empty delimiter");
  }
  std::vector<std::string> pieces;
  // An empty text yields no pieces, but a trailing delimiter yields a trailing empty piece: "a,b,"
  // split at "," gives "a", "b", "".
  if (text.empty()) return pieces;
  std::size_t start = 0;
  for (std::size_t pos = text.find(delimiter); pos != std::string::npos;
       pos = text.find(delimiter, start)) {
    pieces.push_back(text.substr(start, pos - start));
    start = pos + delimiter.size();
  }
  pieces.push_back(text.substr(start));
  return pieces;
}

std::vector<std::string> Chunk(std::string const& text, std::size_t n) {
  if (n == 0) {
    throw std::invalid_argument("Chunk: Invalid chunk size");
  }
  // The length must be an exact multiple of n: 6 characters at n = 2 give three pieces, while 7
  // throw.
  if (text.size() % n != 0) {
    throw std::runtime_error("Chunk: Invalid string size");
  }
  std::vector<std::string> pieces;
  pieces.reserve(text.size() / n);
  for (std::size_t pos = 0; pos < text.size(); pos += n) {
    pieces.push_back(text.substr(pos, n));
  }
  return pieces;
}

bool IsValidHostName(std::string const& text) {
  if (text.empty() || text.size() > 253) return false;
  // inet_pton stops at a NUL, which would pass "1.2.3.4\0junk" as an address.
  if (text.find('\0') != std::string::npos) return false;
  unsigned char buffer[sizeof(struct in6_addr)];
  // Address forms are tried before the label rules, so "::1" passes although a colon is no label
  // character.
  if (inet_pton(AF_INET, text.c_str(), buffer) == 1 || inet_pton(AF_INET6, text.c_str(), buffer) == 1) {
    return true;
  }
  // Every dot-separated piece must be a label, so a leading, trailing or doubled dot makes an
  // empty piece that fails: "host." is refused.
  for (std::string const& piece : Split(text, ".")) {
    if (!IsHostLabel(piece)) return false;
  }
  return true;
}

std::string EscapeLogText(std::string const& text) {
  static char const digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (char const ch : text) {
    auto const c = static_cast<unsigned char>(ch);
    // Control bytes and DEL become \x plus two lowercase hex digits, so byte 0x0A becomes \x0a.
    // The backslash is doubled so that escapes stay unambiguous. Bytes 0x80 and up pass unchanged.
    if (c < 0x20 || c == 0x7F) {
      out += {'\\', 'x', digits[c >> 4], digits[c & 0x0F]};
    } else if (c == '\\') {
      out += "\\\\";
    } else {
      out += ch;
    }
  }
  return out;
}

int ExitCodeOfStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // The shell's convention of 128 plus the signal number is used, so a child killed by SIGTERM
  // (15) gives 143.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  if (WIFSTOPPED(status)) return 128 + WSTOPSIG(status);
  return status;
}

// Returns the first position in [at, end) holding a byte that a JSON string cannot carry as is (a
// control byte, any byte above '~', a quote or a backslash), or end if there is none. The word
// loop tests eight bytes at a time and only decides where to stop; the byte loop finds the exact
// position.
char const* PlainJsonEnd(char const* at, char const* end) {
  constexpr std::uint64_t kOnes = 0x0101010101010101u;
  constexpr std::uint64_t kHigh = 0x8080808080808080u;
  auto const zero_in = [](std::uint64_t w) { return (w - kOnes) & ~w & kHigh; };
  while (end - at >= 8) {
    std::uint64_t word;
    // memcpy reads the eight bytes with no alignment requirement.
    std::memcpy(&word, at, sizeof word);
    // The high bit of a byte lane is set where that byte is below 0x20; masking with ~word ignores
    // bytes that already have the high bit. above_tilde sets it where the byte is 0x7F or more,
    // because adding one reaches 0x80. XOR with a repeated quote or backslash turns matching bytes
    // into zeros for zero_in.
    std::uint64_t const below_space = (word - 0x20 * kOnes) & ~word & kHigh;
    std::uint64_t const above_tilde = ((word + kOnes) | word) & kHigh;
    if ((below_space | above_tilde | zero_in(word ^ ('"' * kOnes)) | zero_in(word ^ ('\\' * kOnes))) != 0) break;
    at += 8;
  }
  while (at != end) {
    auto const c = static_cast<unsigned char>(*at);
    if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') break;
    ++at;
  }
  return at;
}

}  // namespace qorv
