#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "bt_ctrl_impl.h"
#include "tavric/tavric.h"
#include "wrox4/wrox4.h"

namespace {

namespace tavric = qorv::tavric;
using tavric::bt_ctrl;
using conn_state = tavric::utils::connection::state;

// A loop whose stream, timers and posted calls the test drives by hand.
class scripted_loop : public tavric::utils::event_loop {
 public:
  struct timer : qorv::wrox4_utils::timer {
    void set_handler(std::function<void()> const& h) override { handler = h; }
    void start(std::chrono::seconds const& after) override {
      started.push_back(after);
      armed = true;
    }
    void cancel() override { armed = false; }
    void fire() {
      armed = false;
      auto const h = handler;
      h();
    }
    std::function<void()> handler;
    std::vector<std::chrono::seconds> started;
    bool armed = false;
  };

  struct stream : tavric::utils::tcp_connection {
    bool send(std::vector<std::uint8_t> const& bytes) override {
      if (current != conn_state::connected) return false;
      sent.insert(sent.end(), bytes.begin(), bytes.end());
      return true;
    }
    void close() override {
      if (current == conn_state::connecting || current == conn_state::connected) become(conn_state::closing);
    }
    std::string const& get_endpoint() override { return endpoint; }
    conn_state get_state() const override { return current; }
    void set_receive_handler(std::function<void(std::vector<std::uint8_t> const&)> const& h) override { receive = h; }
    void set_state_handler(std::function<void(conn_state)> const& h) override { on_state = h; }
    bool connect(tavric::utils::ip_address const& address, std::uint16_t port) override {
      if (current != conn_state::closed) return false;
      ++connects;
      endpoint = "tcp://" + address.to_string() + ":" + std::to_string(port);
      become(conn_state::connecting);
      return true;
    }
    void become(conn_state s) {
      current = s;
      if (on_state) on_state(s);
    }

    conn_state current = conn_state::closed;
    std::string endpoint = "tcp://";
    std::vector<std::uint8_t> sent;
    std::function<void(std::vector<std::uint8_t> const&)> receive;
    std::function<void(conn_state)> on_state;
    int connects = 0;
  };

  // The loop only looks at its timers: their owners keep them.
  std::shared_ptr<qorv::wrox4_utils::timer> create_timer() override {
    auto made = std::make_shared<timer>();
    timers.push_back(made);
    return made;
  }
  std::shared_ptr<tavric::utils::tcp_connection> create_tcp_connection() override {
    transport = std::make_shared<stream>();
    return transport;
  }
  void post(std::function<void()> const& fn) override { posted.push_back(fn); }
  void run_posted() {
    while (!posted.empty()) {
      auto const fn = posted.front();
      posted.erase(posted.begin());
      fn();
    }
  }

  std::vector<std::weak_ptr<timer>> timers;
  std::shared_ptr<stream> transport;
  std::vector<std::function<void()>> posted;
};

struct Session : ::testing::Test {
  void SetUp() override {
    ctrl->set_log_handler([this](bt_ctrl::log_level, std::string const& t) { log.push_back(t); }, "probe");
    state_link = ctrl->notify_on_state_change([this](bt_ctrl::state s) { states.push_back(s); });
  }
  tavric::impl::bt_ctrl& impl() { return static_cast<tavric::impl::bt_ctrl&>(*ctrl); }
  scripted_loop::timer& reconnect_timer() { return *loop->timers.at(0).lock(); }
  bool logged(std::string const& line) const {
    for (auto const& l : log) {
      if (l == line) return true;
    }
    return false;
  }

  // What the handlers fill outlives the controller, which still logs while
  // it goes.
  std::vector<std::string> log;
  std::vector<bt_ctrl::state> states;
  std::shared_ptr<scripted_loop> loop = std::make_shared<scripted_loop>();
  std::shared_ptr<bt_ctrl> ctrl = tavric::create_bt_ctrl(loop, std::nullopt, tavric::utils::ip_address("127.0.0.1"), 4500);
  tavric::utils::scoped_link state_link;
};

TEST_F(Session, failed_connects_back_off_and_a_session_resets_the_delay) {
  std::vector<std::error_code> results;
  impl().set_connect_wanted(true);
  impl().connect_to_ctrl([&](std::error_code const& e) { results.push_back(e); });
  EXPECT_TRUE(logged("tavric: probe: Connection [tcp://127.0.0.1:4500] change state to connecting"));
  for (int attempt = 0; attempt < 6; ++attempt) {
    loop->transport->become(conn_state::closed);
    ASSERT_TRUE(reconnect_timer().armed);
    // A reconnect asked for meanwhile neither shortens nor doubles it.
    impl().reconnect_later_to_ctrl(std::nullopt);
    EXPECT_TRUE(loop->posted.empty());
    reconnect_timer().fire();
  }
  using s = std::chrono::seconds;
  EXPECT_EQ(reconnect_timer().started, (std::vector<s>{s(3), s(6), s(12), s(24), s(30), s(30)}));
  EXPECT_EQ(loop->transport->connects, 7);
  EXPECT_EQ(states, (std::vector<bt_ctrl::state>{bt_ctrl::state::rebooting}));
  EXPECT_TRUE(results.empty());

  loop->transport->become(conn_state::connected);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_FALSE(results[0]);
  ASSERT_NE(impl().get_engine(), nullptr);
  loop->transport->become(conn_state::closed);
  EXPECT_EQ(impl().get_engine(), nullptr);
  EXPECT_EQ(reconnect_timer().started.back(), s(3));

  // An unrequested reconnect that fails reports it in the log.
  reconnect_timer().fire();
  impl().set_connect_wanted(false);
  loop->transport->become(conn_state::closed);
  EXPECT_TRUE(logged("tavric: probe: Failed to connect to ctrl [bt_ctrl:2]:operation aborted"));
  EXPECT_EQ(states.back(), bt_ctrl::state::disabled);
}

TEST_F(Session, unwanted_connections_are_given_up_and_a_second_connect_aborts_the_first) {
  std::vector<std::error_code> first, second;
  impl().set_connect_wanted(true);
  impl().connect_to_ctrl([&](std::error_code const& e) { first.push_back(e); });
  impl().connect_to_ctrl([&](std::error_code const& e) { second.push_back(e); });
  EXPECT_TRUE(first.empty());  // deferred
  loop->run_posted();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0], tavric::error::bt_ctrl::operation_aborted);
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
  std::size_t const timers_before = loop->timers.size();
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
  reply_timer.fire();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0], tavric::error::bt_ctrl::internal_failure);
  bool warned = false;
  for (auto const& l : log) warned = warned || l.rfind("tavric: probe: Got bad WROX4 reply [", 0) == 0;
  EXPECT_TRUE(warned);
  EXPECT_TRUE(logged(log.back()));
  EXPECT_NE(log.back().find("]: 0 Exchange timeout occurred"), std::string::npos) << log.back();
  loop->run_posted();
  EXPECT_EQ(loop->transport->get_state(), conn_state::closing);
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
  loop->transport->receive(std::vector<std::uint8_t>(64, 0xEE));
  EXPECT_NE(log.back().find("tavric: probe: WROXv4 error: 0 "), std::string::npos) << log.back();
  loop->run_posted();
  EXPECT_EQ(loop->transport->get_state(), conn_state::closing);
  loop->transport->become(conn_state::closed);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0], tavric::error::bt_ctrl::operation_aborted);
}

TEST_F(Session, destroying_the_controller_completes_the_pending_connect_with_no_instance) {
  std::vector<std::error_code> results;
  impl().set_connect_wanted(true);
  impl().connect_to_ctrl([&](std::error_code const& e) { results.push_back(e); });
  auto transport = loop->transport;
  ctrl.reset();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0], tavric::error::bt_ctrl::no_instance);
  EXPECT_EQ(transport->get_state(), conn_state::closing);
  transport->become(conn_state::closed);  // nobody listens any more
}

}  // namespace
