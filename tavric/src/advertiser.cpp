// One advertising set: its requests to the daemon, the local copy of its
// state and the hand-over of a connectable start's reply to its connection.
#include <limits>
#include <stdexcept>
#include <tuple>
#include <utility>

#include "advertiser_impl.h"
#include "connection_impl.h"
#include "reply.h"

namespace qorv::tavric::impl {

namespace {

using json = nlohmann::json;
using adv_state = tavric::bt_ctrl::advertiser::state;
using conn_state = tavric::bt_ctrl::connection::state;

// The connection's state as a connectable start's reply leaves it. A set
// that runs waits for its phone: the connection is opening with the
// daemon's handle, so that the phone that connects next is answered.
conn_state ToConnState(adv_state status) {
  switch (status) {
    case adv_state::pending:
      return conn_state::pending;
    case adv_state::starting:
    case adv_state::started:
      return conn_state::opening;
    case adv_state::stopping:
      return conn_state::closing;
    case adv_state::stopped:
      break;
  }
  return conn_state::closed;
}

}  // namespace

// Builds the request's data object. "primary" is written only when data has entries, while
// "scanRsp" is written whenever scan_rsp is present, even as an empty array. An entry with an
// empty value carries only its "type"; otherwise the value goes in as text from
// misc::to_hex_string.
json bt_ctrl::advertiser::to_json(adv_data const& data, std::optional<adv_data> const& scan_rsp) {
  auto const items = [](adv_data const& entries) {
    json list = json::array();
    for (auto const& [type, value] : entries) {
      json item = {{"type", type}};
      if (!value.empty()) item["value"] = misc::to_hex_string(value, "", true);
      list.push_back(std::move(item));
    }
    return list;
  };
  json out = json::object();
  if (!data.empty()) out["primary"] = items(data);
  if (scan_rsp) out["scanRsp"] = items(*scan_rsp);
  return out;
}

// The set keeps its numbers ascending and unique, so {39, 37} becomes ["ch37", "ch39"].
json bt_ctrl::advertiser::to_json(std::set<std::uint8_t> const& channels) {
  json names = json::array();
  for (std::uint8_t channel : channels) names.push_back("ch" + std::to_string(channel));
  return names;
}

// The first two characters of each name are skipped without being compared to anything; the rest
// must be one to three decimal digits no greater than 0xFF. For example, "ch38" gives 38, "ch"
// throws, and "ch256" throws at the range check. Duplicate names collapse in the set.
std::set<std::uint8_t> bt_ctrl::advertiser::to_channel_map(json const& names) {
  if (!names.is_array()) throw std::runtime_error("channel map is not an array");
  std::set<std::uint8_t> channels;
  for (json const& name : names) {
    std::string const text = name.get<std::string>();
    std::string const digits = text.size() > 2 ? text.substr(2) : std::string();
    // Capping the digits at three keeps std::stoul far from overflow; the range check below then
    // rejects 256 to 999.
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 3) {
      throw std::runtime_error("bad channel name [" + text + "]");
    }
    unsigned long const number = std::stoul(digits);
    if (number > 0xFF) throw std::runtime_error("bad channel name [" + text + "]");
    channels.insert(static_cast<std::uint8_t>(number));
  }
  return channels;
}

// state_ is shared so a start's reply can still read the state after this object is gone. Handlers
// hold weak copies of tracker_ to tell whether this object still lives before they touch it
// through this.
bt_ctrl::advertiser::advertiser(impl::bt_ctrl& ctrl, std::optional<std::uint16_t> handle, state value)
    : ctrl_(ctrl),
      ctrl_tracker_(ctrl.alive_token_),
      loop_(ctrl.event_loop_),
      handle_(handle),
      state_(std::make_shared<state>(value)),
      tracker_(std::make_shared<int>(0)) {}

// Starts stopped, so the status from the reply passes the transition rules: stopped to started or
// stopping is accepted. Without an engine nothing is sent, and the waiter is not kept.
bt_ctrl::advertiser::advertiser(impl::bt_ctrl& ctrl, std::uint16_t handle, std::shared_ptr<sync_waiter> const& waiter)
    : advertiser(ctrl, std::optional<std::uint16_t>(handle), state::stopped) {
  if (!ctrl.engine_) return;
  std::weak_ptr<void> const alive = tracker_;
  ctrl.engine_->send(
      wrox4::req_msg("advStatusGet", wrox4_utils::payload(json{{"advHandle", handle}})),
      [this, alive, waiter](std::shared_ptr<wrox4::resp_ctx> const& reply) {
        // The share of the waiter goes with this handler.
        if (!alive.expired()) status_get_resp_handler(reply, waiter);
      },
      true, std::chrono::seconds(0));
}

// Only objects still registered with a live controller go further. Registered objects are unlisted
// and their handle index is dropped. A set that is not stopped is asked to stop first. A
// replacement then follows the handle in whatever state that stop left.
bt_ctrl::advertiser::~advertiser() {
  if (ctrl_tracker_.expired()) return;
  auto const entry = ctrl_.adv_objects_.find(this);
  if (entry == ctrl_.adv_objects_.end()) return;
  ctrl_.adv_objects_.erase(entry);
  if (handle_) ctrl_.forget_adv_handle(*handle_, this);
  if (*state_ == state::stopped) return;
  if (*state_ != state::stopping) stop([](std::error_code const&) {});
  // The daemon still runs the set: the controller follows it until it
  // reports it stopped. A set whose start is unanswered is taken over by
  // the start's reply.
  if (handle_) ctrl_.adv_held_[*handle_] = std::make_shared<advertiser>(ctrl_, *handle_, *state_);
}

// loop_ is a shared copy, so posting still works after the controller is gone.
void bt_ctrl::advertiser::post(std::function<void()> fn) const { loop_->post(fn); }

template <class... A>
std::function<void(A...)> bt_ctrl::advertiser::wrap(std::function<void(A...)> const& handler,
                                                    std::string const& text) const {
  // While the controller lives, its wrapper reports a throwing handler with text. Otherwise the
  // exception is swallowed here.
  if (!ctrl_tracker_.expired()) return ctrl_.make_exception_wrapper(handler, text);
  // Nobody is left to report to.
  return [handler](A... args) {
    try {
      handler(std::forward<A>(args)...);
    } catch (...) {
    }
  };
}

// Always goes through ctrl_.engine_. Callers run check() first, which fails without an engine.
void bt_ctrl::advertiser::send(char const* action, json const& payload,
                               std::function<void(std::shared_ptr<wrox4::resp_ctx> const&)> const& on_reply) const {
  ctrl_.engine_->send(wrox4::req_msg(action, wrox4_utils::payload(payload)), on_reply, true, std::chrono::seconds(0));
}

// The order decides the code: a missing controller beats a wrong controller state, which beats a
// missing capability.
std::error_code bt_ctrl::advertiser::check() const {
  if (ctrl_tracker_.expired()) return error::bt_ctrl::no_instance;
  if (ctrl_.state_ != tavric::bt_ctrl::state::enabled || !ctrl_.engine_) return error::bt_ctrl::inappropriate_state;
  if (!ctrl_.capabilities_.adv) return error::bt_ctrl::unsupported_functionality;
  return {};
}

// Running means exactly started. A started set without a handle is reported as internal_failure,
// not as a state error.
std::error_code bt_ctrl::advertiser::check_state() const {
  if (std::error_code const e = check()) return e;
  if (*state_ != state::started) return error::advertiser::inappropriate_state;
  if (!handle_) return error::advertiser::internal_failure;
  return {};
}

// Whether the handler's exceptions are reported depends on the controller being alive at connect
// time, not when the signal fires.
utils::link bt_ctrl::advertiser::notify_on_state_change(std::function<void(state)> const& handler) const {
  return state_signal_.connect(wrap(handler, "Failed notification handler on ADV state change"));
}

utils::link bt_ctrl::advertiser::notify_on_data_change(
    std::function<void(adv_data const&, std::optional<adv_data> const&)> const& handler) const {
  return data_signal_.connect(wrap(handler, "Failed notification handler on ADV data change"));
}

void bt_ctrl::advertiser::on_data_change(adv_data const& data, std::optional<adv_data> const& scan_rsp) {
  data_signal_(data, scan_rsp);
}

void bt_ctrl::advertiser::on_state_change(state value) {
  // Subscribers hear only accepted changes, so a repeated or refused state is silent.
  if (on_state_change_impl(value)) state_signal_(value);
}

// Rules: a repeat is refused. stopped is always accepted. started is refused while stopping, so a
// late start cannot undo a stop. stopping is refused once stopped. starting comes only from
// stopped or pending. pending comes only from stopped. Example: pending, then stop(), gives
// stopping; a reply saying started is then refused and the state stays stopping.
bool bt_ctrl::advertiser::on_state_change_impl(state value) {
  state const current = *state_;
  if (value == current) return false;
  switch (value) {
    case state::stopped:
      listener_.reset();
      listener_link_ = utils::link();
      // The handle is unlisted here, since the daemon may give the same handle to another set
      // next.
      if (handle_) {
        if (!ctrl_tracker_.expired()) ctrl_.forget_adv_handle(*handle_, this);
        handle_.reset();
      }
      break;
    case state::started:
      if (current == state::stopping) return false;
      break;
    case state::stopping:
      if (current == state::stopped) return false;
      break;
    case state::starting:
      if (current != state::stopped && current != state::pending) return false;
      stop_reason_ = stop_reason::unknown;
      break;
    case state::pending:
      if (current != state::stopped) return false;
      stop_reason_ = stop_reason::unknown;
      break;
  }
  *state_ = value;
  return true;
}

// The start's checks in order; the first failure decides.
std::error_code bt_ctrl::advertiser::start_checks(phy value, std::set<std::uint8_t> const& channel_map,
                                                  std::optional<std::int8_t> tx_power, std::uint16_t interval,
                                                  reservation_ptr const& adv_reservation,
                                                  tavric::bt_ctrl::connection* conn,
                                                  reservation_ptr const& conn_reservation,
                                                  std::shared_ptr<bt_ctrl::connection>& listener) const {
  using type = tavric::bt_ctrl::reservation::type;
  if (std::error_code const e = check()) return e;
  // A start is allowed only from stopped, so a pending or stopping set cannot start again.
  if (*state_ != state::stopped) return error::advertiser::inappropriate_state;
  if ((adv_reservation && adv_reservation->get_type() != type::advertiser) ||
      (conn_reservation && conn_reservation->get_type() != type::connection)) {
    return error::bt_ctrl::unexpected_resource_type;
  }
  // A connectable start needs both reservations or neither; a non-connectable one may carry
  // either.
  if (conn != nullptr && bool(adv_reservation) != bool(conn_reservation)) {
    return error::bt_ctrl::asymmetric_resource_reservation;
  }
  auto const& caps = ctrl_.capabilities_;
  if (value != phy::unknown && caps.adv_phys.count(value) == 0) return error::bt_ctrl::unsupported_phy;
  // An empty map passes and leaves the channel choice to the daemon, since start then sends no
  // "channelMap".
  for (std::uint8_t channel : channel_map) {
    if (channel < 37 || channel > 39) return error::advertiser::bad_channel_map;
  }
  // The power may be at most 10. std::int8_t's minimum is refused too; it is also the value
  // get_tx_power reports on an error.
  if (tx_power && (*tx_power > 10 || *tx_power == std::numeric_limits<std::int8_t>::min())) {
    return error::advertiser::bad_tx_power;
  }
  // The lower bound depends on extended advertising. For example, an interval of 50 passes with
  // ext_adv but fails with 100 as the floor without it.
  if (interval < (caps.ext_adv ? 20 : 100) || interval > 30000) return error::advertiser::bad_interval;
  if ((conn == nullptr && !caps.scn_adv) || (conn != nullptr && !caps.conn_adv)) {
    return error::bt_ctrl::unsupported_functionality;
  }
  // The connection must be one the controller knows and must be closed. listener is set only on
  // this path.
  if (conn != nullptr) {
    listener = ctrl_.find_conn_object(conn);
    if (!listener) return error::connection::bad_instance;
    if (listener->get_state() != conn_state::closed) return error::connection::inappropriate_state;
  }
  return {};
}

// What the reply of one "advStart" needs; it may outlive the object.
class bt_ctrl::advertiser::start_reply {
 public:
  // Used only while self_alive has not expired.
  advertiser* self;
  std::weak_ptr<void> self_alive;
  // Used only while ctrl_alive has not expired.
  impl::bt_ctrl* ctrl;
  std::weak_ptr<void> ctrl_alive;
  // The object's own state_: a stop requested before the object was dropped still shows here as
  // stopping.
  std::shared_ptr<state> cell;
  std::shared_ptr<start_signal> signal;
  start_callback done;
  // Empty for a non-connectable start; both the connection fields and the connection callback
  // depend on it.
  bt_ctrl::connection::connect_completion connected;

  void operator()(std::shared_ptr<wrox4::resp_ctx> const& reply) const {
    std::chrono::seconds adv_time{0}, conn_time{0};
    std::uint16_t handle = 0, conn_handle = 0;
    state status = state::stopped;
    // The connection's handle and time are read only for connectable starts. Any read failure
    // takes the failed path.
    std::error_code const e = ReadReply(*reply, [&](json const& body) {
      adv_time = std::chrono::seconds(Signed<std::int64_t>(body, "advGuaranteedTime"));
      handle = Unsigned<std::uint16_t>(body, "advHandle");
      status = advertiser::to_state(Text(body, "status"));
      if (connected) {
        conn_handle = Unsigned<std::uint16_t>(body, "connHandle");
        conn_time = std::chrono::seconds(Signed<std::int64_t>(body, "connGuaranteedTime"));
      }
    });
    if (e) {
      failed(e);
    } else {
      succeeded(adv_time, handle, status, conn_handle, conn_time);
    }
  }

 private:
  // The set is not running, so stops parked on the signal complete with success. done gets zero
  // times and the error, and a waiting connection is closed with the same error.
  void failed(std::error_code const& e) const {
    if (!self_alive.expired()) self->on_state_change(state::stopped);
    (*signal)(std::error_code());
    done(std::chrono::seconds(0), std::chrono::seconds(0), e);
    if (connected) connected(0, conn_state::closed, e);
  }

  void succeeded(std::chrono::seconds adv_time, std::uint16_t handle, state status, std::uint16_t conn_handle,
                 std::chrono::seconds conn_time) const {
    // The set followed after the reply: this object, an adopted replacement, or none when the set
    // already stopped or the controller is gone.
    advertiser* target = nullptr;
    if (self_alive.expired()) {
      if (!ctrl_alive.expired() && status != state::stopped) {
        // Dropped while the start was unanswered: the controller follows
        // the set, and stops it if a stop was asked for meanwhile.
        state const from = *cell == state::stopping ? state::stopping : status;
        auto adopted = std::make_shared<advertiser>(*ctrl, handle, from);
        ctrl->adv_held_[handle] = adopted;
        target = adopted.get();
      }
    } else {
      // The status passes the transition rules. If a stop was parked, started is refused and the
      // state stays stopping with the new handle, so the stop below can name the set.
      self->handle_ = handle;
      self->on_state_change(status);
      // Only while the object still holds the handle: a set that ended
      // stopped has none, and its handle may name another set next.
      if (self->handle_ && !ctrl_alive.expired()) ctrl->index_adv_handle(handle, self);
      target = self;
    }
    // Example: stop() before the reply leaves stopping, and the reply brings handle 3 and started.
    // stop() then sends "advStop" for handle 3, and the parked stops get its result instead of an
    // early success.
    if (target != nullptr && target->get_state() == state::stopping) {
      auto const waiting = signal;
      target->stop([waiting](std::error_code const& stopped) { (*waiting)(stopped); });
    } else {
      // A stop parked meanwhile and the set already stopped, or nothing
      // waits.
      (*signal)(std::error_code());
    }
    // The connection time is reported only for a connectable start.
    done(adv_time, connected ? std::optional<std::chrono::seconds>(conn_time) : std::nullopt, std::error_code());
    // The connection gets the daemon's connection handle and the state the set's status maps to.
    if (connected) connected(conn_handle, ToConnState(status), std::error_code());
  }
};

utils::link bt_ctrl::advertiser::start(address const& own, phy value, std::set<std::uint8_t> channel_map,
                                       std::optional<std::int8_t> tx_power, std::uint16_t interval,
                                       adv_data const& data, std::optional<adv_data> const& scan_rsp,
                                       reservation_ptr const& adv_reservation, tavric::bt_ctrl::connection* conn,
                                       reservation_ptr const& conn_reservation, start_callback const& done) {
  // done is wrapped once here. Every early error is posted, so done never runs inside start().
  auto [callback, link] = misc::link_handler(wrap(done, "Failed response handler on ADV start"), true);
  std::shared_ptr<bt_ctrl::connection> listener;
  if (std::error_code const e =
          start_checks(value, channel_map, tx_power, interval, adv_reservation, conn, conn_reservation, listener)) {
    post([callback = callback, e] { callback(std::chrono::seconds(0), std::chrono::seconds(0), e); });
    return link;
  }
  // The set is connectable exactly when a connection passed the checks.
  json cfg = {{"interval", interval}, {"connectable", listener != nullptr}};
  if (tx_power) cfg["txPower"] = *tx_power;
  if (!channel_map.empty()) cfg["channelMap"] = to_json(channel_map);
  if (value != phy::unknown) cfg["advPhy"] = tavric::bt_ctrl::to_string(value);
  if (own) cfg["addr"] = ToJson(own);
  json payload = {{"cfg", std::move(cfg)}, {"data", to_json(data, scan_rsp)}};
  // Reservation ids are sent only when the controller resolves one.
  if (auto const id = ctrl_.get_reserv_id(adv_reservation)) payload["advResvId"] = *id;
  if (auto const id = ctrl_.get_reserv_id(conn_reservation)) payload["connResvId"] = *id;

  // A new signal per start, so stops parked on an earlier start never wait on this one.
  start_signal_ = std::make_shared<start_signal>();
  // The reply takes shared copies of the state and the signal, so it works even if this object is
  // gone when it arrives.
  start_reply reply{this,   tracker_,     &ctrl_,   ctrl_.alive_token_,
                    state_, start_signal_, callback, listener ? listener->get_on_connect_resp_handler() : nullptr};
  send("advStart", payload, reply);
  // The announcement waits until the connection is linked, so subscribers to pending already see
  // the listener in place.
  bool const changed = on_state_change_impl(state::pending);
  if (listener) {
    listener_ = listener;
    std::weak_ptr<void> const alive = tracker_;
    // A connection that begins closing turns the set to stopping.
    listener_link_ = listener->notify_on_state_change([this, alive](conn_state s) {
      if (s == conn_state::closing && !alive.expired()) on_state_change(state::stopping);
    });
    listener->on_state_change(conn_state::pending);
  }
  // Announced only when the change was accepted and the state is still pending at this point.
  if (changed && *state_ == state::pending) state_signal_(state::pending);
  return link;
}

utils::link bt_ctrl::advertiser::stop(callback const& done) {
  auto [callback, link] = misc::link_handler(wrap(done, "Failed response handler on ADV stop"), true);
  // A stopped set completes at once; nothing is sent.
  if (*state_ == state::stopped) {
    post([callback = callback] { callback(std::error_code()); });
    return link;
  }
  if (handle_) {
    if (std::error_code const e = check()) {
      post([callback = callback, e] { callback(e); });
      return link;
    }
    // A connectable set stops with its connection.
    if (auto const conn = get_listener()) return conn->close(done);
    impl::bt_ctrl* ctrl = &ctrl_;
    std::weak_ptr<void> const ctrl_alive = ctrl_.alive_token_;
    send("advStop", json{{"advHandle", *handle_}},
         [ctrl, ctrl_alive, callback = callback](std::shared_ptr<wrox4::resp_ctx> const& reply) {
           std::error_code e = to_error_code(*reply);
           // The set is gone already.
           if (e == error::advertiser::inappropriate_state || e == error::bt_ctrl::inappropriate_state) {
             e = std::error_code();
           } else if (e && !ctrl_alive.expired()) {
             ctrl->disconnect_from_ctrl();
           }
           callback(e);
         });
    // Stopping starts right after the request; the reply only completes the callback and changes
    // no state.
    on_state_change(state::stopping);
    return link;
  }
  // The start is unanswered: its reply stops the set and completes this.
  on_state_change(state::stopping);
  // Without a start there is no reply to wait for, so the stop completes at once.
  if (!start_signal_) {
    post([callback = callback] { callback(std::error_code()); });
    return link;
  }
  // done is wrapped again for the parked stop, and this signal's link is returned instead of the
  // one made above.
  utils::link parked = start_signal_->connect(wrap(done, "Failed response handler on ADV stop"));
  // A connectable start that is still waiting also closes its connection.
  if (auto const conn = get_listener()) conn->on_state_change(conn_state::closing);
  return parked;
}

utils::link bt_ctrl::advertiser::set_reservation(reservation_ptr const& adv_reservation,
                                                 reservation_ptr const& conn_reservation, callback const& done) {
  using type = tavric::bt_ctrl::reservation::type;
  auto [callback, link] = misc::link_handler(wrap(done, "Failed response handler on setting ADV reservation"), true);
  std::error_code e = check_state();
  // The set may change hands while it still waits for its slot.
  if (e == error::advertiser::inappropriate_state && handle_ && (*state_ == state::pending || *state_ == state::starting)) {
    e = std::error_code();
  }
  if (!e) {
    if ((adv_reservation && adv_reservation->get_type() != type::advertiser) ||
        (conn_reservation && conn_reservation->get_type() != type::connection)) {
      e = error::bt_ctrl::unexpected_resource_type;
    } else if (get_listener() && bool(adv_reservation) != bool(conn_reservation)) {
      e = error::bt_ctrl::asymmetric_resource_reservation;
    }
  }
  if (e) {
    post([callback = callback, e] { callback(e); });
    return link;
  }
  // handle_ is set here, since every accepted path above needs it.
  json payload = {{"advHandle", *handle_}};
  if (auto const id = ctrl_.get_reserv_id(adv_reservation)) payload["advResvId"] = *id;
  if (auto const id = ctrl_.get_reserv_id(conn_reservation)) payload["connResvId"] = *id;
  send("advResvSet", payload,
       [callback = callback](std::shared_ptr<wrox4::resp_ctx> const& reply) { callback(to_error_code(*reply)); });
  return link;
}

utils::link bt_ctrl::advertiser::set_data(adv_data const& data, std::optional<adv_data> const& scan_rsp,
                                          callback const& done) {
  auto [callback, link] = misc::link_handler(wrap(done, "Failed response handler on setting ADV data"), true);
  // Data can be set only while the set runs.
  if (std::error_code const e = check_state()) {
    post([callback = callback, e] { callback(e); });
    return link;
  }
  send("advDataSet", json{{"advHandle", *handle_}, {"data", to_json(data, scan_rsp)}},
       [callback = callback](std::shared_ptr<wrox4::resp_ctx> const& reply) { callback(to_error_code(*reply)); });
  return link;
}

// A getter of a running set: the running check, then `action`; `read`
// turns the reply's body into the values, `defaults` stand in on an error.
template <class Done, class Values, class Read>
utils::link bt_ctrl::advertiser::query(char const* action, char const* text, Done const& done, Values defaults,
                                       Read read) const {
  // Each getter's result tuple is spread into the callback followed by the error. For example,
  // get_interval's (20) becomes callback(20, e).
  auto [callback, link] = misc::link_handler(wrap(done, text), true);
  auto const complete = [callback = callback](Values const& values, std::error_code const& e) {
    std::apply([&](auto const&... v) { callback(v..., e); }, values);
  };
  // Only a started set with a handle is asked.
  if (std::error_code const e = check_state()) {
    post([complete, defaults, e] { complete(defaults, e); });
    return link;
  }
  send(action, json{{"advHandle", *handle_}},
       [complete, defaults, read](std::shared_ptr<wrox4::resp_ctx> const& reply) {
         Values values = defaults;
         std::error_code const e = ReadReply(*reply, [&](json const& body) { values = read(body); });
         // On a failed read, whatever read produced is dropped and the defaults are reported
         // instead.
         complete(e ? defaults : values, e);
       });
  return link;
}

utils::link bt_ctrl::advertiser::get_data(
    std::function<void(adv_data const&, std::optional<adv_data> const&, std::error_code const&)> const& done) const {
  return query("advDataGet", "Failed response handler on getting ADV data", done,
               std::tuple<adv_data, std::optional<adv_data>>(), [](json const& body) {
                 // A body without "data" is read as an empty object.
                 auto const [data, scan_rsp] = to_adv_data(body.value("data", json::object()));
                 return std::make_tuple(data, scan_rsp);
               });
}

utils::link bt_ctrl::advertiser::get_address(
    std::function<void(address const&, std::error_code const&)> const& done) const {
  return query("advAddressGet", "Failed response handler on getting ADV address", done,
               std::make_tuple(address(addr_type::unknown, utils::mac_address())),
               [](json const& body) { return std::make_tuple(ToAddress(body.value("addr", json::object()))); });
}

// The four parameter getters are wrapped like the others: an exception of
// the caller's callback must not reach the message engine, which would end
// the session.
utils::link bt_ctrl::advertiser::get_interval(std::function<void(std::uint16_t, std::error_code const&)> const& done) const {
  // On an error the interval reported is 20.
  return query("advIntervalGet", "Failed response handler on getting ADV interval", done,
               std::make_tuple(std::uint16_t(20)), [](json const& body) { return std::make_tuple(Signed<std::uint16_t>(body, "interval")); });
}

utils::link bt_ctrl::advertiser::get_tx_power(std::function<void(std::int8_t, std::error_code const&)> const& done) const {
  // On an error the power reported is std::int8_t's minimum, the value start refuses.
  return query("advTxPowerGet", "Failed response handler on getting ADV TX power", done,
               std::make_tuple(std::numeric_limits<std::int8_t>::min()),
               [](json const& body) { return std::make_tuple(Signed<std::int8_t>(body, "txPower")); });
}

utils::link bt_ctrl::advertiser::get_channel_map(
    std::function<void(std::set<std::uint8_t> const&, std::error_code const&)> const& done) const {
  return query("advChannelMapGet", "Failed response handler on getting ADV channel map", done,
               std::tuple<std::set<std::uint8_t>>(),
               [](json const& body) { return std::make_tuple(to_channel_map(Required(body, "channelMap"))); });
}

utils::link bt_ctrl::advertiser::get_phy(std::function<void(phy, std::error_code const&)> const& done) const {
  // On an error the PHY reported is unknown.
  return query("advPhyGet", "Failed response handler on getting ADV PHY", done, std::make_tuple(phy::unknown),
               [](json const& body) { return std::make_tuple(to_phy(Text(body, "advPhy"))); });
}

utils::link bt_ctrl::advertiser::get_connection(
    std::function<void(std::shared_ptr<tavric::bt_ctrl::connection const> const&, std::error_code const&)> const& done)
    const {
  using conn_ptr = std::shared_ptr<tavric::bt_ctrl::connection const>;
  auto [callback, link] = misc::link_handler(wrap(done, "Failed response handler on getting ADV connection"), true);
  std::error_code e = check();
  // Unlike the other getters, any state but stopped is enough.
  if (!e && *state_ == state::stopped) e = error::advertiser::inappropriate_state;
  if (e) {
    post([callback = callback, e] { callback(nullptr, e); });
    return link;
  }
  if (!handle_) {
    // The start is unanswered and there is no handle to ask with: the
    // connection the start was given is the one the set will report.
    conn_ptr const listening = get_listener();
    post([callback = callback, listening] { callback(listening, std::error_code()); });
    return link;
  }
  impl::bt_ctrl* ctrl = &ctrl_;
  std::weak_ptr<void> const ctrl_alive = ctrl_.alive_token_;
  std::weak_ptr<void> const alive = tracker_;
  send("advConnectionGet", json{{"advHandle", *handle_}},
       [callback = callback, ctrl, ctrl_alive, alive](std::shared_ptr<wrox4::resp_ctx> const& reply) {
         std::optional<std::uint16_t> handle;
         // A missing "connHandle", or one that is not an unsigned number, gives no connection and
         // no error.
         std::error_code e = ReadReply(*reply, [&](json const& body) {
           auto const found = body.find("connHandle");
           if (found != body.end() && found->is_number_unsigned()) handle = Unsigned<std::uint16_t>(body, "connHandle");
         });
         // The object and the controller are checked again, since either may be gone by the time
         // the reply arrives.
         if (!e && alive.expired()) e = error::advertiser::inappropriate_state;
         if (!e && ctrl_alive.expired()) e = error::bt_ctrl::no_instance;
         if (!e && ctrl->state_ != tavric::bt_ctrl::state::enabled) e = error::bt_ctrl::inappropriate_state;
         if (e) {
           callback(nullptr, e);
           return;
         }
         // The controller's connection for the handle is reported.
         callback(handle ? conn_ptr(ctrl->find_conn(*handle)) : nullptr, std::error_code());
       });
  return link;
}

void bt_ctrl::advertiser::status_get_resp_handler(std::shared_ptr<wrox4::resp_ctx> const& reply,
                                                  std::shared_ptr<sync_waiter> const& waiter) {
  std::optional<state> status;
  // Only a successful read reaches the status, so *status is set whenever there is no error.
  std::error_code const e = ReadReply(*reply, [&](json const& body) { status = to_state(Text(body, "status")); });
  if (!e) {
    // The waiter's share ends when this handler is dropped, which completes this set's part of the
    // synchronisation.
    on_state_change(*status);
    return;
  }
  // The set ended meanwhile: nothing to follow.
  if (e == error::advertiser::inappropriate_state) return;
  // This synchronisation never completes; the next session synchronises
  // again.
  waiter->abort();
  if (!ctrl_tracker_.expired()) ctrl_.disconnect_from_ctrl();
}

}  // namespace qorv::tavric::impl
