/*
 * Provides a controller model for server tests: FakeModel keeps FakeInterfaces by name and tracks
 * one default. Each interface shares a multiset of client identifiers with the users it creates. A
 * user inserts its identifier when constructed and erases that one entry when destroyed, so
 * GetUserCount follows the live users. A named identifier may be held by only one live user at a
 * time, while anonymous (empty) identifiers may repeat. MakeTwoInterfaceModel assembles the usual
 * two-interface model.
 */
#pragma once
// A stand-in of the controller model for the server's tests: interfaces
// with fixed descriptions, and users that hold their client identifier on
// their interface while they live.

#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>

#include "api/api_model.h"

namespace qorv::testing {

class FakeInterface : public ApiModel::Interface, public std::enable_shared_from_this<FakeInterface> {
 public:
  using Address = bt_drivers::DeviceTypes::Address;
  using Capabilities = bt_drivers::DeviceTypes::Capabilities;

  FakeInterface(std::string name, std::string vendor, std::string part, Capabilities caps, Address address)
      : name_(std::move(name)),
        vendor_(std::move(vendor)),
        part_(std::move(part)),
        caps_(std::move(caps)),
        address_(address),
        users_(std::make_shared<std::multiset<std::string>>()) {}

  std::string GetName() const override { return name_; }
  std::string GetVendor() const override { return vendor_; }
  std::string GetPart() const override { return part_; }
  Capabilities GetCapabilities() const override { return caps_; }
  Address GetAddress() const override { return address_; }

  std::shared_ptr<ApiModel::User> CreateUser(std::string const& clientId) override {
    // An empty identifier is anonymous and never refused; a second live user with the same named
    // identifier throws.
    if (!clientId.empty() && users_->count(clientId) > 0) {
      throw std::runtime_error("BT iface [" + name_ + "]: User [" + clientId + "] exists already");
    }
    return std::make_shared<User>(users_, clientId);
  }

  // Users alive now, anonymous ones included.
  std::size_t GetUserCount() const { return users_->size(); }

 private:
  class User : public ApiModel::User {
   public:
    User(std::shared_ptr<std::multiset<std::string>> users, std::string clientId)
        : users_(std::move(users)), position_(users_->insert(std::move(clientId))) {}
    // Erasing by iterator removes just this user's entry, even among several equal anonymous ones.
    ~User() override { users_->erase(position_); }

   private:
    std::shared_ptr<std::multiset<std::string>> users_;
    std::multiset<std::string>::iterator position_;
  };

  std::string name_, vendor_, part_;
  Capabilities caps_;
  Address address_;
  std::shared_ptr<std::multiset<std::string>> users_;
};

class FakeModel : public ApiModel {
 public:
  void Add(std::shared_ptr<FakeInterface> iface, bool isDefault = false) {
    // The first interface added becomes the default unless a later one passes isDefault; hci0 with
    // true, then hci1 with false, keeps hci0.
    if (isDefault || !default_) default_ = iface;
    // A repeated name replaces the listed entry, but default_ can still point to the replaced one.
    interfaces_[iface->GetName()] = std::move(iface);
  }

  Interfaces GetInterfaces() const override { return interfaces_; }
  std::shared_ptr<Interface> FindInterface(std::string const& name) const override {
    auto const found = interfaces_.find(name);
    return found == interfaces_.end() ? nullptr : found->second;
  }
  std::shared_ptr<Interface> GetDefaultInterface() const override { return default_; }

 private:
  Interfaces interfaces_;
  std::shared_ptr<Interface> default_;
};

// "hci0" (the default: a random address, every capability) and "hci1" (no
// address read yet, connections only).
inline std::shared_ptr<FakeModel> MakeTwoInterfaceModel() {
  using Types = bt_drivers::DeviceTypes;
  Types::Capabilities caps;
  caps.adv = caps.scan = caps.conn = caps.gattSrv = caps.gattCli = true;
  caps.connAdv = caps.scnAdv = caps.passiveScan = true;
  caps.centRoleConnPhyChange = caps.periRoleConnPhyChange = true;
  caps.maxTxPower = 20;
  caps.maxMtuSize = 247;
  caps.advPhys = {Types::Phy::Le1M};
  caps.scanPhys = {Types::Phy::Le1M, Types::Phy::Coded};
  caps.connPhys = {Types::Phy::Le2M, Types::Phy::Le1M};
  caps.addrTypes = {Types::AddrType::Random, Types::AddrType::Public};
  auto model = std::make_shared<FakeModel>();
  model->Add(std::make_shared<FakeInterface>("hci0", "Acme", "BL-1", caps,
                                             Types::Address(Types::AddrType::Random, MacAddress("c0ffee000001"))),
             true);
  Types::Capabilities connOnly;
  connOnly.conn = true;
  connOnly.connPhys = {Types::Phy::Le1M};
  // The default-constructed address stands for "no address read yet"; only connections on 1M are
  // offered.
  model->Add(std::make_shared<FakeInterface>("hci1", "Acme", "BL-2", connOnly, Types::Address()));
  return model;
}

}  // namespace qorv::testing
