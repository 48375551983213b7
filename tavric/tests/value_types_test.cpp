#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "tavric/bt_ctrl.h"
#include "test_support.h"
#include "tavric/utils/mac_address.h"

namespace {

using qorv::tavric::bt_ctrl;
using qorv::tavric::utils::mac_address;

using qorv::testing::ErrorOf;

TEST(MacAddress, parses_every_text_form_and_names_each_fault) {
  mac_address const expected(std::vector<std::uint8_t>{0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF});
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
    EXPECT_EQ(ErrorOf([&] { mac_address m{std::string(row.text)}; }), row.error);
  }
  EXPECT_EQ(ErrorOf([] { mac_address m{std::vector<std::uint8_t>(5)}; }), "invalid length [5] of mac address");
}

TEST(MacAddress, prints_with_and_without_separator) {
  mac_address const mac(std::vector<std::uint8_t>{0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F});
  EXPECT_EQ(std::string(mac), "0A:1B:2C:3D:4E:5F");
  EXPECT_EQ(mac.to_string('-', false), "0a-1b-2c-3d-4e-5f");
  EXPECT_EQ(mac.to_string('\0', true), "0A1B2C3D4E5F");
  EXPECT_LT(mac_address(std::string("00:00:00:00:00:01")), mac_address(std::string("01:00:00:00:00:00")));
}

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
  EXPECT_EQ(random.to_string(), "C4:7C:8D:6A:5B:4C-random");
  bt_ctrl::address copy = random;
  EXPECT_EQ(copy, random);
  bt_ctrl::address const public_(bt_ctrl::addr_type::public_, mac_address(std::string("FF:00:00:00:00:00")));
  EXPECT_LT(public_, random);
  EXPECT_FALSE(bt_ctrl::address(bt_ctrl::addr_type::unknown, mac_address()));
}

TEST(BtCtrlTexts, phy_and_address_type_round_trip_the_wire_texts) {
  struct {
    char const* text;
    bt_ctrl::phy phy;
  } const phys[] = {{"1M", bt_ctrl::phy::m1}, {"1m", bt_ctrl::phy::m1},  {"M1", bt_ctrl::phy::m1},
                    {"2m", bt_ctrl::phy::m2}, {"m2", bt_ctrl::phy::m2},  {"CODED", bt_ctrl::phy::coded},
                    {"le1m", bt_ctrl::phy::unknown}, {"", bt_ctrl::phy::unknown}, {"LE coded", bt_ctrl::phy::unknown}};
  for (auto const& row : phys) EXPECT_EQ(bt_ctrl::to_phy(row.text), row.phy) << row.text;
  EXPECT_EQ(bt_ctrl::to_string(bt_ctrl::phy::m2), "2m");
  EXPECT_EQ(bt_ctrl::to_string(bt_ctrl::phy::m1), "1m");
  EXPECT_EQ(ErrorOf([] { bt_ctrl::to_string(static_cast<bt_ctrl::phy>(9)); }), "unknown bt phy");
  EXPECT_EQ(bt_ctrl::to_addr_type("Public"), bt_ctrl::addr_type::public_);
  EXPECT_EQ(bt_ctrl::to_addr_type("static"), bt_ctrl::addr_type::unknown);
  EXPECT_EQ(ErrorOf([] { bt_ctrl::to_string(static_cast<bt_ctrl::addr_type>(7)); }), "unknown bt address type");
}

}  // namespace
