#include "app/application.h"

#include "api/loopback_acceptor.h"
#include "app/config.h"
#include "qorv/log.h"
#include "storage/storage.h"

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

  auto const& storage = config_->GetStorage();
  storage_ = std::make_shared<Storage>(shell_.GetIoContext(), storage.GetPath(), storage.GetBakPath(),
                                       storage.GetPreserverExe(), GetVersion() + "." + GetBuild());
}

void Application::Cancel() {
  // What changes from here on is written by the storage's destruction, on
  // this thread, instead of by a write that the shutdown would cut short.
  if (storage_) storage_->EnableSave(false);
}

void Application::Finalize() {
  acceptor_.reset();
  // Last of the daemon's objects: its destruction writes what is left.
  storage_.reset();
  config_.reset();
}

}  // namespace qorv
