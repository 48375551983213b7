/*
 * Runs the setup status script synchronously through the shell. It also keeps a process-wide
 * atomic count of active phones, and that count decides when each status is sent.
 */
#include "process/setup_status.h"

#include <atomic>
#include <cstdlib>
#include <stdexcept>

#include "qorv/child_process.h"
#include "qorv/log.h"
#include "qorv/strings.h"

namespace qorv {

int SetSetupStatus(std::string const& status) {
  if (status != "connected" && status != "disconnected") {
    throw std::invalid_argument("Unknown BLE setup status [" + status + "]");
  }
  std::string const line = "sysknot.sh zorp-api ble-setup " + status + " >/dev/null 2>&1";
  int const rc = RunShellCommand(line);
  return rc == -1 ? -1 : ExitCodeOfStatus(rc);
}

namespace setup_status {
namespace {

std::atomic<unsigned> g_active{0};

void Report(std::string const& prefix, char const* status) {
  int const rc = SetSetupStatus(status);
  if (rc != 0) {
    Log::Warn() << prefix << "Failed to set BLE setup status to " << status << " (rc=" << rc << ")" << std::endl;
  }
}

}  // namespace

void PhoneActive(std::string const& prefix) {
  ++g_active;
  Report(prefix, "connected");
}

void PhoneInactive(std::string const& prefix) {
  unsigned count = g_active.load();
  // Never below zero: an end without a start reports nothing.
  while (count > 0 && !g_active.compare_exchange_weak(count, count - 1)) {
  }
  // count holds the value from before this call's decrement, so 1 means this call took the count
  // to zero. A failed exchange reloads count and retries; zero skips both the loop and the report.
  if (count == 1) Report(prefix, "disconnected");
}

unsigned ActiveCount() { return g_active; }

}  // namespace setup_status
}  // namespace qorv
