// NAT traversal of zemlink-client on the UDP port WireGuard will listen on:
// the STUN responder (learns the reflexive address from the public STUN
// server, answers the peers' requests and promotes the peer to use), the
// candidate punch (authenticated requests to every server candidate from the
// responder's socket) and the choice of the endpoint after a CONNECT.
#pragma once

#include "zk_cloud.h"
#include "zk_pinger.h"

#include <atomic>
#include <cstddef>

// Scales the fixed waits (8-s pending promotion, 8-s punch, 10-s endpoint
// wait); 100 is the real timing. Tests shorten them.
void traversal_set_time_percent(int percent);

// The responder on 0.0.0.0:port (address and port reuse), asking the STUN
// server of stun_url every interval seconds. A peer's request qualifies only
// when its MESSAGE-INTEGRITY verifies with key and it carries DATA.
worker_handle *start_peer_stun_responder(int port, const char *stun_url, double interval, const char *key);

// Sends authenticated requests (no DATA) to every candidate every 200 ms for
// duration seconds, from socket.
worker_handle *start_candidate_punch(int socket, const candidate *candidates, int count, double duration,
                                     const char *username, const char *key);

// Forgets the promoted endpoint and its flags (start of every CONNECT).
void clear_promoted_endpoint();
// This side's address as the STUN server saw it; false when not learned yet.
bool reflexive_address(char *ip, size_t size, int *port);
// The promoted peer ("" when none) and whether it qualified.
bool promoted_endpoint(char *out, size_t size, bool *qualified);

// After a CONNECT: punch the candidates, wait for a promotion and put the
// endpoint to use into response->endpoint. 0 with a qualified endpoint, 1
// without. cancel (may be nullptr) ends the wait early.
int choose_endpoint(connect_response *response, const char *username, const char *key,
                    const std::atomic<bool> *cancel);
