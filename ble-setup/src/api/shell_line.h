#pragma once
// What the shell would make of a phone's command line beyond one plain
// command. The allow and block lists match the line as text, but the line
// runs through /bin/sh: a separator, a substitution or a redirection lets a
// line the lists accept run more than they saw. While a list is set, such a
// line is refused before the lists are consulted.

#include <optional>
#include <string>

namespace qorv {

// Nothing when the shell runs `line` as one command without substitutions or
// redirections; otherwise what stands in the way, for the log ("';'",
// "a newline", "an unfinished quote", ...). Quoting follows POSIX sh, as
// every shell the device may have reads it; where shells differ (`${`,
// `$'`) or the line cannot be judged (a NUL byte, an unfinished quote or
// escape, any newline) the line counts as more than one command.
std::optional<std::string> ShellHazard(std::string const& line);

}  // namespace qorv
