/*
 * Builds the shell scripts that bring a WireGuard tunnel up and down and keep its policy routing
 * current, for both daemon flavours. LAN traffic entering from br-lan is marked 0x1000, a rule at
 * priority 100 sends marked packets to table 100, whose default route is the tunnel, and the
 * tunnel endpoint is pinned to the WAN. Optional DNS handling starts dnsmasq through inittab and
 * steers marked LAN queries to it. Each builder only appends lines to a vpn_script, quoting values
 * through sq, while run_wg_up_script and run_follow_wan build and run one script each.
 */
#include "vpn_scripts.h"

#include "qorv/shell_words.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

// Empties policy table 100, with the command's error output discarded.
const char kFlushTable100[] = "ip route flush table 100 2>/dev/null";

namespace {

// Paths of one flavour's resolver file, dnsmasq configuration and pid file; 1100 bytes each leaves
// room for the state directory plus the suffix.
struct dns_files {
    char resolver[1100];
    char config[1100];
    char pid[1100];
};

// Only VPN_WGVPN takes the "wireguard" tag; every other flavour gets "zemlink". For dir "/tmp/s"
// and VPN_WGVPN the resolver file is "/tmp/s/resolv.conf.wireguard"; over-long results are cut by
// snprintf.
void dns_file_names(vpn_flavour flavour, const char *dir, dns_files *files)
{
    const char *tag = flavour == VPN_WGVPN ? "wireguard" : "zemlink";
    snprintf(files->resolver, sizeof files->resolver, "%s/resolv.conf.%s", dir, tag);
    snprintf(files->config, sizeof files->config, "%s/dnsmasq.%s.conf", dir, tag);
    snprintf(files->pid, sizeof files->pid, "%s/dnsmasq.%s.pid", dir, tag);
}

// The LAN's own networks, so that table 100 still reaches them.
const char kLanRoutesToTable100[] =
    "ip route show table main | grep 'dev br-lan' | grep 'proto kernel' | while read route; do ip route add $route "
    "table 100 2>/dev/null || true; done";

// Pins host/32 to the WAN device, through gateway when there is one and as an on-link route
// otherwise. table is appended raw, so callers pass only "" or " table 100"; the trailing "||
// true" lets an existing route pass without stopping the script.
void endpoint_route(vpn_script *script, const char *host, const char *device, const char *gateway, const char *table)
{
    char dest[80];
    snprintf(dest, sizeof dest, "%s/32", host);
    if (gateway && gateway[0])
        script_line(script, "ip route add %s via %s dev %s%s 2>/dev/null || true", sq(dest), sq(gateway), sq(device),
                    table);
    else
        script_line(script, "ip route add %s dev %s%s 2>/dev/null || true", sq(dest), sq(device), table);
}

// Writes the resolver file and the dnsmasq configuration, starts dnsmasq, then adds the rules and
// routes that send DNS traffic to it and through the tunnel.
void dns_block(const wg_up_params *p, vpn_script *script)
{
    dns_files files;
    dns_file_names(p->flavour, p->state_dir, &files);
    bool wg = p->flavour == VPN_WGVPN;
    // The servers were checked as addresses and the file names are ours:
    // nothing here can leave the single quotes of echo.
    script_line(script, "{");
    script_line(script, "  echo '%s'", wg ? "# WireGuard VPN DNS servers" : "# Zemlink VPN DNS servers from XQV");
    for (int i = 0; i < p->dns_count; ++i)
        script_line(script, "  echo 'nameserver %s'", p->dns[i]);
    // The braces group the echoes, so one redirection writes the whole file and replaces any
    // earlier one.
    script_line(script, "} > %s 2>/dev/null || true", sq(files.resolver));
    script_line(script, "{");
    script_line(script, "  echo '%s'", wg ? "# WireGuard VPN dnsmasq config" : "# Zemlink VPN dnsmasq config");
    script_line(script, "  echo 'port=2153'");
    script_line(script, "  echo 'interface=br-lan'");
    script_line(script, "  echo 'bind-interfaces'");
    script_line(script, "  echo 'no-dhcp-interface=br-lan'");
    script_line(script, "  echo 'resolv-file=%s'", files.resolver);
    // dnsmasq reads its resolver file only after it has become "vexo",
    // who cannot enter the private state directory: the servers are named
    // here too, in the configuration it reads while still root.
    for (int i = 0; i < p->dns_count; ++i)
        script_line(script, "  echo 'server=%s'", p->dns[i]);
    script_line(script, "  echo 'cache-size=1000'");
    script_line(script, "  echo 'no-negcache'");
    script_line(script, "  echo 'user=vexo'");
    script_line(script, "  echo 'group=nogroup'");
    script_line(script, "  echo 'pid-file=%s'", files.pid);
    script_line(script, "} > %s 2>/dev/null || true", sq(files.config));
    // init keeps dnsmasq running from this entry, -k holding it in the foreground; init -q makes
    // init reread the table, and the sleep waits a second before the rules below send queries to
    // port 2153.
    script_line(script, "echo 'null::respawn:/usr/sbin/dnsmasq -k -C %s -x %s' >> /etc/inittab", files.config, files.pid);
    script_line(script, "init -q 2>/dev/null || true");
    script_line(script, "sleep 1");
    // Marked LAN queries to port 53, over UDP and TCP, are redirected to dnsmasq on 2153.
    for (const char *proto : {"udp", "tcp"})
        script_line(script,
                    "iptables -t nat -A PREROUTING -i br-lan -m mark --mark 0x1000 -p %s --dport 53 -j REDIRECT "
                    "--to-port 2153 2>/dev/null || true",
                    proto);
    for (int i = 0; i < p->dns_count; ++i) {
        // Table 100 and iptables carry IPv4 only.
        if (!is_ipv4_text(p->dns[i]))
            continue;
        // The router's own queries to this server get the LAN mark, so the priority-100 rule sends
        // them to table 100, where the route below leads through the tunnel.
        for (const char *proto : {"udp", "tcp"})
            script_line(script,
                        "iptables -t mangle -A OUTPUT -d %s -p %s --dport 53 -j MARK --set-mark 0x1000 2>/dev/null || "
                        "true",
                        sq(p->dns[i]), proto);
        char dest[80];
        snprintf(dest, sizeof dest, "%s/32", p->dns[i]);
        script_line(script, "ip route add %s dev %s table 100 2>/dev/null || true", sq(dest), sq(p->ifname));
    }
}

// Each line takes -A or -D for %s: mark packets entering from br-lan, save that mark into the
// connection, and give later packets of a connection carrying it the packet mark again, so they
// follow the same rule.
const char *const kMangleMarks[] = {
    "iptables -t mangle %s PREROUTING -i br-lan -j MARK --set-mark 0x1000 2>/dev/null || true",
    "iptables -t mangle %s PREROUTING -m mark --mark 0x1000 -j CONNMARK --save-mark 2>/dev/null || true",
    "iptables -t mangle %s PREROUTING -m connmark --mark 0x1000 -j MARK --set-mark 0x1000 2>/dev/null || true",
};

// Accepts LAN-to-tunnel forwarding and the return traffic of established connections, masquerades
// out of the tunnel, and clamps TCP MSS in both directions. op is "-A" or "-D"; with
// nat_and_mss_split true the MASQUERADE line is left out, while the MSS lines are written either
// way.
void forward_rules(vpn_script *script, const char *op, const char *ifname, bool nat_and_mss_split)
{
    const char *i = sq(ifname);
    script_line(script, "iptables %s FORWARD -i br-lan -o %s -j ACCEPT 2>/dev/null || true", op, i);
    script_line(script,
                "iptables %s FORWARD -i %s -o br-lan -m state --state RELATED,ESTABLISHED -j ACCEPT 2>/dev/null || "
                "true",
                op, i);
    if (!nat_and_mss_split)
        script_line(script, "iptables -t nat %s POSTROUTING -o %s -j MASQUERADE 2>/dev/null || true", op, i);
    script_line(script,
                "iptables -t mangle %s FORWARD -o %s -p tcp -m tcp --tcp-flags SYN,RST SYN -j TCPMSS "
                "--clamp-mss-to-pmtu 2>/dev/null || true",
                op, i);
    script_line(script,
                "iptables -t mangle %s FORWARD -i %s -p tcp -m tcp --tcp-flags SYN,RST SYN -j TCPMSS "
                "--clamp-mss-to-pmtu 2>/dev/null || true",
                op, i);
}

} // namespace

void endpoint_ipv4_host(const char *endpoint, char *host, size_t size)
{
    char h[256];
    int port = 0;
    host[0] = '\0';
    if (endpoint && parse_host_port(endpoint, h, sizeof h, &port) == 0 && is_ipv4_text(h))
        copy_text(host, size, h);
}

// The old interface is removed first without checks. From link creation to link up every step ends
// in "|| exit 1", so the first failure stops the script with status 1; the routing and firewall
// steps after it tolerate entries that already exist or are missing.
void build_wg_up_script(const wg_up_params *p, vpn_script *script)
{
    const char *i = sq(p->ifname);
    script_line(script, "ip link set dev %s down 2>/dev/null || true", i);
    script_line(script, "ip link del dev %s 2>/dev/null || true", i);
    script_line(script, "sleep 1");
    script_line(script, "ip link add dev %s type wireguard || exit 1", i);
    script_line(script, "ip address flush dev %s || exit 1", i);
    script_line(script, "ip address add %s dev %s || exit 1", sq(p->address), i);
    script_line(script, "wg set %s private-key %s || exit 1", i, sq(p->private_key_file));
    // A listen port of 0 or below leaves the port unset.
    if (p->listen_port > 0)
        script_line(script, "wg set %s listen-port %d || exit 1", i, p->listen_port);
    if (p->flavour == VPN_WGVPN) {
        // The preshared-key words are empty without a key file; forced-handshake appears only in
        // this flavour's peer line.
        char psk[700] = "";
        if (p->preshared_key_file)
            snprintf(psk, sizeof psk, " preshared-key %s", sq(p->preshared_key_file));
        script_line(script,
                    "wg set %s peer %s%s endpoint %s persistent-keepalive %d forced-handshake %d allowed-ips %s || exit "
                    "1",
                    i, sq(p->peer_public_key), psk, sq(p->endpoint), p->keepalive, p->forced_handshake,
                    sq(p->allowed_ips));
    } else {
        script_line(script, "wg set %s peer %s endpoint %s allowed-ips %s persistent-keepalive %d || exit 1", i,
                    sq(p->peer_public_key), sq(p->endpoint), sq(p->allowed_ips), p->keepalive);
    }
    script_line(script, "ip link set dev %s mtu 1420 || exit 1", i);
    script_line(script, "ip link set %s up || exit 1", i);
    // Only VPN_ZEMLINK adds an IPv6 address, and only with a non-empty address and a mask of 0 or
    // more: "fd00::2" and 64 give "fd00::2/64".
    if (p->flavour == VPN_ZEMLINK && p->ipv6_address && p->ipv6_address[0] && p->ipv6_mask >= 0) {
        char v6[96];
        snprintf(v6, sizeof v6, "%s/%d", p->ipv6_address, p->ipv6_mask);
        script_line(script, "ip -6 address add %s dev %s 2>/dev/null || true", sq(v6), i);
    }
    // false: the MASQUERADE rule is added along with the others.
    forward_rules(script, "-A", p->ifname, false);
    if (p->flavour == VPN_ZEMLINK)
        // A kill-switch teardown keeps the marks for the reconnect: never add them twice.
        for (const char *line : kMangleMarks)
            script_line(script, line, "-D");
    for (const char *line : kMangleMarks)
        script_line(script, line, "-A");
    script_line(script, "%s", kLanRoutesToTable100);
    if (p->flavour == VPN_ZEMLINK)
        // A kill-switch teardown may have left its blackhole here.
        script_line(script, "ip route del blackhole default table 100 2>/dev/null || true");
    // Table 100's default leads into the tunnel; the LAN routes copied just before keep LAN
    // destinations off it.
    script_line(script, "ip route add default dev %s table 100 2>/dev/null || true", i);
    char host[64];
    endpoint_ipv4_host(p->endpoint, host, sizeof host);
    // The endpoint is pinned through the WAN in the main table and in table 100, so the tunnel's
    // own packets are not routed into the tunnel; skipped when the endpoint is not an IPv4 literal
    // or the WAN device is unknown.
    if (host[0] && p->wan_device && p->wan_device[0]) {
        endpoint_route(script, host, p->wan_device, p->wan_gateway, "");
        endpoint_route(script, host, p->wan_device, p->wan_gateway, " table 100");
    }
    // Rule 100 sends marked traffic to table 100; rule 200, the WAN fallback, is added only with
    // the kill switch off.
    script_line(script, "ip rule add fwmark 0x1000 table 100 priority 100 2>/dev/null || true");
    if (!p->killswitch)
        script_line(script, "ip rule add fwmark 0x1000 table main priority 200 2>/dev/null || true");
    // DNS handling needs both a state directory and at least one server.
    if (p->state_dir && p->state_dir[0] && p->dns_count > 0)
        dns_block(p, script);
}

// 0 on a clean exit; otherwise -1, with the cause logged and a short text in details.
int run_wg_up_script(const wg_up_params *params, char *details, size_t size)
{
    vpn_script script;
    script_init(&script);
    build_wg_up_script(params, &script);
    int code = 0;
    switch (script_run(&script, &code)) {
    case SCRIPT_OK:
        return 0;
    case SCRIPT_NO_SHELL:
        log_error("popen(/bin/sh) failed");
        snprintf(details, size, "Failed to open shell");
        return -1;
    case SCRIPT_TOO_LONG:
        log_error("wg_up: script too long, not run");
        snprintf(details, size, "Script too long");
        return -1;
    case SCRIPT_CLOSE_FAILED:
        // Here code carries an errno value, hence strerror; for SCRIPT_SIGNAL it is the signal
        // number and for SCRIPT_EXIT the exit status.
        log_error("wg_up: pclose() failed: %s", strerror(code));
        snprintf(details, size, "pclose() failed");
        return -1;
    case SCRIPT_SIGNAL:
        log_error("wg_up: shell killed by signal %d", code);
        snprintf(details, size, "Shell killed by signal %d", code);
        return -1;
    case SCRIPT_EXIT:
        break;
    }
    // A non-zero exit, such as the 1 of a failed "|| exit 1" step, is reported as "Shell exited
    // with status 1".
    log_error("wg_up: shell commands failed (exit status: %d)", code);
    snprintf(details, size, "Shell exited with status %d", code);
    return -1;
}

// Undoes dns_block for one flavour. The redirect deletes repeat until iptables fails, so copies
// left by repeated bring-ups all go; the OUTPUT mark rules are found through iptables-save, turned
// from -A into -D by sed and replayed word by word through the unquoted $rule.
void build_dns_cleanup(vpn_flavour flavour, const char *state_dir, vpn_script *script)
{
    dns_files files;
    dns_file_names(flavour, state_dir, &files);
    for (const char *proto : {"udp", "tcp"})
        script_line(script,
                    "while iptables -t nat -D PREROUTING -i br-lan -m mark --mark 0x1000 -p %s --dport 53 -j REDIRECT "
                    "--to-port 2153 2>/dev/null; do :; done",
                    proto);
    script_line(script,
                "iptables-save -t mangle | grep '^-A OUTPUT.*--dport 53.*MARK.*0x1000' | sed 's/^-A/-D/' | while read "
                "rule; do");
    script_line(script, "  iptables -t mangle $rule 2>/dev/null || true");
    script_line(script, "done");
    // Each table-100 route whose listing contains "/32 dev" is deleted by passing its words back
    // to ip.
    script_line(script, "ip route show table 100 | grep '/32 dev' | while read route; do");
    script_line(script, "  ip route del $route table 100 2>/dev/null || true");
    script_line(script, "done");
    // The path is ours (no '|'); it is the sed address, not a shell word.
    script_line(script, "sed -i '\\|%s|d' /etc/inittab 2>/dev/null || true", files.config);
    script_line(script, "init -q 2>/dev/null || true");
    // Reset first, so a missing or empty pid file leaves the variable empty and no kill is sent.
    script_line(script, "VPN_DNSMASQ_PID=''");
    script_line(script, "if [ -f %s ]; then", sq(files.pid));
    script_line(script, "  VPN_DNSMASQ_PID=$(cat %s 2>/dev/null)", sq(files.pid));
    script_line(script, "fi");
    script_line(script, "if [ -n \"$VPN_DNSMASQ_PID\" ]; then");
    script_line(script, "  kill \"$VPN_DNSMASQ_PID\" 2>/dev/null || true");
    script_line(script, "fi");
    script_line(script, "rm -f %s %s %s 2>/dev/null || true", sq(files.resolver), sq(files.config), sq(files.pid));
}

// Teardown for VPN_WGVPN: the rules go first so marked traffic stops using table 100, then the
// table, marks and forwarding rules, the DNS setup when a state directory is given, the main-table
// endpoint pin, and the interface last.
void build_wg_down_script(const char *ifname, const char *endpoint, const char *state_dir, vpn_script *script)
{
    const char *i = sq(ifname);
    script_line(script, "ip rule del fwmark 0x1000 table 100 priority 100 2>/dev/null || true");
    script_line(script, "ip rule del fwmark 0x1000 table main priority 200 2>/dev/null || true");
    script_line(script, "ip route flush table 100 2>/dev/null || true");
    for (const char *line : kMangleMarks)
        script_line(script, line, "-D");
    // MASQUERADE is deleted here on its own, so forward_rules is told to skip it.
    script_line(script, "iptables -t nat -D POSTROUTING -o %s -j MASQUERADE 2>/dev/null || true", i);
    forward_rules(script, "-D", ifname, true);
    if (state_dir && state_dir[0])
        build_dns_cleanup(VPN_WGVPN, state_dir, script);
    // The bring-up pinned the endpoint in the main table too.
    char host[64];
    endpoint_ipv4_host(endpoint, host, sizeof host);
    if (host[0]) {
        char dest[80];
        snprintf(dest, sizeof dest, "%s/32", host);
        script_line(script, "ip route del %s 2>/dev/null || true", sq(dest));
    }
    script_line(script, "ip -6 route flush dev %s 2>/dev/null || true", i);
    script_line(script, "ip link del dev %s 2>/dev/null || true", i);
}

// Refills table 100 after it was emptied, with the LAN, tunnel, endpoint and per-server routes of
// the bring-up; the endpoint is pinned in table 100 only, and servers that are not IPv4 are
// skipped.
void build_restore_table(const char *ifname, const char *endpoint, const char *wan_device, const char *wan_gateway,
                         const char (*dns)[64], int dns_count, vpn_script *script)
{
    script_line(script, "%s", kLanRoutesToTable100);
    script_line(script, "ip route add default dev %s table 100 2>/dev/null || true", sq(ifname));
    char host[64];
    endpoint_ipv4_host(endpoint, host, sizeof host);
    if (host[0] && wan_device && wan_device[0])
        endpoint_route(script, host, wan_device, wan_gateway, " table 100");
    for (int n = 0; n < dns_count; ++n) {
        if (!is_ipv4_text(dns[n]))
            continue;
        char dest[80];
        snprintf(dest, sizeof dest, "%s/32", dns[n]);
        script_line(script, "ip route add %s dev %s table 100 2>/dev/null || true", sq(dest), sq(ifname));
    }
}

// Moves the endpoint's table-100 pin to the current WAN device and gateway by deleting and
// re-adding it; nothing is written when the endpoint host is not an IPv4 literal.
void build_follow_wan(const char *endpoint, const char *wan_device, const char *wan_gateway, vpn_script *script)
{
    char host[64];
    endpoint_ipv4_host(endpoint, host, sizeof host);
    if (!host[0])
        return;
    char dest[80];
    snprintf(dest, sizeof dest, "%s/32", host);
    script_line(script, "ip route del %s table 100 2>/dev/null || true", sq(dest));
    endpoint_route(script, host, wan_device, wan_gateway, " table 100");
}

// Teardown for VPN_ZEMLINK; endpoint_host is a bare address here, not host:port, and is used only
// when it is IPv4.
void build_do_disconnect_script(const char *ifname, const char *endpoint_host, const char *state_dir, bool blackhole,
                                vpn_script *script)
{
    const char *i = sq(ifname);
    forward_rules(script, "-D", ifname, false);
    // With blackhole the marks and rules stay and table 100 holds only a blackhole default, so
    // marked LAN traffic is dropped instead of leaving through the WAN until a bring-up removes
    // it; without it the marks, rules and table are all removed.
    if (blackhole) {
        script_line(script, "ip route flush table 100 2>/dev/null || true");
        script_line(script, "ip route add blackhole default table 100 2>/dev/null || true");
    } else {
        for (const char *line : kMangleMarks)
            script_line(script, line, "-D");
        script_line(script, "ip rule del fwmark 0x1000 table 100 priority 100 2>/dev/null || true");
        script_line(script, "ip rule del fwmark 0x1000 table main priority 200 2>/dev/null || true");
        script_line(script, "ip route flush table 100 2>/dev/null || true");
    }
    if (endpoint_host && is_ipv4_text(endpoint_host)) {
        char dest[80];
        snprintf(dest, sizeof dest, "%s/32", endpoint_host);
        script_line(script, "ip route del %s 2>/dev/null || true", sq(dest));
    }
    script_line(script, "ip -6 route flush dev %s 2>/dev/null || true", i);
    script_line(script, "ip link del dev %s 2>/dev/null || true", i);
    if (state_dir && state_dir[0])
        build_dns_cleanup(VPN_ZEMLINK, state_dir, script);
}

// Builds and runs the follow-WAN script; its outcome is not passed back to the caller.
void run_follow_wan(const char *endpoint, const char *wan_device, const char *wan_gateway)
{
    vpn_script script;
    script_init(&script);
    build_follow_wan(endpoint, wan_device, wan_gateway, &script);
    int code = 0;
    script_run(&script, &code);
}
