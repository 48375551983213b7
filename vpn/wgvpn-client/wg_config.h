// The WireGuard configuration of wgvpn-client, in the style of wg-quick:
// the file "/tmp/wgvpn-client.d/wg0.conf" or a base64 text of a "connect".
#pragma once

#include <cstddef>

struct wg_config {
    char interface_name[64];
    char private_key[256];      // the key, or a key file path ("/...")
    char peer_public_key[128];
    char preshared_key[256];    // the key, or a key file path ("/...")
    char endpoint[128];
    char allowed_ips[256];
    char client_ip[64];
    int client_netmask;
    int persistent_keepalive;
    int forced_handshake;
    int listen_port;
    char dns[8][64];
    int dns_count;
    bool killswitch;
};

// The decoded base64 text is limited to this many bytes.
constexpr size_t kMaxDecodedConfig = 8191;

void wg_config_defaults(wg_config *config);
int parse_wg_config_text(const char *text, wg_config *config);
int parse_wg_config(const char *path, wg_config *config);
int parse_wg_config_from_base64(const char *text, wg_config *config);
// 0 when usable: the required fields and ranges.
int validate_config(const wg_config *config);
// 0 when every value that reaches a command line or a file is well formed:
// addresses, keys or key paths, endpoint, allowed IPs. Logs the first bad one.
int check_config_values(const wg_config *config);
