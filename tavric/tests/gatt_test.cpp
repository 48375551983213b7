/*
 * Checks the GATT model: uuid parsing, the short and full text and byte forms, moves and ordering,
 * and the text forms of permissions and characteristic properties. Its main subject is the profile
 * tree. A profile owns a root service with handle 0 and keeps one registry of handles across
 * services, characteristics and descriptors, so a handle names one node only. A service may be
 * included by several parents and is dropped only when its last parent lets it go. The GattTree
 * fixture builds a small tree that each test edits.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tavric/gatt.h"
#include "test_support.h"

namespace {

namespace gatt = qorv::tavric::gatt;
using qorv::testing::ErrorOf;
using bytes = std::vector<std::uint8_t>;

TEST(Uuid, short_and_full_forms) {
  // Four hex digits give a 16-bit uuid, which equals its expansion into the Bluetooth Base UUID,
  // so the two spellings compare equal.
  gatt::uuid const cccd(std::string("2902"));
  EXPECT_EQ(cccd, gatt::uuid(std::string("00002902-0000-1000-8000-00805f9b34fb")));
  EXPECT_EQ(cccd.to_string(false), "2902");
  EXPECT_EQ(cccd.to_string(true), "00002902-0000-1000-8000-00805f9b34fb");
  // size(false) and data(false) give the short form, 2 bytes in text order (0x29, 0x02);
  // size(true) gives the full 16.
  EXPECT_EQ(cccd.size(false), 2u);
  EXPECT_EQ(cccd.size(true), 16u);
  EXPECT_EQ(bytes(cccd.data(false), cccd.data(false) + 2), (bytes{0x29, 0x02}));

  // Four bytes make a 32-bit uuid whose short text is the eight hex digits in the order given.
  gatt::uuid const wide(bytes{0x12, 0x34, 0x56, 0x78});
  EXPECT_EQ(wide.to_string(false), "12345678");
  EXPECT_EQ(wide.size(false), 4u);
  // A 128-bit uuid outside the base is not reserved; its short text falls back to the full form,
  // lower-cased.
  gatt::uuid const own(std::string("D587C47F-AC6E-4388-A31C-E6CD380BA043"));
  EXPECT_FALSE(own.is_reserved());
  EXPECT_EQ(own.to_string(false), "d587c47f-ac6e-4388-a31c-e6cd380ba043");
  // A default uuid is the base with zeros in its first field.
  EXPECT_EQ(gatt::uuid().to_string(true), "00000000-0000-1000-8000-00805f9b34fb");

  // Each bad text with the message it must throw. Sizes count bytes after hex decoding, so six
  // digits give 3 bytes, which no uuid form takes. An odd digit count or a non-hex digit fails in
  // the hex decoder first, and the empty string reports size 0.
  struct {
    char const* text;
    char const* error;
  } const bad[] = {
      {"123456", "invalid bluetooth uuid size [3]"},
      {"12345", "from_hex_string: Invalid input size"},
      {"29g2", "from_hex_string: Got non-hexadecimal value"},
      {"", "invalid bluetooth uuid size [0]"},
  };
  for (auto const& row : bad) EXPECT_EQ(ErrorOf([&] { gatt::uuid u{std::string(row.text)}; }), row.error) << row.text;
  // Raw bytes are checked the same way: 5 bytes match none of the sizes seen above, 2, 4 and 16.
  EXPECT_EQ(ErrorOf([] { gatt::uuid u{bytes(5)}; }), "invalid bluetooth uuid size [5]");

  // Moves leave the Base UUID behind (construction) or swap (assignment).
  gatt::uuid source = cccd;
  gatt::uuid taken(std::move(source));
  EXPECT_EQ(taken, cccd);
  EXPECT_EQ(source, gatt::uuid());
  gatt::uuid left = wide;
  // Assignment swaps: left takes cccd, and taken receives left's old value, the 32-bit wide uuid.
  left = std::move(taken);
  EXPECT_EQ(left, cccd);
  EXPECT_EQ(taken, wide);
  bytes raw{0x18, 0x0A};
  // The byte vector is moved into the uuid and left empty, so the caller's buffer is consumed.
  gatt::uuid from_raw(std::move(raw));
  EXPECT_TRUE(raw.empty());
  EXPECT_EQ(from_raw.to_string(false), "180a");
  // Ordering follows the value: 2901 sorts before 2902.
  EXPECT_LT(gatt::uuid(std::string("2901")), cccd);
}

TEST(GattTexts, permissions_and_properties) {
  EXPECT_EQ(gatt::to_string(gatt::attribute_permission::write), "write");
  // Parsing ignores case, so "READ" is accepted, while an unknown word throws.
  EXPECT_EQ(gatt::to_attribute_permission("READ"), gatt::attribute_permission::read);
  EXPECT_EQ(ErrorOf([] { gatt::to_attribute_permission("exec"); }), "Unknown attribute permission str");
  // A value with no permission name makes to_string throw rather than return a placeholder.
  EXPECT_EQ(ErrorOf([] { gatt::to_string(static_cast<gatt::attribute_permission>(2)); }),
            "Unknown attribute permission");
  using property = gatt::characteristic::property;
  // to_property accepts any casing of the camel-case name, but no other spelling, such as the
  // hyphenated one below.
  for (char const* text : {"writeNoResponse", "WRITENORESPONSE", "writenoresponse", "WriteNoResponse"}) {
    EXPECT_EQ(gatt::characteristic::to_property(text), property::write_no_response) << text;
  }
  EXPECT_EQ(ErrorOf([] { gatt::characteristic::to_property("write-no-response"); }), "unknown characteristic str");
  char const* const names[] = {"broadcast", "read",        "writeNoResponse", "write",
                               "notify",    "indicate",    "signedWrite",     "extendedProps"};
  // Property values 0 to 7 map to these names in this order and back; value 8 lies past the last
  // and throws.
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(gatt::characteristic::to_string(static_cast<property>(i)), names[i]);
    EXPECT_EQ(gatt::characteristic::to_property(names[i]), static_cast<property>(i));
  }
  EXPECT_EQ(ErrorOf([] { gatt::characteristic::to_string(static_cast<property>(8)); }), "unknown characteristic");
}

// The tree of one profile: root 0, services 1 and 2, characteristic 3 with
// descriptor 4 under service 1, and service 5 included by both 1 and 2.
class GattTree : public ::testing::Test {
 protected:
  // Handles are chosen by the test and are unique across the profile. add_child returns the new
  // service, or the existing one when the handle already names a service with the same uuid.
  void SetUp() override {
    s1 = profile.get_root().add_child(1, gatt::uuid(std::string("180a")));
    s2 = profile.get_root().add_child(2, gatt::uuid(std::string("180f")));
    c3 = s1->add_characteristic(3, gatt::uuid(std::string("2a29")));
    c3->add_properties({gatt::characteristic::property::read, gatt::characteristic::property::notify});
    d4 = c3->add_descriptor(4, gatt::uuid(std::string("2902")));
    s5 = s1->add_child(5, gatt::uuid(std::string("1234")));
    // Handle 5 with the same uuid under s2 returns the node already under s1, so both parents
    // share one service rather than holding copies.
    ASSERT_EQ(s2->add_child(5, gatt::uuid(std::string("1234"))), s5);
  }

  gatt::profile profile;
  gatt::service* s1 = nullptr;
  gatt::service* s2 = nullptr;
  gatt::characteristic* c3 = nullptr;
  gatt::descriptor* d4 = nullptr;
  gatt::service* s5 = nullptr;
};

TEST_F(GattTree, finds_nodes_by_handle_and_kind) {
  // Each finder returns nullptr when the handle belongs to another kind of node, as handle 3, a
  // characteristic, shows for find_service and find_descriptor.
  EXPECT_EQ(profile.find_service(0), &profile.get_root());
  EXPECT_EQ(profile.find_service(1), s1);
  EXPECT_EQ(profile.find_characteristic(3), c3);
  EXPECT_EQ(profile.find_descriptor(4), d4);
  EXPECT_EQ(profile.find_service(3), nullptr);
  EXPECT_EQ(profile.find_descriptor(3), nullptr);
  // find_attribute returns a std::any, empty for an unknown handle and otherwise holding a pointer
  // of the node's own type, const when called on a const profile.
  EXPECT_FALSE(profile.find_attribute(99).has_value());
  EXPECT_EQ(std::any_cast<gatt::characteristic*>(profile.find_attribute(3)), c3);
  gatt::profile const& view = profile;
  EXPECT_EQ(std::any_cast<gatt::descriptor const*>(view.find_attribute(4)), d4);
  EXPECT_EQ(d4->get_characteristic(), c3);
  EXPECT_EQ(c3->get_service(), s1);
  // Primary services are the root's direct children. Parents are the direct includers, ancestors
  // add the root above them, and successors are every service below.
  EXPECT_EQ(profile.get_primary_services(), (std::set<gatt::service*>{s1, s2}));
  EXPECT_EQ(s5->get_parents(), (std::set<gatt::service*>{s1, s2}));
  EXPECT_EQ(s5->get_ancestors(), (std::set<gatt::service*>{s1, s2, &profile.get_root()}));
  EXPECT_EQ(profile.get_root().get_successors(), (std::set<gatt::service*>{s1, s2, s5}));
}

TEST_F(GattTree, refuses_taken_handles_and_leaves_the_tree_as_it_was) {
  // Handle 1 is a service, so a characteristic can't take it; the failed call leaves s2 without
  // characteristics and handle 1 still on s1.
  EXPECT_EQ(ErrorOf([&] { s2->add_characteristic(1, gatt::uuid()); }),
            "can't assigne handle [1] to gatt characteristic");
  EXPECT_TRUE(s2->get_characteristics().empty());
  EXPECT_EQ(profile.find_service(1), s1);
  EXPECT_EQ(ErrorOf([&] { c3->add_descriptor(3, gatt::uuid()); }), "can't assigne handle [3] to gatt descriptor");
  EXPECT_EQ(ErrorOf([&] { s2->add_child(3, gatt::uuid(std::string("2a29"))); }),
            "can't reuse handle [3] for new gatt service");
  // A service handle reused with another uuid is refused, and so is a second include of the same
  // child under the same parent; s5 keeps exactly two parents.
  EXPECT_EQ(ErrorOf([&] { s2->add_child(1, gatt::uuid(std::string("1801"))); }),
            "can't reuse handle [1] for other gatt service");
  EXPECT_EQ(ErrorOf([&] { s2->add_child(5, gatt::uuid(std::string("1234"))); }),
            "gatt service [2] can't reuse handle [5] for childe");
  EXPECT_EQ(s5->get_parents().size(), 2u);
}

TEST_F(GattTree, refuses_circular_includes) {
  // s6 sits under s5, which sits under s1, so including s1 in s6 would close a loop; a service
  // including itself is the shortest such loop.
  gatt::service* s6 = s5->add_child(6, gatt::uuid(std::string("5678")));
  EXPECT_EQ(ErrorOf([&] { s6->add_child(1, gatt::uuid(std::string("180a"))); }),
            "gatt service [6] can't include service [1] because of circular reference");
  EXPECT_EQ(ErrorOf([&] { s5->add_child(5, gatt::uuid(std::string("1234"))); }),
            "gatt service [5] can't include service [5] because of circular reference");
  // After both refusals s6 has no children and s1 keeps only the root as parent.
  EXPECT_TRUE(s6->get_childs().empty());
  EXPECT_EQ(s1->get_parents(), (std::set<gatt::service*>{&profile.get_root()}));
}

TEST_F(GattTree, a_shared_service_lives_until_its_last_parent_drops_it) {
  // s5 lives on while s2 still includes it; only when the last parent drops it does the handle
  // leave the registry.
  s1->del_child(5);
  EXPECT_EQ(profile.find_service(5), s5);
  EXPECT_EQ(s5->get_parents(), (std::set<gatt::service*>{s2}));
  s2->del_child(5);
  EXPECT_EQ(profile.find_service(5), nullptr);
  // The handle is free again.
  EXPECT_NE(s2->add_characteristic(5, gatt::uuid()), nullptr);

  // Removing a service drops its whole subtree from the registry.
  profile.get_root().del_child(1);
  // Service 1 takes its characteristic 3 and descriptor 4 with it.
  for (std::uint32_t h : {1u, 3u, 4u}) EXPECT_FALSE(profile.find_attribute(h).has_value()) << h;
  // c3 no longer names a node of the profile, so the fixture's pointer is cleared.
  c3 = nullptr;
}

TEST_F(GattTree, moving_a_profile_leaves_an_empty_tree_behind) {
  // Move construction takes the whole tree, node pointers included, and leaves the source with an
  // empty root of handle 0.
  gatt::profile moved(std::move(profile));
  EXPECT_EQ(moved.find_characteristic(3), c3);
  EXPECT_TRUE(profile.get_primary_services().empty());
  EXPECT_EQ(profile.get_root().get_handle(), 0u);
  EXPECT_EQ(profile.find_service(1), nullptr);
  gatt::profile other;
  other.get_root().add_child(9, gatt::uuid());
  // Move assignment replaces the target's tree, so service 9 is gone; unlike uuid assignment, it
  // leaves the source empty rather than swapping.
  other = std::move(moved);
  EXPECT_EQ(other.find_descriptor(4), d4);
  EXPECT_EQ(other.find_service(9), nullptr);
  EXPECT_TRUE(moved.get_primary_services().empty());
}

TEST_F(GattTree, permissions_and_properties_edit_as_sets) {
  using perm = gatt::attribute_permission;
  // Permissions edit as a set: adding several, removing one or clearing all changes only
  // membership.
  d4->add_permissions({perm::read, perm::write});
  d4->del_permission(perm::read);
  EXPECT_EQ(d4->get_permissions(), (std::set<perm>{perm::write}));
  d4->del_permissions();
  EXPECT_TRUE(d4->get_permissions().empty());
  c3->del_properties({gatt::characteristic::property::read});
  EXPECT_EQ(c3->get_properties(), (std::set<gatt::characteristic::property>{gatt::characteristic::property::notify}));
  // Removing a descriptor also drops its handle from the profile's registry.
  c3->del_descriptor(4);
  EXPECT_EQ(profile.find_descriptor(4), nullptr);
  EXPECT_TRUE(c3->get_descriptors().empty());
}

}  // namespace
