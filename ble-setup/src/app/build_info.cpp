// The only unit that sees the build's identity, so that a new revision or
// build number recompiles just this file.
#include "app/application.h"

namespace qorv {

std::string const& Application::GetVersion() {
  static std::string const version = "0.0.2";
  return version;
}

std::string const& Application::GetBuild() {
  static std::string const build = MakeBuildText(QORV_BUILD_NUMBER, QORV_SOURCE_REVISION, __DATE__, __TIME__);
  return build;
}

}  // namespace qorv
