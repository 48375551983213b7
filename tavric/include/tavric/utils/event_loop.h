#pragma once
// What the library needs of its user's event loop: timers (the message
// engine's interface), a TCP stream to the controller daemon and deferred
// calls. Everything the library does runs on the thread of that loop.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tavric/utils/ip_address.h"
#include "wrox4/utils.h"

namespace qorv::tavric::utils {

// A byte stream.
class connection {
 public:
  enum class state : std::int32_t { closed = 0, connecting = 1, connected = 2, closing = 3 };

  virtual ~connection() = default;
  // False unless connected; otherwise the bytes are queued, in call order.
  virtual bool send(std::vector<std::uint8_t> const& bytes) = 0;
  // Shuts the stream down: closing, then closed.
  virtual void close() = 0;
  // Names the peer, for log lines.
  virtual std::string const& get_endpoint() = 0;
  virtual state get_state() const = 0;
  // Receives every chunk of bytes read.
  virtual void set_receive_handler(std::function<void(std::vector<std::uint8_t> const&)> const& handler) = 0;
  // Receives every state change.
  virtual void set_state_handler(std::function<void(state)> const& handler) = 0;
};

class tcp_connection : public connection {
 public:
  // Starts connecting (false unless closed); progress and failure arrive
  // through the state handler: connecting, then connected or closed.
  virtual bool connect(ip_address const& address, std::uint16_t port) = 0;
};

class event_loop : public wrox4_utils::event_loop {
 public:
  // A stream on this loop, not yet connected.
  virtual std::shared_ptr<tcp_connection> create_tcp_connection() = 0;
  // Runs `fn` later on the loop's thread, never inside the call.
  virtual void post(std::function<void()> const& fn) = 0;
};

}  // namespace qorv::tavric::utils
