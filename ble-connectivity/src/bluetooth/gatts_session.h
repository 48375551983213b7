#pragma once
// A user's GATT server session: its part of the interface's shared GATT
// server database. Through it the user adds and removes services,
// characteristics and descriptors, includes services in others and enables
// or disables services; it decides which attributes the user may touch,
// keeps the interface's handle registry in step with the database, tells the
// other users what changed and gives everything up when the user goes. The
// same session receives the remote clients' reads and writes of the
// attributes it serves, holds at most one of them pending per connection,
// and answers them; it also sends notifications and indications.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "bluetooth/interface.h"
#include "bluetooth/user.h"
#include "bt_drivers/gatt.h"
#include "qorv/link.h"
#include "qorv/signal.h"

namespace qorv {

class Bluetooth::Interface::User::Gatts {
 public:
  using Uuid = bt_drivers::gatt::Uuid;
  using Properties = bt_drivers::gatt::Characteristic::Properties;
  using Permissions = bt_drivers::gatt::AttributePermissions;
  using AttributeType = Interface::GattsAttributeType;
  using Handles = std::set<std::uint32_t>;
  using Bytes = std::vector<std::uint8_t>;
  using HandleHandler = std::function<void(std::uint32_t, std::error_code const&)>;
  using HandlesHandler = std::function<void(Handles const&, std::error_code const&)>;
  using EnableHandler = std::function<void(bool, std::error_code const&)>;
  using ErrorHandler = std::function<void(std::error_code const&)>;
  using NotifyHandler = std::function<void(std::uint32_t, std::error_code const&)>;
  using ReadRequestHandler = std::function<void(std::uint16_t connectionId, std::uint32_t handle, std::uint32_t offset)>;
  using CharWriteRequestHandler = std::function<void(std::uint16_t connectionId, std::uint32_t handle, Bytes const&,
                                                     std::uint32_t offset, bool responseNeeded)>;
  using DescWriteRequestHandler =
      std::function<void(std::uint16_t connectionId, std::uint32_t handle, Bytes const&, std::uint32_t offset)>;

  enum class RequestType : std::uint8_t {
    characteristicRead = 0,
    descriptorRead = 1,
    characteristicWrite = 2,
    descriptorWrite = 3,
  };

  // Throws std::runtime_error "Can't find new seesion ID for GATTS" when
  // every session id is taken.
  explicit Gatts(User& owner);
  // Answers the pending remote requests (ATT errors 2 and 3), disables the
  // adopted static services and deletes the primary services it made.
  ~Gatts();
  Gatts(Gatts const&) = delete;
  Gatts& operator=(Gatts const&) = delete;

  std::uint32_t GetSessionId() const { return sessionId_; }

  // The database operations. A refused check reaches the handler from the
  // loop, after the call returned; releasing the returned link before the
  // handler ran means it is never called (the registry is still updated).
  // A secondary service (primary false) needs a parent: without one
  // std::runtime_error "Secondary service must have a parent" is thrown.
  qorv::Link AddService(Uuid const& uuid, bool enabled, bool primary, std::optional<std::uint32_t> parent,
                        HandleHandler const& handler);
  qorv::Link AddCharacteristic(Uuid const& uuid, Properties const& properties, Permissions const& permissions,
                               std::uint32_t service, HandleHandler const& handler);
  qorv::Link AddDescriptor(Uuid const& uuid, Permissions const& permissions, std::uint32_t characteristic,
                           HandleHandler const& handler);
  qorv::Link AddServiceReference(std::uint32_t handle, std::uint32_t parent, ErrorHandler const& handler);
  qorv::Link DelService(std::uint32_t handle, HandlesHandler const& handler);
  qorv::Link DelServiceReference(std::uint32_t handle, std::uint32_t parent, HandlesHandler const& handler);
  qorv::Link DelCharacteristic(std::uint32_t handle, HandlesHandler const& handler);
  qorv::Link DelDescriptor(std::uint32_t handle, HandlesHandler const& handler);
  // Enabling a disabled static service adopts the group of services
  // connected to it through inclusion; disabling an adopted one (or a failed
  // enable) gives that group back.
  qorv::Link EnableService(std::uint32_t handle, bool enable, EnableHandler const& handler);

  // BluetoothError 13 or 14 when this session may not act on the handle
  // (`manage`: delete it, add to it, include it); success otherwise.
  std::error_code CheckHandle(std::uint32_t handle, AttributeType type, bool manage) const;
  // Reports a change to every user of the interface but this one.
  void NotifyOthersOnGattsUpdated(Handles const& handles);

  // Remote requests of the attributes this session serves.
  qorv::Link NotifyOnCharacteristicValueRead(ReadRequestHandler const& handler);
  qorv::Link NotifyOnDescriptorValueRead(ReadRequestHandler const& handler);
  qorv::Link NotifyOnCharacteristicValueWrite(CharWriteRequestHandler const& handler);
  qorv::Link NotifyOnDescriptorValueWrite(DescWriteRequestHandler const& handler);

  // Called by the interface's routing. A request on a connection that
  // already has one pending here is answered with ATT error 14 (unlikely
  // error) and logged; the pending one stays and no signal fires.
  void OnCharacteristicValueReadRequest(std::uint16_t connectionId, std::uint32_t handle, std::uint32_t offset);
  void OnDescriptorValueReadRequest(std::uint16_t connectionId, std::uint32_t handle, std::uint32_t offset);
  void OnCharacteristicValueWriteRequest(std::uint16_t connectionId, std::uint32_t handle, Bytes const& data,
                                         std::uint32_t offset, bool responseNeeded);
  void OnDescriptorValueWriteRequest(std::uint16_t connectionId, std::uint32_t handle, Bytes const& data,
                                     std::uint32_t offset);

  // Answers of the pending request on a connection: BluetoothError 15
  // (unknown connection), 13/14 (the handle check), 16 (nothing of that
  // kind pending) or 17 (pending for another handle) from the loop;
  // otherwise the device connection's answer.
  qorv::Link RespondOnCharacteristicValueRead(std::uint16_t connectionId, std::uint32_t handle, Bytes const& data,
                                              std::error_code const& status, ErrorHandler const& handler);
  qorv::Link RespondOnDescriptorValueRead(std::uint16_t connectionId, std::uint32_t handle, Bytes const& data,
                                          std::error_code const& status, ErrorHandler const& handler);
  qorv::Link RespondOnCharacteristicValueWrite(std::uint16_t connectionId, std::uint32_t handle,
                                               std::error_code const& status, ErrorHandler const& handler);
  qorv::Link RespondOnDescriptorValueWrite(std::uint16_t connectionId, std::uint32_t handle,
                                           std::error_code const& status, ErrorHandler const& handler);
  // An indication (responseNeeded) or a notification of a characteristic's
  // value; no pending request is needed.
  qorv::Link SendNotifyOnCharacteristicValueChange(std::uint16_t connectionId, std::uint32_t handle,
                                                   bool responseNeeded, Bytes const& data,
                                                   NotifyHandler const& handler);
  // The connection closed: its pending request here is dropped unanswered.
  void ClearPendingRequests(std::uint16_t connectionId);
  bool HasPendingRequest(std::uint16_t connectionId) const { return pending_.count(connectionId) != 0; }

  // The services connected to `service` through inclusion (itself included,
  // the root left out).
  static std::set<bt_drivers::gatt::Service*> CollectServiceGroup(Interface& interface,
                                                                  bt_drivers::gatt::Service* service);
  // The service that is or holds the attribute; null when the database
  // knows no such attribute.
  static bt_drivers::gatt::Service* FindAttributeService(Interface& interface, std::uint32_t handle,
                                                        AttributeType type);

 private:
  struct Completion;

  Completion MakeCompletion() const;
  void AdoptStaticService(std::uint32_t handle);
  static void ReleaseStaticGroup(Interface& interface, std::uint32_t sessionId, std::uint32_t handle);
  template <typename Value, typename Handler>
  qorv::Link Refuse(Handler const& handler, Value value, std::error_code const& error);
  qorv::Link AddChild(AttributeType type, std::uint32_t parent,
                      std::function<qorv::Link(Device::Gatts&, Device::Gatts::HandleHandler const&)> call,
                      HandleHandler const& handler);
  qorv::Link Delete(AttributeType type, std::uint32_t handle, std::optional<std::uint32_t> parent,
                    std::function<qorv::Link(Device::Gatts&, Device::Gatts::RemovedHandler const&)> call,
                    HandlesHandler const& handler);

  bool AddPendingRequest(std::uint16_t connectionId, std::uint32_t handle, RequestType type);
  void RefuseSecondRequest(std::uint16_t connectionId, std::uint32_t handle, RequestType type);
  std::error_code ErasePendingRequest(std::uint16_t connectionId, std::uint32_t handle, RequestType type);
  std::shared_ptr<Interface::Connection> FindRequestConnection(std::uint16_t connectionId, std::uint32_t handle,
                                                               AttributeType type, std::error_code& ec) const;
  template <typename Call>
  qorv::Link Respond(std::uint16_t connectionId, std::uint32_t handle, RequestType type,
                     ErrorHandler const& handler, Call call);

  User& owner_;
  std::shared_ptr<Interface> interface_;
  std::uint32_t sessionId_;
  bool muted_ = false;
  qorv::ScopedLink databaseLink_;
  std::map<std::uint16_t, std::pair<std::uint32_t, RequestType>> pending_;
  qorv::Signal<void, std::uint16_t, std::uint32_t, std::uint32_t> charReadSignal_;
  qorv::Signal<void, std::uint16_t, std::uint32_t, std::uint32_t> descReadSignal_;
  qorv::Signal<void, std::uint16_t, std::uint32_t, Bytes const&, std::uint32_t, bool> charWriteSignal_;
  qorv::Signal<void, std::uint16_t, std::uint32_t, Bytes const&, std::uint32_t> descWriteSignal_;
};

}  // namespace qorv
