#include "api/api_active.h"

#include "api/api_handshake.h"

namespace qorv {

ApiWrox4If::ActiveState::~ActiveState() {
  owner_.GetProcessManager().KillAll();
  setup_status::PhoneInactive(LogPrefix());
}

}  // namespace qorv
