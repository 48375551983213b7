// The tunnel scripts of both daemons: bring-up (WireGuard interface, policy
// routing of the LAN through table 100, the VPN dnsmasq) and teardown. The
// builders only format lines from values the callers have checked; running
// them is the daemons' part, so that each can log its own texts.
#pragma once

#include "vpn_common.h"

// Which daemon's files and texts a script uses.
enum vpn_flavour { VPN_WGVPN, VPN_ZEMLINK };

struct wg_up_params {
    vpn_flavour flavour;
    const char *ifname;
    const char *address;            // with its prefix length
    const char *private_key_file;
    const char *peer_public_key;
    const char *preshared_key_file; // nullptr: none
    const char *endpoint;           // host:port
    const char *allowed_ips;
    int keepalive;
    int forced_handshake;           // below 0: the option is left out
    int listen_port;                // 0: the kernel picks
    const char *ipv6_address;       // nullptr: none
    int ipv6_mask;
    const char (*dns)[64];
    int dns_count;
    const char *state_dir;          // "" or nullptr: no DNS files
    bool killswitch;
    // The default WAN that the endpoint's own packets are pinned to; no
    // device leaves the endpoint routes out, no gateway writes them without "via".
    const char *wan_device;
    const char *wan_gateway;
};

// The endpoint host when it is a dotted IPv4 address, else "".
void endpoint_ipv4_host(const char *endpoint, char *host, size_t size);

void build_wg_up_script(const wg_up_params *params, vpn_script *script);

// Builds and runs the bring-up script, logging a failure as both daemons do
// ("popen(/bin/sh) failed", "wg_up: ..."). 0, or -1 with the reason in
// details ("Failed to open shell", "Shell exited with status 1", ...).
int run_wg_up_script(const wg_up_params *params, char *details, size_t size);

// wgvpn-client's teardown; endpoint may be nullptr or a host name.
void build_wg_down_script(const char *ifname, const char *endpoint, const char *state_dir, vpn_script *script);

// The DNS cleanup block of both daemons.
void build_dns_cleanup(vpn_flavour flavour, const char *state_dir, vpn_script *script);

// Routes table 100 through the tunnel again after a WAN fallback: the LAN's
// kernel routes, the default route, the endpoint pinned to the WAN and the
// tunnel's DNS servers.
void build_restore_table(const char *ifname, const char *endpoint, const char *wan_device, const char *wan_gateway,
                         const char (*dns)[64], int dns_count, vpn_script *script);

// Moves the endpoint's table-100 route to a new default WAN.
void build_follow_wan(const char *endpoint, const char *wan_device, const char *wan_gateway, vpn_script *script);

// Builds and runs build_follow_wan().
void run_follow_wan(const char *endpoint, const char *wan_device, const char *wan_gateway);

// The one line that flushes table 100 for a WAN fallback.
extern const char kFlushTable100[];

// zemlink-client's teardown. endpoint_host: the dotted IPv4 address of the
// endpoint file, or "" when unknown. blackhole: the kill switch is on and a
// reconnect is pending, so the LAN meets a blackhole in table 100 instead of
// the WAN while the reconnect runs.
void build_do_disconnect_script(const char *ifname, const char *endpoint_host, const char *state_dir, bool blackhole,
                                vpn_script *script);
