#pragma once
// Reading Device::Capabilities from an interface's "capabilities" object of
// the daemon configuration.

#include <nlohmann/json_fwd.hpp>

#include "bt_drivers/device_types.h"

namespace qorv::bt_drivers {

// Starts from the defaults and reads every key with at(), so an absent key
// throws nlohmann's out-of-range error naming it; numbers are cast to the
// field's type, PHY and address-type names go through PhyFromString and
// AddrTypeFromString. Found by nlohmann's get<Capabilities>() too.
void from_json(nlohmann::json const& json, DeviceTypes::Capabilities& caps);

}  // namespace qorv::bt_drivers
