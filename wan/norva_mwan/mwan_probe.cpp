// The per-WAN health check of one cycle and the marker files it publishes.
#include "mwan.h"
#include "wan_shell.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Judges each watched WAN once per cycle and fills run->alive and run->routes for the caller.
// check_wans clears the per-cycle lists and counters, then for each WAN runs either the bootstrap
// check, which marks any WAN with a known gateway UP without probing, or the normal check, which
// needs a usable IPv4 address and a gateway, pings the health targets with an ARP probe of the
// gateway as fallback, and applies up/down hysteresis. Metrics come from /var/run/metric.<iface>
// or are assigned in WAN order. Status is published as marker files under /var/run, and a check
// whose data cannot be read keeps the WAN's previous state.
static const char kFallbackAddress[] = "169.254.1.20";

// Returns buffer holding the first line without its line ending, or null when the file cannot be
// opened or is empty. A longer line is cut to size - 1 characters and the rest is not read.
char *read_first_line(const char *path, char *buffer, size_t size)
{
    FILE *f = fopen(path, "r");
    if (!f)
        return nullptr;
    char *line = fgets(buffer, static_cast<int>(size), f);
    fclose(f);
    if (!line)
        return nullptr;
    buffer[strcspn(buffer, "\r\n")] = '\0';
    return buffer;
}

// Asks which for the full path and keeps only the first output line. buffer is written only on
// success, so a caller's default name survives a failed lookup, which lets mwan_main try a second
// name.
bool find_in_path(const char *name, char *buffer)
{
    char command[128];
    char output[256];
    if (format_command(command, sizeof command, "which %s 2>/dev/null", name) != 0)
        return false;
    if (!capture_output(command, output, sizeof output))
        return false;
    output[strcspn(output, "\n")] = '\0';
    if (output[0] == '\0')
        return false;
    if (strlen(output) >= kToolSize) {
        // A path that does not fit would run some other program.
        fprintf(stderr, "[ERROR] Path of %s too long: %s\n", name, output);
        return false;
    }
    snprintf(buffer, kToolSize, "%s", output);
    return true;
}

// Only the part before any '/' is compared, so the fallback address matches with or without a
// prefix length. Text whose address part does not fit kNameSize never matches.
bool is_fallback_address(const char *text)
{
    char address[kNameSize];
    size_t len = strcspn(text, "/");
    if (len >= sizeof address)
        return false;
    memcpy(address, text, len);
    address[len] = '\0';
    return strcmp(address, kFallbackAddress) == 0;
}

void set_marker(const char *kind, const char *iface, bool present)
{
    char path[128];
    snprintf(path, sizeof path, "/var/run/norva_mwan.status.%s.%s", kind, iface);
    if (present) {
        // Touch only: other programs watch the marker's existence, not its
        // content. /var/run may hold a link planted at the marker's name; it
        // is never followed (that would create a file wherever it points) but
        // replaced by the marker.
        const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
        int fd = open(path, flags, 0644);
        // Only ELOOP, a symlink as the last component under O_NOFOLLOW, leads to replacement; the
        // retry adds O_EXCL so a name recreated in between makes the open fail instead of being
        // reused. O_NONBLOCK keeps a FIFO at the name from blocking the open.
        if (fd < 0 && errno == ELOOP && unlink(path) == 0) {
            fprintf(stderr, "[WARN] Replaced a link at %s\n", path);
            fd = open(path, flags | O_EXCL, 0644);
        }
        if (fd >= 0)
            close(fd);
        else
            fprintf(stderr, "[ERROR] Could not create %s: %s\n", path, strerror(errno));
    } else {
        // Errors are ignored, so clearing a marker that does not exist does nothing.
        unlink(path);
    }
}

// Returns how many address/prefix strings from ip's "inet" lines were stored, up to max, or -1
// when the output cannot be captured; 0 means the interface has no IPv4 address. Lines too long
// for kNameSize are skipped, not cut.
int list_ipv4_addresses(const char *iface, char out[][kNameSize], int max)
{
    char output[4096];
    if (!capture_for_interface("ip -4 addr show dev %s 2>/dev/null | awk '/inet / {print $2}'", iface, output,
                               sizeof output))
        return -1;
    int count = 0;
    char *save = nullptr;
    for (char *line = strtok_r(output, "\n", &save); line && count < max; line = strtok_r(nullptr, "\n", &save)) {
        char *text = trim_whitespace(line);
        if (*text == '\0' || strlen(text) >= kNameSize)
            continue;
        copy_text(out[count++], kNameSize, text);
    }
    return count;
}

// True only when the udhcpc pid file holds a positive decimal pid and kill(pid, 0) succeeds; a
// stale file whose process is gone reads as not running.
bool dhcp_client_running(const char *iface)
{
    char path[128];
    char line[64];
    snprintf(path, sizeof path, "/var/run/udhcpc.%s.pid", iface);
    int pid = 0;
    if (!read_first_line(path, line, sizeof line) || !parse_decimal_int(trim_whitespace(line), &pid))
        return false;
    return pid > 0 && kill(static_cast<pid_t>(pid), 0) == 0;
}

static void keep_value(char *dest, const char *key, const char *value, const char *path)
{
    // Stored whole or not at all: a cut address could name another host.
    if (!copy_text(dest, kDhcpValueSize, value))
        fprintf(stderr, "[ERROR] %s: value of %s too long, ignored: %s\n", path, key, value);
}

// DHCP's router option is a list: a client takes its first address as the
// gateway. The first word that is an address is it; without one the value
// is kept whole, so that its reader names what was refused.
static const char *first_router(char *value)
{
    if (!strpbrk(value, " \t"))
        return value;
    char copy[256];
    if (!copy_text(copy, sizeof copy, value))
        return value;
    char *save = nullptr;
    for (char *word = strtok_r(copy, " \t", &save); word; word = strtok_r(nullptr, " \t", &save)) {
        if (is_ipv4_text(word)) {
            size_t offset = static_cast<size_t>(word - copy);
            value[offset + strlen(word)] = '\0';
            return value + offset;
        }
    }
    return value;
}

void read_dhcp_info_stream(FILE *f, const char *label, DhcpInfo *info)
{
    info->router[0] = '\0';
    info->subnet[0] = '\0';
    char line[256];
    while (fgets(line, sizeof line, f)) {
        size_t len = strlen(line);
        // A full buffer without a newline means the line goes on; the rest is consumed up to the
        // newline so it is not read as a line of its own.
        if (len == sizeof line - 1 && line[len - 1] != '\n') {
            // Its first part could read as a different, valid value: drop the whole line.
            fprintf(stderr, "[ERROR] %s: line too long, ignored\n", label);
            int c;
            while ((c = fgetc(f)) != EOF && c != '\n') {
            }
            continue;
        }
        char *eq = strchr(line, '=');
        if (!eq)
            continue;
        *eq = '\0';
        char *key = trim_whitespace(line);
        char *value = trim_whitespace(eq + 1);
        size_t vlen = strlen(value);
        if (vlen >= 2 && (value[0] == '"' || value[0] == '\'') && value[vlen - 1] == value[0]) {
            value[vlen - 1] = '\0';
            ++value;
        }
        if (strcmp(key, "u_router") == 0)
            keep_value(info->router, key, first_router(value), label);
        else if (strcmp(key, "u_subnet") == 0)
            keep_value(info->subnet, key, value, label);
    }
}

// Returns -1 only when the file cannot be opened, with both fields empty; otherwise 0, even when
// neither key was found.
int read_dhcp_info(const char *path, DhcpInfo *info)
{
    info->router[0] = '\0';
    info->subnet[0] = '\0';
    FILE *f = fopen(path, "r");
    if (!f)
        return -1;
    read_dhcp_info_stream(f, path, info);
    fclose(f);
    return 0;
}

// A gateway goes onto command lines; only a dotted IPv4 address may.
static bool usable_gateway(const char *iface, const char *gateway, const char *source)
{
    if (is_ipv4_text(gateway))
        return true;
    fprintf(stderr, "[ERROR] %s: ignoring gateway '%s' from %s: not an IPv4 address\n", iface, gateway, source);
    return false;
}

// Tries three sources in order and stops at the first usable one: the udhcpc info file, only while
// that client runs, then the first line of /var/run/gwready.<iface>, then the kernel's default
// route on the interface. A value that is not an IPv4 address is logged and the next source is
// tried. Returns 1 with gateway set, 0 when no source gives one, and -1 only when the route
// command cannot be captured.
int discover_gateway(const char *iface, char *gateway)
{
    char path[128];
    if (dhcp_client_running(iface)) {
        DhcpInfo info;
        snprintf(path, sizeof path, "/etc/udhcpc/info.%s", iface);
        if (read_dhcp_info(path, &info) == 0 && info.router[0] != '\0' &&
            usable_gateway(iface, info.router, path)) {
            copy_text(gateway, kNameSize, info.router);
            printf("[LOG] %s: DHCP router from info file: %s\n", iface, gateway);
            return 1;
        }
    }

    char line[256];
    snprintf(path, sizeof path, "/var/run/gwready.%s", iface);
    if (read_first_line(path, line, sizeof line)) {
        // An empty first line names a link without a next hop (routes then
        // carry no "via").
        if (line[0] == '\0' || usable_gateway(iface, line, path)) {
            copy_text(gateway, kNameSize, line);
            printf("[LOG] %s: Manual gateway from gwready file: %s\n", iface, gateway);
            return 1;
        }
    }

    char output[256];
    if (!capture_for_interface("ip route show 0.0.0.0/0 dev %s 2>/dev/null | awk '/via/ {print $3; exit}'", iface,
                               output, sizeof output))
        return -1;
    char *route_gw = trim_whitespace(output);
    if (*route_gw != '\0' && usable_gateway(iface, route_gw, "kernel route")) {
        copy_text(gateway, kNameSize, route_gw);
        printf("[LOG] %s: Gateway from kernel route: %s\n", iface, gateway);
        return 1;
    }
    printf("[LOG] %s: No gateway available yet\n", iface);
    return 0;
}

// Runs arping in duplicate-address mode and maps its exit code: 0 (no other host answered) to 0, 1
// (another host answered) to 1, and any other code, a failed system() or a death by signal to -1.
// A quoting or formatting failure gives -1 without running anything.
static int arping_dad(const MwanRun *run, const char *iface, const char *address)
{
    char qiface[64];
    char qaddr[64];
    char command[256];
    if (shell_quote(iface, qiface, sizeof qiface) != 0 || shell_quote(address, qaddr, sizeof qaddr) != 0 ||
        format_command(command, sizeof command, "%s -D -I %s -c 1 -w %d %s", run->opt.arping_cmd, qiface,
                       run->opt.health_timeout, qaddr) != 0)
        return -1;
    printf("[DEBUG] exec: %s\n", command);
    // Flushed so the debug line appears before anything the child writes to the same stdout.
    fflush(stdout);
    int status = system(command);
    int rc = (status != -1 && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
    if (rc == 0)
        return 0;
    if (rc == 1)
        return 1;
    printf("[WARN] arping -D returned rc=%d\n", rc);
    return -1;
}

// Returns 1 for a duplicate, 0 for none and -1 when there is no answer. arping_warned is shared
// with the ARP health probe, so without arping only the first of the two messages ever appears.
int check_duplicate_address(MwanRun *run, const char *iface, const char *address)
{
    if (run->opt.arping_available)
        return arping_dad(run, iface, address);
    if (!run->arping_warned) {
        fprintf(stderr, "[ERROR] arping not found in PATH; skipping duplicate-IP checks\n");
        run->arping_warned = true;
    }
    return -1;
}

static bool interface_exists(const char *iface)
{
    char path[128];
    snprintf(path, sizeof path, "/sys/class/net/%s", iface);
    struct stat st;
    return stat(path, &st) == 0;
}

// Metric from "/var/run/metric.<iface>", else the next free one.
static int wan_metric(const char *iface, int *next_free)
{
    char path[128];
    char line[32];
    int value = 0;
    snprintf(path, sizeof path, "/var/run/metric.%s", iface);
    // A file value is used only when it parses as 1..INT_MAX-10000; next_free then moves just past
    // the largest metric used. Example: no file gives 10 and next_free 20; a file value of 5 gives
    // 5 and leaves 20; a file value of 50 moves next_free to 60; the next WAN without a file gets
    // 60.
    int metric = *next_free;
    // Capped so that the metric arithmetic (next free, dead penalty) cannot overflow.
    if (read_first_line(path, line, sizeof line) && parse_decimal_int(trim_whitespace(line), &value) && value > 0 &&
        value <= INT_MAX - 10000)
        metric = value;
    if (metric >= *next_free)
        *next_free = metric + 10;
    return metric;
}

// Forces a WAN DOWN with failures at the threshold and clears all three markers. message is a
// printf format with one %s for the name; it is printed, and a change counted, only if the WAN was
// UP. The gateway field keeps its value, and the WAN goes into neither list this cycle.
static void reset_wan(MwanRun *run, int index, const char *message)
{
    WanState *wan = &run->wan[index];
    bool was_up = wan->up;
    wan->failures = run->opt.health_down;
    wan->up = false;
    wan->successes = 0;
    set_marker("ping", wan->name, false);
    set_marker("gw", wan->name, false);
    set_marker("ipconflict", wan->name, false);
    if (was_up) {
        printf(message, wan->name);
        run->changed[index] = true;
        ++run->change_count;
    }
}

// Stores name, gateway and metric; a full list drops the entry. Each WAN adds at most one entry to
// each list per cycle and wan_count is at most kMaxWans, so neither list can fill during a cycle.
static void add_entry(WanEntry *list, int *count, const WanState *wan, int metric)
{
    if (*count >= kMaxWans)
        return;
    WanEntry *entry = &list[(*count)++];
    copy_text(entry->name, kNameSize, wan->name);
    copy_text(entry->gateway, kNameSize, wan->gateway);
    entry->metric = metric;
}

static int penalised_metric(const MwanRun *run, int metric)
{
    // Added in long long and clamped, so a large penalty saturates at INT_MAX instead of wrapping.
    long long penalised = static_cast<long long>(metric) + run->opt.dead_metric_penalty;
    return penalised > INT_MAX ? INT_MAX : (penalised < INT_MIN ? INT_MIN : static_cast<int>(penalised));
}

// A check whose answer could not be read says nothing about the uplink: it
// keeps its state, markers and place in the lists, as in the last cycle.
static void keep_wan_state(MwanRun *run, int index, int metric, const char *what)
{
    WanState *wan = &run->wan[index];
    printf("[WARN] %s: could not read %s; keeping it %s this cycle\n", wan->name, what, wan->up ? "UP" : "DOWN");
    if (wan->up) {
        add_entry(run->alive, &run->alive_count, wan, metric);
        add_entry(run->routes, &run->route_count, wan, metric);
    } else if (wan->gateway[0] != '\0' && run->bootstrap_left == 0) {
        add_entry(run->routes, &run->route_count, wan, penalised_metric(run, metric));
    }
}

static bool duplicate_test_due(const MwanRun *run)
{
    // True on every cycle that is a multiple of the interval, cycle 0 included; an interval of 0
    // disables the test before the modulo could divide by zero.
    return run->opt.ipconflict_interval > 0 && run->cycle % run->opt.ipconflict_interval == 0;
}

static void run_duplicate_test(MwanRun *run, const char *iface, char addresses[][kNameSize], int count)
{
    // Only the first non-fallback address is tested, with its /prefix removed; a result of -1
    // leaves the ipconflict marker as it was.
    for (int i = 0; i < count; ++i) {
        if (is_fallback_address(addresses[i]))
            continue;
        char address[kNameSize];
        snprintf(address, sizeof address, "%s", addresses[i]);
        address[strcspn(address, "/")] = '\0';
        int result = check_duplicate_address(run, iface, address);
        if (result == 1) {
            set_marker("ipconflict", iface, true);
            fprintf(stderr, "[ERROR] %s: duplicate IP detected for %s\n", iface, address);
        } else if (result == 0) {
            set_marker("ipconflict", iface, false);
        }
        return;
    }
}

static bool ping_target(const MwanRun *run, const char *iface, const char *target)
{
    char qiface[64];
    char qtarget[2 * kTargetSize + 8];
    char command[1024];
    // A quoting or formatting failure counts as a failed ping, as does any non-zero exit of ping.
    if (shell_quote(iface, qiface, sizeof qiface) != 0 || shell_quote(target, qtarget, sizeof qtarget) != 0 ||
        format_command(command, sizeof command, "ping -I %s -c1 -W%d %s >/dev/null 2>&1", qiface,
                       run->opt.health_timeout, qtarget) != 0)
        return false;
    return exec_logged(command) == 0;
}

static bool arp_gateway(MwanRun *run, const char *iface, const char *gateway)
{
    if (!run->opt.arping_available) {
        if (!run->arping_warned) {
            fprintf(stderr, "[ERROR] arping not found in PATH; skipping ARP health checks\n");
            run->arping_warned = true;
        }
        return false;
    }
    char qiface[64];
    char qgw[64];
    char command[256];
    if (shell_quote(iface, qiface, sizeof qiface) != 0 || shell_quote(gateway, qgw, sizeof qgw) != 0 ||
        format_command(command, sizeof command, "%s -I %s -c 1 -w %d %s >/dev/null 2>&1", run->opt.arping_cmd,
                       qiface, run->opt.health_timeout, qgw) != 0)
        return false;
    if (exec_logged(command) != 0)
        return false;
    printf("[LOG] %s: ARP to gateway %s succeeded (ICMP blocked?) -> consider UP\n", iface, gateway);
    return true;
}

static void probe_targets(MwanRun *run, const char *iface, const char *gateway, bool *ping_ok, bool *gw_ok)
{
    // The first override whose device equals iface replaces the global list entirely. Targets are
    // pinged in order until one answers; gw_ok is true if a ping answered, otherwise only if the
    // ARP fallback reaches the gateway. Example: with targets A and B, A failing and B answering,
    // both flags are true after two pings.
    const char(*targets)[kTargetSize] = run->opt.targets;
    int count = run->opt.target_count;
    for (int i = 0; i < run->opt.override_count; ++i) {
        if (strcmp(run->opt.overrides[i].device, iface) == 0) {
            targets = run->opt.overrides[i].targets;
            count = run->opt.overrides[i].target_count;
            break;
        }
    }
    *ping_ok = false;
    for (int i = 0; i < count && !*ping_ok; ++i)
        *ping_ok = ping_target(run, iface, targets[i]);
    *gw_ok = *ping_ok;
    if (!*ping_ok && run->opt.arp_fallback)
        *gw_ok = arp_gateway(run, iface, gateway);
}

static void apply_hysteresis(MwanRun *run, int index, bool healthy)
{
    WanState *wan = &run->wan[index];
    bool was_up = wan->up;
    if (healthy) {
        // Each counter is capped at its threshold and a result resets the other. Example with
        // health_up 2: a DOWN WAN goes UP after two healthy cycles in a row, and a failure in
        // between sets successes back to 0. Only a real flip of up is recorded in changed and
        // change_count.
        wan->successes = wan->successes + 1 < run->opt.health_up ? wan->successes + 1 : run->opt.health_up;
        wan->failures = 0;
        if (!wan->up && wan->successes >= run->opt.health_up) {
            wan->up = true;
            printf("[LOG] %s is UP\n", wan->name);
        }
    } else {
        wan->failures = wan->failures + 1 < run->opt.health_down ? wan->failures + 1 : run->opt.health_down;
        wan->successes = 0;
        if (wan->up && wan->failures >= run->opt.health_down) {
            wan->up = false;
            printf("[LOG] %s is DOWN\n", wan->name);
        }
    }
    if (wan->up != was_up) {
        run->changed[index] = true;
        ++run->change_count;
    }
}

// First step of both kinds of cycle: a missing interface resets the WAN;
// a present one takes its metric.
static bool wan_present(MwanRun *run, int index, int *next_metric, int *metric)
{
    if (!interface_exists(run->wan[index].name)) {
        reset_wan(run, index, "[LOG] %s: interface disappeared -> DOWN\n");
        return false;
    }
    *metric = wan_metric(run->wan[index].name, next_metric);
    return true;
}

static void check_wan_normal(MwanRun *run, int index, int *next_metric)
{
    WanState *wan = &run->wan[index];
    int metric = 0;
    // Each step can end the check: interface present, addresses readable, at least one address,
    // one that is not the fallback address, gateway readable and known. Unreadable data keeps the
    // last state; missing data resets the WAN DOWN, out of both lists this cycle.
    if (!wan_present(run, index, next_metric, &metric))
        return;

    char addresses[16][kNameSize];
    int count = list_ipv4_addresses(wan->name, addresses, 16);
    if (count < 0) {
        keep_wan_state(run, index, metric, "its addresses");
        return;
    }
    if (count == 0) {
        reset_wan(run, index, "[LOG] %s: no IPv4 address -> DOWN\n");
        return;
    }
    bool usable = false;
    for (int i = 0; i < count; ++i)
        usable = usable || !is_fallback_address(addresses[i]);
    if (!usable) {
        reset_wan(run, index, "[LOG] %s: has only fallback IP(s) -> DOWN\n");
        return;
    }
    char gateway[kNameSize];
    int found = discover_gateway(wan->name, gateway);
    if (found < 0) {
        keep_wan_state(run, index, metric, "its gateway");
        return;
    }
    if (found == 0) {
        reset_wan(run, index, "[LOG] %s: no gateway yet -> DOWN\n");
        return;
    }
    // Stored only after discovery succeeded, so keep_wan_state in later cycles still sees the last
    // good gateway.
    copy_text(wan->gateway, kNameSize, gateway);
    wan->metric = metric;

    if (duplicate_test_due(run))
        run_duplicate_test(run, wan->name, addresses, count);

    bool ping_ok = false;
    bool gw_ok = false;
    probe_targets(run, wan->name, wan->gateway, &ping_ok, &gw_ok);
    set_marker("ping", wan->name, ping_ok);
    set_marker("gw", wan->name, gw_ok);
    apply_hysteresis(run, index, gw_ok);

    if (wan->up) {
        add_entry(run->alive, &run->alive_count, wan, metric);
        add_entry(run->routes, &run->route_count, wan, metric);
    } else {
        // A DOWN WAN still gets a route, raised by the dead-metric penalty, but is left out of
        // alive.
        add_entry(run->routes, &run->route_count, wan, penalised_metric(run, metric));
    }
}

static void check_wan_bootstrap(MwanRun *run, int index, int *next_metric)
{
    WanState *wan = &run->wan[index];
    int metric = 0;
    // Addresses and probes are skipped: a present WAN with a gateway is marked UP and listed at
    // its plain metric. A WAN without a gateway is neither reset nor listed, unlike in the normal
    // check. The duplicate test still runs on its due cycles when the address list can be read and
    // is not empty.
    if (!wan_present(run, index, next_metric, &metric))
        return;
    char gateway[kNameSize];
    int found = discover_gateway(wan->name, gateway);
    if (found < 0) {
        keep_wan_state(run, index, metric, "its gateway");
        return;
    }
    if (found == 0)
        return;
    if (!wan->up) {
        wan->up = true;
        run->changed[index] = true;
        ++run->change_count;
    }
    copy_text(wan->gateway, kNameSize, gateway);
    wan->metric = metric;
    add_entry(run->alive, &run->alive_count, wan, metric);
    add_entry(run->routes, &run->route_count, wan, metric);
    if (duplicate_test_due(run)) {
        char addresses[16][kNameSize];
        int count = list_ipv4_addresses(wan->name, addresses, 16);
        if (count > 0)
            run_duplicate_test(run, wan->name, addresses, count);
    }
}

void check_wans(MwanRun *run)
{
    // The lists and change flags are rebuilt from scratch each cycle. next_metric is shared across
    // the loop, so assigned metrics follow the order of the --wan options. bootstrap_left is read
    // here but not lowered, so every WAN in a cycle is checked in the same mode.
    run->alive_count = 0;
    run->route_count = 0;
    run->change_count = 0;
    memset(run->changed, 0, sizeof run->changed);
    int next_metric = 10;
    // A stop request ends the cycle between two WANs: what was judged stays,
    // nothing is judged from a half-done check.
    for (int i = 0; i < run->opt.wan_count && !g_mwan_stop; ++i) {
        if (run->bootstrap_left > 0)
            check_wan_bootstrap(run, i, &next_metric);
        else
            check_wan_normal(run, i, &next_metric);
    }
}
