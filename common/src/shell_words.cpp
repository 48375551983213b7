/*
 * C-string helpers used in building and checking shell command text: in-place trimming,
 * single-quote wrapping into a bounded buffer, IPv4 and interface-name checks, bounded copying and
 * strict decimal parsing. Each works on caller-owned buffers and reports failure by its return
 * value rather than by an exception.
 */
#include "qorv/shell_words.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

char *trim_whitespace(char *text)
{
    // Bytes 9 to 13 are tab, newline, vertical tab, form feed and carriage return. The returned
    // pointer may lie past the start of text, and trailing whitespace is cut by writing NULs into
    // the caller's buffer.
    while (*text == ' ' || (*text >= 9 && *text <= 13))
        ++text;
    size_t len = strlen(text);
    while (len > 0 && (text[len - 1] == ' ' || (text[len - 1] >= 9 && text[len - 1] <= 13)))
        text[--len] = '\0';
    return text;
}

int shell_quote(const char *text, char *out, size_t out_size)
{
    size_t used = 0;
    auto put = [&](const char *piece) {
        size_t len = strlen(piece);
        // The +1 reserves room for the terminating NUL after every piece.
        if (used + len + 1 > out_size)
            return false;
        memcpy(out + used, piece, len);
        used += len;
        out[used] = '\0';
        return true;
    };
    if (out_size == 0)
        return -1;
    out[0] = '\0';
    if (!put("'"))
        return -1;
    for (const char *p = text; *p; ++p) {
        char one[2] = {*p, '\0'};
        // A single quote cannot appear inside single quotes, so it closes the quote, adds an
        // escaped quote and reopens: don't becomes 'don'\''t'. On overflow out is left empty, not
        // half-quoted.
        if (!put(*p == '\'' ? "'\\''" : one)) {
            out[0] = '\0';
            return -1;
        }
    }
    if (!put("'")) {
        out[0] = '\0';
        return -1;
    }
    return 0;
}

bool is_ipv4_text(const char *text)
{
    struct in_addr addr;
    return text && inet_pton(AF_INET, text, &addr) == 1;
}

bool is_interface_name(const char *name)
{
    size_t len = strlen(name);
    // Names longer than 15 characters are refused, and so are "." and "..".
    if (len == 0 || len > 15 || strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
        return false;
    for (const char *p = name; *p; ++p) {
        if (*p == '/' || *p == ':' || isspace(static_cast<unsigned char>(*p)) || !isprint(static_cast<unsigned char>(*p)))
            return false;
    }
    return true;
}

bool copy_text(char *dest, size_t size, const char *src)
{
    size_t len = strlen(src);
    if (size == 0)
        return false;
    if (len >= size) {
        // A failed copy leaves dest empty rather than truncated.
        dest[0] = '\0';
        return false;
    }
    memcpy(dest, src, len + 1);
    return true;
}

bool parse_decimal_int(const char *text, int *value)
{
    char *end = nullptr;
    errno = 0;
    long v = strtol(text, &end, 10);
    // strtol skips leading whitespace itself. The INT_MIN/INT_MAX check matters where long is
    // wider than int.
    if (end == text || errno == ERANGE || v < INT_MIN || v > INT_MAX)
        return false;
    // Trailing whitespace is allowed but nothing else: "42 " parses, while "42x" is refused.
    while (*end == ' ' || (*end >= 9 && *end <= 13))
        ++end;
    if (*end != '\0')
        return false;
    *value = static_cast<int>(v);
    return true;
}
