#include "app/application.h"

#include "api/loopback_acceptor.h"
#include "app/config.h"
#include "qorv/log.h"

namespace qorv {

Application::Application(int argc, char** argv)
    : shell_(argc, argv, GetVersion(), GetBuild(),
             ApplicationShell::Steps{[this] { Init(); }, [this] { Cancel(); }, [this] { Finalize(); }}) {}

Application::~Application() = default;

void Application::Init() {
  config_ = std::make_shared<Config>(shell_.GetConfigPath());
  Logger::Instance().SetLevel(config_->GetLog().GetLevel());
  // A port that cannot be bound ends start-up before anything touches the
  // storage or the radio.
  acceptor_ = MakeLoopbackAcceptor(shell_.GetIoContext(), config_->GetApiServer().GetPort());
}

void Application::Cancel() {
  // Nothing of the daemon's own runs work on the loop yet: the acceptor only
  // listens, it does not accept.
}

void Application::Finalize() {
  acceptor_.reset();
  config_.reset();
}

}  // namespace qorv
