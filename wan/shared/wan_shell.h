// Running the system's tools from the WAN monitors. Both monitors change the
// network one shell command line at a time; every line is logged before it
// runs, and every value from outside enters a line only through shell_quote().
#pragma once

#include <cstddef>

// Runs the command through the shell. 0 on exit status 0, else -1 (logged).
int exec_logged(const char *command);

// Collects the command's output (at most size-1 characters) into buffer;
// reads interrupted by a signal are resumed. Returns buffer, or nullptr when
// the command cannot be started or its output could not be read to the end:
// an answer that may be cut short is unknown, never empty.
char *capture_output(const char *command, char *buffer, size_t size);

// Cuts trailing blanks in place and returns the first non-blank character.
char *trim_whitespace(char *text);

// Writes text as one single-quoted shell word. Returns 0, or -1 when the
// whole word does not fit: a value is never passed on cut short.
int shell_quote(const char *text, char *out, size_t out_size);

// snprintf into a command buffer; -1 (logged) when the line would be cut.
int format_command(char *out, size_t out_size, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

// True for a complete dotted IPv4 address ("10.0.0.1").
bool is_ipv4_text(const char *text);

// True for a name the kernel could give an interface: 1 to 15 characters,
// no slash, colon or blank, not "." or "..". Interface names end up in file
// paths, so anything else is refused before it is used.
bool is_interface_name(const char *name);

// Copies src whole into dest; false (dest emptied) when it does not fit.
bool copy_text(char *dest, size_t size, const char *src);

// Runs format (one %s: the interface, quoted here) and collects its output
// as capture_output() does. nullptr when it could not be run.
char *capture_for_interface(const char *format, const char *iface, char *buffer, size_t size);

// A whole decimal integer in int range (trailing blanks allowed); false for
// anything else, so that a typo never reads as 0.
bool parse_decimal_int(const char *text, int *value);
