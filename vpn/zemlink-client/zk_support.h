// Small pieces of zemlink-client: the saved client credentials, the choice
// of the local UDP port, and the UDP echo keepalive's request and reply.
#pragma once

#include <cstddef>
#include <cstdint>

struct client_credentials {
    char client_id[128];
    char client_name[128];
    char token[512];
    char secret[512];
    long saved_at;
    int version;
    bool killswitch_enabled;
};

// Every character but ASCII letters, digits, '_', '.' and '-' becomes '_';
// at most 511 characters.
void sanitize_name(const char *text, char *out, size_t size);
// "client-<sanitized token>.json" in dir, written 0600 through ".tmp".
int save_client_credentials(const char *dir, const client_credentials *credentials);
int load_client_credentials(const char *dir, const char *token, client_credentials *credentials);

// "endpoint.txt" in dir: the tunnel server's IPv4 host, which the teardown
// reads to remove the route to it; written through ".tmp".
int save_endpoint_file(const char *dir, const char *host);

// The first port of 58888, 54888, 58188, 56888, 60888, 64888 that binds; 0
// when none does.
int choose_udp_port();
// ZK_BIND_PORT when it is a whole number above 0 (and at most 65535), else
// choose_udp_port().
int daemon_udp_port(const char *env_value);

// {"session_secret_hash": base64(SHA-256(secret)), "req_id": "<n>", "timeout": <ms>}.
int build_echo_request(const char *secret, unsigned long req_id, int timeout_ms, char *out, size_t size);
// 1: a JSON object whose "req_id" is the text of req_id; 0: JSON, another or
// no req_id (receive again); -1: not JSON.
int match_echo_reply(const char *reply, unsigned long req_id);
