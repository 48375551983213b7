#pragma once
// The "generic" module: fixed AD elements from its configuration, the same at
// every start, never an update.
//
//   {"primary": [{"tag": 255, "value": "0102", "type": "hex", "swap": false}],
//    "scan-response": [...]}
//
// Without "scan-response" the module supplies no scan-response data; a Flags
// element (0x01, [0x02]) joins the primary data unless one is configured.

#include <memory>

#include "adv_data/adv_data.h"

namespace qorv::ble_adv_data_modules::generic {

class AdvData : public ble_adv_data_modules::AdvData {
public:
  // Throws std::runtime_error "BLE ADV data module Generic: ..." on a bad
  // configuration.
  AdvData(std::shared_ptr<asio::io_context> io, nlohmann::json const& config);

protected:
  void StartGenerationImpl(AdvParams const& params, GenerationHandler const& handler) override;
  void StopGenerationImpl(StopHandler const& handler) override;

private:
  std::shared_ptr<asio::io_context> io_;
  AdElementMap primary_;
  OptionalAdElementMap scanResponse_;
};

}  // namespace qorv::ble_adv_data_modules::generic
