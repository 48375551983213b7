// What a cycle's results change on the system: routes, the NAT chain, DNS,
// conntrack and dnsmasq; the wait between cycles and the clean exit.
#include "mwan.h"
#include "wan_shell.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

void sort_route_list(WanEntry *list, int count)
{
    // Exchange sort on purpose: only a strictly lower metric moves an entry
    // forward, so among equal metrics the WAN given first stays first.
    for (int i = 0; i < count; ++i) {
        for (int j = i + 1; j < count; ++j) {
            // The sort works in place on the caller's list; finish_cycle then reads routes[0] as
            // the primary.
            if (list[j].metric < list[i].metric) {
                WanEntry tmp = list[i];
                list[i] = list[j];
                list[j] = tmp;
            }
        }
    }
}

// Needs a per-interface /etc/resolv.conf.<iface>. Without one, nothing changes. A 15-character
// name still fits the 128-byte path.
void link_resolv_conf(const char *iface)
{
    char target[128];
    const char *link_path = "/etc/resolv.conf.current";
    snprintf(target, sizeof target, "/etc/resolv.conf.%s", iface);
    struct stat st;
    if (stat(target, &st) != 0) {
        fprintf(stderr, "[ERROR] DNS: missing %s; keeping current /etc/resolv.conf\n", target);
        return;
    }
    // The old link is removed first because symlink fails when the path exists; a missing link is
    // fine.
    unlink(link_path);
    if (symlink(target, link_path) != 0) {
        fprintf(stderr, "[ERROR] DNS: failed to link %s -> %s: %s\n", target, link_path, strerror(errno));
        return;
    }
    printf("[LOG] DNS: linked %s -> %s\n", link_path, target);
    // Copies through the link, so /etc/resolv.conf becomes a regular-file copy of the interface's
    // file.
    if (exec_logged("cp -f /etc/resolv.conf.current /etc/resolv.conf") == 0)
        printf("[LOG] DNS: copied %s -> %s\n", link_path, "/etc/resolv.conf");
}

// Takes the already shell-quoted name and yields the first IPv4 address without its prefix length,
// or "" on any failure.
static void wan_address(const char *qiface, char *address)
{
    char command[256];
    address[0] = '\0';
    if (format_command(command, sizeof command,
                       "ip -4 addr show dev %s 2>/dev/null | awk '/inet / {print $2}' | cut -d/ -f1 | head -n1",
                       qiface) != 0)
        return;
    char output[kNameSize];
    if (!capture_output(command, output, sizeof output))
        return;
    copy_text(address, kNameSize, trim_whitespace(output));
}

static void wan_netmask(const char *iface, char *netmask)
{
    char path[128];
    netmask[0] = '\0';
    // While a DHCP client runs, the subnet comes from its info file. Otherwise it comes from the
    // netmaskready file, taken only when it fits in 16 bytes. Neither source is validated here;
    // update_route checks it with is_ipv4_text.
    if (dhcp_client_running(iface)) {
        DhcpInfo info;
        snprintf(path, sizeof path, "/etc/udhcpc/info.%s", iface);
        if (read_dhcp_info(path, &info) == 0)
            copy_text(netmask, kNameSize, info.subnet);
        return;
    }
    char line[64];
    snprintf(path, sizeof path, "/var/run/netmaskready.%s", iface);
    if (read_first_line(path, line, sizeof line) && strlen(line) < kNameSize)
        copy_text(netmask, kNameSize, line);
}

static int mask_prefix(uint32_t mask)
{
    int bits = 0;
    for (; mask; mask &= mask - 1)
        ++bits;
    return bits;
}

static void update_route(const WanEntry *entry)
{
    char qiface[64];
    char command[512];
    if (shell_quote(entry->name, qiface, sizeof qiface) != 0)
        return;
    char address[kNameSize];
    char netmask[kNameSize];
    wan_address(qiface, address);
    if (!is_ipv4_text(address))
        address[0] = '\0';
    wan_netmask(entry->name, netmask);

    if (address[0] && netmask[0] && is_ipv4_text(netmask)) {
        struct in_addr a;
        struct in_addr m;
        inet_pton(AF_INET, address, &a);
        inet_pton(AF_INET, netmask, &m);
        int prefix = mask_prefix(ntohl(m.s_addr));
        struct in_addr net;
        net.s_addr = a.s_addr & m.s_addr;
        char network[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &net, network, sizeof network);
        if (format_command(command, sizeof command, "ip -4 route del %s/%d dev %s 2>/dev/null", network, prefix,
                           qiface) == 0)
            exec_logged(command);
        if (format_command(command, sizeof command, "ip -4 route add %s/%d dev %s proto static metric %d", network,
                           prefix, qiface, entry->metric) == 0)
            exec_logged(command);
        printf("[LOG] %s: ensured subnet route %s/%d\n", entry->name, network, prefix);
    }

    if (format_command(command, sizeof command, "ip -4 route del default dev %s 2>/dev/null", qiface) == 0)
        exec_logged(command);
    // When the gateway or address is unknown, these stay empty, so the command becomes "default
    // dev <iface> ...".
    char via[64] = "";
    char src[64] = "";
    if (entry->gateway[0])
        snprintf(via, sizeof via, "via %s ", entry->gateway);
    if (address[0])
        snprintf(src, sizeof src, "src %s ", address);
    if (format_command(command, sizeof command, "ip -4 route add default %s%sdev %s proto static metric %d", via, src,
                       qiface, entry->metric) == 0)
        exec_logged(command);
}

static void apply_nat(const MwanRun *run)
{
    const char *ipt = run->opt.iptables_cmd;
    char command[256];
    printf("[LOG] Applying iptables MASQUERADE (per alive WAN)\n");
    // Creating an existing chain just fails quietly. The jump is appended only when the -C check
    // returns nonzero, so repeated cycles do not stack duplicate jumps.
    if (format_command(command, sizeof command, "%s -t nat -N NORVA_MWAN_POST 2>/dev/null", ipt) == 0)
        exec_logged(command);
    if (format_command(command, sizeof command, "%s -t nat -C POSTROUTING -j NORVA_MWAN_POST 2>/dev/null", ipt) ==
            0 &&
        exec_logged(command) != 0 &&
        format_command(command, sizeof command, "%s -t nat -A POSTROUTING -j NORVA_MWAN_POST", ipt) == 0)
        exec_logged(command);
    // The chain is flushed and rebuilt from the alive list, one MASQUERADE rule per alive WAN.
    if (format_command(command, sizeof command, "%s -t nat -F NORVA_MWAN_POST", ipt) == 0)
        exec_logged(command);
    for (int i = 0; i < run->alive_count; ++i) {
        char qiface[64];
        if (shell_quote(run->alive[i].name, qiface, sizeof qiface) == 0 &&
            format_command(command, sizeof command, "%s -t nat -A NORVA_MWAN_POST -o %s -j MASQUERADE", ipt,
                           qiface) == 0)
            exec_logged(command);
    }
}

static void restart_dnsmasq()
{
    printf("[LOG] Restarting dnsmasq (killing all PIDs in /var/run/dnsmasq.*.pid)\n");
    int killed = 0;
    DIR *dir = opendir("/var/run");
    if (dir) {
        struct dirent *entry;
        while ((entry = readdir(dir)) != nullptr) {
            // Matches names starting with "dnsmasq." that contain ".pid" anywhere.
            if (strncmp(entry->d_name, "dnsmasq.", 8) != 0 || !strstr(entry->d_name, ".pid"))
                continue;
            char path[512];
            char line[64];
            snprintf(path, sizeof path, "/var/run/%s", entry->d_name);
            if (!read_first_line(path, line, sizeof line))
                continue;
            char *end = nullptr;
            long pid = strtol(line, &end, 10);
            // Rejects non-numeric content and PIDs outside 1..INT_MAX before signalling; only
            // SIGTERM is sent here.
            if (end == line || pid <= 0 || pid > 0x7fffffffL)
                continue;
            if (kill(static_cast<pid_t>(pid), SIGTERM) == 0) {
                printf("[LOG] Killed dnsmasq (pid %ld) from %s\n", pid, path);
                ++killed;
            }
        }
        closedir(dir);
    }
    if (killed > 0)
        printf("[LOG] Killed %d dnsmasq process(es)\n", killed);
    else
        printf("[LOG] No dnsmasq PID files found to kill\n");
}

static void change_primary(MwanRun *run, const char *next)
{
    // Order: optional conntrack flush, portal-detect restart, DNS relink, dnsmasq signals, and
    // only then the primary is recorded.
    printf("[LOG] Primary changed: %s -> %s\n", run->primary[0] ? run->primary : "None", next);
    if (run->opt.flush_conntrack) {
        printf("[LOG] Flushing conntrack\n");
        exec_logged("conntrack -F 2>/dev/null");
    }
    printf("[LOG] Restarting portal-detect service\n");
    exec_logged("/etc/init.d/portal-detect restart");
    link_resolv_conf(next);
    restart_dnsmasq();
    copy_text(run->primary, kNameSize, next);
}

void finish_cycle(MwanRun *run)
{
    // The cycle on which bootstrap_left reaches 0 also applies changes. Example: grace 3 skips two
    // cycles and acts on the third. That cycle sets the primary and DNS directly, without
    // change_primary, so no primary change fires at the end of it.
    if (run->bootstrap_left > 0) {
        --run->bootstrap_left;
        if (run->bootstrap_left == 0 && run->route_count > 0) {
            sort_route_list(run->routes, run->route_count);
            printf("[LOG] Bootstrap grace ended; linking resolv.conf to primary %s\n", run->routes[0].name);
            link_resolv_conf(run->routes[0].name);
            copy_text(run->primary, kNameSize, run->routes[0].name);
        }
    }
    if (run->route_count > 0) {
        sort_route_list(run->routes, run->route_count);
        printf("[LOG] Primary (by metric) is: %s (metric %d, gw=%s)\n", run->routes[0].name, run->routes[0].metric,
               run->routes[0].gateway);
    }
    if (run->bootstrap_left > 0) {
        printf("[LOG] Bootstrap active: skipping route/NAT/conntrack updates this cycle\n");
        return;
    }
    if (run->change_count == 0) {
        printf("[LOG] No alive-state changes; skipping route/NAT updates this cycle\n");
        return;
    }
    // Only WANs flagged as changed get their routes rewritten, matched by name; the routes list is
    // already sorted, so this walks it in metric order.
    for (int i = 0; i < run->route_count; ++i) {
        for (int w = 0; w < run->opt.wan_count; ++w) {
            if (run->changed[w] && strcmp(run->wan[w].name, run->routes[i].name) == 0) {
                update_route(&run->routes[i]);
                break;
            }
        }
    }
    if (!run->opt.no_nat)
        apply_nat(run);
    // The primary moves only after routes and NAT have been updated, and only when the
    // lowest-metric route names another WAN.
    if (run->route_count > 0 && strcmp(run->routes[0].name, run->primary) != 0) {
        char next[kNameSize];
        snprintf(next, sizeof next, "%s", run->routes[0].name);
        change_primary(run, next);
    }
}

void wait_for_next_cycle(MwanRun *run)
{
    // The cycle counter advances before the sleep. The sleep goes in 1-second steps, so a stop or
    // rescan signal is seen within about a second.
    ++run->cycle;
    for (int i = 0; i < run->opt.health_interval && !g_mwan_stop && !g_mwan_rescan; ++i)
        sleep(1);
    if (g_mwan_rescan) {
        // The flag is cleared here so that the next cycle starts at once and the following one
        // waits normally.
        g_mwan_rescan = 0;
        printf("[LOG] Force rescan triggered\n");
    }
}

void cleanup_and_exit_status(MwanRun *run)
{
    const char *ipt = run->opt.iptables_cmd;
    char command[256];
    printf("[LOG] Cleaning up NAT chain and exiting\n");
    // The jump is removed, then the chain flushed, then deleted, because iptables refuses to
    // delete a chain that is still referenced or not empty. Routes are left as they are.
    if (format_command(command, sizeof command, "%s -t nat -D POSTROUTING -j NORVA_MWAN_POST 2>/dev/null", ipt) == 0)
        exec_logged(command);
    if (format_command(command, sizeof command, "%s -t nat -F NORVA_MWAN_POST 2>/dev/null", ipt) == 0)
        exec_logged(command);
    if (format_command(command, sizeof command, "%s -t nat -X NORVA_MWAN_POST 2>/dev/null", ipt) == 0)
        exec_logged(command);
    if (unlink(run->opt.pidfile) == 0)
        printf("[LOG] Removed PID file: %s\n", run->opt.pidfile);
}
