#pragma once
// Helpers of the advertising-data tests: running the loop until something
// happened, network namespaces of their own, and reading the log while the
// test runs.

#include <sched.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace qorv::adv_data_testing {

// Runs the loop until `done` holds or `limit` passes; returns `done()`.
inline bool RunUntil(asio::io_context& io, std::function<bool()> const& done,
                     std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto const deadline = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    io.restart();
    io.run_for(std::chrono::milliseconds(5));
  }
  return done();
}

// Runs the loop for a while (to show that something does not happen).
inline void RunFor(asio::io_context& io, std::chrono::milliseconds span) {
  io.restart();
  io.run_for(span);
}

// Runs a shell command in the test's namespace; false when it fails.
inline bool Sh(std::string const& command) {
  int const status = std::system(command.c_str());
  return status == 0;
}

// Moves the process into a fresh network namespace with lo up; each call
// leaves the previous one behind. False when not permitted (not root).
inline bool EnterFreshNetns() {
  if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0) return false;
  return Sh("ip link set lo up");
}

#define QORV_NEED_NETNS()                                                  \
  do {                                                                     \
    if (!::qorv::adv_data_testing::EnterFreshNetns()) {                    \
      GTEST_SKIP() << "needs root to make a network namespace";            \
    }                                                                      \
  } while (0)

// The process's stderr, readable while it is being written.
class LogTap {
public:
  LogTap() {
    std::fflush(stderr);
    file_ = std::tmpfile();
    saved_ = dup(STDERR_FILENO);
    dup2(fileno(file_), STDERR_FILENO);
  }
  ~LogTap() {
    std::fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    std::fclose(file_);
  }
  std::string Text() const {
    std::fflush(stderr);
    std::string text;
    char chunk[1024];
    off_t offset = 0;
    for (ssize_t n; (n = pread(fileno(file_), chunk, sizeof chunk, offset)) > 0; offset += n) text.append(chunk, n);
    return text;
  }
  bool Has(std::string const& needle) const { return Text().find(needle) != std::string::npos; }
  std::size_t Count(std::string const& needle) const {
    std::string const text = Text();
    std::size_t count = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
    return count;
  }

private:
  std::FILE* file_;
  int saved_;
};

}  // namespace qorv::adv_data_testing
