#pragma once
// The active state of the setup session: the phone has authenticated. Until
// its command requests are served here it serves none; leaving it ends the
// session's processes and reports the phone inactive.

#include "api/api_wrox4_if.h"

namespace qorv {

class ApiWrox4If::ActiveState : public ApiWrox4If::State {
public:
  static constexpr char const* kName = "Active";
  explicit ActiveState(ApiWrox4If& owner) : State(owner) {}
  ~ActiveState() override;
};

}  // namespace qorv
