// The handles and loop interfaces that cross the boundary between the bus
// library and its user: links of registrations and requests, and the
// caller's event loop and timers through which every callback arrives.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "wrox4/link.h"

namespace qorv {
namespace busbridge {
namespace utils {

struct link_traits {
  static const char* release_failure() { return "busbridge failed to release link"; }
};

// Token of one registration or request. Destroying or overwriting it leaves
// the registration in place; release() cancels it.
using link = links::basic_link<link_traits>;
// A link that releases its registration when destroyed or reassigned.
using scoped_link = links::basic_scoped_link<link_traits>;

// A one-shot timer of the caller's loop: the handler runs on the loop's
// thread at most once per start; a new start or cancel abandons the earlier
// wait, and so does destroying the timer.
class timer {
 public:
  virtual ~timer() = default;
  virtual void set_handler(const std::function<void()>& fn) = 0;
  virtual void start(const std::chrono::seconds& duration) = 0;
  virtual void cancel() = 0;
};

// The caller's event loop. post() may be called from any thread and never
// runs fn inside the call; create_timer() is called on the loop's thread.
class event_loop {
 public:
  virtual ~event_loop() = default;
  virtual void post(const std::function<void()>& fn) = 0;
  virtual std::shared_ptr<timer> create_timer() = 0;
};

}  // namespace utils
}  // namespace busbridge
}  // namespace qorv
