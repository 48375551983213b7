#pragma once
// The setup daemon's BLE server: the client of the controller daemon, the
// setup GATT service it publishes there, the advertiser through which phones
// find and reach the appliance, and one setup API session per connection
// object. Every change of the controller's state drops the sessions; each
// change to enabled prepares the service, the sessions and the advertiser
// again. Everything runs on the daemon's event loop.

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "adv_data/adv_data.h"
#include "api/handshake_settings.h"
#include "link/ble_connection.h"
#include "qorv/ip_address.h"
#include "qorv/link.h"
#include "tavric/bt_ctrl.h"
#include "tavric/misc_links.h"

namespace asio {
class io_context;
}

namespace qorv {

class ApiWrox4If;
class RetryTimer;

// What the daemon's configuration does not name; the defaults are the
// daemon's own.
struct BleServerOptions {
  using CtrlFactory = std::function<std::shared_ptr<tavric::bt_ctrl>(std::shared_ptr<asio::io_context> const&,
                                                                     IpAddress const&, std::uint16_t)>;
  using AdvDataFactory = std::function<std::shared_ptr<ble_adv_data_modules::AdvData>(
      std::shared_ptr<asio::io_context> const&, std::string const&, nlohmann::json const&)>;

  // Empty: the controller client library over the daemon's event loop.
  CtrlFactory make_ctrl;
  // Empty: the advertising-data modules by name.
  AdvDataFactory make_adv_data;
  // Run when the controller is reached at 127.0.0.1.
  std::string loopback_command = "ip link set lo up 2>/dev/null || ifconfig lo up 2>/dev/null";
  // Before a failed data generation or advertiser start is retried.
  std::chrono::milliseconds retry_delay{30000};
  // Every phone link's key and bounds; an empty initial key is the
  // built-in one, the maximum chunk comes from the controller.
  BleConnection::Options link;
  // The sessions' handshake (the credentials program comes from the
  // server's own argument); without a PIN board PINs stay in memory.
  HandshakeSettings handshake;
};

class BleServer {
public:
  using bt_ctrl = tavric::bt_ctrl;
  using Bytes = std::vector<std::uint8_t>;
  using CtrlFactory = BleServerOptions::CtrlFactory;
  using AdvDataFactory = BleServerOptions::AdvDataFactory;
  using Options = BleServerOptions;

  // Builds the server and starts it. Throws std::runtime_error
  // "BT server: Can't find ADV data module [<name>]" for an unknown module.
  BleServer(std::shared_ptr<asio::io_context> io, IpAddress const& host, std::uint16_t port, Bytes service_uuid,
            ble_adv_data_modules::AdvParams const& adv_params, std::string const& module_name,
            nlohmann::json const& module_cfg, std::uint32_t conn_count, std::uint32_t max_processes,
            std::vector<std::regex> allow_list, std::vector<std::regex> block_list, std::string credentials_exe,
            Options options = {});
  ~BleServer();
  BleServer(BleServer const&) = delete;
  BleServer& operator=(BleServer const&) = delete;

  void Start();
  // Safe to call more than once.
  void Stop();

  // Serves a phone on a connection object this server did not create.
  void AddExteranlDev(std::shared_ptr<bt_ctrl::connection const> const& conn);

  // For tests and diagnostics.
  std::size_t GetSessionCount() const { return sessions_.size(); }
  std::size_t GetExternalSessionCount() const { return external_.size(); }
  tavric::gatt::profile const& GetGattTree() const { return tree_; }

private:
  using Waiter = tavric::misc::waiter<std::function<void()>>;

  void InitCtrl();
  void OnCtrlState(bt_ctrl::state state);
  void OnConnectionState(bt_ctrl::connection const* conn, bt_ctrl::connection::state state);
  void OnAdvState(bt_ctrl::advertiser::state state);
  void Post(void (BleServer::*step)());
  void CancelPreparation();
  void ResetCtrl();
  // A session of a phone's link with the configured commands and
  // handshake: one of the own connection objects' sessions, or a session
  // of its own (external connection objects).
  void AddSession(std::shared_ptr<BleConnection> link);
  std::shared_ptr<ApiWrox4If> MakeSession(std::shared_ptr<BleConnection> link);
  std::shared_ptr<BleConnection> MakeLink(std::shared_ptr<bt_ctrl::connection const> const& conn,
                                          tavric::gatt::service const& service, std::function<void()> on_close);
  tavric::gatt::service const* GetService() const;

  // GATT service preparation.
  void PrepareGatts();
  void PrepareGattsAddServiceRespHandler(unsigned handle, std::error_code const& ec,
                                         std::shared_ptr<Waiter> const& waiter);
  void PrepareGattsAddCharaRespHandler(unsigned handle, std::error_code const& ec,
                                       std::shared_ptr<Waiter> const& waiter, tavric::gatt::service* service,
                                       Bytes const& uuid,
                                       std::set<tavric::gatt::characteristic::property> const& properties,
                                       std::set<tavric::gatt::attribute_permission> const& permissions);
  void PrepareGattsAddDescRespHandler(unsigned handle, std::error_code const& ec,
                                      std::shared_ptr<Waiter> const& waiter,
                                      tavric::gatt::characteristic* characteristic, Bytes const& uuid,
                                      std::set<tavric::gatt::attribute_permission> const& permissions);
  void FailPreparation(char const* what, Bytes const& uuid, std::error_code const& ec, Waiter& waiter);
  void OnGattsInitialPrepareDone();
  void OnConnectionQueue(bt_ctrl::connection_queue const& queue, std::error_code const& ec);
  void OnServiceEnabled(std::error_code const& ec);
  void SetBaseGattsHandlers(bt_ctrl::connection::gatts& gatts);
  void DefaultErrorHandler(std::error_code const& ec);

  // Advertiser management.
  void ManageAdv();
  void AdvDataGenerationStartHandler(ble_adv_data_modules::AdElementMap const& primary,
                                     ble_adv_data_modules::OptionalAdElementMap const& scan_rsp,
                                     std::error_code const& ec);
  void AdvStartHandler(std::chrono::seconds const& duration, std::optional<std::chrono::seconds> const& remaining,
                       std::error_code const& ec);
  void RetryLater(std::function<void()> step);
  bool AnyOwnConnection(std::initializer_list<bt_ctrl::connection::state> states) const;

  std::string const prefix_ = "BT server: ";
  std::shared_ptr<asio::io_context> io_;
  IpAddress host_;
  Options options_;
  std::shared_ptr<bt_ctrl> ctrl_;
  ble_adv_data_modules::AdvParams adv_params_;
  std::shared_ptr<ble_adv_data_modules::AdvData> adv_data_;
  std::uint32_t max_processes_;
  std::vector<std::regex> allow_list_;
  std::vector<std::regex> block_list_;
  std::string credentials_exe_;
  std::shared_ptr<bt_ctrl::advertiser> adv_;
  std::list<std::shared_ptr<bt_ctrl::connection>> own_conns_;
  std::unique_ptr<RetryTimer> retry_timer_;
  Bytes service_uuid_;
  tavric::gatt::profile tree_;
  unsigned max_chunk_ = 512;
  std::list<ApiWrox4If> sessions_;
  std::set<std::shared_ptr<ApiWrox4If>> external_;
  std::vector<tavric::utils::scoped_link> state_links_;
  tavric::utils::scoped_link enable_link_;
  tavric::utils::scoped_link new_conn_link_;
  tavric::utils::scoped_link adv_start_link_;
  ScopedLink generation_link_;
  ScopedLink update_link_;
  std::weak_ptr<Waiter> waiter_;
  std::shared_ptr<void> preparation_;
  std::shared_ptr<void> run_;
  std::shared_ptr<void> object_ = std::make_shared<char>();
};

}  // namespace qorv
