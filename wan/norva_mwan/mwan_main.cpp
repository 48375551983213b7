// Start-up and the cycle loop of norva_mwan.
#include "mwan.h"
#include "wan_shell.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

// Starts the monitor: parses options, finds iptables and arping on PATH, installs the signal
// handlers, writes the pid file, seeds per-WAN state, then runs cycles until SIGTERM. Each cycle
// calls check_wans to judge the WANs, finish_cycle to act on the result and wait_for_next_cycle to
// sleep. The two sig_atomic_t flags are the only state the handlers share with that loop. Every
// WAN starts with its failure count at the down threshold and up false, so it counts as DOWN until
// bootstrap or a run of successful probes raises it.
volatile sig_atomic_t g_mwan_stop = 0;
// Set to 1 by SIGUSR1 to ask for an immediate rescan; nothing here clears it.
volatile sig_atomic_t g_mwan_rescan = 0;

static void on_sigterm(int)
{
    g_mwan_stop = 1;
}

static void on_sigusr1(int)
{
    // stdio is not safe in a handler; write(2) is.
    static const char line[] = "[LOG] SIGUSR1 received; triggering immediate rescan\n";
    // sizeof line - 1 leaves out the terminating NUL of the literal.
    ssize_t ignored = write(STDOUT_FILENO, line, sizeof line - 1);
    (void)ignored;
    g_mwan_rescan = 1;
}

static void install_signals()
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sigemptyset(&sa.sa_mask);
    // No SA_RESTART: the one-second sleeps of the wait end at once.
    sa.sa_handler = on_sigterm;
    // SIGTERM only sets the stop flag; the main loop and check_wans test it between steps.
    sigaction(SIGTERM, &sa, nullptr);
    sa.sa_handler = on_sigusr1;
    sigaction(SIGUSR1, &sa, nullptr);
}

static int write_pidfile(const char *path)
{
    // The old entry is removed first, so the open below creates a new file instead of opening
    // whatever was there; O_TRUNC then starts it empty.
    unlink(path);
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        fprintf(stderr, "[ERROR] Could not write pidfile %s: %s\n", path, strerror(errno));
        return -1;
    }
    char text[32];
    int len = snprintf(text, sizeof text, "%d\n", static_cast<int>(getpid()));
    // A short write counts as failure. The pid text is at most a sign, ten digits and a newline,
    // so it always fits text.
    if (write(fd, text, static_cast<size_t>(len)) != len) {
        fprintf(stderr, "[ERROR] Could not write pidfile %s: %s\n", path, strerror(errno));
        close(fd);
        return -1;
    }
    close(fd);
    return 0;
}

// Prints up to shown rows of a fixed-stride 2-D char array as a comma-separated list, adding "..."
// when more exist. Row i starts i * stride bytes after items. Example: count 10 and shown 8 prints
// eight names, then "...".
static void log_list(const char *title, const char *items, size_t stride, int count, int shown)
{
    printf("[LOG]   %s: ", title);
    for (int i = 0; i < count && i < shown; ++i)
        printf("%s%s", i ? ", " : "", items + static_cast<size_t>(i) * stride);
    if (count > shown)
        printf("...");
    printf("\n");
}

// Reads the IPv4 default routes and takes the watched WAN whose route has the lowest metric; a
// route without "metric" counts as 0. Example: routes via eth1 metric 20 and eth0 metric 10 pick
// eth0. The test is strictly less, so on a tie the first matching line wins. If the command fails
// or nothing matches, run->primary keeps the empty value left by the memset in mwan_main.
static void guess_primary(MwanRun *run)
{
    char output[4096];
    int best = -1;
    long best_metric = 0;
    if (capture_output("ip -4 route show default 2>/dev/null", output, sizeof output)) {
        char *save = nullptr;
        for (char *line = strtok_r(output, "\n", &save); line; line = strtok_r(nullptr, "\n", &save)) {
            const char *dev = strstr(line, "dev ");
            if (!dev)
                continue;
            char name[kNameSize];
            // Device names that are empty or do not fit kNameSize are skipped rather than cut, so
            // a shortened name can never match a watched WAN.
            size_t len = strcspn(dev + 4, " \t");
            if (len == 0 || len >= sizeof name)
                continue;
            memcpy(name, dev + 4, len);
            name[len] = '\0';
            const char *m = strstr(line, "metric ");
            long metric = m ? strtol(m + 7, nullptr, 10) : 0;
            for (int w = 0; w < run->opt.wan_count; ++w) {
                if (strcmp(run->opt.wans[w], name) == 0 && (best < 0 || metric < best_metric)) {
                    best = w;
                    best_metric = metric;
                }
            }
        }
    }
    if (best >= 0) {
        copy_text(run->primary, kNameSize, run->opt.wans[best]);
        printf("[LOG] Guessed current default interface: %s\n", run->primary);
    } else {
        printf("[LOG] No matching current default interface found; normal health checks will decide primary\n");
    }
}

int mwan_main(int argc, char **argv)
{
    // Logs go to files and pipes; each line must reach them when written.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    static MwanRun run;
    // Clears every counter, flag and name before parsing fills opt; guess_primary depends on
    // primary being empty when no route matches.
    memset(&run, 0, sizeof run);
    ParseResult parsed = parse_mwan_options(argc, argv, &run.opt);
    if (parsed != kParseRun)
        return parsed == kParseExitOk ? 0 : 1;
    MwanOptions *opt = &run.opt;

    // iptables-legacy is preferred when both exist. The full path found replaces the default name
    // in opt->iptables_cmd.
    if (find_in_path("iptables-legacy", opt->iptables_cmd)) {
        printf("[LOG] Using iptables-legacy\n");
    } else if (find_in_path("iptables", opt->iptables_cmd)) {
        printf("[LOG] Using iptables\n");
    } else {
        fprintf(stderr, "[ERROR] Neither iptables-legacy nor iptables found in PATH\n");
        return 1;
    }
    // arping is optional: without it the ARP probes fail and the duplicate-address checks are
    // skipped, each case logged once.
    opt->arping_available = find_in_path("arping", opt->arping_cmd);

    install_signals();
    if (write_pidfile(opt->pidfile) != 0)
        return 1;
    printf("[LOG] Wrote PID file: %s\n", opt->pidfile);
    printf("[LOG] Starting norva_mwan (hot-plug failover)\n");
    log_list("watching interfaces", &opt->wans[0][0], kNameSize, opt->wan_count, 8);
    log_list("global health targets", &opt->targets[0][0], kTargetSize, opt->target_count, 4);
    printf("[LOG]   bootstrap grace cycles: %d\n", opt->bootstrap_grace);
    printf("[LOG]   arping fallback: %s\n", opt->arp_fallback ? "enabled" : "disabled");
    printf("[LOG]   dead metric penalty: +%d\n", opt->dead_metric_penalty);

    for (int i = 0; i < opt->wan_count; ++i) {
        WanState *wan = &run.wan[i];
        copy_text(wan->name, kNameSize, opt->wans[i]);
        // failures starts at health_down and up is false from the memset, so outside bootstrap a
        // WAN needs health_up healthy cycles in a row before it is UP.
        wan->failures = opt->health_down;
    }
    run.bootstrap_left = opt->bootstrap_grace;
    guess_primary(&run);
    if (opt->bootstrap_grace > 0)
        printf("[LOG] Bootstrap: marking ALL interfaces UP (if gw present) for %d cycles\n", opt->bootstrap_grace);

    while (!g_mwan_stop) {
        check_wans(&run);
        // A stop request can end check_wans between two WANs; the lists of that partial cycle are
        // then never passed to finish_cycle.
        if (g_mwan_stop)
            break;
        finish_cycle(&run);
        wait_for_next_cycle(&run);
    }
    cleanup_and_exit_status(&run);
    return 0;
}
