/*
 * Records connection progress in connection-status.json under a given directory.
 * update_connection_status maps a step code to a coarse state, and
 * update_connection_status_connected records a live tunnel. Both read the previous file to carry
 * fields forward, add the killswitch and internet state, and hand the record to
 * write_connection_status. That writer builds the JSON with only the fields that suit the state,
 * passes the text to write_file_atomic, and signals panel-display when the coarse state changed.
 * read_connection_status does the reverse, so the file itself is the only state kept between
 * calls.
 */
#include "zk_status.h"

#include "qorv/shell_words.h"
#include "vpn_common.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <json-c/json.h>

namespace {

// The table is indexed by zk_status_code, so its order must follow the enum; its 20 entries match
// the range check in detailed_status_name.
const char *const kDetailedNames[] = {
    "IDLE", "PARSING_INVITATION", "REQUESTING_ACCESS", "ACCESS_GRANTED", "ACCESS_FAILED", "GETTING_ICE_CONFIG",
    "ICE_CONFIG_RECEIVED", "ICE_CONFIG_FAILED", "CONNECTING", "CONNECT_RESPONSE_RECEIVED", "CONNECT_FAILED",
    "BRINGING_UP_WIREGUARD", "WIREGUARD_UP", "WIREGUARD_FAILED", "STARTING_UDP_ECHO", "UDP_ECHO_STARTED",
    "UDP_ECHO_FAILED", "CONNECTED", "DISCONNECTED", "ERROR",
};

void status_path(const char *dir, char *path, size_t size)
{
    snprintf(path, size, "%s/connection-status.json", dir);
}

// A missing key leaves out untouched, which the caller's zeroed record turns into an empty string;
// long text is truncated to size.
void get_text(json_object *root, const char *key, char *out, size_t size)
{
    json_object *v = nullptr;
    if (!json_object_object_get_ex(root, key, &v))
        return;
    // An object (a service's error body) is kept as its JSON text.
    const char *text = json_object_is_type(v, json_type_string)
                           ? json_object_get_string(v)
                           : json_object_to_json_string_ext(v, JSON_C_TO_STRING_PLAIN);
    snprintf(out, size, "%s", text);
}

// The killswitch flag and internet state are filled in last, so every recorded step carries the
// current values of both.
void finish_and_write(const char *dir, connection_status *r, bool killswitch)
{
    r->killswitch_enabled = killswitch;
    get_internet_state(r->internet_state, sizeof r->internet_state);
    write_connection_status(dir, r);
}

} // namespace

const char *state_name(int state)
{
    switch (state) {
    case ZK_DISCONNECTED:
        return "DISCONNECTED";
    case ZK_CONNECTING:
        return "CONNECTING";
    case ZK_CONNECTED:
        return "CONNECTED";
    default:
        return "UNKNOWN";
    }
}

const char *detailed_status_name(int code)
{
    // Codes outside 0..19 yield "UNKNOWN" instead of reading past the table.
    return code >= 0 && code < 20 ? kDetailedNames[code] : "UNKNOWN";
}

int state_for_detailed_status(int code)
{
    // A set bit at position code in the mask marks that step as disconnected. Codes outside 0..19
    // are never treated as disconnected and, unless equal to the connected code, count as
    // connecting, so 25 or -1 become CONNECTING.
    if (code >= 0 && code < 20 && ((0xD2491u >> code) & 1u))
        return ZK_DISCONNECTED;
    return code == ZK_STATUS_CONNECTED ? ZK_CONNECTED : ZK_CONNECTING;
}

// Returns seconds since an unspecified monotonic start, or 0 on failure; only differences such as
// uptime carry meaning, not the values as times of day.
long monotonic_seconds()
{
    struct timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0)
        return 0;
    return static_cast<long>(ts.tv_sec);
}

int read_connection_status(const char *dir, connection_status *r)
{
    // The record is zeroed first, so a missing file leaves an all-empty record and a missing key
    // reads as 0 or an empty string.
    memset(r, 0, sizeof *r);
    char path[1100];
    status_path(dir, path, sizeof path);
    json_object *root = read_json_object_file(path);
    if (!root)
        return -1;
    json_object *v = nullptr;
    if (json_object_object_get_ex(root, "state_code", &v))
        r->state = json_object_get_int(v);
    if (json_object_object_get_ex(root, "detailed_status_code", &v))
        r->detailed = json_object_get_int(v);
    if (json_object_object_get_ex(root, "timestamp", &v))
        r->timestamp = static_cast<long>(json_object_get_int64(v));
    if (json_object_object_get_ex(root, "connected_at", &v))
        r->connected_at = static_cast<long>(json_object_get_int64(v));
    get_text(root, "message", r->message, sizeof r->message);
    get_text(root, "error_details", r->error_details, sizeof r->error_details);
    get_text(root, "failed_step", r->failed_step, sizeof r->failed_step);
    get_text(root, "endpoint", r->endpoint, sizeof r->endpoint);
    get_text(root, "client_ip", r->client_ip, sizeof r->client_ip);
    get_text(root, "site_name", r->site_name, sizeof r->site_name);
    get_text(root, "last_connected_site", r->last_connected_site, sizeof r->last_connected_site);
    if (json_object_object_get_ex(root, "tx_bytes", &v))
        r->tx_bytes = json_object_get_uint64(v);
    if (json_object_object_get_ex(root, "rx_bytes", &v))
        r->rx_bytes = json_object_get_uint64(v);
    json_object_put(root);
    return 0;
}

int write_connection_status(const char *dir, const connection_status *r)
{
    connection_status old;
    // Only the coarse state is compared, and a missing or unreadable file counts as a change, so
    // the first write always signals panel-display.
    bool changed = read_connection_status(dir, &old) != 0 || old.state != r->state;

    json_object *root = json_object_new_object();
    json_object_object_add(root, "state", json_object_new_string(state_name(r->state)));
    json_object_object_add(root, "state_code", json_object_new_int(r->state));
    json_object_object_add(root, "detailed_status", json_object_new_string(detailed_status_name(r->detailed)));
    json_object_object_add(root, "detailed_status_code", json_object_new_int(r->detailed));
    json_object_object_add(root, "timestamp", json_object_new_int64(r->timestamp));
    if (r->connected_at > 0) {
        json_object_object_add(root, "connected_at", json_object_new_int64(r->connected_at));
        // For example, timestamp 1005 and connected_at 1000 give an uptime of 5; a negative
        // difference is written as 0.
        long uptime = r->timestamp - r->connected_at;
        json_object_object_add(root, "uptime_seconds", json_object_new_int64(uptime > 0 ? uptime : 0));
    }
    if (r->message[0])
        json_object_object_add(root, "message", json_object_new_string(r->message));
    // Tunnel details and byte counters are written only while connected, and the last site and
    // error details only while disconnected.
    if (r->state == ZK_CONNECTED) {
        if (r->endpoint[0])
            json_object_object_add(root, "endpoint", json_object_new_string(r->endpoint));
        if (r->client_ip[0])
            json_object_object_add(root, "client_ip", json_object_new_string(r->client_ip));
        if (r->site_name[0])
            json_object_object_add(root, "site_name", json_object_new_string(r->site_name));
        json_object_object_add(root, "tx_bytes", json_object_new_uint64(r->tx_bytes));
        json_object_object_add(root, "rx_bytes", json_object_new_uint64(r->rx_bytes));
    }
    if (r->state == ZK_DISCONNECTED && r->last_connected_site[0])
        json_object_object_add(root, "last_connected_site", json_object_new_string(r->last_connected_site));
    json_object_object_add(root, "killswitch_enabled", json_object_new_boolean(r->killswitch_enabled));
    if (r->internet_state[0])
        json_object_object_add(root, "internet_state", json_object_new_string(r->internet_state));
    if (r->state == ZK_DISCONNECTED && r->error_details[0]) {
        // Details that parse as a JSON object are embedded as an object; any other text, including
        // a JSON array or number, goes in as a plain string.
        json_object *details = json_tokener_parse(r->error_details);
        if (!details || !json_object_is_type(details, json_type_object)) {
            if (details)
                json_object_put(details);
            details = json_object_new_string(r->error_details);
        }
        json_object_object_add(root, "error_details", details);
        if (r->failed_step[0])
            json_object_object_add(root, "failed_step", json_object_new_string(r->failed_step));
    }
    // Details may be up to 511 characters, escaped: room for the worst case.
    static thread_local char text[16384];
    // The buffer is static per thread, so writers on different threads never share it.
    snprintf(text, sizeof text, "%s\n", json_object_to_json_string_ext(root, JSON_C_TO_STRING_PRETTY));
    json_object_put(root);

    char path[1100];
    status_path(dir, path, sizeof path);
    if (write_file_atomic(path, text) != 0)
        return -1;
    // The signal is sent only after a successful write, so the display reads the new file.
    if (changed)
        run_command("killall -SIGUSR1 panel-display 2>/dev/null");
    return 0;
}

void update_connection_status(const char *dir, int code, const char *message, const char *details, bool killswitch)
{
    // Any non-empty details are logged as an error, whatever the code.
    if (details && details[0])
        log_error("%s", details);
    connection_status r;
    memset(&r, 0, sizeof r);
    r.state = state_for_detailed_status(code);
    r.detailed = code;
    r.timestamp = monotonic_seconds();
    snprintf(r.message, sizeof r.message, "%s", message ? message : "");
    // Error details and the failed step are kept only for disconnected codes other than IDLE and
    // DISCONNECTED, so those two codes record no error details.
    if (r.state == ZK_DISCONNECTED && code != ZK_IDLE && code != ZK_STATUS_DISCONNECTED) {
        if (details && details[0])
            snprintf(r.error_details, sizeof r.error_details, "%s", details);
        snprintf(r.failed_step, sizeof r.failed_step, "%s", detailed_status_name(code));
    }
    connection_status old;
    bool have_old = read_connection_status(dir, &old) == 0;
    if (have_old) {
        if (r.state == ZK_CONNECTED) {
            // r's tunnel fields are still empty from the memset, so a connected step after a
            // connected record keeps the old start time, endpoint, address, site and counters.
            if (old.state == ZK_CONNECTED) {
                r.connected_at = old.connected_at;
                if (!r.endpoint[0])
                    copy_text(r.endpoint, sizeof r.endpoint, old.endpoint);
                if (!r.client_ip[0])
                    copy_text(r.client_ip, sizeof r.client_ip, old.client_ip);
                if (!r.site_name[0])
                    copy_text(r.site_name, sizeof r.site_name, old.site_name);
                if (!r.tx_bytes)
                    r.tx_bytes = old.tx_bytes;
                if (!r.rx_bytes)
                    r.rx_bytes = old.rx_bytes;
            } else {
                // Entering the connected state stamps connected_at with this call's time.
                r.connected_at = r.timestamp;
            }
        } else if (r.state == ZK_DISCONNECTED) {
            // A disconnected step takes the site of a previous connected record as
            // last_connected_site, or carries an earlier one forward, so two disconnected steps
            // after a connected record at site A both show A.
            if (old.state == ZK_CONNECTED && old.site_name[0])
                copy_text(r.last_connected_site, sizeof r.last_connected_site, old.site_name);
            else if (old.state == ZK_DISCONNECTED && !r.last_connected_site[0])
                copy_text(r.last_connected_site, sizeof r.last_connected_site, old.last_connected_site);
        }
    } else if (r.state == ZK_CONNECTED) {
        r.connected_at = r.timestamp;
    }
    finish_and_write(dir, &r, killswitch);
}

void update_connection_status_connected(const char *dir, const char *endpoint, const char *client_ip,
                                        const char *site, uint64_t tx_bytes, uint64_t rx_bytes, const char *message,
                                        bool killswitch)
{
    connection_status r;
    memset(&r, 0, sizeof r);
    r.state = ZK_CONNECTED;
    r.detailed = ZK_STATUS_CONNECTED;
    r.timestamp = monotonic_seconds();
    snprintf(r.message, sizeof r.message, "%s", message ? message : "");
    snprintf(r.endpoint, sizeof r.endpoint, "%s", endpoint ? endpoint : "");
    snprintf(r.client_ip, sizeof r.client_ip, "%s", client_ip ? client_ip : "");
    snprintf(r.site_name, sizeof r.site_name, "%s", site ? site : "");
    r.tx_bytes = tx_bytes;
    r.rx_bytes = rx_bytes;
    connection_status old;
    // Refreshes while connected keep the first start time, so uptime keeps growing: a first call
    // at 1000 and a next call at 1005 give uptime 5. Any other earlier record starts the clock
    // now.
    if (read_connection_status(dir, &old) == 0 && old.state == ZK_CONNECTED && old.connected_at > 0)
        r.connected_at = old.connected_at;
    else
        r.connected_at = r.timestamp;
    finish_and_write(dir, &r, killswitch);
}
