#pragma once
// The connection property family of an Active session: reading and
// changing one property of one connection (PHY, parameters, peripheral
// latency, signal, direction, peer address, state, ATT MTU). Reads of the
// model answer at once; what needs the radio answers when the device layer
// completes.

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

class ConnectionPropertyActions {
 public:
  using Context = std::shared_ptr<wrox4::exchange_ctx>;
  using Register = std::function<wrox4_utils::link(std::string const&, std::function<void(Context const&)>)>;
  using Connection = Bluetooth::Interface::Connection;

  ConnectionPropertyActions(std::shared_ptr<Bluetooth::Interface::User> user, Register const& registerAction);
  ConnectionPropertyActions(ConnectionPropertyActions const&) = delete;
  ConnectionPropertyActions& operator=(ConnectionPropertyActions const&) = delete;

 private:
  std::optional<std::pair<nlohmann::json, std::shared_ptr<Connection>>> Frame(
      Context const& ctx, bool gate, bool ownerOnly,
      std::function<void(nlohmann::json const&, class ErrorRecord&)> const& moreKeys = nullptr);
  void OnConnPhySet(Context const& ctx);
  void OnConnPhyGet(Context const& ctx);
  void OnConnParamsSet(Context const& ctx);
  void OnConnParamsGet(Context const& ctx);
  void OnConnLatencySet(Context const& ctx);
  void OnConnLatencyGet(Context const& ctx);
  void OnConnSignalGet(Context const& ctx);
  void OnConnDirectionGet(Context const& ctx);
  void OnConnAddressGet(Context const& ctx);
  void OnConnStatusGet(Context const& ctx);
  void OnConnMtuGet(Context const& ctx);

  std::shared_ptr<Bluetooth::Interface::User> user_;
  std::shared_ptr<Bluetooth::Interface> interface_;
  std::vector<wrox4_utils::scoped_link> actionLinks_;
};

// The common frame of an action on one connection: capability gate (2
// unless "conn", a connection PHY and `gate`), JSON payload (4),
// "connHandle" (the user's own connection, or any when not `ownerOnly`),
// then `moreKeys` for the action's other keys; the last failure recorded is
// answered. Nothing when it answered already.
std::optional<std::pair<nlohmann::json, std::shared_ptr<Bluetooth::Interface::Connection>>> ConnectionRequestFrame(
    std::shared_ptr<wrox4::exchange_ctx> const& ctx, Bluetooth::Interface::User const& user, bool gate,
    bool ownerOnly, std::function<void(nlohmann::json const&, class ErrorRecord&)> const& moreKeys = nullptr);

// The connection's radio link; a request that came before the link exists
// finds the connection in the wrong state (43, answered).
std::shared_ptr<Bluetooth::Interface::Device::Connection> DeviceLinkOrRefuse(
    std::shared_ptr<wrox4::exchange_ctx> const& ctx, Bluetooth::Interface::Connection const& connection);

}  // namespace qorv
