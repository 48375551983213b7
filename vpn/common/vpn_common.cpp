/*
 * Shared helpers for the VPN daemons: logging to stderr until log_open switches to syslog, running
 * shell commands and generated scripts, reading the default IPv4 route and its portal-detect
 * state, writing key, state and JSON files with tight permissions, checking addresses, prefixes,
 * keys, paths and host:port text, and adding or removing the kill-switch fallback rule. Every
 * helper that starts a child brackets it with sigchld_default and sigchld_restore, which share a
 * counted lock so that parallel threads keep SIGCHLD at its default until the last of them
 * finishes. Scripts are built with script_init, then script_line for each line (with values quoted
 * by sq), and run with script_run.
 */
#include "vpn_common.h"

#include "qorv/shell_words.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <pthread.h>
#include <json-c/json.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

// Passed to posix_spawnp so that wg genkey runs with the daemon's environment.
extern char **environ;

// --- logging ---------------------------------------------------------------

namespace {
// Set by log_open; until then every log line goes to stderr.
bool syslog_open = false;

// Shared body of all log functions; on stderr it adds the newline the formats leave out.
void log_v(int priority, const char *format, va_list args)
{
    if (syslog_open) {
        vsyslog(priority, format, args);
        return;
    }
    vfprintf(stderr, format, args);
    fputc('\n', stderr);
}
} // namespace

// Afterwards all log output goes to syslog under ident, with the process id, in the daemon
// facility.
void log_open(const char *ident)
{
    openlog(ident, LOG_PID, LOG_DAEMON);
    syslog_open = true;
}

// Defines log_info, log_warn, log_error and log_debug, which differ only in priority.
#define VPN_LOG_FN(name, priority)                                                                                     \
    void name(const char *format, ...)                                                                                 \
    {                                                                                                                  \
        va_list args;                                                                                                  \
        va_start(args, format);                                                                                        \
        log_v(priority, format, args);                                                                                 \
        va_end(args);                                                                                                  \
    }
VPN_LOG_FN(log_info, LOG_INFO)
VPN_LOG_FN(log_warn, LOG_WARNING)
VPN_LOG_FN(log_error, LOG_ERR)
VPN_LOG_FN(log_debug, LOG_DEBUG)
#undef VPN_LOG_FN

void log_fatal(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    log_v(LOG_ERR, format, args);
    va_end(args);
    // log_fatal logs at error priority, then ends the process with status 1; it never returns.
    exit(1);
}

// --- running tools ---------------------------------------------------------

// Threads of one daemon wait for their own children at the same time: the
// first of them sets the default action and the last one restores what was
// there, so that no child is reaped behind a waiting thread's back.
namespace {
// Guards the two fields below: sigchld_users counts callers between sigchld_default and
// sigchld_restore, and sigchld_saved holds the action from before the first of them.
pthread_mutex_t sigchld_lock = PTHREAD_MUTEX_INITIALIZER;
int sigchld_users;
struct sigaction sigchld_saved;
} // namespace

// Only the call that raises the count from 0 installs SIG_DFL and saves the old action; later
// calls only count. *saved receives that first saved action.
void sigchld_default(struct sigaction *saved)
{
    pthread_mutex_lock(&sigchld_lock);
    if (sigchld_users++ == 0) {
        struct sigaction dfl;
        memset(&dfl, 0, sizeof dfl);
        dfl.sa_handler = SIG_DFL;
        sigemptyset(&dfl.sa_mask);
        sigaction(SIGCHLD, &dfl, &sigchld_saved);
    }
    if (saved)
        *saved = sigchld_saved;
    pthread_mutex_unlock(&sigchld_lock);
}

// The call that brings the count to 0 reinstates the saved action; with the count already 0 it
// does nothing, so an extra call cannot underflow it.
void sigchld_restore(const struct sigaction *)
{
    pthread_mutex_lock(&sigchld_lock);
    if (sigchld_users > 0 && --sigchld_users == 0)
        sigaction(SIGCHLD, &sigchld_saved, nullptr);
    pthread_mutex_unlock(&sigchld_lock);
}

// Returns the command's exit status, e.g. 1 for a shell command that failed, and -1 when system
// fails or the shell did not exit normally.
int run_command(const char *command)
{
    struct sigaction saved;
    sigchld_default(&saved);
    int status = system(command);
    sigchld_restore(&saved);
    if (status == -1) {
        log_error("Failed to execute command: %s", command);
        return -1;
    }
    if (!WIFEXITED(status)) {
        log_error("Command terminated abnormally: %s", command);
        return -1;
    }
    return WEXITSTATUS(status);
}

// Must run before script_line: it empties the text and clears the overflow flag.
void script_init(vpn_script *script)
{
    script->text[0] = '\0';
    script->len = 0;
    script->overflow = false;
}

// Appends one formatted line and a newline. After an overflow further lines are dropped and
// script_run refuses the whole script, so no partial script runs.
void script_line(vpn_script *script, const char *format, ...)
{
    if (script->overflow)
        return;
    size_t room = sizeof script->text - script->len;
    va_list args;
    va_start(args, format);
    int n = vsnprintf(script->text + script->len, room, format, args);
    va_end(args);
    // The line and its newline must both fit.
    if (n < 0 || static_cast<size_t>(n) + 1 >= room) {
        // With 10 bytes of room, an 8-character line passes (8 + 1 < 10) and fills all ten with
        // its newline and '\0'; a 9-character one sets overflow, and this '\0' cuts off what
        // vsnprintf wrote.
        script->overflow = true;
        script->text[script->len] = '\0';
        return;
    }
    script->len += static_cast<size_t>(n);
    script->text[script->len++] = '\n';
    script->text[script->len] = '\0';
}

// Feeds the script to /bin/sh on standard input. *code holds errno for SCRIPT_CLOSE_FAILED, the
// signal number for SCRIPT_SIGNAL, the exit status otherwise, and 0 when the script was refused or
// no shell started.
script_result script_run(const vpn_script *script, int *code)
{
    *code = 0;
    if (script->overflow)
        return SCRIPT_TOO_LONG;
    struct sigaction saved;
    sigchld_default(&saved);
    FILE *shell = popen("/bin/sh -s", "w");
    if (!shell) {
        sigchld_restore(&saved);
        return SCRIPT_NO_SHELL;
    }
    fwrite(script->text, 1, script->len, shell);
    int status = pclose(shell);
    sigchld_restore(&saved);
    if (status == -1) {
        *code = errno;
        return SCRIPT_CLOSE_FAILED;
    }
    if (WIFSIGNALED(status)) {
        *code = WTERMSIG(status);
        return SCRIPT_SIGNAL;
    }
    *code = WEXITSTATUS(status);
    return *code == 0 ? SCRIPT_OK : SCRIPT_EXIT;
}

// Shell-quotes value into one of eight 640-byte buffers per thread, so up to eight results can be
// used together, e.g. in one script_line call; the ninth call reuses the first buffer.
const char *sq(const char *value)
{
    static thread_local char ring[8][640];
    static thread_local unsigned next = 0;
    char *out = ring[next++ % 8];
    if (shell_quote(value, out, sizeof ring[0]) != 0) {
        // Unreachable for checked values; an unbalanced quote makes the
        // line fail in the shell instead of running with a cut value.
        strcpy(out, "'");
    }
    return out;
}

// Keeps at most size - 1 bytes of output, always terminated, so size must be at least 1. Returns 0
// whenever the pipe opened, whatever the command's exit status.
int capture_command(const char *command, char *output, size_t size)
{
    output[0] = '\0';
    struct sigaction saved;
    sigchld_default(&saved);
    FILE *pipe = popen(command, "r");
    if (!pipe) {
        sigchld_restore(&saved);
        return -1;
    }
    size_t used = fread(output, 1, size - 1, pipe);
    output[used] = '\0';
    // The rest is drained so that the command never dies of SIGPIPE.
    char sink[256];
    while (fread(sink, 1, sizeof sink, pipe) > 0) {
    }
    pclose(pipe);
    sigchld_restore(&saved);
    return 0;
}

// --- network state ---------------------------------------------------------

int parse_default_route(const char *output, char *device, size_t device_size, char *gateway, size_t gateway_size)
{
    device[0] = '\0';
    gateway[0] = '\0';
    char line[512];
    const char *p = output;
    while (*p) {
        size_t len = strcspn(p, "\n");
        // A longer line is parsed from its first 511 characters, while p still moves past all of
        // it.
        if (len >= sizeof line)
            len = sizeof line - 1;
        memcpy(line, p, len);
        line[len] = '\0';
        p += strcspn(p, "\n");
        if (*p == '\n')
            ++p;
        char *save = nullptr;
        char *word = strtok_r(line, " \t", &save);
        if (!word || strcmp(word, "default") != 0)
            continue;
        char dev[64] = "", via[64] = "";
        while ((word = strtok_r(nullptr, " \t", &save)) != nullptr) {
            char *value = strtok_r(nullptr, " \t", &save);
            // A key without a value ends the pairs.
            if (!value)
                break;
            if (strcmp(word, "dev") == 0 && !dev[0])
                copy_text(dev, sizeof dev, value);
            else if (strcmp(word, "via") == 0 && !via[0])
                copy_text(via, sizeof via, value);
        }
        if (!dev[0] || !is_interface_name(dev))
            return -1;
        if (via[0] && !is_ipv4_text(via))
            return -1;
        if (!copy_text(device, device_size, dev) || !copy_text(gateway, gateway_size, via))
            return -1;
        return 0;
    }
    return -1;
}

// At most 2047 bytes of the route list are read.
int get_default_wan(char *device, size_t device_size, char *gateway, size_t gateway_size)
{
    device[0] = '\0';
    gateway[0] = '\0';
    char output[2048];
    if (capture_command("ip -4 route show default 2>/dev/null", output, sizeof output) != 0)
        return -1;
    return parse_default_route(output, device, device_size, gateway, gateway_size);
}

void get_internet_state(char *state, size_t size)
{
    // Stays "unknown" without a default route, or when its device has no non-empty portal state.
    copy_text(state, size, "unknown");
    char device[64], gateway[64];
    if (get_default_wan(device, sizeof device, gateway, sizeof gateway) == 0)
        portal_state_of(device, state, size);
}

// Takes the first line of the device's state file, up to 31 characters with CR and LF removed; a
// missing file or an empty line leaves "unknown".
void portal_state_of(const char *device, char *state, size_t size)
{
    copy_text(state, size, "unknown");
    char path[160];
    snprintf(path, sizeof path, "/var/run/portal_detect/%s/state", device);
    FILE *f = fopen(path, "r");
    if (!f)
        return;
    char line[32];
    if (fgets(line, sizeof line, f)) {
        line[strcspn(line, "\r\n")] = '\0';
        if (line[0])
            copy_text(state, size, line);
    }
    fclose(f);
}

// --- files -----------------------------------------------------------------

namespace {
// Creates each missing directory above the last path component, left to right, with mode 0700;
// existing ones are accepted as they are. For "/a/b/k.key" it makes "/a", then "/a/b". A name with
// no slash, or only a leading one, needs nothing; paths of 1024 characters or more fail.
int make_parent_dir(const char *path)
{
    char dir[1024];
    if (!copy_text(dir, sizeof dir, path))
        return -1;
    char *slash = strrchr(dir, '/');
    if (!slash || slash == dir)
        return 0;
    *slash = '\0';
    for (char *p = dir + 1; *p; ++p) {
        if (*p != '/')
            continue;
        *p = '\0';
        if (mkdir(dir, 0700) != 0 && errno != EEXIST)
            return -1;
        *p = '/';
    }
    if (mkdir(dir, 0700) != 0 && errno != EEXIST)
        return -1;
    return 0;
}
} // namespace

// Fails if anything already exists at path. wg genkey writes straight into the new 0600 file, and
// the wait is retried on EINTR. The file is removed unless wg started, exited with 0 and left it
// non-empty.
int generate_private_key(const char *path)
{
    if (make_parent_dir(path) != 0)
        return -1;
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fd, STDOUT_FILENO);
    char arg0[] = "wg", arg1[] = "genkey";
    char *argv[] = {arg0, arg1, nullptr};
    struct sigaction saved;
    sigchld_default(&saved);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, "wg", &actions, nullptr, argv, environ);
    int status = -1;
    if (rc == 0) {
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    sigchld_restore(&saved);
    posix_spawn_file_actions_destroy(&actions);
    struct stat st;
    bool filled = fstat(fd, &st) == 0 && st.st_size > 0;
    close(fd);
    if (rc != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || !filled) {
        unlink(path);
        return -1;
    }
    return 0;
}

int write_key_file(const char *path, const char *key)
{
    if (make_parent_dir(path) != 0)
        return -1;
    // An old file is replaced, not reused: it may have the wrong mode.
    if (unlink(path) != 0 && errno != ENOENT)
        return -1;
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    size_t len = strlen(key);
    // The key is followed by one newline; a short write or a failed close removes the file, so no
    // half-written key is left.
    bool ok = write(fd, key, len) == static_cast<ssize_t>(len) && write(fd, "\n", 1) == 1;
    ok = (close(fd) == 0) && ok;
    if (!ok)
        unlink(path);
    return ok ? 0 : -1;
}

void cleanup_old_keys(const char *dir)
{
    // A directory that cannot be opened is ignored.
    DIR *d = opendir(dir);
    if (!d)
        return;
    time_t now = time(nullptr);
    while (struct dirent *entry = readdir(d)) {
        // Only regular files named wg-priv*.key are considered; symlinks and anything else are
        // left alone.
        if (fnmatch("wg-priv*.key", entry->d_name, 0) != 0)
            continue;
        struct stat st;
        if (fstatat(dirfd(d), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            continue;
        // Files modified more than 3600 s ago are removed; a failed removal is not reported.
        if (now - st.st_mtime > 60 * 60)
            unlinkat(dirfd(d), entry->d_name, 0);
    }
    closedir(d);
}

// Accepts the directory only if it is a real directory (lstat refuses a symlink), owned by the
// effective user and closed to group and others: mode 0750 gives 0750 & 077 = 050 and is refused.
// An existing directory is checked, never changed.
int prepare_state_dir(const char *dir)
{
    if (mkdir(dir, 0700) != 0 && errno != EEXIST) {
        log_error("Cannot create state directory %s: %s", dir, strerror(errno));
        return -1;
    }
    struct stat st;
    if (lstat(dir, &st) != 0) {
        log_error("Cannot use state directory %s: %s", dir, strerror(errno));
        return -1;
    }
    if (!S_ISDIR(st.st_mode)) {
        log_error("Refusing state directory %s: not a directory", dir);
        return -1;
    }
    if (st.st_uid != geteuid()) {
        log_error("Refusing state directory %s: owned by uid %u", dir, static_cast<unsigned>(st.st_uid));
        return -1;
    }
    if ((st.st_mode & 077) != 0) {
        log_error("Refusing state directory %s: open to others (mode %03o)", dir,
                  static_cast<unsigned>(st.st_mode & 0777));
        return -1;
    }
    return 0;
}

// Returns the parsed file only when its top level is an object, otherwise nullptr; the caller owns
// the returned reference and releases it with json_object_put.
struct json_object *read_json_object_file(const char *path)
{
    json_object *root = json_object_from_file(path);
    if (root && !json_object_is_type(root, json_type_object)) {
        json_object_put(root);
        return nullptr;
    }
    return root;
}

// Path plus ".tmp" must fit in 1100 bytes, so path is at most 1095 characters. A leftover
// temporary file is removed first, and the new file gets mode 0644.
int write_file_atomic(const char *path, const char *text)
{
    char tmp[1100];
    if (snprintf(tmp, sizeof tmp, "%s.tmp", path) >= static_cast<int>(sizeof tmp))
        return -1;
    unlink(tmp);
    int fd = open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return -1;
    size_t len = strlen(text);
    bool ok = write(fd, text, len) == static_cast<ssize_t>(len);
    // On the disk before the rename: a power cut must leave the old file or
    // the new one, never an empty one.
    ok = ok && fsync(fd) == 0;
    ok = (close(fd) == 0) && ok;
    // On a failed write, sync, close or rename the temporary file is removed and path keeps its
    // old content.
    if (!ok || rename(tmp, path) != 0) {
        unlink(tmp);
        return -1;
    }
    return 0;
}

// --- checks ----------------------------------------------------------------

bool is_ip_text(const char *text)
{
    // Accepts any text inet_pton takes as IPv4 or IPv6.
    unsigned char buf[16];
    return inet_pton(AF_INET, text, buf) == 1 || inet_pton(AF_INET6, text, buf) == 1;
}

bool is_prefix_text(const char *text)
{
    char addr[64];
    const char *slash = strchr(text, '/');
    size_t len = slash ? static_cast<size_t>(slash - text) : strlen(text);
    if (len == 0 || len >= sizeof addr)
        return false;
    memcpy(addr, text, len);
    addr[len] = '\0';
    unsigned char buf[16];
    int max;
    if (inet_pton(AF_INET, addr, buf) == 1)
        max = 32;
    else if (inet_pton(AF_INET6, addr, buf) == 1)
        max = 128;
    else
        return false;
    if (!slash)
        return true;
    const char *digits = slash + 1;
    if (!*digits || strlen(digits) > 3 || strspn(digits, "0123456789") != strlen(digits))
        return false;
    return atoi(digits) <= max;
}

// Comma-separated prefixes, each under 64 characters; an empty list, an empty item as in "a,,b",
// or a trailing comma fails.
bool is_prefix_list(const char *text)
{
    char item[64];
    const char *p = text;
    if (!*p)
        return false;
    for (;;) {
        size_t len = strcspn(p, ",");
        if (len == 0 || len >= sizeof item)
            return false;
        memcpy(item, p, len);
        item[len] = '\0';
        if (!is_prefix_text(item))
            return false;
        if (!p[len])
            return true;
        p += len + 1;
    }
}

// Exactly 44 characters: 43 from the base64 alphabet, then '='; the 43rd is further limited to the
// set tested last.
bool is_wg_key(const char *text)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    if (strlen(text) != 44 || text[43] != '=')
        return false;
    for (int i = 0; i < 43; ++i) {
        if (!strchr(alphabet, text[i]) || text[i] == '\0')
            return false;
    }
    // 32 bytes leave the last four bits of the 43rd character zero.
    return strchr("AEIMQUYcgkosw048", text[42]) != nullptr;
}

// An absolute path under 512 characters with no CR or LF.
bool is_key_path(const char *text)
{
    return text[0] == '/' && strlen(text) < 512 && !strpbrk(text, "\n\r");
}

// "[fd00::1]:51820" gives host fd00::1 and port 51820. Otherwise the text needs exactly one colon,
// so an unbracketed IPv6 address fails, and the host may hold only letters, digits, dots and
// hyphens, not leading with a hyphen. The port must be digits only, 1 to 65535, and the host under
// 256 characters.
int parse_host_port(const char *text, char *host, size_t host_size, int *port)
{
    char h[256];
    const char *port_text;
    if (text[0] == '[') {
        const char *close = strchr(text, ']');
        if (!close || close[1] != ':')
            return -1;
        size_t len = static_cast<size_t>(close - text - 1);
        if (len == 0 || len >= sizeof h)
            return -1;
        memcpy(h, text + 1, len);
        h[len] = '\0';
        unsigned char buf[16];
        if (inet_pton(AF_INET6, h, buf) != 1)
            return -1;
        port_text = close + 2;
    } else {
        const char *colon = strrchr(text, ':');
        if (!colon || strchr(text, ':') != colon)
            return -1;
        size_t len = static_cast<size_t>(colon - text);
        if (len == 0 || len >= sizeof h)
            return -1;
        memcpy(h, text, len);
        h[len] = '\0';
        // A DNS name or a dotted address: letters, digits, dots and hyphens.
        if (strspn(h, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-") != len || h[0] == '-')
            return -1;
        port_text = colon + 1;
    }
    int value = 0;
    if (!*port_text || strspn(port_text, "0123456789") != strlen(port_text) || !parse_decimal_int(port_text, &value) ||
        value < 1 || value > 65535)
        return -1;
    if (!copy_text(host, host_size, h))
        return -1;
    *port = value;
    return 0;
}

// Skips whitespace and writes a closing '\0' after the bytes, so out_size must exceed the decoded
// length by one. Any alphabet character after '=' fails, as do more than two '='.
int base64_decode(const char *text, char *out, size_t out_size, size_t *out_len)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    size_t used = 0;
    unsigned acc = 0;
    int bits = 0;
    int padding = 0;
    if (out_size == 0)
        return -1;
    for (const char *p = text; *p; ++p) {
        char c = *p;
        if (c == '\n' || c == '\r' || c == ' ' || c == '\t')
            continue;
        if (c == '=') {
            ++padding;
            continue;
        }
        const char *at = strchr(alphabet, c);
        if (!at || padding)
            return -1;
        acc = (acc << 6) | static_cast<unsigned>(at - alphabet);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            if (used + 1 >= out_size)
                return -1;
            out[used++] = static_cast<char>((acc >> bits) & 0xff);
        }
    }
    // Each character adds 6 bits and every 8 make a byte, so 6 left-over bits mean one character
    // too many: "AAAA" gives 3 bytes and 0 left, "AAAAA" leaves 6 and fails.
    if (padding > 2 || (bits >= 6))
        return -1;
    out[used] = '\0';
    *out_len = used;
    return 0;
}

// Runs one line through the shell; its result is not reported.
void run_fixed_script(const char *line)
{
    vpn_script script;
    script_init(&script);
    script_line(&script, "%s", line);
    int code = 0;
    script_run(&script, &code);
}

// Enabled deletes the rule sending packets marked 0x1000 to the main table at priority 200;
// disabled adds it. "|| true" keeps a missing or already present rule from failing the script.
void apply_killswitch_rule(bool enabled)
{
    if (enabled) {
        run_fixed_script("ip rule del fwmark 0x1000 table main priority 200 2>/dev/null || true");
        log_info("Kill switch enabled - removed WAN fallback rule");
    } else {
        run_fixed_script("ip rule add fwmark 0x1000 table main priority 200 2>/dev/null || true");
        log_info("Kill switch disabled - added WAN fallback rule");
    }
}

// Reads /sys/class/net/<ifname>/statistics/<name>; a missing or unreadable counter returns 0, the
// same as a real 0.
unsigned long long read_interface_counter(const char *ifname, const char *name)
{
    char path[160];
    snprintf(path, sizeof path, "/sys/class/net/%s/statistics/%s", ifname, name);
    FILE *f = fopen(path, "r");
    if (!f)
        return 0;
    unsigned long long value = 0;
    if (fscanf(f, "%llu", &value) != 1)
        value = 0;
    fclose(f);
    return value;
}
