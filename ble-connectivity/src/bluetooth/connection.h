#pragma once
// The model's connections and advertisers: one BLE link or advertising set
// of a client, wrapped around the device layer's object, with the life cycle
// the slot scheduler drives (pending, opening/starting, opened/started,
// closing/stopping, closed/stopped), the reason it ended, a priority with an
// optional fall-back timeout, a protection period and an attached
// reservation. Every change is a signal.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "bluetooth/interface.h"

namespace qorv {

// The priority and protection timers and the reservation that connections
// and advertisers share.
class SlotHolder {
 public:
  using Duration = std::chrono::nanoseconds;
  using Reservation = Bluetooth::Interface::Reservation;

  virtual ~SlotHolder();

  std::uint16_t GetPriority() const { return priority_; }
  bool IsProtected() const { return protected_; }
  bool HasReservation() const { return !reservation_.expired(); }
  std::shared_ptr<Reservation> GetReservation() const { return reservation_.lock(); }

  qorv::Link NotifyOnPriorityChange(std::function<void(std::uint16_t)> const& handler);
  qorv::Link NotifyOnProtectionChange(std::function<void(bool)> const& handler);
  qorv::Link NotifyOnReservationChange(std::function<void(bool)> const& handler);

  // An empty timeout keeps the priority until it is set again; a given one
  // lets it fall back to 0 when it expires.
  void SetPriority(std::uint16_t priority, std::optional<Duration> const& timeout);
  // The period started (at most the protection limit), 0 when protection was
  // already started in the current state.
  Duration EnableProtection(Duration const& duration);
  void DisableProtection();
  void ReleaseReservation();
  // Clears the owner slot of the attached reservation; true when one was.
  bool DetachReservation();

 protected:
  friend struct bluetoothdetail::InterfaceTestAccess;

  SlotHolder(Bluetooth::Interface& interface, Duration const& protectionLimit);

  // Checks and attaches (type, target, owner), emits the reservation signal.
  void AttachReservation(std::weak_ptr<Reservation> const& reservation, Bluetooth::Interface::Resource::Type type,
                         std::optional<Bluetooth::Interface::Address> const& target, std::error_code& ec);
  // What attaching `given` would refuse with (nothing for none or the one
  // attached already); changes nothing.
  std::error_code CheckAttach(std::shared_ptr<Reservation> const& given, Bluetooth::Interface::Resource::Type type,
                              std::optional<Bluetooth::Interface::Address> const& target) const;
  // Whether the interface is gone or its device is not enabled.
  bool InterfaceUnavailable() const;
  virtual int GetStateValue() const = 0;

  std::string interfaceName_;
  Bluetooth::Interface& interface_;
  std::weak_ptr<void> interfaceToken_;

 private:
  std::weak_ptr<Reservation> reservation_;
  std::uint16_t priority_ = 0;
  std::optional<Duration> priorityTimeout_;
  std::shared_ptr<asio::steady_timer> priorityTimer_;
  bool protected_ = false;
  std::shared_ptr<asio::steady_timer> protectionTimer_;
  int stateOfProtection_ = 0;
  Duration protectionLimit_;
  qorv::Signal<void, bool> protectionSignal_;
  qorv::Signal<void, bool> reservationSignal_;
  qorv::Signal<void, std::uint16_t> prioritySignal_;
};

class Bluetooth::Interface::Connection : public SlotHolder {
 public:
  enum class State : int { closed = 0, opened = 1, closing = 2, opening = 3, pending = 4 };
  enum class Direction : int { outgoing = 0, incoming = 1 };
  enum class CloseReason : int { unknown = 0, userRequested = 1, resourceRotation = 2, interfaceUnavailable = 3 };

  Connection(std::uint16_t id, Interface& interface, Address const& peer, Phy phy, Duration const& protectionLimit,
             Direction direction, std::string const& name);
  ~Connection() override;

  std::uint16_t GetId() const { return id_; }
  std::string const& GetName() const { return name_; }
  Address const& GetAddress() const { return peer_; }
  Phy GetPhy() const { return phy_; }
  Direction GetDirection() const { return direction_; }
  State GetState() const { return state_; }
  CloseReason GetCloseReason() const { return closeReason_; }
  // Empty only when the device layer could not make one.
  std::shared_ptr<Device::Connection> const& GetDeviceConnection() { return deviceConnection_; }
  std::shared_ptr<Device::Connection> GetDeviceConnection() const { return deviceConnection_; }
  // "<peer>[<id>][o|i]"; the peer only when known.
  std::string ToString() const;

  qorv::Link NotifyOnStateChange(std::function<void(State)> const& handler);

  void OnStateChange(State state);
  // A reason of unknown keeps the one recorded before.
  void Close(CloseReason reason);
  // The error SetReservation would give, without attaching.
  std::error_code CheckReservation(std::weak_ptr<Reservation> const& reservation) const;
  void SetReservation(std::weak_ptr<Reservation> const& reservation, std::error_code& ec);
  void SetReservation(std::weak_ptr<Reservation> const& reservation);

 protected:
  int GetStateValue() const override { return static_cast<int>(state_); }

 private:
  std::uint16_t id_;
  std::string name_;
  Address peer_;
  Direction direction_;
  std::shared_ptr<Device::Connection> deviceConnection_;
  Phy phy_;
  State state_ = State::closed;
  CloseReason closeReason_ = CloseReason::unknown;
  qorv::Signal<void, State> stateSignal_;
  qorv::ScopedLink deviceStateLink_;
  qorv::ScopedLink devicePhyLink_;
  qorv::ScopedLink peerAddressLink_;
  std::shared_ptr<char> token_;
};

class Bluetooth::Interface::Advertiser : public SlotHolder {
 public:
  enum class State : int { stopped = 0, started = 1, stopping = 2, starting = 3, pending = 4 };
  enum class StopReason : int {
    unknown = 0,
    userRequested = 1,
    connectionOpened = 2,
    resourceRotation = 3,
    interfaceUnavailable = 4
  };
  struct Data {
    std::vector<std::uint8_t> advData;
    std::optional<std::vector<std::uint8_t>> scanResponse;
  };

  Advertiser(std::uint16_t id, Interface& interface, Address const& address, Phy phy,
             std::set<std::uint8_t> const& channels, std::int8_t txPower, std::uint16_t interval,
             std::shared_ptr<Connection> const& connection, Duration const& protectionLimit, std::string const& name);
  ~Advertiser() override;

  std::uint16_t GetId() const { return id_; }
  std::string const& GetName() const { return name_; }
  Address const& GetAddress() const { return address_; }
  Phy GetPhy() const { return phy_; }
  std::set<std::uint8_t> const& GetChannelMap() const { return channels_; }
  std::int8_t GetTxPower() const { return txPower_; }
  std::uint16_t GetInterval() const { return interval_; }
  Data const& GetData() const { return data_; }
  State GetState() const { return state_; }
  StopReason GetStopReason() const { return stopReason_; }
  std::shared_ptr<Device::Advertiser> const& GetDeviceAdvertiser() const { return deviceAdvertiser_; }
  std::shared_ptr<Connection> const& GetConnection() { return connection_; }
  std::shared_ptr<Connection> GetConnection() const { return connection_; }
  // "<own address>[<id>]" and, when connectable, "[<connection id>]".
  std::string ToString() const;

  qorv::Link NotifyOnStateChange(std::function<void(State)> const& handler);
  qorv::Link NotifyOnDataChange(std::function<void(Data const&)> const& handler);

  void OnStateChange(State state);
  void Stop(StopReason reason);
  // The error SetReservation would give, without attaching.
  std::error_code CheckReservation(std::weak_ptr<Reservation> const& reservation) const;
  void SetReservation(std::weak_ptr<Reservation> const& reservation, std::error_code& ec);
  void SetReservation(std::weak_ptr<Reservation> const& reservation);
  qorv::Link SetData(Data const& data, std::function<void(std::error_code const&)> const& handler);

 protected:
  int GetStateValue() const override { return static_cast<int>(state_); }

 private:
  void CloseConnectionLater();

  std::uint16_t id_;
  std::string name_;
  Address address_;
  Phy phy_;
  std::set<std::uint8_t> channels_;
  std::int8_t txPower_;
  std::uint16_t interval_;
  std::shared_ptr<Connection> connection_;
  Data data_;
  std::shared_ptr<Device::Advertiser> deviceAdvertiser_;
  State state_ = State::stopped;
  StopReason stopReason_ = StopReason::unknown;
  qorv::Signal<void, State> stateSignal_;
  qorv::Signal<void, Data const&> dataSignal_;
  qorv::ScopedLink deviceStateLink_;
  qorv::ScopedLink connectionWatch_;
  std::shared_ptr<char> token_;
};

// Log texts of the states and directions ("closed", ..., "unknown").
std::string ToString(Bluetooth::Interface::Connection::State state);
std::string ToString(Bluetooth::Interface::Connection::Direction direction);
std::string ToString(Bluetooth::Interface::Advertiser::State state);
// The reason an advertiser's end gives its connection, and back.
Bluetooth::Interface::Advertiser::StopReason ToStopReason(Bluetooth::Interface::Connection::CloseReason reason);
Bluetooth::Interface::Connection::CloseReason ToCloseReason(Bluetooth::Interface::Advertiser::StopReason reason);

// Arms `timer` for `duration` from now; a duration past the clock's range
// waits for ever instead of wrapping into the past.
void ArmTimer(asio::steady_timer& timer, std::chrono::nanoseconds duration);

}  // namespace qorv
