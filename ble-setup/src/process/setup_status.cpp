#include "process/setup_status.h"

#include <cstdlib>
#include <stdexcept>

#include "qorv/strings.h"

namespace qorv {

int SetSetupStatus(std::string const& status) {
  if (status != "connected" && status != "disconnected") {
    throw std::invalid_argument("Unknown BLE setup status [" + status + "]");
  }
  std::string const line = "sysknot.sh zorp-api ble-setup " + status + " >/dev/null 2>&1";
  int const rc = std::system(line.c_str());
  return rc == -1 ? -1 : ExitCodeOfStatus(rc);
}

}  // namespace qorv
