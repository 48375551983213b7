#pragma once
// Text utilities shared by the daemons: trimming, case, splitting, fixed-size
// chunks, host-name checks, log-line escaping and shell-style exit codes.

#include <string>
#include <vector>

namespace qorv {

// The set the application trims configuration and command text with.
inline constexpr char const* kWhitespace = " \f\n\r\t\v";

// Strips leading and trailing characters that are in `chars`: in place for a
// modifiable string, as a trimmed copy for a const or temporary one.
void Trim(std::string& text, std::string const& chars = kWhitespace);
std::string Trim(std::string const& text, std::string const& chars = kWhitespace);

std::string ToLower(std::string text);
std::string ToUpper(std::string text);

// Pieces between occurrences of `delimiter` (which must not be empty: throws
// std::invalid_argument); the piece after the last delimiter is always kept,
// empty when the text ends with it. An empty text gives no pieces.
std::vector<std::string> Split(std::string const& text, std::string const& delimiter);

// Consecutive pieces of n characters; n must be positive (std::invalid_argument)
// and divide the length (std::runtime_error "Chunk: Invalid string size").
std::vector<std::string> Chunk(std::string const& text, std::size_t n);

// A DNS host name (labels of letters, digits and inner hyphens) or an IPv4 or
// IPv6 address literal.
bool IsValidHostName(std::string const& text);

// `text` for a log line: control characters (below 0x20, and 0x7F) as \xNN
// and the backslash doubled, so that text from outside (a client, the bus, a
// file) can neither end the line, forge another one nor pass terminal
// controls, and an escape in the log is always ours. Other bytes, UTF-8
// included, stay as they are.
std::string EscapeLogText(std::string const& text);

// Where the run from `at` of bytes that a JSON string holds as they stand
// (printable ASCII other than '"' and '\\') ends: `end` or the first other
// byte. Hex payloads and support files are such runs and are passed over a
// word at a time.
char const* PlainJsonEnd(char const* at, char const* end);

// A wait status as a shell reports it: the exit status, 128 + the signal of a
// killed or stopped child, any other value unchanged.
int ExitCodeOfStatus(int status);

}  // namespace qorv
