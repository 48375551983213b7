/*
 * Connects blesetupd's lifecycle to the shell. The constructor gives the shell three callbacks
 * bound to this object: Init, Cancel and Finalize. Init loads the configuration and publishes it
 * as the process-wide instance. It then builds the BLE server from its values and reports
 * "disconnected". Cancel stops the server, if one exists, and reports again. Finalize releases
 * both members.
 */
#include "app/application.h"

#include <cstdlib>

#include "api/pin_board.h"
#include "app/config.h"
#include "process/setup_status.h"
#include "server/ble_server.h"
#include "qorv/log.h"
#include "qorv/strings.h"

namespace qorv {

// GetVersion and GetBuild are static and use no member, so they can run while shell_ is still
// being constructed.
Application::Application(int argc, char** argv)
    : shell_(argc, argv, GetVersion(), GetBuild(),
             ApplicationShell::Steps{[this] { Init(); }, [this] { Cancel(); }, [this] { Finalize(); }}) {}

Application::~Application() = default;

void Application::Init() {
  // The Config constructor reads and checks the whole file and throws on any fault. A bad file
  // therefore ends Init before the server is built or a status is reported.
  config_ = std::make_shared<Config>(shell_.GetConfigPath());
  // From here on, Config::GetInstance returns this object instead of throwing.
  Config::SetInstance(config_);
  Logger::Instance().SetLevel(config_->GetLog().GetLevel());
  if (config_->GetUseHdshkStartPublicKeyForSecret()) {
    Log::Warn() << "use-hdshkStart-public-key-for-secret is set: a user's handshake proof no longer binds the "
                   "link's key-agreement keys"
                << std::endl;
  }

  auto const& bt = config_->GetBluetooth();
  auto const& adv = bt.GetAdv();
  auto const& service = config_->GetService();
  ble_adv_data_modules::AdvParams const params{adv.GetAddress(), adv.GetPhy(), adv.GetChannels(), adv.GetTxPower(),
                                               adv.GetInterval()};
  BleServer::Options options;
  options.link.initial_key = bt.GetGatts().GetInitialLinkKey();
  options.handshake.use_start_key_for_secret = config_->GetUseHdshkStartPublicKeyForSecret();
  options.handshake.nonce_start = service.GetHandshakeNonceStart();
  options.handshake.pins = PinBoard::Shared();
  server_ = std::make_shared<BleServer>(shell_.GetIoContext(), bt.GetCtrl().GetHost(), bt.GetCtrl().GetPort(),
                                        bt.GetGatts().GetService(), params, adv.GetModuleName(),
                                        adv.GetModuleConfig(), bt.GetConn().GetMaxCount(),
                                        service.GetMaxProcessCountPerClient(), service.GetAllowList(),
                                        service.GetBlockList(), service.GetClientCredentialsExe(), options);
  // This runs only after the server was constructed. A non-zero result is only logged and does not
  // fail Init.
  ReportDisconnected();
}

// The shell logs "Canceling" and "Finalizing" around these.
void Application::Cancel() {
  // server_ is still null when Init never reached the BleServer construction.
  if (server_) server_->Stop();
  ReportDisconnected();
}

void Application::Finalize() {
  server_.reset();
  // The configuration itself stays alive after this, because the process-wide instance set in Init
  // still holds it.
  config_.reset();
}

int Application::ReportDisconnected() {
  // The management software's wrapper script, found on PATH.
  int const rc = SetSetupStatus("disconnected");
  if (rc != 0) Log::Warn() << "Failed to set BLE setup status to disconnected (rc=" << rc << ")" << std::endl;
  return rc;
}

}  // namespace qorv
