/*
 * Keeps one user's reservations on one interface in a map by identifier and mirrors each change
 * into the interface's storage, when it has one. The constructor loads the stored reservations;
 * `Create` and `Recreate` run `CheckRoom` and `CheckTarget` before `Store`, and every change ends
 * with `UpdateReservationCounts` on the interface. `Entry` makes the user and interface entries on
 * demand. The destructor drops the interface entry once it holds no reservations, and the user
 * once no interface of theirs does.
 */
#include "bluetooth/reservations.h"

#include "storage/storage.h"

namespace qorv {

using Reservations = Bluetooth::Interface::User::Reservations;
using Type = Bluetooth::Interface::Resource::Type;
using StoredUser = Storage::Users::User;
using StoredIface = StoredUser::BtIfaces::BtIface;
using StoredReservation = StoredIface::Reservation;

namespace {

// Stored types other than the two known ones give nullopt, so the constructor skips such
// reservations instead of failing.
std::optional<Type> TypeOfStored(int storageType) {
  switch (storageType) {
    case StoredReservation::kAdvertiser: return Type::advertiser;
    case StoredReservation::kConnection: return Type::connection;
    default: return std::nullopt;
  }
}

// Any type other than advertiser is stored as a connection.
int StoredTypeOf(Type type) {
  return type == Type::advertiser ? StoredReservation::kAdvertiser : StoredReservation::kConnection;
}

// The user's entry on the interface, made when missing (a change the
// storage saves).
std::shared_ptr<StoredIface> Entry(Storage& storage, std::string const& userId, std::string const& ifaceName) {
  auto& users = storage.GetUsers();
  auto user = users.Find(userId);
  if (!user) user = users.Add(userId);
  // Null when the storage could not add the user; callers then treat the store as failed.
  if (!user) return nullptr;
  auto& ifaces = user->GetBtIfaces();
  auto entry = ifaces.Find(ifaceName);
  if (!entry) entry = ifaces.Add(ifaceName);
  return entry;
}

}  // namespace

// Without storage, or with no stored user or interface entry, the set starts empty.
Reservations::Reservations(std::string userId, std::shared_ptr<Interface> interface)
    : userId_(std::move(userId)), interface_(std::move(interface)) {
  auto const& storage = interface_->GetStorage();
  if (!storage) return;
  auto const user = storage->GetUsers().Find(userId_);
  if (!user) return;
  auto const entry = user->GetBtIfaces().Find(interface_->GetName());
  if (!entry) return;
  for (auto const& [id, stored] : entry->GetReservations()) {
    auto const type = TypeOfStored(stored->GetType());
    if (!type) continue;
    reservations_.emplace(id, std::make_shared<Reservation>(*type, stored->GetAddress(), stored->GetContext()));
  }
}

Reservations::~Reservations() {
  auto const& storage = interface_->GetStorage();
  if (!storage) return;
  auto& users = storage->GetUsers();
  auto const user = users.Find(userId_);
  if (!user) return;
  auto& ifaces = user->GetBtIfaces();
  auto const entry = ifaces.Find(interface_->GetName());
  // A missing entry still goes on to the user check, since the user may be left with no
  // reservations anywhere.
  if (entry && !entry->GetReservations().empty()) return;
  // Only this interface's entry is ours to drop: the same user's
  // reservations on other interfaces stay, and so does the user with them.
  if (entry) ifaces.Remove(interface_->GetName());
  for (auto const& [name, other] : ifaces.GetAll()) {
    if (!other->GetReservations().empty()) return;
  }
  users.Remove(userId_);
}

// Unknown identifiers give null rather than throwing.
std::shared_ptr<Reservations::Reservation> Reservations::Find(std::uint16_t id) const {
  auto const it = reservations_.find(id);
  return it == reservations_.end() ? nullptr : it->second;
}

bool Reservations::CheckRoom(Type type, std::error_code& ec) const {
  auto const total = interface_->GetResourceCount(type);
  // Shared and reserved resources both count against the interface total: with a total of 4, one
  // shared and three reserved make 4 taken, and `noFreeResource` is set.
  auto const taken = static_cast<std::uint32_t>(interface_->GetSharedResourceCount(type)) +
                     interface_->GetReservedResourceCount(type);
  if (total > taken) return true;
  ec = BluetoothError::noFreeResource;
  return false;
}

// An unset target always passes. Otherwise the checks run in order (invalid, unsupported, already
// reserved for this type) and only the first failure is reported. `ec` must be clear on entry for
// the final test to mean this call's result.
bool Reservations::CheckTarget(Type type, Address const& target, std::error_code& ec) const {
  if (!target.IsSet()) return true;
  if (!target.IsValid()) {
    ec = BluetoothError::invalidAddress;
  } else if (!interface_->IsAddressSupported(target)) {
    ec = BluetoothError::unsupportedAddress;
  } else if (interface_->GetReservedAddresses(type).count(target) != 0) {
    ec = BluetoothError::unexpectedResourceTarget;
  }
  return !ec;
}

Reservations::Result Reservations::Store(Reservation const& wanted) {
  auto const& storage = interface_->GetStorage();
  if (!storage) return std::nullopt;
  // This can create the user and interface entries, which the destructor later removes once they
  // are empty.
  auto const entry = Entry(*storage, userId_, interface_->GetName());
  if (!entry) return std::nullopt;
  auto const id = entry->Add(
      std::make_shared<StoredReservation>(StoredTypeOf(wanted.GetType()), wanted.Context(), wanted.GetAddress()));
  if (!id) return std::nullopt;
  auto reservation = std::make_shared<Reservation>(wanted);
  reservations_[*id] = reservation;
  return std::make_pair(*id, std::move(reservation));
}

void Reservations::Unstore(std::uint16_t id) {
  reservations_.erase(id);
  auto const& storage = interface_->GetStorage();
  if (!storage) return;
  // `Entry` may recreate empty user and interface entries just to remove the identifier.
  if (auto const entry = Entry(*storage, userId_, interface_->GetName())) entry->Remove(id);
}

Reservations::Result Reservations::Create(Reservation const& wanted, std::error_code& ec) {
  // Cleared first so `CheckTarget`'s `!ec` reflects only this call.
  ec.clear();
  if (!CheckRoom(wanted.GetType(), ec) || !CheckTarget(wanted.GetType(), wanted.GetAddress(), ec)) {
    return std::nullopt;
  }
  auto result = Store(wanted);
  if (!result) {
    ec = BluetoothError::internalFailure;
    return std::nullopt;
  }
  interface_->UpdateReservationCounts();
  return result;
}

Reservations::Result Reservations::Recreate(std::uint16_t id, Reservation const& wanted, std::error_code& ec) {
  ec.clear();
  auto const old = Find(id);
  if (!old) {
    ec = BluetoothError::unknownReservationId;
    return std::nullopt;
  }
  // A same-type replacement reuses the old reservation's slot, so room is checked only when the
  // type changes.
  if (wanted.GetType() != old->GetType() && !CheckRoom(wanted.GetType(), ec)) return std::nullopt;
  // An unchanged address is already among the reserved addresses because of the old reservation
  // itself, so checking it would always fail with `unexpectedResourceTarget`.
  if (!(wanted.GetAddress() == old->GetAddress()) &&
      !CheckTarget(wanted.GetType(), wanted.GetAddress(), ec)) {
    return std::nullopt;
  }
  // The new one is stored before the old one goes: when no identifier is
  // left, the client keeps the reservation it had.
  auto result = Store(wanted);
  if (!result) {
    ec = BluetoothError::internalFailure;
    return std::nullopt;
  }
  // The caller gets a new identifier, and the old one is gone from both the map and storage.
  Unstore(id);
  interface_->UpdateReservationCounts();
  return result;
}

bool Reservations::Remove(std::uint16_t id) {
  // Unknown identifiers return false and leave the counts untouched.
  if (reservations_.count(id) == 0) return false;
  Unstore(id);
  interface_->UpdateReservationCounts();
  return true;
}

}  // namespace qorv
