#pragma once
// Finds the two characteristics of the setup service and their CCCDs in the
// controller's GATT model, and checks that they fit the frame layer.

#include <cstdint>

#include "link/ble_proto.h"
#include "tavric/gatt.h"

namespace qorv {

struct SetupServiceHandles {
  std::uint32_t read = 0;
  std::uint32_t read_cccd = 0;
  std::uint32_t write = 0;
  std::uint32_t write_cccd = 0;
  BleReadCharacteristic read_characteristic;
};

// Throws std::runtime_error "BLE Proto: <what>" at the first unfit attribute.
SetupServiceHandles FindSetupService(tavric::gatt::service const& service);

}  // namespace qorv
