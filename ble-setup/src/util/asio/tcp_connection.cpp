#include <array>
#include <cerrno>
#include <cstring>
#include <exception>
#include <utility>

#include "util/asio/event_loop.h"

namespace qorv::tavric::utils::asio {

tcp_connection::tcp_connection(::asio::io_context& io)
    : socket_(std::make_shared<::asio::ip::tcp::socket>(io)),
      receive_buffer_(new std::uint8_t[receive_size]),
      alive_(std::make_shared<int>(0)) {}

tcp_connection::~tcp_connection() {
  // The state handler belongs to an owner that is going away.
  state_handler_ = nullptr;
  close();
}

void tcp_connection::set_receive_handler(std::function<void(std::vector<std::uint8_t> const&)> const& handler) {
  receive_handler_ = handler ? std::make_shared<receive_function const>(handler) : nullptr;
}

void tcp_connection::set_state_handler(std::function<void(state)> const& handler) { state_handler_ = handler; }

void tcp_connection::set_state(state target) {
  if (target == state_) return;
  bool accepted = false;
  switch (target) {
    case state::closed:
      accepted = true;
      break;
    case state::connecting:
      accepted = state_ == state::closed;
      break;
    case state::connected:
      accepted = state_ == state::connecting;
      break;
    case state::closing:
      accepted = state_ == state::connecting || state_ == state::connected;
      break;
  }
  if (!accepted) return;
  state_ = target;
  if (target == state::closed) {
    write_offset_ = 0;
    in_flight_.clear();
    pending_.clear();
  } else if (target == state::connected) {
    read_errors_ = 0;
    // Writes are tried at once (see on_write) and must never block.
    std::error_code ignored;
    socket_->non_blocking(true, ignored);
    start_receive();
  }
  if (state_handler_) {
    auto const handler = state_handler_;
    handler(target);
  }
}

bool tcp_connection::connect(ip_address const& address, std::uint16_t port) {
  if (state_ != state::closed) return false;
  ::asio::ip::address peer;
  if (address.is_ipv4()) {
    ::asio::ip::address_v4::bytes_type bytes;
    std::memcpy(bytes.data(), address.data(), bytes.size());
    peer = ::asio::ip::address_v4(bytes);
  } else {
    ::asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), address.data(), bytes.size());
    peer = ::asio::ip::address_v6(bytes);
  }
  std::array<::asio::ip::tcp::endpoint, 1> const endpoints{::asio::ip::tcp::endpoint(peer, port)};
  std::weak_ptr<void> alive = alive_;
  // The connect closes the socket if it is open and opens one of the
  // endpoint's family.
  ::asio::async_connect(*socket_, endpoints,
                        [this, alive, socket = socket_](std::error_code const& error, ::asio::ip::tcp::endpoint const&) {
                          if (alive.expired()) return;
                          set_state(error ? state::closed : state::connected);
                        });
  set_state(state::connecting);
  return true;
}

void tcp_connection::close() {
  if (state_ == state::connecting || state_ == state::connected) {
    std::error_code ignored;
    socket_->shutdown(::asio::ip::tcp::socket::shutdown_both, ignored);
    socket_->close(ignored);
  }
  set_state(state::closing);
}

std::string const& tcp_connection::get_endpoint() {
  if (!endpoint_complete_) {
    std::error_code error;
    auto const peer = socket_->remote_endpoint(error);
    if (!error) {
      // address_v6's text carries its "%" scope suffix when it has one.
      endpoint_ += peer.address().to_string() + ":" + std::to_string(peer.port());
      endpoint_complete_ = true;
    }
  }
  return endpoint_;
}

bool tcp_connection::send(std::vector<std::uint8_t> const& bytes) {
  if (state_ != state::connected) return false;
  if (!in_flight_.empty()) {
    pending_.insert(pending_.end(), bytes.begin(), bytes.end());
    return true;
  }
  in_flight_ = bytes;
  on_write(std::error_code(), 0);
  return true;
}

void tcp_connection::on_write(std::error_code const& error, std::size_t written) {
  if (error && !socket_->is_open()) {
    write_offset_ = 0;
    in_flight_.clear();
    pending_.clear();
    return;
  }
  if (error && written == 0) {
    if (++write_errors_ == error_limit) {
      // The state handler may drop this stream.
      std::weak_ptr<void> alive = alive_;
      close();
      if (alive.expired()) return;
    }
  } else {
    write_errors_ = 0;
  }
  write_offset_ += static_cast<std::uint32_t>(written);
  if (write_offset_ >= in_flight_.size()) {
    write_offset_ = 0;
    in_flight_.clear();
    if (pending_.empty()) return;
    in_flight_.swap(pending_);
    on_write(std::error_code(), 0);
    return;
  }
  // A socket with room takes the bytes here: no completion to run and no
  // extra turn of the loop for each message. What it does not take (or an
  // error) goes the asynchronous way.
  std::error_code ignored;
  std::size_t const now =
      socket_->write_some(::asio::buffer(in_flight_.data() + write_offset_, in_flight_.size() - write_offset_), ignored);
  if (now > 0) {
    on_write(std::error_code(), now);
    return;
  }
  std::weak_ptr<void> alive = alive_;
  socket_->async_write_some(::asio::buffer(in_flight_.data() + write_offset_, in_flight_.size() - write_offset_),
                            [this, alive, socket = socket_](std::error_code const& e, std::size_t n) {
                              if (alive.expired()) return;
                              on_write(e, n);
                            });
}

void tcp_connection::start_receive() {
  std::weak_ptr<void> alive = alive_;
  socket_->async_read_some(::asio::buffer(receive_buffer_.get(), receive_size),
                           [this, alive, socket = socket_](std::error_code const& e, std::size_t n) {
                             if (alive.expired()) return;
                             on_receive(e, n);
                           });
}

void tcp_connection::on_receive(std::error_code const& error, std::size_t received) {
  if (error == ::asio::error::eof || error == ::asio::error::connection_reset ||
      error == ::asio::error::connection_aborted || error == ::asio::error::network_reset ||
      error == ::asio::error::bad_descriptor) {
    set_state(state::closed);
    return;
  }
  // The handlers called below may drop this stream.
  std::weak_ptr<void> alive = alive_;
  if (error && received == 0) {
    if (++read_errors_ == error_limit) {
      close();
      if (alive.expired()) return;
    }
  } else {
    read_errors_ = 0;
  }
  if (received > 0) {
    // Copied into a vector that keeps its capacity: no allocation, and no
    // filling of the whole buffer again before each read.
    received_.assign(receive_buffer_.get(), receive_buffer_.get() + received);
    try {
      if (receive_handler_) {
        // Held, not copied (a copy of a function may allocate, once per
        // read): the handler may replace itself while it runs.
        auto const handler = receive_handler_;
        (*handler)(received_);
      }
    } catch (...) {
      if (!alive.expired()) start_receive();
      throw;
    }
    if (alive.expired()) return;
  }
  start_receive();
}

}  // namespace qorv::tavric::utils::asio
