#pragma once
// One advertising set of the daemon as the client sees it: start (with a
// connection to feed for a connectable set), stop, data and reservations,
// the set's parameters read back, and the local copy of its state that the
// daemon's events keep.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <system_error>
#include <tuple>

#include "bt_ctrl_impl.h"
#include "json_codec.h"

namespace qorv::tavric::impl {

class bt_ctrl::advertiser final : public tavric::bt_ctrl::advertiser {
 public:
  using state = tavric::bt_ctrl::advertiser::state;
  using stop_reason = tavric::bt_ctrl::advertiser::stop_reason;
  using sync_waiter = misc::waiter<std::function<void()>>;
  using start_callback =
      std::function<void(std::chrono::seconds const&, std::optional<std::chrono::seconds> const&, std::error_code const&)>;

  // Sends nothing: a user's new object (no handle, stopped), or one taken
  // over for a handle in the state to continue from.
  advertiser(impl::bt_ctrl& ctrl, std::optional<std::uint16_t> handle, state value);
  // A set the daemon listed while synchronising: fetches its status,
  // holding `waiter` until the reply is in.
  advertiser(impl::bt_ctrl& ctrl, std::uint16_t handle, std::shared_ptr<sync_waiter> const& waiter);
  ~advertiser() override;

  std::optional<std::uint16_t> get_id() const { return handle_; }
  std::weak_ptr<void> get_tracker() const { return tracker_; }

  state get_state() const override { return *state_; }
  stop_reason get_stop_reason() const override { return stop_reason_; }
  utils::link notify_on_state_change(std::function<void(state)> const& handler) const override;
  utils::link notify_on_data_change(
      std::function<void(adv_data const&, std::optional<adv_data> const&)> const& handler) const override;
  utils::link start(address const& own, phy value, std::set<std::uint8_t> channel_map,
                    std::optional<std::int8_t> tx_power, std::uint16_t interval, adv_data const& data,
                    std::optional<adv_data> const& scan_rsp, reservation_ptr const& adv_reservation,
                    tavric::bt_ctrl::connection* conn, reservation_ptr const& conn_reservation,
                    start_callback const& done) override;
  utils::link stop(callback const& done) override;
  utils::link set_reservation(reservation_ptr const& adv_reservation, reservation_ptr const& conn_reservation,
                              callback const& done) override;
  utils::link set_data(adv_data const& data, std::optional<adv_data> const& scan_rsp, callback const& done) override;
  utils::link get_data(std::function<void(adv_data const&, std::optional<adv_data> const&, std::error_code const&)> const&
                           done) const override;
  utils::link get_address(std::function<void(address const&, std::error_code const&)> const& done) const override;
  utils::link get_connection(
      std::function<void(std::shared_ptr<tavric::bt_ctrl::connection const> const&, std::error_code const&)> const&
          done) const override;
  utils::link get_interval(std::function<void(std::uint16_t, std::error_code const&)> const& done) const override;
  utils::link get_tx_power(std::function<void(std::int8_t, std::error_code const&)> const& done) const override;
  utils::link get_channel_map(
      std::function<void(std::set<std::uint8_t> const&, std::error_code const&)> const& done) const override;
  utils::link get_phy(std::function<void(phy, std::error_code const&)> const& done) const override;

  // What the controller's event routing applies.
  void set_stop_reason(stop_reason reason) { stop_reason_ = reason; }
  // The transition rules; an accepted change is announced.
  void on_state_change(state value);
  void on_data_change(adv_data const& data, std::optional<adv_data> const& scan_rsp);

  // The controller is there, enabled and can advertise.
  std::error_code check() const;
  // check, then the set runs with a handle.
  std::error_code check_state() const;

  // The advertising data object of "advStart" and "advDataSet".
  static nlohmann::json to_json(adv_data const& data, std::optional<adv_data> const& scan_rsp);
  // "ch37" ... in ascending order.
  static nlohmann::json to_json(std::set<std::uint8_t> const& channels);
  // The names' numbers; a name whose rest is not a decimal number throws.
  static std::set<std::uint8_t> to_channel_map(nlohmann::json const& names);

 private:
  using start_signal = misc::signal<void, std::error_code const&>;
  class start_reply;

  // The transition without the announcement; true when accepted.
  bool on_state_change_impl(state value);
  std::error_code start_checks(phy value, std::set<std::uint8_t> const& channel_map,
                               std::optional<std::int8_t> tx_power, std::uint16_t interval,
                               reservation_ptr const& adv_reservation, tavric::bt_ctrl::connection* conn,
                               reservation_ptr const& conn_reservation,
                               std::shared_ptr<bt_ctrl::connection>& listener) const;
  template <class... A>
  std::function<void(A...)> wrap(std::function<void(A...)> const& handler, std::string const& text) const;
  void send(char const* action, nlohmann::json const& payload,
            std::function<void(std::shared_ptr<wrox4::resp_ctx> const&)> const& on_reply) const;
  template <class Done, class Values, class Read>
  utils::link query(char const* action, char const* text, Done const& done, Values defaults, Read read) const;
  void status_get_resp_handler(std::shared_ptr<wrox4::resp_ctx> const& reply,
                               std::shared_ptr<sync_waiter> const& waiter);
  std::shared_ptr<bt_ctrl::connection> get_listener() const { return listener_.lock(); }
  void post(std::function<void()> fn) const;

  impl::bt_ctrl& ctrl_;
  std::weak_ptr<void> ctrl_tracker_;
  std::shared_ptr<utils::event_loop> loop_;
  std::optional<std::uint16_t> handle_;
  std::shared_ptr<state> state_;
  stop_reason stop_reason_ = stop_reason::unknown;
  // A fresh one per start: stops parked before the reply wait on it.
  std::shared_ptr<start_signal> start_signal_;
  std::weak_ptr<bt_ctrl::connection> listener_;
  utils::scoped_link listener_link_;
  std::shared_ptr<void> tracker_;
  mutable misc::signal<void, adv_data const&, std::optional<adv_data> const&> data_signal_;
  mutable misc::signal<void, state> state_signal_;
};

}  // namespace qorv::tavric::impl
