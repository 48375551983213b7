#pragma once
// Runs tasks one at a time, in push order, on an io_context. A task may stay
// running across asynchronous steps: it gets a context, and the next task
// starts only once that context is finished or released. Tasks never run
// inside Push; each start is posted to the io_context.

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

namespace asio {
class io_context;
}

namespace qorv {

class TaskQueue {
public:
  class TaskCtx {
  public:
    virtual ~TaskCtx() = default;
    // True while not finished and the queue still exists.
    virtual bool IsValid() const = 0;
    // Lets the next task start; later calls do nothing. Releasing the last
    // pointer to the context finishes it too.
    virtual void Finish() = 0;
  };

  using Task = std::function<void(std::shared_ptr<TaskCtx> const&)>;

  // With a drain limit the destructor runs the queued tasks (with an empty
  // context) in up to that many sweeps, 0 meaning until none are left;
  // without one it drops them uncalled.
  explicit TaskQueue(std::shared_ptr<asio::io_context> io,
                     std::optional<unsigned> drainLimit = std::nullopt);
  ~TaskQueue();

  TaskQueue(TaskQueue const&) = delete;
  TaskQueue& operator=(TaskQueue const&) = delete;

  void Push(Task task);
  // A task that is done when it returns.
  void Push(std::function<void()> task);
  // Drops the queued tasks; a running one is not affected.
  void Clear();

private:
  class TaskCtxImpl;

  bool IsBusy() const;
  void TryRun();
  void RunNext();
  void Drain(unsigned limit);

  std::shared_ptr<char> token_;
  std::shared_ptr<asio::io_context> io_;
  std::optional<unsigned> drainLimit_;
  std::deque<Task> tasks_;
  std::weak_ptr<TaskCtx> current_;
  bool startPosted_ = false;
};

}  // namespace qorv
