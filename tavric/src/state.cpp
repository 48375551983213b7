// The controller state the user sees (rebooting, disabled, enabled), driven
// by enable, reset and disable, by the session underneath and by the
// daemon's interface status; and the synchronisation on the way into
// enabled.
#include <set>
#include <stdexcept>
#include <utility>

#include "advertiser_impl.h"
#include "bt_ctrl_impl.h"
#include "connection_impl.h"
#include "gatts_impl.h"
#include "json_codec.h"

namespace qorv::tavric::impl {

namespace {

using json = nlohmann::json;

// The events a synchronisation subscribes, in order. Their handlers belong
// to the reservation, connection, advertiser and GATT tables.
char const* const kSyncEvents[] = {
    "freeResvsChanged", "advsChanged",   "advDataChanged",     "advPending",         "advStarting",
    "advStarted",       "advStopping",   "advStopped",         "connsChanged",       "connMtu",
    "connPhy",          "connParams",    "connPending",        "connOpening",        "connOpened",
    "connClosing",      "connClosed",    "gattsDbUpdated",     "gattsCharValueRead", "gattsCharValueWrite",
    "gattsDescValueRead", "gattsDescValueWrite",
};
static_assert(sizeof(kSyncEvents) / sizeof(kSyncEvents[0]) == 22);

}  // namespace

void bt_ctrl::drop_engine_later() {
  std::weak_ptr<wrox4::wrox4> current = engine_;
  std::weak_ptr<void> alive = alive_token_;
  event_loop_->post([this, current, alive] {
    if (alive.expired()) return;
    auto const engine = current.lock();
    if (engine && engine == engine_) {
      // Pending replies fail with "aborted" while it goes.
      std::shared_ptr<wrox4::wrox4> ended = std::move(engine_);
      engine_.reset();
    }
  });
}

utils::link bt_ctrl::enable(handshake_handler const& handler) {
  auto const wrapped = make_exception_wrapper(handler, "Failed response handler on enable");
  if (state_ == state::disabled) return enable_impl(wrapped);
  auto [callback, link] = misc::link_handler(wrapped, true);
  event_loop_->post([callback = callback] { callback(nullptr, error::bt_ctrl::inappropriate_state); });
  return link;
}

utils::link bt_ctrl::enable_impl(handshake_handler const& handler) {
  connect_wanted_ = true;
  auto [callback, link] = misc::link_handler(handler, true);
  std::weak_ptr<void> alive = alive_token_;
  connect_to_ctrl([this, alive, callback = callback](std::error_code const& e) {
    if (e || alive.expired()) {
      callback(nullptr, e ? e : std::error_code(error::bt_ctrl::no_instance));
      return;
    }
    handshake(callback);
  });
  on_state_change(state::rebooting);
  return link;
}

utils::link bt_ctrl::reset(callback const& handler) {
  drop_engine_later();
  auto [cancellable, link] = misc::link_handler(handler, true);
  auto const done = make_exception_wrapper(cancellable, "Failed response handler on reset");
  std::weak_ptr<void> alive = alive_token_;
  enable_impl([this, alive, done](std::shared_ptr<tavric::bt_ctrl::handshake_ctx> const& ctx,
                                  std::error_code const& e) {
    if (e || !ctx || alive.expired()) {
      done(e ? e : std::error_code(error::bt_ctrl::internal_failure));
      return;
    }
    ctx->finish(interface_name_, [done](std::string const&, std::error_code const& finished) { done(finished); });
  });
  return link;
}

void bt_ctrl::disable() {
  drop_engine_later();
  connect_wanted_ = false;
  on_connect_to_ctrl(error::bt_ctrl::operation_aborted, false);
  if (pending_handshake_start_) {
    auto start = std::move(pending_handshake_start_);
    pending_handshake_start_ = nullptr;
    event_loop_->post([start] { start(nullptr, error::bt_ctrl::operation_aborted); });
  }
  if (pending_handshake_finish_) {
    auto finish = std::move(pending_handshake_finish_);
    pending_handshake_finish_ = nullptr;
    event_loop_->post([finish] { finish("", error::bt_ctrl::operation_aborted); });
  }
  reset_reconn_scheduler_to_ctrl();
  disconnect_from_ctrl();
  on_state_change(state::disabled);
}

void bt_ctrl::on_state_change(state value) {
  if (value == state_) {
    // Still rebooting (or disabled) while a synchronisation runs: the
    // interface went away again before it completed, so it must not end in
    // enabled. Nothing changes for the user.
    if (value != state::enabled && !event_links_.empty()) clear_sync();
    return;
  }
  switch (value) {
    case state::rebooting:
    case state::disabled:
      state_ = value;
      on_advs_force_stopped(tavric::bt_ctrl::advertiser::stop_reason::interface_unavailable);
      on_conns_force_stopped(tavric::bt_ctrl::connection::close_reason::interface_unavailable);
      clear_sync();
      // The database copy and every sync end with the enabled state.
      gatts_->abort(error::bt_ctrl::inappropriate_state);
      state_signal_(value);
      break;
    case state::enabled:
      start_sync();
      break;
  }
}

void bt_ctrl::start_sync() {
  if (!engine_) return;
  // The status can be reported enabled twice on the way in (the event and
  // the "ifStatusGet" reply): one synchronisation serves both.
  if (auto const running = sync_waiter_.lock(); running && running->is_active()) return;
  event_links_.clear();
  std::weak_ptr<void> alive = alive_token_;
  auto waiter = std::make_shared<misc::waiter<std::function<void()>>>([this, alive] {
    if (alive.expired()) return;
    state_ = state::enabled;
    state_signal_(state::enabled);
  });
  sync_waiter_ = waiter;
  using event_handler = std::function<void(std::shared_ptr<wrox4::event_ctx> const&)>;
  std::map<std::string, event_handler> tables = {
      {"freeResvsChanged", misc::tie_member(&bt_ctrl::free_resvs_changed_event_handler, this, alive_token_)},
      {"advsChanged", misc::tie_member(&bt_ctrl::advs_changed_event_handler, this, alive_token_)},
      {"connsChanged", misc::tie_member(&bt_ctrl::conns_changed_event_handler, this, alive_token_)},
      // The GATT server database.
      {"gattsDbUpdated", misc::tie_member(&bt_ctrl::gatts_db_updated_event_handler, this, alive_token_)},
  };
  // Advertisers' states and data.
  using adv_state = tavric::bt_ctrl::advertiser::state;
  for (auto const& [name, value] : {std::pair{"advPending", adv_state::pending}, std::pair{"advStarting", adv_state::starting},
                                    std::pair{"advStarted", adv_state::started}, std::pair{"advStopping", adv_state::stopping},
                                    std::pair{"advStopped", adv_state::stopped}}) {
    adv_state const reported = value;
    tables[name] = misc::tie_handler(
        [this, reported](std::shared_ptr<wrox4::event_ctx> const& event) {
          adv_state_changed_event_handler(event, reported);
        },
        alive_token_);
  }
  tables["advDataChanged"] = misc::tie_member(&bt_ctrl::adv_data_changed_event_handler, this, alive_token_);
  // The peer's GATT reads and writes.
  for (auto const& [name, kind] : {std::pair{"gattsCharValueRead", gatts_value_event::char_read},
                                   std::pair{"gattsDescValueRead", gatts_value_event::desc_read},
                                   std::pair{"gattsCharValueWrite", gatts_value_event::char_write},
                                   std::pair{"gattsDescValueWrite", gatts_value_event::desc_write}}) {
    tables[name] = misc::tie_handler(
        [this, kind = kind](std::shared_ptr<wrox4::event_ctx> const& event) { gatts_value_event_handler(event, kind); },
        alive_token_);
  }
  // Connection events.
  {
    using conn_state = tavric::bt_ctrl::connection::state;
    std::pair<char const*, conn_state> const conn_states[] = {
        {"connPending", conn_state::pending}, {"connOpening", conn_state::opening},
        {"connOpened", conn_state::opened},   {"connClosing", conn_state::closing},
        {"connClosed", conn_state::closed},
    };
    for (auto const& [name, value] : conn_states) {
      tables[name] = misc::tie_handler(
          [this, value = value](std::shared_ptr<wrox4::event_ctx> const& event) {
            conn_state_changed_event_handler(event, value);
          },
          alive_token_);
    }
    tables["connMtu"] = misc::tie_member(&bt_ctrl::conn_mtu_event_handler, this, alive_token_);
    tables["connPhy"] = misc::tie_member(&bt_ctrl::conn_phy_event_handler, this, alive_token_);
    tables["connParams"] = misc::tie_member(&bt_ctrl::conn_params_event_handler, this, alive_token_);
  }
  for (char const* name : kSyncEvents) {
    // The other events reach the connection, advertiser and GATT server
    // objects, which come later.
    auto const table = tables.find(name);
    event_links_.emplace_back(engine_->set_event_handler(
        name, table != tables.end() ? table->second : [](std::shared_ptr<wrox4::event_ctx> const&) {}));
  }
  using reply_handler = void (bt_ctrl::*)(std::shared_ptr<wrox4::resp_ctx> const&);
  // Adopting makes the objects of the listed handles; they hold the waiter
  // until they have fetched their own status.
  using adopt_handler = void (bt_ctrl::*)(std::shared_ptr<misc::waiter<std::function<void()>>> const&);
  auto const request = [&](char const* action, reply_handler on_reply, adopt_handler adopt = nullptr) {
    engine_->send(
        wrox4::req_msg(action, wrox4_utils::payload(json::object())),
        [this, alive, waiter, on_reply, adopt](std::shared_ptr<wrox4::resp_ctx> const& reply) {
          // A synchronisation already given up (the interface left enabled
          // again, or another reply failed) neither fills the tables nor
          // closes the session.
          if (alive.expired() || !waiter->is_active()) return;
          if (to_error_code(*reply)) {
            waiter->abort();
            disconnect_from_ctrl();
            return;
          }
          try {
            (this->*on_reply)(reply);
            if (adopt != nullptr) (this->*adopt)(waiter);
          } catch (...) {
            // A malformed reply must not complete the synchronisation: the
            // engine reports the failed handler, which closes the session.
            waiter->abort();
            throw;
          }
        },
        true, std::chrono::seconds(0));
  };
  if (address_.is_type_unknown()) request("ifAddrGet", &bt_ctrl::iface_addr_get_resp_handler);
  if (client_id_) {
    request("freeResvsGet", &bt_ctrl::free_resvs_get_resp_handler);
    request("resvsGet", &bt_ctrl::resvs_get_resp_handler);
  }
  if (capabilities_.adv) request("advsGet", &bt_ctrl::advs_get_resp_handler, &bt_ctrl::sync_advs);
  if (capabilities_.conn) request("connsGet", &bt_ctrl::conns_get_resp_handler, &bt_ctrl::sync_conns);
}

void bt_ctrl::clear_sync() {
  if (auto waiter = sync_waiter_.lock()) waiter->abort();
  sync_waiter_.reset();
  event_links_.clear();
  address_ = address(addr_type::unknown, utils::mac_address());
  free_reservation_cnt_.clear();
  reservations_.clear();
  conn_max_ = 0;
  adv_max_ = 0;
  clear_advs();
  // Connection tables.
  conn_by_handle_.clear();
  conn_held_.clear();
  clean_conns();
}

void bt_ctrl::subscribe_iface_status() {
  if (!engine_) return;
  iface_status_link_ = engine_->set_event_handler(
      "ifStatusChanged", misc::tie_member(&bt_ctrl::iface_status_changed_event_handler, this, alive_token_));
  request_link_ = engine_->send(wrox4::req_msg("ifStatusGet", wrox4_utils::payload(json::object())),
                                misc::tie_member(&bt_ctrl::iface_status_get_resp_handler, this, alive_token_),
                                true, std::chrono::seconds(0));
}

void bt_ctrl::iface_status_get_resp_handler(std::shared_ptr<wrox4::resp_ctx> const& reply) {
  if (to_error_code(*reply)) {
    disconnect_from_ctrl();
    return;
  }
  // An unknown status text throws: the engine reports the failing handler
  // and the session closes.
  state const status = to_state(Body(*reply).at("status").get<std::string>());
  if (status != state::enabled) disconnect_from_ctrl();
  on_state_change(status);
}

void bt_ctrl::iface_status_changed_event_handler(std::shared_ptr<wrox4::event_ctx> const& event) {
  on_state_change(to_state(Body(*event).at("status").get<std::string>()));
}

void bt_ctrl::gatts_db_updated_event_handler(std::shared_ptr<wrox4::event_ctx> const& event) {
  json const body = Body(*event);
  json const& listed = body.at("handles");
  if (!listed.is_array()) throw std::runtime_error("bad type of [handles]");
  std::set<unsigned> handles;
  for (json const& handle : listed) {
    if (!handle.is_number_unsigned()) throw std::runtime_error("bad handle in [handles]");
    handles.insert(handle.get<unsigned>());
  }
  if (state_ == state::enabled) gatts_->on_updated(handles);
}

void bt_ctrl::iface_addr_get_resp_handler(std::shared_ptr<wrox4::resp_ctx> const& reply) {
  json const body = Body(*reply);
  json const& addr = body.at("addr");
  address_ = address(to_addr_type(addr.at("type").get<std::string>()),
                     utils::mac_address(addr.at("mac").get<std::string>()));
}

}  // namespace qorv::tavric::impl
