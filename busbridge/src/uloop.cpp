/*
 * Runs the bus thread's uloop together with a task queue that other threads fill. post appends
 * under the mutex and writes one byte into a socketpair only when the queue was empty and the loop
 * is running and not exiting. The other end is watched by uloop, so on_wake drains the whole queue
 * and reads that byte. run sets up the socketpair and uloop, runs tasks posted before it started,
 * and loops until exit or a stored exception. It then tears down and drops leftover tasks, and an
 * exception caught in on_wake is rethrown from run.
 */
#include "uloop.h"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "busbridge/misc.h"

namespace qorv {
namespace busbridge {

uloop& uloop::get_instance() {
  static uloop inst;
  return inst;
}

void uloop::post(const std::function<void()>& task) { post(std::function<void()>(task)); }

void uloop::post(std::function<void()>&& task) {
  if (!task) return;
  std::lock_guard<std::recursive_mutex> lock(mutex);
  notify();
  tasks.push_back(std::move(task));
}

void uloop::notify() {
  // Writes only on the empty-to-non-empty step, because post calls this before pushing: a burst of
  // posts costs one byte until process swaps the queue out. Before run or after exit nothing is
  // written, and tasks posted before run wait for process(false).
  if (!tasks.empty() || !running || exited) return;
  const char byte = 1;
  for (;;) {
    if (write(fds[0], &byte, 1) == 1) break;
    if (errno == EINTR) continue;
    const int err = errno;
    throw std::runtime_error(prefix + "Can't notify uloop: Can't write into socketpair [" + std::to_string(err) +
                             "]: " + std::strerror(err));
  }
  wakes_.fetch_add(1);
}

void uloop::exit() {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  if (!running) return;
  notify();
  // notify runs first because it writes nothing once exited is set; the woken process sees exited
  // and cancels uloop instead of running tasks.
  exited = true;
}

void uloop::exception_handler() {
  error = std::current_exception();
  // uloop_cancelled makes uloop_run return, and run then rethrows error.
  uloop_cancelled = true;
}

void uloop::process(bool read_byte) {
  std::deque<std::function<void()>> local;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (exited) {
      uloop_cancelled = true;
      return;
    }
    // The whole queue is taken under the lock and run outside it, so tasks may post again; those
    // posts find an empty queue and write a fresh wake byte.
    local.swap(tasks);
    if (read_byte) {
      char byte;
      for (;;) {
        // One byte is read per wake, the one notify wrote when this batch began.
        if (read(fds[1], &byte, 1) == 1) break;
        if (errno == EINTR) continue;
        const int err = errno;
        throw std::runtime_error(prefix + "Can't clean uloop notify buffer: Can't read from socketpair [" +
                                 std::to_string(err) + "]: " + std::strerror(err));
      }
    }
  }
  while (!local.empty()) {
    std::function<void()> task = std::move(local.front());
    local.pop_front();
    task();
  }
}

void uloop::on_wake(uloop_fd*, unsigned) {
  try {
    get_instance().process(true);
  } catch (...) {
    get_instance().exception_handler();
  }
}

void uloop::run() {
  error = nullptr;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (running || exited) throw std::runtime_error(prefix + "Can't run second uloop");
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
      const int err = errno;
      throw std::runtime_error(prefix + "Can't create socketpair for post [" + std::to_string(err) + "]" +
                               std::strerror(err));
    }
    running = true;
  }
  auto close_fds = [this] {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    running = false;
    close(fds[0]);
    close(fds[1]);
    fds[0] = fds[1] = -1;
  };
  // uloop_init installs handlers of its own; the program's stay in force.
  misc::unix_signal_actions actions;
  actions.set(SIGINT, SIGTERM, SIGCHLD, SIGPIPE);
  if (uloop_init() != 0) {
    close_fds();
    throw std::runtime_error(prefix + "Can't init uloop");
  }
  // Puts back any of the four signal actions that uloop_init replaced.
  actions.restore();
  wake_fd = uloop_fd{};
  wake_fd.fd = fds[1];
  wake_fd.cb = on_wake;
  if (uloop_fd_add(&wake_fd, ULOOP_READ) != 0) {
    const int err = errno;
    uloop_done();
    close_fds();
    throw std::runtime_error(prefix + "Can't add fd to uloop [" + std::to_string(err) + "]:" + std::strerror(err));
  }
  // Runs tasks posted before the loop started; they wrote no byte, so none is read.
  process(false);
  uloop_run();
  uloop_fd_delete(&wake_fd);
  uloop_done();
  bool was_exited;
  std::deque<std::function<void()>> rest;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    was_exited = exited;
    running = false;
    exited = false;
    close(fds[0]);
    close(fds[1]);
    fds[0] = fds[1] = -1;
    rest.swap(tasks);
  }
  // Leftover tasks are discarded unrun once the loop has ended.
  rest.clear();
  if (error) std::rethrow_exception(error);
  // uloop_run returning without exit() or a stored exception is reported as an error.
  if (!was_exited) throw std::runtime_error(prefix + "Unexptected uloop exit");
}

}  // namespace busbridge
}  // namespace qorv
