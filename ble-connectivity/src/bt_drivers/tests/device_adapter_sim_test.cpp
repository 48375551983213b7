// The device adapter end to end: the real driver over the simulated host
// stack, with virtual advertisers on the simulated radio.
#include "bt_drivers/device_adapter.h"

#include "adapter_harness.h"
#include "bluetopia_sim/sim.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace qorv::bt_drivers {
namespace {

using testing::MainLoop;
using error::DeviceError;
using Bytes = std::vector<std::uint8_t>;
using P = Device::Phy;

const nlohmann::json kDriverConfig = {{"driverCfg", {{"usbCfg", nlohmann::json::object()}}}};

// Appends to its own copy of the first part and returns it; the scanning rows use it for the data
// expected when an advertisement and its scan response are joined, e.g. three advertising bytes
// and four response bytes give seven.
Bytes Join(Bytes a, Bytes const& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Each test gets its own main loop and adapter but shares the one simulator of the process;
// TearDown releases the scan-result subscription before the adapter it was made on.
class DeviceAdapterSimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Passed to CreateDriver by every test here: a driverCfg holding an empty usbCfg object,
    // whichever controller the simulator was given.
    sim.Reset();
    sim.UseManualClock(true);
  }
  void TearDown() override {
    results.reset();
    adapter.reset();
  }

  // The controller is set before CreateDriver because the driver is created and restarted against
  // it; the scan-result subscription is made only once that restart has ended.
  void Start(bool extendedController) {
    bluetopia_sim::Controller c;
    // Only rows marked extendedController set this bit; without it the table expects a coded-PHY
    // start to be refused.
    if (extendedController) c.le_features[1] |= 0x10;
    sim.SetController(c);
    adapter = CreateDriver(loop.io, "bluetopia", "hci0", kDriverConfig);
    ASSERT_NE(adapter, nullptr);
    WaitRestarted();
    // Held in a unique_ptr so a table row or TearDown can drop the subscription before the
    // adapter.
    results = std::make_unique<qorv::ScopedLink>(adapter->NotifyOnScanResult([this](Device::ScanResult const& r) {
      // Sticky: one result delivered off the main thread leaves it false for every later row.
      resultsOnMain = resultsOnMain && loop.OnMain();
      received.push_back(r);
    }));
  }

  // The adapter restarts the driver at construction and reports Enabled
  // once the stack runs again and the local database is read back.
  void WaitRestarted() {
    // Pre-set when the adapter is already Rebooting, since that report may have come before the
    // watch below exists; the wait needs both a restart and Enabled, so an Enabled reached before
    // the restart does not end it.
    bool restarted = adapter->GetInternalState() == DeviceAdapterC::InternalState::Rebooting;
    qorv::ScopedLink watch = adapter->NotifyOnInternalStateChange([&](DeviceAdapterC::InternalState s) {
      if (s == DeviceAdapterC::InternalState::Rebooting) restarted = true;
    });
    ASSERT_TRUE(loop.RunUntil(
        [&] { return restarted && adapter->GetInternalState() == DeviceAdapterC::InternalState::Enabled; }));
  }

  // Runs one operation with a handler that records its error and whether it ran on the main
  // thread, checks that it did not complete inside the call, then drives the loop until it has; if
  // it never completes, the failed expectation stands and an empty error_code is returned.
  std::error_code Call(std::function<qorv::Link(Device::ErrorHandler)> const& op) {
    std::optional<std::error_code> got;
    bool onMain = true;
    auto link = op([&](std::error_code const& ec) {
      onMain = loop.OnMain();
      got = ec;
    });
    EXPECT_FALSE(got.has_value()) << "completed inside the call";
    EXPECT_TRUE(loop.RunUntil([&] { return got.has_value(); }));
    EXPECT_TRUE(onMain);
    return got.value_or(std::error_code());
  }
  std::error_code StartScan(std::set<P> const& phys, bool active) {
    return Call([&](Device::ErrorHandler h) { return adapter->StartScan(phys, active, h); });
  }
  std::error_code StopScan() {
    return Call([&](Device::ErrorHandler h) { return adapter->StopScan(h); });
  }
  // One advertising event of `id`; whatever it produced is on the main
  // thread's queue when Emit returns.
  void Emit(std::uint32_t id) {
    sim.Emit(id);
    // Runs the main loop briefly so results the stack thread posted are handled before the caller
    // looks at `received`.
    loop.Settle(std::chrono::milliseconds(20));
  }

  bluetopia_sim::Sim& sim = bluetopia_sim::Sim::Get();
  MainLoop loop;
  std::shared_ptr<DeviceAdapterC> adapter;
  std::unique_ptr<qorv::ScopedLink> results;
  std::vector<Device::ScanResult> received;
  bool resultsOnMain = true;
};

TEST_F(DeviceAdapterSimTest, LifeCycleFollowsTheDriverWithEverySignalOnTheMainThread) {
  bluetopia_sim::Controller c;
  sim.SetController(c);
  ::testing::internal::CaptureStderr();
  adapter = CreateDriver(loop.io, "bluetopia", "hci0", kDriverConfig);
  ASSERT_NE(adapter, nullptr);
  // Already Rebooting right after creation, before the loop has run.
  EXPECT_EQ(adapter->GetState(), Device::State::Rebooting);
  std::vector<Device::State> states;
  bool onMain = true;
  // Subscribed after creation, so creation's Rebooting is not in `states`; only reports the loop
  // handles from here on are.
  qorv::ScopedLink link = adapter->NotifyOnStateChange([&](Device::State s) {
    onMain = onMain && loop.OnMain();
    states.push_back(s);
  });
  // The creation's report, then the restart queued behind it; the first
  // report turns into Enabled only when its database resync ends before
  // that restart begins.
  WaitRestarted();
  // Lets any report still queued behind Enabled reach `states` before they are compared.
  loop.Settle();
  const std::vector<Device::State> overtaken{Device::State::Enabled};
  const std::vector<Device::State> both{Device::State::Enabled, Device::State::Rebooting, Device::State::Enabled};
  // Either the restart began before the first report turned into Enabled, leaving one Enabled, or
  // both runs finished, giving Enabled, Rebooting, Enabled.
  EXPECT_TRUE(states == overtaken || states == both) << states.size();
  EXPECT_EQ(adapter->GetInternalState(), DeviceAdapterC::InternalState::Enabled);
  const std::string log = ::testing::internal::GetCapturedStderr();
  // The driver's own lines, at the levels it gave them.
  EXPECT_NE(log.find("|  INFO | Driver: bluetopia: [BTPIA] Initialised. Chip local address: 00:1B:DC:07:32:01(1)"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("| DEBUG | Driver: bluetopia@hci0: Start worker thread"), std::string::npos) << log;

  std::optional<std::string> address;
  auto addrLink = adapter->GetAddress([&](Device::Address const& a, std::error_code const& ec) {
    onMain = onMain && loop.OnMain();
    EXPECT_FALSE(ec);
    address = a.ToString();
  });
  ASSERT_TRUE(loop.RunUntil([&] { return address.has_value(); }));
  // The text form is the six bytes, a dash and the address type's number, the number the driver's
  // log line shows in parentheses.
  EXPECT_EQ(*address, "00:1B:DC:07:32:01-1");

  // Reported by the driver, then narrowed by a configuration.
  auto const& caps = adapter->GetCapabilities();
  EXPECT_TRUE(caps.scan);
  EXPECT_TRUE(caps.passiveScan);
  EXPECT_EQ(caps.scanPhys, (std::set<P>{P::Le1M, P::Coded}));
  EXPECT_EQ(caps.maxTxPower, 20);
  EXPECT_EQ(caps.maxMtuSize, 517);
  EXPECT_EQ(caps.addrTypes, (std::set<Device::AddrType>{Device::AddrType::Public, Device::AddrType::Random}));
  Device::Capabilities configured;
  configured.scan = true;
  configured.passiveScan = true;
  configured.scanPhys = {P::Le1M};
  configured.maxTxPower = 30;
  // The merge keeps flags both sides set, the intersection of the PHY sets and the smaller number:
  // {Le1M, Coded} with {Le1M} gives {Le1M}, and 20 with 30 gives 20.
  const auto merged = caps & configured;
  EXPECT_TRUE(merged.scan && merged.passiveScan);
  EXPECT_EQ(merged.scanPhys, std::set<P>{P::Le1M});
  EXPECT_EQ(merged.maxTxPower, 20);

  // No loop run follows: the Disabled report reaches the listener during destruction itself, and
  // by then every stack the simulator opened is closed.
  adapter.reset();
  EXPECT_EQ(states.back(), Device::State::Disabled);
  EXPECT_TRUE(onMain);
  for (auto const& stack : sim.Stacks()) EXPECT_FALSE(stack.open);
}

// One scan case: the controller kind, the scan's PHYs and mode, one advertiser, the value
// StartScan must give, and the single result one advertising event must produce, or none.
struct ScanRow {
  const char* name;
  bool extendedController;
  std::set<P> phys;
  bool active;
  bluetopia_sim::Advertiser advertiser;
  int startError;                       // Device error value of StartScan
  std::optional<Device::ScanResult> expected;
};

// Fixed advertising and scan-response bytes, repeated in the table as `adv` and `rsp`; only the
// kind and RSSI vary between legacy rows.
bluetopia_sim::Advertiser Legacy(bluetopia_sim::AdvKind kind, int8_t rssi = -60) {
  bluetopia_sim::Advertiser a;
  a.kind = kind;
  a.rssi = rssi;
  a.adv_data = {0x02, 0x01, 0x06};
  a.scan_rsp = {0x03, 0x09, 'a', 'b'};
  return a;
}

// Same for extended advertisers, with `extAdv` and `extRsp`; a row's expected PHY follows
// primary_phy, Coded for BTS_LE_PHY_CODED, while BTS_LE_PHY_2M gives no result.
bluetopia_sim::Advertiser Extended(bool connectable, bool scannable, uint32_t phy, int8_t rssi = -70) {
  bluetopia_sim::Advertiser a;
  a.kind = bluetopia_sim::AdvKind::Extended;
  a.connectable = connectable;
  a.scannable = scannable;
  a.primary_phy = phy;
  a.rssi = rssi;
  a.adv_data = {0x02, 0x01, 0x06, 0x03, 0xFF, 0x01, 0x02};
  a.scan_rsp = {0x02, 0x0A, 0x04};
  return a;
}

// Every row expects this one random address; Legacy and Extended leave the advertiser's address as
// the simulator sets it, so rows match only while that default is this address.
Device::ScanResult Expect(P phy, int8_t rssi, uint8_t type, Bytes data) {
  Device::ScanResult r;
  r.address = Device::Address(Device::AddrType::Random, MacAddress(MacAddress::Bytes{0xC0, 0x11, 0x22, 0x33, 0x44, 0x55}));
  r.phy = phy;
  r.rssi = rssi;
  r.packetType = type;
  r.data = std::move(data);
  return r;
}

TEST_F(DeviceAdapterSimTest, ScanningTableEachAdvertiserKindAndPhy) {
  using K = bluetopia_sim::AdvKind;
  const Bytes adv = {0x02, 0x01, 0x06};
  const Bytes rsp = {0x03, 0x09, 'a', 'b'};
  const Bytes extAdv = {0x02, 0x01, 0x06, 0x03, 0xFF, 0x01, 0x02};
  const Bytes extRsp = {0x02, 0x0A, 0x04};
  const std::vector<ScanRow> rows = {
      {"legacy ADV_IND active joins the scan response", false, {P::Le1M}, true, Legacy(K::AdvInd), 0,
       Expect(P::Le1M, -60, 1, Join(adv, rsp))},
      {"legacy ADV_SCAN_IND active joins the scan response", false, {P::Le1M}, true, Legacy(K::AdvScanInd), 0,
       Expect(P::Le1M, -60, 3, Join(adv, rsp))},
      {"legacy ADV_DIRECT_IND at once", false, {P::Le1M}, true, Legacy(K::AdvDirectInd), 0,
       Expect(P::Le1M, -60, 2, adv)},
      {"legacy ADV_NONCONN_IND at once", false, {P::Le1M}, true, Legacy(K::AdvNonconnInd, -90), 0,
       Expect(P::Le1M, -90, 4, adv)},
      {"legacy ADV_IND passive reported without waiting", false, {P::Le1M}, false, Legacy(K::AdvInd), 0,
       Expect(P::Le1M, -60, 1, adv)},
      {"legacy ADV_SCAN_IND passive reported without waiting", false, {P::Le1M}, false, Legacy(K::AdvScanInd), 0,
       Expect(P::Le1M, -60, 3, adv)},
      {"legacy RSSI 127 is skipped", false, {P::Le1M}, true, Legacy(K::AdvNonconnInd, 127), 0, std::nullopt},
      {"legacy controller refuses coded", false, {P::Coded}, true, Legacy(K::AdvNonconnInd), 5, std::nullopt},
      {"extended connectable on 1M", true, {P::Le1M}, true, Extended(true, false, BTS_LE_PHY_1M), 0,
       Expect(P::Le1M, -70, 2, extAdv)},
      {"extended non-connectable on coded", true, {P::Le1M, P::Coded}, true,
       Extended(false, false, BTS_LE_PHY_CODED, -100), 0, Expect(P::Coded, -100, 4, extAdv)},
      {"extended scannable active joins the scan response", true, {P::Le1M}, true,
       Extended(false, true, BTS_LE_PHY_1M), 0, Expect(P::Le1M, -70, 3, Join(extAdv, extRsp))},
      {"extended connectable scannable active", true, {P::Coded}, true, Extended(true, true, BTS_LE_PHY_CODED), 0,
       Expect(P::Coded, -70, 1, Join(extAdv, extRsp))},
      {"extended scannable passive reported without waiting", true, {P::Le1M}, false,
       Extended(false, true, BTS_LE_PHY_1M), 0, Expect(P::Le1M, -70, 3, extAdv)},
      {"extended primary 2M is skipped", true, {P::Le1M, P::Coded}, true, Extended(false, false, BTS_LE_PHY_2M), 0,
       std::nullopt},
      {"extended RSSI 127 is skipped", true, {P::Le1M}, true, Extended(false, false, BTS_LE_PHY_1M, 127), 0,
       std::nullopt},
      {"2M alone is no scanning PHY", true, {P::Le2M}, true, Extended(false, false, BTS_LE_PHY_1M), 5, std::nullopt},
  };
  // Each row gets a fresh simulator and adapter, since the controller kind is fixed when the
  // driver is created.
  for (auto const& row : rows) {
    SCOPED_TRACE(row.name);
    sim.Reset();
    sim.UseManualClock(true);
    received.clear();
    Start(row.extendedController);
    const auto id = sim.AddAdvertiser(row.advertiser);
    const std::error_code started = StartScan(row.phys, row.active);
    // Compared as a plain value, 0 for a started scan; a refusal must also be in the device
    // category, as the same value in another category would pass this check.
    EXPECT_EQ(started.value(), row.startError);
    if (row.startError) {
      EXPECT_EQ(&started.category(), &error::GetDeviceCategory());
    }
    // Emitted for refused starts too, which must then report nothing.
    Emit(id);
    if (row.expected) {
      ASSERT_EQ(received.size(), 1u);
      auto const& got = received[0];
      EXPECT_EQ(got.address, row.expected->address);
      EXPECT_EQ(got.phy, row.expected->phy);
      EXPECT_EQ(got.rssi, row.expected->rssi);
      EXPECT_EQ(got.packetType, row.expected->packetType);
      EXPECT_EQ(got.data, row.expected->data);
    } else {
      EXPECT_TRUE(received.empty());
    }
    // The subscription goes before the adapter, as in TearDown, so the next row's Start makes
    // fresh ones.
    results.reset();
    adapter.reset();
  }
  EXPECT_TRUE(resultsOnMain);
}

TEST_F(DeviceAdapterSimTest, SilentDevicesAreForgottenAfterSixtySecondsOfTheStackClock) {
  Start(false);
  ASSERT_EQ(StartScan({P::Le1M}, true), std::error_code());
  // Each row sends an advertisement without its response, stays silent, changes the advertising
  // data, then sends a full event: at 50000 ms the held advertisement is still waiting and is the
  // one joined to the response, at 70000 ms it was dropped and the new data is joined instead.
  struct Row {
    std::uint64_t silentMs;
    bool forgotten;
  } rows[] = {{50000, false}, {61000 + 9000, true}};
  std::uint8_t low = 0x10;
  for (auto const& row : rows) {
    SCOPED_TRACE(row.silentMs);
    received.clear();
    auto a = Legacy(bluetopia_sim::AdvKind::AdvInd);
    // A new address per row, so the second row cannot find the advertisement the first one left
    // held.
    a.address[5] = low++;
    a.adv_data = {0x02, 0x01, 0x01};
    const auto id = sim.AddAdvertiser(a);
    // The scan response is lost: the advertisement stays held for it.
    sim.Emit(id, bluetopia_sim::Sim::Packets::AdvertisementOnly);
    // Only stack time moves; nothing is emitted meanwhile.
    sim.Advance(row.silentMs);
    a.adv_data = {0x02, 0x01, 0x02};
    sim.UpdateAdvertiser(id, a);
    Emit(id);
    ASSERT_EQ(received.size(), 1u);
    const Bytes held = row.forgotten ? Bytes{0x02, 0x01, 0x02} : Bytes{0x02, 0x01, 0x01};
    EXPECT_EQ(received[0].data, Join(held, a.scan_rsp));
  }
}

TEST_F(DeviceAdapterSimTest, ScanOperationsInTheWrongStateAnswerThroughTheCallback) {
  Start(false);
  // Wrong-state errors come through the handler on the main loop like any result: a stop before
  // any start, a second start and a second stop each give InappropriateState.
  EXPECT_EQ(StopScan(), make_error_code(DeviceError::InappropriateState));
  EXPECT_EQ(StartScan({P::Le1M}, true), std::error_code());
  EXPECT_EQ(StartScan({P::Le1M}, true), make_error_code(DeviceError::InappropriateState));
  EXPECT_EQ(StopScan(), std::error_code());
  EXPECT_EQ(StopScan(), make_error_code(DeviceError::InappropriateState));
}

TEST_F(DeviceAdapterSimTest, StackRestartWhileScanningEndsTheScan) {
  Start(false);
  const auto id = sim.AddAdvertiser(Legacy(bluetopia_sim::AdvKind::AdvNonconnInd));
  ASSERT_EQ(StartScan({P::Le1M}, false), std::error_code());
  Emit(id);
  ASSERT_EQ(received.size(), 1u);

  std::vector<Device::State> states;
  qorv::ScopedLink link = adapter->NotifyOnStateChange([&](Device::State s) { states.push_back(s); });
  // Reset takes the same path as any operation and completes without error before the state
  // changes are awaited.
  EXPECT_EQ(Call([&](Device::ErrorHandler h) { return adapter->Reset(h); }), std::error_code());
  ASSERT_TRUE(loop.RunUntil([&] { return states.size() == 2; }));
  EXPECT_EQ(states, (std::vector<Device::State>{Device::State::Rebooting, Device::State::Enabled}));

  // The restart ended the scan: an event now gives no result, and results come again only after a
  // new StartScan.
  Emit(id);
  EXPECT_EQ(received.size(), 1u) << "no results after a restart until the next start";
  ASSERT_EQ(StartScan({P::Le1M}, false), std::error_code());
  Emit(id);
  EXPECT_EQ(received.size(), 2u);
}

TEST_F(DeviceAdapterSimTest, DestroyWithQueuedWorkCompletesEveryCallbackOnce) {
  Start(false);
  std::vector<int> completions(4, 0);
  std::vector<qorv::Link> links;
  for (int i = 0; i < 3; ++i) {
    // Posted without running the loop, so all four are still queued when the adapter goes.
    links.push_back(adapter->StartScan({P::Le1M}, true, [&completions, i](std::error_code const&) { ++completions[i]; }));
  }
  links.push_back(adapter->StopScan([&](std::error_code const&) { ++completions[3]; }));
  results.reset();
  adapter.reset();
  // The simulator's trace length when destruction has returned; it must not grow while the loop
  // settles, so no queued start or stop reached the stack afterwards.
  const auto traceAtEnd = sim.Trace().size();
  loop.Settle();
  // Each handler runs exactly once, whatever its error; the values are not checked.
  EXPECT_EQ(completions, (std::vector<int>{1, 1, 1, 1}));
  EXPECT_EQ(sim.Trace().size(), traceAtEnd);
  for (auto const& stack : sim.Stacks()) EXPECT_FALSE(stack.open);
}

TEST_F(DeviceAdapterSimTest, DestroyingWhileTheStackDeliversResultsLeavesNothingBehind) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    Start(false);
    const auto id = sim.AddAdvertiser(Legacy(bluetopia_sim::AdvKind::AdvNonconnInd));
    ASSERT_EQ(StartScan({P::Le1M}, false), std::error_code());
    std::atomic<bool> stop{false};
    // Emits as fast as it can from its own thread until stopped, so results are still streaming
    // while the adapter is destroyed.
    std::thread radio([&] {
      for (int i = 0; i < 100000 && !stop; ++i) sim.Emit(id);
    });
    // Destroyed while results stream in: once the first of them has arrived.
    const bool arrived = loop.RunUntil([&] { return !received.empty(); }, std::chrono::seconds(20));
    results.reset();
    adapter.reset();
    stop = true;
    radio.join();
    // Lets whatever the stack posted before destruction run with the adapter gone.
    loop.Settle(std::chrono::milliseconds(20));
    // Checked only after the join: an ASSERT before it would return with the radio thread still
    // joinable, and a joinable std::thread's destructor terminates the process.
    EXPECT_TRUE(arrived);
    received.clear();
    // Removed so the next round has only its own advertiser, as the simulator is not reset between
    // rounds.
    sim.RemoveAdvertiser(id);
  }
}

}  // namespace
}  // namespace qorv::bt_drivers
