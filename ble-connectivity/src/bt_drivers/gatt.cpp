/*
 * Implements the GATT database model: UUIDs normalized to 16 bytes, and a tree of services,
 * characteristics and descriptors that all share one handle registry with their Profile. Each node
 * inserts itself into the shared registry in its constructor and erases its own entry in its
 * destructor, so a handle lookup finds the nodes that are alive now. Parents own their children
 * through shared_ptr maps keyed by handle. A service may be included by several parents, and
 * AddService refuses any reuse that would close a cycle. Profile holds the registry and a handle-0
 * root whose direct children are the top-level services.
 */
#include "bt_drivers/gatt.h"

#include "qorv/aggregate.h"
#include "qorv/hex.h"

#include <algorithm>
#include <stdexcept>

namespace qorv::bt_drivers::gatt {
namespace {

// The Base UUID in text order; Expand writes shorter UUIDs into a copy of it.
const std::vector<std::uint8_t> kBaseUuid = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                             0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB};

// Example: the 2 bytes {0x18, 0x0D} go to positions 2 and 3, giving the same 16 bytes as the full
// form of 180D. Four bytes replace positions 0 to 3, and 16 bytes are taken as they stand.
std::vector<std::uint8_t> Expand(std::vector<std::uint8_t> const& bytes) {
  std::vector<std::uint8_t> out = kBaseUuid;
  switch (bytes.size()) {
    case 2:
      out[2] = bytes[0];
      out[3] = bytes[1];
      return out;
    case 4:
      std::copy(bytes.begin(), bytes.end(), out.begin());
      return out;
    case 16:
      return bytes;
    default:
      throw std::runtime_error("Invalid Bluetooth UUID size [" + std::to_string(bytes.size()) + "]");
  }
}

// Hyphens are dropped wherever they stand, so the short and the 8-4-4-4-12 forms both decode as
// plain hex, and the decoded byte count picks the case in Expand.
std::string WithoutHyphens(std::string text) {
  text.erase(std::remove(text.begin(), text.end(), '-'), text.end());
  return text;
}

// Inserts a node's handle; a taken handle fails the node's construction.
Registry::iterator Register(Registry& registry, std::uint32_t handle, Attribute node,
                            const char* kind) {
  // A std::map iterator stays valid until its own element is erased, so each destructor can erase
  // its entry without a lookup. When this throw leaves a constructor, that node's destructor does
  // not run, so the entry of the node already holding the handle is left untouched.
  auto [it, inserted] = registry.emplace(handle, node);
  if (!inserted) {
    throw std::runtime_error("Can't assigne handle [" + std::to_string(handle) + "] to GATT " +
                             kind);
  }
  return it;
}

template <typename T>
T* Find(Registry const& registry, std::uint32_t handle) {
  auto it = registry.find(handle);
  if (it == registry.end()) return nullptr;
  // A handle held by another kind of node also gives null; for example, GetService on a
  // characteristic's handle.
  auto* node = std::get_if<T*>(&it->second);
  return node ? *node : nullptr;
}

std::string Hs(std::uint32_t handle) { return std::to_string(handle); }

}  // namespace

// ---- Uuid ----

Uuid::Uuid() : bytes_(kBaseUuid) {}
Uuid::Uuid(std::vector<std::uint8_t> const& bytes) : bytes_(Expand(bytes)) {}
// Text that does not decode to 2, 4 or 16 bytes throws from Expand.
Uuid::Uuid(std::string const& text) : bytes_(Expand(qorv::FromHexString(WithoutHyphens(text), ""))) {}
Uuid::~Uuid() = default;

bool Uuid::Equal(Uuid const& other) const { return bytes_ == other.bytes_; }
bool Uuid::Less(Uuid const& other) const { return bytes_ < other.bytes_; }

std::string Uuid::ToString(Uuid const& uuid, bool full) {
  auto const& b = uuid.bytes_;
  // Bytes 4 to 15 equal to the Base UUID's mean the value has a 16- or 32-bit form.
  const bool in_base_range = std::equal(b.begin() + 4, b.end(), kBaseUuid.begin() + 4);
  if (!full && in_base_range) {
    // 180D is stored with bytes 0 and 1 zero, so it prints as the 4 digits of bytes 2 and 3. A
    // non-zero byte 0 or 1 prints all 8 digits of bytes 0 to 3.
    if (b[0] == 0 && b[1] == 0) return qorv::ToHexString(b.data() + 2, 2, "", false);
    return qorv::ToHexString(b.data(), 4, "", false);
  }
  // The 32 digits are split 8-4-4-4-12 with hyphens.
  const std::string hex = qorv::ToHexString(b, "", false);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

// ---- Descriptor ----

Descriptor::Descriptor(std::shared_ptr<Registry> registry, Characteristic* parent,
                       std::uint32_t handle, Uuid const& uuid)
    : registry_(std::move(registry)), parent_(parent), handle_(handle), uuid_(uuid) {
  // A taken handle throws before entry_ is set, so a Descriptor never exists without its own
  // registry entry.
  entry_ = Register(*registry_, handle_, this, "descriptor");
}

// registry_ is a shared_ptr, so the map outlives the Profile while any node still holds it, and
// this erase always has a map to act on.
Descriptor::~Descriptor() { registry_->erase(entry_); }

void Descriptor::AddPermissions(AttributePermissions const& permissions) {
  permissions_.insert(permissions.begin(), permissions.end());
}
void Descriptor::AddPermissions(AttributePermission permission) { permissions_.insert(permission); }

// ---- Characteristic ----

Characteristic::Characteristic(std::shared_ptr<Registry> registry, Service* parent,
                               std::uint32_t handle, Uuid const& uuid)
    : registry_(std::move(registry)), parent_(parent), handle_(handle), uuid_(uuid) {
  entry_ = Register(*registry_, handle_, this, "characteristic");
}

Characteristic::~Characteristic() {
  // The node's own entry goes first. Clearing descriptors_ then releases the descriptors, and each
  // one whose last owner this was erases its entry in its destructor.
  registry_->erase(entry_);
  descriptors_.clear();
}

void Characteristic::AddProperties(Properties const& properties) {
  properties_.insert(properties.begin(), properties.end());
}
void Characteristic::AddProperties(Property property) { properties_.insert(property); }
void Characteristic::AddPermissions(AttributePermissions const& permissions) {
  permissions_.insert(permissions.begin(), permissions.end());
}
void Characteristic::AddPermissions(AttributePermission permission) { permissions_.insert(permission); }

std::shared_ptr<Descriptor> Characteristic::AddDescriptor(std::uint32_t handle, Uuid const& uuid) {
  // The Descriptor registers its handle while being constructed, so a handle used anywhere in the
  // profile throws here. If the map insert fails instead, `descriptor` is the only owner, and its
  // destructor removes the new entry as the exception leaves.
  auto descriptor = std::make_shared<Descriptor>(registry_, this, handle, uuid);
  if (!descriptors_.emplace(handle, descriptor).second) {
    throw std::runtime_error("GATT characteristic [" + Hs(handle_) + "] can't reuse handle [" +
                             Hs(handle) + "] for descriptor");
  }
  return descriptor;
}

// Erasing drops only this characteristic's reference; the descriptor leaves the registry when no
// other shared_ptr to it remains.
void Characteristic::DelDescriptor(std::uint32_t handle) { descriptors_.erase(handle); }
void Characteristic::ClearDescriptors() { descriptors_.clear(); }

// ---- Service ----

Service::Service(std::shared_ptr<Registry> registry, std::uint32_t handle, Uuid const& uuid,
                 Service* parent)
    : uuid_(uuid), handle_(handle), registry_(std::move(registry)) {
  // Profile passes null for the root; AddService passes the including service.
  entry_ = Register(*registry_, handle_, this, "service");
  if (parent) parents_.insert(parent);
}

Service::~Service() {
  // Children drop this service from their parents_ first, so no surviving child keeps a pointer to
  // a destroyed parent. Then the service's own entry and its characteristics go.
  ClearServices();
  registry_->erase(entry_);
  characteristics_.clear();
}

std::shared_ptr<Service> Service::AddService(std::uint32_t handle, Uuid const& uuid) {
  std::shared_ptr<Service> child;
  auto it = registry_->find(handle);
  if (it == registry_->end()) {
    // The handle is free, so a new service is created with this service as its first parent.
    child = std::make_shared<qorv::AggregateAdapter<Service>>(registry_, handle, uuid, this);
  } else {
    // A taken handle can be reused only to include the service already registered there. A
    // characteristic or descriptor handle, or a service with another UUID, throws.
    Service* const* existing = std::get_if<Service*>(&it->second);
    if (!existing) {
      throw std::runtime_error("Can't reuse handle [" + Hs(handle) + "] for new GATT service");
    }
    Service* shared = *existing;
    if (shared->uuid_ != uuid) {
      throw std::runtime_error("Can't reuse handle [" + Hs(handle) + "] for other GATT service");
    }
    // The new edge from this service to `shared` closes a cycle when `shared` is this service or
    // this service is already below `shared`. Example: A includes B; B->AddService(A's handle, A's
    // UUID) finds B among A's descendants and throws. shared_from_this needs this service to be
    // owned by a shared_ptr.
    if (shared == this || shared->GetAllIncludedServices().count(shared_from_this())) {
      throw std::runtime_error("GATT service [" + Hs(handle_) + "] can't include service [" +
                               Hs(handle) + "] because of circular reference");
    }
    shared->parents_.insert(this);
    // The returned pointer shares ownership with the other parents, so the service lives while any
    // parent still holds it.
    child = shared->shared_from_this();
  }
  // Adding the same child twice under one parent throws here.
  if (!services_.emplace(handle, child).second) {
    throw std::runtime_error("GATT service [" + Hs(handle_) + "] can't reuse handle [" +
                             Hs(handle) + "] for childe");
  }
  return child;
}

void Service::DelService(std::uint32_t handle) {
  auto it = services_.find(handle);
  if (it == services_.end()) return;
  // Moving the child out keeps it alive until the call ends, so parents_ is updated on a live
  // object even when this parent held the last reference.
  auto child = std::move(it->second);
  services_.erase(it);
  child->parents_.erase(this);
}

void Service::ClearServices() {
  // services_ is moved out before the loop, so each child's parents_ is updated while the local
  // map still owns it. Children held nowhere else are destroyed when that map goes out of scope.
  auto children = std::move(services_);
  services_.clear();
  for (auto& [handle, child] : children) child->parents_.erase(this);
}

std::shared_ptr<Characteristic> Service::AddCharacteristic(std::uint32_t handle, Uuid const& uuid) {
  auto characteristic = std::make_shared<Characteristic>(registry_, this, handle, uuid);
  if (!characteristics_.emplace(handle, characteristic).second) {
    throw std::runtime_error("GATT service [" + Hs(handle_) + "] can't reuse handle [" +
                             Hs(handle) + "] for characteristics");
  }
  return characteristic;
}

void Service::DelCharacteristic(std::uint32_t handle) { characteristics_.erase(handle); }
void Service::ClearCharacteristics() { characteristics_.clear(); }

std::set<std::shared_ptr<Service>> Service::GetIncludedServices() const {
  std::set<std::shared_ptr<Service>> out;
  for (auto const& [handle, child] : services_) out.insert(child);
  return out;
}

std::set<std::shared_ptr<Service>> Service::GetAllIncludedServices() const {
  // Iterative depth-first walk. The seen set stops a service reached through several parents from
  // being expanded twice. The start service is added only if a path leads back to it, which
  // AddService rejects.
  std::set<std::shared_ptr<Service>> seen;
  std::vector<Service const*> pending = {this};
  while (!pending.empty()) {
    Service const* s = pending.back();
    pending.pop_back();
    for (auto const& [handle, child] : s->services_) {
      if (seen.insert(child).second) pending.push_back(child.get());
    }
  }
  return seen;
}

// Walks parents_ upward the same way. These raw pointers are removed by DelService and
// ClearServices, and ClearServices also runs in a parent's destructor.
std::set<Service*> Service::GetAllParents() const {
  std::set<Service*> seen;
  std::vector<Service const*> pending = {this};
  while (!pending.empty()) {
    Service const* s = pending.back();
    pending.pop_back();
    for (Service* parent : s->parents_) {
      if (seen.insert(parent).second) pending.push_back(parent);
    }
  }
  return seen;
}

// ---- Profile ----

Profile::Profile()
    : registry_(std::make_shared<Registry>()),
      root_(std::make_shared<qorv::AggregateAdapter<Service>>(registry_, 0u, Uuid(), nullptr)) {}

// Delegating to the default constructor gives this profile a fresh tree first, so after the swaps
// `other` holds an empty profile rather than null pointers.
Profile::Profile(Profile&& other) noexcept : Profile() {
  std::swap(registry_, other.registry_);
  std::swap(root_, other.root_);
}

// This profile's old tree ends up in `fresh` and is released when `fresh` goes out of scope;
// `other` receives fresh's empty tree.
Profile& Profile::operator=(Profile&& other) noexcept {
  Profile fresh;
  std::swap(registry_, fresh.registry_);
  std::swap(root_, fresh.root_);
  std::swap(registry_, other.registry_);
  std::swap(root_, other.root_);
  return *this;
}

Profile::~Profile() = default;

// Returns only the root's direct children; services they include are reached through their own
// accessors.
std::set<std::shared_ptr<Service>> Profile::GetServices() const { return root_->GetIncludedServices(); }

// The root is registered at handle 0, so GetService(0) returns the root.
Service* Profile::GetService(std::uint32_t handle) { return Find<Service>(*registry_, handle); }
Service const* Profile::GetService(std::uint32_t handle) const { return Find<Service>(*registry_, handle); }
Characteristic* Profile::GetCharacteristic(std::uint32_t handle) {
  return Find<Characteristic>(*registry_, handle);
}
Characteristic const* Profile::GetCharacteristic(std::uint32_t handle) const {
  return Find<Characteristic>(*registry_, handle);
}
Descriptor* Profile::GetDescriptor(std::uint32_t handle) { return Find<Descriptor>(*registry_, handle); }
Descriptor const* Profile::GetDescriptor(std::uint32_t handle) const {
  return Find<Descriptor>(*registry_, handle);
}

// The pointer addresses the map element and stays valid until that node is destroyed and erases
// its entry.
Attribute const* Profile::GetAttribute(std::uint32_t handle) const {
  auto it = registry_->find(handle);
  return it == registry_->end() ? nullptr : &it->second;
}

}  // namespace qorv::bt_drivers::gatt
