// The TCP session with the daemon: connecting with back-off, one message
// engine per connection, and what the engine's failures do to the session.
#include <utility>

#include "bt_ctrl_impl.h"
#include "wrox4/wrox4.h"

namespace qorv::tavric::impl {

namespace {

// Passed as both limit arguments of every engine receive call.
constexpr unsigned kPartLimit = 0x80000;
constexpr std::chrono::seconds kReplyTimeout{45};

// Used only for the debug log; "unknown" covers values outside the four enumerators.
char const* StateText(utils::connection::state value) {
  switch (value) {
    case utils::connection::state::closed:
      return "closed";
    case utils::connection::state::connecting:
      return "connecting";
    case utils::connection::state::connected:
      return "connected";
    case utils::connection::state::closing:
      return "closing";
  }
  return "unknown";
}

}  // namespace

void bt_ctrl::install_transport_handler() {
  transport_->set_state_handler(
      misc::tie_member(&bt_ctrl::ctrl_conn_state_change_handler, this, alive_token_));
}

void bt_ctrl::connect_to_ctrl(callback const& handler) {
  // Only one connect waits at a time: an earlier caller is completed with operation_aborted on the
  // loop.
  if (pending_connect_) {
    callback earlier = std::move(pending_connect_);
    pending_connect_ = nullptr;
    event_loop_->post([earlier] { earlier(error::bt_ctrl::operation_aborted); });
  }
  reconnect_to_ctrl();
  pending_connect_ = handler;
}

// Clears any scheduled retry first; a transport that is not closed is only closed here, and
// connecting waits until its closed state reaches on_disconnected_from_ctrl, which schedules the
// next attempt.
void bt_ctrl::reconnect_to_ctrl() {
  reconn_token_.reset();
  reconn_timer_->cancel();
  if (!connect_wanted_) return;
  if (transport_->get_state() != utils::connection::state::closed) {
    transport_->close();
  } else {
    transport_->connect(ctrl_ip_, ctrl_port_);
  }
}

void bt_ctrl::reconnect_later_to_ctrl(std::optional<std::chrono::seconds> delay) {
  // A non-null reconn_token_ marks a retry already scheduled, so a burst of engine errors
  // schedules a single reconnect.
  if (!connect_wanted_ || reconn_token_) return;
  reconn_token_ = std::make_shared<int>(0);
  // The call is tied to reconn_token_ as well as alive_token_, which reconnect_to_ctrl and
  // reset_reconn_scheduler_to_ctrl reset before it fires.
  auto const call = misc::tie_member(&bt_ctrl::reconnect_to_ctrl, this, reconn_token_, alive_token_);
  if (delay) {
    reconn_timer_->set_handler(call);
    reconn_timer_->start(*delay);
  } else {
    // No delay means an immediate retry on the loop, as the engine's error handlers ask for.
    event_loop_->post(call);
  }
}

// Back-off: from zero it starts at the minimum, then doubles up to the maximum; with 1 s and 30 s
// it gives 1, 2, 4, 8, 16, 30, 30.
std::optional<std::chrono::seconds> bt_ctrl::update_reconn_interval_to_ctrl() {
  if (reconn_interval_ < reconn_min_interval_) {
    reconn_interval_ = reconn_min_interval_;
  } else {
    reconn_interval_ *= 2;
    if (reconn_interval_ > reconn_max_interval_) reconn_interval_ = reconn_max_interval_;
  }
  return reconn_interval_;
}

void bt_ctrl::reset_reconn_scheduler_to_ctrl() {
  // Zero makes the next back-off start again at the minimum.
  reconn_interval_ = std::chrono::seconds(0);
  reconn_token_.reset();
  reconn_timer_->cancel();
}

void bt_ctrl::disconnect_from_ctrl() { transport_->close(); }

void bt_ctrl::on_connect_to_ctrl(std::error_code const& error, bool immediate) {
  if (!pending_connect_) return;
  // Cleared before the call, so a handler that connects again installs a fresh pending connect
  // rather than having it overwritten.
  callback done = std::move(pending_connect_);
  pending_connect_ = nullptr;
  if (immediate) {
    done(error);
  } else {
    event_loop_->post([done, error] { done(error); });
  }
}

void bt_ctrl::ctrl_conn_state_change_handler(utils::connection::state value) {
  log_debug() << "Connection [" << transport_->get_endpoint() << "] change state to " << StateText(value);
  // Connecting and closing are only logged.
  if (value == utils::connection::state::connected) {
    on_connected_to_ctrl();
  } else if (value == utils::connection::state::closed) {
    on_disconnected_from_ctrl();
  }
}

void bt_ctrl::on_connected_to_ctrl() {
  reset_reconn_scheduler_to_ctrl();
  // The engine and transport hold each other only weakly: sends are dropped once the transport is
  // gone, and received bytes once this engine is replaced.
  std::weak_ptr<utils::tcp_connection> weak_transport = transport_;
  engine_ = std::make_shared<wrox4::wrox4>(event_loop_, [weak_transport](std::vector<std::uint8_t> const& bytes) {
    if (auto transport = weak_transport.lock()) transport->send(bytes);
  });
  std::weak_ptr<wrox4::wrox4> weak_engine = engine_;
  transport_->set_receive_handler([weak_engine](std::vector<std::uint8_t> const& bytes) {
    if (auto engine = weak_engine.lock()) engine->receive(bytes, false, kPartLimit, kPartLimit);
  });
  std::weak_ptr<void> alive = alive_token_;
  engine_->set_error_handler([this, alive](std::shared_ptr<wrox4::error_ctx> const& ctx) {
    if (alive.expired()) return;
    wrox4_utils::error const& e = ctx->error;
    log_warning() << "WROXv4 error: " << e.get_code() << " " << e.get_text();
    // These three local errors and every remote-category error force an immediate reconnect; any
    // other error is only logged.
    bool const local_fatal = e == wrox4::local_error::parse_failed || e == wrox4::local_error::handler_failed ||
                             e == wrox4::local_error::bad_field;
    bool const remote = e.get_category() == std::type_index(typeid(wrox4::remote_error));
    if (local_fatal || remote) reconnect_later_to_ctrl(std::nullopt);
  });
  engine_->set_default_reply_timeout(kReplyTimeout);
  engine_->set_reply_check_handler([this, alive](std::shared_ptr<wrox4::reply_ctx> const& ctx) {
    if (alive.expired()) return true;
    wrox4_utils::error const& e = ctx->error;
    // Aborted is what pending replies get when an engine is dropped, so it never triggers a
    // reconnect.
    if (e && e != wrox4::exchange_error::aborted) {
      log_warning() << "Got bad WROX4 reply [" << ctx->id << "]: " << e.get_code() << " " << e.get_text();
      reconnect_later_to_ctrl(std::nullopt);
    }
    return true;
  });
  // A waiting connect completes inline with success once the engine is in place.
  on_connect_to_ctrl({}, true);
}

void bt_ctrl::on_disconnected_from_ctrl() {
  // Pending replies fail with "aborted" while the engine goes.
  std::shared_ptr<wrox4::wrox4> ended = std::move(engine_);
  engine_.reset();
  std::weak_ptr<void> alive = alive_token_;
  ended.reset();
  // Releasing the engine runs the aborted reply handlers, which may end the controller; `this` is
  // used only if the token survived.
  if (alive.expired()) return;
  reconnect_later_to_ctrl(update_reconn_interval_to_ctrl());
  // Scheduling is skipped only when no connection is wanted, which makes the state disabled
  // instead of rebooting.
  bool const scheduled = reconn_token_ != nullptr;
  on_state_change(scheduled ? state::rebooting : state::disabled);
  if (!scheduled) {
    on_connect_to_ctrl(error::bt_ctrl::operation_aborted, true);
  } else if (!pending_connect_) {
    // A reconnect nobody asked for handshakes by itself: the start result
    // is dropped unfinished, which finishes with the daemon's default
    // interface. Failures only reach the log.
    pending_connect_ = [this, alive](std::error_code const& e) {
      if (alive.expired()) return;
      if (e) {
        // Aborted: the connection was given up on request (a disconnect,
        // or the controller going as its program stops), no failure.
        (e == error::bt_ctrl::operation_aborted ? log_info() : log_error())
            << "Failed to connect to ctrl [" << e << "]:" << e.message();
        return;
      }
      handshake([this, alive](std::shared_ptr<tavric::bt_ctrl::handshake_ctx> const&, std::error_code const& failure) {
        if (alive.expired() || !failure) return;
        log_error() << "Failed handshake [" << failure << "]: " << failure.message();
      });
    };
  }
}

}  // namespace qorv::tavric::impl
