// The GATT server actions and events of Active sessions over the controller
// model on the real device adapter and the simulated stack, through the real
// server and sockets: a phone connected through a connectable advertiser
// writes, reads and subscribes, the owning client answers and notifies.
#include "api/gatt_server_actions.h"

#include "api_fixture.h"
#include "qorv/hex.h"

namespace qorv {
namespace {

using namespace api_test;
using bluetooth_test::User;
using Bytes = std::vector<std::uint8_t>;
using PhoneEvent = bluetopia_sim::PhoneEvent;
using WriteKind = bluetopia_sim::Sim::WriteKind;

Json const kChar = {{"uuid", "2a37"}, {"properties", {"read", "write", "notify"}}, {"permissions", {"read", "write"}}};

class GattServerActionsTest : public ServedModelTest {
 protected:
  void SetUp() override {
    // If MakeSim fails fatally, SetUp stops here and nothing is served; TearDown's check on iface
    // covers that case.
    MakeSim(2, 2);
    if (HasFatalFailure()) return;
    Serve();
    // The host user works on the same interface as the served model, so advertisers and
    // connections it makes are the ones the API clients see.
    host = std::make_unique<User>(iface, "host");
  }
  void TearDown() override {
    // Links and advertising sets end before the device goes: the driver
    // must not be torn down under a link still closing.
    host.reset();
    // Polls until the interface lists no connection and no advertiser, so the base tear-down never
    // runs while a link from host is still closing.
    if (iface) RunUntil([&] { return iface->GetConnections().empty() && iface->GetAdvertisers().empty(); });
    Settle(100ms);
    ServedModelTest::TearDown();
  }

  // Uses EXPECT rather than ASSERT: a failed action is reported with its action, payload and text,
  // and its body is still returned, so the test goes on.
  Json Ok(Client& c, std::string const& action, Json const& payload) {
    Answer const answer = Call(c, action, payload);
    EXPECT_EQ(0, answer.code) << action << " " << payload << ": " << answer.text;
    return answer.body;
  }
  // A service with two characteristics, the first with a configuration
  // descriptor: their handles, and the ATT handles of the first value and
  // of the descriptor.
  struct Built {
    // Handles given back by the API actions, which clients use in payloads and events.
    std::uint32_t service, value, descriptor, other;
    // Handles of the simulated stack's own attribute database, which the phone uses in its reads
    // and writes.
    std::uint16_t valueAtt, descriptorAtt;
  };
  // Adds the service, the first characteristic, its descriptor and a second characteristic, in
  // that order, then looks up the ATT handles the stack assigned.
  Built Build(Client& c) {
    Built b{};
    b.service = Ok(c, "gattsServiceAdd", {{"uuid", "180d"}})["handle"];
    Json ch = kChar;
    ch["parentHandle"] = b.service;
    b.value = Ok(c, "gattsCharAdd", ch)["handle"];
    // The descriptor's parent is the first characteristic, not the service.
    b.descriptor = Ok(c, "gattsDescAdd", {{"parentHandle", b.value}, {"uuid", "2902"}, {"permissions", {"read", "write"}}})["handle"];
    // Only the uuid changes: the second characteristic keeps the service as parent and the same
    // properties and permissions.
    ch["uuid"] = "2a38";
    b.other = Ok(c, "gattsCharAdd", ch)["handle"];
    // Finds the service whose first attribute is uuid 180d in little-endian bytes; indexes 2 and 3
    // take the attributes that follow the characteristic declaration, that is the first value and
    // its descriptor.
    for (auto const& s : sim.GattServices()) {
      if (s.attributes[0].uuid != Bytes{0x0D, 0x18}) continue;
      b.valueAtt = s.attributes[2].handle;
      b.descriptorAtt = s.attributes[3].handle;
    }
    // Built{} starts every field at zero, so a failed lookup leaves valueAtt at 0 and this check
    // fails.
    EXPECT_NE(b.valueAtt, 0);
    return b;
  }
  // A phone connected through a connectable advertiser of the host user.
  std::uint16_t ConnectPhone(std::uint8_t last, std::uint32_t& phone) {
    std::error_code ec;
    // Connectable advertising on channels 37, 38 and 39; ec holds the reason when no connection
    // object comes back.
    auto [advertiser, connection] = host->Advertise(bluetooth_test::Address(), bluetooth_test::Phy::Le1M, {37, 38, 39},
                                                    0, 160, true, {}, {}, 0, std::nullopt, {}, 0, std::nullopt, ec);
    EXPECT_TRUE(connection) << ec.message();
    // On failure phone is left unchanged and 0 is returned; callers then stop on their own check
    // of phone.
    if (!connection) return 0;
    EXPECT_TRUE(RunUntil([&] { return advertiser->GetState() == bluetooth_test::Advertiser::State::started; }));
    // The last address byte comes from the caller, so two phones in one test get different
    // addresses.
    phone = sim.PhoneConnect({0xC0, 0x11, 0x22, 0x33, 0x44, last}, BTS_ADDRESS_RANDOM, 185);
    EXPECT_TRUE(RunUntil([&] { return connection->GetState() == bluetooth_test::Connection::State::opened; }));
    // The connection id is the connHandle that API events and answers carry.
    return connection->GetId();
  }
  PhoneEvent TakeOne(std::uint32_t phone) {
    std::vector<PhoneEvent> out;
    // Each poll adds what the phone has received since the last poll.
    RunUntil([&] {
      for (auto& e : sim.PhoneEvents(phone)) out.push_back(e);
      return !out.empty();
    });
    // Exactly one event is expected in the batch that ends the wait; a second one in the same
    // batch fails this check.
    EXPECT_EQ(out.size(), 1u);
    // On a timeout a default PhoneEvent is returned, so the caller's own check on kind fails
    // instead of crashing.
    return out.empty() ? PhoneEvent{} : out[0];
  }
  Json NextEvent(Client& c, std::string const& name, std::size_t count) {
    EXPECT_TRUE(WaitEvents(c, name, count)) << name;
    auto const events = c.Events(name);
    // count is 1-based: count 2 returns the second event of that name. Json() is returned when the
    // wait timed out.
    return events.size() >= count ? events[count - 1] : Json();
  }

  // All tests share the one simulator that Sim::Get returns.
  bluetopia_sim::Sim& sim = bluetopia_sim::Sim::Get();
  std::unique_ptr<User> host;
};

TEST_F(GattServerActionsTest, a_phones_writes_and_reads_become_events_and_the_answers_reach_it) {
  Client& a = Active("a");
  // b owns nothing; it only shows at the end that events of a's phone don't reach it.
  Client& b = Active("b");
  Built const db = Build(a);
  std::uint32_t phone = 0;
  std::uint16_t const k = ConnectPhone(0x55, phone);
  ASSERT_NE(phone, 0u);

  ASSERT_TRUE(sim.PhoneWrite(phone, db.valueAtt, {1, 2}, WriteKind::Request));
  EXPECT_EQ((Json{{"connHandle", k}, {"data", "0102"}, {"handle", db.value}}), NextEvent(a, "gattsCharValueWrite", 1));
  // A wrong handle for a pending write is refused with code 46. The write stays pending: the
  // correct answer on the next line still succeeds.
  Answer wrong = Call(a, "gattsCharValueWriteResponse", {{"connHandle", k}, {"handle", db.other}, {"status", "success"}});
  EXPECT_EQ(std::make_pair(46, std::string("Unexpected handle: 17: Unexpected handle")),
            std::make_pair(wrong.code, wrong.text));
  EXPECT_EQ(Json::object(),
            Ok(a, "gattsCharValueWriteResponse", {{"connHandle", k}, {"handle", db.value}, {"status", "success"}}));
  // Only the correct answer makes the phone receive its write response.
  EXPECT_EQ(PhoneEvent::Kind::WriteResponse, TakeOne(phone).kind);

  ASSERT_TRUE(sim.PhoneWrite(phone, db.valueAtt, {3}, WriteKind::Command));
  // A write command is reported with responseNeeded false; a write request's event has no such
  // field.
  EXPECT_EQ((Json{{"connHandle", k}, {"data", "03"}, {"handle", db.value}, {"responseNeeded", false}}),
            NextEvent(a, "gattsCharValueWrite", 2));
  // No response is pending for a command, so answering it fails with code 44.
  Answer unexpected = Call(a, "gattsCharValueWriteResponse", {{"connHandle", k}, {"handle", db.value}, {"status", "success"}});
  EXPECT_EQ(std::make_pair(44, std::string("Bad gatt state: 16: Bad GATT state")),
            std::make_pair(unexpected.code, unexpected.text));

  ASSERT_TRUE(sim.PhoneRead(phone, db.valueAtt, 5));
  // The read at offset 5 carries that offset in its event.
  EXPECT_EQ((Json{{"connHandle", k}, {"handle", db.value}, {"offset", 5}}), NextEvent(a, "gattsCharValueRead", 1));
  // The phone breaks the protocol with a second read: it is refused, the
  // first stays to be answered.
  ASSERT_TRUE(sim.PhoneRead(phone, db.valueAtt));
  EXPECT_EQ(PhoneEvent::Kind::ErrorResponse, TakeOne(phone).kind);
  // The hex data "0908" reaches the phone as bytes 9 and 8.
  Ok(a, "gattsCharValueReadResponse", {{"connHandle", k}, {"handle", db.value}, {"status", "success"}, {"data", "0908"}});
  PhoneEvent const read = TakeOne(phone);
  EXPECT_EQ(PhoneEvent::Kind::ReadResponse, read.kind);
  EXPECT_EQ((Bytes{9, 8}), read.value);
  EXPECT_EQ(1u, a.Events("gattsCharValueRead").size());

  // The phone subscribes; notifications and an indication go back.
  ASSERT_TRUE(sim.PhoneWrite(phone, db.descriptorAtt, {2, 0}, WriteKind::Request));
  EXPECT_EQ((Json{{"connHandle", k}, {"data", "0200"}, {"handle", db.descriptor}}), NextEvent(a, "gattsDescValueWrite", 1));
  Ok(a, "gattsDescValueWriteResponse", {{"connHandle", k}, {"handle", db.descriptor}, {"status", "success"}});
  EXPECT_EQ(PhoneEvent::Kind::WriteResponse, TakeOne(phone).kind);
  // With responseNeeded false the value goes out as a notification, and the answer does not wait
  // for the phone.
  Ok(a, "gattsCharValueSetNotify", {{"connHandle", k}, {"handle", db.value}, {"data", "07"}, {"responseNeeded", false}});
  PhoneEvent const notification = TakeOne(phone);
  EXPECT_EQ(PhoneEvent::Kind::Notification, notification.kind);
  EXPECT_EQ((Bytes{7}), notification.value);
  // Without responseNeeded an indication is sent; Send returns at once and its answer keeps code
  // -1 until the phone confirms.
  auto const indicated = a.Send("gattsCharValueSetNotify", {{"connHandle", k}, {"handle", db.value}, {"data", "08"}});
  EXPECT_EQ(PhoneEvent::Kind::Indication, TakeOne(phone).kind);
  // Settle gives an early answer time to arrive, so the -1 check is meaningful.
  Settle();
  EXPECT_EQ(-1, indicated->code) << "answered before the phone confirmed";
  ASSERT_TRUE(sim.PhoneConfirm(phone));
  ASSERT_TRUE(RunUntil([&] { return indicated->code >= 0; }));
  EXPECT_EQ(0, indicated->code);

  // Nothing of this reached the other client.
  for (auto const& name : b.EventNames()) EXPECT_EQ(std::string::npos, name.find("Value")) << name;
  // Gone phone: the answer finds no connection.
  ASSERT_TRUE(sim.PhoneWrite(phone, db.valueAtt, {4}, WriteKind::Request));
  // The third write stays unanswered while the phone disconnects.
  NextEvent(a, "gattsCharValueWrite", 3);
  sim.PhoneDisconnectLink(phone);
  // The answer is sent only after the interface has forgotten k, so it must fail with code 18.
  ASSERT_TRUE(RunUntil([&] { return !iface->FindConnection(k); }));
  Answer late = Call(a, "gattsCharValueWriteResponse", {{"connHandle", k}, {"handle", db.value}, {"status", "success"}});
  EXPECT_EQ(std::make_pair(18, std::string("Unknown connection handle: 15: Unknown connection handle")),
            std::make_pair(late.code, late.text));
}

TEST_F(GattServerActionsTest, a_client_that_leaves_answers_its_phones_and_its_services_go) {
  Client& a = Active("a");
  Client& b = Active("b");
  Built const db = Build(a);
  std::uint32_t reader = 0, writer = 0;
  ConnectPhone(0x55, reader);
  ConnectPhone(0x66, writer);
  ASSERT_TRUE(reader && writer);
  ASSERT_TRUE(sim.PhoneRead(reader, db.valueAtt));
  ASSERT_TRUE(sim.PhoneWrite(writer, db.valueAtt, {1}, WriteKind::Request));
  ASSERT_TRUE(WaitEvents(a, "gattsCharValueRead", 1) && WaitEvents(a, "gattsCharValueWrite", 1));
  std::size_t const before = b.Events("gattsDbUpdated").size();
  // Erasing the first entry ends a's session while both phone requests are still pending.
  clients.erase(clients.begin());  // a
  // Each phone's pending request gets an error response instead of waiting forever.
  EXPECT_EQ(0x02, TakeOne(reader).error);
  EXPECT_EQ(0x03, TakeOne(writer).error);
  // before + 1 selects the first update b sees after a has left.
  EXPECT_EQ((Json{{"handles", {0}}}), NextEvent(b, "gattsDbUpdated", before + 1));
}

// The setup flow: frames written by the phone come back as notifications,
// none lost or reordered; after a controller restart the client builds again.
TEST_F(GattServerActionsTest, a_hundred_frames_come_back_in_order_and_the_database_is_built_again_after_a_restart) {
  Client& a = Active("a");
  Built db = Build(a);
  std::uint32_t phone = 0;
  std::uint16_t const k = ConnectPhone(0x55, phone);
  ASSERT_NE(phone, 0u);
  std::vector<Bytes> received;
  // Each round writes two bytes, waits for the (i + 1)-th write event, answers it and echoes the
  // same data back as a notification.
  for (int i = 0; i < 100; ++i) {
    auto const frame = static_cast<std::uint8_t>(i);
    ASSERT_TRUE(sim.PhoneWrite(phone, db.valueAtt, {frame, 0xA5}, WriteKind::Request));
    Json const write = NextEvent(a, "gattsCharValueWrite", i + 1);
    // The event data must be the written bytes in hex with no separator.
    ASSERT_EQ(ToHexString(Bytes{frame, 0xA5}, "", false), write["data"]);
    Ok(a, "gattsCharValueWriteResponse", {{"connHandle", k}, {"handle", db.value}, {"status", "success"}});
    Ok(a, "gattsCharValueSetNotify",
       {{"connHandle", k}, {"handle", db.value}, {"data", write["data"]}, {"responseNeeded", false}});
    // Notifications that have already arrived are collected here; write responses are skipped, and
    // any that are late are gathered after the loop.
    for (auto const& e : sim.PhoneEvents(phone)) {
      if (e.kind == PhoneEvent::Kind::Notification) received.push_back(e.value);
    }
  }
  ASSERT_TRUE(RunUntil([&] {
    for (auto const& e : sim.PhoneEvents(phone)) {
      if (e.kind == PhoneEvent::Kind::Notification) received.push_back(e.value);
    }
    return received.size() >= 100;
  }));
  ASSERT_EQ(100u, received.size());
  // The i-th notification must carry frame i, so a loss or reorder fails at its index.
  for (int i = 0; i < 100; ++i) EXPECT_EQ((Bytes{static_cast<std::uint8_t>(i), 0xA5}), received[i]) << i;

  // The controller restarts: the stack's database is empty again.
  iface->Reset();
  // Waits first for the device to leave Enabled; otherwise the next wait could pass on the state
  // from before the reset.
  ASSERT_TRUE(RunUntil([&] { return iface->GetState() != bt_drivers::Device::State::Enabled; }));
  auto* adapter = dynamic_cast<bt_drivers::DeviceAdapterC*>(iface->GetDevice().get());
  // Ready again once the adapter is internally Enabled and the profile root lists services again.
  ASSERT_TRUE(RunUntil([&] {
    return adapter->GetInternalState() == bt_drivers::DeviceAdapterC::InternalState::Enabled &&
           !iface->GetGatts().GetProfile().GetRoot()->GetServices().empty();
  }));
  // The service handle from before the restart no longer resolves.
  EXPECT_EQ(nullptr, iface->GetGatts().GetProfile().GetService(db.service));
  db = Build(a);
  // The same address byte is used again; phone now holds the new phone's id.
  std::uint16_t const again = ConnectPhone(0x55, phone);
  ASSERT_TRUE(sim.PhoneRead(phone, db.valueAtt));
  // Count 1 proves no read event reached a before this one. With no offset given, the event has no
  // offset field, unlike the offset 5 read of the first test.
  EXPECT_EQ((Json{{"connHandle", again}, {"handle", db.value}}), NextEvent(a, "gattsCharValueRead", 1));
}

}  // namespace
}  // namespace qorv
