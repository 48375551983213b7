// Support templates: links, trackers, handler wrappers, signals, signal
// dispositions, the version, and the asio adapter's timers.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "busbridge/asio.h"
#include "busbridge/misc.h"
#include "busbridge/version.h"

namespace {

namespace misc = qorv::busbridge::misc;
namespace utils = qorv::busbridge::utils;

TEST(Links, create_link_follows_its_owner_and_reports_a_failed_release) {
  auto owner = std::make_shared<int>(1);
  // After owner is reset, holder is the only owner, so the release function's reset destroys the
  // object and the link goes inactive.
  std::shared_ptr<void> holder = owner;
  owner.reset();
  utils::link l = misc::create_link(holder, [&] { holder.reset(); });
  EXPECT_TRUE(l.active());
  l.release();
  EXPECT_FALSE(l.active());
  l.release();  // inactive: nothing

  auto stubborn = std::make_shared<int>(2);
  // The release function does nothing and the object stays alive, so release throws. The link
  // turns inactive only when the last owner goes.
  utils::link s = misc::create_link(stubborn, [] {});
  try {
    s.release();
    FAIL();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ("busbridge failed to release link", e.what());
  }
  stubborn.reset();
  EXPECT_FALSE(s.active());

  auto scoped_owner = std::make_shared<int>(3);
  std::shared_ptr<void> scoped_holder = scoped_owner;
  scoped_owner.reset();
  {
    // The link is converted to a scoped_link, which releases when the block ends, and that clears
    // scoped_holder.
    utils::scoped_link scoped = misc::create_link(scoped_holder, [&] { scoped_holder.reset(); });
  }
  EXPECT_EQ(nullptr, scoped_holder);
}

TEST(Trackers, expire_for_good_and_tie_handlers_to_lifetimes) {
  auto a = std::make_shared<int>(1);
  auto b = std::make_shared<int>(2);
  // The tracker counts as expired once any tracked pointer dies. Putting a new object in b does
  // not revive it, because it tracked the old object.
  misc::shared_ptr_tracker t(a, b);
  EXPECT_FALSE(t.expired());
  b.reset();
  EXPECT_TRUE(t.expired());
  b = std::make_shared<int>(3);
  EXPECT_TRUE(t.expired());

  int calls = 0;
  auto alive = std::make_shared<char>(0);
  // The tied handler runs only while alive exists, so the two later calls do nothing.
  auto tied = misc::tie_handler([&] { ++calls; }, alive);
  tied();
  alive.reset();
  tied();
  tied();
  EXPECT_EQ(1, calls);
}

TEST(LinkHandler, once_and_repeatable_wrappers) {
  int calls = 0;
  std::function<void(const std::error_code&)> h = [&](const std::error_code&) { ++calls; };
  // Returns the wrapped handler and a link to it. With true, the first call makes the link
  // inactive, and later calls and releases do nothing.
  auto once = misc::link_handler(h, true);
  EXPECT_TRUE(once.second.active());
  once.first({});
  EXPECT_FALSE(once.second.active());
  once.first({});
  once.second.release();
  EXPECT_EQ(1, calls);

  // With false, every call runs until release, and calls after that are ignored. Two calls here
  // plus the earlier one give 3.
  auto again = misc::link_handler(h, false);
  again.first({});
  again.first({});
  again.second.release();
  again.first({});
  EXPECT_EQ(3, calls);

  auto dropped = misc::link_handler(h, false);
  utils::link l = dropped.second;
  // Destroying the last copy of the wrapped handler also ends the link.
  dropped.first = nullptr;
  EXPECT_FALSE(l.active());
}

TEST(Signals, emit_over_a_snapshot) {
  misc::signal<void, int> sig;
  std::vector<std::string> seen;
  utils::link self;
  // During the first emission this slot releases itself and connects a new one. Emission works on
  // a snapshot, so other still runs for 1 and late first runs for 2; since self is gone by then,
  // only one late slot is ever added.
  self = sig.connect([&](int v) {
    seen.push_back("self" + std::to_string(v));
    self.release();
    sig.connect([&](int w) { seen.push_back("late" + std::to_string(w)); });
  });
  sig.connect([&](int v) { seen.push_back("other" + std::to_string(v)); });
  sig(1);
  sig(2);
  EXPECT_EQ((std::vector<std::string>{"self1", "other1", "other2", "late2"}), seen);
  EXPECT_FALSE(self.active());

  seen.clear();
  misc::signal<void, int> once;
  utils::link l = once.connect([&](int v) { seen.push_back("once" + std::to_string(v)); });
  // fire_once emits and then disconnects every slot, so the second call reaches nobody.
  once.fire_once(5);
  once.fire_once(6);
  EXPECT_FALSE(l.active());
  EXPECT_EQ((std::vector<std::string>{"once5"}), seen);
}

// The signal handler writes this counter, which is why it is a volatile sig_atomic_t.
volatile sig_atomic_t g_hits = 0;
void on_usr(int) { ++g_hits; }

TEST(UnixSignalActions, saves_the_first_disposition_and_puts_it_back) {
  struct sigaction original {};
  sigaction(SIGUSR1, nullptr, &original);
  struct sigaction mine {};
  mine.sa_handler = on_usr;
  sigemptyset(&mine.sa_mask);
  sigaction(SIGUSR1, &mine, nullptr);

  misc::unix_signal_actions saved;
  // set saves the current disposition of each signal it is given, here SIGUSR1 and SIGUSR2, and
  // restore writes them back. So SIG_IGN is replaced with on_usr again.
  saved.set(SIGUSR1, SIGUSR2);
  signal(SIGUSR1, SIG_IGN);
  saved.set(SIGUSR1);  // the first saved disposition wins
  saved.restore();
  struct sigaction now {};
  sigaction(SIGUSR1, nullptr, &now);
  EXPECT_EQ(reinterpret_cast<void*>(on_usr), reinterpret_cast<void*>(now.sa_handler));
  // raise returns after the handler has run in this thread, so the counter is already 1.
  raise(SIGUSR1);
  EXPECT_EQ(1, g_hits);
  saved.restore();  // unchanged: nothing written

  misc::unix_signal_actions bad;
  try {
    bad.set(9999);
    FAIL();
  } catch (const std::runtime_error& e) {
    // Only the prefix is checked, because the bracketed rest holds the system's error text.
    EXPECT_EQ(0u, std::string(e.what()).find("unix_signal_actions failed to get old action of signal 9999 ["));
  }
  // This puts back the disposition SIGUSR1 had before the test.
  sigaction(SIGUSR1, &original, nullptr);
}

TEST(Version, is_0_0_1) {
  EXPECT_EQ("0.0.1", qorv::busbridge::version::get_string());
  const auto v = qorv::busbridge::version::get();
  EXPECT_EQ(1u, v.patch);
  EXPECT_EQ(0u, v.minor);
  EXPECT_EQ(0u, v.major);
}

// Runs io until pred holds or a generous limit passes.
template <class Pred>
void run_until(asio::io_context& io, Pred pred, std::chrono::seconds limit = std::chrono::seconds(20)) {
  // restart is needed because run_for leaves the context stopped once it runs out of work. Running
  // in 20 ms slices checks pred between slices.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred() && std::chrono::steady_clock::now() < end) {
    io.restart();
    io.run_for(std::chrono::milliseconds(20));
  }
}

TEST(AsioAdapter, posts_later_and_restarts_and_cancels_timers) {
  asio::io_context io;
  auto loop = std::make_shared<utils::asio::event_loop>(io);
  std::vector<std::string> order;
  // post queues the work and does not run it inline, so outer is recorded before the inner task
  // runs.
  loop->post([&] {
    loop->post([&] { order.push_back("inner"); });
    order.push_back("outer");
  });
  run_until(io, [&] { return order.size() == 2; });
  EXPECT_EQ((std::vector<std::string>{"outer", "inner"}), order);

  int fired = 0;
  auto restarted = loop->create_timer();
  restarted->set_handler([&] { ++fired; });
  // Starting again replaces the 5 s deadline. The handler fires once, at about 1 s, well inside
  // the 4 s bound.
  restarted->start(std::chrono::seconds(5));
  restarted->start(std::chrono::seconds(1));
  const auto start = std::chrono::steady_clock::now();
  run_until(io, [&] { return fired > 0; });
  EXPECT_EQ(1, fired);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));

  int cancelled_runs = 0;
  auto cancelled = loop->create_timer();
  cancelled->set_handler([&] { ++cancelled_runs; });
  cancelled->start(std::chrono::seconds(1));
  // Neither the cancelled timer nor the destroyed one may run. Both would have been due by the
  // time the rearm test below finishes, about 2 s later.
  cancelled->cancel();
  auto destroyed = loop->create_timer();
  destroyed->set_handler([&] { ++cancelled_runs; });
  destroyed->start(std::chrono::seconds(1));
  destroyed.reset();

  // A handler that re-arms its own timer runs again.
  int rearmed = 0;
  auto again = loop->create_timer();
  again->set_handler([&] {
    // The handler re-arms only on its first run. The second run leaves rearmed at 2 and arms
    // nothing.
    if (++rearmed < 2) again->start(std::chrono::seconds(1));
  });
  again->start(std::chrono::seconds(1));
  run_until(io, [&] { return rearmed == 2; });
  EXPECT_EQ(2, rearmed);
  io.restart();
  io.run_for(std::chrono::milliseconds(300));
  EXPECT_EQ(0, cancelled_runs);
}

}  // namespace
