// Remote GATT clients' requests: routed by the interface to the session that
// serves the attribute, held pending there (one per connection), answered
// through the session; notifications and indications.
#include <asio/post.hpp>

#include "bluetooth/connection.h"
#include "bluetooth/gatts_session.h"
#include "qorv/log.h"
#include "qorv/tie.h"

namespace qorv {

using Interface = Bluetooth::Interface;
using Gatts = Interface::User::Gatts;
using AttributeType = Interface::GattsAttributeType;
using bt_drivers::error::GattProtoError;

namespace {

// Completion callback for answers this file sends on its own, for unowned handles and refused
// second requests; their outcome is not reported anywhere.
void Ignore(std::error_code const&) {}

// The return after the switch covers a value outside the four named kinds.
char const* RequestText(Gatts::RequestType type) {
  switch (type) {
    case Gatts::RequestType::characteristicRead: return "characteristic read";
    case Gatts::RequestType::descriptorRead: return "descriptor read";
    case Gatts::RequestType::characteristicWrite: return "characteristic write";
    case Gatts::RequestType::descriptorWrite: return "descriptor write";
  }
  return "request";
}

}  // namespace

// Null when the id matches no connection or the connection has no device object; callers use it to
// answer requests that no session takes.
bt_drivers::Device::Connection::Gatts* Interface::FindDeviceGatts(std::uint16_t connectionId) const {
  auto const connection = FindConnection(connectionId);
  if (!connection) return nullptr;
  auto const device = connection->GetDeviceConnection();
  return device ? &device->GetGatts() : nullptr;
}

// Does nothing without the gattSrv capability or a device object. Each lambda captures the
// connection id rather than the connection, so every callback looks the connection up again when
// it arrives.
void Interface::SubscribeToGattsRequests(Connection& connection) {
  auto const device = connection.GetDeviceConnection();
  if (!capabilities_.gattSrv || !device) return;
  std::uint16_t const id = connection.GetId();
  auto& gatts = device->GetGatts();
  gatts.OnCharacteristicValueRead(
      TieHandler([this, id](std::uint32_t h, std::uint32_t offset) { OnGattsCharacteristicValueRead(id, h, offset); },
                 token_));
  gatts.OnDescriptorValueRead(
      TieHandler([this, id](std::uint32_t h, std::uint32_t offset) { OnGattsDescriptorValueRead(id, h, offset); },
                 token_));
  gatts.OnCharacteristicValueWrite(TieHandler(
      [this, id](std::uint32_t h, Device::Bytes const& data, std::uint32_t offset, bool responseNeeded) {
        OnGattsCharacteristicValueWrite(id, h, data, offset, responseNeeded);
      },
      token_));
  gatts.OnDescriptorValueWrite(TieHandler(
      [this, id](std::uint32_t h, Device::Bytes const& data, std::uint32_t offset) {
        OnGattsDescriptorValueWrite(id, h, data, offset);
      },
      token_));
}

// A handle that a session registered as a characteristic goes to that session, which records and
// answers it. Otherwise the interface answers at once with InvalidHandle and an empty value, but
// only if the connection still has a device object.
void Interface::OnGattsCharacteristicValueRead(std::uint16_t connectionId, std::uint32_t handle,
                                               std::uint32_t offset) {
  if (auto const* record = FindGattsHandleOwner(handle, GattsAttributeType::characteristic)) {
    return record->owner->GetGatts()->OnCharacteristicValueReadRequest(connectionId, handle, offset);
  }
  if (auto* device = FindDeviceGatts(connectionId)) {
    device->RespondOnCharacteristicValueRead(handle, {}, GattProtoError::InvalidHandle, Ignore);
  }
}

// Same routing as characteristic reads, with the lookup made for the descriptor type.
void Interface::OnGattsDescriptorValueRead(std::uint16_t connectionId, std::uint32_t handle, std::uint32_t offset) {
  if (auto const* record = FindGattsHandleOwner(handle, GattsAttributeType::descriptor)) {
    return record->owner->GetGatts()->OnDescriptorValueReadRequest(connectionId, handle, offset);
  }
  if (auto* device = FindDeviceGatts(connectionId)) {
    device->RespondOnDescriptorValueRead(handle, {}, GattProtoError::InvalidHandle, Ignore);
  }
}

// A write without response that no session owns gets no answer, because a write command has no
// reply to send. That is why responseNeeded is checked before the device lookup.
void Interface::OnGattsCharacteristicValueWrite(std::uint16_t connectionId, std::uint32_t handle,
                                                std::vector<std::uint8_t> const& data, std::uint32_t offset,
                                                bool responseNeeded) {
  if (auto const* record = FindGattsHandleOwner(handle, GattsAttributeType::characteristic)) {
    return record->owner->GetGatts()->OnCharacteristicValueWriteRequest(connectionId, handle, data, offset,
                                                                         responseNeeded);
  }
  if (!responseNeeded) return;
  if (auto* device = FindDeviceGatts(connectionId)) {
    device->RespondOnCharacteristicValueWrite(handle, GattProtoError::InvalidHandle, Ignore);
  }
}

// Descriptor writes carry no responseNeeded flag, so an unowned handle is answered with
// InvalidHandle whenever the device object exists.
void Interface::OnGattsDescriptorValueWrite(std::uint16_t connectionId, std::uint32_t handle,
                                            std::vector<std::uint8_t> const& data, std::uint32_t offset) {
  if (auto const* record = FindGattsHandleOwner(handle, GattsAttributeType::descriptor)) {
    return record->owner->GetGatts()->OnDescriptorValueWriteRequest(connectionId, handle, data, offset);
  }
  if (auto* device = FindDeviceGatts(connectionId)) {
    device->RespondOnDescriptorValueWrite(handle, GattProtoError::InvalidHandle, Ignore);
  }
}

// Each handler connected here gets every characteristic read that passed the one-pending-request
// check. The other three Notify methods do the same for their own kind.
qorv::Link Gatts::NotifyOnCharacteristicValueRead(ReadRequestHandler const& handler) {
  return charReadSignal_.Connect(handler);
}
qorv::Link Gatts::NotifyOnDescriptorValueRead(ReadRequestHandler const& handler) {
  return descReadSignal_.Connect(handler);
}
qorv::Link Gatts::NotifyOnCharacteristicValueWrite(CharWriteRequestHandler const& handler) {
  return charWriteSignal_.Connect(handler);
}
qorv::Link Gatts::NotifyOnDescriptorValueWrite(DescWriteRequestHandler const& handler) {
  return descWriteSignal_.Connect(handler);
}

// pending_ holds at most one entry per connection id. emplace returns false when that connection
// already has an entry, whatever its handle or kind.
bool Gatts::AddPendingRequest(std::uint16_t connectionId, std::uint32_t handle, RequestType type) {
  return pending_.emplace(connectionId, std::make_pair(handle, type)).second;
}

// A remote client that sends a second request before its first was answered
// breaks the protocol; it is told so, and the first one stays pending.
void Gatts::RefuseSecondRequest(std::uint16_t connectionId, std::uint32_t handle, RequestType type) {
  // at() finds an entry here, because this runs only after AddPendingRequest failed on the same
  // connection id.
  auto const& first = pending_.at(connectionId);
  Log::Warn() << interface_->GetLogPrefix() << "GATT procedure already in progress on connection [" << connectionId
              << "]: " << RequestText(type) << " of handle [" << handle << "] refused while a "
              << RequestText(first.second) << " of handle [" << first.first << "] waits for an answer" << std::endl;
  auto* device = interface_->FindDeviceGatts(connectionId);
  if (device == nullptr) return;
  // The refused request is answered through the device directly and pending_ is left untouched.
  // The first request can therefore still be answered with its own handle and kind.
  std::error_code const status = GattProtoError::UnlikelyError;
  switch (type) {
    case RequestType::characteristicRead: device->RespondOnCharacteristicValueRead(handle, {}, status, Ignore); break;
    case RequestType::descriptorRead: device->RespondOnDescriptorValueRead(handle, {}, status, Ignore); break;
    case RequestType::characteristicWrite: device->RespondOnCharacteristicValueWrite(handle, status, Ignore); break;
    case RequestType::descriptorWrite: device->RespondOnDescriptorValueWrite(handle, status, Ignore); break;
  }
}

// The request is recorded before it is emitted. A handler that answers inside Emit therefore finds
// the entry that ErasePendingRequest needs.
void Gatts::OnCharacteristicValueReadRequest(std::uint16_t connectionId, std::uint32_t handle, std::uint32_t offset) {
  if (!AddPendingRequest(connectionId, handle, RequestType::characteristicRead)) {
    return RefuseSecondRequest(connectionId, handle, RequestType::characteristicRead);
  }
  charReadSignal_.Emit(connectionId, handle, offset);
}

void Gatts::OnDescriptorValueReadRequest(std::uint16_t connectionId, std::uint32_t handle, std::uint32_t offset) {
  if (!AddPendingRequest(connectionId, handle, RequestType::descriptorRead)) {
    return RefuseSecondRequest(connectionId, handle, RequestType::descriptorRead);
  }
  descReadSignal_.Emit(connectionId, handle, offset);
}

void Gatts::OnCharacteristicValueWriteRequest(std::uint16_t connectionId, std::uint32_t handle, Bytes const& data,
                                              std::uint32_t offset, bool responseNeeded) {
  // A write without response is never recorded, so it neither blocks nor is blocked by a pending
  // request. A later answer to it matches no entry of its own.
  if (responseNeeded && !AddPendingRequest(connectionId, handle, RequestType::characteristicWrite)) {
    return RefuseSecondRequest(connectionId, handle, RequestType::characteristicWrite);
  }
  charWriteSignal_.Emit(connectionId, handle, data, offset, responseNeeded);
}

void Gatts::OnDescriptorValueWriteRequest(std::uint16_t connectionId, std::uint32_t handle, Bytes const& data,
                                          std::uint32_t offset) {
  // Descriptor writes are always recorded, since nothing marks them as needing no response.
  if (!AddPendingRequest(connectionId, handle, RequestType::descriptorWrite)) {
    return RefuseSecondRequest(connectionId, handle, RequestType::descriptorWrite);
  }
  descWriteSignal_.Emit(connectionId, handle, data, offset);
}

// The answer must match the pending entry. No entry, or an entry of a different kind, gives
// badGattState. The same kind with a different handle gives unexpectedHandle. Example: a pending
// characteristic read of handle 5 answered as a characteristic read of handle 7 gives
// unexpectedHandle. In every error case the entry stays.
std::error_code Gatts::ErasePendingRequest(std::uint16_t connectionId, std::uint32_t handle, RequestType type) {
  auto const it = pending_.find(connectionId);
  if (it == pending_.end() || it->second.second != type) return BluetoothError::badGattState;
  if (it->second.first != handle) return BluetoothError::unexpectedHandle;
  pending_.erase(it);
  return {};
}

// Returns null with ec set when the connection is unknown, has no device object, or CheckHandle
// rejects the handle for the attribute type. Otherwise it returns the connection, and ec holds
// CheckHandle's empty result.
std::shared_ptr<Interface::Connection> Gatts::FindRequestConnection(std::uint16_t connectionId, std::uint32_t handle,
                                                                    AttributeType type, std::error_code& ec) const {
  auto connection = interface_->FindConnection(connectionId);
  if (!connection || !connection->GetDeviceConnection()) {
    ec = BluetoothError::unknownConnectionHandle;
    return nullptr;
  }
  ec = CheckHandle(handle, type, false);
  return ec ? nullptr : connection;
}

// Shared check-then-send for the four answers. The request kind selects the attribute type that
// CheckHandle uses. On any error, handler is called later on the io context, never inside this
// call, and a link is returned either way. On success, call hands the answer to the device and its
// link is returned.
template <typename Call>
qorv::Link Gatts::Respond(std::uint16_t connectionId, std::uint32_t handle, RequestType type,
                          ErrorHandler const& handler, Call call) {
  bool const characteristic = type == RequestType::characteristicRead || type == RequestType::characteristicWrite;
  std::error_code ec;
  auto const connection = FindRequestConnection(
      connectionId, handle, characteristic ? AttributeType::characteristic : AttributeType::descriptor, ec);
  // The pending entry is erased only after the connection and handle checks pass. If those checks
  // fail, the request stays pending and later requests on that connection are still refused.
  if (!ec) ec = ErasePendingRequest(connectionId, handle, type);
  if (ec) {
    auto [wrapped, link] = LinkHandler(handler, false);
    asio::post(interface_->GetIoContext(), [wrapped = wrapped, ec] { wrapped(ec); });
    return link;
  }
  return call(connection->GetDeviceConnection()->GetGatts());
}

qorv::Link Gatts::RespondOnCharacteristicValueRead(std::uint16_t connectionId, std::uint32_t handle,
                                                   Bytes const& data, std::error_code const& status,
                                                   ErrorHandler const& handler) {
  // The lambda captures by reference. This works because Respond invokes it before returning,
  // while data, status and handler are still alive.
  return Respond(connectionId, handle, RequestType::characteristicRead, handler,
                 [&](Device::Connection::Gatts& device) {
                   return device.RespondOnCharacteristicValueRead(handle, data, status, handler);
                 });
}

// Same as the characteristic read answer, checked against a pending descriptor read and a
// descriptor handle.
qorv::Link Gatts::RespondOnDescriptorValueRead(std::uint16_t connectionId, std::uint32_t handle, Bytes const& data,
                                               std::error_code const& status, ErrorHandler const& handler) {
  return Respond(connectionId, handle, RequestType::descriptorRead, handler, [&](Device::Connection::Gatts& device) {
    return device.RespondOnDescriptorValueRead(handle, data, status, handler);
  });
}

// No data is sent, only the status. A write that was sent without response has no entry, so
// answering it ends in badGattState.
qorv::Link Gatts::RespondOnCharacteristicValueWrite(std::uint16_t connectionId, std::uint32_t handle,
                                                    std::error_code const& status, ErrorHandler const& handler) {
  return Respond(connectionId, handle, RequestType::characteristicWrite, handler,
                 [&](Device::Connection::Gatts& device) {
                   return device.RespondOnCharacteristicValueWrite(handle, status, handler);
                 });
}

qorv::Link Gatts::RespondOnDescriptorValueWrite(std::uint16_t connectionId, std::uint32_t handle,
                                                std::error_code const& status, ErrorHandler const& handler) {
  return Respond(connectionId, handle, RequestType::descriptorWrite, handler, [&](Device::Connection::Gatts& device) {
    return device.RespondOnDescriptorValueWrite(handle, status, handler);
  });
}

// Notifications and indications are not tracked as pending requests. Only the connection and the
// characteristic handle are checked. An error reaches handler later on the io context, together
// with the handle.
qorv::Link Gatts::SendNotifyOnCharacteristicValueChange(std::uint16_t connectionId, std::uint32_t handle,
                                                        bool responseNeeded, Bytes const& data,
                                                        NotifyHandler const& handler) {
  std::error_code ec;
  auto const connection = FindRequestConnection(connectionId, handle, AttributeType::characteristic, ec);
  if (ec) {
    auto [wrapped, link] = LinkHandler(handler, false);
    asio::post(interface_->GetIoContext(), [wrapped = wrapped, handle, ec] { wrapped(handle, ec); });
    return link;
  }
  return connection->GetDeviceConnection()->GetGatts().SendNotifyOnCharacteristicValueChange(handle, responseNeeded,
                                                                                             data, handler);
}

// Drops the connection's pending request, if there is one, without answering it. Erasing an id
// that has no entry does nothing.
void Gatts::ClearPendingRequests(std::uint16_t connectionId) { pending_.erase(connectionId); }

}  // namespace qorv
