#pragma once
// The controller model's root: one Bluetooth interface per member of the
// configuration's "bluetooth" "ifaces", in name order, and the default one.
// Built by the application after the storage, emptied when it shuts down.

#include <map>
#include <memory>
#include <string>

namespace asio {
class io_context;
}

namespace qorv {

class Config;
class Storage;

class Bluetooth {
 public:
  class Interface;
  using Interfaces = std::map<std::string, std::shared_ptr<Interface>>;

  // Throws what building an interface throws (an unknown driver, ...).
  Bluetooth(std::shared_ptr<asio::io_context> io, std::shared_ptr<Config> config,
            std::shared_ptr<Storage> storage);
  ~Bluetooth();
  Bluetooth(Bluetooth const&) = delete;
  Bluetooth& operator=(Bluetooth const&) = delete;

  Interfaces const& GetInterfaces() const { return interfaces_; }
  std::shared_ptr<Interface> FindInterface(std::string const& name) const;
  std::shared_ptr<Interface> GetDefaultInterface() const { return defaultInterface_; }

  // Drops the default interface, then all of them; interfaces still held by
  // users or sessions live on until those let go.
  void Clear();

 private:
  std::shared_ptr<asio::io_context> io_;
  std::shared_ptr<Config> config_;
  std::shared_ptr<Storage> storage_;
  Interfaces interfaces_;
  std::shared_ptr<Interface> defaultInterface_;
};

}  // namespace qorv
