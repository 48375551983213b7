#pragma once
// The GATT attribute model: UUIDs, permissions and properties with their
// text forms, and a tree of services (which may include services shared with
// other parents), characteristics and descriptors, all findable by handle
// through one registry per profile. The model does no input or output.

#include <any>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tavric/misc_links.h"
#include "tavric/utils/comparator.h"

namespace qorv::tavric::gatt {

// A 16-byte UUID in text order (most significant byte first). 16- and 32-bit
// forms are widened over the Bluetooth Base UUID.
class uuid : public utils::comparator<uuid> {
 public:
  // The Base UUID 00000000-0000-1000-8000-00805f9b34fb.
  uuid();
  uuid(uuid const& other);
  // The source is left holding the Base UUID.
  uuid(uuid&& other) noexcept;
  explicit uuid(std::vector<std::uint8_t> const& bytes);
  explicit uuid(std::vector<std::uint8_t>&& bytes);
  // "2902", "12345678" or the 8-4-4-4-12 form; dashes are ignored.
  explicit uuid(std::string const& text);

  uuid& operator=(uuid const& other);
  // Swaps the two values.
  uuid& operator=(uuid&& other) noexcept;
  uuid& operator=(std::vector<std::uint8_t> const& bytes);
  uuid& operator=(std::vector<std::uint8_t>&& bytes);
  uuid& operator=(std::string const& text);
  void assign(uuid const& other) { *this = other; }
  void assign(uuid&& other) { *this = std::move(other); }
  void assign(std::vector<std::uint8_t> const& bytes) { *this = bytes; }
  void assign(std::vector<std::uint8_t>&& bytes) { *this = std::move(bytes); }
  void assign(std::string const& text) { *this = text; }

  static std::vector<std::uint8_t> const& get_raw_base();
  // Widens 2 or 4 bytes over the Base UUID, keeps 16; any other length
  // throws std::runtime_error "invalid bluetooth uuid size [n]".
  static void adjust(std::vector<std::uint8_t>& bytes);

  // Bytes 4 to 15 are those of the Base UUID.
  bool is_reserved() const;
  // 16 with `full`; otherwise the short form's length: 2, 4 or 16.
  std::size_t size(bool full) const;
  // The first byte of the form `size` describes.
  std::uint8_t const* data(bool full) const;
  std::uint8_t* data(bool full);
  // Lower-case: "2902", "12345678" or the 8-4-4-4-12 form.
  std::string to_string(bool full) const;

  bool is_equal(uuid const& other) const override;
  bool is_less(uuid const& other) const override;

 private:
  std::vector<std::uint8_t> bytes_;
};

enum class attribute_permission : std::int32_t { read = 0, write = 1 };

// "read", "write"; another value throws std::logic_error.
std::string to_string(attribute_permission permission);
// "read" or "write" in any letter case; else std::logic_error.
attribute_permission to_attribute_permission(std::string const& text);

class service;
class characteristic;
class descriptor;
class profile;

// Handle -> the node's own pointer (service*, characteristic* or
// descriptor*), shared by a profile and every node of its tree.
using registry = std::map<std::uint32_t, std::any>;

class descriptor {
 public:
  virtual ~descriptor();
  descriptor(descriptor const&) = delete;
  descriptor& operator=(descriptor const&) = delete;

  std::uint32_t get_handle() const { return handle_; }
  uuid const& get_uuid() const { return uuid_; }
  std::set<attribute_permission> const& get_permissions() const { return permissions_; }
  characteristic const* get_characteristic() const { return characteristic_; }
  characteristic* get_characteristic() { return characteristic_; }

  void add_permission(attribute_permission permission);
  void add_permissions(std::set<attribute_permission> const& permissions);
  void del_permission(attribute_permission permission);
  void del_permissions(std::set<attribute_permission> const& permissions);
  void del_permissions();

 protected:
  descriptor(std::shared_ptr<registry> reg, characteristic* parent, std::uint32_t handle, uuid const& id);

 private:
  std::shared_ptr<registry> registry_;
  characteristic* characteristic_;
  std::uint32_t handle_;
  uuid uuid_;
  std::set<attribute_permission> permissions_;
  registry::iterator position_;
};

class characteristic {
 public:
  enum class property : std::int32_t {
    broadcast = 0,
    read = 1,
    write_no_response = 2,
    write = 3,
    notify = 4,
    indicate = 5,
    signed_write = 6,
    extended_props = 7,
  };
  // "broadcast", "read", "writeNoResponse", "write", "notify", "indicate",
  // "signedWrite", "extendedProps"; another value throws std::logic_error.
  static std::string to_string(property value);
  // One of those names in any letter case; else std::logic_error.
  static property to_property(std::string const& text);

  virtual ~characteristic();
  characteristic(characteristic const&) = delete;
  characteristic& operator=(characteristic const&) = delete;

  std::uint32_t get_handle() const { return handle_; }
  uuid const& get_uuid() const { return uuid_; }
  std::set<property> const& get_properties() const { return properties_; }
  std::set<attribute_permission> const& get_permissions() const { return permissions_; }
  service const* get_service() const { return service_; }
  service* get_service() { return service_; }

  void add_property(property value);
  void add_properties(std::set<property> const& values);
  void del_property(property value);
  void del_properties(std::set<property> const& values);
  void del_properties();
  void add_permission(attribute_permission permission);
  void add_permissions(std::set<attribute_permission> const& permissions);
  void del_permission(attribute_permission permission);
  void del_permissions(std::set<attribute_permission> const& permissions);
  void del_permissions();

  // Throws std::runtime_error when the handle is taken in the tree.
  descriptor* add_descriptor(std::uint32_t handle, uuid const& id);
  void del_descriptor(std::uint32_t handle);
  void del_descriptors();
  std::set<descriptor*> get_descriptors();
  std::set<descriptor const*> get_descriptors() const;

 protected:
  characteristic(std::shared_ptr<registry> reg, service* parent, std::uint32_t handle, uuid const& id);

 private:
  std::shared_ptr<registry> registry_;
  service* service_;
  std::uint32_t handle_;
  uuid uuid_;
  std::set<property> properties_;
  std::set<attribute_permission> permissions_;
  std::map<std::uint32_t, std::shared_ptr<descriptor>> descriptors_;
  registry::iterator position_;
};

// A service; it may be included by several services, the include relation
// forming a directed acyclic graph under the profile's root.
class service : public std::enable_shared_from_this<service> {
 public:
  virtual ~service();
  service(service const&) = delete;
  service& operator=(service const&) = delete;

  std::uint32_t get_handle() const { return handle_; }
  uuid const& get_uuid() const { return uuid_; }
  bool is_enabled() const { return enabled_; }
  void set_enabled(bool enabled) { enabled_ = enabled; }

  characteristic* add_characteristic(std::uint32_t handle, uuid const& id);
  void del_characteristic(std::uint32_t handle);
  void del_characteristics();
  std::set<characteristic*> get_characteristics();
  std::set<characteristic const*> get_characteristics() const;

  // Includes a new service, or the existing service of that handle and
  // UUID; refuses an include that would close a cycle.
  service* add_child(std::uint32_t handle, uuid const& id);
  // The child lives on while another parent includes it.
  void del_child(std::uint32_t handle);
  void del_childs();
  std::set<service*> get_childs();
  std::set<service const*> get_childs() const;
  std::set<service*> get_parents();
  std::set<service const*> get_parents() const;
  // Every service reachable through includes (resp. parents), without this.
  std::set<service*> get_successors();
  std::set<service const*> get_successors() const;
  std::set<service*> get_ancestors();
  std::set<service const*> get_ancestors() const;

 protected:
  service(std::shared_ptr<registry> reg, service* parent, std::uint32_t handle, uuid const& id);

 private:
  bool enabled_ = false;
  uuid uuid_;
  std::uint32_t handle_;
  std::shared_ptr<registry> registry_;
  std::set<service*> parents_;
  std::map<std::uint32_t, std::shared_ptr<service>> children_;
  std::map<std::uint32_t, std::shared_ptr<characteristic>> characteristics_;
  registry::iterator position_;
};

// A GATT database: the registry and the root service (handle 0, Base UUID)
// whose children are the primary services.
class profile {
 public:
  profile();
  // The source is left with an empty tree.
  profile(profile&& other);
  profile& operator=(profile&& other);
  profile(profile const&) = delete;
  profile& operator=(profile const&) = delete;
  virtual ~profile();

  service const& get_root() const { return *root_; }
  service& get_root() { return *root_; }
  std::set<service const*> get_primary_services() const { return get_root().get_childs(); }
  std::set<service*> get_primary_services() { return root_->get_childs(); }

  // Empty when no node holds the handle; otherwise the node's pointer
  // (pointer to const from the const form).
  std::any find_attribute(std::uint32_t handle);
  std::any find_attribute(std::uint32_t handle) const;
  service* find_service(std::uint32_t handle);
  service const* find_service(std::uint32_t handle) const;
  characteristic* find_characteristic(std::uint32_t handle);
  characteristic const* find_characteristic(std::uint32_t handle) const;
  descriptor* find_descriptor(std::uint32_t handle);
  descriptor const* find_descriptor(std::uint32_t handle) const;

 private:
  void swap(profile& other);

  std::shared_ptr<registry> registry_;
  std::shared_ptr<service> root_;
};

}  // namespace qorv::tavric::gatt
