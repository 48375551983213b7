#include "qorv/application_shell.h"

#include <syslog.h>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/signal_set.hpp>
#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <exception>

#include "qorv/log.h"
#include "qorv/strings.h"
#include "qorv/tie.h"

namespace qorv {

namespace {

// Handlers still queued when a drain hits its limit may keep posting more; the
// look for late signals runs only this many of them.
constexpr int kLateSignalPollBudget = 64;

std::string DigitsOrZero(std::string const& text, std::size_t pos, std::size_t count) {
  if (text.size() < pos + count) return std::string(count, '0');
  std::string digits = text.substr(pos, count);
  for (char& ch : digits) {
    if (ch == ' ') ch = '0';
  }
  return digits;
}

std::string MonthNumber(std::string const& date) {
  static char const* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::string const name = date.substr(0, 3);
  for (int i = 0; i < 12; ++i) {
    if (name == kMonths[i]) {
      char number[3];
      std::snprintf(number, sizeof(number), "%02d", i + 1);
      return number;
    }
  }
  return "00";
}

}  // namespace

std::string MakeBuildText(unsigned number, std::string const& revision, std::string const& date,
                          std::string const& time) {
  std::string const year = date.size() >= 2 ? date.substr(date.size() - 2) : "00";
  return std::to_string(number) + "." + revision + "." + year + MonthNumber(date) + DigitsOrZero(date, 4, 2) +
         "." + DigitsOrZero(time, 0, 2) + DigitsOrZero(time, 3, 2);
}

namespace {

// The signals the shell acts on. Between two passes no signal set exists and
// their action would be the default one (a second SIGHUP during a reload
// would end the process), and one caught by a set about to go would be lost:
// they are held from the end of a pass's drain until the next pass's set
// exists, which then receives what arrived meanwhile.
sigset_t StopAndReloadSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

struct ApplicationShell::Signals {
  explicit Signals(asio::io_context& io) : set(io, SIGINT, SIGTERM, SIGHUP) {}
  asio::signal_set set;
};

ApplicationShell::ApplicationShell(int argc, char** argv, std::string version, std::string build, Steps steps)
    : version_(std::move(version)),
      build_(std::move(build)),
      steps_(std::move(steps)),
      programName_(GetProgramName(argc, argv)) {
  ParseArgs(argc, argv);
}

ApplicationShell::~ApplicationShell() = default;

std::string ApplicationShell::GetProgramName(int argc, char** argv) {
  std::string name = Trim(std::string(argc > 0 && argv[0] != nullptr ? argv[0] : "app"));
  auto const slash = name.rfind('/');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

void ApplicationShell::ParseArgs(int argc, char** argv) {
  std::string const usage =
      "Usage: " + programName_ + " [--version] | [--help] | {[--syslog] <path/to/json/config/file>}";
  if (argc != 2 && argc != 3) {
    RequestStop(1, usage);
    return;
  }
  configPath_ = argv[argc - 1];
  if (argc == 2) {
    std::string const arg = argv[1];
    if (arg == "--version") {
      RequestStop(0, version_ + " (" + build_ + ")");
    } else if (arg == "--help" || arg == "-h") {
      RequestStop(0, usage);
    } else if (!arg.empty() && arg[0] == '-') {
      RequestStop(1, usage);
    }
    return;
  }
  if (std::string(argv[1]) != "--syslog" || (!configPath_.empty() && configPath_[0] == '-')) {
    RequestStop(1, usage);
    return;
  }
  syslog_ = true;
}

void ApplicationShell::Run() {
  Logger::Instance().SetSyslog(syslog_);
  if (syslog_) Logger::Instance().OpenSyslog(programName_, LOG_PID, true);
  // Also without syslog: a service manager expects a logged failure and a
  // plain exit status rather than std::terminate.
  try {
    RunLoop();
  } catch (std::exception const& error) {
    Log::Error() << "Crash: " << error.what() << std::endl;
    RequestStop(1, std::string());
  } catch (...) {
    Log::Error() << "Crash!" << std::endl;
    RequestStop(1, std::string());
  }
  // The run is over: what arrived after the last pass is dropped rather than
  // left to end the caller with its default action.
  if (signalsHeld_) {
    sigset_t const held = StopAndReloadSignals();
    timespec const now{0, 0};
    for (int i = 0; i < 3 && sigtimedwait(&held, nullptr, &now) > 0; ++i) {
    }
    ReleaseSignals();
  }
}

void ApplicationShell::HoldSignals() {
  if (signalsHeld_) return;
  sigset_t const held = StopAndReloadSignals();
  pthread_sigmask(SIG_BLOCK, &held, nullptr);
  signalsHeld_ = true;
}

void ApplicationShell::ReleaseSignals() {
  if (!signalsHeld_) return;
  sigset_t const held = StopAndReloadSignals();
  pthread_sigmask(SIG_UNBLOCK, &held, nullptr);
  signalsHeld_ = false;
}

int ApplicationShell::GetExitCode() const { return stopRequested_ ? exitCode_ : 0; }

void ApplicationShell::RequestStop(int code, std::string message) {
  if (stopRequested_) return;
  exitCode_ = code;
  stopMessage_ = std::move(message);
  stopRequested_ = true;
  if (io_) io_->stop();
}

void ApplicationShell::RequestReload() {
  reloadRequested_ = true;
  if (io_) io_->stop();
}

void ApplicationShell::RunLoop() {
  std::string const identity = version_ + "-" + build_;
  do {
    if (stopRequested_) break;
    Log::Info() << "Start [" << identity << "]" << std::endl;
    reloadRequested_ = false;
    stopMessage_.clear();
    MakeIoContext();
    asio::post(*io_, [this] { Init(); });
    io_->run();

    asio::post(*io_, [this] { Cancel(); });
    io_->restart();
    io_->run_until(std::chrono::steady_clock::now() + finalizeLimit_);
    HoldSignals();
    CollectLateSignals();
    Finalize();
    Log::Info() << "Finish [" << identity << "]" << std::endl;
  } while (reloadRequested_);
  if (!stopMessage_.empty()) {
    std::fprintf(stderr, "%s\n", stopMessage_.c_str());
    std::fflush(stderr);
  }
}

void ApplicationShell::MakeIoContext() { io_ = std::make_shared<asio::io_context>(); }

void ApplicationShell::Init() {
  signals_ = std::make_shared<Signals>(*io_);
  ArmSignalWait();
  ReleaseSignals();
  if (steps_.init) steps_.init();
}

void ApplicationShell::Cancel() {
  Log::Debug() << "Canceling" << std::endl;
  if (steps_.cancel) steps_.cancel();
  // Throws asio's system error "cancel" on failure.
  if (signals_) signals_->set.cancel();
}

void ApplicationShell::Finalize() {
  Log::Debug() << "Finalizing" << std::endl;
  if (steps_.finalize) steps_.finalize();
  signals_.reset();
  io_.reset();
}

void ApplicationShell::ArmSignalWait() {
  signals_->set.async_wait(TieMember(&ApplicationShell::OnSignal, this, signals_));
}

void ApplicationShell::OnSignal(std::error_code const& error, int signal) {
  if (!error) {
    Log::Debug() << "Got signal: " << signal << std::endl;
    ArmSignalWait();
    ActOnSignal(signal);
  } else if (error != asio::error::operation_aborted) {
    Log::Error() << "Signal handler got error [" << error.value() << "]: " << error.message() << std::endl;
  }
}

void ApplicationShell::ActOnSignal(int signal) {
  if (signal == SIGINT || signal == SIGTERM) {
    RequestStop(1, std::string());
  } else if (signal == SIGHUP) {
    RequestReload();
  }
}

// Once Cancel has cancelled the wait, a signal is only counted by the signal
// set, which dies with the pass: a SIGTERM during the drain of a reload would
// be lost and the next pass would start. Pick such a signal up here.
void ApplicationShell::CollectLateSignals() {
  // SIGINT, SIGTERM and SIGHUP each at most once: a SIGHUP first must not
  // hide a SIGTERM behind it.
  for (int round = 0; round < 3 && !stopRequested_ && signals_; ++round) {
    auto delivered = std::make_shared<bool>(false);
    signals_->set.async_wait([this, delivered](std::error_code const& error, int signal) {
      *delivered = true;
      if (error) return;
      Log::Debug() << "Got signal: " << signal << std::endl;
      ActOnSignal(signal);
    });
    io_->restart();
    for (int i = 0; i < kLateSignalPollBudget && !*delivered && io_->poll_one() != 0; ++i) {
    }
    if (!*delivered) {
      signals_->set.cancel();
      return;
    }
  }
}

}  // namespace qorv
