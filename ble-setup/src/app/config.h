#pragma once
// The configuration of blesetupd: one JSON file, read completely and checked
// at every start and reload. Any error throws std::runtime_error
// "Failed to parse config file [<path>]: <key path and cause>".

#include <cstdint>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "qorv/ip_address.h"
#include "qorv/jsonpack.h"
#include "qorv/log.h"
#include "tavric/bt_ctrl.h"

namespace qorv {

class Config : public jsonpack::Object {
public:
  using bt_ctrl = tavric::bt_ctrl;

  // "bluetooth" "ctrl": where the controller daemon's API listens.
  class BluetoothCtrl : public jsonpack::Object {
  public:
    BluetoothCtrl();
    IpAddress const& GetHost() const { return host_; }
    std::uint16_t GetPort() const { return port_; }

  protected:
    void DoUnpack(nlohmann::json const& json) override;

  private:
    std::string hostText_;
    IpAddress host_{std::vector<std::uint8_t>{0, 0, 0, 0}};
    std::uint16_t port_ = 0;
  };

  // "bluetooth" "adv": the advertiser and its advertising-data module.
  class BluetoothAdv : public jsonpack::Object {
  public:
    BluetoothAdv();
    std::int8_t GetTxPower() const { return txPower_; }
    std::uint16_t GetInterval() const { return interval_; }
    bt_ctrl::phy GetPhy() const { return phy_; }
    bt_ctrl::address const& GetAddress() const { return address_; }
    std::set<std::uint8_t> const& GetChannels() const { return channels_; }
    std::string const& GetModuleName() const { return moduleName_; }
    nlohmann::json const& GetModuleConfig() const { return moduleConfig_; }

  protected:
    void DoUnpack(nlohmann::json const& json) override;

  private:
    std::int8_t txPower_ = 10;
    std::uint16_t interval_ = 1000;
    std::string phyText_;
    std::set<std::uint8_t> channels_;
    std::string macText_;
    std::string typeText_;
    std::string moduleName_;
    nlohmann::json moduleConfig_;
    jsonpack::Object addr_;
    jsonpack::Object module_;
    jsonpack::Object data_;
    bt_ctrl::phy phy_ = bt_ctrl::phy::m1;
    bt_ctrl::address address_{bt_ctrl::addr_type::unknown, tavric::utils::mac_address()};
  };

  // "bluetooth" "gatts": the setup GATT service and the key every new link
  // starts with ("initial-link-key", 64 hexadecimal digits, optional).
  class BluetoothGatts : public jsonpack::Object {
  public:
    BluetoothGatts();
    std::vector<std::uint8_t> const& GetService() const { return service_; }
    // Empty when not configured: the link's built-in key applies.
    std::vector<std::uint8_t> const& GetInitialLinkKey() const { return initialLinkKey_; }

  protected:
    void DoUnpack(nlohmann::json const& json) override;

  private:
    std::string serviceText_;
    std::vector<std::uint8_t> service_;
    std::string initialLinkKeyText_;
    std::vector<std::uint8_t> initialLinkKey_;
  };

  // "bluetooth" "conn": the number of connection objects.
  class BluetoothConn : public jsonpack::Object {
  public:
    BluetoothConn();
    std::uint32_t GetMaxCount() const { return maxCount_; }

  private:
    std::uint32_t maxCount_ = 0;
  };

  class Bluetooth : public jsonpack::Object {
  public:
    Bluetooth();
    BluetoothCtrl const& GetCtrl() const { return ctrl_; }
    BluetoothAdv const& GetAdv() const { return adv_; }
    BluetoothGatts const& GetGatts() const { return gatts_; }
    BluetoothConn const& GetConn() const { return conn_; }

  private:
    BluetoothCtrl ctrl_;
    BluetoothAdv adv_;
    BluetoothGatts gatts_;
    BluetoothConn conn_;
  };

  // "service": the phone's commands and the credentials program.
  class Service : public jsonpack::Object {
  public:
    Service();
    std::string const& GetClientCredentialsExe() const { return credentialsExe_; }
    std::uint32_t GetMaxProcessCountPerClient() const { return maxProcesses_; }
    // "hdshk-nonce-start" (optional): the first value of the handshake's
    // nonce counter, which the phone application must share.
    std::uint32_t GetHandshakeNonceStart() const { return nonceStart_; }
    // POSIX extended expressions, in file order.
    std::vector<std::regex> const& GetAllowList() const { return allow_; }
    std::vector<std::regex> const& GetBlockList() const { return block_; }

  protected:
    void DoUnpack(nlohmann::json const& json) override;

  private:
    std::string credentialsExe_;
    std::uint32_t maxProcesses_ = 0;
    std::uint32_t nonceStart_;
    std::vector<std::string> blockTexts_;
    std::vector<std::string> allowTexts_;
    std::vector<std::regex> block_;
    std::vector<std::regex> allow_;
  };

  // "log": the level; INFO when absent or empty.
  class Log : public jsonpack::Object {
  public:
    Log();
    ::qorv::Log::Level GetLevel() const { return level_; }

  protected:
    void DoUnpack(nlohmann::json const& json) override;

  private:
    std::string text_;
    ::qorv::Log::Level level_ = ::qorv::Log::Level::Info;
  };

  // Reads and checks the file; throws on any fault.
  explicit Config(std::string const& path);
  ~Config() override;

  Bluetooth const& GetBluetooth() const { return bluetooth_; }
  Service const& GetService() const { return service_; }
  Log const& GetLog() const { return log_; }
  bool GetUseHdshkStartPublicKeyForSecret() const { return useHdshkStartKey_; }

  // The process-wide configuration of the current run.
  static void SetInstance(std::shared_ptr<Config> config);
  // Throws std::runtime_error when none was set.
  static std::shared_ptr<Config> GetInstance();

private:
  void Load(std::string const& path);

  Bluetooth bluetooth_;
  Service service_;
  Log log_;
  bool useHdshkStartKey_ = false;
};

}  // namespace qorv
