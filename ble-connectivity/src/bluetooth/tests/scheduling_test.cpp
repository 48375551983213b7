// Admission, rotation and activation through users, over the scripted device.
#include "model_fixture.h"

#include "bt_drivers/error.h"

namespace qorv::bluetooth_test {
namespace {

using bt_drivers::error::AdvertiserError;
using bt_drivers::error::ConnectionError;

class SchedulingTest : public ModelTest {};

// Builds a distinct public address from the low 16 bits of n, written into the last two octets;
// e.g. Peer(258) gives "C0:00:00:00:01:02", since 258 is 0x0102.
Address Peer(int n) {
  char text[18];
  // The 17 address characters plus the terminator fill text exactly; bits above 0xFFFF are masked
  // off, so Peer(65536) equals Peer(0).
  std::snprintf(text, sizeof text, "C0:00:00:00:%02X:%02X", (n >> 8) & 0xFF, n & 0xFF);
  return Public(text);
}

// First fills both queues while no request can run and checks that the full queues refuse, then
// rebuilds the interface and checks that address, PHY and direction refusals leave both listings
// empty.
TEST_F(SchedulingTest, admission_refuses_by_queue_length_address_phy_and_direction) {
  auto caps = FullCapabilities();
  // With only 1M in both sets, the Le2M and Coded rows below fall outside the supported PHYs.
  caps.connPhys = caps.advPhys = {Phy::Le1M};
  // No slots at all: every request waits, so the queues only grow.
  Make(0, 0, 0, 1, caps);
  for (int i = 0; i < 129; ++i) ASSERT_TRUE(Connect(Peer(i))) << i;  // 128 pending admit one more
  for (int i = 0; i < 129; ++i) ASSERT_TRUE(Advertise(Address(), false).first) << i;

  struct Row {
    const char* what;
    std::function<std::error_code()> call;
    BluetoothError error;
  };
  // Each thunk calls user->Connect directly, expects no connection back and returns the error code
  // so one table can compare it; the reservation defaults to none.
  auto connect = [this](Address const& a, Phy phy, std::shared_ptr<Interface::Reservation> r = nullptr) {
    return [this, a, phy, r] {
      std::error_code ec;
      EXPECT_FALSE(user->Connect(a, phy, r, 0, std::nullopt, ec));
      return ec;
    };
  };
  // Channel 37 and the other parameters are fixed, so only the address and PHY decide whether the
  // advertiser is refused.
  auto advertise = [this](Address const& a, Phy phy) {
    return [this, a, phy] {
      std::error_code ec;
      EXPECT_FALSE(user->Advertise(a, phy, {37}, 0, 160, false, {}, {}, 0, std::nullopt, {}, 0, std::nullopt, ec)
                       .first);
      return ec;
    };
  };
  const Row rows[] = {
      {"connection queue full", connect(Peer(500), Phy::Le1M), BluetoothError::noFreeConnectionSlot},
      {"advertiser queue full", advertise(Address(), Phy::Le1M), BluetoothError::noFreeAdvertiserSlot},
  };
  // Each row must fail with exactly its own error; row.what labels the failure output.
  for (auto const& row : rows) EXPECT_EQ(row.call(), make_error_code(row.error)) << row.what;

  // A live reservation is never refused for the queue's length.
  auto reservation = std::make_shared<TestReservation>(Type::connection);
  // Peer(501) is admitted with a reservation, although Peer(500) was refused by the same full
  // queue a moment earlier.
  EXPECT_TRUE(Connect(Peer(501), 0, reservation));

  // The user is released before the interface it was made on; Make then builds both again with
  // nonzero counts.
  user.reset();
  iface.reset();
  Make(1, 1, 1, 1, caps);
  // The connection is built directly as incoming so that AddConnection sees a direction it must
  // reject with internalFailure.
  auto incoming = std::make_shared<Connection>(9, *iface, Address(), Phy::Le1M, 180s,
                                               Connection::Direction::incoming, "in");
  const Row checks[] = {
      {"invalid address", connect(Public("00:00:00:00:00:00"), Phy::Le1M), BluetoothError::invalidAddress},
      {"random non-static address", connect(Random("45:12:34:00:00:01"), Phy::Le1M),
       BluetoothError::unsupportedAddress},
      {"unset outgoing address", connect(Address(), Phy::Le1M), BluetoothError::unsupportedAddress},
      {"phy outside the set", connect(Peer(1), Phy::Le2M), BluetoothError::unsupportedPhy},
      {"advertiser phy outside the set", advertise(Address(), Phy::Coded), BluetoothError::unsupportedPhy},
      {"advertiser random non-static address", advertise(Random("00:00:00:00:00:01"), Phy::Le1M),
       BluetoothError::unsupportedAddress},
      {"incoming connection to AddConnection",
       [&] {
         std::error_code ec;
         iface->AddConnection(incoming, {}, 0, std::nullopt, ec);
         return ec;
       },
       BluetoothError::internalFailure},
  };
  for (auto const& row : checks) EXPECT_EQ(row.call(), make_error_code(row.error)) << row.what;
  // A refused request must not appear in either listing.
  EXPECT_TRUE(iface->GetConnections().empty());
  EXPECT_TRUE(iface->GetAdvertisers().empty());
}

TEST_F(SchedulingTest, a_higher_priority_displaces_an_unprotected_connection_and_opens_after_it_closed) {
  Make(1, 1);
  auto a = Connect(Peer(1), 0);
  ASSERT_TRUE(RunUntil([&] { return a->GetState() == Connection::State::opened; }));
  EXPECT_EQ(iface->GetRank(*a), 0xFFFFFFFFu);  // protected while opened
  // Without this the opened connection keeps its protected rank and b could only wait.
  a->DisableProtection();
  std::optional<Clock::time_point> closedAt;
  // closedAt records the moment a really closed, so the delay before b's connect can be measured
  // from it.
  qorv::ScopedLink watch = a->NotifyOnStateChange([&](Connection::State s) {
    if (s == Connection::State::closed) closedAt = Clock::now();
  });

  // Only log lines written after this point are captured.
  StderrCapture log;
  auto b = Connect(Peer(2), 1);
  // Displacement happens in a later processing run, so b is still pending right after Connect.
  EXPECT_EQ(b->GetState(), Connection::State::pending);
  ASSERT_TRUE(RunUntil([&] { return device->Count("connect 2") == 1; }));
  std::string const text = log.Text();
  EXPECT_NE(text.find("BT iface [hci0]: Replace connection " + a->ToString() + " by " + b->ToString()),
            std::string::npos)
      << text;
  EXPECT_EQ(a->GetCloseReason(), Connection::CloseReason::resourceRotation);
  EXPECT_NE(text.find("to [closed] (reason 2)"), std::string::npos);
  ASSERT_TRUE(closedAt);
  // The freed slot is offered by the next processing run, not at once.
  EXPECT_GE(*device->When("connect 2") - *closedAt, kProcessing - 10ms);
  ASSERT_TRUE(RunUntil([&] { return b->GetState() == Connection::State::opened; }));
}

TEST_F(SchedulingTest, equal_ranks_are_served_in_arrival_order_and_listings_publish_changes_only) {
  Make(1, 1);
  std::vector<std::vector<std::pair<std::uint16_t, std::uint32_t>>> published;
  // Each publication is stored as (id, position) pairs, so both the order and the number of
  // publications can be compared.
  qorv::ScopedLink watch = iface->NotifyOnConnectionQueueChanged([&](auto const& queue) {
    published.emplace_back();
    for (auto const& info : queue) published.back().emplace_back(info.resource->GetId(), info.position);
  });
  auto a = Connect(Peer(1));
  ASSERT_TRUE(RunUntil([&] { return a->GetState() == Connection::State::opened; }));
  ASSERT_EQ(published.size(), 1u);  // an addition that rotated at once publishes at once
  auto b = Connect(Peer(2));
  auto c = Connect(Peer(3));
  // Only d gets priority 3; a, b and c use the default.
  auto d = Connect(Peer(4), 3);
  EXPECT_EQ(published.size(), 1u);  // the others wait for the processing run
  ASSERT_TRUE(RunUntil([&] { return published.size() == 2; }));
  // The protected opened one first, then the later higher priority, then
  // equal ranks in arrival order.
  using Listing = decltype(published)::value_type;
  // Id 1 is opened and protected at 0; d's higher priority puts it ahead of b and c, which share a
  // rank and keep their arrival order.
  EXPECT_EQ(published.back(), (Listing{{1, 0}, {4, 1}, {2, 2}, {3, 3}}));
  // A forced update with an unchanged listing publishes nothing, so the count stays at 2.
  iface->UpdateQueues();
  EXPECT_EQ(published.size(), 2u);

  // A pending request closed by its client passes closing, is closed a loop
  // turn later and leaves the listing once.
  c->Close(Connection::CloseReason::userRequested);
  EXPECT_EQ(c->GetState(), Connection::State::closing);
  ASSERT_TRUE(RunUntil([&] { return c->GetState() == Connection::State::closed; }));
  // Settle lets the deferred removal run before the listing is checked.
  Settle();
  EXPECT_EQ(published.size(), 3u);
  EXPECT_EQ(published.back(), (Listing{{1, 0}, {4, 1}, {2, 2}}));
  EXPECT_FALSE(user->FindConnection(3));
  (void)a, (void)b, (void)d;
}

TEST_F(SchedulingTest, a_reserved_request_with_a_free_slot_rotates_at_once_behind_many_waiting_ones) {
  Make(1, 2);
  auto a = Connect(Peer(1));
  // Aimed at the same device as the active one: they wait although a slot is free.
  auto b = Connect(Peer(1));
  auto c = Connect(Peer(1));
  EXPECT_EQ(b->GetState(), Connection::State::pending);
  EXPECT_EQ(c->GetState(), Connection::State::pending);
  auto reservation = std::make_shared<TestReservation>(Type::connection);
  // d aims at a different peer and carries a reservation, so a free slot takes it straight to
  // opening without waiting for a processing run.
  auto d = Connect(Peer(2), 0, reservation);
  EXPECT_EQ(d->GetState(), Connection::State::opening);
  EXPECT_EQ(iface->GetRank(*d), 0x10001u + 1);  // reserved, protected while opening
  (void)a;
}

TEST_F(SchedulingTest, opening_protection_grows_with_the_connection_count) {
  // Protection stays at 30s up to three connections, then grows by 9s for each connection in these
  // rows: 4 gives 36s and 8 gives 72s.
  const std::pair<std::uint16_t, Interface::Duration> rows[] = {{1, 30s}, {2, 30s}, {3, 30s}, {4, 36s}, {8, 72s}};
  for (auto const& [count, protection] : rows) {
    // Each row builds a fresh interface and drops it again, so no earlier row's state carries
    // over.
    Make(1, count);
    EXPECT_EQ(Access::OpeningProtection(*iface), protection) << count;
    user.reset();
    iface.reset();
  }
  Make(1, 1);
  // With peersAccept off, a successful connect leaves the link in opening, so the opening
  // protection can be observed.
  device->peersAccept = false;
  auto a = Connect(Peer(1), 3);
  ASSERT_TRUE(RunUntil([&] { return device->Count("connect 1") == 1; }));
  EXPECT_EQ(a->GetState(), Connection::State::opening);
  EXPECT_TRUE(a->IsProtected());
  EXPECT_EQ(iface->GetRank(*a), 4u);
}

TEST_F(SchedulingTest, a_connectable_advertiser_needs_both_slots_and_stops_when_the_phone_connects) {
  Make(1, 1);
  auto held = Connect(Peer(1));
  ASSERT_TRUE(RunUntil([&] { return held->GetState() == Connection::State::opened; }));
  // For a connectable advertiser, Advertise also returns kc, the connection that takes the
  // incoming link.
  auto [k, kc] = Advertise(Address(), true, 5);
  ASSERT_TRUE(k && kc);
  EXPECT_EQ(kc->GetAddress(), Address());
  // Three processing periods pass without a start, because the only connection slot is held by the
  // opened, protected connection.
  Settle(3 * kProcessing);
  EXPECT_EQ(device->Count("start"), 0u);  // the opened connection is protected
  EXPECT_EQ(k->GetState(), Advertiser::State::pending);

  // Closing held frees the connection slot, so the advertiser has both slots it needs.
  held->Close(Connection::CloseReason::userRequested);
  ASSERT_TRUE(RunUntil([&] { return k->GetState() == Advertiser::State::started; }));
  EXPECT_EQ(device->Count("start 1 connectable"), 1u);
  EXPECT_EQ(kc->GetState(), Connection::State::opening);

  // The scripted set opens kc's link and stops itself in the same call.
  device->advertisers[0].lock()->PhoneConnects();
  Settle();
  EXPECT_EQ(k->GetState(), Advertiser::State::stopped);
  EXPECT_EQ(k->GetStopReason(), Advertiser::StopReason::connectionOpened);
  EXPECT_EQ(kc->GetState(), Connection::State::opened);
  // The stopped advertiser leaves the user, while the connection it produced stays registered.
  EXPECT_FALSE(user->FindAdvertiser(k->GetId()));
  EXPECT_EQ(user->FindConnection(kc->GetId()), kc);
}

TEST_F(SchedulingTest, stopping_a_connectable_advertiser_closes_its_pending_connection_with_the_same_reason) {
  Make(0, 1);
  // Stop is issued right after creation; kc must follow the advertiser to closed and take over its
  // userRequested reason.
  auto [k, kc] = Advertise(Address(), true);
  k->Stop(Advertiser::StopReason::userRequested);
  // kc is copied into the capture because a structured binding cannot be captured directly in
  // C++17.
  ASSERT_TRUE(RunUntil([&, kc = kc] { return kc->GetState() == Connection::State::closed; }));
  EXPECT_EQ(kc->GetCloseReason(), Connection::CloseReason::userRequested);
  EXPECT_EQ(k->GetState(), Advertiser::State::stopped);
}

TEST_F(SchedulingTest, a_refused_connect_is_logged_closed_and_its_slot_offered_again) {
  Make(1, 1);
  // The device reads connectResult when the connect is issued, and a's connect is issued inside
  // Connect, so resetting it afterwards makes only a fail.
  device->connectResult = ConnectionError::LimitExceeded;
  StderrCapture log;
  auto a = Connect(Peer(1));
  device->connectResult = {};
  // When it closed, not when this thread got to see it.
  std::optional<Clock::time_point> failedAt;
  qorv::ScopedLink watch = a->NotifyOnStateChange([&](Connection::State s) {
    if (s == Connection::State::closed) failedAt = Clock::now();
  });
  auto b = Connect(Peer(2));
  ASSERT_TRUE(RunUntil([&] { return b->GetState() == Connection::State::opened; }));
  ASSERT_TRUE(failedAt);
  // b's connect must wait about one processing period after a failed.
  EXPECT_GE(*device->When("connect 2") - *failedAt, kProcessing - 20ms);
  std::string const text = log.Text();
  EXPECT_NE(text.find("ERROR | BT iface [hci0]: Failed connect to [C0:00:00:00:00:01-1][1] on phy [1M] "
                      "[Connection:4]: Limit exceeded"),
            std::string::npos)
      << text;
}

TEST_F(SchedulingTest, failed_closes_reset_the_controller_once_and_the_reset_ends_every_connection) {
  Make(1, 2);
  auto a = Connect(Peer(1));
  auto b = Connect(Peer(2));
  ASSERT_TRUE(RunUntil([&] { return b->GetState() == Connection::State::opened; }));
  // Every close issued from here on fails.
  device->closeResult = ConnectionError::InternalFailure;
  StderrCapture log;
  a->Close(Connection::CloseReason::userRequested);
  b->Close(Connection::CloseReason::userRequested);
  ASSERT_TRUE(RunUntil([&] { return b->GetState() == Connection::State::closed; }));
  std::string const text = log.Text();
  EXPECT_NE(text.find("BT iface [hci0]: Conn [C0:00:00:00:00:01-1]: Failed to close [Connection:9]: "),
            std::string::npos)
      << text;
  // Two failed closes lead to a single controller reset.
  EXPECT_EQ(device->Count("reset"), 1u);
  // The reset, not the request, sets the reason: both end with interfaceUnavailable, not
  // userRequested.
  EXPECT_EQ(a->GetCloseReason(), Connection::CloseReason::interfaceUnavailable);
  EXPECT_EQ(b->GetCloseReason(), Connection::CloseReason::interfaceUnavailable);
}

TEST_F(SchedulingTest, a_failed_connectable_start_logs_both_objects_and_ends_them) {
  Make(1, 1);
  // The start is refused, which must end both the advertiser and its accepting connection.
  device->startResult = AdvertiserError::LimitExceeded;
  StderrCapture log;
  auto [k, kc] = Advertise(Public("C0:00:00:00:00:05"), true);
  ASSERT_TRUE(RunUntil([&, k = k] { return k->GetState() == Advertiser::State::stopped; }));
  std::string const text = log.Text();
  auto const listen = text.find("Failed to listen on advertiser [C0:00:00:00:00:05-1][1] on phy [1M] [Advertiser:2]");
  auto const start = text.find("Failed to start advertiser [C0:00:00:00:00:05-1][1] on phy [1M] [Advertiser:2]");
  ASSERT_NE(listen, std::string::npos) << text;
  ASSERT_NE(start, std::string::npos) << text;
  // The listen failure must be logged before the start failure.
  EXPECT_LT(listen, start);
  EXPECT_EQ(kc->GetState(), Connection::State::closed);
}

TEST_F(SchedulingTest, losing_the_device_ends_every_request_and_empties_both_listings) {
  Make(1, 2);
  // Both listings start with a dummy entry, so finding them empty proves that an empty listing was
  // published.
  std::vector<Interface::ConnectionInfo> connections{{nullptr, 9}};
  std::vector<Interface::AdvertiserInfo> advertisers{{nullptr, 9}};
  qorv::ScopedLink w1 = iface->NotifyOnConnectionQueueChanged([&](auto const& q) { connections = q; });
  qorv::ScopedLink w2 = iface->NotifyOnAdvertiserQueueChanged([&](auto const& q) { advertisers = q; });
  auto a = Connect(Peer(1));
  auto b = Connect(Peer(2));
  auto c = Connect(Peer(3));
  auto adv = Advertise(Address(), false).first;
  ASSERT_TRUE(RunUntil([&] { return adv->GetState() == Advertiser::State::started; }));
  // Only two connection slots exist, so the third request is still waiting.
  EXPECT_EQ(c->GetState(), Connection::State::pending);
  // The checks follow without running the loop, so losing the device ends every request within
  // this call.
  device->SetState(Device::State::Disabled);
  for (auto const& x : {a, b, c}) {
    EXPECT_EQ(x->GetState(), Connection::State::closed);
    EXPECT_EQ(x->GetCloseReason(), Connection::CloseReason::interfaceUnavailable);
  }
  EXPECT_EQ(adv->GetState(), Advertiser::State::stopped);
  EXPECT_EQ(adv->GetStopReason(), Advertiser::StopReason::interfaceUnavailable);
  EXPECT_TRUE(connections.empty());
  EXPECT_TRUE(advertisers.empty());
  EXPECT_TRUE(iface->GetConnections().empty());
}

TEST_F(SchedulingTest, a_closed_connection_leaves_its_user_at_once_and_is_freed_a_turn_later) {
  Make(1, 1);
  auto a = Connect(Peer(1));
  ASSERT_TRUE(RunUntil([&] { return a->GetState() == Connection::State::opened; }));
  auto const id = a->GetId();
  bool goneFromUser = false;
  // The handler runs at the closed transition and records whether both the user and the interface
  // had already dropped the id by then.
  a->NotifyOnStateChange([&, id](Connection::State s) {
    if (s == Connection::State::closed) goneFromUser = !user->FindConnection(id) && !iface->FindConnection(id);
  });
  a->Close(Connection::CloseReason::userRequested);
  std::weak_ptr<Connection> weak = a;
  // With the test's own pointer gone, weak expires only once the interface frees the connection on
  // a later turn, which Settle lets happen.
  a.reset();
  ASSERT_TRUE(RunUntil([&] { return goneFromUser; }));
  Settle();
  EXPECT_TRUE(weak.expired());
}

TEST_F(SchedulingTest, a_destroyed_user_leaves_its_requests_closing_and_stopping) {
  Make(1, 1);
  auto a = Connect(Peer(1));
  auto adv = Advertise(Address(), false).first;
  ASSERT_TRUE(RunUntil([&] { return adv->GetState() == Advertiser::State::started; }));
  // Destroying the user starts closing and stopping at once, with the reason unknown for both.
  user.reset();
  EXPECT_EQ(a->GetState(), Connection::State::closing);
  EXPECT_EQ(adv->GetState(), Advertiser::State::stopping);
  EXPECT_EQ(a->GetCloseReason(), Connection::CloseReason::unknown);
  ASSERT_TRUE(RunUntil([&] { return a->GetState() == Connection::State::closed; }));
  ASSERT_TRUE(RunUntil([&] { return adv->GetState() == Advertiser::State::stopped; }));
  EXPECT_EQ(adv->GetStopReason(), Advertiser::StopReason::unknown);
}

TEST_F(SchedulingTest, users_named_once_per_interface_and_anonymous_ones_coexist) {
  Make(1, 1);
  // The fixture's user already holds id "a" on this interface, so a second "a" throws.
  EXPECT_THROW(User(iface, "a"), std::runtime_error);
  try {
    User again(iface, "a");
  } catch (std::runtime_error const& e) {
    EXPECT_STREQ(e.what(), "BT iface [hci0]: Can't create user with duplicate id [a]");
  }
  User first(iface, User::AnonymousId());
  User second(iface, User::AnonymousId());
  // A second interface named hci1 on the same device has its own user ids, so "a" is accepted
  // there.
  auto other = std::make_shared<Interface>(io, nullptr, "hci1", Interface::Settings{}, device);
  User elsewhere(other, "a");
}

TEST_F(SchedulingTest, nested_processing_becomes_the_timer_and_a_nested_rotation_is_posted) {
  Make(1, 1);
  auto a = Connect(Peer(1));
  ASSERT_TRUE(RunUntil([&] { return a->GetState() == Connection::State::opened; }));
  a->Close(Connection::CloseReason::userRequested);
  auto b = Connect(Peer(2));
  // B is activated inside a timer-driven processing run; its protection
  // change asks for processing again, and its state handler rotates twice.
  std::optional<bool> scheduledAtEndOfRun;
  qorv::ScopedLink w1 = iface->NotifyOnConnectionQueueChanged([&](auto const& q) {
    // Records whether processing is still scheduled at the moment b is first published at position
    // 0.
    if (!q.empty() && q.front().resource == b && q.front().position == 0) {
      scheduledAtEndOfRun = Access::ProcessingScheduled(*iface);
    }
  });
  int rotationsAsked = 0;
  qorv::ScopedLink w2 = b->NotifyOnStateChange([&](Connection::State s) {
    if (s == Connection::State::opening && rotationsAsked == 0) {
      rotationsAsked = 2;
      // Two rotations are asked from inside the state handler while a processing run is under way.
      iface->RotateResources();
      iface->RotateResources();
    }
  });
  ASSERT_TRUE(RunUntil([&] { return scheduledAtEndOfRun.has_value(); }));
  EXPECT_TRUE(*scheduledAtEndOfRun);
  // The posted rotations run on the next turns and take the timer's place.
  io->poll();
  EXPECT_FALSE(Access::ProcessingScheduled(*iface));
}

}  // namespace
}  // namespace qorv::bluetooth_test
