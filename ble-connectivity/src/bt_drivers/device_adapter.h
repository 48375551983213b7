// The device over a driver's operations table: one adapter per Bluetooth
// interface. Every driver call runs on the adapter's own worker thread, one
// at a time in posting order (for the adapter and for all of its objects);
// every completion, callback, state change and signal comes back on the
// daemon's main io_context.
#pragma once

#include "bt_drivers/bluetopia/bluetopia.h"
#include "bt_drivers/device.h"
#include "qorv/link.h"
#include "qorv/signal.h"

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <cstdarg>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace asio {
class io_context;
}

namespace qorv::bt_drivers {

class DeviceAdapterC : public Device {
 public:
  // Syncing: the driver is up and the local GATT server model is being read
  // back from it; the device reports Enabled only after that.
  enum class InternalState : std::uint32_t { Disabled = 0, Rebooting = 1, Syncing = 2, Enabled = 3 };

  class Gatts;
  class Connection;
  class Advertiser;

  DeviceAdapterC(std::shared_ptr<asio::io_context> mainContext, nlohmann::json const& driverConfig,
                 QorvBt_t const& table, std::string const& driverName, std::string const& ifaceName);
  ~DeviceAdapterC() override;

  DeviceAdapterC(DeviceAdapterC const&) = delete;
  DeviceAdapterC& operator=(DeviceAdapterC const&) = delete;

  std::shared_ptr<Device::Connection> CreateConnection() override;
  // Throws std::runtime_error on a bad address, PHY or channel.
  std::shared_ptr<Device::Advertiser> CreateAdvertiser(Address const& ownAddress, Phy phy,
                                                       std::set<std::uint8_t> const& channels,
                                                       std::int8_t txPower, std::uint16_t interval) override;
  Device::Gatts& GetGatts() override;
  Device::Gatts const& GetGatts() const override;
  Capabilities const& GetCapabilities() const override { return capabilities_; }

  using Device::Reset;

  // For the adapter's own objects.
  // Runs `task` on the worker thread, after everything posted before it.
  void PostToWorker(std::function<void()> task) const;
  // Expires when the adapter starts going away; tasks and callbacks that
  // outlive it must check it before touching the adapter.
  std::weak_ptr<void> GetLifetimeToken() const;
  // From a driver callback on a stack thread: runs `fn` on the main thread
  // while the adapter that owns `handle` still lives.
  static void DispatchToMain(QorvBle_s* handle, std::function<void(DeviceAdapterC&)> fn);
  // The same for any callable (device_adapter.cpp only).
  template <typename F>
  static void PostToMain(QorvBle_s* handle, F&& fn);
  qorv::Link NotifyOnInternalStateChange(std::function<void(InternalState)> const& handler);
  InternalState GetInternalState() const { return internalState_; }

  QorvBt_t const& GetTable() const { return table_; }
  QorvBle_s* GetDriverHandle() const { return handle_; }  // worker thread only
  asio::io_context& GetMainContext() const { return *mainRaw_; }
  std::shared_ptr<asio::io_context> const& GetMainContextPtr() const { return mainContext_; }
  // The live connection object of this adapter behind `connection`, or null.
  Connection* FindConnection(Device::Connection const* connection) const;
  // Live objects register here; the adapter shuts down those left when it
  // goes away.
  void AddConnection(Connection* connection) { connections_.insert(connection); }
  void RemoveConnection(Connection* connection) { connections_.erase(connection); }
  void AddAdvertiser(Advertiser* advertiser) { advertisers_.insert(advertiser); }
  void RemoveAdvertiser(Advertiser* advertiser) { advertisers_.erase(advertiser); }
  std::string const& GetLogPrefix() const { return prefix_; }

  // Driver callbacks (plain functions handed to the driver).
  static void LogHandler(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
  static void StatusHandler(QorvBle_s* handle, QorvBle_status_e status);
  static void ScanResultHandler(QorvBle_s* handle, QorvBleScn_result_t const* result);

 protected:
  void ResetImpl(ErrorHandler const& handler) override;
  void GetAddressImpl(AddressHandler const& handler) const override;
  void StartScanImpl(std::set<Phy> const& phys, bool active, ErrorHandler const& handler) override;
  void StopScanImpl(ErrorHandler const& handler) override;

 private:
  struct Worker;
  struct LifetimeToken {};
  struct ScanBatches;

  // Ends the batch of scan reports being filled, so that reports heard from
  // now on reach the main loop after whatever is posted next.
  void CloseScanBatch() const;

  // Posts to the worker a task that calls the driver through `call` while
  // the adapter lives and completes `handler` on the main thread with the
  // mapped result, or with Device error 1 when the adapter is gone.
  void CallDriver(std::function<std::error_code()> call, ErrorHandler handler) const;

  void Create(std::string const& configText);
  void LoadCapabilities();
  void SetInternalState(InternalState state);
  void SwitchState(State state);
  void OnGattsSynced(std::error_code const& error);
  // Restarts the driver: the device goes Rebooting until the driver reports
  // it is running again. A failed request ends the daemon's run.
  void Reset();
  void RunWorker();
  // Destroys the driver after every queued task, then ends the worker.
  void StopWorker();

  mutable std::mutex mutex_;  // guards token_ only
  std::string prefix_;
  std::shared_ptr<asio::io_context> mainContext_;
  asio::io_context* mainRaw_;
  std::unique_ptr<Worker> worker_;
  std::thread workerThread_;
  QorvBt_t table_;
  QorvBle_s* handle_ = nullptr;
  std::set<Advertiser*> advertisers_;
  std::set<Connection*> connections_;
  std::unique_ptr<Gatts> gatts_;
  InternalState internalState_ = InternalState::Disabled;
  Capabilities capabilities_;
  qorv::Signal<void, InternalState> internalStateSignal_;
  qorv::ScopedLink gattsSync_;
  qorv::ScopedLink stateLink_;
  std::shared_ptr<LifetimeToken> token_;
  // Resets asked for (main thread) and resets the driver has been handed
  // (worker thread): a status report made before the driver was handed the
  // last reset asked for tells of a state that reset ends, and is dropped.
  unsigned resetsAsked_ = 0;
  std::atomic<unsigned> resetsHanded_{0};
  // Filled on stack threads, drained by handlers on the main loop; shared
  // with those handlers, which may outlive the adapter.
  std::shared_ptr<ScanBatches> scanBatches_;
};

// A new adapter over the named driver ("bluetopia", exactly), or an empty
// pointer for any other name.
std::shared_ptr<DeviceAdapterC> CreateDriver(std::shared_ptr<asio::io_context> mainContext,
                                             std::string const& driverName, std::string const& ifaceName,
                                             nlohmann::json const& driverConfig);

// The number a C driver stored in one of its enum fields, which may be any:
// C++ must not load it as the enum type.
template <typename E>
long long DriverEnumValue(E const& field) {
  static_assert(sizeof(E) == sizeof(std::uint32_t), "driver enums are 32-bit");
  std::uint32_t value;
  std::memcpy(&value, &field, sizeof(value));
  return static_cast<long long>(value);
}

// Conversions between the driver's records and the device's value types.
// Values outside the driver's enums throw std::runtime_error; enum fields
// are taken by reference because a C driver may store any number in them.
Device::State ToDeviceState(QorvBle_status_e const& status);
DeviceAdapterC::InternalState ToInternalState(Device::State state);
Device::AddrType ToAddrType(QorvBle_addr_type_e const& type);
Device::Phy ToScanPhy(QorvBleScn_phy_e const& phy);
std::uint8_t ToPacketType(QorvBleScn_result_packet_type_e const& type);
std::set<Device::AddrType> AddrTypesFromMask(std::uint32_t mask);
std::set<Device::Phy> PhysFromMask(std::uint32_t mask);
std::set<Device::Phy> ConnPhysFromMask(std::uint32_t mask);
// Driver result codes of the reset/address slots and of the scan slots.
std::error_code ToDeviceError(int result);
std::error_code ToScanError(int result);
// The capability record of a driver table: block flags and filled slots.
Device::Capabilities CapabilitiesOf(QorvBt_t const& table);

}  // namespace qorv::bt_drivers
