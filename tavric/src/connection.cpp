// The connection object: its requests, the connect completion shared with
// connectable advertising, the parked close, and the local copy of the
// link's state that the daemon's events keep current.
#include <stdexcept>
#include <tuple>
#include <utility>

#include "connection_gatts.h"
#include "connection_impl.h"
#include "reply.h"

namespace qorv::tavric::impl {

namespace {

using json = nlohmann::json;
using conn = bt_ctrl::connection;

// `handler` behind the controller's exception wrapper while the controller
// lives; once it is gone an exception has nobody to be reported to.
template <class... A>
std::function<void(A...)> Wrap(conn const& self, std::function<void(A...)> const& handler, std::string const& text) {
  // While the controller lives, its exception wrapper reports what the handler throws together
  // with `text`. Once the controller is gone, the lambda below swallows every exception, so none
  // reaches the code that invokes the callback.
  if (!self.get_ctrl_tracker().expired()) return self.get_ctrl().make_exception_wrapper(handler, text);
  return [handler](A... args) {
    try {
      handler(std::forward<A>(args)...);
    } catch (...) {
    }
  };
}

// Unpacks the decoded values and appends the error code. For example, a `std::tuple<address>`
// calls `callback(addr, e)`, and an empty `std::tuple<>` from NoValues calls `callback(e)`.
template <class F, class Values>
void Deliver(F const& callback, Values const& values, std::error_code const& e) {
  std::apply([&](auto const&... v) { callback(v..., e); }, values);
}

// One request of the common shape: the callback wrapped and made
// cancellable; a refusal posted with the defaults; otherwise `action` sent
// and the reply decoded by `read` into the values the callback receives.
// The reply reaches the callback even when the connection is gone by then.
template <class... A, class Values, class Read>
utils::link Request(conn const& self, std::function<void(A...)> const& done, char const* text,
                    std::error_code const& refusal, Values const& defaults, char const* action, json const& payload,
                    Read read) {
  // `callback` is the cancellable form of the wrapped handler, and `link` goes back to the caller
  // to control it. Both the refusal path and the reply path call `callback`, never `done`
  // directly.
  auto [callback, link] = misc::link_handler(Wrap(self, done, text), true);
  if (refusal) {
    // The refusal is posted to the event loop rather than called here, so the callback never runs
    // before the caller has received the link.
    self.get_event_loop()->post([callback = callback, defaults, refusal] { Deliver(callback, defaults, refusal); });
    return link;
  }
  self.get_ctrl().get_engine()->send(
      wrox4::req_msg(action, wrox4_utils::payload(payload)),
      [callback = callback, defaults, read](std::shared_ptr<wrox4::resp_ctx> const& reply) {
        // The values start as the defaults and are replaced only once `read` has returned. The
        // callback therefore never sees a partly decoded reply.
        Values values = defaults;
        std::error_code const e = ReadReply(*reply, [&](json const& body) { values = read(body); });
        // When the reply carries an error, the defaults go out again. This covers any values
        // `read` managed to produce before the error was found.
        Deliver(callback, e ? defaults : values, e);
      },
      true, std::chrono::seconds(0));
  return link;
}

// Replies used only for their error code.
std::tuple<> NoValues(json const&) { return {}; }

// Body that names only the link. For example, handle 7 becomes {"connHandle":7}.
json HandlePayload(std::uint16_t handle) { return {{"connHandle", handle}}; }

}  // namespace

// `state_` and `close_signal_` are shared pointers because connect completions keep their own
// copies and may run after this object is destroyed. `tracker_` is never read for its value: weak
// copies of it tell callbacks whether this object still exists.
bt_ctrl::connection::connection(impl::bt_ctrl& ctrl, std::optional<std::uint16_t> handle, state value,
                                direction dir, phy value_phy, std::uint16_t mtu)
    : ctrl_(ctrl),
      ctrl_tracker_(ctrl.get_tracker()),
      loop_(ctrl.get_event_loop()),
      handle_(handle),
      state_(std::make_shared<state>(value)),
      phy_(value_phy),
      direction_(dir),
      mtu_(mtu),
      close_signal_(std::make_shared<close_signal>()),
      gatts_(std::make_unique<gatts>(*this)),
      tracker_(std::make_shared<int>(0)) {}

// Builds a closed object and then asks the daemon for the link's status, MTU and direction. All
// three requests share `waiter`. Without an engine nothing is sent, and the object stays closed
// with the default MTU.
bt_ctrl::connection::connection(impl::bt_ctrl& ctrl, std::uint16_t handle, std::shared_ptr<sync_waiter> const& waiter)
    : connection(ctrl, handle, state::closed, direction::unknown, phy::unknown, get_default_mtu()) {
  auto const& engine = ctrl_.get_engine();
  if (!engine) return;
  using apply_fn = void (connection::*)(json const&);
  std::pair<char const*, apply_fn> const steps[] = {
      {"connStatusGet", &connection::apply_status},
      {"connMtuGet", &connection::apply_mtu},
      {"connDirectionGet", &connection::apply_direction},
  };
  // The reply lambdas capture a raw `this`. Each one checks `alive` first, so a reply that arrives
  // after destruction is dropped instead of touching freed memory.
  std::weak_ptr<void> alive = tracker_;
  for (auto const& [action, apply] : steps) {
    engine->send(
        wrox4::req_msg(action, wrox4_utils::payload(HandlePayload(handle))),
        [this, alive, waiter, apply = apply](std::shared_ptr<wrox4::resp_ctx> const& reply) {
          if (!alive.expired()) sync_reply(reply, waiter, apply);
        },
        true, std::chrono::seconds(0));
  }
}

// With the controller gone there are no registries left to clean. An object that is missing from
// `conn_objects_` also skips the handle index and the hand-over below.
bt_ctrl::connection::~connection() {
  if (ctrl_tracker_.expired()) return;
  auto const entry = ctrl_.conn_objects_.find(this);
  if (entry == ctrl_.conn_objects_.end()) return;
  ctrl_.conn_objects_.erase(entry);
  if (handle_) {
    auto const indexed = ctrl_.conn_by_handle_.find(*handle_);
    // The index entry is erased only when its weak pointer has expired. An entry that already
    // points at another live object for the same handle is left in place.
    if (indexed != ctrl_.conn_by_handle_.end() && indexed->second.expired()) ctrl_.conn_by_handle_.erase(indexed);
  }
  if (*state_ == state::closed) return;
  // A close that is already in progress is not sent again. Otherwise a close goes out with a no-op
  // callback. Without a handle, that close is parked, and the connect completion later takes over
  // the link.
  if (*state_ != state::closing) close([](std::error_code const&) {});
  // The daemon still has the link: the controller holds it until it is
  // reported closed.
  if (handle_) {
    // The held copy keeps the same handle, state, direction, PHY and MTU, so later daemon events
    // for this handle still find an object.
    ctrl_.conn_held_[*handle_] =
        std::make_shared<connection>(ctrl_, handle_, *state_, direction_, phy_, mtu_);
  }
}

void bt_ctrl::connection::sync_reply(std::shared_ptr<wrox4::resp_ctx> const& reply,
                                     std::shared_ptr<sync_waiter> const& waiter,
                                     void (connection::*apply)(json const&)) {
  // The reply body is handed to the chosen member (`apply_status`, `apply_mtu` or
  // `apply_direction`). Success counts as done, and so does `inappropriate_state`, which the
  // daemon gives for a link it does not have open.
  std::error_code const e = ReadReply(*reply, [&](json const& body) { (this->*apply)(body); });
  if (!e || e == error::connection::inappropriate_state) return;
  // The synchronisation never completes; the next session starts another.
  waiter->abort();
  // Any other error also drops the controller's connection to the daemon, the same policy the
  // close reply follows.
  if (!ctrl_tracker_.expired()) ctrl_.disconnect_from_ctrl();
}

// The status goes through `on_state_change`, so the reported value is subject to its transition
// rules and may be ignored.
void bt_ctrl::connection::apply_status(json const& body) { on_state_change(to_state(Text(body, "status"))); }

void bt_ctrl::connection::apply_mtu(json const& body) {
  // `force` is false, so listeners hear about the MTU only when it differs from the current value.
  on_mtu_change(Unsigned<std::uint16_t>(body, "connMtu"), false);
}

void bt_ctrl::connection::apply_direction(json const& body) {
  // The direction is stored silently; no signal exists for it.
  direction_ = to_direction(Text(body, "connDirection"));
}

// Each notify_* method connects a wrapped handler to its signal and returns that signal's link.
// The four differ only in signal and error text.
utils::link bt_ctrl::connection::notify_on_state_change(std::function<void(state)> const& handler) const {
  return state_signal_.connect(Wrap(*this, handler, "Failed notification handler on Connection state change"));
}

utils::link bt_ctrl::connection::notify_on_mtu_change(std::function<void(std::uint16_t)> const& handler) const {
  return mtu_signal_.connect(Wrap(*this, handler, "Failed notification handler on Connection MTU change"));
}

utils::link bt_ctrl::connection::notify_on_phy_change(std::function<void(phy)> const& handler) const {
  return phy_signal_.connect(Wrap(*this, handler, "Failed notification handler on Connection PHY change"));
}

utils::link bt_ctrl::connection::notify_on_params_change(
    std::function<void(std::uint16_t, std::uint16_t, std::uint16_t, std::uint16_t)> const& handler) const {
  return params_signal_.connect(Wrap(*this, handler, "Failed notification handler on Connection params change"));
}

// Checks run in a fixed order, and only the first failure is reported: controller gone, then
// controller not enabled or without an engine, then no connection capability.
std::error_code bt_ctrl::connection::check() const {
  if (ctrl_tracker_.expired()) return error::bt_ctrl::no_instance;
  if (ctrl_.get_state() != tavric::bt_ctrl::state::enabled || !ctrl_.get_engine())
    return error::bt_ctrl::inappropriate_state;
  if (!ctrl_.get_capabilities().conn) return error::bt_ctrl::unsupported_functionality;
  return {};
}

std::error_code bt_ctrl::connection::check_state() const {
  if (std::error_code const e = check()) return e;
  // A link that is not opened refuses every request. An opened link without a handle is reported
  // as an internal failure.
  if (*state_ != state::opened) return error::connection::inappropriate_state;
  if (!handle_) return error::connection::internal_failure;
  return {};
}

utils::link bt_ctrl::connection::connect(
    address const& target, phy value, reservation_ptr const& conn_reservation,
    std::function<void(std::chrono::seconds const&, std::error_code const&)> const& done) {
  // Only the first failing check is reported. For example, a pending connection asked to use an
  // unsupported PHY gets `inappropriate_state`, not `unsupported_phy`.
  std::error_code refusal = check();
  if (!refusal) {
    auto const& caps = ctrl_.get_capabilities();
    if (*state_ != state::closed) {
      refusal = error::connection::inappropriate_state;
    } else if (conn_reservation && conn_reservation->get_type() != reservation::type::connection) {
      refusal = error::bt_ctrl::unknown_resource_reservation;
    } else if (value != phy::unknown && caps.conn_phys.count(value) == 0) {
      refusal = error::bt_ctrl::unsupported_phy;
    } else if (!target.is_valid() || caps.addr_types.count(target.get_type()) == 0) {
      refusal = error::bt_ctrl::unsupported_address;
    }
  }
  auto [callback, link] =
      misc::link_handler(Wrap(*this, done, "Failed response handler on Connection establishment"), true);
  if (refusal) {
    // A refused connect reports zero guaranteed seconds.
    loop_->post([callback = callback, refusal] { callback(std::chrono::seconds(0), refusal); });
    return link;
  }
  json payload = {{"addr", ToJson(target)}};
  // `resvId` is sent only when the controller yields an id for the reservation.
  if (auto const id = ctrl_.get_reserv_id(conn_reservation)) payload["resvId"] = *id;
  if (value != phy::unknown) payload["connPhy"] = tavric::bt_ctrl::to_string(value);
  // Releasing the link silences only the callback: the completion still
  // takes the reply, so a link the daemon opened is never lost.
  ctrl_.get_engine()->send(
      wrox4::req_msg("connOpen", wrox4_utils::payload(payload)),
      [completion = make_connect_completion(value, direction::outgoing),
       callback = callback](std::shared_ptr<wrox4::resp_ctx> const& reply) {
        auto time = std::chrono::seconds(0);
        std::uint16_t handle = 0;
        state reported = state::closed;
        std::error_code const e = ReadReply(*reply, [&](json const& body) {
          handle = Unsigned<std::uint16_t>(body, "connHandle");
          reported = to_state(Text(body, "status"));
          time = std::chrono::seconds(Signed<std::int64_t>(body, "guaranteedTime"));
        });
        // On an error every decoded field is reset. The completion then sees handle 0 with state
        // closed, and the callback sees zero seconds.
        if (e) {
          time = std::chrono::seconds(0);
          handle = 0;
          reported = state::closed;
        }
        // The completion runs before the user's callback, so the object's state and handle are
        // already current when that callback runs.
        completion(handle, reported, e);
        callback(time, e);
      },
      true, std::chrono::seconds(0));
  // The direction is set before the state change, so the pending branch of `on_state_change` keeps
  // outgoing instead of defaulting to incoming.
  direction_ = direction::outgoing;
  on_state_change(state::pending);
  return link;
}

bt_ctrl::connection::connect_completion bt_ctrl::connection::get_on_connect_resp_handler() {
  // An incoming completion for connectable advertising. It takes the object's current PHY because
  // no PHY was requested here.
  return make_connect_completion(phy_, direction::incoming);
}

bt_ctrl::connection::connect_completion bt_ctrl::connection::make_connect_completion(phy value_phy, direction dir) {
  // The completion captures copies of everything it needs: the shared state cell, the close signal
  // and weak trackers. It can therefore run safely after this object or the controller is gone.
  impl::bt_ctrl* ctrl = &ctrl_;
  return [self = this, alive = get_tracker(), ctrl, ctrl_alive = ctrl_tracker_, value_phy, mtu = mtu_, dir,
          cell = state_, closed = close_signal_](std::uint16_t handle, state value, std::error_code const& e) {
    if (e) {
      // A failed setup marks the object closed if it still exists. The close signal then fires
      // with no error, so closes parked while the handle was unknown complete as successes.
      if (!alive.expired()) self->on_state_change(state::closed);
      (*closed)({});
      return;
    }
    std::shared_ptr<connection> adopted;
    connection* target = self;
    if (alive.expired()) {
      // With no controller, or with the daemon reporting the link closed, nothing needs holding.
      // Parked closes are simply completed.
      if (ctrl_alive.expired() || value == state::closed) {
        (*closed)({});
        return;
      }
      // The user let the object go while the daemon was setting the link
      // up: the controller holds it from now on.
      state const from = *cell == state::closing ? state::closing : value;
      adopted = std::make_shared<connection>(*ctrl, handle, from, dir, value_phy, mtu);
      // The held object is keyed by handle and replaces any earlier held object for that handle.
      ctrl->conn_held_[handle] = adopted;
      target = adopted.get();
    } else {
      // The handle is stored before the state change. If `value` is closed, `on_state_change`
      // resets `handle_` again.
      self->handle_ = handle;
      self->on_state_change(value);
      // A link that ended closed keeps no index entry: the daemon may give
      // the handle to the next link.
      if (self->handle_ && !ctrl_alive.expired()) {
        // The index stores a weak reference obtained from the controller's own shared pointer to
        // this object.
        if (auto const me = ctrl->find_conn_object(self)) ctrl->conn_by_handle_[handle] = me;
      }
    }
    // An opened report arriving while closing is ignored by `on_state_change`, so a parked close
    // still finds the state closing. The daemon's result is forwarded to every parked close
    // through the signal.
    if (target->get_state() == state::closing) {
      // A close was parked while the handle was unknown.
      target->close([closed](std::error_code const& result) { (*closed)(result); });
    } else if (target->get_state() == state::closed) {
      (*closed)({});
    }
  };
}

utils::link bt_ctrl::connection::listen(
    reservation_ptr const& conn_reservation, tavric::bt_ctrl::advertiser& adv, address const& own, phy value,
    std::set<std::uint8_t> channel_map, std::optional<std::int8_t> tx_power, std::uint16_t interval,
    adv_data const& data, std::optional<adv_data> const& scan_rsp, reservation_ptr const& adv_reservation,
    std::function<void(std::chrono::seconds const&, std::chrono::seconds const&, std::error_code const&)> const&
        done) {
  // The advertiser reports the advertising time first and an optional connection time. `done`
  // receives the connection time first, and gets zero when none is reported.
  auto const adapter = [done](std::chrono::seconds const& adv_time, std::optional<std::chrono::seconds> const& conn_time,
                              std::error_code const& e) {
    done(conn_time.value_or(std::chrono::seconds(0)), adv_time, e);
  };
  // This object is passed to the advertiser together with the connection reservation.
  return adv.start(own, value, std::move(channel_map), tx_power, interval, data, scan_rsp, adv_reservation, this,
                   conn_reservation, adapter);
}

utils::link bt_ctrl::connection::close(callback const& done) {
  auto const wrapped = Wrap(*this, done, "Failed response handler on Connection close");
  // Closing an already closed link succeeds, posted so the callback runs after the caller has the
  // link.
  if (*state_ == state::closed) {
    auto [callback, link] = misc::link_handler(wrapped, true);
    loop_->post([callback = callback] { callback({}); });
    return link;
  }
  if (!handle_) {
    // Parked until the connect or the advertising start is answered; it
    // runs once, when the close completes.
    on_state_change(state::closing);
    // The link from `link_handler` is discarded. The caller receives the signal's link instead,
    // and releasing it detaches the callback from the close signal.
    auto [callback, once] = misc::link_handler(wrapped, true);
    (void)once;
    return close_signal_->connect(callback);
  }
  auto [callback, link] = misc::link_handler(wrapped, true);
  // Only the controller checks apply here, not `check_state`, so a link in pending, opening or
  // closing can still be closed once it has a handle.
  if (std::error_code const refusal = check()) {
    loop_->post([callback = callback, refusal] { callback(refusal); });
    return link;
  }
  impl::bt_ctrl* ctrl = &ctrl_;
  ctrl_.get_engine()->send(
      wrox4::req_msg("connClose", wrox4_utils::payload(HandlePayload(*handle_))),
      [callback = callback, ctrl, ctrl_alive = ctrl_tracker_](std::shared_ptr<wrox4::resp_ctx> const& reply) {
        std::error_code e = to_error_code(*reply);
        // The daemon no longer has such a link open: closed is what was
        // asked for.
        if (e == error::connection::inappropriate_state || e == error::bt_ctrl::inappropriate_state) e = {};
        // Any other error drops the controller's connection to the daemon before the callback
        // reports it.
        if (e && !ctrl_alive.expired()) ctrl->disconnect_from_ctrl();
        callback(e);
      },
      true, std::chrono::seconds(0));
  // The request moves the local state only to closing; reaching closed is left to later state
  // reports.
  on_state_change(state::closing);
  return link;
}

utils::link bt_ctrl::connection::set_reservation(reservation_ptr const& conn_reservation, callback const& done) {
  std::error_code refusal = check_state();
  // Besides opened, a reservation may also be set during pending or opening, but only once the
  // handle is known. Failures from the controller checks are never overridden.
  if (refusal == error::connection::inappropriate_state && handle_ &&
      (*state_ == state::pending || *state_ == state::opening)) {
    refusal = {};
  }
  json payload;
  if (!refusal) {
    payload = HandlePayload(*handle_);
    // With no reservation id, the request carries only the handle.
    if (auto const id = ctrl_.get_reserv_id(conn_reservation)) payload["resvId"] = *id;
  }
  return Request(*this, done, "Failed response handler on setting Connection reservation", refusal, std::tuple<>(),
                 "connResvSet", payload, NoValues);
}

utils::link bt_ctrl::connection::get_address(
    std::function<void(address const&, std::error_code const&)> const& done) const {
  std::error_code const refusal = check_state();
  return Request(*this, done, "Failed response handler on getting Connection address", refusal,
                 std::make_tuple(address(addr_type::unknown, utils::mac_address())), "connAddressGet",
                 refusal ? json() : HandlePayload(*handle_), [](json const& body) {
                   // A body that is not an object, or that has no "addr", decodes from an empty
                   // object.
                   json const addr = body.is_object() ? body.value("addr", json::object()) : json::object();
                   return std::make_tuple(ToAddress(addr));
                 });
}

utils::link bt_ctrl::connection::get_signal(std::function<void(signal const&, std::error_code const&)> const& done) const {
  std::error_code const refusal = check_state();
  return Request(*this, done, "Failed response handler on getting Connection signal", refusal,
                 std::make_tuple(signal()), "connSignalGet", refusal ? json() : HandlePayload(*handle_),
                 [](json const& body) {
                   // The signal values sit in a nested "signal" object. Quality is read as
                   // unsigned and strength as signed, each as one byte.
                   json const& value = Required(body, "signal");
                   return std::make_tuple(
                       signal(Unsigned<std::uint8_t>(value, "quality"), Signed<std::int8_t>(value, "strength")));
                 });
}

utils::link bt_ctrl::connection::set_phy(phy value, callback const& done) {
  std::error_code refusal = check_state();
  // The PHY is checked against the controller's connection PHYs only after the state checks pass.
  if (!refusal && ctrl_.get_capabilities().conn_phys.count(value) == 0) refusal = error::bt_ctrl::unsupported_phy;
  json payload;
  if (!refusal) payload = {{"connHandle", *handle_}, {"connPhy", tavric::bt_ctrl::to_string(value)}};
  return Request(*this, done, "Failed response handler on setting Connection PHY", refusal, std::tuple<>(),
                 "connPhySet", payload, NoValues);
}

utils::link bt_ctrl::connection::get_phy(std::function<void(phy, std::error_code const&)> const& done) const {
  std::error_code const refusal = check_state();
  return Request(*this, done, "Failed response handler on getting Connection PHY", refusal,
                 std::make_tuple(phy::unknown), "connPhyGet", refusal ? json() : HandlePayload(*handle_),
                 [](json const& body) { return std::make_tuple(to_phy(Text(body, "connPhy"))); });
}

utils::link bt_ctrl::connection::set_params(std::uint16_t min_interval, std::uint16_t max_interval,
                                            std::uint16_t latency, std::uint16_t timeout, callback const& done) {
  std::error_code const refusal = check_state();
  json payload;
  if (!refusal) {
    // The four values are sent as given; this code does not check or order them.
    payload = {{"connHandle", *handle_},
               {"connParams",
                {{"intervalMin", min_interval}, {"intervalMax", max_interval}, {"latency", latency},
                 {"timeout", timeout}}}};
  }
  return Request(*this, done, "Failed response handler on setting Connection params", refusal, std::tuple<>(),
                 "connParamsSet", payload, NoValues);
}

utils::link bt_ctrl::connection::get_params(params_callback const& done) const {
  std::error_code const refusal = check_state();
  using values = std::tuple<std::uint16_t, std::uint16_t, std::uint16_t, std::uint16_t>;
  // These fixed values are what the callback receives on a refusal or a failed reply.
  return Request(*this, done, "Failed response handler on getting Connection params", refusal,
                 values(100, 100, 40, 2048), "connParamsGet", refusal ? json() : HandlePayload(*handle_),
                 [](json const& body) { return ToConnParams(Required(body, "connParams")); });
}

utils::link bt_ctrl::connection::set_latency(bool enabled, callback const& done) {
  std::error_code refusal = check_state();
  // Latency control requires both the controller capability and an incoming link. Outgoing or
  // unknown directions are refused.
  if (!refusal && (!ctrl_.get_capabilities().conn_latency_change || direction_ != direction::incoming))
    refusal = error::bt_ctrl::unsupported_functionality;
  json payload;
  if (!refusal) payload = {{"connHandle", *handle_}, {"enableLatency", enabled}};
  return Request(*this, done, "Failed response handler on setting Connection latency", refusal, std::tuple<>(),
                 "connLatencySet", payload, NoValues);
}

utils::link bt_ctrl::connection::get_latency(std::function<void(bool, std::error_code const&)> const& done) const {
  std::error_code refusal = check_state();
  // The same rule as `set_latency`; refused reads report false.
  if (!refusal && (!ctrl_.get_capabilities().conn_latency_change || direction_ != direction::incoming))
    refusal = error::bt_ctrl::unsupported_functionality;
  return Request(*this, done, "Failed response handler on getting Connection latency", refusal, std::make_tuple(false),
                 "connLatencyGet", refusal ? json() : HandlePayload(*handle_),
                 [](json const& body) { return std::make_tuple(Flag(body, "enableLatency")); });
}

tavric::bt_ctrl::connection::gattc const& bt_ctrl::connection::get_gattc() const {
  throw std::logic_error("Not implemented");
}

tavric::bt_ctrl::connection::gattc& bt_ctrl::connection::get_gattc() { throw std::logic_error("Not implemented"); }

tavric::bt_ctrl::connection::gatts& bt_ctrl::connection::get_gatts() const { return *gatts_; }

// The state only moves along allowed transitions, and any other requested change is dropped
// without a signal. The stored value is updated before the signal fires, so listeners read the new
// state.
void bt_ctrl::connection::on_state_change(state value) {
  state const current = *state_;
  if (value == current) return;
  switch (value) {
    case state::closed:
      if (handle_) {
        if (!ctrl_tracker_.expired()) {
          auto const indexed = ctrl_.conn_by_handle_.find(*handle_);
          if (indexed != ctrl_.conn_by_handle_.end()) {
            auto const object = indexed->second.lock();
            // The index entry is removed only if it points at this object or at nothing. An entry
            // already taken by another live object with the same handle survives.
            if (!object || object.get() == this) ctrl_.conn_by_handle_.erase(indexed);
          }
        }
        handle_.reset();
      }
      direction_ = direction::unknown;
      phy_ = phy::unknown;
      // A closed link forgets its handle, direction and PHY, and its MTU returns to the default.
      // No MTU or PHY signal is emitted for this reset.
      mtu_ = get_default_mtu();
      break;
    case state::opened:
      // Once a close has begun, a late opened report cannot reopen the link.
      if (current == state::closing) return;
      break;
    case state::closing:
      // A closed link cannot be marked closing. This keeps a close on an idle object from changing
      // its state.
      if (current == state::closed) return;
      break;
    case state::opening:
    case state::pending:
      // Setup can start only from closed, or advance from pending to opening. For example, an
      // opened link asked to go pending stays opened.
      if (current != state::closed && !(value == state::opening && current == state::pending)) return;
      close_reason_ = close_reason::unknown;
      // Setup without a known direction, as reached through advertising, is taken as incoming. The
      // outgoing connect sets its direction first.
      if (direction_ == direction::unknown) direction_ = direction::incoming;
      break;
  }
  *state_ = value;
  state_signal_(value);
}

void bt_ctrl::connection::on_mtu_change(std::uint16_t mtu, bool force) {
  // `force` emits the signal even when the MTU has not changed.
  if (mtu == mtu_ && !force) return;
  mtu_ = mtu;
  mtu_signal_(mtu);
}

void bt_ctrl::connection::on_phy_change(phy value) {
  // Like the parameters below, the PHY signal fires only on an actual change.
  if (value == phy_) return;
  phy_ = value;
  phy_signal_(value);
}

void bt_ctrl::connection::on_params_change(std::uint16_t min_interval, std::uint16_t max_interval,
                                           std::uint16_t latency, std::uint16_t timeout) {
  // The signal fires only if at least one of the four values differs from the stored ones.
  if (min_interval_ == min_interval && max_interval_ == max_interval && latency_ == latency && timeout_ == timeout)
    return;
  min_interval_ = min_interval;
  max_interval_ = max_interval;
  latency_ = latency;
  timeout_ = timeout;
  params_signal_(min_interval, max_interval, latency, timeout);
}

}  // namespace qorv::tavric::impl
