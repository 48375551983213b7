/*
 * Serves the interface actions of one session. The constructor registers each action name against
 * a member handler, and it turns the interface's state, free-reservation and scan notifications
 * into events through sendEvent_. Each handler answers its context through RespondPayload or
 * RespondError, usually after an early refusal for an anonymous user, a missing capability or a
 * bad payload. Reservation handlers need the user's reservations, which are null for an anonymous
 * client. OnScanStart, OnScanStop and OnIfStatusChanged share the user's scan object, and within
 * this file only SendScanStopped stops a started scan and announces it.
 */
#include "api/interface_actions.h"

#include <string>

#include "api/api_error.h"
#include "api/request_params.h"
#include "api/respond.h"
#include "api/value_encodings.h"
#include "bluetooth/reservations.h"
#include "bluetooth/scan.h"
#include "qorv/hex.h"
#include "qorv/jsonpack.h"
#include "storage/storage.h"

namespace qorv {

namespace {

using Interface = Bluetooth::Interface;
using Type = Interface::Resource::Type;
using Reservations = Interface::User::Reservations;

constexpr char const* kAnonymousResvOperations = "Anonymous client can't perform operations for resources reservation";
constexpr char const* kAnonymousReservations = "Anonymous client can't perform reservations";

int Code(ApiWrox4IfError error) { return static_cast<int>(error); }

bool IsJsonPayload(InterfaceActions::Context const& ctx) {
  return ctx->msg.payload.get_format() == wrox4_utils::payload::format::json;
}

std::uint16_t FreeCount(Interface const& iface, Type type) {
  // The count is computed in int so the difference can go negative before the clamp: 4 total, 1
  // shared and 2 reserved gives 1, while 2 total, 1 shared and 2 reserved gives -1, reported as 0.
  int const free = static_cast<int>(iface.GetResourceCount(type)) -
                   (static_cast<int>(iface.GetSharedResourceCount(type)) + iface.GetReservedResourceCount(type));
  return static_cast<std::uint16_t>(free > 0 ? free : 0);
}

// A context is kept in the storage file, which is read back with the one
// nesting limit: one too deep to load again is refused here, not stored.
Json ReadContext(Json const& payload, ErrorRecord& record) {
  if (!payload.is_object()) return nullptr;
  auto const it = payload.find("context");
  // A non-object payload or one without "context" yields a null context, and an explicit null
  // context also comes back as null.
  if (it == payload.end()) return nullptr;
  if (jsonpack::Depth(*it) > Storage::kMaxContextDepth) {
    record.Set(ApiWrox4IfError::InvalidPayload,
               "Context nests deeper than " + std::to_string(Storage::kMaxContextDepth) + " levels");
    return nullptr;
  }
  return *it;
}

// "1M" when the radio scans on it, else the lowest-numbered PHY it scans on.
std::set<Phy> DefaultScanPhys(std::set<Phy> const& supported) {
  // An empty supported set also yields 1M, so the result is never empty.
  if (supported.count(Phy::Le1M) != 0 || supported.empty()) return {Phy::Le1M};
  return {*supported.begin()};
}

}  // namespace

InterfaceActions::InterfaceActions(std::shared_ptr<Interface::User> user, Register const& registerAction,
                                   SendEvent sendEvent)
    : user_(std::move(user)), interface_(user_->GetInterface()), sendEvent_(std::move(sendEvent)) {
  // Each callback captures this and forwards to the member handler through the member pointer, so
  // all nine actions share one lambda shape; each returned link is kept in actionLinks_.
  auto add = [&](char const* action, void (InterfaceActions::*handler)(Context const&)) {
    actionLinks_.emplace_back(registerAction(action, [this, handler](Context const& ctx) { (this->*handler)(ctx); }));
  };
  add("ifStatusGet", &InterfaceActions::OnIfStatusGet);
  add("ifAddrGet", &InterfaceActions::OnIfAddrGet);
  add("freeResvsGet", &InterfaceActions::OnFreeResvsGet);
  add("resvsGet", &InterfaceActions::OnResvsGet);
  add("resvCreate", &InterfaceActions::OnResvCreate);
  add("resvRecreate", &InterfaceActions::OnResvRecreate);
  add("resvDestroy", &InterfaceActions::OnResvDestroy);
  add("scanStart", &InterfaceActions::OnScanStart);
  add("scanStop", &InterfaceActions::OnScanStop);

  stateLink_ = interface_->NotifyOnStateChange([this](Interface::Device::State state) { OnIfStatusChanged(state); });
  // Free-count events are only wired for a client with reservations, which matches the refusal the
  // reservation actions give an anonymous one.
  if (user_->GetReservations() != nullptr) {
    freeResvsLink_ = interface_->NotifyOnFreeReservationCntChange(
        [this](Interface::Counts const&) { sendEvent_("freeResvsChanged", MakeFreeResvsJson()); });
  }
  auto* scan = user_->GetScan();
  scanResultLink_ = scan->NotifyOnScanResult(
      [this](Interface::Device::ScanResult const& result) { sendEvent_("scanResult", MakeScanResultJson(result)); });
  // An abandoned scan is announced here with reason interfaceStopped rather than through
  // SendScanStopped, which only sends while IsStarted() holds.
  scanAbandonedLink_ =
      scan->NotifyOnAbandoned([this] { sendEvent_("scanStopped", {{"reason", "interfaceStopped"}}); });
}

Json InterfaceActions::MakeFreeResvsJson() const {
  return {{"advertiser", FreeCount(*interface_, Type::advertiser)},
          {"connection", FreeCount(*interface_, Type::connection)}};
}

Json InterfaceActions::MakeScanResultJson(Interface::Device::ScanResult const& result) {
  Json data = Json::array();
  for (auto const& [type, value] : bt_drivers::ParseAdvData(result.data, true)) {
    data.push_back({{"type", type}, {"value", ToHexString(value)}});
  }
  Json event = {{"signal", {{"strength", result.rssi}, {"quality", SignalQualityFromRssi(result.rssi)}}},
                {"connectable", Interface::Device::IsConnectablePacket(result.packetType)},
                {"data", std::move(data)}};
  // addr and scanPhy are only added when known, so both are optional in the event.
  if (result.address.IsSet()) event["addr"] = AddressToJson(result.address);
  if (result.phy != Phy::Unknown) event["scanPhy"] = bt_drivers::ToString(result.phy);
  return event;
}

bool InterfaceActions::CanScan() const {
  auto const& caps = interface_->GetCapabilities();
  // OnScanStart calls this first, so it never hands DefaultScanPhys an empty set.
  return caps.scan && !caps.scanPhys.empty();
}

void InterfaceActions::OnIfStatusGet(Context const& ctx) {
  RespondPayload(ctx, {{"status", InterfaceStateText(static_cast<int>(interface_->GetState()))}});
}

void InterfaceActions::OnIfAddrGet(Context const& ctx) {
  // The link is dropped on purpose: the answer always goes out, also when
  // this session is gone by then (the context knows).
  interface_->ReadAddress([ctx](Interface::Address const& address, std::error_code const& ec) {
    if (ec) return RespondError(ctx, ToApiErrorCode(ec), std::to_string(ec.value()) + ": " + ec.message());
    RespondPayload(ctx, {{"addr", AddressToJson(address)}});
  });
}

void InterfaceActions::OnFreeResvsGet(Context const& ctx) {
  if (user_->GetReservations() == nullptr) {
    return RespondError(ctx, Code(ApiWrox4IfError::UnavailableAction), kAnonymousResvOperations);
  }
  RespondPayload(ctx, MakeFreeResvsJson());
}

void InterfaceActions::OnResvsGet(Context const& ctx) {
  auto const* reservations = user_->GetReservations();
  if (reservations == nullptr) {
    return RespondError(ctx, Code(ApiWrox4IfError::UnavailableAction), kAnonymousResvOperations);
  }
  Json listing = Json::object();
  // Keys are the reservation ids as decimal strings, because JSON object keys are strings. type is
  // always present, while addr and context appear only when set.
  for (auto const& [id, reservation] : reservations->GetAll()) {
    Json item = {{"type", ResourceTypeText(static_cast<ResourceType>(reservation->GetType()))}};
    if (reservation->GetAddress().IsSet()) item["addr"] = AddressToJson(reservation->GetAddress());
    if (!reservation->Context().is_null()) item["context"] = reservation->Context();
    listing[std::to_string(id)] = std::move(item);
  }
  RespondPayload(ctx, listing);
}

void InterfaceActions::OnResvCreate(Context const& ctx) { CreateReservation(ctx, false); }

void InterfaceActions::OnResvRecreate(Context const& ctx) { CreateReservation(ctx, true); }

void InterfaceActions::CreateReservation(Context const& ctx, bool replacing) {
  auto* reservations = user_->GetReservations();
  if (reservations == nullptr) {
    return RespondError(ctx, Code(ApiWrox4IfError::UnavailableAction), kAnonymousReservations);
  }
  std::optional<Json> const payload = ReadJsonPayloadOrRefuse(ctx);
  if (!payload) return;
  ErrorRecord record;
  // All readers record into one ErrorRecord, and a later failure overwrites an earlier one. *id
  // and *type are dereferenced only after the single check below, which holds because each reader
  // sets the record whenever it returns nothing.
  std::optional<std::uint16_t> const id = replacing ? ReadResvId(*payload, "resvId", true, record) : std::nullopt;
  std::optional<ResourceType> const type = ReadResourceType(*payload, "type", record);
  BtAddress const target = ReadBtAddress(*payload, "addr", false, record);
  Json context = ReadContext(*payload, record);
  if (record) return RespondError(ctx, record);
  Reservations::Reservation const wanted(static_cast<Type>(*type), target, std::move(context));
  std::error_code ec;
  auto const created = replacing ? reservations->Recreate(*id, wanted, ec) : reservations->Create(wanted, ec);
  // Either a null result or a set error code refuses, with the code mapped by ToApiErrorCode.
  if (!created || ec) return RespondError(ctx, ToApiErrorCode(ec));
  RespondPayload(ctx, {{"resvId", created->first}});
}

void InterfaceActions::OnResvDestroy(Context const& ctx) {
  auto* reservations = user_->GetReservations();
  if (reservations == nullptr) {
    return RespondError(ctx, Code(ApiWrox4IfError::UnavailableAction), kAnonymousResvOperations);
  }
  std::optional<Json> const payload = ReadJsonPayloadOrRefuse(ctx);
  if (!payload) return;
  ErrorRecord record;
  std::optional<std::uint16_t> const id = ReadResvId(*payload, "resvId", true, record);
  if (record) return RespondError(ctx, record);
  // False from Remove means no reservation had that id.
  if (!reservations->Remove(*id)) return RespondError(ctx, Code(ApiWrox4IfError::UnknownReservationResourceId));
  RespondPayload(ctx, Json::object());
}

void InterfaceActions::OnScanStart(Context const& ctx) {
  if (!CanScan()) return RespondError(ctx, Code(ApiWrox4IfError::UnsupportedAction));
  std::optional<Json> const payload = ReadJsonPayloadOrRefuse(ctx);
  if (!payload) return;
  auto const& caps = interface_->GetCapabilities();
  std::set<Phy> phys = DefaultScanPhys(caps.scanPhys);
  // An explicit null counts like an absent key, and both keep the default PHYs.
  Json const* requested = FindPresent(*payload, "scanPhys");
  if (requested != nullptr) {
    if (!requested->is_array()) {
      return RespondError(ctx, Code(ApiWrox4IfError::InvalidPayload), "Phys must be an array");
    }
    // An empty array keeps the defaults, while a non-empty one replaces them and repeated names
    // collapse. The first bad item refuses the request before any scan setting changes.
    if (!requested->empty()) phys.clear();
    for (Json const& item : *requested) {
      if (!item.is_string()) return RespondError(ctx, Code(ApiWrox4IfError::InvalidPayload), "Phy must be a string");
      Phy const phy = bt_drivers::PhyFromString(item.get_ref<std::string const&>());
      if (phy == Phy::Unknown) return RespondError(ctx, Code(ApiWrox4IfError::UnknownPhy));
      if (caps.scanPhys.count(phy) == 0) return RespondError(ctx, Code(ApiWrox4IfError::UnsupportedPhy));
      phys.insert(phy);
    }
  }
  ErrorRecord record;
  bool const active = ReadBool(*payload, "activeScan", record, true);
  if (record) return RespondError(ctx, record);
  // activeScan defaults to true, so only a passive request needs the passiveScan capability.
  if (!active && !caps.passiveScan) return RespondError(ctx, Code(ApiWrox4IfError::UnsupportedScanType));
  auto* scan = user_->GetScan();
  scan->SetPhys(phys);
  scan->SetActive(active);
  scan->Start();
  RespondPayload(ctx, Json::object());
}

void InterfaceActions::OnScanStop(Context const& ctx) {
  if (!CanScan()) return RespondError(ctx, Code(ApiWrox4IfError::UnsupportedAction));
  // The body is only checked to be JSON, never parsed. The answer is an empty object whether or
  // not a scan was running.
  if (!IsJsonPayload(ctx)) return RespondError(ctx, Code(ApiWrox4IfError::UnexpectedBodyType), "Must be JSON");
  SendScanStopped("stopRequested");
  RespondPayload(ctx, Json::object());
}

void InterfaceActions::SendScanStopped(std::string const& reason) {
  auto* scan = user_->GetScan();
  // Only a started scan is stopped and announced; otherwise nothing is sent.
  if (!scan->IsStarted()) return;
  scan->Stop();
  sendEvent_("scanStopped", {{"reason", reason}});
}

void InterfaceActions::OnIfStatusChanged(Interface::Device::State state) {
  sendEvent_("ifStatusChanged", {{"status", InterfaceStateText(static_cast<int>(state))}});
  // Any state other than Enabled ends a running scan, reported with reason interfaceStopped after
  // the status event.
  if (state != Interface::Device::State::Enabled) SendScanStopped("interfaceStopped");
}

}  // namespace qorv
