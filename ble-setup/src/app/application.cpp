#include "app/application.h"

#include <cstdlib>

#include "app/config.h"
#include "qorv/log.h"
#include "qorv/strings.h"

namespace qorv {

namespace {

// The management software's wrapper script, found on PATH.
constexpr char const* kStatusDisconnected = "sysknot.sh zorp-api ble-setup disconnected >/dev/null 2>&1";

}  // namespace

Application::Application(int argc, char** argv)
    : shell_(argc, argv, GetVersion(), GetBuild(),
             ApplicationShell::Steps{[this] { Init(); }, [this] { Cancel(); }, [this] { Finalize(); }}) {}

Application::~Application() = default;

void Application::Init() {
  config_ = std::make_shared<Config>(shell_.GetConfigPath());
  Config::SetInstance(config_);
  Logger::Instance().SetLevel(config_->GetLog().GetLevel());
  if (config_->GetUseHdshkStartPublicKeyForSecret()) {
    Log::Warn() << "use-hdshkStart-public-key-for-secret is set: a user's handshake proof no longer binds the "
                   "link's key-agreement keys"
                << std::endl;
  }
  ReportDisconnected();
}

// The shell logs "Canceling" and "Finalizing" around these.
void Application::Cancel() { ReportDisconnected(); }

void Application::Finalize() { config_.reset(); }

int Application::ReportDisconnected() {
  // The exit code, as a shell reports it (128 + signal for a killed script).
  int const status = std::system(kStatusDisconnected);
  int const rc = status == -1 ? -1 : ExitCodeOfStatus(status);
  if (rc != 0) Log::Warn() << "Failed to set BLE setup status to disconnected (rc=" << rc << ")" << std::endl;
  return rc;
}

}  // namespace qorv
