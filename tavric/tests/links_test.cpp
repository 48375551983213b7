/*
 * Tests the subscription helpers through what their callbacks record in captured vectors and
 * counters. A plain link does not end its subscription when dropped, while a scoped link does when
 * it leaves scope or is reassigned. A signal emits to a snapshot of its slots, link_handler and
 * create_link tie a link to a callback's life, and tie_handler goes silent once a tied object
 * expires. A waiter delivers one result when its last owner goes. ErrorOf is compared with the
 * message of the exception its lambda throws.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "tavric/error.h"
#include "tavric/misc_links.h"
#include "test_support.h"

namespace {

namespace misc = qorv::tavric::misc;
using qorv::tavric::utils::link;
using qorv::tavric::utils::scoped_link;
using qorv::testing::ErrorOf;

TEST(Link, plain_links_keep_and_scoped_links_end_their_subscription) {
  misc::signal<void, int> sig;
  std::vector<int> seen;
  {
    // Dropping this plain link leaves the slot connected, which is why sig(2) later still records
    // 2.
    link plain = sig.connect([&](int v) { seen.push_back(v); });
  }
  link kept;
  {
    scoped_link scoped = sig.connect([&](int v) { seen.push_back(10 * v); });
    // kept copies the scoped link and sees the same subscription, so it turns inactive when scoped
    // ends at the brace.
    kept = scoped;
    sig(1);
  }
  EXPECT_FALSE(kept.active());
  sig(2);
  // sig(1) reaches both slots, giving 1 and 10; sig(2) reaches only the plain slot, giving 2.
  EXPECT_EQ(seen, (std::vector<int>{1, 10, 2}));

  scoped_link held = sig.connect([&](int v) { seen.push_back(100 * v); });
  link first = held;
  // Reassigning a scoped_link releases the subscription it held, so sig(3) records 3 from the
  // plain slot and 3000, not 300.
  held = sig.connect([&](int v) { seen.push_back(1000 * v); });
  EXPECT_FALSE(first.active());
  first.release();  // a second release does nothing
  seen.clear();
  sig(3);
  EXPECT_EQ(seen, (std::vector<int>{3, 3000}));
  // The move carries the subscription over and leaves the source inactive.
  scoped_link moved(std::move(held));
  EXPECT_FALSE(held.active());
  EXPECT_TRUE(moved.active());
}

TEST(Signal, emission_works_on_a_snapshot) {
  misc::signal<void, int> sig;
  std::vector<std::string> calls;
  link b;
  scoped_link late;
  // Slot A releases B and connects late while an emission is running.
  link a = sig.connect([&](int) {
    calls.push_back("A");
    b.release();
    if (!late.active()) late = sig.connect([&](int) { calls.push_back("late"); });
  });
  b = sig.connect([&](int) { calls.push_back("B"); });
  link c = sig.connect([&](int) { calls.push_back("C"); });
  sig(1);
  // B still runs and late does not, because the first emission uses the slot list as it stood when
  // the emission began.
  EXPECT_EQ(calls, (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_FALSE(b.active());
  calls.clear();
  sig(2);
  // On the second emission B is gone and late runs after C.
  EXPECT_EQ(calls, (std::vector<std::string>{"A", "C", "late"}));

  // An exception leaves the emission at once.
  misc::signal<void> throwing;
  int after = 0;
  link t1 = throwing.connect([] { throw std::runtime_error("boom"); });
  link t2 = throwing.connect([&] { ++after; });
  EXPECT_EQ(ErrorOf([&] { throwing(); }), "boom");
  EXPECT_EQ(after, 0);

  // Links outlive their signal harmlessly.
  link orphan;
  {
    misc::signal<void, int> gone;
    orphan = gone.connect([](int) {});
    EXPECT_TRUE(orphan.active());
  }
  // Destroying the signal ends its links, and releasing one afterwards does nothing.
  EXPECT_FALSE(orphan.active());
  orphan.release();

  // A copy shares no entry with its source.
  misc::signal<void, int> copy;
  // The copy holds its own slots with the same callbacks, so releasing a on sig still leaves A in
  // copy.
  copy = sig;
  a.release();
  calls.clear();
  copy(3);
  EXPECT_EQ(calls, (std::vector<std::string>{"A", "C", "late"}));
}

TEST(LinkHandler, delivers_until_released_and_once_only_once) {
  int calls = 0;
  // With true the callback runs at most once and its link ends after the first call: 1 is added
  // and 2 is dropped.
  auto [once_cb, once_link] = misc::link_handler(std::function<void(int)>([&](int v) { calls += v; }), true);
  EXPECT_TRUE(once_link.active());
  once_cb(1);
  once_cb(2);
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(once_link.active());

  auto [cb, l] = misc::link_handler(std::function<void(int)>([&](int v) { calls += v; }), false);
  cb(10);
  cb(10);
  // 1 + 10 + 10 = 21.
  EXPECT_EQ(calls, 21);
  l.release();
  cb(100);
  EXPECT_EQ(calls, 21);

  // An abandoned operation drops its handler: the link ends with the last
  // copy of the callback.
  link abandoned;
  {
    auto parts = misc::link_handler(std::function<void()>([] {}), false);
    abandoned = parts.second;
    EXPECT_TRUE(abandoned.active());
  }
  EXPECT_FALSE(abandoned.active());
}

TEST(CreateLink, is_active_while_the_guard_lives) {
  auto guard = std::make_shared<int>(1);
  // The release function resets the guard, and the link turns inactive once the guard is gone.
  link l = misc::create_link(guard, [&] { guard.reset(); });
  EXPECT_TRUE(l.active());
  l.release();
  EXPECT_FALSE(l.active());

  auto stubborn = std::make_shared<int>(2);
  link bad = misc::create_link(stubborn, [] {});
  // The release function leaves stubborn owning the guard, so release throws.
  EXPECT_EQ(ErrorOf([&] { bad.release(); }), "tavric failed to release link");
}

TEST(TieHandler, stays_silent_once_a_tied_object_is_gone) {
  auto first = std::make_shared<int>(1);
  auto second = std::make_shared<int>(2);
  std::weak_ptr<int> weak = second;
  int calls = 0;
  auto tied = misc::tie_handler([&](int v) { calls += v; }, first, weak);
  tied(1);
  second.reset();
  tied(1);
  EXPECT_EQ(calls, 1);
  auto again = std::make_shared<int>(3);  // may reuse the memory: the latch holds
  tied(1);
  EXPECT_EQ(calls, 1);

  auto alive = std::make_shared<int>(0);
  auto send = misc::tie_handler([](int v) { return v > 0; }, false, alive);
  EXPECT_TRUE(send(1));
  alive.reset();
  // Once alive expires, the callback is skipped and the call returns false.
  EXPECT_FALSE(send(1));

  struct counter {
    int n = 0;
    void add(int v) { n += v; }
  } target;
  auto token = std::make_shared<int>(0);
  auto member = misc::tie_member(&counter::add, &target, token);
  member(5);
  token.reset();
  member(5);
  EXPECT_EQ(target.n, 5);

  misc::shared_ptr_tracker tracker(first);
  EXPECT_TRUE(tracker);
  first.reset();
  EXPECT_TRUE(tracker.expired());
}

TEST(Waiter, joins_steps_into_one_result) {
  using handler = std::function<void(std::error_code const&)>;
  std::vector<std::error_code> results;
  {
    // The handler runs once, when the last owner (step2) is destroyed at the brace, and receives
    // the default error code.
    auto w = std::make_shared<misc::waiter<handler>>([&](std::error_code const& e) { results.push_back(e); },
                                                     std::error_code());
    auto step1 = w, step2 = w;
    w.reset();
    step1.reset();
    EXPECT_TRUE(results.empty());
    EXPECT_TRUE(step2->is_active());
  }
  ASSERT_EQ(results.size(), 1u);
  EXPECT_FALSE(results[0]);

  results.clear();
  {
    auto w = std::make_shared<misc::waiter<handler>>([&](std::error_code const& e) { results.push_back(e); },
                                                     std::error_code());
    auto step = w;
    step->finish(qorv::tavric::error::bt_ctrl::internal_failure);
    EXPECT_FALSE(w->is_active());
    // Only the first finish counts, so results holds internal_failure alone.
    step->finish(qorv::tavric::error::bt_ctrl::no_instance);
  }
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0], qorv::tavric::error::bt_ctrl::internal_failure);

  int plain = 0;
  {
    auto w = std::make_shared<misc::waiter<std::function<void()>>>([&] { ++plain; });
    // abort stops the handler, so only the second waiter's destruction counts, leaving plain at 1.
    w->abort();
  }
  {
    auto w = std::make_shared<misc::waiter<std::function<void()>>>([&] { ++plain; });
  }
  EXPECT_EQ(plain, 1);
}

}  // namespace
