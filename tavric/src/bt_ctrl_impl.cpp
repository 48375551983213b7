/*
 * Builds and tears down the controller implementation, hands out links for the log, exception and
 * state handlers, and leaves the scan operations as stubs that throw. The constructor takes its
 * transport and reconnect timer from the event loop, then installs the transport handlers. The
 * destructor first ends every advertiser, connection and pending completion with "no instance" or
 * "interface unavailable". Only then does it cut the transport callbacks and close the transport.
 */
#include "bt_ctrl_impl.h"
#include "connection_impl.h"

#include "advertiser_impl.h"
#include "gatts_impl.h"

#include <stdexcept>

namespace qorv::tavric {

namespace impl {

namespace {

// Thrown by each scan operation below.
[[noreturn]] void NotImplemented() { throw std::logic_error("Not implemented"); }

// A link that holds while `slot` holds the handler stored with it; releasing
// it empties the slot.
template <class Fn>
utils::link SlotLink(std::shared_ptr<Fn>& slot) {
  // The link keeps the slot's address and a weak copy of the handler it was made with. Releasing
  // it resets the slot only if the slot still holds that same handler. So releasing an old link
  // after a newer set_log_handler call leaves the newer handler in place.
  std::shared_ptr<Fn>* where = &slot;
  std::weak_ptr<Fn> stored = slot;
  return misc::create_link(slot, [where, stored] {
    if (stored.lock() == *where) where->reset();
  });
}

}  // namespace

bt_ctrl::bt_ctrl(std::shared_ptr<utils::event_loop> const& loop,
                 std::optional<std::array<std::uint8_t, 16>> const& client_id, utils::ip_address const& address,
                 std::uint16_t port)
    : event_loop_(loop),
      transport_(loop->create_tcp_connection()),
      client_id_(client_id),
      ctrl_ip_(address),
      ctrl_port_(port),
      reconn_timer_(loop->create_timer()),
      alive_token_(std::make_shared<int>(0)),
      gatts_(std::make_unique<gatts>(*this)) {
  // Installed last, once every member the handlers use is set.
  install_transport_handler();
}

bt_ctrl::~bt_ctrl() {
  // Advertisers are stopped first, while the tables they are looked up in still exist.
  on_advs_force_stopped(tavric::bt_ctrl::advertiser::stop_reason::interface_unavailable);
  // Connections the user still holds end closed; held ones go.
  on_conns_force_stopped(tavric::bt_ctrl::connection::close_reason::interface_unavailable);
  // A pending connect completes with "no instance"; `true` asks for the completion at once rather
  // than later on the loop.
  on_connect_to_ctrl(error::bt_ctrl::no_instance, true);
  // Moving each callback out first empties the member, so the callback runs at most once, even if
  // it calls back into this object.
  if (auto start = std::move(pending_handshake_start_)) start(nullptr, error::bt_ctrl::no_instance);
  if (auto finish = std::move(pending_handshake_finish_)) finish("", error::bt_ctrl::no_instance);
  // Cleared before the scheduler reset, so nothing schedules another reconnect.
  connect_wanted_ = false;
  reset_reconn_scheduler_to_ctrl();
  // Deferred calls and transport callbacks find the object gone.
  alive_token_.reset();
  // The handlers are removed before the close, so no callback from the close reaches this object.
  transport_->set_state_handler(nullptr);
  transport_->set_receive_handler(nullptr);
  transport_->close();
}

bt_ctrl::log::~log() {
  // The handler is checked again: with none installed nothing was collected, and nothing is sent.
  if (!ctrl_.log_handler_) return;
  std::string const text = text_.str();
  if (text.empty()) return;
  // The text goes to the handler as it is: it is never used as a format.
  (*ctrl_.log_handler_)(level_, ctrl_.log_prefix_ + text);
}

void bt_ctrl::handle_exception(std::string const& text) const {
  // Without an exception handler the text is dropped.
  if (exception_handler_) (*exception_handler_)(text);
}

utils::link bt_ctrl::set_log_handler(std::function<void(log_level, std::string const&)> const& handler,
                                     std::string const& tag) {
  // The prefix is rebuilt on each call; the tag "main" gives "tavric: main: ", and an empty tag
  // gives "tavric: ".
  log_prefix_ = "tavric: ";
  if (!tag.empty()) log_prefix_ += tag + ": ";
  log_handler_ = std::make_shared<std::function<void(log_level, std::string const&)>>(
      make_exception_wrapper(handler, "Failed log handler"));
  return SlotLink(log_handler_);
}

utils::link bt_ctrl::set_exception_handler(std::function<void(std::string const&)> const& handler) {
  // Unlike the log handler, this one is stored unwrapped.
  exception_handler_ = std::make_shared<std::function<void(std::string const&)>>(handler);
  return SlotLink(exception_handler_);
}

utils::link bt_ctrl::notify_on_state_change(std::function<void(state)> const& handler) const {
  return state_signal_.connect(make_exception_wrapper(handler, "Failed notification handler on state change"));
}

utils::link bt_ctrl::start_scan(std::set<phy> const&, bool, callback const&) { NotImplemented(); }
utils::link bt_ctrl::stop_scan(callback const&) { NotImplemented(); }
utils::link bt_ctrl::notify_on_scan_result(std::function<void(scan_result const&)> const&) const { NotImplemented(); }
utils::link bt_ctrl::notify_on_scan_stopped(std::function<void()> const&) const { NotImplemented(); }

// What follows needs the session with the daemon.
tavric::bt_ctrl::gatts const& bt_ctrl::get_gatts() const { return *gatts_; }
tavric::bt_ctrl::gatts& bt_ctrl::get_gatts() { return *gatts_; }

}  // namespace impl

std::shared_ptr<bt_ctrl> create_bt_ctrl(std::shared_ptr<utils::event_loop> const& loop,
                                        std::optional<std::array<std::uint8_t, 16>> const& client_id,
                                        utils::ip_address const& address, std::uint16_t port) {
  return std::make_shared<impl::bt_ctrl>(loop, client_id, address, port);
}

}  // namespace qorv::tavric
