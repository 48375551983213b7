/*
 * Builds the BLE server from a controller client, its advertiser and a fixed number of own
 * connection objects. Each object gets base GATT handlers and a state watcher, and then the server
 * is started. Start resets the controller. Every controller state change tears down the sessions
 * and subscriptions, and an enabled controller posts either GATT preparation or advertising
 * management. run_ is replaced on each Start and reset on Stop, and it is handed to TieMember and
 * TieHandler with posted steps and handlers. External connection objects get sessions kept in a
 * set, which they leave through a posted step when their link closes.
 */
#include "server/ble_server.h"

#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <cstdlib>
#include <exception>
#include <stdexcept>

#include "api/api_wrox4_if.h"
#include "link/tavric_connection.h"
#include "qorv/child_process.h"
#include "qorv/log.h"
#include "qorv/strings.h"
#include "qorv/tie.h"
#include "server/retry_timer.h"
#include "tavric/tavric.h"
#include "util/asio/event_loop.h"

namespace qorv {

namespace {

std::shared_ptr<tavric::bt_ctrl> CreateCtrl(std::shared_ptr<asio::io_context> const& io, IpAddress const& host,
                                            std::uint16_t port) {
  // The daemon's io_context is wrapped in the library's event_loop, and the host goes to the
  // library as text.
  auto loop = std::make_shared<tavric::utils::asio::event_loop>(*io);
  return tavric::create_bt_ctrl(loop, std::nullopt, tavric::utils::ip_address(host.ToString()), port);
}

void LogLibrary(tavric::bt_ctrl::log_level level, std::string const& text) {
  using L = tavric::bt_ctrl::log_level;
  // Each of the library's four levels goes to the daemon log level of the same name.
  switch (level) {
    case L::error: Log::Error() << text << std::endl; break;
    case L::warning: Log::Warn() << text << std::endl; break;
    case L::info: Log::Info() << text << std::endl; break;
    case L::debug: Log::Debug() << text << std::endl; break;
  }
}

}  // namespace

BleServer::BleServer(std::shared_ptr<asio::io_context> io, IpAddress const& host, std::uint16_t port,
                     Bytes service_uuid, ble_adv_data_modules::AdvParams const& adv_params,
                     std::string const& module_name, nlohmann::json const& module_cfg, std::uint32_t conn_count,
                     std::uint32_t max_processes, std::vector<std::regex> allow_list,
                     std::vector<std::regex> block_list, std::string credentials_exe, Options options)
    : io_(std::move(io)), host_(host), options_(std::move(options)),
      ctrl_((options_.make_ctrl ? options_.make_ctrl : CtrlFactory(CreateCtrl))(io_, host_, port)), adv_params_(adv_params),
      adv_data_((options_.make_adv_data ? options_.make_adv_data
                                        : AdvDataFactory(ble_adv_data_modules::CreateAdvData))(io_, module_name,
                                                                                               module_cfg)),
      max_processes_(max_processes), allow_list_(std::move(allow_list)), block_list_(std::move(block_list)),
      credentials_exe_(std::move(credentials_exe)), adv_(ctrl_->create_advertiser()),
      retry_timer_(std::make_unique<RetryTimer>(*io_)), service_uuid_(std::move(service_uuid)) {
  // A null from the factory means there is no module of that name. The constructor throws before
  // any connection object is created or the server is started.
  if (!adv_data_) throw std::runtime_error(prefix_ + "Can't find ADV data module [" + module_name + "]");
  InitCtrl();
  // With conn_count zero, own_conns_ stays empty, and an enabled controller then goes straight to
  // advertising management.
  for (std::uint32_t i = 0; i < conn_count; ++i) {
    auto conn = ctrl_->create_connection();
    SetBaseGattsHandlers(conn->get_gatts());
    // The watcher captures only the raw pointer, which is used for logging; ownership stays in
    // own_conns_.
    bt_ctrl::connection const* raw = conn.get();
    state_links_.emplace_back(
        conn->notify_on_state_change([this, raw](bt_ctrl::connection::state s) { OnConnectionState(raw, s); }));
    own_conns_.push_back(std::move(conn));
  }
  Start();
}

BleServer::~BleServer() {
  Stop();
  // Sessions first: their links close their connection objects on the way.
  external_.clear();
  sessions_.clear();
}

void BleServer::InitCtrl() {
  // The library's log tag is the prefix without its trailing ": ".
  ctrl_->set_log_handler(LogLibrary, prefix_.substr(0, prefix_.size() - 2));
  // Only a weak reference to object_ is captured. Once the server is gone, an exception is still
  // logged but no longer thrown again on the loop.
  std::weak_ptr<void> object = object_;
  auto io = io_;
  ctrl_->set_exception_handler([prefix = prefix_, object, io](std::string const& text) {
    // Rethrowing here only extracts the message, and an exception not derived from std::exception
    // leaves what empty.
    std::exception_ptr current = std::current_exception();
    std::string what;
    try {
      if (current) std::rethrow_exception(current);
    } catch (std::exception const& e) {
      what = std::string(": ") + e.what();
    } catch (...) {
    }
    Log::Error() << prefix << "Exception: " << text << what << std::endl;
    // Thrown again on the loop, it ends the daemon's run.
    if (current && !object.expired()) asio::post(*io, [current] { std::rethrow_exception(current); });
  });
  state_links_.emplace_back(ctrl_->notify_on_state_change([this](bt_ctrl::state s) { OnCtrlState(s); }));
  state_links_.emplace_back(adv_->notify_on_state_change([this](bt_ctrl::advertiser::state s) { OnAdvState(s); }));
}

void BleServer::Post(void (BleServer::*step)()) { asio::post(*io_, TieMember(step, this, run_)); }

void BleServer::OnCtrlState(bt_ctrl::state state) {
  Log::Debug() << prefix_ << "Ctrl change state to " << bt_ctrl::to_string(state) << std::endl;
  // Any state change, a repeated one included, drops the preparation, the retry, both session sets
  // and the enable and new-connection subscriptions before anything is rebuilt.
  CancelPreparation();
  retry_timer_->Cancel();
  sessions_.clear();
  external_.clear();
  enable_link_.release();
  new_conn_link_.release();
  // Only the enabled state starts work again. Without own connection objects, GATT preparation is
  // skipped.
  if (state == bt_ctrl::state::enabled) Post(own_conns_.empty() ? &BleServer::ManageAdv : &BleServer::PrepareGatts);
}

void BleServer::OnConnectionState(bt_ctrl::connection const* conn, bt_ctrl::connection::state state) {
  using S = bt_ctrl::connection::state;
  if (state == S::closed) {
    Log::Debug() << prefix_ << "Connection [" << ConnectionIdentity(conn) << "] closed" << std::endl;
    // The advertiser is reconsidered on a later turn of the loop, not inside the library's
    // notification.
    Post(&BleServer::ManageAdv);
  } else if (state == S::opened) {
    Log::Debug() << prefix_ << "Connection [" << ConnectionIdentity(conn) << "] opened" << std::endl;
  }
}

void BleServer::Start() {
  // run_ doubles as the running flag, so a second Start does nothing.
  if (run_) return;
  Log::Debug() << prefix_ << "Start" << std::endl;
  if (host_.ToString() == "127.0.0.1") {
    // The loopback command runs only for a controller at 127.0.0.1. Its failure is logged at info
    // level and the start goes on.
    int const status = RunShellCommand(options_.loopback_command);
    // RunShellCommand's -1 stays -1, and any other status is turned into the command's exit code.
    int const rc = status == -1 ? -1 : ExitCodeOfStatus(status);
    if (rc != 0) {
      Log::Info() << prefix_ << "Failed to bring up loopback interface (rc=" << rc << "), connection may fail"
                  << std::endl;
    } else {
      Log::Info() << prefix_ << "Loopback interface checked/started" << std::endl;
    }
  }
  // The fresh token is created before the reset, so that the reset's completion handler is tied to
  // this run.
  run_ = std::make_shared<char>();
  ctrl_->reset(TieHandler(
      [prefix = prefix_](std::error_code const& ec) {
        if (!ec) return;
        // Only a failure reaches the throw, and its message carries the error's category, value
        // and text.
        throw std::runtime_error(prefix + "Failed to connect to BT ctrl [" + ec.category().name() + ": " +
                                 std::to_string(ec.value()) + "]: " + ec.message());
      },
      run_));
}

void BleServer::Stop() {
  // Only the log line depends on a run being active. The teardown below runs on every call.
  if (run_) Log::Debug() << prefix_ << "Stop" << std::endl;
  CancelPreparation();
  generation_link_.Unlink();
  update_link_.Unlink();
  adv_start_link_.release();
  // A retry due in 30 s would hold the daemon's drain.
  retry_timer_->Cancel();
  run_.reset();
  enable_link_.release();
  // The generation stop ignores its result, and the controller is disabled last.
  adv_data_->StopGeneration([](std::error_code const&) {});
  ctrl_->disable();
}

void BleServer::ResetCtrl() {
  ctrl_->reset([](std::error_code const&) {});
}

tavric::gatt::service const* BleServer::GetService() const {
  // Takes the first primary service in the tree, or null while none has been prepared.
  auto const services = tree_.get_primary_services();
  return services.empty() ? nullptr : *services.begin();
}

std::shared_ptr<BleConnection> BleServer::MakeLink(std::shared_ptr<bt_ctrl::connection const> const& conn,
                                                   tavric::gatt::service const& service,
                                                   std::function<void()> on_close) {
  BleConnection::Options link = options_.link;
  // Each link gets the configured options, with the chunk bound replaced by max_chunk_, which is
  // 512 until changed.
  link.max_chunk = max_chunk_;
  return std::make_shared<TavricBleConnection>(io_, conn, service, std::move(on_close), std::move(link));
}

namespace {

ApiWrox4If::Limits const kSessionLimits{true, 524288, 524288};

ApiWrox4If::Commands SessionCommands(std::uint32_t max_processes, std::vector<std::regex> const& allow,
                                     std::vector<std::regex> const& block) {
  ApiWrox4If::Commands commands;
  commands.max_processes = max_processes;
  commands.allow.assign(allow.begin(), allow.end());
  commands.block.assign(block.begin(), block.end());
  return commands;
}

}  // namespace

void BleServer::AddSession(std::shared_ptr<BleConnection> link) {
  HandshakeSettings handshake = options_.handshake;
  // The server's own credentials program overrides whatever the handshake options held.
  handshake.credentials_exe = credentials_exe_;
  sessions_.emplace_back(io_, std::move(link), kSessionLimits,
                         SessionCommands(max_processes_, allow_list_, block_list_), std::move(handshake));
}

std::shared_ptr<ApiWrox4If> BleServer::MakeSession(std::shared_ptr<BleConnection> link) {
  HandshakeSettings handshake = options_.handshake;
  handshake.credentials_exe = credentials_exe_;
  return std::make_shared<ApiWrox4If>(io_, std::move(link), kSessionLimits,
                                      SessionCommands(max_processes_, allow_list_, block_list_),
                                      std::move(handshake));
}

void BleServer::AddExteranlDev(std::shared_ptr<bt_ctrl::connection const> const& conn) {
  auto const* service = GetService();
  // Nothing is served without both a connection object and a prepared service.
  if (!conn || !service) return;
  SetBaseGattsHandlers(conn->get_gatts());
  // The close callback must be passed while the link is built, but it needs the session's weak
  // pointer, which exists only afterwards. The holder is filled in later, and a close before that
  // does nothing.
  auto holder = std::make_shared<std::function<void()>>([] {});
  auto session = MakeSession(MakeLink(conn, *service, [holder] { (*holder)(); }));
  external_.insert(session);
  std::weak_ptr<ApiWrox4If> weak = session;
  // Posted: the session asks from inside its own link, which must not go
  // away under it.
  *holder = TieHandler(
      [this, weak] {
        asio::post(*io_, TieHandler(
                             [this, weak] {
                               // Erasing by the locked pointer does nothing when the session has
                               // already left the set, for example after a controller state change
                               // cleared external_.
                               if (auto found = weak.lock()) external_.erase(found);
                             },
                             run_));
      },
      run_);
}

}  // namespace qorv
