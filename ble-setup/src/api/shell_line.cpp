#include "api/shell_line.h"

#include <string_view>
#include <vector>

namespace qorv {
namespace {

std::string HazardText(char c) { return std::string("'") + c + "'"; }

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool RestIsBlank(std::string const& line, std::size_t from) {
  for (std::size_t i = from; i < line.size(); ++i) {
    if (!IsBlank(line[i])) return false;
  }
  return true;
}

// After a `$` outside single quotes: `$(` and `$((` run or evaluate; inside
// `${...}`, `$'...'` and bash's `$[...]` the shells disagree on quoting
// (bash reads `$['$(cmd)']` as a substitution), so the line could not be
// judged. Double quotes change none of this.
std::optional<std::string> DollarHazard(char next) {
  if (next == '(' || next == '{' || next == '[' || next == '\'') {
    return HazardText('$') + " followed by " + HazardText(next);
  }
  return std::nullopt;
}

// A word as the shell splits the line, before it expands it.
struct Word {
  std::string raw;
  std::string value;      // after quote removal
  bool expands = false;   // a parameter, tilde, brace or pathname expansion
  bool operators = false; // an unquoted '(' or ')'
};

bool IsNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsNameChar(char c) { return IsNameStart(c) || (c >= '0' && c <= '9'); }

// `NAME=`, bash's `NAME+=` and `NAME[subscript]=`: the word sets a variable
// for the command that follows (`LD_PRELOAD=./x.so allowed-command`).
bool IsAssignment(std::string const& raw) {
  if (raw.empty() || !IsNameStart(raw[0])) return false;
  std::size_t i = 1;
  while (i < raw.size() && IsNameChar(raw[i])) ++i;
  if (i < raw.size() && raw[i] == '[') {
    i = raw.find(']', i);
    if (i == std::string::npos) return false;
    ++i;
  }
  if (i < raw.size() && raw[i] == '+') ++i;
  return i < raw.size() && raw[i] == '=';
}

// Command words under which the rest of the line is no longer plain
// arguments: reserved words and builtins that run their arguments as a
// command or as code, and bash's builtins that take variable names, whose
// array subscripts bash evaluates (`read 'a[$(cmd)]'`). None is of use to a
// phone as a one-command line.
constexpr std::string_view kCodeWords[] = {
    "!", "{", "}", "[[", "]]", "case", "coproc", "do", "done", "elif", "else", "esac", "fi", "for", "function",
    "if", "in", "select", "then", "time", "until", "while",
    ".", "source", "eval", "exec", "command", "builtin", "trap", "fc", "enable", "compgen", "complete",
    "let", "declare", "typeset", "local", "readonly", "export", "read", "mapfile", "readarray", "unset",
    "getopts", "wait",
};

// Builtins that take a variable name only behind `-v` (bash's `printf -v
// name` and `test -v name`): refused when an argument is or could expand to
// one.
constexpr std::string_view kVariableOptionWords[] = {"printf", "test", "["};

std::optional<std::string> CommandWordHazard(std::vector<Word> const& words) {
  Word const& command = words.front();
  if (IsAssignment(command.raw)) return "an assignment before the command word";
  for (std::string_view const name : kCodeWords) {
    if (command.value == name) return "'" + std::string(name) + "' as the command word";
  }
  if (command.expands) return "a command word that comes from an expansion";
  if (command.operators) return "'(' or ')' in the command word";
  for (std::string_view const name : kVariableOptionWords) {
    if (command.value != name) continue;
    for (std::size_t i = 1; i < words.size(); ++i) {
      if (words[i].expands || words[i].value.compare(0, 2, "-v") == 0) {
        return "'" + std::string(name) + "' with '-v' or an expanded argument";
      }
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> ShellHazard(std::string const& line) {
  enum class Quote { None, Single, Double } quote = Quote::None;
  std::vector<Word> words;
  bool in_word = false;
  bool bracket = false;  // an unquoted '[' in the current word: a pattern once ']' follows
  bool background = false;
  auto word = [&]() -> Word& {
    if (!in_word) {
      words.emplace_back();
      in_word = true;
      bracket = false;
    }
    return words.back();
  };
  std::size_t const n = line.size();
  for (std::size_t i = 0; i < n && !background; ++i) {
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
        words.back().raw += c;
        if (c == '\'') {
          quote = Quote::None;
        } else {
          words.back().value += c;
        }
        continue;
      case Quote::Double: {
        Word& current = words.back();
        current.raw += c;
        if (c == '"') {
          quote = Quote::None;
        } else if (c == '\\' && (next == '$' || next == '`' || next == '"' || next == '\\')) {
          // Inside double quotes a backslash escapes only these; before
          // anything else it is an ordinary character.
          current.raw += next;
          current.value += next;
          ++i;
        } else if (c == '`') {
          return "a backquote";
        } else {
          if (c == '$') {
            if (auto hazard = DollarHazard(next)) return hazard;
            current.expands = true;
          }
          current.value += c;
        }
        continue;
      }
      case Quote::None:
        break;
    }
    if (IsBlank(c)) {
      in_word = false;
      continue;
    }
    switch (c) {
      case ';':
      case '|':
      case '<':
      case '>':
        return HazardText(c);
      case '&':
        // The background form the daemon itself gives its long commands.
        if (!RestIsBlank(line, i + 1)) return HazardText(c);
        background = true;
        continue;
      case '`':
        return "a backquote";
      case '#':
        // A word that starts with '#' ends the line, and with it whatever
        // the daemon appends (the " &" of the background form).
        if (!in_word || line[i - 1] == '(' || line[i - 1] == ')') return "a comment";
        break;
      case '\\': {
        if (i + 1 == n) return "a backslash at the end";
        // An escaped '&' is an argument, yet the line ends with '&' and so
        // would keep the daemon from putting it in the background.
        if (next == '&' && RestIsBlank(line, i + 2)) return "an escaped '&' at the end";
        // Escaped or not, a newline or NUL byte is refused above.
        if (next == '\n' || next == '\0') break;
        Word& current = word();
        current.raw += c;
        current.raw += next;
        current.value += next;
        ++i;
        continue;
      }
      case '\'':
        quote = Quote::Single;
        word().raw += c;
        continue;
      case '"':
        quote = Quote::Double;
        word().raw += c;
        continue;
      case '$':
        if (auto hazard = DollarHazard(next)) return hazard;
        word().expands = true;
        break;
      case '~':
        if (!in_word) word().expands = true;
        break;
      case '*':
      case '?':
      case '{':
      case '}':
        word().expands = true;
        break;
      case '[':
        word();
        bracket = true;
        break;
      case ']':
        if (bracket) word().expands = true;
        break;
      case '(':
      case ')':
        word().operators = true;
        break;
      default:
        break;
    }
    Word& current = word();
    current.raw += c;
    current.value += c;
  }
  if (quote != Quote::None) return "an unfinished quote";
  if (words.empty()) {
    if (background) return HazardText('&');
    return std::nullopt;
  }
  return CommandWordHazard(words);
}

std::string WithoutLineEnd(std::string text) {
  if (!text.empty() && text.back() == '\n') {
    text.pop_back();
    if (!text.empty() && text.back() == '\r') text.pop_back();
  }
  return text;
}

}  // namespace qorv
