// Command line of norva_mwan.
#include "mwan.h"
#include "wan_shell.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>

// Builds MwanOptions from the command line: mwan_default_options fills every default, then
// parse_mwan_options applies each getopt_long option in order, and at the end requires at least
// one --wan and no leftover arguments. Health targets from --track and from each --track-override
// pass through split_targets and accept_target, so every stored target is trimmed, non-empty,
// shorter than kTargetSize and does not start with a dash. The seven integer options share one
// parse and error path. Most errors end the parse with kParseExitFail; a malformed
// --track-override is only reported and skipped, and --help returns kParseExitOk.
const char kDefaultHealthHost[] = "one.one.one.one";

void mwan_default_options(MwanOptions *opt)
{
    // Zeroing first leaves every field not set below (wan_count, override_count, no_nat,
    // track_given) at 0 or false.
    memset(opt, 0, sizeof *opt);
    snprintf(opt->targets[0], kTargetSize, "%s", kDefaultHealthHost);
    opt->target_count = 1;
    opt->health_interval = 5;
    opt->health_timeout = 1;
    opt->health_up = 2;
    opt->health_down = 2;
    opt->bootstrap_grace = 2;
    opt->dead_metric_penalty = 999;
    opt->ipconflict_interval = 10;
    opt->arp_fallback = true;
    opt->flush_conntrack = true;
    snprintf(opt->pidfile, sizeof opt->pidfile, "%s", "/var/run/norva_mwan.pid");
    snprintf(opt->iptables_cmd, kToolSize, "%s", "iptables");
    snprintf(opt->arping_cmd, kToolSize, "%s", "arping");
}

void show_usage(const char *program)
{
    printf("Usage: %s [options]\n", program);
    printf("Options:\n");
    printf("  --wan <iface>              Interface name (repeat for multiple WANs)\n");
    printf("  --track <targets>          Global semicolon-separated health targets (default: %s)\n",
           kDefaultHealthHost);
    printf("  --track-override <spec>    Per-WAN targets: if=<dev>:ip;ip;...\n");
    printf("  --health-interval <sec>    Seconds between health checks (default: 5)\n");
    printf("  --health-timeout <sec>     ICMP/ARP probe timeout seconds (default: 1)\n");
    printf("  --health-up <n>            Consecutive successes to mark IF UP (default: 2)\n");
    printf("  --health-down <n>          Consecutive failures to mark IF DOWN (default: 2)\n");
    printf("  --bootstrap-grace <n>      Cycles to mark all ifaces UP without route updates (default: 2)\n");
    printf("  --arping                   Enable ARP gateway probe when ICMP fails (default: on)\n");
    printf("  --dead-metric-penalty <n>  Metric penalty for DOWN WANs (default: 999)\n");
    printf("  --ipconflict-interval <n>  Run arping -D every N cycles, 0=disable (default: 10)\n");
    printf("  --no-nat                   Disable iptables MASQUERADE setup\n");
    printf("  --flush-conntrack <when>   When to flush conntrack: never|on-failover (default: on-failover)\n");
    printf("  --pidfile <path>           PID file path (default: /var/run/norva_mwan.pid)\n");
    printf("  -h, --help                 Show this help\n");
}

// A target reaches ping as one quoted word; one that starts with a dash would
// still be read as an option, and one that does not fit is refused rather
// than probed under a shorter name.
static bool accept_target(const char *target)
{
    if (strlen(target) >= kTargetSize) {
        fprintf(stderr, "[ERROR] Health target too long (max %zu characters): %s\n", kTargetSize - 1, target);
        return false;
    }
    if (target[0] == '-') {
        fprintf(stderr, "[ERROR] Invalid health target: %s\n", target);
        return false;
    }
    return true;
}

// Splits "a; b;;c" into trimmed, non-empty targets appended to list.
static void split_targets(const char *text, char (*list)[kTargetSize], int *count, int max)
{
    // Works on a copy because strtok_r writes NULs into its input; if the copy cannot be made,
    // nothing is appended. Example: "a; b;;c" appends "a", "b" and "c", since strtok_r skips runs
    // of delimiters and blank pieces trim to empty.
    char *copy = strdup(text);
    if (!copy)
        return;
    char *save = nullptr;
    for (char *piece = strtok_r(copy, ";", &save); piece; piece = strtok_r(nullptr, ";", &save)) {
        char *target = trim_whitespace(piece);
        // Once max targets are stored, later pieces are dropped without a message.
        if (*target == '\0' || *count >= max)
            continue;
        if (!accept_target(target))
            continue;
        snprintf(list[*count], kTargetSize, "%s", target);
        ++*count;
    }
    free(copy);
}

static void add_track_override(MwanOptions *opt, const char *spec)
{
    const char *colon = strchr(spec, ':');
    if (strncmp(spec, "if=", 3) != 0 || !colon) {
        fprintf(stderr, "[ERROR] Invalid --track-override '%s', expected 'if=<dev>:ip;ip;...'\n", spec);
        return;
    }
    size_t dev_len = static_cast<size_t>(colon - (spec + 3));
    if (dev_len >= kNameSize) {
        // Cut short it could name another interface.
        fprintf(stderr, "[ERROR] Invalid --track-override '%s', expected 'if=<dev>:ip;ip;...'\n", spec);
        return;
    }
    // When all kMaxOverrides slots are in use, further overrides are dropped without a message.
    if (opt->override_count >= kMaxOverrides)
        return;
    TrackOverride *ovr = &opt->overrides[opt->override_count++];
    memset(ovr, 0, sizeof *ovr);
    memcpy(ovr->device, spec + 3, dev_len);
    ovr->device[dev_len] = '\0';
    split_targets(colon + 1, ovr->targets, &ovr->target_count, kMaxOverrideTargets);
}


ParseResult parse_mwan_options(int argc, char **argv, MwanOptions *opt)
{
    // Codes start at 1000 so they cannot collide with the short option 'h', and their order
    // matches long_options so that c - kWan indexes the entry of option c.
    enum {
        kWan = 1000, kTrack, kTrackOverride, kHealthInterval, kHealthTimeout, kHealthUp, kHealthDown,
        kBootstrapGrace, kArping, kDeadMetricPenalty, kIpconflictInterval, kNoNat, kFlushConntrack, kPidfile,
    };
    static const struct option long_options[] = {
        {"wan", required_argument, nullptr, kWan},
        {"track", required_argument, nullptr, kTrack},
        {"track-override", required_argument, nullptr, kTrackOverride},
        {"health-interval", required_argument, nullptr, kHealthInterval},
        {"health-timeout", required_argument, nullptr, kHealthTimeout},
        {"health-up", required_argument, nullptr, kHealthUp},
        {"health-down", required_argument, nullptr, kHealthDown},
        {"bootstrap-grace", required_argument, nullptr, kBootstrapGrace},
        {"arping", no_argument, nullptr, kArping},
        {"dead-metric-penalty", required_argument, nullptr, kDeadMetricPenalty},
        {"ipconflict-interval", required_argument, nullptr, kIpconflictInterval},
        {"no-nat", no_argument, nullptr, kNoNat},
        {"flush-conntrack", required_argument, nullptr, kFlushConntrack},
        {"pidfile", required_argument, nullptr, kPidfile},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    // Defaults are restored on every call, so nothing from an earlier parse carries over.
    mwan_default_options(opt);
    optind = 0;  // glibc: start over, also when called again (tests)
    // With opterr 0 getopt prints nothing itself; unknown options and missing arguments return
    // '?', which reaches the default case and its usage text.
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, "h", long_options, nullptr)) != -1) {
        int *number = nullptr;
        switch (c) {
        case kWan:
            if (opt->wan_count >= kMaxWans) {
                fprintf(stderr, "[ERROR] Too many WAN interfaces (max %d)\n", kMaxWans);
                return kParseExitFail;
            }
            if (!is_interface_name(optarg)) {
                fprintf(stderr, "[ERROR] Invalid interface name: %s\n", optarg);
                return kParseExitFail;
            }
            copy_text(opt->wans[opt->wan_count++], kNameSize, optarg);
            break;
        case kTrack:
            // The first --track discards the default target; later ones append, so "--track a
            // --track b" keeps both a and b.
            if (!opt->track_given) {
                opt->track_given = true;
                opt->target_count = 0;
            }
            split_targets(optarg, opt->targets, &opt->target_count, kMaxTargets);
            break;
        case kTrackOverride:
            add_track_override(opt, optarg);
            break;
        // Integer options only record where their value goes; the value is parsed after the switch
        // so all of them share one error path.
        case kHealthInterval: number = &opt->health_interval; break;
        case kHealthTimeout: number = &opt->health_timeout; break;
        case kHealthUp: number = &opt->health_up; break;
        case kHealthDown: number = &opt->health_down; break;
        case kBootstrapGrace: number = &opt->bootstrap_grace; break;
        case kDeadMetricPenalty: number = &opt->dead_metric_penalty; break;
        case kIpconflictInterval: number = &opt->ipconflict_interval; break;
        // arp_fallback already defaults to true, so --arping changes nothing.
        case kArping:
            opt->arp_fallback = true;
            break;
        case kNoNat:
            opt->no_nat = true;
            break;
        case kFlushConntrack:
            if (strcmp(optarg, "never") == 0) {
                opt->flush_conntrack = false;
            } else if (strcmp(optarg, "on-failover") == 0) {
                opt->flush_conntrack = true;
            } else {
                fprintf(stderr, "[ERROR] Invalid --flush-conntrack value: %s (expected: never|on-failover)\n", optarg);
                return kParseExitFail;
            }
            break;
        case kPidfile:
            // Empty paths and paths that would not fit the buffer are refused rather than cut.
            if (strlen(optarg) >= sizeof opt->pidfile || optarg[0] == '\0') {
                fprintf(stderr, "[ERROR] Invalid --pidfile: %s\n", optarg);
                return kParseExitFail;
            }
            snprintf(opt->pidfile, sizeof opt->pidfile, "%s", optarg);
            break;
        case 'h':
            show_usage(argv[0]);
            return kParseExitOk;
        default:
            show_usage(argv[0]);
            return kParseExitFail;
        }
        if (number) {
            // A typo must not read as 0: a zero interval would make the monitor spin.
            if (!parse_decimal_int(optarg, number)) {
                // Example: kHealthUp is 1005, so c - kWan is 5 and the message names "health-up".
                fprintf(stderr, "[ERROR] Invalid value for --%s: %s\n", long_options[c - kWan].name, optarg);
                return kParseExitFail;
            }
        }
    }
    // glibc's getopt_long moves non-option words to the end, so any word left from optind on is a
    // stray argument.
    if (optind < argc) {
        show_usage(argv[0]);
        return kParseExitFail;
    }
    if (opt->wan_count == 0) {
        fprintf(stderr, "[ERROR] At least one --wan interface is required\n");
        show_usage(argv[0]);
        return kParseExitFail;
    }
    return kParseRun;
}
