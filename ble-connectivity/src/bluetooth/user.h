#pragma once
// One client of the controller API on one interface: named by the client
// identifier of its handshake, or anonymous (the empty identifier, of which
// any number may exist). It opens connections and starts advertisers and
// hands them to the interface's slot scheduler, and serves its part of the
// interface's GATT server through its session; when it goes away, all it
// opened or started is closed or stopped and its attributes are given up.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>

#include "bluetooth/connection.h"
#include "bluetooth/interface.h"

namespace qorv {

class Bluetooth::Interface::User {
 public:
  using Duration = std::chrono::nanoseconds;
  using Reservation = Interface::Reservation;
  class Reservations;
  class Scan;
  class Gatts;

  // Throws std::runtime_error "BT iface [<name>]: Can't create user with
  // duplicate id [<id>]" when a user of the interface holds a named id.
  User(std::shared_ptr<Interface> const& interface, std::string const& id);
  ~User();
  User(User const&) = delete;
  User& operator=(User const&) = delete;

  static std::string AnonymousId() { return std::string(); }

  std::shared_ptr<Interface> const& GetInterface() const { return interface_; }
  std::string const& GetId() const { return id_; }
  std::shared_ptr<void> GetLifetimeToken() const { return token_; }
  // The user's GATT server session; it lives as long as the user.
  Gatts* GetGatts() const { return gatts_.get(); }
  std::shared_ptr<Connection> FindConnection(std::uint16_t id) const;
  std::shared_ptr<Advertiser> FindAdvertiser(std::uint16_t id) const;
  // Null for the anonymous user: it holds no reservations.
  Reservations* GetReservations() const { return reservations_.get(); }
  Scan* GetScan() const { return scan_.get(); }
  qorv::Link NotifyOnGattsUpdated(std::function<void(std::set<std::uint32_t> const&)> const& handler);

  // An empty result with `ec` set when refused; empty without an error when
  // the scheduler ended the request at once.
  std::shared_ptr<Connection> Connect(Address const& address, Phy phy, std::weak_ptr<Reservation> const& reservation,
                                      std::uint16_t priority, std::optional<Duration> const& priorityTimeout,
                                      std::error_code& ec);
  // (advertiser, its incoming connection when connectable).
  std::pair<std::shared_ptr<Advertiser>, std::shared_ptr<Connection>> Advertise(
      Address const& address, Phy phy, std::set<std::uint8_t> const& channels, std::int8_t txPower,
      std::uint16_t interval, bool connectable, Advertiser::Data const& data,
      std::weak_ptr<Reservation> const& advReservation, std::uint16_t advPriority,
      std::optional<Duration> const& advPriorityTimeout, std::weak_ptr<Reservation> const& connReservation,
      std::uint16_t connPriority, std::optional<Duration> const& connPriorityTimeout, std::error_code& ec);

 private:
  void WatchConnection(std::shared_ptr<Connection> const& connection);
  void WatchAdvertiser(std::shared_ptr<Advertiser> const& advertiser);

  std::shared_ptr<Interface> interface_;
  std::unique_ptr<Scan> scan_;
  std::string id_;
  std::multimap<std::string, User*>::iterator registration_;
  std::unique_ptr<Reservations> reservations_;
  std::map<std::uint16_t, std::shared_ptr<Connection>> connections_;
  std::map<std::uint16_t, std::shared_ptr<Advertiser>> advertisers_;
  qorv::Signal<void, std::set<std::uint32_t> const&> gattsSignal_;
  std::shared_ptr<char> token_;
  // Made last and released first: it answers its pending requests and gives
  // up its attributes while the rest of the user is still there.
  std::shared_ptr<Gatts> gatts_;
};

}  // namespace qorv
