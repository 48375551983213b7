/*
 * Exercises the controller's session handling against the scripted fixtures: reconnect back-off,
 * aborted and abandoned connects, reply timeouts and unparsable input, the handshake's start and
 * finish, the user-driven path from disabled to enabled with its synchronisation, and the
 * reservation, count and queue tables an identified client receives. Each test steps the world by
 * hand: become sets stream states, fire expires timers, run_posted delivers deferred callbacks and
 * pump runs the exchange with the daemon until quiet. The order of these calls in a test is the
 * order in which events happen, and most checks are placed between two such steps.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "bt_ctrl_impl.h"
#include "scripted_daemon.h"
#include "tavric/tavric.h"
#include "kelvo/json.h"
#include "wrox4/wrox4.h"

#include <nlohmann/json.hpp>

namespace {

TEST_F(Session, failed_connects_back_off_and_a_session_resets_the_delay) {
  std::vector<std::error_code> results;
  // Wanting the connection is what turns a closed stream into a retry; with it off, as in the next
  // test, the connect gives up instead.
  impl().set_connect_wanted(true);
  impl().connect_to_ctrl([&](std::error_code const& e) { results.push_back(e); });
  EXPECT_TRUE(logged("tavric: probe: Connection [tcp://127.0.0.1:4500] change state to connecting"));
  for (int attempt = 0; attempt < 6; ++attempt) {
    // Each close while still wanted arms the reconnect timer instead of completing the connect
    // callback, which is why results stays empty.
    loop->transport->become(conn_state::closed);
    ASSERT_TRUE(reconnect_timer().armed);
    // A reconnect asked for meanwhile neither shortens nor doubles it.
    impl().reconnect_later_to_ctrl(std::nullopt);
    EXPECT_TRUE(loop->posted.empty());
    // Each firing starts a new connect, so six firings plus the first connect give seven attempts.
    reconnect_timer().fire();
  }
  using s = std::chrono::seconds;
  // The delay doubles from 3 s and stops at 30 s: 3, 6, 12, 24, then 48 cut to 30, and 30 again.
  EXPECT_EQ(reconnect_timer().started, (std::vector<s>{s(3), s(6), s(12), s(24), s(30), s(30)}));
  EXPECT_EQ(loop->transport->connects, 7);
  // All six failures together notify rebooting only once.
  EXPECT_EQ(states, (std::vector<bt_ctrl::state>{bt_ctrl::state::rebooting}));
  EXPECT_TRUE(results.empty());

  // The connected state completes the pending connect at once with no error and creates the
  // message engine.
  loop->transport->become(conn_state::connected);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_FALSE(results[0]);
  ASSERT_NE(impl().get_engine(), nullptr);
  // Losing an established session discards the engine and starts the back-off over at 3 s.
  loop->transport->become(conn_state::closed);
  EXPECT_EQ(impl().get_engine(), nullptr);
  EXPECT_EQ(reconnect_timer().started.back(), s(3));

  // An unrequested reconnect that fails reports it in the log.
  reconnect_timer().fire();
  // The reconnect now under way is no longer wanted, so its close gives up instead of arming the
  // timer again.
  impl().set_connect_wanted(false);
  loop->transport->become(conn_state::closed);
  EXPECT_TRUE(logged("tavric: probe: Failed to connect to ctrl [bt_ctrl:2]:operation aborted"));
  // Given up on request: no failure, so no error line.
  EXPECT_EQ(level_of("tavric: probe: Failed to connect to ctrl [bt_ctrl:2]:operation aborted"),
            bt_ctrl::log_level::info);
  EXPECT_EQ(states.back(), bt_ctrl::state::disabled);
}

TEST_F(Session, unwanted_connections_are_given_up_and_a_second_connect_aborts_the_first) {
  std::vector<std::error_code> first, second;
  impl().set_connect_wanted(true);
  impl().connect_to_ctrl([&](std::error_code const& e) { first.push_back(e); });
  // A second connect while the first is pending: the first's abort is deferred, so it appears only
  // after run_posted.
  impl().connect_to_ctrl([&](std::error_code const& e) { second.push_back(e); });
  EXPECT_TRUE(first.empty());  // deferred
  loop->run_posted();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0], tavric::error::bt_ctrl::operation_aborted);
  // Once unwanted, the close aborts the second connect and leaves no reconnect armed.
  impl().set_connect_wanted(false);
  loop->transport->become(conn_state::closed);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0], tavric::error::bt_ctrl::operation_aborted);
  EXPECT_FALSE(reconnect_timer().armed);
  EXPECT_TRUE(states.empty());  // it was disabled already
}

TEST_F(Session, a_reply_timeout_fails_the_request_and_closes_the_stream) {
  impl().set_connect_wanted(true);
  impl().connect_to_ctrl([](std::error_code const&) {});
  loop->transport->become(conn_state::connected);
  std::vector<std::error_code> results;
  // Counting timers first lets the test pick out the one the engine creates for this request's
  // reply.
  std::size_t const timers_before = loop->timers.size();
  // Sent straight through the engine with a zero timeout argument, yet the check below expects its
  // reply timer to start with 45 s.
  impl().get_engine()->send(qorv::wrox4::req_msg("hdshkStart", qorv::wrox4_utils::payload()),
                            [&](std::shared_ptr<qorv::wrox4::resp_ctx> const& r) {
                              results.push_back(tavric::impl::bt_ctrl::to_error_code(*r));
                            },
                            true, std::chrono::seconds(0));
  EXPECT_FALSE(loop->transport->sent.empty());
  ASSERT_EQ(loop->timers.size(), timers_before + 1);
  auto const reply_timer_ptr = loop->timers.back().lock();
  ASSERT_NE(reply_timer_ptr, nullptr);
  auto& reply_timer = *reply_timer_ptr;
  ASSERT_EQ(reply_timer.started, (std::vector<std::chrono::seconds>{std::chrono::seconds(45)}));
  // Expiry completes the request as internal_failure and logs the bad reply with the engine's
  // timeout message.
  reply_timer.fire();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0], tavric::error::bt_ctrl::internal_failure);
  bool warned = false;
  for (auto const& l : log) warned = warned || l.rfind("tavric: probe: Got bad WROX4 reply [", 0) == 0;
  EXPECT_TRUE(warned);
  EXPECT_TRUE(logged(log.back()));
  EXPECT_NE(log.back().find("]: 0 Exchange timeout occurred"), std::string::npos) << log.back();
  // The close is posted, so the stream reaches closing only after run_posted.
  loop->run_posted();
  EXPECT_EQ(loop->transport->get_state(), conn_state::closing);
  // Closing while still wanted moves to rebooting and arms the reconnect.
  loop->transport->become(conn_state::closed);
  EXPECT_EQ(states, (std::vector<bt_ctrl::state>{bt_ctrl::state::rebooting}));
  EXPECT_TRUE(reconnect_timer().armed);
}

TEST_F(Session, unparsable_bytes_close_the_stream_and_pending_replies_are_aborted) {
  impl().set_connect_wanted(true);
  impl().connect_to_ctrl([](std::error_code const&) {});
  loop->transport->become(conn_state::connected);
  std::vector<std::error_code> results;
  impl().get_engine()->send(qorv::wrox4::req_msg("ifaceStatusGet", qorv::wrox4_utils::payload()),
                            [&](std::shared_ptr<qorv::wrox4::resp_ctx> const& r) {
                              results.push_back(tavric::impl::bt_ctrl::to_error_code(*r));
                            },
                            true, std::chrono::seconds(0));
  // 64 bytes of 0xEE go straight to the client, bypassing the daemon; the engine reports a WROXv4
  // error and asks for the stream to close.
  loop->transport->receive(std::vector<std::uint8_t>(64, 0xEE));
  EXPECT_NE(log.back().find("tavric: probe: WROXv4 error: 0 "), std::string::npos) << log.back();
  loop->run_posted();
  EXPECT_EQ(loop->transport->get_state(), conn_state::closing);
  // The pending request is aborted only once the stream has fully closed, not when the error is
  // logged.
  loop->transport->become(conn_state::closed);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0], tavric::error::bt_ctrl::operation_aborted);
}

TEST_F(Session, destroying_the_controller_completes_the_pending_connect_with_no_instance) {
  std::vector<std::error_code> results;
  impl().set_connect_wanted(true);
  impl().connect_to_ctrl([&](std::error_code const& e) { results.push_back(e); });
  // Held locally so the stream outlives the controller and the test can still complete its close.
  auto transport = loop->transport;
  // Destroying the controller completes the pending connect synchronously with no_instance and
  // leaves the stream closing.
  ctrl.reset();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0], tavric::error::bt_ctrl::no_instance);
  EXPECT_EQ(transport->get_state(), conn_state::closing);
  transport->become(conn_state::closed);  // nobody listens any more
}

TEST_F(Handshake, start_reports_versions_and_interfaces_and_finish_takes_the_chosen_one) {
  auto ctx = start();
  ASSERT_NE(ctx, nullptr);
  // The controller has no client id, so the start carries an empty object.
  EXPECT_EQ(starts, (std::vector<json>{json::object()}));
  EXPECT_TRUE(ctx->active());
  EXPECT_EQ(ctx->get_app_version().major, 1u);
  EXPECT_EQ(ctx->get_app_version().minor, 2u);
  EXPECT_EQ(ctx->get_app_version().patch, 3u);
  EXPECT_EQ(ctx->get_api_version().major, 2u);
  EXPECT_EQ(ctx->get_api_version().minor, 0u);
  auto const& ifs = ctx->get_interfaces();
  ASSERT_EQ(ifs.size(), 2u);
  auto const& hci0 = ifs.at("hci0");
  // Addresses print as the MAC followed by a dash and the address type.
  EXPECT_EQ(hci0.addr.to_string(), "00:11:22:33:44:55-public");
  EXPECT_EQ(hci0.vendor, "V");
  EXPECT_EQ(hci0.caps.max_tx_power, -4);
  EXPECT_EQ(hci0.caps.max_mtu_size, 247);
  EXPECT_TRUE(hci0.caps.scan_phys.empty());  // "scan" is false
  // "1M" and "coded" are kept while "9m" is dropped, and "bogus" is dropped from the address
  // types.
  EXPECT_EQ(hci0.caps.conn_phys, (std::set<bt_ctrl::phy>{bt_ctrl::phy::m1, bt_ctrl::phy::coded}));
  EXPECT_EQ(hci0.caps.addr_types, (std::set<bt_ctrl::addr_type>{bt_ctrl::addr_type::public_}));
  EXPECT_EQ(ifs.at("hci1").caps.scan_phys, (std::set<bt_ctrl::phy>{bt_ctrl::phy::m1}));
  EXPECT_EQ(ifs.at("hci1").addr.to_string(), "00:00:00:00:00:00-unknown");

  std::vector<std::pair<std::string, std::error_code>> results;
  // An empty name sends a null finish payload, so the daemon picks its default; the returned link
  // keeps the callback attached until the test ends.
  tavric::utils::link finishing =
      ctx->finish("", [&](std::string const& name, std::error_code const& e) { results.emplace_back(name, e); });
  // The context goes inactive as soon as finish is called, before any reply.
  EXPECT_FALSE(ctx->active());
  pump();
  EXPECT_EQ(finishes, (std::vector<json>{json(nullptr)}));
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].first, "hci0");
  EXPECT_FALSE(results[0].second);
  // After the finish reply the controller takes the chosen interface's name, capabilities and
  // address.
  EXPECT_EQ(impl().get_interface_name(), "hci0");
  EXPECT_EQ(ctrl->get_capabilities().max_mtu_size, 247);
  EXPECT_EQ(ctrl->get_address().to_string(), "00:11:22:33:44:55-public");

  // A finished context refuses a second finish, later and without a request.
  ctx->finish("hci1", [&](std::string const& name, std::error_code const& e) { results.emplace_back(name, e); });
  EXPECT_EQ(results.size(), 1u);
  pump();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[1].second, tavric::error::bt_ctrl::inappropriate_state);
  EXPECT_EQ(finishes.size(), 1u);
}

TEST_F(Handshake, client_identifier_start_errors_and_unknown_interfaces) {
  // The identified client names itself in the start.
  std::array<std::uint8_t, 16> id{};
  // Bytes 0 to 15 are expected in the start as the uppercase hex string 000102...0F.
  for (std::uint8_t i = 0; i < 16; ++i) id[i] = i;
  auto other_loop = std::make_shared<scripted_loop>();
  // A second controller on its own loop; only its outgoing bytes are used, fed to this test's
  // daemon by hand.
  auto identified = tavric::create_bt_ctrl(other_loop, id, tavric::utils::ip_address("127.0.0.1"), 1);
  auto& other = static_cast<tavric::impl::bt_ctrl&>(*identified);
  other.set_connect_wanted(true);
  other.connect_to_ctrl([](std::error_code const&) {});
  other_loop->transport->become(conn_state::connected);
  other.handshake([](std::shared_ptr<bt_ctrl::handshake_ctx> const&, std::error_code const&) {});
  daemon->receive(other_loop->transport->sent, false, 0x80000, 0x80000);
  EXPECT_EQ(starts.back(), (json{{"clientID", "000102030405060708090A0B0C0D0E0F"}}));
  // The daemon's answers to the other controller are discarded so they never reach this test's
  // client.
  to_client.clear();

  // An older context goes inactive with a newer start.
  auto first = start();
  // A newer start makes every older context inactive.
  auto second = start();
  EXPECT_FALSE(first->active());
  EXPECT_TRUE(second->active());

  // A finish reply naming an interface the start did not offer.
  default_if = "hci7";
  std::vector<std::error_code> results;
  second->finish("", [&](std::string const&, std::error_code const& e) { results.push_back(e); });
  pump();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0], tavric::error::bt_ctrl::internal_failure);
  EXPECT_EQ(loop->transport->get_state(), conn_state::closing);
  // Dropping an inactive context sends nothing, so the stream stays silent.
  first.reset();  // inactive: dropping it sends nothing
  EXPECT_TRUE(loop->transport->sent.empty());

  // An error reply to the start: the mapped error, and the stream closes.
  loop->transport->become(conn_state::closed);
  reconnect_timer().fire();
  loop->transport->become(conn_state::connected);
  // Error code 14 is expected to reach the user as unknown_resource_reservation, with a null
  // context.
  start_error = 14;
  std::vector<std::error_code> failures;
  impl().handshake([&](std::shared_ptr<bt_ctrl::handshake_ctx> const& ctx, std::error_code const& e) {
    EXPECT_EQ(ctx, nullptr);
    failures.push_back(e);
  });
  pump();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0], tavric::error::bt_ctrl::unknown_resource_reservation);
  EXPECT_EQ(loop->transport->get_state(), conn_state::closing);
}

TEST_F(Handshake, a_reconnect_nobody_asked_for_handshakes_by_itself) {
  loop->transport->become(conn_state::closed);
  reconnect_timer().fire();
  // Nobody called handshake for this session, so the controller starts one itself and finishes it
  // with no interface name.
  loop->transport->become(conn_state::connected);
  pump();
  // The automatic start result is dropped unfinished: it finishes with the
  // daemon's default interface.
  EXPECT_EQ(starts.size(), 1u);
  EXPECT_EQ(finishes, (std::vector<json>{json(nullptr)}));
  EXPECT_EQ(impl().get_interface_name(), "hci0");
}

TEST_F(State, reset_of_a_disabled_controller_reaches_enabled_through_handshake_and_synchronisation) {
  std::vector<std::error_code> results;
  tavric::utils::link l = ctrl->reset([&](std::error_code const& e) { results.push_back(e); });
  // reset notifies rebooting at once, but the connect itself is posted, so the stream is
  // connecting only after run_posted.
  EXPECT_EQ(states, (std::vector<bt_ctrl::state>{bt_ctrl::state::rebooting}));
  loop->run_posted();
  EXPECT_EQ(loop->transport->get_state(), conn_state::connecting);
  connect_and_pump();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_FALSE(results[0]) << results[0].message();
  // The first reset finishes with no interface name: the daemon's default.
  EXPECT_EQ(finishes, (std::vector<json>{json(nullptr)}));
  EXPECT_EQ(impl().get_interface_name(), "hci0");
  // The address came with the handshake; "adv" and "conn" are offered.
  EXPECT_EQ(asked, (std::vector<std::string>{"ifStatusGet", "advsGet", "connsGet"}));
  EXPECT_EQ(states, (std::vector<bt_ctrl::state>{bt_ctrl::state::rebooting, bt_ctrl::state::enabled}));
  EXPECT_EQ(ctrl->get_state(), bt_ctrl::state::enabled);

  // Enabling again is refused, later, without touching the connection.
  std::vector<std::error_code> refused;
  // While enabled, enable fails with inappropriate_state through a posted call and leaves the
  // connection as it is.
  ctrl->enable([&](std::shared_ptr<bt_ctrl::handshake_ctx> const& ctx, std::error_code const& e) {
    EXPECT_EQ(ctx, nullptr);
    refused.push_back(e);
  });
  EXPECT_TRUE(refused.empty());
  loop->run_posted();
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0], tavric::error::bt_ctrl::inappropriate_state);
  EXPECT_EQ(loop->transport->get_state(), conn_state::connected);

  // The daemon's interface status: two "rebooting" events notify once, the
  // connection stays; "enabled" synchronises again.
  daemon_event("ifStatusChanged", {{"status", "rebooting"}});
  // The upper-case status counts as the same rebooting, so the two events add one notification:
  // rebooting, enabled, rebooting.
  daemon_event("ifStatusChanged", {{"status", "REBOOTING"}});
  EXPECT_EQ(states.back(), bt_ctrl::state::rebooting);
  EXPECT_EQ(states.size(), 3u);
  // Rebooting clears the address, so the next synchronisation asks ifAddrGet instead of
  // ifStatusGet.
  EXPECT_EQ(ctrl->get_address().to_string(), "00:00:00:00:00:00-unknown");
  EXPECT_EQ(loop->transport->get_state(), conn_state::connected);
  asked.clear();
  daemon_event("ifStatusChanged", {{"status", "enabled"}});
  EXPECT_EQ(asked, (std::vector<std::string>{"ifAddrGet", "advsGet", "connsGet"}));
  EXPECT_EQ(states.back(), bt_ctrl::state::enabled);

  // Disable: closed, disabled, nothing scheduled.
  ctrl->disable();
  EXPECT_EQ(states.back(), bt_ctrl::state::disabled);
  EXPECT_EQ(loop->transport->get_state(), conn_state::closing);
  loop->transport->become(conn_state::closed);
  EXPECT_FALSE(reconnect_timer().armed);
}

TEST_F(State, a_failed_synchronisation_stays_rebooting_and_closes_the_connection) {
  // The handshake succeeds, so the reset reports no error; the failed connsGet then keeps the
  // state at rebooting and closes the session.
  failing = "connsGet";
  std::vector<std::error_code> results;
  ctrl->reset([&](std::error_code const& e) { results.push_back(e); });
  connect_and_pump();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_FALSE(results[0]);
  EXPECT_EQ(ctrl->get_state(), bt_ctrl::state::rebooting);
  EXPECT_EQ(loop->transport->get_state(), conn_state::closing);

  // The next session synchronises again, with the held interface.
  failing.clear();
  loop->transport->become(conn_state::closed);
  reconnect_timer().fire();
  connect_and_pump();
  EXPECT_EQ(ctrl->get_state(), bt_ctrl::state::enabled);
  // The new session finishes again without naming an interface.
  EXPECT_EQ(finishes.back(), json(nullptr));
}

TEST_F(State, replies_to_a_synchronisation_the_interface_abandoned_leave_the_session_alone) {
  ctrl->reset([](std::error_code const&) {});
  connect_and_pump();
  ASSERT_EQ(ctrl->get_state(), bt_ctrl::state::enabled);
  // The interface comes back and reboots again before the new
  // synchronisation is answered; the rebooting daemon refuses one request
  // and answers another.
  daemon_event("ifStatusChanged", {{"status", "rebooting"}});
  asked.clear();
  failing = "connsGet";
  // Both events are queued before the pump, so the second rebooting arrives while the
  // synchronisation started by the first is still being answered.
  daemon->send(qorv::wrox4::event_msg("ifStatusChanged", qorv::wrox4_utils::payload(json{{"status", "enabled"}})));
  daemon->send(qorv::wrox4::event_msg("ifStatusChanged", qorv::wrox4_utils::payload(json{{"status", "rebooting"}})));
  pump();
  EXPECT_EQ(asked, (std::vector<std::string>{"ifAddrGet", "advsGet", "connsGet"}));
  // The late replies are ignored: still rebooting, the stream open, the address unknown and the
  // advertiser maximum zero.
  EXPECT_EQ(ctrl->get_state(), bt_ctrl::state::rebooting);
  EXPECT_EQ(loop->transport->get_state(), conn_state::connected);
  EXPECT_TRUE(ctrl->get_address().is_type_unknown());
  EXPECT_EQ(ctrl->get_advertiser_max_cnt(), 0u);

  // Back for good, reported twice before the answers: one
  // synchronisation, one notification.
  failing.clear();
  asked.clear();
  // Two enabled events before the answers start only one synchronisation, so enabled appears twice
  // in states: after the reset and now.
  daemon->send(qorv::wrox4::event_msg("ifStatusChanged", qorv::wrox4_utils::payload(json{{"status", "enabled"}})));
  daemon_event("ifStatusChanged", {{"status", "ENABLED"}});
  EXPECT_EQ(asked, (std::vector<std::string>{"ifAddrGet", "advsGet", "connsGet"}));
  EXPECT_EQ(ctrl->get_state(), bt_ctrl::state::enabled);
  EXPECT_EQ(ctrl->get_advertiser_max_cnt(), 4u);
  EXPECT_EQ(std::count(states.begin(), states.end(), bt_ctrl::state::enabled), 2);
}

TEST_F(State, a_reported_disabled_interface_closes_and_disable_aborts_what_waits) {
  // ifStatusGet reports disabled, so the controller notifies disabled and closes although the
  // handshake worked.
  status = "disabled";
  std::vector<std::error_code> results;
  ctrl->reset([&](std::error_code const& e) { results.push_back(e); });
  connect_and_pump();
  EXPECT_EQ(ctrl->get_state(), bt_ctrl::state::disabled);
  EXPECT_EQ(loop->transport->get_state(), conn_state::closing);
  loop->transport->become(conn_state::closed);
  // Still wanted: the library retries by itself.
  EXPECT_EQ(ctrl->get_state(), bt_ctrl::state::rebooting);
  EXPECT_TRUE(reconnect_timer().armed);

  std::vector<std::error_code> enabled;
  // The enable between two disables is aborted through a posted call, and the final state is
  // disabled.
  ctrl->disable();
  ctrl->enable([&](std::shared_ptr<bt_ctrl::handshake_ctx> const&, std::error_code const& e) { enabled.push_back(e); });
  ctrl->disable();
  loop->run_posted();
  ASSERT_EQ(enabled.size(), 1u);
  EXPECT_EQ(enabled[0], tavric::error::bt_ctrl::operation_aborted);
  EXPECT_EQ(ctrl->get_state(), bt_ctrl::state::disabled);
}

TEST_F(State, an_unanswered_start_fails_the_reset_after_the_reply_timeout) {
  start_silent = true;
  std::vector<std::error_code> results;
  ctrl->reset([&](std::error_code const& e) { results.push_back(e); });
  connect_and_pump();
  ASSERT_EQ(starts.size(), 1u);
  // The reply timer is the most recent timer, created for the unanswered start.
  auto const reply_timer = loop->timers.back().lock();
  ASSERT_NE(reply_timer, nullptr);
  ASSERT_TRUE(reply_timer->armed);
  EXPECT_EQ(reply_timer->started.back(), std::chrono::seconds(45));
  // Expiry fails the reset with internal_failure, logs the timeout and closes; the state stays
  // rebooting.
  reply_timer->fire();
  pump();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0], tavric::error::bt_ctrl::internal_failure);
  bool warned = false;
  for (auto const& l : log) {
    warned = warned || (l.rfind("tavric: probe: Got bad WROX4 reply [", 0) == 0 &&
                        l.find("]: 0 Exchange timeout occurred") != std::string::npos);
  }
  EXPECT_TRUE(warned);
  EXPECT_EQ(loop->transport->get_state(), conn_state::closing);
  EXPECT_EQ(ctrl->get_state(), bt_ctrl::state::rebooting);
}

TEST_F(State, finishing_with_an_unknown_interface_fails_and_reconnects) {
  std::vector<std::pair<std::string, std::error_code>> results;
  ctrl->enable([&](std::shared_ptr<bt_ctrl::handshake_ctx> const& ctx, std::error_code const& e) {
    ASSERT_FALSE(e);
    // Finishing from inside the handshake callback; the daemon's error 6 reaches the callback as
    // interface_not_found with an empty name.
    ctx->finish("nope", [&](std::string const& name, std::error_code const& f) { results.emplace_back(name, f); });
  });
  connect_and_pump();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].first, "");
  EXPECT_EQ(results[0].second, tavric::error::bt_ctrl::interface_not_found);
  EXPECT_EQ(loop->transport->get_state(), conn_state::closing);
  loop->transport->become(conn_state::closed);
  EXPECT_TRUE(reconnect_timer().armed);
  // The next session handshakes by itself with the daemon's default.
  reconnect_timer().fire();
  connect_and_pump();
  EXPECT_EQ(finishes.back(), json(nullptr));
  EXPECT_EQ(ctrl->get_state(), bt_ctrl::state::enabled);
}

TEST_F(Tables, synchronisation_fills_reservations_counts_and_queues_and_events_keep_them) {
  enable();
  ASSERT_EQ(ctrl->get_state(), bt_ctrl::state::enabled);
  // With a client id, free counts and reservations are fetched between the status and the
  // advertiser request.
  EXPECT_EQ(asked, (std::vector<std::string>{"ifStatusGet", "freeResvsGet", "resvsGet", "advsGet", "connsGet"}));
  EXPECT_EQ(ctrl->get_free_reservation_cnt(), (counts{{type::advertiser, 1}, {type::connection, 2}}));
  ASSERT_EQ(ctrl->get_reservations().size(), 2u);
  std::map<std::uint16_t, bt_ctrl::reservation_ptr> by_id;
  for (auto const& r : ctrl->get_reservations()) by_id[impl().get_reserv_id(r).value()] = r;
  ASSERT_EQ(by_id.count(7), 1u);
  // The daemon wrote "Connection" capitalised; it still reads as a connection reservation, whose
  // custom data comes from context.customData.
  EXPECT_EQ(by_id[7]->get_type(), type::connection);
  EXPECT_EQ(by_id[7]->addr.to_string(), "00:11:22:33:44:55-public");
  EXPECT_EQ(by_id[7]->custom_data, "x");
  EXPECT_EQ(by_id[9]->get_type(), type::advertiser);
  // Reservation 9 has no "addr" or "context", so its address type is unknown and its custom data
  // empty.
  EXPECT_TRUE(by_id[9]->addr.is_type_unknown());
  EXPECT_EQ(by_id[9]->custom_data, "");
  // A reservation the daemon never confirmed has no id.
  EXPECT_FALSE(impl().get_reserv_id(std::make_shared<bt_ctrl::reservation>(type::connection, ctrl->get_address(), "")));
  EXPECT_EQ(ctrl->get_connection_max_cnt(), 8u);
  EXPECT_EQ(ctrl->get_advertiser_max_cnt(), 4u);
  // 70000 is cut to 16 bits.
  EXPECT_EQ(impl().get_conn_handle_queue(), (tavric::impl::bt_ctrl::handle_queue{{4464, 0}, {3, 1}}));

  // Events: the same counts or queue notify nothing; the maximum still
  // follows.
  daemon_event("freeResvsChanged", {{"advertiser", 1}, {"connection", 2}});
  EXPECT_TRUE(free_counts.empty());
  daemon_event("freeResvsChanged", {{"advertiser", 0}, {"connection", 2}});
  EXPECT_EQ(free_counts, (std::vector<counts>{{{type::advertiser, 0}, {type::connection, 2}}}));
  // The same handles and piq values listed in another order are no change, yet the maximum still
  // moves to 9.
  daemon_event("connsChanged", {{"maxConnections", 9}, {"connections", {{"3", {{"piq", 1}}}, {"4464", {{"piq", 0}}}}}});
  EXPECT_EQ(conn_queue_changes, 0);
  EXPECT_EQ(ctrl->get_connection_max_cnt(), 9u);
  daemon_event("connsChanged", {{"maxConnections", 9}, {"connections", {{"3", {{"piq", 0}}}}}});
  EXPECT_EQ(conn_queue_changes, 1);
  EXPECT_EQ(impl().get_conn_handle_queue(), (tavric::impl::bt_ctrl::handle_queue{{3, 0}}));
  // The synchronisation found no advertisers, so one listed here is a change and notifies.
  daemon_event("advsChanged", {{"maxAdvertisers", 4}, {"advertisers", {{"1", {{"piq", 0}}}}}});
  EXPECT_EQ(adv_queue_changes, 1);
  EXPECT_EQ(impl().get_adv_handle_queue(), (tavric::impl::bt_ctrl::handle_queue{{1, 0}}));

  // Leaving enabled clears what the synchronisation filled.
  ctrl->disable();
  EXPECT_TRUE(ctrl->get_free_reservation_cnt().empty());
  EXPECT_TRUE(ctrl->get_reservations().empty());
  EXPECT_EQ(ctrl->get_connection_max_cnt(), 0u);
  EXPECT_EQ(ctrl->get_advertiser_max_cnt(), 0u);
  EXPECT_TRUE(log.empty() || log.back().find("WROXv4 error") == std::string::npos) << log.back();
}

TEST_F(Tables, a_malformed_handshake_or_synchronisation_reply_leaves_the_state_rebooting_and_closes) {
  // A value length the capability's 16 bits cannot hold fails the handshake
  // rather than arriving cut.
  nlohmann::json too_long = start_reply;
  // 70000 does not fit 16 bits.
  too_long["ifs"]["hci0"]["caps"]["gattServerCharValueMaxLen"] = 70000;
  struct {
    char const* action;
    nlohmann::json reply;
  } const rows[] = {
      {"hdshkStart", too_long},
      {"resvsGet", {{"1", {{"type", "bogus"}}}}},
      {"resvsGet", {{"x1", {{"type", "connection"}}}}},
      {"freeResvsGet", {{"advertiser", 1}}},
      {"freeResvsGet", {{"advertiser", -1}, {"connection", 1}}},
      {"connsGet", {{"maxConnections", 1}}},
      {"advsGet", {{"maxAdvertisers", 1}, {"advertisers", {{"1", {{"piq", "0"}}}}}}},
  };
  // Each row breaks one reply: too long a value, an unknown type, a non-numeric id, a missing or
  // negative count, a missing list and a string piq.
  for (auto const& row : rows) {
    SCOPED_TRACE(std::string(row.action) + " " + row.reply.dump());
    // A reference, so the daemon's handlers read the broken reply when they run and the original
    // can be put back afterwards.
    nlohmann::json& reply = std::string(row.action) == "hdshkStart" ? start_reply : replies[row.action];
    auto const kept = reply;
    reply = row.reply;
    enable();
    EXPECT_EQ(ctrl->get_state(), bt_ctrl::state::rebooting);
    EXPECT_EQ(loop->transport->get_state(), conn_state::closing);
    reply = kept;
    // Disable, close and run_posted clear the session and every deferred callback before the next
    // row.
    ctrl->disable();
    loop->transport->become(conn_state::closed);
    loop->run_posted();
  }
}

TEST_F(Tables, queue_requests_refuse_outside_enabled_and_fill_the_table_when_answered) {
  std::vector<std::error_code> results;
  // Generic so it serves both the connection and the advertiser queue; every result here expects
  // an empty queue.
  auto const record = [&](auto const& queue, std::error_code const& e) {
    EXPECT_TRUE(queue.empty());
    results.push_back(e);
  };
  // Outside enabled the request is refused through a posted call.
  tavric::utils::link l1 = ctrl->get_connection_queue(record);
  EXPECT_TRUE(results.empty());  // deferred
  loop->run_posted();
  EXPECT_EQ(results, (std::vector<std::error_code>{tavric::error::bt_ctrl::inappropriate_state}));

  enable();
  asked.clear();
  // Changed after make_daemon, which works because the handler looks the reply up when it is
  // called.
  replies["connsGet"] = {{"maxConnections", 2}, {"connections", {{"5", {{"piq", 0}}}}}};
  tavric::utils::link l2 = ctrl->get_connection_queue(record);
  // Set after the connection request is issued but before the pump delivers it, so only advsGet
  // fails.
  failing = "advsGet";
  tavric::utils::link l3 = ctrl->get_advertiser_queue(record);
  pump();
  EXPECT_EQ(asked, (std::vector<std::string>{"connsGet", "advsGet"}));
  EXPECT_EQ(results, (std::vector<std::error_code>{tavric::error::bt_ctrl::inappropriate_state, std::error_code(),
                                                   tavric::error::bt_ctrl::internal_failure}));
  EXPECT_EQ(ctrl->get_connection_max_cnt(), 2u);
  EXPECT_EQ(impl().get_conn_handle_queue(), (tavric::impl::bt_ctrl::handle_queue{{5, 0}}));
  // A user's request that fails does not touch the session.
  EXPECT_EQ(loop->transport->get_state(), conn_state::connected);
  // A user's own queue request updates the table without notifying the queue-change subscribers.
  EXPECT_EQ(conn_queue_changes, 0);
}

}  // namespace
