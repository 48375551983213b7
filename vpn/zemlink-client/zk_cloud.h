// The cloud access service as zemlink-client sees it: three request types
// POSTed over verified HTTPS, each answered asynchronously (a request id,
// then polls), and the checks every service text passes before a script
// may see it.
#pragma once

#include <atomic>
#include <cstddef>

struct candidate {
    char type[32];
    char addr[128];
};

struct connect_response {
    char wg_pub_key[128];
    char endpoint[128];
    candidate candidates[64];
    int candidate_count;
    char tunnel_addr[64];
    int tunnel_mask;
    char udp_echo_addr[64];
    int udp_echo_port;
    char dns_addrs[8][64];
    int dns_count;
};

// Deployment settings: the service's https base URL (before "/zemlink"),
// the scrypt salt and an optional CA file. Built-in defaults, replaced by
// ZK_SERVICE_URL, ZK_SCRYPT_SALT and ZK_CA_FILE.
struct cloud_settings {
    char base_url[256];
    char salt[256];
    char ca_file[512];
};
void load_cloud_settings(cloud_settings *settings);
// The HTTPS client's process-wide set-up and release (before any thread uses it).
int cloud_init();
void cloud_cleanup();

// Where the attempt records its steps (status file directory, kill switch).
struct cloud_context {
    const cloud_settings *settings;
    const char *state_dir;
    bool killswitch;
    // Set by "disconnect": polling stops at once.
    const std::atomic<bool> *cancel;
};

// The request id of an acknowledged POST: the body's "zemlinkRequestId",
// "request_id" or "id", else the Location value; false when none.
bool extract_request_id(long status, const char *body, const char *location, char *id, size_t size);

// The poll URL of a request id: the id itself when it is an https URL of
// the service's own host, else base + "/zemlink/" + id. false when the id is
// an URL of another scheme or host, or does not fit.
bool poll_url_for(const char *base_url, const char *id, char *url, size_t size);

// Parses a CONNECT response and checks every value a script will use:
// addresses by inet_pton, the mask's range, the key's alphabet and length,
// the endpoint as host:port. 0, or -1 with the reason logged.
int parse_connect_response(const char *text, connect_response *response, char *client_ip, size_t ip_size);

int request_access(const cloud_context *cx, const char *token, const char *uuid, const char *client_id,
                   const char *client_name, char *granted_token, char *granted_secret);
int get_ice_configuration(const cloud_context *cx, const char *token, const char *secret);
// 0: a tunnel can be brought up with *response; 1: the CONNECT was answered
// but no endpoint qualified; -1: failure (recorded).
int send_connect(const cloud_context *cx, const char *token, const char *secret, const char *client_name,
                 const char *key_path, int udp_port, char *client_ip, size_t ip_size, connect_response *response);
// The first STUN URL of the last ICE configuration ("" when none).
const char *current_stun_url();
