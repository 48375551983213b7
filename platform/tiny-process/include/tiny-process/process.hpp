#pragma once
// Child processes with their output read on threads of their own: a small
// stand-in for the process library the setup daemon uses on the device, with
// the part of its interface the daemon calls.
//
// The child runs in `path` (when not empty) with /dev/null as standard input,
// no descriptor above 2 and a process group of its own. A command line runs
// through /bin/sh -c; an argument vector runs as it stands, without a shell.

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace TinyProcessLib {

struct Config {
  // Bytes read at a time from each stream.
  std::size_t buffer_size = 131072;
  // Called once, on the reader's thread, after the last read of the stream
  // (also when the process could not be started).
  std::function<void()> on_stdout_close;
  std::function<void()> on_stderr_close;
};

class Process {
public:
  using id_type = pid_t;
  using string_type = std::string;
  using Reader = std::function<void(char const* bytes, std::size_t n)>;

  // The exit status of a process that could not be started (fork or pipe
  // failed, or the program could not be run).
  static constexpr int kStartFailed = -1;

  // Standard input is never opened: open_stdin must be false.
  Process(string_type const& command, string_type const& path = string_type(), Reader read_stdout = nullptr,
          Reader read_stderr = nullptr, bool open_stdin = false, Config const& config = {});
  Process(std::vector<string_type> const& arguments, string_type const& path = string_type(),
          Reader read_stdout = nullptr, Reader read_stderr = nullptr, bool open_stdin = false,
          Config const& config = {});
  // Joins the reader threads (waits for both streams to close); does not
  // wait for the process.
  ~Process() noexcept;
  Process(Process const&) = delete;
  Process& operator=(Process const&) = delete;

  // 0 when the process could not be started.
  id_type get_id() const noexcept { return pid_; }
  // Blocks until the process ends: its exit code, 128 + the signal that ended
  // it, or kStartFailed.
  int get_exit_status() noexcept;
  // The same without blocking; false while the process runs.
  bool try_get_exit_status(int& exit_status) noexcept;
  // SIGINT (force: SIGKILL) to the process group. A non-interactive sh lets
  // its background jobs ignore SIGINT, so they outlive a polite kill.
  void kill(bool force = false) noexcept;

private:
  void Start(std::vector<string_type> const& argv, string_type const& path, Reader read_stdout, Reader read_stderr,
             bool open_stdin, Config const& config);
  int Record(int status);

  id_type pid_ = 0;
  std::mutex mutex_;
  bool ended_ = false;
  int exit_status_ = kStartFailed;
  std::thread stdout_thread_;
  std::thread stderr_thread_;
};

}  // namespace TinyProcessLib
