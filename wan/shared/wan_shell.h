// Running the system's tools from the WAN monitors. Both monitors change the
// network one shell command line at a time; every line is logged before it
// runs, and every value from outside enters a line only through shell_quote().
#pragma once

#include <cstddef>

#include "qorv/shell_words.h"

// Runs the command through the shell. 0 on exit status 0, else -1 (logged).
int exec_logged(const char *command);

// Collects the command's output (at most size-1 characters) into buffer;
// reads interrupted by a signal are resumed. Returns buffer, or nullptr when
// the command cannot be started or its output could not be read to the end:
// an answer that may be cut short is unknown, never empty.
char *capture_output(const char *command, char *buffer, size_t size);

// snprintf into a command buffer; -1 (logged) when the line would be cut.
int format_command(char *out, size_t out_size, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

// Runs format (one %s: the interface, quoted here) and collects its output
// as capture_output() does. nullptr when it could not be run.
char *capture_for_interface(const char *format, const char *iface, char *buffer, size_t size);

