// Routines both VPN client daemons share: logging, running the system's
// tools, the default WAN and the captive-portal state, key files, the state
// directory, and the checks that every outside value passes before it is
// used. The daemons are single-purpose C-style programs: texts live in
// fixed-size fields and are never grown.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <csignal>

// --- logging ---------------------------------------------------------------
// Until log_open() messages go to stderr; from then on to syslog (LOG_PID,
// LOG_DAEMON) under the given ident.
void log_open(const char *ident);
void log_info(const char *format, ...) __attribute__((format(printf, 1, 2)));
void log_warn(const char *format, ...) __attribute__((format(printf, 1, 2)));
void log_error(const char *format, ...) __attribute__((format(printf, 1, 2)));
void log_debug(const char *format, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void log_fatal(const char *format, ...) __attribute__((format(printf, 1, 2)));

// --- running tools ---------------------------------------------------------
// The daemons ignore SIGCHLD; whoever needs a child's exit status sets it to
// its default for that time and restores it afterwards. Nested and
// concurrent uses are counted: the action comes back after the last one.
void sigchld_default(struct sigaction *saved);
void sigchld_restore(const struct sigaction *saved);

// Runs a fixed command line through system(). Its exit code, or -1 (logged)
// when it could not run or ended by a signal. Never given outside text.
int run_command(const char *command);

// Collects a fixed command's output (at most size-1 bytes). 0, or -1 when it
// could not be started.
int capture_command(const char *command, char *output, size_t size);

// A shell script built line by line and fed to "/bin/sh -s". Lines are
// formatted from checked values only; a script that does not fit is never
// run half.
struct vpn_script {
    char text[24576];
    size_t len;
    bool overflow;
};
void script_init(vpn_script *script);
void script_line(vpn_script *script, const char *format, ...) __attribute__((format(printf, 2, 3)));
// Outcome of script_run().
enum script_result { SCRIPT_OK, SCRIPT_NO_SHELL, SCRIPT_TOO_LONG, SCRIPT_CLOSE_FAILED, SCRIPT_EXIT, SCRIPT_SIGNAL };
// Runs the script; *code is the exit status or the signal.
script_result script_run(const vpn_script *script, int *code);

// One value as a single-quoted shell word in a small static ring of buffers
// (enough for one script line); "''" is never produced for a value that
// did not fit: such a value makes the caller's line fail instead.
const char *sq(const char *value);

// Runs one fixed script line through "/bin/sh -s".
void run_fixed_script(const char *line);

// Adds (kill switch off) or removes (on) the WAN fallback rule of marked
// LAN traffic, and logs which.
void apply_killswitch_rule(bool enabled);

// --- network state ---------------------------------------------------------
// The default IPv4 route: device and, when the route has one, gateway (else
// empty). 0, or -1 when there is no default route or it cannot be read.
int get_default_wan(char *device, size_t device_size, char *gateway, size_t gateway_size);
// Parses one "ip -4 route show default" output; the part behind get_default_wan.
int parse_default_route(const char *output, char *device, size_t device_size, char *gateway, size_t gateway_size);
// One counter of /sys/class/net/IF/statistics; 0 when it cannot be read.
unsigned long long read_interface_counter(const char *ifname, const char *name);
// "captive", another word from the portal detector, or "unknown".
void get_internet_state(char *state, size_t size);
// The portal detector's word for one WAN device ("unknown" when none).
void portal_state_of(const char *device, char *state, size_t size);

// --- files -----------------------------------------------------------------
// Makes a new WireGuard private key at path: the file is created 0600 (never
// through a link, never over an existing file) and filled by "wg genkey".
int generate_private_key(const char *path);
// Writes key text and a newline to path, 0600 from the start, replacing a
// regular file there but never following a link.
int write_key_file(const char *path, const char *key);
// Deletes "wg-priv*.key" files in dir older than an hour.
void cleanup_old_keys(const char *dir);
// Uses dir as a private state directory: created 0700 when missing; refused
// (-1, logged) when it is a link, not a directory, not ours, or open to the
// group or others.
int prepare_state_dir(const char *dir);
// The JSON object in path, or nullptr when it is missing, not JSON or not an
// object. The caller releases it (json_object_put).
struct json_object *read_json_object_file(const char *path);
// Writes text to path through path.tmp and rename(), mode 0644.
int write_file_atomic(const char *path, const char *text);

// --- checks of outside values ----------------------------------------------
bool is_ip_text(const char *text);                  // IPv4 or IPv6
bool is_prefix_text(const char *text);              // address[/len], len in range
bool is_prefix_list(const char *text);              // comma-separated prefixes
bool is_wg_key(const char *text);                   // 44-character base64 key
bool is_key_path(const char *text);                 // "/..." without newline
// Splits "host:port" / "[v6]:port"; host is an IPv4/IPv6 address or a DNS
// name, port 1..65535. Returns 0 or -1.
int parse_host_port(const char *text, char *host, size_t host_size, int *port);
// Standard base64 decode into out (at most out_size-1 bytes, terminated);
// -1 on a bad alphabet, padding, or output that does not fit.
int base64_decode(const char *text, char *out, size_t out_size, size_t *out_len);
