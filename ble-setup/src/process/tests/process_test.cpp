// Child processes on a real io_context: real sh children, their output,
// exit codes, kills, and the loop that never waits on them.

#include <unistd.h>

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <fstream>
#include <optional>

#include "run_loop.h"
#include "process/process.h"

namespace {

using qorv::Process;
using namespace std::chrono_literals;

// sh makes its background jobs ignore SIGINT just after it started them.
bool IgnoresSigint(pid_t pid) {
  // SigIgn is a hex mask in which bit n-1 is set when signal n is ignored.
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigIgn:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) & (1ull << (SIGINT - 1))) != 0;
  }
  // A missing file, for a process already gone, or a missing SigIgn line counts as not ignoring.
  return false;
}

struct Result {
  int code;
  std::string out;
  std::string err;
};

class ProcessTest : public ::testing::Test {
protected:
  // Every report is appended to results, so a test can count how often the handler ran.
  std::shared_ptr<Process> Start(Process::Command command, std::optional<unsigned> outLimit = std::nullopt) {
    return std::make_shared<Process>(
        io, std::move(command),
        [this](int code, std::string const& out, std::string const& err) { results.push_back({code, out, err}); },
        outLimit, std::nullopt);
  }

  bool RunUntil(std::function<bool()> const& done, std::chrono::milliseconds limit = 20s) {
    return qorv::process_testing::RunUntil(*io, done, limit);
  }

  std::shared_ptr<asio::io_context> io = std::make_shared<asio::io_context>();
  std::vector<Result> results;
};

TEST_F(ProcessTest, reports_exit_code_and_output_once) {
  struct {
    Process::Command command;
    std::optional<unsigned> limit;
    int code;
    std::string out;
    std::string err;
  } const rows[] = {
      {std::string("head -c 10000 /dev/zero"), 4096u, 0, std::string(4096, '\0'), ""},
      {std::string("echo out; echo err >&2; exit 3"), std::nullopt, 3, "out\n", "err\n"},
      {std::string("pwd"), std::nullopt, 0, "/tmp\n", ""},
      {std::string("ls /proc/self/fd"), std::nullopt, 0, "0\n1\n2\n3\n", ""},
      {std::vector<std::string>{"printf", "%s|", "x; touch qorv-argv-marker", "$(id)"}, std::nullopt, 0,
       "x; touch qorv-argv-marker|$(id)|", ""},
  };
  // Each row gets an empty results and a fresh Process, and that Process is destroyed before the
  // next row starts.
  for (auto const& row : rows) {
    results.clear();
    auto process = Start(row.command, row.limit);
    // The constructor only schedules the start, so nothing can be reported before the loop runs.
    EXPECT_TRUE(results.empty()) << "reported inside the constructor";
    ASSERT_TRUE(RunUntil([&] { return !results.empty(); }));
    // A further 50 ms of running gives a second report the time to show up.
    RunUntil([] { return false; }, 50ms);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].code, row.code);
    EXPECT_EQ(results[0].out, row.out);
    EXPECT_EQ(results[0].err, row.err);
    // Destroying the Process after its end must not report again.
    process.reset();
    EXPECT_EQ(results.size(), 1u);
  }
  // The vector reaches printf as separate arguments, so the ";" and "$(id)" are printed as text,
  // and no marker appears in /tmp, the working directory.
  EXPECT_NE(access("/tmp/qorv-argv-marker", F_OK), 0) << "an argument ran as a command";
}

TEST_F(ProcessTest, kill_ends_a_command_at_once_and_spares_its_background_job) {
  auto sleeper = Start(std::string("sleep 100"));
  // The "|| true" makes this a plain 100 ms wait for the sleep to start, never a failure.
  ASSERT_TRUE(RunUntil([] { return false; }, 100ms) || true);
  auto const killed = std::chrono::steady_clock::now();
  sleeper->Kill();
  ASSERT_TRUE(RunUntil([&] { return !results.empty(); }));
  // A kill that had to wait for sleep's own end would take 100 s.
  EXPECT_LT(std::chrono::steady_clock::now() - killed, 5s);
  // sh reports a child ended by SIGINT as 128 plus the signal number.
  EXPECT_EQ(results[0].code, 128 + SIGINT);

  std::string const pidFile = "/tmp/qorv-process-test-" + std::to_string(getpid());
  // exec: a kill cannot fall between the shell and a foreground child it is
  // still forking (which would keep the output open for 100 s).
  auto upgrade = Start(std::string("sleep 100 >/dev/null 2>&1 & echo $! > ") + pidFile + "; exec sleep 100");
  pid_t background = 0;
  // This waits until the pid is written and sh has set the job to ignore SIGINT, so the kill does
  // not race that setup.
  ASSERT_TRUE(RunUntil([&] {
    std::ifstream(pidFile) >> background;
    return background > 0 && IgnoresSigint(background);
  }));
  upgrade->Kill();
  ASSERT_TRUE(RunUntil([&] { return results.size() == 2; }));
  // Signal 0 only checks that the pid still exists; the job is then ended by hand.
  EXPECT_EQ(::kill(background, 0), 0) << "the background job did not survive";
  ::kill(background, SIGKILL);
  unlink(pidFile.c_str());
}

TEST_F(ProcessTest, destroyed_before_its_end_reports_one_and_nothing) {
  auto process = Start(std::string("sleep 100"));
  RunUntil([] { return false; }, 50ms);
  process.reset();
  // The destructor reports synchronously, with no turn of the loop.
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].code, 1);
  EXPECT_EQ(results[0].out, "");
  RunUntil([] { return false; }, 100ms);
  EXPECT_EQ(results.size(), 1u);

  // Killed before it started: it never runs.
  auto never = Start(std::string("touch /tmp/qorv-never-ran"));
  never->Kill();
  RunUntil([] { return false; }, 100ms);
  EXPECT_EQ(results.size(), 2u) << "a command killed before its start is answered at once";
  never.reset();
  // The touch never ran, and destroying the Process afterwards adds no report.
  EXPECT_NE(access("/tmp/qorv-never-ran", F_OK), 0);
  EXPECT_EQ(results.size(), 2u);
}

TEST_F(ProcessTest, detach_silences_it_and_after_the_end_calls_nothing) {
  auto done = Start(std::string("true"));
  ASSERT_TRUE(RunUntil([&] { return results.size() == 1; }));
  // Detaching after the end has nothing left to silence. The second Process is detached and
  // destroyed before the loop ever starts it.
  done->Detach();
  done.reset();
  auto detached = Start(std::string("echo x"));
  detached->Detach();
  detached.reset();
  RunUntil([] { return false; }, 200ms);
  EXPECT_EQ(results.size(), 1u);
}

TEST_F(ProcessTest, loop_keeps_time_while_children_run) {
  std::vector<std::shared_ptr<Process>> children;
  // Each child writes 2 MB and then lives for another 1.5 s, long enough to stall a loop that read
  // or waited itself.
  for (int i = 0; i < 4; ++i) children.push_back(Start(std::string("head -c 2000000 /dev/zero; sleep 1.5")));
  // The starts themselves (fork) are not what is measured.
  io->poll();
  asio::steady_timer timer(*io);
  int ticks = 0;
  std::chrono::steady_clock::duration worst{};
  // Re-arms a 10 ms timer until every child has reported, keeping the worst lateness seen.
  std::function<void()> arm = [&] {
    auto const due = std::chrono::steady_clock::now() + 10ms;
    timer.expires_at(due);
    timer.async_wait([&, due](std::error_code const&) {
      worst = std::max(worst, std::chrono::steady_clock::now() - due);
      ++ticks;
      if (results.size() < children.size()) arm();
    });
  };
  arm();
  ASSERT_TRUE(RunUntil([&] { return results.size() == children.size(); }));
  // Ten ticks of 10 ms show the timer kept firing while the children ran.
  EXPECT_GE(ticks, 10);
  // A loop that waited on a child would be late by the child's 1.5 s.
  EXPECT_LT(worst, 1s);
}

}  // namespace
