#pragma once
// The one implementation object behind bt_ctrl. So far it holds what needs no
// session with the daemon: the transport and reconnect timer it will use,
// the log and exception handlers, the state and its subscribers, the
// address and capabilities. Operations that talk to the daemon throw
// std::logic_error "Not implemented" until the session exists.

#include <array>
#include <map>
#include <chrono>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "tavric/tavric.h"

namespace qorv::wrox4 {
class event_ctx;
class resp_ctx;
class wrox4;
}

namespace qorv::tavric::impl {

class bt_ctrl : public tavric::bt_ctrl {
 public:
  // The implementations of the public objects (connection_impl.h).
  class connection;

  bt_ctrl(std::shared_ptr<utils::event_loop> const& loop, std::optional<std::array<std::uint8_t, 16>> const& client_id,
          utils::ip_address const& address, std::uint16_t port);
  ~bt_ctrl() override;

  // A log line: collected only while a log handler is installed, handed to
  // it with the prefix when the builder goes.
  class log {
   public:
    log(bt_ctrl const& ctrl, log_level level) : ctrl_(ctrl), level_(level) {}
    log(log const&) = delete;
    ~log();
    template <class T>
    log& operator<<(T const& value) {
      if (ctrl_.log_handler_) text_ << value;
      return *this;
    }

   private:
    bt_ctrl const& ctrl_;
    log_level level_;
    std::ostringstream text_;
  };
  log log_error() const { return log(*this, log_level::error); }
  log log_warning() const { return log(*this, log_level::warning); }
  log log_info() const { return log(*this, log_level::info); }
  log log_debug() const { return log(*this, log_level::debug); }

  // `handler`, with anything it throws reported to the exception handler as
  // `text` (while this object lives).
  template <class... A>
  std::function<void(A...)> make_exception_wrapper(std::function<void(A...)> const& handler,
                                                   std::string const& text) const {
    std::weak_ptr<void> alive = alive_token_;
    bt_ctrl const* self = this;
    return [handler, text, alive, self](A... args) {
      try {
        handler(std::forward<A>(args)...);
      } catch (...) {
        if (!alive.expired()) self->handle_exception(text);
      }
    };
  }
  void handle_exception(std::string const& text) const;

  // The library's error for an exchange's outcome or a daemon's API error
  // code.
  static std::error_code to_error_code(wrox4_utils::error const& e);
  static std::error_code to_error_code(wrox4::resp_ctx const& reply);

  utils::link set_log_handler(std::function<void(log_level, std::string const&)> const& handler,
                              std::string const& tag) override;
  utils::link set_exception_handler(std::function<void(std::string const&)> const& handler) override;
  utils::link enable(
      std::function<void(std::shared_ptr<handshake_ctx> const&, std::error_code const&)> const& done) override;
  utils::link reset(callback const& done) override;
  void disable() override;
  state get_state() const override { return state_; }
  utils::link notify_on_state_change(std::function<void(state)> const& handler) const override;
  address const& get_address() const override { return address_; }
  utils::link start_scan(std::set<phy> const& phys, bool active, callback const& done) override;
  utils::link stop_scan(callback const& done) override;
  utils::link notify_on_scan_result(std::function<void(scan_result const&)> const& handler) const override;
  utils::link notify_on_scan_stopped(std::function<void()> const& handler) const override;
  std::shared_ptr<tavric::bt_ctrl::connection> create_connection() override;
  unsigned get_connection_max_cnt() const override;
  utils::link get_connection_queue(
      std::function<void(connection_queue const&, std::error_code const&)> const& done) const override;
  utils::link notify_on_connection_queue_changed(
      std::function<void(connection_queue const&)> const& handler) const override;
  utils::link notify_on_new_connection(
      std::function<void(std::shared_ptr<tavric::bt_ctrl::connection const> const&)> const& handler) const override;
  std::shared_ptr<tavric::bt_ctrl::advertiser> create_advertiser() override;
  unsigned get_advertiser_max_cnt() const override;
  utils::link get_advertiser_queue(
      std::function<void(advertiser_queue const&, std::error_code const&)> const& done) const override;
  utils::link notify_on_advertiser_queue_changed(
      std::function<void(advertiser_queue const&)> const& handler) const override;
  utils::link notify_on_new_advertiser(
      std::function<void(std::shared_ptr<tavric::bt_ctrl::advertiser const> const&)> const& handler) const override;
  reservation_counts get_free_reservation_cnt() const override;
  utils::link notify_on_free_reservation_cnt_change(
      std::function<void(reservation_counts const&)> const& handler) const override;
  std::set<reservation_ptr> const& get_reservations() const override { return reservations_; }
  utils::link add_reservation(tavric::bt_ctrl::reservation::type kind, address const& target, std::string const& custom_data,
                              std::function<void(reservation_ptr const&, std::error_code const&)> const& done) override;
  utils::link replace_reservation(
      reservation_ptr const& old, tavric::bt_ctrl::reservation::type kind, address const& target, std::string const& custom_data,
      std::function<void(reservation_ptr const&, std::error_code const&)> const& done) override;
  utils::link remove_reservation(reservation_ptr const& old, callback const& done) override;
  tavric::bt_ctrl::gatts const& get_gatts() const override;
  tavric::bt_ctrl::gatts& get_gatts() override;
  capabilities const& get_capabilities() const override { return capabilities_; }

  // Advertisers: the user's objects, those the daemon named, and those the
  // library follows for sets nobody holds (advertiser_impl.h).
  class advertiser;
  // The object of a set the daemon named: one the library follows, else
  // the user's.
  std::shared_ptr<advertiser> find_adv(std::uint16_t handle) const;
  // An "advDataGet" reply's or "advDataChanged" event's data object:
  // primary data and the scan response when there is one.
  static std::pair<adv_data, std::optional<adv_data>> to_adv_data(nlohmann::json const& data);

  // The TCP session with the daemon. enable and reset want the connection,
  // disable does not; while it is wanted a lost connection is retried with
  // back-off.
  void set_connect_wanted(bool wanted) { connect_wanted_ = wanted; }
  // Connects (or reconnects) and completes `handler` once connected or
  // given up; an earlier pending completion gets "operation aborted".
  void connect_to_ctrl(callback const& handler);
  void reconnect_to_ctrl();
  // Schedules one reconnect, after `delay` or at once on the loop; a
  // request while one is scheduled is dropped.
  void reconnect_later_to_ctrl(std::optional<std::chrono::seconds> delay);
  // 3, 6, 12, 24, 30, 30, ... seconds.
  std::optional<std::chrono::seconds> update_reconn_interval_to_ctrl();
  void reset_reconn_scheduler_to_ctrl();
  void disconnect_from_ctrl();
  // The message engine of the current session; null between sessions.
  std::shared_ptr<wrox4::wrox4> const& get_engine() const { return engine_; }

  // Starts the handshake of the current session: "hdshkStart", whose result
  // context the handler receives; finishing the context sends
  // "hdshkFinish".
  using handshake_handler = std::function<void(std::shared_ptr<tavric::bt_ctrl::handshake_ctx> const&,
                                               std::error_code const&)>;
  using finish_handler = std::function<void(std::string const&, std::error_code const&)>;
  void handshake(handshake_handler const& handler);
  // The interface of the last successful finish; reset finishes with it.
  std::string const& get_interface_name() const { return interface_name_; }

  // A reservation of this client with the daemon's id for it.
  class reservation : public tavric::bt_ctrl::reservation {
   public:
    reservation(std::uint16_t id, type kind, address const& target, std::string custom)
        : tavric::bt_ctrl::reservation(kind, target, std::move(custom)), id_(id) {}
    std::uint16_t get_id() const { return id_; }

   private:
    std::uint16_t id_;
  };
  // The daemon's id of `entry` while that very object is in the table.
  std::optional<std::uint16_t> get_reserv_id(reservation_ptr const& entry) const;

  // Connections: the objects of the user, those the daemon named by handle
  // and those the library holds for handles nobody else holds.
  // The connection the daemon knows by `handle`: the held one first, else the
  // one in the handle index; empty when neither exists.
  std::shared_ptr<connection> find_conn(std::uint16_t handle) const;
  // The implementation of a connection `create_connection` handed out, while
  // it lives.
  std::shared_ptr<connection> find_conn_object(tavric::bt_ctrl::connection const* object) const;
  // Closes every connection object with `reason`: the held ones, then the
  // user's.
  void on_conns_force_stopped(tavric::bt_ctrl::connection::close_reason reason);
  std::shared_ptr<utils::event_loop> const& get_event_loop() const { return event_loop_; }
  // Expires when this object goes.
  std::weak_ptr<void> get_tracker() const { return alive_token_; }

  // The daemon's queues as last reported: handle -> position.
  using handle_queue = std::map<std::uint16_t, std::uint32_t>;
  handle_queue const& get_conn_handle_queue() const { return conn_queue_; }
  handle_queue const& get_adv_handle_queue() const { return adv_queue_; }

  // The GATT server database (gatts_impl.h).
  class gatts;
  gatts& get_gatts_impl() const { return *gatts_; }

 private:
  class start_result;
  using interface_map = std::map<std::string, tavric::bt_ctrl::handshake_ctx::interface>;

  void install_transport_handler();
  void hdshk_start_resp_handler(std::shared_ptr<wrox4::resp_ctx> const& reply);
  void hdshk_finish_resp_handler(std::shared_ptr<wrox4::resp_ctx> const& reply, interface_map const& interfaces);
  void send_finish(std::string const& name, finish_handler const& handler, std::weak_ptr<wrox4::wrox4> const& engine,
                   interface_map const& interfaces);
  void on_connect_to_ctrl(std::error_code const& error, bool immediate);
  void ctrl_conn_state_change_handler(utils::connection::state value);
  void on_connected_to_ctrl();
  void on_disconnected_from_ctrl();
  void on_state_change(state value);
  utils::link enable_impl(handshake_handler const& handler);
  void start_sync();
  void clear_sync();
  void subscribe_iface_status();
  void iface_status_get_resp_handler(std::shared_ptr<wrox4::resp_ctx> const& reply);
  void iface_status_changed_event_handler(std::shared_ptr<wrox4::event_ctx> const& event);
  void iface_addr_get_resp_handler(std::shared_ptr<wrox4::resp_ctx> const& reply);
  // The tables the synchronisation fills, and their events.
  void free_resvs_get_resp_handler(std::shared_ptr<wrox4::resp_ctx> const& reply);
  void resvs_get_resp_handler(std::shared_ptr<wrox4::resp_ctx> const& reply);
  void conns_get_resp_handler(std::shared_ptr<wrox4::resp_ctx> const& reply);
  void advs_get_resp_handler(std::shared_ptr<wrox4::resp_ctx> const& reply);
  void free_resvs_changed_event_handler(std::shared_ptr<wrox4::event_ctx> const& event);
  void conns_changed_event_handler(std::shared_ptr<wrox4::event_ctx> const& event);
  void advs_changed_event_handler(std::shared_ptr<wrox4::event_ctx> const& event);
  connection_queue get_connection_queue_impl() const;
  template <class Queue>
  utils::link get_queue(std::function<void(Queue const&, std::error_code const&)> const& handler, char const* text,
                        bool capable, char const* action) const;
  advertiser_queue get_advertiser_queue_impl() const;
  // Advertisers: routing of their events, the synchronisation's
  // adoption, the force stop, and the tables.
  void adv_state_changed_event_handler(std::shared_ptr<wrox4::event_ctx> const& event,
                                       tavric::bt_ctrl::advertiser::state value);
  void adv_data_changed_event_handler(std::shared_ptr<wrox4::event_ctx> const& event);
  void sync_advs(std::shared_ptr<misc::waiter<std::function<void()>>> const& waiter);
  // The users' view of a queue: each position with its object, the held
  // one first, else the one the handle index names; handles without an
  // object are left out.
  template <class Queue, class Held, class Indexed>
  static Queue queue_snapshot(handle_queue const& positions, Held const& held, Indexed const& indexed) {
    Queue queue;
    for (auto const& [handle, position] : positions) {
      if (auto const found = held.find(handle); found != held.end()) queue.emplace(found->second, position);
    }
    for (auto const& [handle, position] : positions) {
      auto const found = indexed.find(handle);
      if (found == indexed.end()) continue;
      if (auto const object = found->second.lock()) queue.emplace(object, position);
    }
    return queue;
  }
  void on_advs_force_stopped(tavric::bt_ctrl::advertiser::stop_reason reason);
  void clean_advs();
  void clear_advs();
  void index_adv_handle(std::uint16_t handle, advertiser const* object);
  void forget_adv_handle(std::uint16_t handle, advertiser const* object);
  // Destroys the current engine later on the loop, unless it is gone.
  void drop_engine_later();

  // Reservations.
  utils::link change_reservation(bool replace, reservation_ptr const& old, tavric::bt_ctrl::reservation::type kind,
                                 address const& target, std::string const& custom_data,
                                 std::function<void(reservation_ptr const&, std::error_code const&)> const& done,
                                 char const* text);

  // Connection tables and the routing of the connection events.
  void clean_conns();
  void conn_state_changed_event_handler(std::shared_ptr<wrox4::event_ctx> const& event,
                                        tavric::bt_ctrl::connection::state value);
  void conn_mtu_event_handler(std::shared_ptr<wrox4::event_ctx> const& event);
  void conn_phy_event_handler(std::shared_ptr<wrox4::event_ctx> const& event);
  void conn_params_event_handler(std::shared_ptr<wrox4::event_ctx> const& event);
  void sync_conns(std::shared_ptr<misc::waiter<std::function<void()>>> const& waiter);

  std::string log_prefix_;
  std::shared_ptr<std::function<void(log_level, std::string const&)>> log_handler_;
  std::shared_ptr<utils::event_loop> event_loop_;
  std::shared_ptr<utils::tcp_connection> transport_;
  std::optional<std::array<std::uint8_t, 16>> client_id_;
  utils::ip_address ctrl_ip_;
  std::uint16_t ctrl_port_;
  std::shared_ptr<wrox4_utils::timer> reconn_timer_;
  std::shared_ptr<std::function<void(std::string const&)>> exception_handler_;
  state state_ = state::disabled;
  mutable misc::signal<void, state> state_signal_;
  address address_{addr_type::unknown, utils::mac_address()};
  capabilities capabilities_;
  std::set<reservation_ptr> reservations_;
  reservation_counts free_reservation_cnt_;
  mutable misc::signal<void, reservation_counts const&> free_resv_signal_;
  std::uint32_t conn_max_ = 0;
  std::uint32_t adv_max_ = 0;
  handle_queue conn_queue_;
  handle_queue adv_queue_;
  mutable misc::signal<void, connection_queue const&> conn_queue_signal_;
  mutable misc::signal<void, advertiser_queue const&> adv_queue_signal_;
  // Connection tables.
  std::map<tavric::bt_ctrl::connection const*, std::weak_ptr<connection>> conn_objects_;
  std::map<std::uint16_t, std::weak_ptr<connection>> conn_by_handle_;
  std::map<std::uint16_t, std::shared_ptr<connection>> conn_held_;
  mutable misc::signal<void, std::shared_ptr<tavric::bt_ctrl::connection const> const&> new_conn_signal_;
  bool connect_wanted_ = false;
  std::shared_ptr<wrox4::wrox4> engine_;
  std::shared_ptr<void> reconn_token_;
  std::chrono::seconds reconn_min_interval_{3};
  std::chrono::seconds reconn_max_interval_{30};
  std::chrono::seconds reconn_interval_{0};
  callback pending_connect_;
  handshake_handler pending_handshake_start_;
  finish_handler pending_handshake_finish_;
  std::shared_ptr<void> handshake_token_;
  std::string interface_name_;
  wrox4_utils::scoped_link request_link_;
  wrox4_utils::scoped_link iface_status_link_;
  std::vector<wrox4_utils::scoped_link> event_links_;
  std::weak_ptr<misc::waiter<std::function<void()>>> sync_waiter_;
  // Advertisers, by the public object's address, by handle, and held.
  std::map<tavric::bt_ctrl::advertiser const*, std::weak_ptr<advertiser>> adv_objects_;
  std::map<std::uint16_t, std::weak_ptr<advertiser>> adv_by_handle_;
  std::map<std::uint16_t, std::shared_ptr<advertiser>> adv_held_;
  mutable misc::signal<void, std::shared_ptr<tavric::bt_ctrl::advertiser const> const&> new_adv_signal_;
  std::shared_ptr<void> alive_token_;
  // The GATT server database; declared last, it goes first.
  void gatts_db_updated_event_handler(std::shared_ptr<wrox4::event_ctx> const& event);
  // The peer's reads and writes, routed to its connection's GATT server.
  enum class gatts_value_event { char_read, desc_read, char_write, desc_write };
  void gatts_value_event_handler(std::shared_ptr<wrox4::event_ctx> const& event, gatts_value_event kind);
  std::unique_ptr<gatts> gatts_;
};

}  // namespace qorv::tavric::impl
