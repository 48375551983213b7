/*
 * Tests mac_address parsing, printing and ordering, and the bt_ctrl value types: address validity
 * by type and random subtype, the text forms of each enumeration, the capabilities intersection
 * and reservation fields. Most cases are tables checked in a loop, with the input streamed into
 * the failure message. The parsers differ on input they do not know: some return an unknown value
 * and others throw, and some ignore case while others match it exactly, so each row pins one of
 * these choices. Converting an out-of-range enumeration value to text throws in every to_string
 * case tested here.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "tavric/bt_ctrl.h"

#include <set>
#include "test_support.h"
#include "tavric/utils/mac_address.h"

namespace {

using qorv::tavric::bt_ctrl;
using qorv::tavric::utils::mac_address;

using qorv::testing::ErrorOf;

TEST(MacAddress, parses_every_text_form_and_names_each_fault) {
  mac_address const expected(std::vector<std::uint8_t>{0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF});
  // Colon, dash, no separator and upper case all give the same six bytes.
  for (char const* text : {"aa:bb:cc:dd:ee:ff", "aa-bb-cc-dd-ee-ff", "aabbccddeeff", "AA:BB:CC:DD:EE:FF"}) {
    EXPECT_EQ(mac_address(std::string(text)), expected) << text;
  }
  struct {
    char const* text;
    char const* error;
  } const bad[] = {
      {"aa:bb-cc:dd:ee:ff", "invalid separator in mac address: aa:bb-cc:dd:ee:ff"},
      {"aa:bb:cc:dd:ee:f", "invalid length of mac address: aa:bb:cc:dd:ee:f"},
      {"gg:bb:cc:dd:ee:ff", "invalid mac address: gg:bb:cc:dd:ee:ff"},
      {"a :bb:cc:dd:ee:ff", "invalid mac address: a :bb:cc:dd:ee:ff"},
  };
  for (auto const& row : bad) {
    // Mixed separators, a short last group, non-hex digits and an embedded space each get their
    // own message, which includes the input.
    EXPECT_EQ(ErrorOf([&] { mac_address m{std::string(row.text)}; }), row.error);
  }
  // The byte constructor needs exactly six bytes and puts the count in its message.
  EXPECT_EQ(ErrorOf([] { mac_address m{std::vector<std::uint8_t>(5)}; }), "invalid length [5] of mac address");
}

TEST(MacAddress, prints_with_and_without_separator) {
  mac_address const mac(std::vector<std::uint8_t>{0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F});
  // The plain string conversion uses colons and upper case; to_string takes the separator and the
  // case, and '\0' means no separator.
  EXPECT_EQ(std::string(mac), "0A:1B:2C:3D:4E:5F");
  EXPECT_EQ(mac.to_string('-', false), "0a-1b-2c-3d-4e-5f");
  EXPECT_EQ(mac.to_string('\0', true), "0A1B2C3D4E5F");
  // The first byte decides before the last, so 00:..:01 sorts below 01:00:..:00.
  EXPECT_LT(mac_address(std::string("00:00:00:00:00:01")), mac_address(std::string("01:00:00:00:00:00")));
}

// Per the rows, the top two bits of the first byte choose the random subtype: 01 for resolvable
// (0x40 to 0x7F), 11 for static (0xC0 and up), 10 for neither but still valid, and 00 is invalid.
TEST(BtCtrlAddress, validity_follows_type_and_random_sub_type) {
  struct {
    bt_ctrl::addr_type type;
    char const* mac;
    bool resolvable;
    bool static_;
    bool valid;
  } const rows[] = {
      {bt_ctrl::addr_type::random, "4A:11:22:33:44:55", true, false, true},
      {bt_ctrl::addr_type::random, "40:00:00:33:44:55", true, false, false},
      {bt_ctrl::addr_type::random, "7F:FF:FF:33:44:55", true, false, false},
      {bt_ctrl::addr_type::random, "C0:00:00:00:00:00", false, true, false},
      {bt_ctrl::addr_type::random, "FF:FF:FF:FF:FF:FF", false, true, false},
      {bt_ctrl::addr_type::random, "C0:00:00:00:00:01", false, true, true},
      {bt_ctrl::addr_type::random, "80:00:00:00:00:00", false, false, true},
      {bt_ctrl::addr_type::random, "00:00:00:00:00:00", false, false, false},
      {bt_ctrl::addr_type::random, "3F:FF:FF:FF:FF:FF", false, false, false},
      {bt_ctrl::addr_type::public_, "00:00:00:00:00:00", false, false, false},
      {bt_ctrl::addr_type::public_, "FF:FF:FF:FF:FF:FF", false, false, false},
      {bt_ctrl::addr_type::public_, "00:11:22:33:44:55", false, false, true},
      {bt_ctrl::addr_type::unknown, "00:00:00:00:00:00", false, false, true},
  };
  for (auto const& row : rows) {
    bt_ctrl::address const address(row.type, mac_address(std::string(row.mac)));
    EXPECT_EQ(address.is_type_random_resolvable(), row.resolvable) << row.mac;
    EXPECT_EQ(address.is_type_random_static(), row.static_) << row.mac;
    EXPECT_EQ(address.is_valid(), row.valid) << row.mac << " " << bt_ctrl::to_string(row.type);
  }
  bt_ctrl::address const random(bt_ctrl::addr_type::random, mac_address(std::string("C4:7C:8D:6A:5B:4C")));
  // The text is the MAC followed by a dash and the type name.
  EXPECT_EQ(random.to_string(), "C4:7C:8D:6A:5B:4C-random");
  bt_ctrl::address copy = random;
  EXPECT_EQ(copy, random);
  bt_ctrl::address const public_(bt_ctrl::addr_type::public_, mac_address(std::string("FF:00:00:00:00:00")));
  // The public address sorts first although its MAC (FF:..) is larger than C4:.., so the type is
  // compared before the MAC.
  EXPECT_LT(public_, random);
  // An unknown type with a default MAC converts to false.
  EXPECT_FALSE(bt_ctrl::address(bt_ctrl::addr_type::unknown, mac_address()));
}

TEST(BtCtrlTexts, phy_and_address_type_round_trip_the_wire_texts) {
  struct {
    char const* text;
    bt_ctrl::phy phy;
  } const phys[] = {{"1M", bt_ctrl::phy::m1}, {"1m", bt_ctrl::phy::m1},  {"M1", bt_ctrl::phy::m1},
                    {"2m", bt_ctrl::phy::m2}, {"m2", bt_ctrl::phy::m2},  {"CODED", bt_ctrl::phy::coded},
                    {"le1m", bt_ctrl::phy::unknown}, {"", bt_ctrl::phy::unknown}, {"LE coded", bt_ctrl::phy::unknown}};
  // Case and digit order are ignored for 1M and 2M, but anything else, including the empty string,
  // becomes unknown rather than throwing.
  for (auto const& row : phys) EXPECT_EQ(bt_ctrl::to_phy(row.text), row.phy) << row.text;
  // Printing always uses the lower-case digit-first form.
  EXPECT_EQ(bt_ctrl::to_string(bt_ctrl::phy::m2), "2m");
  EXPECT_EQ(bt_ctrl::to_string(bt_ctrl::phy::m1), "1m");
  EXPECT_EQ(ErrorOf([] { bt_ctrl::to_string(static_cast<bt_ctrl::phy>(9)); }), "unknown bt phy");
  EXPECT_EQ(bt_ctrl::to_addr_type("Public"), bt_ctrl::addr_type::public_);
  // An unrecognised address-type text gives unknown instead of throwing.
  EXPECT_EQ(bt_ctrl::to_addr_type("static"), bt_ctrl::addr_type::unknown);
  EXPECT_EQ(ErrorOf([] { bt_ctrl::to_string(static_cast<bt_ctrl::addr_type>(7)); }), "unknown bt address type");
}

TEST(BtCtrlTexts, enumeration_texts_and_parsers) {
  using conn = bt_ctrl::connection;
  using adv = bt_ctrl::advertiser;
  EXPECT_EQ(bt_ctrl::to_state("ENABLED"), bt_ctrl::state::enabled);
  // Checked by number only: this text maps to the enumerator whose value is 0.
  EXPECT_EQ(static_cast<int>(bt_ctrl::to_state("Rebooting")), 0);
  // Unlike the phy parser, an unknown state text throws.
  EXPECT_EQ(ErrorOf([] { bt_ctrl::to_state("on"); }), "unknown BT ctrl state str");
  EXPECT_EQ(bt_ctrl::to_string(bt_ctrl::state::disabled), "disabled");
  EXPECT_EQ(ErrorOf([] { bt_ctrl::to_string(static_cast<bt_ctrl::state>(3)); }), "unknown BT ctrl state");
  EXPECT_EQ(bt_ctrl::to_reservation_type("Advertiser"), bt_ctrl::reservation::type::advertiser);
  // The reservation message carries the rejected text in brackets.
  EXPECT_EQ(ErrorOf([] { bt_ctrl::to_reservation_type("Printer"); }), "unknown reservation type [Printer]");
  EXPECT_EQ(ErrorOf([] { bt_ctrl::to_string(static_cast<bt_ctrl::reservation::type>(2)); }),
            "unknown reservation type");

  EXPECT_EQ(conn::to_state("OPENING"), conn::state::opening);
  EXPECT_EQ(ErrorOf([] { conn::to_state("open"); }), "unknown connection state str");
  EXPECT_EQ(ErrorOf([] { conn::to_string(static_cast<conn::state>(5)); }), "unknown connection state");
  // Direction matching is case-sensitive: only the lower-case form is recognised.
  EXPECT_EQ(conn::to_direction("Incoming"), conn::direction::unknown);
  EXPECT_EQ(conn::to_direction("incoming"), conn::direction::incoming);
  EXPECT_EQ(conn::to_string(conn::direction::outgoing), "outgoing");
  EXPECT_EQ(ErrorOf([] { conn::to_string(static_cast<conn::direction>(3)); }), "unknown connection direction");
  // Close reasons must match their camelCase text exactly; a capitalised first letter falls to
  // unknown.
  EXPECT_EQ(static_cast<int>(conn::to_close_reason("userRequested")), 1);
  EXPECT_EQ(conn::to_close_reason("UserRequested"), conn::close_reason::unknown);
  EXPECT_EQ(conn::to_close_reason("unknown"), conn::close_reason::unknown);
  EXPECT_EQ(conn::to_string(conn::close_reason::interface_unavailable), "interfaceUnavailable");
  // A negative value is refused like one past the end.
  EXPECT_EQ(ErrorOf([] { conn::to_string(static_cast<conn::close_reason>(-1)); }), "unknown connection close reason");

  EXPECT_EQ(adv::to_state("Pending"), adv::state::pending);
  EXPECT_EQ(ErrorOf([] { adv::to_state("run"); }), "unknown advertiser state str");
  EXPECT_EQ(ErrorOf([] { adv::to_string(static_cast<adv::state>(9)); }), "unknown advertiser state");
  EXPECT_EQ(adv::to_stop_reason("connectionOpened"), adv::stop_reason::connection_opened);
  // Stop reasons are case-sensitive as well.
  EXPECT_EQ(adv::to_stop_reason("ConnectionOpened"), adv::stop_reason::unknown);
  EXPECT_EQ(adv::to_string(adv::stop_reason::resource_rotation), "resourceRotation");
  EXPECT_EQ(ErrorOf([] { adv::to_string(static_cast<adv::stop_reason>(5)); }), "unknown advertiser stop reason");

  struct {
    int value;
    bool connectable;
    bool scannable;
  } const packets[] = {{0, false, false}, {1, true, true}, {2, true, false}, {3, false, true}, {4, false, false}};
  for (auto const& row : packets) {
    auto const type = static_cast<bt_ctrl::scan_packet_type>(row.value);
    EXPECT_EQ(bt_ctrl::is_connectable(type), row.connectable) << row.value;
    EXPECT_EQ(bt_ctrl::is_scannable(type), row.scannable) << row.value;
  }
  // A default signal starts at strength -128 and quality 0.
  EXPECT_EQ(bt_ctrl::signal().strength, -128);
  EXPECT_EQ(bt_ctrl::signal().quality, 0);
}

TEST(BtCtrlCapabilities, intersection_keeps_what_both_offer) {
  bt_ctrl::capabilities a, b;
  // These defaults are the starting point that the intersection below narrows.
  EXPECT_EQ(a.max_tx_power, 10);
  EXPECT_EQ(a.max_mtu_size, 23);
  EXPECT_EQ(a.gatt_server_char_value_max_len, 512);
  b.max_tx_power = -4;
  a.max_mtu_size = 247;
  b.max_mtu_size = 185;
  a.gatt_client_desc_value_max_len = 100;
  a.conn_phys = {bt_ctrl::phy::coded, bt_ctrl::phy::m1};
  b.conn_phys = {bt_ctrl::phy::m1, bt_ctrl::phy::m2};
  a.addr_types = {bt_ctrl::addr_type::public_, bt_ctrl::addr_type::random};
  b.addr_types = {bt_ctrl::addr_type::random};
  a.adv = b.adv = true;
  a.ext_adv = true;
  b.gatt_client_desc_write_with_offset = true;
  // Numbers take the smaller value (min(10, -4) = -4, min(247, 185) = 185), sets take the common
  // members ({coded, m1} with {m1, m2} gives {m1}), and flags hold only when both sides set them.
  bt_ctrl::capabilities const both = a & b;
  EXPECT_EQ(both.max_tx_power, -4);
  EXPECT_EQ(both.max_mtu_size, 185);
  EXPECT_EQ(both.gatt_client_desc_value_max_len, 100);
  EXPECT_EQ(both.conn_phys, (std::set<bt_ctrl::phy>{bt_ctrl::phy::m1}));
  EXPECT_EQ(both.addr_types, (std::set<bt_ctrl::addr_type>{bt_ctrl::addr_type::random}));
  EXPECT_TRUE(both.adv);
  EXPECT_FALSE(both.ext_adv);
  EXPECT_FALSE(both.gatt_client_desc_write_with_offset);
  EXPECT_TRUE(a.ext_adv);  // operator& leaves its operands alone
  // The compound form changes its left operand to the same intersection.
  a &= b;
  EXPECT_FALSE(a.ext_adv);
  EXPECT_EQ(a.max_tx_power, -4);
}

TEST(BtCtrlReservation, keeps_type_address_and_text) {
  bt_ctrl::address const target(bt_ctrl::addr_type::public_, mac_address(std::string("00:11:22:33:44:55")));
  // The reservation keeps the type, the target address and the free text it was given.
  bt_ctrl::reservation const r(bt_ctrl::reservation::type::advertiser, target, "note");
  EXPECT_EQ(r.get_type(), bt_ctrl::reservation::type::advertiser);
  EXPECT_EQ(r.addr, target);
  EXPECT_EQ(r.custom_data, "note");
}

}  // namespace
