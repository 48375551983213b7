// Units of the daemon's support code: timers, file reads, the command runner,
// text helpers and the signal average.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <cstdlib>
#include <vector>

#include "Log.h"
#include "SystemId.h"
#include "Util.h"

namespace {

// Each fixture-based test starts with console logging switched to the mode the comment below
// names.
struct Quiet : ::testing::Test {
    void SetUp() override { Log::SetConsoleMode(3); }  // no output at all
};

using TimerTest = Quiet;
using FileTest = Quiet;
using TextTest = Quiet;
using SignalTest = Quiet;

// The restart at 50 ms replaces the wait due at 200 ms. The handler must fire exactly once, at
// least 200 ms after the restart (about 250 ms in total), and the timer must then report not
// running.
TEST_F(TimerTest, restart_supersedes_the_earlier_wait) {
    asio::io_context io;
    int fired = 0;
    Timer timer(io, "t", [&] { ++fired; });
    timer.StartMs(200);
    asio::steady_timer later(io);
    later.expires_after(std::chrono::milliseconds(50));
    std::chrono::steady_clock::time_point restarted;
    later.async_wait([&](const std::error_code&) {
        restarted = std::chrono::steady_clock::now();
        timer.StartMs(200);
    });
    io.run();
    EXPECT_EQ(fired, 1);
    EXPECT_GE(std::chrono::steady_clock::now() - restarted, std::chrono::milliseconds(200));
    EXPECT_FALSE(timer.IsRunning());
}

// Cancel followed by a new start in the same turn: the cancelled wait's completion must not fire
// the handler, only the new start does. The second half checks that a start cancelled before the
// loop runs never fires.
TEST_F(TimerTest, cancelled_and_started_in_one_turn_fires_once) {
    asio::io_context io;
    int fired = 0;
    Timer timer(io, "t", [&] { ++fired; });
    timer.StartMs(10);
    timer.Cancel();
    timer.StartMs(20);
    io.run();
    EXPECT_EQ(fired, 1);
    timer.StartMs(10);
    timer.Cancel();
    io.restart();
    io.run();
    EXPECT_EQ(fired, 1);
}

// While the first read is still pending, a second Read returns false, so exactly one content is
// delivered. ReadFile returns an empty string for a path that does not exist.
TEST_F(FileTest, second_read_while_one_runs_is_refused_and_first_completes) {
    char path[] = "/tmp/glintd_file_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "abc\n", 4), 4);
    close(fd);
    asio::io_context io;
    std::vector<std::string> contents;
    File file(io, path, [&](const std::string& c) { contents.push_back(c); });
    EXPECT_TRUE(file.Read());
    EXPECT_FALSE(file.Read());
    io.run();
    EXPECT_EQ(contents, std::vector<std::string>{"abc\n"});
    EXPECT_EQ(File::ReadFile(path), "abc\n");
    EXPECT_EQ(File::ReadFile(std::string(path) + ".missing"), "");
    unlink(path);
}

// A child killed by a signal reports ExitCode -1 but keeps the output it wrote before dying.
TEST_F(FileTest, process_keeps_output_and_exit_code) {
    asio::io_context io;
    Process done(io, "printf 'out\\nput'; exit 3");
    EXPECT_EQ(done.ExitCode, 3);
    EXPECT_EQ(done.Output, "out\nput");
    Process killed(io, "printf partial; kill -9 $$");
    EXPECT_EQ(killed.ExitCode, -1);
    EXPECT_EQ(killed.Output, "partial");
}

TEST_F(TextTest, get_value_unquote_and_normalize_mac) {
    struct Row {
        std::string text, key, value;
    };
    for (const Row& row : std::vector<Row>{
             {"a=1\nserialno=\"aabbccddeeff\"\n", "serialno", "aabbccddeeff"},
             {"systemid=a005\n", "systemid", "a005"},
             {"systemidx=9\n", "systemid", "9"},  // a key matches as a prefix
             {"systemid\nsystemid=1\n", "systemid", ""},  // the first line decides
             {"k=a=b\n", "k", "a=b"},
             {"other=1\n", "k", ""},
         })
        EXPECT_EQ(GetValue(row.text, row.key), row.value) << row.text;
    // Unquote returns the text between the first open and the next close. Without a closing
    // character, the text comes back unchanged.
    EXPECT_EQ(Unquote("x\"in\"y", '"', '"'), "in");
    EXPECT_EQ(Unquote("x\"open", '"', '"'), "x\"open");
    // Only the 12-character input gets colons. Input with a trailing newline loses the newline
    // and, like the 2-character input, is only upper-cased.
    EXPECT_EQ(NormalizeMac("aabbccddeeff"), "AA:BB:CC:DD:EE:FF");
    EXPECT_EQ(NormalizeMac("aabbccddeeff\n"), "AABBCCDDEEFF");
    EXPECT_EQ(NormalizeMac("ab"), "AB");
}

// The fifth sample gives (-40 - 40 - 40 - 60) / 4 = -45, the mean of the last four. Stop clears
// the history, so the next sample of -70 is reported alone.
TEST_F(SignalTest, four_sample_average_restarts_after_stop) {
    asio::io_context io;
    std::vector<int> out;
    SignalPoller poller(io, [&](int v) { out.push_back(v); });
    for (int v : {-40, -40, -40, -40, -60}) poller.AddSample(v);
    EXPECT_EQ(out, (std::vector<int>{-40, -40, -40, -40, -45}));
    poller.Stop();
    out.clear();
    poller.AddSample(-70);
    EXPECT_EQ(out, std::vector<int>{-70});
}

// The interface field must equal the set name exactly, so "ath00" does not count for "ath0". The
// level column's "-41." is reported as -41. A name with no line, such as "ath1", reports nothing.
TEST_F(SignalTest, only_the_exact_interface_line_counts) {
    asio::io_context io;
    std::vector<int> out;
    SignalPoller poller(io, [&](int v) { out.push_back(v); });
    const std::string text =
        "Inter-| sta-|   Quality\n face | tus | link level\n ath00: 0000 70. -70. -256\n  ath0: 0000 70. -41. -256\n";
    poller.OnContent(text);
    EXPECT_TRUE(out.empty());  // no interface yet
    poller.SetInterface("ath0");
    poller.OnContent(text);
    EXPECT_EQ(out, std::vector<int>{-41});
    poller.SetInterface("ath1");
    poller.OnContent(text);
    EXPECT_EQ(out.size(), 1u);
}

// The path's "sub" directory does not exist yet, so the log has to create it. With minimum level 2
// the debug line is dropped. Two threads writing 500 lines each plus one error line make 1001
// lines.
TEST(LogTest, lines_from_two_threads_stay_whole_and_levels_filter) {
    char dir[] = "/tmp/glintd_log_XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    const std::string path = std::string(dir) + "/sub/glintd.log";
    Log::SetPath(path);
    Log::SetConsoleMode(0);
    Log::SetMinLevel(2);
    LogDebug("T") << "hidden";
    const auto writer = [](const char* tag) {
        for (int i = 0; i < 500; ++i) LogInfo(tag) << "line" << i << std::string(40, 'x');
    };
    std::thread a(writer, "A"), b(writer, "B");
    a.join();
    b.join();
    LogError("") << "empty tag" << std::error_code(5, std::generic_category());
    Log::Close();
    Log::SetConsoleMode(3);
    std::ifstream in(path);
    std::string line, last;
    int lines = 0;
    while (std::getline(in, line)) {
        ++lines;
        last = line;
        EXPECT_EQ(line.find("hidden"), std::string::npos);
        if (lines <= 1000) {
            EXPECT_NE(line.find(" Info "), std::string::npos) << line;
        }
        // Every line ends with a space, so a line that is cut short or interleaved mid-line fails
        // here.
        EXPECT_EQ(line.back(), ' ') << line;
    }
    EXPECT_EQ(lines, 1001);
    EXPECT_NE(last.find(" Error : empty tag generic:5 "), std::string::npos) << last;
    // Removes the whole temporary directory, including the log and the "sub" directory it created.
    std::system(("rm -rf " + std::string(dir)).c_str());
}

}  // namespace
