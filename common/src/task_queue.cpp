/*
 * Runs queued tasks one at a time on an asio io_context. Push appends a task and calls TryRun,
 * which posts a start only when nothing runs and none is posted. RunNext then hands the front task
 * a TaskCtx, and the task's Finish, or the context's destruction, lets the next one start. A
 * shared token, held weakly by posted handlers and contexts, makes them inert once the queue is
 * gone. Drain runs the remaining tasks directly with a null context.
 */
#include "qorv/task_queue.h"

#include <exception>

#include <asio/io_context.hpp>
#include <asio/post.hpp>

namespace qorv {

class TaskQueue::TaskCtxImpl : public TaskQueue::TaskCtx {
public:
  TaskCtxImpl(TaskQueue* queue, std::weak_ptr<char> token) : queue_(queue), token_(std::move(token)) {}

  ~TaskCtxImpl() override {
    try {
      // Dropping the last shared_ptr to a context finishes its task, so a task that never calls
      // Finish still frees the queue.
      Finish();
    } catch (...) {
      std::terminate();
    }
  }

  bool IsValid() const override { return !token_.expired(); }

  void Finish() override {
    // Resetting token_ makes a second Finish a no-op and IsValid false, and an expired token keeps
    // queue_ from being touched after the queue is destroyed.
    if (!IsValid()) return;
    token_.reset();
    queue_->TryRun();
  }

private:
  TaskQueue* queue_;
  std::weak_ptr<char> token_;
};

TaskQueue::TaskQueue(std::shared_ptr<asio::io_context> io, std::optional<unsigned> drainLimit)
    : token_(std::make_shared<char>()), io_(std::move(io)), drainLimit_(drainLimit) {}

TaskQueue::~TaskQueue() {
  if (drainLimit_) {
    try {
      Drain(*drainLimit_);
    } catch (...) {
      std::terminate();
    }
  }
}

void TaskQueue::Push(Task task) {
  tasks_.push_back(std::move(task));
  TryRun();
}

void TaskQueue::Push(std::function<void()> task) {
  Push(Task([task = std::move(task)](std::shared_ptr<TaskCtx> const&) { task(); }));
}

void TaskQueue::Clear() { tasks_.clear(); }

bool TaskQueue::IsBusy() const {
  std::shared_ptr<TaskCtx> current = current_.lock();
  return current && current->IsValid();
}

void TaskQueue::TryRun() {
  // startPosted_ folds a burst of pushes into one posted handler.
  if (startPosted_ || tasks_.empty() || IsBusy()) return;
  startPosted_ = true;
  std::weak_ptr<char> token = token_;
  asio::post(*io_, [this, token] {
    if (token.expired()) return;
    RunNext();
  });
}

void TaskQueue::RunNext() {
  startPosted_ = false;
  if (tasks_.empty() || IsBusy()) return;
  Task task = std::move(tasks_.front());
  tasks_.pop_front();
  auto ctx = std::make_shared<TaskCtxImpl>(this, token_);
  // Only a weak reference is kept, so the task owns its context's lifetime.
  current_ = ctx;
  // A Finish called inside the task posts through TryRun instead of running the next task
  // recursively.
  task(ctx);
}

void TaskQueue::Drain(unsigned limit) {
  // A limit of 0 sweeps until the queue is empty. Each sweep runs only the tasks present at its
  // start, so tasks they push wait for the next sweep: with limit 2, tasks pushed during the
  // second sweep stay queued.
  for (unsigned sweep = 0; !tasks_.empty() && (limit == 0 || sweep < limit); ++sweep) {
    for (std::size_t count = tasks_.size(); count > 0 && !tasks_.empty(); --count) {
      Task task = std::move(tasks_.front());
      tasks_.pop_front();
      task(nullptr);
    }
  }
}

}  // namespace qorv
