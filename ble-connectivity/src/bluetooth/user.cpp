/*
 * Keeps the objects one client opens on an interface: a user registers itself in the interface's
 * user map, creates Connection and Advertiser objects, passes them to the interface, and records
 * the accepted ones by id. WatchEnd handles the end of each object: it removes it from the user's
 * map, gives back its reservation and drops the last reference on a later loop turn. Every watch
 * and data handler is tied to `token_`. The destructor resets that token before it closes and
 * stops what remains.
 */
#include "bluetooth/user.h"

#include <asio/post.hpp>

#include <stdexcept>

#include "bluetooth/error_text.h"
#include "bluetooth/gatts_session.h"
#include "bluetooth/reservations.h"
#include "bluetooth/scan.h"
#include "qorv/log.h"
#include "qorv/tie.h"

namespace qorv {

using User = Bluetooth::Interface::User;
using Connection = Bluetooth::Interface::Connection;
using Advertiser = Bluetooth::Interface::Advertiser;

namespace {

// Passed to the constructor of every Connection and Advertiser this file creates.
constexpr std::chrono::seconds kProtectionLimit(180);

}  // namespace

User::User(std::shared_ptr<Interface> const& interface, std::string const& id)
    : interface_(interface), scan_(std::make_unique<Scan>(interface)), id_(id), token_(std::make_shared<char>()) {
  // The duplicate check only covers named users, so any number of anonymous users can share the
  // empty key in the multimap.
  auto& users = interface_->users_;
  if (!id_.empty() && users.count(id_)) {
    throw std::runtime_error(interface_->GetLogPrefix() + "Can't create user with duplicate id [" + id_ + "]");
  }
  if (!id_.empty()) reservations_ = std::make_unique<Reservations>(id_, interface_);
  gatts_ = std::make_shared<Gatts>(*this);
  // The iterator kept here lets the destructor erase exactly this entry, even when several
  // anonymous entries share its key.
  registration_ = users.emplace(id_, this);
}

User::~User() {
  // Loops over copies, so a Close or Stop that changes the member maps cannot invalidate the
  // iterators in use.
  auto const connections = connections_;
  auto const advertisers = advertisers_;
  // Reset before the closes; the end-of-life and data handlers were wrapped with TieHandler on
  // this token.
  token_.reset();
  for (auto const& [id, connection] : connections) connection->Close(Connection::CloseReason::unknown);
  for (auto const& [id, advertiser] : advertisers) advertiser->Stop(Advertiser::StopReason::unknown);
  interface_->users_.erase(registration_);
  gatts_.reset();
}

std::shared_ptr<Connection> User::FindConnection(std::uint16_t id) const {
  auto it = connections_.find(id);
  return it == connections_.end() ? nullptr : it->second;
}

std::shared_ptr<Advertiser> User::FindAdvertiser(std::uint16_t id) const {
  auto it = advertisers_.find(id);
  return it == advertisers_.end() ? nullptr : it->second;
}

qorv::Link User::NotifyOnGattsUpdated(std::function<void(std::set<std::uint32_t> const&)> const& handler) {
  return gattsSignal_.Connect(handler);
}

namespace {

// Once `object` has ended (closed, stopped) it leaves `set` at once, gives its
// reservation back, and is released on a later loop turn, never inside its
// own notification.
template <typename T, typename Set>
void WatchEnd(std::shared_ptr<T> const& object, typename T::State ended, Set& set, asio::io_context& io,
              std::shared_ptr<char> const& token) {
  std::weak_ptr<T> weak = object;
  // The handler captures only a weak pointer, so the object's own signal never keeps the object
  // alive.
  object->NotifyOnStateChange(TieHandler(
      [weak, ended, &set, &io](typename T::State state) {
        if (state != ended) return;
        auto self = weak.lock();
        if (!self) return;
        // The posted task takes a copy of `self`, so the object outlives this handler even after
        // the erase below drops the map's reference. It is destroyed when the loop runs the task,
        // not inside its own notification.
        asio::post(io, [self]() mutable { self.reset(); });
        set.erase(self->GetId());
        self->ReleaseReservation();
      },
      token));
}

}  // namespace

void User::WatchConnection(std::shared_ptr<Connection> const& connection) {
  WatchEnd(connection, Connection::State::closed, connections_, interface_->GetIoContext(), token_);
}

void User::WatchAdvertiser(std::shared_ptr<Advertiser> const& advertiser) {
  WatchEnd(advertiser, Advertiser::State::stopped, advertisers_, interface_->GetIoContext(), token_);
}

std::shared_ptr<Connection> User::Connect(Address const& address, Phy phy,
                                          std::weak_ptr<Reservation> const& reservation, std::uint16_t priority,
                                          std::optional<Duration> const& priorityTimeout, std::error_code& ec) {
  ec.clear();
  auto const id = interface_->GenerateConnectionId();
  // The id comes back as an optional; an empty one is reported as internalFailure and nothing is
  // created.
  if (!id) {
    ec = BluetoothError::internalFailure;
    return nullptr;
  }
  auto connection = std::make_shared<Connection>(*id, *interface_, address, phy, kProtectionLimit,
                                                 Connection::Direction::outgoing, address.ToString());
  interface_->AddConnection(connection, reservation, priority, priorityTimeout, ec);
  if (ec) return nullptr;
  // The interface may close the connection during AddConnection without setting `ec`. The caller
  // then gets null with no error, and the connection is never recorded or watched.
  if (connection->GetState() == Connection::State::closed) return nullptr;
  // A second insert with an id already in the map is a logic error: the new connection is closed
  // before throwing, so it does not stay live while unrecorded.
  if (!connections_.emplace(*id, connection).second) {
    connection->Close(Connection::CloseReason::unknown);
    throw std::logic_error("Failed to generate new connection ID");
  }
  WatchConnection(connection);
  return connection;
}

std::pair<std::shared_ptr<Advertiser>, std::shared_ptr<Connection>> User::Advertise(
    Address const& address, Phy phy, std::set<std::uint8_t> const& channels, std::int8_t txPower,
    std::uint16_t interval, bool connectable, Advertiser::Data const& data,
    std::weak_ptr<Reservation> const& advReservation, std::uint16_t advPriority,
    std::optional<Duration> const& advPriorityTimeout, std::weak_ptr<Reservation> const& connReservation,
    std::uint16_t connPriority, std::optional<Duration> const& connPriorityTimeout, std::error_code& ec) {
  ec.clear();
  std::shared_ptr<Connection> connection;
  if (connectable) {
    auto const connectionId = interface_->GenerateConnectionId();
    if (!connectionId) {
      ec = BluetoothError::internalFailure;
      return {};
    }
    // An incoming connection starts with an empty Address() and belongs to the advertiser; it is
    // made before the advertiser id, and dropped unrecorded if that id cannot be generated.
    connection = std::make_shared<Connection>(*connectionId, *interface_, Address(), phy, kProtectionLimit,
                                              Connection::Direction::incoming, address.ToString());
  }
  auto const advertiserId = interface_->GenerateAdvertiserId();
  if (!advertiserId) {
    ec = BluetoothError::internalFailure;
    return {};
  }
  auto advertiser = std::make_shared<Advertiser>(*advertiserId, *interface_, address, phy, channels, txPower,
                                                 interval, connection, kProtectionLimit, address.ToString());
  std::weak_ptr<Advertiser> weak = advertiser;
  advertiser->SetData(data, TieHandler(
                                [weak, name = interface_->GetName()](std::error_code const& error) {
                                  auto self = weak.lock();
                                  if (!error || !self) return;
                                  Log::Error() << "BT iface [" << name << "]: Failed to set advertiser ["
                                               << self->GetAddress().ToString() << "][" << self->GetId()
                                               << "] data on phy [" << bt_drivers::ToString(self->GetPhy())
                                               << "] [" << ErrorCodeText(error) << "]: " << error.message()
                                               << std::endl;
                                  self->Stop(Advertiser::StopReason::unknown);
                                },
                                token_));
  interface_->AddAdvertiser(advertiser, advReservation, advPriority, advPriorityTimeout, connReservation,
                            connPriority, connPriorityTimeout, ec);
  if (ec) return {};
  // Either object may have ended already inside AddAdvertiser; the pair is then discarded without
  // an error.
  if (advertiser->GetState() == Advertiser::State::stopped ||
      (connection && connection->GetState() == Connection::State::closed)) {
    return {};
  }
  if (!advertisers_.emplace(*advertiserId, advertiser).second) {
    advertiser->Stop(Advertiser::StopReason::unknown);
    if (connection) connection->Close(Connection::CloseReason::unknown);
    throw std::logic_error("Failed to add new advertiser for user");
  }
  // If the connection id is already taken, the advertiser inserted just before is erased again, so
  // neither map keeps half of the pair.
  if (connection && !connections_.emplace(connection->GetId(), connection).second) {
    advertisers_.erase(*advertiserId);
    advertiser->Stop(Advertiser::StopReason::unknown);
    connection->Close(Connection::CloseReason::unknown);
    throw std::logic_error("Failed to add new connection");
  }
  // Watches are installed only after both objects are in their maps, so an end that fires at once
  // finds its entry to erase.
  WatchAdvertiser(advertiser);
  if (connection) WatchConnection(connection);
  return {advertiser, connection};
}

}  // namespace qorv
