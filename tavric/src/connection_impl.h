#pragma once
// One BLE connection slot of the daemon as the client sees it: connect,
// listen through a connectable advertiser, close, the link's settings, and
// the local copy of what the daemon reports about it.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>

#include "bt_ctrl_impl.h"
#include "json_codec.h"

namespace qorv::tavric::impl {

class bt_ctrl::connection final : public tavric::bt_ctrl::connection {
 public:
  using state = tavric::bt_ctrl::connection::state;
  using direction = tavric::bt_ctrl::connection::direction;
  using close_reason = tavric::bt_ctrl::connection::close_reason;
  using sync_waiter = misc::waiter<std::function<void()>>;
  // The completion of a connect or of a connectable advertising start: the
  // daemon's handle and state for the link, or the error.
  using connect_completion = std::function<void(std::uint16_t handle, state value, std::error_code const& e)>;

  // The GATT server as this link sees it (connection_gatts.h).
  class gatts;

  // Sends nothing: a user's new object, or one taken over for a handle.
  connection(impl::bt_ctrl& ctrl, std::optional<std::uint16_t> handle, state value, direction dir, phy value_phy,
             std::uint16_t mtu);
  // A connection the daemon listed while synchronising: fetches its state,
  // MTU and direction, holding `waiter` until each reply is in.
  connection(impl::bt_ctrl& ctrl, std::uint16_t handle, std::shared_ptr<sync_waiter> const& waiter);
  ~connection() override;

  static std::uint16_t get_default_mtu() { return 23; }

  std::optional<std::uint16_t> get_id() const { return handle_; }
  std::weak_ptr<void> get_tracker() const { return tracker_; }
  gatts& get_gatts_impl() const { return *gatts_; }
  impl::bt_ctrl& get_ctrl() const { return ctrl_; }
  // Expires when the controller object goes.
  std::weak_ptr<void> const& get_ctrl_tracker() const { return ctrl_tracker_; }
  std::shared_ptr<utils::event_loop> const& get_event_loop() const { return loop_; }

  state get_state() const override { return *state_; }
  std::uint16_t get_mtu() const override { return mtu_; }
  direction get_direction() const override { return direction_; }
  close_reason get_close_reason() const override { return close_reason_; }
  utils::link notify_on_state_change(std::function<void(state)> const& handler) const override;
  utils::link notify_on_mtu_change(std::function<void(std::uint16_t)> const& handler) const override;
  utils::link notify_on_phy_change(std::function<void(phy)> const& handler) const override;
  utils::link notify_on_params_change(
      std::function<void(std::uint16_t, std::uint16_t, std::uint16_t, std::uint16_t)> const& handler) const override;
  utils::link connect(address const& target, phy value, reservation_ptr const& conn_reservation,
                      std::function<void(std::chrono::seconds const&, std::error_code const&)> const& done) override;
  utils::link listen(reservation_ptr const& conn_reservation, tavric::bt_ctrl::advertiser& adv, address const& own,
                     phy value, std::set<std::uint8_t> channel_map, std::optional<std::int8_t> tx_power,
                     std::uint16_t interval, adv_data const& data, std::optional<adv_data> const& scan_rsp,
                     reservation_ptr const& adv_reservation,
                     std::function<void(std::chrono::seconds const&, std::chrono::seconds const&,
                                        std::error_code const&)> const& done) override;
  utils::link close(callback const& done) override;
  utils::link set_reservation(reservation_ptr const& conn_reservation, callback const& done) override;
  utils::link get_address(std::function<void(address const&, std::error_code const&)> const& done) const override;
  utils::link get_signal(std::function<void(signal const&, std::error_code const&)> const& done) const override;
  utils::link set_phy(phy value, callback const& done) override;
  utils::link get_phy(std::function<void(phy, std::error_code const&)> const& done) const override;
  utils::link set_params(std::uint16_t min_interval, std::uint16_t max_interval, std::uint16_t latency,
                         std::uint16_t timeout, callback const& done) override;
  utils::link get_params(params_callback const& done) const override;
  utils::link set_latency(bool enabled, callback const& done) override;
  utils::link get_latency(std::function<void(bool, std::error_code const&)> const& done) const override;
  gattc const& get_gattc() const override;
  gattc& get_gattc() override;
  tavric::bt_ctrl::connection::gatts& get_gatts() const override;

  // What the controller's event routing and the advertiser apply.
  void set_close_reason(close_reason reason) { close_reason_ = reason; }
  // The transition rules: a refused change leaves everything as it was.
  void on_state_change(state value);
  // `force` notifies even an unchanged value.
  void on_mtu_change(std::uint16_t mtu, bool force);
  void on_phy_change(phy value);
  void on_params_change(std::uint16_t min_interval, std::uint16_t max_interval, std::uint16_t latency,
                        std::uint16_t timeout);
  // The completion a connectable advertising start hands its reply to; the
  // link then counts as incoming.
  connect_completion get_on_connect_resp_handler();

  // The controller is there, enabled and can connect.
  std::error_code check() const;
  // check, then the link is open with a handle.
  std::error_code check_state() const;

 private:
  using close_signal = misc::signal<void, std::error_code const&>;
  connect_completion make_connect_completion(phy value_phy, direction dir);
  // The synchronisation's replies.
  void sync_reply(std::shared_ptr<wrox4::resp_ctx> const& reply, std::shared_ptr<sync_waiter> const& waiter,
                  void (connection::*apply)(nlohmann::json const&));
  void apply_status(nlohmann::json const& body);
  void apply_mtu(nlohmann::json const& body);
  void apply_direction(nlohmann::json const& body);

  impl::bt_ctrl& ctrl_;
  std::weak_ptr<void> ctrl_tracker_;
  std::shared_ptr<utils::event_loop> loop_;
  std::optional<std::uint16_t> handle_;
  std::shared_ptr<state> state_;
  phy phy_;
  direction direction_;
  std::uint16_t mtu_;
  close_reason close_reason_ = close_reason::unknown;
  std::shared_ptr<close_signal> close_signal_;
  std::optional<std::uint16_t> min_interval_;
  std::optional<std::uint16_t> max_interval_;
  std::optional<std::uint16_t> latency_;
  std::optional<std::uint16_t> timeout_;
  mutable misc::signal<void, state> state_signal_;
  mutable misc::signal<void, std::uint16_t> mtu_signal_;
  mutable misc::signal<void, phy> phy_signal_;
  mutable misc::signal<void, std::uint16_t, std::uint16_t, std::uint16_t, std::uint16_t> params_signal_;
  std::unique_ptr<gatts> gatts_;
  std::shared_ptr<void> tracker_;
};

}  // namespace qorv::tavric::impl
