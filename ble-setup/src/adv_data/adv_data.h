#pragma once
// Advertising-data modules: pluggable builders of the setup daemon's
// advertising and scan-response data, chosen by name in its configuration.
// A module produces the data when its generation starts and may announce new
// data while it runs. Everything runs on the daemon's event-loop thread.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "qorv/link.h"
#include "qorv/signal.h"
#include "tavric/bt_ctrl.h"

namespace asio {
class io_context;
}

namespace qorv::ble_adv_data_modules {

// AD type -> value bytes (without length and type); elements of one type keep
// their insertion order.
using AdElementMap = std::multimap<std::uint8_t, std::vector<std::uint8_t>>;
using OptionalAdElementMap = std::optional<AdElementMap>;

// The advertiser's parameters, handed unchanged to every start.
struct AdvParams {
  tavric::bt_ctrl::address address;
  tavric::bt_ctrl::phy phy;
  std::set<std::uint8_t> channels;
  std::int8_t txPower;
  std::uint16_t interval;
};

class AdvData {
public:
  // Success: zero error code and the module's data. Failure: empty primary
  // data, no scan-response data, the reason.
  using GenerationHandler =
      std::function<void(AdElementMap const&, OptionalAdElementMap const&, std::error_code const&)>;
  using StopHandler = std::function<void(std::error_code const&)>;
  using UpdateHandler = std::function<void(AdElementMap const&, OptionalAdElementMap const&)>;

  virtual ~AdvData() = default;

  // The handler is called once, on a later turn of the loop, while the
  // returned link holds.
  Link StartGeneration(AdvParams const& params, GenerationHandler handler);
  // Stops at once; the handler is called once, later, while the link holds.
  Link StopGeneration(StopHandler handler);
  // Every data set the module announces while generating.
  Link NotifyOnUpdate(UpdateHandler const& handler);

protected:
  virtual void StartGenerationImpl(AdvParams const& params, GenerationHandler const& handler) = 0;
  virtual void StopGenerationImpl(StopHandler const& handler) = 0;

  void NotifyUpdate(AdElementMap const& primary, OptionalAdElementMap const& scanResponse);

private:
  Signal<void, AdElementMap const&, OptionalAdElementMap const&> updated_;
};

// "generic" or "norva-network" (exactly); any other name gives an empty
// pointer. A module's configuration error throws std::runtime_error.
std::shared_ptr<AdvData> CreateAdvData(std::shared_ptr<asio::io_context> const& io, std::string const& name,
                                       nlohmann::json const& config);

}  // namespace qorv::ble_adv_data_modules
