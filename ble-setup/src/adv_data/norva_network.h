#pragma once
// The "norva-network" module: advertises the setup GATT service, the device's
// MAC and name, a one-byte network state and the system uptime.
//
// Primary data: Flags 02; the 128-bit service UUID (0x06, last text byte
// first); Service Data 2A 25 + MAC (0x16). Scan response: the name cut to 16
// bytes (0x08); the state element 21 20 <state> (0x16); with an uptime
// interval, 19 21 <uptime, big-endian uint32> (0x16).
//
// State: 1 a default route of the main table leaves through a watched
// interface (with "priorities-iface", only while a non-static one is up);
// 3 a watched non-static interface is up without such a route; 2 none is up.
//
//   {"gatts-service-uuid": "...", "mac": "00:11:22:33:44:55", "name": "...",
//    "uptime-refresh-interval": 60,
//    "state-check": {"enabled": true, "ifaces": ["wan0"], "static-ifaces": [],
//                    "priorities-iface": true}}

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "adv_data/adv_data.h"
#include "adv_data/system.h"
#include "qorv/link.h"
#include "qorv/mac_address.h"
#include "util/pack.h"

namespace qorv::ble_adv_data_modules::norva_network {

class AdvData : public ble_adv_data_modules::AdvData, public std::enable_shared_from_this<AdvData> {
public:
  // The uptime element's value: 19 21 and the seconds, big-endian.
  struct UpTimeAdElementValue : pack::Struct {
    UpTimeAdElementValue();
    static constexpr std::array<std::uint8_t, 2> kHeader{0x19, 0x21};
    std::uint32_t uptime = 0;
  };

  // Throws std::runtime_error "BLE ADV data module Norva Network: ..." on a
  // bad configuration. `timing` is for tests.
  AdvData(std::shared_ptr<asio::io_context> io, nlohmann::json const& config, Timing timing = {});
  ~AdvData() override;

  // Brings the uptime element and the state byte up to date and, unless
  // silent, announces the data. Nothing while stopped.
  void Update(bool silent);
  std::optional<std::int64_t> CurrentUptime() const;
  void CheckState();

  std::uint8_t GetState() const { return state_; }

protected:
  void StartGenerationImpl(AdvParams const& params, GenerationHandler const& handler) override;
  void StopGenerationImpl(StopHandler const& handler) override;

private:
  friend class AdvDataTestAccess;
  struct Timers;

  void ScheduleUpdate(std::chrono::seconds const& delay);
  void ScheduleStateCheck(std::chrono::seconds const& delay);
  void CancelTimers();
  void LogFailure(char const* what, std::error_code const& error) const;
  std::chrono::steady_clock::duration Scaled(std::chrono::seconds const& delay) const;

  std::string const logPrefix_ = "BLE ADV data module: Norva Network: ";
  std::shared_ptr<asio::io_context> io_;
  Timing const timing_;
  AdElementMap primary_;
  OptionalAdElementMap scanResponse_;
  std::uint8_t state_ = 1;
  std::optional<AdElementMap::iterator> uptimeElement_;
  AdElementMap::iterator stateElement_;
  std::unique_ptr<Timers> timers_;
  bool stateCheckPending_ = false;
  std::int64_t uptimeRefreshInterval_ = 0;
  bool stateCheckEnabled_ = false;
  std::optional<MacAddress> mac_;
  std::set<std::string> ifaces_;
  std::set<std::string> staticIfaces_;
  bool prioritiesIface_ = true;
  System::LinkMap links_;
  System::RouteSet routes_;
  std::optional<std::pair<std::int64_t, std::chrono::steady_clock::time_point>> uptimeBase_;
  std::shared_ptr<System> system_;
  ScopedLink uptimeLink_;
  ScopedLink routesLink_;
  ScopedLink linksLink_;
  std::shared_ptr<int> generation_;
};

}  // namespace qorv::ble_adv_data_modules::norva_network
