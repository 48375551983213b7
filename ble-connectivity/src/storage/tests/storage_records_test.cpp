// The record tree: what a stored file loads as, what it is written back as,
// and how identifiers are chosen.

// A standard header first: asio picks its allocator from what the standard
// library has announced so far, and every unit must pick the same one.
#include <cstddef>

#include <asio.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <ctime>
#include <memory>
#include <string>

#include "storage/storage.h"
#include "temp_dir.h"

namespace qorv {
namespace {

using nlohmann::json;
using BtIface = Storage::Users::User::BtIfaces::BtIface;
using Reservation = BtIface::Reservation;
using Address = bt_drivers::DeviceTypes::Address;
using AddrType = bt_drivers::DeviceTypes::AddrType;

// Every storage here is built with this stamp, and packing writes it rather than the stamp read
// from the file.
constexpr char kStamp[] = "1.1.1.test";

// Each test gets its own temporary directory. io_ is never run here, so nothing queued on it runs
// during a test.
class StorageRecords : public ::testing::Test {
 protected:
  // Writes the content before constructing, so the new storage loads it from path_.
  std::unique_ptr<Storage> Open(std::string const& content) {
    testing::WriteFile(path_, content);
    return std::make_unique<Storage>(io_, path_, bak_, "", kStamp);
  }

  // The data as the file gets it: "birth" included, 0 before the first write.
  static json Packed(Storage const& storage) { return storage.GetData().ToJson(); }

  // Finds or creates the user, then the interface under it, so repeated calls give the same entry.
  std::shared_ptr<BtIface> Entry(Storage& storage, std::string const& user, std::string const& iface) {
    auto u = storage.GetUsers().Find(user);
    if (!u) u = storage.GetUsers().Add(user);
    auto e = u->GetBtIfaces().Find(iface);
    if (!e) e = u->GetBtIfaces().Add(iface);
    return e;
  }

  std::shared_ptr<asio::io_context> io_ = std::make_shared<asio::io_context>();
  testing::TempDir dir_;
  // dir_ must be declared before these two, as members are initialised in declaration order and
  // both paths come from it.
  std::string path_ = dir_.File("storage.json");
  std::string bak_ = dir_.File("storage.json.bak");
};

// Nothing was written to path_, so both counters are 0 and no users key appears.
TEST_F(StorageRecords, storage_without_users_packs_exactly_birth_revision_and_stamp) {
  Storage storage(io_, path_, bak_, "", kStamp);
  EXPECT_EQ(Packed(storage), json::parse(R"({"birth":0,"revision":0,"stamp":"1.1.1.test"})"));
  storage.EnableSave(false);
}

struct LoadRow {
  char const* name;
  char const* file;
  char const* packed;  // "users" as packed after loading
};

TEST_F(StorageRecords, loaded_file_packs_back_kept_dropped_and_normalised) {
  // In the second row the keys sort as text, so " 5", "+5" and "5abc" all read as 5, and " 5" wins
  // because a space sorts before '+' and digits. "-0" reads as 0 and is kept. "-1", "70000", the
  // twenty-digit key, "x1", "+" and "" are dropped. In the third row user v, whose bt-ifaces is an
  // array, vanishes while w stays null.
  const LoadRow rows[] = {
      {"two reservations are kept under their identifiers",
       R"({"users":{"u":{"bt-ifaces":{"hci0":{"reservations":{"1":{"type":"connection"},"2":{"type":"advertiser"}}}}}}})",
       R"({"u":{"bt-ifaces":{"hci0":{"reservations":{"1":{"type":"connection"},"2":{"type":"advertiser"}}}}}})"},
      {"keys are read as the decimal number they start with; negative ones, others above 65535 and no number "
       "are skipped, and of two keys for one identifier the first in key order is kept",
       R"({"users":{"u":{"bt-ifaces":{"i":{"reservations":{"007":{"type":"connection"},"x1":{"type":"connection"},
           "70000":{"type":"connection"},"-1":{"type":"connection"},"5abc":{"type":"connection","context":"abc"},
           " 5":{"type":"connection","context":"blank"},"+5":{"type":"connection","context":"plus"},
           "":{"type":"connection"},"9":{"type":"connection"},"-0":{"type":"advertiser"},"+":{"type":"connection"},
           "99999999999999999999":{"type":"connection"}}}}}}})",
       R"({"u":{"bt-ifaces":{"i":{"reservations":{"0":{"type":"advertiser"},"5":{"context":"blank","type":"connection"},
           "7":{"type":"connection"},"9":{"type":"connection"}}}}}})"},
      {"a record that cannot be read is left out, the others are kept",
       R"({"users":{"u":{"bt-ifaces":{"i":{"reservations":{"1":{"type":5},"2":{"type":"connection"},
           "3":{"addr":"not a MAC"},"4":{"addr-type":null}}}}},"v":{"bt-ifaces":[1]},"w":null}})",
       R"({"u":{"bt-ifaces":{"i":{"reservations":{"2":{"type":"connection"}}}}},"w":null})"},
      {"identifiers 0 and 65535 are kept",
       R"({"users":{"u":{"bt-ifaces":{"i":{"reservations":{"0":{"type":"advertiser"},"65535":{"type":"advertiser"},"65536":{"type":"advertiser"}}}}}}})",
       R"({"u":{"bt-ifaces":{"i":{"reservations":{"0":{"type":"advertiser"},"65535":{"type":"advertiser"}}}}}})"},
      {"values that are not a non-empty object are skipped",
       R"({"users":{"u":{"bt-ifaces":{"i":{"reservations":{"1":{},"2":null,"3":"connection","4":[1],"5":{"type":"connection"}}}}}}})",
       R"({"u":{"bt-ifaces":{"i":{"reservations":{"5":{"type":"connection"}}}}}})"},
      {"a lower-case address without type becomes an upper-case public one",
       R"({"users":{"u":{"bt-ifaces":{"i":{"reservations":{"1":{"type":"connection","addr":"aa:bb:cc:dd:ee:ff"}}}}}}})",
       R"({"u":{"bt-ifaces":{"i":{"reservations":{"1":{"addr":"AA:BB:CC:DD:EE:FF","addr-type":"public","type":"connection"}}}}}})"},
      {"a random address keeps its type",
       R"({"users":{"u":{"bt-ifaces":{"i":{"reservations":{"1":{"type":"advertiser","addr":"c0-11-22-33-44-55","addr-type":"RANDOM"}}}}}}})",
       R"({"u":{"bt-ifaces":{"i":{"reservations":{"1":{"addr":"C0:11:22:33:44:55","addr-type":"random","type":"advertiser"}}}}}})"},
      {"texts the program does not understand are written back unchanged",
       R"({"users":{"u":{"bt-ifaces":{"i":{"reservations":{"1":{"type":"scanner","addr":"zz","addr-type":"weird","extra":1}}}}}}})",
       R"({"u":{"bt-ifaces":{"i":{"reservations":{"1":{"addr":"zz","addr-type":"weird","type":"scanner"}}}}}})"},
      {"a context is kept as it is and a null one is left out",
       R"({"users":{"u":{"bt-ifaces":{"i":{"reservations":{"1":{"type":"connection","context":{"b":[1,"x"],"a":null}},"2":{"type":"connection","context":null}}}}}}})",
       R"({"u":{"bt-ifaces":{"i":{"reservations":{"1":{"context":{"a":null,"b":[1,"x"]},"type":"connection"},"2":{"type":"connection"}}}}}})"},
      {"a user without bt-ifaces and a user that is no object pack as null",
       R"({"users":{"a":{"other":1},"b":5,"c":null}})",
       R"({"a":null,"b":null,"c":null})"},
      {"an entry without reservations packs as null",
       R"({"users":{"u":{"bt-ifaces":{"i":{},"j":null,"k":{"reservations":{}},"l":{"reservations":[1]}}}}})",
       R"({"u":{"bt-ifaces":{"i":null,"j":null,"k":null,"l":null}}})"},
      {"a reservation that packs as an empty object is left out",
       R"({"users":{"u":{"bt-ifaces":{"i":{"reservations":{"1":{"other":1},"2":{"type":"connection"}}}}}}})",
       R"({"u":{"bt-ifaces":{"i":{"reservations":{"2":{"type":"connection"}}}}}})"},
      {"no users key loads no users", R"({"revision":0})", "null"},
  };
  // Each row writes its file over the previous one and opens a new storage, so no records carry
  // over between rows.
  for (auto const& row : rows) {
    SCOPED_TRACE(row.name);
    auto storage = Open(row.file);
    json packed = Packed(*storage);
    json expected_users = json::parse(row.packed);
    // A row's "null" means the users key must be absent, which is not the same as a users value of
    // null.
    if (expected_users.is_null()) {
      EXPECT_FALSE(packed.contains("users")) << packed.dump();
    } else {
      EXPECT_EQ(packed["users"], expected_users) << packed.dump();
    }
    EXPECT_EQ(packed["stamp"], kStamp);
    storage->EnableSave(false);
  }
}

TEST_F(StorageRecords, counters_are_read_and_the_stamp_is_the_running_daemons) {
  // Birth and revision are taken from the file as they are; only the stamp is replaced.
  auto storage = Open(R"({"revision":7,"birth":1700000000,"stamp":"0.9.old"})");
  EXPECT_EQ(Packed(*storage), json::parse(R"({"birth":1700000000,"revision":7,"stamp":"1.1.1.test"})"));
  storage->EnableSave(false);
}

TEST_F(StorageRecords, loaded_reservations_give_types_targets_and_next_identifier) {
  // Identifiers 1, 2 and 4 are loaded, leaving 3 as the gap that the later Add is expected to
  // fill.
  auto storage = Open(R"({"users":{"u":{"bt-ifaces":{"hci0":{"reservations":{
      "1":{"type":"connection","addr":"00:11:22:33:44:55","addr-type":"public","context":{"n":1}},
      "2":{"type":"advertiser"},
      "4":{"type":"scanner"}}}}}}})");
  auto entry = storage->GetUsers().Find("u")->GetBtIfaces().Find("hci0");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->GetReservations().size(), 3u);
  EXPECT_EQ(entry->GetOfType(Reservation::kConnection).size(), 1u);
  EXPECT_EQ(entry->GetOfType(Reservation::kAdvertiser).size(), 1u);
  // The "scanner" text has no type of its own and is counted as kUnknown.
  EXPECT_EQ(entry->GetOfType(Reservation::kUnknown).size(), 1u);
  auto const& conn = *entry->GetReservations().at(1);
  EXPECT_EQ(conn.GetAddress(), Address(AddrType::Public, MacAddress("00:11:22:33:44:55")));
  EXPECT_EQ(conn.GetContext(), json::parse(R"({"n":1})"));
  // Only the connection's address is a target; the advertiser, stored without an address,
  // contributes none.
  EXPECT_EQ(entry->GetTargetsOfType(Reservation::kConnection),
            std::set<Address>{conn.GetAddress()});
  EXPECT_TRUE(entry->GetTargetsOfType(Reservation::kAdvertiser).empty());

  auto id = entry->Add(std::make_shared<Reservation>(Reservation::kConnection, json(), Address()));
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, 3);
  storage->EnableSave(false);
}

TEST_F(StorageRecords, identifiers_skip_taken_and_recently_released_ones_and_wrap) {
  Storage storage(io_, path_, bak_, "", kStamp);
  storage.EnableSave(false);
  auto entry = Entry(storage, "u", "i");
  auto make = [] { return std::make_shared<Reservation>(Reservation::kAdvertiser, json(), Address()); };

  for (int expected = 1; expected <= 20; ++expected) {
    // A fresh entry hands out identifiers from 1 upward in order.
    ASSERT_EQ(entry->Add(make()), std::optional<BtIface::Id>(expected));
  }
  // Release 1..17: the list keeps the last 16 (2..17), so 1 is free again
  // once the counter wraps round.
  for (BtIface::Id id = 1; id <= 17; ++id) EXPECT_TRUE(entry->Remove(id));
  // Already removed, so a second Remove of 1 reports false.
  EXPECT_FALSE(entry->Remove(1));
  // The result is 21, not the free 1: the counter moves on from the last identifier handed out.
  EXPECT_EQ(entry->Add(make()), std::optional<BtIface::Id>(21));

  // Fill up to the counter's end, then wrap: 65535, 0, 1; 2..17 are skipped.
  for (int expected = 22; expected <= 65535; ++expected) {
    ASSERT_EQ(entry->Add(make()), std::optional<BtIface::Id>(expected));
  }
  // Wrapping past 65535 gives 0, which was never used before.
  EXPECT_EQ(entry->Add(make()), std::optional<BtIface::Id>(0));
  // 65519 held and 16 released: no identifier is handed out any more.
  EXPECT_EQ(entry->GetReservations().size(), 65519u);
  EXPECT_EQ(entry->Add(make()), std::nullopt);
  // Releasing 18 pushes 2 out of the released list; 1 is next.
  EXPECT_TRUE(entry->Remove(18));
  // With 3 to 18 now in the released list and 65518 held, identifier 1 is handed out.
  EXPECT_EQ(entry->Add(make()), std::optional<BtIface::Id>(1));
}

TEST_F(StorageRecords, users_and_ifaces_add_find_remove_and_clear) {
  Storage storage(io_, path_, bak_, "", kStamp);
  storage.EnableSave(false);
  auto& users = storage.GetUsers();
  auto a = users.Add("a");
  ASSERT_TRUE(a);
  // Adding a name already present returns null and leaves the existing user in place.
  EXPECT_FALSE(users.Add("a"));
  EXPECT_EQ(users.Find("a"), a);
  EXPECT_FALSE(users.Find("b"));
  EXPECT_TRUE(a->GetBtIfaces().Add("hci0"));
  EXPECT_FALSE(a->GetBtIfaces().Add("hci0"));
  EXPECT_EQ(a->GetBtIfaces().GetAll().size(), 1u);
  // Remove reports whether anything was removed, so the second call on the same name gives false.
  EXPECT_TRUE(a->GetBtIfaces().Remove("hci0"));
  EXPECT_FALSE(a->GetBtIfaces().Remove("hci0"));
  users.Add("b");
  EXPECT_EQ(users.GetAll().size(), 2u);
  EXPECT_TRUE(users.Remove("b"));
  EXPECT_FALSE(users.Remove("b"));
  users.Clear();
  EXPECT_TRUE(users.GetAll().empty());
  // Once the users are cleared, the packed data has no users key at all.
  EXPECT_FALSE(Packed(storage).contains("users"));
}

TEST_F(StorageRecords, a_new_reservation_packs_its_type_target_and_context) {
  Storage storage(io_, path_, bak_, "", kStamp);
  storage.EnableSave(false);
  auto entry = Entry(storage, "client-1", "hci0");
  // The address is given in lower case and packs in upper case with type "random".
  entry->Add(std::make_shared<Reservation>(Reservation::kConnection, json::parse(R"({"k":"v"})"),
                                           Address(AddrType::Random, MacAddress("c0:00:00:00:00:01"))));
  // A default Address packs no addr or addr-type, and a null context packs no context.
  entry->Add(std::make_shared<Reservation>(Reservation::kAdvertiser, json(), Address()));
  EXPECT_EQ(Packed(storage)["users"], json::parse(R"({"client-1":{"bt-ifaces":{"hci0":{"reservations":{
      "1":{"addr":"C0:00:00:00:00:01","addr-type":"random","context":{"k":"v"},"type":"connection"},
      "2":{"type":"advertiser"}}}}}})"));
  // Clear empties the entry but keeps it, so hci0 still packs, as null.
  entry->Clear();
  EXPECT_EQ(Packed(storage)["users"], json::parse(R"({"client-1":{"bt-ifaces":{"hci0":null}}})"));
}

TEST_F(StorageRecords, touch_sets_birth_on_first_write_and_counts_revisions) {
  Storage storage(io_, path_, bak_, "", kStamp);
  storage.EnableSave(false);
  // GetData only gives const access, hence the cast to call Touch directly.
  auto& data = const_cast<Storage::Data&>(storage.GetData());
  std::uint32_t const before = static_cast<std::uint32_t>(std::time(nullptr));
  // The first Touch sets birth from the clock. before bounds it from below, and two seconds of
  // slack bound it from above.
  data.Touch();
  std::uint32_t const birth = data.GetBirth();
  EXPECT_GE(birth, before);
  EXPECT_LE(birth, before + 2);
  EXPECT_EQ(data.GetRevision(), 1u);
  // Every later Touch raises revision by one and leaves birth as set.
  data.Touch();
  EXPECT_EQ(data.GetRevision(), 2u);
  EXPECT_EQ(data.GetBirth(), birth);
}

}  // namespace
}  // namespace qorv
