/*
 * The state every slot holder keeps, and how connections and advertisers follow their driver
 * objects. SlotHolder carries three things with their signals: a priority that falls back to 0
 * after an optional timeout, a protection flag cleared by a timer, and an attached reservation.
 * Connection and Advertiser map driver states onto their own, let only the transitions in
 * kAccepted through, log each change and emit it. A connectable advertiser stops when its
 * connection closes, and closes that connection when it stops without one having opened.
 */
#include "bluetooth/connection.h"

#include <asio/post.hpp>

#include <array>
#include <stdexcept>

#include "qorv/log.h"
#include "qorv/tie.h"

namespace qorv {

using Connection = Bluetooth::Interface::Connection;
using Advertiser = Bluetooth::Interface::Advertiser;
using Resource = Bluetooth::Interface::Resource;

namespace {

// accepted[new][current], connection names; the advertiser's states carry the
// same numbers.
constexpr std::array<std::array<bool, 5>, 5> kAccepted = {{
    //            closed opened closing opening pending
    /* closed  */ {false, true, true, true, true},
    /* opened  */ {true, false, false, true, true},
    /* closing */ {false, true, false, true, true},
    /* opening */ {true, false, false, false, true},
    /* pending */ {true, false, false, false, false},
}};

// Out-of-range values are refused. For example, pending (4) is accepted only from closed (0), and
// closed is accepted from every other state.
bool Accepted(int next, int current) {
  if (next < 0 || next > 4 || current < 0 || current > 4) return false;
  return kAccepted[static_cast<std::size_t>(next)][static_cast<std::size_t>(current)];
}

}  // namespace

// Arms the timer without overflow. A zero or negative duration expires at once. A duration that
// would pass the clock's maximum, such as hours::max(), is clamped to time_point::max().
void ArmTimer(asio::steady_timer& timer, std::chrono::nanoseconds duration) {
  auto const now = asio::steady_timer::clock_type::now();
  if (duration <= std::chrono::nanoseconds::zero()) {
    timer.expires_at(now);
    return;
  }
  auto const room = asio::steady_timer::time_point::max() - now;
  if (duration >= room) {
    timer.expires_at(asio::steady_timer::time_point::max());
  } else {
    timer.expires_at(now + std::chrono::duration_cast<asio::steady_timer::duration>(duration));
  }
}

std::string ToString(Connection::State state) {
  switch (state) {
    case Connection::State::closed: return "closed";
    case Connection::State::opened: return "opened";
    case Connection::State::closing: return "closing";
    case Connection::State::opening: return "opening";
    case Connection::State::pending: return "pending";
  }
  return "unknown";
}

std::string ToString(Connection::Direction direction) {
  switch (direction) {
    case Connection::Direction::outgoing: return "outgoing";
    case Connection::Direction::incoming: return "incoming";
  }
  return "unknown";
}

std::string ToString(Advertiser::State state) {
  switch (state) {
    case Advertiser::State::stopped: return "stopped";
    case Advertiser::State::started: return "started";
    case Advertiser::State::stopping: return "stopping";
    case Advertiser::State::starting: return "starting";
    case Advertiser::State::pending: return "pending";
  }
  return "unknown";
}

Advertiser::StopReason ToStopReason(Connection::CloseReason reason) {
  switch (reason) {
    case Connection::CloseReason::userRequested: return Advertiser::StopReason::userRequested;
    case Connection::CloseReason::resourceRotation: return Advertiser::StopReason::resourceRotation;
    case Connection::CloseReason::interfaceUnavailable: return Advertiser::StopReason::interfaceUnavailable;
    default: return Advertiser::StopReason::unknown;
  }
}

Connection::CloseReason ToCloseReason(Advertiser::StopReason reason) {
  switch (reason) {
    case Advertiser::StopReason::userRequested: return Connection::CloseReason::userRequested;
    case Advertiser::StopReason::resourceRotation: return Connection::CloseReason::resourceRotation;
    case Advertiser::StopReason::interfaceUnavailable: return Connection::CloseReason::interfaceUnavailable;
    default: return Connection::CloseReason::unknown;
  }
}

// ---- SlotHolder ----

SlotHolder::SlotHolder(Bluetooth::Interface& interface, Duration const& protectionLimit)
    : interfaceName_(interface.GetName()),
      interface_(interface),
      interfaceToken_(interface.GetLifetimeToken()),
      priorityTimer_(std::make_shared<asio::steady_timer>(interface.GetIoContext())),
      protectionTimer_(std::make_shared<asio::steady_timer>(interface.GetIoContext())),
      protectionLimit_(protectionLimit) {}

SlotHolder::~SlotHolder() { DetachReservation(); }

qorv::Link SlotHolder::NotifyOnPriorityChange(std::function<void(std::uint16_t)> const& handler) {
  return prioritySignal_.Connect(handler);
}
qorv::Link SlotHolder::NotifyOnProtectionChange(std::function<void(bool)> const& handler) {
  return protectionSignal_.Connect(handler);
}
qorv::Link SlotHolder::NotifyOnReservationChange(std::function<void(bool)> const& handler) {
  return reservationSignal_.Connect(handler);
}

// True once the interface's lifetime token has expired or the device is in any state but Enabled.
bool SlotHolder::InterfaceUnavailable() const {
  return interfaceToken_.expired() || interface_.GetState() != bt_drivers::Device::State::Enabled;
}

// A new call always cancels the previous timeout. The cancelled wait finishes with an error, so
// its handler does nothing.
void SlotHolder::SetPriority(std::uint16_t priority, std::optional<Duration> const& timeout) {
  priorityTimeout_ = timeout;
  priorityTimer_->cancel();
  if (priorityTimeout_) {
    ArmTimer(*priorityTimer_, *priorityTimeout_);
    priorityTimer_->async_wait(TieHandler(
        [this](std::error_code const& ec) {
          // When the timeout runs out, the priority falls back to 0 with no further timeout.
          if (!ec) SetPriority(0, std::nullopt);
        },
        std::weak_ptr<asio::steady_timer>(priorityTimer_)));
  }
  // The signal fires only on an actual change.
  if (priority != priority_) {
    priority_ = priority;
    prioritySignal_.Emit(priority_);
  }
}

SlotHolder::Duration SlotHolder::EnableProtection(Duration const& duration) {
  int const state = GetStateValue();
  // Already protected for the current state: the running timer is left alone and zero is returned.
  // A new state re-arms it.
  if (protected_ && stateOfProtection_ == state) return Duration::zero();
  // Capped by the limit; with a 180 s limit, a 1 h request gives 180 s, which is what is returned.
  Duration const period = std::min(duration, protectionLimit_);
  protectionTimer_->cancel();
  ArmTimer(*protectionTimer_, period);
  protectionTimer_->async_wait(TieHandler(
      [this](std::error_code const& ec) {
        if (!ec) DisableProtection();
      },
      std::weak_ptr<asio::steady_timer>(protectionTimer_)));
  stateOfProtection_ = state;
  if (!protected_) {
    protected_ = true;
    protectionSignal_.Emit(true);
  }
  return period;
}

void SlotHolder::DisableProtection() {
  if (!protected_) return;
  protectionTimer_->cancel();
  protected_ = false;
  protectionSignal_.Emit(false);
}

// A null reservation, or the one already attached, is always accepted. Otherwise the type must
// match, and a reservation bound to an address needs that same target. It must also not be owned
// by another holder.
std::error_code SlotHolder::CheckAttach(std::shared_ptr<Reservation> const& given, Resource::Type type,
                                        std::optional<Bluetooth::Interface::Address> const& target) const {
  if (!given || given == reservation_.lock()) return {};
  if (given->GetType() != type) return BluetoothError::unexpectedResourceType;
  auto const wanted = given->GetAddress();
  if (wanted.IsSet() && (!target || !(wanted == *target))) return BluetoothError::unexpectedResourceTarget;
  if (given->owner_ != nullptr && given->owner_ != this) return BluetoothError::resourceBusy;
  return {};
}

// ec is written only on refusal, so a caller must pass it cleared. Passing an empty reservation
// detaches the current one and signals false.
void SlotHolder::AttachReservation(std::weak_ptr<Reservation> const& reservation, Resource::Type type,
                                   std::optional<Bluetooth::Interface::Address> const& target, std::error_code& ec) {
  auto given = reservation.lock();
  auto attached = reservation_.lock();
  // Re-attaching the same reservation changes nothing and emits no signal.
  if (given == attached) return;
  if (auto const refused = CheckAttach(given, type, target)) {
    ec = refused;
    return;
  }
  // Ownership moves: the old reservation is freed before the new one is marked as owned by this
  // holder.
  if (attached) attached->owner_ = nullptr;
  if (given) given->owner_ = this;
  reservation_ = given;
  reservationSignal_.Emit(given != nullptr);
}

void SlotHolder::ReleaseReservation() {
  if (DetachReservation()) reservationSignal_.Emit(false);
}

// Returns whether anything was attached. The owner is cleared only if it still points here. The
// destructor uses this without emitting the signal.
bool SlotHolder::DetachReservation() {
  auto attached = reservation_.lock();
  reservation_.reset();
  if (!attached) return false;
  if (attached->owner_ == this) attached->owner_ = nullptr;
  return true;
}

// ---- Connection ----

Connection::Connection(std::uint16_t id, Interface& interface, Address const& peer, Phy phy,
                       Duration const& protectionLimit, Direction direction, std::string const& name)
    : SlotHolder(interface, protectionLimit),
      id_(id),
      name_(name),
      peer_(peer),
      direction_(direction),
      deviceConnection_(interface.GetDevice()->CreateConnection()),
      phy_(phy),
      token_(std::make_shared<char>()) {
  // Without a driver connection, no driver states or phy changes are followed.
  if (!deviceConnection_) return;
  deviceStateLink_ = deviceConnection_->OnStateChanged(TieHandler(
      [this](Device::Connection::State state) {
        auto const value = static_cast<std::uint32_t>(state);
        // Driver states 0 to 3 map to closed, opened, closing and opening; any other value throws
        // out of the handler.
        if (value > 3) throw std::runtime_error("Unknown connection state " + std::to_string(value));
        static constexpr State kStates[] = {State::closed, State::opened, State::closing, State::opening};
        OnStateChange(kStates[value]);
      },
      token_));
  devicePhyLink_ = deviceConnection_->OnPhyChanged(TieHandler([this](Phy next) { phy_ = next; }, token_));
}

Connection::~Connection() = default;

std::string Connection::ToString() const {
  std::string text = peer_.IsSet() ? peer_.ToString() : std::string();
  // For example, a set peer with id 5 outgoing reads as the address followed by "[5][o]"; with no
  // peer, only "[5][i]" or "[5][o]".
  text += "[" + std::to_string(id_) + "][" + qorv::ToString(direction_).substr(0, 1) + "]";
  return text;
}

qorv::Link Connection::NotifyOnStateChange(std::function<void(State)> const& handler) {
  return stateSignal_.Connect(handler);
}

void Connection::OnStateChange(State next) {
  // Repeating the current state, or a transition the table refuses, is dropped silently, with no
  // log or signal.
  if (next == state_) return;
  if (!Accepted(static_cast<int>(next), static_cast<int>(state_))) return;
  switch (next) {
    case State::closed:
      // An unavailable interface overrides whatever close reason was given.
      if (InterfaceUnavailable()) closeReason_ = CloseReason::interfaceUnavailable;
      break;
    case State::opened:
      closeReason_ = CloseReason::unknown;
      // For an incoming connection the peer is unknown until opened, so it is fetched from the
      // driver then; a failure is only logged.
      if (!peer_.IsSet() && deviceConnection_) {
        peerAddressLink_ = deviceConnection_->GetAddress(TieHandler(
            [this](Address const& address, std::error_code const& ec) {
              if (!ec) {
                peer_ = address;
                return;
              }
              Log::Warn() << "BT iface [" << interfaceName_ << "]: Connection[" << ToString()
                          << "]:  Failed to get MAC address: " << ec.message() << std::endl;
            },
            token_));
      }
      break;
    case State::opening:
    case State::pending:
      closeReason_ = CloseReason::unknown;
      break;
    case State::closing:
      break;
  }
  auto line = Log::Debug();
  line << "BT iface [" << interfaceName_ << "]: Connection " << ToString() << " switch state from ["
       << qorv::ToString(state_) << "] to [" << qorv::ToString(next) << "]";
  if (next == State::closed && closeReason_ != CloseReason::unknown) {
    line << " (reason " << static_cast<int>(closeReason_) << ")";
  }
  line << std::endl;
  // The state is stored before the signal, so handlers that call GetState see the new one.
  state_ = next;
  stateSignal_.Emit(next);
}

void Connection::Close(CloseReason reason) {
  // An unknown reason keeps the one already set. Closing from closed is refused by the table.
  if (reason != CloseReason::unknown) closeReason_ = reason;
  OnStateChange(State::closing);
}

void Connection::SetReservation(std::weak_ptr<Reservation> const& reservation, std::error_code& ec) {
  AttachReservation(reservation, Resource::Type::connection, peer_, ec);
}

std::error_code Connection::CheckReservation(std::weak_ptr<Reservation> const& reservation) const {
  return CheckAttach(reservation.lock(), Resource::Type::connection, peer_);
}

void Connection::SetReservation(std::weak_ptr<Reservation> const& reservation) {
  std::error_code ec;
  SetReservation(reservation, ec);
  if (ec) throw std::runtime_error("Can't attach reservation to connection: " + ec.message());
}

// ---- Advertiser ----

Advertiser::Advertiser(std::uint16_t id, Interface& interface, Address const& address, Phy phy,
                       std::set<std::uint8_t> const& channels, std::int8_t txPower, std::uint16_t interval,
                       std::shared_ptr<Connection> const& connection, Duration const& protectionLimit,
                       std::string const& name)
    : SlotHolder(interface, protectionLimit),
      id_(id),
      name_(name),
      address_(address),
      phy_(phy),
      channels_(channels),
      txPower_(txPower),
      interval_(interval),
      connection_(connection),
      deviceAdvertiser_(interface.GetDevice()->CreateAdvertiser(address, phy, channels, txPower, interval)),
      token_(std::make_shared<char>()) {
  // Driver states 0 to 3 map to stopped, started, stopping and starting; any other value throws.
  if (deviceAdvertiser_) {
    deviceStateLink_ = deviceAdvertiser_->OnStateChanged(TieHandler(
        [this](Device::Advertiser::State state) {
          auto const value = static_cast<std::uint32_t>(state);
          if (value > 3) throw std::runtime_error("Unknown advertiser state " + std::to_string(value));
          static constexpr State kStates[] = {State::stopped, State::started, State::stopping, State::starting};
          OnStateChange(kStates[value]);
        },
        token_));
  }
  if (connection_) {
    std::weak_ptr<Connection> weak = connection_;
    connectionWatch_ = connection_->NotifyOnStateChange(TieHandler(
        [this, weak](Connection::State state) {
          auto connection = weak.lock();
          if (!connection) return;
          // Either closing or closed of the connection stops the advertiser, with the connection's
          // close reason turned into a stop reason.
          if (state == Connection::State::closed || state == Connection::State::closing) {
            Stop(ToStopReason(connection->GetCloseReason()));
          }
        },
        token_));
  }
}

Advertiser::~Advertiser() = default;

std::string Advertiser::ToString() const {
  std::string text = address_.IsSet() ? address_.ToString() : std::string();
  text += "[" + std::to_string(id_) + "]";
  if (connection_) text += "[" + std::to_string(connection_->GetId()) + "]";
  return text;
}

qorv::Link Advertiser::NotifyOnStateChange(std::function<void(State)> const& handler) {
  return stateSignal_.Connect(handler);
}

qorv::Link Advertiser::NotifyOnDataChange(std::function<void(Data const&)> const& handler) {
  return dataSignal_.Connect(handler);
}

void Advertiser::CloseConnectionLater() {
  // Skipped without a connection, once the interface is gone, or when the connection is already
  // closing or closed.
  if (!connection_ || interfaceToken_.expired()) return;
  auto const state = connection_->GetState();
  if (state == Connection::State::closed || state == Connection::State::closing) return;
  // Posted, so the close runs after the current state change has finished. The lambda holds a
  // shared copy that keeps the connection alive until then, and the reason is fixed at posting
  // time.
  asio::post(interface_.GetIoContext(), [connection = connection_, reason = ToCloseReason(stopReason_)] {
    connection->Close(reason);
  });
}

void Advertiser::OnStateChange(State next) {
  if (next == state_) return;
  if (!Accepted(static_cast<int>(next), static_cast<int>(state_))) return;
  switch (next) {
    case State::stopped:
      // If the driver connection is open, the advertiser stopped because a peer connected, so the
      // connection stays; otherwise it is closed.
      if (connection_) {
        auto const& device = connection_->GetDeviceConnection();
        if (device && device->IsOpened()) {
          stopReason_ = StopReason::connectionOpened;
        } else {
          CloseConnectionLater();
        }
      }
      if (InterfaceUnavailable()) stopReason_ = StopReason::interfaceUnavailable;
      // Dropping the watch here means the connection's own later closing no longer calls Stop on
      // this advertiser.
      connectionWatch_ = qorv::Link();
      break;
    case State::stopping:
      // The watch is dropped before the connection is closed, so that closing cannot call Stop
      // again.
      connectionWatch_ = qorv::Link();
      CloseConnectionLater();
      break;
    case State::started:
    case State::starting:
    case State::pending:
      stopReason_ = StopReason::unknown;
      break;
  }
  auto line = Log::Debug();
  line << "BT iface [" << interfaceName_ << "]: Advertiser " << ToString() << " switch state from ["
       << qorv::ToString(state_) << "] to [" << qorv::ToString(next) << "]";
  if (next == State::stopped && stopReason_ != StopReason::unknown) {
    line << " (reason " << static_cast<int>(stopReason_) << ")";
  }
  line << std::endl;
  state_ = next;
  stateSignal_.Emit(next);
}

void Advertiser::Stop(StopReason reason) {
  // As with Connection::Close, an unknown reason keeps the earlier one.
  if (reason != StopReason::unknown) stopReason_ = reason;
  OnStateChange(State::stopping);
}

void Advertiser::SetReservation(std::weak_ptr<Reservation> const& reservation, std::error_code& ec) {
  AttachReservation(reservation, Resource::Type::advertiser, address_, ec);
}

std::error_code Advertiser::CheckReservation(std::weak_ptr<Reservation> const& reservation) const {
  return CheckAttach(reservation.lock(), Resource::Type::advertiser, address_);
}

void Advertiser::SetReservation(std::weak_ptr<Reservation> const& reservation) {
  std::error_code ec;
  SetReservation(reservation, ec);
  if (ec) throw std::runtime_error("Can't attach reservation to advertiser: " + ec.message());
}

qorv::Link Advertiser::SetData(Data const& data, std::function<void(std::error_code const&)> const& handler) {
  std::weak_ptr<char> token = token_;
  // The stored data changes, and the data signal fires, only on success while this advertiser
  // still exists; the caller's handler is told in every case.
  auto done = [this, token, data, handler](std::error_code const& ec) {
    if (!token.expired() && !ec) {
      data_.advData = data.advData;
      data_.scanResponse = data.scanResponse;
      dataSignal_.Emit(data_);
    }
    if (handler) handler(ec);
  };
  // With no driver advertiser, the result is always internalFailure.
  if (!deviceAdvertiser_) {
    // Reported like every other completion: later, on the loop.
    auto [wrapped, link] = LinkHandler(std::function<void(std::error_code const&)>(done), true);
    asio::post(interface_.GetIoContext(),
               [wrapped = wrapped] { wrapped(make_error_code(BluetoothError::internalFailure)); });
    return link;
  }
  // The scan response goes to the driver only when one is given; otherwise the overload without it
  // is used.
  if (data.scanResponse) return deviceAdvertiser_->SetData(data.advData, *data.scanResponse, done);
  return deviceAdvertiser_->SetData(data.advData, done);
}

}  // namespace qorv
