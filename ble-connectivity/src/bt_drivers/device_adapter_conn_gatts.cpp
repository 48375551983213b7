/*
 * Carries the GATT server side of one link between the main thread and the driver. The peer's read
 * and write requests arrive on stack threads through the static handlers, which copy their
 * arguments and dispatch them to the main thread as signals. Answers go through Respond, which
 * turns the status into the driver's number and runs the slot on the adapter's worker.
 * Notifications and indications wait in pending_ under a ticket until the driver's completion, a
 * refused slot call or Abort answers them, each one once.
 */
#include "bt_drivers/device_adapter_conn_gatts.h"

#include "bt_drivers/device_adapter_gatts.h"
#include "qorv/log.h"

#include <asio.hpp>

#include <vector>

namespace qorv::bt_drivers {

namespace {

using error::DeviceError;
using error::GattsError;

// The number for any failure that is not a GATT protocol error; it is also the top of the range
// that passes through unchanged.
constexpr std::uint32_t kOtherFailure = 24;

// Empty when the driver gives no bytes, so a null pointer with a nonzero length is never read.
std::vector<std::uint8_t> Copy(std::uint32_t length, std::uint8_t const* value) {
  if (!length || !value) return {};
  return std::vector<std::uint8_t>(value, value + length);
}

}  // namespace

// Success gives 0 whatever the category. A GATT protocol error from 1 to 24 keeps its value, so
// GattProto 5 gives 5, while GattProto 30 or an error of any other category gives 24.
std::uint32_t ToGattsStatus(std::error_code const& status) {
  if (status.value() == 0) return 0;
  if (status.category() == error::GetGattProtoCategory() && status.value() > 0 &&
      status.value() < static_cast<int>(kOtherFailure) + 1) {
    return static_cast<std::uint32_t>(status.value());
  }
  return kOtherFailure;
}

DeviceAdapterC::Connection::Gatts::Gatts(Connection& connection)
    : connection_(connection), mainContext_(connection.GetMainContextPtr()) {}

DeviceAdapterC::Connection::Gatts::~Gatts() { Abort(GattsError::Aborted); }

QorvBleGatts_cbs_t const& DeviceAdapterC::Connection::Gatts::RequestCallbacks() {
  static const QorvBleGatts_cbs_t callbacks{&CharValueReadReqHandler, &DescValueReadReqHandler,
                                            &CharValueWriteReqHandler, &DescValueWriteReqHandler};
  return callbacks;
}

void DeviceAdapterC::Connection::Gatts::Abort(std::error_code const& error) {
  // The map is swapped out before any handler runs, so a notification sent from one of these
  // handlers goes into the fresh map and is not answered with this error.
  std::map<std::uintptr_t, Pending> pending;
  pending.swap(pending_);
  for (auto const& entry : pending) (*entry.second)(0, error);
}

// ---- responses ----

void DeviceAdapterC::Connection::Gatts::Respond(std::error_code const& status, ErrorHandler const& handler, Slot slot) {
  // Once the connection is shut down no slot is called, but the handler still gets an answer,
  // posted so that it never runs inside this call.
  if (connection_.IsShutDown()) {
    asio::post(*mainContext_, [handler] { handler(DeviceError::CantFindDevice); });
    return;
  }
  const std::uint32_t number = ToGattsStatus(status);
  // Example: a DeviceError maps to 24 and is refused here with BadErrorCode, while a GATT protocol
  // error numbered 24 passes because its category matches.
  if (number == kOtherFailure && status.category() != error::GetGattProtoCategory()) {
    // Only a GATT protocol error says what the peer must be told.
    asio::post(*mainContext_, [handler] { handler(GattsError::BadErrorCode); });
    return;
  }
  // The worker checks the callback token before touching the driver; when the token has expired no
  // response is sent and the handler gets CantFindDevice. The result returns to the main thread
  // through the worker context's main context.
  connection_.GetAdapter().PostToWorker([ctx = connection_.GetWorkerCtx(), token = connection_.GetCallbackToken(),
                                         number, handler, slot = std::move(slot)] {
    std::error_code result = DeviceError::CantFindDevice;
    if (token.lock()) result = ToGattsError(slot(*ctx->table, ctx->handle, number));
    asio::post(*ctx->mainContext, [handler, result] { handler(result); });
  });
}

void DeviceAdapterC::Connection::Gatts::RespondOnCharacteristicValueReadImpl(std::uint32_t handle, Bytes const& value,
                                                                             std::error_code const& status,
                                                                             ErrorHandler const& handler) {
  Respond(status, handler, [handle, value](QorvBt_t const& t, QorvBleConn_s* c, std::uint32_t n) {
    // A driver without this slot answers 1, which ToGattsError turns into InternalFailure.
    if (!t.gatts_char_value_read_rsp) return 1;
    return t.gatts_char_value_read_rsp(c, handle, n, static_cast<std::uint32_t>(value.size()), value.data());
  });
}

void DeviceAdapterC::Connection::Gatts::RespondOnDescriptorValueReadImpl(std::uint32_t handle, Bytes const& value,
                                                                         std::error_code const& status,
                                                                         ErrorHandler const& handler) {
  Respond(status, handler, [handle, value](QorvBt_t const& t, QorvBleConn_s* c, std::uint32_t n) {
    if (!t.gatts_desc_value_read_rsp) return 1;
    return t.gatts_desc_value_read_rsp(c, handle, n, static_cast<std::uint32_t>(value.size()), value.data());
  });
}

void DeviceAdapterC::Connection::Gatts::RespondOnCharacteristicValueWriteImpl(std::uint32_t handle,
                                                                              std::error_code const& status,
                                                                              ErrorHandler const& handler) {
  Respond(status, handler, [handle](QorvBt_t const& t, QorvBleConn_s* c, std::uint32_t n) {
    return t.gatts_char_value_write_rsp ? t.gatts_char_value_write_rsp(c, handle, n) : 1;
  });
}

void DeviceAdapterC::Connection::Gatts::RespondOnDescriptorValueWriteImpl(std::uint32_t handle,
                                                                          std::error_code const& status,
                                                                          ErrorHandler const& handler) {
  Respond(status, handler, [handle](QorvBt_t const& t, QorvBleConn_s* c, std::uint32_t n) {
    return t.gatts_desc_value_write_rsp ? t.gatts_desc_value_write_rsp(c, handle, n) : 1;
  });
}

// ---- notifications and indications ----

void DeviceAdapterC::Connection::Gatts::SendNotifyOnCharacteristicValueChangeImpl(std::uint32_t handle, bool indicate,
                                                                                  Bytes const& value,
                                                                                  NotifyHandler const& handler) {
  // After shutdown the handler gets handle 0 and CantFindDevice, posted, and nothing is filed in
  // pending_.
  if (connection_.IsShutDown()) {
    asio::post(*mainContext_, [handler] { handler(0, DeviceError::CantFindDevice); });
    return;
  }
  // The ticket is the address of the shared handler; the entry in pending_ keeps that object
  // alive, so no other pending notification can share its ticket.
  auto callback = std::make_shared<NotifyHandler>(handler);
  const auto ticket = reinterpret_cast<std::uintptr_t>(callback.get());
  pending_.emplace(ticket, callback);
  connection_.GetAdapter().PostToWorker([ctx = connection_.GetWorkerCtx(), token = connection_.GetCallbackToken(),
                                         handle, value, indicate, ticket] {
    if (!token.lock()) return;  // the abort that replaced the token answered it
    auto const& t = *ctx->table;
    const int code = t.gatts_char_value_notify
                         ? t.gatts_char_value_notify(ctx->handle, handle, static_cast<std::uint32_t>(value.size()),
                                                     value.data(), indicate ? 1 : 0, &NotifyDoneHandler,
                                                     reinterpret_cast<void*>(ticket))
                         : 1;
    const std::error_code error = ToGattsError(code);
    // On success the answer comes later through NotifyDoneHandler with the same ticket; only a
    // refused call completes the entry here.
    if (!error) return;
    asio::post(*ctx->mainContext, [ctx, token, ticket, handle, error] {
      // The token is checked again on the main thread, because an Abort may have answered the
      // entry between the worker step and this one.
      if (token.lock()) ctx->connection->gatts_->Complete(ticket, handle, error);
    });
  });
}

void DeviceAdapterC::Connection::Gatts::Complete(std::uintptr_t ticket, std::uint32_t handle,
                                                 std::error_code const& error) {
  // A ticket that is gone was already answered by Abort or by the other completion path, so a
  // second answer is dropped.
  auto it = pending_.find(ticket);
  if (it == pending_.end()) return;
  // The entry is erased before its handler runs, so a handler that sends another notification
  // never meets its own ticket.
  Pending callback = std::move(it->second);
  pending_.erase(it);
  (*callback)(handle, error);
}

// ---- driver callbacks (stack threads, and the worker for notifications) ----

void DeviceAdapterC::Connection::Gatts::NotifyDoneHandler(QorvBleConn_s* conn, std::uint32_t handle,
                                                          std::uint32_t result, void* ctx) {
  // The driver's result number goes through the same mapping as slot results; the ticket comes
  // back as the context word given to gatts_char_value_notify.
  const auto ticket = reinterpret_cast<std::uintptr_t>(ctx);
  const std::error_code error = ToGattsError(static_cast<int>(result));
  DispatchToMain(conn, [ticket, handle, error](Connection& c) { c.gatts_->Complete(ticket, handle, error); });
}

void DeviceAdapterC::Connection::Gatts::CharValueReadReqHandler(QorvBleConn_s* conn, std::uint32_t handle,
                                                                std::uint32_t offset) {
  DispatchToMain(conn, [handle, offset](Connection& c) { c.gatts_->NotifyCharacteristicValueRead(handle, offset); });
}

void DeviceAdapterC::Connection::Gatts::DescValueReadReqHandler(QorvBleConn_s* conn, std::uint32_t handle,
                                                                std::uint32_t offset) {
  DispatchToMain(conn, [handle, offset](Connection& c) { c.gatts_->NotifyDescriptorValueRead(handle, offset); });
}

void DeviceAdapterC::Connection::Gatts::CharValueWriteReqHandler(QorvBleConn_s* conn, std::uint32_t handle,
                                                                 bool responseNeeded, std::uint32_t offset,
                                                                 std::uint32_t length, std::uint8_t const* value) {
  // The bytes are copied here, on the calling thread, so the main-thread signal never reads the
  // driver's buffer.
  DispatchToMain(conn, [handle, responseNeeded, offset, bytes = Copy(length, value)](Connection& c) {
    c.gatts_->NotifyCharacteristicValueWrite(handle, bytes, offset, responseNeeded);
  });
}

void DeviceAdapterC::Connection::Gatts::DescValueWriteReqHandler(QorvBleConn_s* conn, std::uint32_t handle,
                                                                 std::uint32_t offset, std::uint32_t length,
                                                                 std::uint8_t const* value) {
  DispatchToMain(conn, [handle, offset, bytes = Copy(length, value)](Connection& c) {
    c.gatts_->NotifyDescriptorValueWrite(handle, bytes, offset);
  });
}

}  // namespace qorv::bt_drivers
