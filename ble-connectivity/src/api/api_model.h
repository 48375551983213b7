#pragma once
// What the API sessions need of the controller model: the interfaces a
// client may pick in the handshake, what the handshake tells about each, and
// the client's user on the picked interface. The model implements it; the
// sessions use nothing else of the model before they are Active.

#include <map>
#include <memory>
#include <string>

#include "bt_drivers/device_types.h"

namespace qorv {

class ApiModel {
 public:
  // The client's presence on one interface, from the end of the handshake
  // until the session leaves the Active state. Destroying it drops the user.
  class User {
   public:
    virtual ~User() = default;
  };

  class Interface {
   public:
    virtual ~Interface() = default;
    virtual std::string GetName() const = 0;
    virtual std::string GetVendor() const = 0;
    virtual std::string GetPart() const = 0;
    // The configured capabilities narrowed by the driver's.
    virtual bt_drivers::DeviceTypes::Capabilities GetCapabilities() const = 0;
    // The controller's own address; unset until the interface has read it.
    virtual bt_drivers::DeviceTypes::Address GetAddress() const = 0;
    // The user of a client identifier (empty: an anonymous client, of which
    // any number may exist). Throws while the interface still has a user of
    // the same non-empty identifier.
    virtual std::shared_ptr<User> CreateUser(std::string const& clientId) = 0;
  };

  using Interfaces = std::map<std::string, std::shared_ptr<Interface>>;

  virtual ~ApiModel() = default;
  // Every configured interface by name.
  virtual Interfaces GetInterfaces() const = 0;
  // Empty when there is no interface of that name.
  virtual std::shared_ptr<Interface> FindInterface(std::string const& name) const = 0;
  // The configured "default-iface".
  virtual std::shared_ptr<Interface> GetDefaultInterface() const = 0;
};

}  // namespace qorv
