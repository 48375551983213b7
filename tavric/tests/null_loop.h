#pragma once
// An event loop for tests that need a controller object but no session: its
// timers never fire, its stream never connects, and it records what it was
// asked for.

#include <tavric/utils/event_loop.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tavric_test {

class null_loop : public qorv::tavric::utils::event_loop {
 public:
  class timer : public qorv::wrox4_utils::timer {
   public:
    void set_handler(std::function<void()> const&) override {}
    void start(std::chrono::seconds const&) override {}
    void cancel() override {}
  };
  class stream : public qorv::tavric::utils::tcp_connection {
   public:
    bool send(std::vector<std::uint8_t> const&) override { return false; }
    void close() override {}
    std::string const& get_endpoint() override { return endpoint_; }
    state get_state() const override { return state::closed; }
    void set_receive_handler(std::function<void(std::vector<std::uint8_t> const&)> const&) override {}
    void set_state_handler(std::function<void(state)> const&) override {}
    bool connect(qorv::tavric::utils::ip_address const&, std::uint16_t) override { return false; }

   private:
    std::string endpoint_ = "tcp://";
  };

  std::shared_ptr<qorv::wrox4_utils::timer> create_timer() override {
    ++timers;
    return std::make_shared<timer>();
  }
  std::shared_ptr<qorv::tavric::utils::tcp_connection> create_tcp_connection() override {
    ++streams;
    return std::make_shared<stream>();
  }
  void post(std::function<void()> const& fn) override { posted.push_back(fn); }

  int timers = 0;
  int streams = 0;
  std::vector<std::function<void()>> posted;
};

}  // namespace tavric_test
