/*
 * Runs NAT traversal on one UDP port. A responder thread binds the port, periodically asks the
 * first resolved STUN server for this side's mapped address, answers peers' Binding Requests with
 * an authenticated response, and promotes one peer address as the endpoint. All threads share the
 * single file-scope endpoint record under its mutex, and each promotion broadcasts its condition
 * variable. After a CONNECT, choose_endpoint borrows the responder's published socket for a punch
 * thread that sends authenticated requests to the server's candidates, then waits for a promotion
 * and writes the endpoint into the response. The responder must have published its socket before
 * choose_endpoint can punch.
 */
#include "zk_traversal.h"

#include "qorv/shell_words.h"
#include "stun.h"
#include "vpn_common.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

const char kRealm[] = "peer-stun-zemlink";
// Only this many resolved STUN addresses are kept; further getaddrinfo results are dropped.
constexpr int kMaxServers = 8;

// Every field except lock and changed is read or written only with lock held. promoted_endpoint
// and qualified mean something only while promoted is true. reflexive_port stays 0 until the STUN
// server answers, and reflexive_address tests it for that. peer_socket is -1 whenever no responder
// is bound.
struct endpoint_record {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
    char promoted_endpoint[128];
    bool promoted;
    bool qualified;
    char reflexive_ip[64];
    int reflexive_port;
    int peer_socket = -1;
};

endpoint_record ep;
// Percent of real timing applied by scaled(). For example, 50 turns scaled(8) into 4 seconds and
// scaled(10) into 5.
std::atomic<int> time_percent{100};

double scaled(double seconds)
{
    return seconds * time_percent.load() / 100.0;
}

// Used for absolute deadlines given to pthread_cond_timedwait, which measures them against
// CLOCK_REALTIME with default condition attributes, and for the punch deadline.
double wall_now()
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Used for the responder's query interval and pending deadline, so a change of the wall clock
// cannot shorten or stretch them.
double monotonic_now()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Promotes under the lock and wakes the waiting CONNECT step.
void promote_locked(const char *endpoint, bool qualified)
{
    // The caller already holds ep.lock; the new endpoint replaces whatever was stored.
    copy_text(ep.promoted_endpoint, sizeof ep.promoted_endpoint, endpoint);
    ep.promoted = true;
    ep.qualified = qualified;
    pthread_cond_broadcast(&ep.changed);
}

// --- the responder ---------------------------------------------------------

struct responder_args {
    // Lives in a calloc'd block that the responder thread owns, wipes (key) and frees on every
    // exit path; the address of handle is passed to start_worker.
    worker_handle *handle;
    int port;
    char stun_url[512];
    double interval;
    char key[512];
};

// Private to the responder thread and kept on its stack. pending holds the first unverified peer,
// waiting until pending_deadline (monotonic seconds) for a verified request. qualified_seen is
// only ever set to true, so once a verified request has arrived, unverified traffic can no longer
// promote for the rest of the thread's life, even after clear_promoted_endpoint.
struct responder_state {
    int fd;
    struct sockaddr_in servers[kMaxServers];
    int server_count;
    char pending[128];
    double pending_deadline;
    bool qualified_seen;
};

// Requires both address and port to match, comparing in network byte order, so a peer sharing the
// server's IP but using another port is still treated as a peer.
bool from_server(const responder_state *s, const struct sockaddr_in *from)
{
    for (int i = 0; i < s->server_count; ++i)
        if (s->servers[i].sin_addr.s_addr == from->sin_addr.s_addr && s->servers[i].sin_port == from->sin_port)
            return true;
    return false;
}

// The IPv4 UDP addresses of host:port; the caller frees the list.
struct addrinfo *resolve_udp4(const char *host, int port)
{
    // The port goes in as a decimal service string, for example 3478 becomes "3478". Returns
    // nullptr when getaddrinfo fails.
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    char service[16];
    snprintf(service, sizeof service, "%d", port);
    struct addrinfo *list = nullptr;
    if (getaddrinfo(host, service, &hints, &list) != 0)
        return nullptr;
    return list;
}

// Runs once, at responder start. A bad URL or a failed lookup leaves server_count at 0; then no
// STUN queries are sent, but peers are still answered.
void resolve_servers(const char *stun_url, responder_state *s)
{
    char host[128];
    int port = 0;
    if (parse_stun_url(stun_url, host, sizeof host, &port) != 0)
        return;
    struct addrinfo *list = resolve_udp4(host, port);
    if (!list) {
        log_warn("Failed to resolve STUN server hostname: %s", host);
        return;
    }
    // Only servers[0] is ever queried, but every kept address counts in from_server. Traffic from
    // any of them is therefore treated as coming from the STUN server.
    for (struct addrinfo *a = list; a && s->server_count < kMaxServers; a = a->ai_next) {
        memcpy(&s->servers[s->server_count], a->ai_addr, sizeof(struct sockaddr_in));
        char ip[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &s->servers[s->server_count].sin_addr, ip, sizeof ip);
        log_info("Resolved STUN server %s to IP %s:%d", host, ip, port);
        ++s->server_count;
    }
    freeaddrinfo(list);
    log_info("Total STUN server IPs resolved: %d", s->server_count);
}

void send_stun_binding_request(int fd, const struct sockaddr_in *server)
{
    // The request is a bare STUN header with no attributes. The send result is ignored; the next
    // interval simply sends again.
    uint8_t request[kStunHeader];
    build_stun_binding_request(request);
    char ip[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &server->sin_addr, ip, sizeof ip);
    log_info("Sending STUN binding request to STUN (%s:%d)", ip, ntohs(server->sin_port));
    sendto(fd, request, sizeof request, 0, reinterpret_cast<const struct sockaddr *>(server), sizeof *server);
}

// A peer's Binding Request: answered, and promoted when it proves itself.
void on_peer_request(responder_args *a, responder_state *s, const uint8_t *msg, size_t len,
                     const struct sockaddr_in *from, const char *source)
{
    // The reply goes out before any check, so unverified peers are answered too. msg + 8 is where
    // the STUN header's 12-byte transaction ID begins, so the response carries the request's ID.
    uint8_t reply[kStunResponseSize];
    build_authenticated_stun_response(msg + 8, a->key, reply);
    if (sendto(s->fd, reply, sizeof reply, 0, reinterpret_cast<const struct sockaddr *>(from), sizeof *from) < 0)
        log_warn("Peer STUN: failed to send reply to %s (errno=%d)", source, errno);
    bool integrity = false, data = false;
    log_debug("Scanning %zu byte STUN request for attributes (MI+DATA)...", len);
    stun_scan_attributes(msg, len, &integrity, &data);
    log_debug("Attribute scan complete: MI=%d, DATA=%d", integrity ? 1 : 0, data ? 1 : 0);
    // Presence alone proves nothing: anyone can send the attributes. The
    // peer proves it knows the session secret by the HMAC.
    bool verified = integrity && stun_integrity_valid(msg, len, a->key);
    if (integrity && !verified)
        log_warn("Peer STUN: MESSAGE-INTEGRITY from %s does not verify, not qualified", source);
    pthread_mutex_lock(&ep.lock);
    // A verified request from a new source replaces any earlier endpoint, even a qualified one. A
    // repeat from the same source only raises qualified.
    if (verified && data) {
        log_info("Peer STUN: BOTH MI+DATA detected in request from %s", source);
        if (strcmp(ep.promoted_endpoint, source) != 0) {
            promote_locked(source, true);
            log_info("Promoted qualified endpoint: %s (MI+DATA)", source);
        } else if (!ep.qualified) {
            ep.qualified = true;
            pthread_cond_broadcast(&ep.changed);
            log_info("Peer STUN: Upgraded endpoint %s to qualified (MI+DATA)", source);
        }
        s->pending[0] = '\0';
        s->pending_deadline = 0;
        s->qualified_seen = true;
    } else if (!s->qualified_seen && !ep.promoted && !s->pending[0]) {
        copy_text(s->pending, sizeof s->pending, source);
        s->pending_deadline = monotonic_now() + scaled(8);
    }
    pthread_mutex_unlock(&ep.lock);
}

void on_datagram(responder_args *a, responder_state *s, const uint8_t *msg, size_t len, const struct sockaddr_in *from)
{
    char ip[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &from->sin_addr, ip, sizeof ip);
    int port = ntohs(from->sin_port);
    char source[128];
    format_host_port(ip, port, source, sizeof source);
    log_debug("Received %zu byte packet from %s", len, source);
    bool server = from_server(s, from);
    // Datagrams are classified in a fixed order: a Binding Request, then a Binding Success, then
    // anything else.
    if (is_stun_binding_request(msg, len)) {
        // The STUN server has no business asking us: no reply, no promotion.
        if (!server)
            on_peer_request(a, s, msg, len, from, source);
        return;
    }
    if (is_stun_binding_success(msg, len)) {
        char mapped[64];
        int mapped_port = 0;
        if (parse_xor_mapped_address(msg, len, mapped, sizeof mapped, &mapped_port) != 0)
            return;
        // A success from the STUN server only updates the reflexive address, and logs only when
        // that address changes.
        if (server) {
            pthread_mutex_lock(&ep.lock);
            if (strcmp(ep.reflexive_ip, mapped) != 0 || ep.reflexive_port != mapped_port) {
                copy_text(ep.reflexive_ip, sizeof ep.reflexive_ip, mapped);
                ep.reflexive_port = mapped_port;
                log_info("STUN reflexive address: %s:%d", mapped, mapped_port);
            }
            pthread_mutex_unlock(&ep.lock);
            return;
        }
        log_debug("SUCCESS response is from ZEMLINK PEER %s (NOT public STUN server)", source);
    }
    // Here the datagram comes from a non-server and is a peer's success response or any other
    // packet of at least a STUN header. It promotes immediately and unqualified, skipping the
    // pending wait, unless something is already promoted or a verified request was seen.
    if (server)
        return;
    pthread_mutex_lock(&ep.lock);
    if (!s->qualified_seen && !ep.promoted) {
        promote_locked(source, false);
        s->pending[0] = '\0';
        s->pending_deadline = 0;
    }
    pthread_mutex_unlock(&ep.lock);
}

void *peer_stun_responder(void *arg)
{
    auto *a = static_cast<responder_args *>(arg);
    responder_state s;
    memset(&s, 0, sizeof s);
    // Address and port reuse let another socket bind the same UDP port beside this one.
    s.fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s.fd < 0) {
        log_error("peer_stun_responder: socket creation failed");
        free(a);
        return nullptr;
    }
    int on = 1;
    setsockopt(s.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    setsockopt(s.fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    struct sockaddr_in local;
    memset(&local, 0, sizeof local);
    local.sin_family = AF_INET;
    local.sin_port = htons(static_cast<uint16_t>(a->port));
    if (bind(s.fd, reinterpret_cast<struct sockaddr *>(&local), sizeof local) != 0) {
        log_error("peer_stun_responder: bind failed on port %d", a->port);
        close(s.fd);
        free(a);
        return nullptr;
    }
    // The socket is published before the STUN lookup, so choose_endpoint can punch from it right
    // away. On a bind failure, peer_socket stays -1.
    pthread_mutex_lock(&ep.lock);
    ep.peer_socket = s.fd;
    pthread_mutex_unlock(&ep.lock);
    resolve_servers(a->stun_url, &s);
    // The 100 ms receive timeout makes recvfrom return regularly. The stop check, the query timer
    // and the pending deadline therefore run about every 100 ms even when no traffic arrives.
    struct timeval tv = {0, 100 * 1000};
    setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // An interval below 1 falls back to 3 seconds; other values are truncated to whole seconds,
    // for example 2.7 becomes 2.
    double interval = a->interval < 1 ? 3 : static_cast<int>(a->interval);
    double last_query = 0;
    while (!worker_should_stop(a->handle)) {
        double now = monotonic_now();
        // last_query 0 makes the first pass query at once.
        if (s.server_count > 0 && (last_query == 0 || now - last_query >= interval)) {
            send_stun_binding_request(s.fd, &s.servers[0]);
            last_query = now;
        }
        pthread_mutex_lock(&ep.lock);
        // Promotes the pending source once its deadline passes, unless something better arrived in
        // the meantime.
        if (!s.qualified_seen && s.pending[0] && !ep.promoted && now >= s.pending_deadline) {
            promote_locked(s.pending, false);
            log_info("Peer STUN: promoted %s after waiting for a better request", s.pending);
            s.pending[0] = '\0';
            s.pending_deadline = 0;
        }
        pthread_mutex_unlock(&ep.lock);
        uint8_t msg[2048];
        struct sockaddr_in from;
        socklen_t from_len = sizeof from;
        ssize_t n = recvfrom(s.fd, msg, sizeof msg, 0, reinterpret_cast<struct sockaddr *>(&from), &from_len);
        if (n < 0 || from.sin_family != AF_INET)
            continue;
        // Anything shorter than a STUN header is dropped before parsing.
        if (n < static_cast<ssize_t>(kStunHeader)) {
            log_debug("Received packet too short (%zd bytes), ignoring", n);
            continue;
        }
        on_datagram(a, &s, msg, static_cast<size_t>(n), &from);
    }
    // The socket is unpublished before close, so a later choose_endpoint sees -1 rather than a
    // closed descriptor.
    pthread_mutex_lock(&ep.lock);
    ep.peer_socket = -1;
    pthread_mutex_unlock(&ep.lock);
    close(s.fd);
    memset(a->key, 0, sizeof a->key);
    free(a);
    return nullptr;
}

// --- the punch -------------------------------------------------------------

struct punch_args {
    // Owned by the punch thread. The candidates are copied in, up to 64, so the caller's response
    // may change while punching. fd is borrowed from the responder and never closed here.
    worker_handle *handle;
    int fd;
    candidate candidates[64];
    int count;
    double duration;
    char username[128];
    char key[512];
};

// The candidate's host is resolved again on every round, and only the first address is used. The
// request carries no DATA attribute (nullptr). A successful send is logged only in rounds 0 to 2,
// to limit log volume.
void punch_one(const punch_args *a, const candidate *c, int round)
{
    char host[128];
    int port = 0;
    if (parse_host_port(c->addr, host, sizeof host, &port) != 0) {
        log_warn("Candidate punch: failed to parse addr '%s'", c->addr);
        return;
    }
    struct addrinfo *list = resolve_udp4(host, port);
    if (!list) {
        log_warn("Candidate punch: getaddrinfo failed for %s:%d", host, port);
        return;
    }
    uint8_t request[512];
    int size = build_authenticated_stun_request(a->username, kRealm, a->key, nullptr, request, sizeof request);
    if (size < 0) {
        log_warn("Candidate punch: failed to build authenticated STUN request");
    } else {
        ssize_t sent = sendto(a->fd, request, static_cast<size_t>(size), 0, list->ai_addr, list->ai_addrlen);
        if (sent < 0)
            log_warn("Candidate punch: sendto failed for %s: returned %zd (errno=%d)", c->addr, sent, errno);
        else if (round < 3)
            log_info("Candidate punch: sent authenticated STUN (%d bytes) to %s (round %d)", size, c->addr, round);
    }
    freeaddrinfo(list);
}

void *candidate_punch(void *arg)
{
    auto *a = static_cast<punch_args *>(arg);
    // The deadline uses the wall clock. With duration scaled(8)=8 and a 200 ms pause per round,
    // that is about 40 rounds.
    double deadline = wall_now() + a->duration;
    log_info("Candidate punch: Starting to punch %d candidates for %.0fs", a->count, a->duration);
    for (int i = 0; i < a->count; ++i)
        log_info("  Will punch candidate %d: type=%s, addr=%s", i, a->candidates[i].type, a->candidates[i].addr);
    for (int round = 0; wall_now() < deadline && !worker_should_stop(a->handle); ++round) {
        for (int i = 0; i < a->count; ++i)
            punch_one(a, &a->candidates[i], round);
        // 200 ms between rounds, in slices: a qualified peer ends the punch at once.
        for (int slept = 0; slept < 200 && !worker_should_stop(a->handle); slept += 20)
            usleep(20 * 1000);
    }
    char endpoint[128];
    bool qualified = false;
    // This check only logs; the endpoint itself is chosen by choose_endpoint.
    if (promoted_endpoint(endpoint, sizeof endpoint, &qualified))
        log_info("Candidate punch: endpoint '%s' was promoted during punching", endpoint);
    else
        log_warn("Candidate punch: NO endpoint was promoted yet!");
    memset(a->key, 0, sizeof a->key);
    free(a);
    return nullptr;
}

// Exact text comparison: the promoted "ip:port" must be spelled the same way as the candidate's
// addr.
bool is_candidate(const connect_response *r, const char *addr)
{
    for (int i = 0; i < r->candidate_count; ++i)
        if (strcmp(r->candidates[i].addr, addr) == 0)
            return true;
    return false;
}

// The first "reflex" candidate that can serve as an endpoint, or nullptr.
const char *first_reflex(const connect_response *r)
{
    // Candidates whose addr does not parse as host:port are skipped, even when their type is
    // "reflex".
    for (int i = 0; i < r->candidate_count; ++i) {
        char host[128];
        int port = 0;
        if (strcmp(r->candidates[i].type, "reflex") == 0 &&
            parse_host_port(r->candidates[i].addr, host, sizeof host, &port) == 0)
            return r->candidates[i].addr;
    }
    return nullptr;
}

// Waits, up to seconds, for a promotion; the lock is held. ETIMEDOUT, or 0
// once something is promoted, or ECANCELED.
int wait_for_promotion_locked(double seconds, const std::atomic<bool> *cancel)
{
    // Returns 0 at once when something is already promoted. Otherwise it waits in slices of at
    // most 0.1 s, for example up to 100 slices for 10 seconds. Any other pthread_cond_timedwait
    // error is returned as it is.
    double deadline = wall_now() + seconds;
    while (!ep.promoted) {
        if (cancel && cancel->load())
            return ECANCELED;
        double now = wall_now();
        if (now >= deadline)
            return ETIMEDOUT;
        // Short slices, so that a "disconnect" is seen.
        double until = now + 0.1 < deadline ? now + 0.1 : deadline;
        struct timespec ts;
        // Splits the double into a timespec: until=12.25 gives tv_sec 12 and tv_nsec 250000000.
        ts.tv_sec = static_cast<time_t>(until);
        ts.tv_nsec = static_cast<long>((until - static_cast<double>(ts.tv_sec)) * 1e9);
        int rc = pthread_cond_timedwait(&ep.changed, &ep.lock, &ts);
        if (rc != 0 && rc != ETIMEDOUT)
            return rc;
    }
    return 0;
}

} // namespace

void traversal_set_time_percent(int percent)
{
    // Out-of-range values such as 0, -5 or 150 fall back to 100 rather than being clamped.
    time_percent.store(percent >= 1 && percent <= 100 ? percent : 100);
}

worker_handle *start_peer_stun_responder(int port, const char *stun_url, double interval, const char *key)
{
    // The URL and key are copied, so the caller's buffers need not outlive the call, and null
    // becomes "". If start_worker fails, the block is freed here; otherwise the thread owns it.
    auto *a = static_cast<responder_args *>(calloc(1, sizeof(responder_args)));
    if (!a)
        return nullptr;
    a->port = port;
    copy_text(a->stun_url, sizeof a->stun_url, stun_url ? stun_url : "");
    a->interval = interval;
    copy_text(a->key, sizeof a->key, key ? key : "");
    worker_handle *handle = start_worker(peer_stun_responder, a, &a->handle);
    if (!handle)
        free(a);
    return handle;
}

worker_handle *start_candidate_punch(int socket, const candidate *candidates, int count, double duration,
                                     const char *username, const char *key)
{
    if (socket < 0) {
        log_warn("candidate_punch: invalid socket (fd=%d)", socket);
        return nullptr;
    }
    auto *a = static_cast<punch_args *>(calloc(1, sizeof(punch_args)));
    if (!a)
        return nullptr;
    a->fd = socket;
    // The count is clamped to 0..64, so 80 candidates copy only the first 64, and a negative count
    // copies none.
    a->count = count < 0 ? 0 : count > 64 ? 64 : count;
    memcpy(a->candidates, candidates, sizeof(candidate) * static_cast<size_t>(a->count));
    a->duration = duration;
    copy_text(a->username, sizeof a->username, username ? username : "");
    copy_text(a->key, sizeof a->key, key ? key : "");
    worker_handle *handle = start_worker(candidate_punch, a, &a->handle);
    if (!handle)
        free(a);
    return handle;
}

// Leaves the reflexive address, peer_socket and the responder's pending and qualified_seen state
// untouched.
void clear_promoted_endpoint()
{
    pthread_mutex_lock(&ep.lock);
    ep.promoted_endpoint[0] = '\0';
    ep.promoted = ep.qualified = false;
    pthread_mutex_unlock(&ep.lock);
}

// When this returns false, ip and port are left unwritten.
bool reflexive_address(char *ip, size_t size, int *port)
{
    pthread_mutex_lock(&ep.lock);
    bool known = ep.reflexive_port > 0;
    if (known) {
        copy_text(ip, size, ep.reflexive_ip);
        *port = ep.reflexive_port;
    }
    pthread_mutex_unlock(&ep.lock);
    return known;
}

// qualified is true only together with a promotion; out gets "" when nothing is promoted.
bool promoted_endpoint(char *out, size_t size, bool *qualified)
{
    pthread_mutex_lock(&ep.lock);
    bool promoted = ep.promoted;
    copy_text(out, size, promoted ? ep.promoted_endpoint : "");
    *qualified = promoted && ep.qualified;
    pthread_mutex_unlock(&ep.lock);
    return promoted;
}

int choose_endpoint(connect_response *response, const char *username, const char *key,
                    const std::atomic<bool> *cancel)
{
    // The socket is read once. If there are no candidates or no socket, no punch starts, but the
    // wait below still runs.
    pthread_mutex_lock(&ep.lock);
    int fd = ep.peer_socket;
    pthread_mutex_unlock(&ep.lock);
    worker_handle *punch = nullptr;
    if (response->candidate_count == 0) {
        log_warn("No server candidates received - cannot start candidate punch");
    } else if (fd < 0) {
        log_warn("peer_udp_sock not available for candidate punch (fd=%d)", fd);
    } else {
        log_info("Starting authenticated candidate punch: %d candidates, socket fd=%d", response->candidate_count,
                 fd);
        punch = start_candidate_punch(fd, response->candidates, response->candidate_count, scaled(8), username, key);
        if (!punch)
            log_error("Failed to start candidate punch");
    }

    // A promotion that happened before this call is kept if it is qualified or one of the
    // candidates. Otherwise it is forgotten, so the wait looks for a new one.
    bool in_use = false;
    pthread_mutex_lock(&ep.lock);
    if (ep.promoted) {
        if (ep.qualified) {
            log_info("Using qualified promoted endpoint: %s (MI+DATA verified)", ep.promoted_endpoint);
            in_use = true;
        } else if (is_candidate(response, ep.promoted_endpoint)) {
            in_use = true;
        } else {
            log_info("Endpoint already promoted but NOT in candidate list: %s (ignoring)", ep.promoted_endpoint);
            ep.promoted_endpoint[0] = '\0';
            ep.promoted = false;
        }
        if (in_use)
            copy_text(response->endpoint, sizeof response->endpoint, ep.promoted_endpoint);
    }
    // On timeout, cancel or error, response->endpoint keeps the value it already had. The wait
    // releases ep.lock while blocked, so the responder can still promote.
    if (!in_use) {
        double seconds = scaled(10);
        int rc = wait_for_promotion_locked(seconds, cancel);
        if (rc == ETIMEDOUT) {
            log_warn("TIMEOUT: Waited %ds, no promoted endpoint received. Using default: %s",
                     static_cast<int>(seconds + 0.5), response->endpoint);
        } else if (rc != 0 || !ep.promoted) {
            log_warn("ERROR: wait_result=%d after %ds. Using default endpoint: %s", rc,
                     static_cast<int>(seconds + 0.5), response->endpoint);
        } else if (ep.qualified) {
            log_info("Candidate punch: endpoint '%s' was promoted during punching", ep.promoted_endpoint);
            copy_text(response->endpoint, sizeof response->endpoint, ep.promoted_endpoint);
        } else if (is_candidate(response, ep.promoted_endpoint)) {
            copy_text(response->endpoint, sizeof response->endpoint, ep.promoted_endpoint);
        } else {
            log_info("Promoted endpoint NOT in candidate list: %s (using first reflex candidate instead)",
                     ep.promoted_endpoint);
            const char *reflex = first_reflex(response);
            if (reflex)
                copy_text(response->endpoint, sizeof response->endpoint, reflex);
        }
    }
    // ep.lock is released before stop_worker, because the punch thread takes that lock itself in
    // promoted_endpoint before it exits.
    pthread_mutex_unlock(&ep.lock);

    stop_worker(punch);

    // Checked again after the punch ends, so a qualified promotion that arrived late still
    // overrides the chosen endpoint. Returns 1 even when an unqualified endpoint was written.
    pthread_mutex_lock(&ep.lock);
    bool qualified = ep.promoted && ep.qualified;
    if (qualified)
        copy_text(response->endpoint, sizeof response->endpoint, ep.promoted_endpoint);
    pthread_mutex_unlock(&ep.lock);
    if (qualified) {
        log_info("CONNECT successful with qualified endpoint (MI+DATA)");
        return 0;
    }
    log_warn("CONNECT completed but no qualified endpoint (MI+DATA) received");
    return 1;
}
