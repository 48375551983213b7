#pragma once
// The controller client library's event loop and TCP stream over the
// daemon's asio io_context. Timers are the message library's asio timers;
// every handler runs on the thread that runs the io_context.

#include <asio.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tavric/utils/event_loop.h"
#include "wrox4/asio.h"

namespace qorv::tavric::utils::asio {

class tcp_connection : public utils::tcp_connection {
 public:
  explicit tcp_connection(::asio::io_context& io);
  // Closes the stream; completions still in flight then do nothing.
  ~tcp_connection() override;
  tcp_connection(tcp_connection const&) = delete;
  tcp_connection& operator=(tcp_connection const&) = delete;

  // False unless connected; bytes go out in call order, those queued during
  // a write together with the next one.
  bool send(std::vector<std::uint8_t> const& bytes) override;
  // Connecting or connected: closing, then closed once the pending receive
  // has failed.
  void close() override;
  // "tcp://" until the peer is known, then "tcp://<address>:<port>", kept.
  std::string const& get_endpoint() override;
  state get_state() const override { return state_; }
  void set_receive_handler(std::function<void(std::vector<std::uint8_t> const&)> const& handler) override;
  void set_state_handler(std::function<void(state)> const& handler) override;
  bool connect(ip_address const& address, std::uint16_t port) override;

 private:
  static constexpr std::size_t receive_size = 1600;
  static constexpr std::uint32_t error_limit = 8;

  void set_state(state target);
  void on_write(std::error_code const& error, std::size_t written);
  void start_receive();
  void on_receive(std::error_code const& error, std::size_t received);

  state state_ = state::closed;
  std::shared_ptr<::asio::ip::tcp::socket> socket_;
  std::uint32_t write_offset_ = 0;
  std::vector<std::uint8_t> in_flight_;
  std::vector<std::uint8_t> pending_;
  std::unique_ptr<std::uint8_t[]> receive_buffer_;
  std::vector<std::uint8_t> received_;
  std::uint32_t write_errors_ = 0;
  std::uint32_t read_errors_ = 0;
  std::string endpoint_ = "tcp://";
  bool endpoint_complete_ = false;
  using receive_function = std::function<void(std::vector<std::uint8_t> const&)>;
  std::shared_ptr<receive_function const> receive_handler_;
  std::function<void(state)> state_handler_;
  std::shared_ptr<void> alive_;
};

class event_loop : public utils::event_loop {
 public:
  // The io_context must outlive the loop and everything it made.
  explicit event_loop(::asio::io_context& io) : io_(io), timers_(io) {}

  std::shared_ptr<wrox4_utils::timer> create_timer() override { return timers_.create_timer(); }
  std::shared_ptr<utils::tcp_connection> create_tcp_connection() override {
    return std::make_shared<tcp_connection>(io_);
  }
  // Runs later on the io_context's thread; an exception of `fn` leaves the
  // io_context's run call.
  void post(std::function<void()> const& fn) override { ::asio::post(io_, fn); }

 private:
  ::asio::io_context& io_;
  wrox4_utils::asio::event_loop timers_;
};

}  // namespace qorv::tavric::utils::asio
