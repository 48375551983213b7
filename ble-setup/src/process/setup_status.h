#pragma once
// The BLE setup status reported to the device's management software.

#include <string>

namespace qorv {

// Runs "sysknot.sh zorp-api ble-setup <status> >/dev/null 2>&1" through the
// shell (blocking) and returns its exit code as a shell reports it (128 +
// the signal for a killed script), -1 when no shell could run. `status` is
// one of the fixed words "connected", "disconnected".
int SetSetupStatus(std::string const& status);

}  // namespace qorv
