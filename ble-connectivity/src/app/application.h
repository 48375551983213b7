#pragma once
// vedirevo's application: the shell's passes build, in this order, the signal
// set, the configuration, the log level, the API acceptor on 127.0.0.1, the
// storage, the Bluetooth model (which opens the radios) and the API server
// over it, and release them again at the end of every pass, the server
// first.

#include <memory>
#include <string>

#include <asio/ip/tcp.hpp>

#include "qorv/application_shell.h"

namespace qorv {

class Bluetooth;
class Config;
class Storage;

class ApiWrox4TcpServer;

class Application {
public:
  Application(int argc, char** argv);
  ~Application();
  Application(Application const&) = delete;
  Application& operator=(Application const&) = delete;

  // "1.1.1"; also the "version" of the API handshake.
  static std::string const& GetVersion();
  // "<build number>.<revision>.<YYMMDD>.<HHMM>".
  static std::string const& GetBuild();

  void Run() { shell_.Run(); }
  int GetExitCode() const { return shell_.GetExitCode(); }

private:
  void Init();
  void Cancel();
  void Finalize();

  ApplicationShell shell_;
  std::shared_ptr<Config> config_;
  // Held here until the API server takes it over.
  std::shared_ptr<asio::ip::tcp::acceptor> acceptor_;
  std::shared_ptr<Storage> storage_;
  std::shared_ptr<Bluetooth> bluetooth_;
  std::unique_ptr<ApiWrox4TcpServer> apiServer_;
};

}  // namespace qorv
