#include "qorv/application_shell.h"

#include <fcntl.h>
#include <sys/signalfd.h>
#include <syslog.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <pthread.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <system_error>

#include "qorv/log.h"
#include "qorv/strings.h"
#include "qorv/tie.h"

namespace qorv {

namespace {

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

// The signals the shell acts on. They are blocked on the calling thread for
// the whole run and read from a signalfd on each pass's loop: no handler runs
// on whichever thread the kernel picks (a helper thread, or a race detector's
// runtime that holds a handler back until the thread's next call), and
// between two passes, when no loop reads them, they wait as pending ones
// instead of meeting their default action or being lost. The threads a
// daemon starts inherit the blocked mask.
sigset_t StopAndReloadSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

// The thread of the running shell's loop.
pthread_t g_loopThread;

// A thread that was started before the run (a library's, at static
// initialisation) does not block the signals and may be picked for one sent
// to the process: it passes the signal on to the loop's thread, where it is
// pending for the descriptor.
void ForwardToLoop(int signal) {
  int const saved = errno;
  pthread_kill(g_loopThread, signal);
  errno = saved;
}

// The next pending signal of the descriptor, 0 when there is none.
int ReadSignal(int fd) {
  signalfd_siginfo info;
  for (;;) {
    ssize_t const n = ::read(fd, &info, sizeof info);
    if (n == static_cast<ssize_t>(sizeof info)) return static_cast<int>(info.ssi_signo);
    if (n < 0 && errno == EINTR) continue;
    return 0;
  }
}

}  // namespace

// One pass's view of the run's signal descriptor: a duplicate owned by the
// pass's loop, so that the loop's reactor forgets it with the pass.
struct ApplicationShell::Signals {
  Signals(asio::io_context& io, int fd) : descriptor(io) {
    int const own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) throw std::system_error(errno, std::generic_category(), "Failed to duplicate the signal descriptor");
    descriptor.assign(own);
  }
  asio::posix::stream_descriptor descriptor;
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
  sigset_t const signals = StopAndReloadSignals();
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &signals, &previous);
  g_loopThread = pthread_self();
  int const numbers[] = {SIGINT, SIGTERM, SIGHUP};
  struct sigaction previousActions[3];
  struct sigaction forward {};
  forward.sa_handler = ForwardToLoop;
  sigfillset(&forward.sa_mask);
  forward.sa_flags = SA_RESTART;
  for (int i = 0; i < 3; ++i) sigaction(numbers[i], &forward, &previousActions[i]);
  signalFd_ = ::signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC);
  // Also without syslog: a service manager expects a logged failure and a
  // plain exit status rather than std::terminate.
  try {
    if (signalFd_ < 0) {
      throw std::system_error(errno, std::generic_category(), "Failed to open the signal descriptor");
    }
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
  if (signalFd_ >= 0) {
    for (int i = 0; i < 3 && ReadSignal(signalFd_) != 0; ++i) {
    }
    ::close(signalFd_);
    signalFd_ = -1;
  }
  for (int i = 0; i < 3; ++i) sigaction(numbers[i], &previousActions[i], nullptr);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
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
  signals_ = std::make_shared<Signals>(*io_, signalFd_);
  ArmSignalWait();
  if (steps_.init) steps_.init();
}

void ApplicationShell::Cancel() {
  Log::Debug() << "Canceling" << std::endl;
  if (steps_.cancel) steps_.cancel();
  // Throws asio's system error "cancel" on failure.
  if (signals_) signals_->descriptor.cancel();
}

void ApplicationShell::Finalize() {
  Log::Debug() << "Finalizing" << std::endl;
  if (steps_.finalize) steps_.finalize();
  signals_.reset();
  io_.reset();
}

void ApplicationShell::ArmSignalWait() {
  signals_->descriptor.async_wait(asio::posix::stream_descriptor::wait_read,
                                  TieMember(&ApplicationShell::OnSignal, this, signals_));
}

void ApplicationShell::OnSignal(std::error_code const& error) {
  if (error) {
    if (error != asio::error::operation_aborted) {
      Log::Error() << "Signal handler got error [" << error.value() << "]: " << error.message() << std::endl;
    }
    return;
  }
  ArmSignalWait();
  // Each of the three is pending at most once.
  for (int i = 0; i < 3; ++i) {
    int const signal = ReadSignal(signalFd_);
    if (signal == 0) break;
    Log::Debug() << "Got signal: " << signal << std::endl;
    ActOnSignal(signal);
  }
}

void ApplicationShell::ActOnSignal(int signal) {
  if (signal == SIGINT || signal == SIGTERM) {
    RequestStop(1, std::string());
  } else if (signal == SIGHUP) {
    RequestReload();
  }
}

// Once Cancel has cancelled the wait, a signal waits in the descriptor for
// the next pass: a SIGTERM during the drain of a reload would let that pass
// start. Pick such a signal up here.
void ApplicationShell::CollectLateSignals() {
  // SIGINT, SIGTERM and SIGHUP each at most once: a SIGHUP first must not
  // hide a SIGTERM behind it.
  for (int i = 0; i < 3 && !stopRequested_; ++i) {
    int const signal = ReadSignal(signalFd_);
    if (signal == 0) return;
    Log::Debug() << "Got signal: " << signal << std::endl;
    ActOnSignal(signal);
  }
}

}  // namespace qorv
