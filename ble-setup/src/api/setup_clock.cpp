#include "api/setup_clock.h"

#include <atomic>
#include <memory>

namespace qorv {
namespace {

std::atomic<SetupClock::rep> offset{0};

}  // namespace

SetupClock::time_point SetupClock::now() noexcept {
  return time_point(std::chrono::steady_clock::now().time_since_epoch() + duration(offset.load()));
}

void SetupClock::Advance(asio::io_context& io, duration step) {
  offset += step.count();
  // The reactor sleeps until the earliest expiry it computed from the old
  // time: a timer that is the earliest of all makes it look at every queued
  // timer again.
  auto kick = std::make_shared<SetupTimer>(io, time_point{});
  kick->async_wait([kick](std::error_code const&) {});
}

}  // namespace qorv
