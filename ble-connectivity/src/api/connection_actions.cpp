/*
 * Serves a client session's connection requests and reports the interface's connections back to it
 * as events. The constructor registers four actions and subscribes to the interface's queue-change
 * and new-connection signals, then follows each existing connection without announcing it.
 * connClose and connResvSet act only on the user's own connections. Each followed connection gets
 * a group of scoped subscriptions in notifierLinks_, and the group erases itself when the
 * connection reports closed. addingConnection_ is raised around the user's Connect call, so
 * OnNewConnection skips the connection being opened and OnConnOpen subscribes to it itself, with
 * `created` set.
 */
#include "api/connection_actions.h"

#include <chrono>
#include <string>

#include <asio/post.hpp>

#include "api/api_error.h"
#include "api/request_params.h"
#include "api/respond.h"
#include "api/value_encodings.h"
#include "bluetooth/reservations.h"
#include "qorv/scoped_value_setter.h"
#include "qorv/tie.h"

namespace qorv {

namespace {

using Json = nlohmann::json;
using Interface = Bluetooth::Interface;

// Every successful connOpen promises the same.
constexpr int kGuaranteedTime = 30;

// Used as the error text whenever the user has no reservation set, both in reservation lookup and
// in connResvSet.
constexpr char const* kAnonymousReservation = "Anonymous client can't have reserved resource";

// Converts the API error enumerator to the integer that RespondError takes.
int Code(ApiWrox4IfError error) { return static_cast<int>(error); }

}  // namespace

// Examples: {Coded, Le2M} gives Coded, and {Le2M} gives Le2M. An empty set falls through the loop
// to Le1M even though it is not listed.
Phy DefaultPhy(std::set<Phy> const& allowed) {
  if (allowed.count(Phy::Le1M) > 0) return Phy::Le1M;
  for (Phy phy : {Phy::Coded, Phy::Le1M, Phy::Le2M}) {
    if (allowed.count(phy) > 0) return phy;
  }
  return Phy::Le1M;
}

// The user's reservation of a request's reservation id: 14 for an anonymous
// client or an unknown id, 15 for another type than `type`.
std::shared_ptr<Interface::Reservation> FindReservation(Interface::User const& user, std::uint16_t id,
                                                       Interface::Resource::Type type, ErrorRecord& record) {
  // A null reservation set marks a user that cannot hold reservations. It gets the same code as an
  // unknown id, plus the anonymous-client text.
  auto const* reservations = user.GetReservations();
  if (reservations == nullptr) {
    record.Set(ApiWrox4IfError::UnknownReservationResourceId, kAnonymousReservation);
    return nullptr;
  }
  auto reservation = reservations->Find(id);
  if (!reservation) {
    record.Set(ApiWrox4IfError::UnknownReservationResourceId);
    return nullptr;
  }
  // An id that exists but names a reservation of another resource type is refused, not used.
  if (reservation->GetType() != type) {
    record.Set(ApiWrox4IfError::UnexpectedResourceType);
    return nullptr;
  }
  return reservation;
}

// Searches the user's own connections first. Only on a miss does it ask the interface, to tell an
// id owned by someone else from one that nobody has. The result is null exactly when `record` was
// set here.
std::shared_ptr<Interface::Connection> FindOwnConnection(Interface::User const& user, std::uint16_t id,
                                                         ErrorRecord& record) {
  if (auto own = user.FindConnection(id)) return own;
  if (user.GetInterface()->FindConnection(id)) {
    record.Set(ApiWrox4IfError::UnavailableAction, "Only owner of connection is permitted to perform this operation");
  } else {
    record.Set(ApiWrox4IfError::UnknownConnectionHandle);
  }
  return nullptr;
}

ConnectionActions::ConnectionActions(std::shared_ptr<Interface::User> user, Register const& registerAction,
                                     SendEvent sendEvent)
    : user_(std::move(user)), interface_(user_->GetInterface()), sendEvent_(std::move(sendEvent)) {
  // Each registration returns a link that is kept in actionLinks_, so the handlers that capture
  // `this` live only as long as this object holds the links.
  actionLinks_.emplace_back(registerAction("connsGet", [this](Context const& ctx) { OnConnsGet(ctx); }));
  actionLinks_.emplace_back(registerAction("connOpen", [this](Context const& ctx) { OnConnOpen(ctx); }));
  actionLinks_.emplace_back(registerAction("connClose", [this](Context const& ctx) { OnConnClose(ctx); }));
  actionLinks_.emplace_back(registerAction("connResvSet", [this](Context const& ctx) { OnConnResvSet(ctx); }));

  // The listing goes out from the loop, after the change that caused it
  // has finished; a session gone by then sends nothing.
  queueLink_ = interface_->NotifyOnConnectionQueueChanged(
      [this](std::vector<Interface::ConnectionInfo> const& queue) {
        // The document is built when the signal fires and is captured by value, so the event
        // reports the queue as it was then, not as it is when the loop runs the handler.
        asio::post(interface_->GetIoContext(),
                   TieHandler([this, document = MakeConnsJson(queue)] { sendEvent_("connsChanged", document); },
                              aliveToken_));
      });
  // Connections that this session did not open itself, such as incoming ones or another user's,
  // are announced and followed from here.
  newConnectionLink_ = interface_->NotifyOnNewConnection(
      [this](std::shared_ptr<Connection const> const& connection) { OnNewConnection(connection); });
  // `created` is false: existing connections get no GATT client forwarding, and no state event is
  // sent for them.
  for (auto const& [id, connection] : interface_->GetConnections()) SetConnNotifiers(connection, false);
}

// Connecting needs the conn capability and at least one PHY to connect on. connsGet, connOpen and
// connClose answer UnsupportedAction otherwise.
bool ConnectionActions::SupportsConnections() const {
  auto const& caps = interface_->GetCapabilities();
  return caps.conn && !caps.connPhys.empty();
}

// The slot count is the interface's number of connection resources, whatever the queue's length.
Json ConnectionActions::MakeConnsJson(std::vector<Interface::ConnectionInfo> const& queue) const {
  return QueueListingJson(queue, "maxConnections",
                          interface_->GetResourceCount(Interface::Resource::Type::connection), "connections");
}

// The payload is read only so that a request that is not JSON gets refused; its content is not
// used.
void ConnectionActions::OnConnsGet(Context const& ctx) {
  if (!SupportsConnections()) return RespondError(ctx, Code(ApiWrox4IfError::UnsupportedAction));
  if (!ReadJsonPayloadOrRefuse(ctx)) return;
  RespondPayload(ctx, MakeConnsJson(interface_->GetConnectionQueue()));
}

void ConnectionActions::OnConnOpen(Context const& ctx) {
  if (!SupportsConnections()) return RespondError(ctx, Code(ApiWrox4IfError::UnsupportedAction));
  std::optional<Json> const payload = ReadJsonPayloadOrRefuse(ctx);
  if (!payload) return;
  auto const& allowed = interface_->GetCapabilities().connPhys;
  ErrorRecord record;
  // All readers record into one ErrorRecord, so every key is parsed before the single answer. Only
  // "addr" is passed as required, and priority and priorityTimeout default to 0.
  std::optional<Phy> const phy = ReadPhy(*payload, "connPhy", allowed, false, record);
  BtAddress const address = ReadBtAddress(*payload, "addr", true, record);
  std::optional<std::uint16_t> const resvId = ReadResvId(*payload, "resvId", false, record);
  std::uint16_t const priority = ReadU16(*payload, "priority", record, 0);
  std::int64_t const timeout = ReadI64(*payload, "priorityTimeout", record, 0);
  if (record) return RespondError(ctx, record);
  std::shared_ptr<Interface::Reservation> reservation;
  if (resvId) {
    // The reservation id is looked up only once the whole payload has parsed. A failed lookup
    // answers with the code that FindReservation recorded.
    reservation = FindReservation(*user_, *resvId, Interface::Resource::Type::connection, record);
    if (record) return RespondError(ctx, record);
  }

  std::error_code ec;
  std::shared_ptr<Connection> connection;
  {
    // The inner block limits the flag to the Connect call, so new-connection signals raised inside
    // it are left to this handler.
    ScopedValueSetter<bool> adding(addingConnection_, true);
    // A request without connPhy connects on DefaultPhy of the allowed set, for example Le1M
    // whenever it is allowed.
    connection = user_->Connect(address, phy.value_or(DefaultPhy(allowed)), reservation, priority,
                                PriorityTimeoutFromSeconds(timeout), ec);
  }
  // Either a null connection or a set error code refuses the request, with the API code mapped
  // from ec.
  if (!connection || ec) return RespondError(ctx, ToApiErrorCode(ec));
  // `created` is true because OnNewConnection skipped this connection. This session follows it,
  // including GATT client notifications when a handler is set.
  SetConnNotifiers(connection, true);
  // guaranteedTime is always the fixed constant. status is the connection's state right after
  // Connect returned.
  RespondPayload(ctx, {{"connHandle", connection->GetId()},
                       {"guaranteedTime", kGuaranteedTime},
                       {"status", ConnectionStateText(static_cast<int>(connection->GetState()))}});
}

void ConnectionActions::OnConnClose(Context const& ctx) {
  if (!SupportsConnections()) return RespondError(ctx, Code(ApiWrox4IfError::UnsupportedAction));
  std::optional<Json> const payload = ReadJsonPayloadOrRefuse(ctx);
  if (!payload) return;
  ErrorRecord record;
  std::optional<std::uint16_t> const id = ReadConnHandle(*payload, "connHandle", record);
  // The lookup runs only when the handle parsed. Otherwise `record` holds the parse error and is
  // answered on the next line, so `connection` is non-null after that check.
  auto const connection = id && !record ? FindOwnConnection(*user_, *id, record) : nullptr;
  if (record) return RespondError(ctx, record);
  connection->Close(Connection::CloseReason::userRequested);
  // The answer is an empty object as soon as Close returns.
  RespondPayload(ctx, Json::object());
}

void ConnectionActions::OnConnResvSet(Context const& ctx) {
  if (!interface_->GetCapabilities().conn) return RespondError(ctx, Code(ApiWrox4IfError::UnsupportedAction));
  std::optional<Json> const payload = ReadJsonPayloadOrRefuse(ctx);
  if (!payload) return;
  ErrorRecord record;
  std::optional<std::uint16_t> const id = ReadConnHandle(*payload, "connHandle", record);
  auto const connection = id && !record ? FindOwnConnection(*user_, *id, record) : nullptr;
  // resvId is optional: leaving it out means releasing the connection's reservation.
  std::optional<std::uint16_t> const resvId = ReadResvId(*payload, "resvId", false, record);
  if (record) return RespondError(ctx, record);
  auto const state = connection->GetState();
  // An incoming connection that is still pending or opening cannot gain or lose a reservation.
  // Example: a request without resvId for an incoming pending connection that holds one is refused
  // with AsymmetricReservation.
  if (connection->GetDirection() == Connection::Direction::incoming &&
      (state == Connection::State::pending || state == Connection::State::opening) &&
      resvId.has_value() != connection->HasReservation()) {
    return RespondError(ctx, Code(ApiWrox4IfError::AsymmetricReservation));
  }
  // An anonymous user is refused before either branch, so even a release needs the user to have a
  // reservation set.
  if (user_->GetReservations() == nullptr) {
    return RespondError(ctx, Code(ApiWrox4IfError::UnknownReservationResourceId), kAnonymousReservation);
  }
  // Without resvId, whatever reservation the connection holds is released and {} is answered.
  if (!resvId) {
    connection->ReleaseReservation();
    return RespondPayload(ctx, Json::object());
  }
  auto const reservation = FindReservation(*user_, *resvId, Interface::Resource::Type::connection, record);
  if (record) return RespondError(ctx, record);
  std::error_code ec;
  // The connection gets a weak pointer, so holding it does not keep the reservation alive.
  connection->SetReservation(std::weak_ptr<Interface::Reservation>(reservation), ec);
  if (ec) return RespondError(ctx, ToApiErrorCode(ec));
  RespondPayload(ctx, Json::object());
}

void ConnectionActions::OnNewConnection(std::shared_ptr<Connection const> const& connection) {
  // Skipped while this session's own Connect runs, and for null or already closed connections.
  // Otherwise the client hears the current state once and then each change.
  if (addingConnection_ || !connection || connection->GetState() == Connection::State::closed) return;
  SendConnStateEvent(*connection, connection->GetState());
  SetConnNotifiers(connection, false);
}

void ConnectionActions::SetConnNotifiers(std::shared_ptr<Connection const> const& connection, bool created) {
  if (!connection || connection->GetState() == Connection::State::closed) return;
  // Appends an empty group. std::list iterators stay valid while other groups are erased, which
  // lets the state callback erase its own group later.
  auto group = notifierLinks_.emplace(notifierLinks_.end());
  std::uint16_t const id = connection->GetId();
  // Casting away const only to subscribe: the signals are the connection's
  // public notifications.
  auto& model = const_cast<Connection&>(*connection);
  group->emplace_back(model.NotifyOnStateChange(
      [this, group, weak = std::weak_ptr<Connection const>(connection)](Connection::State state) {
        if (auto const alive = weak.lock()) SendConnStateEvent(*alive, state);
        // Closing ends every subscription of this group, including the MTU, PHY, parameter and
        // GATT ones.
        if (state == Connection::State::closed) notifierLinks_.erase(group);
      }));
  auto const device = connection->GetDeviceConnection();
  // Without a device link, only the state subscription is added for this connection.
  if (!device) return;
  // These callbacks capture the numeric id, not the connection, so their events carry the handle
  // without touching the connection object.
  group->emplace_back(device->OnMtuChanged([this, id](std::uint16_t mtu) {
    sendEvent_("connMtu", {{"connHandle", id}, {"connMtu", mtu}});
  }));
  group->emplace_back(device->OnPhyChanged([this, id](Phy phy) {
    sendEvent_("connPhy", {{"connHandle", id}, {"connPhy", bt_drivers::ToString(phy)}});
  }));
  group->emplace_back(device->OnParamsChanged([this, id](std::uint16_t intervalMin, std::uint16_t intervalMax,
                                                         std::uint16_t latency, std::uint16_t timeout) {
    sendEvent_("connParams",
               {{"connHandle", id}, {"connParams", ConnParamsToJson(intervalMin, intervalMax, latency, timeout)}});
  }));
  // GATT client notifications are forwarded only for connections this session opened, only when a
  // handler was set beforehand, and only when the interface has a GATT client.
  if (created && gattcNotify_ && interface_->GetCapabilities().gattCli) {
    group->emplace_back(device->GetGattc().OnCharacteristicValueNotify(
        [this, id](std::uint32_t handle, std::vector<std::uint8_t> const& data, bool indication) {
          gattcNotify_(id, handle, data, indication);
        }));
  }
}

void ConnectionActions::SendConnStateEvent(Connection const& connection, Connection::State state) {
  // Indexed by the state's integer value, so this order must follow the State enumeration. A value
  // past the end sends nothing.
  static char const* const kEvents[] = {"connClosed", "connOpened", "connClosing", "connOpening", "connPending"};
  auto const index = static_cast<std::size_t>(state);
  if (index >= std::size(kEvents)) return;
  Json event = {{"connHandle", connection.GetId()},
                {"connDirection", ConnectionDirectionText(static_cast<int>(connection.GetDirection()))}};
  // "addr" appears only when the connection's address is set.
  if (connection.GetAddress().IsSet()) event["addr"] = AddressToJson(connection.GetAddress());
  if (state == Connection::State::opened) {
    auto const device = connection.GetDeviceConnection();
    // An opened connection without a device link reports MTU 0.
    event["connMtu"] = device ? device->GetMtu() : 0;
    event["connPhy"] = bt_drivers::ToString(connection.GetPhy());
  }
  if (state == Connection::State::closed) {
    // Only a closed state carries the close reason.
    event["reason"] = ConnCloseReasonText(static_cast<int>(connection.GetCloseReason()));
  }
  sendEvent_(kEvents[index], event);
}

}  // namespace qorv
