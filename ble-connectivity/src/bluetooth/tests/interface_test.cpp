// The interface following its device: ids, resets, reservation counts, and
// the real device adapter over the simulated stack.
#include "model_fixture.h"

#include <cstdlib>
#include <filesystem>

#include "bluetopia_sim/sim.h"
#include "bt_drivers/device_adapter.h"
#include "bt_drivers/error.h"
#include "storage/storage.h"

namespace qorv::bluetooth_test {
namespace {

using bt_drivers::error::DeviceError;

class InterfaceTest : public ModelTest {};

// `GenerateConnectionId` only proposes the next id and registers nothing, so two calls in a row
// agree.
TEST_F(InterfaceTest, ids_start_at_1_and_an_ended_id_waits_for_twice_the_slot_count_of_ends) {
  Make(1, 2);
  EXPECT_EQ(iface->GenerateConnectionId(), 1);
  EXPECT_EQ(iface->GenerateConnectionId(), 1);  // nothing registered in between
  std::vector<std::uint16_t> ids;
  // Each connection is closed before the next one opens, yet ids keep rising instead of reusing 1.
  for (int round = 0; round < 6; ++round) {
    auto c = Connect(Public("C0:00:00:00:00:01"));
    ids.push_back(c->GetId());
    c->Close(Connection::CloseReason::userRequested);
    ASSERT_TRUE(RunUntil([&] { return c->GetState() == Connection::State::closed; }));
  }
  EXPECT_EQ(ids, (std::vector<std::uint16_t>{1, 2, 3, 4, 5, 6}));
}

TEST_F(InterfaceTest, ids_wrap_past_65535_and_skip_the_recently_ended_ones) {
  Make(1, 1);  // the recent ids keep the last 2 x 1 ends
  // Each call opens one connection, closes it and waits, so it adds exactly one end to the recent
  // list.
  auto cycle = [&] {
    auto c = Connect(Public("C0:00:00:00:00:01"));
    auto const id = c->GetId();
    c->Close(Connection::CloseReason::userRequested);
    EXPECT_TRUE(RunUntil([&] { return c->GetState() == Connection::State::closed; }));
    return id;
  };
  // The next id is then 65535.
  Access::SetLastConnectionId(*iface, 65534);
  EXPECT_EQ(cycle(), 65535);
  EXPECT_EQ(cycle(), 1);  // 0 is still among the recent ids
  Access::SetLastConnectionId(*iface, 65534);
  EXPECT_EQ(cycle(), 0);  // 65535 ended one end ago; 0 has left the list
  Access::SetLastConnectionId(*iface, 65534);
  EXPECT_EQ(cycle(), 65535);  // two ends later 65535 is free again
}

// A failing reset is retried while the device stays disabled; a second `Reset` during retries
// starts nothing, and retrying stops once the device is enabled.
TEST_F(InterfaceTest, a_failing_reset_is_retried_until_the_device_comes_back) {
  Make(1, 1);
  device->SetState(Device::State::Disabled);
  device->resetResult = DeviceError::InternalFailure;
  StderrCapture log;
  iface->Reset();
  // Already resetting, so no second reset is issued.
  iface->Reset();
  EXPECT_EQ(device->Count("reset"), 1u);
  ASSERT_TRUE(RunUntil([&] { return device->Count("reset") == 3; }));
  auto const first = *device->When("reset");
  // The third attempt comes at least two retry periods of about 200 ms after the first, with 20 ms
  // of slack.
  EXPECT_GE(device->trace.back().at - first, 2 * 200ms - 20ms);
  device->SetState(Device::State::Enabled);
  // 500 ms with the device enabled brings no fourth attempt.
  Settle(500ms);
  EXPECT_EQ(device->Count("reset"), 3u);
  std::string const text = log.Text();
  EXPECT_NE(text.find("ERROR | BT iface [hci0]: Failed to reset [Device:8]: Internal failure"), std::string::npos)
      << text;
  // While rebooting a reset is not started.
  device->SetState(Device::State::Rebooting);
  iface->Reset();
  EXPECT_EQ(device->Count("reset"), 3u);
}

TEST_F(InterfaceTest, a_failed_address_read_keeps_the_address_and_warns) {
  Make(1, 1);
  ASSERT_TRUE(RunUntil([&] { return iface->GetAddress().IsSet(); }));  // enabled at construction
  auto const address = iface->GetAddress();
  device->addressResult = DeviceError::InternalFailure;
  StderrCapture log;
  // Cycling the device state makes the interface read the address again, and that read fails.
  device->SetState(Device::State::Disabled);
  device->SetState(Device::State::Enabled);
  Settle();
  EXPECT_EQ(iface->GetAddress(), address);
  EXPECT_NE(log.Text().find("WARN | BT iface [hci0]: Failed to set MAC address: Internal failure"),
            std::string::npos);
}

TEST_F(InterfaceTest, the_reservation_recount_adds_only_this_interfaces_entries) {
  // A directory per process keeps parallel runs apart.
  auto const dir = std::filesystem::temp_directory_path() / ("bluetooth_test." + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto storage = std::make_shared<Storage>(io, (dir / "s.json").string(), (dir / "s.json.bak").string(), "", "t");
  // Saving is off, so the storage file is never written.
  storage->EnableSave(false);
  using Stored = Storage::Users::User::BtIfaces::BtIface::Reservation;
  // Stores one reservation for `user` on `ifaceName`, creating the user and interface entries as
  // needed.
  auto add = [&](std::string const& user, std::string const& ifaceName, int type, Address const& target) {
    auto u = storage->GetUsers().Find(user);
    if (!u) u = storage->GetUsers().Add(user);
    auto i = u->GetBtIfaces().Find(ifaceName);
    if (!i) i = u->GetBtIfaces().Add(ifaceName);
    ASSERT_TRUE(i->Add(std::make_shared<Stored>(type, nlohmann::json::object(), target)));
  };
  // hci0 gets two connection reservations, one with a target and one without, plus one advertiser
  // reservation; hci1 gets one connection and two advertiser reservations.
  add("a", "hci0", Stored::kConnection, Public("C0:00:00:00:00:01"));
  add("a", "hci0", Stored::kConnection, Address());
  add("b", "hci0", Stored::kAdvertiser, Address());
  add("a", "hci1", Stored::kConnection, Public("C0:00:00:00:00:02"));
  add("b", "hci1", Stored::kAdvertiser, Address());
  add("c", "hci1", Stored::kAdvertiser, Address());

  // One scripted device is shared by both interfaces.
  device = std::make_shared<ScriptedDevice>(*io, FullCapabilities());
  Interface::Settings settings;
  settings.advCnt = settings.connCnt = 4;
  settings.capabilities = FullCapabilities();
  auto hci0 = std::make_shared<Interface>(io, storage, "hci0", settings, device);
  auto hci1 = std::make_shared<Interface>(io, storage, "hci1", settings, device);
  // Each interface counts only the entries stored under its own name; only entries with a set
  // target show up among the reserved addresses.
  EXPECT_EQ(hci0->GetReservedResourceCount(Type::connection), 2);
  EXPECT_EQ(hci0->GetReservedResourceCount(Type::advertiser), 1);
  EXPECT_EQ(hci0->GetReservedAddresses(Type::connection), std::set<Address>{Public("C0:00:00:00:00:01")});
  EXPECT_TRUE(hci0->GetReservedAddresses(Type::advertiser).empty());
  EXPECT_EQ(hci1->GetReservedResourceCount(Type::connection), 1);
  EXPECT_EQ(hci1->GetReservedResourceCount(Type::advertiser), 2);

  std::vector<Interface::Counts> reported;
  qorv::ScopedLink watch = hci0->NotifyOnFreeReservationCntChange([&](auto const& c) { reported.push_back(c); });
  hci0->UpdateReservationCounts();
  EXPECT_TRUE(reported.empty());  // nothing changed
  add("c", "hci0", Stored::kAdvertiser, Address());
  // A third user's advertiser on hci0 changes the count, so exactly one report comes, carrying the
  // new advertiser count, 2.
  hci0->UpdateReservationCounts();
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0].at(Type::advertiser), 2);
  // The interfaces go before the storage they hold, and the directory is removed last.
  hci0.reset();
  hci1.reset();
  storage.reset();
  std::filesystem::remove_all(dir);
}

// The real device adapter over the simulated host stack.
class InterfaceSimTest : public ModelTest {
 protected:
  // Each test starts on a fresh simulator with the bluetopia driver, an empty USB configuration,
  // one advertiser and two connections.
  void SetUp() override {
    sim.Reset();
    settings.driverName = "bluetopia";
    settings.driverCfg = {{"driverCfg", {{"usbCfg", nlohmann::json::object()}}}};
    settings.advCnt = 1;
    settings.connCnt = 2;
    settings.capabilities = FullCapabilities();
    // The follows test expects the interface to report the driver's own value of this capability.
    settings.capabilities.connDuplicateMac = true;
  }
  bluetopia_sim::Sim& sim = bluetopia_sim::Sim::Get();
  Interface::Settings settings;
};

TEST_F(InterfaceSimTest, follows_the_radio_address_and_capabilities) {
  // No storage is given.
  iface = std::make_shared<Interface>(io, nullptr, "hci0", settings);
  // The adapter restarts the radio first: no address until it is enabled.
  EXPECT_FALSE(iface->GetAddress().IsSet());
  ASSERT_TRUE(RunUntil([&] { return iface->GetState() == Device::State::Enabled && iface->GetAddress().IsSet(); }));
  std::optional<Address> read;
  // A fresh address read completes with the address the interface already holds.
  qorv::Link pending = iface->ReadAddress([&](Address const& a, std::error_code const&) { read = a; });
  ASSERT_TRUE(RunUntil([&] { return read.has_value(); }));
  EXPECT_EQ(*read, iface->GetAddress());
  auto const driverCaps = iface->GetDevice()->GetCapabilities();
  EXPECT_EQ(iface->GetCapabilities().connDuplicateMac, driverCaps.connDuplicateMac);
  EXPECT_EQ(iface->GetCapabilities().adv, driverCaps.adv);

  // With the driver's RSSI requests in, the device offers connections on
  // the controller's PHYs: a request is taken.
  EXPECT_TRUE(iface->GetCapabilities().conn);
  EXPECT_EQ(iface->GetCapabilities().conn, driverCaps.conn);
  EXPECT_FALSE(iface->GetCapabilities().connPhys.empty());
  user = std::make_unique<User>(iface, "a");
  std::error_code ec;
  // A connection request is accepted with no error.
  EXPECT_TRUE(user->Connect(Public("C0:00:00:00:00:01"), Phy::Le1M, {}, 0, std::nullopt, ec)) << ec.message();
  EXPECT_FALSE(ec);
}

TEST_F(InterfaceSimTest, an_unknown_driver_names_the_interface_and_the_driver) {
  settings.driverName = "nosuch";
  try {
    // Reaching the next line means the constructor did not throw.
    Interface failing(io, nullptr, "hci0", settings);
    FAIL() << "no exception";
  } catch (std::runtime_error const& e) {
    EXPECT_STREQ(e.what(), "Failed to create Bluetooth interface [hci0]: Can't create driver [nosuch]");
  }
}

}  // namespace
}  // namespace qorv::bluetooth_test
