// Connection, advertiser and per-link GATT server objects end to end: the
// real driver over the simulated stack, a virtual phone connecting through
// our advertising, its requests reaching the main loop and our answers,
// notifications and indications reaching the phone; every callback once,
// also across a phone leaving, a restart and a shutdown.
#include "bt_drivers/device_adapter.h"
#include "bt_drivers/device_adapter_adv.h"
#include "bt_drivers/device_adapter_conn.h"
#include "bt_drivers/device_adapter_conn_gatts.h"

#include "adapter_harness.h"
#include "bluetopia_sim/sim.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qorv::bt_drivers {
namespace {

using testing::MainLoop;
using error::AdvertiserError;
using error::ConnectionError;
using error::DeviceError;
using error::GattProtoError;
using error::GattsError;
using Bytes = std::vector<std::uint8_t>;
using Prop = gatt::Characteristic::Property;
using Perm = gatt::AttributePermission;
using ConnState = Device::Connection::State;
using AdvState = Device::Advertiser::State;
using PhoneEvent = bluetopia_sim::PhoneEvent;

const nlohmann::json kConfig = nlohmann::json::parse(R"({"driverCfg":{"usbCfg":{},
    "gattCfg":{"serverCfg":{"maxPreparedWrites":4,
    "genericAccessServiceCfg":{"deviceName":"Gateway-1","appearance":1344}}}}})");
const bluetopia_sim::Address kPhone{0xC0, 0x11, 0x22, 0x33, 0x44, 0x55};

// Every completion of a test by name: how often and with what.
struct Calls {
  std::map<std::string, std::vector<std::error_code>> got;
  MainLoop* loop = nullptr;
  std::function<void(std::error_code const&)> Of(std::string name) {
    return [this, name](std::error_code const& ec) {
      EXPECT_TRUE(loop->OnMain()) << name;
      got[name].push_back(ec);
    };
  }
  std::function<void(std::uint32_t, std::error_code const&)> Notify(std::string name) {
    return [this, name](std::uint32_t, std::error_code const& ec) { got[name].push_back(ec); };
  }
  bool Has(std::string const& name) const { return got.count(name) != 0; }
  std::error_code Once(std::string const& name) const {
    auto it = got.find(name);
    EXPECT_TRUE(it != got.end()) << name << " never called";
    if (it == got.end()) return make_error_code(GattsError::InternalFailure);
    EXPECT_EQ(it->second.size(), 1u) << name << " called more than once";
    return it->second.front();
  }
};

class ConnSimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim.Reset();
    bluetopia_sim::Controller controller;
    controller.le_features[1] |= 0x10 | 0x08;  // extended advertising, coded PHY
    controller.gatt_queue_depth = 3;
    sim.SetController(controller);
    calls.loop = &loop;
    adapter = std::make_shared<DeviceAdapterC>(loop.io, kConfig, BluetopiaBt_get(), "bluetopia", "hci0");
    // The adapter restarts the driver at construction; Enabled counts once
    // that restart has begun.
    bool restarted = adapter->GetInternalState() == DeviceAdapterC::InternalState::Rebooting;
    qorv::ScopedLink watch = adapter->NotifyOnInternalStateChange([&](DeviceAdapterC::InternalState s) {
      if (s == DeviceAdapterC::InternalState::Rebooting) restarted = true;
    });
    ASSERT_TRUE(loop.RunUntil([&] { return restarted; }));
    WaitEnabled();
    AddDatabase();
  }
  // One writable, readable, notifying characteristic with a descriptor.
  void AddDatabase() {
    service = Added([&](auto h) { return adapter->GetGatts().AddService(gatt::Uuid(std::string("AAAA")), true, h); });
    chr = Added([&](auto h) {
      return adapter->GetGatts().AddCharacteristic(gatt::Uuid(std::string("BBBB")),
                                                   {Prop::Read, Prop::Write, Prop::Notify, Prop::Indicate},
                                                   {Perm::Read, Perm::Write}, service, h);
    });
    desc = Added([&](auto h) {
      return adapter->GetGatts().AddDescriptor(gatt::Uuid(std::string("CCCC")), {Perm::Read, Perm::Write}, chr, h);
    });
    for (auto const& s : sim.GattServices()) {
      if (s.attributes[0].uuid == Bytes{0xAA, 0xAA}) {
        valueAtt = s.attributes[2].handle;
        descAtt = s.attributes[3].handle;
      }
    }
    ASSERT_NE(valueAtt, 0);
  }
  void TearDown() override {
    advertiser.reset();
    conn.reset();
    adapter.reset();
  }

  void WaitEnabled() {
    ASSERT_TRUE(loop.RunUntil([&] { return adapter->GetInternalState() == DeviceAdapterC::InternalState::Enabled; }));
  }
  std::uint32_t Added(std::function<qorv::Link(Device::Gatts::HandleHandler)> op) {
    std::optional<std::uint32_t> handle;
    auto link = op([&](std::uint32_t h, std::error_code const& ec) {
      EXPECT_FALSE(ec) << ec.message();
      handle = h;
    });
    EXPECT_TRUE(loop.RunUntil([&] { return handle.has_value(); }));
    return handle.value_or(0);
  }

  // A connection waiting on connectable advertising, then the phone.
  std::uint32_t OpenThroughAdvertising(std::uint16_t mtu = 185, bluetopia_sim::Address const& phoneAddress = kPhone) {
    if (!conn) conn = adapter->CreateConnection();
    if (!advertiser) advertiser = adapter->CreateAdvertiser({}, Device::Phy::Le1M, {37, 38, 39}, 0, 100);
    listen = conn->Listen(*advertiser, calls.Of("listen"));
    EXPECT_EQ(conn->GetState(), ConnState::Opening);
    EXPECT_EQ(advertiser->GetState(), AdvState::Starting);
    EXPECT_TRUE(loop.RunUntil([&] { return advertiser->GetState() == AdvState::Started; }));
    calls.got.erase("listen");
    const std::uint32_t phone = sim.PhoneConnect(phoneAddress, BTS_ADDRESS_RANDOM, mtu);
    EXPECT_NE(phone, 0u);
    EXPECT_TRUE(loop.RunUntil([&] { return conn->GetState() == ConnState::Opened; }));
    return phone;
  }
  // Runs the main loop until the phone holds `count` events and takes them.
  std::vector<PhoneEvent> Take(std::uint32_t phone, std::size_t count) {
    std::vector<PhoneEvent> out;
    loop.RunUntil([&] {
      for (auto& e : sim.PhoneEvents(phone)) out.push_back(e);
      return out.size() >= count;
    });
    return out;
  }

  bluetopia_sim::Sim& sim = bluetopia_sim::Sim::Get();
  MainLoop loop;
  Calls calls;
  std::shared_ptr<DeviceAdapterC> adapter;
  std::shared_ptr<Device::Connection> conn;
  std::shared_ptr<Device::Advertiser> advertiser;
  qorv::Link listen;
  std::uint32_t service = 0, chr = 0, desc = 0;
  std::uint16_t valueAtt = 0, descAtt = 0;
};

TEST_F(ConnSimTest, PhoneConnectsThroughAdvertisingAndTheAdvertiserLetsGo) {
  conn = adapter->CreateConnection();
  advertiser = adapter->CreateAdvertiser({}, Device::Phy::Le1M, {37, 38, 39}, 0, 100);
  std::vector<ConnState> connStates;
  std::vector<AdvState> advStates;
  std::vector<std::uint16_t> mtuAtOpen;
  qorv::ScopedLink a = conn->OnStateChanged([&](ConnState s) {
    connStates.push_back(s);
    if (s == ConnState::Opened) mtuAtOpen.push_back(conn->GetMtu());
  });
  qorv::ScopedLink b = advertiser->OnStateChanged([&](AdvState s) { advStates.push_back(s); });
  const std::uint32_t phone = OpenThroughAdvertising(185);
  ASSERT_TRUE(loop.RunUntil([&] { return advertiser->GetState() == AdvState::Stopped; }));

  EXPECT_EQ(connStates, (std::vector<ConnState>{ConnState::Opening, ConnState::Opened}));
  EXPECT_EQ(mtuAtOpen, (std::vector<std::uint16_t>{185}));
  EXPECT_EQ(advStates, (std::vector<AdvState>{AdvState::Starting, AdvState::Started, AdvState::Stopped}));
  EXPECT_TRUE(sim.PhoneScan().empty());
  // Unbound: the advertiser starts again on its own, and its stop no
  // longer touches the connection.
  std::optional<Device::Address> peer;
  auto q = conn->GetAddress([&](Device::Address const& addr, std::error_code const& ec) {
    EXPECT_FALSE(ec);
    peer = addr;
  });
  ASSERT_TRUE(loop.RunUntil([&] { return peer.has_value(); }));
  EXPECT_EQ(peer->GetMac().GetBytes()[5], 0x55);
  auto s1 = advertiser->Start(calls.Of("start"));
  ASSERT_TRUE(loop.RunUntil([&] { return calls.Has("start"); }));
  EXPECT_FALSE(calls.Once("start"));
  auto s2 = advertiser->Stop(calls.Of("stop"));
  ASSERT_TRUE(loop.RunUntil([&] { return calls.Has("stop"); }));
  EXPECT_FALSE(calls.Once("stop"));
  EXPECT_EQ(conn->GetState(), ConnState::Opened);

  // A connectable stop closes its connection: Stopping while it closes.
  sim.PhoneDisconnectLink(phone);
  ASSERT_TRUE(loop.RunUntil([&] { return conn->GetState() == ConnState::Closed; }));
  advStates.clear();
  listen = conn->Listen(*advertiser, calls.Of("listen2"));
  ASSERT_TRUE(loop.RunUntil([&] { return advertiser->GetState() == AdvState::Started; }));
  auto s3 = advertiser->Stop(calls.Of("stop2"));
  ASSERT_TRUE(loop.RunUntil([&] { return calls.Has("stop2") && advertiser->GetState() == AdvState::Stopped; }));
  EXPECT_FALSE(calls.Once("stop2")) << calls.Once("stop2").message() << calls.Once("stop2").category().name();
  EXPECT_EQ(conn->GetState(), ConnState::Closed);
  EXPECT_EQ(advStates, (std::vector<AdvState>{AdvState::Starting, AdvState::Started, AdvState::Stopping,
                                              AdvState::Stopped}));
}

// The link's PHY and parameters as the peer changes them reach the
// connection object on the main loop; what we may not change is refused
// with its reason.
TEST_F(ConnSimTest, PeerPhyAndParameterChangesReachTheConnection) {
  OpenThroughAdvertising();
  std::vector<Device::Phy> phys;
  std::vector<std::uint16_t> intervals;
  qorv::ScopedLink a = conn->OnPhyChanged([&](Device::Phy p) {
    EXPECT_TRUE(loop.OnMain());
    phys.push_back(p);
  });
  qorv::ScopedLink b = conn->OnParamsChanged(
      [&](std::uint16_t, std::uint16_t maxInterval, std::uint16_t, std::uint16_t) { intervals.push_back(maxInterval); });
  const std::uint16_t link = sim.Links().at(0).conn_handle;
  ASSERT_TRUE(sim.SetLinkPhy(link, BTS_LINK_PHY_CODED, BTS_LINK_PHY_CODED, true));
  ASSERT_TRUE(loop.RunUntil([&] { return !phys.empty(); }));
  EXPECT_EQ(phys, std::vector<Device::Phy>{Device::Phy::Coded});
  std::optional<Device::Phy> read;
  auto q = conn->GetPhy([&](Device::Phy p, std::error_code const& ec) {
    EXPECT_FALSE(ec) << ec.message();
    read = p;
  });
  ASSERT_TRUE(loop.RunUntil([&] { return read.has_value(); }));
  EXPECT_EQ(*read, Device::Phy::Coded);
  // Our controller has no 2M PHY; and as peripheral we never change it.
  auto s1 = conn->SetPhy(Device::Phy::Le2M, calls.Of("2m"));
  auto s2 = conn->SetPhy(Device::Phy::Le1M, calls.Of("1m"));
  ASSERT_TRUE(loop.RunUntil([&] { return calls.Has("2m") && calls.Has("1m"); }));
  EXPECT_EQ(calls.Once("2m"), make_error_code(DeviceError::UnsupportedPhy));
  EXPECT_EQ(calls.Once("1m"), make_error_code(ConnectionError::InternalFailure));

  ASSERT_TRUE(sim.PeerRequestParams(link, 6, 6, 0, 100));
  ASSERT_TRUE(loop.RunUntil([&] { return !intervals.empty(); }));
  EXPECT_EQ(intervals, std::vector<std::uint16_t>{6});
}

TEST_F(ConnSimTest, RequestsReachTheMainLoopAndAnswersReachThePhone) {
  const std::uint32_t phone = OpenThroughAdvertising();
  auto& gatts = conn->GetGatts();
  struct Write {
    std::uint32_t handle;
    Bytes value;
    std::uint32_t offset;
    bool responseNeeded;
  };
  std::vector<Write> writes;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> reads;
  qorv::ScopedLink w = gatts.OnCharacteristicValueWrite([&](std::uint32_t h, Bytes const& v, std::uint32_t o, bool r) {
    EXPECT_TRUE(loop.OnMain());
    writes.push_back({h, v, o, r});
  });
  qorv::ScopedLink r = gatts.OnCharacteristicValueRead([&](std::uint32_t h, std::uint32_t o) { reads.push_back({h, o}); });
  qorv::ScopedLink dr = gatts.OnDescriptorValueRead([&](std::uint32_t h, std::uint32_t o) { reads.push_back({h, o}); });

  struct Case {
    const char* name;
    bool read;
    bool descriptor;
    std::error_code status;
    std::error_code callback;
    PhoneEvent::Kind kind;  // what the phone receives
    std::uint8_t attError;
  };
  const std::vector<Case> cases{
      {"write success", false, false, {}, {}, PhoneEvent::Kind::WriteResponse, 0},
      {"write protocol error", false, false, GattProtoError::WriteNotPermitted, {}, PhoneEvent::Kind::ErrorResponse, 3},
      {"write wrong category", false, false, GattsError::UnknownHandle, GattsError::BadErrorCode,
       PhoneEvent::Kind::WriteResponse, 0},
      {"read error code", true, false, GattProtoError::AttributeNotFound, {}, PhoneEvent::Kind::ErrorResponse, 0x0A},
      {"read success", true, false, {}, {}, PhoneEvent::Kind::ReadResponse, 0},
      {"descriptor read", true, true, GattProtoError::ReadNotPermitted, {}, PhoneEvent::Kind::ErrorResponse, 2},
  };
  const Bytes bytes{0x01, 0x02, 0x03};
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    writes.clear();
    reads.clear();
    calls.got.clear();
    const std::uint32_t handle = c.descriptor ? desc : chr;
    if (c.read) {
      ASSERT_TRUE(sim.PhoneRead(phone, c.descriptor ? descAtt : valueAtt));
      ASSERT_TRUE(loop.RunUntil([&] { return !reads.empty(); }));
      EXPECT_EQ(reads[0], std::make_pair(handle, 0u));
      auto link = c.descriptor ? gatts.RespondOnDescriptorValueRead(handle, bytes, c.status, calls.Of("rsp"))
                               : gatts.RespondOnCharacteristicValueRead(handle, bytes, c.status, calls.Of("rsp"));
      ASSERT_TRUE(loop.RunUntil([&] { return calls.Has("rsp"); }));
    } else {
      ASSERT_TRUE(sim.PhoneWrite(phone, valueAtt, bytes, bluetopia_sim::Sim::WriteKind::Request));
      ASSERT_TRUE(loop.RunUntil([&] { return !writes.empty(); }));
      EXPECT_EQ(writes[0].handle, chr);
      EXPECT_EQ(writes[0].value, bytes);
      EXPECT_TRUE(writes[0].responseNeeded);
      auto link = gatts.RespondOnCharacteristicValueWrite(chr, c.status, calls.Of("rsp"));
      ASSERT_TRUE(loop.RunUntil([&] { return calls.Has("rsp"); }));
      if (c.callback) {
        // Refused before the driver: the request is still open, and a
        // proper answer still closes it.
        EXPECT_TRUE(sim.PhoneEvents(phone).empty());
        auto again = gatts.RespondOnCharacteristicValueWrite(chr, {}, calls.Of("rsp2"));
        ASSERT_TRUE(loop.RunUntil([&] { return calls.Has("rsp2"); }));
        EXPECT_FALSE(calls.Once("rsp2"));
      }
    }
    EXPECT_EQ(calls.Once("rsp"), c.callback);
    auto events = Take(phone, 1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, c.kind);
    EXPECT_EQ(events[0].error, c.attError);
    if (c.kind == PhoneEvent::Kind::ReadResponse) {
      EXPECT_EQ(events[0].value, bytes);
    }
  }
  // A write command was answered by the stack already: still raised, with no
  // response needed.
  writes.clear();
  ASSERT_TRUE(sim.PhoneWrite(phone, valueAtt, {}, bluetopia_sim::Sim::WriteKind::Command));
  ASSERT_TRUE(loop.RunUntil([&] { return !writes.empty(); }));
  EXPECT_TRUE(writes[0].value.empty());
  EXPECT_FALSE(writes[0].responseNeeded);
}

TEST_F(ConnSimTest, NotificationsAndIndicationsFromTheMainLoop) {
  // Notified the moment the link is Opened, from the state change itself.
  conn = adapter->CreateConnection();
  auto& gatts = conn->GetGatts();
  qorv::Link n;
  qorv::ScopedLink opened = conn->OnStateChanged([&](ConnState s) {
    if (s == ConnState::Opened) n = gatts.SendNotifyOnCharacteristicValueChange(chr, false, {0x09}, calls.Notify("notify"));
  });
  const std::uint32_t phone = OpenThroughAdvertising();
  ASSERT_TRUE(loop.RunUntil([&] { return calls.Has("notify"); }));
  EXPECT_FALSE(calls.Once("notify"));
  auto events = Take(phone, 1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, PhoneEvent::Kind::Notification);
  EXPECT_EQ(events[0].value, Bytes{0x09});

  auto i = gatts.SendNotifyOnCharacteristicValueChange(chr, true, {0x0A}, calls.Notify("indicate"));
  events = Take(phone, 1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, PhoneEvent::Kind::Indication);
  loop.Settle();
  EXPECT_FALSE(calls.Has("indicate")) << "completed before the phone confirmed";
  ASSERT_TRUE(sim.PhoneConfirm(phone));
  ASSERT_TRUE(loop.RunUntil([&] { return calls.Has("indicate"); }));
  EXPECT_FALSE(calls.Once("indicate"));
}

// The stack's queue holds three packets while the phone takes nothing: what
// it has no room for waits in the driver, unanswered, and reaches the phone
// in the order it was given once the phone has taken what is on the air.
TEST_F(ConnSimTest, WhatTheStackHasNoRoomForWaitsAndGoesInOrder) {
  const std::uint32_t phone = OpenThroughAdvertising();
  auto& gatts = conn->GetGatts();
  struct Case {
    const char* name;
    int first;         // notifications given at once
    bool roomUntold;   // then the phone takes what is on the air, the stack's room event held
    int then;          // notifications given after that
    bool indication;   // and an indication last
  };
  const std::vector<Case> cases{
      {"notifications behind a full queue", 5, false, 0, false},
      {"an indication behind a full queue", 3, false, 0, true},
      // The stack has room, but the driver has not heard so: the new one
      // still goes behind those that wait.
      {"a notification given before the stack's room is handled", 5, true, 1, false},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    calls.got.clear();
    std::vector<qorv::Link> links;
    int given = 0;
    auto name = [](int k) { return "n" + std::to_string(k); };
    auto give = [&](bool indicate) {
      links.push_back(gatts.SendNotifyOnCharacteristicValueChange(chr, indicate, {std::uint8_t(given)},
                                                                  calls.Notify(name(given))));
      ++given;
    };
    for (int k = 0; k < c.first; ++k) give(false);
    const int onAir = std::min(c.first, 3);
    ASSERT_TRUE(loop.RunUntil([&] {
      for (int k = 0; k < onAir; ++k)
        if (!calls.Has(name(k))) return false;
      return true;
    }));
    if (c.indication) give(true);
    loop.Settle();
    for (int k = onAir; k < given; ++k) EXPECT_FALSE(calls.Has(name(k))) << "answered while the stack had no room: " << k;
    EXPECT_EQ(sim.PhoneQueuedNotifications(phone), std::size_t(onAir));
    std::vector<PhoneEvent> events;
    if (c.roomUntold) {
      sim.HoldQueueRoom(true);
      events = Take(phone, std::size_t(onAir));
      for (int k = 0; k < c.then; ++k) give(false);
      // What was given has reached the driver once the link's next
      // operation, queued behind it on the worker, is answered.
      bool rssi = false;
      auto read = conn->GetRssi([&](std::int8_t, std::error_code const&) { rssi = true; });
      ASSERT_TRUE(loop.RunUntil([&] { return rssi; }));
      for (int k = onAir; k < given; ++k) EXPECT_FALSE(calls.Has(name(k))) << "sent ahead of those waiting: " << k;
      sim.HoldQueueRoom(false);
    }
    for (auto& e : Take(phone, std::size_t(given) - events.size())) events.push_back(e);
    ASSERT_EQ(events.size(), std::size_t(given));
    for (int k = 0; k < given; ++k) {
      const bool indication = c.indication && k == given - 1;
      EXPECT_EQ(events[std::size_t(k)].kind, indication ? PhoneEvent::Kind::Indication : PhoneEvent::Kind::Notification)
          << k;
      EXPECT_EQ(events[std::size_t(k)].value, Bytes{std::uint8_t(k)}) << k;
    }
    if (c.indication) {
      loop.Settle();
      EXPECT_FALSE(calls.Has(name(given - 1))) << "completed before the phone confirmed";
      ASSERT_TRUE(sim.PhoneConfirm(phone));
    }
    ASSERT_TRUE(loop.RunUntil([&] { return calls.Has(name(given - 1)); }));
    loop.Settle();
    for (int k = 0; k < given; ++k) EXPECT_FALSE(calls.Once(name(k))) << k;
    EXPECT_TRUE(sim.PhoneEvents(phone).empty()) << "a notification sent twice";
  }
}

TEST_F(ConnSimTest, APacedPhoneGetsEveryNotificationOnceAndInOrder) {
  conn = adapter->CreateConnection();
  auto& gatts = conn->GetGatts();
  const std::uint32_t phone = OpenThroughAdvertising();
  // One notification off the air per 2 ms connection interval; the link
  // holds three.
  ASSERT_TRUE(sim.PacePhone(phone, 2000, 1));
  constexpr int kCount = 40;
  std::vector<qorv::Link> links;
  for (int k = 0; k < kCount; ++k) {
    links.push_back(gatts.SendNotifyOnCharacteristicValueChange(chr, false, {std::uint8_t(k)},
                                                                calls.Notify("p" + std::to_string(k))));
  }
  std::vector<PhoneEvent> events = Take(phone, kCount);
  ASSERT_EQ(events.size(), std::size_t(kCount));
  for (int k = 0; k < kCount; ++k) EXPECT_EQ(events[std::size_t(k)].value, Bytes{std::uint8_t(k)}) << k;
  ASSERT_TRUE(loop.RunUntil([&] { return calls.Has("p" + std::to_string(kCount - 1)); }));
  for (int k = 0; k < kCount; ++k) EXPECT_FALSE(calls.Once("p" + std::to_string(k))) << k;
  loop.Settle();
  EXPECT_TRUE(sim.PhoneEvents(phone).empty()) << "a notification sent twice";
  ASSERT_TRUE(sim.PacePhone(phone, 0, 0));
}

// What every pending operation sees when its link goes away, in four ways.
TEST_F(ConnSimTest, PendingWorkCompletesOnceWhenTheLinkGoes) {
  struct Case {
    const char* name;
    std::function<void(std::uint32_t phone)> end;
    std::error_code indication;  // the pending indication's callback
    bool reopen = true;           // the same phone comes back afterwards
  };
  const std::vector<Case> cases{
      {"phone disconnects", [this](std::uint32_t phone) { sim.PhoneDisconnectLink(phone); },
       ConnectionError::InappropriateState},
      {"adapter restarts", [this](std::uint32_t) { auto l = adapter->Reset([](std::error_code const&) {}); },
       DeviceError::InappropriateState},
      {"connection shut down", [this](std::uint32_t) { conn.reset(); },
       ConnectionError::InappropriateState},
      // The model still holds the objects; the adapter goes with its driver.
      {"adapter shut down", [this](std::uint32_t) { adapter.reset(); }, DeviceError::InappropriateState, false},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    calls.got.clear();
    const std::uint32_t phone = OpenThroughAdvertising();
    auto* gatts = &conn->GetGatts();
    bool readSeen = false;
    qorv::ScopedLink r = gatts->OnCharacteristicValueRead([&](std::uint32_t, std::uint32_t) { readSeen = true; });
    ASSERT_TRUE(sim.PhoneRead(phone, valueAtt));
    ASSERT_TRUE(loop.RunUntil([&] { return readSeen; }));
    auto i = gatts->SendNotifyOnCharacteristicValueChange(chr, true, {1}, calls.Notify("indicate"));
    ASSERT_EQ(Take(phone, 1).size(), 1u);
    // Queued behind the unconfirmed one in the driver.
    auto i2 = gatts->SendNotifyOnCharacteristicValueChange(chr, true, {2}, calls.Notify("indicate2"));
    // Three notifications fill the link's queue; the fourth waits in the
    // driver for room that never comes.
    std::vector<qorv::Link> notes;
    for (int k = 0; k < 4; ++k) {
      notes.push_back(gatts->SendNotifyOnCharacteristicValueChange(chr, false, {std::uint8_t(k)},
                                                                   calls.Notify("n" + std::to_string(k))));
    }
    ASSERT_TRUE(loop.RunUntil([&] { return calls.Has("n0") && calls.Has("n1") && calls.Has("n2"); }));
    loop.Settle();
    EXPECT_FALSE(calls.Has("n3"));
    // The read may still reach the link before it goes (a measurement), or
    // meet its end (an error without one).
    auto rssi = conn->GetRssi([&](std::int8_t v, std::error_code const& ec) {
      EXPECT_EQ(v, ec ? -127 : -60) << ec.message();
      calls.got["rssi"].push_back(ec);
    });
    // Both answers queued on the worker with the link about to go.
    auto rsp = gatts->RespondOnCharacteristicValueRead(chr, {7}, {}, calls.Of("rsp"));
    c.end(phone);
    ASSERT_TRUE(loop.RunUntil([&] {
      return calls.Has("indicate") && calls.Has("indicate2") && calls.Has("rsp") && calls.Has("rssi") &&
             calls.Has("n3") && (!conn || conn->GetState() == ConnState::Closed);
    }));
    loop.Settle();
    EXPECT_EQ(calls.Once("indicate"), c.indication);
    EXPECT_EQ(calls.Once("indicate2"), c.indication);
    for (int k = 0; k < 3; ++k) EXPECT_FALSE(calls.Once("n" + std::to_string(k)));
    EXPECT_EQ(calls.Once("n3"), c.indication);
    calls.Once("rsp");
    calls.Once("rssi");
    if (!c.reopen) {
      EXPECT_EQ(conn->GetState(), ConnState::Closed);
      continue;
    }
    if (c.name == std::string("adapter restarts")) {
      // The restarted stack starts from an empty database.
      WaitEnabled();
      if (!adapter->GetGatts().GetProfile().GetCharacteristic(chr)) AddDatabase();
    }
    ASSERT_TRUE(loop.RunUntil([&] { return advertiser->GetState() == AdvState::Stopped; }));

    // The same phone comes straight back: the reopened link starts clean,
    // nothing stale is answered again and its own indication, sent at once,
    // completes when the phone confirms.
    calls.got.clear();
    const std::uint32_t again = OpenThroughAdvertising();
    auto i3 = conn->GetGatts().SendNotifyOnCharacteristicValueChange(chr, true, {3}, calls.Notify("indicate3"));
    ASSERT_EQ(Take(again, 1).size(), 1u);
    ASSERT_TRUE(sim.PhoneConfirm(again));
    ASSERT_TRUE(loop.RunUntil([&] { return calls.Has("indicate3"); }));
    loop.Settle();
    EXPECT_FALSE(calls.Once("indicate3"));
    EXPECT_EQ(calls.got.size(), 1u);
    sim.PhoneDisconnectLink(again);
    ASSERT_TRUE(loop.RunUntil([&] { return conn->GetState() == ConnState::Closed; }));
  }
}

TEST_F(ConnSimTest, ClosingNeverShowsOpenedAgainWhenASecondCloseIsRefused) {
  OpenThroughAdvertising();
  std::vector<ConnState> states;
  qorv::ScopedLink s = conn->OnStateChanged([&](ConnState st) { states.push_back(st); });
  auto c1 = conn->Close(calls.Of("close1"));
  auto c2 = conn->Close(calls.Of("close2"));
  ASSERT_TRUE(loop.RunUntil([&] { return calls.Has("close1") && calls.Has("close2") &&
                                         conn->GetState() == ConnState::Closed; }));
  EXPECT_FALSE(calls.Once("close1"));
  EXPECT_FALSE(calls.Once("close2"));
  EXPECT_EQ(states, (std::vector<ConnState>{ConnState::Closing, ConnState::Closed}));
  // Closed: success at once, no driver call.
  auto c3 = conn->Close(calls.Of("close3"));
  ASSERT_TRUE(loop.RunUntil([&] { return calls.Has("close3"); }));
  EXPECT_FALSE(calls.Once("close3"));
}

TEST_F(ConnSimTest, RefusalsBeforeTheDriver) {
  conn = adapter->CreateConnection();
  advertiser = adapter->CreateAdvertiser({}, Device::Phy::Coded, {39}, 0, 100);
  struct Case {
    const char* name;
    std::function<qorv::Link(std::function<void(std::error_code const&)>)> op;
    std::error_code expected;
  };
  auto other = adapter->CreateConnection();
  const std::vector<Case> cases{
      {"rssi while closed",
       [&](auto h) { return conn->GetRssi([h](std::int8_t, std::error_code const& ec) { h(ec); }); },
       ConnectionError::InappropriateState},
      {"phy while closed", [&](auto h) { return conn->SetPhy(Device::Phy::Le2M, h); }, ConnectionError::InappropriateState},
      {"stop while stopped", [&](auto h) { return advertiser->Stop(h); }, {}},
      {"data while stopped", [&](auto h) { return advertiser->SetData({0x02, 0x01, 0x06}, h); }, {}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    calls.got.clear();
    auto link = c.op(calls.Of("op"));
    EXPECT_FALSE(calls.Has("op")) << "completed inside the call";
    ASSERT_TRUE(loop.RunUntil([&] { return calls.Has("op"); }));
    EXPECT_EQ(calls.Once("op"), c.expected);
  }
  EXPECT_THROW(conn->SetLatency(true, [](std::error_code const&) {}), std::logic_error);
  // After shutdown everything is "can't find device".
  calls.got.clear();
  auto l1 = conn->Close(calls.Of("close"));
  auto* own = dynamic_cast<DeviceAdapterC::Connection*>(conn.get());
  ASSERT_NE(own, nullptr);
  own->Shutdown();
  auto l2 = conn->Close(calls.Of("close after"));
  auto l3 = conn->GetGatts().RespondOnCharacteristicValueWrite(chr, {}, calls.Of("rsp after"));
  ASSERT_TRUE(loop.RunUntil([&] { return calls.Has("close after") && calls.Has("rsp after"); }));
  EXPECT_EQ(calls.Once("close after"), make_error_code(DeviceError::CantFindDevice));
  EXPECT_EQ(calls.Once("rsp after"), make_error_code(DeviceError::CantFindDevice));
}

TEST_F(ConnSimTest, AdvertiserParameterErrors) {
  struct Case {
    Device::Address address;
    Device::Phy phy;
    std::set<std::uint8_t> channels;
    std::string text;
  };
  const std::vector<Case> cases{
      {{}, Device::Phy::Le2M, {37}, "Got unsupported advertising phy [3]"},
      {{}, Device::Phy::Unknown, {37}, "Got unsupported advertising phy [0]"},
      {{}, static_cast<Device::Phy>(9), {37}, "Got unknown advertising phy [9]"},
      {{}, Device::Phy::Le1M, {36, 37}, "Got unknown advertising channel [36]"},
      {Device::Address(Device::AddrType::Random, MacAddress(MacAddress::Bytes{})), Device::Phy::Le1M, {37},
       "Adv: : Invalid address"},
  };
  for (auto const& c : cases) {
    try {
      adapter->CreateAdvertiser(c.address, c.phy, c.channels, 0, 100);
      ADD_FAILURE() << c.text << ": not thrown";
    } catch (std::runtime_error const& e) {
      EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
    }
  }
  EXPECT_EQ(ToChannelMask({37, 38, 39}), 7u);
  EXPECT_EQ(ToChannelMask({39}), 4u);
  EXPECT_EQ(ToChannelMask({}), 0u);
}

}  // namespace
}  // namespace qorv::bt_drivers
