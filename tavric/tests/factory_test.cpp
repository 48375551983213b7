/*
 * Checks what create_bt_ctrl returns before any daemon session. It covers what the controller
 * leaves on the event loop, its initial state, address, capabilities and reservations, and the
 * scan calls that throw. It also covers the two handlers a user installs: one for log lines, one
 * for exceptions from user callbacks. Each test gets a fresh controller on a recording null_loop
 * and reaches the logging and wrapping helpers by casting the public bt_ctrl to
 * tavric::impl::bt_ctrl.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bt_ctrl_impl.h"
#include "tavric/tavric.h"
#include "null_loop.h"
#include "test_support.h"

namespace {

namespace tavric = qorv::tavric;
using tavric::bt_ctrl;
using qorv::testing::ErrorOf;

using recording_loop = tavric_test::null_loop;

// Built anew for each test. The loop is shared with the controller, so a test can read the
// counters the factory left on it.
struct Factory : ::testing::Test {
  std::shared_ptr<recording_loop> loop = std::make_shared<recording_loop>();
  std::shared_ptr<bt_ctrl> ctrl =
      tavric::create_bt_ctrl(loop, std::nullopt, tavric::utils::ip_address("127.0.0.1"), 5000);
};

TEST_F(Factory, starts_disabled_with_the_unknown_address_and_default_capabilities) {
  // After construction the loop holds one stream and one timer and nothing posted, so building the
  // controller queues no work.
  EXPECT_EQ(loop->streams, 1);
  EXPECT_EQ(loop->timers, 1);
  EXPECT_TRUE(loop->posted.empty());
  EXPECT_EQ(ctrl->get_state(), bt_ctrl::state::disabled);
  EXPECT_EQ(ctrl->get_address().to_string(), "00:00:00:00:00:00-unknown");
  EXPECT_EQ(ctrl->get_capabilities().max_mtu_size, 23);
  EXPECT_TRUE(ctrl->get_reservations().empty());
}

TEST_F(Factory, scanning_is_not_implemented) {
  auto const done = [](std::error_code const&) {};
  // ErrorOf returns the text of what the call throws; all four scan entry points throw the same
  // text.
  EXPECT_EQ(ErrorOf([&] { ctrl->start_scan({bt_ctrl::phy::m1}, true, done); }), "Not implemented");
  EXPECT_EQ(ErrorOf([&] { ctrl->stop_scan(done); }), "Not implemented");
  EXPECT_EQ(ErrorOf([&] { ctrl->notify_on_scan_result([](bt_ctrl::scan_result const&) {}); }), "Not implemented");
  EXPECT_EQ(ErrorOf([&] { ctrl->notify_on_scan_stopped([] {}); }), "Not implemented");
}

TEST_F(Factory, log_text_reaches_the_handler_verbatim_with_the_prefix) {
  auto& impl = static_cast<tavric::impl::bt_ctrl&>(*ctrl);
  std::vector<std::pair<bt_ctrl::log_level, std::string>> lines;
  // Logged before any handler exists, so the line is dropped; the size check below counts only
  // later lines.
  impl.log_info() << "dropped: no handler yet";
  tavric::utils::link first =
      ctrl->set_log_handler([&](bt_ctrl::log_level l, std::string const& t) { lines.emplace_back(l, t); }, "BT server");
  // Percent signs and printf directives pass through untouched, since the text is streamed, not
  // formatted. The prefix is "tavric: " followed by the handler's name and ": ".
  impl.log_warning() << "100% %s %n " << 42;
  // An empty debug line produces no handler call, as the count of one shows.
  impl.log_debug() << "";
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].first, bt_ctrl::log_level::warning);
  EXPECT_EQ(lines[0].second, "tavric: BT server: 100% %s %n 42");

  // A replaced handler's link is inactive: releasing it keeps the newer one.
  tavric::utils::link second =
      ctrl->set_log_handler([&](bt_ctrl::log_level l, std::string const& t) { lines.emplace_back(l, t); }, "");
  EXPECT_FALSE(first.active());
  first.release();
  impl.log_error() << "x";
  ASSERT_EQ(lines.size(), 2u);
  // With an empty name the prefix is only "tavric: ".
  EXPECT_EQ(lines[1].second, "tavric: x");
  second.release();
  // With the second link released no handler is left, and the line goes nowhere.
  impl.log_error() << "y";
  EXPECT_EQ(lines.size(), 2u);
}

TEST_F(Factory, exceptions_of_user_callbacks_reach_the_exception_handler_with_a_fixed_text) {
  auto& impl = static_cast<tavric::impl::bt_ctrl&>(*ctrl);
  std::vector<std::string> reports;
  tavric::utils::scoped_link handler = ctrl->set_exception_handler([&](std::string const& t) { reports.push_back(t); });
  // The wrapper catches what the callable throws and reports the fixed text given here, not the
  // exception's own message "inner".
  auto wrapped = impl.make_exception_wrapper(std::function<void(int)>([](int) { throw std::runtime_error("inner"); }),
                                             "Failed response handler on enable");
  wrapped(1);
  EXPECT_EQ(reports, (std::vector<std::string>{"Failed response handler on enable"}));

  // A throwing log handler is reported, not propagated.
  ctrl->set_log_handler([](bt_ctrl::log_level, std::string const&) { throw 1; }, "");
  impl.log_info() << "z";
  EXPECT_EQ(reports.back(), "Failed log handler");
  ctrl.reset();
  // The scoped handler link is still alive here, so the silence comes from the controller being
  // gone, not from a released handler.
  wrapped(2);  // the controller is gone: nothing is reported
  EXPECT_EQ(reports.size(), 2u);
}

}  // namespace
