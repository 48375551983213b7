/*
 * Serves a session's GATT server requests and relays the peer side's reads and writes to the
 * client as events. The constructor registers the actions, most through a member-pointer helper,
 * and uses flag-passing lambdas for enable/disable and reference add/remove. It then subscribes to
 * the user's GATT server signals. Queries read the interface's profile directly and answer at
 * once. Changes go through the user's Gatts object and answer in completions built by AnswerEmpty
 * or AnswerHandle. Events from signals are posted to the interface's io context, so they go out
 * from the loop rather than from inside the signal.
 */
#include "api/gatt_server_actions.h"

#include <asio/post.hpp>

#include <optional>
#include <string>

#include "api/api_error.h"
#include "api/request_params.h"
#include "api/respond.h"
#include "api/value_encodings.h"
#include "qorv/hex.h"
#include "qorv/tie.h"

namespace qorv {

namespace {

using Json = nlohmann::json;
namespace gatt = bt_drivers::gatt;
using Handles = std::set<std::uint32_t>;

// Converts the API error enumerator to the integer that RespondError takes.
int Code(ApiWrox4IfError error) { return static_cast<int>(error); }

// Text form of a UUID for JSON answers.
std::string UuidText(gatt::Uuid const& uuid) { return gatt::Uuid::ToString(uuid); }

// A model completion: the API code of its error with "<value>: <message>",
// or the success payload.
void RespondOutcome(std::shared_ptr<wrox4::exchange_ctx> const& ctx, std::error_code const& error,
                    Json const& payload) {
  if (error) {
    // The text is the raw error value, a colon, and the category's message for that value.
    RespondError(ctx, ToApiErrorCode(error), std::to_string(error.value()) + ": " + error.message());
  } else {
    RespondPayload(ctx, payload);
  }
}

// Completions that answer {} or {"handle": n} on success.
template <typename... Ignored>
auto AnswerEmpty(std::shared_ptr<wrox4::exchange_ctx> ctx) {
  // Ignored lists the values a completion passes before its error code, such as a Handles set for
  // deletions or a bool for enabling. Those values are dropped, and success answers an empty
  // object.
  return [ctx](Ignored const&..., std::error_code const& error) {
    if (error) return RespondOutcome(ctx, error, Json());
    RespondEmptyObject(ctx);
  };
}
auto AnswerHandle(std::shared_ptr<wrox4::exchange_ctx> ctx) {
  // On success the answer carries the new attribute's handle.
  return [ctx](std::uint32_t handle, std::error_code const& error) { RespondOutcome(ctx, error, {{"handle", handle}}); };
}

// Status 0 means success and gives an empty error_code. Any other status becomes an error with the
// same number in the GATT protocol category, for example 3 stays 3.
std::error_code AttStatusCode(int status) {
  if (status == 0) return {};
  return {status, bt_drivers::error::GetGattProtoCategory()};
}

}  // namespace

GattServerActions::GattServerActions(std::shared_ptr<Bluetooth::Interface::User> user, Register const& registerAction,
                                     SendEvent sendEvent)
    : user_(std::move(user)), interface_(user_->GetInterface()), sendEvent_(std::move(sendEvent)) {
  auto add = [&](char const* action, void (GattServerActions::*handler)(Context const&)) {
    actionLinks_.emplace_back(registerAction(action, [this, handler](Context const& ctx) { (this->*handler)(ctx); }));
  };
  add("gattsPrimaryServicesGet", &GattServerActions::GetGattsPrimarySrvcsHandler);
  add("gattsServiceGet", &GattServerActions::GetGattsSrvcHandler);
  add("gattsCharGet", &GattServerActions::GetGattsCharaHandler);
  add("gattsDescGet", &GattServerActions::GetGattsDescHandler);
  add("gattsServiceAdd", &GattServerActions::AddGattsSrvcHandler);
  add("gattsServiceRemove", &GattServerActions::DelGattsSrvcHandler);
  // Enable and disable share one implementation that takes a flag, so they are registered with
  // lambdas instead of the member-pointer helper.
  actionLinks_.emplace_back(registerAction(
      "gattsServiceEnable", [this](Context const& ctx) { EnableGattsSrvcHandlerImpl(ctx, true); }));
  actionLinks_.emplace_back(registerAction(
      "gattsServiceDisable", [this](Context const& ctx) { EnableGattsSrvcHandlerImpl(ctx, false); }));
  actionLinks_.emplace_back(registerAction(
      "gattsServiceReferenceAdd", [this](Context const& ctx) { ManageGattsSrvcRefHandler(ctx, true); }));
  actionLinks_.emplace_back(registerAction(
      "gattsServiceReferenceRemove", [this](Context const& ctx) { ManageGattsSrvcRefHandler(ctx, false); }));
  add("gattsCharAdd", &GattServerActions::AddGattsCharaHandler);
  add("gattsCharRemove", &GattServerActions::DelGattsCharaHandler);
  add("gattsDescAdd", &GattServerActions::AddGattsDescHandler);
  add("gattsDescRemove", &GattServerActions::DelGattsDescHandler);
  add("gattsCharValueSetNotify", &GattServerActions::SendGattsCharaNotifyOnValueChangeHandler);
  add("gattsCharValueReadResponse", &GattServerActions::SendGattsCharaReadValueRespHandler);
  add("gattsCharValueWriteResponse", &GattServerActions::SendGattsCharaWriteValueRespHandler);
  add("gattsDescValueReadResponse", &GattServerActions::SendGattsDescReadValueRespHandler);
  add("gattsDescValueWriteResponse", &GattServerActions::SendGattsDescWriteValueRespHandler);

  // The Gatts object is taken once to subscribe; the links kept in signalLinks_ hold the
  // subscriptions.
  Gatts& gatts = *user_->GetGatts();
  // Database updates are signalled by the user, not by the Gatts object.
  signalLinks_.emplace_back(
      user_->NotifyOnGattsUpdated([this](Handles const& handles) { OnGattsDbChanged(handles); }));
  signalLinks_.emplace_back(gatts.NotifyOnCharacteristicValueRead(
      [this](std::uint16_t id, std::uint32_t h, std::uint32_t offset) {
        OnGattAttValueRead(id, h, offset, GattAttType::characteristic);
      }));
  signalLinks_.emplace_back(gatts.NotifyOnDescriptorValueRead(
      [this](std::uint16_t id, std::uint32_t h, std::uint32_t offset) {
        OnGattAttValueRead(id, h, offset, GattAttType::descriptor);
      }));
  signalLinks_.emplace_back(gatts.NotifyOnCharacteristicValueWrite(
      [this](std::uint16_t id, std::uint32_t h, std::vector<std::uint8_t> const& data, std::uint32_t offset,
             bool responseNeeded) { OnGattAttValueWrite(id, h, data, offset, responseNeeded, GattAttType::characteristic); }));
  // Descriptor writes have no responseNeeded flag. Passing true means their events never carry
  // "responseNeeded": false.
  signalLinks_.emplace_back(gatts.NotifyOnDescriptorValueWrite(
      [this](std::uint16_t id, std::uint32_t h, std::vector<std::uint8_t> const& data, std::uint32_t offset) {
        OnGattAttValueWrite(id, h, data, offset, true, GattAttType::descriptor);
      }));
}

// The profile belongs to the interface, so queries and handle checks see every attribute on it,
// not only this user's.
gatt::Profile& GattServerActions::Profile() const { return interface_->GetGatts().GetProfile(); }

// A GATT server needs the gattSrv capability plus connection support with at least one PHY.
bool GattServerActions::Supported() const {
  auto const& caps = interface_->GetCapabilities();
  return caps.gattSrv && caps.conn && !caps.connPhys.empty();
}

// Every request starts here. nullopt means the request has already been answered, either as
// unsupported or for a bad payload.
std::optional<Json> GattServerActions::Begin(Context const& ctx) const {
  if (!Supported()) {
    RespondError(ctx, Code(ApiWrox4IfError::UnsupportedAction));
    return std::nullopt;
  }
  return ReadJsonPayloadOrRefuse(ctx);
}

Json GattServerActions::ServiceToJson(gatt::Service const& service) const {
  // "static" is true for a service whose handle the interface does not manage.
  Json out = {{"uuid", UuidText(service.GetUuid())},
              {"enabled", service.IsEnabled()},
              {"static", !interface_->IsManagedGattsHandle(service.GetHandle())}};
  Json included = Json::array();
  for (auto const& [handle, child] : service.GetServices()) included.push_back(handle);
  // Included services and characteristics are listed only when there are any.
  if (!included.empty()) out["includedServices"] = std::move(included);
  Json characteristics = Json::array();
  for (auto const& [handle, characteristic] : service.GetCharacteristics()) characteristics.push_back(handle);
  if (!characteristics.empty()) out["includedChars"] = std::move(characteristics);
  // The root is the profile's top-level container, not a service of its own, so it is left out of
  // the parents. A primary service with no other parent therefore has no "parentHandles".
  gatt::Service const* const root = Profile().GetRoot().get();
  std::set<std::uint32_t> parents;
  for (auto const* parent : service.GetParents()) {
    if (parent != root) parents.insert(parent->GetHandle());
  }
  if (!parents.empty()) out["parentHandles"] = parents;
  return out;
}

Json GattServerActions::CharacteristicToJson(gatt::Characteristic const& characteristic) const {
  // A characteristic without a service reports parentHandle 0.
  Json out = {{"uuid", UuidText(characteristic.GetUuid())},
              {"parentHandle", characteristic.GetService() ? characteristic.GetService()->GetHandle() : 0},
              {"properties", PropertiesToJson(characteristic.GetProperties())},
              {"permissions", PermissionsToJson(characteristic.GetPermissions())}};
  Json descriptors = Json::array();
  for (auto const& [handle, descriptor] : characteristic.GetDescriptors()) descriptors.push_back(handle);
  if (!descriptors.empty()) out["includedDescriptors"] = std::move(descriptors);
  return out;
}

Json GattServerActions::DescriptorToJson(gatt::Descriptor const& descriptor) const {
  // A descriptor without a characteristic reports parentHandle 0.
  return {{"uuid", UuidText(descriptor.GetUuid())},
          {"parentHandle", descriptor.GetCharacteristic() ? descriptor.GetCharacteristic()->GetHandle() : 0},
          {"permissions", PermissionsToJson(descriptor.GetPermissions())}};
}

void GattServerActions::GetGattsPrimarySrvcsHandler(Context const& ctx) {
  if (!Begin(ctx)) return;
  Json handles = Json::array();
  // Primary services are the root's direct children; the answer is a bare array of their handles.
  for (auto const& [handle, service] : Profile().GetRoot()->GetServices()) handles.push_back(handle);
  RespondPayload(ctx, handles);
}

bool GattServerActions::Known(AttributeKind kind, std::uint32_t handle) const {
  switch (kind) {
    case AttributeKind::service: return Profile().GetService(handle) != nullptr;
    case AttributeKind::characteristic: return Profile().GetCharacteristic(handle) != nullptr;
    case AttributeKind::descriptor: return Profile().GetDescriptor(handle) != nullptr;
  }
  // Reached only for a kind outside the three enumerators.
  return false;
}

// "handle" is required. nullopt means the request has already been answered: for a bad payload, a
// bad handle, or a handle unknown for this kind.
std::optional<std::uint32_t> GattServerActions::BeginWithHandle(Context const& ctx, AttributeKind kind) const {
  auto const payload = Begin(ctx);
  if (!payload) return std::nullopt;
  ErrorRecord record;
  auto const handle = ReadAttHandle(*payload, "handle", true, record);
  if (record) {
    RespondError(ctx, record);
    return std::nullopt;
  }
  // The handle must exist as the given kind, so a characteristic's handle sent to a service action
  // answers UnknownHandle.
  if (!Known(kind, *handle)) {
    RespondError(ctx, Code(ApiWrox4IfError::UnknownHandle));
    return std::nullopt;
  }
  return handle;
}

void GattServerActions::GetGattsSrvcHandler(Context const& ctx) {
  if (auto const handle = BeginWithHandle(ctx, AttributeKind::service)) {
    RespondPayload(ctx, ServiceToJson(*Profile().GetService(*handle)));
  }
}

void GattServerActions::GetGattsCharaHandler(Context const& ctx) {
  if (auto const handle = BeginWithHandle(ctx, AttributeKind::characteristic)) {
    RespondPayload(ctx, CharacteristicToJson(*Profile().GetCharacteristic(*handle)));
  }
}

void GattServerActions::GetGattsDescHandler(Context const& ctx) {
  if (auto const handle = BeginWithHandle(ctx, AttributeKind::descriptor)) {
    RespondPayload(ctx, DescriptorToJson(*Profile().GetDescriptor(*handle)));
  }
}

void GattServerActions::AddGattsSrvcHandler(Context const& ctx) {
  auto const payload = Begin(ctx);
  if (!payload) return;
  ErrorRecord record;
  // parentHandle is optional, and enabled defaults to true.
  auto const parent = ReadAttHandle(*payload, "parentHandle", false, record);
  auto const uuid = ParseUuidParam(*payload, "uuid", record);
  bool const enabled = ReadBool(*payload, "enabled", record, true);
  if (record) return RespondError(ctx, record);
  // The parent is checked only when one was given.
  if (parent && !Known(AttributeKind::service, *parent)) return RespondError(ctx, Code(ApiWrox4IfError::UnknownHandle));
  // The third argument is true exactly when no parent was given.
  user_->GetGatts()->AddService(uuid, enabled, !parent, parent, AnswerHandle(ctx));
}

void GattServerActions::DelGattsSrvcHandler(Context const& ctx) {
  if (auto const handle = BeginWithHandle(ctx, AttributeKind::service)) {
    user_->GetGatts()->DelService(*handle, AnswerEmpty<Handles>(ctx));
  }
}

void GattServerActions::EnableGattsSrvcHandlerImpl(Context const& ctx, bool enable) {
  if (auto const handle = BeginWithHandle(ctx, AttributeKind::service)) {
    // The completion passes a bool before the error, which AnswerEmpty<bool> drops.
    user_->GetGatts()->EnableService(*handle, enable, AnswerEmpty<bool>(ctx));
  }
}

void GattServerActions::ManageGattsSrvcRefHandler(Context const& ctx, bool add) {
  auto const payload = Begin(ctx);
  if (!payload) return;
  ErrorRecord record;
  auto const parent = ReadAttHandle(*payload, "parentHandle", true, record);
  auto const handle = ReadAttHandle(*payload, "handle", true, record);
  if (record) return RespondError(ctx, record);
  // Both the referenced service and its parent must be known services.
  if (!Known(AttributeKind::service, *handle) || !Known(AttributeKind::service, *parent)) {
    return RespondError(ctx, Code(ApiWrox4IfError::UnknownHandle));
  }
  if (add) {
    user_->GetGatts()->AddServiceReference(*handle, *parent, AnswerEmpty<>(ctx));
  } else {
    // Removal completes with a Handles set, adding with only the error, hence the different
    // AnswerEmpty forms.
    user_->GetGatts()->DelServiceReference(*handle, *parent, AnswerEmpty<Handles>(ctx));
  }
}

void GattServerActions::AddGattsCharaHandler(Context const& ctx) { AddChild(ctx, AttributeKind::characteristic); }

void GattServerActions::AddGattsDescHandler(Context const& ctx) { AddChild(ctx, AttributeKind::descriptor); }

void GattServerActions::AddChild(Context const& ctx, AttributeKind kind) {
  // A characteristic's parent must be a service, and a descriptor's parent must be a
  // characteristic.
  bool const characteristic = kind == AttributeKind::characteristic;
  auto const payload = Begin(ctx);
  if (!payload) return;
  ErrorRecord record;
  auto const parent = ReadAttHandle(*payload, "parentHandle", true, record);
  auto const uuid = ParseUuidParam(*payload, "uuid", record);
  auto const permissions = ReadPermissions(*payload, "permissions", record);
  bt_drivers::gatt::Characteristic::Properties properties;
  // Properties are read only for characteristics; for descriptors the default value stays unused.
  if (characteristic) properties = ReadProperties(*payload, "properties", record);
  if (record) return RespondError(ctx, record);
  if (!Known(characteristic ? AttributeKind::service : AttributeKind::characteristic, *parent)) {
    return RespondError(ctx, Code(ApiWrox4IfError::UnknownHandle));
  }
  if (characteristic) {
    user_->GetGatts()->AddCharacteristic(uuid, properties, permissions, *parent, AnswerHandle(ctx));
  } else {
    user_->GetGatts()->AddDescriptor(uuid, permissions, *parent, AnswerHandle(ctx));
  }
}

void GattServerActions::DelGattsCharaHandler(Context const& ctx) {
  if (auto const handle = BeginWithHandle(ctx, AttributeKind::characteristic)) {
    user_->GetGatts()->DelCharacteristic(*handle, AnswerEmpty<Handles>(ctx));
  }
}

void GattServerActions::DelGattsDescHandler(Context const& ctx) {
  if (auto const handle = BeginWithHandle(ctx, AttributeKind::descriptor)) {
    user_->GetGatts()->DelDescriptor(*handle, AnswerEmpty<Handles>(ctx));
  }
}

void GattServerActions::SendGattsCharaNotifyOnValueChangeHandler(Context const& ctx) {
  // A stream of notifications is most of what a busy client sends: its
  // usual text is read without building the JSON document.
  if (Supported() && ctx->msg.payload.get_format() == wrox4_utils::payload::format::json) {
    // The quick reader returns nothing when the text is not in its expected form, and the request
    // then goes through the full parse below. It is tried only when Supported, so an unsupported
    // request still gets its refusal from Begin.
    if (auto request = ReadNotifyRequestText(ctx->msg.payload.get_data())) {
      return Notify(ctx, request->connHandle, request->handle, request->responseNeeded, request->data);
    }
  }
  auto const payload = Begin(ctx);
  if (!payload) return;
  ErrorRecord record;
  auto const connection = ReadConnHandle(*payload, "connHandle", record);
  auto const handle = ReadAttHandle(*payload, "handle", true, record);
  auto const data = ReadHexData(*payload, "data", record);
  // responseNeeded defaults to true when absent.
  bool const responseNeeded = ReadBool(*payload, "responseNeeded", record, true);
  if (record) return RespondError(ctx, record);
  Notify(ctx, *connection, *handle, responseNeeded, data);
}

void GattServerActions::Notify(Context const& ctx, std::uint16_t connection, std::uint32_t handle,
                               bool responseNeeded, std::vector<std::uint8_t> const& data) {
  // Both parse paths meet here, so the handle check applies to each of them.
  if (!Known(AttributeKind::characteristic, handle)) return RespondError(ctx, Code(ApiWrox4IfError::UnknownHandle));
  // The answer may wait long for a phone's room or confirmation, and the
  // request's text, read now, is not needed for it.
  ctx->msg.payload.set_data(std::vector<std::uint8_t>());
  // The completion passes a value before the error, which AnswerEmpty<std::uint32_t> drops.
  user_->GetGatts()->SendNotifyOnCharacteristicValueChange(connection, handle, responseNeeded, data,
                                                           AnswerEmpty<std::uint32_t>(ctx));
}

void GattServerActions::SendValueResponse(Context const& ctx, GattAttType type, bool read) {
  auto const payload = Begin(ctx);
  if (!payload) return;
  ErrorRecord record;
  auto const connection = ReadConnHandle(*payload, "connHandle", record);
  auto const handle = ReadAttHandle(*payload, "handle", true, record);
  int const status = ReadAttStatus(*payload, "status", record);
  std::vector<std::uint8_t> data;
  // Only read responses carry data; write responses send a status alone.
  if (read) data = ReadHexData(*payload, "data", record);
  if (record) return RespondError(ctx, record);
  bool const characteristic = type == GattAttType::characteristic;
  if (!Known(characteristic ? AttributeKind::characteristic : AttributeKind::descriptor, *handle)) {
    return RespondError(ctx, Code(ApiWrox4IfError::UnknownHandle));
  }
  // The same completion serves all four response kinds.
  auto const done = AnswerEmpty<>(ctx);
  Gatts& gatts = *user_->GetGatts();
  // A status of 0 answers the peer with success; any other value answers it with that GATT error.
  std::error_code const att = AttStatusCode(status);
  if (characteristic) {
    if (read) {
      gatts.RespondOnCharacteristicValueRead(*connection, *handle, data, att, done);
    } else {
      gatts.RespondOnCharacteristicValueWrite(*connection, *handle, att, done);
    }
  } else if (read) {
    gatts.RespondOnDescriptorValueRead(*connection, *handle, data, att, done);
  } else {
    gatts.RespondOnDescriptorValueWrite(*connection, *handle, att, done);
  }
}

void GattServerActions::SendGattsCharaReadValueRespHandler(Context const& ctx) {
  SendValueResponse(ctx, GattAttType::characteristic, true);
}
void GattServerActions::SendGattsCharaWriteValueRespHandler(Context const& ctx) {
  SendValueResponse(ctx, GattAttType::characteristic, false);
}
void GattServerActions::SendGattsDescReadValueRespHandler(Context const& ctx) {
  SendValueResponse(ctx, GattAttType::descriptor, true);
}
void GattServerActions::SendGattsDescWriteValueRespHandler(Context const& ctx) {
  SendValueResponse(ctx, GattAttType::descriptor, false);
}

void GattServerActions::PostEvent(std::string name, Json payload) {
  // Name and payload are moved into the handler and tied to aliveToken_, as with the connection
  // listing.
  asio::post(interface_->GetIoContext(),
             TieHandler([this, name = std::move(name), payload = std::move(payload)] { sendEvent_(name, payload); },
                        aliveToken_));
}

void GattServerActions::OnGattsDbChanged(Handles const& handles) {
  // The changed handles go out as a JSON array.
  PostEvent("gattsDbUpdated", {{"handles", handles}});
}

void GattServerActions::OnGattAttValueRead(std::uint16_t connectionId, std::uint32_t handle, std::uint32_t offset,
                                           GattAttType type) {
  Json event = {{"connHandle", connectionId}, {"handle", handle}};
  // The offset appears only when it is non-zero. For example, a read at offset 0 sends just
  // connHandle and handle.
  if (offset != 0) event["offset"] = offset;
  PostEvent(type == GattAttType::characteristic ? "gattsCharValueRead" : "gattsDescValueRead", std::move(event));
}

void GattServerActions::OnGattAttValueWrite(std::uint16_t connectionId, std::uint32_t handle,
                                            std::vector<std::uint8_t> const& data, std::uint32_t offset,
                                            bool responseNeeded, GattAttType type) {
  // Written data goes out as hex text with an empty separator.
  Json event = {{"connHandle", connectionId}, {"handle", handle}, {"data", ToHexString(data, "", false)}};
  // "responseNeeded" appears only when it is false; clients treat its absence as a response being
  // needed.
  if (!responseNeeded) event["responseNeeded"] = false;
  if (offset != 0) event["offset"] = offset;
  PostEvent(type == GattAttType::characteristic ? "gattsCharValueWrite" : "gattsDescValueWrite", std::move(event));
}

}  // namespace qorv
