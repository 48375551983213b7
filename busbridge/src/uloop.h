// The bus thread: runs uloop and the tasks other threads queue for it. One
// wake byte goes through a socketpair when the queue turns non-empty.
#pragma once

#include <atomic>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <string>

#include "libubox/uloop.h"

namespace qorv {
namespace busbridge {

class uloop {
 public:
  static uloop& get_instance();

  // The body of the bus thread; returns after exit(), throws on failure.
  void run();
  void post(std::function<void()>&& task);
  void post(const std::function<void()>& task);
  // Ends run() after the running task; callable from any thread.
  void exit();
  // Inside a catch block: keeps the exception for run() to rethrow and
  // ends the loop.
  void exception_handler();

  // Wake bytes written so far (for tests and benchmarks).
  unsigned long long wake_bytes() const { return wakes_.load(); }

  uloop(const uloop&) = delete;
  uloop& operator=(const uloop&) = delete;

 private:
  uloop() = default;
  ~uloop() = default;

  void notify();
  void process(bool read_byte);
  static void on_wake(uloop_fd* fd, unsigned events);

  std::exception_ptr error;
  std::string prefix = "uloop: ";
  int fds[2] = {-1, -1};
  bool running = false;
  bool exited = false;
  std::recursive_mutex mutex;
  std::deque<std::function<void()>> tasks;
  uloop_fd wake_fd{};
  std::atomic<unsigned long long> wakes_{0};
};

}  // namespace busbridge
}  // namespace qorv
