/*
 * Runs a shell line or an argv vector as a child process in /tmp, collects its stdout and stderr
 * up to optional limits, and reports the result through the exit handler on the asio loop. The
 * constructor posts Launch; the library's reader threads append into a shared ThreadCtx, and once
 * both streams close Wait is posted to the loop. Wait completes at once if the exit status is
 * ready, and otherwise a detached thread blocks for it and posts Complete. The handler is moved
 * out and nulled before each call, so it runs at most once: from Complete, from a Launch after
 * Kill, or from the destructor with exit code 1.
 */
#include "process/process.h"

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <mutex>
#include <thread>

#include "qorv/tie.h"
#include "tiny-process/process.hpp"

namespace qorv {

namespace {

// Passed to the library as its read buffer size.
constexpr std::size_t kReadBufferSize = 1024;
// Reported when no real exit status is known: killed before start, or destroyed before completion.
constexpr int kUnknownExitCode = 1;

// Appends what fits under the limit; the rest of the stream is dropped.
void Collect(std::string& collected, char const* bytes, std::size_t n, std::optional<unsigned int> const& limit) {
  // With limit 10 and 8 bytes held, a 5-byte read appends only 2; after that, every read is
  // dropped at once.
  if (limit) {
    if (collected.size() >= *limit) return;
    n = std::min<std::size_t>(n, *limit - collected.size());
  }
  collected.append(bytes, n);
}

}  // namespace

// State shared by the reader threads, the waiting thread and the loop. The mutex is recursive
// because a failed start can call the close callbacks inside the library constructor, while Launch
// already holds the lock.
struct Process::ThreadCtx {
  std::optional<int> exitCode;
  std::string out;
  std::string err;
  bool outClosed = false;
  bool errClosed = false;
  std::recursive_mutex mutex;
};

Process::Process(std::shared_ptr<asio::io_context> io, Command command, ExitHandler handler,
                 std::optional<unsigned int> outLimit, std::optional<unsigned int> errLimit)
    : io_(std::move(io)),
      handler_(std::move(handler)),
      outLimit_(outLimit),
      errLimit_(errLimit),
      token_(std::make_shared<bool>(true)) {
  // The start runs on the loop, not in the constructor, so a Kill before the loop turns can still
  // prevent it.
  asio::post(*io_, TieHandler([this, command = std::move(command)] { Launch(command); }, token_));
}

// Kill first, then answer a handler still waiting with code 1 and empty output, then drop the
// token and the child.
Process::~Process() {
  Kill();
  if (handler_) {
    ExitHandler handler = std::move(handler_);
    handler_ = nullptr;
    handler(kUnknownExitCode, "", "");
  }
  Detach();
}

void Process::Kill() {
  if (!token_) return;
  killed_ = true;
  // killed_ also stops a Launch that has not run yet from starting anything.
  if (running_) running_->kill(false);
}

void Process::Detach() {
  if (token_) {
    token_.reset();
    // When this object holds the last reference, releasing it would block on the reader threads,
    // so that happens on a separate detached thread; when a waiting thread still holds a copy,
    // that copy keeps the child alive.
    if (running_.use_count() == 1) {
      // Its destructor waits for the reader threads: not on the loop.
      std::thread([command = std::move(running_)]() mutable { command.reset(); }).detach();
    }
    running_.reset();
  }
  handler_ = nullptr;
}

void Process::Launch(Command const& command) {
  auto ctx = std::make_shared<ThreadCtx>();
  if (killed_) {
    // Killed before it started: nothing runs. Answered now rather than at
    // destruction, so that an owner waiting for the end (a process manager
    // holding a slot) is not kept waiting.
    asio::post(*io_, TieHandler(
                         [this] {
                           token_.reset();
                           if (!handler_) return;
                           ExitHandler handler = std::move(handler_);
                           handler_ = nullptr;
                           handler(kUnknownExitCode, "", "");
                         },
                         token_));
    return;
  }
  // Weak pointers, so the library's threads never keep the loop or the token alive; if either is
  // gone, nothing is posted.
  std::weak_ptr<asio::io_context> const loop = io_;
  std::weak_ptr<bool> const token = token_;
  TinyProcessLib::Config config;
  config.buffer_size = kReadBufferSize;
  // The close callbacks run on the library's threads (or at once, inside the
  // constructor, when the start fails): they touch only the context, and come
  // back to this object through the loop.
  auto closed = [this, ctx, loop, token](bool out) {
    std::lock_guard<std::recursive_mutex> lock(ctx->mutex);
    (out ? ctx->outClosed : ctx->errClosed) = true;
    if (!(ctx->outClosed && ctx->errClosed)) return;
    if (auto io = loop.lock()) asio::post(*io, TieHandler([this, ctx] { Wait(ctx); }, token));
  };
  config.on_stdout_close = [closed] { closed(true); };
  config.on_stderr_close = [closed] { closed(false); };
  auto readOut = [ctx, limit = outLimit_](char const* bytes, std::size_t n) { Collect(ctx->out, bytes, n, limit); };
  auto readErr = [ctx, limit = errLimit_](char const* bytes, std::size_t n) { Collect(ctx->err, bytes, n, limit); };

  std::lock_guard<std::recursive_mutex> lock(ctx->mutex);
  if (auto const* line = std::get_if<std::string>(&command)) {
    running_ = std::make_shared<TinyProcessLib::Process>(*line, "/tmp", readOut, readErr, false, config);
  } else {
    running_ = std::make_shared<TinyProcessLib::Process>(std::get<std::vector<std::string>>(command), "/tmp",
                                                         readOut, readErr, false, config);
  }
}

// A running_ already reset by Complete or Detach makes a late Wait do nothing.
void Process::Wait(std::shared_ptr<ThreadCtx> const& ctx) {
  if (!token_ || !running_) return;
  int status = 0;
  if (running_->try_get_exit_status(status)) {
    ctx->exitCode = status;
    Complete(ctx);
    return;
  }
  std::weak_ptr<asio::io_context> const loop = io_;
  std::weak_ptr<bool> const token = token_;
  // The thread holds its own reference to the child, so a Detach on the loop cannot destroy it
  // while get_exit_status blocks.
  std::thread([this, ctx, command = running_, loop, token] {
    int const code = command->get_exit_status();
    {
      std::lock_guard<std::recursive_mutex> lock(ctx->mutex);
      ctx->exitCode = code;
    }
    if (auto io = loop.lock()) asio::post(*io, TieHandler([this, ctx] { Complete(ctx); }, token));
  }).detach();
}

void Process::Complete(std::shared_ptr<ThreadCtx> const& ctx) {
  if (!token_ || !running_) return;
  // Token and child are dropped first, so any later posted step and the destructor find nothing
  // left to do.
  token_.reset();
  running_.reset();
  {
    std::lock_guard<std::recursive_mutex> lock(ctx->mutex);
    exitCode_ = ctx->exitCode;
    // The output is moved into members, and the handler receives references to out_ and err_.
    out_.swap(ctx->out);
    err_.swap(ctx->err);
  }
  if (handler_) {
    ExitHandler handler = std::move(handler_);
    handler_ = nullptr;
    handler(exitCode_.value_or(kUnknownExitCode), out_, err_);
  }
}

}  // namespace qorv
