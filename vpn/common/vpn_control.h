// The control socket of both VPN daemons: one JSON command per connection,
// one compact JSON reply, then the daemon closes the connection.
#pragma once

#include <cstdint>
#include <event2/event.h>
#include <json-c/json.h>

// Answers one request. Returns the reply, or nullptr for an unknown command.
typedef json_object *(*control_dispatch_fn)(const char *command, json_object *request, void *context);

struct pending_client;

struct control_server {
    int fd;
    struct event *event;
    // Connections whose command has not arrived yet.
    struct pending_client *pending;
    int pending_count;
    char path[108];
    control_dispatch_fn dispatch;
    void *context;
};

// The daemons' event loop, time caching off. nullptr (logged) on failure.
struct event_base *new_event_base();

// Binds (under umask 077, mode 0600), listens and registers the socket on
// base. 0, or -1 with the failure logged ("Failed to ... socket: %s").
int control_open(control_server *server, struct event_base *base, const char *path, control_dispatch_fn dispatch,
                 void *context);
void control_close(control_server *server);

// The "stats" object of "status": the interface counters and the last
// handshake; each daemon adds its own keys after them.
json_object *stats_object(uint64_t rx_bytes, uint64_t tx_bytes, uint64_t rx_packets, uint64_t tx_packets,
                          long last_handshake);

// Reply builders: {"success": ok, key: text}.
json_object *reply_message(bool ok, const char *message);
json_object *reply_error(bool ok, const char *error);

// The "killswitch" command of both daemons. *flag is the current setting
// (read and written by the caller under its lock); *changed tells the caller
// to apply the new setting.
json_object *control_killswitch(json_object *request, bool *flag, bool *changed);

// The request with its secrets replaced, for the log.
void redact_request(json_object *request, char *out, size_t size);

// Reads a string member cut to size-1 characters; false when absent or not a string.
bool request_string(json_object *request, const char *key, char *out, size_t size);
