// The GATT server side of one link: the peer's reads and writes of our
// attributes arrive as signals on the main thread, the answers and our
// notifications and indications go back through the driver.
#pragma once

#include "bt_drivers/device_adapter_conn.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <system_error>

namespace qorv::bt_drivers {

class DeviceAdapterC::Connection::Gatts : public Device::Connection::Gatts {
 public:
  explicit Gatts(Connection& connection);
  ~Gatts() override;

  Gatts(Gatts const&) = delete;
  Gatts& operator=(Gatts const&) = delete;

  // Answers every notification and indication still pending with (0, error).
  void Abort(std::error_code const& error);

  // The request callbacks the adapter hands to the driver.
  static QorvBleGatts_cbs_t const& RequestCallbacks();

 protected:
  void SendNotifyOnCharacteristicValueChangeImpl(std::uint32_t handle, bool indicate, Bytes const& value,
                                                 NotifyHandler const& handler) override;
  void RespondOnCharacteristicValueReadImpl(std::uint32_t handle, Bytes const& value,
                                            std::error_code const& status, ErrorHandler const& handler) override;
  void RespondOnDescriptorValueReadImpl(std::uint32_t handle, Bytes const& value, std::error_code const& status,
                                        ErrorHandler const& handler) override;
  void RespondOnCharacteristicValueWriteImpl(std::uint32_t handle, std::error_code const& status,
                                             ErrorHandler const& handler) override;
  void RespondOnDescriptorValueWriteImpl(std::uint32_t handle, std::error_code const& status,
                                         ErrorHandler const& handler) override;

 private:
  using Pending = std::shared_ptr<NotifyHandler>;
  using Slot = std::function<int(QorvBt_t const&, QorvBleConn_s*, std::uint32_t status)>;

  // Checks a response and runs `slot` on the worker with its status number.
  void Respond(std::error_code const& status, ErrorHandler const& handler, Slot slot);
  void Complete(std::uintptr_t ticket, std::uint32_t handle, std::error_code const& error);

  static void CharValueReadReqHandler(QorvBleConn_s* conn, std::uint32_t handle, std::uint32_t offset);
  static void DescValueReadReqHandler(QorvBleConn_s* conn, std::uint32_t handle, std::uint32_t offset);
  static void CharValueWriteReqHandler(QorvBleConn_s* conn, std::uint32_t handle, bool responseNeeded,
                                       std::uint32_t offset, std::uint32_t length, std::uint8_t const* value);
  static void DescValueWriteReqHandler(QorvBleConn_s* conn, std::uint32_t handle, std::uint32_t offset,
                                       std::uint32_t length, std::uint8_t const* value);
  static void NotifyDoneHandler(QorvBleConn_s* conn, std::uint32_t handle, std::uint32_t result, void* ctx);

  Connection& connection_;
  std::shared_ptr<asio::io_context> mainContext_;
  std::map<std::uintptr_t, Pending> pending_;
};

// The status number a response carries to the driver: 0 success, 1 to 23
// the ATT errors of GattProtoError, 24 any other failure.
std::uint32_t ToGattsStatus(std::error_code const& status);

}  // namespace qorv::bt_drivers
