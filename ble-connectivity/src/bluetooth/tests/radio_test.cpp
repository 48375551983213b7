// Scheduling on the real radio: the model, the real device adapter and driver
// over the simulated host stack, its virtual peripherals and phone.
#include "model_fixture.h"

#include <optional>
#include <regex>

#include "bt_drivers/gatt.h"

namespace qorv::bluetooth_test {
namespace {

using Sim = bluetopia_sim::Sim;

// Runs the model over the real device adapter on the simulated stack. The stack is one
// process-wide object from Sim::Get(), reset by each Start through MakeSim.
class RadioTest : public ModelTest {
 protected:
  // An interface on the simulated radio with `advCnt` and `connCnt` slots.
  void Start(std::uint16_t advCnt, std::uint16_t connCnt) {
    MakeSim(advCnt, connCnt);
    // MakeSim's assertions only return from MakeSim itself, so Start must stop here, before it
    // uses an interface that may not be ready.
    if (HasFatalFailure()) return;
    // The same timing that Make sets for the scripted device, so kProcessing is also the gap
    // between processing runs that the timing checks use.
    iface->SetTiming({200ms, kProcessing});
    user = std::make_unique<User>(iface, "a");
  }

  // A reachable peripheral at C0:00:00:00:00:<n>, public address.
  Address Peripheral(int n, bool reachable = true) {
    bluetopia_sim::Peripheral p;
    // The last address byte is `n`, and the text below prints it as two hex digits, so n = 1 gives
    // "C0:00:00:00:00:01". The id from the simulator is kept per `n` so a test can match a link to
    // its peripheral.
    p.address = {0xC0, 0, 0, 0, 0, static_cast<std::uint8_t>(n)};
    p.address_type = BTS_ADDRESS_PUBLIC;
    p.reachable = reachable;
    peripherals[n] = sim.AddPeripheral(p);
    char text[18];
    std::snprintf(text, sizeof text, "C0:00:00:00:00:%02X", n);
    return Public(text);
  }

  // When the stack first saw a create connection to `peer` (polled while the
  // main loop runs).
  bool WaitConnectCall(Address const& peer, std::optional<Clock::time_point>& at) {
    // Each poll scans the simulator's whole trace for a create-connection call whose arguments
    // hold the peer's MAC. The time recorded is that of the poll that found it, so it can be late
    // by one loop step (up to 5 ms).
    auto const mac = peer.GetMac().ToString();
    return RunUntil([&] {
      for (auto const& entry : sim.Trace()) {
        if (entry.op.find("Create_Connection") != std::string::npos && entry.args.find(mac) != std::string::npos) {
          at = Clock::now();
          return true;
        }
      }
      return false;
    });
  }

  bool EnabledSets() {
    for (auto const& set : sim.AdvertisingSets()) {
      if (set.enabled) return true;
    }
    return false;
  }

  // The base TearDown drops the user and the interface and settles first. Injected failures are
  // then cleared so one left unused cannot hit the next test on the shared simulator.
  void TearDown() override {
    ModelTest::TearDown();
    sim.ClearFailures();
  }

  Sim& sim = Sim::Get();
  std::map<int, std::uint32_t> peripherals;
};

TEST_F(RadioTest, a_higher_priority_replaces_an_opened_connection_and_connects_a_processing_run_after_it_closed) {
  Start(1, 1);
  auto const p1 = Peripheral(1);
  auto const p2 = Peripheral(2);
  auto a = Connect(p1, 0);
  ASSERT_TRUE(RunUntil([&] { return a->GetState() == Connection::State::opened; }));
  // Without this, A's protection would keep its slot, and the higher priority of B could not
  // replace it.
  a->DisableProtection();
  std::optional<Clock::time_point> closedAt;
  qorv::ScopedLink watch = a->NotifyOnStateChange([&](Connection::State s) {
    if (s == Connection::State::closed) closedAt = Clock::now();
  });

  StderrCapture log;
  auto b = Connect(p2, 1);
  // Connect only queues B: the replacement happens in a processing run, not inside this call.
  EXPECT_EQ(b->GetState(), Connection::State::pending);
  std::optional<Clock::time_point> connectAt;
  ASSERT_TRUE(WaitConnectCall(p2, connectAt));
  ASSERT_TRUE(closedAt);
  EXPECT_EQ(a->GetCloseReason(), Connection::CloseReason::resourceRotation);
  // Not at once: the freed slot goes to B with the next processing run.
  EXPECT_GE(*connectAt - *closedAt, kProcessing - 20ms);
  ASSERT_TRUE(RunUntil([&] { return b->GetState() == Connection::State::opened; }));
  std::string const text = log.Text();
  EXPECT_NE(text.find("BT iface [hci0]: Replace connection " + a->ToString() + " by " + b->ToString()),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("to [closed] (reason 2)"), std::string::npos) << text;
  ASSERT_EQ(sim.Links().size(), 1u);
  EXPECT_EQ(sim.Links()[0].peripheral, peripherals[2]);
}

TEST_F(RadioTest, an_opening_connection_is_protected_for_9_s_per_slot_and_at_least_30_s) {
  // 9 s per slot gives 18 s for 2 slots, below the 30 s floor, so 30 s applies; 4 slots give 36 s.
  for (auto const& [count, protection] : {std::pair<std::uint16_t, Interface::Duration>{2, 30s}, {4, 36s}}) {
    Start(1, count);
    // The peripheral does not answer: the connection stays opening.
    auto c = Connect(Peripheral(1, false), 2);
    std::optional<Clock::time_point> connectAt;
    ASSERT_TRUE(WaitConnectCall(Public("C0:00:00:00:00:01"), connectAt));
    EXPECT_EQ(c->GetState(), Connection::State::opening);
    EXPECT_TRUE(c->IsProtected());
    // Priority 2 plus one for protection before opened gives rank 3.
    EXPECT_EQ(iface->GetRank(*c), 3u);
    auto const left = Access::ProtectionLeft(*c);
    EXPECT_LE(left, protection) << count;
    // Some time has passed since the connection began opening, so the remaining protection is
    // checked against a 10 s window below the full period.
    EXPECT_GT(left, protection - 10s) << count;
    // Everything is released and settled before the next round's Start, because the simulator may
    // only be reset while no stack is open.
    c.reset();
    user.reset();
    iface.reset();
    Settle();
  }
}

TEST_F(RadioTest, a_connectable_advertiser_starts_with_both_slots_free_and_stops_when_the_phone_connects) {
  Start(1, 1);
  auto held = Connect(Peripheral(1));
  ASSERT_TRUE(RunUntil([&] { return held->GetState() == Connection::State::opened; }));
  auto [k, kc] = Advertise(Address(), true, 5);
  ASSERT_TRUE(k && kc);
  Settle(3 * kProcessing);
  // The opened connection is protected: no connection slot, no advertising.
  EXPECT_EQ(k->GetState(), Advertiser::State::pending);
  EXPECT_FALSE(EnabledSets());

  held->Close(Connection::CloseReason::userRequested);
  // The structured bindings are copied into the lambda by init-capture rather than captured by
  // reference.
  ASSERT_TRUE(RunUntil([&, k = k] { return k->GetState() == Advertiser::State::started; }));
  EXPECT_EQ(kc->GetState(), Connection::State::opening);
  ASSERT_TRUE(EnabledSets());

  bluetopia_sim::Address const phone{0xC0, 0x11, 0x22, 0x33, 0x44, 0x55};
  // A nonzero return shows the simulated phone's connection went through to the listening
  // advertiser.
  ASSERT_NE(sim.PhoneConnect(phone), 0u);
  ASSERT_TRUE(RunUntil([&, kc = kc] { return kc->GetState() == Connection::State::opened; }));
  ASSERT_TRUE(RunUntil([&, k = k] { return k->GetState() == Advertiser::State::stopped; }));
  EXPECT_EQ(k->GetStopReason(), Advertiser::StopReason::connectionOpened);
  EXPECT_FALSE(user->FindAdvertiser(k->GetId()));
  // The advertiser leaves the user's listing once stopped, while its connection stays there, now
  // opened.
  EXPECT_EQ(user->FindConnection(kc->GetId()), kc);
  EXPECT_FALSE(EnabledSets());
}

TEST_F(RadioTest, a_refused_connect_is_logged_and_its_slot_offered_again_a_processing_run_later) {
  Start(1, 1);
  auto const p1 = Peripheral(1);
  auto const p2 = Peripheral(2);
  // Only the next extended create connection fails, once; B's later connect call goes through
  // normally.
  sim.FailNext("BTS_GAP_LE_Extended_Create_Connection", BTS_ERROR_INVALID_PARAMETER, 1);
  StderrCapture log;
  auto a = Connect(p1);
  // When it closed, not when this thread got to see it.
  std::optional<Clock::time_point> failedAt;
  qorv::ScopedLink watch = a->NotifyOnStateChange([&](Connection::State s) {
    if (s == Connection::State::closed) failedAt = Clock::now();
  });
  auto b = Connect(p2);
  std::optional<Clock::time_point> connectAt;
  ASSERT_TRUE(WaitConnectCall(p2, connectAt));
  ASSERT_TRUE(failedAt);
  EXPECT_EQ(a->GetState(), Connection::State::closed);
  // The freed slot is not offered at once but in a later processing run; 20 ms of slack allows for
  // when the loop's timers fire.
  EXPECT_GE(*connectAt - *failedAt, kProcessing - 20ms);
  ASSERT_TRUE(RunUntil([&] { return b->GetState() == Connection::State::opened; }));
  std::string const text = log.Text();
  // The address, the [1] after it and the phy are fixed, while the error part only has to be a
  // name, a colon and a number.
  std::regex const line(R"(ERROR \| BT iface \[hci0\]: Failed connect to \[C0:00:00:00:00:01-1\]\[1\] on phy \[1M\] )"
                        R"(\[[A-Za-z]+:[0-9]+\]: [^\n]+)");
  EXPECT_TRUE(std::regex_search(text, line)) << text;
}

TEST_F(RadioTest, failed_closes_log_and_reset_the_radio_once) {
  Start(1, 2);
  auto a = Connect(Peripheral(1));
  auto b = Connect(Peripheral(2));
  ASSERT_TRUE(RunUntil([&] { return b->GetState() == Connection::State::opened; }));
  ASSERT_TRUE(RunUntil([&] { return a->GetState() == Connection::State::opened; }));
  auto const stacks = sim.Stacks().size();
  // A count of 2 makes both disconnects fail. The test then checks that each connection still ends
  // closed, and that the two failures lead to a single radio reset.
  sim.FailNext("BTS_GAP_LE_Disconnect", BTS_ERROR_INVALID_PARAMETER, 2);
  StderrCapture log;
  a->Close(Connection::CloseReason::userRequested);
  b->Close(Connection::CloseReason::userRequested);
  ASSERT_TRUE(RunUntil([&] {
    return a->GetState() == Connection::State::closed && b->GetState() == Connection::State::closed;
  }));
  // A reset takes the interface out of Enabled; 20 s gives the restarted stack time to come back.
  ASSERT_TRUE(RunUntil([&] { return iface->GetState() == Device::State::Enabled; }, 20s));
  // Settling three processing runs gives a second reset time to show up in the count of opened
  // stacks before it is read.
  Settle(3 * kProcessing);
  std::string const text = log.Text();
  EXPECT_NE(text.find("BT iface [hci0]: Conn [C0:00:00:00:00:01-1]: Failed to close ["), std::string::npos) << text;
  EXPECT_NE(text.find("BT iface [hci0]: Conn [C0:00:00:00:00:02-1]: Failed to close ["), std::string::npos) << text;
  // One reset: the stack was opened once more.
  EXPECT_EQ(sim.Stacks().size(), stacks + 1);
}

TEST_F(RadioTest, a_failed_connectable_start_logs_the_connection_then_the_advertiser_and_ends_both) {
  Start(1, 1);
  // Both advertising enable calls are made to fail once, so the start fails whichever of them the
  // driver issues.
  sim.FailNext("BTS_GAP_LE_Enable_Extended_Advertising", BTS_ERROR_INVALID_PARAMETER, 1);
  sim.FailNext("BTS_GAP_LE_Advertising_Enable", BTS_ERROR_INVALID_PARAMETER, 1);
  StderrCapture log;
  auto [k, kc] = Advertise(Public("C0:00:00:00:00:05"), true);
  ASSERT_TRUE(k && kc);
  ASSERT_TRUE(RunUntil([&, k = k] { return k->GetState() == Advertiser::State::stopped; }));
  EXPECT_EQ(kc->GetState(), Connection::State::closed);
  std::string const text = log.Text();
  auto const listen = text.find("Failed to listen on advertiser [C0:00:00:00:00:05-1][1] on phy [1M] [");
  auto const start = text.find("Failed to start advertiser [C0:00:00:00:00:05-1][1] on phy [1M] [");
  ASSERT_NE(listen, std::string::npos) << text;
  ASSERT_NE(start, std::string::npos) << text;
  // The connection's listen failure must be logged before the advertiser's start failure.
  EXPECT_LT(listen, start);
  EXPECT_TRUE(iface->GetConnections().empty());
  EXPECT_TRUE(iface->GetAdvertisers().empty());
}

TEST_F(RadioTest, a_lost_radio_ends_every_request_and_empties_both_listings) {
  Start(1, 2);
  // The listings are seeded with a dummy entry, so their emptiness at the end shows a queue-change
  // notification really arrived.
  std::vector<Interface::ConnectionInfo> connections{{nullptr, 9}};
  std::vector<Interface::AdvertiserInfo> advertisers{{nullptr, 9}};
  qorv::ScopedLink w1 = iface->NotifyOnConnectionQueueChanged([&](auto const& q) { connections = q; });
  qorv::ScopedLink w2 = iface->NotifyOnAdvertiserQueueChanged([&](auto const& q) { advertisers = q; });
  auto a = Connect(Peripheral(1));
  auto b = Connect(Peripheral(2));
  auto c = Connect(Peripheral(3));
  auto adv = Advertise(Address(), false).first;
  ASSERT_TRUE(RunUntil([&] {
    return adv->GetState() == Advertiser::State::started && a->GetState() == Connection::State::opened &&
           b->GetState() == Connection::State::opened;
  }));
  // Three connections for two slots: C is still waiting, and it must end too.
  EXPECT_EQ(c->GetState(), Connection::State::pending);
  sim.Kill();
  // The driver meets the dead stack at its next call.
  qorv::Link add = iface->GetGatts().AddService(bt_drivers::gatt::Uuid(std::string("AAAA")), true,
                                                 [](std::uint32_t, std::error_code const&) {});
  ASSERT_TRUE(RunUntil([&] { return adv->GetState() == Advertiser::State::stopped; }));
  for (auto const& x : {a, b, c}) {
    EXPECT_EQ(x->GetState(), Connection::State::closed);
    // Every request, opened or still pending, closes with the same reason.
    EXPECT_EQ(x->GetCloseReason(), Connection::CloseReason::interfaceUnavailable);
  }
  EXPECT_EQ(adv->GetStopReason(), Advertiser::StopReason::interfaceUnavailable);
  EXPECT_TRUE(connections.empty());
  EXPECT_TRUE(advertisers.empty());
  EXPECT_TRUE(iface->GetConnections().empty());
  EXPECT_TRUE(iface->GetAdvertisers().empty());
  // The radio comes back.
  ASSERT_TRUE(RunUntil([&] { return iface->GetState() == Device::State::Enabled; }, 20s));
}

}  // namespace
}  // namespace qorv::bluetooth_test
