#pragma once
// Runs a session's command lines as child processes: at most `limit` at a
// time (0: no limit), the rest queued in arrival order; each end is reported
// through the command's callback, after the next queued command has started.

#include <deque>
#include <list>
#include <memory>
#include <optional>
#include <string>

#include "process/process.h"
#include "qorv/link.h"

namespace qorv {

class ProcessManager {
public:
  using Callback = std::function<void(int exitCode, std::string const& out, std::string const& err)>;

  // With `killOnDestroy` false, running commands outlive the manager.
  ProcessManager(std::shared_ptr<asio::io_context> io, unsigned int limit, bool killOnDestroy,
                 std::optional<unsigned int> outLimit, std::optional<unsigned int> errLimit);
  ~ProcessManager();
  ProcessManager(ProcessManager const&) = delete;
  ProcessManager& operator=(ProcessManager const&) = delete;

  // Queues the command; releasing the link silences its callback (the command
  // still runs).
  Link Execute(Process::Command const& command, Callback const& callback);
  // Kills every running command, then cancels the queued ones.
  void KillAll();
  // Every queued command's callback gets (-1, "", ""), in order; commands
  // queued by those callbacks stay queued.
  void CancelPending();

  std::size_t RunningCount() const { return running_.size(); }
  std::size_t QueuedCount() const { return queue_.size(); }

private:
  struct Pending {
    Process::Command command;
    Callback callback;
  };

  void Manage();

  std::shared_ptr<asio::io_context> io_;
  unsigned int const limit_;
  bool const killOnDestroy_;
  std::optional<unsigned int> const outLimit_;
  std::optional<unsigned int> const errLimit_;
  std::list<std::shared_ptr<Process>> running_;
  std::deque<Pending> queue_;
  std::shared_ptr<int> alive_;
};

}  // namespace qorv
