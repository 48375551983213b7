#pragma once
// The GATT client family of an Active session: over a connection it owns,
// a client has the peer's database discovered, reads the discovered
// services, characteristics and descriptors, reads and writes values,
// confirms indications, and gets the peer's notifications and indications
// as "gattsCharValueNotify" on the connections it opened.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bluetooth/connection.h"
#include "bluetooth/interface.h"
#include "bluetooth/user.h"
#include "wrox4/contexts.h"
#include "wrox4/utils.h"

namespace qorv {

class ConnectionActions;
class ErrorRecord;

class GattcActions {
 public:
  using Context = std::shared_ptr<wrox4::exchange_ctx>;
  using Register = std::function<wrox4_utils::link(std::string const&, std::function<void(Context const&)>)>;
  using SendEvent = std::function<void(std::string const&, nlohmann::json const&)>;
  using Bytes = std::vector<std::uint8_t>;

  // Registers the actions; the notifications of the connections that
  // `connections` follows as this session's own reach SendEvent.
  GattcActions(std::shared_ptr<Bluetooth::Interface::User> user, Register const& registerAction, SendEvent sendEvent,
               ConnectionActions& connections);
  ~GattcActions();
  GattcActions(GattcActions const&) = delete;
  GattcActions& operator=(GattcActions const&) = delete;

  void SendGattcCharValueNotifyEvent(std::uint16_t connection, std::uint32_t handle, Bytes const& data,
                                     bool indication);

 private:
  struct Request;
  // The frame of every action: gate, JSON, the owned "connHandle", then
  // "handle" when `withHandle`, then `moreKeys`. Nothing when it answered.
  std::optional<Request> Frame(Context const& ctx, bool withHandle,
                               std::function<void(nlohmann::json const&, ErrorRecord&)> const& moreKeys = nullptr);
  // The "data" of a write; nothing when refused (answered).
  static std::optional<Bytes> ReadWriteData(Context const& ctx, nlohmann::json const& payload);

  void OnDbUpdate(Context const& ctx);
  void OnPrimaryServicesGet(Context const& ctx);
  void OnServiceGet(Context const& ctx);
  void OnCharGet(Context const& ctx);
  void OnDescGet(Context const& ctx);
  void OnValueRead(Context const& ctx, bool descriptor);
  void OnCharValueWrite(Context const& ctx);
  void OnDescValueWrite(Context const& ctx);
  void OnNotifyConfirm(Context const& ctx);

  std::shared_ptr<Bluetooth::Interface::User> user_;
  std::shared_ptr<Bluetooth::Interface> interface_;
  SendEvent sendEvent_;
  ConnectionActions& connections_;
  std::vector<wrox4_utils::scoped_link> actionLinks_;
};

}  // namespace qorv
