// zemlink-client's NAT traversal against loopback doubles: a STUN server
// that tells the responder its reflexive address, and peers that answer the
// candidate punch with requests of their own.
#include "loopback_udp.h"
#include "stun.h"
#include "zk_traversal.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// The key shared by the responder and the honest peers; the "wrong-secret" row signs with a
// different key so its MAC check fails.
const char kKey[] = "session-secret";

// Each socket has a 100 ms receive time-out, so receive(ms) makes about ms/100 recvfrom attempts;
// for example, receive(5000) tries 50 times.
struct Udp {
    int fd;
    int port;
    Udp() { fd = bind_loopback_udp(&port, 100); }
    ~Udp() { close(fd); }
    std::string addr() const { return "127.0.0.1:" + std::to_string(port); }
    // One datagram within ms, with its source port; empty when none.
    std::vector<uint8_t> receive(int ms, int *from_port = nullptr)
    {
        for (int waited = 0; waited < ms; waited += 100) {
            uint8_t buf[2048];
            sockaddr_in from{};
            socklen_t len = sizeof from;
            ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len);
            if (n > 0) {
                if (from_port)
                    *from_port = ntohs(from.sin_port);
                return std::vector<uint8_t>(buf, buf + n);
            }
        }
        return {};
    }
    void send_to(int to_port, const uint8_t *data, size_t len)
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(to_port));
        sendto(fd, data, len, 0, reinterpret_cast<sockaddr *>(&a), sizeof a);
    }
};

// A success response carrying XOR-MAPPED-ADDRESS 198.51.100.7:40000.
std::vector<uint8_t> mapped_response(const std::vector<uint8_t> &request)
{
    std::vector<uint8_t> r(32, 0);
    // A 20-byte header plus one 12-byte attribute makes 32 bytes: type 0x0101 is a binding
    // success, and r[3] gives the 12-byte body length.
    r[0] = 0x01, r[1] = 0x01, r[3] = 12;
    // Copying the magic cookie and transaction id from the request lets the responder match this
    // answer to its query.
    memcpy(&r[4], &request[4], 16);
    // Attribute type 0x0020 with an 8-byte value, and r[25] set to family 1 for IPv4.
    r[20] = 0x00, r[21] = 0x20, r[23] = 8;
    r[25] = 0x01;
    // 40000 is 0x9C40, and 0x9C40 ^ 0x2112 = 0xBD52; the parser XORs again to get 40000 back.
    uint16_t port = 40000 ^ 0x2112;
    r[26] = static_cast<uint8_t>(port >> 8), r[27] = static_cast<uint8_t>(port);
    uint32_t ip = ((198u << 24) | (51u << 16) | (100u << 8) | 7u) ^ kStunMagicCookie;
    for (int i = 0; i < 4; ++i)
        r[28 + i] = static_cast<uint8_t>(ip >> (24 - 8 * i));
    return r;
}

// A zero or negative length from the builder yields an empty vector; a null data pointer gives the
// request without DATA that the "no DATA" row uses.
std::vector<uint8_t> peer_request(const char *key, const char *data)
{
    uint8_t msg[512];
    int n = build_authenticated_stun_request("peer", "peer-stun-zemlink", key, data, msg, sizeof msg);
    return std::vector<uint8_t>(msg, msg + (n > 0 ? n : 0));
}

connect_response response_with(const std::string &candidate)
{
    connect_response r{};
    snprintf(r.endpoint, sizeof r.endpoint, "192.0.2.9:51820");
    snprintf(r.candidates[0].type, sizeof r.candidates[0].type, "iface");
    snprintf(r.candidates[0].addr, sizeof r.candidates[0].addr, "%s", candidate.c_str());
    r.candidate_count = 1;
    return r;
}

} // namespace

TEST(Traversal, learns_the_reflexive_address_and_never_answers_the_stun_server)
{
    traversal_set_time_percent(10);
    Udp server;
    // The responder binds this port itself, so the test needs a free one rather than an open
    // socket.
    int port = unused_loopback_udp_port();
    std::string url = "stun:127.0.0.1:" + std::to_string(server.port) + "?transport=udp";
    clear_promoted_endpoint();
    worker_handle *responder = start_peer_stun_responder(port, url.c_str(), 30, kKey);
    ASSERT_NE(responder, nullptr);
    std::vector<uint8_t> query = server.receive(5000);
    // A query of header size alone means the responder sends a bare binding request with no
    // attributes to the STUN server.
    ASSERT_EQ(query.size(), kStunHeader);
    ASSERT_TRUE(is_stun_binding_request(query.data(), query.size()));
    std::vector<uint8_t> answer = mapped_response(query);
    server.send_to(port, answer.data(), answer.size());
    char ip[64] = "";
    int reflex_port = 0;
    // The reflexive address is polled for up to 100 × 50 ms, because the responder handles the
    // answer on its own thread.
    for (int i = 0; i < 100 && !reflexive_address(ip, sizeof ip, &reflex_port); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_STREQ(ip, "198.51.100.7");
    EXPECT_EQ(reflex_port, 40000);

    // Even a request that would qualify gets no reply from the server's address.
    std::vector<uint8_t> request = peer_request(kKey, "hello");
    server.send_to(port, request.data(), request.size());
    // No reply within 500 ms, and no promoted endpoint afterwards, show that the server's address
    // is treated neither as a peer to answer nor as one to promote.
    EXPECT_TRUE(server.receive(500).empty());
    char endpoint[128];
    bool qualified = true;
    EXPECT_FALSE(promoted_endpoint(endpoint, sizeof endpoint, &qualified));
    stop_worker(responder);
}

TEST(Traversal, endpoint_choice_table)
{
    traversal_set_time_percent(10);
    // result is choose_endpoint's return value: 0 when the peer qualified, 1 otherwise. uses_peer
    // says whether r.endpoint ends up as the peer's address, which happens for the bad MAC and no
    // DATA rows as well, since any peer datagram promotes it unqualified. qualified is the flag
    // promoted_endpoint reports.
    struct Row {
        const char *name;
        const char *peer_key;  // nullptr: a silent peer
        const char *data;
        int result;
        bool uses_peer;
        bool qualified;
    };
    const Row rows[] = {
        {"integrity and DATA", kKey, "hello", 0, true, true},
        {"bad MAC", "wrong-secret", "hello", 1, true, false},
        {"no DATA", kKey, nullptr, 1, true, false},
        {"silent peer", nullptr, nullptr, 1, false, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Udp peer;
        int port = unused_loopback_udp_port();
        clear_promoted_endpoint();
        // An empty URL means no STUN server is queried, so the only traffic is the punch and the
        // peer's answer.
        worker_handle *responder = start_peer_stun_responder(port, "", 30, kKey);
        ASSERT_NE(responder, nullptr);
        bool punch_verified = false;
        std::vector<uint8_t> reply;
        // The peer first checks that the punch came from the responder's port and carries valid
        // integrity under kKey; unless it is silent, it then sends its own request and waits up to
        // 20 × 200 ms for a full-size reply.
        std::thread peer_side([&] {
            int from = 0;
            std::vector<uint8_t> punch = peer.receive(5000, &from);
            punch_verified = !punch.empty() && from == port && stun_integrity_valid(punch.data(), punch.size(), kKey);
            if (!row.peer_key)
                return;
            std::vector<uint8_t> request = peer_request(row.peer_key, row.data);
            peer.send_to(port, request.data(), request.size());
            for (int i = 0; i < 20 && reply.size() != kStunResponseSize; ++i)
                reply = peer.receive(200);
        });
        connect_response r = response_with(peer.addr());
        // The punch needs the responder's socket: wait for it to be bound.
        for (int i = 0; i < 250; ++i) {
            int other = socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(port));
            bool taken = bind(other, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0;
            close(other);
            if (taken)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // choose_endpoint runs on the test thread while peer_side answers the punch, and it
        // rewrites r.endpoint in place.
        int result = choose_endpoint(&r, "gw", kKey, nullptr);
        // Joining before stop_worker lets the peer's exchange with the responder finish before the
        // responder ends.
        peer_side.join();
        stop_worker(responder);
        EXPECT_TRUE(punch_verified);
        EXPECT_EQ(result, row.result);
        EXPECT_EQ(std::string(r.endpoint), row.uses_peer ? peer.addr() : std::string("192.0.2.9:51820"));
        char endpoint[128];
        bool qualified = false;
        promoted_endpoint(endpoint, sizeof endpoint, &qualified);
        EXPECT_EQ(qualified, row.qualified);
        if (row.peer_key) {
            // Every peer request is answered with the 44-byte authenticated response.
            ASSERT_EQ(reply.size(), kStunResponseSize);
            EXPECT_TRUE(is_stun_binding_success(reply.data(), reply.size()));
            EXPECT_TRUE(stun_integrity_valid(reply.data(), reply.size(), kKey));
        }
    }
}

TEST(Traversal, a_qualified_peer_replaces_an_earlier_unqualified_promotion)
{
    traversal_set_time_percent(10);
    Udp first, second;
    int port = unused_loopback_udp_port();
    clear_promoted_endpoint();
    worker_handle *responder = start_peer_stun_responder(port, "", 30, kKey);
    ASSERT_NE(responder, nullptr);
    char endpoint[128];
    bool qualified = false;
    // Any datagram from a peer before a qualified one promotes it at once.
    const uint8_t noise[24] = {1, 2, 3};
    // The noise is sent again every 50 ms until a promotion appears, because datagrams sent before
    // the responder binds its port are lost.
    for (int i = 0; i < 100 && !promoted_endpoint(endpoint, sizeof endpoint, &qualified); ++i) {
        first.send_to(port, noise, sizeof noise);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(std::string(endpoint), first.addr());
    EXPECT_FALSE(qualified);
    std::vector<uint8_t> request = peer_request(kKey, "hello");
    second.send_to(port, request.data(), request.size());
    // A full-size reply shows the request was accepted; the qualified flag is then polled rather
    // than read once.
    EXPECT_EQ(second.receive(5000).size(), kStunResponseSize);
    for (int i = 0; i < 100 && !qualified; ++i) {
        promoted_endpoint(endpoint, sizeof endpoint, &qualified);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(std::string(endpoint), second.addr());
    EXPECT_TRUE(qualified);
    // Once one has qualified, others no longer move the endpoint.
    first.send_to(port, noise, sizeof noise);
    // The 300 ms wait gives the responder time to handle the noise before the test checks that the
    // endpoint has not moved.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    promoted_endpoint(endpoint, sizeof endpoint, &qualified);
    EXPECT_EQ(std::string(endpoint), second.addr());
    stop_worker(responder);
}
