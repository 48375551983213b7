// A user's reservations over the real storage: identifiers, the checks and
// their order, recreate, what is stored and what a returning user finds,
// and that each interface keeps to its own stored entry.
#include <cstddef>
#include <asio.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "bluetooth/connection.h"
#include "bluetooth/interface.h"
#include "bluetooth/reservations.h"
#include "bluetooth/user.h"
#include "scripted_device.h"
#include "storage/storage.h"
#include "storage/tests/temp_dir.h"

namespace qorv::bluetooth_test {
namespace {

using Interface = Bluetooth::Interface;
using User = Interface::User;
using Reservations = User::Reservations;
using Type = Interface::Resource::Type;
using Address = Interface::Address;
using StoredIface = Storage::Users::User::BtIfaces::BtIface;
using E = BluetoothError;
using Connection = Interface::Connection;
using Phy = Interface::Phy;

// Builds a public-type address from a MAC string; Random below does the same with the random type.
Address Public(std::string const& mac) { return Address(Device::AddrType::Public, MacAddress(mac)); }
Address Random(std::string const& mac) { return Address(Device::AddrType::Random, MacAddress(mac)); }

// A reservation of the given type; by default it has no target (Address()) and a null context.
Reservations::Reservation Wanted(Type type, Address const& target = Address(),
                                 nlohmann::json context = nullptr) {
  return Reservations::Reservation(type, target, std::move(context));
}

// Two interfaces, hci0 and hci1, each with its own scripted device, built on one Storage and one
// io_context.
class ReservationsTest : public ::testing::Test {
 protected:
  ReservationsTest() { Open(); }
  // Users go before the interfaces they were made from, and both go before the storage the
  // interfaces were given.
  ~ReservationsTest() override {
    users.clear();
    ifaces.clear();
    storage.reset();
  }

  // "conn-cnt" 3 and "adv-cnt" 2 with one shared slot each: two connection
  // reservations and one advertiser reservation fit on each interface.
  void Open() {
    // Storage file and backup live in the temp dir. Saving is disabled here; Restart calls Save
    // directly before reopening.
    storage = std::make_shared<Storage>(io, dir.File("storage.json"), dir.File("storage.json.bak"), "", "1.test");
    storage->EnableSave(false);
    for (std::string name : {"hci0", "hci1"}) {
      Device::Capabilities caps;
      caps.addrTypes = {Device::AddrType::Public, Device::AddrType::Random};
      caps.conn = true;
      caps.connPhys = {Device::Phy::Le1M};
      // Each device supports public and random addresses and connections on Le1M only.
      auto device = std::make_shared<ScriptedDevice>(*io, caps);
      devices.push_back(device);
      Interface::Settings settings;
      settings.driverName = "scripted";
      settings.advCnt = 2;
      settings.connCnt = 3;
      settings.capabilities = caps;
      // The device is enabled before the interface is built on it.
      device->SetState(Device::State::Enabled);
      ifaces.push_back(std::make_shared<Interface>(io, storage, name, settings, device));
      ifaces.back()->SetTiming({std::chrono::milliseconds(200), std::chrono::milliseconds(20)});
    }
  }
  // The daemon stops (its storage written) and starts again.
  void Restart() {
    users.clear();
    ifaces.clear();
    devices.clear();
    storage->Save();
    storage.reset();
    Open();
  }
  // iface indexes ifaces with at(), so a bad index throws.
  User& MakeUser(std::string const& id, std::size_t iface = 0) {
    users.push_back(std::make_unique<User>(ifaces.at(iface), id));
    return *users.back();
  }
  Reservations& Of(User& user) { return *user.GetReservations(); }
  // Null when the user has no stored record or no entry for that interface.
  std::shared_ptr<StoredIface> StoredEntry(std::string const& user, std::string const& iface) {
    auto stored = storage->GetUsers().Find(user);
    return stored ? stored->GetBtIfaces().Find(iface) : nullptr;
  }

  std::shared_ptr<asio::io_context> io = std::make_shared<asio::io_context>();
  testing::TempDir dir;
  std::shared_ptr<Storage> storage;
  std::vector<std::shared_ptr<ScriptedDevice>> devices;
  std::vector<std::shared_ptr<Interface>> ifaces;
  std::vector<std::unique_ptr<User>> users;
};

// Identifiers are per user and count up. Removed ones are not reused (3 follows the removed 2).
// Recreate gives a new one (4) and drops the old. GetAll lists ids in ascending order.
TEST_F(ReservationsTest, identifiers_count_up_and_recreate_gives_a_new_one) {
  auto& a = MakeUser("a");
  std::error_code ec;
  EXPECT_EQ(1, Of(a).Create(Wanted(Type::connection), ec)->first);
  EXPECT_EQ(2, Of(a).Create(Wanted(Type::advertiser), ec)->first);
  EXPECT_TRUE(Of(a).Remove(2));
  EXPECT_FALSE(Of(a).Remove(2));
  EXPECT_EQ(3, Of(a).Create(Wanted(Type::advertiser), ec)->first);

  auto const recreated = Of(a).Recreate(1, Wanted(Type::connection, Public("c0ffee000001")), ec);
  ASSERT_TRUE(recreated) << ec.message();
  EXPECT_EQ(4, recreated->first);
  EXPECT_EQ(nullptr, Of(a).Find(1));
  EXPECT_EQ(Public("c0ffee000001"), Of(a).Find(4)->GetAddress());
  EXPECT_EQ((std::vector<std::uint16_t>{3, 4}), [&] {
    std::vector<std::uint16_t> ids;
    for (auto const& [id, r] : Of(a).GetAll()) ids.push_back(id);
    return ids;
  }());
  // Another user starts its own numbering.
  EXPECT_EQ(1, Of(MakeUser("b")).Create(Wanted(Type::connection), ec)->first);
  EXPECT_FALSE(ec);
  // Free: 3 - (1 shared + 2 reserved) connections, 2 - (1 + 1) advertisers.
  EXPECT_EQ(2, ifaces[0]->GetReservedResourceCount(Type::connection));
  EXPECT_EQ(1, ifaces[0]->GetReservedResourceCount(Type::advertiser));
}

TEST_F(ReservationsTest, checks_refuse_in_order_and_change_nothing) {
  struct Step {
    char const* user;
    Type type;
    Address target;
    std::error_code expected;
  };
  // Each row runs on the state the rows above it left.
  std::vector<Step> const steps = {
      {"a", Type::connection, Public("000000000000"), E::invalidAddress},
      {"a", Type::connection, Random("4a0000000001"), E::unsupportedAddress},
      {"a", Type::connection, Public("c0ffee000001"), {}},
      {"b", Type::connection, Public("c0ffee000001"), E::unexpectedResourceTarget},
      {"b", Type::advertiser, Public("c0ffee000001"), {}},
      {"b", Type::connection, Address(), {}},
      // Room for two connections only; the room check comes first.
      {"a", Type::connection, Public("000000000000"), E::noFreeResource},
      {"b", Type::advertiser, Address(), E::noFreeResource},
  };
  auto& a = MakeUser("a");
  auto& b = MakeUser("b");
  // Each row checks the error, that a value comes back only without an error, and that the set
  // grows by one only on success.
  for (auto const& step : steps) {
    SCOPED_TRACE(std::string(step.user) + " " + step.target.ToString());
    auto& set = Of(std::string(step.user) == "a" ? a : b);
    auto const before = set.GetAll().size();
    std::error_code ec;
    // Row 4 is refused because a already reserves that target. Row 7 has an invalid address but
    // reports noFreeResource, since rows 3 and 6 used the room for two connections.
    auto const result = set.Create(Wanted(step.type, step.target), ec);
    EXPECT_EQ(step.expected, ec);
    EXPECT_EQ(!step.expected, result.has_value());
    EXPECT_EQ(before + (step.expected ? 0 : 1), set.GetAll().size());
  }
  // Only targeted connection reservations appear. Row 6 had no target, and row 5's shared target
  // is an advertiser.
  EXPECT_EQ(std::set<Address>{Public("c0ffee000001")}, ifaces[0]->GetReservedAddresses(Type::connection));
}

// Setup leaves a with 1 (targeted connection), 2 (connection) and 3 (advertiser). Row 3 wants a
// connection slot, and both are reserved. Row 1 changes only the context, passes, and moves its
// target to new id 4. Row 2 then asks for that target, now held by 4.
TEST_F(ReservationsTest, recreate_checks_only_what_changes_and_keeps_the_old_one_on_refusal) {
  auto& a = MakeUser("a");
  std::error_code ec;
  Of(a).Create(Wanted(Type::connection, Public("c0ffee000001")), ec);
  Of(a).Create(Wanted(Type::connection), ec);
  Of(a).Create(Wanted(Type::advertiser), ec);
  ASSERT_FALSE(ec);

  struct Row {
    std::uint16_t id;
    Reservations::Reservation wanted;
    std::error_code expected;
  };
  std::vector<Row> const rows = {
      {70, Wanted(Type::connection), E::unknownReservationId},
      // Every connection slot is reserved: another type has no room...
      {3, Wanted(Type::connection), E::noFreeResource},
      // ...while the same type and target passes without any count check.
      {1, Wanted(Type::connection, Public("c0ffee000001"), {{"k", 1}}), {}},
      {2, Wanted(Type::connection, Public("c0ffee000001")), E::unexpectedResourceTarget},
  };
  for (auto const& row : rows) {
    SCOPED_TRACE(row.id);
    auto const before = Of(a).GetAll().size();
    auto const result = Of(a).Recreate(row.id, row.wanted, ec);
    EXPECT_EQ(row.expected, ec);
    // The count is unchanged on success too: the old reservation goes and a new one comes.
    EXPECT_EQ(before, Of(a).GetAll().size());
    // A refusal leaves the old reservation in place; 70 never existed.
    if (row.expected && row.id != 70) {
      EXPECT_NE(nullptr, Of(a).Find(row.id));
    }
    if (!row.expected) {
      EXPECT_EQ(nullptr, Of(a).Find(row.id));
      EXPECT_TRUE(result.has_value());
    }
  }
}

// Alongside reservation 1, 65534 records are added straight to the stored entry, so Recreate finds
// no identifier. It fails with internalFailure, and the old reservation, its stored record and the
// reserved count all stay.
TEST_F(ReservationsTest, recreate_without_a_free_identifier_keeps_the_reservation) {
  auto& a = MakeUser("app");
  std::error_code ec;
  ASSERT_EQ(1, Of(a).Create(Wanted(Type::connection), ec)->first);
  // Records of a type this program does not know fill every other number.
  auto const entry = StoredEntry("app", "hci0");
  for (int i = 0; i < 65534; ++i) {
    ASSERT_TRUE(entry->Add(std::make_shared<StoredIface::Reservation>(0, nullptr, Address())));
  }
  EXPECT_FALSE(Of(a).Recreate(1, Wanted(Type::connection), ec));
  EXPECT_EQ(std::error_code(E::internalFailure), ec);
  EXPECT_NE(nullptr, Of(a).Find(1));
  EXPECT_EQ(1u, entry->GetReservations().count(1));
  EXPECT_EQ(1u, Of(a).GetAll().size());
  // The added records are not counted as connection reservations.
  EXPECT_EQ(1, ifaces[0]->GetReservedResourceCount(Type::connection));
}

TEST_F(ReservationsTest, a_returning_user_finds_its_reservations_after_a_restart) {
  std::error_code ec;
  {
    // The User stays in users after this scope; Restart is what ends it.
    auto& a = MakeUser("app");
    Of(a).Create(Wanted(Type::connection, Public("c0ffee000001"), {{"note", "door"}}), ec);
    Of(a).Create(Wanted(Type::advertiser), ec);
    ASSERT_FALSE(ec);
  }
  Restart();
  auto& a = MakeUser("app");
  auto const& all = Of(a).GetAll();
  ASSERT_EQ(2u, all.size());
  // Reloaded reservations keep their ids, types, targets and contexts.
  EXPECT_EQ(Type::connection, all.at(1)->GetType());
  EXPECT_EQ(Public("c0ffee000001"), all.at(1)->GetAddress());
  EXPECT_EQ((nlohmann::json{{"note", "door"}}), all.at(1)->GetContext());
  EXPECT_EQ(Type::advertiser, all.at(2)->GetType());
  EXPECT_TRUE(all.at(2)->GetContext().is_null());
  EXPECT_EQ(1, ifaces[0]->GetReservedResourceCount(Type::connection));
  EXPECT_EQ(1, ifaces[0]->GetReservedResourceCount(Type::advertiser));
  // The next identifier follows the loaded ones.
  EXPECT_EQ(3, Of(a).Create(Wanted(Type::connection), ec)->first);
}

// onHci1 is users[0] and onHci0 is users[1]. The same user id keeps a separate entry and numbering
// per interface. Erasing onHci0 drops its emptied hci0 entry but keeps hci1's. Once hci1's
// reservations are removed and every user is gone, the stored user record is gone too.
TEST_F(ReservationsTest, leaving_one_interface_keeps_the_users_reservations_on_the_other) {
  std::error_code ec;
  auto& onHci1 = MakeUser("app", 1);
  Of(onHci1).Create(Wanted(Type::connection), ec);
  Of(onHci1).Create(Wanted(Type::connection), ec);
  ASSERT_FALSE(ec);
  // hci1's reservations take none of hci0's slots.
  EXPECT_EQ(0, ifaces[0]->GetReservedResourceCount(Type::connection));
  auto& onHci0 = MakeUser("app", 0);
  EXPECT_EQ(1, Of(onHci0).Create(Wanted(Type::connection), ec)->first);
  EXPECT_TRUE(Of(onHci0).Remove(1));

  users.erase(users.begin() + 1);  // app leaves hci0, its entry there empty
  EXPECT_EQ(nullptr, StoredEntry("app", "hci0"));
  ASSERT_NE(nullptr, StoredEntry("app", "hci1"));
  EXPECT_EQ(2u, StoredEntry("app", "hci1")->GetReservations().size());

  Of(onHci1).Remove(1);
  Of(onHci1).Remove(2);
  users.clear();
  EXPECT_EQ(nullptr, storage->GetUsers().Find("app"));
}

// seen records the connection count of each notification, or 0 if the type is absent. Create gives
// 1. Recreate of 1 makes id 2 with equal counts, so there is no notification. Remove(2) gives 0.
TEST_F(ReservationsTest, reserved_count_signal_follows_every_change) {
  std::vector<std::uint16_t> seen;
  auto link = ifaces[0]->NotifyOnFreeReservationCntChange(
      [&](Interface::Counts const& counts) { seen.push_back(counts.count(Type::connection) ? counts.at(Type::connection) : 0); });
  auto& a = MakeUser("a");
  std::error_code ec;
  Of(a).Create(Wanted(Type::connection), ec);
  Of(a).Recreate(1, Wanted(Type::connection), ec);  // same counts: no signal
  Of(a).Remove(2);
  EXPECT_EQ((std::vector<std::uint16_t>{1, 0}), seen);
  link.Unlink();
}

// Three unreserved connections are opened and their protection is disabled. A reserved connect to
// a fourth address then opens, and exactly one of the three closes with resourceRotation as the
// reason.
TEST_F(ReservationsTest, a_reserved_request_displaces_an_unprotected_unreserved_connection) {
  auto& a = MakeUser("a");
  std::vector<std::shared_ptr<Connection>> held;
  std::error_code ec;
  for (char const* mac : {"c0ffee000001", "c0ffee000002", "c0ffee000003"}) {
    held.push_back(a.Connect(Public(mac), Phy::Le1M, {}, 0, std::nullopt, ec));
    ASSERT_TRUE(held.back()) << ec.message();
  }
  auto const deadline = Clock::now() + std::chrono::seconds(10);
  // Runs at most one handler per 5 ms wait until done holds or the 10-second deadline, which both
  // waits share, passes.
  auto runUntil = [&](std::function<bool()> const& done) {
    while (!done() && Clock::now() < deadline) io->run_one_for(std::chrono::milliseconds(5));
    return done();
  };
  ASSERT_TRUE(runUntil([&] {
    for (auto const& c : held) {
      if (c->GetState() != Connection::State::opened) return false;
    }
    return true;
  }));
  for (auto const& c : held) c->DisableProtection();

  auto reservation = Of(a).Create(Wanted(Type::connection), ec);
  ASSERT_TRUE(reservation) << ec.message();
  auto const id = reservation->first;
  auto const reserved = a.Connect(Public("c0ffee000004"), Phy::Le1M, reservation->second, 0, std::nullopt, ec);
  ASSERT_TRUE(reserved) << ec.message();
  EXPECT_TRUE(reserved->HasReservation());
  ASSERT_TRUE(runUntil([&] { return reserved->GetState() == Connection::State::opened; }));
  int rotated = 0;
  for (auto const& c : held) {
    rotated += c->GetState() == Connection::State::closed &&
               c->GetCloseReason() == Connection::CloseReason::resourceRotation;
  }
  EXPECT_EQ(1, rotated);
  // Removing the reservation takes it from its holder at once.
  reservation.reset();
  EXPECT_TRUE(Of(a).Remove(id));
  EXPECT_FALSE(reserved->HasReservation());
}

}  // namespace
}  // namespace qorv::bluetooth_test
