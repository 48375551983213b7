// The adapter's local GATT server database. The driver decides: every change
// goes to the driver's database first (on the worker) and reaches the model
// profile only once the driver accepted it. After every driver restart the
// adapter calls Sync, which reads the driver's whole database back into the
// model; when model and driver disagree the driver is restarted.
#pragma once

#include "bt_drivers/device_adapter.h"
#include "qorv/waiter.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <vector>

namespace qorv::bt_drivers {

// The conversion of a driver GATT server result (slots 25 to 44) into an
// error code.
std::error_code ToGattsError(int result);

class DeviceAdapterC::Gatts : public Device::Gatts {
 public:
  // Driver views: copies of the records the driver hands to its read
  // callbacks.
  struct Service {
    bool primary = true;
    std::uint32_t handle = 0;
    std::string uuid;
    bool enabled = false;
    std::vector<std::uint32_t> parents;
    std::vector<std::uint32_t> children;
    std::vector<std::uint32_t> characteristics;
  };
  struct Characteristic {
    std::uint32_t handle = 0;
    std::uint32_t service = 0;
    std::string uuid;
    gatt::Characteristic::Properties properties;
    std::vector<std::uint32_t> descriptors;
  };
  struct Descriptor {
    std::uint32_t handle = 0;
    std::uint32_t characteristic = 0;
    std::string uuid;
  };

  explicit Gatts(DeviceAdapterC& adapter);
  ~Gatts() override;

  // Starts (or restarts) a resync; `handler` is called once, on the main
  // thread, with its result unless the returned link was released.
  qorv::Link Sync(std::function<void(std::error_code const&)> const& handler);
  // Completes every pending driver read and a running resync with `error`.
  void Abort(std::error_code const& error);

  // Bits handed to the driver; members outside the enumerations are logged
  // and add nothing.
  static std::uint8_t PropertyBits(gatt::Characteristic::Properties const& properties);
  static std::uint8_t PermissionBits(gatt::AttributePermissions const& permissions);
  static gatt::Characteristic::Properties PropertiesOf(std::uint8_t bits);

 protected:
  void AddServiceImpl(gatt::Uuid const& uuid, bool enabled, bool primary,
                      std::optional<std::uint32_t> parent, HandleHandler const& handler) override;
  void DelServiceImpl(std::uint32_t handle, RemovedHandler const& handler) override;
  void AddServiceReferenceImpl(std::uint32_t included, std::uint32_t parent,
                               ErrorHandler const& handler) override;
  void DelServiceReferenceImpl(std::uint32_t included, std::uint32_t parent,
                               RemovedHandler const& handler) override;
  void EnableServiceImpl(std::uint32_t handle, bool enable, EnableHandler const& handler) override;
  void AddCharacteristicImpl(gatt::Uuid const& uuid, gatt::Characteristic::Properties const& properties,
                             gatt::AttributePermissions const& permissions, std::uint32_t service,
                             HandleHandler const& handler) override;
  void DelCharacteristicImpl(std::uint32_t handle, RemovedHandler const& handler) override;
  void AddDescriptorImpl(gatt::Uuid const& uuid, gatt::AttributePermissions const& permissions,
                         std::uint32_t characteristic, HandleHandler const& handler) override;
  void DelDescriptorImpl(std::uint32_t handle, RemovedHandler const& handler) override;

 private:
  using SyncWaiter = qorv::Waiter<std::function<void(std::error_code const&)>>;
  template <typename View>
  using ReadHandler = std::function<void(View const&, std::error_code const&)>;
  template <typename View>
  using ReadTable = std::map<std::uintptr_t, std::shared_ptr<ReadHandler<View>>>;
  using ListView = std::vector<std::uint32_t>;

  // One change: `call` runs the slot on the worker (an add writes the new
  // handle), `apply` changes the model on success and gives the caller's
  // value, `failure` names the change in the log when the model refuses it.
  template <typename R>
  void Change(std::function<int(QorvBle_s*, std::uint32_t&)> call, std::function<R(std::uint32_t)> apply,
              std::function<std::string(std::uint32_t)> failure, std::function<void(R, std::error_code const&)> handler,
              R neutral, bool add);
  template <typename R>
  void Refuse(std::function<void(R, std::error_code const&)> handler, R neutral, std::error_code error);
  Handles RemovalSet(gatt::Service& service) const;

  template <typename View>
  void StartRead(ReadTable<View>& table, ReadHandler<View> handler, std::function<int(QorvBle_s*, void*)> slot);
  template <typename View>
  void Deliver(ReadTable<View>& table, std::uintptr_t ticket, View const& view, std::error_code const& error);
  template <typename View>
  void AbortTable(ReadTable<View>& table, std::error_code const& error);

  void SyncService(gatt::Service& parent, std::uint32_t handle, std::shared_ptr<SyncWaiter> waiter);
  void SyncCharacteristic(gatt::Service& service, std::uint32_t handle, std::shared_ptr<SyncWaiter> waiter);
  void SyncDescriptor(gatt::Characteristic& characteristic, std::uint32_t handle, std::shared_ptr<SyncWaiter> waiter);
  // Runs `task` on the main context later, while this run of the resync lasts.
  void PostSyncStep(std::function<void()> task);
  void FailSync(std::shared_ptr<SyncWaiter> const& waiter, std::error_code const& error);
  void FinishSync(std::error_code const& error);

  static void OnPrimaryServices(QorvBle_s* ble, QorvBleGatts_handle_list_t const* list, void* ctx);
  static void OnService(QorvBle_s* ble, QorvBleGatts_service_t const* service, void* ctx);
  static void OnCharacteristic(QorvBle_s* ble, QorvBleGatts_char_t const* characteristic, void* ctx);
  static void OnDescriptor(QorvBle_s* ble, QorvBleGatts_desc_t const* descriptor, void* ctx);

  std::string logName_;
  DeviceAdapterC& adapter_;
  gatt::Profile mirror_;
  std::shared_ptr<asio::io_context> mainContext_;
  qorv::ScopedLink stateLink_;
  std::weak_ptr<SyncWaiter> running_;
  // Swapped out whole when a resync ends, so a Sync called from one of the
  // callbacks waits for a later end.
  std::unique_ptr<qorv::Signal<void, std::error_code const&>> waiting_;
  ReadTable<ListView> listReads_;
  ReadTable<Service> serviceReads_;
  ReadTable<Characteristic> characteristicReads_;
  ReadTable<Descriptor> descriptorReads_;
  std::uintptr_t lastTicket_ = 0;
  std::shared_ptr<void> syncToken_;
  std::shared_ptr<void> operationToken_;
  std::shared_ptr<void> completionToken_;
};

}  // namespace qorv::bt_drivers
