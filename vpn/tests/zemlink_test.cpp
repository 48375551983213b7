#include "stun.h"
#include "vpn_scripts.h"
#include "zk_status.h"
#include "zk_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

namespace {

// RFC 5769, 2.2: the IPv4 sample response (password "VOkJxbRl1RmTxUk/WvJxBt").
const uint8_t kRfc5769Response[] = {
    0x01, 0x01, 0x00, 0x3c, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86,
    0xfa, 0x87, 0xdf, 0xae, 0x80, 0x22, 0x00, 0x0b, 0x74, 0x65, 0x73, 0x74, 0x20, 0x76, 0x65, 0x63,
    0x74, 0x6f, 0x72, 0x20, 0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43,
    0x00, 0x08, 0x00, 0x14, 0x2b, 0x91, 0xf5, 0x99, 0xfd, 0x9e, 0x90, 0xc3, 0x8c, 0x74, 0x89, 0xf9,
    0x2a, 0xf9, 0xba, 0x53, 0xf0, 0x6b, 0xe7, 0xd7, 0x80, 0x28, 0x00, 0x04, 0xc0, 0x7d, 0x4c, 0x96,
};

uint32_t fingerprint_of(const uint8_t *msg, size_t len)
{
    return static_cast<uint32_t>(crc32(0L, msg, static_cast<uInt>(len - 8))) ^ 0x5354554Eu;
}

uint32_t stored_fingerprint(const uint8_t *msg, size_t len)
{
    const uint8_t *p = msg + len - 4;
    return (static_cast<uint32_t>(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
}

// A state directory and a PATH whose killall records instead of signalling.
class StatusFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/zk_status_testXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        std::ofstream(dir_ + "/killall") << "#!/bin/sh\necho \"$*\" >> \"$(dirname \"$0\")/killall.log\"\n";
        chmod((dir_ + "/killall").c_str(), 0755);
        old_path_ = getenv("PATH");
        setenv("PATH", (dir_ + ":/usr/sbin:/usr/bin:/sbin:/bin").c_str(), 1);
    }
    void TearDown() override
    {
        setenv("PATH", old_path_.c_str(), 1);
        std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    std::string file() const
    {
        std::ifstream f(dir_ + "/connection-status.json");
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    int signals() const
    {
        std::ifstream f(dir_ + "/killall.log");
        int n = 0;
        for (std::string line; std::getline(f, line);)
            n += line == "-SIGUSR1 panel-display";
        return n;
    }
    std::string dir_;
    std::string old_path_;
};

} // namespace

TEST(Stun, rfc5769_response_parses_and_verifies)
{
    char addr[64];
    int port = 0;
    ASSERT_EQ(parse_xor_mapped_address(kRfc5769Response, sizeof kRfc5769Response, addr, sizeof addr, &port), 0);
    EXPECT_STREQ(addr, "192.0.2.1");
    EXPECT_EQ(port, 32853);
    EXPECT_TRUE(stun_integrity_valid(kRfc5769Response, sizeof kRfc5769Response, "VOkJxbRl1RmTxUk/WvJxBt"));
    EXPECT_FALSE(stun_integrity_valid(kRfc5769Response, sizeof kRfc5769Response, "wrong"));
    EXPECT_EQ(fingerprint_of(kRfc5769Response, sizeof kRfc5769Response),
              stored_fingerprint(kRfc5769Response, sizeof kRfc5769Response));
    // Cut short: the attribute runs past the end and is not read.
    EXPECT_EQ(parse_xor_mapped_address(kRfc5769Response, 44, addr, sizeof addr, &port), -1);
}

TEST(Stun, authenticated_request_and_response_carry_valid_integrity_and_fingerprint)
{
    struct Row {
        const char *user, *key, *data;
        size_t size;
        bool data_seen;
    } rows[] = {
        {"site-client", "s3cret", "hello", 20 + 16 + 24 + 12 + 32, true},
        {nullptr, nullptr, nullptr, 20 + 8 + 24 + 32, false},
        {"", "k", nullptr, 20 + 8 + 24 + 32, false},
    };
    for (const Row &row : rows) {
        uint8_t msg[512];
        int n = build_authenticated_stun_request(row.user, nullptr, row.key, row.data, msg, sizeof msg);
        ASSERT_EQ(n, static_cast<int>(row.size)) << (row.user ? row.user : "(none)");
        EXPECT_TRUE(is_stun_binding_request(msg, n));
        EXPECT_EQ((msg[2] << 8) | msg[3], n - 20);
        EXPECT_TRUE(stun_integrity_valid(msg, n, row.key ? row.key : ""));
        EXPECT_FALSE(stun_integrity_valid(msg, n, "other"));
        EXPECT_EQ(fingerprint_of(msg, n), stored_fingerprint(msg, n));
        bool mi = false, data = false;
        stun_scan_attributes(msg, n, &mi, &data);
        EXPECT_TRUE(mi);
        EXPECT_EQ(data, row.data_seen);
        uint8_t response[kStunResponseSize];
        ASSERT_EQ(build_authenticated_stun_response(msg + 8, row.key, response), 44);
        EXPECT_TRUE(is_stun_binding_success(response, 44));
        EXPECT_EQ(memcmp(response + 8, msg + 8, 12), 0);
        EXPECT_TRUE(stun_integrity_valid(response, 44, row.key ? row.key : ""));
    }
    uint8_t small[40];
    EXPECT_EQ(build_authenticated_stun_request("u", nullptr, "k", nullptr, small, sizeof small), -1);
}

TEST(Stun, url_table)
{
    struct Row {
        const char *url;
        int rc;
        const char *host;
        int port;
    } rows[] = {
        {"stun:stun.example.org:19302?transport=udp", 0, "stun.example.org", 19302},
        {"STUN:10.0.0.1", 0, "10.0.0.1", 3478},
        {"stun:h:0", -1, "", 0},
        {"stun:h:x", -1, "", 0},
        {"turn:h:3478", -1, "", 0},
        {"stun:", -1, "", 0},
        {"stun:?x", -1, "", 0},
    };
    for (const Row &row : rows) {
        char host[128] = "";
        int port = 0;
        EXPECT_EQ(parse_stun_url(row.url, host, sizeof host, &port), row.rc) << row.url;
        if (row.rc == 0) {
            EXPECT_STREQ(host, row.host);
            EXPECT_EQ(port, row.port);
        }
    }
    char out[80];
    format_host_port("fd00::1", 5, out, sizeof out);
    EXPECT_STREQ(out, "[fd00::1]:5");
    format_host_port("1.2.3.4", 5, out, sizeof out);
    EXPECT_STREQ(out, "1.2.3.4:5");
}

TEST(Stun, parsers_stay_within_bounds_on_random_and_mutated_messages)
{
    std::mt19937 rng(99);
    for (int i = 0; i < 5000; ++i) {
        uint8_t msg[256];
        size_t len = rng() % sizeof msg;
        if (i % 2)
            memcpy(msg, kRfc5769Response, sizeof kRfc5769Response);
        for (size_t k = (i % 2) ? 20 : 0; k < len; ++k)
            if (!(i % 2) || rng() % 8 == 0)
                msg[k] = static_cast<uint8_t>(rng());
        char addr[64];
        int port = 0;
        bool mi = false, data = false;
        parse_xor_mapped_address(msg, len, addr, sizeof addr, &port);
        stun_scan_attributes(msg, len, &mi, &data);
        stun_integrity_valid(msg, len, "k");
    }
}

TEST(StatusNames, codes_map_to_names_and_states)
{
    EXPECT_STREQ(detailed_status_name(4), "ACCESS_FAILED");
    EXPECT_STREQ(detailed_status_name(25), "UNKNOWN");
    const int disconnected[] = {0, 4, 7, 10, 13, 16, 18, 19};
    for (int code = 0; code < 26; ++code) {
        bool down = std::find(std::begin(disconnected), std::end(disconnected), code) != std::end(disconnected);
        int expected = down ? ZK_DISCONNECTED : code == 17 ? ZK_CONNECTED : ZK_CONNECTING;
        EXPECT_EQ(state_for_detailed_status(code), expected) << code;
    }
    EXPECT_STREQ(state_name(7), "UNKNOWN");
}

TEST_F(StatusFile, failure_details_connected_updates_and_signals)
{
    update_connection_status(dir_.c_str(), ZK_ACCESS_FAILED, "Access failed", "HTTP 500: boom", false);
    std::string text = file();
    EXPECT_NE(text.find("\"state\":\"DISCONNECTED\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"failed_step\":\"ACCESS_FAILED\""), std::string::npos);
    EXPECT_NE(text.find("\"error_details\":\"HTTP 500: boom\""), std::string::npos);
    EXPECT_EQ(signals(), 1);

    update_connection_status(dir_.c_str(), ZK_CONNECT_FAILED, "x", "{\"error\":\"denied\"}", true);
    text = file();
    EXPECT_NE(text.find("\"error_details\":{"), std::string::npos) << text;
    EXPECT_NE(text.find("\"killswitch_enabled\":true"), std::string::npos);
    update_connection_status(dir_.c_str(), ZK_CONNECT_FAILED, "x", "[1,2]", false);
    EXPECT_NE(file().find("\"error_details\":\"[1,2]\""), std::string::npos);
    EXPECT_EQ(signals(), 1);

    update_connection_status_connected(dir_.c_str(), "1.2.3.4:5", "10.0.0.2", "home", 10, 20, "up", false);
    connection_status first;
    ASSERT_EQ(read_connection_status(dir_.c_str(), &first), 0);
    EXPECT_EQ(first.state, ZK_CONNECTED);
    EXPECT_GT(first.connected_at, 0);
    update_connection_status_connected(dir_.c_str(), "1.2.3.4:5", "10.0.0.2", "home", 11, 21, "up", false);
    connection_status second;
    ASSERT_EQ(read_connection_status(dir_.c_str(), &second), 0);
    EXPECT_EQ(second.connected_at, first.connected_at);
    EXPECT_EQ(second.tx_bytes, 11u);
    EXPECT_EQ(signals(), 2);

    update_connection_status(dir_.c_str(), ZK_STATUS_DISCONNECTED, "Disconnected successfully", "", false);
    text = file();
    EXPECT_NE(text.find("\"last_connected_site\":\"home\""), std::string::npos) << text;
    EXPECT_EQ(text.find("error_details"), std::string::npos);
    EXPECT_EQ(text.find("failed_step"), std::string::npos);
    EXPECT_EQ(signals(), 3);

    update_connection_status(dir_.c_str(), 25, "odd", "", false);
    text = file();
    EXPECT_NE(text.find("\"detailed_status\":\"UNKNOWN\""), std::string::npos);
    EXPECT_NE(text.find("\"state\":\"CONNECTING\""), std::string::npos);
    struct stat st;
    EXPECT_NE(stat((dir_ + "/connection-status.json.tmp").c_str(), &st), 0);
}

TEST_F(StatusFile, credentials_are_private_and_round_trip)
{
    client_credentials c = {};
    snprintf(c.client_id, sizeof c.client_id, "id-1");
    snprintf(c.client_name, sizeof c.client_name, "router");
    snprintf(c.token, sizeof c.token, "tok/../en 1");
    snprintf(c.secret, sizeof c.secret, "s3cret");
    c.saved_at = 1700000000;
    c.version = 1;
    c.killswitch_enabled = true;
    ASSERT_EQ(save_client_credentials(dir_.c_str(), &c), 0);
    struct stat st;
    ASSERT_EQ(lstat((dir_ + "/client-tok_.._en_1.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    client_credentials back;
    ASSERT_EQ(load_client_credentials(dir_.c_str(), "tok/../en 1", &back), 0);
    EXPECT_STREQ(back.secret, "s3cret");
    EXPECT_EQ(back.saved_at, 1700000000);
    EXPECT_TRUE(back.killswitch_enabled);
    EXPECT_EQ(load_client_credentials(dir_.c_str(), "other", &back), -1);
}

TEST(ZemlinkSupport, port_choice_echo_messages_and_teardown_script)
{
    int chosen = choose_udp_port();
    struct Row {
        const char *env;
        int port;
    } rows[] = {{"40000", 40000}, {"0", chosen}, {"text", chosen}, {"70000", chosen}, {nullptr, chosen}};
    for (const Row &row : rows)
        EXPECT_EQ(daemon_udp_port(row.env), row.port) << (row.env ? row.env : "(unset)");

    char request[256];
    ASSERT_GT(build_echo_request("secret", 7, 3000, request, sizeof request), 0);
    // base64(SHA-256("secret")), as Python's hashlib and base64 give it.
    EXPECT_STREQ(request, "{\"session_secret_hash\":\"K7gNU3sdo+OL0wNhqoVWhr3g6s1xYv72ol/pe/Unols=\",\"req_id\":\"7\","
                          "\"timeout\":3000}");
    EXPECT_EQ(match_echo_reply("{\"req_id\":\"7\",\"ok\":true}", 7), 1);
    EXPECT_EQ(match_echo_reply("{\"req_id\":\"6\"}", 7), 0);
    EXPECT_EQ(match_echo_reply("{\"other\":1}", 7), 0);
    EXPECT_EQ(match_echo_reply("garbage", 7), -1);

    vpn_script s;
    script_init(&s);
    build_do_disconnect_script("wg0", "10.9.9.9", "/tmp/zemlink-client.d", true, &s);
    std::string text = s.text;
    EXPECT_NE(text.find("ip route add blackhole default table 100"), std::string::npos);
    EXPECT_EQ(text.find("ip rule del fwmark 0x1000 table 100"), std::string::npos);
    EXPECT_NE(text.find("ip route del '10.9.9.9/32' 2>/dev/null || true\n"), std::string::npos);
    EXPECT_NE(text.find("dnsmasq.zemlink.conf|d' /etc/inittab"), std::string::npos);
    script_init(&s);
    build_do_disconnect_script("wg0", "", "", false, &s);
    text = s.text;
    EXPECT_NE(text.find("ip rule del fwmark 0x1000 table 100 priority 100"), std::string::npos);
    EXPECT_EQ(text.find("/32' 2>"), std::string::npos);
    EXPECT_EQ(text.find("inittab"), std::string::npos);
}
