// One advertising set of a DeviceAdapterC. Its own address, PHY, channels,
// transmit power and interval are fixed at creation; data may be set at any
// time. A connectable start binds a connection of the same adapter, which
// waits in Opening: once a central connects (or the connection closes) the
// advertiser is Stopped and unbound, and stopping it closes the connection.
#pragma once

#include "bt_drivers/device_adapter_conn.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace qorv::bt_drivers {

class DeviceAdapterC::Advertiser : public Device::Advertiser {
 public:
  // Throws std::runtime_error on a bad address, PHY or channel.
  Advertiser(DeviceAdapterC& adapter, Address const& ownAddress, Phy phy, std::set<std::uint8_t> const& channels,
             std::int8_t txPower, std::uint16_t interval);
  ~Advertiser() override;

  Advertiser(Advertiser const&) = delete;
  Advertiser& operator=(Advertiser const&) = delete;

  // Final; a second run does nothing.
  void Shutdown();
  // A connectable start on behalf of `connection` (its Listen), with no tie
  // of its own: the caller's tie already holds `handler`.
  void StartFor(Connection& connection, ErrorHandler const& handler) { StartImpl(&connection, handler); }

 protected:
  void StartImpl(Device::Connection* connection, ErrorHandler const& handler) override;
  void StopImpl(ErrorHandler const& handler) override;
  void SetDataImpl(Bytes const& advData, Bytes const* scanResponse, ErrorHandler const& handler) override;

 private:
  struct Token {};
  struct WorkerCtx;

  void UpdateState();
  void BindConnection(Connection* connection);
  void OnConnectionState(Connection::State state);
  void OnInternalState(InternalState state);
  void RenewCallbackToken();
  void Post(std::function<void()> fn) const;

  std::string kind_ = "Adv";
  std::string prefix_;
  DeviceAdapterC& adapter_;
  std::shared_ptr<asio::io_context> mainContext_;
  asio::io_context* mainRaw_;
  qorv::ScopedLink internalStateLink_;
  Connection* bound_ = nullptr;
  qorv::ScopedLink boundStateLink_;
  bool startInFlight_ = false;
  bool stopping_ = false;
  std::uint32_t stopCount_ = 0;
  std::shared_ptr<Token> callbackToken_;
  std::shared_ptr<WorkerCtx> ctx_;
  std::shared_ptr<Token> instanceToken_;
};

// Advertising PHY and channel set in the driver's terms; bad values throw
// std::runtime_error.
QorvBleAdv_phy_e ToCAdvPhy(Device::Phy phy);
std::uint32_t ToChannelMask(std::set<std::uint8_t> const& channels);
// Driver result codes of the advertiser slots.
std::error_code ToAdvertiserError(int result);

}  // namespace qorv::bt_drivers
