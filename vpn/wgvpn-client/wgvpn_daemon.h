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

// Parses the output of "wg show IF dump": the first peer line's latest
// handshake (field 5) and, from the device's wg tool, last receive (field 9).
int parse_wg_dump(const char *output, wg_stats_rec *stats);

int run_wgvpn(int argc, char **argv);
