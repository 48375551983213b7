#pragma once
// blesetupd's application on the foundation's shell: every pass builds the
// signal set, the configuration, the log level and the BLE server, then
// reports the setup status "disconnected" through the system's wrapper
// script; the end of every pass stops the server and reports it again.

#include <memory>
#include <string>

#include "qorv/application_shell.h"

namespace qorv {

class BleServer;
class Config;

class Application {
public:
  Application(int argc, char** argv);
  ~Application();
  Application(Application const&) = delete;
  Application& operator=(Application const&) = delete;

  // "0.0.2".
  static std::string const& GetVersion();
  // "<build number>.<revision>.<YYMMDD>.<HHMM>".
  static std::string const& GetBuild();

  void Run() { shell_.Run(); }
  int GetExitCode() const { return shell_.GetExitCode(); }

private:
  void Init();
  void Cancel();
  void Finalize();
  // The exit code of the status command line.
  int ReportDisconnected();

  ApplicationShell shell_;
  std::shared_ptr<Config> config_;
  std::shared_ptr<BleServer> server_;
};

}  // namespace qorv
