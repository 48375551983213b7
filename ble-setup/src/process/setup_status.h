#pragma once
// The BLE setup status reported to the device's management software.

#include <string>

namespace qorv {

// Runs "sysknot.sh zorp-api ble-setup <status> >/dev/null 2>&1" through the
// shell (blocking) and returns its exit code as a shell reports it (128 +
// the signal for a killed script), -1 when no shell could run. `status` is
// one of the fixed words "connected", "disconnected".
int SetSetupStatus(std::string const& status);

// The daemon's count of authenticated phones, one per session in the active
// state. "connected" goes out with every phone that becomes active;
// "disconnected" only once no phone of the daemon is active any more. A
// failing script is logged as a WARNING behind `prefix`.
namespace setup_status {
void PhoneActive(std::string const& prefix);
void PhoneInactive(std::string const& prefix);
unsigned ActiveCount();
}  // namespace setup_status

}  // namespace qorv
