/*
 * Serves the daemons' control socket on a libevent loop. control_open binds a Unix socket and
 * registers handle_control_request, which accepts each connection and parks it as a pending_client
 * with its own one-shot read event and receive timeout. on_client_readable then reads the single
 * request, answer parses it, logs a redacted copy, hands it to the daemon's dispatch function and
 * writes the reply. Every path ends in drop_pending, which unlinks, closes and frees the
 * connection. The server's pending list and count are shared by these callbacks and emptied by
 * control_close, while the remaining functions build replies and read requests for the dispatch
 * functions.
 */
#include "vpn_control.h"

#include "qorv/shell_words.h"
#include "vpn_common.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// A client that connects and sends nothing is dropped after this; it never
// holds the loop meanwhile, so a sender stalled between its connect and its
// send on a loaded machine still gets its answer.
constexpr int kReceiveTimeoutMs = 10000;
// A reply that cannot be written within this is dropped.
constexpr int kSendTimeoutMs = 2000;
// More silent connections than this are refused at once.
constexpr int kMaxPending = 32;

} // namespace

// One accepted connection waiting for its command; it sits in the server's singly linked pending
// list from accept until its event fires or control_close runs.
struct pending_client {
    control_server *server;
    int fd;
    struct event *event;
    pending_client *next;
};

namespace {

// Walks the list through pointers to the links, so removing the head and removing an inner node
// are the same step, and the count drops only when the client was found. The event, socket and
// memory are then released, so the client must not be touched afterwards.
void drop_pending(pending_client *client)
{
    control_server *server = client->server;
    for (pending_client **p = &server->pending; *p; p = &(*p)->next) {
        if (*p == client) {
            *p = client->next;
            --server->pending_count;
            break;
        }
    }
    event_free(client->event);
    close(client->fd);
    free(client);
}

// One send with MSG_NOSIGNAL, so a client that already closed yields EPIPE and a logged warning
// instead of SIGPIPE; the send timeout set at accept bounds how long it can block. The text
// belongs to reply and stays valid until the caller releases it.
void send_reply(int fd, json_object *reply)
{
    const char *text = json_object_to_json_string_ext(reply, JSON_C_TO_STRING_PLAIN);
    size_t len = strlen(text);
    if (send(fd, text, len, MSG_NOSIGNAL) < 0)
        log_warn("send reply failed: %s", strerror(errno));
}

void answer(control_server *server, int fd, char *buffer, ssize_t n)
{
    // The parser relies on the terminator on_client_readable wrote; n is used only in the log
    // line.
    json_object *request = json_tokener_parse(buffer);
    char shown[1024];
    if (request)
        redact_request(request, shown, sizeof shown);
    else
        copy_text(shown, sizeof shown, "(not JSON)");
    log_debug("Received command (%zd bytes): %s", n, shown);

    json_object *reply = nullptr;
    json_object *command = nullptr;
    // Without JSON, or without an object carrying "command", the reply is an error with success
    // false and dispatch is never called.
    if (!request) {
        reply = reply_error(false, "Invalid JSON");
    } else if (!json_object_is_type(request, json_type_object) ||
               !json_object_object_get_ex(request, "command", &command)) {
        reply = reply_error(false, "Missing 'command' field");
    } else {
        // A command that is not a string is passed as the empty name; a nullptr from dispatch
        // becomes "Unknown command".
        const char *name = json_object_is_type(command, json_type_string) ? json_object_get_string(command) : "";
        reply = server->dispatch(name, request, server->context);
        if (!reply)
            reply = reply_error(false, "Unknown command");
    }
    // Every branch leaves a reply, so one send and one release serve them all; the request is
    // released only after dispatch is done with it.
    send_reply(fd, reply);
    json_object_put(reply);
    if (request)
        json_object_put(request);
}

// Runs once, either with data or when the receive timeout expires. The whole command must arrive
// in this one recv: at most 4095 bytes, so one byte stays free for the terminator the parser
// needs.
void on_client_readable(evutil_socket_t fd, short what, void *arg)
{
    auto *client = static_cast<pending_client *>(arg);
    char buffer[4096];
    ssize_t n = -1;
    if (what & EV_READ)
        n = recv(fd, buffer, sizeof buffer - 1, MSG_DONTWAIT);
    if (n > 0) {
        buffer[n] = '\0';
        answer(client->server, fd, buffer, n);
    } else if (what & EV_TIMEOUT) {
        log_warn("recv failed or connection closed (n=%zd, errno=%d)", n, ETIMEDOUT);
    } else {
        log_warn("recv failed or connection closed (n=%zd, errno=%d)", n, n < 0 ? errno : 0);
    }
    // Each outcome, answered or not, closes the connection: one command per connection.
    drop_pending(client);
}

// Runs on each readable event of the nonblocking listening socket; EAGAIN means no connection was
// left to take, and it is not logged.
void handle_control_request(evutil_socket_t listen_fd, short, void *arg)
{
    auto *server = static_cast<control_server *>(arg);
    log_debug("Socket event triggered, accepting connection...");
    int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            log_warn("accept error: %s", strerror(errno));
        return;
    }
    log_debug("Client connected (fd=%d), reading command...", fd);
    // 2000 ms becomes {2 s, 0 µs}; set right after accept, it bounds the later send of the reply.
    struct timeval send_tv = {kSendTimeoutMs / 1000, (kSendTimeoutMs % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_tv, sizeof send_tv);
    // At kMaxPending (32) waiting clients no record is allocated, so the connection takes the
    // refusal path below and is closed at once.
    auto *client = server->pending_count < kMaxPending
                       ? static_cast<pending_client *>(calloc(1, sizeof(pending_client)))
                       : nullptr;
    if (client) {
        client->server = server;
        client->fd = fd;
        // EV_READ without EV_PERSIST makes the event fire once, which on_client_readable relies on
        // when it frees the client.
        client->event = event_new(event_get_base(server->event), fd, EV_READ, on_client_readable, client);
    }
    // 10000 ms gives {10 s, 0 µs}; passed to event_add, it makes the same callback run with
    // EV_TIMEOUT when nothing arrives.
    struct timeval tv = {kReceiveTimeoutMs / 1000, (kReceiveTimeoutMs % 1000) * 1000};
    // Allocation, event creation or registration failing all end here; the client was never
    // linked, so it is freed by hand rather than through drop_pending.
    if (!client || !client->event || event_add(client->event, &tv) != 0) {
        log_warn("Cannot wait for the command of fd %d", fd);
        if (client && client->event)
            event_free(client->event);
        free(client);
        close(fd);
        return;
    }
    // Linked only after registration succeeded, so the list holds only clients with a live event.
    client->next = server->pending;
    server->pending = client;
    ++server->pending_count;
}

} // namespace

// Steps in order: the old socket file is removed, bind runs under umask 077, then listen and
// registration follow; each failure after bind removes the file again. server->fd is set only on
// full success, which tells control_close the file is there to remove.
int control_open(control_server *server, struct event_base *base, const char *path, control_dispatch_fn dispatch,
                 void *context)
{
    // Clears the pending list and count as well, so the list starts empty.
    memset(server, 0, sizeof *server);
    server->fd = -1;
    server->dispatch = dispatch;
    server->context = context;
    // A path longer than 107 characters is cut to fit both path and sun_path.
    snprintf(server->path, sizeof server->path, "%s", path);

    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        log_error("Failed to create socket: %s", strerror(errno));
        return -1;
    }
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", server->path);
    // A socket file left behind would make bind fail with EADDRINUSE.
    unlink(server->path);
    // No moment in which another user could connect before the chmod.
    mode_t old_mask = umask(077);
    int rc = bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr);
    umask(old_mask);
    if (rc != 0) {
        log_error("Failed to bind socket: %s", strerror(errno));
        close(fd);
        return -1;
    }
    chmod(server->path, 0600);
    if (listen(fd, 5) != 0) {
        log_error("Failed to listen on socket: %s", strerror(errno));
        close(fd);
        unlink(server->path);
        return -1;
    }
    // Nonblocking, so an accept with nothing waiting returns EAGAIN instead of stalling the loop.
    evutil_make_socket_nonblocking(fd);
    // EV_PERSIST keeps the listener registered after each callback.
    server->event = event_new(base, fd, EV_READ | EV_PERSIST, handle_control_request, server);
    if (!server->event || event_add(server->event, nullptr) != 0) {
        log_error("Failed to listen on socket: %s", "cannot register event");
        if (server->event)
            event_free(server->event);
        server->event = nullptr;
        close(fd);
        unlink(server->path);
        return -1;
    }
    server->fd = fd;
    return 0;
}

// Pending clients go first, while their events still belong to a live base; then the listener
// event, and the socket file only when control_open had completed.
void control_close(control_server *server)
{
    while (server->pending)
        drop_pending(server->pending);
    if (server->event) {
        event_del(server->event);
        event_free(server->event);
        server->event = nullptr;
    }
    if (server->fd >= 0) {
        close(server->fd);
        server->fd = -1;
        unlink(server->path);
    }
}

json_object *reply_message(bool ok, const char *message)
{
    json_object *reply = json_object_new_object();
    json_object_object_add(reply, "success", json_object_new_boolean(ok));
    json_object_object_add(reply, "message", json_object_new_string(message));
    return reply;
}

// Same shape as reply_message, with the text under "error".
json_object *reply_error(bool ok, const char *error)
{
    json_object *reply = json_object_new_object();
    json_object_object_add(reply, "success", json_object_new_boolean(ok));
    json_object_object_add(reply, "error", json_object_new_string(error));
    return reply;
}

// *changed is set only when the flag flips; asking for the current setting answers success without
// a change, so the caller has nothing to reapply.
json_object *control_killswitch(json_object *request, bool *flag, bool *changed)
{
    *changed = false;
    char action[32];
    json_object *value = nullptr;
    if (!json_object_object_get_ex(request, "action", &value))
        return reply_error(false, "Missing 'action' field");
    copy_text(action, sizeof action, "");
    // A non-string action stays empty and a longer one is cut to 31 characters; both end in the
    // invalid-action error.
    if (json_object_is_type(value, json_type_string))
        snprintf(action, sizeof action, "%s", json_object_get_string(value));
    if (strcmp(action, "status") == 0) {
        json_object *reply = json_object_new_object();
        json_object_object_add(reply, "success", json_object_new_boolean(true));
        json_object_object_add(reply, "enabled", json_object_new_boolean(*flag));
        json_object_object_add(reply, "message",
                               json_object_new_string(*flag ? "Kill switch is enabled" : "Kill switch is disabled"));
        return reply;
    }
    if (strcmp(action, "enable") == 0) {
        if (*flag)
            return reply_message(true, "Kill switch already enabled");
        *flag = true;
        *changed = true;
        return reply_message(true, "Kill switch enabled");
    }
    if (strcmp(action, "disable") == 0) {
        if (!*flag)
            return reply_message(true, "Kill switch already disabled");
        *flag = false;
        *changed = true;
        return reply_message(true, "Kill switch disabled");
    }
    return reply_error(false, "Invalid action. Use: enable, disable, or status");
}

void redact_request(json_object *request, char *out, size_t size)
{
    // Values under these four names become "***" in the logged copy; a request that is not an
    // object is printed whole.
    static const char *const secret_keys[] = {"config", "token", "secret", "url"};
    if (!json_object_is_type(request, json_type_object)) {
        snprintf(out, size, "%s", json_object_to_json_string_ext(request, JSON_C_TO_STRING_PLAIN));
        return;
    }
    json_object *copy = json_object_new_object();
    json_object_object_foreach(request, key, value)
    {
        bool secret = false;
        for (const char *name : secret_keys)
            secret = secret || strcmp(key, name) == 0;
        // json_object_get takes a reference, so the copy shares the other values and releasing it
        // leaves the request intact.
        json_object_object_add(copy, key, secret ? json_object_new_string("***") : json_object_get(value));
    }
    // The text belongs to copy, so it is copied out before copy is released; longer output is cut
    // to size-1 characters.
    snprintf(out, size, "%s", json_object_to_json_string_ext(copy, JSON_C_TO_STRING_PLAIN));
    json_object_put(copy);
}

bool request_string(json_object *request, const char *key, char *out, size_t size)
{
    json_object *value = nullptr;
    // Cleared first, so out is empty whenever false is returned.
    out[0] = '\0';
    if (!json_object_object_get_ex(request, key, &value) || !json_object_is_type(value, json_type_string))
        return false;
    snprintf(out, size, "%s", json_object_get_string(value));
    return true;
}

struct event_base *new_event_base()
{
    struct event_config *cfg = event_config_new();
    if (!cfg) {
        log_error("Failed to create event config");
        return nullptr;
    }
    // With this flag libevent reads the clock anew instead of reusing the time cached for one loop
    // iteration.
    event_config_set_flag(cfg, EVENT_BASE_FLAG_NO_CACHE_TIME);
    struct event_base *base = event_base_new_with_config(cfg);
    event_config_free(cfg);
    if (!base)
        log_error("Failed to create event base");
    return base;
}

json_object *stats_object(uint64_t rx_bytes, uint64_t tx_bytes, uint64_t rx_packets, uint64_t tx_packets,
                          long last_handshake)
{
    json_object *stats = json_object_new_object();
    // json-c stores integers as int64, so each unsigned counter is cast.
    json_object_object_add(stats, "rx_bytes", json_object_new_int64(static_cast<int64_t>(rx_bytes)));
    json_object_object_add(stats, "tx_bytes", json_object_new_int64(static_cast<int64_t>(tx_bytes)));
    json_object_object_add(stats, "rx_packets", json_object_new_int64(static_cast<int64_t>(rx_packets)));
    json_object_object_add(stats, "tx_packets", json_object_new_int64(static_cast<int64_t>(tx_packets)));
    json_object_object_add(stats, "last_handshake", json_object_new_int64(last_handshake));
    return stats;
}
