/*
 * Runs one controller interface over its driver device: it builds or takes the device, follows its
 * state changes, and re-reads the address once the device is enabled. Connection and advertiser
 * ids come from FreshId, which skips ids still registered and ids released recently. When a
 * connection closes or an advertiser stops, its registry entry is dropped, its id joins a
 * fixed-length recent list, and the object is released on a later loop turn. Queue listings are
 * emitted only when they differ from the last published snapshot. Reservation counts are rebuilt
 * from storage, then the scheduler runs before any count change is signalled.
 */
#include "bluetooth/interface.h"

#include <asio/post.hpp>

#include <stdexcept>

#include "bluetooth/connection.h"
#include "bluetooth/error_text.h"
#include "bluetooth/gatts_session.h"
#include "bt_drivers/device_adapter.h"
#include "qorv/log.h"
#include "qorv/tie.h"
#include "storage/storage.h"

namespace qorv {

using Interface = Bluetooth::Interface;

namespace {

// A null result is not handled here; the delegated constructor turns it into the driver-creation
// exception.
std::shared_ptr<bt_drivers::Device> MakeDevice(std::shared_ptr<asio::io_context> const& io, std::string const& name,
                                              Interface::Settings const& settings) {
  return bt_drivers::CreateDriver(io, settings.driverName, name, settings.driverCfg);
}

// Any value outside the two enumerators, such as a cast integer, falls out of the switch and
// reaches the throw.
int StorageTypeOf(Interface::Resource::Type type) {
  switch (type) {
    case Interface::Resource::Type::advertiser: return Storage::Users::User::BtIfaces::BtIface::Reservation::kAdvertiser;
    case Interface::Resource::Type::connection: return Storage::Users::User::BtIfaces::BtIface::Reservation::kConnection;
  }
  throw std::runtime_error("Unknown resource type");
}

}  // namespace

// Gives "category:value", so value 5 in the generic category prints as "generic:5".
std::string ErrorCodeText(std::error_code const& ec) {
  return std::string(ec.category().name()) + ":" + std::to_string(ec.value());
}

Interface::Interface(std::shared_ptr<asio::io_context> io, std::shared_ptr<Storage> storage, std::string const& name,
                     Settings const& settings)
    : Interface(io, std::move(storage), name, settings, MakeDevice(io, name, settings)) {}

// Each recent-id list starts as twice the slot count of zeros, and Unregister keeps that length.
// With connCnt 4, the last 8 released connection ids are avoided, and 0 is avoided until enough
// releases push the initial zeros out.
Interface::Interface(std::shared_ptr<asio::io_context> io, std::shared_ptr<Storage> storage, std::string const& name,
                     Settings const& settings, std::shared_ptr<Device> device)
    : name_(name),
      logPrefix_("BT iface [" + name + "]: "),
      io_(std::move(io)),
      storage_(std::move(storage)),
      totalCounts_{{Resource::Type::advertiser, settings.advCnt}, {Resource::Type::connection, settings.connCnt}},
      sharedCounts_{{Resource::Type::advertiser, settings.sharedAdvCnt},
                    {Resource::Type::connection, settings.sharedConnCnt}},
      capabilities_(settings.capabilities),
      device_(std::move(device)),
      vendor_(settings.vendor),
      part_(settings.part),
      resetRetryTimer_(std::make_shared<asio::steady_timer>(*io_)),
      processingTimer_(std::make_shared<asio::steady_timer>(*io_)),
      recentConnectionIds_(2u * settings.connCnt, 0),
      recentAdvertiserIds_(2u * settings.advCnt, 0),
      token_(std::make_shared<char>()) {
  timing_.protection = settings.protection;
  if (!device_) {
    throw std::runtime_error("Failed to create Bluetooth interface [" + name_ + "]: Can't create driver [" +
                             settings.driverName + "]");
  }
  capabilities_ &= device_->GetCapabilities();
  // The handler is tied to token_, so once the destructor resets the token, device state changes
  // no longer reach this object.
  stateLink_ = device_->NotifyOnStateChange(TieMember(&Interface::OnDeviceStateChange, this, token_));
  // When the device is not yet enabled, the address is read later by OnDeviceStateChange on
  // Enabled.
  if (device_->GetState() == Device::State::Enabled) UpdateAddress();
  // No handler can be connected yet, so this call only sets the counts and runs the scheduler.
  UpdateReservationCounts();
}

Interface::~Interface() {
  // Nothing tied to the token runs from here on, also not while the members
  // below go away.
  token_.reset();
}

// Returns 0 for a type absent from the map; reservedCounts_ holds only types with at least one
// reservation.
std::uint16_t Interface::CountOf(Counts const& counts, Resource::Type type) {
  auto it = counts.find(type);
  return it == counts.end() ? 0 : it->second;
}

// The function-static empty set keeps the returned reference valid for types with no targeted
// reservation.
std::set<Interface::Address> const& Interface::GetReservedAddresses(Resource::Type type) const {
  static const std::set<Address> kNone;
  auto it = reservedAddresses_.find(type);
  return it == reservedAddresses_.end() ? kNone : it->second;
}

std::shared_ptr<Interface::Connection> Interface::FindConnection(std::uint16_t id) const {
  auto it = connections_.find(id);
  return it == connections_.end() ? nullptr : it->second;
}

std::shared_ptr<Interface::Advertiser> Interface::FindAdvertiser(std::uint16_t id) const {
  auto it = advertisers_.find(id);
  return it == advertisers_.end() ? nullptr : it->second;
}

// The address type must be among the capabilities, and a random address is accepted only when it
// is static.
bool Interface::IsAddressSupported(Address const& address) const {
  if (!capabilities_.addrTypes.count(address.GetType())) return false;
  return !address.IsRandom() || address.IsStatic();
}

qorv::Link Interface::ReadAddress(Device::AddressHandler const& handler) const {
  return device_->GetAddress(handler);
}

qorv::Link Interface::NotifyOnStateChange(std::function<void(Device::State)> const& handler) {
  return device_->NotifyOnStateChange(handler);
}

namespace {

// Walks forward from `last` with 16-bit wraparound and returns the first id that is neither
// registered nor in `recent`. Example: last 7, registered {8}, recent {9, 0} gives 10. Nothing
// here advances `last`.
template <typename Map>
std::optional<std::uint16_t> FreshId(Map const& registered, std::list<std::uint16_t> const& recent,
                                     std::uint16_t last) {
  // Every zero still filling `recent` counts toward the size, so this early refusal can come
  // before all 65535 other ids are actually in use.
  if (registered.size() + recent.size() > 65534) return std::nullopt;
  std::uint16_t candidate = last;
  // 65535 steps visit every value except `last` itself exactly once.
  for (std::uint32_t tries = 0; tries < 65535; ++tries) {
    ++candidate;  // wraps from 65535 to 0
    if (registered.count(candidate)) continue;
    bool recentlyUsed = false;
    for (auto id : recent) {
      if (id == candidate) {
        recentlyUsed = true;
        break;
      }
    }
    if (!recentlyUsed) return candidate;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::uint16_t> Interface::GenerateConnectionId() const {
  return FreshId(connections_, recentConnectionIds_, lastConnectionId_);
}

std::optional<std::uint16_t> Interface::GenerateAdvertiserId() const {
  return FreshId(advertisers_, recentAdvertiserIds_, lastAdvertiserId_);
}

qorv::Link Interface::NotifyOnFreeReservationCntChange(std::function<void(Counts const&)> const& handler) {
  return reservedCountSignal_.Connect(handler);
}
qorv::Link Interface::NotifyOnConnectionQueueChanged(
    std::function<void(std::vector<ConnectionInfo> const&)> const& handler) {
  return connectionQueueSignal_.Connect(handler);
}
qorv::Link Interface::NotifyOnAdvertiserQueueChanged(
    std::function<void(std::vector<AdvertiserInfo> const&)> const& handler) {
  return advertiserQueueSignal_.Connect(handler);
}
qorv::Link Interface::NotifyOnNewConnection(
    std::function<void(std::shared_ptr<Connection const> const&)> const& handler) {
  return newConnectionSignal_.Connect(handler);
}
qorv::Link Interface::NotifyOnNewAdvertiser(
    std::function<void(std::shared_ptr<Advertiser const> const&)> const& handler) {
  return newAdvertiserSignal_.Connect(handler);
}
qorv::Link Interface::NotifyOnGattsUpdated(std::function<void(std::set<std::uint32_t> const&)> const& handler) {
  return gattsSignal_.Connect(handler);
}
// An empty handle set is never emitted.
void Interface::NotifyGattsUpdated(std::set<std::uint32_t> const& handles) {
  if (!handles.empty()) gattsSignal_.Emit(handles);
}

// Every state change empties the GATT handle registry, whatever the new state is.
void Interface::OnDeviceStateChange(Device::State state) {
  // The database is the driver's again: clients build their part anew once
  // the interface is enabled.
  gattsHandles_.clear();
  if (state == Device::State::Rebooting || state == Device::State::Disabled) {
    // The radio scan ended with the device; the users' requests stay
    // started and bring it back once the device is enabled.
    scanLink_ = Link();
    scanning_ = false;
    // Closing and stopping happen before the scan and address work, so the listings emitted here
    // already show every request closed or stopped.
    CloseAllConnections();
    StopAllAdvertisers();
  }
  if (state == Device::State::Enabled) {
    // The scan is recombined on a later loop turn and is skipped if the interface has been
    // destroyed by then.
    asio::post(*io_, TieHandler([this] { UpdateScan(); }, token_));
    UpdateAddress();
  }
  // A device that is rebooting or back up ends the reset that was in flight, so the pending reset
  // and any armed retry are dropped.
  if (state == Device::State::Rebooting || state == Device::State::Enabled) {
    resetLink_ = qorv::Link();
    resetRetryTimer_->cancel();
  }
}

void Interface::UpdateAddress() {
  device_->GetAddress(TieHandler(
      [this](Address const& address, std::error_code const& ec) {
        // On failure address_ keeps its previous value.
        if (ec) {
          Log::Warn() << logPrefix_ << "Failed to set MAC address: " << ec.message() << std::endl;
          return;
        }
        address_ = address;
      },
      token_));
}

// The posted handler holds the last reference, so the object is destroyed after the current call
// chain, including any of its own state-change code that led here, has returned.
template <typename T>
void Interface::ReleaseLater(std::shared_ptr<T> object) {
  asio::post(*io_, [object = std::move(object)]() mutable { object.reset(); });
}

void Interface::CloseAllConnections() {
  // Both lists are copied before any state is sent, so handlers reached from OnStateChange may
  // change them while this loop runs.
  std::vector<std::shared_ptr<Connection>> all;
  for (auto const& ctx : activeConnections_) all.push_back(ctx.connection);
  for (auto const& ctx : pendingConnections_) all.push_back(ctx.connection);
  for (auto const& connection : all) connection->OnStateChange(Connection::State::closed);
  UpdateConnectionQueue();
}

void Interface::StopAllAdvertisers() {
  std::vector<std::shared_ptr<Advertiser>> all;
  for (auto const& ctx : activeAdvertisers_) all.push_back(ctx.advertiser);
  for (auto const& ctx : pendingAdvertisers_) all.push_back(ctx.advertiser);
  for (auto const& advertiser : all) advertiser->OnStateChange(Advertiser::State::stopped);
  UpdateAdvertiserQueue();
}

namespace {

// The end of a registered object: released on a later loop turn, its id
// remembered among the recent ones, its registry entry gone.
template <typename T, typename Registry>
std::shared_ptr<T> Unregister(std::weak_ptr<T> const& weak, Registry& registry, std::list<std::uint16_t>& recent) {
  // An object that is already gone leaves the registry and the recent list untouched.
  auto object = weak.lock();
  if (!object) return nullptr;
  auto const id = object->GetId();
  // Pushing one id and popping the oldest keeps the list length fixed at twice the slot count.
  recent.push_front(id);
  recent.pop_back();
  registry.erase(id);
  return object;
}

}  // namespace

void Interface::OnConnectionStateForRegistry(std::weak_ptr<Connection> const& weak, int state) {
  if (state != static_cast<int>(Connection::State::closed)) return;
  // Pending GATT requests of the closed connection are cleared in every user's session before its
  // id leaves the registry.
  if (auto const connection = weak.lock()) {
    for (auto const& [id, user] : users_) {
      if (auto* gatts = user->GetGatts()) gatts->ClearPendingRequests(connection->GetId());
    }
  }
  if (auto connection = Unregister(weak, connections_, recentConnectionIds_)) ReleaseLater(connection);
}

void Interface::OnAdvertiserStateForRegistry(std::weak_ptr<Advertiser> const& weak, int state) {
  if (state != static_cast<int>(Advertiser::State::stopped)) return;
  if (auto advertiser = Unregister(weak, advertisers_, recentAdvertiserIds_)) ReleaseLater(advertiser);
}

namespace {

// Equal when both name the same object (two gone ones count as equal).
template <typename T>
bool SameObject(std::weak_ptr<T> const& a, std::weak_ptr<T> const& b) {
  auto la = a.lock();
  auto lb = b.lock();
  return la == lb;
}

// Gone entries first, then by address, position and identity.
template <typename Store>
bool StoreLess(Store const& a, Store const& b) {
  // Gone entries sort before live ones, and two gone entries compare equal.
  auto rb = b.resource.lock();
  if (!rb) return false;
  auto ra = a.resource.lock();
  if (!ra) return true;
  if (ra->GetAddress() < rb->GetAddress()) return true;
  if (rb->GetAddress() < ra->GetAddress()) return false;
  if (a.position != b.position) return a.position < b.position;
  // Two live requests with the same address and position are ordered by object address, so both
  // stay in the set.
  return std::less<void const*>()(ra.get(), rb.get());
}

template <typename Store, typename Info>
bool Publish(std::set<Store>& published, std::vector<Info> const& queue) {
  // The snapshot holds weak references only, so publishing a queue keeps none of its requests
  // alive.
  std::set<Store> snapshot;
  for (auto const& info : queue) snapshot.emplace(info.resource, info.position);
  // Snapshots with the same size and element-wise equal entries count as unchanged. Example: one
  // entry moving from position 2 to 1 makes them differ, so the new snapshot is stored and the
  // caller emits.
  if (snapshot.size() == published.size() && std::equal(snapshot.begin(), snapshot.end(), published.begin())) {
    return false;
  }
  published = std::move(snapshot);
  return true;
}

}  // namespace

// Compares request identity through the shared pointer, not the request's contents.
bool Interface::ConnectionInfo::Equal(ConnectionInfo const& other) const {
  return resource == other.resource && position == other.position;
}
bool Interface::AdvertiserInfo::Equal(AdvertiserInfo const& other) const {
  return resource == other.resource && position == other.position;
}
bool Interface::ConnectionInfoStore::Equal(ConnectionInfoStore const& other) const {
  return position == other.position && SameObject(resource, other.resource);
}
bool Interface::ConnectionInfoStore::Less(ConnectionInfoStore const& other) const { return StoreLess(*this, other); }
bool Interface::AdvertiserInfoStore::Equal(AdvertiserInfoStore const& other) const {
  return position == other.position && SameObject(resource, other.resource);
}
bool Interface::AdvertiserInfoStore::Less(AdvertiserInfoStore const& other) const { return StoreLess(*this, other); }

void Interface::UpdateConnectionQueue() {
  auto queue = GetConnectionQueue();
  if (Publish(publishedConnections_, queue)) connectionQueueSignal_.Emit(queue);
}

void Interface::UpdateAdvertiserQueue() {
  auto queue = GetAdvertiserQueue();
  if (Publish(publishedAdvertisers_, queue)) advertiserQueueSignal_.Emit(queue);
}

void Interface::UpdateQueues() {
  UpdateConnectionQueue();
  UpdateAdvertiserQueue();
}

void Interface::UpdateReservationCounts() {
  // The old counts are kept for the final comparison; clear() is still needed because a moved-from
  // map has unspecified contents.
  Counts const old = std::move(reservedCounts_);
  reservedCounts_.clear();
  reservedAddresses_.clear();
  if (storage_) {
    for (auto const& [userId, user] : storage_->GetUsers().GetAll()) {
      // Each interface counts only its own entry: another interface's
      // reservations hold none of this radio's slots.
      auto entry = user->GetBtIfaces().Find(name_);
      if (!entry) continue;
      for (auto type : {Resource::Type::advertiser, Resource::Type::connection}) {
        int const storageType = StorageTypeOf(type);
        auto const count = entry->GetOfType(storageType).size();
        // Skipping zero counts keeps types with no reservation out of the map, so an empty type
        // never makes the maps differ from `old`.
        if (count == 0) continue;
        // Counts add up across users, so users with 2 and 3 connection reservations give 5. The
        // cast wraps a sum above 65535.
        reservedCounts_[type] = static_cast<std::uint16_t>(reservedCounts_[type] + count);
        auto const targets = entry->GetTargetsOfType(storageType);
        for (auto const& target : targets) {
          // Unset targets reserve for any peer and so add no address.
          if (target.IsSet()) reservedAddresses_[type].insert(target);
        }
      }
    }
  }
  // Scheduling runs before the signal, so listeners see counts after the slots have been
  // rearranged.
  ProcessResources();
  if (reservedCounts_ != old) reservedCountSignal_.Emit(reservedCounts_);
}

void Interface::Reset() {
  // Returns without action while a reset is pending or the device is rebooting.
  if (resetLink_.IsLinked() || device_->GetState() == Device::State::Rebooting) return;
  // Cancelling the retry timer keeps a waiting retry from starting a second reset.
  resetRetryTimer_->cancel();
  resetLink_ = device_->Reset(TieMember(&Interface::OnResetDone, this, token_));
}

void Interface::OnResetDone(std::error_code const& ec) {
  // The link is cleared first so that Reset can run again, from the retry or from elsewhere.
  resetLink_ = qorv::Link();
  // An error is ignored when the device is already rebooting, since the reset is taking effect
  // anyway.
  if (!ec || device_->GetState() == Device::State::Rebooting) return;
  Log::Error() << logPrefix_ << "Failed to reset [" << ErrorCodeText(ec) << "]: " << ec.message() << std::endl;
  // The retry waits timing_.resetRetry, 15 seconds by default.
  ArmTimer(*resetRetryTimer_, timing_.resetRetry);
  resetRetryTimer_->async_wait(TieHandler(
      [this](std::error_code const& error) {
        // A cancelled wait carries an error and does not reset; the handler is tied to the timer,
        // so it is skipped once the timer is gone.
        if (!error) Reset();
      },
      std::weak_ptr<asio::steady_timer>(resetRetryTimer_)));
}

}  // namespace qorv
