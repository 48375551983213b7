/*
 * Tests ApplicationShell: the build-text and program-name helpers first, then the pass lifecycle
 * through ShellTest, whose scripted init, cancel and finalize steps record the step name plus the
 * pass number and may raise signals or throw. They check that SIGHUP starts a new pass and SIGTERM
 * ends the run with exit code 1. They also check that signals raised between passes reach the next
 * pass and stay unblocked afterwards, that a drain that never ends is cut at the finalize limit,
 * and that crashes are logged. Tests that read log text use a shell without "--syslog" so its
 * lines reach stderr.
 */
#include "qorv/application_shell.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <pthread.h>

#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "qorv/log.h"
#include "stderr_capture.h"

namespace qorv {
namespace {

TEST(BuildText, JoinsNumberRevisionDateAndMinute) {
  struct Row {
    char const* date;
    char const* time;
    char const* expected;
  } const rows[] = {
      {"Jan 20 2026", "13:35:54", "4.0123456789.260120.1335"},
      {"Feb  3 2027", "00:07:01", "4.0123456789.270203.0007"},
      {"Dec 31 1999", "23:59:59", "4.0123456789.991231.2359"},
  };
  // Traced on the first row: "Jan 20 2026" becomes 260120 (two-digit year, month, day) and
  // "13:35:54" becomes 1335, seconds dropped. The padded day "Feb  3" becomes 03.
  for (Row const& row : rows) EXPECT_EQ(row.expected, MakeBuildText(4, "0123456789", row.date, row.time));
}

TEST(ProgramName, IsTheTrimmedFileNameOfArgvZero) {
  struct Row {
    char const* arg0;
    char const* name;
  } const rows[] = {
      {"vedirevo", "vedirevo"},
      {" \t/usr/sbin/vedirevo\n\v\f\r", "vedirevo"},
      {"./build/app/vedirevo ", "vedirevo"},
      {" \t ", ""},
  };
  for (Row const& row : rows) {
    std::string arg0 = row.arg0;
    char* argv[] = {arg0.data(), nullptr};
    EXPECT_EQ(row.name, ApplicationShell::GetProgramName(1, argv)) << row.arg0;
  }
  // With no arguments the name falls back to "app".
  EXPECT_EQ("app", ApplicationShell::GetProgramName(0, nullptr));
}

// Drives a shell with steps scripted per pass (pass numbers count from 1).
class ShellTest : public ::testing::Test {
protected:
  void SetUp() override {
    Logger::Instance().SetLevel(Log::Level::Debug);
    Logger::Instance().SetSyslog(false);
  }

  // With "--syslog" the shell's lines go to syslog and stay out of the
  // test's output; without it they go to stderr, where a test can read them.
  std::unique_ptr<ApplicationShell> MakeShell(bool syslog = true) {
    if (!syslog) {
      // Dropping "--syslog" moves config.json into argv[1], and argc becomes 2.
      argv_[1] = arg2_.data();
      argv_[2] = nullptr;
    }
    auto shell = std::make_unique<ApplicationShell>(
        syslog ? 3 : 2, argv_, "1.1.1", "7.abcdef0123.260120.1335",
        ApplicationShell::Steps{[this] { Record("init", onInit); }, [this] { Record("cancel", onCancel); },
                                [this] { Record("finalize", onFinalize); }});
    // Step lambdas reach the shell through this raw pointer, which is valid only while the
    // returned unique_ptr lives.
    shell_ = shell.get();
    return shell;
  }

  void Record(char const* step, std::function<void(int)> const& action) {
    // passes counts init calls, so each recorded step carries the number of its pass.
    if (std::string(step) == "init") ++passes;
    steps.push_back(std::string(step) + std::to_string(passes));
    if (action) action(passes);
  }

  std::string Run(std::unique_ptr<ApplicationShell> const& shell) {
    // The capture must span the whole Run to see every line the shell writes.
    StderrCapture capture;
    shell->Run();
    return capture.Text();
  }

  std::string arg0_ = "shell-test", arg1_ = "--syslog", arg2_ = "config.json";
  char* argv_[4] = {arg0_.data(), arg1_.data(), arg2_.data(), nullptr};
  ApplicationShell* shell_ = nullptr;
  int passes = 0;
  std::vector<std::string> steps;
  std::function<void(int)> onInit;
  std::function<void(int)> onCancel;
  std::function<void(int)> onFinalize;
};

TEST_F(ShellTest, SighupRunsANewPassAndSigtermEndsWithStatusOne) {
  onInit = [](int pass) { std::raise(pass == 1 ? SIGHUP : SIGTERM); };
  auto shell = MakeShell();
  shell->Run();
  // The Logger is a singleton, so syslog output is switched off again before later tests.
  Logger::Instance().SetSyslog(false);
  EXPECT_EQ(1, shell->GetExitCode());
  // Pass 1 raises SIGHUP, so pass 2 follows. Pass 2 raises SIGTERM. Both passes run cancel and
  // finalize.
  EXPECT_EQ((std::vector<std::string>{"init1", "cancel1", "finalize1", "init2", "cancel2", "finalize2"}), steps);
  // The shell's io_context is released once Run returns.
  EXPECT_EQ(nullptr, shell->GetIoContext());
}

TEST_F(ShellTest, SigtermDuringTheDrainOfAReloadStopsBeforeTheNextPass) {
  // Without the fix a second pass would start (and stop on its own SIGTERM).
  onInit = [](int pass) { std::raise(pass == 1 ? SIGHUP : SIGTERM); };
  // This SIGTERM arrives while pass 1 is being cancelled after its SIGHUP, so no init2 may follow.
  onCancel = [](int pass) {
    if (pass == 1) std::raise(SIGTERM);
  };
  auto shell = MakeShell();
  shell->Run();
  Logger::Instance().SetSyslog(false);
  EXPECT_EQ(1, shell->GetExitCode());
  EXPECT_EQ((std::vector<std::string>{"init1", "cancel1", "finalize1"}), steps);
}

TEST_F(ShellTest, SignalsBetweenPassesAreActedOnByTheNextPassAndNoneIsLeftBlocked) {
  // Raised while the first pass is finalized, i.e. after its drain: the
  // SIGHUP reloads the second pass; the third one's SIGTERM ends the run.
  std::shared_ptr<asio::steady_timer> guard;
  onInit = [&](int pass) {
    if (pass == 1) std::raise(SIGHUP);
    if (pass == 3) std::raise(SIGTERM);
    if (pass == 2) {
      // Ends a pass whose SIGHUP was lost instead of hanging the test.
      guard = std::make_shared<asio::steady_timer>(*shell_->GetIoContext(), std::chrono::seconds(20));
      guard->async_wait([this](std::error_code const& ec) {
        if (!ec) shell_->RequestStop(2, std::string());
      });
    }
  };
  onCancel = [&](int) {
    // Cancelling the guard ends its wait with an error, so it neither stops the pass nor keeps the
    // drain alive.
    if (guard) guard->cancel();
  };
  onFinalize = [&](int pass) {
    guard.reset();
    // Raised after pass 1's drain, this SIGHUP must be kept until pass 2 is running.
    if (pass == 1) std::raise(SIGHUP);
  };
  auto shell = MakeShell();
  shell->Run();
  Logger::Instance().SetSyslog(false);
  EXPECT_EQ(1, shell->GetExitCode());
  EXPECT_EQ((std::vector<std::string>{"init1", "cancel1", "finalize1", "init2", "cancel2", "finalize2", "init3",
                                      "cancel3", "finalize3"}),
            steps);
  sigset_t blocked;
  // A null set only queries the thread's current mask.
  ASSERT_EQ(0, pthread_sigmask(SIG_BLOCK, nullptr, &blocked));
  // After Run, none of the stop and reload signals stays blocked on the calling thread.
  for (int number : {SIGINT, SIGTERM, SIGHUP}) EXPECT_EQ(0, sigismember(&blocked, number)) << number;
}

TEST_F(ShellTest, SignalsToTheProcessReachTheLoopWhicheverThreadTakesThem) {
  // A thread started before the run takes what the kernel gives it; one
  // started by the first pass inherits the blocked signals. Both live on
  // while the SIGHUP sent to the process as that pass is finalized reloads
  // the second pass instead of being lost or ending the process.
  std::mutex mutex;
  std::condition_variable cv;
  bool over = false;
  auto waitForTheEnd = [&] {
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait(lock, [&] { return over; });
  };
  sigset_t passMask;
  sigemptyset(&passMask);
  std::thread early(waitForTheEnd);
  std::thread late;
  std::shared_ptr<asio::steady_timer> guard;
  onInit = [&](int pass) {
    if (pass == 1) {
      // Created during pass 1, this thread inherits the pass's signal mask and records it in
      // passMask.
      late = std::thread([&] {
        pthread_sigmask(SIG_BLOCK, nullptr, &passMask);
        waitForTheEnd();
      });
      // kill targets the process, so the kernel may deliver the signal to any thread that does not
      // block it, such as early.
      kill(getpid(), SIGHUP);
    }
    if (pass == 2) {
      // Ends a pass whose SIGHUP was lost instead of hanging the test.
      guard = std::make_shared<asio::steady_timer>(*shell_->GetIoContext(), std::chrono::seconds(20));
      guard->async_wait([this](std::error_code const& ec) {
        if (!ec) shell_->RequestStop(2, std::string());
      });
    }
    if (pass == 3) kill(getpid(), SIGTERM);
  };
  onCancel = [&](int) {
    if (guard) guard->cancel();
  };
  onFinalize = [&](int pass) {
    guard.reset();
    if (pass == 1) kill(getpid(), SIGHUP);
  };
  auto shell = MakeShell();
  shell->Run();
  Logger::Instance().SetSyslog(false);
  {
    std::lock_guard<std::mutex> lock(mutex);
    // Setting over under the mutex wakes both waiting threads so they can be joined.
    over = true;
  }
  cv.notify_all();
  early.join();
  late.join();
  EXPECT_EQ(1, shell->GetExitCode());
  EXPECT_EQ((std::vector<std::string>{"init1", "cancel1", "finalize1", "init2", "cancel2", "finalize2", "init3",
                                      "cancel3", "finalize3"}),
            steps);
  // The late thread saw SIGINT, SIGTERM and SIGHUP all blocked during pass 1.
  for (int number : {SIGINT, SIGTERM, SIGHUP}) EXPECT_EQ(1, sigismember(&passMask, number)) << number;
}

TEST_F(ShellTest, DrainThatNeverEndsIsCutAtTheFinalizeLimit) {
  std::shared_ptr<asio::steady_timer> timer;
  onInit = [](int) { std::raise(SIGTERM); };
  onCancel = [&](int) {
    // The hour-long wait keeps the io_context busy, so the drain would never end on its own.
    timer = std::make_shared<asio::steady_timer>(*shell_->GetIoContext(), std::chrono::hours(1));
    timer->async_wait([](std::error_code const&) {});
  };
  // Like every object of a pass, the timer goes before its io_context.
  onFinalize = [&](int) { timer.reset(); };
  auto shell = MakeShell();
  shell->SetFinalizeLimit(std::chrono::milliseconds(200));
  auto const start = std::chrono::steady_clock::now();
  shell->Run();
  Logger::Instance().SetSyslog(false);
  // The 5 s bound shows Run gave up after the 200 ms limit instead of waiting for the timer.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ((std::vector<std::string>{"init1", "cancel1", "finalize1"}), steps);
  EXPECT_EQ(1, shell->GetExitCode());
}

class CrashTest : public ShellTest {
protected:
  std::unique_ptr<ApplicationShell> MakePlainShell() { return MakeShell(false); }
};

TEST_F(CrashTest, ExceptionFromInitIsLoggedAndEndsWithStatusOneWithoutShutdownSteps) {
  onInit = [](int) { throw std::runtime_error("Failed to parse config file [x]: boom"); };
  auto shell = MakePlainShell();
  // The shell catches the throw from init, logs it and ends with status 1; no cancel, finalize or
  // Finish line follows.
  std::string const text = Run(shell);
  EXPECT_EQ(1, shell->GetExitCode());
  EXPECT_EQ((std::vector<std::string>{"init1"}), steps);
  EXPECT_NE(std::string::npos, text.find(" INFO | Start [1.1.1-7.abcdef0123.260120.1335]\n")) << text;
  EXPECT_NE(std::string::npos, text.find("ERROR | Crash: Failed to parse config file [x]: boom\n")) << text;
  EXPECT_EQ(std::string::npos, text.find("Finish [")) << text;
}

TEST_F(CrashTest, NonStandardExceptionIsLoggedAsCrash) {
  onInit = [](int) { throw 42; };
  auto shell = MakePlainShell();
  std::string const text = Run(shell);
  EXPECT_EQ(1, shell->GetExitCode());
  // A thrown int has no what(), so only "Crash!" is logged.
  EXPECT_NE(std::string::npos, text.find("ERROR | Crash!\n")) << text;
}

TEST_F(CrashTest, ExceptionInALaterPassEndsTheRunAfterTheFirstFinish) {
  onInit = [](int pass) {
    if (pass == 2) throw std::runtime_error("bad reload");
    std::raise(SIGHUP);
  };
  auto shell = MakePlainShell();
  std::string const text = Run(shell);
  EXPECT_EQ(1, shell->GetExitCode());
  EXPECT_EQ((std::vector<std::string>{"init1", "cancel1", "finalize1", "init2"}), steps);
  auto const finish = text.find("Finish [1.1.1-7.abcdef0123.260120.1335]");
  // The second Start line is searched for from just past the first.
  auto const secondStart = text.find("Start [", text.find("Start [") + 1);
  auto const crash = text.find("Crash: bad reload");
  ASSERT_NE(std::string::npos, finish) << text;
  EXPECT_LT(finish, secondStart);
  EXPECT_LT(secondStart, crash);
  // SIGHUP is signal number 1.
  EXPECT_NE(std::string::npos, text.find("DEBUG | Got signal: 1\n")) << text;
}

}  // namespace
}  // namespace qorv
