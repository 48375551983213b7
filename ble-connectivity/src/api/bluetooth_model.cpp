/*
 * Adapts the controller model to the ApiModel that sessions use. Each lookup wraps the model's
 * current Bluetooth::Interface in a new ModelInterface that forwards the descriptive getters.
 * CreateUser puts a new Bluetooth::Interface::User for the client inside a ModelUser, the type the
 * Active state looks for before it registers any actions.
 */
#include "api/bluetooth_model.h"

namespace qorv {

namespace {

class ModelInterface : public ApiModel::Interface {
 public:
  explicit ModelInterface(std::shared_ptr<Bluetooth::Interface> iface) : iface_(std::move(iface)) {}

  std::string GetName() const override { return iface_->GetName(); }
  std::string GetVendor() const override { return iface_->GetVendor(); }
  std::string GetPart() const override { return iface_->GetPart(); }
  bt_drivers::DeviceTypes::Capabilities GetCapabilities() const override { return iface_->GetCapabilities(); }
  bt_drivers::DeviceTypes::Address GetAddress() const override { return iface_->GetAddress(); }
  // Each call makes a new user bound to this interface and to the client's identifier.
  std::shared_ptr<ApiModel::User> CreateUser(std::string const& clientId) override {
    return std::make_shared<BluetoothApiModel::ModelUser>(
        std::make_shared<Bluetooth::Interface::User>(iface_, clientId));
  }

 private:
  std::shared_ptr<Bluetooth::Interface> iface_;
};

}  // namespace

std::shared_ptr<ApiModel::Interface> BluetoothApiModel::Wrap(std::shared_ptr<Bluetooth::Interface> iface) {
  // A null interface stays null, so FindInterface and GetDefaultInterface report "none" in the
  // same way.
  return iface ? std::make_shared<ModelInterface>(std::move(iface)) : nullptr;
}

BluetoothApiModel::BluetoothApiModel(std::shared_ptr<Bluetooth> bluetooth) : bluetooth_(std::move(bluetooth)) {}

ApiModel::Interfaces BluetoothApiModel::GetInterfaces() const {
  Interfaces interfaces;
  // Wrappers are made afresh on every call.
  for (auto const& [name, iface] : bluetooth_->GetInterfaces()) interfaces.emplace(name, Wrap(iface));
  return interfaces;
}

std::shared_ptr<ApiModel::Interface> BluetoothApiModel::FindInterface(std::string const& name) const {
  // Read from the map itself: this library needs none of the model's root
  // beyond its inline accessors (the root's sources read the daemon's
  // configuration).
  auto const& interfaces = bluetooth_->GetInterfaces();
  auto const found = interfaces.find(name);
  // An unknown name gives null, which the handshake answers with CantFindInterface.
  return found == interfaces.end() ? nullptr : Wrap(found->second);
}

std::shared_ptr<ApiModel::Interface> BluetoothApiModel::GetDefaultInterface() const {
  return Wrap(bluetooth_->GetDefaultInterface());
}

}  // namespace qorv
