/*
 * Tests TaskQueue on an asio io_context that each test drives by hand, so the number of handlers
 * run at each step can be checked. Tasks run one per handler, in push order. A task that takes a
 * context holds the queue until that context is finished or released, and Clear drops the tasks
 * waiting behind it. A queue destroyed without a drain limit calls nothing further, while a limit
 * makes the destructor run queued tasks in sweeps.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "qorv/task_queue.h"

namespace qorv {
namespace {

class TaskQueueTest : public ::testing::Test {
protected:
  // Runs ready handlers one at a time and records how many ran.
  std::size_t RunAll() {
    std::size_t handlers = 0;
    // The cap of 1000 keeps a task that keeps rescheduling from hanging the test. restart is
    // needed because the context stays stopped once poll_one finds no work, and later polls would
    // do nothing.
    for (int i = 0; i < 1000 && io->poll_one() > 0; ++i) ++handlers;
    io->restart();
    return handlers;
  }

  std::shared_ptr<asio::io_context> io = std::make_shared<asio::io_context>();
  std::vector<std::string> log;
};

TEST_F(TaskQueueTest, TasksRunInPushOrderEachInItsOwnHandlerNeverInsidePush) {
  TaskQueue queue(io);
  asio::post(*io, [&] {
    for (char const* name : {"a", "b", "c"}) {
      queue.Push([&, name] { log.push_back(name); });
    }
    log.push_back("pushed");
  });
  // The first poll runs only the posted lambda. The three tasks were handed to the loop, but none
  // ran inside Push.
  io->poll_one();
  EXPECT_EQ(log, std::vector<std::string>{"pushed"});
  for (std::size_t expected = 2; expected <= 4; ++expected) {
    io->poll_one();
    EXPECT_EQ(log.size(), expected);
  }
  EXPECT_EQ(log, (std::vector<std::string>{"pushed", "a", "b", "c"}));
}

TEST_F(TaskQueueTest, HeldContextBlocksFollowingTasksUntilFinished) {
  TaskQueue queue(io);
  std::shared_ptr<TaskQueue::TaskCtx> held;
  queue.Push([&](std::shared_ptr<TaskQueue::TaskCtx> const& ctx) {
    log.push_back("first");
    held = ctx;
  });
  queue.Push([&] { log.push_back("second"); });
  queue.Push([&] { log.push_back("third"); });
  RunAll();
  EXPECT_EQ(log, std::vector<std::string>{"first"});
  ASSERT_TRUE(held->IsValid());
  held->Finish();
  EXPECT_FALSE(held->IsValid());
  held->Finish();  // a second finish must not start another task
  io->poll_one();
  EXPECT_EQ(log, (std::vector<std::string>{"first", "second"}));
  RunAll();
  EXPECT_EQ(log.size(), 3u);
}

TEST_F(TaskQueueTest, ReleasingTheContextFinishesIt) {
  TaskQueue queue(io);
  std::shared_ptr<TaskQueue::TaskCtx> held;
  queue.Push([&](std::shared_ptr<TaskQueue::TaskCtx> const& ctx) { held = ctx; });
  queue.Push([&] { log.push_back("next"); });
  RunAll();
  EXPECT_TRUE(log.empty());
  // Dropping the last shared_ptr to the context counts as finishing it, so the next task starts.
  held.reset();
  RunAll();
  EXPECT_EQ(log, std::vector<std::string>{"next"});
}

TEST_F(TaskQueueTest, ClearDropsQueuedButNotRunningTask) {
  TaskQueue queue(io);
  std::shared_ptr<TaskQueue::TaskCtx> held;
  queue.Push([&](std::shared_ptr<TaskQueue::TaskCtx> const& ctx) { held = ctx; });
  queue.Push([&] { log.push_back("dropped"); });
  RunAll();
  // Clear empties only the tasks behind the running one, which stays valid until it is finished.
  queue.Clear();
  EXPECT_TRUE(held->IsValid());
  held->Finish();
  queue.Push([&] { log.push_back("later"); });
  RunAll();
  EXPECT_EQ(log, std::vector<std::string>{"later"});
}

TEST_F(TaskQueueTest, DestructionWithoutDrainLimitCallsNothingAndPostedStartIsHarmless) {
  std::shared_ptr<TaskQueue::TaskCtx> held;
  {
    TaskQueue queue(io);
    queue.Push([&](std::shared_ptr<TaskQueue::TaskCtx> const& ctx) { held = ctx; });
    queue.Push([&] { log.push_back("never"); });
    RunAll();
    held->Finish();  // posts the next start, which now outlives the queue
  }
  EXPECT_FALSE(held->IsValid());
  held->Finish();
  held.reset();
  // The one handler left is the start that Finish posted. It runs after the queue is gone and
  // calls no task.
  EXPECT_EQ(RunAll(), 1u);
  EXPECT_TRUE(log.empty());
}

TEST_F(TaskQueueTest, DrainLimitRunsQueuedTasksInSweeps) {
  struct Case {
    unsigned limit;
    std::vector<std::string> expected;
  } const cases[] = {
      // Each of "a" and "b" pushes one more task while being drained.
      {1, {"a", "b"}},
      {2, {"a", "b", "a2", "b2"}},
      {0, {"a", "b", "a2", "b2", "a3", "b3"}},
  };
  for (Case const& c : cases) {
    log.clear();
    // Declared before the queue: the draining destructor still calls it.
    TaskQueue* queue = nullptr;
    std::function<void(std::string, int)> push = [&](std::string name, int generation) {
      queue->Push([&, name, generation](std::shared_ptr<TaskQueue::TaskCtx> const& ctx) {
        EXPECT_EQ(ctx, nullptr);
        log.push_back(generation == 1 ? name : name + std::to_string(generation));
        if (generation < 3) push(name, generation + 1);
      });
    };
    {
      // A nonzero limit caps how many sweeps the destructor makes over the queue, and 0 means no
      // cap. Tasks run while draining get a null context, and the tasks they push join the next
      // sweep, so a limit of 2 reaches a2 and b2 but not a3.
      TaskQueue draining(io, c.limit);
      queue = &draining;
      push("a", 1);
      push("b", 1);
    }
    EXPECT_EQ(log, c.expected) << "limit " << c.limit;
    RunAll();
    EXPECT_EQ(log, c.expected) << "posted starts must not run after destruction";
  }
}

TEST_F(TaskQueueTest, TaskExceptionReachesRunAndTheQueueGoesOn) {
  TaskQueue queue(io);
  queue.Push([] { throw std::runtime_error("task failed"); });
  queue.Push([&] { log.push_back("after"); });
  // The exception leaves run() through the task's handler. restart then lets the loop start the
  // queued "after" task.
  EXPECT_THROW(io->run(), std::runtime_error);
  io->restart();
  RunAll();
  EXPECT_EQ(log, std::vector<std::string>{"after"});
}

TEST_F(TaskQueueTest, TaskMayDestroyItsQueue) {
  auto queue = std::make_unique<TaskQueue>(io);
  // The task destroys the queue that is running it through the owning unique_ptr. The queue must
  // not touch itself after that call returns.
  queue->Push([&] { queue.reset(); });
  RunAll();
  EXPECT_EQ(queue, nullptr);
}

}  // namespace
}  // namespace qorv
