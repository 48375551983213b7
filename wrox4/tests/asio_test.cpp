// The asio adapters on a real io_context. Timers count whole seconds, so
// these tests take about a second each.
#include <gtest/gtest.h>

#include <chrono>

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

}  // namespace
}  // namespace qorv
