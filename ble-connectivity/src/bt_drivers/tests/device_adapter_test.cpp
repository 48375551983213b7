// The device adapter against a scripted driver table: call path, threads,
// result mapping, capabilities, state, destruction and the crash paths.
#include "bt_drivers/device_adapter.h"

#include "adapter_harness.h"
#include "bt_drivers/device_adapter_gatts.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

// tests/driver_calls.c: a status report with any number, made from C.
extern "C" void CallStatusCallback(QorvBle_status_cb callback, QorvBle_s* ble, unsigned raw);

namespace qorv::bt_drivers {
namespace {

using testing::MainLoop;
using error::DeviceError;

// A scripted driver. Slot functions have no context, so there is one
// instance, installed by the fixture.
struct FakeDriver {
  // Guards every field below that both the worker and the test touch; the slots and the tests take
  // it around each read and write.
  std::mutex mutex;
  // Notified on each recorded call and each gate change; waited on by a blocked scan start and by
  // tests waiting for the worker.
  std::condition_variable changed;
  std::vector<std::string> calls;
  // Ids of the threads that called the driver; one test requires a single one, not the main
  // loop's.
  std::set<std::thread::id> threads;
  std::string configText;
  // The only handle create gives out; its user_ctx comes from the adapter's configuration, so
  // handlers called with it reach that adapter.
  QorvBle_s handle{};
  // Saved at create so FakeReset can report running as the driver's reset does.
  QorvBle_status_cb status_cb = nullptr;
  bool createFails = false;
  // Return values of the slots, read through Result under the lock because tests change them while
  // the worker may be calling.
  int resetResult = 0;
  int addrResult = 0;
  int startResult = 0;
  int stopResult = 0;
  int destroyResult = 0;
  // What ble_addr_get writes out, also when addrResult is a failure.
  QorvBle_addr_t address{QORV_BLE_ADDR_TYPE_PUBLIC, {0x00, 0x1B, 0xDC, 0x07, 0x32, 0x01}};
  // While closed, a scan start blocks the worker inside the driver.
  bool gateClosed = false;
  // Set by a scan start that found the gate closed; tests wait for it to know the worker is stuck
  // inside the driver.
  bool inGate = false;

  void Record(std::string call) {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back(std::move(call));
    // Records the calling thread with the call and wakes anyone waiting for a call count.
    threads.insert(std::this_thread::get_id());
    changed.notify_all();
  }
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(mutex);
    return calls;
  }
  std::set<std::thread::id> Threads() {
    std::lock_guard<std::mutex> lock(mutex);
    return threads;
  }
  // One locked reader for every int result through a pointer to member, e.g.
  // Result(&FakeDriver::stopResult).
  int Result(int FakeDriver::*field) {
    std::lock_guard<std::mutex> lock(mutex);
    return this->*field;
  }
  void OpenGate() {
    std::lock_guard<std::mutex> lock(mutex);
    // Wakes the scan start waiting in FakeScanStart.
    gateClosed = false;
    changed.notify_all();
  }
};

// Slots get no context pointer, so they reach the fake through this; set in SetUp and cleared only
// after the adapter is destroyed.
FakeDriver* g_fake = nullptr;

template <typename F>
struct Dummy;
// Matches any plain function pointer type, taking its return and argument types from it.
template <typename R, typename... A>
struct Dummy<R (*)(A...)> {
  static R Fn(A...) {
    // A value-initialized result, so 0 or a null pointer, and nothing for void slots.
    if constexpr (!std::is_void_v<R>) return R{};
  }
};
// Fills a slot with a do-nothing function of its own type; a family counts as present only when
// each of its slots is non-null.
#define QORV_DUMMY(field) t.field = &Dummy<decltype(t.field)>::Fn

QorvBle_s* FakeCreate(const QorvBle_cfg_t* cfg) {
  // Recorded before the failure check, so a failed create still shows as one call.
  g_fake->Record("create");
  // Fails before anything is saved: no config text, context or status callback.
  if (g_fake->createFails) return nullptr;
  {
    std::lock_guard<std::mutex> lock(g_fake->mutex);
    // Copied under the lock because the configuration test reads it from the main thread.
    g_fake->configText = cfg->cfg;
  }
  // The adapter's context goes into the handle, which is how the static handlers find the adapter
  // from &fake.handle.
  g_fake->handle.user_ctx = cfg->user_ctx;
  g_fake->status_cb = cfg->status_cb;
  // Level 3 arrives in the daemon log as INFO.
  cfg->log_cb(3, "bluetopia: [BTPIA] Initialised %d", 1);
  cfg->status_cb(&g_fake->handle, QORV_BLE_STATUS_RUNNING);  // on the creating thread, as the driver does
  return &g_fake->handle;
}
int FakeDestroy(QorvBle_s*) {
  g_fake->Record("destroy");
  return g_fake->Result(&FakeDriver::destroyResult);
}
int FakeReset(QorvBle_s* handle) {
  g_fake->Record("reset");
  // Read once; with a non-zero result no running report follows.
  const int result = g_fake->Result(&FakeDriver::resetResult);
  // A restarted driver reports that it runs again, as the driver's reset
  // thread does.
  if (result == 0) g_fake->status_cb(handle, QORV_BLE_STATUS_RUNNING);
  return result;
}
int FakeAddr(QorvBle_s*, QorvBle_addr_t* out) {
  g_fake->Record("addr");
  *out = g_fake->address;
  return g_fake->Result(&FakeDriver::addrResult);
}
int FakeScanStart(QorvBle_s*, const QorvBleScn_cfg_t* cfg) {
  // The call's text carries the PHY mask and the active flag, e.g. start:3:1 for Le1M and Coded,
  // active.
  g_fake->Record("start:" + std::to_string(cfg->phys) + ":" + std::to_string(cfg->active));
  std::unique_lock<std::mutex> lock(g_fake->mutex);
  // With the gate open this clears inGate; with it closed, the flag tells waiters the worker is
  // inside.
  g_fake->inGate = g_fake->gateClosed;
  g_fake->changed.notify_all();
  // The wait releases the mutex so OpenGate can take it; the result is read after the wait, still
  // under the lock.
  g_fake->changed.wait(lock, [] { return !g_fake->gateClosed; });
  return g_fake->startResult;
}
int FakeScanStop(QorvBle_s*) {
  g_fake->Record("stop");
  return g_fake->Result(&FakeDriver::stopResult);
}

// An empty local database: the resync after each start has nothing to read.
int FakePrimaries(QorvBle_s* ble, QorvBleGatts_primary_services_cb cb, void* ctx) {
  // Zero handles and no array; the callback runs before the slot returns.
  QorvBleGatts_handle_list_t none{0, nullptr};
  if (cb) cb(ble, &none, ctx);
  return 0;
}

// The driver's full capability block with every family's slots filled.
QorvBt_t FullTable() {
  // The capability test reads parts of this block back: the 20 in adv as maxTxPower and the 517 in
  // conn as maxMtuSize.
  QorvBt_t t{};
  t.caps.dev = {3, 1, 1, 1, 1, 1};
  t.caps.adv = {3, 1, 1, 1, 20};
  t.caps.scn = {3, 1};
  t.caps.conn = {7, 517, 1, 1, 1, 0, 0, 0};
  t.caps.gatts = {512, 512, 1, 1};
  t.caps.gattc = {512, 512, 1, 1, 1};
  // Every slot gets a dummy first so each family is complete; the real fakes below overwrite the
  // few the tests use, gatts_primary_services_get included.
  QORV_DUMMY(ble_status_get);
  QORV_DUMMY(adv_create); QORV_DUMMY(adv_destroy); QORV_DUMMY(adv_start); QORV_DUMMY(adv_data_set);
  QORV_DUMMY(adv_stop);
  QORV_DUMMY(conn_create); QORV_DUMMY(conn_destroy); QORV_DUMMY(conn_device_get); QORV_DUMMY(conn_open);
  QORV_DUMMY(conn_close); QORV_DUMMY(conn_addr_get); QORV_DUMMY(conn_phy_set); QORV_DUMMY(conn_phy_get);
  QORV_DUMMY(conn_params_set); QORV_DUMMY(conn_params_get); QORV_DUMMY(conn_rssi_request);
  QORV_DUMMY(gatts_primary_services_get); QORV_DUMMY(gatts_service_add); QORV_DUMMY(gatts_included_service_add);
  QORV_DUMMY(gatts_service_ref_add); QORV_DUMMY(gatts_service_ref_remove); QORV_DUMMY(gatts_service_remove);
  QORV_DUMMY(gatts_service_get); QORV_DUMMY(gatts_service_enable); QORV_DUMMY(gatts_service_disable);
  QORV_DUMMY(gatts_char_add); QORV_DUMMY(gatts_char_remove); QORV_DUMMY(gatts_char_get);
  QORV_DUMMY(gatts_desc_add); QORV_DUMMY(gatts_desc_remove); QORV_DUMMY(gatts_desc_get);
  QORV_DUMMY(gatts_char_value_notify); QORV_DUMMY(gatts_char_value_read_rsp);
  QORV_DUMMY(gatts_desc_value_read_rsp); QORV_DUMMY(gatts_char_value_write_rsp);
  QORV_DUMMY(gatts_desc_value_write_rsp);
  QORV_DUMMY(gattc_db_update); QORV_DUMMY(gattc_primary_services_get); QORV_DUMMY(gattc_service_get);
  QORV_DUMMY(gattc_char_get); QORV_DUMMY(gattc_desc_get); QORV_DUMMY(gattc_char_value_read);
  QORV_DUMMY(gattc_desc_value_read); QORV_DUMMY(gattc_char_value_write); QORV_DUMMY(gattc_desc_value_write);
  QORV_DUMMY(gattc_char_value_notify_confirm);
  t.ble_create = &FakeCreate;
  t.ble_destroy = &FakeDestroy;
  t.ble_reset = &FakeReset;
  t.ble_addr_get = &FakeAddr;
  t.scn_start = &FakeScanStart;
  t.scn_stop = &FakeScanStop;
  t.gatts_primary_services_get = &FakePrimaries;
  return t;
}

// Only the device and scanning families, as a driver without GATT server
// (the adapter then needs no database resync to report Enabled).
QorvBt_t ScanOnlyTable() {
  // Starts from an empty table, so each slot not copied stays null and the advertising, connection
  // and GATT families are off whatever their flags in caps say.
  QorvBt_t full = FullTable();
  QorvBt_t t{};
  t.caps = full.caps;
  t.ble_create = full.ble_create;
  t.ble_destroy = full.ble_destroy;
  t.ble_reset = full.ble_reset;
  t.ble_addr_get = full.ble_addr_get;
  t.ble_status_get = full.ble_status_get;
  t.scn_start = full.scn_start;
  t.scn_stop = full.scn_stop;
  return t;
}

class DeviceAdapterTest : public ::testing::Test {
 protected:
  // Set before any adapter exists, since the adapter's first driver call, create, goes through it.
  void SetUp() override { g_fake = &fake; }
  void TearDown() override {
    // The adapter first: its destruction still calls ble_destroy, which needs g_fake.
    adapter.reset();
    g_fake = nullptr;
  }

  void Make(QorvBt_t const& table, nlohmann::json const& cfg = nlohmann::json::object()) {
    // Built directly with the scripted table, bypassing CreateDriver and its name check.
    adapter = std::make_shared<DeviceAdapterC>(loop.io, cfg, table, "bluetopia", "hci0");
  }
  void MakeEnabled(QorvBt_t const& table = ScanOnlyTable()) {
    Make(table);
    ASSERT_TRUE(loop.RunUntil([&] { return adapter->GetState() == Device::State::Enabled; }));
    // Settles and checks again, so a report still queued behind Enabled cannot go unnoticed.
    loop.Settle();
    ASSERT_EQ(adapter->GetState(), Device::State::Enabled);
  }

  FakeDriver fake;
  MainLoop loop;
  std::shared_ptr<DeviceAdapterC> adapter;
};

TEST_F(DeviceAdapterTest, DriverCallsRunOnOneWorkerInPostingOrderAndCompleteOnMain) {
  MakeEnabled();
  std::vector<std::string> completions;
  bool allOnMain = true;
  auto record = [&](std::string name) {
    return [&, name](std::error_code const& ec) {
      allOnMain = allOnMain && loop.OnMain();
      completions.push_back(name + ":" + std::to_string(ec.value()));
    };
  };
  std::vector<qorv::Link> links;
  // Le1M and Coded become mask 3 in the driver call, the masks 1 and 2 that the PHY test shows for
  // each alone, together.
  links.push_back(adapter->StartScan({Device::Phy::Le1M, Device::Phy::Coded}, true, record("start")));
  links.push_back(adapter->StopScan(record("stop")));
  links.push_back(adapter->GetAddress([&](Device::Address const& a, std::error_code const& ec) {
    allOnMain = allOnMain && loop.OnMain();
    completions.push_back("addr:" + a.ToString() + ":" + std::to_string(ec.value()));
  }));
  links.push_back(adapter->Reset(record("reset")));
  // Never inside the call that started them.
  EXPECT_TRUE(completions.empty());
  ASSERT_TRUE(loop.RunUntil([&] { return completions.size() == 4; }));
  EXPECT_TRUE(allOnMain);
  EXPECT_EQ(completions, (std::vector<std::string>{"start:0", "stop:0", "addr:00:1B:DC:07:32:01-1:0", "reset:0"}));
  // create, the constructor's reset, then ours in order.
  EXPECT_EQ(fake.Calls(), (std::vector<std::string>{"create", "reset", "start:3:1", "stop", "addr", "reset"}));
  auto threads = fake.Threads();
  // Every driver call, the constructor's included, came from one thread, and it is not the main
  // loop's.
  ASSERT_EQ(threads.size(), 1u);
  EXPECT_NE(*threads.begin(), loop.thread);
}

TEST_F(DeviceAdapterTest, PhySetBecomesTheDriverMask) {
  MakeEnabled();
  int done = 0;
  std::vector<qorv::Link> links;
  for (auto const& phys : std::vector<std::set<Device::Phy>>{
           {Device::Phy::Le1M}, {Device::Phy::Coded}, {Device::Phy::Le2M}, {}}) {
    links.push_back(adapter->StartScan(phys, false, [&](std::error_code const&) { ++done; }));
  }
  ASSERT_TRUE(loop.RunUntil([&] { return done == 4; }));
  auto calls = fake.Calls();
  // Only the last four calls are this test's; Le2M alone and the empty set both give mask 0.
  EXPECT_EQ(std::vector<std::string>(calls.end() - 4, calls.end()),
            (std::vector<std::string>{"start:1:0", "start:2:0", "start:0:0", "start:0:0"}));
}

TEST_F(DeviceAdapterTest, DriverResultsMapToDeviceErrorsThroughTheCallback) {
  // Per row: the result set on all four slots, then the value expected for the two scan operations
  // and for reset and address; 5 gives 5 for scan but 8 for device, and 17 and -1, outside both
  // lists, give 8.
  struct Row {
    int driver;
    int scan;    // ToScanError value
    int device;  // ToDeviceError value
  } rows[] = {{0, 0, 0}, {1, 8, 8}, {2, 1, 1}, {3, 8, 8}, {4, 8, 8},
              {5, 5, 8}, {6, 6, 8}, {7, 1, 8}, {17, 8, 8}, {-1, 8, 8}};
  MakeEnabled();
  for (auto const& row : rows) {
    SCOPED_TRACE(row.driver);
    {
      std::lock_guard<std::mutex> lock(fake.mutex);
      // Under the lock, as the worker reads these through Result.
      fake.startResult = fake.stopResult = fake.resetResult = fake.addrResult = row.driver;
    }
    std::vector<std::error_code> got;
    std::vector<qorv::Link> links;
    auto keep = [&](std::error_code const& ec) { got.push_back(ec); };
    // One handler for every operation collects results in order, since the worker runs them in
    // posting order.
    EXPECT_NO_THROW({
      links.push_back(adapter->StartScan({Device::Phy::Le1M}, true, keep));
      links.push_back(adapter->StopScan(keep));
      links.push_back(adapter->Reset(keep));
      links.push_back(adapter->GetAddress([&](Device::Address const&, std::error_code const& ec) { keep(ec); }));
    });
    ASSERT_TRUE(loop.RunUntil([&] { return got.size() == 4; }));
    for (std::size_t i = 0; i < got.size(); ++i) {
      // The first two are StartScan and StopScan, the rest Reset and GetAddress.
      const int expected = i < 2 ? row.scan : row.device;
      EXPECT_EQ(got[i].value(), expected) << "operation " << i;
      if (expected != 0) {
        // A non-zero value alone could come from another category; failures must be device errors.
        EXPECT_EQ(&got[i].category(), &error::GetDeviceCategory());
      }
    }
  }
}

TEST_F(DeviceAdapterTest, ReleasedLinkDropsTheCallbackButNotTheOperation) {
  MakeEnabled();
  bool called = false;
  // The Link is released at once, yet the reset stays queued and runs.
  adapter->Reset([&](std::error_code const&) { called = true; }).Unlink();
  bool fence = false;
  // A fence: the worker keeps posting order, so once this stop completes, the reset's completion
  // would already have run had its handler stayed linked.
  auto link = adapter->StopScan([&](std::error_code const&) { fence = true; });
  ASSERT_TRUE(loop.RunUntil([&] { return fence; }));
  EXPECT_FALSE(called);
  auto calls = fake.Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "reset"), 2);  // constructor's and the unlinked one
}

TEST_F(DeviceAdapterTest, StateFollowsTheDriverStatusOnTheMainThread) {
  Make(ScanOnlyTable());
  // Constructed: Disabled, then Rebooting at once.
  EXPECT_EQ(adapter->GetState(), Device::State::Rebooting);
  EXPECT_EQ(adapter->GetInternalState(), DeviceAdapterC::InternalState::Rebooting);
  std::vector<Device::State> states;
  std::vector<DeviceAdapterC::InternalState> internal;
  bool allOnMain = true;
  qorv::ScopedLink l1 = adapter->NotifyOnStateChange([&](Device::State s) {
    allOnMain = allOnMain && loop.OnMain();
    states.push_back(s);
  });
  qorv::ScopedLink l2 = adapter->NotifyOnInternalStateChange([&](DeviceAdapterC::InternalState s) {
    allOnMain = allOnMain && loop.OnMain();
    internal.push_back(s);
  });
  ASSERT_TRUE(loop.RunUntil([&] { return adapter->GetState() == Device::State::Enabled; }));
  // Only Enabled: the subscription was made after the state had turned Rebooting.
  EXPECT_EQ(states, std::vector<Device::State>{Device::State::Enabled});
  EXPECT_EQ(internal, (std::vector<DeviceAdapterC::InternalState>{DeviceAdapterC::InternalState::Syncing,
                                                                  DeviceAdapterC::InternalState::Enabled}));
  // The driver's later reports, from another thread as the stack sends them.
  for (auto status : {QORV_BLE_STATUS_NOT_RUNNING, QORV_BLE_STATUS_RUNNING, QORV_BLE_STATUS_DISABLED}) {
    // One thread per report, each joined before the next, so the order they reach the adapter is
    // fixed.
    std::thread([&] { DeviceAdapterC::StatusHandler(&fake.handle, status); }).join();
  }
  loop.Settle();
  EXPECT_EQ(states, (std::vector<Device::State>{Device::State::Enabled, Device::State::Rebooting,
                                                Device::State::Enabled, Device::State::Disabled}));
  EXPECT_EQ(adapter->GetInternalState(), DeviceAdapterC::InternalState::Disabled);
  EXPECT_TRUE(allOnMain);
}

// A status report the stack made after a reset was asked for but before the
// worker handed that reset to the driver, heard on the main loop before or
// after the hand-over: "running" tells of the state the reset ends and is
// dropped (the reset reports running itself once done); that the stack
// stopped or is disabled reaches the model.
TEST_F(DeviceAdapterTest, OfTheReportsMadeBeforeAnAskedResetOnlyRunningIsDropped) {
  using S = Device::State;
  using I = DeviceAdapterC::InternalState;
  // Rows give the public and internal state changes up to the reset's own running report; an empty
  // list means the early report changed nothing.
  struct Row {
    const char* name;
    QorvBle_status_e status;
    bool heardAfterHandOver;
    std::vector<S> states;  // until the reset reported running
    std::vector<I> internal;
  };
  const Row rows[] = {
      {"running, heard before the hand-over", QORV_BLE_STATUS_RUNNING, false, {}, {I::Syncing, I::Enabled}},
      {"running, heard after the hand-over", QORV_BLE_STATUS_RUNNING, true, {}, {I::Syncing, I::Enabled}},
      {"not running, heard before the hand-over", QORV_BLE_STATUS_NOT_RUNNING, false, {S::Rebooting, S::Enabled},
       {I::Rebooting, I::Syncing, I::Enabled}},
      {"not running, heard after the hand-over", QORV_BLE_STATUS_NOT_RUNNING, true, {S::Rebooting, S::Enabled},
       {I::Rebooting, I::Syncing, I::Enabled}},
      {"disabled, heard before the hand-over", QORV_BLE_STATUS_DISABLED, false, {S::Disabled, S::Enabled},
       {I::Disabled, I::Syncing, I::Enabled}},
      {"disabled, heard after the hand-over", QORV_BLE_STATUS_DISABLED, true, {S::Disabled, S::Enabled},
       {I::Disabled, I::Syncing, I::Enabled}},
  };
  MakeEnabled();
  std::vector<S> states;
  std::vector<I> internal;
  qorv::ScopedLink l1 = adapter->NotifyOnStateChange([&](S s) { states.push_back(s); });
  qorv::ScopedLink l2 = adapter->NotifyOnInternalStateChange([&](I s) { internal.push_back(s); });
  // Counts the reset calls the driver has seen, the constructor's included.
  auto resets = [&] {
    auto calls = fake.Calls();
    return std::count(calls.begin(), calls.end(), "reset");
  };
  for (auto const& row : rows) {
    SCOPED_TRACE(row.name);
    states.clear();
    internal.clear();
    // The worker waits inside a scan start: the reset asked next stays
    // queued behind it, not yet handed to the driver.
    {
      std::lock_guard<std::mutex> lock(fake.mutex);
      // inGate cleared so the wait below sees this row's start, not an earlier one's.
      fake.gateClosed = true;
      fake.inGate = false;
    }
    bool started = false, reset = false;
    auto scan = adapter->StartScan({Device::Phy::Le1M}, true, [&](std::error_code const&) { started = true; });
    {
      std::unique_lock<std::mutex> lock(fake.mutex);
      // Waits until the worker is inside the start, so the reset asked below cannot yet be handed
      // over.
      ASSERT_TRUE(fake.changed.wait_for(lock, std::chrono::seconds(5), [&] { return fake.inGate; }));
    }
    // Taken while the worker is blocked, so a larger count later means this row's reset reached
    // the driver.
    const auto resetsBefore = resets();
    auto link = adapter->Reset([&](std::error_code const&) { reset = true; });
    // The report comes from another thread, as the stack sends it; the main loop handles it only
    // when it next runs.
    std::thread([&] { DeviceAdapterC::StatusHandler(&fake.handle, row.status); }).join();
    // Before the hand-over: the main loop handles the report while the reset still waits behind
    // the start.
    if (!row.heardAfterHandOver) loop.Settle();
    fake.OpenGate();
    // After the hand-over: the main loop does not run until the driver has seen the reset;
    // fake.calls is read directly because the lock is already held and Calls() would take it
    // again.
    if (row.heardAfterHandOver) {
      std::unique_lock<std::mutex> lock(fake.mutex);
      ASSERT_TRUE(fake.changed.wait_for(lock, std::chrono::seconds(5), [&] {
        return std::count(fake.calls.begin(), fake.calls.end(), "reset") > resetsBefore;
      }));
    }
    ASSERT_TRUE(loop.RunUntil([&] { return started && reset; }));
    loop.Settle();
    EXPECT_EQ(states, row.states);
    EXPECT_EQ(internal, row.internal);
    // Each row ends Enabled, so the next one starts from the same state.
    EXPECT_EQ(adapter->GetState(), S::Enabled);
  }
}

TEST_F(DeviceAdapterTest, WithGattServerEnabledWaitsForTheDatabaseResync) {
  Make(FullTable());
  // The full table has the GATT server family, so Enabled follows the database resync, which
  // FakePrimaries answers with no services.
  ASSERT_TRUE(adapter->GetCapabilities().gattSrv);
  std::vector<DeviceAdapterC::InternalState> internal;
  qorv::ScopedLink link = adapter->NotifyOnInternalStateChange([&](DeviceAdapterC::InternalState s) { internal.push_back(s); });
  ASSERT_TRUE(loop.RunUntil([&] { return adapter->GetState() == Device::State::Enabled; }));
  EXPECT_EQ(internal, (std::vector<DeviceAdapterC::InternalState>{DeviceAdapterC::InternalState::Syncing,
                                                                  DeviceAdapterC::InternalState::Enabled}));
}

TEST_F(DeviceAdapterTest, CallbacksOfStackThreadsWithUnconvertibleValuesAreDroppedNotThrown) {
  MakeEnabled();
  std::vector<Device::ScanResult> results;
  qorv::ScopedLink link = adapter->NotifyOnScanResult([&](Device::ScanResult const& r) { results.push_back(r); });
  const std::uint8_t data[] = {0x02, 0x01, 0x06};
  auto make = [&](int type, int phy, int packet) {
    // Written as the C driver would: any number in the enum fields.
    QorvBleScn_result_t r{};
    const std::uint32_t rawType = type, rawPhy = phy, rawPacket = packet;
    std::memcpy(&r.addr.type, &rawType, sizeof(rawType));
    std::uint8_t bytes[6] = {0xC0, 0x11, 0x22, 0x33, 0x44, 0x55};
    std::copy(bytes, bytes + 6, r.addr.addr);
    std::memcpy(&r.phy, &rawPhy, sizeof(rawPhy));
    r.rssi = -42;
    std::memcpy(&r.type, &rawPacket, sizeof(rawPacket));
    r.data_len = sizeof(data);
    r.data = data;
    return r;
  };
  ::testing::internal::CaptureStderr();
  std::thread stack([&] {
    // One bad field each: address type 9, PHY 7, packet type 5, with the other fields at values
    // the adapter accepts.
    const QorvBleScn_result_t bad[] = {make(9, 0, 1), make(2, 7, 1), make(2, 0, 5)};
    for (auto const& r : bad) DeviceAdapterC::ScanResultHandler(&fake.handle, &r);
    // Status 9 goes through a C caller, so it reaches StatusHandler as C code passes it.
    CallStatusCallback(&DeviceAdapterC::StatusHandler, &fake.handle, 9);
    // A null result, then a handle with no adapter in its user_ctx: neither may reach the
    // listener.
    DeviceAdapterC::ScanResultHandler(&fake.handle, nullptr);
    QorvBle_s orphan{};
    const auto good = make(2, 1, 4);
    DeviceAdapterC::ScanResultHandler(&orphan, &good);  // no adapter behind it
    // Type 2, PHY 1 and packet 4 are all known; this is the one result expected, with PHY 1
    // arriving as Coded.
    DeviceAdapterC::ScanResultHandler(&fake.handle, &good);
  });
  stack.join();
  ASSERT_TRUE(loop.RunUntil([&] { return !results.empty(); }));
  loop.Settle();
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].address.ToString(), "C0:11:22:33:44:55-2");
  EXPECT_EQ(results[0].phy, Device::Phy::Coded);
  EXPECT_EQ(results[0].rssi, -42);
  EXPECT_EQ(results[0].packetType, 4);
  EXPECT_EQ(results[0].data, std::vector<std::uint8_t>(data, data + 3));
  // The bad reports leave the adapter Enabled.
  EXPECT_EQ(adapter->GetState(), Device::State::Enabled);
  for (auto text : {"Got unknown QorvBle_addr_type_e [9]", "Got unknown QorvBleScn_phy_e [7]",
                    "Got unknown QorvBleScn_result_packet_type_e [5]", "Got unknown QorvBle_status_e [9]"}) {
    EXPECT_NE(log.find(text), std::string::npos) << text << "\n" << log;
  }
}

// Reports of a crowd reach the main loop as the stack sent them: every one,
// in order, each with its own data, and never before or after a status
// report the stack sent between them; also while the main loop drains
// concurrently.
TEST_F(DeviceAdapterTest, ScanReportsKeepTheirOrderAndDataAmongOtherStackEvents) {
  MakeEnabled();
  std::vector<std::string> seen;
  qorv::ScopedLink results = adapter->NotifyOnScanResult([&](Device::ScanResult const& r) {
    auto const& b = r.address.GetMac().GetBytes();
    // The report's index travels in the last two address bytes: 1100 is sent as 0x04, 0x4C and
    // read back as 4*256+76.
    const int i = b[4] << 8 | b[5];
    // Its data must be i%40 bytes long, byte k being i+k, so a report carrying another's data
    // shows as bad data.
    bool dataOk = r.data.size() == std::size_t(i % 40);
    for (std::size_t k = 0; dataOk && k < r.data.size(); ++k) dataOk = r.data[k] == std::uint8_t(i + k);
    seen.push_back("r" + std::to_string(i) + (dataOk ? "" : " bad data"));
  });
  qorv::ScopedLink states = adapter->NotifyOnStateChange(
      [&](Device::State s) { seen.push_back("s" + std::to_string(static_cast<int>(s))); });
  constexpr int kReports = 1500;
  const std::vector<std::pair<int, QorvBle_status_e>> statusAfter = {{600, QORV_BLE_STATUS_NOT_RUNNING},
                                                                    {1100, QORV_BLE_STATUS_RUNNING}};
  std::vector<std::string> expected;
  // Built as the stack thread sends: a status follows the report whose index statusAfter names.
  for (int i = 0; i < kReports; ++i) {
    expected.push_back("r" + std::to_string(i));
    for (auto const& [after, status] : statusAfter) {
      if (after == i) expected.push_back("s" + std::to_string(static_cast<int>(ToDeviceState(status))));
    }
  }
  // Once with every report posted before the loop runs, once with the loop taking them while the
  // stack still sends.
  for (bool drainMeanwhile : {false, true}) {
    SCOPED_TRACE(drainMeanwhile ? "main loop draining meanwhile" : "main loop waiting");
    seen.clear();
    std::thread stack([&] {
      std::uint8_t data[40];
      for (int i = 0; i < kReports; ++i) {
        QorvBleScn_result_t r{};
        r.addr = {QORV_BLE_ADDR_TYPE_PUBLIC, {0x00, 0x1B, 0xDC, 0x07, std::uint8_t(i >> 8), std::uint8_t(i)}};
        r.phy = QORV_BLE_SCN_PHY_1M;
        r.type = QORV_BLE_SCN_PACKET_NONCONN;
        r.rssi = -50;
        for (int k = 0; k < 40; ++k) data[k] = std::uint8_t(i + k);
        r.data_len = std::uint32_t(i % 40);
        // Null data for length 0, every fortieth report.
        r.data = r.data_len ? data : nullptr;
        DeviceAdapterC::ScanResultHandler(&fake.handle, &r);
        for (auto const& [after, status] : statusAfter) {
          if (after == i) DeviceAdapterC::StatusHandler(&fake.handle, status);
        }
      }
    });
    if (!drainMeanwhile) stack.join();
    // At least as many entries, so extra ones show in the comparison below instead of as a
    // timeout.
    ASSERT_TRUE(loop.RunUntil([&] { return seen.size() >= expected.size(); }));
    if (drainMeanwhile) stack.join();
    loop.Settle();
    EXPECT_EQ(seen, expected);
  }
}

TEST_F(DeviceAdapterTest, UnknownAddressTypeInAScanResultCarriesNoBytes) {
  MakeEnabled();
  std::vector<Device::ScanResult> results;
  qorv::ScopedLink link = adapter->NotifyOnScanResult([&](Device::ScanResult const& r) { results.push_back(r); });
  QorvBleScn_result_t r{};
  // Bytes are given, yet with this address type the result carries zeros; the rest of r is
  // value-initialized, so data is empty and PHY 0 arrives as Le1M.
  r.addr = {QORV_BLE_ADDR_TYPE_NONE, {1, 2, 3, 4, 5, 6}};
  r.rssi = -1;
  std::thread([&] { DeviceAdapterC::ScanResultHandler(&fake.handle, &r); }).join();
  ASSERT_TRUE(loop.RunUntil([&] { return !results.empty(); }));
  EXPECT_EQ(results[0].address.ToString(), "00:00:00:00:00:00-0");
  EXPECT_TRUE(results[0].data.empty());
  EXPECT_EQ(results[0].phy, Device::Phy::Le1M);
}

TEST_F(DeviceAdapterTest, DriverLogLinesReachTheDaemonLogAtMappedLevels) {
  ::testing::internal::CaptureStderr();
  // From a thread other than main; levels 1 to 4 map to ERROR, WARN, INFO and DEBUG, and 0 and 5
  // are not logged.
  std::thread([] {
    // The printf-style format is expanded before the line is written: "[%s] e%d" with "x" and 1
    // gives "[x] e1".
    DeviceAdapterC::LogHandler(1, "bluetopia: [%s] e%d", "x", 1);
    DeviceAdapterC::LogHandler(2, "bluetopia: [x] w%d", 2);
    DeviceAdapterC::LogHandler(3, "bluetopia: [x] i%d", 3);
    DeviceAdapterC::LogHandler(4, "bluetopia: [x] d%d", 4);
    DeviceAdapterC::LogHandler(5, "bluetopia: [x] never%d", 5);
    DeviceAdapterC::LogHandler(0, "bluetopia: [x] never%d", 0);
  }).join();
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("| ERROR | Driver: bluetopia: [x] e1"), std::string::npos) << log;
  EXPECT_NE(log.find("|  WARN | Driver: bluetopia: [x] w2"), std::string::npos) << log;
  EXPECT_NE(log.find("|  INFO | Driver: bluetopia: [x] i3"), std::string::npos) << log;
  EXPECT_NE(log.find("| DEBUG | Driver: bluetopia: [x] d4"), std::string::npos) << log;
  EXPECT_EQ(log.find("never"), std::string::npos) << log;
}

TEST_F(DeviceAdapterTest, ConfigurationReachesTheDriverAsCompactJsonText) {
  Make(ScanOnlyTable(), nlohmann::json{{"driverCfg", {{"commCfg", {{"kind", "uart"}}}}}, {"hciLogPath", "/x"}});
  ASSERT_TRUE(loop.RunUntil([&] { return adapter->GetState() == Device::State::Enabled; }));
  std::lock_guard<std::mutex> lock(fake.mutex);
  // One line with no spaces; nlohmann::json objects keep their keys sorted, so driverCfg comes
  // before hciLogPath.
  EXPECT_EQ(fake.configText, R"({"driverCfg":{"commCfg":{"kind":"uart"}},"hciLogPath":"/x"})");
}

TEST_F(DeviceAdapterTest, DestroyWithQueuedWorkCompletesEveryCallbackOnceAndStopsCallingTheDriver) {
  MakeEnabled();
  {
    std::lock_guard<std::mutex> lock(fake.mutex);
    // Closed before posting, so the first start holds the worker and the other four stay queued.
    fake.gateClosed = true;
  }
  std::map<int, std::vector<std::error_code>> got;
  std::vector<qorv::Link> links;
  for (int i = 0; i < 5; ++i) {
    links.push_back(adapter->StartScan({Device::Phy::Le1M}, true, [&got, i](std::error_code const& ec) {
      got[i].push_back(ec);
    }));
  }
  {
    std::unique_lock<std::mutex> lock(fake.mutex);
    ASSERT_TRUE(fake.changed.wait_for(lock, std::chrono::seconds(5), [&] { return fake.inGate; }));
  }
  // The first start is inside the driver; open the gate only once the
  // adapter has begun going away (it reports Disabled before it waits for
  // its worker).
  std::atomic<bool> destroying{false};
  std::vector<Device::State> states;
  // Disabled is the only report expected here, and it marks that destruction has begun.
  qorv::ScopedLink stateLink = adapter->NotifyOnStateChange([&](Device::State s) {
    states.push_back(s);
    destroying = true;
  });
  std::thread opener([&] {
    // Waits up to about five seconds, then opens the gate anyway so destruction cannot hang.
    for (int i = 0; i < 5000 && !destroying; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    fake.OpenGate();
  });
  adapter.reset();
  opener.join();
  // The driver calls when destruction returned; settling must add none.
  const auto callsAtEnd = fake.Calls();
  loop.Settle();
  ASSERT_EQ(got.size(), 5u);
  // The start that was inside the driver completes with its own result; the four still queued are
  // refused with InappropriateState and never reach the driver.
  EXPECT_EQ(got[0], std::vector<std::error_code>{std::error_code()});
  for (int i = 1; i < 5; ++i) {
    EXPECT_EQ(got[i], std::vector<std::error_code>{make_error_code(DeviceError::InappropriateState)}) << i;
  }
  EXPECT_EQ(states, std::vector<Device::State>{Device::State::Disabled});
  EXPECT_EQ(std::count_if(callsAtEnd.begin(), callsAtEnd.end(),
                          [](std::string const& c) { return c.rfind("start", 0) == 0; }),
            1);
  EXPECT_EQ(callsAtEnd.back(), "destroy");
  EXPECT_EQ(fake.Calls(), callsAtEnd);
}

TEST_F(DeviceAdapterTest, FailedCreateCrashesTheRunAndCallsTheDriverNoMore) {
  fake.createFails = true;
  ::testing::internal::CaptureStderr();
  Make(ScanOnlyTable());
  bool completed = false;
  auto link = adapter->StopScan([&](std::error_code const& ec) {
    // The stop posted before the crash is still completed, refused with InappropriateState.
    completed = true;
    EXPECT_EQ(ec, make_error_code(DeviceError::InappropriateState));
  });
  std::string what;
  try {
    // The worker's failure comes back as an exception from the main loop's run; the condition
    // never holds, so only that exception or the two-second limit ends it.
    loop.RunUntil([] { return false; }, std::chrono::seconds(2));
  } catch (std::runtime_error const& e) {
    what = e.what();
  }
  EXPECT_EQ(what, "Driver: bluetopia@hci0: Failed to create new BLE device");
  adapter.reset();
  loop.Settle();
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Driver: bluetopia@hci0: Crash of worker thread!"), std::string::npos) << log;
  // After the failed create no other slot is called, not even destroy.
  EXPECT_EQ(fake.Calls(), std::vector<std::string>{"create"});
  EXPECT_TRUE(completed);
}

TEST_F(DeviceAdapterTest, FailedResetRequestCrashesTheRunThenTheDriverIsStillDestroyed) {
  // Any non-zero result fails the constructor's reset; a reset asked by a caller instead gives its
  // error through the handler, as the mapping test shows.
  fake.resetResult = 1;
  ::testing::internal::CaptureStderr();
  Make(ScanOnlyTable());
  std::string what;
  try {
    loop.RunUntil([] { return false; }, std::chrono::seconds(2));
  } catch (std::runtime_error const& e) {
    what = e.what();
  }
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(what, "Driver: bluetopia@hci0: Failed to reset BLE device [1]");
  adapter.reset();
  // The crash does not skip destroying a driver that was created.
  EXPECT_EQ(fake.Calls(), (std::vector<std::string>{"create", "reset", "destroy"}));
}

TEST_F(DeviceAdapterTest, LocalDatabaseChangesAreRefusedOnTheMainThreadWhileNotServed) {
  MakeEnabled();
  std::optional<std::error_code> got;
  // The scan-only table leaves the GATT server off; the refusal still comes through the handler on
  // the main loop, never inside the call.
  auto link = adapter->GetGatts().AddService(gatt::Uuid(std::string("180d")), true,
                                             [&](std::uint32_t, std::error_code const& ec) {
                                               EXPECT_TRUE(loop.OnMain());
                                               got = ec;
                                             });
  EXPECT_FALSE(got.has_value());
  ASSERT_TRUE(loop.RunUntil([&] { return got.has_value(); }));
  EXPECT_EQ(*got, make_error_code(error::GattsError::InappropriateState));
  // The refused service is not added to the local profile.
  EXPECT_EQ(adapter->GetGatts().GetProfile().GetServices().size(), 0u);
}

TEST(DeviceAdapterFactory, OnlyTheExactDriverNameMakesAnAdapter) {
  auto io = std::make_shared<asio::io_context>();
  // Other case, a trailing space and an empty name are all refused: the match is exact.
  for (auto name : {"Bluetopia", "", "bluetopia ", "BLUETOPIA"}) {
    EXPECT_EQ(CreateDriver(io, name, "hci0", nlohmann::json::object()), nullptr) << name;
  }
}

TEST(DeviceAdapterCapabilities, FamiliesNeedTheirFlagAndEverySlot) {
  const auto full = CapabilitiesOf(FullTable());
  EXPECT_EQ(full.maxTxPower, 20);
  EXPECT_EQ(full.maxMtuSize, 517);
  for (bool flag : {full.adv, full.scan, full.conn, full.gattSrv, full.gattCli, full.connAdv, full.scnAdv,
                    full.extAdv, full.passiveScan, full.centRoleConnPhyChange, full.periRoleConnParmsChange,
                    full.centRoleConnParmsChange, full.gattServerDynamicGatt, full.gattServerPolymorphicGatt,
                    full.gattClientCharWriteWithOffset, full.gattClientCharWriteNoResponse,
                    full.gattClientDescWriteWithOffset}) {
    EXPECT_TRUE(flag);
  }
  // Off in the block (peripheral PHY change, latency, duplicate address) or
  // by the always-empty slots 22 and 23.
  EXPECT_FALSE(full.periRoleConnPhyChange);
  EXPECT_FALSE(full.connLatencyChange);
  EXPECT_FALSE(full.connDuplicateMac);
  using P = Device::Phy;
  EXPECT_EQ(full.scanPhys, (std::set<P>{P::Le1M, P::Coded}));
  EXPECT_EQ(full.advPhys, (std::set<P>{P::Le1M, P::Coded}));
  EXPECT_EQ(full.connPhys, (std::set<P>{P::Le1M, P::Le2M, P::Coded}));
  EXPECT_EQ(full.addrTypes, (std::set<Device::AddrType>{Device::AddrType::Public, Device::AddrType::Random}));
  EXPECT_EQ(full.maxGattServerCharValueLen, 512);

  // Without adv_stop the advertising family is off and with it each flag that needs advertising,
  // while centRoleConnParmsChange stays on.
  QorvBt_t noAdvStop = FullTable();
  noAdvStop.adv_stop = nullptr;
  const auto a = CapabilitiesOf(noAdvStop);
  EXPECT_FALSE(a.adv);
  EXPECT_FALSE(a.connAdv || a.scnAdv || a.extAdv || a.periRoleConnParmsChange);
  EXPECT_TRUE(a.advPhys.empty());
  EXPECT_TRUE(a.centRoleConnParmsChange);

  QorvBt_t noPassive = FullTable();
  noPassive.caps.scn.passive = 0;
  // A missing conn_phy_get turns off only centRoleConnPhyChange; the connection family itself
  // stays on.
  noPassive.conn_phy_get = nullptr;
  const auto b = CapabilitiesOf(noPassive);
  EXPECT_TRUE(b.scan);
  EXPECT_FALSE(b.passiveScan);
  EXPECT_TRUE(b.conn);
  EXPECT_FALSE(b.centRoleConnPhyChange);

  QorvBt_t noGatts = FullTable();
  // One missing slot turns off the GATT server and its flags; a zero scan flag in the device block
  // turns scanning off and empties its PHY set.
  noGatts.gatts_desc_get = nullptr;
  noGatts.caps.dev.scan = 0;
  const auto c = CapabilitiesOf(noGatts);
  EXPECT_FALSE(c.gattSrv || c.gattServerDynamicGatt || c.gattServerPolymorphicGatt);
  EXPECT_FALSE(c.scan);
  EXPECT_TRUE(c.scanPhys.empty());
}

TEST(DeviceAdapterCapabilities, MergeWithConfigurationKeepsWhatBothAllow) {
  auto caps = CapabilitiesOf(ScanOnlyTable());
  Device::Capabilities configured;
  configured.maxTxPower = 4;
  configured.maxMtuSize = 247;
  configured.scan = true;
  configured.passiveScan = false;
  configured.scanPhys = {Device::Phy::Le1M};
  // The same rules as the simulated merge: 20 with 4 gives 4, 517 with 247 gives 247, and adv
  // stays off since the configuration does not set it.
  const auto merged = caps & configured;
  EXPECT_EQ(merged.maxTxPower, 4);
  EXPECT_EQ(merged.maxMtuSize, 247);
  EXPECT_TRUE(merged.scan);
  EXPECT_FALSE(merged.passiveScan);
  EXPECT_FALSE(merged.adv);
  EXPECT_EQ(merged.scanPhys, std::set<Device::Phy>{Device::Phy::Le1M});
}

}  // namespace
}  // namespace qorv::bt_drivers
