// norva_mwan: watches up to 16 WAN uplinks, judges each one healthy or not
// once a cycle, and moves the default route, NAT, DNS and conntrack to the
// healthy ones. Single-threaded; signals only set flags.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdio>

constexpr int kMaxWans = 16;
constexpr int kMaxTargets = 16;
constexpr int kMaxOverrides = 16;
constexpr int kMaxOverrideTargets = 8;
constexpr size_t kNameSize = 16;     // interface names, dotted addresses
constexpr size_t kTargetSize = 254;  // a full DNS host name
constexpr size_t kToolSize = 32;

extern const char kDefaultHealthHost[];

struct TrackOverride {
    char device[kNameSize];
    char targets[kMaxOverrideTargets][kTargetSize];
    int target_count;
};

struct MwanOptions {
    char wans[kMaxWans][kNameSize];
    int wan_count;
    char targets[kMaxTargets][kTargetSize];
    int target_count;
    bool track_given;
    TrackOverride overrides[kMaxOverrides];
    int override_count;
    int health_interval;
    int health_timeout;
    int health_up;
    int health_down;
    int bootstrap_grace;
    int dead_metric_penalty;
    int ipconflict_interval;
    bool arp_fallback;
    bool no_nat;
    bool flush_conntrack;
    char pidfile[4096];
    char iptables_cmd[kToolSize];
    char arping_cmd[kToolSize];
    bool arping_available;
};

struct WanState {
    char name[kNameSize];
    bool up;
    int successes;
    int failures;
    int metric;
    char gateway[kNameSize];
};

struct WanEntry {
    char name[kNameSize];
    char gateway[kNameSize];
    int metric;
};

// Everything one run of the monitor keeps between cycles.
struct MwanRun {
    MwanOptions opt;
    WanState wan[kMaxWans];
    int cycle;
    int bootstrap_left;
    char primary[kNameSize];
    bool arping_warned;
    // Lists of the latest cycle.
    WanEntry alive[kMaxWans];
    int alive_count;
    WanEntry routes[kMaxWans];
    int route_count;
    bool changed[kMaxWans];
    int change_count;
};

extern volatile sig_atomic_t g_mwan_stop;
extern volatile sig_atomic_t g_mwan_rescan;

enum ParseResult { kParseRun, kParseExitOk, kParseExitFail };

// options
void mwan_default_options(MwanOptions *opt);
ParseResult parse_mwan_options(int argc, char **argv, MwanOptions *opt);
void show_usage(const char *program);

// health checks (one cycle's per-WAN part)
char *read_first_line(const char *path, char *buffer, size_t size);
bool find_in_path(const char *name, char *buffer);
bool is_fallback_address(const char *text);
void set_marker(const char *kind, const char *iface, bool present);
// The WAN's addresses; -1 when they could not be read (unknown, not none).
int list_ipv4_addresses(const char *iface, char out[][kNameSize], int max);
bool dhcp_client_running(const char *iface);

// Values are kept whole (up to 63 characters) so that a bad one is refused
// by its reader, never cut down to something that looks valid.
constexpr size_t kDhcpValueSize = 64;
struct DhcpInfo {
    char router[kDhcpValueSize];
    char subnet[kDhcpValueSize];
};
int read_dhcp_info(const char *path, DhcpInfo *info);
void read_dhcp_info_stream(FILE *f, const char *label, DhcpInfo *info);
// 1 with the gateway found, 0 for none, -1 when it could not be read.
int discover_gateway(const char *iface, char *gateway);
int check_duplicate_address(MwanRun *run, const char *iface, const char *address);
void check_wans(MwanRun *run);

// failover actions (the rest of the cycle) and the loop
void sort_route_list(WanEntry *list, int count);
void link_resolv_conf(const char *iface);
void finish_cycle(MwanRun *run);
void wait_for_next_cycle(MwanRun *run);
void cleanup_and_exit_status(MwanRun *run);
int mwan_main(int argc, char **argv);
