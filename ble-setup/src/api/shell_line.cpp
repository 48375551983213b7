#include "api/shell_line.h"

namespace qorv {
namespace {

std::string HazardText(char c) { return std::string("'") + c + "'"; }

}  // namespace

std::optional<std::string> ShellHazard(std::string const& line) {
  enum class Quote { None, Single, Double } quote = Quote::None;
  std::size_t const n = line.size();
  for (std::size_t i = 0; i < n; ++i) {
    char const c = line[i];
    char const next = i + 1 < n ? line[i + 1] : '\0';
    // The shell never sees what follows a NUL byte (the line is a C string
    // by then). A newline ends a command and a comment, and after a
    // backslash it splices two pieces into one token (`$\` newline `(`):
    // quoted or not, it is refused rather than followed.
    if (c == '\0') return "a NUL byte";
    if (c == '\n') return "a newline";
    switch (quote) {
      case Quote::Single:
        if (c == '\'') quote = Quote::None;
        continue;
      case Quote::Double:
        if (c == '"') {
          quote = Quote::None;
        } else if (c == '\\') {
          // Inside double quotes a backslash escapes only these; before
          // anything else it is an ordinary character.
          if (next == '$' || next == '`' || next == '"' || next == '\\') ++i;
        } else if (c == '`') {
          return "a backquote";
        } else if (c == '$' && (next == '(' || next == '{')) {
          return HazardText('$') + " followed by " + HazardText(next);
        }
        continue;
      case Quote::None:
        break;
    }
    switch (c) {
      case '\\':
        if (i + 1 == n) return "a backslash at the end";
        // Escaped or not, a newline or NUL byte is refused above.
        if (next != '\n' && next != '\0') ++i;
        break;
      case '\'':
        quote = Quote::Single;
        break;
      case '"':
        quote = Quote::Double;
        break;
      case ';':
      case '&':
      case '|':
      case '<':
      case '>':
        return HazardText(c);
      case '`':
        return "a backquote";
      case '$':
        // `$(` and `$((` run or evaluate; inside `${...}` and `$'...'` the
        // shells disagree on quoting, so the line could not be judged.
        if (next == '(' || next == '{' || next == '\'') return HazardText('$') + " followed by " + HazardText(next);
        break;
      default:
        break;
    }
  }
  if (quote != Quote::None) return "an unfinished quote";
  return std::nullopt;
}

}  // namespace qorv
