// One LE link of a DeviceAdapterC: opened as a central (Connect) or handed
// to a connectable advertiser (Listen), closed, queried and tuned, with its
// GATT client and per-link GATT server. Its state follows the driver's
// connection callbacks on the main thread; when the link closes, every
// operation still waiting on it completes at once with an error.
#pragma once

#include "bt_drivers/device_adapter.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qorv::bt_drivers {

class DeviceAdapterC::Connection : public Device::Connection {
 public:
  class Gattc;
  class Gatts;

  // What worker tasks and driver callbacks need, so that they never depend
  // on the connection object itself. The driver keeps its address as the
  // user context of the driver connection.
  struct WorkerCtx {
    std::shared_ptr<asio::io_context> mainContext;
    std::string prefix;
    std::mutex mutex;                     // guards callbackToken only
    std::weak_ptr<void> callbackToken;
    Connection* connection = nullptr;     // set once, never changed
    QorvBleConn_s* handle = nullptr;      // worker thread only
    QorvBt_t const* table = nullptr;
    DeviceAdapterC* adapter = nullptr;    // its driver handle, on the worker

    std::weak_ptr<void> CallbackToken() {
      std::lock_guard<std::mutex> lock(mutex);
      return callbackToken;
    }
  };

  explicit Connection(DeviceAdapterC& adapter);
  ~Connection() override;

  Connection(Connection const&) = delete;
  Connection& operator=(Connection const&) = delete;

  Device::Connection::Gattc& GetGattc() override;
  Device::Connection::Gattc const& GetGattc() const override;
  Device::Connection::Gatts& GetGatts() override;
  Device::Connection::Gatts const& GetGatts() const override;

  // Final: the driver connection is destroyed and every waiter answered;
  // a second run does nothing.
  void Shutdown();
  // Queued work drops itself and every waiter is answered with `error`.
  void AbortPending(std::error_code const& error);
  // From a driver callback on a stack thread: runs `body` on the main thread
  // while the connection's current callback token lives.
  static void DispatchToMain(QorvBleConn_s* handle, std::function<void(Connection&)> body);

  // For the advertiser and the GATT objects of this connection.
  bool IsShutDown() const { return !instanceToken_; }
  std::weak_ptr<void> GetInstanceToken() const { return instanceToken_; }
  std::weak_ptr<void> GetCallbackToken() const { return callbackToken_; }
  std::shared_ptr<WorkerCtx> const& GetWorkerCtx() const { return ctx_; }
  DeviceAdapterC& GetAdapter() const { return adapter_; }
  std::shared_ptr<asio::io_context> const& GetMainContextPtr() const { return mainContext_; }
  std::string const& GetLogPrefix() const { return prefix_; }
  // Whether a connect or an advertiser start targets the connection now.
  bool IsBusyOpening() const { return connectInFlight_ || opening_; }
  // An accepted advertiser start that waits for a central on this link.
  void BeginListen();
  // Its completion: on an error the link gives up opening.
  void EndListen(std::error_code const& error);
  // A close on behalf of the advertiser's stop, whose tie holds `handler`.
  void CloseFor(ErrorHandler const& handler) { CloseImpl(handler); }

 protected:
  void ConnectImpl(Address const& peer, Phy phy, ErrorHandler const& handler) override;
  void AcceptImpl(Device::Advertiser& advertiser, ErrorHandler const& handler) override;
  void CloseImpl(ErrorHandler const& handler) override;
  void GetAddressImpl(AddressHandler const& handler) const override;
  void GetRssiImpl(RssiHandler const& handler) const override;
  void SetPhyImpl(Phy phy, ErrorHandler const& handler) override;
  void GetPhyImpl(PhyHandler const& handler) const override;
  void SetParamsImpl(std::uint16_t minInterval, std::uint16_t maxInterval, std::uint16_t latency,
                     std::uint16_t timeout, ErrorHandler const& handler) override;
  void GetParamsImpl(ParamsHandler const& handler) const override;
  void SetLatencyImpl(bool enable, ErrorHandler const& handler) override;
  void GetLatencyImpl(LatencyHandler const& handler) override;

 private:
  struct Token {};

  void UpdateState();
  void OnInternalState(InternalState state);
  void AnswerRssi(std::int8_t rssi, std::error_code const& error) const;
  // Posts a completion to the main thread.
  void Post(std::function<void()> fn) const;
  // Runs `call` on the worker with the driver handle while the callback
  // token lives (else Connection error 1) and hands the converted result to
  // `done` on the main thread.
  void CallDriver(std::function<int(QorvBt_t const&, QorvBleConn_s*)> call,
                  std::function<void(std::error_code const&)> done) const;

  static void OpenedHandler(QorvBleConn_s* conn, std::uint16_t mtu);
  static void ClosedHandler(QorvBleConn_s* conn);
  static void MtuChangedHandler(QorvBleConn_s* conn, std::uint16_t mtu);
  static void PhyChangedHandler(QorvBleConn_s* conn, QorvBleConn_phy_e phy);
  static void ParamsChangedHandler(QorvBleConn_s* conn, QorvBleConn_params_t params);
  static void RssiUpdateHandler(QorvBleConn_s* conn, std::uint32_t result, std::int8_t rssi);

  std::string kind_ = "Conn";
  std::string prefix_;
  DeviceAdapterC& adapter_;
  std::shared_ptr<asio::io_context> mainContext_;
  asio::io_context* mainRaw_;
  std::unique_ptr<Gattc> gattc_;
  std::unique_ptr<Gatts> gatts_;
  qorv::ScopedLink internalStateLink_;
  mutable std::vector<RssiHandler> rssiWaiters_;
  bool connectInFlight_ = false;
  std::uint32_t closeCount_ = 0;
  bool opening_ = false;
  bool closing_ = false;
  std::shared_ptr<Token> callbackToken_;
  std::shared_ptr<WorkerCtx> ctx_;
  std::shared_ptr<Token> instanceToken_;
};

// Driver result codes of the connection slots and of the RSSI callback.
std::error_code ToConnectionError(long long result);
QorvBleConn_phy_e ToCConnPhy(Device::Phy phy);
Device::Phy ToConnPhy(QorvBleConn_phy_e const& phy);
QorvBle_addr_type_e ToCAddrType(Device::AddrType type);

}  // namespace qorv::bt_drivers
