#pragma once
// The clock of the setup session's long waits (the handshake deadline, the
// PIN's lifetime, the PIN back-off): the steady clock, which tests may move
// forward so that minutes pass at once.

#include <asio/basic_waitable_timer.hpp>
#include <asio/io_context.hpp>

#include <chrono>

namespace qorv {

struct SetupClock {
  using duration = std::chrono::steady_clock::duration;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<SetupClock>;
  static constexpr bool is_steady = true;

  static time_point now() noexcept;

  // Test hook: moves this process's clock forward by `step`; the timers of
  // `io` that are due by then run on its next turns.
  static void Advance(asio::io_context& io, duration step);
};

using SetupTimer = asio::basic_waitable_timer<SetupClock>;

}  // namespace qorv
