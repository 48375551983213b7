// When the advertiser runs: started with a free connection object once the
// service is ready, never while a phone is connected through an own object
// (so no second phone finds the appliance), restarted when it runs without a
// listening object although one is free; failures retried after a delay.

#include <asio/io_context.hpp>

#include "link/tavric_connection.h"
#include "qorv/log.h"
#include "qorv/tie.h"
#include "server/ble_server.h"
#include "server/log_text.h"
#include "server/retry_timer.h"

namespace qorv {

// True as soon as any own connection object is in any of the given states. With no own objects, or
// with an empty list, the result is false.
bool BleServer::AnyOwnConnection(std::initializer_list<bt_ctrl::connection::state> states) const {
  for (auto const& conn : own_conns_) {
    auto const s = conn->get_state();
    for (auto wanted : states) {
      if (s == wanted) return true;
    }
  }
  return false;
}

// Returns at once unless the server runs and the controller is enabled. It also returns while a
// data generation or an advertiser start is in flight, so a second start is not requested while
// one is pending.
void BleServer::ManageAdv() {
  using C = bt_ctrl::connection::state;
  using A = bt_ctrl::advertiser::state;
  if (!run_ || ctrl_->get_state() != bt_ctrl::state::enabled || generation_link_.IsLinked() ||
      adv_start_link_.active()) {
    return;
  }
  switch (adv_->get_state()) {
    case A::stopped:
      // An opened or closing own object means a phone is on it. Advertising now would let a second
      // phone find the appliance, so the start waits for a later call.
      if (AnyOwnConnection({C::opened, C::closing})) {
        Log::Debug() << prefix_ << "Skip starting advertiser: active/connecting link present" << std::endl;
        return;
      }
      // A start begins with data generation, and its handler starts the advertiser. The stored
      // link makes the guard above skip calls until then.
      generation_link_ = adv_data_->StartGeneration(
          adv_params_, [this](ble_adv_data_modules::AdElementMap const& primary,
                              ble_adv_data_modules::OptionalAdElementMap const& scan_rsp,
                              std::error_code const& ec) { AdvDataGenerationStartHandler(primary, scan_rsp, ec); });
      break;
    // Nothing to do here: the stopped state reaches OnAdvState, which posts this method again.
    case A::stopping:
      break;
    case A::started:
    case A::starting:
    case A::pending:
      // Restart only when some own object is free (closed) but none is listening (opening or
      // pending). Example: one object closed, none opening or pending, advertiser started. The
      // advertiser is stopped, and OnAdvState then posts this method for the stopped case.
      if (AnyOwnConnection({C::closed}) && !AnyOwnConnection({C::opening, C::pending})) {
        Log::Debug() << prefix_ << "Restart advertiser" << std::endl;
        // The stop's own result is ignored; what follows is driven by the stopped state.
        adv_->stop([](std::error_code const&) {});
      }
      break;
  }
}

void BleServer::AdvDataGenerationStartHandler(ble_adv_data_modules::AdElementMap const& primary,
                                              ble_adv_data_modules::OptionalAdElementMap const& scan_rsp,
                                              std::error_code const& ec) {
  // On failure the whole decision is run again after options_.retry_delay, through the shared
  // retry timer.
  if (ec) {
    Log::Error() << prefix_ << "Failed to start advertiser data generation " << ErrorText(ec) << std::endl;
    RetryLater(TieMember(&BleServer::ManageAdv, this, run_));
    return;
  }
  // The first closed own object listens for the next phone. With none, free stays nullptr and the
  // advertiser starts without an object.
  bt_ctrl::connection* free = nullptr;
  for (auto const& conn : own_conns_) {
    if (conn->get_state() == bt_ctrl::connection::state::closed) {
      free = conn.get();
      break;
    }
  }
  Log::Debug() << prefix_ << "Start advertiser [connection:" << ConnectionIdentity(free) << "]" << std::endl;
  // While this link is active, ManageAdv returns early, so no second start is asked for before
  // AdvStartHandler runs.
  adv_start_link_ = adv_->start(
      adv_params_.address, adv_params_.phy, adv_params_.channels, adv_params_.txPower, adv_params_.interval, primary,
      scan_rsp, nullptr, free, nullptr,
      [this](std::chrono::seconds const& duration, std::optional<std::chrono::seconds> const& remaining,
             std::error_code const& e) { AdvStartHandler(duration, remaining, e); });
}

void BleServer::AdvStartHandler(std::chrono::seconds const&, std::optional<std::chrono::seconds> const&,
                                std::error_code const& ec) {
  // Refused because of the advertiser's state: nothing is logged or retried here.
  if (ec == tavric::error::bt_ctrl::inappropriate_state) return;
  if (!ec) {
    // Posted, not called: connection states may have changed during the start, so the decision is
    // checked again on a later turn.
    Post(&BleServer::ManageAdv);
    // From now on every data update of the module goes straight to the running advertiser. A
    // failed update is only warned about.
    update_link_ = adv_data_->NotifyOnUpdate([this](ble_adv_data_modules::AdElementMap const& primary,
                                                    ble_adv_data_modules::OptionalAdElementMap const& scan_rsp) {
      adv_->set_data(primary, scan_rsp, TieHandler(
                                            [prefix = prefix_](std::error_code const& e) {
                                              if (e) {
                                                Log::Warn() << prefix << "Failed to update advertiser data "
                                                            << ErrorText(e) << std::endl;
                                              }
                                            },
                                            run_));
    });
    return;
  }
  Log::Error() << prefix_ << "Failed to start advertiser " << ErrorText(ec) << std::endl;
  // The generation is stopped first, and then the controller is reset after the retry delay,
  // instead of the start being retried directly.
  adv_data_->StopGeneration([](std::error_code const&) {});
  RetryLater(TieMember(&BleServer::ResetCtrl, this, run_));
}

// A new wait replaces a pending one, so at most one retry step is queued at a time.
void BleServer::RetryLater(std::function<void()> step) { retry_timer_->Wait(options_.retry_delay, std::move(step)); }

void BleServer::OnAdvState(bt_ctrl::advertiser::state state) {
  using A = bt_ctrl::advertiser::state;
  // On stopped, data updates stop being forwarded and the generation stops. Then ManageAdv is
  // posted so a new start follows when allowed.
  if (state == A::stopped) {
    Log::Debug() << prefix_ << "Advertiser stopped" << std::endl;
    update_link_.Unlink();
    adv_data_->StopGeneration([](std::error_code const&) {});
    Post(&BleServer::ManageAdv);
  } else if (state == A::started) {
    Log::Debug() << prefix_ << "Advertiser started" << std::endl;
  }
}

}  // namespace qorv
