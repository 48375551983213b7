// The scanResult payload built from a device's scan result.
#include "api/interface_actions.h"

#include <gtest/gtest.h>

namespace qorv {
namespace {

using Json = nlohmann::json;
using Device = bt_drivers::Device;

TEST(InterfaceActions, scan_result_payload_splits_the_data_and_leaves_out_what_is_unknown) {
  struct Row {
    Device::ScanResult result;
    Json expected;
  };
  Device::ScanResult full;
  full.address = Device::Address(Device::AddrType::Random, MacAddress("C0:FF:EE:00:00:01"));
  full.phy = Device::Phy::Coded;
  full.rssi = -70;
  full.packetType = 1;
  // Flags, then a complete name "ab", then a truncated element the lenient
  // parse drops.
  full.data = {0x02, 0x01, 0x06, 0x03, 0x09, 0x61, 0x62, 0x05, 0xFF, 0x01};
  Device::ScanResult bare;
  bare.rssi = -95;
  bare.packetType = 3;
  std::vector<Row> const rows = {
      {full,
       {{"addr", {{"mac", "c0ffee000001"}, {"type", "random"}}},
        {"connectable", true},
        {"data", {{{"type", 1}, {"value", "06"}}, {{"type", 9}, {"value", "6162"}}}},
        {"scanPhy", "coded"},
        {"signal", {{"quality", 50}, {"strength", -70}}}}},
      {bare, {{"connectable", false}, {"data", Json::array()}, {"signal", {{"quality", 1}, {"strength", -95}}}}},
  };
  for (auto const& row : rows) {
    EXPECT_EQ(row.expected, InterfaceActions::MakeScanResultJson(row.result));
  }
}

}  // namespace
}  // namespace qorv
