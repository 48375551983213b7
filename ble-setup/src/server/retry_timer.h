#pragma once
// One timer for the server's retries: a new wait replaces the one in
// progress, whose step then never runs.

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <functional>

namespace qorv {

class RetryTimer {
public:
  explicit RetryTimer(asio::io_context& io) : timer_(io) {}
  void Wait(std::chrono::milliseconds delay, std::function<void()> step) {
    timer_.expires_after(delay);
    timer_.async_wait([step = std::move(step)](std::error_code const& ec) {
      if (!ec) step();
    });
  }
  void Cancel() { timer_.cancel(); }

private:
  asio::steady_timer timer_;
};

}  // namespace qorv
