// norva_wanconflict: moves a LAN whose IPv4 network clashes with a WAN's to
// the first configured fallback network that clashes with nothing, and
// points the LAN's dnsmasq at the new range. Single-threaded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/stat.h>

constexpr int kMaxIfaces = 16;
constexpr int kMaxFallbacks = 32;
constexpr int kMaxNetworks = 64;
constexpr int kMaxConflicts = 4096;
constexpr size_t kIfSize = 16;

struct Cidr {
    uint32_t network;  // host order, already masked
    uint32_t netmask;  // host order
    int prefix;
    char text[32];
};

struct ConflictPair {
    char wan[32];
    char lan[32];
};

struct ConflictOptions {
    char wans[kMaxIfaces][kIfSize];
    int wan_count;
    char lans[kMaxIfaces][kIfSize];
    int lan_count;
    Cidr fallbacks[kMaxFallbacks];
    int fallback_count;
    char lease[32];
    char conf_dir[4096];
    int interval;
    char pidfile[4096];
};

// The LAN side of a fallback network: its own address and the DHCP range.
struct FallbackPlan {
    uint32_t lan_address;
    uint32_t dhcp_start;
    uint32_t dhcp_end;
};

enum ConflictParse { kConflictRun, kConflictExitOk, kConflictExitFail };

int parse_cidr(const char *text, Cidr *out);
bool cidr_overlap(const Cidr &a, const Cidr &b);
FallbackPlan plan_fallback(const Cidr &fallback);
void format_ipv4(uint32_t host_order, char *out, size_t size);

void conflict_default_options(ConflictOptions *opt);
ConflictParse parse_conflict_options(int argc, char **argv, ConflictOptions *opt);
void show_conflict_usage(const char *program);

// The configuration with every "dhcp-range=" line replaced by the marked
// range line, or the marked line appended when there was none.
std::string rewrite_dnsmasq_conf(const std::string &old_content, const char *range_line);

// Replaces path with content through a temporary file in the same folder,
// flushed to the disk before a rename, so readers see the old or the new
// file, never a part, and a link planted at path is replaced rather than
// followed. With owner, the new file takes its owner and group.
int replace_file(const char *path, const std::string &content, unsigned mode, const struct stat *owner = nullptr);

int update_dnsmasq_conf(const char *conf_path, const char *range_line);
void check_conflicts(const ConflictOptions *opt);
int conflict_main(int argc, char **argv);
