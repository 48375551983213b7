/*
 * Answers requests that read or change one property of one connection. The constructor registers
 * eleven actions through a helper that binds member-function pointers. Each handler first runs the
 * shared frame, which checks capabilities, the JSON payload and the connection handle. It then
 * either answers from the connection model at once, or asks the connection's device link and
 * answers in the completion callback, which holds the context. Setters require the caller to own
 * the connection; reads accept any connection of the interface.
 */
#include "api/connection_property_actions.h"

#include <string>

#include "api/api_error.h"
#include "api/connection_actions.h"
#include "api/request_params.h"
#include "api/respond.h"
#include "api/value_encodings.h"

namespace qorv {

namespace {

using Interface = Bluetooth::Interface;
using DeviceConnection = Interface::Device::Connection;
using Context = ConnectionPropertyActions::Context;

// Refusal text for latency requests on a connection that is not incoming.
constexpr char const* kPeripheralOnly = "Only BLE Peripheral device can control latency";

// Converts the API error enumerator to the integer that RespondError takes.
int Code(ApiWrox4IfError error) { return static_cast<int>(error); }

}  // namespace

ConnectionPropertyActions::ConnectionPropertyActions(std::shared_ptr<Interface::User> user,
                                                     Register const& registerAction)
    : user_(std::move(user)), interface_(user_->GetInterface()) {
  // The registered lambda captures `this` and the member pointer by value, so each action calls
  // its handler on this object. The returned links are kept in actionLinks_.
  auto add = [&](char const* action, void (ConnectionPropertyActions::*handler)(Context const&)) {
    actionLinks_.emplace_back(registerAction(action, [this, handler](Context const& ctx) { (this->*handler)(ctx); }));
  };
  add("connPhySet", &ConnectionPropertyActions::OnConnPhySet);
  add("connPhyGet", &ConnectionPropertyActions::OnConnPhyGet);
  add("connParamsSet", &ConnectionPropertyActions::OnConnParamsSet);
  add("connParamsGet", &ConnectionPropertyActions::OnConnParamsGet);
  add("connLatencySet", &ConnectionPropertyActions::OnConnLatencySet);
  add("connLatencyGet", &ConnectionPropertyActions::OnConnLatencyGet);
  add("connSignalGet", &ConnectionPropertyActions::OnConnSignalGet);
  add("connDirectionGet", &ConnectionPropertyActions::OnConnDirectionGet);
  add("connAddressGet", &ConnectionPropertyActions::OnConnAddressGet);
  add("connStatusGet", &ConnectionPropertyActions::OnConnStatusGet);
  add("connMtuGet", &ConnectionPropertyActions::OnConnMtuGet);
}

std::optional<std::pair<Json, std::shared_ptr<Interface::Connection>>> ConnectionRequestFrame(
    Context const& ctx, Interface::User const& user, bool gate, bool ownerOnly,
    std::function<void(Json const&, ErrorRecord&)> const& moreKeys) {
  auto const iface = user.GetInterface();
  auto const& caps = iface->GetCapabilities();
  // `gate` shares this refusal, so an action whose own capability is missing is answered like a
  // lack of connection support.
  if (!caps.conn || caps.connPhys.empty() || !gate) {
    RespondError(ctx, Code(ApiWrox4IfError::UnsupportedAction));
    return std::nullopt;
  }
  std::optional<Json> payload = ReadJsonPayloadOrRefuse(ctx);
  if (!payload) return std::nullopt;
  ErrorRecord record;
  std::optional<std::uint16_t> const id = ReadConnHandle(*payload, "connHandle", record);
  std::shared_ptr<Interface::Connection> connection;
  if (id && !record) {
    // The owner lookup records its own error. The interface lookup does not, so a miss there is
    // recorded on the next line.
    connection = ownerOnly ? FindOwnConnection(user, *id, record) : iface->FindConnection(*id);
    if (!connection && !record) record.Set(ApiWrox4IfError::UnknownConnectionHandle);
  }
  // moreKeys runs even when the handle failed, so the errors of all keys go into one record before
  // the single answer.
  if (moreKeys) moreKeys(*payload, record);
  if (record) {
    RespondError(ctx, record);
    return std::nullopt;
  }
  // On success the connection is non-null and the payload is moved out to the caller.
  return std::make_pair(std::move(*payload), std::move(connection));
}

std::shared_ptr<DeviceConnection> DeviceLinkOrRefuse(Context const& ctx, Interface::Connection const& connection) {
  auto link = connection.GetDeviceConnection();
  // When the result is null the refusal is already sent, and the caller only has to test the
  // pointer.
  if (!link) RespondError(ctx, Code(ApiWrox4IfError::BadConnState));
  return link;
}

std::optional<std::pair<Json, std::shared_ptr<Interface::Connection>>> ConnectionPropertyActions::Frame(
    Context const& ctx, bool gate, bool ownerOnly, std::function<void(Json const&, ErrorRecord&)> const& moreKeys) {
  // Passes this session's user, so ownership is judged against it.
  return ConnectionRequestFrame(ctx, *user_, gate, ownerOnly, moreKeys);
}

void ConnectionPropertyActions::OnConnPhySet(Context const& ctx) {
  auto const& caps = interface_->GetCapabilities();
  std::optional<Phy> phy;
  // The gate accepts either role's capability. The role that matches this connection is checked
  // after the frame, because the direction is known only once the connection is found.
  auto const frame = Frame(ctx, caps.periRoleConnPhyChange || caps.centRoleConnPhyChange, true,
                           [&](Json const& payload, ErrorRecord& record) {
                             // connPhy is required and must be one of the connection PHYs, so
                             // `phy` has a value whenever the frame succeeds.
                             phy = ReadPhy(payload, "connPhy", caps.connPhys, true, record);
                           });
  if (!frame) return;
  auto const& connection = frame->second;
  // An incoming connection puts this side in the peripheral role, so the peripheral capability
  // applies; an outgoing one uses the central capability.
  bool const incoming = connection->GetDirection() == Connection::Direction::incoming;
  if (!(incoming ? caps.periRoleConnPhyChange : caps.centRoleConnPhyChange)) {
    return RespondError(ctx, Code(ApiWrox4IfError::UnsupportedAction));
  }
  // The request is answered with {} or the error once the device link completes the change.
  if (auto const link = DeviceLinkOrRefuse(ctx, *connection)) link->SetPhy(*phy, AnswerEmpty(ctx));
}

void ConnectionPropertyActions::OnConnPhyGet(Context const& ctx) {
  auto const frame = Frame(ctx, true, false);
  if (!frame) return;
  if (auto const link = DeviceLinkOrRefuse(ctx, *frame->second)) {
    // ctx is copied into the callback, which keeps the exchange alive until the device link
    // answers.
    link->GetPhy([ctx](Phy phy, std::error_code const& ec) {
      if (ec) return RespondDriverError(ctx, ec);
      RespondPayload(ctx, {{"connPhy", bt_drivers::ToString(phy)}});
    });
  }
}

void ConnectionPropertyActions::OnConnParamsSet(Context const& ctx) {
  auto const& caps = interface_->GetCapabilities();
  auto const frame = Frame(ctx, caps.periRoleConnParmsChange || caps.centRoleConnParmsChange, true);
  if (!frame) return;
  auto const& [payload, connection] = *frame;
  bool const incoming = connection->GetDirection() == Connection::Direction::incoming;
  if (!(incoming ? caps.periRoleConnParmsChange : caps.centRoleConnParmsChange)) {
    return RespondError(ctx, Code(ApiWrox4IfError::UnsupportedAction));
  }
  // The parameters must come as a "connParams" object; without it the request is refused as an
  // invalid payload.
  Json const* params = FindPresent(payload, "connParams");
  if (params == nullptr) return RespondError(ctx, Code(ApiWrox4IfError::InvalidPayload), "Missing connection params");
  ErrorRecord record;
  // Accepted ranges: intervals 6 to 3200, latency 0 to 499, timeout 10 to 3200. Out-of-range
  // values are recorded and answered together.
  std::uint16_t const intervalMin = ReadConnParam(*params, "intervalMin", 6, 3200, record);
  std::uint16_t const intervalMax = ReadConnParam(*params, "intervalMax", 6, 3200, record);
  std::uint16_t const latency = ReadConnParam(*params, "latency", 0, 499, record);
  std::uint16_t const timeout = ReadConnParam(*params, "timeout", 10, 3200, record);
  if (record) return RespondError(ctx, record);
  // Equal minimum and maximum intervals are accepted.
  if (intervalMin > intervalMax) {
    return RespondError(ctx, Code(ApiWrox4IfError::InvalidConnectionParameter),
                        "Connection parameter intervalMin cannot be greater than intervalMax");
  }
  // The supervision timeout must outlast twice the longest interval that the
  // latency allows (milliseconds on both sides).
  if (intervalMax * (1.0 + latency) * 1.25 * 2.0 >= timeout * 10.0) {
    // Example: intervalMax 80, latency 4, timeout 100 gives 80*5*1.25*2 = 1000 against 100*10 =
    // 1000, which is refused because equality fails. Timeout 101 gives 1010 and is accepted.
    return RespondError(ctx, Code(ApiWrox4IfError::InvalidConnectionParameter),
                        "Values of connection parameters are incompatible");
  }
  if (auto const link = DeviceLinkOrRefuse(ctx, *connection)) {
    // Answers {} or the error once the device link has applied the parameters.
    link->SetParams(intervalMin, intervalMax, latency, timeout, AnswerEmpty(ctx));
  }
}

void ConnectionPropertyActions::OnConnParamsGet(Context const& ctx) {
  auto const frame = Frame(ctx, true, false);
  if (!frame) return;
  if (auto const link = DeviceLinkOrRefuse(ctx, *frame->second)) {
    // Parameters are read from the link, not the model, and come back as the same JSON shape that
    // connParams events use.
    link->GetParams([ctx](std::uint16_t intervalMin, std::uint16_t intervalMax, std::uint16_t latency,
                          std::uint16_t timeout, std::error_code const& ec) {
      if (ec) return RespondDriverError(ctx, ec);
      RespondPayload(ctx, {{"connParams", ConnParamsToJson(intervalMin, intervalMax, latency, timeout)}});
    });
  }
}

void ConnectionPropertyActions::OnConnLatencySet(Context const& ctx) {
  // The set requires ownership; the matching get below accepts any connection with the same
  // capability.
  auto const frame = Frame(ctx, interface_->GetCapabilities().connLatencyChange, true);
  if (!frame) return;
  auto const& [payload, connection] = *frame;
  if (connection->GetDirection() != Connection::Direction::incoming) {
    return RespondError(ctx, Code(ApiWrox4IfError::UnsupportedAction), kPeripheralOnly);
  }
  ErrorRecord record;
  // enableLatency is read only after the direction check, so an outgoing connection is refused
  // before its payload is examined.
  bool const enable = ReadBool(payload, "enableLatency", record);
  if (record) return RespondError(ctx, record);
  if (auto const link = DeviceLinkOrRefuse(ctx, *connection)) link->SetLatency(enable, AnswerEmpty(ctx));
}

void ConnectionPropertyActions::OnConnLatencyGet(Context const& ctx) {
  // The read is gated on the same latency capability as the set.
  auto const frame = Frame(ctx, interface_->GetCapabilities().connLatencyChange, false);
  if (!frame) return;
  auto const& connection = frame->second;
  if (connection->GetDirection() != Connection::Direction::incoming) {
    return RespondError(ctx, Code(ApiWrox4IfError::UnsupportedAction), kPeripheralOnly);
  }
  if (auto const link = DeviceLinkOrRefuse(ctx, *connection)) {
    link->GetLatency([ctx](bool enabled, std::error_code const& ec) {
      if (ec) return RespondDriverError(ctx, ec);
      RespondPayload(ctx, {{"enableLatency", enabled}});
    });
  }
}

void ConnectionPropertyActions::OnConnSignalGet(Context const& ctx) {
  auto const frame = Frame(ctx, true, false);
  if (!frame) return;
  if (auto const link = DeviceLinkOrRefuse(ctx, *frame->second)) {
    link->GetRssi([ctx](std::int8_t rssi, std::error_code const& ec) {
      if (ec) return RespondDriverError(ctx, ec);
      // strength is the raw RSSI; quality is derived from it by SignalQualityFromRssi.
      RespondPayload(ctx, {{"signal", {{"strength", rssi}, {"quality", SignalQualityFromRssi(rssi)}}}});
    });
  }
}

void ConnectionPropertyActions::OnConnDirectionGet(Context const& ctx) {
  auto const frame = Frame(ctx, true, false);
  if (!frame) return;
  // Answered from the model alone, so no device link is needed.
  RespondPayload(ctx,
                 {{"connDirection", ConnectionDirectionText(static_cast<int>(frame->second->GetDirection()))}});
}

void ConnectionPropertyActions::OnConnAddressGet(Context const& ctx) {
  auto const frame = Frame(ctx, true, false);
  if (!frame) return;
  auto const& connection = frame->second;
  auto const& address = connection->GetAddress();
  auto const link = connection->GetDeviceConnection();
  // When the model has no address, an opened connection with a link asks the device for the peer
  // address. Otherwise the answer is the model's address, or {} with no "addr" when it is not set.
  if (!address.IsSet() && connection->GetState() == Connection::State::opened && link) {
    link->GetAddress([ctx](Interface::Address const& peer, std::error_code const& ec) {
      // Errors here go through ToApiErrorCode rather than RespondDriverError.
      if (ec) return RespondError(ctx, ToApiErrorCode(ec));
      RespondPayload(ctx, peer.IsSet() ? Json{{"addr", AddressToJson(peer)}} : Json::object());
    });
    return;
  }
  RespondPayload(ctx, address.IsSet() ? Json{{"addr", AddressToJson(address)}} : Json::object());
}

void ConnectionPropertyActions::OnConnStatusGet(Context const& ctx) {
  auto const frame = Frame(ctx, true, false);
  if (!frame) return;
  // Answered from the model; works in any state, closed included.
  RespondPayload(ctx, {{"status", ConnectionStateText(static_cast<int>(frame->second->GetState()))}});
}

void ConnectionPropertyActions::OnConnMtuGet(Context const& ctx) {
  auto const frame = Frame(ctx, true, false);
  if (!frame) return;
  auto const link = frame->second->GetDeviceConnection();
  // Unlike the other link reads, a missing link is not refused: the answer is MTU 0.
  RespondPayload(ctx, {{"connMtu", link ? link->GetMtu() : 0}});
}

}  // namespace qorv
