#pragma once
// The configuration of vedirevo: one JSON file, read completely and checked
// at every start and reload. Read-only once built; shared by the application,
// the storage and the Bluetooth model. Any error throws std::runtime_error
// "Failed to parse config file [<path>]: <key path and cause>".

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "bt_drivers/device_types.h"
#include "qorv/jsonpack.h"
#include "qorv/log.h"

namespace qorv {

class Config : public jsonpack::Object {
public:
  // "api-server": the TCP port of the API on 127.0.0.1.
  class ApiServer : public jsonpack::Object {
  public:
    ApiServer();
    std::uint16_t GetPort() const { return port_; }

  protected:
    void DoUnpack(nlohmann::json const& json) override;

  private:
    unsigned short port_ = 0;
  };

  // "log": the level; INFO when absent or empty.
  class Log : public jsonpack::Object {
  public:
    Log();
    ::qorv::Log::Level GetLevel() const { return level_; }

  protected:
    void DoPack(nlohmann::json& json) const override;
    void DoUnpack(nlohmann::json const& json) override;

  private:
    std::string text_;
    ::qorv::Log::Level level_ = ::qorv::Log::Level::Info;
  };

  // "storage": the storage file, its backup (default: path + ".bak") and an
  // optional executable run after each save.
  class Storage : public jsonpack::Object {
  public:
    Storage();
    std::string const& GetPath() const { return path_; }
    std::string const& GetBakPath() const { return bakPath_; }
    std::string GetPreserverExe() const { return preserverExe_.value_or(std::string()); }

  protected:
    void DoPack(nlohmann::json& json) const override;
    void DoUnpack(nlohmann::json const& json) override;

  private:
    void Validate() const;

    std::string path_;
    std::optional<std::string> bakPathKey_;
    std::optional<std::string> preserverExe_;
    std::string bakPath_;
  };

  // "bluetooth": the interfaces by name and the default one.
  class Bluetooth : public jsonpack::Packer {
  public:
    // One member of "ifaces": its driver and the radio it drives.
    class Interface : public jsonpack::Packer {
    public:
      using Capabilities = bt_drivers::DeviceTypes::Capabilities;

      Interface();
      ~Interface() override;

      std::string const& GetDriverName() const { return driverName_; }
      // The driver's own configuration, handed to it unchanged.
      nlohmann::json const& GetDriverCfg() const { return *driverCfg_; }
      // (adv-cnt, conn-cnt)
      std::pair<std::uint16_t, std::uint16_t> GetResources() const { return resources_; }
      // (shared-adv-cnt, shared-conn-cnt)
      std::pair<std::uint16_t, std::uint16_t> GetSharedResources() const { return sharedResources_; }
      Capabilities const& GetCapabilities() const { return capabilities_; }
      // "protection-time": the seconds an opened connection or a started
      // advertiser keeps its slot before others may take it; 30 by default.
      std::chrono::seconds GetProtectionTime() const { return protectionTime_; }
      std::string const& GetVendor() const { return vendor_; }
      std::string const& GetPart() const { return part_; }

    protected:
      void DoPack(nlohmann::json& json) const override;
      void DoUnpack(nlohmann::json const& json) override;

    private:
      void ValidateDriver() const;

      std::string driverName_;
      // Read-only once loaded, so copies of the interface share it.
      std::shared_ptr<nlohmann::json const> driverCfg_;
      std::string vendor_;
      std::string part_;
      std::pair<std::uint16_t, std::uint16_t> resources_{0, 0};
      std::pair<std::uint16_t, std::uint16_t> sharedResources_{1, 1};
      std::chrono::seconds protectionTime_{30};
      Capabilities capabilities_;
    };

    std::map<std::string, Interface> const& GetIfaces() const { return ifaces_; }
    std::string const& GetDefaultIface() const { return defaultIface_; }

  protected:
    void DoPack(nlohmann::json& json) const override;
    void DoUnpack(nlohmann::json const& json) override;

  private:
    void Validate() const;

    std::map<std::string, Interface> ifaces_;
    std::string defaultIface_;
  };

  explicit Config(std::filesystem::path const& path);
  ~Config() override;

  Bluetooth const& GetBluetooth() const { return bluetooth_; }
  ApiServer const& GetApiServer() const { return apiServer_; }
  Log const& GetLog() const { return log_; }
  Storage const& GetStorage() const { return storage_; }

private:
  void Load(std::filesystem::path const& path);

  Bluetooth bluetooth_;
  ApiServer apiServer_;
  Log log_;
  Storage storage_;
};

}  // namespace qorv
