#include "qorv/child_process.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/wait.h>

#include <csignal>

namespace qorv {
namespace {

// Blocks the stop and reload signals on this thread for the scope's life, as
// a daemon's threads do.
class StopSignalsBlocked {
 public:
  StopSignalsBlocked() {
    sigset_t set;
    sigemptyset(&set);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, signal);
    pthread_sigmask(SIG_BLOCK, &set, &saved_);
  }
  ~StopSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }

 private:
  sigset_t saved_;
};

TEST(RunShellCommand, GivesTheWaitStatusAndTheCommandCanBeStoppedThoughTheCallerBlocksSignals) {
  StopSignalsBlocked blocked;
  struct Row {
    char const* command;
    bool signalled;
    int value;  // exit code or signal number
  };
  Row const rows[] = {
      {"exit 0", false, 0},
      {"exit 7", false, 7},
      {"kill -TERM $$; exit 0", true, SIGTERM},
      {"kill -HUP $$; exit 0", true, SIGHUP},
      {"kill -INT $$; exit 0", true, SIGINT},
  };
  for (Row const& row : rows) {
    int const status = RunShellCommand(row.command);
    ASSERT_NE(-1, status) << row.command;
    ASSERT_EQ(row.signalled, WIFSIGNALED(status)) << row.command;
    EXPECT_EQ(row.value, row.signalled ? WTERMSIG(status) : WEXITSTATUS(status)) << row.command;
  }
}

}  // namespace
}  // namespace qorv
