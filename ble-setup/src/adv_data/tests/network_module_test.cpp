// The "norva-network" module: configuration, exact data, generation life
// cycle and timers, and the state byte driven by `ip` in a network namespace.

#include <net/if.h>

#include <gtest/gtest.h>

#include "adv_data/norva_network.h"
#include "test_loop.h"
#include "test_support.h"

namespace qorv::ble_adv_data_modules::norva_network {

class AdvDataTestAccess {
public:
  // Pretends the uptime was `seconds` at this instant, so the uptime announced next is counted
  // from this value.
  static void SetUptimeBase(AdvData& module, std::int64_t seconds) {
    module.uptimeBase_ = std::make_pair(seconds, std::chrono::steady_clock::now());
  }
  // Tells whether the module's uptime request link is still linked.
  static bool AsksForUptime(AdvData const& module) { return module.uptimeLink_.IsLinked(); }
};

}  // namespace qorv::ble_adv_data_modules::norva_network

namespace {

using namespace qorv::adv_data_testing;
using namespace qorv::ble_adv_data_modules;
using norva_network::AdvDataTestAccess;
using qorv::testing::ErrorOf;
using Bytes = std::vector<std::uint8_t>;
using Json = nlohmann::json;

// Defaults: state check off, uptime refresh 0, name "gateway".
Json Config(Json stateCheck = Json{{"enabled", false}}, std::int64_t interval = 0, std::string name = "gateway") {
  return Json{{"gatts-service-uuid", "01234567-89ab-cdef-0123-456789abcdef"},
              {"mac", "00:11:22:33:44:55"},
              {"name", name},
              {"uptime-refresh-interval", interval},
              {"state-check", stateCheck}};
}

AdvParams Params() {
  return AdvParams{qorv::tavric::bt_ctrl::address(qorv::tavric::bt_ctrl::addr_type::public_,
                                                  qorv::tavric::utils::mac_address()),
                   qorv::tavric::bt_ctrl::phy::m1, {37}, 0, 160};
}

// Length-type-value encoding, as the advertiser sends it.
Bytes Encode(AdElementMap const& map) {
  Bytes out;
  for (auto const& [type, value] : map) {
    // The length byte counts the type byte too: a 7-byte name encodes as 9 bytes.
    out.push_back(static_cast<std::uint8_t>(value.size() + 1));
    out.push_back(type);
    out.insert(out.end(), value.begin(), value.end());
  }
  return out;
}

// The module under test on its own loop, with every completion and
// announcement recorded.
class ModuleRun {
public:
  // Waits are scaled so that one module second lasts 100 ms unless the caller gives another
  // length.
  explicit ModuleRun(Json const& config, std::chrono::milliseconds second = std::chrono::milliseconds(100)) {
    io = std::make_shared<asio::io_context>();
    norva_network::Timing timing;
    timing.second = second;
    module = std::make_shared<norva_network::AdvData>(io, config, timing);
    // Keeps only the scan response of each announcement, since the tests look only at its
    // elements.
    subscription = module->NotifyOnUpdate([this](AdElementMap const&, OptionalAdElementMap const& scanResponse) {
      updates.push_back(*scanResponse);
    });
  }

  struct Result {
    AdElementMap primary;
    OptionalAdElementMap scanResponse;
    std::error_code error;
  };

  qorv::Link Start(std::optional<Result>& result) {
    return module->StartGeneration(Params(), [&result](AdElementMap const& primary, OptionalAdElementMap const& scan,
                                                       std::error_code const& error) {
      // Fails the test if a single start completes twice.
      EXPECT_FALSE(result.has_value()) << "second completion";
      result = Result{primary, scan, error};
    });
  }

  Result StartAndWait() {
    std::optional<Result> result;
    qorv::ScopedLink link = Start(result);
    EXPECT_FALSE(result) << "completed inside the call";
    EXPECT_TRUE(RunUntil(*io, [&] { return result.has_value(); }));
    // An empty Result stands in when the loop gave up before completion, so the callers' checks
    // fail instead of crashing.
    return result.value_or(Result{});
  }

  void Stop() {
    bool stopped = false;
    qorv::ScopedLink link = module->StopGeneration([&](std::error_code const& error) {
      EXPECT_FALSE(error);
      stopped = true;
    });
    EXPECT_TRUE(RunUntil(*io, [&] { return stopped; }));
  }

  std::shared_ptr<asio::io_context> io;
  std::shared_ptr<norva_network::AdvData> module;
  std::vector<AdElementMap> updates;
  qorv::ScopedLink subscription;
};

// The three bytes of the state element (the first 0x16 of the scan response).
Bytes StateElement(AdElementMap const& scanResponse) { return scanResponse.find(0x16)->second; }

TEST(NetworkAdvData, builds_the_exact_advertising_data) {
  ModuleRun run(Config());
  auto const result = run.StartAndWait();
  ASSERT_FALSE(result.error);
  // The 0x06 element holds the configured UUID's 16 bytes in reverse order, and the 0x16 element
  // ends with the configured MAC's six bytes.
  AdElementMap const primary{
      {0x01, {0x02}},
      {0x06, {0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x01, 0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x01}},
      {0x16, {0x2A, 0x25, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55}}};
  EXPECT_EQ(result.primary, primary);
  // 3 bytes of flags, 18 of UUID and 10 for the 0x16 element add up to exactly 31 bytes.
  EXPECT_EQ(Encode(result.primary).size(), 31u);
  AdElementMap const scanResponse{{0x08, Bytes{'g', 'a', 't', 'e', 'w', 'a', 'y'}}, {0x16, {0x21, 0x20, 0x01}}};
  EXPECT_EQ(result.scanResponse, scanResponse);
  run.Stop();  // one netlink client per process

  for (auto const& [name, expected] : std::vector<std::pair<std::string, std::string>>{
           {"abcdefghijklmnopqrst", "abcdefghijklmnop"}, {"", ""}}) {
    ModuleRun named(Config(Json{{"enabled", false}}, 0, name));
    auto const got = named.StartAndWait();
    ASSERT_TRUE(got.scanResponse) << got.error.message();
    EXPECT_EQ(got.scanResponse->find(0x08)->second, Bytes(expected.begin(), expected.end()));
    named.Stop();
  }
}

TEST(NetworkAdvData, configuration_errors_name_the_module) {
  std::string const prefix = "BLE ADV data module Norva Network: ";
  auto with = [](char const* key, Json value) {
    Json config = Config();
    config[key] = value;
    return config;
  };
  auto without = [](char const* key) {
    Json config = Config();
    config.erase(key);
    return config;
  };
  struct {
    Json config;
    char const* error;  // null: a JSON library text follows the prefix
  } const rows[] = {
      {Json::array(), "Shall contain JSON object in cfg"},
      {Json("text"), "Shall contain JSON object in cfg"},
      {with("gatts-service-uuid", "0123456789abcdef0123456789abcdef"), "Invalid GATTS services UUID"},
      {with("gatts-service-uuid", "01234567-89ab-cdef-0123-456789abcdeg"), "Invalid GATTS services UUID"},
      {with("mac", "00:11:22"), "Invalid length of MAC address: 00:11:22"},
      {without("mac"), nullptr},
      {without("name"), nullptr},
      {without("uptime-refresh-interval"), nullptr},
      {without("state-check"), nullptr},
      {with("state-check", Json::object()), nullptr},
      {with("uptime-refresh-interval", "10"), nullptr},
      {with("state-check", Json{{"enabled", true}, {"ifaces", "wan0"}}), nullptr},
  };
  auto io = std::make_shared<asio::io_context>();
  // Rows without a text expect the JSON library's message after the prefix. These are missing
  // keys, an empty state-check object, a string interval and a string instead of an ifaces list.
  for (auto const& row : rows) {
    std::string const error = ErrorOf([&] { norva_network::AdvData module(io, row.config); });
    ASSERT_EQ(error.rfind(prefix, 0), 0u) << row.config.dump() << " -> " << error;
    EXPECT_GT(error.size(), prefix.size());
    if (row.error) {
      EXPECT_EQ(error, prefix + row.error);
    }
  }
  // Fractions are dropped; "priorities-iface" may be left out.
  EXPECT_EQ(ErrorOf([&] { norva_network::AdvData module(io, with("uptime-refresh-interval", 2.7)); }), "");
}

TEST(NetworkAdvData, uptime_element_carries_the_low_32_bits_big_endian) {
  ModuleRun run(Config(Json{{"enabled", false}}, 3600));
  run.StartAndWait();
  // (1 << 32) + 7 seconds: only the low 32 bits, 0x00000007, reach the element, most significant
  // byte first.
  AdvDataTestAccess::SetUptimeBase(*run.module, (std::int64_t(1) << 32) + 7);
  run.module->Update(false);
  ASSERT_EQ(run.updates.size(), 1u);
  // The scan response carries two 0x16 elements, and the uptime one comes second in the range.
  auto const elements = run.updates.back().equal_range(0x16);
  ASSERT_EQ(std::distance(elements.first, elements.second), 2);
  EXPECT_EQ(std::next(elements.first)->second, (Bytes{0x19, 0x21, 0x00, 0x00, 0x00, 0x07}));
  // The scan response encodes as 22 bytes: name 2 + 7, state element 5, uptime element 8.
  EXPECT_EQ(Encode(run.updates.back()).size(), 2u + 7 + 5 + 8);
  run.Stop();

  // A negative interval leaves the uptime element out, so only the state 0x16 remains.
  ModuleRun off(Config(Json{{"enabled", false}}, -5));
  auto const withoutUptime = off.StartAndWait();
  ASSERT_TRUE(withoutUptime.scanResponse) << withoutUptime.error.message();
  EXPECT_EQ(withoutUptime.scanResponse->count(0x16), 1u);
}

TEST(NetworkAdvData, stop_right_after_start_reports_owner_dead) {
  ModuleRun run(Config(Json{{"enabled", false}}, 10));
  std::optional<ModuleRun::Result> result;
  qorv::ScopedLink start = run.Start(result);
  int stops = 0;
  // The stop is asked before the loop has run once. The pending start must then end with
  // owner_dead, an empty primary map and no scan response, and the stop handler must run once.
  qorv::ScopedLink stop = run.module->StopGeneration([&](std::error_code const&) { ++stops; });
  EXPECT_FALSE(result);
  EXPECT_EQ(stops, 0);
  ASSERT_TRUE(RunUntil(*run.io, [&] { return result.has_value() && stops == 1; }));
  EXPECT_EQ(result->error, std::errc::owner_dead);
  EXPECT_TRUE(result->primary.empty());
  EXPECT_FALSE(result->scanResponse);
  // 300 ms is three module seconds. The test checks that no late stop call and no announcement
  // appear in that time.
  RunFor(*run.io, std::chrono::milliseconds(300));
  EXPECT_EQ(stops, 1);
  EXPECT_TRUE(run.updates.empty());
}

TEST(NetworkAdvData, uptime_is_announced_every_interval_and_asked_once) {
  // Seconds of 100 ms: an interval of 10 is one real second.
  ModuleRun run(Config(Json{{"enabled", false}}, 10));
  std::optional<ModuleRun::Result> result;
  qorv::ScopedLink start = run.Start(result);
  // The first start asks the system for the uptime right away.
  EXPECT_TRUE(AdvDataTestAccess::AsksForUptime(*run.module));
  ASSERT_TRUE(RunUntil(*run.io, [&] { return result.has_value(); }));
  ASSERT_FALSE(result->error);
  // The uptime is bytes 2 to 5 of the second 0x16 element, read as big-endian.
  auto uptimeOf = [](AdElementMap const& scanResponse) {
    auto const element = std::next(scanResponse.equal_range(0x16).first)->second;
    return std::uint32_t(element[2]) << 24 | std::uint32_t(element[3]) << 16 | std::uint32_t(element[4]) << 8 |
           element[5];
  };
  std::uint32_t const first = uptimeOf(*result->scanResponse);
  ASSERT_TRUE(RunUntil(*run.io, [&] { return run.updates.size() == 2; }));
  std::uint32_t const second = uptimeOf(run.updates[0]);
  std::uint32_t const third = uptimeOf(run.updates[1]);
  EXPECT_GE(second - first, 10u);
  EXPECT_LE(second - first, 12u);
  EXPECT_GE(third - second, 9u);
  EXPECT_LE(third - second, 12u);

  run.Stop();
  std::size_t const announced = run.updates.size();
  // 1500 ms is 15 module seconds, more than one interval, so a timer still running would have
  // announced in that time.
  RunFor(*run.io, std::chrono::milliseconds(1500));
  EXPECT_EQ(run.updates.size(), announced) << "a stopped generation announced";

  std::optional<ModuleRun::Result> again;
  qorv::ScopedLink restart = run.Start(again);
  // The restart reuses the uptime already known and makes no new uptime request.
  EXPECT_FALSE(AdvDataTestAccess::AsksForUptime(*run.module));
  ASSERT_TRUE(RunUntil(*run.io, [&] { return again.has_value(); }));
  // The uptime keeps counting across the stop and the restart.
  EXPECT_GE(uptimeOf(*again->scanResponse), third);
}

// ---- the state byte, in network namespaces ----

std::string Veth(std::string const& name, bool farEndUp = true) {
  // Creates a veth pair. The far end `<name>p` is brought up only when asked; without it, the near
  // end is up but not running.
  return "ip link add " + name + " type veth peer name " + name + "p && " +
         (farEndUp ? "ip link set " + name + "p up && " : std::string()) + "ip link set " + name + " up";
}

std::string AwaitUp(std::string const& name) {
  // Polls up to 200 times, 0.05 s apart (about 10 s), for the link to report state UP.
  return "(for i in $(seq 200); do ip -o link show " + name + " | grep -q 'state UP' && exit 0; sleep 0.05; done; exit 1)";
}

Json StateCheck(std::vector<std::string> ifaces, std::vector<std::string> statics = {},
                std::optional<bool> priorities = std::nullopt) {
  Json check{{"enabled", true}, {"ifaces", ifaces}, {"static-ifaces", statics}};
  // "priorities-iface" is written only when given, so the rows also cover the key being absent.
  if (priorities) check["priorities-iface"] = *priorities;
  return check;
}

TEST(NetworkState, table_of_links_and_routes) {
  std::string const wan0Up = Veth("wan0") + " && " + AwaitUp("wan0") + " && ip addr add 10.0.0.1/24 dev wan0";
  std::string const lte0Up = Veth("lte0") + " && " + AwaitUp("lte0") + " && ip addr add 10.1.0.1/24 dev lte0";
  std::string const wan0Dead = Veth("wan0", false);
  struct Row {
    char const* what;
    std::string setup;
    Json stateCheck;
    std::uint8_t state;
  } const rows[] = {
      {"default route through the watched link", wan0Up + " && ip route add default via 10.0.0.2", StateCheck({"wan0"}),
       1},
      {"watched link without a default route", wan0Up, StateCheck({"wan0"}), 3},
      {"default route through another link",
       wan0Up + " && " + lte0Up + " && ip route add default via 10.1.0.2", StateCheck({"wan0"}), 3},
      {"default route in another table", wan0Up + " && ip route add default via 10.0.0.2 table 100",
       StateCheck({"wan0"}), 3},
      {"watched link up but not running", wan0Dead, StateCheck({"wan0"}), 2},
      {"watched link missing", "true", StateCheck({"wan0"}), 2},
      {"static default and a non-static link up",
       wan0Up + " && " + lte0Up + " && ip route add default via 10.1.0.2", StateCheck({"wan0", "lte0"}, {"lte0"}), 1},
      {"only the static link up, priorities",
       wan0Dead + " && " + lte0Up + " && ip route add default via 10.1.0.2", StateCheck({"wan0", "lte0"}, {"lte0"}),
       2},
      {"only the static link up, no priorities",
       wan0Dead + " && " + lte0Up + " && ip route add default via 10.1.0.2",
       StateCheck({"wan0", "lte0"}, {"lte0"}, false), 1},
      {"matched by MAC", wan0Up + " && ip link set wan0 address 00:11:22:33:44:55 && ip route add default via 10.0.0.2",
       StateCheck({}), 1},
      {"no link has the MAC", wan0Up + " && ip route add default via 10.0.0.2", StateCheck({}), 2},
      {"check disabled", "true", Json{{"enabled", false}, {"ifaces", {"wan0"}}}, 1},
  };
  // The rows expect these states. State 1 comes with a main-table default route through a watched
  // link, or with the check off. State 3 comes when a watched link runs but the default route
  // leaves through another link or sits in table 100. State 2 comes when no watched link runs or
  // exists. With lte0 static, a running wan0 gives 1, and only lte0 running gives 2 unless
  // "priorities-iface" is false. An empty ifaces list matches the link by the configured MAC.
  for (auto const& row : rows) {
    SCOPED_TRACE(row.what);
    QORV_NEED_NETNS();
    ASSERT_TRUE(Sh(row.setup));
    ModuleRun run(Config(row.stateCheck));
    auto const result = run.StartAndWait();
    ASSERT_FALSE(result.error) << result.error.message();
    // The state is the third byte of the element.
    EXPECT_EQ(StateElement(*result.scanResponse), (Bytes{0x21, 0x20, row.state}));
  }
}

TEST(NetworkState, a_changed_state_is_announced_once_and_an_unchanged_one_never) {
  QORV_NEED_NETNS();
  ASSERT_TRUE(Sh(Veth("wan0") + " && " + AwaitUp("wan0") +
                 " && ip addr add 10.0.0.1/24 dev wan0 && ip route add default via 10.0.0.2"));
  ModuleRun run(Config(StateCheck({"wan0"})));
  ASSERT_EQ(StateElement(*run.StartAndWait().scanResponse), (Bytes{0x21, 0x20, 0x01}));

  // Removing the default route moves the state from 1 to 3.
  ASSERT_TRUE(Sh("ip route del default"));
  ASSERT_TRUE(RunUntil(*run.io, [&] { return !run.updates.empty(); }));
  EXPECT_EQ(StateElement(run.updates[0]), (Bytes{0x21, 0x20, 0x03}));
  // A change that leaves the state as it is: no announcement; the next real
  // change is the second one.
  ASSERT_TRUE(Sh("ip route add 10.7.0.0/16 via 10.0.0.2"));
  // 600 ms is six module seconds, long enough for a check of the changed routes to have run.
  RunFor(*run.io, std::chrono::milliseconds(600));
  // With the peer down, wan0 stays up but stops running, which gives state 2.
  ASSERT_TRUE(Sh("ip link set wan0p down"));
  ASSERT_TRUE(RunUntil(*run.io, [&] { return run.updates.size() >= 2; }));
  // Another 400 ms confirms that no further announcement follows.
  RunFor(*run.io, std::chrono::milliseconds(400));
  ASSERT_EQ(run.updates.size(), 2u);
  EXPECT_EQ(StateElement(run.updates[1]), (Bytes{0x21, 0x20, 0x02}));
}

TEST(NetworkState, restart_during_a_pending_check_keeps_checking) {
  QORV_NEED_NETNS();
  ASSERT_TRUE(Sh(Veth("wan0") + " && " + AwaitUp("wan0") + " && ip addr add 10.0.0.1/24 dev wan0"));
  ModuleRun run(Config(StateCheck({"wan0"})));
  // A running watched link without a default route gives state 3.
  ASSERT_EQ(StateElement(*run.StartAndWait().scanResponse), (Bytes{0x21, 0x20, 0x03}));
  // A change whose check is still pending when the generation is replaced.
  ASSERT_TRUE(Sh("ip route add 10.7.0.0/16 via 10.0.0.2"));
  ASSERT_TRUE(RunUntil(*run.io, [&] { return true; }));
  RunFor(*run.io, std::chrono::milliseconds(150));
  auto const restarted = run.StartAndWait();
  ASSERT_FALSE(restarted.error);
  // State 1 can be announced only if checks still run after the generation was replaced.
  ASSERT_TRUE(Sh("ip route add default via 10.0.0.2"));
  ASSERT_TRUE(RunUntil(*run.io, [&] { return !run.updates.empty(); }));
  EXPECT_EQ(StateElement(run.updates.back()), (Bytes{0x21, 0x20, 0x01}));
}

}  // namespace
