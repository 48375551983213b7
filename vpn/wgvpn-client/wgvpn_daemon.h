// wgvpn-client: a WireGuard client daemon driven over its control socket,
// with a 5-second monitor (first handshake, WAN fallback, WAN follow) and
// "status.json" for the front panel.
#pragma once

#include <cstddef>
#include <cstdint>

struct wg_stats_rec {
    uint64_t rx_bytes, tx_bytes, rx_packets, tx_packets;
    long last_handshake;
    long last_receive;
};

// The record behind "status.json" in the state directory, which the front
// panel reads; state 0 disconnected, 1 connecting, 2 connected.
struct status_record {
    int state;
    long connected_at;
    char endpoint[128];
    char client_ip[64];
    char ifname[64];
    uint64_t tx_bytes, rx_bytes;
    long last_handshake, last_receive;
    bool killswitch_enabled;
    char internet_state[32];
};

int read_status_file(const char *dir, status_record *record);
// Replaces "status.json" through "status.json.tmp", flushed before the
// rename: -1, and the old file kept, when any step fails. Signals the front
// panel when the state changed.
int write_status_file(const char *dir, const status_record *record);

// Parses the output of "wg show IF dump": the first peer line's latest
// handshake (field 5) and, from the device's wg tool, last receive (field 9).
int parse_wg_dump(const char *output, wg_stats_rec *stats);

int run_wgvpn(int argc, char **argv);
