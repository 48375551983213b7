/*
 * Tests of the multi-WAN monitor that need no network: the command-line parser with its defaults
 * and limits, the ordering of the route list, the reader of the DHCP client's information file and
 * the fallback-address check. parse() puts the program name first through parse_words, so each
 * case lists only option words.
 */
#include "argv_words.h"
#include "mwan.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {
ParseResult parse(std::vector<std::string> words, MwanOptions *opt)
{
    return parse_words(parse_mwan_options, "norva_mwan", std::move(words), opt);
}
}  // namespace

TEST(MwanOptions, defaults_of_the_option_table)
{
    static MwanOptions opt;
    ASSERT_EQ(parse({"--wan", "wan0"}, &opt), kParseRun);
    EXPECT_EQ(opt.wan_count, 1);
    EXPECT_EQ(opt.target_count, 1);
    EXPECT_STREQ(opt.targets[0], kDefaultHealthHost);
    EXPECT_EQ(opt.health_interval, 5);
    EXPECT_EQ(opt.health_timeout, 1);
    EXPECT_EQ(opt.health_up, 2);
    EXPECT_EQ(opt.health_down, 2);
    EXPECT_EQ(opt.bootstrap_grace, 2);
    EXPECT_EQ(opt.dead_metric_penalty, 999);
    EXPECT_EQ(opt.ipconflict_interval, 10);
    EXPECT_TRUE(opt.arp_fallback);
    EXPECT_FALSE(opt.no_nat);
    EXPECT_TRUE(opt.flush_conntrack);
    EXPECT_STREQ(opt.pidfile, "/var/run/norva_mwan.pid");
}

TEST(MwanOptions, track_lists_replace_the_default_then_append)
{
    static MwanOptions opt;
    // The first --track replaces the default host and later ones append; items split on ';' are
    // trimmed, and empty items or an empty word add nothing, which leaves three targets.
    ASSERT_EQ(parse({"--wan", "a", "--track", " 1.1.1.1 ; ;9.9.9.9", "--track=host.example", "--track", ""}, &opt),
              kParseRun);
    ASSERT_EQ(opt.target_count, 3);
    EXPECT_STREQ(opt.targets[0], "1.1.1.1");
    EXPECT_STREQ(opt.targets[1], "9.9.9.9");
    EXPECT_STREQ(opt.targets[2], "host.example");

    // On the same object an empty first --track leaves no targets, so the three from the call
    // before are not carried over.
    ASSERT_EQ(parse({"--wan", "a", "--track", ""}, &opt), kParseRun);
    EXPECT_EQ(opt.target_count, 0);

    std::string many;
    for (int i = 0; i < 20; ++i)
        many += "10.0.0." + std::to_string(i) + ";";
    // Twenty addresses are given and sixteen kept: the rest are dropped and the run still goes
    // ahead.
    ASSERT_EQ(parse({"--wan", "a", "--track", many}, &opt), kParseRun);
    EXPECT_EQ(opt.target_count, 16);
}

TEST(MwanOptions, health_targets_are_refused_rather_than_cut_or_read_as_options)
{
    static MwanOptions opt;
    std::string long_name(300, 'h');
    // The 300-character name and "-f", which starts with a dash, are dropped without failing the
    // parse, while the 37-character name is kept whole.
    ASSERT_EQ(parse({"--wan", "a", "--track", "a-very-long-host-name-past-27.example;" + long_name + ";-f;ok"}, &opt),
              kParseRun);
    ASSERT_EQ(opt.target_count, 2);
    EXPECT_STREQ(opt.targets[0], "a-very-long-host-name-past-27.example");
    EXPECT_STREQ(opt.targets[1], "ok");
}

TEST(MwanOptions, track_overrides_first_match_and_invalid_specs)
{
    static MwanOptions opt;
    // Only three of the six specs are stored: the first keeps both of its targets in order, and
    // the third is c with no targets after its colon.
    ASSERT_EQ(parse({"--wan", "a", "--track-override", "if=a:1.1.1.1;2.2.2.2", "--track-override", "if=a:3.3.3.3",
                     "--track-override", "a:1.1.1.1", "--track-override", "if=b", "--track-override", "if=c:",
                     "--track-override", "if=sixteen-chars-xy:1.1.1.1"},
                    &opt),
              kParseRun);
    ASSERT_EQ(opt.override_count, 3);
    EXPECT_STREQ(opt.overrides[0].device, "a");
    EXPECT_EQ(opt.overrides[0].target_count, 2);
    EXPECT_STREQ(opt.overrides[0].targets[1], "2.2.2.2");
    EXPECT_STREQ(opt.overrides[2].device, "c");
    EXPECT_EQ(opt.overrides[2].target_count, 0);
}

TEST(MwanOptions, exits_of_the_command_line)
{
    // Seventeen --wan pairs are one more than the parser takes and fail; cut to sixteen pairs at
    // the end, the same words run.
    std::vector<std::string> seventeen;
    for (int i = 0; i < 17; ++i) {
        seventeen.push_back("--wan");
        seventeen.push_back("w" + std::to_string(i));
    }
    // Numbers must be whole int text, so "abc", "2x" and 99999999999 fail, while -3 and 0 do not
    // stop the run; an interface name that is a path or sixteen characters long fails.
    struct Row {
        std::vector<std::string> words;
        ParseResult result;
    } rows[] = {
        {{"-h"}, kParseExitOk},
        {{"--wan", "a", "--help"}, kParseExitOk},
        {{}, kParseExitFail},
        {{"--track", "1.1.1.1"}, kParseExitFail},
        {seventeen, kParseExitFail},
        {{"--wan", "a", "--unknown"}, kParseExitFail},
        {{"--wan", "a", "stray"}, kParseExitFail},
        {{"--wan"}, kParseExitFail},
        {{"--wan", "a", "--flush-conntrack", "always"}, kParseExitFail},
        {{"--wan", "a", "--flush-conntrack", "never"}, kParseRun},
        {{"--wan", "a", "--health-interval", "abc"}, kParseExitFail},
        {{"--wan", "a", "--health-up", "2x"}, kParseExitFail},
        {{"--wan", "a", "--health-down", "99999999999"}, kParseExitFail},
        {{"--wan", "a", "--health-interval=-3", "--health-up", "0"}, kParseRun},
        {{"--wan", "../../etc/passwd"}, kParseExitFail},
        {{"--wan", "sixteen-chars-xx"}, kParseExitFail},
    };
    for (Row &row : rows) {
        // One static object serves every row, so each parse starts from what the row before left
        // in it.
        static MwanOptions opt;
        EXPECT_EQ(parse(row.words, &opt), row.result) << (row.words.empty() ? "" : row.words.back());
    }
    seventeen.resize(32);
    static MwanOptions opt;
    EXPECT_EQ(parse(seventeen, &opt), kParseRun);
    EXPECT_EQ(opt.wan_count, 16);
}

TEST(MwanRoutes, sort_puts_lowest_metric_first_and_the_first_given_wan_on_a_tie)
{
    // Fields are name, an empty second field and metric; 5 + 999 adds the default
    // dead_metric_penalty. The sort is stable, so a and b keep their given order on their tie.
    WanEntry list[] = {{"a", "", 10}, {"b", "", 10}, {"c", "", 5 + 999}};
    sort_route_list(list, 3);
    EXPECT_STREQ(list[0].name, "a");
    EXPECT_STREQ(list[1].name, "b");
    EXPECT_STREQ(list[2].name, "c");

    // c, given first, moves behind both 10s, a still leads b, and 1009 (10 plus 999) stays last.
    WanEntry later[] = {{"c", "", 20}, {"a", "", 10}, {"b", "", 10}, {"d", "", 1009}};
    sort_route_list(later, 4);
    EXPECT_STREQ(later[0].name, "a");
    EXPECT_EQ(later[0].metric, 10);
    EXPECT_EQ(later[1].metric, 10);
    EXPECT_EQ(later[2].metric, 20);
    EXPECT_EQ(later[3].metric, 1009);
}

TEST(MwanDhcp, info_file_values_are_unquoted_and_kept_only_whole)
{
    char path[] = "/tmp/mwan_dhcp_testXXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    // Expected router and subnet per body: blanks around key and value and one pair of matching
    // quotes are removed, an unmatched quote stays, and nothing is checked as an address or for
    // shell characters. A value too long for its field is dropped, not cut, and the next line is
    // still read. With several routers the first word that is an IPv4 address wins; with none, the
    // whole value stays.
    struct Row {
        std::string content;
        const char *router;
        const char *subnet;
    } rows[] = {
        {"u_router=10.0.0.1\nu_subnet=255.255.255.0\n", "10.0.0.1", "255.255.255.0"},
        {"  u_router = \"10.0.0.2\" \nu_subnet='255.0.0.0'\n", "10.0.0.2", "255.0.0.0"},
        {"u_router=\"\nu_subnet=\"'\n", "\"", "\"'"},
        {"u_router=192.168.100.1001\n", "192.168.100.1001", ""},
        {"u_router=1.2.3.4;touch /tmp/x\n", "1.2.3.4;touch /tmp/x", ""},
        {"u_router=1234567890123456789012345678901234567890123456789012345678901234\n", "", ""},
        {"other=1\nu_router\n", "", ""},
        {"u_router=10.0.0.1" + std::string(300, ' ') + ";x\nu_subnet=255.0.0.0\n", "", "255.0.0.0"},
        // Several routers: the first address is the gateway.
        {"u_router=\"10.0.0.1 10.0.0.254\"\n", "10.0.0.1", ""},
        {"u_router=10.0.0.1\t 10.0.0.254\n", "10.0.0.1", ""},
        {"u_router=bogus 10.0.0.7 10.0.0.8\n", "10.0.0.7", ""},
        {"u_router=bogus;x other\n", "bogus;x other", ""},
    };
    for (const Row &row : rows) {
        std::ofstream(path, std::ios::trunc) << row.content;
        DhcpInfo info;
        // A readable file gives 0 even when it yields no values; only the missing file below gives
        // -1.
        ASSERT_EQ(read_dhcp_info(path, &info), 0);
        EXPECT_STREQ(info.router, row.router) << row.content;
        EXPECT_STREQ(info.subnet, row.subnet) << row.content;
    }
    unlink(path);
    DhcpInfo info;
    EXPECT_EQ(read_dhcp_info("/nonexistent/info", &info), -1);
}

TEST(MwanAddresses, fallback_address_is_recognised_with_or_without_prefix)
{
    EXPECT_TRUE(is_fallback_address("169.254.1.20/16"));
    EXPECT_TRUE(is_fallback_address("169.254.1.20"));
    EXPECT_FALSE(is_fallback_address("169.254.1.2/16"));
    EXPECT_FALSE(is_fallback_address("10.0.0.2/24"));
}
