#pragma once
// The controller model as the API sessions see it: each call reads the
// model's interfaces as they are now, so interfaces the model has let go of
// are gone for new handshakes, while sessions holding one keep it alive.

#include <memory>

#include "api/api_model.h"
#include "bluetooth/interface.h"
#include "bluetooth/user.h"

namespace qorv {

class BluetoothApiModel : public ApiModel {
 public:
  // The client's user of the model, as the Active state's actions reach it.
  class ModelUser : public ApiModel::User {
   public:
    explicit ModelUser(std::shared_ptr<Bluetooth::Interface::User> user) : user_(std::move(user)) {}
    std::shared_ptr<Bluetooth::Interface::User> const& Get() const { return user_; }

   private:
    std::shared_ptr<Bluetooth::Interface::User> user_;
  };

  explicit BluetoothApiModel(std::shared_ptr<Bluetooth> bluetooth);
  // One model interface as the sessions see it; empty for an empty one.
  static std::shared_ptr<Interface> Wrap(std::shared_ptr<Bluetooth::Interface> iface);

  Interfaces GetInterfaces() const override;
  std::shared_ptr<Interface> FindInterface(std::string const& name) const override;
  std::shared_ptr<Interface> GetDefaultInterface() const override;

 private:
  std::shared_ptr<Bluetooth> bluetooth_;
};

}  // namespace qorv
