#include "storage/async_job.h"

#include <pthread.h>

#include <asio.hpp>

#include <atomic>
#include <csignal>
#include <thread>
#include <utility>

namespace qorv {

namespace {

struct Outcome {
  std::optional<bool> result;
  bool finished = false;
  std::string error;
};

// What lives on the loop. Only handlers queued in the io_context own it, so
// it (and its timer) goes with the io_context and never with the worker.
struct LoopSide {
  LoopSide(asio::io_context& io, std::shared_ptr<std::atomic<bool>> done_flag,
           AsyncJobCompletion on_done)
      : done(std::move(done_flag)), timer(io), completion(std::move(on_done)) {}

  void Finish(Outcome const& outcome) {
    if (done->exchange(true)) return;
    timer.cancel();
    // Released before the call: the completion may throw out of the loop.
    AsyncJobCompletion call = std::move(completion);
    call(outcome.result, outcome.finished, outcome.error);
  }

  std::shared_ptr<std::atomic<bool>> done;
  asio::steady_timer timer;
  AsyncJobCompletion completion;
};

class JobLink : public Link::Impl {
 public:
  JobLink(std::shared_ptr<std::atomic<bool>> done, std::weak_ptr<LoopSide> loop)
      : done_(std::move(done)), loop_(std::move(loop)) {}

  void Unlink() override {
    done_->store(true);
    if (auto loop = loop_.lock()) {
      loop->timer.cancel();
      loop->completion = nullptr;
    }
  }
  bool IsLinked() const override { return !done_->load(); }

 private:
  std::shared_ptr<std::atomic<bool>> done_;
  std::weak_ptr<LoopSide> loop_;
};

Outcome RunJob(std::function<bool()>& job) {
  Outcome outcome;
  try {
    outcome.result = job();
    outcome.finished = true;
  } catch (std::exception const& e) {
    outcome.error = e.what();
  } catch (...) {
  }
  return outcome;
}

void Report(std::weak_ptr<asio::io_context> const& weak_io,
            std::shared_ptr<std::atomic<bool>> const& done, std::weak_ptr<LoopSide> loop,
            Outcome outcome) {
  auto io = weak_io.lock();
  if (!io || done->load()) return;
  asio::dispatch(*io, [loop = std::move(loop), outcome = std::move(outcome)] {
    if (auto side = loop.lock()) side->Finish(outcome);
  });
}

}  // namespace

namespace {

struct ScopedSignalMask {
  sigset_t mask;
  ~ScopedSignalMask() { pthread_sigmask(SIG_SETMASK, &mask, nullptr); }
};

}  // namespace

Link AsyncJob(std::weak_ptr<asio::io_context> weak_io, std::function<bool()> job,
              AsyncJobCompletion completion, std::chrono::steady_clock::duration timeout) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto io = weak_io.lock();
  if (!io) {
    done->store(true);
    return Link(std::make_shared<JobLink>(done, std::weak_ptr<LoopSide>()));
  }

  auto loop = std::make_shared<LoopSide>(*io, done, std::move(completion));
  loop->timer.expires_after(timeout);
  loop->timer.async_wait([loop](std::error_code const& ec) {
    if (ec || loop->done->load()) return;
    loop->Finish(Outcome{std::nullopt, false, "timeout"});
  });
  std::weak_ptr<LoopSide> weak_loop = loop;
  io.reset();

  // The job's thread takes no signals: the daemon's loop thread handles them,
  // and between two passes, while that thread holds them, a thread that
  // took one would meet its default action.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &previous);
  ScopedSignalMask restore{previous};
  std::thread([weak_io = std::move(weak_io), done, weak_loop, job = std::move(job)]() mutable {
    Outcome outcome;
    bool ran = false;
    if (!weak_io.expired() && !done->load()) {
      outcome = RunJob(job);
      ran = true;
    }
    if (ran) Report(weak_io, done, weak_loop, std::move(outcome));
    // Released last: an owner that waits for the job's captures to go then
    // knows that this thread holds nothing of the loop any more.
    job = nullptr;
  }).detach();

  return Link(std::make_shared<JobLink>(std::move(done), std::move(weak_loop)));
}

}  // namespace qorv
