// The bus thread's task queue: order, wake bytes per batch, exit and a
// second run.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "uloop.h"

namespace {

using qorv::busbridge::uloop;

struct waiter {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  void set() {
    std::lock_guard<std::mutex> l(m);
    done = true;
    cv.notify_all();
  }
  bool wait() {
    std::unique_lock<std::mutex> l(m);
    return cv.wait_for(l, std::chrono::seconds(20), [&] { return done; });
  }
};

TEST(Uloop, tasks_before_the_loop_run_in_order_without_wake_bytes_then_one_byte_per_batch) {
  uloop& u = uloop::get_instance();
  const auto wakes_before = u.wake_bytes();
  std::vector<int> order;  // written on the bus thread only
  for (int i = 0; i < 10; ++i) u.post([&order, i] { order.push_back(i); });
  waiter first;
  u.post([&] { first.set(); });
  std::thread bus([&] { u.run(); });
  ASSERT_TRUE(first.wait());
  EXPECT_EQ(wakes_before, u.wake_bytes());

  // A batch posted while the bus thread is busy: one byte for the whole
  // batch, which runs in one go.
  std::mutex hold;
  std::unique_lock<std::mutex> holding(hold);
  waiter entered, batch_done;
  u.post([&] {
    entered.set();
    std::lock_guard<std::mutex> l(hold);
    order.push_back(10);
  });
  ASSERT_TRUE(entered.wait());
  const auto mid = u.wake_bytes();
  u.post([&] { order.push_back(11); });
  u.post([&] { batch_done.set(); });
  holding.unlock();
  ASSERT_TRUE(batch_done.wait());
  EXPECT_EQ(mid + 1, u.wake_bytes());

  // A second run while one runs is refused.
  try {
    u.run();
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ("uloop: Can't run second uloop", e.what());
  }

  std::atomic<bool> after_exit{false};
  u.post([&] {
    uloop::get_instance().exit();
    uloop::get_instance().post([&] { after_exit = true; });
  });
  bus.join();
  EXPECT_FALSE(after_exit.load());
  std::vector<int> expected;
  for (int i = 0; i < 12; ++i) expected.push_back(i);
  EXPECT_EQ(expected, order);
}

TEST(Uloop, ends_with_an_error_when_uloop_stops_without_exit_and_runs_again_after) {
  uloop& u = uloop::get_instance();
  std::string error;
  std::thread bus([&] {
    try {
      u.run();
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
  });
  // Once the loop is up, so that uloop_run sees the stop.
  waiter up;
  u.post([&] { up.set(); });
  ASSERT_TRUE(up.wait());
  u.post([] { uloop_end(); });
  bus.join();
  EXPECT_EQ("uloop: Unexptected uloop exit", error);

  // An exception of a task ends the loop and comes out of run.
  std::thread again([&] {
    try {
      u.run();
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
  });
  waiter up_again;
  u.post([&] { up_again.set(); });
  ASSERT_TRUE(up_again.wait());
  u.post([] { throw std::runtime_error("task failed"); });
  again.join();
  EXPECT_EQ("task failed", error);
}

}  // namespace
