// The factory, the module base (links, announcements) and the generic module.

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "adv_data/adv_data.h"
#include "adv_data/generic.h"
#include "adv_data/norva_network.h"
#include "test_loop.h"
#include "test_support.h"

namespace {

using namespace qorv::ble_adv_data_modules;
using qorv::adv_data_testing::RunUntil;
using qorv::testing::ErrorOf;
using Bytes = std::vector<std::uint8_t>;
using Json = nlohmann::json;

AdvParams Params() {
  return AdvParams{qorv::tavric::bt_ctrl::address(qorv::tavric::bt_ctrl::addr_type::public_,
                                                  qorv::tavric::utils::mac_address()),
                   qorv::tavric::bt_ctrl::phy::m1, {37, 38, 39}, 0, 160};
}

Json NetworkConfig() {
  return Json::parse(R"({"gatts-service-uuid": "01234567-89ab-cdef-0123-456789abcdef",
    "mac": "00:11:22:33:44:55", "name": "gw", "uptime-refresh-interval": 0,
    "state-check": {"enabled": false}})");
}

// Names are matched case by case and in full: "generic" works with a null config and
// "norva-network" needs a full configuration, while any other spelling returns nullptr instead of
// throwing.
TEST(CreateAdvData, builds_modules_by_exact_name_only) {
  auto io = std::make_shared<asio::io_context>();
  EXPECT_NE(std::dynamic_pointer_cast<generic::AdvData>(CreateAdvData(io, "generic", nullptr)), nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<norva_network::AdvData>(CreateAdvData(io, "norva-network", NetworkConfig())),
            nullptr);
  for (char const* name : {"Generic", "norva_network", "", "NORVA-NETWORK"}) {
    EXPECT_EQ(CreateAdvData(io, name, nullptr), nullptr) << name;
  }
  // An empty object makes the norva-network constructor throw. Only the start of the text is
  // checked: rfind at position 0 returns 0 only when the text begins with the module prefix.
  EXPECT_EQ(ErrorOf([&] { CreateAdvData(io, "norva-network", Json::object()); }).rfind(
                "BLE ADV data module Norva Network: ", 0),
            0u);
}

// Records what the generation handler of one start received, and how many times it ran.
struct Delivered {
  int calls = 0;
  AdElementMap primary;
  OptionalAdElementMap scanResponse;
  std::error_code error;
};

Delivered StartAndRun(AdvData& module, asio::io_context& io) {
  Delivered delivered;
  qorv::ScopedLink link = module.StartGeneration(
      Params(), [&](AdElementMap const& primary, OptionalAdElementMap const& scanResponse, std::error_code const& error) {
        ++delivered.calls;
        delivered.primary = primary;
        delivered.scanResponse = scanResponse;
        delivered.error = error;
      });
  // A start must complete later on the loop, never from inside StartGeneration itself.
  EXPECT_EQ(delivered.calls, 0) << "the handler ran inside StartGeneration";
  EXPECT_TRUE(RunUntil(io, [&] { return delivered.calls > 0; }));
  // After the handler has run, the start link is released, so each start completes only once.
  EXPECT_FALSE(link.IsLinked());
  return delivered;
}

TEST(GenericAdvData, configuration_table_gives_exact_elements) {
  // Every expected primary map keeps this default flags element unless a row sets tag 1 itself.
  AdElementMap const flagsOnly{{0x01, {0x02}}};
  struct Row {
    char const* config;
    AdElementMap primary;
    OptionalAdElementMap scanResponse;
  } const rows[] = {
      {"null", flagsOnly, std::nullopt},
      {"\"text\"", flagsOnly, std::nullopt},
      {"{}", flagsOnly, std::nullopt},
      {R"({"scan-response": []})", flagsOnly, AdElementMap{}},
      {R"({"scan-response": null, "primary": null})", flagsOnly, AdElementMap{}},
      {R"({"primary": [{"tag": 255, "value": "0102"}]})", {{0x01, {0x02}}, {0xFF, {0x01, 0x02}}}, std::nullopt},
      {R"({"primary": [{"tag": 255, "value": "0102", "swap": true}]})", {{0x01, {0x02}}, {0xFF, {0x02, 0x01}}},
       std::nullopt},
      {R"({"primary": [{"tag": 255, "value": "ab", "type": "raw"}]})", {{0x01, {0x02}}, {0xFF, {0x61, 0x62}}},
       std::nullopt},
      {R"({"primary": [{"tag": 255, "value": "ab", "type": "HEX"}]})", {{0x01, {0x02}}, {0xFF, {0x61, 0x62}}},
       std::nullopt},
      {R"({"primary": [{"tag": 257, "value": "06"}]})", {{0x01, {0x06}}}, std::nullopt},
      {R"({"primary": [{"tag": 1, "value": "1a"}, {"tag": 9, "value": ""}]})", {{0x01, {0x1A}}, {0x09, {}}},
       std::nullopt},
      {R"({"primary": [{"tag": 9, "value": "01"}, {"tag": 9, "value": "02"}], "scan-response": [{"tag": 8, "value": "AbCd"}]})",
       {{0x01, {0x02}}, {0x09, {0x01}}, {0x09, {0x02}}},
       AdElementMap{{0x08, {0xAB, 0xCD}}}},
  };
  auto io = std::make_shared<asio::io_context>();
  // The rows expect the following. A config that is not an object, or an empty one, gives only the
  // flags. A "scan-response" key that is an empty list or null gives an empty map, and a missing
  // key gives nullopt. "swap" reverses the value bytes. A "type" of "raw", and also "HEX", takes
  // the characters as bytes. Tag 257 lands on tag 1 and replaces the flags. Repeated tags are all
  // kept, in order.
  for (auto const& row : rows) {
    SCOPED_TRACE(row.config);
    generic::AdvData module(io, Json::parse(row.config));
    // Each module is started twice, so the rows also require a restart to deliver the same data in
    // exactly one call.
    for (int start = 0; start < 2; ++start) {
      Delivered const delivered = StartAndRun(module, *io);
      EXPECT_EQ(delivered.calls, 1);
      EXPECT_FALSE(delivered.error);
      EXPECT_EQ(delivered.primary, row.primary);
      EXPECT_EQ(delivered.scanResponse, row.scanResponse);
    }
  }
}

TEST(GenericAdvData, configuration_errors_carry_the_module_prefix) {
  struct {
    char const* config;
    char const* error;  // null: only the prefix is checked (JSON library texts)
  } const rows[] = {
      {R"({"primary": [{"tag": 1, "value": "010"}]})", "FromHexString: Invalid input size"},
      {R"({"primary": [{"tag": 1, "value": "0g"}]})", "FromHexString: Got non-hexadecimal value"},
      {R"({"primary": "01"})", "primary/scan-response shall contain JSON list in cfg"},
      {R"({"scan-response": {}})", "primary/scan-response shall contain JSON list in cfg"},
      {R"({"primary": [3]})", "ADV data item shall be JSON object in cfg"},
      {R"({"primary": [{"value": "01"}]})", nullptr},
      {R"({"primary": [{"tag": 1}]})", nullptr},
      {R"({"primary": [{"tag": "1", "value": "01"}]})", nullptr},
      {R"({"primary": [{"tag": 1, "value": "01", "swap": 1}]})", nullptr},
  };
  auto io = std::make_shared<asio::io_context>();
  for (auto const& row : rows) {
    // Every row's config must make the constructor fail, with a text that starts with the prefix
    // and adds more after it.
    std::string const error = ErrorOf([&] { generic::AdvData module(io, Json::parse(row.config)); });
    std::string const prefix = "BLE ADV data module Generic: ";
    ASSERT_EQ(error.rfind(prefix, 0), 0u) << row.config << " -> " << error;
    EXPECT_GT(error.size(), prefix.size()) << row.config;
    if (row.error) {
      EXPECT_EQ(error, prefix + row.error);
    }
  }
}

// A module that announces on demand, to watch the base class's guarantees.
class Announcer : public AdvData {
public:
  using AdvData::NotifyUpdate;

protected:
  // Keeps the base class's handler instead of completing, so the test can call it by hand at any
  // moment.
  void StartGenerationImpl(AdvParams const&, GenerationHandler const& handler) override { pending = handler; }
  void StopGenerationImpl(StopHandler const& handler) override { stopped = handler; }

public:
  GenerationHandler pending;
  StopHandler stopped;
};

TEST(AdvDataBase, released_start_link_suppresses_only_the_callers_handler) {
  Announcer module;
  int calls = 0;
  qorv::Link link = module.StartGeneration(Params(), [&](auto const&, auto const&, auto const&) { ++calls; });
  EXPECT_TRUE(link.IsLinked());
  // Released before completion: the module still calls its stored handler, but the caller's
  // function must not run.
  link.Unlink();
  module.pending(AdElementMap{}, std::nullopt, std::error_code());
  EXPECT_EQ(calls, 0);

  int stops = 0;
  qorv::Link stop = module.StopGeneration([&](std::error_code const&) { ++stops; });
  // The module completes the stop twice. The caller sees only the first call, and that call
  // releases the link.
  module.stopped(std::error_code());
  module.stopped(std::error_code());
  EXPECT_EQ(stops, 1);
  EXPECT_FALSE(stop.IsLinked());
}

TEST(AdvDataBase, subscribers_get_one_announcement_in_order_even_when_one_leaves) {
  Announcer module;
  std::vector<std::string> calls;
  qorv::Link first;
  first = module.NotifyOnUpdate([&](AdElementMap const&, OptionalAdElementMap const&) {
    calls.push_back("first");
    // Unlinking from inside its own call: this subscriber still finishes the first announcement
    // and misses the second, and the second subscriber is still called both times.
    first.Unlink();
  });
  qorv::ScopedLink second =
      module.NotifyOnUpdate([&](AdElementMap const&, OptionalAdElementMap const&) { calls.push_back("second"); });
  module.NotifyUpdate(AdElementMap{}, std::nullopt);
  module.NotifyUpdate(AdElementMap{}, std::nullopt);
  EXPECT_EQ(calls, (std::vector<std::string>{"first", "second", "second"}));
}

TEST(GenericAdvData, stop_completes_later_and_nothing_is_announced) {
  auto io = std::make_shared<asio::io_context>();
  generic::AdvData module(io, nullptr);
  int updates = 0;
  qorv::ScopedLink subscription =
      module.NotifyOnUpdate([&](AdElementMap const&, OptionalAdElementMap const&) { ++updates; });
  std::optional<std::error_code> stopped;
  qorv::ScopedLink link = module.StopGeneration([&](std::error_code const& error) { stopped = error; });
  // The stop has not completed yet. It must finish on the loop, without error.
  EXPECT_FALSE(stopped);
  EXPECT_TRUE(RunUntil(*io, [&] { return stopped.has_value(); }));
  EXPECT_FALSE(*stopped);
  // A start after the stop still completes, but the generic module never announces through
  // NotifyOnUpdate.
  StartAndRun(module, *io);
  EXPECT_EQ(updates, 0);
}

}  // namespace
