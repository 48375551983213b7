/*
 * Provides the gtest fixtures for the controller: a loop whose timers, TCP stream and posted calls
 * each test steps by hand, and a daemon built from a message engine that receives whatever the
 * client writes and replies from per-action tables. Session creates the controller over that loop
 * and records its log lines and state changes. Handshake adds the daemon and completes a connect.
 * State adds the daemon but leaves connecting to the test. Tables rebuilds the controller with a
 * client id and records count and queue notifications. pump carries bytes both ways and runs
 * posted calls until nothing moves, so tests call it after any step that sends.
 */
#pragma once
// The test fixtures of the controller object: a loop driven by hand, and a
// scripted daemon (a message engine fed with what the client sends) that
// answers from the test's tables.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "bt_ctrl_impl.h"
#include "tavric/tavric.h"
#include "kelvo/json.h"
#include "wrox4/wrox4.h"

#include <nlohmann/json.hpp>

namespace {

namespace tavric = qorv::tavric;
using tavric::bt_ctrl;
using conn_state = tavric::utils::connection::state;

// A loop whose stream, timers and posted calls the test drives by hand.
class scripted_loop : public tavric::utils::event_loop {
 public:
  // Records every start delay so tests can compare the back-off sequence, and armed tells whether
  // a start is outstanding; fire plays the expiry itself.
  struct timer : qorv::wrox4_utils::timer {
    void set_handler(std::function<void()> const& h) override { handler = h; }
    void start(std::chrono::seconds const& after) override {
      started.push_back(after);
      armed = true;
    }
    void cancel() override { armed = false; }
    void fire() {
      // Disarmed before the handler runs, so a handler that restarts this timer leaves it armed.
      armed = false;
      // Copied first because the handler may call set_handler, which would overwrite the function
      // object while it is still running.
      auto const h = handler;
      h();
    }
    std::function<void()> handler;
    std::vector<std::chrono::seconds> started;
    bool armed = false;
  };

  // Changes state only through become, so the test decides when a connect succeeds and when a
  // close completes.
  struct stream : tavric::utils::tcp_connection {
    bool send(std::vector<std::uint8_t> const& bytes) override {
      if (current != conn_state::connected) return false;
      // Bytes pile up in sent until pump or a test takes them.
      sent.insert(sent.end(), bytes.begin(), bytes.end());
      return true;
    }
    void close() override {
      // Stops at closing: a test must call become(closed) to finish the close, which is why error
      // tests check for closing and then close by hand.
      if (current == conn_state::connecting || current == conn_state::connected) become(conn_state::closing);
    }
    std::string const& get_endpoint() override { return endpoint; }
    conn_state get_state() const override { return current; }
    void set_receive_handler(std::function<void(std::vector<std::uint8_t> const&)> const& h) override { receive = h; }
    void set_state_handler(std::function<void(conn_state)> const& h) override { on_state = h; }
    bool connect(tavric::utils::ip_address const& address, std::uint16_t port) override {
      if (current != conn_state::closed) return false;
      // Counts attempts; the back-off test expects seven, the first connect plus six fired by the
      // timer.
      ++connects;
      endpoint = "tcp://" + address.to_string() + ":" + std::to_string(port);
      become(conn_state::connecting);
      return true;
    }
    // The state is stored before the handler is told, so a handler that calls get_state already
    // sees s.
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
    // Kept weakly in creation order: reconnect_timer takes index 0 as the controller's first
    // timer, and reply timers are found at the back.
    timers.push_back(made);
    return made;
  }
  std::shared_ptr<tavric::utils::tcp_connection> create_tcp_connection() override {
    // Each call replaces transport, so tests always see the stream created last.
    transport = std::make_shared<stream>();
    return transport;
  }
  void post(std::function<void()> const& fn) override { posted.push_back(fn); }
  // Pops the front before calling it, so calls posted while one runs are run in the same loop,
  // oldest first.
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
    // Log lines reach the handler with the "probe" name; the tests match lines such as "tavric:
    // probe: ...".
    ctrl->set_log_handler(
        [this](bt_ctrl::log_level level, std::string const& t) {
          log.push_back(t);
          levels.push_back(level);
        },
        "probe");
    // The subscription lives as long as state_link, which is declared last so it goes first when
    // the fixture is destroyed.
    state_link = ctrl->notify_on_state_change([this](bt_ctrl::state s) { states.push_back(s); });
  }
  tavric::impl::bt_ctrl& impl() { return static_cast<tavric::impl::bt_ctrl&>(*ctrl); }
  // Index 0 holds only while the timers list starts with this controller's timers; Tables clears
  // the list after replacing the controller for that reason.
  scripted_loop::timer& reconnect_timer() { return *loop->timers.at(0).lock(); }
  bool logged(std::string const& line) const { return level_of(line).has_value(); }
  // Returns the level of the first line equal to line, or nullopt; logged is true exactly when a
  // match exists.
  std::optional<bt_ctrl::log_level> level_of(std::string const& line) const {
    for (std::size_t i = 0; i < log.size(); ++i) {
      if (log[i] == line) return levels[i];
    }
    return std::nullopt;
  }

  // What the handlers fill outlives the controller, which still logs while
  // it goes.
  std::vector<std::string> log;
  // Parallel to log: levels[i] is the level of log[i].
  std::vector<bt_ctrl::log_level> levels;
  std::vector<bt_ctrl::state> states;
  // Declared before ctrl, so the loop exists when the controller is created from it and is
  // destroyed after it.
  std::shared_ptr<scripted_loop> loop = std::make_shared<scripted_loop>();
  // No client id: the handshake start then sends an empty object, and the synchronisation skips
  // the reservation requests.
  std::shared_ptr<bt_ctrl> ctrl = tavric::create_bt_ctrl(loop, std::nullopt, tavric::utils::ip_address("127.0.0.1"), 4500);
  tavric::utils::scoped_link state_link;
};

// The daemon's side of the session: an engine fed with what the client
// sends, answering from the test's handlers.
struct Handshake : Session {
  using json = nlohmann::json;

  // The daemon exists before the connect; the final become completes the connect, but nothing is
  // exchanged until a test pumps.
  void SetUp() override {
    Session::SetUp();
    make_daemon();
    impl().set_connect_wanted(true);
    impl().connect_to_ctrl([](std::error_code const&) {});
    loop->transport->become(conn_state::connected);
  }

  void make_daemon() {
    // Everything the daemon writes is queued in to_client; pump hands it to the client's receive
    // handler.
    daemon = std::make_shared<qorv::wrox4::wrox4>(
        loop, [this](std::vector<std::uint8_t> const& b) { to_client.insert(to_client.end(), b.begin(), b.end()); });
    daemon->set_req_handler("hdshkStart", [this](std::shared_ptr<qorv::wrox4::exchange_ctx> const& x) {
      starts.push_back(qorv::kelvo_part_payload::from_bytes<json>(x->msg.payload.get_data()));
      // start_silent leaves the exchange unanswered so the reply timeout can be tested; a nonzero
      // start_error answers with that error code instead of start_reply.
      if (start_silent) return;
      if (start_error) {
        x->respond(qorv::wrox4::resp_msg(start_error, "failed", qorv::wrox4_utils::payload(json::object())));
      } else {
        x->respond(qorv::wrox4::resp_msg(qorv::wrox4_utils::payload(start_reply)));
      }
    });
    daemon->set_req_handler("hdshkFinish", [this](std::shared_ptr<qorv::wrox4::exchange_ctx> const& x) {
      json const asked = qorv::kelvo_part_payload::from_bytes<json>(x->msg.payload.get_data());
      finishes.push_back(asked);
      // A payload that is not an object, such as the null the client sends when finish names no
      // interface, falls back to default_if.
      std::string const name = asked.is_object() ? asked.value("if", std::string()) : default_if;
      if (name == "nope") {
        // Code 6 is what a finish naming "nope" gets; the tests expect it to reach the user as
        // interface_not_found.
        x->respond(qorv::wrox4::resp_msg(6, "Can't find interface", qorv::wrox4_utils::payload(json::object())));
        return;
      }
      // Echoes the chosen name; a name missing from start_reply's "ifs" makes the client fail the
      // finish.
      x->respond(qorv::wrox4::resp_msg(qorv::wrox4_utils::payload(json{{"if", name}})));
    });
    // The objects' own requests while synchronising: answered, kept apart
    // from `asked`.
    for (auto const& [name, reply] : object_replies) {
      std::string const action = name;
      // Only actions in the table when make_daemon runs get a handler, but the reply is read at
      // call time, so tests may change a value afterwards.
      daemon->set_req_handler(action, [this, action](std::shared_ptr<qorv::wrox4::exchange_ctx> const& x) {
        object_asked.push_back(
            {action, qorv::kelvo_part_payload::from_bytes<json>(x->msg.payload.get_data())});
        x->respond(qorv::wrox4::resp_msg(qorv::wrox4_utils::payload(object_replies.at(action))));
      });
    }
    for (auto const& [name, reply] : replies) {
      std::string const action = name;
      daemon->set_req_handler(action, [this, action](std::shared_ptr<qorv::wrox4::exchange_ctx> const& x) {
        asked.push_back(action);
        // failing is read when the request arrives, so it only has to be set before the pump that
        // delivers it; code 23 is expected to map to internal_failure.
        if (failing == action) {
          x->respond(qorv::wrox4::resp_msg(23, "Internal failure", qorv::wrox4_utils::payload(json::object())));
        } else if (action == "ifStatusGet") {
          // ifStatusGet takes its answer from status rather than the table, so a test can report a
          // disabled interface.
          x->respond(qorv::wrox4::resp_msg(qorv::wrox4_utils::payload(json{{"status", status}})));
        } else {
          x->respond(qorv::wrox4::resp_msg(qorv::wrox4_utils::payload(replies.at(action))));
        }
      });
    }
  }

  // Sends and pumps at once, so the client has handled the event and any requests it caused when
  // this returns.
  void daemon_event(std::string const& name, json const& body) {
    daemon->send(qorv::wrox4::event_msg(name, qorv::wrox4_utils::payload(body)));
    pump();
  }

  // Names from replies in the order the daemon received them; object requests and handshake
  // messages are not included.
  std::vector<std::string> asked;
  std::string failing;
  // The daemon's answers to the synchronisation's requests.
  std::map<std::string, json> replies = {
      {"ifStatusGet", json::object()},
      {"ifAddrGet", {{"addr", {{"type", "random"}, {"mac", "C0:11:22:33:44:55"}}}}},
      {"advsGet", {{"maxAdvertisers", 4}, {"advertisers", json::object()}}},
      {"connsGet", {{"maxConnections", 8}, {"connections", {{"70000", {{"piq", 0}}}, {"3", {{"piq", 1}}}}}}},
      {"freeResvsGet", {{"advertiser", 1}, {"connection", 2}}},
      {"resvsGet",
       {{"7", {{"type", "Connection"}, {"addr", {{"type", "public"}, {"mac", "00:11:22:33:44:55"}}},
               {"context", {{"customData", "x"}}}}},
        {"9", {{"type", "advertiser"}}}}},
  };
  std::string status = "enabled";
  // What a listed connection reports about itself.
  std::map<std::string, json> object_replies = {
      {"connStatusGet", {{"status", "opened"}}},
      {"connMtuGet", {{"connMtu", 185}}},
      {"connDirectionGet", {{"connDirection", "incoming"}}},
  };
  std::vector<std::pair<std::string, json>> object_asked;

  // Moves bytes both ways and runs posted calls until all is quiet.
  void pump() {
    // The 100-round bound turns a client and daemon that never stop answering each other into a
    // failure instead of a hang.
    for (int round = 0; round < 100; ++round) {
      bool moved = false;
      if (!loop->transport->sent.empty()) {
        auto bytes = std::move(loop->transport->sent);
        // Cleared after the move because a moved-from vector is left in a valid but unspecified
        // state.
        loop->transport->sent.clear();
        daemon->receive(bytes, false, 0x80000, 0x80000);
        moved = true;
      }
      // Without a receive handler the daemon's bytes stay queued until the client installs one.
      if (!to_client.empty() && loop->transport->receive) {
        auto bytes = std::move(to_client);
        to_client.clear();
        loop->transport->receive(bytes);
        moved = true;
      }
      if (!loop->posted.empty()) {
        loop->run_posted();
        moved = true;
      }
      if (!moved) return;
    }
    FAIL() << "no quiet after 100 rounds";
  }

  static json caps(bool scan) {
    json c = {{"maxTxPower", -4}, {"maxMtuSize", 247}};
    // Every flag is true; only scan varies, so hci0 reports no scan phys and hci1 reports 1m.
    for (char const* flag : {"adv", "conn", "gattSrv", "gattCli", "connAdv", "scnAdv", "extAdv", "passiveScan",
                             "periRoleConnPhyChange", "centRoleConnPhyChange", "periRoleConnParmsChange",
                             "centRoleConnParmsChange", "connLatencyChange", "connDuplicateMac",
                             "gattServerDynamicGatt", "gattServerPolymorphicGatt", "gattClientCharWriteWithOffset",
                             "gattClientCharWriteNoResponse", "gattClientDescWriteWithOffset"}) {
      c[flag] = true;
    }
    c["scan"] = scan;
    for (char const* len : {"gattClientCharValueMaxLen", "gattClientDescValueMaxLen", "gattServerDescValueMaxLen",
                            "gattServerCharValueMaxLen"}) {
      // 244 fits the 16-bit fields; a Tables test raises one to 70000 to make the handshake fail.
      c[len] = 244;
    }
    // "bogus" and "9m" are names the client is expected to drop, and "1M" next to "1m" shows that
    // case is ignored.
    c["addrTypes"] = {"public", "bogus"};
    c["scanPhys"] = {"1m"};
    c["connPhys"] = {"1M", "coded", "9m"};
    c["advPhys"] = {"2m"};
    return c;
  }

  // Returns whatever the handshake callback received, or null when it did not run; an error adds a
  // test failure instead of being returned.
  std::shared_ptr<bt_ctrl::handshake_ctx> start() {
    std::shared_ptr<bt_ctrl::handshake_ctx> result;
    impl().handshake([&](std::shared_ptr<bt_ctrl::handshake_ctx> const& ctx, std::error_code const& e) {
      EXPECT_FALSE(e) << e.message();
      result = ctx;
    });
    pump();
    return result;
  }

  std::shared_ptr<qorv::wrox4::wrox4> daemon;
  std::vector<std::uint8_t> to_client;
  std::vector<json> starts, finishes;
  int start_error = 0;
  bool start_silent = false;
  std::string default_if = "hci0";
  json start_reply = {
      {"type", "x"},
      {"version", "1.2.3.4"},
      {"apiVersion", "2"},
      {"ifs",
       {{"hci0", {{"addr", {{"type", "public"}, {"mac", "00:11:22:33:44:55"}}}, {"vendor", "V"}, {"part", "P"},
                  {"caps", caps(false)}}},
        {"hci1", {{"vendor", "W"}, {"part", "Q"}, {"caps", caps(true)}}}}}};
};

// The controller state as the user drives it, from disabled to enabled.
struct State : Handshake {
  // Calls Session::SetUp directly to skip Handshake's connect: the test drives reset or enable and
  // then calls connect_and_pump.
  void SetUp() override {
    Session::SetUp();
    make_daemon();
  }
  void connect_and_pump() {
    loop->transport->become(conn_state::connected);
    pump();
  }
};

// An identified client: the synchronisation also fetches its reservations.
struct Tables : State {
  void SetUp() override {
    // An id of fifteen zero bytes followed by 1; with any id the synchronisation also asks for
    // reservations and free counts.
    std::array<std::uint8_t, 16> id{};
    id[15] = 1;
    // Replaces the controller made by Session's member initialiser before State::SetUp attaches
    // the log and state handlers, so they observe the identified controller.
    ctrl = tavric::create_bt_ctrl(loop, id, tavric::utils::ip_address("127.0.0.1"), 4500);
    // Drops the replaced controller's timers so index 0 refers to the new controller's reconnect
    // timer.
    loop->timers.clear();
    State::SetUp();
    free_link = ctrl->notify_on_free_reservation_cnt_change(
        [this](bt_ctrl::reservation_counts const& c) { free_counts.push_back(c); });
    conn_link = ctrl->notify_on_connection_queue_changed(
        [this](bt_ctrl::connection_queue const&) { ++conn_queue_changes; });
    adv_link = ctrl->notify_on_advertiser_queue_changed(
        [this](bt_ctrl::advertiser_queue const&) { ++adv_queue_changes; });
  }
  // The reset result is ignored; callers check the state and the stream afterwards.
  void enable() {
    ctrl->reset([](std::error_code const&) {});
    connect_and_pump();
  }
  using counts = bt_ctrl::reservation_counts;
  using type = bt_ctrl::reservation::type;
  std::vector<counts> free_counts;
  int conn_queue_changes = 0;
  int adv_queue_changes = 0;
  tavric::utils::scoped_link free_link, conn_link, adv_link;
};

}  // namespace
