#pragma once
// The GATT server family of an Active session: the client builds and serves
// its part of the interface's GATT server database (four readers, ten
// editors), sends notifications and indications, and answers the remote
// clients' reads and writes of the attributes it serves. Events: the
// database changed ("gattsDbUpdated"), a remote client reads or writes one
// of the client's attributes.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bluetooth/gatts_session.h"
#include "bluetooth/interface.h"
#include "bluetooth/user.h"
#include "qorv/link.h"
#include "wrox4/contexts.h"
#include "wrox4/utils.h"

namespace qorv {

class GattServerActions {
 public:
  using Context = std::shared_ptr<wrox4::exchange_ctx>;
  using Register = std::function<wrox4_utils::link(std::string const&, std::function<void(Context const&)>)>;
  using SendEvent = std::function<void(std::string const&, nlohmann::json const&)>;
  // Which event a remote request becomes.
  enum class GattAttType { characteristic = 0, descriptor = 1 };

  // Registers the actions and subscribes to the user's database reports and
  // its session's remote requests.
  GattServerActions(std::shared_ptr<Bluetooth::Interface::User> user, Register const& registerAction,
                    SendEvent sendEvent);
  GattServerActions(GattServerActions const&) = delete;
  GattServerActions& operator=(GattServerActions const&) = delete;

  // The reader objects of gattsServiceGet, gattsCharGet and gattsDescGet.
  nlohmann::json ServiceToJson(bt_drivers::gatt::Service const& service) const;
  nlohmann::json CharacteristicToJson(bt_drivers::gatt::Characteristic const& characteristic) const;
  nlohmann::json DescriptorToJson(bt_drivers::gatt::Descriptor const& descriptor) const;

 private:
  using Json = nlohmann::json;
  using Gatts = Bluetooth::Interface::User::Gatts;

  enum class AttributeKind { service, characteristic, descriptor };

  // The capability gate and the JSON check every action starts with.
  std::optional<Json> Begin(Context const& ctx) const;
  bool Supported() const;
  // Begin, then the request's "handle", which must name an attribute of
  // that kind; nothing once the request has been answered.
  std::optional<std::uint32_t> BeginWithHandle(Context const& ctx, AttributeKind kind) const;
  bool Known(AttributeKind kind, std::uint32_t handle) const;
  // A notification's request once read: the handle checked, then sent.
  void Notify(Context const& ctx, std::uint16_t connection, std::uint32_t handle, bool responseNeeded,
              std::vector<std::uint8_t> const& data);
  bt_drivers::gatt::Profile& Profile() const;

  void GetGattsPrimarySrvcsHandler(Context const& ctx);
  void GetGattsSrvcHandler(Context const& ctx);
  void GetGattsCharaHandler(Context const& ctx);
  void GetGattsDescHandler(Context const& ctx);
  void AddGattsSrvcHandler(Context const& ctx);
  void DelGattsSrvcHandler(Context const& ctx);
  void EnableGattsSrvcHandlerImpl(Context const& ctx, bool enable);
  void ManageGattsSrvcRefHandler(Context const& ctx, bool add);
  void AddGattsCharaHandler(Context const& ctx);
  void DelGattsCharaHandler(Context const& ctx);
  void AddGattsDescHandler(Context const& ctx);
  void DelGattsDescHandler(Context const& ctx);
  // A characteristic of a service or a descriptor of a characteristic.
  void AddChild(Context const& ctx, AttributeKind kind);
  void SendGattsCharaNotifyOnValueChangeHandler(Context const& ctx);
  void SendGattsCharaReadValueRespHandler(Context const& ctx);
  void SendGattsCharaWriteValueRespHandler(Context const& ctx);
  void SendGattsDescReadValueRespHandler(Context const& ctx);
  void SendGattsDescWriteValueRespHandler(Context const& ctx);
  void SendValueResponse(Context const& ctx, GattAttType type, bool read);

  void OnGattsDbChanged(std::set<std::uint32_t> const& handles);
  void OnGattAttValueRead(std::uint16_t connectionId, std::uint32_t handle, std::uint32_t offset, GattAttType type);
  void OnGattAttValueWrite(std::uint16_t connectionId, std::uint32_t handle, std::vector<std::uint8_t> const& data,
                           std::uint32_t offset, bool responseNeeded, GattAttType type);
  // Sends from a later turn of the loop, while this family lives.
  void PostEvent(std::string name, Json payload);

  std::shared_ptr<Bluetooth::Interface::User> user_;
  std::shared_ptr<Bluetooth::Interface> interface_;
  SendEvent sendEvent_;
  std::vector<ScopedLink> signalLinks_;
  std::vector<wrox4_utils::scoped_link> actionLinks_;
  std::shared_ptr<char> aliveToken_ = std::make_shared<char>();
};

}  // namespace qorv
