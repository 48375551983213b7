/*
 * Implements one advertising set over the driver's function table. Each start, stop, data or
 * destroy request is checked on the main context, then posted to the adapter's worker, where the
 * driver slot is called with the handle kept in a shared WorkerCtx. The mapped result is then
 * posted back to the main context to update state and answer the handler. instanceToken_ dies at
 * Shutdown, so late results leave the object alone, and callbackToken_ is renewed when the adapter
 * leaves Enabled, so queued driver calls are skipped. A connectable start binds a Connection, puts
 * it into listening and follows its state until it opens or closes.
 */
#include "bt_drivers/device_adapter_adv.h"

#include "qorv/log.h"

#include <asio.hpp>

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace qorv::bt_drivers {

namespace {

using error::AdvertiserError;
using error::ConnectionError;
using error::DeviceError;

}  // namespace

// State shared by the main side and the worker jobs. Every job captures it by shared_ptr, so it
// stays alive for jobs that run after the Advertiser is gone.
struct DeviceAdapterC::Advertiser::WorkerCtx {
  std::shared_ptr<asio::io_context> mainContext;
  std::string prefix;
  std::mutex mutex;  // guards callbackToken
  // A copy of the advertiser's current callbackToken_. It is read under mutex through
  // CallbackToken() and replaced by RenewCallbackToken.
  std::weak_ptr<void> callbackToken;
  QorvBleAdv_s* handle = nullptr;  // worker thread only
  QorvBt_t const* table = nullptr;
  DeviceAdapterC* adapter = nullptr;
  // Storage that params.random_addr points to, so that pointer stays valid as long as this context
  // lives.
  QorvBle_addr_t randomAddress{};
  QorvBleAdv_params_t params{};
  std::mutex connMutex;  // guards conn
  // The bound connection's context. BindConnection writes it on the main side and ConnHandle reads
  // it on the worker, hence connMutex.
  std::shared_ptr<Connection::WorkerCtx> conn;

  WorkerCtx(std::string prefixText, Address const& own, Phy phy, std::set<std::uint8_t> const& channels,
            std::int8_t txPower, std::uint16_t interval)
      : prefix(std::move(prefixText)) {
    // Only an address of a known type must be valid; an Unknown-type address skips this check.
    if (own.GetType() != AddrType::Unknown && !own.IsValid()) throw std::runtime_error(prefix + ": Invalid address");
    params.random_addr = nullptr;
    // Only a set, non-public own address is handed to the driver; in every other case random_addr
    // stays null.
    if (own.IsSet() && !own.IsPublic()) {
      randomAddress.type = ToCAddrType(own.GetType());
      auto const& bytes = own.GetMac().GetBytes();
      std::copy(bytes.begin(), bytes.end(), randomAddress.addr);
      params.random_addr = &randomAddress;
    }
    params.phy = ToCAdvPhy(phy);
    // Throws for any channel other than 37, 38 or 39, so a bad set fails the constructor before
    // the advertiser is registered with the adapter.
    params.channel_map = ToChannelMask(channels);
    params.tx_power = txPower;
    params.interval = interval;
  }

  std::weak_ptr<void> CallbackToken() {
    std::lock_guard<std::mutex> lock(mutex);
    return callbackToken;
  }
  QorvBleConn_s* ConnHandle() {
    std::lock_guard<std::mutex> lock(connMutex);
    return conn ? conn->handle : nullptr;
  }
};

// ---- conversions ----

QorvBleAdv_phy_e ToCAdvPhy(Device::Phy phy) {
  // The text is built before the switch so both throws can show the raw number. Only Le1M and
  // Coded are accepted for advertising.
  const auto value = std::to_string(static_cast<std::uint32_t>(phy));
  switch (phy) {
    case Device::Phy::Le1M: return QORV_BLE_ADV_PHY_1M;
    case Device::Phy::Coded: return QORV_BLE_ADV_PHY_CODED;
    case Device::Phy::Unknown:
    case Device::Phy::Le2M: throw std::runtime_error("Got unsupported advertising phy [" + value + "]");
  }
  // Reached only for a value matching none of the enum's named members.
  throw std::runtime_error("Got unknown advertising phy [" + value + "]");
}

// Sets one bit per advertising channel: 37 is bit 0, 38 bit 1 and 39 bit 2, so {37, 39} gives 0x1
// | 0x4 = 0x5. An empty set gives 0.
std::uint32_t ToChannelMask(std::set<std::uint8_t> const& channels) {
  std::uint32_t mask = 0;
  for (auto channel : channels) {
    switch (channel) {
      case 37: mask |= 0x1; break;
      case 38: mask |= 0x2; break;
      case 39: mask |= 0x4; break;
      default:
        throw std::runtime_error("Got unknown advertising channel [" + std::to_string(channel) + "]");
    }
  }
  return mask;
}

// 0 is success. 2, 17 and 18 get their own codes, and 1 or 3..16 become an internal failure
// silently. Any other value is logged first and then also reported as an internal failure.
std::error_code ToAdvertiserError(int result) {
  switch (result) {
    case 0: return {};
    case 2: return DeviceError::InappropriateState;
    case 17: return AdvertiserError::LimitExceeded;
    case 18: return AdvertiserError::InappropriateState;
    default:
      if (result == 1 || (result >= 3 && result <= 16)) return AdvertiserError::InternalFailure;
      Log::Error() << "DeviceAdapterC got unknown advertiser error [" << result << "]" << std::endl;
      return AdvertiserError::InternalFailure;
  }
}

// ---- life cycle ----

DeviceAdapterC::Advertiser::Advertiser(DeviceAdapterC& adapter, Address const& ownAddress, Phy phy,
                                       std::set<std::uint8_t> const& channels, std::int8_t txPower,
                                       std::uint16_t interval)
    : prefix_(adapter.GetLogPrefix() + "Adv: "),
      adapter_(adapter),
      mainContext_(adapter.GetMainContextPtr()),
      mainRaw_(mainContext_.get()) {
  callbackToken_ = std::make_shared<Token>();
  // Building the context runs the address, PHY and channel checks. If they throw, AddAdvertiser
  // and the state subscription never happen.
  ctx_ = std::make_shared<WorkerCtx>(prefix_, ownAddress, phy, channels, txPower, interval);
  ctx_->mainContext = mainContext_;
  ctx_->callbackToken = callbackToken_;
  ctx_->table = &adapter.GetTable();
  ctx_->adapter = &adapter;
  instanceToken_ = std::make_shared<Token>();
  adapter_.AddAdvertiser(this);
  internalStateLink_ = adapter_.NotifyOnInternalStateChange([this](InternalState s) { OnInternalState(s); });
  // The driver instance is created on the worker. This is skipped if Shutdown already dropped
  // instanceToken_. A missing adv_create slot or a null handle throws inside the worker job.
  adapter_.PostToWorker([ctx = ctx_, instance = std::weak_ptr<void>(instanceToken_)] {
    if (!instance.lock()) return;
    ctx->handle = ctx->table->adv_create ? ctx->table->adv_create(ctx->adapter->GetDriverHandle()) : nullptr;
    if (!ctx->handle) throw std::runtime_error(ctx->prefix + "Failed to create new advertiser instance");
  });
}

DeviceAdapterC::Advertiser::~Advertiser() { Shutdown(); }

// A missing instanceToken_ marks a finished shutdown, so a second call returns at once. Dropping
// both tokens first makes pending worker results skip their state updates while still answering
// their handlers.
void DeviceAdapterC::Advertiser::Shutdown() {
  if (!instanceToken_) return;
  instanceToken_.reset();
  callbackToken_.reset();
  internalStateLink_.Unlink();
  boundStateLink_.Unlink();
  BindConnection(nullptr);
  startInFlight_ = stopping_ = false;
  stopCount_ = 0;
  SetState(State::Stopped);
  // On a driver error the handle is left set and the failure is only logged.
  adapter_.PostToWorker([ctx = ctx_] {
    if (!ctx->handle || !ctx->table->adv_destroy) return;
    const int result = ctx->table->adv_destroy(ctx->handle);
    if (result != 0) {
      Log::Error() << ctx->prefix << "Failed to destry advertiser [" << result << "]" << std::endl;
      return;
    }
    ctx->handle = nullptr;
  });
  adapter_.RemoveAdvertiser(this);
}

// Started plus stopping_ gives Stopping. Not started but with a start pending gives Starting.
void DeviceAdapterC::Advertiser::UpdateState() {
  if (IsStarted()) {
    SetState(stopping_ ? State::Stopping : State::Started);
  } else {
    SetState(startInFlight_ ? State::Starting : State::Stopped);
  }
}

// bound_ is main-side only. The connection's context is mirrored under connMutex so the worker's
// start job can read its driver handle.
void DeviceAdapterC::Advertiser::BindConnection(Connection* connection) {
  bound_ = connection;
  std::lock_guard<std::mutex> lock(ctx_->connMutex);
  ctx_->conn = connection ? connection->GetWorkerCtx() : nullptr;
}

void DeviceAdapterC::Advertiser::Post(std::function<void()> fn) const { asio::post(*mainRaw_, std::move(fn)); }

// Jobs already posted with the old token skip their driver call. After Shutdown the token is null
// and nothing is renewed.
void DeviceAdapterC::Advertiser::RenewCallbackToken() {
  if (!callbackToken_) return;
  callbackToken_ = std::make_shared<Token>();
  std::lock_guard<std::mutex> lock(ctx_->mutex);
  ctx_->callbackToken = callbackToken_;
}

void DeviceAdapterC::Advertiser::OnInternalState(InternalState state) {
  // Leaving Enabled unbinds and stops unless a start is in flight; that start's completion settles
  // the state itself.
  if (state == InternalState::Enabled || startInFlight_) return;
  boundStateLink_.Unlink();
  BindConnection(nullptr);
  SetState(State::Stopped);
  RenewCallbackToken();
}

void DeviceAdapterC::Advertiser::OnConnectionState(Connection::State state) {
  // While the bound link still waits (neither Closed nor Opened), Closing marks the advertiser
  // stopping and Opening clears that. Once the link opens or closes, the advertiser is unbound and
  // Stopped.
  if (bound_ && state != Connection::State::Closed && !bound_->IsOpened()) {
    if (state == Connection::State::Closing) stopping_ = true;
    if (state == Connection::State::Opening) stopping_ = false;
    UpdateState();
    return;
  }
  BindConnection(nullptr);
  SetState(State::Stopped);
  boundStateLink_.Unlink();
}

// ---- operations ----

void DeviceAdapterC::Advertiser::StartImpl(Device::Connection* target, ErrorHandler const& handler) {
  // Each refusal is answered through the main context, not inside this call.
  if (!instanceToken_) return Post([handler] { handler(DeviceError::CantFindDevice); });
  if (adapter_.GetState() != Device::State::Enabled) {
    return Post([handler] { handler(DeviceError::InappropriateState); });
  }
  if (IsStarted() || startInFlight_ || bound_) return Post([handler] { handler(AdvertiserError::InappropriateState); });
  Connection* connection = nullptr;
  if (target) {
    connection = adapter_.FindConnection(target);
    if (!connection) return Post([handler] { handler(ConnectionError::BadInstance); });
    // The target must be Closed and not busy opening.
    if (connection->GetState() != Connection::State::Closed || connection->IsBusyOpening()) {
      return Post([handler] { handler(ConnectionError::InappropriateState); });
    }
    // Bound before the job is posted so the job's ConnHandle can see it.
    BindConnection(connection);
  }
  const bool connectable = connection != nullptr;
  std::weak_ptr<void> connInstance = connection ? connection->GetInstanceToken() : std::weak_ptr<void>();
  adapter_.PostToWorker([ctx = ctx_, token = std::weak_ptr<void>(callbackToken_), self = this,
                         instance = std::weak_ptr<void>(instanceToken_), connectable, connInstance, connection,
                         handler] {
    std::error_code result = AdvertiserError::InappropriateState;
    // A renewed or dropped token leaves the InappropriateState result. A connectable start whose
    // connection context is gone or has no handle reports BadInstance instead of passing a null
    // conn, which would start advertising without a connection.
    if (token.lock()) {
      QorvBleConn_s* conn = ctx->ConnHandle();
      if (connectable && !conn) {
        result = ConnectionError::BadInstance;
      } else {
        // A missing adv_start slot counts as driver result 1, an internal failure.
        result = ToAdvertiserError(ctx->table->adv_start ? ctx->table->adv_start(ctx->handle, &ctx->params, conn) : 1);
      }
    }
    // Success counts only for a non-connectable start or while the bound link is still waiting. If
    // the link opened or closed meanwhile, the advertiser unbinds and recomputes its state.
    asio::post(*ctx->mainContext, [self, instance, connectable, connInstance, connection, handler, result] {
      const bool connAlive = connectable && !connInstance.expired();
      if (instance.lock()) {
        self->startInFlight_ = false;
        const bool waiting = connAlive && connection->GetState() != Connection::State::Closed && !connection->IsOpened();
        if (!result && (!connectable || waiting)) {
          self->SetState(State::Started);
        } else {
          self->boundStateLink_.Unlink();
          self->BindConnection(nullptr);
          self->UpdateState();
        }
      }
      // The connection hears the outcome even after this advertiser shut down, as long as the
      // connection itself still exists.
      if (connAlive) connection->EndListen(result);
      handler(result);
    });
  });
  // The completion clears startInFlight_ on the main context. On failure it also drops the
  // subscription made here.
  startInFlight_ = true;
  if (connection) {
    connection->BeginListen();
    boundStateLink_ = connection->OnStateChanged([this](Connection::State s) { OnConnectionState(s); });
  }
  SetState(State::Starting);
}

void DeviceAdapterC::Advertiser::StopImpl(ErrorHandler const& handler) {
  if (!instanceToken_) return Post([handler] { handler(DeviceError::CantFindDevice); });
  // Stopping an idle advertiser succeeds.
  if (!IsStarted() && !startInFlight_) return Post([handler] { handler({}); });
  if (bound_) {
    // A connectable set is stopped by closing the link that waits on it.
    bound_->CloseFor(handler);
    return;
  }
  // stopCount_ counts overlapping stops; this guard keeps the uint32 counter from wrapping.
  if (stopCount_ == 0xFFFFFFFFu) return Post([handler] { handler(AdvertiserError::InternalFailure); });
  ++stopCount_;
  stopping_ = true;
  SetState(State::Stopping);
  adapter_.PostToWorker([ctx = ctx_, token = std::weak_ptr<void>(callbackToken_), self = this,
                         instance = std::weak_ptr<void>(instanceToken_), handler] {
    std::error_code result = AdvertiserError::InappropriateState;
    if (token.lock()) result = ToAdvertiserError(ctx->table->adv_stop ? ctx->table->adv_stop(ctx->handle) : 1);
    // The driver's state error is treated as already stopped, which is what the caller asked for.
    // An expired token starts with the same error, so it also ends as success.
    if (result == make_error_code(AdvertiserError::InappropriateState)) {
      Log::Debug() << ctx->prefix << "Advertiser already stopped" << std::endl;
      result.clear();
    }
    asio::post(*ctx->mainContext, [self, instance, handler, result] {
      if (instance.lock()) {
        // stopping_ stays set while other stops are outstanding: two stops in flight leave
        // stopCount_ at 1 after the first returns. Success unbinds and shows Stopped, and failure
        // recomputes from IsStarted.
        --self->stopCount_;
        self->stopping_ = self->stopCount_ != 0;
        if (!result) {
          self->boundStateLink_.Unlink();
          self->BindConnection(nullptr);
          self->SetState(State::Stopped);
        } else {
          self->UpdateState();
        }
      }
      handler(result);
    });
  });
}

void DeviceAdapterC::Advertiser::SetDataImpl(Bytes const& advData, Bytes const* scanResponse,
                                             ErrorHandler const& handler) {
  if (!instanceToken_) return Post([handler] { handler(DeviceError::CantFindDevice); });
  // hasResponse separates a null scanResponse, which gives the driver a null pointer, from an
  // empty one, which gives a zero-length buffer.
  const bool hasResponse = scanResponse != nullptr;
  Bytes response = hasResponse ? *scanResponse : Bytes();
  adapter_.PostToWorker([ctx = ctx_, instance = std::weak_ptr<void>(instanceToken_), data = advData,
                         response = std::move(response), hasResponse, handler] {
    std::error_code result = AdvertiserError::InappropriateState;
    // Only instanceToken_ gates this call, so data can still be set after the callback token is
    // renewed.
    if (instance.lock()) {
      // These buffers point into the job's captures, which stay valid for the whole adv_data_set
      // call.
      const QorvBle_buf_t adv{static_cast<std::uint32_t>(data.size()), data.data()};
      const QorvBle_buf_t rsp{static_cast<std::uint32_t>(response.size()), response.data()};
      const QorvBleAdv_data_t record{&adv, hasResponse ? &rsp : nullptr};
      result = ToAdvertiserError(ctx->table->adv_data_set ? ctx->table->adv_data_set(ctx->handle, &record) : 1);
    }
    asio::post(*ctx->mainContext, [handler, result] { handler(result); });
  });
}

}  // namespace qorv::bt_drivers
