// The event loop and timer of libwrox4 over an asio io_context. Header code:
// each program compiles it in, so the library itself does not depend on
// asio.
#pragma once

#include <asio.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <system_error>

#include "wrox4/utils.h"

namespace qorv {
namespace wrox4_utils {
namespace asio {

class timer : public wrox4_utils::timer {
 public:
  explicit timer(::asio::io_context& io) : steady_timer_(std::make_shared<::asio::steady_timer>(io)) {}
  // A released timer must not keep the io_context busy until its expiry.
  ~timer() override { steady_timer_->cancel(); }

  void set_handler(const std::function<void()>& handler) override { handler_ = handler; }

  // A new token per start: a wait begun earlier finds its token gone and
  // calls nothing, even when its expiry was already queued.
  void start(const std::chrono::seconds& after) override {
    wait_token_ = std::make_shared<char>(0);
    std::weak_ptr<char> token = wait_token_;
    steady_timer_->expires_after(after);
    steady_timer_->async_wait([this, token, keep = steady_timer_](const std::error_code& wait_ec) {
      if (wait_ec || token.expired() || !handler_) return;
      // The handler may destroy this timer; it runs from a copy.
      const auto handler = handler_;
      handler();
    });
  }

  void cancel() override {
    wait_token_.reset();
    steady_timer_->cancel();
  }

 private:
  std::shared_ptr<::asio::steady_timer> steady_timer_;
  std::function<void()> handler_;
  std::shared_ptr<char> wait_token_;
};

class event_loop : public wrox4_utils::event_loop {
 public:
  // The io_context must outlive the loop and every timer it made.
  explicit event_loop(::asio::io_context& io) : io_(&io) {}

  std::shared_ptr<wrox4_utils::timer> create_timer() override { return std::make_shared<timer>(*io_); }

 private:
  ::asio::io_context* io_;
};

}  // namespace asio
}  // namespace wrox4_utils
}  // namespace qorv
