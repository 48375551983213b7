#pragma once
// What the shell would make of a phone's command line beyond one plain
// command. The allow and block lists match the line as text, but the line
// runs through /bin/sh: a separator, a substitution or a redirection lets a
// line the lists accept run more than they saw, and so does a command word
// that runs its arguments as code (a block list alone cannot foresee every
// `eval`). While a list is set, such a line is refused before the lists are
// consulted.

#include <optional>
#include <string>

namespace qorv {

// Nothing when the shell runs `line` as one plain command: no substitution,
// redirection, assignment or comment, and a command word that is neither an
// expansion nor a builtin or reserved word that runs text as code (in dash,
// bash or busybox ash, whichever /bin/sh is); otherwise what stands in the
// way, for the log ("';'", "a newline", "'eval' as the command word", ...).
// One `&` at the end is the background form and counts as plain. Where
// shells differ (`${`, `$'`, `$[`) or the line cannot be judged (a NUL
// byte, an unfinished quote or escape, any newline) the line counts as more
// than one command; a substitution counts the same inside double quotes.
std::optional<std::string> ShellHazard(std::string const& line);

// The line the shell is given for a phone's text: one trailing line end
// ("\n" or "\r\n") removed. Phone applications end their lines either way;
// a second line end stays and is the shell check's to judge.
std::string WithoutLineEnd(std::string text);

}  // namespace qorv
