// The process manager: limit, order, cancellation and kill-all with real sh
// children.

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <unistd.h>

#include "run_loop.h"
#include "process/process_manager.h"

namespace {

using qorv::ProcessManager;
using namespace std::chrono_literals;

class ProcessManagerTest : public ::testing::Test {
protected:
  void Make(unsigned limit) { manager = std::make_unique<ProcessManager>(io, limit, true, 1u << 20, 1u << 20); }

  ProcessManager::Callback Record(std::string name) {
    return [this, name](int code, std::string const& out, std::string const&) {
      events.push_back(name + ":" + std::to_string(code) + ":" + out + ":running=" +
                       std::to_string(manager ? manager->RunningCount() : 0));
    };
  }

  bool RunUntil(std::function<bool()> const& done, std::chrono::milliseconds limit = 20s) {
    return qorv::process_testing::RunUntil(*io, done, limit);
  }

  std::shared_ptr<asio::io_context> io = std::make_shared<asio::io_context>();
  // Before the manager: its destruction still reports.
  std::vector<std::string> events;
  std::unique_ptr<ProcessManager> manager;
};

TEST_F(ProcessManagerTest, limit_two_starts_the_third_before_the_first_callback) {
  Make(2);
  // b ends only once c's callback has run (bounded at 20 s), so the order of
  // the callbacks does not depend on how fast a loaded machine starts c.
  std::string const marker = "/tmp/qorv-manager-c-" + std::to_string(getpid());
  unlink(marker.c_str());
  manager->Execute(std::string("echo a"), Record("a"));
  manager->Execute("i=0; while [ ! -e " + marker + " ] && [ $i -lt 2000 ]; do sleep 0.01; i=$((i+1)); done; echo b",
                   Record("b"));
  auto const recordC = Record("c");
  manager->Execute(std::string("echo c"), [&](int code, std::string const& out, std::string const& err) {
    recordC(code, out, err);
    std::FILE* f = std::fopen(marker.c_str(), "w");
    if (f) std::fclose(f);
  });
  EXPECT_EQ(manager->RunningCount(), 2u);
  EXPECT_EQ(manager->QueuedCount(), 1u);
  ASSERT_TRUE(RunUntil([&] { return events.size() == 3; }));
  // When a's callback runs, c already runs beside b.
  EXPECT_EQ(events[0], "a:0:a\n:running=2");
  EXPECT_EQ(events[1], "c:0:c\n:running=1");
  EXPECT_EQ(events[2], "b:0:b\n:running=0");
  unlink(marker.c_str());
}

TEST_F(ProcessManagerTest, limit_zero_starts_everything) {
  Make(0);
  for (int i = 0; i < 5; ++i) manager->Execute(std::string("true"), Record("x"));
  EXPECT_EQ(manager->RunningCount(), 5u);
  EXPECT_EQ(manager->QueuedCount(), 0u);
  ASSERT_TRUE(RunUntil([&] { return events.size() == 5; }));
}

TEST_F(ProcessManagerTest, kill_all_cancels_the_queue_in_order_then_reports_the_killed) {
  Make(1);
  manager->Execute(std::string("sleep 100"), Record("running"));
  manager->Execute(std::string("echo q1"), Record("q1"));
  manager->Execute(std::string("echo q2"), Record("q2"));
  RunUntil([] { return false; }, 100ms);
  manager->KillAll();
  EXPECT_EQ(events, (std::vector<std::string>{"q1:-1::running=1", "q2:-1::running=1"}));
  // The command would sleep 100 s: a report within the usual 20 s limit is
  // the kill's (once, in a thread sanitizer build on a loaded machine, none
  // came within 5 s).
  ASSERT_TRUE(RunUntil([&] { return events.size() == 3; }));
  EXPECT_EQ(events[2], "running:" + std::to_string(128 + SIGINT) + "::running=0");
}

TEST_F(ProcessManagerTest, callback_queuing_inside_cancel_is_not_cancelled) {
  Make(1);
  manager->Execute(std::string("sleep 100"), Record("running"));
  manager->Execute(std::string("echo q"), [this](int code, std::string const&, std::string const&) {
    events.push_back("q:" + std::to_string(code));
    manager->Execute(std::string("echo again"), Record("again"));
  });
  manager->CancelPending();
  EXPECT_EQ(events, (std::vector<std::string>{"q:-1"}));
  EXPECT_EQ(manager->QueuedCount(), 1u);
  // Killed before its start: it never runs, and its slot is freed.
  manager->KillAll();
  ASSERT_TRUE(RunUntil([&] { return events.size() == 3; }));
  EXPECT_EQ(events[1], "again:-1::running=1");
  EXPECT_EQ(events[2], "running:1::running=0");
}

TEST_F(ProcessManagerTest, released_link_silences_the_callback_but_runs_the_command) {
  Make(0);
  std::string const marker = "/tmp/qorv-manager-" + std::to_string(getpid());
  qorv::Link link = manager->Execute(std::string("touch ") + marker, Record("silenced"));
  link.Unlink();
  manager->Execute(std::string("sleep 0.2"), Record("after"));
  ASSERT_TRUE(RunUntil([&] { return events.size() == 1; }));
  EXPECT_EQ(events[0].rfind("after:", 0), 0u);
  EXPECT_EQ(access(marker.c_str(), F_OK), 0);
  unlink(marker.c_str());
}

TEST_F(ProcessManagerTest, destruction_kills_running_and_cancels_queued) {
  Make(1);
  manager->Execute(std::string("sleep 100"), Record("running"));
  manager->Execute(std::string("echo q"), Record("q"));
  RunUntil([] { return false; }, 50ms);
  manager.reset();
  EXPECT_EQ(events, (std::vector<std::string>{"q:-1::running=0", "running:1::running=0"}));
}

}  // namespace
