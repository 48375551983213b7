#include "vpn_common.h"
#include "vpn_scripts.h"
#include "wg_config.h"
#include "wgvpn_daemon.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const char kKey[] = "mv+sZjPN7Pr7u61SNRo/aE3dtXfWvYHaWbUQ7J4dy0Y=";

std::string base_config(const std::string &interface_extra, const std::string &peer_extra)
{
    return "[Interface]\nAddress = 10.200.0.2/24\n" + interface_extra + "\n[Peer]\nPublicKey = " + kKey +
           "\nEndpoint = 10.1.0.1:51820\n" + peer_extra + "\n";
}

} // namespace

TEST(WgConfig, parses_the_table_of_texts_into_fields_and_verdicts)
{
    struct Row {
        std::string text;
        const char *client_ip;
        int netmask;
        const char *allowed;
        int keepalive, forced, port, dns_count;
        bool killswitch;
        int valid;
    } rows[] = {
        {base_config("", ""), "10.200.0.2", 24, "0.0.0.0/0,::/0", 25, 10, 58888, 0, false, 0},
        {"[interface]\naddress=10.0.0.5, fd00::5/64\n[PEER]\npublickey=" + std::string(kKey) +
             "\nendpoint=h.example:1\n",
         "10.0.0.5", 24, "0.0.0.0/0,::/0", 25, 10, 58888, 0, false, 0},
        {base_config("Address = 10.0.0.9/16, fd00::9/64", ""), "10.0.0.9", 16, "0.0.0.0/0,::/0", 25, 10, 58888, 0,
         false, 0},
        {base_config("DNS = 1.1.1.1, ,8.8.8.8", "AllowedIPs = 10.0.0.0/8, 192.168.0.0/16"), "10.200.0.2", 24,
         "10.0.0.0/8,192.168.0.0/16", 25, 10, 58888, 2, false, 0},
        {base_config("DNS = 1.1.1.1,1.1.1.2,1.1.1.3,1.1.1.4,1.1.1.5,1.1.1.6,1.1.1.7,1.1.1.8,1.1.1.9,1.1.1.10", ""),
         "10.200.0.2", 24, "0.0.0.0/0,::/0", 25, 10, 58888, 8, false, 0},
        {base_config("KillSwitch = maybe", ""), "10.200.0.2", 24, "0.0.0.0/0,::/0", 25, 10, 58888, 0, true, 0},
        {base_config("KillSwitch = No", "PersistentKeepalive = 0\nForcedHandshake = 3600"), "10.200.0.2", 24,
         "0.0.0.0/0,::/0", 0, 3600, 58888, 0, false, 0},
        {base_config("ListenPort = 70000", ""), "10.200.0.2", 24, "0.0.0.0/0,::/0", 25, 10, 70000, 0, false, -1},
        {base_config("", "PersistentKeepalive = 3601"), "10.200.0.2", 24, "0.0.0.0/0,::/0", 3601, 10, 58888, 0,
         false, -1},
        {base_config("Address = 10.0.0.1/33", ""), "10.0.0.1", 33, "0.0.0.0/0,::/0", 25, 10, 58888, 0, false, -1},
        {"[Other]\nAddress = 1.2.3.4\n[Peer]\nPublicKey = " + std::string(kKey) + "\nEndpoint = 1.2.3.4:5\n", "",
         24, "0.0.0.0/0,::/0", 25, 10, 58888, 0, false, -1},
        // Values that would reach a command line are refused before anything runs.
        {base_config("DNS = 1.1.1.1;touch /x", ""), "10.200.0.2", 24, "0.0.0.0/0,::/0", 25, 10, 58888, 1, false,
         -1},
        {base_config("PrivateKey = abc'def", ""), "10.200.0.2", 24, "0.0.0.0/0,::/0", 25, 10, 58888, 0, false, -1},
        {"[Interface]\nAddress = 10.200.0.2/24\n[Peer]\nPublicKey = " + std::string(kKey) +
             "\nEndpoint = $(touch /x):51820\n",
         "10.200.0.2", 24, "0.0.0.0/0,::/0", 25, 10, 58888, 0, false, -1},
        {base_config("Address = 10.0.0.1;reboot/24", ""), "10.0.0.1;reboot", 24, "0.0.0.0/0,::/0", 25, 10, 58888,
         0, false, -1},
        {base_config("", "AllowedIPs = 0.0.0.0/0;id"), "10.200.0.2", 24, "0.0.0.0/0;id", 25, 10, 58888, 0, false,
         -1},
        {base_config("PrivateKey = /etc/wg/key file", ""), "10.200.0.2", 24, "0.0.0.0/0,::/0", 25, 10, 58888, 0,
         false, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.text);
        wg_config c;
        ASSERT_EQ(parse_wg_config_text(row.text.c_str(), &c), 0);
        EXPECT_STREQ(c.interface_name, "wg0");
        EXPECT_STREQ(c.client_ip, row.client_ip);
        EXPECT_EQ(c.client_netmask, row.netmask);
        EXPECT_STREQ(c.allowed_ips, row.allowed);
        EXPECT_EQ(c.persistent_keepalive, row.keepalive);
        EXPECT_EQ(c.forced_handshake, row.forced);
        EXPECT_EQ(c.listen_port, row.port);
        EXPECT_EQ(c.dns_count, row.dns_count);
        EXPECT_EQ(c.killswitch, row.killswitch);
        EXPECT_EQ(validate_config(&c), row.valid);
    }
}

TEST(WgConfig, base64_text_is_decoded_in_process_within_its_limit)
{
    wg_config c;
    // "[Peer]\nEndpoint = a:1\n"
    EXPECT_EQ(parse_wg_config_from_base64("W1BlZXJdCkVuZHBvaW50ID0gYToxCg==", &c), 0);
    EXPECT_STREQ(c.endpoint, "a:1");
    EXPECT_EQ(parse_wg_config_from_base64("!!!", &c), -1);
    EXPECT_EQ(parse_wg_config_from_base64("", &c), -1);
    EXPECT_EQ(parse_wg_config_from_base64("'; touch /x; '", &c), -1);
    std::string big(((kMaxDecodedConfig + 3) / 3) * 4, 'Q');
    EXPECT_EQ(parse_wg_config_from_base64(big.c_str(), &c), -1);
    std::string fits(kMaxDecodedConfig / 3 * 4, 'Q');
    EXPECT_EQ(parse_wg_config_from_base64(fits.c_str(), &c), 0);
}

TEST(VpnChecks, host_port_prefix_and_key_tables)
{
    struct HostRow {
        const char *text;
        int rc;
        const char *host;
        int port;
    } hosts[] = {
        {"10.1.0.1:51820", 0, "10.1.0.1", 51820}, {"vpn.example.com:1", 0, "vpn.example.com", 1},
        {"[fd00::1]:65535", 0, "fd00::1", 65535}, {"1.2.3.4:0", -1, "", 0},
        {"1.2.3.4:65536", -1, "", 0},             {"1.2.3.4", -1, "", 0},
        {"$(id):1", -1, "", 0},                   {"a b:1", -1, "", 0},
        {"fd00::1:5", -1, "", 0},                 {"[fd00::1]5", -1, "", 0},
        {"-x:5", -1, "", 0},                      {"h:5x", -1, "", 0},
    };
    for (const HostRow &row : hosts) {
        char host[256] = "";
        int port = 0;
        EXPECT_EQ(parse_host_port(row.text, host, sizeof host, &port), row.rc) << row.text;
        if (row.rc == 0) {
            EXPECT_STREQ(host, row.host);
            EXPECT_EQ(port, row.port);
        }
    }
    EXPECT_TRUE(is_prefix_list("0.0.0.0/0,::/0"));
    EXPECT_TRUE(is_prefix_list("10.0.0.1"));
    EXPECT_FALSE(is_prefix_list("10.0.0.0/33"));
    EXPECT_FALSE(is_prefix_list("10.0.0.0/8,"));
    EXPECT_FALSE(is_prefix_list("::/129"));
    EXPECT_TRUE(is_wg_key(kKey));
    EXPECT_FALSE(is_wg_key("mv+sZjPN7Pr7u61SNRo/aE3dtXfWvYHaWbUQ7J4dy0Z="));
    EXPECT_FALSE(is_wg_key("mv+sZjPN7Pr7u61SNRo/aE3dtXfWvYHaWbUQ7J4'y0Y="));
    EXPECT_FALSE(is_wg_key("short="));
}

TEST(VpnRoutes, default_route_is_read_by_keyword)
{
    struct Row {
        const char *output;
        int rc;
        const char *device, *gateway;
    } rows[] = {
        {"default via 10.1.0.1 dev wan1 proto static metric 10\n", 0, "wan1", "10.1.0.1"},
        {"default dev ppp0 scope link\n", 0, "ppp0", ""},
        {"10.0.0.0/8 dev x\ndefault via 10.2.0.1 dev w2\ndefault via 10.3.0.1 dev w3\n", 0, "w2", "10.2.0.1"},
        {"", -1, "", ""},
        {"default via 10.1.0.1\n", -1, "", ""},
        {"default via x;y dev wan1\n", -1, "", ""},
    };
    for (const Row &row : rows) {
        char device[64], gateway[64];
        EXPECT_EQ(parse_default_route(row.output, device, sizeof device, gateway, sizeof gateway), row.rc)
            << row.output;
        if (row.rc == 0) {
            EXPECT_STREQ(device, row.device);
            EXPECT_STREQ(gateway, row.gateway);
        }
    }
}

TEST(VpnRoutes, wg_dump_gives_handshake_and_the_ninth_field)
{
    wg_stats_rec s = {};
    parse_wg_dump("priv\tpub\t58888\toff\nPEER\t(none)\t1.2.3.4:5\t0.0.0.0/0\t1700000000\t10\t20\t25\t1700000005\n", &s);
    EXPECT_EQ(s.last_handshake, 1700000000);
    EXPECT_EQ(s.last_receive, 1700000005);
    wg_stats_rec t = {};
    parse_wg_dump("priv\tpub\t58888\toff\nPEER\t(none)\t1.2.3.4:5\t0.0.0.0/0\t17\t10\t20\t25\n", &t);
    EXPECT_EQ(t.last_handshake, 17);
    EXPECT_EQ(t.last_receive, 0);
    wg_stats_rec u = {};
    EXPECT_EQ(parse_wg_dump("priv\tpub\t58888\toff\n", &u), -1);
}

TEST(VpnScripts, bring_up_and_teardown_quote_values_and_mend_the_endpoint_routes)
{
    char dns[8][64] = {"10.200.0.1"};
    wg_up_params p = {};
    p.flavour = VPN_WGVPN;
    p.ifname = "wg0";
    p.address = "10.200.0.2/24";
    p.private_key_file = "/tmp/it's.key";
    p.peer_public_key = kKey;
    p.endpoint = "10.1.0.1:51820";
    p.allowed_ips = "0.0.0.0/0";
    p.keepalive = 25;
    p.forced_handshake = 10;
    p.listen_port = 0;
    p.dns = dns;
    p.dns_count = 1;
    p.state_dir = "/tmp/wgvpn-client.d";
    p.killswitch = true;
    p.wan_device = "ppp0";
    p.wan_gateway = "";
    vpn_script s;
    script_init(&s);
    build_wg_up_script(&p, &s);
    std::string up = s.text;
    EXPECT_NE(up.find("wg set 'wg0' private-key '/tmp/it'\\''s.key' || exit 1\n"), std::string::npos);
    EXPECT_EQ(up.find("listen-port"), std::string::npos);
    EXPECT_NE(up.find("ip route add '10.1.0.1/32' dev 'ppp0' 2>/dev/null || true\n"), std::string::npos);
    EXPECT_NE(up.find("ip route add '10.1.0.1/32' dev 'ppp0' table 100 2>/dev/null || true\n"), std::string::npos);
    EXPECT_EQ(up.find("priority 200"), std::string::npos);
    EXPECT_NE(up.find("echo 'null::respawn:/usr/sbin/dnsmasq -k -C /tmp/wgvpn-client.d/dnsmasq.wireguard.conf -x "
                      "/tmp/wgvpn-client.d/dnsmasq.wireguard.pid' >> /etc/inittab\n"),
              std::string::npos);

    script_init(&s);
    build_wg_down_script("wg0", "10.1.0.1:51820", "/tmp/wgvpn-client.d", &s);
    std::string down = s.text;
    EXPECT_NE(down.find("ip route del '10.1.0.1/32' 2>/dev/null || true\n"), std::string::npos);
    EXPECT_LT(down.find("ip rule del fwmark 0x1000 table 100"), down.find("ip link del dev 'wg0'"));
    script_init(&s);
    build_wg_down_script("wg0", "vpn.example.com:51820", "", &s);
    EXPECT_EQ(std::string(s.text).find("/32' 2>"), std::string::npos);
    EXPECT_EQ(std::string(s.text).find("inittab"), std::string::npos);
}

TEST(VpnScripts, a_script_that_does_not_fit_is_not_run)
{
    vpn_script s;
    script_init(&s);
    std::string long_line(sizeof s.text, 'x');
    script_line(&s, "echo one");
    script_line(&s, "%s", long_line.c_str());
    int code = 0;
    EXPECT_EQ(script_run(&s, &code), SCRIPT_TOO_LONG);
    script_init(&s);
    script_line(&s, "exit 3");
    EXPECT_EQ(script_run(&s, &code), SCRIPT_EXIT);
    EXPECT_EQ(code, 3);
}

#include <csignal>
#include <thread>

namespace {

// Two threads that each wait for their own children while the daemon
// ignores SIGCHLD: every exit status arrives, and the ignore is back after.
TEST(VpnCommands, concurrent_commands_each_get_their_exit_status)
{
    struct sigaction ignore = {}, before = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGCHLD, &ignore, &before);
    int failures[2] = {0, 0};
    auto worker = [&failures](int index) {
        for (int i = 0; i < 40; ++i) {
            if (run_command(index ? "exit 3" : "true") != (index ? 3 : 0))
                ++failures[index];
            char out[16];
            if (capture_command("echo ok", out, sizeof out) != 0 || strcmp(out, "ok\n") != 0)
                ++failures[index];
        }
    };
    std::thread a(worker, 0), b(worker, 1);
    a.join();
    b.join();
    struct sigaction after = {};
    sigaction(SIGCHLD, &before, &after);
    EXPECT_EQ(failures[0], 0);
    EXPECT_EQ(failures[1], 0);
    EXPECT_EQ(after.sa_handler, SIG_IGN);
}

} // namespace
