// Connections and advertisers on their own: the state table, reasons,
// priorities, protection and reservations.
#include "model_fixture.h"

namespace qorv::bluetooth_test {
namespace {

using S = Connection::State;

// Fixture for connections and advertisers made directly on the interface, with no user; `ids`
// supplies each new object's id, counting up from 1.
class ConnectionTest : public ModelTest {
 protected:
  // Builds the interface and the scripted device before each test; the tests reach them as `iface`
  // and `device`.
  void SetUp() override { Make(2, 2); }

  // The name given is the peer's text form, which the state-table test then expects in the logged
  // switch line.
  std::shared_ptr<Connection> MakeConnection(Address const& peer = Public("C0:00:00:00:00:01")) {
    // The 180 s passed here is what `EnableProtection` later grants at most: a 10 min request
    // comes back as 180 s.
    return std::make_shared<Connection>(++ids, *iface, peer, Phy::Le1M, 180s, Connection::Direction::outgoing,
                                        peer.ToString());
  }
  // Drives a new connection along accepted transitions into `state`.
  void Drive(Connection& c, S state) {
    // States to feed one after another to a fresh connection, which starts in closed; reaching
    // closed needs no step at all.
    std::vector<S> path;
    switch (state) {
      case S::closed: break;
      case S::pending: path = {S::pending}; break;
      case S::opening: path = {S::opening}; break;
      case S::opened: path = {S::opening, S::opened}; break;
      case S::closing: path = {S::opening, S::opened, S::closing}; break;
    }
    // Each step must be accepted by the table, or the assertion below finds the connection short
    // of `state`.
    for (auto s : path) c.OnStateChange(s);
    ASSERT_EQ(c.GetState(), state);
  }
  // Pre-incremented when used, so the first connection or advertiser gets id 1.
  std::uint16_t ids = 0;
};

// Covers all 25 pairs: an accepted pair moves the state, notifies once with the new state and logs
// a switch line; an ignored pair does none of the three.
TEST_F(ConnectionTest, every_state_pair_is_accepted_or_ignored_by_the_table) {
  // The order here only sets the loop order; the table is indexed by each state's integer value,
  // not by its position in this array.
  const S states[] = {S::closed, S::opened, S::closing, S::opening, S::pending};
  // accepted[new][current]
  const bool accepted[5][5] = {
      {false, true, true, true, true},
      {true, false, false, true, true},
      {false, true, false, true, true},
      {true, false, false, false, true},
      {true, false, false, false, false},
  };
  for (auto current : states) {
    for (auto next : states) {
      // A fresh connection for every pair, so transitions tried for an earlier pair cannot affect
      // this one.
      auto c = MakeConnection();
      Drive(*c, current);
      std::vector<S> seen;
      // Registered after `Drive`, so only the single transition under test is recorded.
      qorv::ScopedLink watch = c->NotifyOnStateChange([&](S s) { seen.push_back(s); });
      // Stderr is captured only around the one transition, so the switch lines logged by `Drive`
      // are not searched.
      StderrCapture log;
      c->OnStateChange(next);
      std::string const text = log.Text();
      // The table's row is the new state and its column is the current one.
      bool const expected = accepted[static_cast<int>(next)][static_cast<int>(current)];
      std::string const what = ToString(current) + " -> " + ToString(next);
      EXPECT_EQ(c->GetState(), expected ? next : current) << what;
      EXPECT_EQ(seen, expected ? std::vector<S>{next} : std::vector<S>{}) << what;
      // The exact line must appear when the pair is accepted and must be absent when it is not.
      std::string const line = "BT iface [hci0]: Connection C0:00:00:00:00:01-1[" + std::to_string(c->GetId()) +
                               "][o] switch state from [" + ToString(current) + "] to [" + ToString(next) + "]";
      EXPECT_EQ(text.find(line) != std::string::npos, expected) << what << "\n" << text;
    }
  }
}

// Shows that an earlier Close reason survives a later `Close(unknown)` and that reaching closed
// while the device is not enabled reports `interfaceUnavailable` in place of the recorded reason.
TEST_F(ConnectionTest, close_reasons_are_kept_logged_and_overridden_when_the_radio_is_gone) {
  struct Row {
    const char* what;
    Connection::CloseReason first;   // recorded by an earlier Close
    bool enabled;                    // device state when it reaches closed
    const char* logged;              // suffix of the closed line
    // What `GetCloseReason` must return once the connection is closed.
    Connection::CloseReason reason;
  };
  // Traces: `resourceRotation` then `Close(unknown)` logs " (reason 2)"; unknown alone ends the
  // line at "[closed]"; `userRequested` with the device disabled logs " (reason 3)" and reports
  // `interfaceUnavailable`.
  const Row rows[] = {
      {"a later Close(0) keeps resourceRotation", Connection::CloseReason::resourceRotation, true, " (reason 2)",
       Connection::CloseReason::resourceRotation},
      {"no reason logs none", Connection::CloseReason::unknown, true, "[closed]\n", Connection::CloseReason::unknown},
      {"closed while not enabled", Connection::CloseReason::userRequested, false, " (reason 3)",
       Connection::CloseReason::interfaceUnavailable},
  };
  for (auto const& row : rows) {
    // Each row starts from an enabled device, whatever the previous row left behind.
    device->SetState(Device::State::Enabled);
    auto c = MakeConnection();
    Drive(*c, S::opened);
    c->Close(row.first);
    // A second Close without a reason must not overwrite the first one.
    c->Close(Connection::CloseReason::unknown);
    // The device is disabled after both Close calls but before the closed state arrives, so the
    // override is decided at that arrival.
    if (!row.enabled) device->SetState(Device::State::Disabled);
    StderrCapture log;
    c->OnStateChange(S::closed);
    std::string const text = log.Text();
    // A suffix starting with '[' marks the no-reason row: the search then becomes "to [closed]\n",
    // so the line has to end right there, e.g. row 1 looks for "to [closed] (reason 2)".
    EXPECT_NE(text.find(std::string("to [closed]") + (row.logged[0] == '[' ? "\n" : row.logged)),
              std::string::npos)
        << row.what << ": " << text;
    EXPECT_EQ(c->GetCloseReason(), row.reason) << row.what;
  }
  // A reason given to a closed connection is still recorded.
  device->SetState(Device::State::Enabled);
  // Never driven, so it is still closed when Close is called.
  auto c = MakeConnection();
  c->Close(Connection::CloseReason::userRequested);
  EXPECT_EQ(c->GetState(), S::closed);
  EXPECT_EQ(c->GetCloseReason(), Connection::CloseReason::userRequested);
}

// A priority set with a timeout returns to 0 when the timeout ends; setting the same value again
// without a timeout cancels that return.
TEST_F(ConnectionTest, priority_falls_back_after_its_timeout_unless_set_again) {
  auto c = MakeConnection();
  std::vector<std::uint16_t> seen;
  qorv::ScopedLink watch = c->NotifyOnPriorityChange([&](std::uint16_t p) { seen.push_back(p); });
  // Priority 5 for 40 ms: observers see 5 now and 0 when the timer fires.
  c->SetPriority(5, 40ms);
  ASSERT_TRUE(RunUntil([&] { return c->GetPriority() == 0; }));
  EXPECT_EQ(seen, (std::vector<std::uint16_t>{5, 0}));

  // The same priority without a timeout cancels the fall-back and emits nothing.
  seen.clear();
  c->SetPriority(7, 40ms);
  // Same value as before, so no second notification; nullopt means no fall-back at all.
  c->SetPriority(7, std::nullopt);
  // Well past the 40 ms, so a fall-back that was still armed would have fired by now.
  Settle(150ms);
  EXPECT_EQ(c->GetPriority(), 7);
  EXPECT_EQ(seen, (std::vector<std::uint16_t>{7}));
}

// `Duration::max` given as a timeout must not end a priority or protection early: after 100 ms
// both priorities and the protection are unchanged.
TEST_F(ConnectionTest, the_largest_timeout_and_protection_wait_for_ever) {
  auto c = MakeConnection();
  // The advertiser is also given `Duration::max` as its own duration argument, and max is then
  // what its protection is granted.
  auto a = std::make_shared<Advertiser>(++ids, *iface, Address(), Phy::Le1M, std::set<std::uint8_t>{37}, 0, 160,
                                        nullptr, Interface::Duration::max(), "adv");
  c->SetPriority(5, Interface::Duration::max());
  a->SetPriority(6, Interface::Duration::max());
  // The returned value is the protection actually granted.
  EXPECT_EQ(a->EnableProtection(Interface::Duration::max()), Interface::Duration::max());
  Settle(100ms);
  EXPECT_EQ(c->GetPriority(), 5);
  EXPECT_EQ(a->GetPriority(), 6);
  EXPECT_TRUE(a->IsProtected());
}

// Protection is cut to the connection's 180 s, and a second request in the same state grants
// nothing.
TEST_F(ConnectionTest, protection_is_capped_and_restarts_only_in_a_new_state) {
  auto c = MakeConnection();
  std::vector<bool> seen;
  qorv::ScopedLink watch = c->NotifyOnProtectionChange([&](bool on) { seen.push_back(on); });
  Drive(*c, S::opening);
  // A 10 min request is cut to 180 s, and observers see true.
  EXPECT_EQ(c->EnableProtection(10min), Interface::Duration(180s));
  // Zero granted: protection does not restart while the state is unchanged.
  EXPECT_EQ(c->EnableProtection(10min), Interface::Duration::zero());
  c->OnStateChange(S::opened);
  // In the new state 50 ms, below the cap, is granted as asked; the earlier 180 s no longer holds,
  // so protection ends after about 50 ms and observers see only one true, then false.
  EXPECT_EQ(c->EnableProtection(50ms), Interface::Duration(50ms));
  ASSERT_TRUE(RunUntil([&] { return !c->IsProtected(); }));
  EXPECT_EQ(seen, (std::vector<bool>{true, false}));
}

// Reservations are matched by resource type and target address, are held by one resource at a
// time, and signal only when one is attached or released.
TEST_F(ConnectionTest, reservations_are_checked_attached_once_and_released) {
  auto c = MakeConnection(Public("C0:00:00:00:00:01"));
  auto other = MakeConnection(Public("C0:00:00:00:00:02"));
  // Wrong type for a connection.
  auto forAdvertisers = std::make_shared<TestReservation>(Type::advertiser);
  // Right type, but its target is another peer.
  auto forElsewhere = std::make_shared<TestReservation>(Type::connection, Public("C0:00:00:00:00:09"));
  // Matches `c`: connection type and `c`'s peer.
  auto good = std::make_shared<TestReservation>(Type::connection, Public("C0:00:00:00:00:01"));
  std::vector<bool> seen;
  qorv::ScopedLink watch = c->NotifyOnReservationChange([&](bool on) { seen.push_back(on); });

  struct Row {
    std::shared_ptr<TestReservation> reservation;
    BluetoothError error;
  };
  // For each mismatch, `CheckReservation` and `SetReservation` with an error code both report the
  // same error and attach nothing.
  for (auto const& row : {Row{forAdvertisers, BluetoothError::unexpectedResourceType},
                          Row{forElsewhere, BluetoothError::unexpectedResourceTarget}}) {
    std::error_code ec;
    EXPECT_EQ(c->CheckReservation(row.reservation), make_error_code(row.error));
    c->SetReservation(row.reservation, ec);
    EXPECT_EQ(ec, make_error_code(row.error));
    EXPECT_FALSE(c->HasReservation());
  }
  // Only a check: no reservation is attached and no signal is sent.
  EXPECT_FALSE(c->CheckReservation(good));
  EXPECT_FALSE(c->HasReservation());  // checking attaches nothing
  EXPECT_TRUE(seen.empty());
  // Attaching emits true once.
  c->SetReservation(good);
  EXPECT_FALSE(c->CheckReservation(good));  // held already
  c->SetReservation(good);  // the same one again: no signal
  std::error_code busy;
  // A second connection to the same peer: `good` passes the type and target checks but is held by
  // `c`, so it is busy.
  auto unset = MakeConnection(Public("C0:00:00:00:00:01"));
  EXPECT_EQ(unset->CheckReservation(good), make_error_code(BluetoothError::resourceBusy));
  unset->SetReservation(good, busy);
  EXPECT_EQ(busy, make_error_code(BluetoothError::resourceBusy));
  // The overload without an error code throws instead.
  EXPECT_THROW(unset->SetReservation(good), std::runtime_error);
  // The whole sequence emitted one true and one false, although `SetReservation(good)` was called
  // twice.
  c->SetReservation(std::weak_ptr<Interface::Reservation>());  // none: releases and reports false
  EXPECT_EQ(seen, (std::vector<bool>{true, false}));
  // After `c` released it, another connection may take it.
  unset->SetReservation(good);  // free again
  EXPECT_TRUE(unset->HasReservation());
  (void)other;

  // An advertiser checks by its own type and address the same way.
  auto const advertiser = Advertise(Public("C0:00:00:00:00:05"), false).first;
  // `Advertise` returns a pair; its first member is the advertiser.
  ASSERT_TRUE(advertiser);
  // The type mismatch is what is reported, although the address also differs.
  EXPECT_EQ(advertiser->CheckReservation(good), make_error_code(BluetoothError::unexpectedResourceType));
  // The advertiser reservation, made with no target, passes for this advertiser.
  EXPECT_FALSE(advertiser->CheckReservation(forAdvertisers));
  EXPECT_FALSE(advertiser->HasReservation());
}

}  // namespace
}  // namespace qorv::bluetooth_test
