/*
 * Client of a cloud service's three-step handshake: REQUEST_ACCESS, GET_ICE_CONFIGURATION and
 * CONNECT. Each step POSTs {"token","payload"} to base_url + "/zemlink" through exchange. It then
 * takes a request ID from the body or the Location header and polls until a JSON body with a
 * string "response_type" appears. Every step records its progress or failure through
 * update_connection_status. get_ice_configuration fills the file-level ice_servers and stun_url,
 * which build_client_info and current_stun_url read later, so CONNECT carries ICE servers only
 * after that step has succeeded. cloud_init must precede any exchange.
 */
#include "zk_cloud.h"

#include "qorv/shell_words.h"
#include "stun.h"
#include "vpn_common.h"
#include "zk_status.h"
#include "zk_traversal.h"

#include <arpa/inet.h>
#include <cctype>
#include <initializer_list>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <curl/curl.h>
#include <json-c/json.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#ifndef ZEMLINK_SERVICE_URL
#define ZEMLINK_SERVICE_URL "https://access.zemlink.net"
#endif
#ifndef ZEMLINK_SCRYPT_SALT
#define ZEMLINK_SCRYPT_SALT ""
#endif

namespace {

// One ICE server as received from the service. Only the first two URLs are kept, and fields that
// are absent stay zeroed.
struct ice_server {
    char urls[2][512];
    int url_count;
    char username[128];
    char credential[256];
};

// Only the connection thread (one at a time) touches these.
ice_server ice_servers[4];
// Number of filled entries in ice_servers, from 0 to 4. get_ice_configuration resets it and
// refills it.
int ice_server_count;
// The first URL of the first ICE server, returned by current_stun_url. It stays empty until a
// configuration whose first server has a URL arrives.
char stun_url[512];

// Size of each step's response buffer. Response bodies are cut to one byte less than this.
const size_t kResponseSize = 16384;

// Growable body buffer whose data is NUL-terminated after every write. failed marks a failed
// growth so the exchange counts as failed.
struct http_buffer {
    char *data;
    size_t len, cap;
    bool failed;
};

// Growth example: cap 4096, len 0, a 5000-byte chunk needs 5001 > 4096, so cap becomes 8192 + 5001
// = 13193. Returning 0 instead of n makes libcurl abort the transfer.
size_t write_body(char *ptr, size_t size, size_t nmemb, void *userdata)
{
    auto *b = static_cast<http_buffer *>(userdata);
    size_t n = size * nmemb;
    if (b->len + n + 1 > b->cap) {
        size_t cap = b->cap * 2 + n + 1;
        char *grown = static_cast<char *>(realloc(b->data, cap));
        if (!grown) {
            log_error("write_callback: realloc failed!");
            b->failed = true;
            return 0;
        }
        b->data = grown;
        b->cap = cap;
    }
    memcpy(b->data + b->len, ptr, n);
    b->len += n;
    b->data[b->len] = '\0';
    return n;
}

struct location_capture {
    char *out;
    size_t size;
};

// Copies the value of a "Location:" header with leading blanks and the trailing CR/LF removed, cut
// to size-1. A later Location line overwrites an earlier one. Every line is acknowledged by
// returning n so the transfer continues.
size_t header_line(char *ptr, size_t size, size_t nmemb, void *userdata)
{
    auto *loc = static_cast<location_capture *>(userdata);
    size_t n = size * nmemb;
    if (loc->out && n > 9 && strncasecmp(ptr, "Location:", 9) == 0) {
        size_t i = 9;
        while (i < n && (ptr[i] == ' ' || ptr[i] == '\t'))
            ++i;
        size_t end = i;
        while (end < n && ptr[end] != '\r' && ptr[end] != '\n')
            ++end;
        size_t len = end - i < loc->size - 1 ? end - i : loc->size - 1;
        memcpy(loc->out, ptr + i, len);
        loc->out[len] = '\0';
    }
    return n;
}

// One verified https exchange: POST when body is given, else GET. The
// response body is cut to out_size-1. 0, or -1 (logged) on a transfer failure.
int https_exchange(const cloud_settings *settings, const char *url, const char *body, long *status, char *out,
                   size_t out_size, char *location, size_t location_size)
{
    CURL *curl = curl_easy_init();
    if (!curl)
        return -1;
    http_buffer buffer = {static_cast<char *>(malloc(4096)), 0, 4096, false};
    if (!buffer.data) {
        curl_easy_cleanup(curl);
        return -1;
    }
    buffer.data[0] = '\0';
    location_capture loc = {location, location_size};
    // Cleared first so the caller sees an empty string when no Location header arrives.
    if (location && location_size)
        location[0] = '\0';
    struct curl_slist *headers = nullptr;
    curl_easy_setopt(curl, CURLOPT_URL, url);
    // Only the https scheme is allowed, so any other URL fails inside curl_easy_perform.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 15L);
    // The 15-second limit covers the whole transfer. NOSIGNAL keeps libcurl from using signals for
    // timeouts, which matters because this runs on a connection thread.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    // A ZK_CA_FILE path replaces libcurl's default CA bundle; verification of peer and host stays
    // on either way.
    if (settings->ca_file[0])
        curl_easy_setopt(curl, CURLOPT_CAINFO, settings->ca_file);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &buffer);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, header_line);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &loc);
    // A body makes this a JSON POST; without one, libcurl performs a GET.
    if (body) {
        headers = curl_slist_append(headers, "Content-Type: application/json");
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body);
    }
    CURLcode rc = curl_easy_perform(curl);
    int result = 0;
    // *status is written only on success, so callers start it at 0.
    if (rc != CURLE_OK || buffer.failed) {
        log_error("%s %s failed: %s", body ? "POST" : "GET", url, curl_easy_strerror(rc));
        result = -1;
    } else {
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, status);
        snprintf(out, out_size, "%s", buffer.data);
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    free(buffer.data);
    return result;
}

// "https://host[:port]" of a URL (no trailing slash): false when not https.
bool https_origin(const char *url, char *origin, size_t size)
{
    if (strncasecmp(url, "https://", 8) != 0)
        return false;
    size_t len = 8 + strcspn(url + 8, "/?#");
    if (len >= size || len == 8)
        return false;
    memcpy(origin, url, len);
    origin[len] = '\0';
    return true;
}

// Each GET counts only if it is 2xx and its body is a JSON object with a string "response_type";
// out then holds that body. Other 2xx or non-2xx answers are retried every 250 ms until the
// deadline passes or cancel is set. A transfer failure ends polling at once. The deadline uses
// whole seconds from time(), so the window can be up to a second shorter than seconds.
bool poll_for_response(const cloud_settings *settings, const char *id, int seconds, char *out, size_t size,
                       const std::atomic<bool> *cancel)
{
    char url[512];
    // The poll URL must pass poll_url_for, so a request ID can redirect polling only to the
    // service's own https origin.
    if (!poll_url_for(settings->base_url, id, url, sizeof url)) {
        log_error("Refusing to poll %s: not an https URL of the service", id);
        return false;
    }
    time_t deadline = time(nullptr) + seconds;
    while (time(nullptr) < deadline && !(cancel && cancel->load())) {
        long status = 0;
        if (https_exchange(settings, url, nullptr, &status, out, size, nullptr, 0) != 0)
            return false;
        if (status >= 200 && status <= 299) {
            json_object *root = json_tokener_parse(out);
            json_object *type = nullptr;
            bool done = root && json_object_is_type(root, json_type_object) &&
                        json_object_object_get_ex(root, "response_type", &type) &&
                        json_object_is_type(type, json_type_string);
            json_object_put(root);
            if (done)
                return true;
        }
        usleep(250 * 1000);
    }
    return false;
}

// A step failure: recorded with its code, logged with the message.
void fail(const cloud_context *cx, int code, const char *message, const char *details)
{
    update_connection_status(cx->state_dir, code, message, details, cx->killswitch);
    log_error("%s", message);
}

// Indexed by exchange's type argument: 0 is REQUEST_ACCESS, 1 is GET_ICE_CONFIGURATION and 2 is
// CONNECT. Callers must pass only 0 to 2.
const char *kTypeNames[] = {"REQUEST_ACCESS", "GET_ICE_CONFIGURATION", "CONNECT"};

// POSTs {"token": token, "payload": payload} and polls for the answer into
// out. 0, or -1 after recording the step's failure under code.
int exchange(const cloud_context *cx, int type, const char *token, json_object *payload, int poll_seconds,
             int code, char *out, size_t size)
{
    const char *name = kTypeNames[type];
    json_object *root = json_object_new_object();
    json_object_object_add(root, "token", json_object_new_string(token));
    // root takes ownership of payload in json-c, so the json_object_put(root) below frees payload
    // as well.
    json_object_object_add(root, "payload", payload);
    char url[512];
    // load_cloud_settings strips trailing slashes from base_url, so this never produces a double
    // slash.
    snprintf(url, sizeof url, "%s/zemlink", cx->settings->base_url);
    long status = 0;
    char location[512];
    char message[128], details[600];
    // The JSON text is owned by root, which is why root is released only after the exchange.
    int rc = https_exchange(cx->settings, url, json_object_to_json_string_ext(root, JSON_C_TO_STRING_PLAIN), &status,
                            out, size, location, sizeof location);
    json_object_put(root);
    if (rc != 0) {
        snprintf(message, sizeof message, "%s POST failed", name);
        fail(cx, code, message, "HTTP request failed");
        return -1;
    }
    // Non-2xx responses are logged with their body. The recorded details keep at most 500
    // characters of that body.
    if (status < 200 || status > 299) {
        log_error("%s POST failed (HTTP %ld): %s", name, status, out);
        snprintf(message, sizeof message, "%s POST failed", name);
        snprintf(details, sizeof details, "HTTP %ld: %.500s", status, out);
        update_connection_status(cx->state_dir, code, message, details, cx->killswitch);
        return -1;
    }
    char id[512];
    if (!extract_request_id(status, out, location, id, sizeof id)) {
        snprintf(message, sizeof message, "%s: no request-id", name);
        fail(cx, code, message,
             type == 0 ? "Failed to extract request ID from response" : "Failed to extract request ID");
        return -1;
    }
    // Polling reuses out, so on success out holds the polled answer rather than the POST's reply.
    if (!poll_for_response(cx->settings, id, poll_seconds, out, size, cx->cancel)) {
        snprintf(message, sizeof message, "%s: timeout", name);
        snprintf(details, sizeof details, "%s timed out after %d seconds",
                 type == 0 ? "Polling for response" : "Polling", poll_seconds);
        fail(cx, code, message, details);
        return -1;
    }
    return 0;
}

// The parsed response when its "response_type" is expected; else nullptr
// after recording the failure.
json_object *expect_response(const cloud_context *cx, int type, const char *text, const char *expected, int code,
                             const char *unexpected_log)
{
    const char *name = kTypeNames[type];
    char message[128];
    json_object *root = json_tokener_parse(text);
    if (!root || !json_object_is_type(root, json_type_object)) {
        json_object_put(root);
        snprintf(message, sizeof message, "%s: failed to parse response", name);
        fail(cx, code, message, text);
        return nullptr;
    }
    json_object *v = nullptr;
    if (!json_object_object_get_ex(root, "response_type", &v) || strcmp(json_object_get_string(v), expected) != 0) {
        json_object_put(root);
        log_error(unexpected_log, text);
        snprintf(message, sizeof message, "%s unexpected response", name);
        update_connection_status(cx->state_dir, code, message, text, cx->killswitch);
        return nullptr;
    }
    return root;
}

// Returns false for a null object, a missing key or a non-string value. The copy is cut to size-1.
bool get_string(json_object *object, const char *key, char *out, size_t size)
{
    json_object *v = nullptr;
    if (!object || !json_object_object_get_ex(object, key, &v) || !json_object_is_type(v, json_type_string))
        return false;
    snprintf(out, size, "%s", json_object_get_string(v));
    return true;
}

void local_ipv4(char *out, size_t size)
{
    snprintf(out, size, "0.0.0.0");
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    struct sockaddr_in dst;
    memset(&dst, 0, sizeof dst);
    dst.sin_family = AF_INET;
    // connect on a UDP socket sends nothing; it only selects a route, so getsockname then reports
    // the IPv4 address of the outgoing interface.
    dst.sin_port = htons(53);
    inet_pton(AF_INET, "8.8.8.8", &dst.sin_addr);
    struct sockaddr_in local;
    socklen_t len = sizeof local;
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&dst), sizeof dst) == 0 &&
        getsockname(fd, reinterpret_cast<struct sockaddr *>(&local), &len) == 0)
        inet_ntop(AF_INET, &local.sin_addr, out, static_cast<socklen_t>(size));
    close(fd);
}

// The client's self-description; nullptr when the public key cannot be derived.
json_object *build_client_info(const char *key_path, const char *secret, int udp_port)
{
    char command[700];
    // The public key is derived by feeding the private key file to wg pubkey and capturing its
    // output.
    snprintf(command, sizeof command, "wg pubkey < %s", sq(key_path));
    char public_key[256] = "";
    if (capture_command(command, public_key, sizeof public_key) != 0) {
        log_error("Failed to execute 'wg pubkey' command");
        log_error("Failed to derive WireGuard public key");
        return nullptr;
    }
    // The trailing newline of the command output is cut off before the key check.
    public_key[strcspn(public_key, "\r\n")] = '\0';
    if (!is_wg_key(public_key)) {
        log_error("Failed to derive WireGuard public key");
        return nullptr;
    }
    char address[64], iface[96];
    local_ipv4(address, sizeof address);
    // The "iface" candidate is the local IPv4 address with udp_port, written as host:port.
    format_host_port(address, udp_port, iface, sizeof iface);
    log_info("Sending client candidates: iface=%s", iface);

    json_object *candidates = json_object_new_array();
    json_object *c = json_object_new_object();
    json_object_object_add(c, "type", json_object_new_string("iface"));
    json_object_object_add(c, "addr", json_object_new_string(iface));
    json_object_array_add(candidates, c);
    char reflex_ip[64];
    int reflex_port = 0;
    // A "reflex" candidate is added only when a reflexive address is available, so the list holds
    // one or two candidates.
    if (reflexive_address(reflex_ip, sizeof reflex_ip, &reflex_port)) {
        char reflex[96];
        format_host_port(reflex_ip, reflex_port, reflex, sizeof reflex);
        log_info("Sending client candidates: reflex=%s", reflex);
        c = json_object_new_object();
        json_object_object_add(c, "type", json_object_new_string("reflex"));
        json_object_object_add(c, "addr", json_object_new_string(reflex));
        json_object_array_add(candidates, c);
    } else {
        log_warn("No reflexive address available yet");
    }

    // Echoes the servers kept by the last get_ice_configuration; the array is empty when none have
    // been received.
    json_object *ice = json_object_new_array();
    for (int i = 0; i < ice_server_count; ++i) {
        json_object *server = json_object_new_object();
        json_object *urls = json_object_new_array();
        for (int u = 0; u < ice_servers[i].url_count; ++u)
            json_object_array_add(urls, json_object_new_string(ice_servers[i].urls[u]));
        json_object_object_add(server, "urls", urls);
        json_object_object_add(server, "username", json_object_new_string(ice_servers[i].username));
        json_object_object_add(server, "credential", json_object_new_string(ice_servers[i].credential));
        json_object_array_add(ice, server);
    }
    json_object *peer = json_object_new_object();
    json_object_object_add(peer, "candidates", candidates);
    json_object_object_add(peer, "ice_config", ice);
    json_object_object_add(peer, "is_master", json_object_new_boolean(false));
    json_object *info = json_object_new_object();
    json_object_object_add(info, "wg_pub_key", json_object_new_string(public_key));
    json_object_object_add(info, "peer_desc", peer);
    // The session secret travels inside client_info as stun_session_secret.
    json_object_object_add(info, "stun_session_secret", json_object_new_string(secret));
    log_info("client_info built successfully, length: %zu bytes",
             strlen(json_object_to_json_string_ext(info, JSON_C_TO_STRING_PLAIN)));
    return info;
}

// An empty text is accepted, since the echo address is optional; otherwise it must be an IP
// address.
bool valid_echo_or_tunnel_address(const char *text)
{
    return !text[0] || is_ip_text(text);
}

} // namespace

// Must be called once before any exchange, with cloud_cleanup after the last one.
int cloud_init()
{
    return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK ? 0 : -1;
}

void cloud_cleanup()
{
    curl_global_cleanup();
}

void load_cloud_settings(cloud_settings *s)
{
    const char *url = getenv("ZK_SERVICE_URL");
    const char *salt = getenv("ZK_SCRYPT_SALT");
    const char *ca = getenv("ZK_CA_FILE");
    snprintf(s->base_url, sizeof s->base_url, "%s", url && url[0] ? url : ZEMLINK_SERVICE_URL);
    size_t len = strlen(s->base_url);
    while (len > 0 && s->base_url[len - 1] == '/')
        s->base_url[--len] = '\0';
    snprintf(s->salt, sizeof s->salt, "%s", salt && salt[0] ? salt : ZEMLINK_SCRYPT_SALT);
    snprintf(s->ca_file, sizeof s->ca_file, "%s", ca ? ca : "");
}

// The keys "zemlinkRequestId", "request_id" and "id" are tried in that order, and the first
// non-empty string wins. The Location header is the fallback. For example, {"id":"r1"} gives "r1".
// Any non-2xx status yields false before the body is read.
bool extract_request_id(long status, const char *body, const char *location, char *id, size_t size)
{
    if (status < 200 || status > 299)
        return false;
    json_object *root = json_tokener_parse(body);
    bool found = false;
    if (root && json_object_is_type(root, json_type_object)) {
        for (const char *key : {"zemlinkRequestId", "request_id", "id"}) {
            char value[512];
            if (get_string(root, key, value, sizeof value) && value[0]) {
                found = copy_text(id, size, value);
                break;
            }
        }
    }
    json_object_put(root);
    if (!found && location && location[0])
        found = copy_text(id, size, location);
    return found;
}

bool poll_url_for(const char *base_url, const char *id, char *url, size_t size)
{
    if (strncasecmp(id, "http", 4) != 0)
        return snprintf(url, size, "%s/zemlink/%s", base_url, id) < static_cast<int>(size) &&
               strcspn(id, " \t\r\n") == strlen(id);
    char mine[256], theirs[256];
    if (!https_origin(base_url, mine, sizeof mine) || !https_origin(id, theirs, sizeof theirs) ||
        strcasecmp(mine, theirs) != 0 || strcspn(id, " \t\r\n") != strlen(id))
        return false;
    return copy_text(url, size, id);
}

// Server fields come from the "server_info" object when present, otherwise from the root.
// client_ip and dns_addrs are always read from the root. Missing values stay zero because of the
// memset.
int parse_connect_response(const char *text, connect_response *r, char *client_ip, size_t ip_size)
{
    memset(r, 0, sizeof *r);
    json_object *root = json_tokener_parse(text);
    if (!root || !json_object_is_type(root, json_type_object)) {
        json_object_put(root);
        log_error("Failed to parse CONNECT response JSON");
        return -1;
    }
    json_object *server = root, *v = nullptr;
    if (json_object_object_get_ex(root, "server_info", &v) && json_object_is_type(v, json_type_object))
        server = v;
    if (!get_string(server, "wg_pub_key", r->wg_pub_key, sizeof r->wg_pub_key))
        log_error("WireGuard public key not found in response");
    json_object *peer = nullptr, *cands = nullptr;
    if (json_object_object_get_ex(server, "peer_desc", &peer) &&
        json_object_object_get_ex(peer, "candidates", &cands) && json_object_is_type(cands, json_type_array)) {
        size_t n = json_object_array_length(cands);
        // At most 64 candidates are kept. An entry without "type" or "addr" keeps empty strings.
        for (size_t i = 0; i < n && r->candidate_count < 64; ++i) {
            candidate *c = &r->candidates[r->candidate_count++];
            json_object *entry = json_object_array_get_idx(cands, i);
            get_string(entry, "type", c->type, sizeof c->type);
            get_string(entry, "addr", c->addr, sizeof c->addr);
        }
    }
    // Endpoint precedence: the root's "endpoint", then the server's "endpoint", then the first
    // "reflex" candidate, then the first "iface" candidate. Each loop stops once the endpoint is
    // set.
    if (!get_string(root, "endpoint", r->endpoint, sizeof r->endpoint))
        get_string(server, "endpoint", r->endpoint, sizeof r->endpoint);
    for (const char *type : {"reflex", "iface"}) {
        for (int i = 0; i < r->candidate_count && !r->endpoint[0]; ++i)
            if (strcmp(r->candidates[i].type, type) == 0)
                copy_text(r->endpoint, sizeof r->endpoint, r->candidates[i].addr);
    }
    char tunnel[128] = "";
    // tunnel_mask codes: -1 means no tunnel_addr. "a::1/64" gives mask 64 and a bare address gives
    // 128. "a::1/" or "a::1/6x" gives -2. An integer "tunnel_mask" field below overrides all of
    // these.
    r->tunnel_mask = -1;
    if (get_string(server, "tunnel_addr", tunnel, sizeof tunnel)) {
        char *slash = strchr(tunnel, '/');
        if (slash) {
            *slash = '\0';
            char *end = nullptr;
            long mask = strtol(slash + 1, &end, 10);
            r->tunnel_mask = *end == '\0' && slash[1] ? static_cast<int>(mask) : -2;
        } else {
            r->tunnel_mask = 128;
        }
        copy_text(r->tunnel_addr, sizeof r->tunnel_addr, tunnel);
    }
    if (json_object_object_get_ex(server, "tunnel_mask", &v) && json_object_is_type(v, json_type_int))
        r->tunnel_mask = json_object_get_int(v);
    get_string(server, "udp_echo_addr", r->udp_echo_addr, sizeof r->udp_echo_addr);
    // udp_echo_port stays 0 when the field is absent.
    if (json_object_object_get_ex(server, "udp_echo_port", &v))
        r->udp_echo_port = json_object_get_int(v);
    client_ip[0] = '\0';
    get_string(root, "client_ip", client_ip, ip_size);
    if (json_object_object_get_ex(root, "dns_addrs", &v) && json_object_is_type(v, json_type_array)) {
        size_t n = json_object_array_length(v);
        // At most 8 DNS entries are kept, and a null entry is stored as an empty string.
        for (size_t i = 0; i < n && r->dns_count < 8; ++i) {
            const char *dns = json_object_get_string(json_object_array_get_idx(v, i));
            snprintf(r->dns_addrs[r->dns_count], sizeof r->dns_addrs[0], "%s", dns ? dns : "");
            log_info("CONNECT: DNS server %d: %s", r->dns_count, r->dns_addrs[r->dns_count]);
            ++r->dns_count;
        }
    }
    json_object_put(root);

    // The presence checks come first; the format checks below run only on a response that has both
    // a key and an endpoint.
    if (!r->wg_pub_key[0]) {
        log_error("CRITICAL: WireGuard public key is empty!");
        return -1;
    }
    if (!r->endpoint[0]) {
        log_warn("No suitable endpoint candidate found!");
        log_error("CRITICAL: Endpoint is empty!");
        return -1;
    }
    // The service's texts reach shell scripts and routes: each must be what it claims.
    char host[256];
    int port = 0;
    const char *bad = nullptr;
    if (!is_wg_key(r->wg_pub_key))
        bad = "wg_pub_key";
    else if (parse_host_port(r->endpoint, host, sizeof host, &port) != 0)
        bad = "endpoint";
    else if (client_ip[0] && !is_prefix_text(client_ip))
        bad = "client_ip";
    else if (r->tunnel_addr[0] && (!is_ip_text(r->tunnel_addr) || strchr(r->tunnel_addr, ':') == nullptr ||
                                   r->tunnel_mask < 0 || r->tunnel_mask > 128))
        bad = "tunnel_addr";
    else if (!valid_echo_or_tunnel_address(r->udp_echo_addr) || r->udp_echo_port < 0 || r->udp_echo_port > 65535)
        bad = "udp_echo_addr";
    for (int i = 0; i < r->dns_count && !bad; ++i)
        if (!is_ip_text(r->dns_addrs[i]))
            bad = "dns_addrs";
    if (bad) {
        log_error("CONNECT response: invalid %s", bad);
        return -1;
    }
    return 0;
}

// Trades the invitation token and UUID for a granted token and secret. granted_token and
// granted_secret must each hold 512 bytes. Polling gets 20 seconds.
int request_access(const cloud_context *cx, const char *token, const char *uuid, const char *client_id,
                   const char *client_name, char *granted_token, char *granted_secret)
{
    update_connection_status(cx->state_dir, ZK_REQUESTING_ACCESS, "Requesting access with invitation token", "",
                             cx->killswitch);
    json_object *payload = json_object_new_object();
    json_object_object_add(payload, "request_type", json_object_new_string("REQUEST_ACCESS"));
    json_object_object_add(payload, "client_id", json_object_new_string(client_id));
    json_object_object_add(payload, "client_name", json_object_new_string(client_name));
    json_object_object_add(payload, "secret", json_object_new_string(uuid));
    // The 16 KiB buffer is per-thread static rather than on the stack, and the same thread reuses
    // it on every call.
    static thread_local char response[kResponseSize];
    if (exchange(cx, 0, token, payload, 20, ZK_ACCESS_FAILED, response, sizeof response) != 0)
        return -1;
    json_object *root =
        expect_response(cx, 0, response, "ACCESS_GRANTED", ZK_ACCESS_FAILED, "REQUEST_ACCESS unexpected: %s");
    if (!root)
        return -1;
    // Both fields are required. granted_token may already be written when the secret turns out to
    // be missing.
    bool ok = get_string(root, "token", granted_token, 512) && get_string(root, "secret", granted_secret, 512);
    json_object_put(root);
    if (!ok) {
        fail(cx, ZK_ACCESS_FAILED, "REQUEST_ACCESS: missing token/secret", "Response missing required fields");
        return -1;
    }
    update_connection_status(cx->state_dir, ZK_ACCESS_GRANTED, "Access granted successfully", "", cx->killswitch);
    return 0;
}

// Reports success even when the response has no "ice_configuration" array; the previous servers
// and stun_url then stay in place.
int get_ice_configuration(const cloud_context *cx, const char *token, const char *secret)
{
    update_connection_status(cx->state_dir, ZK_GETTING_ICE_CONFIG, "Requesting ICE configuration", "",
                             cx->killswitch);
    json_object *payload = json_object_new_object();
    json_object_object_add(payload, "request_type", json_object_new_string("GET_ICE_CONFIGURATION"));
    json_object_object_add(payload, "secret", json_object_new_string(secret));
    static thread_local char response[kResponseSize];
    if (exchange(cx, 1, token, payload, 20, ZK_ICE_CONFIG_FAILED, response, sizeof response) != 0)
        return -1;
    json_object *root = expect_response(cx, 1, response, "ICE_CONFIGURATION", ZK_ICE_CONFIG_FAILED,
                                        "ICE_CONFIGURATION unexpected: %s");
    if (!root)
        return -1;
    json_object *list = nullptr;
    if (json_object_object_get_ex(root, "ice_configuration", &list) && json_object_is_type(list, json_type_array)) {
        // Reset before refilling so servers from an earlier configuration cannot linger.
        memset(ice_servers, 0, sizeof ice_servers);
        ice_server_count = 0;
        stun_url[0] = '\0';
        size_t n = json_object_array_length(list);
        for (size_t i = 0; i < n && ice_server_count < 4; ++i) {
            json_object *entry = json_object_array_get_idx(list, i);
            // Every entry takes a slot, even one without usable URLs.
            ice_server *s = &ice_servers[ice_server_count++];
            json_object *urls = nullptr;
            if (json_object_object_get_ex(entry, "urls", &urls) && json_object_is_type(urls, json_type_array)) {
                size_t count = json_object_array_length(urls);
                for (size_t u = 0; u < count && s->url_count < 2; ++u) {
                    json_object *url = json_object_array_get_idx(urls, u);
                    if (json_object_is_type(url, json_type_string))
                        snprintf(s->urls[s->url_count++], sizeof s->urls[0], "%s", json_object_get_string(url));
                }
            }
            get_string(entry, "username", s->username, sizeof s->username);
            get_string(entry, "credential", s->credential, sizeof s->credential);
        }
        // Only the first server's first URL becomes stun_url. If that server has no URL, stun_url
        // stays empty even when later servers have one.
        if (ice_server_count > 0 && ice_servers[0].url_count > 0)
            copy_text(stun_url, sizeof stun_url, ice_servers[0].urls[0]);
    }
    json_object_put(root);
    update_connection_status(cx->state_dir, ZK_ICE_CONFIG_RECEIVED, "ICE configuration received successfully", "",
                             cx->killswitch);
    return 0;
}

// Returns the module buffer itself, whose contents change on the next get_ice_configuration.
const char *current_stun_url()
{
    return stun_url;
}

// Sends CONNECT with this client's description and polls for up to 25 seconds. It then parses and
// checks the answer into response and client_ip, and returns choose_endpoint's result.
int send_connect(const cloud_context *cx, const char *token, const char *secret, const char *client_name,
                 const char *key_path, int udp_port, char *client_ip, size_t ip_size, connect_response *response)
{
    clear_promoted_endpoint();
    update_connection_status(cx->state_dir, ZK_STATUS_CONNECTING, "Sending CONNECT request to establish tunnel", "",
                             cx->killswitch);
    json_object *info = build_client_info(key_path, secret, udp_port);
    if (!info) {
        update_connection_status(cx->state_dir, ZK_CONNECT_FAILED, "Failed to build client info",
                                 "Could not derive WireGuard public key from private key", cx->killswitch);
        return -1;
    }
    json_object *payload = json_object_new_object();
    json_object_object_add(payload, "request_type", json_object_new_string("CONNECT"));
    json_object_object_add(payload, "client_name", json_object_new_string(client_name));
    json_object_object_add(payload, "client_info", info);
    json_object_object_add(payload, "secret", json_object_new_string(secret));
    static thread_local char text[kResponseSize];
    if (exchange(cx, 2, token, payload, 25, ZK_CONNECT_FAILED, text, sizeof text) != 0)
        return -1;
    json_object *root = expect_response(cx, 2, text, "CONNECT_RESPONSE", ZK_CONNECT_FAILED, "CONNECT unexpected: %s");
    if (!root)
        return -1;
    char ip[64] = "";
    // client_ip is required here at the root even though parse_connect_response treats it as
    // optional.
    bool has_ip = get_string(root, "client_ip", ip, sizeof ip);
    json_object_put(root);
    if (!has_ip) {
        fail(cx, ZK_CONNECT_FAILED, "CONNECT: missing client_ip", "Response missing client_ip field");
        return -1;
    }
    if (parse_connect_response(text, response, client_ip, ip_size) != 0) {
        log_error("CONNECT: failed to extract server info");
        update_connection_status(cx->state_dir, ZK_CONNECT_FAILED,
                                 "Failed to extract server info from CONNECT response",
                                 "Missing critical fields like wg_pub_key or endpoint", cx->killswitch);
        return -1;
    }
    char message[160];
    snprintf(message, sizeof message, "CONNECT response received, client IP: %s", client_ip);
    update_connection_status(cx->state_dir, ZK_CONNECT_RESPONSE_RECEIVED, message, "", cx->killswitch);
    // Once the response is validated, the outcome is whatever choose_endpoint returns, given the
    // parsed candidates and the cancel flag.
    return choose_endpoint(response, client_name, secret, cx->cancel);
}
