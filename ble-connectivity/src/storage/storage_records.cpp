// The record tree of the storage below the root record: how each record
// packs, unpacks and tells its parent about changes.

#include "storage/storage.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cctype>
#include <stdexcept>
#include <utility>

#include "qorv/aggregate.h"

namespace qorv {

using User = Storage::Users::User;
using BtIfaces = User::BtIfaces;
using BtIface = BtIfaces::BtIface;
using Reservation = BtIface::Reservation;

namespace {

struct TypeName {
  int type;
  char const* name;
};
// Only these two types have names; kUnknown has none, so NameOfType returns null for it and DoPack
// writes back the type text as it was read.
constexpr std::array<TypeName, 2> kTypeNames = {{
    {Reservation::kAdvertiser, "advertiser"},
    {Reservation::kConnection, "connection"},
}};

// Exact, case-sensitive match; an empty or unknown name gives kUnknown.
int TypeOfName(std::string const& name) {
  for (auto const& entry : kTypeNames) {
    if (name == entry.name) return entry.type;
  }
  return Reservation::kUnknown;
}

char const* NameOfType(int type) {
  for (auto const& entry : kTypeNames) {
    if (type == entry.type) return entry.name;
  }
  return nullptr;
}

// A key is the decimal number it starts with (leading blanks and a sign
// allowed, whatever follows the digits ignored): "007" is 7, "5abc" is 5. A
// negative number is refused rather than cut to 16 bits: "-1" would name
// reservation 65535.
std::optional<BtIface::Id> ParseId(std::string const& key) {
  std::size_t pos = 0;
  while (pos < key.size() && std::isspace(static_cast<unsigned char>(key[pos])) != 0) ++pos;
  bool negative = false;
  if (pos < key.size() && (key[pos] == '+' || key[pos] == '-')) negative = key[pos++] == '-';
  std::size_t const first = pos;
  unsigned long value = 0;
  for (; pos < key.size() && key[pos] >= '0' && key[pos] <= '9'; ++pos) {
    value = value * 10 + static_cast<unsigned long>(key[pos] - '0');
    // Checked per digit, so the value cannot overflow: "70000" is refused once it passes 65535.
    if (value > 65535) return std::nullopt;
  }
  // No digits at all ("", "-", "abc") gives nothing; "-0" passes as 0. Example: "  +12x" skips the
  // blanks and the sign and reads 12.
  if (pos == first || (negative && value != 0)) return std::nullopt;
  return static_cast<BtIface::Id>(value);
}

// An error of a record that is left out, as a key-path error.
jsonpack::Object::Exception AsKeyPathError(std::exception const& error) {
  // Keeps the key path of an error that already has one; any other error starts without a path.
  if (auto const* keyed = dynamic_cast<jsonpack::Object::Exception const*>(&error)) return *keyed;
  return jsonpack::Object::Exception(error.what());
}

std::string ReadText(nlohmann::json const& json, char const* key) {
  auto it = json.find(key);
  // A missing key reads as empty text; a value that is not a string fails with the key as its
  // path.
  if (it == json.end()) return {};
  try {
    return it->get<std::string>();
  } catch (std::exception const& e) {
    throw jsonpack::Object::Exception(e.what(), key);
  }
}

// Users and interface entries both pack as an object of records by name, or
// null when there are none, and unpack into a fresh map of fresh records.
template <typename Map>
void PackNamed(Map const& records, nlohmann::json& json) {
  if (records.empty()) {
    json = nullptr;
    return;
  }
  json = nlohmann::json::object();
  // json[name] creates each key as the record packs into it.
  for (auto const& [name, record] : records) record->Pack(json[name]);
}

// A record that cannot be read is left out and reported to the parent, which
// names it by `unpacking`; the others are kept.
template <typename Record, typename Parent>
std::map<std::string, std::shared_ptr<Record>> UnpackNamed(nlohmann::json const& json, Parent& parent,
                                                           std::string const*& unpacking) {
  std::map<std::string, std::shared_ptr<Record>> records;
  if (json.is_object()) {
    for (auto const& [name, value] : json.items()) {
      // Each record is built fresh for its parent, so nothing from an earlier load survives.
      auto record = std::make_shared<AggregateAdapter<Record>>(parent);
      // Points at the name only while this record unpacks, so skips reported from inside it get
      // the name added by the parent.
      unpacking = &name;
      try {
        record->Unpack(value);
      } catch (std::exception const& e) {
        parent.OnRecordSkipped(AsKeyPathError(e));
        unpacking = nullptr;
        continue;
      }
      unpacking = nullptr;
      records.emplace(name, record);
    }
  } else if (!json.is_null()) {
    // A null value gives an empty map; any other non-object fails the whole parent record.
    throw std::runtime_error("Can't unpack json value [" + json.dump() + "]: Not an object");
  }
  return records;
}

}  // namespace

// ---------------------------------------------------------------- Users

std::shared_ptr<Storage::Users::User> Storage::Users::Find(std::string const& id) const {
  auto it = users_.find(id);
  return it == users_.end() ? nullptr : it->second;
}

std::shared_ptr<Storage::Users::User> Storage::Users::Add(std::string const& id) {
  // A duplicate id returns null and reports no change.
  if (users_.count(id) != 0) return nullptr;
  auto user = std::make_shared<AggregateAdapter<User>>(*this);
  users_.emplace(id, user);
  OnRecordChanged();
  return user;
}

bool Storage::Users::Remove(std::string const& id) {
  // Only an actual removal reports a change.
  if (users_.erase(id) == 0) return false;
  OnRecordChanged();
  return true;
}

void Storage::Users::Clear() {
  // An empty map returns early, so no save is scheduled.
  if (users_.empty()) return;
  users_.clear();
  OnRecordChanged();
}

void Storage::Users::OnRecordChanged() { storage_.OnRecordChanged(); }

void Storage::Users::DoPack(nlohmann::json& json) const { PackNamed(users_, json); }

void Storage::Users::OnRecordSkipped(jsonpack::Object::Exception error) {
  // Keys are added innermost first: a bad reservation 5 on interface hci0 of user u gets 5,
  // reservations, hci0, bt-ifaces, u and users in that order.
  if (unpacking_ != nullptr) error.AddKey(*unpacking_);
  error.AddKey("users");
  storage_.OnRecordSkipped(error);
}

void Storage::Users::DoUnpack(nlohmann::json const& json) {
  Map users = UnpackNamed<User>(json, *this, unpacking_);
  // Only an empty result into an empty tree reports no change.
  bool const changed = !(users.empty() && users_.empty());
  users_ = std::move(users);
  if (changed) OnRecordChanged();
}

// ---------------------------------------------------------------- User

User::User(Users& users)
    : storagedetail::OwnedPacker{std::make_unique<BtIfaces>(*this)},
      Object({{"bt-ifaces", packer.get(), false}}),
      users_(users) {}

User::~User() = default;

// The cast holds because the constructor always creates the packer as a BtIfaces.
BtIfaces& User::GetBtIfaces() { return static_cast<BtIfaces&>(*packer); }

void User::OnRecordSkipped(jsonpack::Object::Exception error) {
  error.AddKey("bt-ifaces");
  users_.OnRecordSkipped(std::move(error));
}

// ---------------------------------------------------------------- BtIfaces

std::shared_ptr<BtIface> BtIfaces::Find(std::string const& name) const {
  auto it = ifaces_.find(name);
  return it == ifaces_.end() ? nullptr : it->second;
}

std::shared_ptr<BtIface> BtIfaces::Add(std::string const& name) {
  if (ifaces_.count(name) != 0) return nullptr;
  auto iface = std::make_shared<AggregateAdapter<BtIface>>(*this);
  ifaces_.emplace(name, iface);
  OnRecordChanged();
  return iface;
}

bool BtIfaces::Remove(std::string const& name) {
  if (ifaces_.erase(name) == 0) return false;
  OnRecordChanged();
  return true;
}

void BtIfaces::Clear() {
  if (ifaces_.empty()) return;
  ifaces_.clear();
  OnRecordChanged();
}

void BtIfaces::DoPack(nlohmann::json& json) const { PackNamed(ifaces_, json); }

void BtIfaces::OnRecordSkipped(jsonpack::Object::Exception error) {
  if (unpacking_ != nullptr) error.AddKey(*unpacking_);
  user_.OnRecordSkipped(std::move(error));
}

void BtIfaces::DoUnpack(nlohmann::json const& json) {
  // Unlike Users, this reports a change after every unpack, even an empty one.
  ifaces_ = UnpackNamed<BtIface>(json, *this, unpacking_);
  OnRecordChanged();
}

// ---------------------------------------------------------------- BtIface

std::optional<BtIface::Id> BtIface::Add(std::shared_ptr<Reservation> reservation) {
  // Fails at once when held ids and withheld ids leave no free id.
  if (reservations_.size() + released_.size() > 65534) return std::nullopt;
  std::set<Id> const released(released_.begin(), released_.end());
  // Example: counter at 7 with 8 withheld and 9 free skips 8 and returns 9; an id still held fails
  // the emplace and moves on.
  for (unsigned attempt = 0; attempt < 65535; ++attempt) {
    ++counter_;  // wraps at 65536
    if (released.count(counter_) != 0) continue;
    if (reservations_.emplace(counter_, reservation).second) {
      ifaces_.OnRecordChanged();
      return counter_;
    }
  }
  return std::nullopt;
}

bool BtIface::Remove(Id id) {
  bool const removed = reservations_.erase(id) != 0;
  if (removed) Release(id);
  // Reports a change even when the id was not held; the next save finds the snapshot equal and
  // writes nothing.
  ifaces_.OnRecordChanged();
  return removed;
}

void BtIface::Clear() {
  // Every cleared id is withheld, but only the last kReleasedKept of them stay in the list.
  for (auto const& entry : reservations_) Release(entry.first);
  reservations_.clear();
  ifaces_.OnRecordChanged();
}

void BtIface::Release(Id id) {
  released_.push_back(id);
  while (released_.size() > kReleasedKept) released_.erase(released_.begin());
}

BtIface::ReservationMap BtIface::GetOfType(int type) const {
  ReservationMap result;
  for (auto const& [id, reservation] : reservations_) {
    if (reservation->GetType() == type) result.emplace(id, reservation);
  }
  return result;
}

std::set<BtIface::Address> BtIface::GetTargetsOfType(int type) const {
  std::set<Address> result;
  for (auto const& entry : reservations_) {
    auto const& reservation = *entry.second;
    // Only reservations with a set address count, and the set removes duplicates.
    if (reservation.GetType() == type && reservation.GetAddress().IsSet()) {
      result.insert(reservation.GetAddress());
    }
  }
  return result;
}

void BtIface::DoPack(nlohmann::json& json) const {
  if (reservations_.empty()) {
    json = nullptr;
    return;
  }
  // Keys in numeric order here, but the file orders them as text ("10"
  // before "2"): nlohmann's object map sorts them that way when written.
  nlohmann::json packed = nlohmann::json::object();
  for (auto const& [id, reservation] : reservations_) {
    nlohmann::json record = reservation->ToJson();
    // A reservation with no fields is left out, just as unpacking skips empty objects.
    if (record.empty()) continue;
    packed[std::to_string(id)] = std::move(record);
  }
  json = nlohmann::json::object();
  json["reservations"] = std::move(packed);
}

void BtIface::DoUnpack(nlohmann::json const& json) {
  reservations_.clear();
  // The counter restarts after a load, so new ids begin again from 1 and step over those held.
  counter_ = 0;
  if (json.is_object()) {
    auto it = json.find("reservations");
    if (it != json.end() && it->is_object()) {
      for (auto const& [key, value] : it->items()) {
        // Non-objects, empty objects, bad keys and duplicate ids are dropped without a report;
        // "007" and "7" both name 7, and since nlohmann iterates keys in text order, "007" wins.
        if (!value.is_object() || value.empty()) continue;
        auto id = ParseId(key);
        if (!id || reservations_.count(*id) != 0) continue;
        auto reservation = std::make_shared<AggregateAdapter<Reservation>>();
        try {
          reservation->Unpack(value);
        } catch (std::exception const& e) {
          // The entry's other reservations are still good.
          jsonpack::Object::Exception error = AsKeyPathError(e);
          error.AddKey(key);
          error.AddKey("reservations");
          ifaces_.OnRecordSkipped(std::move(error));
          continue;
        }
        reservations_.emplace(*id, std::move(reservation));
      }
    }
  }
  ifaces_.OnRecordChanged();
}

// ---------------------------------------------------------------- Reservation

Reservation::Reservation() : context_(std::make_unique<nlohmann::json>()) {}

Reservation::Reservation(int type, nlohmann::json const& context, Address const& target)
    : type_(type), target_(target), context_(std::make_unique<nlohmann::json>(context)) {}

Reservation::~Reservation() = default;

void Reservation::DoPack(nlohmann::json& json) const {
  json = nlohmann::json::object();
  char const* name = NameOfType(type_);
  // A known type writes its name; an unknown type writes back the text it was read with.
  std::string const type_text = name != nullptr ? std::string(name) : type_text_;
  if (!type_text.empty()) json["type"] = type_text;

  std::string addr_text = addr_text_;
  std::string addr_type_text = addr_type_text_;
  // A set target is written from the address; otherwise the texts read are written back unchanged.
  if (target_.IsSet()) {
    addr_text = target_.GetMac().ToString(':', true);
    addr_type_text = bt_drivers::ToString(target_.GetType());
  }
  if (!addr_text.empty()) json["addr"] = addr_text;
  if (!addr_type_text.empty()) json["addr-type"] = addr_type_text;
  // A null context is left out of the record.
  if (!context_->is_null()) json["context"] = *context_;
}

void Reservation::DoUnpack(nlohmann::json const& json) {
  // Resets every field so that nothing from an earlier unpack remains.
  type_ = kUnknown;
  target_ = Address();
  *context_ = nullptr;
  type_text_ = ReadText(json, "type");
  addr_text_ = ReadText(json, "addr");
  addr_type_text_ = ReadText(json, "addr-type");
  type_ = TypeOfName(type_text_);
  if (!addr_text_.empty()) {
    // A missing addr-type counts as public; an unknown one leaves the target unset but keeps the
    // texts for writing back.
    auto addr_type = addr_type_text_.empty() ? bt_drivers::DeviceTypes::AddrType::Public
                                             : bt_drivers::AddrTypeFromString(addr_type_text_);
    if (addr_type != bt_drivers::DeviceTypes::AddrType::Unknown) {
      try {
        target_ = Address(addr_type, MacAddress(addr_text_));
      } catch (std::exception const& e) {
        // A malformed address fails with the key addr, and BtIface then skips this reservation.
        throw jsonpack::Object::Exception(e.what(), "addr");
      }
    }
  }
  auto context = json.find("context");
  if (context != json.end()) *context_ = *context;
}

}  // namespace qorv
