// The adapter's local GATT server database object. The driver's GATT server
// database is not driven from here yet: every change is answered "Inappropriate
// state", and a resync after a driver restart has nothing to read back (the
// driver starts every run with an empty database), so it succeeds at once.
#pragma once

#include "bt_drivers/device_adapter.h"

#include <functional>
#include <memory>
#include <system_error>

namespace qorv::bt_drivers {

class DeviceAdapterC::Gatts : public Device::Gatts {
 public:
  explicit Gatts(DeviceAdapterC& adapter);
  ~Gatts() override;

  // Makes the model equal to the driver's database; `handler` is called
  // once, on the main thread, unless the returned link was released.
  qorv::Link Sync(std::function<void(std::error_code const&)> const& handler);
  // Fails pending driver work and a running resync with `error`.
  void Abort(std::error_code const& error);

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
  void Complete(std::function<void()> completion);

  DeviceAdapterC& adapter_;
};

}  // namespace qorv::bt_drivers
