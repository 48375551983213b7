#include "wan_shell.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>

int exec_logged(const char *command)
{
    printf("[DEBUG] exec: %s\n", command);
    // The child writes to the same stdout; keep our lines in order with its.
    fflush(stdout);
    fflush(stderr);
    int status = system(command);
    if (status == 0)
        return 0;
    printf("[WARN] rc=%d\n", (status >> 8) & 0xff);
    return -1;
}

char *capture_output(const char *command, char *buffer, size_t size)
{
    if (size == 0)
        return nullptr;
    buffer[0] = '\0';
    fflush(stdout);
    FILE *pipe = popen(command, "r");
    if (!pipe)
        return nullptr;
    // read(2) rather than stdio: a signal that interrupts fgets() loses the
    // part of the line it had read, and a cut answer ("no address") would be
    // taken for the whole one. Reads go on to the end, past what fits, so
    // that the command is not killed by SIGPIPE half way.
    int fd = fileno(pipe);
    size_t used = 0;
    int failed = 0;
    char chunk[512];
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            failed = errno;
            break;
        }
        if (n == 0)
            break;
        size_t len = static_cast<size_t>(n);
        size_t room = size - 1 - used;
        if (len > room)
            len = room;
        memcpy(buffer + used, chunk, len);
        used += len;
        buffer[used] = '\0';
    }
    pclose(pipe);
    if (failed) {
        fprintf(stderr, "[ERROR] Could not read the output of: %.60s...: %s\n", command, strerror(failed));
        buffer[0] = '\0';
        return nullptr;
    }
    return buffer;
}

int format_command(char *out, size_t out_size, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int len = vsnprintf(out, out_size, format, args);
    va_end(args);
    if (len < 0 || static_cast<size_t>(len) >= out_size) {
        fprintf(stderr, "[ERROR] Command line too long, not run: %.60s...\n", format);
        out[0] = '\0';
        return -1;
    }
    return 0;
}

char *capture_for_interface(const char *format, const char *iface, char *buffer, size_t size)
{
    char quoted[64];
    char command[512];
    if (shell_quote(iface, quoted, sizeof quoted) != 0)
        return nullptr;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    if (format_command(command, sizeof command, format, quoted) != 0)
        return nullptr;
#pragma GCC diagnostic pop
    return capture_output(command, buffer, size);
}
