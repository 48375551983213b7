/*
 * Implements a connection over the driver's function table. Each request is checked on the main
 * context, then CallDriver runs the driver slot on the adapter's worker with the handle kept in a
 * shared WorkerCtx, and the mapped result is posted back to the handler. Driver events arrive on
 * stack threads as static handlers; they find the WorkerCtx through the handle's user_ctx and hand
 * the work to the main context via DispatchToMain. AbortPending renews callbackToken_, so jobs and
 * events from before a close, a disable or Shutdown are dropped, while RSSI waiters and the GATT
 * parts get an error.
 */
#include "bt_drivers/device_adapter_conn.h"

#include "bt_drivers/device_adapter_adv.h"
#include "bt_drivers/device_adapter_conn_gattc.h"
#include "bt_drivers/device_adapter_conn_gatts.h"
#include "qorv/log.h"

#include <asio.hpp>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace qorv::bt_drivers {

namespace {

using error::ConnectionError;
using error::DeviceError;

// The RSSI value handed out with every error answer.
constexpr std::int8_t kNoRssi = -127;

// The copy length is the driver array's size, so MacAddress::Bytes must be at least that large.
Device::Address ToAddress(QorvBle_addr_t const& address) {
  MacAddress::Bytes bytes;
  std::copy(std::begin(address.addr), std::end(address.addr), bytes.begin());
  return Device::Address(ToAddrType(address.type), MacAddress(bytes));
}

}  // namespace

// ---- conversions ----

std::error_code ToConnectionError(long long result) {
  // 14 and 16 both become UnsupportedLatency. A value not listed is logged and reported as an
  // internal failure.
  switch (result) {
    case 0: return {};
    case 1: case 3: case 4: case 5: case 6: case 7: case 8: case 20: return ConnectionError::InternalFailure;
    case 2: return DeviceError::InappropriateState;
    case 9: return DeviceError::BadAddress;
    case 10: return DeviceError::UnsupportedAddress;
    case 11: return DeviceError::UnsupportedPhy;
    case 12: return ConnectionError::UnsupportedMaxInterval;
    case 13: return ConnectionError::UnsupportedMinInterval;
    case 14: case 16: return ConnectionError::UnsupportedLatency;
    case 15: return ConnectionError::UnsupportedTimeout;
    case 17: return ConnectionError::InappropriateState;
    case 18: return ConnectionError::LimitExceeded;
    case 19: return ConnectionError::Duplicate;
    default:
      Log::Error() << "DeviceAdapterC got unknown connection error [" << result << "]" << std::endl;
      return ConnectionError::InternalFailure;
  }
}

// All four PHYs are accepted here, including Unknown, unlike the advertising conversion.
QorvBleConn_phy_e ToCConnPhy(Device::Phy phy) {
  switch (phy) {
    case Device::Phy::Unknown: return QORV_BLE_CONN_PHY_UNKNOWN;
    case Device::Phy::Coded: return QORV_BLE_CONN_PHY_CODED;
    case Device::Phy::Le1M: return QORV_BLE_CONN_PHY_1M;
    case Device::Phy::Le2M: return QORV_BLE_CONN_PHY_2M;
  }
  throw std::runtime_error("Got unknown Phy [" + std::to_string(static_cast<std::uint32_t>(phy)) + "]");
}

Device::Phy ToConnPhy(QorvBleConn_phy_e const& phy) {
  // A driver value matching no case falls through to the throw.
  switch (DriverEnumValue(phy)) {
    case QORV_BLE_CONN_PHY_UNKNOWN: return Device::Phy::Unknown;
    case QORV_BLE_CONN_PHY_1M: return Device::Phy::Le1M;
    case QORV_BLE_CONN_PHY_2M: return Device::Phy::Le2M;
    case QORV_BLE_CONN_PHY_CODED: return Device::Phy::Coded;
  }
  throw std::runtime_error("Got unknown QorvBleConn_phy_e [" + std::to_string(DriverEnumValue(phy)) + "]");
}

QorvBle_addr_type_e ToCAddrType(Device::AddrType type) {
  switch (type) {
    case Device::AddrType::Unknown: return QORV_BLE_ADDR_TYPE_NONE;
    case Device::AddrType::Public: return QORV_BLE_ADDR_TYPE_PUBLIC;
    case Device::AddrType::Random: return QORV_BLE_ADDR_TYPE_RANDOM;
  }
  throw std::runtime_error("Got unknown AddrType [" + std::to_string(static_cast<std::uint32_t>(type)) + "]");
}

// ---- life cycle ----

DeviceAdapterC::Connection::Connection(DeviceAdapterC& adapter)
    : prefix_(adapter.GetLogPrefix() + "Conn: "),
      adapter_(adapter),
      mainContext_(adapter.GetMainContextPtr()),
      mainRaw_(mainContext_.get()) {
  // Both GATT parts exist before the state subscription and the worker job that may reach them.
  gattc_ = std::make_unique<Gattc>(*this);
  gatts_ = std::make_unique<Gatts>(*this);
  callbackToken_ = std::make_shared<Token>();
  ctx_ = std::make_shared<WorkerCtx>();
  ctx_->mainContext = mainContext_;
  ctx_->prefix = prefix_;
  ctx_->callbackToken = callbackToken_;
  ctx_->connection = this;
  ctx_->table = &adapter.GetTable();
  ctx_->adapter = &adapter;
  instanceToken_ = std::make_shared<Token>();
  adapter_.AddConnection(this);
  internalStateLink_ = adapter_.NotifyOnInternalStateChange([this](InternalState s) { OnInternalState(s); });
  // Creation is skipped if Shutdown already dropped instanceToken_.
  adapter_.PostToWorker([ctx = ctx_, instance = std::weak_ptr<void>(instanceToken_)] {
    if (!instance.lock()) return;
    // user_ctx points at the shared context, which is how the static handlers find this
    // connection.
    QorvBleConn_cbs_t cbs{};
    cbs.opened = &Connection::OpenedHandler;
    cbs.closed = &Connection::ClosedHandler;
    cbs.mtu_changed = &Connection::MtuChangedHandler;
    cbs.phy_changed = &Connection::PhyChangedHandler;
    cbs.params_changed = &Connection::ParamsChangedHandler;
    cbs.rssi = &Connection::RssiUpdateHandler;
    cbs.gattc = &Gattc::DriverCallbacks();
    cbs.user_ctx = ctx.get();
    // A missing conn_create slot or a null handle throws inside the worker job.
    ctx->handle = ctx->table->conn_create ? ctx->table->conn_create(ctx->adapter->GetDriverHandle(), &cbs) : nullptr;
    if (!ctx->handle) throw std::runtime_error(ctx->prefix + "Failed to create new connection instance");
  });
}

DeviceAdapterC::Connection::~Connection() {
  Shutdown();
  // Notifications still pending are answered by the GATT server's own
  // destruction.
}

// A missing instanceToken_ marks a finished shutdown, so a second call returns at once.
void DeviceAdapterC::Connection::Shutdown() {
  if (!instanceToken_) return;
  instanceToken_.reset();
  // Reset before AbortPending so that call answers the waiters without minting a new token, and
  // jobs still queued skip their driver calls.
  callbackToken_.reset();
  internalStateLink_.Unlink();
  connectInFlight_ = false;
  closeCount_ = 0;
  opening_ = closing_ = false;
  SetState(State::Closed);
  AbortPending(ConnectionError::InappropriateState);
  adapter_.PostToWorker([ctx = ctx_] {
    // On a driver error the handle is kept and the failure is only logged.
    if (!ctx->handle || !ctx->table->conn_destroy) return;
    const int result = ctx->table->conn_destroy(ctx->handle);
    if (result != 0) {
      Log::Error() << ctx->prefix << "Failed to destry connection [" << result << "]" << std::endl;
      return;
    }
    ctx->handle = nullptr;
  });
  adapter_.RemoveConnection(this);
}

// Renews the token only while the connection is alive. RSSI waiters get kNoRssi, and both GATT
// parts are aborted with the same error.
void DeviceAdapterC::Connection::AbortPending(std::error_code const& error) {
  if (callbackToken_) {
    callbackToken_ = std::make_shared<Token>();
    std::lock_guard<std::mutex> lock(ctx_->mutex);
    ctx_->callbackToken = callbackToken_;
  }
  AnswerRssi(kNoRssi, error);
  gattc_->Abort(error);
  gatts_->Abort(error);
}

// The list is swapped out first, so a waiter that asks again starts a fresh request instead of
// being cleared with this batch.
void DeviceAdapterC::Connection::AnswerRssi(std::int8_t rssi, std::error_code const& error) const {
  std::vector<RssiHandler> waiters;
  waiters.swap(rssiWaiters_);
  for (auto const& waiter : waiters) waiter(rssi, error);
}

// Opened plus closing_ gives Closing. Not opened but with opening_ set gives Opening.
void DeviceAdapterC::Connection::UpdateState() {
  if (IsOpened()) {
    SetState(closing_ ? State::Closing : State::Opened);
  } else {
    SetState(opening_ ? State::Opening : State::Closed);
  }
}

void DeviceAdapterC::Connection::OnInternalState(InternalState state) {
  // Leaving Enabled closes the link and errors pending work unless a connect or listen is in
  // flight; its completion settles the state.
  if (state == InternalState::Enabled || connectInFlight_) return;
  opening_ = closing_ = false;
  SetState(State::Closed);
  AbortPending(DeviceError::InappropriateState);
}

// Called by an advertiser starting on this link's behalf. The link shows Opening and counts as
// busy until EndListen.
void DeviceAdapterC::Connection::BeginListen() {
  connectInFlight_ = true;
  opening_ = true;
  SetState(State::Opening);
}

// On success the link stays Opening until the Opened event; only an error clears opening_ and
// recomputes the state.
void DeviceAdapterC::Connection::EndListen(std::error_code const& error) {
  connectInFlight_ = false;
  if (!error) return;
  opening_ = false;
  UpdateState();
}

Device::Connection::Gattc& DeviceAdapterC::Connection::GetGattc() { return *gattc_; }
Device::Connection::Gattc const& DeviceAdapterC::Connection::GetGattc() const { return *gattc_; }
Device::Connection::Gatts& DeviceAdapterC::Connection::GetGatts() { return *gatts_; }
Device::Connection::Gatts const& DeviceAdapterC::Connection::GetGatts() const { return *gatts_; }

// ---- call path ----

void DeviceAdapterC::Connection::Post(std::function<void()> fn) const { asio::post(*mainRaw_, std::move(fn)); }

// The token is taken when the job is posted. If it has been renewed or dropped by the time the job
// runs, call is skipped and done gets InappropriateState. done runs in either case, so it must do
// its own liveness checks.
void DeviceAdapterC::Connection::CallDriver(std::function<int(QorvBt_t const&, QorvBleConn_s*)> call,
                                            std::function<void(std::error_code const&)> done) const {
  adapter_.PostToWorker([ctx = ctx_, token = std::weak_ptr<void>(callbackToken_), call = std::move(call),
                         done = std::move(done)]() mutable {
    std::error_code result = ConnectionError::InappropriateState;
    if (token.lock()) result = ToConnectionError(call(*ctx->table, ctx->handle));
    asio::post(*ctx->mainContext, [done = std::move(done), result] { done(result); });
  });
}

// Runs on the driver's thread. The token is read under the context mutex and checked again on the
// main context, so an event racing with AbortPending or Shutdown is dropped on either side.
void DeviceAdapterC::Connection::DispatchToMain(QorvBleConn_s* handle, std::function<void(Connection&)> body) {
  if (!handle || !handle->user_ctx) return;
  auto* ctx = static_cast<WorkerCtx*>(handle->user_ctx);
  Connection* connection = ctx->connection;
  if (!connection) return;
  std::weak_ptr<void> token = ctx->CallbackToken();
  if (token.expired()) return;
  asio::post(*ctx->mainContext, [token = std::move(token), connection, body = std::move(body)] {
    if (token.lock()) body(*connection);
  });
}

// ---- operations ----

void DeviceAdapterC::Connection::ConnectImpl(Address const& peer, Phy phy, ErrorHandler const& handler) {
  if (IsShutDown()) return Post([handler] { handler(DeviceError::CantFindDevice); });
  if (adapter_.GetState() != Device::State::Enabled) {
    return Post([handler] { handler(DeviceError::InappropriateState); });
  }
  // Refused while anything is in progress, including a listen begun by an advertiser.
  if (GetState() != State::Closed || connectInFlight_ || opening_) {
    return Post([handler] { handler(ConnectionError::InappropriateState); });
  }
  QorvBle_addr_t address{};
  // Both conversions may throw here, before any state changes.
  address.type = ToCAddrType(peer.GetType());
  auto const& bytes = peer.GetMac().GetBytes();
  std::copy(bytes.begin(), bytes.end(), address.addr);
  const QorvBleConn_phy_e cphy = ToCConnPhy(phy);
  connectInFlight_ = true;
  opening_ = true;
  SetState(State::Opening);
  // A missing conn_open slot counts as result 1. Success only means the driver accepted the open,
  // and the link stays Opening until the Opened event. The handler is always called, but state is
  // touched only while instance is alive.
  CallDriver([address, cphy](QorvBt_t const& t, QorvBleConn_s* h) { return t.conn_open ? t.conn_open(h, &address, cphy) : 1; },
             [this, instance = GetInstanceToken(), handler](std::error_code const& error) {
               if (instance.lock()) EndListen(error);
               handler(error);
             });
}

void DeviceAdapterC::Connection::AcceptImpl(Device::Advertiser& advertiser, ErrorHandler const& handler) {
  // Only advertisers of this adapter type can accept. StartFor runs the advertiser's own checks
  // and binds this link.
  auto* own = dynamic_cast<DeviceAdapterC::Advertiser*>(&advertiser);
  if (!own) return Post([handler] { handler(ConnectionError::BadInstance); });
  own->StartFor(*this, handler);
}

void DeviceAdapterC::Connection::CloseImpl(ErrorHandler const& handler) {
  if (IsShutDown()) return Post([handler] { handler(DeviceError::CantFindDevice); });
  // A Closed link answers success at once; a link still Opening is handed to the driver as well.
  if (GetState() == State::Closed) return Post([handler] { handler({}); });
  // closeCount_ counts overlapping closes; this guard keeps it from wrapping.
  if (closeCount_ == 0xFFFFFFFFu) return Post([handler] { handler(ConnectionError::InternalFailure); });
  ++closeCount_;
  closing_ = true;
  SetState(State::Closing);
  CallDriver([](QorvBt_t const& t, QorvBleConn_s* h) { return t.conn_close ? t.conn_close(h) : 1; },
             // The prefix by value: the connection may be gone when its
             // close completes.
             [this, prefix = prefix_, instance = GetInstanceToken(), handler](std::error_code const& result) {
               std::error_code error = result;
               if (error == make_error_code(ConnectionError::InappropriateState)) {
                 Log::Debug() << prefix << "Connection already in state: closing or closed" << std::endl;
                 // Already closing is what the caller asked for: the link
                 // must not show Opened again while its close goes on.
                 error.clear();
               }
               if (instance.lock()) {
                 --closeCount_;
                 // Only the last outstanding close restores the state, and only on error. On
                 // success the link stays Closing until the Closed event.
                 if (closeCount_ == 0 && error) {
                   closing_ = false;
                   UpdateState();
                 }
               }
               handler(error);
             });
}

void DeviceAdapterC::Connection::GetAddressImpl(AddressHandler const& handler) const {
  if (IsShutDown()) return Post([handler] { handler(Address(), DeviceError::CantFindDevice); });
  if (!IsOpened()) return Post([handler] { handler(Address(), ConnectionError::InappropriateState); });
  // The output struct is shared between the worker call and the completion, so it lives until both
  // have run.
  auto address = std::make_shared<QorvBle_addr_t>();
  CallDriver([address](QorvBt_t const& t, QorvBleConn_s* h) { return t.conn_addr_get ? t.conn_addr_get(h, address.get()) : 1; },
             [address, handler](std::error_code const& error) {
               // ToAddress runs only on success, so a struct the driver did not fill is never
               // converted.
               handler(error ? Address() : ToAddress(*address), error);
             });
}

void DeviceAdapterC::Connection::GetRssiImpl(RssiHandler const& handler) const {
  if (IsShutDown()) return Post([handler] { handler(kNoRssi, DeviceError::CantFindDevice); });
  if (!IsOpened()) return Post([handler] { handler(kNoRssi, ConnectionError::InappropriateState); });
  // Requests share one driver call: only the first waiter posts it, and later ones just queue.
  const bool first = rssiWaiters_.empty();
  rssiWaiters_.push_back(handler);
  if (!first) return;
  adapter_.PostToWorker([ctx = ctx_, token = std::weak_ptr<void>(callbackToken_)] {
    if (!token.lock()) return;  // the abort has answered the waiters
    auto const& t = *ctx->table;
    const std::error_code error = ToConnectionError(t.conn_rssi_request ? t.conn_rssi_request(ctx->handle) : 1);
    // A successful request is answered later by RssiUpdateHandler; only a failed one is answered
    // from here.
    if (!error) return;
    asio::post(*ctx->mainContext, [ctx, token, error] {
      // The token check keeps this from reaching the connection after Shutdown or an abort.
      if (token.lock()) ctx->connection->AnswerRssi(kNoRssi, error);
    });
  });
}

void DeviceAdapterC::Connection::SetPhyImpl(Phy phy, ErrorHandler const& handler) {
  if (IsShutDown()) return Post([handler] { handler(DeviceError::CantFindDevice); });
  if (!IsOpened()) return Post([handler] { handler(ConnectionError::InappropriateState); });
  const QorvBleConn_phy_e cphy = ToCConnPhy(phy);
  CallDriver([cphy](QorvBt_t const& t, QorvBleConn_s* h) { return t.conn_phy_set ? t.conn_phy_set(h, cphy) : 1; },
             handler);
}

void DeviceAdapterC::Connection::GetPhyImpl(PhyHandler const& handler) const {
  if (IsShutDown()) return Post([handler] { handler(Phy::Unknown, DeviceError::CantFindDevice); });
  if (!IsOpened()) return Post([handler] { handler(Phy::Unknown, ConnectionError::InappropriateState); });
  // Starts as UNKNOWN so the later conversion has a known value.
  auto phy = std::make_shared<QorvBleConn_phy_e>(QORV_BLE_CONN_PHY_UNKNOWN);
  CallDriver([phy](QorvBt_t const& t, QorvBleConn_s* h) { return t.conn_phy_get ? t.conn_phy_get(h, phy.get()) : 1; },
             [phy, handler](std::error_code const& error) { handler(error ? Phy::Unknown : ToConnPhy(*phy), error); });
}

void DeviceAdapterC::Connection::SetParamsImpl(std::uint16_t minInterval, std::uint16_t maxInterval,
                                               std::uint16_t latency, std::uint16_t timeout,
                                               ErrorHandler const& handler) {
  if (IsShutDown()) return Post([handler] { handler(DeviceError::CantFindDevice); });
  if (!IsOpened()) return Post([handler] { handler(ConnectionError::InappropriateState); });
  const QorvBleConn_params_t params{maxInterval, minInterval, latency, timeout};
  CallDriver([params](QorvBt_t const& t, QorvBleConn_s* h) { return t.conn_params_set ? t.conn_params_set(h, params) : 1; },
             handler);
}

void DeviceAdapterC::Connection::GetParamsImpl(ParamsHandler const& handler) const {
  if (IsShutDown()) return Post([handler] { handler(0, 0, 0, 0, DeviceError::CantFindDevice); });
  if (!IsOpened()) return Post([handler] { handler(0, 0, 0, 0, ConnectionError::InappropriateState); });
  auto params = std::make_shared<QorvBleConn_params_t>();
  CallDriver([params](QorvBt_t const& t, QorvBleConn_s* h) { return t.conn_params_get ? t.conn_params_get(h, params.get()) : 1; },
             [params, handler](std::error_code const& error) {
               // Errors answer with zeros instead of whatever is left in params.
               if (error) return handler(0, 0, 0, 0, error);
               handler(params->min_interval, params->max_interval, params->latency, params->timeout, error);
             });
}

void DeviceAdapterC::Connection::SetLatencyImpl(bool, ErrorHandler const&) { throw std::logic_error("Not implemented"); }
void DeviceAdapterC::Connection::GetLatencyImpl(LatencyHandler const&) { throw std::logic_error("Not implemented"); }

// ---- driver callbacks (stack threads) ----

void DeviceAdapterC::Connection::OpenedHandler(QorvBleConn_s* conn, std::uint16_t mtu) {
  // UpdateState then shows Closing instead of Opened if a close was requested while the link was
  // opening.
  DispatchToMain(conn, [mtu](Connection& c) {
    c.opening_ = false;
    c.SetMtu(mtu);
    c.SetState(State::Opened);
    c.UpdateState();
  });
}

void DeviceAdapterC::Connection::ClosedHandler(QorvBleConn_s* conn) {
  DispatchToMain(conn, [](Connection& c) {
    // Clearing opening_ lets a later ConnectImpl pass its busy check.
    c.opening_ = c.closing_ = false;
    c.SetState(State::Closed);
    // Nothing the closed link still owes may wait for a later abort, and a
    // reopened link must not inherit these waiters.
    c.AbortPending(ConnectionError::InappropriateState);
  });
}

void DeviceAdapterC::Connection::MtuChangedHandler(QorvBleConn_s* conn, std::uint16_t mtu) {
  DispatchToMain(conn, [mtu](Connection& c) { c.SetMtu(mtu); });
}

void DeviceAdapterC::Connection::PhyChangedHandler(QorvBleConn_s* conn, QorvBleConn_phy_e phy) {
  // The conversion runs on the driver thread, so an unknown PHY is logged and dropped there
  // instead of throwing into the driver.
  Phy value;
  try {
    value = ToConnPhy(phy);
  } catch (std::exception const& e) {
    Log::Error() << "Driver: dropped PHY change: " << e.what() << std::endl;
    return;
  }
  DispatchToMain(conn, [value](Connection& c) { c.NotifyPhy(value); });
}

void DeviceAdapterC::Connection::ParamsChangedHandler(QorvBleConn_s* conn, QorvBleConn_params_t params) {
  // params arrives by value, so the captured copy is independent of the driver's storage.
  DispatchToMain(conn, [params](Connection& c) {
    c.NotifyParams(params.min_interval, params.max_interval, params.latency, params.timeout);
  });
}

void DeviceAdapterC::Connection::RssiUpdateHandler(QorvBleConn_s* conn, std::uint32_t result, std::int8_t rssi) {
  // Answers every waiting caller at once; on error they get kNoRssi instead of the reported value.
  const std::error_code error = ToConnectionError(result);
  DispatchToMain(conn, [rssi, error](Connection& c) { c.AnswerRssi(error ? kNoRssi : rssi, error); });
}

}  // namespace qorv::bt_drivers
