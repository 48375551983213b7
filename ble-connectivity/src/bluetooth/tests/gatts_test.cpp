// Users' GATT server sessions over the real device adapter on the simulated
// stack: static services that the device database holds by itself, their
// adoption and release, the reports to the other users, and a phone's reads
// and writes reaching the owner and its answers reaching the phone.
#include "model_fixture.h"

#include <optional>
#include <vector>

#include "bluetooth/gatts_session.h"
#include "bt_drivers/error.h"

namespace qorv::bluetooth_test {
namespace {

using bt_drivers::error::GattProtoError;
using Gatts = User::Gatts;
using Handles = Gatts::Handles;
using Bytes = std::vector<std::uint8_t>;
using Prop = bt_drivers::gatt::Characteristic::Property;
using Perm = bt_drivers::gatt::AttributePermission;
using Kind = Interface::GattsAttributeType;
using PhoneEvent = bluetopia_sim::PhoneEvent;

// Builds a GATT UUID from its text form such as "180d"; `Att` later finds a table by the same
// UUID's bytes, least significant first.
bt_drivers::gatt::Uuid U(char const* text) { return bt_drivers::gatt::Uuid(std::string(text)); }
// Returned whenever a session touches an attribute it may not manage.
std::error_code const kNotManageable = BluetoothError::attributeNotManageable;

// Two users of one interface: `user` builds attributes while `other` hears the reports and, in the
// phone tests, owns the connectable advertiser, so the phone's link belongs to a different user
// than the GATT owner.
class GattsSimTest : public ModelTest {
 protected:
  void SetUp() override {
    // A fatal failure in building the simulated device stops set-up before any user is made on a
    // missing interface.
    MakeSim(2, 2);
    if (HasFatalFailure()) return;
    user = std::make_unique<User>(iface, "a");
    other = std::make_unique<User>(iface, "b");
    // Reports to each user are kept apart, so the tests can show that the owner hears nothing of
    // its own changes.
    otherReports = other->NotifyOnGattsUpdated([this](Handles const& h) { reportsToOther.push_back(h); });
    ownReports = user->NotifyOnGattsUpdated([this](Handles const& h) { reportsToOwner.push_back(h); });
  }
  void TearDown() override {
    // Observers are cut before the users go, so the reports their destruction raises are not
    // collected.
    ownReports.Unlink();
    otherReports.Unlink();
    user.reset();
    other.reset();
    // Links and advertising sets end before the device goes.
    if (iface) RunUntil([&] { return iface->GetConnections().empty() && iface->GetAdvertisers().empty(); });
    ModelTest::TearDown();
  }

  // Runs an operation to its completion, which must not come inside the call.
  template <typename V>
  std::pair<V, std::error_code> Await(std::function<qorv::Link(std::function<void(V, std::error_code const&)>)> op) {
    // Set by the completion; it stays empty until the operation has finished.
    std::optional<std::pair<V, std::error_code>> got;
    // The returned link stays held in this scope while the loop runs.
    qorv::Link link = op([&](V v, std::error_code const& ec) { got.emplace(v, ec); });
    // Completing synchronously fails the test, but the value is still returned.
    EXPECT_FALSE(got.has_value()) << "completed inside the call";
    EXPECT_TRUE(RunUntil([&] { return got.has_value(); }));
    // If the loop gives up, a default-built pair with no error is returned.
    return got.value_or(std::pair<V, std::error_code>{});
  }
  std::error_code Status(std::function<qorv::Link(std::function<void(std::error_code const&)>)> op) {
    // Adapts a completion that carries only a status to `Await` by pairing it with a dummy 0.
    return Await<int>([&](auto h) { return op([h](std::error_code const& e) { h(0, e); }); }).second;
  }
  // Additions straight to the device database: static attributes.
  std::uint32_t DeviceAdd(std::function<qorv::Link(Device::Gatts&, Device::Gatts::HandleHandler const&)> op) {
    // An error fails the test, but the handle is still returned.
    auto [h, ec] = Await<std::uint32_t>([&](auto handler) { return op(iface->GetGatts(), handler); });
    EXPECT_FALSE(ec) << ec.message();
    return h;
  }
  // Made straight on the device database, so no session owns it.
  std::uint32_t StaticService(char const* uuid, bool enabled) {
    return DeviceAdd([&](Device::Gatts& g, auto const& h) { return g.AddService(U(uuid), enabled, h); });
  }
  std::uint32_t StaticChar(std::uint32_t service, char const* uuid) {
    return DeviceAdd([&](Device::Gatts& g, auto const& h) {
      // Read, write and notify properties, with read and write permissions.
      return g.AddCharacteristic(U(uuid), {Prop::Read, Prop::Write, Prop::Notify}, {Perm::Read, Perm::Write}, service, h);
    });
  }
  std::pair<std::uint32_t, std::error_code> AddService(User& u, char const* uuid,
                                                        std::optional<std::uint32_t> parent = {}) {
    // Added enabled; with no parent the service is primary, and with a parent it is secondary
    // under that parent.
    return Await<std::uint32_t>(
        [&](auto h) { return u.GetGatts()->AddService(U(uuid), true, !parent, parent, h); });
  }
  std::pair<std::uint32_t, std::error_code> AddChar(User& u, std::uint32_t service, char const* uuid) {
    return Await<std::uint32_t>([&](auto h) {
      return u.GetGatts()->AddCharacteristic(U(uuid), {Prop::Read, Prop::Write, Prop::Notify},
                                             {Perm::Read, Perm::Write}, service, h);
    });
  }
  std::pair<std::uint32_t, std::error_code> AddDesc(User& u, std::uint32_t characteristic) {
    return Await<std::uint32_t>([&](auto h) {
      // A 2902 descriptor with read and write permissions.
      return u.GetGatts()->AddDescriptor(U("2902"), {Perm::Read, Perm::Write}, characteristic, h);
    });
  }
  std::pair<bool, std::error_code> Enable(User& u, std::uint32_t service, bool enable) {
    return Await<bool>([&](auto h) { return u.GetGatts()->EnableService(service, enable, h); });
  }
  std::pair<Handles, std::error_code> DelService(User& u, std::uint32_t service) {
    return Await<Handles>([&](auto h) { return u.GetGatts()->DelService(service, h); });
  }
  std::pair<Handles, std::error_code> DelChar(User& u, std::uint32_t characteristic) {
    return Await<Handles>([&](auto h) { return u.GetGatts()->DelCharacteristic(characteristic, h); });
  }
  // The ATT handle of a table's n-th attribute, the table found by its
  // service UUID (least significant byte first).
  std::uint16_t Att(Bytes const& serviceUuid, std::size_t index) {
    // Attribute 0 of each table is the service declaration, holding the service UUID; with the
    // usual layout, index 2 is the first characteristic's value, e.g. `Att({0x0D, 0x18}, 2)` is
    // the value handle of 2a37 in 180d.
    for (auto const& s : sim.GattServices()) {
      // The index is checked against the table's size, so a short table is skipped rather than
      // read past its end.
      if (s.attributes[0].uuid == serviceUuid && index < s.attributes.size()) return s.attributes[index].handle;
    }
    ADD_FAILURE() << "no such table";
    // With no match the test fails and 0 is returned.
    return 0;
  }
  // A phone connected through a connectable advertiser of `u`; the
  // connection's id.
  std::uint16_t ConnectPhone(User& u, bluetopia_sim::Address const& address, std::uint32_t& phone) {
    std::error_code ec;
    // A connectable advertiser on channels 37 to 39; its connection exists before any phone
    // arrives.
    auto [advertiser, connection] = u.Advertise(Address(), Phy::Le1M, {37, 38, 39}, 0, 160, true, {}, {}, 0,
                                                std::nullopt, {}, 0, std::nullopt, ec);
    EXPECT_FALSE(ec) << ec.message();
    // Without a connection, 0 is returned and `phone` is left as it was.
    if (!connection) return 0;
    // The phone can only connect once advertising has started.
    EXPECT_TRUE(RunUntil([&] { return advertiser->GetState() == Advertiser::State::started; }));
    // Returns the phone's handle, or 0 if it could not connect.
    phone = sim.PhoneConnect(address, BTS_ADDRESS_RANDOM, 185);
    EXPECT_NE(phone, 0u);
    EXPECT_TRUE(RunUntil([&] { return connection->GetState() == Connection::State::opened; }));
    // The connection id, which the owner uses to answer the phone's requests.
    return connection->GetId();
  }
  // Gathers phone events until at least `count` have come or the loop gives up, so the result may
  // hold more or fewer events.
  std::vector<PhoneEvent> Take(std::uint32_t phone, std::size_t count) {
    std::vector<PhoneEvent> out;
    RunUntil([&] {
      for (auto& e : sim.PhoneEvents(phone)) out.push_back(e);
      return out.size() >= count;
    });
    return out;
  }
  PhoneEvent TakeOne(std::uint32_t phone) {
    auto events = Take(phone, 1);
    EXPECT_EQ(events.size(), 1u);
    // A default event when nothing came, so the caller's checks fail instead of reading an empty
    // vector.
    return events.empty() ? PhoneEvent{} : events[0];
  }

  bluetopia_sim::Sim& sim = bluetopia_sim::Sim::Get();
  std::unique_ptr<User> other;
  // In arrival order, one set of handles per report.
  std::vector<Handles> reportsToOther, reportsToOwner;
  qorv::ScopedLink otherReports, ownReports;
};

TEST_F(GattsSimTest, changes_are_reported_to_the_other_users_and_deletions_leave_the_registry) {
  auto const [s, e1] = AddService(*user, "180d");
  auto const [c, e2] = AddChar(*user, s, "2a37");
  auto const [d, e3] = AddDesc(*user, c);
  ASSERT_FALSE(e1 || e2 || e3);
  // `x` is a secondary service under `s`; `t` is another primary.
  auto const [x, e4] = AddService(*user, "aaaa", s);
  auto const [t, e5] = AddService(*user, "bbbb");
  EXPECT_FALSE(Status([&](auto h) { return user->GetGatts()->AddServiceReference(x, t, h); }));
  Settle();
  // Trace: primary `s` reports {0}, characteristic `c` reports {s}, descriptor `d` reports {c},
  // secondary `x` reports {s}, primary `t` reports {0}, and the reference from `x` to `t` reports
  // {x, t}.
  EXPECT_EQ(reportsToOther, (std::vector<Handles>{{0}, {s}, {c}, {s}, {0}, {x, t}}));
  EXPECT_TRUE(reportsToOwner.empty());
  // Descriptor handles are registered too.
  EXPECT_TRUE(iface->IsManagedGattsHandle(d));
  EXPECT_EQ(iface->FindGattsHandleOwner(c, Kind::characteristic)->owner, user.get());
  // The owner is found only under the kind the handle was registered as.
  EXPECT_EQ(iface->FindGattsHandleOwner(c, Kind::descriptor), nullptr);

  // Another user's attributes and unknown handles are refused.
  EXPECT_EQ(DelChar(*other, c).second, kNotManageable);
  EXPECT_EQ(Enable(*other, s, false).second, kNotManageable);
  // A service handle passed as a characteristic is treated as unknown.
  EXPECT_EQ(DelChar(*user, s).second, make_error_code(BluetoothError::unknownHandle));
  EXPECT_EQ(DelService(*user, 4242).second, make_error_code(BluetoothError::unknownHandle));
  // A service that is neither primary nor given a parent throws at once rather than reaching the
  // handler.
  EXPECT_THROW(user->GetGatts()->AddService(U("cccc"), true, false, std::nullopt, [](auto, auto const&) {}),
               std::runtime_error);

  // A characteristic deletion names its service; its records go.
  reportsToOther.clear();
  EXPECT_EQ(DelChar(*user, c), std::make_pair(Handles{s}, std::error_code()));
  EXPECT_EQ(iface->GetGattsHandles().count(c), 0u);
  EXPECT_EQ(iface->GetGattsHandles().count(d), 0u);
  // A primary deletion names the root and the surviving secondary.
  EXPECT_EQ(DelService(*user, s), std::make_pair(Handles{0, x}, std::error_code()));
  // The reports to the other user match the handle sets the deletions returned.
  Settle();
  EXPECT_EQ(reportsToOther, (std::vector<Handles>{{s}, {0, x}}));

  // The user goes: what it made goes, the others hear of it.
  reportsToOther.clear();
  // The owner's observer is cut first, so only `other` collects the final report.
  ownReports.Unlink();
  user.reset();
  // The destruction's effects arrive through the loop, not inside `reset`.
  ASSERT_TRUE(RunUntil([&] { return !reportsToOther.empty(); }));
  EXPECT_EQ(reportsToOther, (std::vector<Handles>{{0}}));
  // Everything the user made is removed from the device database and the handle registry,
  // including `t` and `x`.
  EXPECT_EQ(iface->GetGatts().GetProfile().GetService(t), nullptr);
  EXPECT_TRUE(iface->GetGattsHandles().empty());
}

// The device database holds services of its own: enabled ones no session
// may touch, disabled ones a session adopts by enabling them.
TEST_F(GattsSimTest, static_services_are_adopted_by_enabling_and_only_their_own_group_goes_back) {
  // An enabled static service is owned by no session: every operation on it is refused, including
  // enabling it again.
  std::uint32_t const enabled = StaticService("aaaa", true);
  std::uint32_t const enabledChar = StaticChar(enabled, "2a00");
  std::uint32_t const first = StaticService("bbbb", false);
  std::uint32_t const firstChar = StaticChar(first, "2a01");
  std::uint32_t const second = StaticService("cccc", false);
  std::uint32_t const secondChar = StaticChar(second, "2a02");

  EXPECT_EQ(Enable(*user, enabled, false).second, kNotManageable);
  EXPECT_EQ(DelService(*user, enabled).second, kNotManageable);
  EXPECT_EQ(AddChar(*user, enabled, "2a10").second, kNotManageable);
  EXPECT_EQ(DelChar(*user, enabledChar).second, kNotManageable);
  EXPECT_EQ(Enable(*user, enabled, true).second, kNotManageable);

  // Enabling a disabled static service adopts it for the caller and completes with true.
  EXPECT_EQ(Enable(*user, first, true), std::make_pair(true, std::error_code()));
  EXPECT_EQ(Enable(*user, second, true), std::make_pair(true, std::error_code()));
  // After adoption the service handle stays out of the registry, while its characteristic enters
  // it.
  EXPECT_FALSE(iface->IsManagedGattsHandle(first));
  EXPECT_TRUE(iface->IsManagedGattsHandle(firstChar));
  // Another user may not disable it; even the adopter may not delete it or add to it, but may
  // delete its characteristic, which reports the service.
  EXPECT_EQ(Enable(*other, first, false).second, kNotManageable);
  EXPECT_EQ(DelService(*user, first).second, kNotManageable);
  EXPECT_EQ(AddChar(*user, first, "2a11").second, kNotManageable);
  EXPECT_EQ(DelChar(*user, firstChar), std::make_pair(Handles{first}, std::error_code()));

  // Disabling one adopted service gives back its group only: the other
  // group stays adopted, enabled and manageable by its session.
  EXPECT_EQ(Enable(*user, first, false), std::make_pair(true, std::error_code()));
  // Only `first`'s group left the registry.
  EXPECT_EQ(iface->GetGattsHandles().count(first), 0u);
  EXPECT_NE(iface->FindGattsHandleOwner(secondChar, Kind::characteristic), nullptr);
  EXPECT_TRUE(iface->GetGatts().GetProfile().GetService(second)->IsEnabled());
  EXPECT_EQ(Enable(*user, second, false), std::make_pair(true, std::error_code()));
  // With both groups given back, the registry is empty.
  EXPECT_TRUE(iface->GetGattsHandles().empty());
  // Given back, it can be adopted again, by anyone.
  EXPECT_EQ(Enable(*other, first, true), std::make_pair(true, std::error_code()));
  Settle();
  // Trace: adopt first {first}, adopt second {second}, delete firstChar {first}, give back first
  // {first}, give back second {second}; `other`'s own re-adoption does not show up among its
  // reports.
  EXPECT_EQ(reportsToOther, (std::vector<Handles>{{first}, {second}, {first}, {first}, {second}}));
  // The adopter goes: the group is disabled and given back.
  other.reset();
  // The give-back on `other`'s destruction happens through the loop.
  ASSERT_TRUE(RunUntil([&] { return iface->GetGattsHandles().empty(); }));
  EXPECT_FALSE(iface->GetGatts().GetProfile().GetService(first)->IsEnabled());
}

TEST_F(GattsSimTest, a_phones_requests_reach_the_owner_and_its_answers_reach_the_phone) {
  // An enabled static service and characteristic that no session serves.
  std::uint32_t const enabled = StaticService("aaaa", true);
  std::uint32_t const enabledChar = StaticChar(enabled, "2a00");
  auto const s = AddService(*user, "180d").first;
  auto const c = AddChar(*user, s, "2a37").first;
  auto const c2 = AddChar(*user, s, "2a38").first;
  // ATT value handles of the phone-side tables: index 2 in 180d's table and in aaaa's table.
  std::uint16_t const value = Att({0x0D, 0x18}, 2);
  std::uint16_t const staticValue = Att({0xAA, 0xAA}, 2);
  std::uint32_t phone = 0;
  // The link belongs to `other`, yet requests on `user`'s characteristic reach `user`'s session.
  std::uint16_t const id = ConnectPhone(*other, {0xC0, 0x11, 0x22, 0x33, 0x44, 0x55}, phone);
  ASSERT_NE(phone, 0u);

  struct Request {
    std::uint16_t connection;
    std::uint32_t handle;
    Bytes data;
    std::uint32_t offset;
    bool responseNeeded;
  };
  std::vector<Request> requests;
  Gatts& gatts = *user->GetGatts();
  // Reads are recorded with no data and always as needing a response.
  qorv::ScopedLink r = gatts.NotifyOnCharacteristicValueRead(
      [&](std::uint16_t conn, std::uint32_t h, std::uint32_t offset) { requests.push_back({conn, h, {}, offset, true}); });
  qorv::ScopedLink w = gatts.NotifyOnCharacteristicValueWrite(
      [&](std::uint16_t conn, std::uint32_t h, Bytes const& data, std::uint32_t offset, bool needed) {
        requests.push_back({conn, h, data, offset, needed});
      });
  // Both answer helpers go to the phone's connection id.
  auto const respondWrite = [&](User& u, std::uint32_t h) {
    return Status([&](auto done) { return u.GetGatts()->RespondOnCharacteristicValueWrite(id, h, {}, done); });
  };
  auto const respondRead = [&](User& u, std::uint32_t h, Bytes const& data) {
    return Status([&](auto done) { return u.GetGatts()->RespondOnCharacteristicValueRead(id, h, data, {}, done); });
  };

  // Nobody serves the static characteristic: ATT error 1, nobody hears.
  ASSERT_TRUE(sim.PhoneRead(phone, staticValue));
  auto event = TakeOne(phone);
  EXPECT_EQ(event.kind, PhoneEvent::Kind::ErrorResponse);
  // ATT error 1, as the comment above says; no session hears the request.
  EXPECT_EQ(event.error, 0x01);
  EXPECT_TRUE(requests.empty());

  // A write: the wrong handle first, then the right one.
  ASSERT_TRUE(sim.PhoneWrite(phone, value, {1, 2}, bluetopia_sim::Sim::WriteKind::Request));
  // The phone's ATT value handle is mapped back to the session's characteristic handle `c`.
  ASSERT_TRUE(RunUntil([&] { return requests.size() == 1; }));
  EXPECT_EQ(requests[0].connection, id);
  EXPECT_EQ(requests[0].handle, c);
  EXPECT_EQ(requests[0].data, (Bytes{1, 2}));
  EXPECT_TRUE(requests[0].responseNeeded);
  // A read answer to a pending write is badGattState, an answer for `c2` is unexpectedHandle, and
  // one from a non-owner is refused; only the owner's answer for `c` succeeds and reaches the
  // phone.
  EXPECT_EQ(respondRead(*user, c, {}), make_error_code(BluetoothError::badGattState));
  EXPECT_EQ(respondWrite(*user, c2), make_error_code(BluetoothError::unexpectedHandle));
  EXPECT_EQ(respondWrite(*other, c), kNotManageable);
  EXPECT_FALSE(respondWrite(*user, c));
  EXPECT_EQ(TakeOne(phone).kind, PhoneEvent::Kind::WriteResponse);

  // A write command leaves nothing to answer.
  ASSERT_TRUE(sim.PhoneWrite(phone, value, {3}, bluetopia_sim::Sim::WriteKind::Command));
  ASSERT_TRUE(RunUntil([&] { return requests.size() == 2; }));
  EXPECT_FALSE(requests[1].responseNeeded);
  // A write command leaves nothing pending, so an answer is badGattState.
  EXPECT_EQ(respondWrite(*user, c), make_error_code(BluetoothError::badGattState));

  // A read at an offset; the data reaches the phone.
  ASSERT_TRUE(sim.PhoneRead(phone, value, 5));
  ASSERT_TRUE(RunUntil([&] { return requests.size() == 3; }));
  // The offset asked by the phone reaches the owner unchanged.
  EXPECT_EQ(requests[2].offset, 5u);
  EXPECT_FALSE(respondRead(*user, c, {9, 8}));
  event = TakeOne(phone);
  EXPECT_EQ(event.kind, PhoneEvent::Kind::ReadResponse);
  EXPECT_EQ(event.value, (Bytes{9, 8}));

  // A notification, then an indication completed by the phone's confirmation.
  auto const notify = [&](std::uint32_t h, bool indicate, Bytes const& data, std::optional<std::error_code>& done) {
    return gatts.SendNotifyOnCharacteristicValueChange(id, h, indicate, data,
                                                       [&done](std::uint32_t, std::error_code const& e) { done = e; });
  };
  std::optional<std::error_code> notified, indicated, refused;
  qorv::Link n1 = notify(c, false, {7}, notified);
  event = TakeOne(phone);
  EXPECT_EQ(event.kind, PhoneEvent::Kind::Notification);
  EXPECT_EQ(event.value, (Bytes{7}));
  // A notification completes with no error once it has been sent.
  ASSERT_TRUE(RunUntil([&] { return notified.has_value(); }));
  EXPECT_FALSE(*notified);
  qorv::Link n2 = notify(c, true, {8}, indicated);
  EXPECT_EQ(TakeOne(phone).kind, PhoneEvent::Kind::Indication);
  Settle();
  // An indication completes only after the phone confirms it.
  EXPECT_FALSE(indicated.has_value()) << "completed before the phone confirmed";
  ASSERT_TRUE(sim.PhoneConfirm(phone));
  ASSERT_TRUE(RunUntil([&] { return indicated.has_value(); }));
  EXPECT_FALSE(*indicated);
  qorv::Link n3 = notify(enabledChar, false, {1}, refused);
  ASSERT_TRUE(RunUntil([&] { return refused.has_value(); }));
  // A characteristic of no session is refused through the completion, not by a throw.
  EXPECT_EQ(*refused, kNotManageable);

  // The phone leaves with a read pending: the answer finds no connection.
  ASSERT_TRUE(sim.PhoneRead(phone, value));
  ASSERT_TRUE(RunUntil([&] { return requests.size() == 4; }));
  // Dropping the link removes the connection and the request pending on it, so a late answer finds
  // no connection.
  sim.PhoneDisconnectLink(phone);
  ASSERT_TRUE(RunUntil([&] { return !iface->FindConnection(id); }));
  EXPECT_FALSE(gatts.HasPendingRequest(id));
  EXPECT_EQ(respondRead(*user, c, {}), make_error_code(BluetoothError::unknownConnectionHandle));
}

TEST_F(GattsSimTest, an_owner_that_goes_answers_its_pending_requests_with_att_errors_2_and_3) {
  auto const s = AddService(*user, "180d").first;
  AddChar(*user, s, "2a37");
  std::uint16_t const value = Att({0x0D, 0x18}, 2);
  std::uint32_t reader = 0, writer = 0;
  // Two phones with distinct addresses give two connections, each able to hold one pending
  // request.
  std::uint16_t const readId = ConnectPhone(*other, {0xC0, 0x11, 0x22, 0x33, 0x44, 0x55}, reader);
  std::uint16_t const writeId = ConnectPhone(*other, {0xC0, 0x11, 0x22, 0x33, 0x44, 0x66}, writer);
  ASSERT_TRUE(reader && writer);
  ASSERT_TRUE(sim.PhoneRead(reader, value));
  ASSERT_TRUE(sim.PhoneWrite(writer, value, {1}, bluetopia_sim::Sim::WriteKind::Request));
  ASSERT_TRUE(RunUntil([&] {
    return user->GetGatts()->HasPendingRequest(readId) && user->GetGatts()->HasPendingRequest(writeId);
  }));
  reportsToOther.clear();
  ownReports.Unlink();
  // Destroying the owner answers both phones: the pending read with ATT error 2 and the pending
  // write with ATT error 3, as the test's name says; the other user hears {0}.
  user.reset();
  auto const read = TakeOne(reader);
  EXPECT_EQ(read.kind, PhoneEvent::Kind::ErrorResponse);
  EXPECT_EQ(read.error, 0x02);
  auto const write = TakeOne(writer);
  EXPECT_EQ(write.kind, PhoneEvent::Kind::ErrorResponse);
  EXPECT_EQ(write.error, 0x03);
  ASSERT_TRUE(RunUntil([&] { return !reportsToOther.empty(); }));
  EXPECT_EQ(reportsToOther, (std::vector<Handles>{{0}}));
}

// Requests raised by hand on a scripted link, to show what a remote client
// that breaks the protocol gets.
class GattsRequestTest : public ModelTest {};

TEST_F(GattsRequestTest, a_second_request_on_a_connection_is_refused_and_the_first_stays_pending) {
  // The GATT server capability is turned on so the connection has a server side to script.
  auto caps = FullCapabilities();
  caps.gattSrv = true;
  Make(1, 1, 1, 1, caps);
  auto const connection = Connect(Public("C0:00:00:00:00:01"));
  ASSERT_TRUE(RunUntil([&] { return connection->GetState() == Connection::State::opened; }));
  // The scripted connection GATT raises requests by hand and records every answer in `answers`.
  auto& link = static_cast<ScriptedGatts&>(connection->GetDeviceConnection()->GetGatts());
  // The scripted database makes no attributes: the user's record is put in.
  Interface::GattsHandleRecord record(user.get());
  // Handle 7 is registered as `user`'s characteristic.
  record.type = Kind::characteristic;
  iface->GetGattsHandles().emplace(7, record);
  Gatts& gatts = *user->GetGatts();
  int reads = 0, writes = 0;
  qorv::ScopedLink r = gatts.NotifyOnCharacteristicValueRead([&](auto, auto, auto) { ++reads; });
  qorv::ScopedLink w = gatts.NotifyOnCharacteristicValueWrite([&](auto, auto, auto const&, auto, auto) { ++writes; });

  StderrCapture log;
  link.NotifyCharacteristicValueRead(7, 0);
  // While the read on this connection is still pending, the write is refused at once with the
  // answer shown below and a warning, and the owner never hears it.
  link.NotifyCharacteristicValueWrite(7, {1}, 0, true);
  EXPECT_EQ(std::make_pair(reads, writes), std::make_pair(1, 0));
  EXPECT_EQ(link.answers, (std::vector<std::string>{"char write 7 14"}));
  EXPECT_NE(log.Text().find("WARN | BT iface [hci0]: GATT procedure already in progress on connection [" +
                            std::to_string(connection->GetId()) + "]: characteristic write of handle [7] refused"),
            std::string::npos)
      << log.Text();
  // The first is still the one waiting; once answered, the next one passes.
  gatts.RespondOnCharacteristicValueRead(connection->GetId(), 7, {5}, {}, [](std::error_code const&) {});
  link.NotifyCharacteristicValueWrite(7, {2}, 0, true);
  EXPECT_EQ(writes, 1);
  // Nobody serves handle 9: ATT error 1, and no answer to a write command.
  link.NotifyCharacteristicValueRead(9, 0);
  link.NotifyCharacteristicValueWrite(9, {1}, 0, false);
  // Handle 7 is registered as a characteristic, so a descriptor write on it finds no owner either
  // and is answered with 1.
  link.NotifyDescriptorValueWrite(7, {1}, 0);
  EXPECT_EQ(link.answers, (std::vector<std::string>{"char write 7 14", "char read 7 0", "char read 9 1",
                                                    "desc write 7 1"}));
  EXPECT_EQ(std::make_pair(reads, writes), std::make_pair(1, 1));
  // The close drops the pending write unanswered.
  EXPECT_TRUE(gatts.HasPendingRequest(connection->GetId()));
  connection->Close(Connection::CloseReason::userRequested);
  ASSERT_TRUE(RunUntil([&] { return connection->GetState() == Connection::State::closed; }));
  EXPECT_FALSE(gatts.HasPendingRequest(connection->GetId()));
  // No answer is added for the dropped write.
  EXPECT_EQ(link.answers.size(), 4u);
}

}  // namespace
}  // namespace qorv::bluetooth_test
