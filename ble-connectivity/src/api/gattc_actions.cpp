/*
 * Implements the GATT client actions of a session: the constructor registers ten actions, and
 * every handler first passes through Frame, which checks the client capability and the request's
 * JSON and resolves the device connection. Getters answer at once from the peer profile already
 * held by the connection's Gattc. Sync, value reads, value writes and notify confirms answer
 * later, from the completion callback each passes to Gattc. Peer notifications and indications
 * arrive through the handler installed on ConnectionActions and leave as "gattsCharValueNotify"
 * events; the destructor removes that handler.
 */
#include "api/gattc_actions.h"

#include <algorithm>
#include <string>

#include "api/api_error.h"
#include "api/connection_actions.h"
#include "api/connection_property_actions.h"
#include "api/request_params.h"
#include "api/respond.h"
#include "api/value_encodings.h"
#include "bt_drivers/error.h"
#include "qorv/hex.h"
#include "wrox4/messages.h"

namespace qorv {

namespace {

using Interface = Bluetooth::Interface;
using DeviceConnection = Interface::Device::Connection;
using Context = GattcActions::Context;
namespace gatt = bt_drivers::gatt;

// Turns the error enumerator into the integer code that RespondError and resp_msg take.
int Code(ApiWrox4IfError error) { return static_cast<int>(error); }

// Handles of a collection keyed by handle, under `key` when there are any.
template <typename Map>
void PutHandles(Json& object, char const* key, Map const& collection) {
  // An empty collection leaves the key out entirely rather than writing an empty array, so readers
  // must treat a missing key as none.
  if (collection.empty()) return;
  Json handles = Json::array();
  // Handles come in the collection's own iteration order, not sorted here.
  for (auto const& entry : collection) handles.push_back(entry.first);
  object[key] = std::move(handles);
}

Json ServiceToJson(gatt::Service const& service, gatt::Service const* root) {
  Json object = {{"uuid", gatt::Uuid::ToString(service.GetUuid())}};
  PutHandles(object, "includedServices", service.GetServices());
  PutHandles(object, "includedChars", service.GetCharacteristics());
  // The database root is no service of the peer's: never listed.
  std::vector<std::uint32_t> parents;
  // Null parents are skipped as well as the root, and the rest are sorted so the list does not
  // depend on GetParents' order; parents with handles 9 and 3 plus the root give [3, 9].
  for (gatt::Service const* parent : service.GetParents()) {
    if (parent != nullptr && parent != root) parents.push_back(parent->GetHandle());
  }
  std::sort(parents.begin(), parents.end());
  if (!parents.empty()) object["parentHandles"] = parents;
  return object;
}

Json CharacteristicToJson(gatt::Characteristic const& characteristic) {
  Json object = {{"uuid", gatt::Uuid::ToString(characteristic.GetUuid())},
                 {"parentHandle", characteristic.GetService()->GetHandle()},
                 {"properties", PropertiesToJson(characteristic.GetProperties())},
                 {"permissions", PermissionsToJson(characteristic.GetPermissions())}};
  PutHandles(object, "includedDescriptors", characteristic.GetDescriptors());
  return object;
}

Json DescriptorToJson(gatt::Descriptor const& descriptor) {
  return {{"uuid", gatt::Uuid::ToString(descriptor.GetUuid())},
          {"parentHandle", descriptor.GetCharacteristic()->GetHandle()},
          {"permissions", PermissionsToJson(descriptor.GetPermissions())}};
}

// The object of the attribute a lookup by kind found, or 31.
template <typename Node, typename ToJson>
void AnswerNode(Context const& ctx, Node const* node, ToJson const& toJson) {
  // A null node answers UnknownHandle; otherwise the converter's object becomes the whole payload.
  if (node == nullptr) return RespondError(ctx, Code(ApiWrox4IfError::UnknownHandle));
  RespondPayload(ctx, toJson(*node));
}

// A failed value read or write: the peer's ATT error as 21 with its own
// text and status name; anything else as the device layer's code.
void RespondValueError(Context const& ctx, std::error_code const& ec) {
  if (ec.category() != bt_drivers::error::GetGattProtoCategory()) return RespondDriverError(ctx, ec);
  // Any value outside 0..kAttStatusUnknown is clamped to kAttStatusUnknown before it is named, so
  // a negative value or one above the table still gets a status text.
  int const status = ec.value() >= 0 && ec.value() <= kAttStatusUnknown ? ec.value() : kAttStatusUnknown;
  ctx->respond(wrox4::resp_msg(Code(ApiWrox4IfError::AttributeProtoFailure), ec.message(),
                               wrox4_utils::payload(Json{{"status", AttStatusText(status)}})));
}

// On success the offset the request asked for is echoed back, and the bytes go out as a hex
// string.
void AnswerRead(Context const& ctx, GattcActions::Bytes const& data, std::uint32_t offset, std::error_code const& ec) {
  if (ec) return RespondValueError(ctx, ec);
  RespondPayload(ctx, {{"status", "success"}, {"offset", offset}, {"data", ToHexString(data)}});
}

// The returned callback holds its own shared_ptr to the context, so the context stays alive until
// the asynchronous write completes.
std::function<void(std::error_code const&)> AnswerWrite(Context const& ctx) {
  return [ctx](std::error_code const& ec) {
    if (ec) return RespondValueError(ctx, ec);
    RespondPayload(ctx, {{"status", "success"}});
  };
}

}  // namespace

// The parsed request payload, the device connection it targets, and the attribute handle, which is
// 0 when the action reads no handle.
struct GattcActions::Request {
  Json payload;
  std::shared_ptr<DeviceConnection> link;
  std::uint32_t handle = 0;
};

GattcActions::GattcActions(std::shared_ptr<Interface::User> user, Register const& registerAction,
                           SendEvent sendEvent, ConnectionActions& connections)
    : user_(std::move(user)),
      interface_(user_->GetInterface()),
      sendEvent_(std::move(sendEvent)),
      connections_(connections) {
  // Each registration's link is kept in actionLinks_, tying the action's registration to this
  // object.
  auto add = [&](char const* action, std::function<void(Context const&)> handler) {
    actionLinks_.emplace_back(registerAction(action, std::move(handler)));
  };
  add("gattcDbUpdate", [this](Context const& ctx) { OnDbUpdate(ctx); });
  add("gattcPrimaryServicesGet", [this](Context const& ctx) { OnPrimaryServicesGet(ctx); });
  add("gattcServiceGet", [this](Context const& ctx) { OnServiceGet(ctx); });
  add("gattcCharGet", [this](Context const& ctx) { OnCharGet(ctx); });
  add("gattcDescGet", [this](Context const& ctx) { OnDescGet(ctx); });
  add("gattcCharValueRead", [this](Context const& ctx) { OnValueRead(ctx, false); });
  add("gattcDescValueRead", [this](Context const& ctx) { OnValueRead(ctx, true); });
  add("gattcCharValueWrite", [this](Context const& ctx) { OnCharValueWrite(ctx); });
  add("gattcDescValueWrite", [this](Context const& ctx) { OnDescValueWrite(ctx); });
  add("gattcCharValueNotifyConfirm", [this](Context const& ctx) { OnNotifyConfirm(ctx); });
  // The handler captures this, which is why the destructor must clear it.
  connections_.SetGattcNotifyHandler(
      [this](std::uint16_t connection, std::uint32_t handle, Bytes const& data, bool indication) {
        SendGattcCharValueNotifyEvent(connection, handle, data, indication);
      });
}

// Clearing the handler stops ConnectionActions from calling into this object after it is
// destroyed.
GattcActions::~GattcActions() { connections_.SetGattcNotifyHandler(nullptr); }

void GattcActions::SendGattcCharValueNotifyEvent(std::uint16_t connection, std::uint32_t handle, Bytes const& data,
                                                 bool indication) {
  sendEvent_("gattsCharValueNotify", {{"connHandle", connection},
                                      {"handle", handle},
                                      {"type", indication ? "indication" : "notification"},
                                      {"data", ToHexString(data)}});
}

// Builds the common front of every action. ConnectionRequestFrame is gated on the gattCli
// capability, and its callback reads "handle" and any extra keys into the same ErrorRecord. The
// device link is then resolved or the request refused. A nullopt result means the request has
// already been answered, so callers only return.
std::optional<GattcActions::Request> GattcActions::Frame(
    Context const& ctx, bool withHandle, std::function<void(Json const&, ErrorRecord&)> const& moreKeys) {
  std::optional<std::uint32_t> handle;
  auto frame = ConnectionRequestFrame(ctx, *user_, interface_->GetCapabilities().gattCli, true,
                                      [&](Json const& payload, ErrorRecord& record) {
                                        if (withHandle) handle = ReadAttHandle(payload, "handle", true, record);
                                        if (moreKeys) moreKeys(payload, record);
                                      });
  if (!frame) return std::nullopt;
  auto link = DeviceLinkOrRefuse(ctx, *frame->second);
  if (!link) return std::nullopt;
  // value_or(0) covers actions built with withHandle false, where handle was never read.
  return Request{std::move(frame->first), std::move(link), handle.value_or(0)};
}

// A missing "data" key yields an empty byte vector, which means a zero-length write. A hex parse
// failure answers InvalidPayload with the parser's message and returns nullopt.
std::optional<GattcActions::Bytes> GattcActions::ReadWriteData(Context const& ctx, Json const& payload) {
  Json const* data = FindPresent(payload, "data");
  if (data == nullptr) return Bytes{};
  try {
    return FromHexString(data->get<std::string>(), "");
  } catch (std::exception const& e) {
    RespondError(ctx, Code(ApiWrox4IfError::InvalidPayload), std::string("Failed to parse data HEX string: ") + e.what());
    return std::nullopt;
  }
}

void GattcActions::OnDbUpdate(Context const& ctx) {
  auto const request = Frame(ctx, false);
  if (!request) return;
  // The answer comes only when Sync's callback fires, through AnswerEmpty.
  request->link->GetGattc().Sync(AnswerEmpty(ctx));
}

void GattcActions::OnPrimaryServicesGet(Context const& ctx) {
  auto const request = Frame(ctx, false);
  if (!request) return;
  Json handles = Json::array();
  // The root's direct services are reported as the primary services, listed in iteration order.
  for (auto const& entry : request->link->GetGattc().GetProfile().GetRoot()->GetServices()) {
    handles.push_back(entry.first);
  }
  RespondPayload(ctx, handles);
}

void GattcActions::OnServiceGet(Context const& ctx) {
  auto const request = Frame(ctx, true);
  if (!request) return;
  auto const& profile = request->link->GetGattc().GetProfile();
  gatt::Service const* root = profile.GetRoot().get();
  gatt::Service const* service = profile.GetService(request->handle);
  // Looking up the root's own handle would find the root itself, so that result is turned into
  // null and answered as an unknown handle.
  AnswerNode(ctx, service == root ? nullptr : service,
             [root](gatt::Service const& found) { return ServiceToJson(found, root); });
}

void GattcActions::OnCharGet(Context const& ctx) {
  if (auto const request = Frame(ctx, true)) {
    AnswerNode(ctx, request->link->GetGattc().GetProfile().GetCharacteristic(request->handle), CharacteristicToJson);
  }
}

void GattcActions::OnDescGet(Context const& ctx) {
  if (auto const request = Frame(ctx, true)) {
    AnswerNode(ctx, request->link->GetGattc().GetProfile().GetDescriptor(request->handle), DescriptorToJson);
  }
}

// offset and maxLen default to 0 when absent.
void GattcActions::OnValueRead(Context const& ctx, bool descriptor) {
  std::uint32_t offset = 0;
  std::uint32_t maxLen = 0;
  auto const request = Frame(ctx, true, [&](Json const& payload, ErrorRecord& record) {
    offset = ReadU32(payload, "offset", record, 0);
    maxLen = ReadU32(payload, "maxLen", record, 0);
  });
  if (!request) return;
  auto const& caps = interface_->GetCapabilities();
  // Only an offset above the limit is refused; an offset equal to it passes. With a limit of 512,
  // offset 512 is sent and 513 gets BadAttributeValueSize. maxLen is not checked here.
  if (offset > (descriptor ? caps.maxGattClientDescValueLen : caps.maxGattClientCharValueLen)) {
    return RespondError(ctx, Code(ApiWrox4IfError::BadAttributeValueSize));
  }
  // The lambda copies ctx, keeping the context alive until the read completes.
  auto answer = [ctx](Bytes const& data, std::uint32_t at, std::error_code const& ec) { AnswerRead(ctx, data, at, ec); };
  auto& gattc = request->link->GetGattc();
  if (descriptor) {
    gattc.ReadDescriptorValue(request->handle, offset, maxLen, answer);
  } else {
    gattc.ReadCharacteristicValue(request->handle, offset, maxLen, answer);
  }
}

void GattcActions::OnCharValueWrite(Context const& ctx) {
  std::uint32_t offset = 0;
  bool withResponse = true;
  auto const request = Frame(ctx, true, [&](Json const& payload, ErrorRecord& record) {
    offset = ReadU32(payload, "offset", record, 0);
    withResponse = ReadBool(payload, "responseNeeded", record, true);
  });
  if (!request) return;
  auto const data = ReadWriteData(ctx, request->payload);
  if (!data) return;
  auto const& caps = interface_->GetCapabilities();
  // The offset-support check runs before the size checks, so a nonzero offset on an interface
  // without offset writes gets UnsupportedOffsetValue whatever the data size.
  if (offset != 0 && !caps.gattClientCharWriteWithOffset) {
    return RespondError(ctx, Code(ApiWrox4IfError::UnsupportedOffsetValue));
  }
  // 64-bit: an offset near the top of its range plus the data must not
  // wrap below the limit.
  std::uint64_t const total = std::uint64_t{offset} + data->size();
  // For example, offset 4294967295 with 2 bytes totals 4294967297 here and is refused; in 32 bits
  // it would wrap to 1 and pass.
  if (total > caps.maxGattClientCharValueLen) return RespondError(ctx, Code(ApiWrox4IfError::BadAttributeValueSize));
  if (!withResponse) {
    if (!caps.gattClientCharWriteNoResponse) return RespondError(ctx, Code(ApiWrox4IfError::UnsupportedWritingType));
    // Only writes without response are bounded by the MTU minus 3 header bytes. With MTU 23 the
    // limit is 20, so 21 bytes get ExceededMtuSize. Signed 64-bit arithmetic makes an MTU below 3
    // give a negative limit instead of wrapping.
    if (static_cast<std::int64_t>(total) > std::int64_t{request->link->GetMtu()} - 3) {
      return RespondError(ctx, Code(ApiWrox4IfError::ExceededMtuSize));
    }
  }
  request->link->GetGattc().WriteCharacteristicValue(request->handle, *data, offset, withResponse, AnswerWrite(ctx));
}

void GattcActions::OnDescValueWrite(Context const& ctx) {
  std::uint32_t offset = 0;
  auto const request = Frame(ctx, true, [&](Json const& payload, ErrorRecord& record) {
    offset = ReadU32(payload, "offset", record, 0);
  });
  if (!request) return;
  auto const data = ReadWriteData(ctx, request->payload);
  if (!data) return;
  auto const& caps = interface_->GetCapabilities();
  if (offset != 0 && !caps.gattClientDescWriteWithOffset) {
    return RespondError(ctx, Code(ApiWrox4IfError::UnsupportedOffsetValue));
  }
  // The same 64-bit widening as for characteristics applies. Descriptor writes read no
  // "responseNeeded" key, so no MTU check is made.
  if (std::uint64_t{offset} + data->size() > caps.maxGattClientDescValueLen) {
    return RespondError(ctx, Code(ApiWrox4IfError::BadAttributeValueSize));
  }
  request->link->GetGattc().WriteDescriptorValue(request->handle, *data, offset, AnswerWrite(ctx));
}

void GattcActions::OnNotifyConfirm(Context const& ctx) {
  auto const request = Frame(ctx, true);
  if (!request) return;
  // Confirms the indication for the requested handle, and the action is answered empty once Gattc
  // reports completion.
  request->link->GetGattc().ConfirmCharacteristicValueNotify(request->handle, AnswerEmpty(ctx));
}

}  // namespace qorv
