#include "zk_daemon.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

TEST(ZemlinkInvitation, takes_the_first_uuid_of_the_url)
{
    struct row {
        const char *url;
        const char *uuid;
    } rows[] = {
        {"https://x.example/i/6fa459ea-ee8a-3ca4-894e-db77e160355e?x=1", "6fa459ea-ee8a-3ca4-894e-db77e160355e"},
        {"6FA459EA-EE8A-3CA4-894E-DB77E160355E-00000000-0000-0000-0000-000000000000",
         "6FA459EA-EE8A-3CA4-894E-DB77E160355E"},
        {"https://x.example/i/6fa459ea-ee8a-3ca4-894e-db77e16035", nullptr},
        {"", nullptr},
    };
    for (const row &r : rows) {
        char uuid[64] = "unchanged";
        bool found = extract_uuid_secret(r.url, uuid, sizeof uuid);
        EXPECT_EQ(found, r.uuid != nullptr) << r.url;
        if (r.uuid) {
            EXPECT_STREQ(uuid, r.uuid);
        }
    }
}

// Computed with Python's hashlib: base64url(sha512(scrypt(uuid, salt, 16384, 8, 1, 64))), no padding.
TEST(ZemlinkInvitation, token_is_the_url_safe_hash_of_the_scrypt_key)
{
    std::string salt;
    for (int i = 0; i < 8; ++i)
        salt += "0123456789ABCDEF";
    char token[128];
    ASSERT_EQ(derive_token_from_secret("6fa459ea-ee8a-3ca4-894e-db77e160355e", salt.c_str(), token, sizeof token), 0);
    EXPECT_STREQ(token, "QYvTnJLoJIbwDs-8iNgpOV2RKf9jMDmi86DVB7IRBmlE6wHtKQxrCg27LttBq-7_nPJ6mWtTkrfDW_vVX7BYyw");
    char small[86];
    EXPECT_EQ(derive_token_from_secret("6fa459ea-ee8a-3ca4-894e-db77e160355e", salt.c_str(), small, sizeof small), -1);
}

TEST(ZemlinkReconnect, spawns_the_wrapper_with_connect_token_secret_site)
{
    char dir[] = "/tmp/zk-spawn-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string stub = std::string(dir) + "/cli";
    std::string out = std::string(dir) + "/argv";
    {
        std::ofstream f(stub);
        f << "#!/bin/sh\nfor a in \"$0\" \"$@\"; do printf '[%s]' \"$a\"; done > " << out << "\n";
    }
    chmod(stub.c_str(), 0755);
    for (const char *site : {"Home Office", ""}) {
        int pid = spawn_reconnect(stub.c_str(), "tok'en", "sec ret", site);
        ASSERT_GT(pid, 0);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        std::ifstream f(out);
        std::stringstream text;
        text << f.rdbuf();
        EXPECT_EQ(text.str(), std::string("[") + stub + "][connect][tok'en][sec ret][" + site + "]");
    }
    EXPECT_EQ(spawn_reconnect((std::string(dir) + "/missing").c_str(), "t", "s", ""), -1);
    unlink(out.c_str());
    unlink(stub.c_str());
    rmdir(dir);
}

} // namespace

#include "zk_cloud.h"

namespace {

TEST(ZemlinkCloud, connect_response_values_are_checked_before_any_script)
{
    const std::string key = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
    auto server = [&](const std::string &extra) {
        return "{\"response_type\":\"CONNECT_RESPONSE\",\"client_ip\":\"10.77.0.2\",\"server_info\":{\"wg_pub_key\":\"" +
               key + "\",\"peer_desc\":{\"candidates\":[{\"type\":\"iface\",\"addr\":\"192.0.2.9:51820\"},"
               "{\"type\":\"reflex\",\"addr\":\"198.51.100.7:4000\"}]}" + extra + "}}";
    };
    struct row {
        std::string text;
        int result;
        const char *endpoint;
        const char *tunnel;
        int mask;
    } rows[] = {
        {server(""), 0, "198.51.100.7:4000", "", -1},
        {server(",\"endpoint\":\"203.0.113.5:51820\",\"tunnel_addr\":\"fd00::2/64\""), 0, "203.0.113.5:51820",
         "fd00::2", 64},
        {server(",\"tunnel_addr\":\"fd00::2\""), 0, "198.51.100.7:4000", "fd00::2", 128},
        {server(",\"tunnel_addr\":\"fd00::2\",\"tunnel_mask\":48"), 0, "198.51.100.7:4000", "fd00::2", 48},
        {server(",\"tunnel_addr\":\"fd00::2/129\""), -1, nullptr, nullptr, 0},
        {server(",\"tunnel_addr\":\"fd00::2;id/64\""), -1, nullptr, nullptr, 0},
        {server(",\"udp_echo_addr\":\"fd00::1 -x\""), -1, nullptr, nullptr, 0},
        {server(",\"endpoint\":\"1.2.3.4:51820;reboot\""), -1, nullptr, nullptr, 0},
        {"{\"client_ip\":\"10.0.0.2\",\"wg_pub_key\":\"x'; reboot; '\",\"endpoint\":\"1.2.3.4:5\"}", -1, nullptr, nullptr,
         0},
        {"{\"client_ip\":\"10.0.0.2/33\",\"wg_pub_key\":\"" + key + "\",\"endpoint\":\"1.2.3.4:5\"}", -1, nullptr,
         nullptr, 0},
        {"{\"client_ip\":\"10.0.0.2\",\"wg_pub_key\":\"" + key + "\",\"endpoint\":\"1.2.3.4:5\",\"dns_addrs\":[\"1.1.1.1\","
         "\"$(id)\"]}", -1, nullptr, nullptr, 0},
        {"{\"client_ip\":\"10.0.0.2\",\"wg_pub_key\":\"" + key + "\"}", -1, nullptr, nullptr, 0},
        {"not json", -1, nullptr, nullptr, 0},
    };
    for (const row &r : rows) {
        connect_response response;
        char client_ip[64];
        EXPECT_EQ(parse_connect_response(r.text.c_str(), &response, client_ip, sizeof client_ip), r.result) << r.text;
        if (r.result == 0) {
            EXPECT_STREQ(response.endpoint, r.endpoint) << r.text;
            EXPECT_STREQ(response.tunnel_addr, r.tunnel) << r.text;
            if (r.tunnel[0]) {
                EXPECT_EQ(response.tunnel_mask, r.mask) << r.text;
            }
            EXPECT_STREQ(client_ip, "10.77.0.2");
            EXPECT_STREQ(response.wg_pub_key, key.c_str());
        }
    }
}

TEST(ZemlinkCloud, request_ids_and_the_urls_polled)
{
    char id[512];
    EXPECT_TRUE(extract_request_id(202, "{\"zemlinkRequestId\":\"a\",\"request_id\":\"b\"}", "", id, sizeof id));
    EXPECT_STREQ(id, "a");
    EXPECT_TRUE(extract_request_id(200, "{\"request_id\":\"\",\"id\":\"c\"}", "loc", id, sizeof id));
    EXPECT_STREQ(id, "c");
    EXPECT_TRUE(extract_request_id(200, "", "loc", id, sizeof id));
    EXPECT_STREQ(id, "loc");
    EXPECT_FALSE(extract_request_id(404, "{\"id\":\"c\"}", "loc", id, sizeof id));
    EXPECT_FALSE(extract_request_id(200, "{}", "", id, sizeof id));

    struct row {
        const char *id;
        const char *url;
    } rows[] = {
        {"r1", "https://svc.example:8443/zemlink/r1"},
        {"https://svc.example:8443/zemlink/x", "https://svc.example:8443/zemlink/x"},
        {"HTTPS://SVC.example:8443/zemlink/x", "HTTPS://SVC.example:8443/zemlink/x"},
        {"http://svc.example:8443/zemlink/x", nullptr},
        {"https://svc.example:8443.evil.example/x", nullptr},
        {"https://svc.example/zemlink/x", nullptr},
        {"https://svc.example:8443@evil.example/x", nullptr},
        {"r1 r2", nullptr},
    };
    for (const row &r : rows) {
        char url[512] = "";
        EXPECT_EQ(poll_url_for("https://svc.example:8443", r.id, url, sizeof url), r.url != nullptr) << r.id;
        if (r.url) {
            EXPECT_STREQ(url, r.url);
        }
    }
}

} // namespace

#include "fuzz_mutate.h"
#include "stun.h"

#include <random>

int zemlink_fuzz_one(const uint8_t *data, size_t size);

namespace {

// A bounded random walk over mutated CONNECT responses and STUN messages;
// under ASan any overrun of a field or message buffer ends the run.
TEST(ZemlinkFuzz, mutated_connect_responses_and_stun_messages_stay_within_bounds)
{
    std::string connect = "{\"response_type\":\"CONNECT_RESPONSE\",\"client_ip\":\"10.77.0.2/24\",\"endpoint\":"
                          "\"[fd00::1]:51820\",\"server_info\":{\"wg_pub_key\":\"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=\","
                          "\"tunnel_addr\":\"fd00::2/64\",\"tunnel_mask\":64,\"udp_echo_addr\":\"fd00::1\",\"udp_echo_port\":5,"
                          "\"peer_desc\":{\"candidates\":[{\"type\":\"reflex\",\"addr\":\"1.2.3.4:5\"}]}},"
                          "\"dns_addrs\":[\"1.1.1.1\",\"fd00::53\"],\"request_id\":\"https://svc.example:8443/x\"}";
    uint8_t request[512];
    int n = build_authenticated_stun_request("user", "realm", "secret", "data", request, sizeof request);
    ASSERT_GT(n, 0);
    const std::string seeds[] = {connect, std::string(reinterpret_cast<char *>(request), static_cast<size_t>(n)),
                                 "stun:[fd00::1]:3478?transport=udp"};
    std::mt19937 rng(4321);
    for (int i = 0; i < 3000; ++i) {
        std::string text = seeds[i % 3];
        int edits = 1 + static_cast<int>(rng() % 8);
        for (int e = 0; e < edits; ++e) {
            fuzz_mutate(text, rng, "{}[]\":,0a/\\", 200);
        }
        zemlink_fuzz_one(reinterpret_cast<const uint8_t *>(text.data()), text.size());
    }
}

} // namespace
