/*
 * Runs the WireGuard client daemon: a libevent loop that answers connect, disconnect, status and
 * killswitch commands on a control socket and polls the tunnel every 5 seconds. All shared state
 * sits in the global g, guarded by g.lock. Functions copy what they need under the lock and run
 * shell scripts and commands without it. A connect parses and validates a configuration, brings
 * the interface up through the script layer and leaves the state CONNECTING. The timer moves it to
 * CONNECTED at the first handshake, switches to WAN fallback or restores VPN routing as traffic
 * stops and resumes, and rewrites status.json. Disconnect, or SIGTERM/SIGINT ending the loop,
 * tears the tunnel down and records "disconnected".
 */
#include "wgvpn_daemon.h"

#include "qorv/shell_words.h"
#include "vpn_common.h"
#include "vpn_control.h"
#include "vpn_scripts.h"
#include "wg_config.h"

#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <event2/event.h>
#include <glob.h>
#include <json-c/json.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Fixed paths: the control socket, the state directory that holds key files and status.json, and
// the default configuration file inside that directory.
const char kSocketPath[] = "/tmp/wgvpn-client.sock";
const char kStateDir[] = "/tmp/wgvpn-client.d";
const char kConfigPath[] = "/tmp/wgvpn-client.d/wg0.conf";

// The same numbers are stored in status_record::state and decoded from status.json by
// read_status_file.
enum { STATE_DISCONNECTED = 0, STATE_CONNECTING = 1, STATE_CONNECTED = 2 };

// Shared by the control handlers and the monitor timer. lock guards the connection fields;
// state_dir, base, timer and control are set up once in run_daemon.
struct daemon_state {
    pthread_mutex_t lock;
    int state;
    // Seconds since the epoch, taken when the connect succeeded.
    long connected_at;
    bool killswitch_enabled;
    char ifname[64];
    char state_dir[1024];
    char endpoint[128];
    char client_ip[64];
    int keepalive, forced_handshake;
    char dns[8][64];
    int dns_count;
    // The WAN device and gateway seen last, which follow_default_wan compares against to spot a
    // change of uplink. An empty wan_device turns that check off.
    char wan_device[64], wan_gateway[64];
    wg_stats_rec stats;
    // Counts monitor runs judged degraded. It is reset by any run that sees recent traffic, by a
    // new connect and by disconnect.
    int degraded_count;
    // True after table 100 was flushed so traffic can use the WAN. It is cleared when routes are
    // restored or the tunnel goes down.
    bool in_fallback;

    struct event_base *base;
    struct event *timer;
    control_server control;
};

// The single daemon instance, zeroed and filled in by run_daemon.
daemon_state g;

// These names go into status.json and status replies; any value other than the three states reads
// "unknown".
const char *state_name(int state)
{
    switch (state) {
    case STATE_DISCONNECTED:
        return "disconnected";
    case STATE_CONNECTING:
        return "connecting";
    case STATE_CONNECTED:
        return "connected";
    default:
        return "unknown";
    }
}

} // namespace

// --- status.json -----------------------------------------------------------

int read_status_file(const char *dir, status_record *record)
{
    // The record is cleared first, so keys missing from the file read as zero or empty, and a
    // missing or unreadable file returns -1 with an all-zero record. A "state" string takes
    // precedence over the boolean "connected" (true gives CONNECTED, false gives DISCONNECTED),
    // and an unknown state string reads as DISCONNECTED.
    char path[1100];
    snprintf(path, sizeof path, "%s/status.json", dir);
    memset(record, 0, sizeof *record);
    json_object *root = read_json_object_file(path);
    if (!root)
        return -1;
    json_object *v = nullptr;
    if (json_object_object_get_ex(root, "state", &v)) {
        const char *s = json_object_get_string(v);
        record->state = strcmp(s, "connecting") == 0 ? 1 : strcmp(s, "connected") == 0 ? 2 : 0;
    } else if (json_object_object_get_ex(root, "connected", &v)) {
        record->state = json_object_get_boolean(v) ? 2 : 0;
    }
    if (json_object_object_get_ex(root, "connected_at", &v))
        record->connected_at = static_cast<long>(json_object_get_int64(v));
    if (json_object_object_get_ex(root, "endpoint", &v))
        snprintf(record->endpoint, sizeof record->endpoint, "%s", json_object_get_string(v));
    if (json_object_object_get_ex(root, "client_ip", &v))
        snprintf(record->client_ip, sizeof record->client_ip, "%s", json_object_get_string(v));
    if (json_object_object_get_ex(root, "ifname", &v))
        snprintf(record->ifname, sizeof record->ifname, "%s", json_object_get_string(v));
    if (json_object_object_get_ex(root, "tx_bytes", &v))
        record->tx_bytes = json_object_get_uint64(v);
    if (json_object_object_get_ex(root, "rx_bytes", &v))
        record->rx_bytes = json_object_get_uint64(v);
    if (json_object_object_get_ex(root, "last_handshake", &v))
        record->last_handshake = static_cast<long>(json_object_get_int64(v));
    if (json_object_object_get_ex(root, "last_receive", &v))
        record->last_receive = static_cast<long>(json_object_get_int64(v));
    if (json_object_object_get_ex(root, "killswitch_enabled", &v))
        record->killswitch_enabled = json_object_get_boolean(v);
    if (json_object_object_get_ex(root, "internet_state", &v))
        snprintf(record->internet_state, sizeof record->internet_state, "%s", json_object_get_string(v));
    json_object_put(root);
    return 0;
}

int write_status_file(const char *dir, const status_record *r)
{
    status_record current;
    // The change is judged against the file as it stands before it is replaced, and a missing or
    // unreadable file counts as a change. For example, going from connecting to connected sends
    // the signal, while a connected-to-connected rewrite with new byte counts does not.
    bool changed = read_status_file(dir, &current) != 0 || current.state != r->state;

    json_object *root = json_object_new_object();
    json_object_object_add(root, "state", json_object_new_string(state_name(r->state)));
    json_object_object_add(root, "connected", json_object_new_boolean(r->state == STATE_CONNECTED));
    json_object_object_add(root, "connected_at", json_object_new_int64(r->connected_at));
    json_object_object_add(root, "endpoint", json_object_new_string(r->endpoint));
    json_object_object_add(root, "client_ip", json_object_new_string(r->client_ip));
    json_object_object_add(root, "ifname", json_object_new_string(r->ifname));
    json_object_object_add(root, "tx_bytes", json_object_new_uint64(r->tx_bytes));
    json_object_object_add(root, "rx_bytes", json_object_new_uint64(r->rx_bytes));
    json_object_object_add(root, "last_handshake", json_object_new_int64(r->last_handshake));
    json_object_object_add(root, "last_receive", json_object_new_int64(r->last_receive));
    json_object_object_add(root, "killswitch_enabled", json_object_new_boolean(r->killswitch_enabled));
    json_object_object_add(root, "internet_state", json_object_new_string(r->internet_state));
    // The pretty-printed JSON plus a newline is cut at 4095 bytes.
    char text[4096];
    snprintf(text, sizeof text, "%s\n", json_object_to_json_string_ext(root, JSON_C_TO_STRING_PRETTY));
    json_object_put(root);

    char path[1100];
    snprintf(path, sizeof path, "%s/status.json", dir);
    // Readers (the front panel) never see a half-written file.
    if (write_file_atomic(path, text) != 0)
        return -1;
    // The front panel is signalled only after the new file is in place, and the result of killall
    // is ignored.
    if (changed)
        run_command("killall -SIGUSR1 panel-display 2>/dev/null");
    return 0;
}

namespace {

// Status of the daemon as it stands; the caller holds no lock.
void write_current_status()
{
    // Tunnel fields are copied only while a tunnel exists, so a disconnected status shows empty
    // strings and zero counters. The internet state is read, and the file written, after the lock
    // is released.
    status_record r;
    memset(&r, 0, sizeof r);
    pthread_mutex_lock(&g.lock);
    r.state = g.state;
    r.killswitch_enabled = g.killswitch_enabled;
    if (g.state != STATE_DISCONNECTED) {
        r.connected_at = g.connected_at;
        snprintf(r.endpoint, sizeof r.endpoint, "%s", g.endpoint);
        snprintf(r.client_ip, sizeof r.client_ip, "%s", g.client_ip);
        snprintf(r.ifname, sizeof r.ifname, "%s", g.ifname);
        r.tx_bytes = g.stats.tx_bytes;
        r.rx_bytes = g.stats.rx_bytes;
        r.last_handshake = g.stats.last_handshake;
        r.last_receive = g.stats.last_receive;
    }
    pthread_mutex_unlock(&g.lock);
    get_internet_state(r.internet_state, sizeof r.internet_state);
    write_status_file(g.state_dir, &r);
}

// --- statistics ------------------------------------------------------------

int get_wg_stats(const char *ifname, wg_stats_rec *stats)
{
    // Returns 0 once the name passes is_interface_name, even if the wg command fails. In that case
    // the handshake and receive times stay 0, so a CONNECTING tunnel is not promoted.
    if (!ifname || !stats)
        return -1;
    memset(stats, 0, sizeof *stats);
    // The name is checked before it is placed, quoted by sq, into a shell command.
    if (!is_interface_name(ifname))
        return -1;
    stats->rx_bytes = read_interface_counter(ifname, "rx_bytes");
    stats->tx_bytes = read_interface_counter(ifname, "tx_bytes");
    stats->rx_packets = read_interface_counter(ifname, "rx_packets");
    stats->tx_packets = read_interface_counter(ifname, "tx_packets");
    char command[128];
    snprintf(command, sizeof command, "wg show %s dump 2>/dev/null", sq(ifname));
    char output[4096];
    if (capture_command(command, output, sizeof output) == 0)
        parse_wg_dump(output, stats);
    return 0;
}

// --- scripts ---------------------------------------------------------------

int wg_up(const wg_up_params *params)
{
    // The kill switch flag only changes the log text here; the script receives it through params.
    log_info("Bringing up WireGuard interface %s", params->ifname);
    log_info("Keepalive: %d, Forced Handshake: %d", params->keepalive, params->forced_handshake);
    if (params->killswitch)
        log_info("Kill switch enabled - traffic blocked when VPN is down (no WAN fallback)");
    else
        log_info("Kill switch disabled - traffic will use WAN when VPN is down");
    char details[128];
    if (run_wg_up_script(params, details, sizeof details) != 0)
        return -1;
    log_info("WireGuard interface %s is up", params->ifname);
    return 0;
}

// Runs the teardown script and ignores its exit code. Only a shell that fails to start ends the
// function early, skipping the key cleanup. Old keys are cleaned from state_dir only when one is
// given.
void wg_down(const char *ifname, const char *endpoint, const char *state_dir)
{
    log_info("Disconnecting WireGuard interface %s", ifname);
    vpn_script script;
    script_init(&script);
    build_wg_down_script(ifname, endpoint, state_dir, &script);
    int code = 0;
    if (script_run(&script, &code) == SCRIPT_NO_SHELL) {
        log_error("popen(/bin/sh) failed during cleanup");
        return;
    }
    if (state_dir && state_dir[0])
        cleanup_old_keys(state_dir);
    log_info("Disconnect completed");
}

// The fallback flush of table 100; true when the shell started.
bool flush_table_100()
{
    // kFlushTable100 runs through /bin/sh -c inside single quotes. A negative run_command result
    // means the shell did not start, regardless of what the flush itself did.
    char command[128];
    snprintf(command, sizeof command, "/bin/sh -c '%s'", kFlushTable100);
    return run_command(command) >= 0;
}

// --- "connect" -------------------------------------------------------------

bool uplink_marker_present()
{
    glob_t found;
    // Any file matching the pattern counts as the uplink monitor having seen connectivity; no
    // match, or a glob error, gives false.
    int rc = glob("/var/run/norva_mwan.status.ping.*", 0, nullptr, &found);
    bool present = rc == 0 && found.gl_pathc > 0;
    globfree(&found);
    return present;
}

// Fills private_key_file with a path to the private key, and psk_file with a path or an empty
// string. A PrivateKey starting with '/' is used as a path, and a key is generated there only when
// nothing exists at it (lstat counts a dangling symlink as present). An inline key is written to
// wg-priv.key in the state directory. With no key at all, that file is deleted and a new one
// generated, so each keyless connect gets a new key. A preshared key path is passed on unchecked.
int prepare_keys(const wg_config *config, char *private_key_file, size_t pk_size, char *psk_file, size_t psk_size)
{
    psk_file[0] = '\0';
    if (config->private_key[0] == '/') {
        copy_text(private_key_file, pk_size, config->private_key);
        struct stat st;
        if (lstat(private_key_file, &st) != 0) {
            log_info("Private key file not found, generating new one");
            if (generate_private_key(private_key_file) != 0) {
                log_error("Failed to generate private key");
                return -1;
            }
        }
    } else {
        snprintf(private_key_file, pk_size, "%s/wg-priv.key", kStateDir);
        if (config->private_key[0]) {
            if (write_key_file(private_key_file, config->private_key) != 0) {
                log_error("Failed to write private key file");
                return -1;
            }
        } else {
            unlink(private_key_file);
            if (generate_private_key(private_key_file) != 0) {
                log_error("Failed to generate private key");
                return -1;
            }
        }
    }
    if (config->preshared_key[0] == '/') {
        copy_text(psk_file, psk_size, config->preshared_key);
    } else if (config->preshared_key[0]) {
        snprintf(psk_file, psk_size, "%s/wg-psk.key", kStateDir);
        if (write_key_file(psk_file, config->preshared_key) != 0) {
            log_error("Failed to write preshared key file");
            return -1;
        }
    }
    return 0;
}

int do_connect(const wg_config *config, const char *wan_device, const char *wan_gateway, bool killswitch)
{
    log_info("Connecting with config:");
    log_info("  Interface: %s", config->interface_name);
    log_info("  Endpoint: %s", config->endpoint);
    log_info("  Client IP: %s/%d", config->client_ip, config->client_netmask);
    char private_key_file[512], psk_file[512];
    if (prepare_keys(config, private_key_file, sizeof private_key_file, psk_file, sizeof psk_file) != 0)
        return -1;
    char address[80];
    snprintf(address, sizeof address, "%s/%d", config->client_ip, config->client_netmask);
    wg_up_params p;
    memset(&p, 0, sizeof p);
    p.flavour = VPN_WGVPN;
    p.ifname = config->interface_name;
    p.address = address;
    p.private_key_file = private_key_file;
    p.peer_public_key = config->peer_public_key;
    // When there is no preshared key, a null pointer is passed instead of an empty path.
    p.preshared_key_file = psk_file[0] ? psk_file : nullptr;
    p.endpoint = config->endpoint;
    p.allowed_ips = config->allowed_ips;
    p.keepalive = config->persistent_keepalive;
    p.forced_handshake = config->forced_handshake;
    p.listen_port = config->listen_port;
    p.dns = config->dns;
    p.dns_count = config->dns_count;
    p.state_dir = kStateDir;
    p.killswitch = killswitch;
    p.wan_device = wan_device;
    p.wan_gateway = wan_gateway;
    if (wg_up(&p) != 0) {
        log_error("Failed to bring up WireGuard interface");
        return -1;
    }
    log_info("Connection established successfully");
    return 0;
}

// Only a DISCONNECTED daemon accepts a connect. The configuration comes from the request's base64
// "config" field when present, otherwise from kConfigPath. It must validate, and the uplink marker
// must exist, before any key is written or the tunnel touched. Success leaves the state
// CONNECTING; the monitor timer promotes it at the first handshake.
json_object *handle_connect(json_object *request)
{
    pthread_mutex_lock(&g.lock);
    int state = g.state;
    bool killswitch = g.killswitch_enabled;
    pthread_mutex_unlock(&g.lock);
    if (state != STATE_DISCONNECTED)
        return reply_message(false, "Already connected or connecting");

    // Static, so the struct persists between requests. Every successful parse starts from
    // wg_config_defaults, so no value carries over from an earlier request.
    static wg_config config;
    char encoded[4096];
    if (request_string(request, "config", encoded, sizeof encoded)) {
        log_info("Using config from request parameter (base64)");
        if (parse_wg_config_from_base64(encoded, &config) != 0) {
            log_error("Failed to parse base64 config from request");
            return reply_message(false, "Failed to parse base64 config");
        }
    } else {
        log_info("Using config from file: %s", kConfigPath);
        if (parse_wg_config(kConfigPath, &config) != 0) {
            log_error("Failed to parse WireGuard config from %s", kConfigPath);
            return reply_message(false, "Failed to parse WireGuard config file");
        }
    }
    if (validate_config(&config) != 0) {
        log_error("Invalid configuration");
        return reply_message(false, "Invalid configuration");
    }
    if (!uplink_marker_present()) {
        log_error("Cannot connect: no internet connectivity detected by norva_mwan");
        return reply_message(false, "No internet connectivity - please check WAN connection");
    }
    log_info("Internet connectivity verified - norva_mwan ping status exists");

    // The strings stay empty when no default WAN is found. The connect still goes ahead, and
    // follow_default_wan skips its check while wan_device is empty.
    char wan_device[64] = "", wan_gateway[64] = "";
    if (get_default_wan(wan_device, sizeof wan_device, wan_gateway, sizeof wan_gateway) == 0)
        log_info("Current default WAN: %s via %s", wan_device, wan_gateway[0] ? wan_gateway : "(none)");
    if (do_connect(&config, wan_device, wan_gateway, killswitch) != 0) {
        log_error("Connection failed");
        return reply_message(false, "Connection failed");
    }

    // Stats, degraded_count and in_fallback are reset so the monitor starts fresh for this tunnel.
    // The kill switch value used for the script is the one read at the top of the request.
    pthread_mutex_lock(&g.lock);
    g.state = STATE_CONNECTING;
    g.connected_at = static_cast<long>(time(nullptr));
    g.keepalive = config.persistent_keepalive;
    g.forced_handshake = config.forced_handshake;
    copy_text(g.ifname, sizeof g.ifname, config.interface_name);
    copy_text(g.endpoint, sizeof g.endpoint, config.endpoint);
    char client_ip[80];
    snprintf(client_ip, sizeof client_ip, "%s/%d", config.client_ip, config.client_netmask);
    copy_text(g.client_ip, sizeof g.client_ip, client_ip);
    memcpy(g.dns, config.dns, sizeof g.dns);
    g.dns_count = config.dns_count;
    copy_text(g.wan_device, sizeof g.wan_device, wan_device);
    copy_text(g.wan_gateway, sizeof g.wan_gateway, wan_gateway);
    memset(&g.stats, 0, sizeof g.stats);
    g.degraded_count = 0;
    g.in_fallback = false;
    pthread_mutex_unlock(&g.lock);
    write_current_status();
    log_info("WireGuard interface up, waiting for handshake (state: CONNECTING)");
    return reply_message(true, "Connecting...");
}

// Tears the tunnel down and records "disconnected"; the caller checked the state.
void disconnect_now()
{
    // The names are copied out so wg_down runs without the lock. The state becomes DISCONNECTED
    // even if the teardown script failed.
    char ifname[64], endpoint[128];
    pthread_mutex_lock(&g.lock);
    copy_text(ifname, sizeof ifname, g.ifname);
    copy_text(endpoint, sizeof endpoint, g.endpoint);
    pthread_mutex_unlock(&g.lock);
    wg_down(ifname, endpoint, g.state_dir);
    pthread_mutex_lock(&g.lock);
    g.state = STATE_DISCONNECTED;
    memset(&g.stats, 0, sizeof g.stats);
    g.ifname[0] = g.endpoint[0] = g.client_ip[0] = '\0';
    g.in_fallback = false;
    g.degraded_count = 0;
    pthread_mutex_unlock(&g.lock);
    write_current_status();
}

json_object *handle_disconnect()
{
    pthread_mutex_lock(&g.lock);
    int state = g.state;
    pthread_mutex_unlock(&g.lock);
    if (state == STATE_DISCONNECTED) {
        log_warn("Not connected, nothing to disconnect");
        return reply_message(false, "Not connected");
    }
    disconnect_now();
    log_info("Disconnected successfully");
    return reply_message(true, "Disconnected successfully");
}

// The internet state is read before the lock is taken. The reply is then built entirely under the
// lock, so every field comes from the same moment.
json_object *handle_status()
{
    char internet[32];
    get_internet_state(internet, sizeof internet);
    pthread_mutex_lock(&g.lock);
    json_object *reply = json_object_new_object();
    json_object_object_add(reply, "success", json_object_new_boolean(true));
    json_object_object_add(reply, "state", json_object_new_string(state_name(g.state)));
    json_object_object_add(reply, "connected", json_object_new_boolean(g.state == STATE_CONNECTED));
    json_object_object_add(reply, "killswitch_enabled", json_object_new_boolean(g.killswitch_enabled));
    json_object_object_add(reply, "internet_state", json_object_new_string(internet));
    if (g.state != STATE_DISCONNECTED) {
        json_object_object_add(reply, "ifname", json_object_new_string(g.ifname));
        json_object_object_add(reply, "endpoint", json_object_new_string(g.endpoint));
        json_object_object_add(reply, "client_ip", json_object_new_string(g.client_ip));
        json_object *stats = stats_object(g.stats.rx_bytes, g.stats.tx_bytes, g.stats.rx_packets, g.stats.tx_packets,
                                          g.stats.last_handshake);
        json_object_object_add(stats, "last_receive", json_object_new_int64(g.stats.last_receive));
        json_object_object_add(reply, "stats", stats);
    }
    pthread_mutex_unlock(&g.lock);
    return reply;
}

// control_killswitch updates the flag while the lock is held. The rule is applied after release,
// and only when the flag changed while CONNECTED. In other states the flag is only stored, and the
// next connect passes it to the script.
json_object *handle_killswitch(json_object *request)
{
    bool changed = false;
    pthread_mutex_lock(&g.lock);
    json_object *reply = control_killswitch(request, &g.killswitch_enabled, &changed);
    bool enabled = g.killswitch_enabled;
    int state = g.state;
    pthread_mutex_unlock(&g.lock);
    if (changed && state == STATE_CONNECTED)
        apply_killswitch_rule(enabled);
    return reply;
}

// Any other command yields nullptr.
json_object *dispatch(const char *command, json_object *request, void *)
{
    if (strcmp(command, "connect") == 0)
        return handle_connect(request);
    if (strcmp(command, "disconnect") == 0)
        return handle_disconnect();
    if (strcmp(command, "status") == 0)
        return handle_status();
    if (strcmp(command, "killswitch") == 0)
        return handle_killswitch(request);
    return nullptr;
}

// --- monitor ---------------------------------------------------------------

void restore_table_100(const char *ifname)
{
    // Asks for the current default WAN again and rebuilds table 100 around it, using the endpoint
    // and DNS read under lock. The script's exit code is ignored: whenever the WAN query
    // succeeded, in_fallback is cleared and the new WAN recorded.
    log_info("WireGuard: Connection recovered - restoring VPN routing");
    char device[64], gateway[64];
    if (get_default_wan(device, sizeof device, gateway, sizeof gateway) != 0) {
        log_warn("Failed to query default WAN for restoration");
        return;
    }
    vpn_script script;
    script_init(&script);
    pthread_mutex_lock(&g.lock);
    build_restore_table(ifname, g.endpoint, device, gateway, g.dns, g.dns_count, &script);
    pthread_mutex_unlock(&g.lock);
    int code = 0;
    script_run(&script, &code);
    log_info("WireGuard: Table 100 restored with endpoint via %s", device);
    pthread_mutex_lock(&g.lock);
    g.in_fallback = false;
    copy_text(g.wan_device, sizeof g.wan_device, device);
    copy_text(g.wan_gateway, sizeof g.wan_gateway, gateway);
    pthread_mutex_unlock(&g.lock);
}

void follow_default_wan()
{
    char device[64], gateway[64];
    if (get_default_wan(device, sizeof device, gateway, sizeof gateway) != 0)
        return;
    pthread_mutex_lock(&g.lock);
    bool moved = g.wan_device[0] && (strcmp(device, g.wan_device) != 0 || strcmp(gateway, g.wan_gateway) != 0);
    char old_device[64], old_gateway[64], endpoint[128];
    copy_text(old_device, sizeof old_device, g.wan_device);
    copy_text(old_gateway, sizeof old_gateway, g.wan_gateway);
    copy_text(endpoint, sizeof endpoint, g.endpoint);
    pthread_mutex_unlock(&g.lock);
    if (!moved)
        return;
    log_info("WireGuard: Default WAN changed (%s via %s -> %s via %s), updating endpoint route", old_device,
             old_gateway, device, gateway);
    run_follow_wan(endpoint, device, gateway);
    pthread_mutex_lock(&g.lock);
    copy_text(g.wan_device, sizeof g.wan_device, device);
    copy_text(g.wan_gateway, sizeof g.wan_gateway, gateway);
    pthread_mutex_unlock(&g.lock);
}

// in_fallback is set only if the flush shell started, so a failed start is tried again on the next
// monitor run.
void enter_fallback(const char *first_log)
{
    log_info("%s", first_log);
    if (flush_table_100()) {
        log_info("WireGuard: Flushed table 100 to enable WAN fallback");
        pthread_mutex_lock(&g.lock);
        g.in_fallback = true;
        pthread_mutex_unlock(&g.lock);
    }
}

// Re-arms itself first, so every early return still keeps the 5-second poll going. Each run
// refreshes the stats, promotes CONNECTING to CONNECTED at the first handshake, then decides on
// fallback from the internet state and the time since the last received packet.
void on_monitor_timer(evutil_socket_t, short, void *)
{
    struct timeval five = {5, 0};
    evtimer_add(g.timer, &five);

    char ifname[64];
    pthread_mutex_lock(&g.lock);
    int state = g.state;
    copy_text(ifname, sizeof ifname, g.ifname);
    pthread_mutex_unlock(&g.lock);
    if (state == STATE_DISCONNECTED || !ifname[0])
        return;

    wg_stats_rec stats;
    // If the stats cannot be read, the run ends before status.json is rewritten.
    if (get_wg_stats(ifname, &stats) != 0)
        return;
    pthread_mutex_lock(&g.lock);
    g.stats = stats;
    // last_handshake stays 0 until the first handshake. Nothing here moves a CONNECTED tunnel back
    // to CONNECTING.
    if (g.state == STATE_CONNECTING && stats.last_handshake > 0) {
        log_info("First handshake detected, transitioning to CONNECTED state");
        g.degraded_count = 0;
        g.state = STATE_CONNECTED;
    }
    state = g.state;
    bool killswitch = g.killswitch_enabled;
    // killswitch and in_fallback are snapshots; the fallback decisions below use these values even
    // if the flags change meanwhile.
    bool in_fallback = g.in_fallback;
    pthread_mutex_unlock(&g.lock);

    char internet[32];
    get_internet_state(internet, sizeof internet);
    long now = static_cast<long>(time(nullptr));
    // A captive portal enters fallback on its first detection, whatever the kill switch says, and
    // still raises degraded_count.
    if (strcmp(internet, "captive") == 0) {
        pthread_mutex_lock(&g.lock);
        ++g.degraded_count;
        pthread_mutex_unlock(&g.lock);
        if (!in_fallback)
            enter_fallback("WireGuard: Captive portal detected - enabling WAN fallback (killswitch bypassed)");
    } else if (stats.last_receive > 0) {
        // Silent means more than 30 seconds since the last packet. With the kill switch off, a
        // second silent run with no traffic in between enters fallback: a last packet at t=100 and
        // runs at t=131 and t=136 give counts 1 and 2. With the kill switch on, silence changes
        // nothing.
        bool silent = now - stats.last_receive > 30;
        if (silent && !killswitch) {
            pthread_mutex_lock(&g.lock);
            int degraded = ++g.degraded_count;
            pthread_mutex_unlock(&g.lock);
            if (degraded >= 2 && !in_fallback)
                enter_fallback("WireGuard: Connection degraded (no packets >30s) - enabling WAN fallback");
        } else if (!silent) {
            pthread_mutex_lock(&g.lock);
            g.degraded_count = 0;
            pthread_mutex_unlock(&g.lock);
            if (in_fallback) {
                char device[64], gateway[64];
                // Without the WAN the routes cannot be restored: try again next run.
                if (get_default_wan(device, sizeof device, gateway, sizeof gateway) != 0) {
                    log_info("WireGuard: Connection recovered - restoring VPN routing");
                    log_warn("Failed to query default WAN for restoration");
                    return;
                }
                // restore_table_100 queries the default WAN again on its own.
                restore_table_100(ifname);
            }
            // Every run with recent traffic also checks, after any restore, whether the default
            // WAN moved.
            follow_default_wan();
        }
    }

    // The state logged is the one after any promotion in this run.
    log_debug("WG Stats: RX=%" PRIu64 " TX=%" PRIu64 " handshake=%ld receive=%ld state=%s", stats.rx_bytes,
              stats.tx_bytes, stats.last_handshake, stats.last_receive, state_name(state));
    write_current_status();
}

// Only stops the loop; run_daemon then continues after event_base_dispatch and does the teardown.
void on_shutdown_signal(evutil_socket_t, short, void *)
{
    log_info("Received shutdown signal, stopping daemon...");
    event_base_loopbreak(g.base);
}

void print_help(const char *program)
{
    printf("WireGuard Client Daemon\n\nUsage:\n  %s [options]\n\nOptions:\n"
           "  --help, -h    Show this help message\n\nConfiguration:\n"
           "  Place your WireGuard config at: %s\n"
           "  Standard WireGuard config format (wg-quick compatible)\n\nControl daemon:\n"
           "  wgvpn-client-cli connect     # Connect using config file\n"
           "  wgvpn-client-cli status      # Show connection status\n"
           "  wgvpn-client-cli disconnect  # Disconnect\n",
           program, kConfigPath);
}

int run_daemon()
{
    // Zeroing g leaves empty names, zero stats and the kill switch off; control.fd starts at -1 so
    // it reads as not open.
    memset(&g, 0, sizeof g);
    g.state = STATE_DISCONNECTED;
    g.control.fd = -1;
    if (pthread_mutex_init(&g.lock, nullptr) != 0) {
        log_error("Failed to initialize state mutex");
        // Every setup failure returns 255.
        return 255;
    }
    copy_text(g.state_dir, sizeof g.state_dir, kStateDir);
    if (prepare_state_dir(g.state_dir) != 0)
        return 255;
    log_info("Using state directory: %s", g.state_dir);

    g.base = new_event_base();
    if (!g.base)
        return 255;
    if (control_open(&g.control, g.base, kSocketPath, dispatch, nullptr) != 0) {
        event_base_free(g.base);
        return 255;
    }
    // The timer is not persistent: on_monitor_timer re-adds it on each run, and the first run is
    // scheduled 5 seconds after start.
    g.timer = evtimer_new(g.base, on_monitor_timer, nullptr);
    struct event *term = evsignal_new(g.base, SIGTERM, on_shutdown_signal, nullptr);
    struct event *intr = evsignal_new(g.base, SIGINT, on_shutdown_signal, nullptr);
    struct timeval five = {5, 0};
    evtimer_add(g.timer, &five);
    event_add(term, nullptr);
    event_add(intr, nullptr);
    // With SIGPIPE ignored, a write to a closed client connection returns an error instead of
    // ending the process.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGCHLD, SIG_IGN);

    log_info("Daemon started, listening on %s", kSocketPath);
    // Blocks until on_shutdown_signal breaks the loop.
    event_base_dispatch(g.base);

    log_info("Daemon shutting down...");
    pthread_mutex_lock(&g.lock);
    int state = g.state;
    pthread_mutex_unlock(&g.lock);
    // A live tunnel is torn down before the events and the base are freed.
    if (state != STATE_DISCONNECTED)
        disconnect_now();
    event_free(g.timer);
    event_free(term);
    event_free(intr);
    control_close(&g.control);
    event_base_free(g.base);
    pthread_mutex_destroy(&g.lock);
    log_info("Daemon stopped");
    return 0;
}

} // namespace

// Skips the first line of the dump (the interface) and reads only the second, the first peer, cut
// to 1023 characters. Fields are tab-separated: the fifth sets last_handshake and a ninth, when
// present, sets last_receive. Other fields and further peers are ignored. Returns -1 when there is
// no second line, and stats keeps its values for fields not found.
int parse_wg_dump(const char *output, wg_stats_rec *stats)
{
    const char *line = strchr(output, '\n');
    if (!line || !line[1])
        return -1;
    char peer[1024];
    size_t len = strcspn(line + 1, "\n");
    if (len >= sizeof peer)
        len = sizeof peer - 1;
    memcpy(peer, line + 1, len);
    peer[len] = '\0';
    char *fields[9] = {};
    int count = 0;
    char *p = peer;
    // Splitting stops after the ninth field, which is cut at its own tab.
    while (count < 9) {
        fields[count++] = p;
        char *tab = strchr(p, '\t');
        if (!tab)
            break;
        *tab = '\0';
        p = tab + 1;
    }
    if (count >= 5)
        stats->last_handshake = atol(fields[4]);
    if (count >= 9)
        stats->last_receive = atol(fields[8]);
    return 0;
}

// Only --help and -h are recognised, in any position; other arguments are ignored and the daemon
// starts.
int run_wgvpn(int argc, char **argv)
{
    log_open("wgvpn-client");
    log_info("Starting wgvpn-client");
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            print_help(argv[0]);
            return 0;
        }
    }
    return run_daemon();
}
