/*
 * Runs real children through the small process library: shell command lines, argument vectors, a
 * working directory, both output streams, exit statuses, polite and forced kills, and a start that
 * fails. Output gathers each stream under a mutex and counts close callbacks and reads that arrive
 * after a close. Each case can therefore check that both streams closed exactly once and that
 * nothing came late. The Process destructor joins the reader threads, so collected output is only
 * compared after the block owning the process ends.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <chrono>
#include <string>
#include <thread>

#include "tiny-process/process.hpp"

namespace {

using TinyProcessLib::Config;
using TinyProcessLib::Process;

// The counters are atomics because reader threads touch them outside the mutex.
struct Output {
  std::mutex mutex;
  std::string out, err;
  std::atomic<int> outCloses{0}, errCloses{0};
  // Bytes read after the stream was reported closed.
  std::atomic<int> lateReads{0};

  Process::Reader Out() {
    return [this](char const* bytes, std::size_t n) {
      if (outCloses) ++lateReads;
      std::lock_guard<std::mutex> lock(mutex);
      out.append(bytes, n);
    };
  }
  Process::Reader Err() {
    return [this](char const* bytes, std::size_t n) {
      if (errCloses) ++lateReads;
      std::lock_guard<std::mutex> lock(mutex);
      err.append(bytes, n);
    };
  }
  // A 16-byte buffer makes longer output arrive in several reads per stream.
  Config WithCallbacks(std::size_t bufferSize = 16) {
    Config config;
    config.buffer_size = bufferSize;
    config.on_stdout_close = [this] { ++outCloses; };
    config.on_stderr_close = [this] { ++errCloses; };
    return config;
  }
};

// Covers an exit code with output on both streams, a working directory, the descriptors the child
// keeps, /dev/null as input, a pipeline, a signal ending the shell (128 + SIGTERM), and a
// directory chdir cannot enter, which gives 127.
TEST(TinyProcess, runs_through_the_shell_in_the_directory_and_reads_both_streams) {
  struct {
    char const* command;
    char const* path;
    int status;
    char const* out;
    char const* err;
  } const rows[] = {
      {"echo out; echo err >&2; exit 3", "", 3, "out\n", "err\n"},
      {"pwd", "/tmp", 0, "/tmp\n", ""},
      {"ls /proc/self/fd", "", 0, "0\n1\n2\n3\n", ""},  // 3 is ls's own directory handle
      {"cat", "", 0, "", ""},                           // standard input is /dev/null
      {"head -c 100000 /dev/zero | wc -c", "", 0, "100000\n", ""},
      {"kill -TERM $$", "", 128 + SIGTERM, "", ""},
      {"exit 0", "/nonexistent-directory", 127, "", ""},
  };
  for (auto const& row : rows) {
    SCOPED_TRACE(row.command);
    Output output;
    // -2 matches no expected status and not kStartFailed, so a missed assignment shows.
    int status = -2;
    {
      // Scoped so the destructor joins both readers before the output is compared.
      Process process(std::string(row.command), row.path, output.Out(), output.Err(), false, output.WithCallbacks());
      status = process.get_exit_status();
    }
    EXPECT_EQ(status, row.status);
    EXPECT_EQ(output.out, row.out);
    EXPECT_EQ(output.err, row.err);
    EXPECT_EQ(output.outCloses, 1);
    EXPECT_EQ(output.errCloses, 1);
    EXPECT_EQ(output.lateReads, 0);
  }
}

TEST(TinyProcess, argument_vector_runs_without_a_shell) {
  char dir[] = "/tmp/tiny-process-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  Output output;
  {
    // No shell: echo gets each string literally, so ";" and "$HOME" are printed unchanged and no
    // file f appears in the directory.
    Process process(std::vector<std::string>{"echo", "x; touch f", "$HOME"}, dir, output.Out(), output.Err(), false,
                    output.WithCallbacks());
    EXPECT_EQ(process.get_exit_status(), 0);
  }
  EXPECT_EQ(output.out, "x; touch f $HOME\n");
  EXPECT_NE(access((std::string(dir) + "/f").c_str(), F_OK), 0);
  // execvp fails in the child, which then exits with 127.
  Process missing(std::vector<std::string>{"/nonexistent/program"});
  EXPECT_EQ(missing.get_exit_status(), 127);
  rmdir(dir);
}

TEST(TinyProcess, polite_kill_ends_the_command_but_not_its_background_jobs) {
  // Even when this process ignores SIGINT itself (started in the background).
  signal(SIGINT, SIG_IGN);
  char pidFile[] = "/tmp/tiny-process-bg-XXXXXX";
  int const fd = mkstemp(pidFile);
  ASSERT_GE(fd, 0);
  close(fd);
  // The shell starts a background sleep, writes its pid to the file, then execs sleep, so the
  // process id itself becomes that foreground sleep.
  Process process("sleep 100 >/dev/null 2>&1 & echo $! > " + std::string(pidFile) + "; exec sleep 100");
  int status = 0;
  EXPECT_FALSE(process.try_get_exit_status(status));
  pid_t background = 0;
  // Polls up to 400 times 10 ms for the pid file to be written.
  for (int i = 0; i < 400 && background == 0; ++i) {
    FILE* file = fopen(pidFile, "r");
    if (file) {
      if (fscanf(file, "%d", &background) != 1) background = 0;
      fclose(file);
    }
    if (background == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GT(background, 0);
  // sh makes its background job ignore SIGINT just after starting it.
  for (int i = 0; i < 400; ++i) {
    // Waits until bit SIGINT-1 of the hex SigIgn mask is set. A kill sent before sh sets the
    // ignore could end the background job and prove nothing.
    std::ifstream status("/proc/" + std::to_string(background) + "/status");
    bool ignoring = false;
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("SigIgn:", 0) == 0) ignoring = (std::stoull(line.substr(7), nullptr, 16) & (1ull << (SIGINT - 1))) != 0;
    }
    if (ignoring) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto const killed = std::chrono::steady_clock::now();
  // SIGINT goes to the whole group: the exec'd sleep dies and the ignoring background job
  // survives.
  process.kill();
  EXPECT_EQ(process.get_exit_status(), 128 + SIGINT);
  EXPECT_LT(std::chrono::steady_clock::now() - killed, std::chrono::seconds(10));
  EXPECT_EQ(::kill(background, 0), 0) << "the background job went with its command";
  ::kill(background, SIGKILL);
  unlink(pidFile);

  // trap '' INT makes the shell ignore SIGINT, so only a forced kill ends it. The 100 ms pause
  // lets the trap take effect first.
  Process forced("trap '' INT; sleep 100");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  forced.kill(true);
  EXPECT_EQ(forced.get_exit_status(), 128 + SIGKILL);
  // Once the process is reaped, kill returns without signalling.
  forced.kill(true);  // after its end: nothing
}

TEST(TinyProcess, failed_start_still_closes_both_streams_and_reports_a_status) {
  // In a child process: only it runs out of descriptors.
  pid_t const child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Every descriptor taken but one: /dev/null opens, the pipes do not.
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    // A low limit of 64 makes exhausting descriptors quick.
    limit.rlim_cur = 64;
    setrlimit(RLIMIT_NOFILE, &limit);
    int last = -1;
    // Opens until failure, then frees one: /dev/null can open, but pipe2 needs two descriptors and
    // fails.
    for (int fd; (fd = open("/dev/null", O_RDONLY)) >= 0;) last = fd;
    close(last);
    Output output;
    int status = 0;
    bool ok;
    {
      // Expects no process id, kStartFailed, each close callback exactly once and no output.
      Process process(std::string("echo never"), "", output.Out(), output.Err(), false, output.WithCallbacks());
      ok = process.get_id() == 0 && process.try_get_exit_status(status) && status == Process::kStartFailed &&
           output.outCloses == 1 && output.errCloses == 1 && output.out.empty();
    }
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  // The parent only checks that the child exited with 0.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
