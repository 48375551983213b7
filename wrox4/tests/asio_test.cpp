// The asio adapters on a real io_context. Timers count whole seconds, so
// these tests take about a second each.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include "wrox4/asio.h"
#include "wrox4/wrox4.h"

namespace qorv {
namespace {

namespace w = ::qorv::wrox4;
using std::chrono::seconds;
using std::chrono::steady_clock;

TEST(Wrox4Asio, second_start_abandons_the_first_wait) {
  asio::io_context io;
  wrox4_utils::asio::event_loop loop(io);
  auto t = loop.create_timer();
  int calls = 0;
  t->set_handler([&] { ++calls; });
  t->start(seconds(1));
  t->start(seconds(1));
  io.run();
  EXPECT_EQ(calls, 1);
}

TEST(Wrox4Asio, cancelled_or_released_timers_call_nothing_and_free_the_loop) {
  asio::io_context io;
  wrox4_utils::asio::event_loop loop(io);
  int calls = 0;
  auto cancelled = loop.create_timer();
  cancelled->set_handler([&] { ++calls; });
  cancelled->start(seconds(30));
  cancelled->cancel();
  {
    auto released = loop.create_timer();
    released->set_handler([&] { ++calls; });
    released->start(seconds(30));
  }
  const auto start = steady_clock::now();
  io.run();
  EXPECT_EQ(calls, 0);
  EXPECT_LT(steady_clock::now() - start, seconds(5));
}

TEST(Wrox4Asio, engine_reply_timer_fires_on_the_asio_loop) {
  asio::io_context io;
  std::string seen;
  w::wrox4 engine(std::make_shared<wrox4_utils::asio::event_loop>(io), [](const std::vector<uint8_t>&) {});
  engine.send(w::req_msg("a", {}), [&](const std::shared_ptr<w::resp_ctx>& c) { seen = c->error.get_text(); }, false,
              seconds(1));
  io.run();
  EXPECT_EQ(seen, "Exchange timeout occurred");
}

// All timers of a loop share one steady_timer: each must still keep its own
// deadline, fire at most once per start, and stay silent once restarted,
// cancelled or released, also by another timer's callback.
TEST(Wrox4Asio, timers_of_one_loop_keep_their_own_waits) {
  asio::io_context io;
  wrox4_utils::asio::event_loop loop(io);
  constexpr int count = 40;
  std::vector<std::shared_ptr<wrox4_utils::timer>> timers(count);
  std::vector<int> calls(count, 0);
  std::vector<int> order;
  for (int i = 0; i < count; ++i) {
    timers[i] = loop.create_timer();
    timers[i]->set_handler([&, i] {
      ++calls[i];
      order.push_back(i);
      // The first to fire drops one that is still waiting.
      if (order.size() == 1) timers[count - 1].reset();
    });
    timers[i]->start(seconds(i % 2 == 0 ? 1 : 2));
  }
  for (int i = 0; i < count; i += 4) timers[i]->start(seconds(1));  // restarted: once
  timers[5]->cancel();
  timers[7].reset();
  const auto start = steady_clock::now();
  io.run();
  EXPECT_LT(steady_clock::now() - start, seconds(5));
  for (int i = 0; i < count; ++i) {
    const int expected = (i == 5 || i == 7 || i == count - 1) ? 0 : 1;
    EXPECT_EQ(calls[i], expected) << "timer " << i;
  }
  // Every 1-second wait before every 2-second one.
  bool in_second_half = false;
  for (const int i : order) {
    if (i % 2 == 1) in_second_half = true;
    EXPECT_FALSE(in_second_half && i % 2 == 0) << "timer " << i << " fired late";
  }
}

// A loop whose requests are answered drops a wait per request; none of
// them may fire or keep the loop running, and a live wait still fires.
TEST(Wrox4Asio, many_dropped_waits_neither_fire_nor_hold_the_loop) {
  asio::io_context io;
  wrox4_utils::asio::event_loop loop(io);
  int live_calls = 0, dropped_calls = 0;
  auto live = loop.create_timer();
  live->set_handler([&] { ++live_calls; });
  live->start(seconds(1));
  for (int i = 0; i < 5000; ++i) {
    auto t = loop.create_timer();
    t->set_handler([&] { ++dropped_calls; });
    t->start(seconds(i % 3 == 0 ? 1 : 30));
    if (i % 2 == 0) t->cancel();
  }
  const auto start = steady_clock::now();
  io.run();
  EXPECT_EQ(live_calls, 1);
  EXPECT_EQ(dropped_calls, 0);
  EXPECT_LT(steady_clock::now() - start, seconds(5));
}

// The loop must outlive nothing it does not own: a timer may outlive the
// event loop object that made it, and both may go while a wait is due.
TEST(Wrox4Asio, timer_outliving_its_event_loop_object_still_fires) {
  asio::io_context io;
  std::shared_ptr<wrox4_utils::timer> t;
  int calls = 0;
  {
    wrox4_utils::asio::event_loop loop(io);
    t = loop.create_timer();
  }
  t->set_handler([&] {
    ++calls;
    t.reset();
  });
  t->start(seconds(1));
  io.run();
  EXPECT_EQ(calls, 1);
}

TEST(Wrox4Asio, timer_made_directly_on_an_io_context_fires_once_then_frees_the_loop) {
  asio::io_context io;
  int calls = 0;
  wrox4_utils::asio::timer t(io);
  t.set_handler([&] { ++calls; });
  t.start(seconds(1));
  const auto start = steady_clock::now();
  io.run();
  EXPECT_EQ(calls, 1);
  EXPECT_LT(steady_clock::now() - start, seconds(5));
}

}  // namespace
}  // namespace qorv
