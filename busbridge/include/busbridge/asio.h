// The event loop and timer of the bus library over an asio io_context.
// Header code: the program compiles it in, so the library itself does not
// depend on asio. Make both with make_shared.
#pragma once

#include <asio.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <system_error>

#include "busbridge/utils.h"

namespace qorv {
namespace busbridge {
namespace utils {
namespace asio {

class timer : public utils::timer {
 public:
  explicit timer(::asio::io_context& io) : timer_(io) {}

  void set_handler(const std::function<void()>& fn) override { handler_ = fn; }

  void start(const std::chrono::seconds& duration) override {
    token_ = std::make_shared<char>(0);
    std::weak_ptr<void> token = token_;
    timer_.expires_after(duration);
    timer_.async_wait([this, token](const std::error_code& wait_ec) {
      // A later start or cancel dropped the token; a destroyed timer ends
      // the wait with an error before this object is gone.
      if (wait_ec || token.expired()) return;
      const std::function<void()> handler = handler_;
      if (handler) handler();
    });
  }

  void cancel() override {
    token_.reset();
    timer_.cancel();
  }

 private:
  ::asio::steady_timer timer_;
  std::function<void()> handler_;
  std::shared_ptr<void> token_;
};

class event_loop : public utils::event_loop {
 public:
  // io must outlive the loop and every timer it made.
  explicit event_loop(::asio::io_context& io) : io_(io) {}

  void post(const std::function<void()>& fn) override { ::asio::post(io_, fn); }
  std::shared_ptr<utils::timer> create_timer() override { return std::make_shared<timer>(io_); }

 private:
  ::asio::io_context& io_;
};

}  // namespace asio
}  // namespace utils
}  // namespace busbridge
}  // namespace qorv
