/*
 * Runs a Bluetooth device over a C driver's table of function pointers. The constructor starts a
 * worker thread, creates the driver on it and asks for a first reset. The destructor disables the
 * device, shuts down the registered objects and destroys the driver on the worker before joining
 * it. Driver calls run one at a time on the worker through PostToWorker or CallDriver, and their
 * results are posted back to the main io_context. Driver callbacks arrive on stack threads: status
 * reports reach the main loop through PostToMain, and scan reports through shared batches, with
 * one Drain handler per batch. A lifetime token, reset when the adapter starts going away, is
 * checked by deferred tasks before they touch the adapter, and a pair of reset counters lets the
 * main loop drop a stale running report.
 */
#include "bt_drivers/device_adapter.h"

#include "bt_drivers/device_adapter_adv.h"
#include "bt_drivers/device_adapter_conn_gatts.h"
#include "bt_drivers/device_adapter_gatts.h"
#include "qorv/log.h"

#include <asio.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <stdexcept>
#include <vector>

namespace qorv::bt_drivers {

// Holds the worker's io_context and a guard that keeps run() going while the queue is empty; once
// StopWorker resets the guard, run() returns after the queued tasks are done.
struct DeviceAdapterC::Worker {
  asio::io_context context;
  asio::executor_work_guard<asio::io_context::executor_type> guard{context.get_executor()};
  // Written by the worker thread before it ends, read after the join.
  bool crashed = false;
};

// Scan reports travel to the main loop in batches: one posted handler takes
// every report heard between its posting and its run, in order, and the
// batch's storage is used again by later ones. A crowd's reports thus cost
// neither an allocation nor a handler each. Any other event posted to the
// main loop closes the open batch, so reports never overtake it.
struct DeviceAdapterC::ScanBatches {
  // A report without its data, which sits in the batch's byte store.
  struct Item {
    Address address;
    Phy phy;
    std::int8_t rssi;
    std::uint8_t packetType;
    // Start of this report's data in the batch's byte store; with length it marks the slice Drain
    // copies out, e.g. offset 31 and length 20 covers bytes 31 to 50.
    std::uint32_t offset;
    std::uint32_t length;
  };
  struct Batch {
    std::vector<Item> items;
    std::vector<std::uint8_t> bytes;
  };
  // A full batch is closed and the next report opens another, so that the
  // storage kept for reuse stays small (a few hundred KB after a burst).
  static constexpr std::size_t kBatchReports = 512;
  // At most this many drained batches are kept in spare; any further one is freed at the end of
  // Drain.
  static constexpr std::size_t kKeptBatches = 16;
  // A drained batch whose byte store grew past this capacity gives that storage back before it is
  // kept.
  static constexpr std::size_t kKeptBytes = 64 * 1024;

  // Guards queued, open and spare; stack threads take it to append, Drain takes it to detach and
  // to recycle.
  std::mutex mutex;
  // Batches whose handlers are posted, in posting order: each handler
  // takes the front one. The last is open while `open` is set.
  std::deque<std::unique_ptr<Batch>> queued;
  bool open = false;
  // Emptied batches kept for reuse; ScanResultHandler takes from the back before it allocates a
  // new one.
  std::vector<std::unique_ptr<Batch>> spare;
  // Main loop only: the report handed to the listeners, its data buffer
  // used again for each.
  ScanResult out;

  // `adapter` is only touched while `token` lives.
  void Drain(DeviceAdapterC* adapter, std::weak_ptr<void> const& token) {
    // The batch is detached under the lock and read without it, so stack threads can fill a newer
    // batch while listeners run.
    std::unique_ptr<Batch> batch;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (queued.empty()) return;
      batch = std::move(queued.front());
      queued.pop_front();
      // The open batch is always the back one, so taking the last queued batch also closes it, and
      // no stack thread appends to a batch detached here.
      if (queued.empty()) open = false;
    }
    // If the token expires partway, the remaining reports are discarded, but the batch is still
    // cleared and recycled, because the handler's shared pointer keeps this object alive.
    for (Item const& item : batch->items) {
      // A listener may have destroyed the adapter.
      if (token.expired()) break;
      out.address = item.address;
      out.phy = item.phy;
      out.rssi = item.rssi;
      out.packetType = item.packetType;
      out.data.assign(batch->bytes.data() + item.offset, batch->bytes.data() + item.offset + item.length);
      adapter->EmitScanResult(out);
    }
    // clear keeps the capacity, so a reused batch can take a burst of reports without
    // reallocating.
    batch->items.clear();
    batch->bytes.clear();
    // Swapping with an empty vector is what frees the storage; clear alone would keep it.
    if (batch->bytes.capacity() > kKeptBytes) std::vector<std::uint8_t>().swap(batch->bytes);
    std::lock_guard<std::mutex> lock(mutex);
    if (spare.size() < kKeptBatches) spare.push_back(std::move(batch));
  }
};

namespace {

using error::DeviceError;

// The format attribute lets the compiler check each call's arguments against its printf-style
// format.
void Printf(Log::Level level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Printf(Log::Level level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  Log::VPrintf(level, format, args);
  va_end(args);
}

// Measures the text with a first vsnprintf on a copy of args, because a va_list is used up by one
// pass. It then formats into a buffer one byte longer, for the terminator. A negative (failed) or
// zero length gives an empty string.
std::string Format(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  const int size = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (size <= 0) return {};
  std::vector<char> buffer(static_cast<std::size_t>(size) + 1);
  std::vsnprintf(buffer.data(), buffer.size(), format, args);
  return std::string(buffer.data(), static_cast<std::size_t>(size));
}

// A stack thread must never be unwound by our conversions: the event is
// dropped and the reason logged.
template <typename F>
void GuardStackThread(const char* what, F&& f) noexcept {
  try {
    f();
  } catch (std::exception const& e) {
    // Logging can throw too, and nothing may leave this noexcept function, since that would call
    // std::terminate.
    try {
      Log::Error() << "Driver: dropped " << what << ": " << e.what() << std::endl;
    } catch (...) {
    }
  } catch (...) {
    try {
      Log::Error() << "Driver: dropped " << what << std::endl;
    } catch (...) {
    }
  }
}

template <typename E>
long long Raw(E const& field) {
  // Reads the number stored in the field without loading it as the enum type, so values the driver
  // stored outside the enum can still be switched on.
  return DriverEnumValue(field);
}

// Clamps instead of truncating: 70000 becomes 65535, where a plain cast would give 4464.
std::uint16_t Limit16(std::uint32_t value) { return static_cast<std::uint16_t>(std::min<std::uint32_t>(value, 0xFFFF)); }

}  // namespace

// ---- conversions ----

Device::State ToDeviceState(QorvBle_status_e const& status) {
  // Any number the switch does not list, including one outside the C enum, falls through to the
  // throw below.
  switch (Raw(status)) {
    case QORV_BLE_STATUS_RUNNING: return Device::State::Enabled;
    case QORV_BLE_STATUS_DISABLED: return Device::State::Disabled;
    case QORV_BLE_STATUS_NOT_RUNNING: return Device::State::Rebooting;
  }
  throw std::runtime_error("Got unknown QorvBle_status_e [" + std::to_string(Raw(status)) + "]");
}

// Never yields Syncing; only SwitchState sets that state.
DeviceAdapterC::InternalState ToInternalState(Device::State state) {
  switch (state) {
    case Device::State::Disabled: return DeviceAdapterC::InternalState::Disabled;
    case Device::State::Rebooting: return DeviceAdapterC::InternalState::Rebooting;
    case Device::State::Enabled: return DeviceAdapterC::InternalState::Enabled;
  }
  // Reached only for a value outside the three enumerators.
  throw std::logic_error("Unknown state " + std::to_string(static_cast<std::uint32_t>(state)));
}

Device::AddrType ToAddrType(QorvBle_addr_type_e const& type) {
  switch (Raw(type)) {
    case QORV_BLE_ADDR_TYPE_NONE: return Device::AddrType::Unknown;
    case QORV_BLE_ADDR_TYPE_PUBLIC: return Device::AddrType::Public;
    case QORV_BLE_ADDR_TYPE_RANDOM: return Device::AddrType::Random;
  }
  throw std::runtime_error("Got unknown QorvBle_addr_type_e [" + std::to_string(Raw(type)) + "]");
}

Device::Phy ToScanPhy(QorvBleScn_phy_e const& phy) {
  switch (Raw(phy)) {
    case QORV_BLE_SCN_PHY_1M: return Device::Phy::Le1M;
    case QORV_BLE_SCN_PHY_CODED: return Device::Phy::Coded;
  }
  throw std::runtime_error("Got unknown QorvBleScn_phy_e [" + std::to_string(Raw(phy)) + "]");
}

std::uint8_t ToPacketType(QorvBleScn_result_packet_type_e const& type) {
  const long long value = Raw(type);
  // Accepts only 0 to 4 and passes the number on unchanged as the packet type.
  if (value < 0 || value > 4) {
    throw std::runtime_error("Got unknown QorvBleScn_result_packet_type_e [" + std::to_string(value) + "]");
  }
  return static_cast<std::uint8_t>(value);
}

std::set<Device::AddrType> AddrTypesFromMask(std::uint32_t mask) {
  std::set<Device::AddrType> types;
  // Bit 0 is public and bit 1 is random; other bits are ignored, so 0x3 gives both types and 0x4
  // gives an empty set.
  if (mask & 0x1) types.insert(Device::AddrType::Public);
  if (mask & 0x2) types.insert(Device::AddrType::Random);
  return types;
}

std::set<Device::Phy> PhysFromMask(std::uint32_t mask) {
  std::set<Device::Phy> phys;
  if (mask & 0x1) phys.insert(Device::Phy::Le1M);
  if (mask & 0x2) phys.insert(Device::Phy::Coded);
  return phys;
}

// Connection PHYs use three bits where scan and advertising PHYs use two: mask 0x5 gives Le1M and
// Coded.
std::set<Device::Phy> ConnPhysFromMask(std::uint32_t mask) {
  std::set<Device::Phy> phys;
  if (mask & 0x1) phys.insert(Device::Phy::Le1M);
  if (mask & 0x2) phys.insert(Device::Phy::Le2M);
  if (mask & 0x4) phys.insert(Device::Phy::Coded);
  return phys;
}

// Codes 0 to 5 have fixed meanings; any other code is logged and mapped to InternalFailure.
std::error_code ToDeviceError(int result) {
  switch (result) {
    case 0: return {};
    case 1: case 3: case 4: case 5: return DeviceError::InternalFailure;
    case 2: return DeviceError::InappropriateState;
    default:
      Log::Error() << "DeviceAdapterC got unknown device error [" << result << "]" << std::endl;
      return DeviceError::InternalFailure;
  }
}

// Scan slots add codes 5 to 7 for PHY, scan type and a second bad-state answer; unknown codes are
// logged and mapped to InternalFailure.
std::error_code ToScanError(int result) {
  switch (result) {
    case 0: return {};
    case 1: case 3: case 4: return DeviceError::InternalFailure;
    case 2: case 7: return DeviceError::InappropriateState;
    case 5: return DeviceError::UnsupportedPhy;
    case 6: return DeviceError::UnsupportedScanType;
    default:
      Log::Error() << "DeviceAdapterC got unknown scan error [" << result << "]" << std::endl;
      return DeviceError::InternalFailure;
  }
}

Device::Capabilities CapabilitiesOf(QorvBt_t const& table) {
  // True only when every listed slot of the table is filled; an empty list gives true.
  auto filled = [&](std::initializer_list<unsigned> slots) {
    return std::all_of(slots.begin(), slots.end(),
                       [&](unsigned slot) { return QorvBt_slot_filled(&table, slot) != 0; });
  };
  auto const& caps = table.caps;
  Device::Capabilities c;
  c.maxTxPower = caps.adv.max_tx_power;
  c.maxMtuSize = caps.conn.max_mtu;
  c.addrTypes = AddrTypesFromMask(caps.dev.addr_types);
  c.maxGattClientCharValueLen = Limit16(caps.gattc.max_char_len);
  c.maxGattClientDescValueLen = Limit16(caps.gattc.max_desc_len);
  c.maxGattServerDescValueLen = Limit16(caps.gatts.max_desc_len);
  c.maxGattServerCharValueLen = Limit16(caps.gatts.max_char_len);

  // Each block needs its flag and all the slots it uses; the finer flags below rely on these block
  // results.
  c.adv = caps.dev.adv && filled({5, 6, 7, 8, 9});
  c.scan = caps.dev.scan && filled({10, 11});
  c.conn = caps.dev.conn && filled({12, 13, 14, 15, 16, 17, 24});
  c.gattSrv = caps.dev.gatt_server && filled({25, 31, 36, 39, 40, 41, 42, 43, 44});
  c.gattCli = caps.dev.gatt_client && filled({45, 46, 47, 48, 49, 50, 51, 52, 53, 54});

  // A dependent feature needs both its own flag and its block, e.g. connectable advertising is off
  // whenever c.adv is.
  c.connAdv = caps.adv.conn_adv && c.adv;
  c.scnAdv = caps.adv.scan_adv && c.adv;
  c.extAdv = caps.adv.ext_adv && c.adv;
  c.passiveScan = caps.scn.passive && c.scan;
  // Peripheral-role changes depend on both the connection and advertising blocks and add no slots
  // of their own.
  c.periRoleConnPhyChange = caps.conn.peri_phy_change && c.conn && c.adv;
  c.centRoleConnPhyChange = caps.conn.cent_phy_change && filled({18, 19}) && c.conn;
  c.periRoleConnParmsChange = caps.conn.peri_params_change && c.conn && c.adv;
  c.centRoleConnParmsChange = caps.conn.cent_params_change && filled({20, 21}) && c.conn;
  c.connLatencyChange = caps.conn.latency_change && filled({22, 23}) && c.conn;
  c.connDuplicateMac = caps.conn.duplicate_addr && c.conn;
  c.gattServerDynamicGatt =
      caps.gatts.dynamic_db && filled({26, 27, 28, 29, 30, 34, 35, 37, 38}) && c.gattSrv;
  c.gattServerPolymorphicGatt = caps.gatts.service_enable && filled({32, 33}) && c.gattSrv;
  c.gattClientCharWriteWithOffset = caps.gattc.char_write_offset && c.gattCli;
  c.gattClientCharWriteNoResponse = caps.gattc.write_no_rsp && c.gattCli;
  c.gattClientDescWriteWithOffset = caps.gattc.desc_write_offset && c.gattCli;

  // A block that is off keeps an empty PHY set, whatever its mask says.
  if (c.scan) c.scanPhys = PhysFromMask(caps.scn.phys);
  if (c.adv) c.advPhys = PhysFromMask(caps.adv.phys);
  if (c.conn) c.connPhys = ConnPhysFromMask(caps.conn.phys);
  return c;
}

// ---- factory ----

std::shared_ptr<DeviceAdapterC> CreateDriver(std::shared_ptr<asio::io_context> mainContext,
                                             std::string const& driverName, std::string const& ifaceName,
                                             nlohmann::json const& driverConfig) {
  if (driverName != "bluetopia") return nullptr;
  // The table from BluetopiaBt_get is copied into the adapter's table_ member.
  return std::make_shared<DeviceAdapterC>(std::move(mainContext), driverConfig, BluetopiaBt_get(),
                                          driverName, ifaceName);
}

// ---- life cycle ----

DeviceAdapterC::DeviceAdapterC(std::shared_ptr<asio::io_context> mainContext,
                               nlohmann::json const& driverConfig, QorvBt_t const& table,
                               std::string const& driverName, std::string const& ifaceName)
    : prefix_("Driver: " + driverName + "@" + ifaceName + ": "),
      mainContext_(std::move(mainContext)),
      mainRaw_(mainContext_.get()),
      worker_(std::make_unique<Worker>()),
      table_(table),
      scanBatches_(std::make_shared<ScanBatches>()) {
  // The worker starts first because Create and Reset only post tasks to it.
  workerThread_ = std::thread([this] { RunWorker(); });
  try {
    gatts_ = std::make_unique<Gatts>(*this);
    // Seeds internalState_ from the device's current state by direct assignment, without emitting
    // a signal.
    internalState_ = ToInternalState(GetState());
    LoadCapabilities();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // The token must exist before Create posts its task, because that task and Reset's task do
      // nothing once the token is gone.
      token_ = std::make_shared<LifetimeToken>();
    }
    Create(driverConfig.dump());
    // From here on, each device state change is mirrored into the internal state.
    stateLink_ = NotifyOnStateChange([this](State state) { SetInternalState(ToInternalState(state)); });
    // Requests the first reset: the device goes Rebooting until the driver reports that it runs.
    Reset();
  } catch (...) {
    // Neither the worker nor a created driver may outlive a half-built
    // adapter.
    {
      std::lock_guard<std::mutex> lock(mutex_);
      token_.reset();
    }
    // Destroys any driver Create already made and joins the thread; a member std::thread that is
    // still joinable would call std::terminate.
    StopWorker();
    throw;
  }
}

DeviceAdapterC::~DeviceAdapterC() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Expiring the token first makes queued tasks and callbacks that check it leave the adapter
    // alone from here on.
    token_.reset();
  }
  // Disabling also aborts any GATT server sync with InappropriateState.
  SwitchState(State::Disabled);
  // Objects the model still holds outlive the adapter as shut-down shells;
  // their driver instances go before the driver does.
  for (auto* advertiser : std::vector<Advertiser*>(advertisers_.begin(), advertisers_.end())) advertiser->Shutdown();
  // The loops walk copies of the sets, so an object that unregisters itself during Shutdown does
  // not break the iteration.
  for (auto* connection : std::vector<Connection*>(connections_.begin(), connections_.end())) connection->Shutdown();
  StopWorker();
}

void DeviceAdapterC::StopWorker() {
  // Queued behind every earlier task, so the driver is destroyed only after the calls already
  // posted have run.
  PostToWorker([this] {
    if (!handle_ || !table_.ble_destroy) return;
    const int result = table_.ble_destroy(handle_);
    // On failure handle_ stays set.
    if (result != 0) {
      Log::Error() << prefix_ << "Failed to destroy BLE device [" << result << "]" << std::endl;
      return;
    }
    handle_ = nullptr;
  });
  // Without the guard, run() returns once the queue is empty, which lets the join finish.
  worker_->guard.reset();
  workerThread_.join();
  if (worker_->crashed) {
    // The crashed worker left its queue behind, the driver's destruction
    // with it: without it the stack would keep calling into a freed adapter.
    std::thread drain([this] {
      try {
        // restart is needed after run() ended by an exception; the second run executes the rest of
        // the queue, the destroy task included, on this new thread.
        worker_->context.restart();
        worker_->context.run();
      } catch (std::exception const& e) {
        Log::Error() << prefix_ << "Failed to drain the worker: " << e.what() << std::endl;
      } catch (...) {
        Log::Error() << prefix_ << "Failed to drain the worker" << std::endl;
      }
    });
    drain.join();
  }
}

void DeviceAdapterC::RunWorker() {
  Log::Debug() << prefix_ << "Start worker thread" << std::endl;
  std::exception_ptr crash;
  try {
    // An exception from any posted task, such as the runtime_error thrown by Create's or Reset's
    // task, ends run() and with it the worker.
    worker_->context.run();
  } catch (...) {
    crash = std::current_exception();
  }
  if (!crash) {
    Log::Debug() << prefix_ << "Finish worker thread" << std::endl;
    return;
  }
  Log::Error() << prefix_ << "Crash of worker thread!" << std::endl;
  // Set before the thread ends, so StopWorker sees it after the join and drains the queue.
  worker_->crashed = true;
  // Handed over outside the handler, so the main thread owns the only
  // reference when it throws it again.
  asio::post(*mainRaw_, [crash = std::move(crash)] { std::rethrow_exception(crash); });
}

void DeviceAdapterC::Create(std::string const& configText) {
  // The config text is captured by value, so the pointer from c_str stays valid while ble_create
  // runs.
  PostToWorker([this, token = GetLifetimeToken(), configText] {
    if (!token.lock()) return;
    QorvBle_cfg_t cfg{};
    cfg.log_cb = &DeviceAdapterC::LogHandler;
    cfg.status_cb = &DeviceAdapterC::StatusHandler;
    cfg.gatts_cbs = &Connection::Gatts::RequestCallbacks();
    cfg.cfg = configText.c_str();
    // Callbacks find the adapter again through handle->user_ctx.
    cfg.user_ctx = this;
    handle_ = table_.ble_create ? table_.ble_create(&cfg) : nullptr;
    // The throw leaves the worker's run(), so a failed creation ends the worker and is rethrown on
    // the main loop.
    if (!handle_) throw std::runtime_error(prefix_ + "Failed to create new BLE device");
  });
}

void DeviceAdapterC::LoadCapabilities() { capabilities_ = CapabilitiesOf(table_); }

void DeviceAdapterC::SetInternalState(InternalState state) {
  // A repeated state emits nothing.
  if (state == internalState_) return;
  internalState_ = state;
  internalStateSignal_.Emit(state);
}

void DeviceAdapterC::SwitchState(State state) {
  // Enabling goes through Syncing: without a GATT server it finishes at once; otherwise Enabled is
  // reported only when the sync completes.
  if (state == State::Enabled) {
    SetInternalState(InternalState::Syncing);
    if (!capabilities_.gattSrv) {
      SetState(State::Enabled);
      // Also when the device already was Enabled, which emits nothing.
      SetInternalState(InternalState::Enabled);
      return;
    }
    // A sync already in progress is not started again by a repeated running report.
    if (gattsSync_.IsLinked()) return;
    gattsSync_ = gatts_->Sync([this](std::error_code const& error) { OnGattsSynced(error); });
    return;
  }
  // When the state is unchanged, SetState would emit nothing, so the internal state is set
  // directly; otherwise the link set in the constructor mirrors the change.
  if (state == GetState()) {
    SetInternalState(ToInternalState(state));
  } else {
    SetState(state);
  }
  // Any state other than Enabled ends a GATT server sync in progress.
  gatts_->Abort(DeviceError::InappropriateState);
}

void DeviceAdapterC::OnGattsSynced(std::error_code const& error) {
  if (!error) {
    SetState(State::Enabled);
    SetInternalState(InternalState::Enabled);
    return;
  }
  Log::Error() << prefix_ << "Failed sync of GATTS [" << error.category().name() << ":" << error.value()
               << "]: " << error.message() << std::endl;
  // A driver that answers "bad state" is itself restarting: its status
  // reports follow and start the next resync, another restart would only
  // add one.
  if (error == make_error_code(DeviceError::InappropriateState)) return;
  // The driver is restarted only if this sync is still the current step; if the state has moved
  // on, nothing happens.
  if (internalState_ == InternalState::Syncing) Reset();
}

void DeviceAdapterC::Reset() {
  auto token = GetLifetimeToken();
  // Does nothing once the adapter has started going away.
  if (token.expired()) return;
  SwitchState(State::Rebooting);
  // The count goes up on the main thread when the reset is asked for; the worker stores it when it
  // hands the reset to the driver. Example: asked becomes 3 while handed is still 2, so a running
  // report read before this task runs carries 2 and is dropped.
  PostToWorker([this, token, asked = ++resetsAsked_] {
    if (!token.lock()) return;
    resetsHanded_.store(asked);
    // A missing reset slot counts as a failure, and the throw on the worker ends the run.
    const int result = table_.ble_reset ? table_.ble_reset(handle_) : 1;
    if (result != 0) {
      throw std::runtime_error(prefix_ + "Failed to reset BLE device [" + std::to_string(result) + "]");
    }
  });
}

// ---- call path ----

void DeviceAdapterC::PostToWorker(std::function<void()> task) const {
  asio::post(worker_->context, std::move(task));
}

std::weak_ptr<void> DeviceAdapterC::GetLifetimeToken() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // The weak pointer is copied under the mutex because stack threads read token_ while the
  // destructor or a failed constructor resets it.
  return token_;
}

void DeviceAdapterC::CloseScanBatch() const {
  std::lock_guard<std::mutex> lock(scanBatches_->mutex);
  // The batch stays queued for its handler; only no further reports go into it.
  scanBatches_->open = false;
}

void DeviceAdapterC::CallDriver(std::function<std::error_code()> call, ErrorHandler handler) const {
  // The handler only ever lives on the main thread and in transit: its link
  // is main-thread state.
  PostToWorker([this, token = GetLifetimeToken(), call = std::move(call), handler = std::move(handler)]() mutable {
    // When the adapter is gone, the handler gets InappropriateState and the driver is not called.
    std::error_code result = DeviceError::InappropriateState;
    if (auto alive = token.lock()) result = call();
    // Closing after the call and before the post makes reports heard during the call arrive before
    // the completion, and later reports arrive after it.
    CloseScanBatch();
    // Posted even when the adapter is gone, so the handler is still called once.
    asio::post(*mainRaw_, [handler = std::move(handler), result] { handler(result); });
  });
}

template <typename F>
void DeviceAdapterC::PostToMain(QorvBle_s* handle, F&& fn) {
  // Events from a handle with no adapter, or from an adapter going away, are dropped.
  if (!handle || !handle->user_ctx) return;
  auto* self = static_cast<DeviceAdapterC*>(handle->user_ctx);
  std::weak_ptr<void> token = self->GetLifetimeToken();
  if (token.expired()) return;
  // Closed before the post, so this event does not overtake reports already batched.
  self->CloseScanBatch();
  asio::post(*self->mainRaw_, [self, token = std::move(token), fn = std::forward<F>(fn)]() mutable {
    // Checked again on the main loop, since the adapter may be destroyed while the event waits.
    if (token.lock()) fn(*self);
  });
}

void DeviceAdapterC::DispatchToMain(QorvBle_s* handle, std::function<void(DeviceAdapterC&)> fn) {
  PostToMain(handle, std::move(fn));
}

qorv::Link DeviceAdapterC::NotifyOnInternalStateChange(std::function<void(InternalState)> const& handler) {
  return internalStateSignal_.Connect(handler);
}

// ---- operations ----

std::shared_ptr<Device::Connection> DeviceAdapterC::CreateConnection() {
  return std::make_shared<Connection>(*this);
}

std::shared_ptr<Device::Advertiser> DeviceAdapterC::CreateAdvertiser(Address const& ownAddress, Phy phy,
                                                                     std::set<std::uint8_t> const& channels,
                                                                     std::int8_t txPower, std::uint16_t interval) {
  return std::make_shared<Advertiser>(*this, ownAddress, phy, channels, txPower, interval);
}

DeviceAdapterC::Connection* DeviceAdapterC::FindConnection(Device::Connection const* connection) const {
  // Compares pointers only: the result is a registered object or null.
  for (auto* c : connections_) {
    if (c == connection) return c;
  }
  return nullptr;
}

Device::Gatts& DeviceAdapterC::GetGatts() { return *gatts_; }
Device::Gatts const& DeviceAdapterC::GetGatts() const { return *gatts_; }

void DeviceAdapterC::ResetImpl(ErrorHandler const& handler) {
  // Unlike Reset, this does not switch the device state itself.
  CallDriver(
      [this, asked = ++resetsAsked_] {
        // The driver reports the restart itself through its status callback.
        resetsHanded_.store(asked);
        // A failure goes to the handler as an error code instead of being thrown.
        return ToDeviceError(table_.ble_reset ? table_.ble_reset(handle_) : 1);
      },
      handler);
}

void DeviceAdapterC::GetAddressImpl(AddressHandler const& handler) const {
  // Done without CallDriver because the address travels back with the result; this path leaves the
  // scan batch open.
  PostToWorker([this, token = GetLifetimeToken(), handler]() mutable {
    QorvBle_addr_t address{};
    std::error_code result = DeviceError::InappropriateState;
    if (auto alive = token.lock()) {
      result = ToDeviceError(table_.ble_addr_get ? table_.ble_addr_get(handle_, &address) : 1);
    }
    // When the call failed or the adapter is gone, the zeroed address is still passed, together
    // with the error.
    asio::post(*mainRaw_, [handler = std::move(handler), address, result] {
      MacAddress::Bytes bytes;
      std::copy(std::begin(address.addr), std::end(address.addr), bytes.begin());
      // An address type outside the driver's enum makes ToAddrType throw here, on the main loop.
      handler(Address(ToAddrType(address.type), MacAddress(bytes)), result);
    });
  });
}

void DeviceAdapterC::StartScanImpl(std::set<Phy> const& phys, bool active, ErrorHandler const& handler) {
  // Only Le1M and Coded map to mask bits; other PHYs are ignored, so a set without them sends an
  // empty mask.
  std::uint32_t mask = 0;
  if (phys.count(Phy::Le1M)) mask |= QORV_BLE_SCN_PHY_MASK_1M;
  if (phys.count(Phy::Coded)) mask |= QORV_BLE_SCN_PHY_MASK_CODED;
  CallDriver(
      [this, mask, active] {
        QorvBleScn_cfg_t cfg{};
        // The driver calls ScanResultHandler on its own threads, once for each report.
        cfg.result_cb = &DeviceAdapterC::ScanResultHandler;
        cfg.phys = mask;
        cfg.active = active ? 1u : 0u;
        return ToScanError(table_.scn_start ? table_.scn_start(handle_, &cfg) : 1);
      },
      handler);
}

void DeviceAdapterC::StopScanImpl(ErrorHandler const& handler) {
  CallDriver([this] { return ToScanError(table_.scn_stop ? table_.scn_stop(handle_) : 1); }, handler);
}

// ---- driver callbacks (stack threads) ----

void DeviceAdapterC::LogHandler(int level, const char* format, ...) {
  // Levels 1 to 4 are cast directly to Log::Level; any other level, or a null format, is ignored.
  if (level < 1 || level > 4 || !format) return;
  va_list args;
  va_start(args, format);
  try {
    const std::string text = Format(format, args);
    Printf(static_cast<Log::Level>(level), "Driver: %s", text.c_str());
  } catch (...) {
    // Nothing may unwind into the driver.
  }
  va_end(args);
}

void DeviceAdapterC::StatusHandler(QorvBle_s* handle, QorvBle_status_e status) {
  if (!handle || !handle->user_ctx) return;
  GuardStackThread("status event", [&] {
    const State state = ToDeviceState(status);
    // Read on the reporting thread: the driver may be handed a reset while
    // this report waits for the main loop. At start-up the driver reports
    // itself running from its creation just before the first reset stops
    // it; a GATT server synchronisation begun on that report would fail.
    // Only such a stale "running" is dropped (the reset reports running
    // again when it is done): a report that the stack stopped or died may be
    // what asked for the reset, and the model must see the radio go.
    const unsigned handed = static_cast<DeviceAdapterC*>(handle->user_ctx)->resetsHanded_.load();
    DispatchToMain(handle, [state, handed](DeviceAdapterC& adapter) {
      // Example: with two resets asked for, a running report read while handed was 1 is dropped,
      // and one read at 2 goes through.
      if (state == State::Enabled && handed < adapter.resetsAsked_) {
        Log::Debug() << adapter.prefix_ << "Running report from before the last reset dropped" << std::endl;
        return;
      }
      adapter.SwitchState(state);
    });
  });
}

void DeviceAdapterC::ScanResultHandler(QorvBle_s* handle, QorvBleScn_result_t const* result) {
  if (!result || !handle || !handle->user_ctx) return;
  auto* self = static_cast<DeviceAdapterC*>(handle->user_ctx);
  GuardStackThread("scan result", [&] {
    ScanBatches::Item item;
    const AddrType type = ToAddrType(result->addr.type);
    MacAddress::Bytes bytes{};
    // For an Unknown address type the bytes stay zero.
    if (type != AddrType::Unknown) std::copy(std::begin(result->addr.addr), std::end(result->addr.addr), bytes.begin());
    item.address = Address(type, MacAddress(bytes));
    item.phy = ToScanPhy(result->phy);
    item.rssi = result->rssi;
    item.packetType = ToPacketType(result->type);
    // A null data pointer counts as no data, whatever data_len says.
    item.length = result->data ? result->data_len : 0;

    ScanBatches& batches = *self->scanBatches_;
    std::lock_guard<std::mutex> lock(batches.mutex);
    // When open is set, the open batch is the back of queued.
    ScanBatches::Batch* batch = batches.open ? batches.queued.back().get() : nullptr;
    // A new batch opens when none is open or the open one holds kBatchReports reports; e.g. the
    // 513th report of a burst opens a second batch with its own handler.
    if (!batch || batch->items.size() >= ScanBatches::kBatchReports) {
      std::weak_ptr<void> token = self->GetLifetimeToken();
      // Once the adapter is going away, no batch is opened and the report is dropped.
      if (token.expired()) return;
      std::unique_ptr<ScanBatches::Batch> fresh;
      if (!batches.spare.empty()) {
        fresh = std::move(batches.spare.back());
        batches.spare.pop_back();
      } else {
        fresh = std::make_unique<ScanBatches::Batch>();
        fresh->items.reserve(ScanBatches::kBatchReports);
      }
      batch = fresh.get();
      batches.queued.push_back(std::move(fresh));
      batches.open = true;
      // The handler holds the shared ScanBatches, so the queue outlives the adapter, and Drain
      // checks the token before each report.
      asio::post(*self->mainRaw_, [self, token = std::move(token), queue = self->scanBatches_] {
        queue->Drain(self, token);
      });
    }
    // The item records where its data starts in the byte store; Drain clears a reused store, so
    // offsets start again at 0.
    item.offset = static_cast<std::uint32_t>(batch->bytes.size());
    batch->bytes.insert(batch->bytes.end(), result->data, result->data + item.length);
    batch->items.push_back(item);
  });
}

}  // namespace qorv::bt_drivers
