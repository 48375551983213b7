#include "app/application.h"

#include <csignal>

#include "api/api_server.h"
#include "api/bluetooth_model.h"
#include "api/loopback_acceptor.h"
#include "app/config.h"
#include "bluetooth/bluetooth.h"
#include "qorv/log.h"
#include "storage/storage.h"

namespace qorv {

namespace {

// Blocks every signal in this thread for its life. Threads started meanwhile
// (the radio's worker, the driver's and the stack's threads) inherit the
// blocked mask: the stop and reload signals must reach the main loop's thread
// only, also between two passes, when it holds them. And while the radios'
// threads are joined, signals wait as pending ones, so that a burst of
// reloads counts once and cannot crowd out a stop.
class SignalsBlocked {
 public:
  SignalsBlocked() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &saved_);
  }
  ~SignalsBlocked() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
  SignalsBlocked(SignalsBlocked const&) = delete;
  SignalsBlocked& operator=(SignalsBlocked const&) = delete;

 private:
  sigset_t saved_;
};

}  // namespace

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
  SignalsBlocked blocked;
  bluetooth_ = std::make_shared<Bluetooth>(shell_.GetIoContext(), config_, storage_);
  ApiServerSettings settings;
  settings.session.version = GetVersion();
  apiServer_ = std::make_unique<ApiWrox4TcpServer>(shell_.GetIoContext(), std::move(acceptor_),
                                                   std::make_shared<BluetoothApiModel>(bluetooth_), settings);
}

void Application::Cancel() {
  // What changes from here on is written by the storage's destruction, on
  // this thread, instead of by a write that the shutdown would cut short.
  if (storage_) storage_->EnableSave(false);
  if (apiServer_) {
    // The sessions end before the model they use is emptied.
    try {
      apiServer_->Cancel();
    } catch (std::exception const& e) {
      Log::Error() << "Failed to cancel the API server: " << e.what() << std::endl;
    }
  }
  if (bluetooth_) {
    SignalsBlocked blocked;
    bluetooth_->Clear();
  }
}

void Application::Finalize() {
  apiServer_.reset();
  acceptor_.reset();
  bluetooth_.reset();
  // Last of the daemon's objects: its destruction writes what is left.
  storage_.reset();
  config_.reset();
}

}  // namespace qorv
