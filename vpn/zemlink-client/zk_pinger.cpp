/*
 * Runs the UDP echo keepalive on a worker thread. start_udp_echo_pinger copies the arguments and
 * fills in defaults, and start_worker runs pinger_entry, which runs udp_echo_pinger until the stop
 * flag, the duration or the miss limit ends it. Each round sends one JSON request on a connected
 * UDP socket, reads until the matching id arrives or the receive times out, then pauses. Misses
 * lead to captive_fallback and the failure hook, matches lead to restore_and_follow, and
 * in_fallback in the copied arguments links the two. The handle is freed by stop_worker or
 * join_worker, and the argument copy by pinger_entry.
 */
#include "zk_pinger.h"

#include "qorv/shell_words.h"
#include "vpn_common.h"
#include "vpn_scripts.h"
#include "zk_support.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

// Counts across the whole process, as the server expects rising ids.
std::atomic<unsigned long> next_req_id{1};

// A heap block owned by the thread: a private copy of the caller's arguments, so in_fallback can
// change without touching the caller, plus the handle slot that start_worker fills before the
// thread runs.
struct pinger_thread {
    pinger_args args;
    worker_handle *handle;
};

double monotonic_now()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

int open_echo_socket(const pinger_args *a)
{
    bool v6 = strchr(a->server_addr, ':') != nullptr;
    int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        log_warn("UDP echo: socket creation failed");
        return -1;
    }
    if (v6) {
        struct sockaddr_in6 server;
        memset(&server, 0, sizeof server);
        server.sin6_family = AF_INET6;
        server.sin6_port = htons(static_cast<uint16_t>(a->server_port));
        int rc = inet_pton(AF_INET6, a->server_addr, &server.sin6_addr);
        if (rc != 1) {
            log_warn("UDP echo: inet_pton failed for '%s' (returned %d, errno=%d)", a->server_addr, rc, errno);
            close(fd);
            return -1;
        }
        if (a->source_v6[0]) {
            struct sockaddr_in6 local;
            memset(&local, 0, sizeof local);
            local.sin6_family = AF_INET6;
            rc = inet_pton(AF_INET6, a->source_v6, &local.sin6_addr);
            if (rc != 1)
                log_warn("UDP echo: inet_pton failed for src_v6 '%s' (returned %d)", a->source_v6, rc);
            else if (bind(fd, reinterpret_cast<struct sockaddr *>(&local), sizeof local) != 0)
                log_warn("UDP echo: bind to src_v6 '%s' failed (errno=%d)", a->source_v6, errno);
        }
        // Connecting the UDP socket lets send and recv run without addresses, and the kernel drops
        // datagrams from any other peer.
        if (connect(fd, reinterpret_cast<struct sockaddr *>(&server), sizeof server) != 0) {
            log_warn("UDP echo: connect failed to %s:%d (errno=%d)", a->server_addr, a->server_port, errno);
            close(fd);
            return -1;
        }
        return fd;
    }
    struct sockaddr_in server;
    memset(&server, 0, sizeof server);
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<uint16_t>(a->server_port));
    if (inet_pton(AF_INET, a->server_addr, &server.sin_addr) != 1 ||
        connect(fd, reinterpret_cast<struct sockaddr *>(&server), sizeof server) != 0) {
        log_warn("UDP echo: connect failed to %s:%d", a->server_addr, a->server_port);
        close(fd);
        return -1;
    }
    return fd;
}

// On a miss, flushes table 100 once when the portal state reads "captive". in_fallback stops
// repeated flushes and is set only when run_command reports no failure, so a failed flush is tried
// again on the next miss.
void captive_fallback(pinger_args *a)
{
    char state[32];
    get_internet_state(state, sizeof state);
    if (strcmp(state, "captive") != 0 || a->in_fallback)
        return;
    log_info("UDP echo: Captive portal detected - enabling WAN fallback (killswitch bypassed)");
    char command[128];
    snprintf(command, sizeof command, "/bin/sh -c '%s'", kFlushTable100);
    if (run_command(command) >= 0) {
        log_info("UDP echo: Flushed table 100 to enable WAN fallback");
        a->in_fallback = true;
    }
}

// A matching reply: restore table 100 after a captive-portal fallback, and
// follow a change of the default WAN. The WAN is read once for both.
void restore_and_follow(pinger_args *a)
{
    // state starts as "unknown" so that a failed WAN query does not return early as if captive.
    char device[64], gateway[64], state[32] = "unknown";
    bool have_wan = get_default_wan(device, sizeof device, gateway, sizeof gateway) == 0;
    if (have_wan)
        portal_state_of(device, state, sizeof state);
    if (strcmp(state, "captive") == 0)
        return;
    char endpoint[128] = "", stored_device[64] = "", stored_gateway[64] = "";
    if (a->hooks.get_route_state)
        a->hooks.get_route_state(a->hooks.context, endpoint, stored_device, stored_gateway);
    if (a->in_fallback) {
        log_info("UDP echo: Connection recovered - restoring VPN routing");
        if (!have_wan) {
            log_warn("Failed to query default WAN for restoration");
        } else if (a->ifname[0]) {
            vpn_script script;
            script_init(&script);
            build_restore_table(a->ifname, endpoint, device, gateway, nullptr, 0, &script);
            int code = 0;
            script_run(&script, &code);
            log_info("UDP echo: VPN routing restored with endpoint via %s", device);
            if (a->hooks.set_wan)
                a->hooks.set_wan(a->hooks.context, device, gateway);
            // The stored pair now equals the current WAN, so the change check below does not run
            // the follow script a second time.
            copy_text(stored_device, sizeof stored_device, device);
            copy_text(stored_gateway, sizeof stored_gateway, gateway);
        }
        // This is cleared even when the WAN query failed, so a later miss under a captive portal
        // can flush again.
        a->in_fallback = false;
    }
    if (!have_wan || !stored_device[0])
        return;
    if (strcmp(device, stored_device) == 0 && strcmp(gateway, stored_gateway) == 0)
        return;
    log_info("Zemlink: Default WAN changed (%s via %s -> %s via %s), updating endpoint route", stored_device,
             stored_gateway, device, gateway);
    run_follow_wan(endpoint, device, gateway);
    if (a->hooks.set_wan)
        a->hooks.set_wan(a->hooks.context, device, gateway);
}

// One round's receive: 1 a matching reply, 0 a miss, -1 settled without a miss.
int receive_round(int fd, unsigned long req_id)
{
    for (;;) {
        char reply[512];
        // n <= 0 covers both the SO_RCVTIMEO timeout and any error, and one byte is kept free for
        // the terminator.
        ssize_t n = recv(fd, reply, sizeof reply - 1, 0);
        if (n <= 0)
            return 0;
        reply[n] = '\0';
        int match = match_echo_reply(reply, req_id);
        if (match < 0) {
            log_warn("UDP echo: JSON decode error");
            return -1;
        }
        if (match == 1)
            return 1;
        // A late answer to an earlier request: keep listening this round.
    }
}

void *udp_echo_pinger(void *arg)
{
    auto *self = static_cast<pinger_thread *>(arg);
    pinger_args *a = &self->args;
    int fd = open_echo_socket(a);
    if (fd < 0)
        return nullptr;
    int percent = a->pause_percent > 0 && a->pause_percent <= 100 ? a->pause_percent : 100;
    // The pause is half the timeout, scaled: a timeout of 3000 at 100 percent gives 1.5 s between
    // rounds, and at 10 percent it gives 0.15 s.
    double interval = a->timeout_ms / 1000.0 * 0.5 * percent / 100;
    double end = a->duration > 0 ? monotonic_now() + a->duration : 0;
    // Timeouts of 3000 ms or more wait 1000 ms per recv, and smaller ones wait a third plus one,
    // so 600 gives 201 ms; 20 ms is the floor.
    int receive_ms = (a->timeout_ms >= 3000 ? 1000 : a->timeout_ms / 3 + 1) * percent / 100;
    if (receive_ms < 20)
        receive_ms = 20;
    struct timeval tv = {receive_ms / 1000, (receive_ms % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int misses = 0;
    for (;;) {
        if (worker_should_stop(self->handle) || (end > 0 && monotonic_now() >= end))
            break;
        unsigned long req_id = next_req_id.fetch_add(1);
        char request[256];
        build_echo_request(a->secret, req_id, a->timeout_ms, request, sizeof request);
        // A failed send counts no miss; it sleeps the interval in whole seconds, at least 1, and
        // tries again.
        if (send(fd, request, strlen(request), MSG_NOSIGNAL) < 0) {
            log_warn("UDP echo: send failed");
            sleep(static_cast<unsigned>(interval) > 0 ? static_cast<unsigned>(interval) : 1);
            continue;
        }
        int got = receive_round(fd, req_id);
        if (got == 0) {
            captive_fallback(a);
            // Misses must exceed the limit, so with a limit of 10 the eleventh miss in a row ends
            // the pinger after on_failure runs.
            if (++misses > a->miss_limit) {
                log_info("UDP echo: too many timeouts; cleaning up and requesting reconnect");
                if (a->hooks.on_failure)
                    a->hooks.on_failure(a->hooks.context, a->ifname, a->state_dir);
                break;
            }
            log_debug("Couldn't read UDP echo response (%d)", misses);
        } else if (got == 1) {
            restore_and_follow(a);
            // Only a matching reply resets the count; a round settled with -1 leaves it as it was.
            misses = 0;
        }
        double settled = monotonic_now();
        // The pause polls the stop flag every 100 ms, so stop_worker waits at most about that long
        // here, plus any receive already in progress.
        while (monotonic_now() - settled < interval) {
            if (worker_should_stop(self->handle)) {
                close(fd);
                return nullptr;
            }
            usleep(100 * 1000);
        }
    }
    close(fd);
    return nullptr;
}

} // namespace

bool worker_should_stop(worker_handle *handle)
{
    pthread_mutex_lock(&handle->mutex);
    bool stop = handle->stop;
    pthread_mutex_unlock(&handle->mutex);
    return stop;
}

// A null handle is ignored; after the call the handle is freed and must not be used again.
void stop_worker(worker_handle *handle)
{
    if (!handle)
        return;
    pthread_mutex_lock(&handle->mutex);
    handle->stop = true;
    pthread_mutex_unlock(&handle->mutex);
    join_worker(handle);
}

// Call this once for each started worker, even when its thread ended by itself, because it is what
// frees the handle; the thread's argument block is freed separately.
void join_worker(worker_handle *handle)
{
    pthread_join(handle->thread, nullptr);
    pthread_mutex_destroy(&handle->mutex);
    free(handle);
}

namespace {
// Frees the argument copy after the pinger returns; the handle stays alive for stop_worker or
// join_worker.
void *pinger_entry(void *arg)
{
    auto *self = static_cast<pinger_thread *>(arg);
    udp_echo_pinger(self);
    free(self);
    return nullptr;
}
} // namespace

worker_handle *start_udp_echo_pinger(const pinger_args *args)
{
    auto *self = static_cast<pinger_thread *>(calloc(1, sizeof(pinger_thread)));
    if (!self)
        return nullptr;
    self->args = *args;
    if (self->args.timeout_ms <= 0)
        self->args.timeout_ms = 3000;
    if (self->args.miss_limit <= 0)
        self->args.miss_limit = 10;
    // start_worker stores the handle in self->handle before the thread starts, so the pinger can
    // poll its stop flag from the first round. If starting fails, the copy is freed here because
    // pinger_entry never ran.
    worker_handle *handle = start_worker(pinger_entry, self, &self->handle);
    if (!handle)
        free(self);
    return handle;
}

worker_handle *start_worker(void *(*entry)(void *), void *arg, worker_handle **handle_slot)
{
    auto *handle = static_cast<worker_handle *>(calloc(1, sizeof(worker_handle)));
    if (!handle)
        return nullptr;
    // calloc leaves stop false. The mutex is set up and the slot is written before pthread_create,
    // so the new thread never reads an unset handle.
    pthread_mutex_init(&handle->mutex, nullptr);
    *handle_slot = handle;
    if (pthread_create(&handle->thread, nullptr, entry, arg) != 0) {
        pthread_mutex_destroy(&handle->mutex);
        free(handle);
        *handle_slot = nullptr;
        return nullptr;
    }
    return handle;
}
