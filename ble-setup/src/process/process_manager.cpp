/*
 * Runs commands through Process objects. Execute queues each command with its wrapped callback,
 * and Manage moves entries from the front of the queue into running_ while the limit allows. A
 * finishing Process's handler erases its own entry and calls Manage before the caller's callback
 * runs. The handlers see alive_ only through weak copies.
 */
#include "process/process_manager.h"

namespace qorv {

ProcessManager::ProcessManager(std::shared_ptr<asio::io_context> io, unsigned int limit, bool killOnDestroy,
                               std::optional<unsigned int> outLimit, std::optional<unsigned int> errLimit)
    : io_(std::move(io)),
      limit_(limit),
      killOnDestroy_(killOnDestroy),
      outLimit_(outLimit),
      errLimit_(errLimit),
      alive_(std::make_shared<int>(0)) {}

ProcessManager::~ProcessManager() {
  if (!killOnDestroy_) {
    for (auto const& process : running_) {
      if (process) process->Detach();
    }
  }
  CancelPending();
  // This is reset before running_ is cleared. The Processes destroyed there still call their
  // handlers, which then find alive expired, so they neither erase from the list being cleared nor
  // start queued work.
  alive_.reset();
  queue_.clear();
  // Destroying a Process that still runs kills it (its callback then gets
  // (1, "", "")).
  running_.clear();
}

Link ProcessManager::Execute(Process::Command const& command, Callback const& callback) {
  auto [wrapped, token, link] = linkhandlerdetail::WrapHandler(callback, false);
  queue_.push_back(Pending{command, std::move(wrapped)});
  Manage();
  return link;
}

void ProcessManager::Manage() {
  while (!queue_.empty() && (limit_ == 0 || running_.size() < limit_)) {
    // The entry exists before its Process so that the handler can capture its iterator. A
    // std::list iterator stays valid until its own element is erased.
    auto entry = running_.insert(running_.end(), nullptr);
    Pending pending = std::move(queue_.front());
    queue_.pop_front();
    std::weak_ptr<int> const alive = alive_;
    Callback callback = std::move(pending.callback);
    *entry = std::make_shared<Process>(
        io_, std::move(pending.command),
        [this, alive, entry, callback](int code, std::string const& out, std::string const& err) {
          // This holds the Process until the handler returns, because erasing the entry drops the
          // list's reference to the object that is running this handler.
          std::shared_ptr<Process> finished;
          if (!alive.expired()) {
            // The next command starts before this one's callback runs.
            finished = *entry;
            running_.erase(entry);
            Manage();
          }
          callback(code, out, err);
        },
        outLimit_, errLimit_);
  }
}

void ProcessManager::CancelPending() {
  std::deque<Pending> cancelled;
  cancelled.swap(queue_);
  for (auto& pending : cancelled) pending.callback(-1, "", "");
}

void ProcessManager::KillAll() {
  std::list<std::shared_ptr<Process>> const running = running_;
  for (auto const& process : running) {
    if (process) process->Kill();
  }
  CancelPending();
}

}  // namespace qorv
