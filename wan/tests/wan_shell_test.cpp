/*
 * Tests of the shell helpers: quoting outside text into one word, refusing words and command lines
 * that do not fit, the exit and output handling of run commands, and the text checks for blanks,
 * IPv4 addresses and interface names.
 */
#include "wan_shell.h"

#include <gtest/gtest.h>

#include <string>
#include <unistd.h>
#include <cstdlib>

TEST(WanShell, shell_quote_makes_one_inert_word_of_any_text)
{
    struct Row {
        const char *text;
        const char *quoted;
    } rows[] = {
        {"eth0", "'eth0'"},
        {"", "''"},
        {"1.2.3.4;touch /tmp/x", "'1.2.3.4;touch /tmp/x'"},
        {"$(reboot)", "'$(reboot)'"},
        {"it's", "'it'\\''s'"},
        {"a long host name well past twenty-seven characters.example",
         "'a long host name well past twenty-seven characters.example'"},
    };
    for (const Row &row : rows) {
        char out[128];
        ASSERT_EQ(shell_quote(row.text, out, sizeof out), 0) << row.text;
        EXPECT_STREQ(out, row.quoted);
    }
}

TEST(WanShell, shell_quote_refuses_text_that_does_not_fit_instead_of_cutting_it)
{
    char out[8];
    // 'abcde' is seven characters plus NUL, exactly eight; "abcdef" needs nine and is refused with
    // the buffer emptied, as is the ten-character quoted form of "ab'c".
    EXPECT_EQ(shell_quote("abcde", out, sizeof out), 0);
    EXPECT_STREQ(out, "'abcde'");
    EXPECT_EQ(shell_quote("abcdef", out, sizeof out), -1);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(shell_quote("ab'c", out, sizeof out), -1);
}

TEST(WanShell, quoted_shell_text_runs_nothing)
{
    char dir[] = "/tmp/wan_shell_testXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string marker = std::string(dir) + "/ran";
    // If the quoting failed, the shell would run touch and create the marker; its absence after
    // the run is the check.
    std::string hostile = "x;touch " + marker;
    char quoted[256];
    char command[512];
    ASSERT_EQ(shell_quote(hostile.c_str(), quoted, sizeof quoted), 0);
    ASSERT_EQ(format_command(command, sizeof command, "echo %s >/dev/null", quoted), 0);
    EXPECT_EQ(exec_logged(command), 0);
    EXPECT_NE(access(marker.c_str(), F_OK), 0);
    rmdir(dir);
}

TEST(WanShell, exec_logged_reports_failure_and_capture_output_collects_lines)
{
    EXPECT_EQ(exec_logged("true"), 0);
    EXPECT_EQ(exec_logged("exit 3"), -1);
    char buffer[8];
    // Eight bytes hold seven characters, so the output is cut but still returned; a command with
    // no output gives "", not nullptr.
    ASSERT_NE(capture_output("printf 'ab\\ncd\\nefgh\\n'", buffer, sizeof buffer), nullptr);
    EXPECT_STREQ(buffer, "ab\ncd\ne");
    ASSERT_NE(capture_output("true", buffer, sizeof buffer), nullptr);
    EXPECT_STREQ(buffer, "");
}

TEST(WanShell, format_command_refuses_a_line_that_would_be_cut)
{
    char out[10];
    EXPECT_EQ(format_command(out, sizeof out, "ip %s", "link"), 0);
    EXPECT_STREQ(out, "ip link");
    // "ip link show" needs twelve characters plus NUL against a buffer of ten.
    EXPECT_EQ(format_command(out, sizeof out, "ip %s", "link show"), -1);
    EXPECT_STREQ(out, "");
}

TEST(WanShell, trim_whitespace_strips_blanks_and_control_whitespace)
{
    struct Row {
        const char *in;
        const char *out;
    } rows[] = {{"  a b \t\r\n", "a b"}, {"\v\fx", "x"}, {"   ", ""}, {"", ""}};
    for (const Row &row : rows) {
        std::string copy = row.in;
        EXPECT_STREQ(trim_whitespace(&copy[0]), row.out);
    }
}

TEST(WanShell, address_and_interface_name_checks)
{
    EXPECT_TRUE(is_ipv4_text("10.0.0.1"));
    EXPECT_TRUE(is_ipv4_text("255.255.255.255"));
    // Surrounding blanks or trailing text make an address invalid rather than being trimmed.
    for (const char *bad : {"", "10.0.0", "10.0.0.256", "1.2.3.4;touch /tmp/x", " 1.2.3.4", "1.2.3.4 ", "host"})
        EXPECT_FALSE(is_ipv4_text(bad)) << bad;

    for (const char *good : {"eth0", "wan-1", "br.lan", "a23456789012345"})
        EXPECT_TRUE(is_interface_name(good)) << good;
    // Names take at most fifteen characters, and dots alone, slashes, colons and whitespace are
    // refused, so a name cannot be a path.
    for (const char *bad : {"", ".", "..", "../etc", "a/b", "eth0:1", "a b", "a\nb", "a234567890123456"})
        EXPECT_FALSE(is_interface_name(bad)) << bad;
}
