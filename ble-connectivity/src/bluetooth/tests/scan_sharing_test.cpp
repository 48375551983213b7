// One radio scan for all users: the union of the started requests, one
// operation in flight, results by PHY, the device's state, and failures.
#include "model_fixture.h"

#include <deque>

#include "bluetooth/scan.h"

namespace qorv::bluetooth_test {
namespace {

// A device whose scan operations wait until the test completes them.
class ScanDevice : public ScriptedDevice {
 public:
  using ScriptedDevice::ScriptedDevice;
  // A queued device call: its description, and the handler to run when the test completes it.
  struct Op {
    std::string call;  // "start 1M,coded active", "stop"
    ErrorHandler handler;
  };
  // Calls not yet completed, oldest first; done lists the completed ones in order.
  std::deque<Op> ops;
  std::vector<std::string> done;

  // Completes the oldest operation; returns its call.
  std::string Complete(std::error_code const& ec = {}) {
    if (ops.empty()) return "(none)";
    // The op is copied and popped before its handler runs. A handler that queues new calls, such
    // as a stop followed by a start, puts them behind any older ones.
    auto op = ops.front();
    ops.pop_front();
    done.push_back(op.call);
    op.handler(ec);
    return op.call;
  }
  // Sends a scan result carrying only the given PHY.
  void Emit(Phy phy) {
    ScanResult result;
    result.phy = phy;
    EmitScanResult(result);
  }

 protected:
  void StartScanImpl(std::set<Phy> const& phys, bool active, ErrorHandler const& handler) override {
    std::string call = "start ";
    // phys is a std::set, so PHYs appear in set order with no comma after the last; the expected
    // strings such as "coded,1M" follow that order.
    for (Phy phy : phys) call += bt_drivers::ToString(phy) + (phy == *phys.rbegin() ? "" : ",");
    ops.push_back({call + (active ? " active" : " passive"), handler});
  }
  void StopScanImpl(ErrorHandler const& handler) override { ops.push_back({"stop", handler}); }
};

class ScanSharingTest : public ModelTest {
 protected:
  // A fresh interface without storage on a device that also allows passive scan, shared by users a
  // and b.
  void SetUp() override {
    Device::Capabilities caps = FullCapabilities();
    caps.passiveScan = true;
    scanDevice = std::make_shared<ScanDevice>(*io, caps);
    scanDevice->SetState(Device::State::Enabled);
    Interface::Settings settings;
    settings.driverName = "scan";
    settings.advCnt = 1;
    settings.connCnt = 1;
    settings.capabilities = caps;
    iface = std::make_shared<Interface>(io, nullptr, "hci0", settings, scanDevice);
    iface->SetTiming({200ms, kProcessing});
    a = std::make_unique<User>(iface, "a");
    b = std::make_unique<User>(iface, "b");
  }
  // The users go before the base fixture's teardown.
  void TearDown() override {
    a.reset();
    b.reset();
    ModelTest::TearDown();
  }
  // Sets a user's PHYs and mode, then starts its scan.
  static void Request(User& user, std::set<Phy> const& phys, bool active) {
    user.GetScan()->SetPhys(phys);
    user.GetScan()->SetActive(active);
    user.GetScan()->Start();
  }
  std::vector<std::string> Pending() const {
    std::vector<std::string> calls;
    for (auto const& op : scanDevice->ops) calls.push_back(op.call);
    return calls;
  }

  std::shared_ptr<ScanDevice> scanDevice;
  std::unique_ptr<User> a;
  std::unique_ptr<User> b;
};

using Calls = std::vector<std::string>;

// a starts a passive 1M scan. b adds coded and active, so the radio stops and restarts with both
// PHYs and active mode. Results go only to users whose request has their PHY: 1M reaches a, coded
// reaches b twice, and 2M reaches nobody.
TEST_F(ScanSharingTest, radio_scans_the_union_and_results_reach_only_their_phys) {
  int heardByA = 0, heardByB = 0;
  auto la = a->GetScan()->NotifyOnScanResult([&](Device::ScanResult const&) { ++heardByA; });
  auto lb = b->GetScan()->NotifyOnScanResult([&](Device::ScanResult const&) { ++heardByB; });

  Request(*a, {Phy::Le1M}, false);
  EXPECT_EQ("start 1M passive", scanDevice->Complete());
  Request(*b, {Phy::Coded}, true);
  EXPECT_EQ("stop", scanDevice->Complete());
  EXPECT_EQ("start coded,1M active", scanDevice->Complete());
  EXPECT_EQ(Calls{}, Pending());

  scanDevice->Emit(Phy::Le1M);
  scanDevice->Emit(Phy::Coded);
  scanDevice->Emit(Phy::Coded);
  scanDevice->Emit(Phy::Le2M);
  EXPECT_EQ(1, heardByA);
  EXPECT_EQ(2, heardByB);

  // Changing a started request's PHYs waits for the next re-evaluation.
  a->GetScan()->SetPhys({Phy::Le1M, Phy::Le2M});
  EXPECT_EQ(Calls{}, Pending());

  // After b stops, the radio restarts with a's changed PHYs and passive mode; after a stops, only
  // a stop follows.
  b->GetScan()->Stop();
  EXPECT_EQ("stop", scanDevice->Complete());
  EXPECT_EQ("start 1M,2M passive", scanDevice->Complete());
  a->GetScan()->Stop();
  EXPECT_EQ("stop", scanDevice->Complete());
  EXPECT_EQ(Calls{}, Pending());
  EXPECT_FALSE(iface->IsScanning());
}

TEST_F(ScanSharingTest, a_start_outdated_while_in_flight_is_stopped_and_started_again_with_the_union) {
  // b's request arrives while a's start is in flight and queues nothing. Only after that start
  // completes does a stop and a start with both PHYs follow.
  Request(*a, {Phy::Le1M}, false);
  Request(*b, {Phy::Coded}, false);
  EXPECT_EQ(Calls{"start 1M passive"}, Pending());
  EXPECT_EQ("start 1M passive", scanDevice->Complete());
  EXPECT_EQ("stop", scanDevice->Complete());
  EXPECT_EQ("start coded,1M passive", scanDevice->Complete());
  // Both stop while the radio stops: nothing starts again.
  a->GetScan()->Stop();
  b->GetScan()->Stop();
  EXPECT_EQ("stop", scanDevice->Complete());
  EXPECT_EQ(Calls{}, Pending());
}

// Nothing reaches the device while it is rebooting; enabling it sends the waiting request.
// Disabling it ends the radio scan but leaves a's request started.
TEST_F(ScanSharingTest, requests_wait_for_the_enabled_device) {
  scanDevice->SetState(Device::State::Rebooting);
  Request(*a, {Phy::Le1M}, true);
  Settle();
  EXPECT_EQ(Calls{}, Pending());
  scanDevice->SetState(Device::State::Enabled);
  EXPECT_TRUE(RunUntil([&] { return !scanDevice->ops.empty(); }));
  EXPECT_EQ("start 1M active", scanDevice->Complete());
  // Leaving the enabled state drops the radio scan; the request stays.
  scanDevice->SetState(Device::State::Disabled);
  EXPECT_FALSE(iface->IsScanning());
  EXPECT_TRUE(a->GetScan()->IsStarted());
}

TEST_F(ScanSharingTest, request_checks_refuse_and_keep_the_request) {
  Device::Capabilities caps = FullCapabilities();
  caps.scanPhys = {Phy::Le1M};
  caps.passiveScan = false;
  // Make comes from the model fixture; caps allow only 1M and active scans.
  Make(1, 1, 1, 1, caps);
  auto* scan = user->GetScan();
  struct Row {
    std::function<void()> call;
    std::string message;
  };
  std::vector<Row> const rows = {
      {[&] { scan->SetPhys({}); }, "BT iface [hci0]: Can't set empty phy list for scan"},
      {[&] { scan->SetPhys({Phy::Le2M, Phy::Coded}); }, "BT iface [hci0]: Can't scan on unsupported phy [coded]"},
      {[&] { scan->SetActive(false); }, "BT iface [hci0]: Can't set pasive scan"},
  };
  // Active is set first so the passive row is the one refused.
  scan->SetActive(true);
  for (auto const& row : rows) {
    // Each refused setter must throw runtime_error with exactly the message shown; afterwards the
    // PHYs and mode are unchanged.
    try {
      row.call();
      ADD_FAILURE() << "no refusal: " << row.message;
    } catch (std::runtime_error const& e) {
      EXPECT_EQ(row.message, e.what());
    }
  }
  EXPECT_EQ(std::set<Phy>{Phy::Le1M}, scan->GetPhys());
  EXPECT_TRUE(scan->IsActive());
}

// The first failed start leads to one reset and one retry. The retry's failure ends a's scan with
// no second reset. b had no request, so it hears no abandonment. Two start failures are logged,
// with an ERROR among them.
TEST_F(ScanSharingTest, a_radio_refusing_again_after_its_reset_ends_the_scans_without_another_reset) {
  StderrCapture log;
  int abandonedA = 0, abandonedB = 0;
  auto la = a->GetScan()->NotifyOnAbandoned([&] { ++abandonedA; });
  auto lb = b->GetScan()->NotifyOnAbandoned([&] { ++abandonedB; });
  Request(*a, {Phy::Le1M}, true);
  EXPECT_EQ("start 1M active", scanDevice->Complete(bt_drivers::error::DeviceError::InternalFailure));
  // The reset takes the device through rebooting back to enabled, and the
  // scan is tried once more.
  EXPECT_TRUE(RunUntil([&] { return !scanDevice->ops.empty(); }));
  EXPECT_EQ(1u, scanDevice->Count("reset"));
  EXPECT_EQ("start 1M active", scanDevice->Complete(bt_drivers::error::DeviceError::InternalFailure));
  Settle();
  EXPECT_EQ(1u, scanDevice->Count("reset"));
  EXPECT_EQ(1, abandonedA);
  EXPECT_EQ(0, abandonedB);
  EXPECT_FALSE(a->GetScan()->IsStarted());
  EXPECT_FALSE(iface->IsScanning());
  auto const text = log.Text();
  EXPECT_EQ(2u, [&] {
    std::size_t n = 0;
    // Searching again from at + 1 counts every occurrence of the message.
    for (auto at = text.find("BT iface [hci0]: Failed to start scan ["); at != std::string::npos;
         at = text.find("BT iface [hci0]: Failed to start scan [", at + 1)) {
      ++n;
    }
    return n;
  }()) << text;
  EXPECT_NE(std::string::npos, text.find("ERROR")) << text;

  // A new request tries the radio again; success forgets the earlier reset.
  Request(*b, {Phy::Coded}, true);
  EXPECT_EQ("start coded active", scanDevice->Complete());
  EXPECT_EQ(Calls{}, Pending());
}

}  // namespace
}  // namespace qorv::bluetooth_test
