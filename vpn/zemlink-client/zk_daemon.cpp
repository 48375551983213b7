/*
 * Runs the zemlink-client daemon: a libevent loop that serves "connect", "disconnect", "status"
 * and "killswitch" over a control socket, a five-second status timer, and handlers for SIGTERM,
 * SIGINT and SIGUSR1. "connect" hands a heap request to a detached thread, which redeems an
 * invitation if needed, fetches the ICE configuration, runs a STUN responder and sends CONNECT up
 * to three times, then brings up WireGuard and a UDP echo keepalive. All shared state is the
 * global g, guarded by g.lock; connecting, cancel and building are atomics that waiters poll
 * without it. A keepalive failure tears the tunnel down and sets reconnect_pending, and the timer
 * turns that into a spawned CLI reconnect. The same binary runs only the keepalive when given
 * --udp-echo-daemon.
 */
#include "zk_daemon.h"

#include "qorv/shell_words.h"
#include "vpn_common.h"
#include "vpn_control.h"
#include "vpn_scripts.h"
#include "zk_cloud.h"
#include "zk_pinger.h"
#include "zk_status.h"
#include "zk_support.h"
#include "zk_traversal.h"

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <event2/event.h>
#include <fcntl.h>
#include <json-c/json.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <pthread.h>
#include <regex.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

// Passed to posix_spawn so the reconnect child inherits the daemon's environment.
extern char **environ;

namespace {

// Control socket used unless --socket names another.
const char kDefaultSocket[] = "/tmp/zemlink-client.sock";
// Holds the status file, generated private keys, endpoint.txt and the stand-alone keepalive's pid
// file.
const char kStateDir[] = "/tmp/zemlink-client.d";
// Read on SIGUSR1, then unlinked.
const char kImportFile[] = "/tmp/zemlink-client-daemon-state.json";
// Spawned for an auto-reconnect, with the stored token, secret and site as arguments.
const char kReconnectProgram[] = "/usr/bin/zemlink-client-cli";

// Filled by get_wg_stats on each timer tick; wg_connected means the latest handshake is under 180
// seconds old.
struct wg_stats {
    uint64_t rx_bytes, tx_bytes, rx_packets, tx_packets;
    long last_handshake;
    bool wg_connected;
};

// One per "connect": calloc'd by handle_connect and owned by the connection thread, which zeroes
// and frees it. When is_url is set, token and secret start empty and are filled by
// redeem_invitation.
struct connect_request {
    char token[512];
    char secret[512];
    char url[512];
    char name[128];
    char site[128];
    char ifname[64];
    char key_path[512];
    bool is_url;
};

// Every field except the three atomics is read and written under lock; the atomics are polled
// without it by disconnect and shutdown.
struct daemon_state {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    bool connected;
    // True from handle_connect until connection_thread ends, whatever the outcome.
    std::atomic<bool> connecting;
    // Set by disconnect and shutdown, and cleared by handle_connect before a new thread starts;
    // the attempt checks it between steps.
    std::atomic<bool> cancel;
    // Set when a keepalive gives up; the timer consumes it once nothing is connected and no
    // reconnect is in progress.
    bool reconnect_pending;
    // Blocks a second spawned reconnect until a bring-up succeeds or the keepalive fails again.
    bool reconnect_in_progress;
    // Set by disconnect and cleared by connect; while set, the timer drops a pending reconnect
    // instead of spawning it.
    bool user_disconnect;
    bool killswitch_enabled;
    char ifname[64];
    char client_ip[64];
    char endpoint[128];
    char site[128];
    char token[512];
    char secret[512];
    char client_name[128];
    char wan_device[64], wan_gateway[64];
    wg_stats stats;
    worker_handle *responder;
    worker_handle *pinger;
    char state_dir[1024];
    int udp_port;
    cloud_settings settings;
    // Percentage (1 to 100) applied to the attempt's fixed pauses; 100 unless
    // ZK_TEST_PAUSE_PERCENT says otherwise.
    int pause_percent;
    // The attempt is between its bring-up and its last check: a "disconnect"
    // waits for it, so that no tunnel outlives the answer.
    std::atomic<bool> building;

    struct event_base *base;
    struct event *timer;
    control_server control;
};

// The single daemon instance; as a namespace-scope object its fields start zeroed apart from the
// mutex initializer.
daemon_state g;

// Takes the lock for the read, so callers that do not hold it get a consistent value.
bool killswitch_now()
{
    pthread_mutex_lock(&g.lock);
    bool on = g.killswitch_enabled;
    pthread_mutex_unlock(&g.lock);
    return on;
}

// Each status record carries the kill switch state as of the moment it is written.
void record_status(int code, const char *message, const char *details)
{
    update_connection_status(g.state_dir, code, message, details, killswitch_now());
}

// --- statistics ------------------------------------------------------------

int get_wg_stats(const char *ifname, wg_stats *stats)
{
    // Both pointers must be non-null; on any failure after this point stats is left zeroed, so
    // wg_connected reads false.
    if (!ifname || !stats)
        return -1;
    memset(stats, 0, sizeof *stats);
    // The name is checked before it is placed into a shell command below.
    if (!is_interface_name(ifname))
        return -1;
    stats->rx_bytes = read_interface_counter(ifname, "rx_bytes");
    stats->tx_bytes = read_interface_counter(ifname, "tx_bytes");
    stats->rx_packets = read_interface_counter(ifname, "rx_packets");
    stats->tx_packets = read_interface_counter(ifname, "tx_packets");
    char command[128];
    snprintf(command, sizeof command, "wg show %s latest-handshakes 2>/dev/null", sq(ifname));
    char output[1024];
    // Only the first peer line counts: the number after its first tab is the handshake time. For
    // example "key\t1000" gives 1000, and wg_connected holds only while the current time is below
    // 1180.
    if (capture_command(command, output, sizeof output) == 0) {
        const char *tab = strchr(output, '\t');
        if (tab)
            stats->last_handshake = atol(tab + 1);
    }
    // A zero handshake (none yet, or wg failed) always gives false.
    stats->wg_connected = stats->last_handshake > 0 && time(nullptr) - stats->last_handshake < 180;
    return 0;
}

// --- scripts ---------------------------------------------------------------

// Ends a stand-alone keepalive of an earlier run: by its pid file, else by name.
void stop_standalone_pinger(const char *state_dir)
{
    // The pid file is written by the stand-alone keepalive process in the same state directory.
    char path[1100];
    snprintf(path, sizeof path, "%s/udp-echo-pinger.pid", state_dir);
    long pid = 0;
    FILE *f = fopen(path, "r");
    if (f) {
        if (fscanf(f, "%ld", &pid) != 1)
            pid = 0;
        fclose(f);
    }
    // A missing, unparsable or out-of-range pid falls back to killing by command line, which
    // matches any process started with --udp-echo-daemon.
    if (pid <= 0 || pid > 0x3fffffff) {
        run_command("pkill -f 'zemlink-client --udp-echo-daemon' || true");
        return;
    }
    // SIGTERM first, then 300 ms of grace; kill with signal 0 only probes whether the process
    // still exists before SIGKILL.
    kill(static_cast<pid_t>(pid), SIGTERM);
    usleep(300 * 1000);
    if (kill(static_cast<pid_t>(pid), 0) == 0)
        kill(static_cast<pid_t>(pid), SIGKILL);
    unlink(path);
}

// A stand-alone keepalive tearing down by itself passes stop_pinger false.
void do_disconnect(const char *ifname, const char *state_dir, bool stop_pinger = true)
{
    log_info("=== do_disconnect() for %s ===", ifname);
    if (stop_pinger && state_dir && state_dir[0])
        stop_standalone_pinger(state_dir);
    // endpoint.txt holds the first line written by zk_wg_up; only IPv4 text is passed on to the
    // script, anything else becomes "".
    char endpoint[128] = "";
    if (state_dir && state_dir[0]) {
        char path[1100];
        snprintf(path, sizeof path, "%s/endpoint.txt", state_dir);
        FILE *f = fopen(path, "r");
        if (f) {
            if (!fgets(endpoint, sizeof endpoint, f))
                endpoint[0] = '\0';
            endpoint[strcspn(endpoint, "\r\n")] = '\0';
            fclose(f);
        }
    }
    pthread_mutex_lock(&g.lock);
    // While the kill switch is on and a reconnect is pending, the teardown script is told to keep
    // traffic blocked rather than fall back to the WAN.
    bool blackhole = g.killswitch_enabled && g.reconnect_pending;
    pthread_mutex_unlock(&g.lock);
    if (blackhole)
        log_info("Kill switch enabled - block traffic during auto-reconnect");
    vpn_script script;
    script_init(&script);
    build_do_disconnect_script(ifname, is_ipv4_text(endpoint) ? endpoint : "", state_dir, blackhole, &script);
    int code = 0;
    // Only a failure to start the shell is reported; the script's own exit code is ignored.
    if (script_run(&script, &code) == SCRIPT_NO_SHELL) {
        log_error("popen(/bin/sh) failed during cleanup");
        return;
    }
    log_info("=== do_disconnect() completed ===");
}

// --- the connection attempt ------------------------------------------------

bool cancelled()
{
    return g.cancel.load();
}

// Sleeps up to seconds, ending early once "disconnect" asks the attempt to
// stop. Tests shorten the attempt's fixed pauses with ZK_TEST_PAUSE_PERCENT.
void attempt_sleep(int seconds)
{
    // Example: 2 seconds at pause_percent 50 gives 1000 ms, as 20 sleeps of 50 ms, and a cancel is
    // noticed within 50 ms. At 1 percent, 20 ms still costs one 50 ms sleep.
    long ms = seconds * 1000L * g.pause_percent / 100;
    for (long waited = 0; waited < ms && !cancelled(); waited += 50)
        usleep(50 * 1000);
}

void record_cancelled(const char *log_line)
{
    log_info("%s", log_line);
    record_status(ZK_STATUS_DISCONNECTED, "Connection cancelled", "Connection was cancelled by user");
}

// Order of choice: the request's name, then the hostname unless it is empty or "ZORP", then "ZORP
// " followed by eth0's MAC, then plain "ZORP".
void client_name_for(const connect_request *request, char *out, size_t size)
{
    if (request->name[0]) {
        copy_text(out, size, request->name);
        return;
    }
    char line[128] = "";
    FILE *f = fopen("/proc/sys/kernel/hostname", "r");
    if (f) {
        if (!fgets(line, sizeof line, f))
            line[0] = '\0';
        fclose(f);
    }
    line[strcspn(line, "\r\n")] = '\0';
    if (line[0] && strcmp(line, "ZORP") != 0) {
        copy_text(out, size, line);
        return;
    }
    char mac[64] = "";
    f = fopen("/sys/class/net/eth0/address", "r");
    if (f) {
        if (!fgets(mac, sizeof mac, f))
            mac[0] = '\0';
        fclose(f);
    }
    mac[strcspn(mac, "\r\n")] = '\0';
    if (mac[0])
        snprintf(out, size, "ZORP %s", mac);
    else
        copy_text(out, size, "ZORP");
}

// Scans for the first line beginning "device.anonid=", skips spaces and tabs after the '=', and
// returns 0 only when the value fits out.
int read_device_id(char *out, size_t size)
{
    FILE *f = fopen("/proc/qorvhal/system.info", "r");
    if (!f) {
        log_warn("Failed to open /proc/qorvhal/system.info");
        return -1;
    }
    char line[256];
    bool found = false;
    while (!found && fgets(line, sizeof line, f)) {
        if (strncmp(line, "device.anonid=", 14) != 0)
            continue;
        const char *value = line + 14;
        value += strspn(value, " \t");
        // value points into line, so cutting the line ending here also trims the value.
        line[strcspn(line, "\r\n")] = '\0';
        // found follows copy_text's result, so a value that does not fit keeps the scan going to
        // later lines.
        found = copy_text(out, size, value);
    }
    fclose(f);
    if (!found)
        log_warn("Failed to read device.anonid from /proc/qorvhal/system.info");
    return found ? 0 : -1;
}

// The invitation: the granted token and secret replace the request's.
bool redeem_invitation(const cloud_context *cx, connect_request *request)
{
    // The invitation's secret is the first UUID-shaped run anywhere in the URL.
    char uuid[64];
    if (!extract_uuid_secret(request->url, uuid, sizeof uuid)) {
        log_error("Thread: Failed to extract secret from URL");
        record_status(ZK_CONNECT_FAILED, "Connection failed", "Failed to extract secret from URL");
        return false;
    }
    char derived[128];
    // The salt is shared with the service: 128 upper-case hexadecimal characters.
    bool salt_ok = strlen(g.settings.salt) == 128 && strspn(g.settings.salt, "0123456789ABCDEF") == 128;
    if (!salt_ok)
        log_error("No valid scrypt salt configured (ZK_SCRYPT_SALT)");
    // The salt check comes first; the derivation is not attempted with an invalid salt.
    if (!salt_ok || derive_token_from_secret(uuid, g.settings.salt, derived, sizeof derived) != 0) {
        log_error("Thread: Failed to compute token from secret");
        record_status(ZK_CONNECT_FAILED, "Connection failed", "Failed to compute token from secret");
        return false;
    }
    client_credentials credentials;
    memset(&credentials, 0, sizeof credentials);
    // A missing device id does not stop the request; "unknown-device" is sent instead.
    if (read_device_id(credentials.client_id, sizeof credentials.client_id) != 0)
        copy_text(credentials.client_id, sizeof credentials.client_id, "unknown-device");
    copy_text(credentials.client_name, sizeof credentials.client_name,
              request->name[0] ? request->name : "zemlink-client");
    // The derived token and the UUID are exchanged for a granted token and secret, which are
    // written straight into credentials.
    if (request_access(cx, derived, uuid, credentials.client_id, credentials.client_name, credentials.token,
                       credentials.secret) != 0) {
        log_error("Failed to request access");
        record_status(ZK_ACCESS_FAILED, "Failed to request access", "Access request was denied or timed out");
        return false;
    }
    // The granted pair is saved to the state directory before request takes it, so it outlives
    // this attempt.
    credentials.saved_at = static_cast<long>(time(nullptr));
    credentials.version = 1;
    save_client_credentials(g.state_dir, &credentials);
    copy_text(request->token, sizeof request->token, credentials.token);
    copy_text(request->secret, sizeof request->secret, credentials.secret);
    // The stack copy of the granted secret is wiped once copied.
    memset(&credentials, 0, sizeof credentials);
    return true;
}

// zemlink-client's bring-up: statuses 11, 12 or 13 and the endpoint file.
int zk_wg_up(const char *ifname, const char *client_ip, const char *key_path, const connect_response *r,
             const char *wan_device, const char *wan_gateway)
{
    char message[160];
    snprintf(message, sizeof message, "Bringing up WireGuard interface %s", ifname);
    log_info("%s", message);
    record_status(ZK_BRINGING_UP_WIREGUARD, message, "");
    char address[80];
    snprintf(address, sizeof address, strchr(client_ip, '/') ? "%s" : "%s/32", client_ip);
    char host[128];
    int port = 0;
    // The endpoint must split into host and port before any script runs; the failure is recorded
    // as a WireGuard failure.
    if (parse_host_port(r->endpoint, host, sizeof host, &port) != 0) {
        log_error("wg_up: invalid endpoint '%s'", r->endpoint);
        record_status(ZK_WIREGUARD_FAILED, "WireGuard bring-up failed", "Invalid endpoint");
        return -1;
    }
    bool killswitch = killswitch_now();
    wg_up_params p;
    memset(&p, 0, sizeof p);
    p.flavour = VPN_ZEMLINK;
    p.ifname = ifname;
    p.address = address;
    p.private_key_file = key_path;
    p.peer_public_key = r->wg_pub_key;
    p.endpoint = r->endpoint;
    // Two /1 halves per family cover every address while staying more specific than an existing
    // default route, which is left in place.
    p.allowed_ips = "0.0.0.0/1,128.0.0.0/1,::/1,8000::/1";
    p.keepalive = 5;
    p.forced_handshake = -1;
    // WireGuard listens on the same UDP port the STUN responder used, so the address the service
    // learned for it stays valid.
    p.listen_port = g.udp_port;
    // IPv6 is configured only when the response carried a tunnel address.
    p.ipv6_address = r->tunnel_addr[0] ? r->tunnel_addr : nullptr;
    p.ipv6_mask = r->tunnel_mask;
    p.dns = r->dns_addrs;
    p.dns_count = r->dns_count;
    p.state_dir = g.state_dir;
    p.killswitch = killswitch;
    p.wan_device = wan_device;
    p.wan_gateway = wan_gateway;
    if (killswitch)
        log_info("Kill switch enabled - no WAN fallback");
    else
        log_info("Kill switch disabled - traffic will use WAN when VPN is down");
    char details[128];
    if (run_wg_up_script(&p, details, sizeof details) != 0) {
        record_status(ZK_WIREGUARD_FAILED, "WireGuard bring-up failed", details);
        return -1;
    }
    char endpoint_host[64];
    // Only an IPv4 endpoint host is saved; do_disconnect reads it back to undo the host route.
    endpoint_ipv4_host(r->endpoint, endpoint_host, sizeof endpoint_host);
    if (endpoint_host[0] && save_endpoint_file(g.state_dir, endpoint_host) != 0)
        log_warn("Failed to write %s/endpoint.txt", g.state_dir);
    snprintf(message, sizeof message, "WireGuard interface %s is up", ifname);
    log_info("%s", message);
    record_status(ZK_WIREGUARD_UP, message, "");
    return 0;
}

// --- the keepalive's hooks into the daemon ---------------------------------

void pinger_failed(void *, const char *ifname, const char *state_dir)
{
    // reconnect_pending is set before the teardown, so do_disconnect sees it and keeps the kill
    // switch blocking during the reconnect.
    pthread_mutex_lock(&g.lock);
    g.reconnect_pending = true;
    g.reconnect_in_progress = false;
    pthread_mutex_unlock(&g.lock);
    // Empty names mean nothing was brought up for this keepalive, so there is nothing to tear
    // down.
    if (ifname[0] && state_dir[0]) {
        do_disconnect(ifname, state_dir);
        log_info("UDP echo: Network cleanup complete");
    }
    // The handle stays: whoever next replaces or stops the keepalive joins
    // the ended thread.
    pthread_mutex_lock(&g.lock);
    g.connected = false;
    g.ifname[0] = g.client_ip[0] = g.endpoint[0] = '\0';
    memset(&g.stats, 0, sizeof g.stats);
    pthread_mutex_unlock(&g.lock);
    record_status(ZK_STATUS_DISCONNECTED, "Connection lost, reconnecting",
                  "UDP echo: too many timeouts, reconnect requested");
    log_info("UDP echo: Cleanup complete, reconnect_pending set to true");
}

// Writes at most 128, 64 and 64 bytes, so the keepalive's buffers must hold at least that much.
void pinger_route_state(void *, char *endpoint, char *wan_device, char *wan_gateway)
{
    pthread_mutex_lock(&g.lock);
    copy_text(endpoint, 128, g.endpoint);
    copy_text(wan_device, 64, g.wan_device);
    copy_text(wan_gateway, 64, g.wan_gateway);
    pthread_mutex_unlock(&g.lock);
}

// The keepalive reports a changed WAN pair here; later route-state reads and teardowns use it.
void pinger_set_wan(void *, const char *wan_device, const char *wan_gateway)
{
    pthread_mutex_lock(&g.lock);
    copy_text(g.wan_device, sizeof g.wan_device, wan_device);
    copy_text(g.wan_gateway, sizeof g.wan_gateway, wan_gateway);
    pthread_mutex_unlock(&g.lock);
}

// Builds the keepalive's arguments from the CONNECT response, with the three daemon hooks
// attached; returns null when the thread could not start.
worker_handle *start_daemon_pinger(const char *secret, const connect_response *r, const char *ifname)
{
    pinger_args args;
    memset(&args, 0, sizeof args);
    copy_text(args.secret, sizeof args.secret, secret);
    copy_text(args.server_addr, sizeof args.server_addr, r->udp_echo_addr);
    args.server_port = r->udp_echo_port;
    copy_text(args.source_v6, sizeof args.source_v6, r->tunnel_addr);
    copy_text(args.state_dir, sizeof args.state_dir, g.state_dir);
    copy_text(args.ifname, sizeof args.ifname, ifname);
    args.pause_percent = g.pause_percent;
    args.hooks.on_failure = pinger_failed;
    args.hooks.get_route_state = pinger_route_state;
    args.hooks.set_wan = pinger_set_wan;
    worker_handle *handle = start_udp_echo_pinger(&args);
    // The secret copy in args is wiped once the start call has returned.
    memset(args.secret, 0, sizeof args.secret);
    return handle;
}

// Steps after a qualified CONNECT: tunnel, WAN pair, keepalive, CONNECTED.
void bring_up_tunnel(const connect_request *request, const char *client_ip, const connect_response *r)
{
    log_info("Thread: Client IP: %s, Endpoint: %s", client_ip, r->endpoint);
    char wan_device[64] = "", wan_gateway[64] = "";
    // The WAN pair is captured before the tunnel changes the routing table.
    if (get_default_wan(wan_device, sizeof wan_device, wan_gateway, sizeof wan_gateway) == 0)
        log_info("Current default WAN: %s via %s", wan_device, wan_gateway[0] ? wan_gateway : "(none)");
    if (zk_wg_up(request->ifname, client_ip, request->key_path, r, wan_device, wan_gateway) != 0) {
        log_error("Thread: Failed to bring up WireGuard interface");
        record_status(ZK_WIREGUARD_FAILED, "Failed to bring up WireGuard interface",
                      "Failed to configure WireGuard tunnel");
        return;
    }
    // A cancel that arrived during the bring-up script undoes the tunnel at once.
    if (cancelled()) {
        log_info("Thread: Connection cancelled by user after WireGuard setup - tearing down");
        do_disconnect(request->ifname, g.state_dir);
        record_status(ZK_STATUS_DISCONNECTED, "Connection cancelled", "Connection was cancelled by user");
        return;
    }
    pthread_mutex_lock(&g.lock);
    // The keepalive follows the WAN from here on.
    copy_text(g.endpoint, sizeof g.endpoint, r->endpoint);
    copy_text(g.wan_device, sizeof g.wan_device, wan_device);
    copy_text(g.wan_gateway, sizeof g.wan_gateway, wan_gateway);
    pthread_mutex_unlock(&g.lock);
    // A response without an echo port leaves the tunnel without a keepalive, so no failure hook
    // can ever trigger a reconnect for it.
    worker_handle *pinger = nullptr;
    if (r->udp_echo_port > 0) {
        pinger = start_daemon_pinger(request->secret, r, request->ifname);
        if (!pinger)
            log_error("Thread: Failed to start UDP echo pinger");
    } else {
        log_info("Thread: No UDP echo server configured, skipping");
    }
    pthread_mutex_lock(&g.lock);
    // The last check, under the lock "disconnect" reads the outcome with.
    bool cancel = g.cancel.load();
    // Any earlier keepalive handle is taken out in both branches and joined after the unlock.
    worker_handle *old_pinger = g.pinger;
    g.pinger = nullptr;
    if (!cancel) {
        g.connected = true;
        g.pinger = pinger;
        g.reconnect_pending = false;
        g.reconnect_in_progress = false;
        copy_text(g.client_ip, sizeof g.client_ip, client_ip);
        copy_text(g.ifname, sizeof g.ifname, request->ifname);
    } else {
        // A cancelled attempt clears the endpoint it stored above, so no route state points at a
        // tunnel being torn down.
        g.endpoint[0] = '\0';
    }
    char site[128];
    copy_text(site, sizeof site, g.site);
    pthread_mutex_unlock(&g.lock);
    // A keepalive that ended on an earlier failure is joined here.
    stop_worker(old_pinger);
    if (cancel) {
        // The new keepalive is stopped before the teardown it would otherwise race with.
        stop_worker(pinger);
        log_info("Thread: Connection cancelled by user after WireGuard setup - tearing down");
        do_disconnect(request->ifname, g.state_dir);
        record_status(ZK_STATUS_DISCONNECTED, "Connection cancelled", "Connection was cancelled by user");
        return;
    }
    if (r->udp_echo_addr[0])
        log_info("Thread: Server tunnel address: %s (use this for SSH)", r->udp_echo_addr);
    // Counters start at zero; the timer refreshes them every five seconds.
    update_connection_status_connected(g.state_dir, r->endpoint, client_ip, site, 0, 0,
                                       "Zemlink connection established successfully", killswitch_now());
}

void run_attempt(connect_request *request)
{
    // The context carries the cancel flag, so the service polls stop as soon as disconnect sets
    // it.
    cloud_context cx = {&g.settings, g.state_dir, killswitch_now(), &g.cancel};
    if (request->is_url && !redeem_invitation(&cx, request))
        return;

    char client_name[128];
    client_name_for(request, client_name, sizeof client_name);
    // Token, secret, name and site are stored for handle_killswitch and for a later
    // auto-reconnect.
    pthread_mutex_lock(&g.lock);
    copy_text(g.token, sizeof g.token, request->token);
    copy_text(g.secret, sizeof g.secret, request->secret);
    copy_text(g.client_name, sizeof g.client_name, client_name);
    copy_text(g.site, sizeof g.site, request->site);
    copy_text(g.ifname, sizeof g.ifname, request->ifname);
    pthread_mutex_unlock(&g.lock);

    // The large response lives in thread-local storage rather than the thread's stack frame; each
    // connection thread has its own.
    static thread_local connect_response response;
    char client_ip[64] = "";
    bool established = false;
    // Each of the three tries runs ICE configuration, then the STUN responder, a 2 second pause
    // and CONNECT. Failures pause 2 or 3 seconds before the next try, and none after the third.
    for (int attempt = 1; attempt <= 3 && !established; ++attempt) {
        if (cancelled()) {
            record_cancelled("Thread: Connection cancelled by user (before attempt)");
            return;
        }
        // The kill switch may be toggled between tries, so each try reads it afresh.
        cx.killswitch = killswitch_now();
        if (get_ice_configuration(&cx, request->token, request->secret) != 0) {
            log_error("Thread: Failed to get ICE configuration on attempt %d", attempt);
            if (attempt == 3) {
                record_status(ZK_ICE_CONFIG_FAILED, "Failed to get ICE configuration",
                              "Failed to get ICE configuration after all retries");
                return;
            }
            attempt_sleep(2);
            continue;
        }
        if (cancelled()) {
            record_cancelled("Connection cancelled by user");
            return;
        }
        worker_handle *responder = start_peer_stun_responder(g.udp_port, current_stun_url(), 30, request->secret);
        if (!responder) {
            log_error("Thread: Failed to start STUN responder on attempt %d", attempt);
            if (attempt == 3) {
                record_status(ZK_CONNECT_FAILED, "Failed to start STUN responder",
                              "Failed to start STUN responder after all retries");
                return;
            }
            attempt_sleep(2);
            continue;
        }
        // The responder learns the reflexive address meanwhile.
        attempt_sleep(2);
        if (cancelled()) {
            stop_worker(responder);
            record_cancelled("Thread: Connection cancelled by user (before CONNECT)");
            return;
        }
        int result = send_connect(&cx, request->token, request->secret, client_name, request->key_path, g.udp_port,
                                  client_ip, sizeof client_ip, &response);
        // WireGuard binds the port next: the responder's socket must be gone.
        stop_worker(responder);
        // Both 1 (no qualified endpoint) and -1 (failure) lead to another try.
        if (result == 0) {
            log_info("Thread: Connection established successfully on attempt %d", attempt);
            established = true;
            break;
        }
        log_error("Thread: CONNECT failed on attempt %d/%d (result %d)", attempt, 3, result);
        if (attempt < 3)
            attempt_sleep(3);
    }
    if (cancelled()) {
        record_cancelled("Thread: Connection cancelled by user before WireGuard setup");
        return;
    }
    if (!established) {
        log_error("Thread: CONNECT failed after %d attempts", 3);
        record_status(ZK_CONNECT_FAILED, "Connection failed",
                      "CONNECT failed after all retries (no MI+DATA endpoint)");
        return;
    }
    // building tells disconnect to keep waiting past its usual 5 seconds until the final cancel
    // check in bring_up_tunnel has run.
    g.building.store(true);
    bring_up_tunnel(request, client_ip, &response);
    g.building.store(false);
}

void *connection_thread(void *arg)
{
    auto *request = static_cast<connect_request *>(arg);
    run_attempt(request);
    // Cleared under the lock, so handle_connect and handle_status never see a half-finished state
    // change.
    pthread_mutex_lock(&g.lock);
    g.connecting.store(false);
    pthread_mutex_unlock(&g.lock);
    log_debug("Thread: connection attempt ended");
    // The request still holds the token and secret; they are wiped before the memory is freed.
    memset(request, 0, sizeof *request);
    free(request);
    return nullptr;
}

// --- control commands ------------------------------------------------------

json_object *handle_connect(json_object *request)
{
    // Rejects a new request while a tunnel exists or another attempt runs.
    pthread_mutex_lock(&g.lock);
    bool connected = g.connected;
    bool connecting = g.connecting.load();
    pthread_mutex_unlock(&g.lock);
    if (connected) {
        log_warn("Handler: Already connected, rejecting new connection request");
        return reply_error(false, "Already connected. Disconnect first.");
    }
    if (connecting) {
        log_warn("Handler: Connection already in progress, rejecting new request");
        return reply_error(false, "Connection already in progress");
    }
    json_object *v = nullptr;
    // When both are given, the URL wins and any token or secret is ignored.
    bool has_url = json_object_object_get_ex(request, "url", &v) && json_object_is_type(v, json_type_string);
    bool has_token = json_object_object_get_ex(request, "token", &v) && json_object_is_type(v, json_type_string);
    if (!has_url && !has_token) {
        log_error("Handler: Neither URL nor token provided");
        return reply_error(false, "Either 'url' or 'token' is required");
    }
    auto *req = static_cast<connect_request *>(calloc(1, sizeof(connect_request)));
    if (!req)
        return reply_error(false, "Memory allocation failed");
    if (has_url) {
        request_string(request, "url", req->url, sizeof req->url);
        req->is_url = true;
    } else {
        request_string(request, "token", req->token, sizeof req->token);
        request_string(request, "secret", req->secret, sizeof req->secret);
    }
    request_string(request, "name", req->name, sizeof req->name);
    request_string(request, "site", req->site, sizeof req->site);
    // The interface name is always wg0.
    copy_text(req->ifname, sizeof req->ifname, "wg0");

    // Keys are never reused: the first free "wg-privN.key".
    bool made = false;
    bool dir_ok = prepare_state_dir(g.state_dir) == 0;
    // Takes the first free name among wg-priv1 to wg-priv1000: with 1 and 2 present, wg-priv3.key
    // is generated. lstat counts a dangling link as taken.
    for (int n = 1; n <= 1000 && dir_ok; ++n) {
        char path[1100];
        snprintf(path, sizeof path, "%s/wg-priv%d.key", g.state_dir, n);
        // A path too long for key_path ends the search, which is then a failure.
        if (!copy_text(req->key_path, sizeof req->key_path, path))
            break;
        struct stat st;
        if (lstat(req->key_path, &st) == 0)
            continue;
        made = generate_private_key(req->key_path) == 0;
        if (made)
            log_info("Generated new WireGuard private key: %s", req->key_path);
        break;
    }
    if (!made) {
        log_error("Handler: Failed to generate WireGuard private key");
        free(req);
        return reply_error(false, "Failed to generate WireGuard private key");
    }
    cleanup_old_keys(g.state_dir);

    // cancel is reset only now, after every early return, so a rejected request never clears
    // another attempt's cancel.
    pthread_mutex_lock(&g.lock);
    g.connecting.store(true);
    g.cancel.store(false);
    g.user_disconnect = false;
    pthread_mutex_unlock(&g.lock);
    record_status(ZK_STATUS_CONNECTING, "Connecting...", "Connection process started");

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // Detached: nothing joins the thread, which frees req itself.
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, 2 * 1024 * 1024);
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, connection_thread, req);
    pthread_attr_destroy(&attr);
    // On a failed start the thread never owns req, so it is freed here and connecting is undone.
    if (rc != 0) {
        log_error("Handler: Failed to create connection thread");
        pthread_mutex_lock(&g.lock);
        g.connecting.store(false);
        pthread_mutex_unlock(&g.lock);
        free(req);
        return reply_error(false, "Failed to create connection thread");
    }
    return reply_message(true, "Connection started in background. Use 'status' to check progress.");
}

// Clears what a tunnel leaves in the state; the caller holds the lock.
void forget_tunnel_locked()
{
    // Site, token and secret are kept, so callers that also end the session clear them separately.
    g.connected = false;
    g.ifname[0] = g.client_ip[0] = g.endpoint[0] = '\0';
    memset(&g.stats, 0, sizeof g.stats);
}

json_object *handle_disconnect()
{
    // Clearing reconnect_pending and setting user_disconnect first stops the timer from spawning a
    // reconnect while the teardown runs.
    pthread_mutex_lock(&g.lock);
    bool connecting = g.connecting.load();
    bool connected = g.connected;
    g.reconnect_pending = false;
    g.user_disconnect = true;
    bool have_token = g.token[0] != '\0';
    pthread_mutex_unlock(&g.lock);

    // Waits up to 50 polls of 100 ms (5 seconds) for the thread, then up to 300 more (30 seconds)
    // while a bring-up is between its script and its last check.
    if (connecting) {
        log_info("Handler: Detected in-progress connection, initiating cancellation");
        g.cancel.store(true);
        int polls = 0;
        while (g.connecting.load() && polls++ < 50)
            usleep(100 * 1000);
        // A bring-up under way ends at its last check, which sees the cancel.
        for (int i = 0; g.building.load() && g.connecting.load() && i < 300; ++i)
            usleep(100 * 1000);
        if (g.connecting.load())
            log_warn("Handler: Connection thread did not exit within 5 seconds");
        else
            log_info("Handler: Connection cancelled successfully");
        pthread_mutex_lock(&g.lock);
        // The attempt may have finished its tunnel just before the cancel.
        bool finished_connected = g.connected;
        g.reconnect_pending = false;
        pthread_mutex_unlock(&g.lock);
        if (!finished_connected)
            return reply_message(true, "Connection cancelled");
        // The tunnel that finished just before the cancel is torn down by the branch below.
        connected = true;
    }
    if (connected) {
        pthread_mutex_lock(&g.lock);
        // The handles are taken under the lock but stopped outside it, since a keepalive inside a
        // hook may be waiting for g.lock.
        worker_handle *pinger = g.pinger;
        worker_handle *responder = g.responder;
        g.pinger = g.responder = nullptr;
        char ifname[64];
        copy_text(ifname, sizeof ifname, g.ifname);
        pthread_mutex_unlock(&g.lock);
        stop_worker(pinger);
        stop_worker(responder);
        pthread_mutex_lock(&g.lock);
        // A keepalive that gave up while being stopped asked for a reconnect.
        g.reconnect_pending = false;
        pthread_mutex_unlock(&g.lock);
        if (ifname[0]) {
            log_info("Daemon disconnect: calling do_disconnect() for full cleanup");
            do_disconnect(ifname, g.state_dir);
        }
        pthread_mutex_lock(&g.lock);
        forget_tunnel_locked();
        // Clearing the credentials leaves nothing for the timer or start_reconnect to reconnect
        // with.
        g.site[0] = g.token[0] = g.secret[0] = '\0';
        pthread_mutex_unlock(&g.lock);
        record_status(ZK_STATUS_DISCONNECTED, "Disconnected successfully", "");
    } else if (have_token) {
        log_info("Handler: Not connected but had reconnect pending, clearing credentials and setting DISCONNECTED "
                 "status");
        pthread_mutex_lock(&g.lock);
        g.site[0] = g.token[0] = g.secret[0] = '\0';
        worker_handle *ended = g.pinger;
        g.pinger = nullptr;
        bool killswitch = g.killswitch_enabled;
        pthread_mutex_unlock(&g.lock);
        stop_worker(ended);
        // The keepalive's teardown left the kill switch's blackhole for the
        // reconnect the user has just called off: remove it with the rest.
        if (killswitch)
            do_disconnect("wg0", g.state_dir);
        record_status(ZK_STATUS_DISCONNECTED, "Disconnected by user", "User cancelled reconnection");
    }
    return reply_message(true, "Disconnected successfully");
}

json_object *handle_status()
{
    char internet[32];
    get_internet_state(internet, sizeof internet);
    struct stat st;
    // The presence of wg0 overrides the flag: a wg0 brought up from outside is adopted as
    // connected, and a vanished one marks the daemon disconnected.
    bool link_present = stat("/sys/class/net/wg0/operstate", &st) == 0;
    pthread_mutex_lock(&g.lock);
    if (link_present && !g.connected) {
        g.connected = true;
        copy_text(g.ifname, sizeof g.ifname, "wg0");
    } else if (!link_present && g.connected) {
        g.connected = false;
    }
    json_object *reply = json_object_new_object();
    json_object_object_add(reply, "success", json_object_new_boolean(true));
    json_object_object_add(reply, "connected", json_object_new_boolean(g.connected));
    json_object_object_add(reply, "connecting", json_object_new_boolean(g.connecting.load()));
    json_object_object_add(reply, "killswitch_enabled", json_object_new_boolean(g.killswitch_enabled));
    json_object_object_add(reply, "internet_state", json_object_new_string(internet));
    // Interface, endpoint and stats are reported only when connected; stats are the values from
    // the last timer tick.
    if (g.connected) {
        json_object_object_add(reply, "ifname", json_object_new_string(g.ifname));
        json_object_object_add(reply, "endpoint", json_object_new_string(g.endpoint));
        json_object *stats = stats_object(g.stats.rx_bytes, g.stats.tx_bytes, g.stats.rx_packets, g.stats.tx_packets,
                                          g.stats.last_handshake);
        json_object_object_add(stats, "wg_connected", json_object_new_boolean(g.stats.wg_connected));
        json_object_object_add(reply, "stats", stats);
    }
    pthread_mutex_unlock(&g.lock);
    return reply;
}

json_object *handle_killswitch(json_object *request)
{
    bool changed = false;
    pthread_mutex_lock(&g.lock);
    // The flag is read and changed under the lock, together with the snapshot taken for the work
    // below.
    json_object *reply = control_killswitch(request, &g.killswitch_enabled, &changed);
    bool enabled = g.killswitch_enabled;
    bool connected = g.connected;
    char token[512];
    copy_text(token, sizeof token, g.token);
    pthread_mutex_unlock(&g.lock);
    if (!changed)
        return reply;
    // The firewall rule is touched only while a tunnel exists; otherwise the new value takes
    // effect at the next bring-up.
    if (connected)
        apply_killswitch_rule(enabled);
    client_credentials credentials;
    // The choice is also saved into the stored credentials matching the current token, when such a
    // record loads.
    if (token[0] && load_client_credentials(g.state_dir, token, &credentials) == 0) {
        credentials.killswitch_enabled = enabled;
        save_client_credentials(g.state_dir, &credentials);
    }
    return reply;
}

// An unknown command returns null, leaving the reply to the control server.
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

// --- timer and signals -----------------------------------------------------

void start_reconnect()
{
    // Copies are taken under the lock; the log line masks the token and secret.
    char token[512], secret[512], site[128];
    pthread_mutex_lock(&g.lock);
    copy_text(token, sizeof token, g.token);
    copy_text(secret, sizeof secret, g.secret);
    copy_text(site, sizeof site, g.site);
    pthread_mutex_unlock(&g.lock);
    log_info("Reconnect command: %s connect '***' '***' '%s'", kReconnectProgram, site);
    if (spawn_reconnect(kReconnectProgram, token, secret, site) < 0)
        log_error("Failed to exec zemlink-client-cli: %s", strerror(errno));
    memset(secret, 0, sizeof secret);
}

void on_status_timer(evutil_socket_t, short, void *)
{
    // The timer is re-armed first, so every early return below still keeps it running every five
    // seconds.
    struct timeval five = {5, 0};
    evtimer_add(g.timer, &five);

    pthread_mutex_lock(&g.lock);
    // A reconnect fires only when one is pending, nothing is connected and no spawned reconnect is
    // still in progress.
    bool reconnect = g.reconnect_pending && !g.connected && !g.reconnect_in_progress;
    bool user_disconnect = g.user_disconnect;
    if (reconnect) {
        g.reconnect_pending = false;
        // reconnect_in_progress stays set until a bring-up succeeds or the keepalive fails again;
        // a user disconnect just consumes the pending flag.
        g.reconnect_in_progress = !user_disconnect;
    }
    pthread_mutex_unlock(&g.lock);
    if (reconnect && user_disconnect) {
        log_info("Timer: Auto-reconnect cancelled - user requested disconnect");
        return;
    }
    if (reconnect) {
        log_info("Timer: Attempting auto-reconnect after UDP echo timeout...");
        start_reconnect();
    }

    pthread_mutex_lock(&g.lock);
    bool connected = g.connected;
    char ifname[64];
    copy_text(ifname, sizeof ifname, g.ifname);
    pthread_mutex_unlock(&g.lock);
    // Without a tunnel there are no statistics to collect.
    if (!connected || !ifname[0])
        return;
    wg_stats stats;
    if (get_wg_stats(ifname, &stats) != 0)
        return;
    log_debug("WG Stats: RX=%" PRIu64 " TX=%" PRIu64 " handshake=%ld connected=%d", stats.rx_bytes, stats.tx_bytes,
              stats.last_handshake, stats.wg_connected ? 1 : 0);
    // Under the lock: a keepalive giving up meanwhile records its status after this.
    pthread_mutex_lock(&g.lock);
    // connected is checked again because the keepalive may have failed while the stats were being
    // read without the lock.
    if (g.connected) {
        g.stats = stats;
        update_connection_status_connected(g.state_dir, g.endpoint, g.client_ip, g.site, stats.tx_bytes,
                                           stats.rx_bytes, "Zemlink connection active", g.killswitch_enabled);
    }
    pthread_mutex_unlock(&g.lock);
}

// The management software's hand-over file: only a regular file of root's
// (never through a link) is read, and only a valid interface name is taken.
void import_daemon_state(evutil_socket_t, short, void *)
{
    // O_NOFOLLOW makes a symbolic link fail with ELOOP, and O_NONBLOCK keeps a FIFO from blocking
    // the event loop.
    int fd = open(kImportFile, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ELOOP)
            log_warn("SIGUSR1: %s is a link, ignored", kImportFile);
        return;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0) {
        log_warn("SIGUSR1: %s is not a regular file of root's, ignored", kImportFile);
        close(fd);
        return;
    }
    char line[512];
    // A single read of at most 511 bytes; the file is removed whatever it contains, once it has
    // passed the checks.
    ssize_t n = read(fd, line, sizeof line - 1);
    close(fd);
    unlink(kImportFile);
    line[n > 0 ? n : 0] = '\0';
    // Only the first line is parsed as JSON.
    line[strcspn(line, "\n")] = '\0';
    json_object *root = json_tokener_parse(line);
    if (root && json_object_is_type(root, json_type_object)) {
        json_object *connected = nullptr, *ifname = nullptr;
        bool has_connected = json_object_object_get_ex(root, "connected", &connected) &&
                             json_object_is_type(connected, json_type_boolean);
        bool has_ifname = json_object_object_get_ex(root, "ifname", &ifname) &&
                          json_object_is_type(ifname, json_type_string);
        // An invalid interface name discards the connected flag as well, so the state never claims
        // a tunnel under a rejected name.
        if (has_ifname && !is_interface_name(json_object_get_string(ifname))) {
            log_warn("SIGUSR1: invalid interface name ignored");
            has_ifname = has_connected = false;
        }
        pthread_mutex_lock(&g.lock);
        if (has_connected)
            g.connected = json_object_get_boolean(connected);
        if (has_ifname)
            copy_text(g.ifname, sizeof g.ifname, json_object_get_string(ifname));
        pthread_mutex_unlock(&g.lock);
        log_info("SIGUSR1: daemon state imported");
    }
    json_object_put(root);
    pthread_mutex_lock(&g.lock);
    bool connected = g.connected;
    pthread_mutex_unlock(&g.lock);
    // Runs a status tick at once; the tick re-arms the timer, moving its next run to five seconds
    // from now.
    if (connected)
        on_status_timer(-1, 0, nullptr);
}

void on_shutdown_signal(evutil_socket_t, short, void *)
{
    log_info("Received shutdown signal, stopping daemon...");
    // Only stops the loop; run_daemon does the teardown after event_base_dispatch returns.
    event_base_loopbreak(g.base);
}

int run_daemon(const char *socket_path)
{
    g.udp_port = daemon_udp_port(getenv("ZK_BIND_PORT"));
    log_info("Using UDP port %d", g.udp_port);
    load_cloud_settings(&g.settings);
    g.pause_percent = 100;
    const char *pause = getenv("ZK_TEST_PAUSE_PERCENT");
    // Only 1 to 100 is accepted; "25" shortens a 2 second pause to 500 ms, and anything else keeps
    // 100.
    if (pause && atoi(pause) >= 1 && atoi(pause) <= 100)
        g.pause_percent = atoi(pause);
    // The traversal code gets the same scaling as the attempt's pauses.
    traversal_set_time_percent(g.pause_percent);
    // Set before control_open so the server starts with no descriptor.
    g.control.fd = -1;
    copy_text(g.state_dir, sizeof g.state_dir, kStateDir);
    // Startup failures return 255 before any event is created.
    if (prepare_state_dir(g.state_dir) != 0)
        return 255;
    if (cloud_init() != 0) {
        log_error("Failed to initialize the HTTPS client");
        return 255;
    }

    g.base = new_event_base();
    if (!g.base)
        return 255;
    if (control_open(&g.control, g.base, socket_path, dispatch, nullptr) != 0) {
        event_base_free(g.base);
        return 255;
    }
    g.timer = evtimer_new(g.base, on_status_timer, nullptr);
    struct event *term = evsignal_new(g.base, SIGTERM, on_shutdown_signal, nullptr);
    struct event *intr = evsignal_new(g.base, SIGINT, on_shutdown_signal, nullptr);
    struct event *usr1 = evsignal_new(g.base, SIGUSR1, import_daemon_state, nullptr);
    struct timeval five = {5, 0};
    evtimer_add(g.timer, &five);
    event_add(term, nullptr);
    event_add(intr, nullptr);
    event_add(usr1, nullptr);
    // SIGPIPE is ignored so writes to a closed peer return an error instead of ending the daemon;
    // ignoring SIGCHLD makes the kernel reap spawned reconnect children.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGCHLD, SIG_IGN);

    log_info("Daemon started, listening on %s", socket_path);
    event_base_dispatch(g.base);

    // An attempt still running is told to stop and given its usual time.
    if (g.connecting.load()) {
        g.cancel.store(true);
        for (int i = 0; i < 50 && g.connecting.load(); ++i)
            usleep(100 * 1000);
    }
    pthread_mutex_lock(&g.lock);
    bool connected = g.connected;
    worker_handle *pinger = g.pinger;
    g.pinger = nullptr;
    char ifname[64];
    copy_text(ifname, sizeof ifname, g.ifname);
    pthread_mutex_unlock(&g.lock);
    stop_worker(pinger);
    // The tunnel is torn down only when the daemon believes one is up, falling back to wg0 when no
    // interface name is stored.
    if (connected) {
        do_disconnect(ifname[0] ? ifname : "wg0", g.state_dir);
        record_status(ZK_STATUS_DISCONNECTED, "Daemon shutting down", "Zemlink daemon stopped");
    }
    event_free(g.timer);
    event_free(term);
    event_free(intr);
    event_free(usr1);
    control_close(&g.control);
    event_base_free(g.base);
    // An attempt that outlived the wait above still holds the HTTPS client.
    if (!g.connecting.load())
        cloud_cleanup();
    log_info("Daemon stopped");
    return 0;
}

// Copies the value following argv[i] when there is one; otherwise out keeps its zeroed content.
void copy_option(int argc, char **argv, int i, char *out, size_t size)
{
    if (i + 1 < argc)
        copy_text(out, size, argv[i + 1]);
}

} // namespace

// Returns the child's pid, or -1 with errno set to the spawn error.
int spawn_reconnect(const char *program, const char *token, const char *secret, const char *site)
{
    posix_spawnattr_t attr;
    if (posix_spawnattr_init(&attr) != 0)
        return -1;
    // The child starts with the signal actions a program expects, not our ignored ones.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGCHLD);
    sigaddset(&defaults, SIGPIPE);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    // argv[0] is the fixed name; token, secret and site follow "connect" as plain arguments, with
    // a null site passed as "".
    char *argv[] = {const_cast<char *>("zemlink-client-cli"), const_cast<char *>("connect"),
                    const_cast<char *>(token), const_cast<char *>(secret), const_cast<char *>(site ? site : ""),
                    nullptr};
    pid_t pid = -1;
    int rc = posix_spawn(&pid, program, nullptr, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    return pid;
}

// Copies the first 8-4-4-4-12 hexadecimal run found anywhere in url; size must exceed its 36
// characters.
bool extract_uuid_secret(const char *url, char *uuid, size_t size)
{
    regex_t re;
    if (regcomp(&re,
                "[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}",
                REG_EXTENDED) != 0)
        return false;
    regmatch_t m;
    bool found = regexec(&re, url, 1, &m, 0) == 0;
    regfree(&re);
    // The terminator also needs room, so size must be at least 37.
    if (!found || static_cast<size_t>(m.rm_eo - m.rm_so) >= size) {
        log_error("Invitation URL does not contain a UUID secret");
        return false;
    }
    memcpy(uuid, url + m.rm_so, static_cast<size_t>(m.rm_eo - m.rm_so));
    uuid[m.rm_eo - m.rm_so] = '\0';
    return true;
}

// scrypt with N 16384, r 8 and p 1 turns uuid and salt into a 64-byte key; that key is SHA-512
// hashed and base64 encoded, with padding removed and '+' and '/' replaced by '-' and '_'.
int derive_token_from_secret(const char *uuid, const char *salt, char *out, size_t size)
{
    unsigned char key[64];
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_SCRYPT, nullptr);
    const char *failure = nullptr;
    size_t key_len = sizeof key;
    // The chain stops at the first failing step, and its message is the one logged.
    if (!ctx)
        failure = "Failed to initialize scrypt context";
    else if (EVP_PKEY_derive_init(ctx) <= 0)
        failure = "Failed to initialize scrypt derivation";
    else if (EVP_PKEY_CTX_set1_pbe_pass(ctx, uuid, static_cast<int>(strlen(uuid))) <= 0)
        failure = "Failed to set scrypt password";
    else if (EVP_PKEY_CTX_set1_scrypt_salt(ctx, reinterpret_cast<const unsigned char *>(salt),
                                           static_cast<int>(strlen(salt))) <= 0)
        failure = "Failed to set scrypt salt";
    else if (EVP_PKEY_CTX_set_scrypt_N(ctx, 16384) <= 0)
        failure = "Failed to set scrypt N parameter";
    else if (EVP_PKEY_CTX_set_scrypt_r(ctx, 8) <= 0)
        failure = "Failed to set scrypt r parameter";
    else if (EVP_PKEY_CTX_set_scrypt_p(ctx, 1) <= 0)
        failure = "Failed to set scrypt p parameter";
    else if (EVP_PKEY_derive(ctx, key, &key_len) <= 0 || key_len != sizeof key)
        failure = "Failed to derive key from secret";
    // The context is freed on every path, including when its creation failed.
    EVP_PKEY_CTX_free(ctx);
    if (failure) {
        log_error("%s", failure);
        return -1;
    }
    unsigned char digest[64];
    unsigned int digest_len = 0;
    EVP_Digest(key, sizeof key, digest, &digest_len, EVP_sha512(), nullptr);
    // The raw key is wiped as soon as it has been hashed.
    OPENSSL_cleanse(key, sizeof key);
    unsigned char b64[96];
    int n = EVP_EncodeBlock(b64, digest, static_cast<int>(digest_len));
    // A 64-byte digest encodes to 88 characters ending in "==", leaving 86, so size must be at
    // least 87.
    while (n > 0 && b64[n - 1] == '=')
        --n;
    if (static_cast<size_t>(n) >= size)
        return -1;
    for (int i = 0; i < n; ++i)
        out[i] = b64[i] == '+' ? '-' : b64[i] == '/' ? '_' : static_cast<char>(b64[i]);
    out[n] = '\0';
    return 0;
}

int run_udp_echo_daemon(int argc, char **argv)
{
    pinger_args args;
    memset(&args, 0, sizeof args);
    char port[32] = "", duration[32] = "";
    // Each recognised option takes the next argument as its value and skips over it; unknown
    // arguments are passed over.
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--udp-echo-secret") == 0)
            copy_option(argc, argv, i, args.secret, sizeof args.secret);
        else if (strcmp(argv[i], "--udp-echo-addr") == 0)
            copy_option(argc, argv, i, args.server_addr, sizeof args.server_addr);
        else if (strcmp(argv[i], "--udp-echo-port") == 0)
            copy_option(argc, argv, i, port, sizeof port);
        else if (strcmp(argv[i], "--udp-echo-src-v6") == 0)
            copy_option(argc, argv, i, args.source_v6, sizeof args.source_v6);
        else if (strcmp(argv[i], "--udp-echo-duration") == 0)
            copy_option(argc, argv, i, duration, sizeof duration);
        else if (strcmp(argv[i], "--udp-echo-state-dir") == 0)
            copy_option(argc, argv, i, args.state_dir, sizeof args.state_dir);
        else if (strcmp(argv[i], "--udp-echo-ifname") == 0)
            copy_option(argc, argv, i, args.ifname, sizeof args.ifname);
        else
            continue;
        if (i + 1 < argc)
            ++i;
    }
    args.server_port = atoi(port);
    args.duration = atoi(duration);
    // Secret, address and a nonzero port are required; a non-numeric port parses to 0 and is
    // rejected here.
    if (!args.secret[0] || !args.server_addr[0] || args.server_port == 0) {
        log_error("UDP echo daemon: missing required parameters (secret=%d addr=%d port=%d)",
                  args.secret[0] ? 1 : 0, args.server_addr[0] ? 1 : 0, args.server_port);
        return 1;
    }
    if (args.server_port < 0 || args.server_port > 65535 || (args.ifname[0] && !is_interface_name(args.ifname))) {
        log_error("UDP echo daemon: invalid port %d or interface name", args.server_port);
        return 1;
    }
    // Stand-alone, a failure tears down what the outside scripts brought up.
    args.hooks.on_failure = [](void *, const char *ifname, const char *state_dir) {
        if (ifname[0] && state_dir[0])
            do_disconnect(ifname, state_dir, false);
    };
    worker_handle *handle = start_udp_echo_pinger(&args);
    memset(args.secret, 0, sizeof args.secret);
    if (!handle) {
        log_error("UDP echo daemon: failed to start pinger thread");
        return 1;
    }
    // Default actions let SIGTERM or SIGINT end the process directly, which is how
    // stop_standalone_pinger stops it.
    signal(SIGTERM, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    // Blocks until the keepalive thread ends.
    join_worker(handle);
    return 0;
}

int run_zemlink(int argc, char **argv)
{
    log_open("zemlink-client");
    log_info("Starting zemlink-client");
    // --udp-echo-daemon anywhere on the command line selects the stand-alone keepalive instead of
    // the daemon.
    for (int i = 1; i < argc; ++i)
        if (strcmp(argv[i], "--udp-echo-daemon") == 0)
            return run_udp_echo_daemon(argc, argv);
    const char *socket_path = kDefaultSocket;
    // The first --socket that has a value after it wins; a trailing --socket with no value is
    // ignored.
    for (int i = 1; i + 1 < argc; ++i) {
        if (strcmp(argv[i], "--socket") == 0) {
            socket_path = argv[i + 1];
            break;
        }
    }
    return run_daemon(socket_path);
}
