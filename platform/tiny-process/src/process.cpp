#include "tiny-process/process.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <stdexcept>

namespace TinyProcessLib {

namespace {

// Reads until end of file, then closes the descriptor and says so.
void ReadStream(int fd, Process::Reader const& reader, std::size_t bufferSize, std::function<void()> const& onClose) {
  std::vector<char> buffer(bufferSize == 0 ? 1 : bufferSize);
  for (;;) {
    ssize_t const n = read(fd, buffer.data(), buffer.size());
    if (n > 0) {
      if (reader) reader(buffer.data(), static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  close(fd);
  if (onClose) onClose();
}

void CloseDescriptorsFrom(int first) {
#ifdef SYS_close_range
  if (syscall(SYS_close_range, first, ~0U, 0) == 0) return;
#endif
  long const max = sysconf(_SC_OPEN_MAX);
  for (long fd = first; fd < (max > 0 ? max : 1024); ++fd) close(static_cast<int>(fd));
}

}  // namespace

Process::Process(string_type const& command, string_type const& path, Reader read_stdout, Reader read_stderr,
                 bool open_stdin, Config const& config) {
  Start({"/bin/sh", "-c", command}, path, std::move(read_stdout), std::move(read_stderr), open_stdin, config);
}

Process::Process(std::vector<string_type> const& arguments, string_type const& path, Reader read_stdout,
                 Reader read_stderr, bool open_stdin, Config const& config) {
  Start(arguments, path, std::move(read_stdout), std::move(read_stderr), open_stdin, config);
}

void Process::Start(std::vector<string_type> const& argv, string_type const& path, Reader read_stdout,
                    Reader read_stderr, bool open_stdin, Config const& config) {
  if (open_stdin) throw std::logic_error("TinyProcessLib::Process: standard input is not supported");
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  int const devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
  bool ok = devNull >= 0 && !argv.empty() && pipe2(out, O_CLOEXEC) == 0 && pipe2(err, O_CLOEXEC) == 0;
  // Everything the child needs is made before fork: after it, only
  // async-signal-safe calls.
  std::vector<char*> args;
  for (auto const& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // The child starts with every signal blocked, so that a kill arriving
  // before it has reset its signal handling waits for the reset instead of
  // meeting a disposition inherited from the parent (a handler, or the
  // "ignore" a shell gives its background jobs) and being lost.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  if (ok) {
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    pid = fork();
    if (pid != 0) pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }
  if (pid == 0) {
    setpgid(0, 0);
    // A fresh start: whatever the parent ignored or blocked (a daemon's
    // signal handling, a shell's background job) is not passed on.
    for (int signal = 1; signal < NSIG; ++signal) {
      if (signal != SIGKILL && signal != SIGSTOP) ::signal(signal, SIG_DFL);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    dup2(devNull, STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    CloseDescriptorsFrom(3);
    if (!path.empty() && chdir(path.c_str()) != 0) _exit(127);
    execvp(args[0], args.data());
    _exit(127);
  }
  if (devNull >= 0) close(devNull);
  for (int fd : {out[1], err[1]}) {
    if (fd >= 0) close(fd);
  }
  if (pid < 0) {
    // Nothing runs: both streams are over at once and the status says so.
    for (int fd : {out[0], err[0]}) {
      if (fd >= 0) close(fd);
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ended_ = true;
      exit_status_ = kStartFailed;
    }
    if (config.on_stdout_close) config.on_stdout_close();
    if (config.on_stderr_close) config.on_stderr_close();
    return;
  }
  pid_ = pid;
  // Set from here as well, so that a kill right after the start reaches the
  // group whichever side runs first.
  setpgid(pid, pid);
  std::size_t const size = config.buffer_size;
  stdout_thread_ = std::thread(ReadStream, out[0], std::move(read_stdout), size, config.on_stdout_close);
  stderr_thread_ = std::thread(ReadStream, err[0], std::move(read_stderr), size, config.on_stderr_close);
}

Process::~Process() noexcept {
  if (stdout_thread_.joinable()) stdout_thread_.join();
  if (stderr_thread_.joinable()) stderr_thread_.join();
  // Reap it if it is over, so that no zombie stays behind.
  int ignored;
  try_get_exit_status(ignored);
}

int Process::Record(int status) {
  ended_ = true;
  if (WIFEXITED(status)) {
    exit_status_ = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    exit_status_ = 128 + WTERMSIG(status);
  } else {
    exit_status_ = status;
  }
  return exit_status_;
}

int Process::get_exit_status() noexcept {
  // Not under the lock while blocked: kill and try_get_exit_status stay usable.
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (ended_) return exit_status_;
  }
  int status = 0;
  pid_t result;
  do {
    result = waitpid(pid_, &status, 0);
  } while (result < 0 && errno == EINTR);
  std::lock_guard<std::mutex> lock(mutex_);
  if (ended_) return exit_status_;
  if (result != pid_) {
    ended_ = true;
    exit_status_ = kStartFailed;
    return exit_status_;
  }
  return Record(status);
}

bool Process::try_get_exit_status(int& exit_status) noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!ended_) {
    int status = 0;
    pid_t const result = waitpid(pid_, &status, WNOHANG);
    if (result == 0) return false;
    if (result == pid_) {
      Record(status);
    } else {
      // Reaped by a concurrent get_exit_status: it records the status.
      return false;
    }
  }
  exit_status = exit_status_;
  return true;
}

void Process::kill(bool force) noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  // Once reaped, the id may belong to someone else.
  if (ended_ || pid_ <= 0) return;
  ::kill(-pid_, force ? SIGKILL : SIGINT);
}

}  // namespace TinyProcessLib
