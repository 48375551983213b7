// Checks and quoting for the procedural programs that change the system
// through shell command lines (the WAN monitors and the VPN clients). Every
// value from outside is checked with one of these before it is used, and
// enters a command line only as one shell_quote()d word.
#pragma once

#include <cstddef>

// Cuts trailing blanks in place and returns the first non-blank character.
char *trim_whitespace(char *text);

// Writes text as one single-quoted shell word. Returns 0, or -1 when the
// whole word does not fit: a value is never passed on cut short.
int shell_quote(const char *text, char *out, size_t out_size);

// True for a complete dotted IPv4 address ("10.0.0.1").
bool is_ipv4_text(const char *text);

// True for a name the kernel could give an interface: 1 to 15 characters,
// no slash, colon or blank, not "." or "..". Interface names end up in file
// paths, so anything else is refused before it is used.
bool is_interface_name(const char *name);

// Copies src whole into dest; false (dest emptied) when it does not fit.
bool copy_text(char *dest, size_t size, const char *src);

// A whole decimal integer in int range (trailing blanks allowed); false for
// anything else, so that a typo never reads as 0.
bool parse_decimal_int(const char *text, int *value);
