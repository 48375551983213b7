// The UDP echo keepalive of zemlink-client: JSON echo requests through the
// tunnel to the server's echo service every timeout/2; too many misses in a
// row end it through its failure hook (teardown, reconnect request). While
// the portal detector says "captive" it flushes table 100 so that the LAN
// reaches the portal, and restores the table when replies come back.
#pragma once

#include <pthread.h>

// A worker thread with its stop flag.
struct worker_handle {
    pthread_t thread;
    pthread_mutex_t mutex;
    bool stop;
};

bool worker_should_stop(worker_handle *handle);
// Runs entry(arg) on a new thread; *handle_slot (a field of arg) holds the
// handle before the thread starts. nullptr when it cannot start.
worker_handle *start_worker(void *(*entry)(void *), void *arg, worker_handle **handle_slot);
// Sets the stop flag, joins the thread and frees the handle.
void stop_worker(worker_handle *handle);

struct pinger_hooks {
    // Too many misses: tear down and ask for a reconnect (on the pinger's thread).
    void (*on_failure)(void *context, const char *ifname, const char *state_dir);
    // The daemon's endpoint (host:port, 128) and stored WAN pair (64 each),
    // and where to store a new pair.
    void (*get_route_state)(void *context, char *endpoint, char *wan_device, char *wan_gateway);
    void (*set_wan)(void *context, const char *wan_device, const char *wan_gateway);
    void *context;
};

struct pinger_args {
    char secret[512];
    char server_addr[64];
    int server_port;
    char source_v6[64];
    int duration;     // seconds, 0 = no limit
    int timeout_ms;   // 3000
    int miss_limit;   // 10
    char state_dir[1024];
    char ifname[64];
    bool in_fallback;
    // Scales the interval and the receive timeout (tests); 0 or 100: real time.
    int pause_percent;
    pinger_hooks hooks;
};

// Starts the pinger thread with timeout 3000 ms and miss limit 10 unless the
// caller set others in *args (0 keeps the defaults). nullptr when it cannot start.
worker_handle *start_udp_echo_pinger(const pinger_args *args);
// Waits for a pinger that ends by itself (stand-alone mode).
void join_worker(worker_handle *handle);
