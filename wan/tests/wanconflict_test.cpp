/*
 * Tests of the WAN/LAN conflict monitor's pure parts and file handling: CIDR parsing, overlap and
 * fallback planning, the option parser, the in-memory rewrite of dnsmasq's configuration, and
 * update_dnsmasq_conf and replace_file on real files in a temporary directory. ip() turns a
 * host-order address into text for comparison, TempDir makes a unique directory and removes it
 * with all its contents on destruction, and slurp() reads a whole file into a string.
 */
#include "argv_words.h"
#include "conflict.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

std::string ip(uint32_t host_order)
{
    char text[16];
    format_ipv4(host_order, text, sizeof text);
    return text;
}

struct TempDir {
    std::string path;
    TempDir()
    {
        char name[] = "/tmp/wanconflict_testXXXXXX";
        path = mkdtemp(name);
    }
    ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
};

std::string slurp(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

TEST(WanConflictCidr, parse_cidr_masks_the_network_and_checks_every_part)
{
    // Host bits below the prefix are cleared in the text and the netmask, /0 and /32 included; a
    // missing, out-of-range or trailing-garbage prefix and a three-part or named address fail.
    struct Row {
        const char *text;
        int result;
        const char *normalised;
        const char *netmask;
    } rows[] = {
        {"192.168.1.77/24", 0, "192.168.1.0/24", "255.255.255.0"},
        {"10.9.8.7/8", 0, "10.0.0.0/8", "255.0.0.0"},
        {"1.2.3.4/0", 0, "0.0.0.0/0", "0.0.0.0"},
        {"1.2.3.4/32", 0, "1.2.3.4/32", "255.255.255.255"},
        {"172.16.5.4/12", 0, "172.16.0.0/12", "255.240.0.0"},
        {"192.168.1.0", -1, nullptr, nullptr},
        {"192.168.1.0/33", -1, nullptr, nullptr},
        {"192.168.1.0/-1", -1, nullptr, nullptr},
        {"192.168.1.0/", -1, nullptr, nullptr},
        {"192.168.1.0/24x", -1, nullptr, nullptr},
        {"192.168.1/24", -1, nullptr, nullptr},
        {"host/24", -1, nullptr, nullptr},
    };
    for (const Row &row : rows) {
        Cidr cidr;
        ASSERT_EQ(parse_cidr(row.text, &cidr), row.result) << row.text;
        if (row.result == 0) {
            EXPECT_STREQ(cidr.text, row.normalised);
            EXPECT_EQ(ip(cidr.netmask), row.netmask);
        }
    }
}

TEST(WanConflictCidr, overlap_holds_when_either_network_contains_the_other)
{
    struct Row {
        const char *a;
        const char *b;
        bool overlap;
    } rows[] = {
        {"192.168.1.0/24", "192.168.1.0/24", true},
        {"10.0.0.0/8", "10.1.2.0/24", true},
        {"10.1.2.0/24", "10.0.0.0/8", true},
        {"192.168.1.0/24", "192.168.2.0/24", false},
        {"192.168.1.0/25", "192.168.1.128/25", false},
        {"0.0.0.0/0", "8.8.8.0/24", true},
    };
    for (const Row &row : rows) {
        Cidr a, b;
        ASSERT_EQ(parse_cidr(row.a, &a), 0);
        ASSERT_EQ(parse_cidr(row.b, &b), 0);
        EXPECT_EQ(cidr_overlap(a, b), row.overlap) << row.a << " " << row.b;
    }
}

TEST(WanConflictCidr, fallback_plan_gives_lan_address_and_dhcp_range_for_every_prefix)
{
    // Expected LAN address and DHCP range from /8 down to /30: in every row the LAN address is the
    // first host, /8 and /16 ranges start 100 past the network, smaller networks start and end
    // nearer the edges, and a /30 leaves one lease address between the LAN address and the
    // broadcast.
    struct Row {
        const char *fallback;
        const char *lan, *start, *end;
    } rows[] = {
        {"10.0.0.0/8", "10.0.0.1", "10.0.0.100", "10.255.255.200"},
        {"10.0.0.0/16", "10.0.0.1", "10.0.0.100", "10.0.255.200"},
        {"192.168.192.0/24", "192.168.192.1", "192.168.192.64", "192.168.192.204"},
        {"192.168.1.0/25", "192.168.1.1", "192.168.1.32", "192.168.1.102"},
        {"192.168.1.0/26", "192.168.1.1", "192.168.1.16", "192.168.1.51"},
        {"192.168.1.0/27", "192.168.1.1", "192.168.1.8", "192.168.1.25"},
        {"192.168.1.0/28", "192.168.1.1", "192.168.1.4", "192.168.1.12"},
        {"192.168.1.0/29", "192.168.1.1", "192.168.1.2", "192.168.1.5"},
        {"192.168.1.0/30", "192.168.1.1", "192.168.1.2", "192.168.1.2"},
    };
    for (const Row &row : rows) {
        Cidr cidr;
        ASSERT_EQ(parse_cidr(row.fallback, &cidr), 0);
        FallbackPlan plan = plan_fallback(cidr);
        EXPECT_EQ(ip(plan.lan_address), row.lan) << row.fallback;
        EXPECT_EQ(ip(plan.dhcp_start), row.start) << row.fallback;
        EXPECT_EQ(ip(plan.dhcp_end), row.end) << row.fallback;
    }
}

namespace {
ConflictParse parse(std::vector<std::string> words, ConflictOptions *opt)
{
    return parse_words(parse_conflict_options, "norva_wanconflict", std::move(words), opt);
}
}  // namespace

TEST(WanConflictOptions, fallback_list_keeps_valid_networks_in_order_and_skips_the_rest)
{
    static ConflictOptions opt;
    // WAN names are trimmed and empty items skipped; fallback networks are masked and kept in
    // order, while /33, an unparsable item, and /31 and /32, which leave no host for a range, are
    // skipped. A second --fallback-cidrs appends.
    ASSERT_EQ(parse({"--wan-ifaces", " wan0 , ,wan1", "--lan-ifaces", "br-lan", "--fallback-cidrs",
                     "192.168.1.0/24, 10.9.8.7/8,1.2.3.0/33,bad,10.1.1.0/31,10.1.2.0/32,192.168.192.0/24",
                     "--fallback-cidrs", "172.16.0.0/30"},
                    &opt),
              kConflictRun);
    ASSERT_EQ(opt.wan_count, 2);
    EXPECT_STREQ(opt.wans[1], "wan1");
    ASSERT_EQ(opt.fallback_count, 4);
    EXPECT_STREQ(opt.fallbacks[0].text, "192.168.1.0/24");
    EXPECT_STREQ(opt.fallbacks[1].text, "10.0.0.0/8");
    EXPECT_STREQ(opt.fallbacks[2].text, "192.168.192.0/24");
    EXPECT_STREQ(opt.fallbacks[3].text, "172.16.0.0/30");
    EXPECT_STREQ(opt.lease, "24h");
    EXPECT_EQ(opt.interval, 5);
}

TEST(WanConflictOptions, exits_and_values_of_the_command_line)
{
    // Each of --wan-ifaces, --lan-ifaces and --fallback-cidrs is required, and a fallback list
    // with nothing valid fails; a lease holding a newline is refused, since it would add its own
    // line to the dnsmasq configuration.
    struct Row {
        std::vector<std::string> words;
        ConflictParse result;
    } rows[] = {
        {{"-h"}, kConflictExitOk},
        {{"--help"}, kConflictExitOk},
        {{"--bogus"}, kConflictExitFail},
        {{"--lan-ifaces", "l", "--fallback-cidrs", "10.0.0.0/24"}, kConflictExitFail},
        {{"--wan-ifaces", "w", "--fallback-cidrs", "10.0.0.0/24"}, kConflictExitFail},
        {{"--wan-ifaces", "w", "--lan-ifaces", "l"}, kConflictExitFail},
        {{"--wan-ifaces", "w", "--lan-ifaces", "l", "--fallback-cidrs", "10.0.0.0/33"}, kConflictExitFail},
        {{"--wan-ifaces", "w", "--lan-ifaces", "../x", "--fallback-cidrs", "10.0.0.0/24"}, kConflictExitFail},
        {{"--wan-ifaces", "w", "--lan-ifaces", "l", "--fallback-cidrs", "10.0.0.0/24", "--lease", "12h"},
         kConflictRun},
        {{"--wan-ifaces", "w", "--lan-ifaces", "l", "--fallback-cidrs", "10.0.0.0/24", "--lease",
          "1h\ndhcp-script=/tmp/x"},
         kConflictExitFail},
        {{"--wan-ifaces", "w", "--lan-ifaces", "l", "--fallback-cidrs", "10.0.0.0/24", "--interval", "soon"},
         kConflictExitFail},
    };
    for (Row &row : rows) {
        static ConflictOptions opt;
        EXPECT_EQ(parse(row.words, &opt), row.result) << row.words[0] << " " << row.words.size();
    }
    static ConflictOptions opt;
    ASSERT_EQ(parse({"--wan-ifaces", "w", "--lan-ifaces", "l", "--fallback-cidrs", "10.0.0.0/24", "--interval", "0"},
                    &opt),
              kConflictRun);
    // An interval of 0 is raised to 1.
    EXPECT_EQ(opt.interval, 1);
}

TEST(WanConflictDnsmasq, rewrite_replaces_every_range_line_and_keeps_the_rest)
{
    const char *line = "dhcp-range=tag:lan0,192.168.192.64,192.168.192.204,255.255.255.0,24h";
    const std::string marked = std::string(line) + "  # AUTO-GENERATED (WAN/LAN conflict fallback)\n";
    // A range line is one starting exactly with "dhcp-range="; each is replaced in place by the
    // marked line. Commented or indented ones are kept, and when none is found the marked line is
    // appended, after a newline if the text lacked one.
    struct Row {
        std::string old_content;
        std::string new_content;
    } rows[] = {
        {"", marked},
        {"interface=lan0", "interface=lan0\n" + marked},
        {"interface=lan0\n", "interface=lan0\n" + marked},
        {"a\ndhcp-range=1,2\nb\n", "a\n" + marked + "b\n"},
        {"dhcp-range=1\n#dhcp-range=2\ndhcp-range=3", marked + "#dhcp-range=2\n" + marked},
        {" dhcp-range=1\n", " dhcp-range=1\n" + marked},
    };
    for (const Row &row : rows)
        EXPECT_EQ(rewrite_dnsmasq_conf(row.old_content, line), row.new_content) << row.old_content;
}

TEST(WanConflictDnsmasq, large_configuration_is_rewritten_whole_and_backed_up)
{
    TempDir dir;
    // getpid() keeps the name, and so the backup name in /tmp, apart from other runs; RemoveBackup
    // deletes the backup, which lies outside the temporary directory.
    std::string conf = dir.path + "/dnsmasq.wct" + std::to_string(getpid()) + ".conf";
    // The backup goes to /tmp under the file's own (here unique) name.
    std::string backup = "/tmp/dnsmasq.wct" + std::to_string(getpid()) + ".conf.bak";
    struct RemoveBackup {
        std::string path;
        ~RemoveBackup() { unlink(path.c_str()); }
    } remove_backup{backup};
    std::string body;
    for (int i = 0; i < 2000; ++i)
        body += "address=/host" + std::to_string(i) + ".lan/192.168.1." + std::to_string(i % 250) + "\n";
    std::string content = "dhcp-range=tag:x,1,2\n" + body + "# tail\n";
    // The content must exceed 40000 bytes, and the rewrite must still keep every line of it.
    ASSERT_GT(content.size(), 40000u);
    std::ofstream(conf) << content;
    chmod(conf.c_str(), 0640);

    const char *line = "dhcp-range=tag:x,10.0.0.100,10.0.255.200,255.255.0.0,24h";
    ASSERT_EQ(update_dnsmasq_conf(conf.c_str(), line), 0);
    std::string now = slurp(conf);
    EXPECT_EQ(now, std::string(line) + "  # AUTO-GENERATED (WAN/LAN conflict fallback)\n" + body + "# tail\n");
    struct stat st;
    ASSERT_EQ(stat(conf.c_str(), &st), 0);
    // The rewritten file keeps the mode 0640 it had before.
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    // The backup holds the content from before the rewrite.
    EXPECT_EQ(slurp(backup), content);
}

TEST(WanConflictDnsmasq, linked_configuration_has_its_target_rewritten_and_keeps_the_link)
{
    TempDir dir;
    std::string real_dir = dir.path + "/real";
    ASSERT_EQ(mkdir(real_dir.c_str(), 0755), 0);
    std::string target = real_dir + "/dnsmasq.conf";
    std::string conf = dir.path + "/dnsmasq.wcl" + std::to_string(getpid()) + ".conf";
    struct RemoveBackup {
        std::string path;
        ~RemoveBackup() { unlink(path.c_str()); }
    } remove_backup{"/tmp/dnsmasq.wcl" + std::to_string(getpid()) + ".conf.bak"};
    std::ofstream(target) << "port=0\ndhcp-range=tag:x,1,2\n";
    ASSERT_EQ(chmod(target.c_str(), 0640), 0);
    // Giving a file to another owner needs privilege, so this step expects the test to run as
    // root.
    ASSERT_EQ(chown(target.c_str(), 4321, 4322), 0);
    ASSERT_EQ(symlink("real/dnsmasq.conf", conf.c_str()), 0);

    ASSERT_EQ(update_dnsmasq_conf(conf.c_str(), "dhcp-range=tag:x,3,4"), 0);
    char link[256] = "";
    ASSERT_GT(readlink(conf.c_str(), link, sizeof link - 1), 0);
    // The link still points where it did, and its target, with its mode and owner kept, holds the
    // new text.
    EXPECT_STREQ(link, "real/dnsmasq.conf");
    EXPECT_EQ(slurp(target), "port=0\ndhcp-range=tag:x,3,4  # AUTO-GENERATED (WAN/LAN conflict fallback)\n");
    struct stat st;
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 4322u);
    EXPECT_EQ(slurp(remove_backup.path), "port=0\ndhcp-range=tag:x,1,2\n");
}

TEST(WanConflictDnsmasq, replace_file_does_not_write_through_a_planted_link)
{
    TempDir dir;
    std::string victim = dir.path + "/victim";
    std::string planted = dir.path + "/name.bak";
    std::ofstream(victim) << "precious\n";
    ASSERT_EQ(symlink(victim.c_str(), planted.c_str()), 0);
    // replace_file puts a regular file in place of the link instead of writing through it, so the
    // file the link pointed at keeps its content.
    ASSERT_EQ(replace_file(planted.c_str(), "backup\n", 0644), 0);
    EXPECT_EQ(slurp(victim), "precious\n");
    struct stat st;
    ASSERT_EQ(lstat(planted.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(slurp(planted), "backup\n");
}

TEST(WanConflictDnsmasq, unreadable_configuration_is_left_as_it_is)
{
    TempDir dir;
    std::string conf = dir.path + "/dnsmasq.gone.conf";
    // A missing configuration gives -1 and is not created.
    EXPECT_EQ(update_dnsmasq_conf(conf.c_str(), "dhcp-range=tag:x,1,2"), -1);
    EXPECT_NE(access(conf.c_str(), F_OK), 0);
}
