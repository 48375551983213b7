#pragma once
// The connection family of an Active session: connsGet, connOpen,
// connClose and connResvSet over the client's user of the model, and the
// events that report the interface's connections to the client (the
// listing, the state changes, MTU, PHY and parameter changes).

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bluetooth/connection.h"
#include "bluetooth/interface.h"
#include "bluetooth/user.h"
#include "qorv/link.h"
#include "wrox4/contexts.h"
#include "wrox4/utils.h"

namespace qorv {

class ConnectionActions {
 public:
  using Context = std::shared_ptr<wrox4::exchange_ctx>;
  using Register = std::function<wrox4_utils::link(std::string const&, std::function<void(Context const&)>)>;
  using SendEvent = std::function<void(std::string const&, nlohmann::json const&)>;
  using Connection = Bluetooth::Interface::Connection;

  // Registers the actions and subscribes to the interface's connections,
  // the existing ones included (without events for them).
  ConnectionActions(std::shared_ptr<Bluetooth::Interface::User> user, Register const& registerAction,
                    SendEvent sendEvent);
  ConnectionActions(ConnectionActions const&) = delete;
  ConnectionActions& operator=(ConnectionActions const&) = delete;

  // The listing document of connsGet and connsChanged.
  nlohmann::json MakeConnsJson(std::vector<Bluetooth::Interface::ConnectionInfo> const& queue) const;
  // Follows one connection's state, MTU, PHY and parameters; `created`
  // marks a connection this session opened.
  void SetConnNotifiers(std::shared_ptr<Connection const> const& connection, bool created);
  // True while this session runs a model call that may create a
  // connection: the new-connection signal is then its own answer's.
  bool& AddingConnection() { return addingConnection_; }
  // Receives the peer's notifications and indications on the connections
  // this session created, when the interface has a GATT client.
  using GattcNotifyHandler =
      std::function<void(std::uint16_t connection, std::uint32_t handle, std::vector<std::uint8_t> const& data,
                          bool indication)>;
  void SetGattcNotifyHandler(GattcNotifyHandler handler) { gattcNotify_ = std::move(handler); }

 private:
  bool SupportsConnections() const;
  void OnConnsGet(Context const& ctx);
  void OnConnOpen(Context const& ctx);
  void OnConnClose(Context const& ctx);
  void OnConnResvSet(Context const& ctx);
  void OnNewConnection(std::shared_ptr<Connection const> const& connection);
  void SendConnStateEvent(Connection const& connection, Connection::State state);

  std::shared_ptr<Bluetooth::Interface::User> user_;
  std::shared_ptr<Bluetooth::Interface> interface_;
  SendEvent sendEvent_;
  GattcNotifyHandler gattcNotify_;
  bool addingConnection_ = false;
  // One group of subscriptions per followed connection; erasing a group
  // unlinks them all.
  std::list<std::vector<ScopedLink>> notifierLinks_;
  ScopedLink queueLink_;
  ScopedLink newConnectionLink_;
  std::vector<wrox4_utils::scoped_link> actionLinks_;
  std::shared_ptr<char> aliveToken_ = std::make_shared<char>();
};

// A queue listing: {countKey: the interface's slots of that kind, listKey:
// {"<id>": {"piq": position in queue}}}.
template <typename Info>
nlohmann::json QueueListingJson(std::vector<Info> const& queue, char const* countKey, std::uint16_t slots,
                                char const* listKey) {
  nlohmann::json listed = nlohmann::json::object();
  for (auto const& info : queue) listed[std::to_string(info.resource->GetId())] = {{"piq", info.position}};
  return {{countKey, slots}, {listKey, std::move(listed)}};
}

// The PHY of a request that names none: 1M when allowed, else the first of
// coded, 1M, 2M that is.
bt_drivers::DeviceTypes::Phy DefaultPhy(std::set<bt_drivers::DeviceTypes::Phy> const& allowed);

// The user's reservation of a request's reservation id: 14 for an anonymous
// client or an unknown id, 15 for another type than `type` (recorded in
// `record`).
std::shared_ptr<Bluetooth::Interface::Reservation> FindReservation(
    Bluetooth::Interface::User const& user, std::uint16_t id, Bluetooth::Interface::Resource::Type type,
    class ErrorRecord& record);

// The connection of a connection-handle request that the user owns; 3 for
// another user's, 18 for an unknown one (recorded in `record`).
std::shared_ptr<Bluetooth::Interface::Connection> FindOwnConnection(Bluetooth::Interface::User const& user,
                                                                    std::uint16_t id, class ErrorRecord& record);

}  // namespace qorv
