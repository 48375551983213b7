/*
 * Exercises the connection machinery end to end. Link is the handle that Signal::Connect returns,
 * and ScopedLink is an owner that unlinks when it goes away. Signal's emission order and
 * reentrancy rules are checked, along with TieHandler/TieMember, which go quiet once a tied object
 * expires, and WrapHandler/LinkHandler, which pair a callable with its Link. Waiter,
 * ScopedValueSetter and AggregateAdapter are covered as well. Each test builds its own signal or
 * handler, runs connect, emit and unlink in a fixed order, and checks counters or recorded
 * strings. StubbornImpl lets a test make Unlink leave a registration in place.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "qorv/aggregate.h"
#include "qorv/link.h"
#include "qorv/scoped_value_setter.h"
#include "qorv/signal.h"
#include "qorv/tie.h"
#include "qorv/waiter.h"

namespace qorv {
namespace {

// An Impl that can be told to refuse unlinking, as a faulty registration would.
class StubbornImpl : public Link::Impl {
public:
  explicit StubbornImpl(bool refuse) : refuse_(refuse) {}
  // With refuse true, Unlink leaves linked_ true, so IsLinked still reports a live registration
  // afterward.
  void Unlink() override { linked_ = refuse_; }
  bool IsLinked() const override { return linked_; }

private:
  bool refuse_;
  // Starts linked so the first Unlink has a registration to act on.
  bool linked_ = true;
};

TEST(Link, EmptyAndRepeatedUnlinkDoNothing) {
  Link empty;
  EXPECT_FALSE(empty.IsLinked());
  // A default Link has no registration, and unlinking it must be a no-op.
  EXPECT_NO_THROW(empty.Unlink());

  Signal<void> signal;
  Link link = signal.Connect([] {});
  EXPECT_TRUE(link.IsLinked());
  link.Unlink();
  EXPECT_FALSE(link.IsLinked());
  // A second Unlink is harmless too, and Size confirms the handler really left the signal.
  EXPECT_NO_THROW(link.Unlink());
  EXPECT_EQ(signal.Size(), 0u);
}

TEST(Link, UnlinkThatDoesNotTakeThrows) {
  // The Impl stays linked after Unlink, and Link reports that as logic_error with exactly the
  // message checked below.
  Link link(std::make_shared<StubbornImpl>(true));
  try {
    link.Unlink();
    FAIL() << "expected logic_error";
  } catch (std::logic_error const& e) {
    EXPECT_STREQ(e.what(), "Failed to unlinke");
  }
  Link fine(std::make_shared<StubbornImpl>(false));
  EXPECT_NO_THROW(fine.Unlink());
}

TEST(Link, CopiesShareTheRegistrationAndDroppingDoesNotUnlink) {
  Signal<void> signal;
  int calls = 0;
  {
    Link link = signal.Connect([&] { ++calls; });
    // The copy shares the registration, so unlinking through it also makes the original report
    // unlinked.
    Link copy = link;
    copy.Unlink();
    EXPECT_FALSE(link.IsLinked());
  }
  { Link dropped = signal.Connect([&] { ++calls; }); }
  signal.Emit();
  EXPECT_EQ(calls, 1);
}

TEST(ScopedLink, UnlinksOnDestructionAndOnAssignmentFirst) {
  Signal<void, int> signal;
  std::vector<std::string> seen;
  {
    ScopedLink scoped = signal.Connect([&](int v) { seen.push_back("a" + std::to_string(v)); });
    signal.Emit(1);
    Link second = signal.Connect([&](int v) { seen.push_back("b" + std::to_string(v)); });
    // Assigning unlinks the old 'a' handler before taking the new one, while second itself stays
    // linked because the copy shares it.
    scoped = second;  // copied: the old registration goes first
    EXPECT_TRUE(second.IsLinked());
    signal.Emit(2);
    // A move hands over the registration without unlinking: scoped becomes empty and moved keeps
    // 'b' alive for Emit(3).
    ScopedLink moved = std::move(scoped);
    EXPECT_FALSE(scoped.IsLinked());
    EXPECT_TRUE(moved.IsLinked());
    signal.Emit(3);
  }
  // moved unlinked 'b' at the end of the block, so Emit(4) reaches nobody and the trace is a1, b2,
  // b3.
  signal.Emit(4);
  EXPECT_EQ(seen, (std::vector<std::string>{"a1", "b2", "b3"}));
  EXPECT_EQ(signal.Size(), 0u);
}

TEST(ScopedLink, MoveAssignmentFromLinkEmptiesTheSource) {
  Signal<void> signal;
  ScopedLink scoped = signal.Connect([] {});
  Link other = signal.Connect([] {});
  // Move assignment unlinks the first handler and empties other, leaving exactly one handler on
  // the signal.
  scoped = std::move(other);
  EXPECT_EQ(signal.Size(), 1u);
  EXPECT_FALSE(other.IsLinked());
  EXPECT_TRUE(scoped.IsLinked());
}

TEST(ScopedLinkDeathTest, RefusedUnlinkInDestructorEndsTheProcess) {
  // The threadsafe style re-executes the test binary for the death check instead of only forking.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A refused unlink inside the ScopedLink destructor ends the process rather than propagating;
  // any death message is accepted.
  EXPECT_DEATH({ ScopedLink scoped(Link(std::make_shared<StubbornImpl>(true))); }, "");
}

TEST(Signal, CallsHandlersInConnectionOrder) {
  Signal<void, std::string const&> signal;
  std::string order;
  std::vector<ScopedLink> links;
  for (char c : std::string("abc")) {
    // links keeps each ScopedLink alive through the emit, and c is captured by value so each
    // handler appends its own letter.
    links.emplace_back(signal.Connect([&order, c](std::string const& s) { order += c + s; }));
  }
  signal.Emit("!");
  EXPECT_EQ(order, "a!b!c!");
}

TEST(Signal, HandlerConnectedDuringEmitWaitsForTheNextEmission) {
  Signal<void> signal;
  int late = 0;
  std::vector<Link> links;
  // A handler connected while Emit runs is skipped by that emission and called only by the next
  // one.
  links.push_back(signal.Connect([&] { links.push_back(signal.Connect([&] { ++late; })); }));
  signal.Emit();
  EXPECT_EQ(late, 0);
  signal.Emit();
  EXPECT_EQ(late, 1);
}

TEST(Signal, HandlerUnlinkedDuringEmitIsStillCalledOnceThenNever) {
  Signal<void> signal;
  int selfCalls = 0, laterCalls = 0;
  Link self, later;
  // Unlinking itself and a later handler mid-emission does not stop the emission already running,
  // so each runs once and never again.
  self = signal.Connect([&] {
    ++selfCalls;
    self.Unlink();
    later.Unlink();  // a handler further down the list
  });
  later = signal.Connect([&] { ++laterCalls; });
  signal.Emit();
  signal.Emit();
  EXPECT_EQ(selfCalls, 1);
  EXPECT_EQ(laterCalls, 1);
  EXPECT_FALSE(self.IsLinked());
}

TEST(Signal, HandlerMayDestroyTheSignalsOwner) {
  struct Owner {
    Signal<void> changed;
  };
  auto owner = std::make_unique<Owner>();
  int after = 0;
  // The first handler destroys the owner, and with it the signal, during Emit; the emission still
  // reaches the second handler.
  Link first = owner->changed.Connect([&] { owner.reset(); });
  Link second = owner->changed.Connect([&] { ++after; });
  owner->changed.Emit();
  EXPECT_EQ(owner, nullptr);
  EXPECT_EQ(after, 1);
  // Links of a destroyed signal report unlinked and unlink harmlessly.
  EXPECT_FALSE(first.IsLinked());
  // Links of a signal that no longer exists unlink without throwing.
  EXPECT_NO_THROW(first.Unlink());
  EXPECT_NO_THROW(second.Unlink());
}

TEST(Signal, EmptyHandlerStopsTheEmissionWithBadFunctionCall) {
  Signal<void> signal;
  int calls = 0;
  Link a = signal.Connect([&] { ++calls; });
  // An empty std::function is stored. On Emit, a runs, b throws bad_function_call and c is never
  // reached, so calls stays 1.
  Link b = signal.Connect(nullptr);
  Link c = signal.Connect([&] { ++calls; });
  EXPECT_THROW(signal.Emit(), std::bad_function_call);
  EXPECT_EQ(calls, 1);
}

TEST(Signal, ReleasingAHandlerThatOwnsTheSignalIsSafe) {
  // The handler's captures hold the only owner of the signal: unlinking
  // destroys the signal from inside the unlink.
  auto holder = std::make_shared<std::unique_ptr<Signal<void>>>(std::make_unique<Signal<void>>());
  Signal<void>& signal = **holder;
  struct Dropper {
    std::shared_ptr<std::unique_ptr<Signal<void>>> holder;
    ~Dropper() { holder->reset(); }
  };
  auto dropper = std::make_shared<Dropper>();
  dropper->holder = holder;
  // Once the locals are reset, the lambda's copy of dropper is the last owner of Dropper.
  Link link = signal.Connect([dropper] {});
  dropper.reset();
  holder.reset();
  // Unlink releases the handler, so Dropper's destructor destroys the signal while that same
  // unlink is still running.
  link.Unlink();
  EXPECT_FALSE(link.IsLinked());
}

TEST(TieHandler, RunsOnlyWhileEveryTieIsAlive) {
  struct Case {
    bool dropFirst, dropSecond;
    int expected;
  } const cases[] = {{false, false, 2}, {true, false, 1}, {false, true, 1}, {true, true, 1}};
  for (Case const& c : cases) {
    auto first = std::make_shared<int>(1);
    auto second = std::make_shared<std::string>("x");
    int calls = 0;
    // A shared_ptr and a weak_ptr can both serve as ties, and the handler runs only while every
    // one of them is alive.
    auto tied = TieHandler([&calls](int n) { calls += n; }, first, std::weak_ptr<std::string>(second));
    tied(1);
    if (c.dropFirst) first.reset();
    if (c.dropSecond) second.reset();
    tied(1);
    EXPECT_EQ(calls, c.expected) << c.dropFirst << c.dropSecond;
  }
}

TEST(TieHandler, StaysSilentForGoodOnceExpirySeenAndCopiesKeepTheLatch) {
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> weak = token;
  int calls = 0;
  auto tied = TieHandler([&] { ++calls; }, weak);
  token.reset();
  tied();
  // tied has already seen the expiry, and the copy made afterward inherits that silenced state.
  auto copy = tied;
  // Even a new object at the same place cannot revive it.
  token = std::make_shared<int>(0);
  copy();
  tied();
  EXPECT_EQ(calls, 0);
}

int freeFunctionCalls = 0;
void CountCall(int n) { freeFunctionCalls += n; }

TEST(TieHandler, AcceptsPlainFunctionsAndStdFunctions) {
  auto token = std::make_shared<int>();
  auto tiedFunction = TieHandler(CountCall, token);
  auto tiedPointer = TieHandler(&CountCall, token);
  std::function<void(int)> const named = CountCall;
  auto tiedStd = TieHandler(named, token);
  tiedFunction(1);
  tiedPointer(10);
  tiedStd(100);
  token.reset();
  // The token is gone, so the 1000 is not added and the total stays 1 + 10 + 100 = 111.
  tiedFunction(1000);
  EXPECT_EQ(freeFunctionCalls, 111);
}

TEST(TieMember, CallsTheMemberWhileTheTokenLives) {
  struct Target {
    int sum = 0;
    void Add(int a, int b) { sum += a + b; }
  };
  Target target;
  auto token = std::make_shared<char>();
  // The call after token.reset is skipped, so sum is just 1 + 2 = 3.
  auto call = TieMember(&Target::Add, &target, token);
  call(1, 2);
  token.reset();
  call(10, 20);
  EXPECT_EQ(target.sum, 3);
}

TEST(WrapHandler, OnceWrappedCallbackRunsOnceAndUnlinks) {
  int calls = 0;
  // With the once flag true, the first call runs the handler, then unlinks and expires the token.
  auto [wrapped, token, link] = linkhandlerdetail::WrapHandler([&](int n) { calls += n; }, true);
  auto tied = TieHandler(wrapped, token);
  EXPECT_TRUE(link.IsLinked());
  tied(1);
  EXPECT_FALSE(link.IsLinked());
  EXPECT_TRUE(token.expired());
  // Neither the tied copy nor a direct call to wrapped reaches the handler again.
  tied(1);
  wrapped(1);
  EXPECT_EQ(calls, 1);
}

TEST(WrapHandler, UnlinkDropsTheHandlerAndLaterCallsDoNothing) {
  int calls = 0;
  auto holder = std::make_shared<int>();
  std::weak_ptr<int> captured = holder;
  auto [wrapped, token, link] =
      linkhandlerdetail::WrapHandler([&calls, holder](int n) { calls += n; }, false);
  holder.reset();
  wrapped(1);
  wrapped(1);
  // Unlink destroys the stored handler and its holder capture. The two earlier calls added 1 each
  // and the later call is ignored, giving 2.
  link.Unlink();
  EXPECT_TRUE(captured.expired()) << "unlink must release the handler";
  wrapped(1);
  EXPECT_EQ(calls, 2);
}

TEST(WrapHandler, DroppingEveryCopyOfTheCallableUnlinks) {
  Link link;
  std::weak_ptr<void> token;
  {
    auto [wrapped, t, l] = linkhandlerdetail::WrapHandler([](std::error_code const&) {}, false);
    link = l;
    token = t;
    // The link stays up while any copy of wrapped exists; once both leave the block, the handler
    // is released.
    auto copy = wrapped;
    EXPECT_TRUE(link.IsLinked());
  }
  EXPECT_FALSE(link.IsLinked());
  EXPECT_TRUE(token.expired());
}

TEST(LinkHandler, CallbackReachesHandlerOnlyWhileLinked) {
  std::vector<bool> seen;
  auto [callback, link] = LinkHandler([&](bool v, std::error_code const&) { seen.push_back(v); }, false);
  callback(true, {});
  // Calls after Unlink are dropped, so only true is recorded.
  link.Unlink();
  callback(false, {});
  EXPECT_EQ(seen, std::vector<bool>{true});
}

TEST(Waiter, CallsHandlerOnceWithLastErrorWhenLastHolderLetsGo) {
  using Handler = std::function<void(std::error_code const&)>;
  struct Case {
    std::vector<int> errorsSet;  // per operation, 0 = none
    std::error_code expected;
  };
  auto const ioError = std::make_error_code(std::errc::io_error);
  auto const busy = std::make_error_code(std::errc::device_or_resource_busy);
  // The handler gets the last error set, and a later success does not clear it: {EBUSY, 0, EIO}
  // ends as io_error and {EIO, EBUSY, 0} as busy.
  Case const cases[] = {
      {{0, 0, 0}, {}},
      {{0, EIO, 0}, ioError},
      {{EBUSY, 0, EIO}, ioError},
      {{EIO, EBUSY, 0}, busy},
  };
  for (Case const& c : cases) {
    std::vector<std::error_code> results;
    auto waiter = Waiter<Handler>::Create([&](std::error_code const& e) { results.push_back(e); },
                                          std::error_code{});
    // Three shared holders act as three pending operations; resetting the creator's pointer leaves
    // them as the only owners.
    std::vector<std::shared_ptr<Waiter<Handler>>> operations(3, waiter);
    waiter.reset();
    for (std::size_t i = 0; i < operations.size(); ++i) {
      if (c.errorsSet[i] != 0) {
        operations[i]->SetResult(std::error_code(c.errorsSet[i], std::generic_category()));
      }
      operations[i].reset();
      // The handler fires only when the last holder is released, never earlier.
      EXPECT_EQ(results.size(), i + 1 == operations.size() ? 1u : 0u);
    }
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0], c.expected);
  }
}

TEST(ScopedValueSetter, RestoresWhenTheLastOwnerLetsGoAlsoOnUnwinding) {
  bool busy = false;
  {
    auto setter = std::make_shared<ScopedValueSetter<bool>>(busy, true);
    // The value stays set while any shared owner remains, and it is restored when second goes at
    // the end of the block.
    auto second = setter;
    setter.reset();
    EXPECT_TRUE(busy);
  }
  EXPECT_FALSE(busy);
  try {
    // Restoring also happens when stack unwinding destroys the setter.
    ScopedValueSetter<bool> setter(busy, true);
    throw std::runtime_error("x");
  } catch (std::runtime_error const&) {
  }
  EXPECT_FALSE(busy);
}

TEST(AggregateAdapter, BuildsAggregatesThroughMakeShared) {
  struct Record {
    int id;
    std::string name;
  };
  // The adapter lets make_shared pass 7 and "seven" through to Record's members in declaration
  // order.
  auto record = std::make_shared<AggregateAdapter<Record>>(7, "seven");
  EXPECT_EQ(record->id, 7);
  EXPECT_EQ(record->name, "seven");
}

}  // namespace
}  // namespace qorv
