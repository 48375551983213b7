/*
 * Models a GATT attribute tree and the 16-byte ids that name its nodes, which can be built from or
 * shown as 2- or 4-byte short forms. Services own characteristics and characteristics own
 * descriptors, each held by shared_ptr in a map keyed by handle. A service may also include other
 * services, and one included service can be shared by several parents, which it records as raw
 * back-pointers in parents_. Every node enters itself into a registry map shared across one
 * profile when constructed and removes itself when destroyed, so handles are unique across all
 * node kinds. The profile owns that registry and a root service with handle 0, and finds nodes by
 * handle by matching the pointer type stored in the registry.
 */
#include "tavric/gatt.h"

#include <algorithm>
#include <stdexcept>

#include "tavric/misc.h"

namespace qorv::tavric::gatt {

// ---- uuid

std::vector<std::uint8_t> const& uuid::get_raw_base() {
  // The 16-byte template a short id is written into; is_reserved compares an id's bytes 4 to 15
  // against this.
  static std::vector<std::uint8_t> const base{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                             0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB};
  return base;
}

// Widens a short id in place: 2 bytes go to offsets 2-3 and 4 bytes to offsets 0-3 of a copy of
// the template. So AB CD becomes 00 00 AB CD followed by the template's bytes 4 to 15. Any size
// other than 2, 4 or 16 throws, leaving the vector untouched.
void uuid::adjust(std::vector<std::uint8_t>& bytes) {
  if (bytes.size() == 16) return;
  if (bytes.size() != 2 && bytes.size() != 4) {
    throw std::runtime_error("invalid bluetooth uuid size [" + std::to_string(bytes.size()) + "]");
  }
  std::vector<std::uint8_t> full = get_raw_base();
  std::copy(bytes.begin(), bytes.end(), full.begin() + (bytes.size() == 2 ? 2 : 0));
  bytes.swap(full);
}

// A default uuid holds the template itself, which counts as reserved and has zero leading bytes,
// so it prints in 2-byte form.
uuid::uuid() : bytes_(get_raw_base()) {}
uuid::uuid(uuid const& other) : comparator<uuid>(other), bytes_(other.bytes_) {}
// The source gets the template rather than an empty vector, so a moved-from uuid still has 16
// bytes and data() and is_reserved stay in range.
uuid::uuid(uuid&& other) noexcept : comparator<uuid>(other), bytes_(get_raw_base()) { bytes_.swap(other.bytes_); }
uuid::uuid(std::vector<std::uint8_t> const& bytes) : bytes_(bytes) { adjust(bytes_); }
uuid::uuid(std::vector<std::uint8_t>&& bytes) : bytes_(std::move(bytes)) {
  // Leaves the caller's vector empty whatever the move left in it.
  bytes.clear();
  adjust(bytes_);
}
// Built through the text assignment, which parses and widens fully before swapping anything into
// bytes_.
uuid::uuid(std::string const& text) { *this = text; }

uuid& uuid::operator=(uuid const& other) {
  bytes_ = other.bytes_;
  return *this;
}
// Swapping hands this object's old 16 bytes to the source, so neither side is left with fewer than
// 16.
uuid& uuid::operator=(uuid&& other) noexcept {
  bytes_.swap(other.bytes_);
  return *this;
}
uuid& uuid::operator=(std::vector<std::uint8_t> const& bytes) {
  // Widening a copy first means a size error leaves this uuid unchanged.
  std::vector<std::uint8_t> copy = bytes;
  adjust(copy);
  bytes_.swap(copy);
  return *this;
}
uuid& uuid::operator=(std::vector<std::uint8_t>&& bytes) {
  // The moved bytes are widened in a local, so a size error leaves this uuid unchanged while the
  // caller's vector is already empty.
  std::vector<std::uint8_t> taken = std::move(bytes);
  bytes.clear();
  adjust(taken);
  bytes_.swap(taken);
  return *this;
}
uuid& uuid::operator=(std::string const& text) {
  std::string digits = text;
  // Dashes are dropped wherever they appear, then the remaining digits are decoded as hex with no
  // separator. The decoded bytes must come to 2, 4 or 16 for adjust to accept them.
  digits.erase(std::remove(digits.begin(), digits.end(), '-'), digits.end());
  std::vector<std::uint8_t> bytes = misc::from_hex_string<std::vector<std::uint8_t>>(digits, "");
  adjust(bytes);
  bytes_.swap(bytes);
  return *this;
}

bool uuid::is_reserved() const {
  auto const& base = get_raw_base();
  // Only bytes 4 to 15 are compared, so ids built from either short form count as reserved, and so
  // does the template itself.
  return bytes_.size() == 16 && std::equal(bytes_.begin() + 4, bytes_.end(), base.begin() + 4);
}

std::size_t uuid::size(bool full) const {
  // A reserved id reads back as 2 bytes when its first two bytes are zero, else as 4. So 00 00 12
  // 34 plus the template gives 2, and a 4-byte id that starts with 00 00 also shrinks to 2.
  if (full || !is_reserved()) return 16;
  return bytes_[0] == 0 && bytes_[1] == 0 ? 2 : 4;
}

// The 2-byte form starts at offset 2, where adjust placed it; the 4-byte and full forms start at
// offset 0.
std::uint8_t const* uuid::data(bool full) const { return bytes_.data() + (!full && size(false) == 2 ? 2 : 0); }
std::uint8_t* uuid::data(bool full) { return bytes_.data() + (!full && size(false) == 2 ? 2 : 0); }

// Short forms come out as 4 or 8 bare hex digits. The full form is split into groups of 8, 4, 4, 4
// and 12 digits.
std::string uuid::to_string(bool full) const {
  std::size_t const n = size(full);
  std::string const hex = misc::to_hex_string(std::vector<std::uint8_t>(data(full), data(full) + n), "", false);
  if (n != 16) return hex;
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

// Every id is stored widened to 16 bytes, so a short and a full spelling of the same id compare
// equal and sort together.
bool uuid::is_equal(uuid const& other) const { return bytes_ == other.bytes_; }
bool uuid::is_less(uuid const& other) const {
  return std::lexicographical_compare(bytes_.begin(), bytes_.end(), other.bytes_.begin(), other.bytes_.end());
}

// ---- texts

std::string to_string(attribute_permission permission) {
  // A value outside the two enumerators falls out of the switch to the throw.
  switch (permission) {
    case attribute_permission::read:
      return "read";
    case attribute_permission::write:
      return "write";
  }
  throw std::logic_error("Unknown attribute permission");
}

attribute_permission to_attribute_permission(std::string const& text) {
  std::string const lower = misc::to_lower(text);
  // The match ignores case, so "READ" gives read.
  if (lower == "read") return attribute_permission::read;
  if (lower == "write") return attribute_permission::write;
  throw std::logic_error("Unknown attribute permission str");
}

namespace {

// Each name sits at its property's underlying value. to_string and to_property both depend on this
// order and on there being exactly 8 names.
char const* const kPropertyNames[] = {"broadcast", "read",        "writeNoResponse", "write",
                                      "notify",    "indicate",    "signedWrite",     "extendedProps"};

// Enters `node` under `handle`, or refuses naming the node's kind.
template <class Node>
registry::iterator Register(registry& reg, std::uint32_t handle, Node* node, char const* kind) {
  // emplace never replaces an entry, so a handle already held by a node of any kind throws. The
  // any stores the exact Node* type, which Find and the any_casts later match exactly.
  auto const [position, inserted] = reg.emplace(handle, std::any(node));
  if (!inserted) {
    throw std::runtime_error("can't assigne handle [" + std::to_string(handle) + "] to gatt " + kind);
  }
  // The node keeps this iterator as position_ so its destructor can erase its own entry without a
  // search; map iterators stay valid while other entries come and go.
  return position;
}

template <class T>
std::set<T*> Pointers(std::map<std::uint32_t, std::shared_ptr<T>> const& nodes) {
  // The pointers are ordered by address, not by handle; ownership stays with the map.
  std::set<T*> result;
  for (auto const& entry : nodes) result.insert(entry.second.get());
  return result;
}

template <class T>
std::set<T const*> Const(std::set<T*> const& pointers) {
  return std::set<T const*>(pointers.begin(), pointers.end());
}

template <class Set, class T>
void Merge(Set& set, T const& values) {
  set.insert(values.begin(), values.end());
}

template <class Set, class T>
void Remove(Set& set, T const& values) {
  // Values that are not in the set are ignored.
  for (auto const& v : values) set.erase(v);
}

}  // namespace

std::string characteristic::to_string(property value) {
  auto const index = static_cast<std::int32_t>(value);
  // Any value outside 0 to 7 throws instead of reading past kPropertyNames.
  if (index < 0 || index > 7) throw std::logic_error("unknown characteristic");
  return kPropertyNames[index];
}

characteristic::property characteristic::to_property(std::string const& text) {
  std::string const lower = misc::to_lower(text);
  // Both sides are lowercased, so "writenoresponse" matches "writeNoResponse" and gives property
  // 2.
  for (std::int32_t i = 0; i < 8; ++i) {
    if (misc::to_lower(kPropertyNames[i]) == lower) return static_cast<property>(i);
  }
  throw std::logic_error("unknown characteristic str");
}

// ---- descriptor

descriptor::descriptor(std::shared_ptr<registry> reg, characteristic* parent, std::uint32_t handle, uuid const& id)
    : registry_(std::move(reg)), characteristic_(parent), handle_(handle), uuid_(id) {
  // If the handle is taken this throws before the object exists, and no registry entry is left
  // behind.
  position_ = Register(*registry_, handle, this, "descriptor");
}

descriptor::~descriptor() { registry_->erase(position_); }

void descriptor::add_permission(attribute_permission permission) { permissions_.insert(permission); }
void descriptor::add_permissions(std::set<attribute_permission> const& permissions) { Merge(permissions_, permissions); }
void descriptor::del_permission(attribute_permission permission) { permissions_.erase(permission); }
void descriptor::del_permissions(std::set<attribute_permission> const& permissions) {
  Remove(permissions_, permissions);
}
void descriptor::del_permissions() { permissions_.clear(); }

// ---- characteristic

characteristic::characteristic(std::shared_ptr<registry> reg, service* parent, std::uint32_t handle, uuid const& id)
    : registry_(std::move(reg)), service_(parent), handle_(handle), uuid_(id) {
  position_ = Register(*registry_, handle, this, "characteristic");
}

// Descriptors go while this characteristic is still whole, each erasing its own registry entry,
// before this one erases its own.
characteristic::~characteristic() {
  descriptors_.clear();
  registry_->erase(position_);
}

void characteristic::add_property(property value) { properties_.insert(value); }
void characteristic::add_properties(std::set<property> const& values) { Merge(properties_, values); }
void characteristic::del_property(property value) { properties_.erase(value); }
void characteristic::del_properties(std::set<property> const& values) { Remove(properties_, values); }
void characteristic::del_properties() { properties_.clear(); }
void characteristic::add_permission(attribute_permission permission) { permissions_.insert(permission); }
void characteristic::add_permissions(std::set<attribute_permission> const& permissions) {
  Merge(permissions_, permissions);
}
void characteristic::del_permission(attribute_permission permission) { permissions_.erase(permission); }
void characteristic::del_permissions(std::set<attribute_permission> const& permissions) {
  Remove(permissions_, permissions);
}
void characteristic::del_permissions() { permissions_.clear(); }

descriptor* characteristic::add_descriptor(std::uint32_t handle, uuid const& id) {
  // The descriptor registers itself during construction, so a taken handle throws before
  // descriptors_ changes. A handle already in descriptors_ is also still in the registry, so the
  // assignment below never replaces an entry.
  auto node = std::make_shared<misc::aggregate_adapter<descriptor>>(registry_, this, handle, id);
  descriptors_[handle] = node;
  return node.get();
}

// Drops the map's reference; an unknown handle is ignored.
void characteristic::del_descriptor(std::uint32_t handle) { descriptors_.erase(handle); }
void characteristic::del_descriptors() { descriptors_.clear(); }
std::set<descriptor*> characteristic::get_descriptors() { return Pointers(descriptors_); }
std::set<descriptor const*> characteristic::get_descriptors() const { return Const(Pointers(descriptors_)); }

// ---- service

service::service(std::shared_ptr<registry> reg, service* parent, std::uint32_t handle, uuid const& id)
    : uuid_(id), handle_(handle), registry_(std::move(reg)) {
  position_ = Register(*registry_, handle, this, "service");
  // The root is built with a null parent and so has no parents.
  if (parent) parents_.insert(parent);
}

service::~service() {
  // Children are unlinked first so any shared included service drops its back-pointer to this
  // before it dangles. Characteristics go next, and this service's own entry goes last.
  del_childs();
  characteristics_.clear();
  registry_->erase(position_);
}

characteristic* service::add_characteristic(std::uint32_t handle, uuid const& id) {
  auto node = std::make_shared<misc::aggregate_adapter<characteristic>>(registry_, this, handle, id);
  characteristics_[handle] = node;
  return node.get();
}

void service::del_characteristic(std::uint32_t handle) { characteristics_.erase(handle); }
void service::del_characteristics() { characteristics_.clear(); }
std::set<characteristic*> service::get_characteristics() { return Pointers(characteristics_); }
std::set<characteristic const*> service::get_characteristics() const { return Const(Pointers(characteristics_)); }

// A new handle creates and registers a child. A handle in use must hold a service with the same
// uuid that is neither this nor one of its successors; that service is then shared, gaining this
// as an extra parent. For example, if A includes B and B then tries to include A, A's successors
// contain B and the call throws.
service* service::add_child(std::uint32_t handle, uuid const& id) {
  std::shared_ptr<service> child;
  auto const found = registry_->find(handle);
  if (found == registry_->end()) {
    child = std::make_shared<misc::aggregate_adapter<service>>(registry_, this, handle, id);
  } else {
    service* const* existing = std::any_cast<service*>(&found->second);
    if (!existing) {
      throw std::runtime_error("can't reuse handle [" + std::to_string(handle) + "] for new gatt service");
    }
    service* const shared = *existing;
    if (shared->get_uuid() != id) {
      throw std::runtime_error("can't reuse handle [" + std::to_string(handle) + "] for other gatt service");
    }
    if (shared == this || shared->get_successors().count(this) != 0) {
      throw std::runtime_error("gatt service [" + std::to_string(handle_) + "] can't include service [" +
                               std::to_string(handle) + "] because of circular reference");
    }
    shared->parents_.insert(this);
    child = shared->shared_from_this();
  }
  // Including the same handle twice under one parent throws; parents_ is a set, so the insert
  // above adds nothing twice.
  if (!children_.emplace(handle, child).second) {
    throw std::runtime_error("gatt service [" + std::to_string(handle_) + "] can't reuse handle [" +
                             std::to_string(handle) + "] for childe");
  }
  return child.get();
}

void service::del_child(std::uint32_t handle) {
  auto const found = children_.find(handle);
  if (found == children_.end()) return;
  // The child may die with the entry: take it out before it goes.
  std::shared_ptr<service> child = std::move(found->second);
  children_.erase(found);
  // If this held the last reference, the child is destroyed when the local leaves scope, after its
  // back-pointer is already gone.
  child->parents_.erase(this);
}

void service::del_childs() {
  while (!children_.empty()) del_child(children_.begin()->first);
}

std::set<service*> service::get_childs() { return Pointers(children_); }
std::set<service const*> service::get_childs() const { return Const(Pointers(children_)); }
// Returns a copy of the back-pointer set.
std::set<service*> service::get_parents() { return parents_; }
std::set<service const*> service::get_parents() const { return Const(parents_); }

namespace {

// Every service reachable from `start` by `next` (children or parents).
template <class Next>
std::set<service*> Reach(std::set<service*> const& start, Next next) {
  // visited maps each service to whether its neighbours have been added. A round expands every
  // unexpanded entry and repeats until no new service appears. emplace refuses services already
  // present, so cycles end the walk. Example: A includes B and B includes C; starting from A's
  // children {B}, the walk adds C and returns {B, C}.
  std::map<service*, bool> visited;
  for (service* s : start) visited.emplace(s, false);
  for (bool grew = true; grew;) {
    grew = false;
    for (auto& [node, seen] : visited) {
      if (seen) continue;
      seen = true;
      // emplace comes first in the || so it runs even when grew is already true.
      for (service* n : next(node)) grew = visited.emplace(n, false).second || grew;
    }
  }
  std::set<service*> result;
  for (auto const& entry : visited) result.insert(entry.first);
  return result;
}

}  // namespace

std::set<service*> service::get_successors() {
  // add_child uses this set to refuse an include that would form a cycle.
  return Reach(get_childs(), [](service* s) { return s->get_childs(); });
}
std::set<service const*> service::get_successors() const {
  // Reuses the non-const walk and turns the result into const pointers.
  return Const(const_cast<service*>(this)->get_successors());
}
std::set<service*> service::get_ancestors() {
  return Reach(parents_, [](service* s) { return s->parents_; });
}
std::set<service const*> service::get_ancestors() const { return Const(const_cast<service*>(this)->get_ancestors()); }

// ---- profile

profile::profile()
    : registry_(std::make_shared<registry>()),
      root_(std::make_shared<misc::aggregate_adapter<service>>(registry_, nullptr, 0u, uuid())) {}

// Starts from a fresh empty profile and swaps, so the source is left with a new empty registry and
// root rather than null pointers.
profile::profile(profile&& other) : profile() { swap(other); }

profile& profile::operator=(profile&& other) {
  // This object's old tree moves into taken and is destroyed when the operator returns.
  profile taken(std::move(other));
  swap(taken);
  return *this;
}

profile::~profile() {
  // The tree goes before its registry.
  root_.reset();
}

void profile::swap(profile& other) {
  // Both pointers are swapped together so a root always stays with the registry its nodes are
  // entered in.
  registry_.swap(other.registry_);
  root_.swap(other.root_);
}

// The result holds a service*, characteristic* or descriptor*, or is empty for an unknown handle.
std::any profile::find_attribute(std::uint32_t handle) {
  auto const found = registry_->find(handle);
  return found == registry_->end() ? std::any() : found->second;
}

std::any profile::find_attribute(std::uint32_t handle) const {
  auto const found = registry_->find(handle);
  if (found == registry_->end()) return {};
  std::any const& value = found->second;
  // The pointer is re-wrapped as pointer-to-const, so callers of the const overload must any_cast
  // to const pointer types.
  if (auto p = std::any_cast<service*>(&value)) return static_cast<service const*>(*p);
  if (auto p = std::any_cast<characteristic*>(&value)) return static_cast<characteristic const*>(*p);
  if (auto p = std::any_cast<descriptor*>(&value)) return static_cast<descriptor const*>(*p);
  return {};
}

namespace {

template <class Node>
Node* Find(registry& reg, std::uint32_t handle) {
  auto const found = reg.find(handle);
  if (found == reg.end()) return nullptr;
  // any_cast on a pointer yields null for a different type, so asking for a characteristic at a
  // service's handle gives nullptr instead of throwing.
  Node* const* node = std::any_cast<Node*>(&found->second);
  return node ? *node : nullptr;
}

}  // namespace

service* profile::find_service(std::uint32_t handle) { return Find<service>(*registry_, handle); }
service const* profile::find_service(std::uint32_t handle) const { return Find<service>(*registry_, handle); }
characteristic* profile::find_characteristic(std::uint32_t handle) { return Find<characteristic>(*registry_, handle); }
characteristic const* profile::find_characteristic(std::uint32_t handle) const {
  return Find<characteristic>(*registry_, handle);
}
descriptor* profile::find_descriptor(std::uint32_t handle) { return Find<descriptor>(*registry_, handle); }
descriptor const* profile::find_descriptor(std::uint32_t handle) const {
  return Find<descriptor>(*registry_, handle);
}

}  // namespace qorv::tavric::gatt
