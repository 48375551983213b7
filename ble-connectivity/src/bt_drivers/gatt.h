// In-memory model of a GATT database: UUIDs, services, characteristics,
// descriptors and the profile that owns the tree and finds any node by its
// attribute handle. Used for the local server database and for databases
// discovered on peers; main thread only, no locking.
#pragma once

#include "qorv/comparator.h"

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace qorv::bt_drivers::gatt {

// A Bluetooth UUID, always held as 16 bytes in text order; 16- and 32-bit
// forms are expanded into the Base UUID so that 180D and its full form are
// the same value.
class Uuid : public qorv::Comparator<Uuid> {
 public:
  Uuid();  // the Base UUID 00000000-0000-1000-8000-00805F9B34FB
  // 2, 4 or 16 bytes; anything else throws std::runtime_error.
  explicit Uuid(std::vector<std::uint8_t> const& bytes);
  // Hex digits; '-' is ignored wherever it stands.
  explicit Uuid(std::string const& text);
  Uuid(Uuid const&) = default;
  Uuid& operator=(Uuid const&) = default;
  ~Uuid() override;

  bool Equal(Uuid const& other) const override;
  bool Less(Uuid const& other) const override;

  std::vector<std::uint8_t> const& GetBytes() const { return bytes_; }

  // Short form (4 or 8 digits) for UUIDs of the Base range unless `full`;
  // otherwise 8-4-4-4-12. Lower-case digits.
  static std::string ToString(Uuid const& uuid, bool full = false);

 private:
  std::vector<std::uint8_t> bytes_;
};

class Service;
class Characteristic;
class Descriptor;

enum class AttributePermission : std::uint32_t { Read = 0, Write = 1 };
using AttributePermissions = std::set<AttributePermission>;

// Exactly one kind of node per registered handle.
using Attribute = std::variant<Service*, Characteristic*, Descriptor*>;
using Registry = std::map<std::uint32_t, Attribute>;

class Descriptor {
 public:
  Descriptor(std::shared_ptr<Registry> registry, Characteristic* parent, std::uint32_t handle,
             Uuid const& uuid);
  Descriptor(Descriptor const&) = delete;
  Descriptor& operator=(Descriptor const&) = delete;
  virtual ~Descriptor();

  std::uint32_t GetHandle() const { return handle_; }
  Uuid const& GetUuid() const { return uuid_; }
  AttributePermissions const& GetPermissions() const { return permissions_; }
  Characteristic* GetCharacteristic() const { return parent_; }
  void AddPermissions(AttributePermissions const& permissions);
  void AddPermissions(AttributePermission permission);

 private:
  std::shared_ptr<Registry> registry_;
  Characteristic* parent_;
  std::uint32_t handle_;
  Uuid uuid_;
  AttributePermissions permissions_;
  Registry::iterator entry_;
};

class Characteristic {
 public:
  enum class Property : std::uint32_t {
    Broadcast = 0,
    Read = 1,
    WriteWithoutResponse = 2,
    Write = 3,
    Notify = 4,
    Indicate = 5,
    AuthenticatedSignedWrites = 6,
    ExtendedProperties = 7,
  };
  using Properties = std::set<Property>;
  using Descriptors = std::map<std::uint32_t, std::shared_ptr<Descriptor>>;

  Characteristic(std::shared_ptr<Registry> registry, Service* parent, std::uint32_t handle,
                 Uuid const& uuid);
  Characteristic(Characteristic const&) = delete;
  Characteristic& operator=(Characteristic const&) = delete;
  virtual ~Characteristic();

  std::uint32_t GetHandle() const { return handle_; }
  Uuid const& GetUuid() const { return uuid_; }
  Properties const& GetProperties() const { return properties_; }
  AttributePermissions const& GetPermissions() const { return permissions_; }
  Service* GetService() const { return parent_; }
  Descriptors const& GetDescriptors() const { return descriptors_; }

  void AddProperties(Properties const& properties);
  void AddProperties(Property property);
  void AddPermissions(AttributePermissions const& permissions);
  void AddPermissions(AttributePermission permission);

  std::shared_ptr<Descriptor> AddDescriptor(std::uint32_t handle, Uuid const& uuid);
  void DelDescriptor(std::uint32_t handle);
  void ClearDescriptors();

 private:
  std::shared_ptr<Registry> registry_;
  Service* parent_;
  std::uint32_t handle_;
  Uuid uuid_;
  Properties properties_;
  AttributePermissions permissions_;
  Descriptors descriptors_;
  Registry::iterator entry_;
};

// Services form a DAG: one service may be included by several parents and
// lives as long as any of them holds it.
class Service : public std::enable_shared_from_this<Service> {
 public:
  using Services = std::map<std::uint32_t, std::shared_ptr<Service>>;
  using Characteristics = std::map<std::uint32_t, std::shared_ptr<Characteristic>>;

  Service(Service const&) = delete;
  Service& operator=(Service const&) = delete;
  virtual ~Service();

  std::uint32_t GetHandle() const { return handle_; }
  Uuid const& GetUuid() const { return uuid_; }
  bool IsEnabled() const { return enabled_; }
  void SetEnabled(bool enabled) { enabled_ = enabled; }

  std::shared_ptr<Service> AddService(std::uint32_t handle, Uuid const& uuid);
  void DelService(std::uint32_t handle);
  void ClearServices();

  std::shared_ptr<Characteristic> AddCharacteristic(std::uint32_t handle, Uuid const& uuid);
  void DelCharacteristic(std::uint32_t handle);
  void ClearCharacteristics();

  std::set<Service*> GetParents() const { return parents_; }
  std::set<std::shared_ptr<Service>> GetIncludedServices() const;
  std::set<std::shared_ptr<Service>> GetAllIncludedServices() const;
  std::set<Service*> GetAllParents() const;

  Services const& GetServices() const { return services_; }
  Characteristics const& GetCharacteristics() const { return characteristics_; }

 protected:
  friend class Profile;
  Service(std::shared_ptr<Registry> registry, std::uint32_t handle, Uuid const& uuid,
          Service* parent);

 private:
  bool enabled_ = false;
  Uuid uuid_;
  std::uint32_t handle_;
  std::shared_ptr<Registry> registry_;
  std::set<Service*> parents_;
  Services services_;
  Characteristics characteristics_;
  Registry::iterator entry_;
};

// Owns one database tree. The root (handle 0) is no real attribute: its
// children are the top-level services.
class Profile {
 public:
  Profile();
  Profile(Profile&& other) noexcept;
  Profile& operator=(Profile&& other) noexcept;
  Profile(Profile const&) = delete;
  Profile& operator=(Profile const&) = delete;
  virtual ~Profile();

  std::shared_ptr<Service> GetRoot() const { return root_; }
  std::set<std::shared_ptr<Service>> GetServices() const;

  Service* GetService(std::uint32_t handle);
  Service const* GetService(std::uint32_t handle) const;
  Characteristic* GetCharacteristic(std::uint32_t handle);
  Characteristic const* GetCharacteristic(std::uint32_t handle) const;
  Descriptor* GetDescriptor(std::uint32_t handle);
  Descriptor const* GetDescriptor(std::uint32_t handle) const;
  // The registry entry of a handle, or null when nothing is registered there.
  Attribute const* GetAttribute(std::uint32_t handle) const;

 private:
  std::shared_ptr<Registry> registry_;
  std::shared_ptr<Service> root_;
};

}  // namespace qorv::bt_drivers::gatt
