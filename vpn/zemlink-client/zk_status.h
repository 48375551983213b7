// "connection-status.json" of zemlink-client: every step of a connection
// attempt and the state of an established tunnel, for the front panel.
#pragma once

#include <cstddef>
#include <cstdint>

enum { ZK_DISCONNECTED = 0, ZK_CONNECTING = 1, ZK_CONNECTED = 2 };

// Detailed status codes of the steps.
enum zk_status_code {
    ZK_IDLE = 0, ZK_PARSING_INVITATION, ZK_REQUESTING_ACCESS, ZK_ACCESS_GRANTED, ZK_ACCESS_FAILED,
    ZK_GETTING_ICE_CONFIG, ZK_ICE_CONFIG_RECEIVED, ZK_ICE_CONFIG_FAILED, ZK_STATUS_CONNECTING,
    ZK_CONNECT_RESPONSE_RECEIVED, ZK_CONNECT_FAILED, ZK_BRINGING_UP_WIREGUARD, ZK_WIREGUARD_UP,
    ZK_WIREGUARD_FAILED, ZK_STARTING_UDP_ECHO, ZK_UDP_ECHO_STARTED, ZK_UDP_ECHO_FAILED, ZK_STATUS_CONNECTED,
    ZK_STATUS_DISCONNECTED, ZK_ERROR
};

struct connection_status {
    int state;
    int detailed;
    long timestamp;
    long connected_at;
    char message[256];
    char error_details[512];
    char failed_step[128];
    char endpoint[128];
    char client_ip[64];
    char site_name[128];
    char last_connected_site[128];
    uint64_t tx_bytes, rx_bytes;
    bool killswitch_enabled;
    char internet_state[32];
};

const char *state_name(int state);
const char *detailed_status_name(int code);
int state_for_detailed_status(int code);
long monotonic_seconds();

int read_connection_status(const char *dir, connection_status *record);
int write_connection_status(const char *dir, const connection_status *record);

// The step recorder (every code but the connected updates).
void update_connection_status(const char *dir, int code, const char *message, const char *details, bool killswitch);
// The connected recorder (state CONNECTED, code 17).
void update_connection_status_connected(const char *dir, const char *endpoint, const char *client_ip,
                                        const char *site, uint64_t tx_bytes, uint64_t rx_bytes, const char *message,
                                        bool killswitch);
