// Command line, the cycle and the loop of norva_wanconflict.
#include "conflict.h"
#include "wan_shell.h"

#include <cerrno>
#include <cctype>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <getopt.h>
#include <json-c/json.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <unistd.h>

// Any interface address equal to this one is left out of the networks compared. A link-local
// helper address therefore never causes or blocks a conflict.
static const char kFallbackAddress[] = "169.254.1.20";

// g_stop is set only by the signal handler. The pipe's write end lets that handler wake
// wait_interval out of its select.
static volatile sig_atomic_t g_stop = 0;
static int g_wake_pipe[2] = {-1, -1};

void conflict_default_options(ConflictOptions *opt)
{
    // Zeroing first leaves every list count at 0, so missing options are detected after parsing.
    memset(opt, 0, sizeof *opt);
    snprintf(opt->lease, sizeof opt->lease, "%s", "24h");
    snprintf(opt->conf_dir, sizeof opt->conf_dir, "%s", "/etc");
    opt->interval = 5;
    snprintf(opt->pidfile, sizeof opt->pidfile, "%s", "/var/run/norva_wanconflict.pid");
}

void show_conflict_usage(const char *program)
{
    printf("Usage: %s [options]\n", program);
    printf("Options:\n");
    printf("  --wan-ifaces <csv>          Comma-separated WAN interface names\n");
    printf("  --lan-ifaces <csv>          Comma-separated LAN interface names\n");
    printf("  --fallback-cidrs <csv>      Comma-separated fallback CIDRs (e.g., 192.168.192.0/24)\n");
    printf("  --lease <time>              DHCP lease time (default: 24h)\n");
    printf("  --dnsmasq-conf-dir <dir>    dnsmasq config directory (default: /etc)\n");
    printf("  --interval <sec>            Monitor interval seconds (default: 5)\n");
    printf("  --pidfile <path>            PID file path (default: /var/run/norva_wanconflict.pid)\n");
    printf("  -h, --help                  Show this help\n");
}

// Interface names become parts of file paths, so a name the kernel could not
// have is reported and left out.
static int split_interface_list(const char *csv, char (*names)[kIfSize])
{
    // strtok_r writes into its input, hence the copy. If the allocation fails, the result is zero
    // names, which the caller reports as a missing option.
    char *copy = strdup(csv);
    if (!copy)
        return 0;
    int count = 0;
    char *save = nullptr;
    // At most kMaxIfaces names are kept, and later ones are dropped without a message. Blank
    // pieces are skipped, so "eth0,,eth1" gives two names.
    for (char *piece = strtok_r(copy, ",", &save); piece && count < kMaxIfaces;
         piece = strtok_r(nullptr, ",", &save)) {
        char *name = trim_whitespace(piece);
        if (*name == '\0')
            continue;
        if (!is_interface_name(name)) {
            fprintf(stderr, "[ERROR] Invalid interface name: %s\n", name);
            continue;
        }
        snprintf(names[count++], kIfSize, "%s", name);
    }
    free(copy);
    return count;
}

static void add_fallbacks(ConflictOptions *opt, const char *csv)
{
    char *copy = strdup(csv);
    if (!copy)
        return;
    char *save = nullptr;
    for (char *piece = strtok_r(copy, ",", &save); piece; piece = strtok_r(nullptr, ",", &save)) {
        char *text = trim_whitespace(piece);
        // Fallbacks accumulate across repeated options in the order given, and that order decides
        // which one check_conflicts picks. Entries past kMaxFallbacks are ignored silently.
        // Unparsable ones are reported by parse_cidr and skipped.
        if (*text == '\0' || opt->fallback_count >= kMaxFallbacks)
            continue;
        Cidr cidr;
        if (parse_cidr(text, &cidr) != 0)
            continue;
        // A /30 has four addresses: net+1 for the LAN, then one DHCP address. Smaller blocks leave
        // nothing for DHCP.
        if (cidr.prefix > 30) {
            // No room for the LAN's own address and a DHCP range.
            fprintf(stderr, "[ERROR] Fallback CIDR too small for a LAN: %s\n", text);
            continue;
        }
        opt->fallbacks[opt->fallback_count++] = cidr;
    }
    free(copy);
}

// The lease ends up inside a dnsmasq configuration line; a line break or a
// comma would add directives of its own.
static bool valid_lease(const char *text)
{
    size_t len = strlen(text);
    // The member's size is 32, so a lease has at most 31 characters, all letters or digits, such
    // as "24h" or "12h".
    if (len == 0 || len >= sizeof(ConflictOptions{}.lease))
        return false;
    for (const char *p = text; *p; ++p)
        if (!isalnum(static_cast<unsigned char>(*p)))
            return false;
    return true;
}

ConflictParse parse_conflict_options(int argc, char **argv, ConflictOptions *opt)
{
    enum { kWanIfaces = 1000, kLanIfaces, kFallbackCidrs, kLease, kConfDir, kInterval, kPidfile };
    static const struct option long_options[] = {
        {"wan-ifaces", required_argument, nullptr, kWanIfaces},
        {"lan-ifaces", required_argument, nullptr, kLanIfaces},
        {"fallback-cidrs", required_argument, nullptr, kFallbackCidrs},
        {"lease", required_argument, nullptr, kLease},
        {"dnsmasq-conf-dir", required_argument, nullptr, kConfDir},
        {"interval", required_argument, nullptr, kInterval},
        {"pidfile", required_argument, nullptr, kPidfile},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    conflict_default_options(opt);
    // Setting optind to 0 makes glibc restart its scan, so parsing can run more than once. With
    // opterr 0, unknown options produce no getopt message and reach the default branch, which
    // prints the usage.
    optind = 0;
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, "h", long_options, nullptr)) != -1) {
        switch (c) {
        case kWanIfaces:
            // split_interface_list writes from index 0, so a repeated option replaces the earlier
            // list instead of adding to it.
            opt->wan_count = split_interface_list(optarg, opt->wans);
            break;
        case kLanIfaces:
            opt->lan_count = split_interface_list(optarg, opt->lans);
            break;
        case kFallbackCidrs:
            add_fallbacks(opt, optarg);
            break;
        case kLease:
            if (!valid_lease(optarg)) {
                fprintf(stderr, "[ERROR] Invalid --lease value: %s\n", optarg);
                return kConflictExitFail;
            }
            snprintf(opt->lease, sizeof opt->lease, "%s", optarg);
            break;
        case kConfDir:
            // 64 bytes are kept free for the "/dnsmasq.<iface>.conf" suffix that apply_fallback
            // appends into its 4200-byte path.
            if (optarg[0] == '\0' || strlen(optarg) >= sizeof opt->conf_dir - 64) {
                fprintf(stderr, "[ERROR] Invalid --dnsmasq-conf-dir: %s\n", optarg);
                return kConflictExitFail;
            }
            snprintf(opt->conf_dir, sizeof opt->conf_dir, "%s", optarg);
            break;
        case kInterval:
            if (!parse_decimal_int(optarg, &opt->interval)) {
                fprintf(stderr, "[ERROR] Invalid value for --interval: %s\n", optarg);
                return kConflictExitFail;
            }
            // Zero or negative intervals become one second, so the loop never spins without
            // waiting.
            if (opt->interval <= 0)
                opt->interval = 1;
            break;
        case kPidfile:
            if (optarg[0] == '\0' || strlen(optarg) >= sizeof opt->pidfile) {
                fprintf(stderr, "[ERROR] Invalid --pidfile: %s\n", optarg);
                return kConflictExitFail;
            }
            snprintf(opt->pidfile, sizeof opt->pidfile, "%s", optarg);
            break;
        case 'h':
            show_conflict_usage(argv[0]);
            return kConflictExitOk;
        default:
            show_conflict_usage(argv[0]);
            return kConflictExitFail;
        }
    }
    const char *missing = nullptr;
    // Leftover positional arguments count as a usage error.
    if (optind < argc) {
        show_conflict_usage(argv[0]);
        return kConflictExitFail;
    }
    // Only the first missing requirement is reported, in the order WAN, LAN, fallback.
    if (opt->wan_count == 0)
        missing = "[ERROR] At least one --wan-ifaces interface is required\n";
    else if (opt->lan_count == 0)
        missing = "[ERROR] At least one --lan-ifaces interface is required\n";
    else if (opt->fallback_count == 0)
        missing = "[ERROR] At least one --fallback-cidrs CIDR is required\n";
    if (missing) {
        fputs(missing, stderr);
        show_conflict_usage(argv[0]);
        return kConflictExitFail;
    }
    return kConflictRun;
}

static bool link_is_up(const char *iface)
{
    char output[8192];
    // If the command's output cannot be captured, the link counts as down and the interface is
    // skipped.
    if (!capture_for_interface("ip -o link show dev %s 2>/dev/null", iface, output, sizeof output))
        return false;
    // Either the operational "state UP" or the LOWER_UP flag in the one-line output counts as up.
    return strstr(output, "state UP") || strstr(output, "LOWER_UP");
}

static int list_ipv4_networks(const char *iface, Cidr *out, int max)
{
    char output[8192];
    if (!capture_for_interface("ip -o -4 addr show dev %s 2>/dev/null", iface, output, sizeof output))
        return 0;
    int count = 0;
    char *save = nullptr;
    // With -o, each output line holds one address, whose "inet a.b.c.d/p" token is read. Networks
    // beyond max are dropped.
    for (char *line = strtok_r(output, "\n", &save); line && count < max; line = strtok_r(nullptr, "\n", &save)) {
        const char *inet = strstr(line, "inet ");
        char text[64];
        if (!inet || sscanf(inet, "inet %63s", text) != 1)
            continue;
        char address[16];
        // Only the part before the slash is compared with kFallbackAddress. A token longer than 15
        // characters there is not compared and goes straight to parse_cidr.
        size_t len = strcspn(text, "/");
        if (len < sizeof address) {
            memcpy(address, text, len);
            address[len] = '\0';
            if (strcmp(address, kFallbackAddress) == 0) {
                printf("[DEBUG] exec: %s has fallback IP %s — skipping\n", iface, text);
                continue;
            }
        }
        // On a parse failure the slot is not counted, so the next address overwrites it.
        if (parse_cidr(text, &out[count]) == 0)
            ++count;
    }
    return count;
}

static int list_networks_logged(const char *iface, Cidr *out, int max)
{
    // A down interface contributes no networks, so a down LAN is never moved and a down WAN blocks
    // nothing.
    if (!link_is_up(iface)) {
        printf("[DEBUG] exec: %s is down, skipping\n", iface);
        return 0;
    }
    int count = list_ipv4_networks(iface, out, max);
    if (count == 0) {
        printf("[DEBUG] exec: %s has no IPv4 addresses\n", iface);
        return 0;
    }
    printf("[DEBUG] %s networks:", iface);
    for (int i = 0; i < count; ++i)
        printf(" %s", out[i].text);
    printf("\n");
    return count;
}

static long uptime_seconds()
{
    FILE *f = fopen("/proc/uptime", "r");
    if (!f)
        return 0;
    double up = 0;
    int got = fscanf(f, "%lf", &up);
    fclose(f);
    // Uptime is rounded up to whole seconds. It is 0 when /proc/uptime cannot be read or holds a
    // negative value.
    return got == 1 && up >= 0 ? static_cast<long>(ceil(up)) : 0;
}

static void write_record(const char *lan, const Cidr &fallback, const char *lan_ip, const char *start,
                         const char *end, const char *netmask, const ConflictPair *pairs, int pair_count)
{
    char path[128];
    // The name has passed is_interface_name at parsing, so it fits the 128-byte path and adds no
    // path separators.
    snprintf(path, sizeof path, "/var/run/wanconflict.%s", lan);
    json_object *root = json_object_new_object();
    json_object_object_add(root, "device", json_object_new_string(lan));
    json_object_object_add(root, "fallback_cidr", json_object_new_string(fallback.text));
    json_object_object_add(root, "fallback_lan_ip", json_object_new_string(lan_ip));
    json_object_object_add(root, "fallback_dhcp_start", json_object_new_string(start));
    json_object_object_add(root, "fallback_dhcp_end", json_object_new_string(end));
    json_object_object_add(root, "netmask", json_object_new_string(netmask));
    json_object *list = json_object_new_array();
    for (int i = 0; i < pair_count; ++i) {
        json_object *pair = json_object_new_object();
        json_object_object_add(pair, "wan", json_object_new_string(pairs[i].wan));
        json_object_object_add(pair, "lan", json_object_new_string(pairs[i].lan));
        json_object_array_add(list, pair);
    }
    json_object_object_add(root, "conflicts", list);
    json_object_object_add(root, "timestamp", json_object_new_int64(static_cast<int64_t>(time(nullptr))));
    json_object_object_add(root, "detect_on_uptime", json_object_new_int64(uptime_seconds()));
    // The returned string belongs to root and is freed by json_object_put below. It is therefore
    // copied into the std::string before root is released.
    const char *text = json_object_to_json_string_ext(root, JSON_C_TO_STRING_PRETTY | JSON_C_TO_STRING_NOSLASHESCAPE);
    // /var/run may hold a link planted at the record's name: a fresh file
    // renamed over it replaces the link instead of writing through it.
    if (replace_file(path, std::string(text) + "\n", 0644) != 0)
        fprintf(stderr, "[ERROR] Failed to write %s: %s\n", path, strerror(errno));
    json_object_put(root);
}

static void restart_lan_dnsmasq(const char *lan)
{
    // This one PID file is used whichever LAN is being moved.
    static const char kPidPath[] = "/var/run/dnsmasq.bridge.pid";
    FILE *f = fopen(kPidPath, "r");
    if (!f) {
        printf("[LOG] [%s] No PID file found at %s\n", lan, kPidPath);
        return;
    }
    int pid = 0;
    int got = fscanf(f, "%d", &pid);
    fclose(f);
    if (got != 1) {
        fprintf(stderr, "[ERROR] [%s] Failed to read PID from %s\n", lan, kPidPath);
        return;
    }
    // A PID of 0 or below would make kill signal process groups instead of one process, so such
    // values are refused.
    if (pid < 1) {
        fprintf(stderr, "[ERROR] [%s] Invalid PID %d in %s\n", lan, pid, kPidPath);
        return;
    }
    printf("[LOG] [%s] Killing dnsmasq[%d] (inittab will respawn)\n", lan, pid);
    char command[64];
    snprintf(command, sizeof command, "kill -9 %d", pid);
    exec_logged(command);
}

static void readdress_lan(const char *lan, const char *lan_ip, int prefix)
{
    char quoted[64];
    char command[256];
    // The interface name is shell-quoted before it goes into any command. If quoting fails, no
    // address change runs at all.
    if (shell_quote(lan, quoted, sizeof quoted) != 0)
        return;
    // Flushing removes every address on the LAN, including kFallbackAddress, before the fallback's
    // LAN address is added with the fallback's prefix. Each command runs even if an earlier one
    // failed.
    if (format_command(command, sizeof command, "ip addr flush dev %s", quoted) == 0)
        exec_logged(command);
    if (format_command(command, sizeof command, "ip addr add %s/%d dev %s", lan_ip, prefix, quoted) == 0)
        exec_logged(command);
    if (format_command(command, sizeof command, "ip link set dev %s up", quoted) == 0)
        exec_logged(command);
}

static void apply_fallback(const ConflictOptions *opt, const char *lan, const Cidr &fallback,
                           const ConflictPair *pairs, int pair_count)
{
    char conf_path[4200];
    // Without this LAN's dnsmasq file, the LAN is neither readdressed, recorded nor restarted.
    snprintf(conf_path, sizeof conf_path, "%s/dnsmasq.%s.conf", opt->conf_dir, lan);
    struct stat st;
    if (stat(conf_path, &st) != 0) {
        printf("[LOG] [%s] %s not found, skipping config updates.\n", lan, conf_path);
        return;
    }
    FallbackPlan plan = plan_fallback(fallback);
    char lan_ip[16], start[16], end[16], netmask[16];
    format_ipv4(plan.lan_address, lan_ip, sizeof lan_ip);
    format_ipv4(plan.dhcp_start, start, sizeof start);
    format_ipv4(plan.dhcp_end, end, sizeof end);
    format_ipv4(fallback.netmask, netmask, sizeof netmask);

    char range_line[512];
    snprintf(range_line, sizeof range_line, "dhcp-range=tag:%s,%s,%s,%s,%s", lan, start, end, netmask, opt->lease);
    printf("[LOG] [%s] Conflict -> applying %s | LAN %s/%d | DHCP %s-%s nm %s\n", lan, fallback.text, lan_ip,
           fallback.prefix, start, end, netmask);
    // The result is not checked, so readdressing goes ahead even when the configuration could not
    // be rewritten.
    update_dnsmasq_conf(conf_path, range_line);
    readdress_lan(lan, lan_ip, fallback.prefix);
    write_record(lan, fallback, lan_ip, start, end, netmask, pairs, pair_count);
    // dnsmasq is killed last, after its configuration and the LAN address already match the
    // fallback.
    restart_lan_dnsmasq(lan);
}

void check_conflicts(const ConflictOptions *opt)
{
    // These arrays are static to keep several hundred kilobytes off the stack. They are refilled
    // on every call, and the local counts reset them logically. This is why the function is not
    // reentrant.
    static Cidr wan_nets[kMaxNetworks];
    static Cidr lan_nets[kMaxIfaces][kMaxNetworks];
    static ConflictPair pairs[kMaxConflicts];
    int lan_counts[kMaxIfaces] = {0};
    int wan_count = 0;
    int pair_count = 0;

    for (int w = 0; w < opt->wan_count; ++w) {
        Cidr nets[kMaxNetworks];
        int count = list_networks_logged(opt->wans[w], nets, kMaxNetworks);
        // Networks from all WANs go into one list capped at kMaxNetworks. Later ones are dropped
        // once it is full.
        for (int i = 0; i < count && wan_count < kMaxNetworks; ++i)
            wan_nets[wan_count++] = nets[i];
    }
    for (int l = 0; l < opt->lan_count; ++l) {
        lan_counts[l] = list_networks_logged(opt->lans[l], lan_nets[l], kMaxNetworks);
        for (int i = 0; i < lan_counts[l]; ++i) {
            // Every LAN network is paired with every WAN network it overlaps, up to kMaxConflicts
            // pairs. The same list of pairs, covering all LANs, is passed to each LAN's record.
            for (int w = 0; w < wan_count && pair_count < kMaxConflicts; ++w) {
                if (cidr_overlap(lan_nets[l][i], wan_nets[w])) {
                    snprintf(pairs[pair_count].wan, sizeof pairs[0].wan, "%s", wan_nets[w].text);
                    snprintf(pairs[pair_count].lan, sizeof pairs[0].lan, "%s", lan_nets[l][i].text);
                    ++pair_count;
                }
            }
        }
    }
    if (pair_count == 0) {
        printf("[DEBUG] exec: No WAN/LAN overlaps detected\n");
        return;
    }
    printf("[DEBUG] Conflicts found:");
    for (int i = 0; i < pair_count; ++i)
        printf(" (wan:%s,lan:%s)", pairs[i].wan, pairs[i].lan);
    printf("\n");

    // Pairs do not record which LAN interface they came from, so each LAN is checked again against
    // the WAN networks.
    for (int l = 0; l < opt->lan_count; ++l) {
        bool overlaps = false;
        for (int i = 0; i < lan_counts[l] && !overlaps; ++i)
            for (int w = 0; w < wan_count && !overlaps; ++w)
                overlaps = cidr_overlap(lan_nets[l][i], wan_nets[w]);
        if (!overlaps)
            continue;
        const Cidr *chosen = nullptr;
        for (int f = 0; f < opt->fallback_count && !chosen; ++f) {
            bool clash = false;
            for (int w = 0; w < wan_count && !clash; ++w)
                clash = cidr_overlap(opt->fallbacks[f], wan_nets[w]);
            for (int i = 0; i < lan_counts[l] && !clash; ++i)
                clash = cidr_overlap(opt->fallbacks[f], lan_nets[l][i]);
            if (!clash)
                chosen = &opt->fallbacks[f];
        }
        if (!chosen) {
            fprintf(stderr, "[ERROR] [%s] No safe fallback available; leaving as-is.\n", opt->lans[l]);
            continue;
        }
        apply_fallback(opt, opt->lans[l], *chosen, pairs, pair_count);
    }
}

// The handler only stores a flag and calls write, both async-signal-safe. A full pipe just loses
// the byte, and g_stop still ends the loop.
static void on_stop_signal(int)
{
    g_stop = 1;
    if (g_wake_pipe[1] >= 0) {
        char byte = 1;
        ssize_t ignored = write(g_wake_pipe[1], &byte, 1);
        (void)ignored;
    }
}

static int write_pidfile(const char *path)
{
    // Any previous file at the path is removed first, so fopen creates a new file instead of
    // truncating an old one. A failed unlink is ignored.
    unlink(path);
    FILE *f = fopen(path, "w");
    if (!f || fprintf(f, "%d\n", static_cast<int>(getpid())) < 0 || fclose(f) != 0) {
        fprintf(stderr, "[ERROR] Could not write pidfile %s: %s\n", path, strerror(errno));
        return -1;
    }
    return 0;
}

static void wait_interval(int seconds)
{
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(g_wake_pipe[0], &readable);
    struct timeval timeout = {seconds, 0};
    // A signal either writes a byte, so select returns early, or interrupts select with EINTR.
    // Both end the wait. The read end is non-blocking, so draining stops once the pipe is empty,
    // and a stale byte cannot cut the next wait short.
    if (select(g_wake_pipe[0] + 1, &readable, nullptr, nullptr, &timeout) > 0) {
        char drain[256];
        while (read(g_wake_pipe[0], drain, sizeof drain) > 0) {
        }
    }
}

int conflict_main(int argc, char **argv)
{
    // Line buffering makes each log line appear at once, even when stdout is a file or a pipe.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // The options are several kilobytes, so they are kept static rather than on the stack.
    static ConflictOptions opt;
    ConflictParse parsed = parse_conflict_options(argc, argv, &opt);
    if (parsed != kConflictRun)
        return parsed == kConflictExitOk ? 0 : 1;

    if (pipe(g_wake_pipe) != 0) {
        fprintf(stderr, "[ERROR] Failed to create pipe: %s\n", strerror(errno));
        return 1;
    }
    // The non-blocking read end lets wait_interval's drain loop end. Close-on-exec keeps both ends
    // out of the shell commands this process starts.
    fcntl(g_wake_pipe[0], F_SETFL, fcntl(g_wake_pipe[0], F_GETFL) | O_NONBLOCK);
    fcntl(g_wake_pipe[0], F_SETFD, FD_CLOEXEC);
    fcntl(g_wake_pipe[1], F_SETFD, FD_CLOEXEC);
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sigemptyset(&sa.sa_mask);
    // No SA_RESTART is set, so a stop signal interrupts blocking calls such as select instead of
    // letting them resume.
    sa.sa_handler = on_stop_signal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);

    if (write_pidfile(opt.pidfile) != 0)
        return 1;
    printf("[LOG] Wrote PID file: %s\n", opt.pidfile);
    printf("[LOG] Starting norva_wanconflict (WAN/LAN conflict monitor)\n");
    printf("[LOG] WAN interfaces:");
    for (int i = 0; i < opt.wan_count; ++i)
        printf(" %s", opt.wans[i]);
    printf("\n[LOG] LAN interfaces:");
    for (int i = 0; i < opt.lan_count; ++i)
        printf(" %s", opt.lans[i]);
    printf("\n[LOG] Fallback CIDRs:");
    for (int i = 0; i < opt.fallback_count; ++i)
        printf(" %s", opt.fallbacks[i].text);
    printf("\n");
    printf("[LOG]   DHCP lease: %s\n", opt.lease);
    printf("[LOG]   dnsmasq config dir: %s\n", opt.conf_dir);
    printf("[LOG]   monitor interval: %d seconds\n", opt.interval);

    while (!g_stop) {
        check_conflicts(&opt);
        // Checking again right after a cycle means a stop that arrives during the cycle does not
        // wait out another interval.
        if (g_stop)
            break;
        printf("[DEBUG] exec: Sleeping %ds ...\n", opt.interval);
        wait_interval(opt.interval);
    }
    printf("[LOG] Exiting gracefully.\n");
    // The PID file is removed only on this graceful path. The message appears only if the unlink
    // succeeds.
    if (unlink(opt.pidfile) == 0)
        printf("[LOG] Removed PID file: %s\n", opt.pidfile);
    close(g_wake_pipe[0]);
    close(g_wake_pipe[1]);
    g_wake_pipe[0] = g_wake_pipe[1] = -1;
    return 0;
}
