#pragma once
// The generic spine of the Bluetooth daemons: command line, run/reload loop on
// one io_context on the calling thread, SIGINT/SIGTERM/SIGHUP, the crash guard
// and the "Start ["/"Finish [" lines around each pass. A daemon's Application
// owns one and hands it the steps that build and release its own objects.
//
// A pass: Start line, fresh io_context, Init (the signal wait, then the
// daemon's init step), running, Cancel (the daemon's cancel step, then the
// signal wait is cancelled), a drain bounded by the finalize limit, Finalize
// (the daemon's finalize step, then the signal wait and the io_context are
// released), Finish line. SIGHUP ends the pass and starts the next one;
// SIGINT and SIGTERM end the process with status 1. The three signals are
// blocked on the calling thread for the whole run (the threads a daemon
// starts inherit that) and read from a signal descriptor by each pass's
// loop: one that arrives between passes waits for the next pass instead of
// taking its default action or being lost.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

namespace asio {
class io_context;
}

namespace qorv {

// The build text "<number>.<revision>.<YYMMDD>.<HHMM>" from the build number,
// the source revision and the compiler's __DATE__ ("Jan 20 2026") and
// __TIME__ ("13:35:54") texts.
std::string MakeBuildText(unsigned number, std::string const& revision, std::string const& date,
                          std::string const& time);

class ApplicationShell {
public:
  struct Steps {
    // Builds the daemon's objects; runs on the loop after the signal set
    // exists. An exception ends the pass as a crash.
    std::function<void()> init;
    // Stops the daemon's work; runs on the loop before the signal wait is
    // cancelled and the loop is drained.
    std::function<void()> cancel;
    // Releases the daemon's objects after the drain.
    std::function<void()> finalize;
  };

  // Parses the command line; see Run for what follows.
  ApplicationShell(int argc, char** argv, std::string version, std::string build, Steps steps);
  ~ApplicationShell();
  ApplicationShell(ApplicationShell const&) = delete;
  ApplicationShell& operator=(ApplicationShell const&) = delete;

  // The file name of argv[0] without surrounding whitespace; "app" when
  // there is no argv[0].
  static std::string GetProgramName(int argc, char** argv);

  // Runs passes until a stop. An exception that leaves a pass is logged
  // ("Crash: " and its text, or "Crash!") and ends the run with status 1; the
  // crashed pass is neither cancelled nor finalized.
  void Run();
  // The code of the first stop request, 0 without one.
  int GetExitCode() const;

  // Only the first request counts; stops the loop.
  void RequestStop(int code, std::string message);
  // Ends the pass; a new one starts unless a stop was requested.
  void RequestReload();

  // The loop of the current pass (null between passes).
  std::shared_ptr<asio::io_context> const& GetIoContext() const { return io_; }
  std::string const& GetConfigPath() const { return configPath_; }
  std::string const& GetProgram() const { return programName_; }
  bool IsSyslog() const { return syslog_; }

  // Upper bound of the drain after Cancel; 10 seconds unless changed.
  void SetFinalizeLimit(std::chrono::steady_clock::duration limit) { finalizeLimit_ = limit; }

private:
  struct Signals;

  void ParseArgs(int argc, char** argv);
  void RunLoop();
  void MakeIoContext();
  void Init();
  void Cancel();
  void Finalize();
  void ArmSignalWait();
  void OnSignal(std::error_code const& error);
  void ActOnSignal(int signal);
  void CollectLateSignals();

  std::string const version_;
  std::string const build_;
  Steps const steps_;

  int exitCode_ = 0;
  bool stopRequested_ = false;
  std::string stopMessage_;
  std::string configPath_;
  std::shared_ptr<asio::io_context> io_;
  std::shared_ptr<Signals> signals_;
  std::chrono::steady_clock::duration finalizeLimit_ = std::chrono::seconds(10);
  bool reloadRequested_ = false;
  // The run's signalfd of the stop and reload signals.
  int signalFd_ = -1;
  bool syslog_ = false;
  // syslog keeps a pointer to it as the identifier.
  std::string programName_;
};

}  // namespace qorv
