// The advertiser object and the controller's advertiser tables against a
// scripted daemon: local checks, the request bodies, replies (answered when
// the test chooses), the daemon's events, adoption and the force stop.
#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <sstream>

#include "advertiser_impl.h"
#include "connection_impl.h"
#include "scripted_daemon.h"

namespace {


using json = nlohmann::json;
using adv_state = bt_ctrl::advertiser::state;
using seconds = std::chrono::seconds;

// Formats an error as "category:value", or "ok" when there is none, so expectations check the
// category and the number together. For example, code 4 of the advertiser category prints
// "advertiser:4".
std::string Text(std::error_code const& e) {
  return e ? std::string(e.category().name()) + ":" + std::to_string(e.value()) : "ok";
}

// Links of the operations a test starts, released when the test ends and
// before the controller goes: the callbacks write to the test's locals.
std::vector<tavric::utils::scoped_link> kept_links;
// Each link it is given is also pushed into kept_links. Reassigning a Kept therefore leaves the
// earlier operation linked, and only `last` tracks the newest one.
struct Kept {
  Kept(tavric::utils::link const& l) : last(l) { kept_links.emplace_back(l); }
  Kept& operator=(tavric::utils::link const& l) {
    last = l;
    kept_links.emplace_back(l);
    return *this;
  }
  // Releases only the newest link. The released-link case relies on this to keep the start's
  // callback from running while the state still follows the reply.
  void release() { last.release(); }
  tavric::utils::link last;
};

// What a start's callback received.
struct started {
  // -1 shows that the callback never ran. `conn` stays empty unless the callback reports a
  // connection time, and `calls` lets tests check that a completion happens exactly once.
  seconds adv{-1};
  std::optional<seconds> conn;
  std::error_code e;
  int calls = 0;
};

// A fixture in which the scripted daemon records every advertiser request and holds it unanswered.
// Tests then decide through answer() or refuse() when each one is answered and how.
struct Advertiser : State {
  // Runs before the State base is torn down, since a derived destructor body runs before its
  // base's destructor. The controller is therefore still there when the kept operations are
  // released.
  ~Advertiser() override { kept_links.clear(); }
  void SetUp() override {
    State::SetUp();
    // Each listed action gets the same recording handler. An action missing from this list would
    // not be held, so answer() and refuse() could not reach it.
    for (char const* action : {"advStart", "advStop", "advResvSet", "advDataSet", "advDataGet", "advAddressGet",
                               "advConnectionGet", "advIntervalGet", "advTxPowerGet", "advChannelMapGet", "advPhyGet",
                               "advStatusGet", "connClose"}) {
      std::string const name = action;
      // `name` is captured as a string copy so that each handler records its own action, not the
      // loop's pointer.
      daemon->set_req_handler(name, [this, name](std::shared_ptr<qorv::wrox4::exchange_ctx> const& x) {
        // The payload bytes are decoded as JSON, so expectations compare whole request bodies
        // structurally.
        requests.push_back({name, qorv::kelvo_part_payload::from_bytes<json>(x->msg.payload.get_data())});
        // Keeping the exchange without responding keeps the controller's request pending. `held`
        // is first in, first out, so replies go out in the order the requests arrived.
        held.push_back(x);
      });
    }
  }
  // Brings the controller to enabled. It then drops whatever was recorded during the reset so each
  // test counts only its own requests.
  void enable() {
    ctrl->reset([](std::error_code const&) {});
    connect_and_pump();
    ASSERT_EQ(ctrl->get_state(), bt_ctrl::state::enabled);
    requests.clear();
  }
  // Answers the oldest unanswered request.
  void answer(json const& body) {
    // The first pump lets a request the caller just issued reach the daemon and be held. The
    // second runs the reply's callbacks before the caller's expectations.
    pump();
    ASSERT_FALSE(held.empty());
    auto const x = held.front();
    held.pop_front();
    x->respond(qorv::wrox4::resp_msg(qorv::wrox4_utils::payload(body)));
    pump();
  }
  // Responds to the oldest held request with an error code and an empty object as the body. The
  // tests below show how the controller maps codes: a refused advStart with 30 becomes
  // advertiser:2, a refused advStop with 23 becomes bt_ctrl:18.
  void refuse(int code) {
    pump();
    ASSERT_FALSE(held.empty());
    auto const x = held.front();
    held.pop_front();
    x->respond(qorv::wrox4::resp_msg(code, "refused", qorv::wrox4_utils::payload(json::object())));
    pump();
  }
  // Every advertiser made here records its state changes in adv_states. The subscription's link
  // lives in `links` for the whole fixture.
  std::shared_ptr<bt_ctrl::advertiser> make() {
    auto adv = ctrl->create_advertiser();
    links.emplace_back(adv->notify_on_state_change([this](adv_state s) { adv_states.push_back(s); }));
    return adv;
  }
  // Starts with an unknown address and phy, no channels, no tx power, no data, no scan response
  // and no reservations. `conn` goes into the connection slot, which makes the set connectable.
  // `result` is written by reference, so it must outlive the kept link.
  tavric::utils::link start(bt_ctrl::advertiser& adv, started& result, bt_ctrl::connection* conn = nullptr,
                            std::uint16_t interval = 100) {
    return adv.start(bt_ctrl::address(bt_ctrl::addr_type::unknown, tavric::utils::mac_address()), bt_ctrl::phy::unknown,
                     {}, std::nullopt, interval, {}, std::nullopt, nullptr, conn, nullptr,
                     [&result](seconds const& a, std::optional<seconds> const& c, std::error_code const& e) {
                       result.adv = a;
                       result.conn = c;
                       result.e = e;
                       ++result.calls;
                     });
  }
  // Returns a completion that appends each error. The vector's size then counts completions and
  // its order gives the order they came in.
  std::function<void(std::error_code const&)> record(std::vector<std::error_code>& into) {
    return [&into](std::error_code const& e) { into.push_back(e); };
  }

  struct request {
    std::string action;
    json payload;
  };
  // Every request the daemon received, in arrival order, together with its decoded payload.
  std::vector<request> requests;
  // Exchanges not yet answered; answer() and refuse() take them from the front.
  std::deque<std::shared_ptr<qorv::wrox4::exchange_ctx>> held;
  std::vector<adv_state> adv_states;
  std::vector<tavric::utils::scoped_link> links;
};

// Each row either fails locally or sends exactly one advStart whose body must match. A local
// failure completes only on pump, sends nothing and leaves the set stopped. A row that is sent is
// then refused with 30, which completes as advertiser:2.
TEST_F(Advertiser, start_checks_refuse_later_without_a_request_and_the_request_carries_what_was_passed) {
  using addr = bt_ctrl::address;
  using phy = bt_ctrl::phy;
  using resv = bt_ctrl::reservation;
  auto const unknown = addr(bt_ctrl::addr_type::unknown, tavric::utils::mac_address());
  auto const conn_resv = std::make_shared<resv>(resv::type::connection, unknown, "");
  auto const adv_resv = std::make_shared<resv>(resv::type::advertiser, unknown, "");
  // Three entries given in type order 255, 1, 9. The expected body lists them by ascending type
  // (1, 9, 255) with uppercase hex values, and the empty entry of type 1 carries no "value" key.
  bt_ctrl::adv_data const bytes = {{0xFF, {0x0A, 0xFF}}, {0x01, {}}, {0x09, {0x41}}};
  struct row {
    char const* name;
    addr own;
    phy value;
    std::set<std::uint8_t> channels;
    std::optional<std::int8_t> tx;
    std::uint16_t interval;
    bt_ctrl::adv_data data;
    std::optional<bt_ctrl::adv_data> scan_rsp;
    bt_ctrl::reservation_ptr adv_r, conn_r;
    std::string error;  // "ok": sent with `cfg` and `data`
    json cfg, body;
  };
  // The rows bound the accepted values. Tx power -127 and 10 pass while -128 and 11 fail with
  // advertiser:4. Interval 20 and 30000 pass while 19 and 30001 fail with advertiser:5. Channel 38
  // is sent as "ch38", but a set containing 36 fails with advertiser:3.
  std::vector<row> const rows = {
      {"tx 10", unknown, phy::unknown, {}, 10, 100, {}, std::nullopt, nullptr, nullptr, "ok",
       {{"interval", 100}, {"connectable", false}, {"txPower", 10}}, json::object()},
      {"tx -127", unknown, phy::unknown, {}, -127, 100, {}, std::nullopt, nullptr, nullptr, "ok",
       {{"interval", 100}, {"connectable", false}, {"txPower", -127}}, json::object()},
      {"tx 11", unknown, phy::unknown, {}, 11, 100, {}, std::nullopt, nullptr, nullptr, "advertiser:4", {}, {}},
      {"tx -128", unknown, phy::unknown, {}, -128, 100, {}, std::nullopt, nullptr, nullptr, "advertiser:4", {}, {}},
      {"channel 38, 2m, address", addr(bt_ctrl::addr_type::random, tavric::utils::mac_address("c0:11:22:33:44:55")),
       phy::m2, {38}, std::nullopt, 30000, {}, std::nullopt, nullptr, nullptr, "ok",
       {{"interval", 30000}, {"connectable", false}, {"channelMap", {"ch38"}}, {"advPhy", "2m"},
        {"addr", {{"type", "random"}, {"mac", "C0:11:22:33:44:55"}}}},
       json::object()},
      {"channel 36", unknown, phy::unknown, {37, 36}, std::nullopt, 100, {}, std::nullopt, nullptr, nullptr,
       "advertiser:3", {}, {}},
      {"interval 20 with extAdv", unknown, phy::unknown, {}, std::nullopt, 20, {}, std::nullopt, nullptr, nullptr, "ok",
       {{"interval", 20}, {"connectable", false}}, json::object()},
      {"interval 19", unknown, phy::unknown, {}, std::nullopt, 19, {}, std::nullopt, nullptr, nullptr, "advertiser:5",
       {}, {}},
      {"interval 30001", unknown, phy::unknown, {}, std::nullopt, 30001, {}, std::nullopt, nullptr, nullptr,
       "advertiser:5", {}, {}},
      {"phy not offered", unknown, phy::m1, {}, std::nullopt, 100, {}, std::nullopt, nullptr, nullptr, "bt_ctrl:7", {},
       {}},
      {"data bytes, empty scan response", unknown, phy::unknown, {}, std::nullopt, 100, bytes, bt_ctrl::adv_data(),
       nullptr, nullptr, "ok", {{"interval", 100}, {"connectable", false}},
       {{"primary", {{{"type", 1}}, {{"type", 9}, {"value", "41"}}, {{"type", 255}, {"value", "0AFF"}}}},
        {"scanRsp", json::array()}}},
      {"advertiser reservation alone", unknown, phy::unknown, {}, std::nullopt, 100, {}, std::nullopt, adv_resv, nullptr,
       "ok", {{"interval", 100}, {"connectable", false}}, json::object()},
      {"reservation of the wrong type", unknown, phy::unknown, {}, std::nullopt, 100, {}, std::nullopt, conn_resv,
       nullptr, "bt_ctrl:13", {}, {}},
  };
  // Enabled once for every row; each row makes a fresh advertiser, so no row sees another's state.
  enable();
  for (auto const& r : rows) {
    SCOPED_TRACE(r.name);
    requests.clear();
    auto adv = make();
    std::vector<std::string> results;
    // All arguments come from the row, with no connection object. The completion appends " conn"
    // whenever a connection time is present.
    Kept l =
        adv->start(r.own, r.value, r.channels, r.tx, r.interval, r.data, r.scan_rsp, r.adv_r, nullptr, r.conn_r,
                   [&](seconds const&, std::optional<seconds> const& c, std::error_code const& e) {
                     results.push_back(Text(e) + (c ? " conn" : ""));
                   });
    // Even a start refused by the local checks does not complete inside start(); its callback
    // waits for the loop.
    EXPECT_TRUE(results.empty());
    pump();
    if (r.error != "ok") {
      // Refused with the connection's time present, as every refusal of a
      // start is.
      EXPECT_EQ(results, (std::vector<std::string>{r.error + " conn"}));
      EXPECT_TRUE(requests.empty());
      EXPECT_EQ(adv->get_state(), adv_state::stopped);
      continue;
    }
    // A start that passes the checks sends exactly advStart with `cfg` and `data`. Reservations
    // that are given do not appear in the body, as the "advertiser reservation alone" row shows.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].action, "advStart");
    EXPECT_EQ(requests[0].payload, (json{{"cfg", r.cfg}, {"data", r.body}}));
    // Pending until the daemon replies, because the request is held.
    EXPECT_EQ(adv->get_state(), adv_state::pending);
    // A refusal from the daemon also reports a connection time, like the local refusals.
    refuse(30);
    EXPECT_EQ(results, (std::vector<std::string>{"advertiser:2 conn"}));
    EXPECT_EQ(adv->get_state(), adv_state::stopped);
  }

  // A second start while one runs, and a controller that is not enabled.
  started first, second;
  auto adv = make();
  // `first` stays pending because its advStart is held unanswered.
  Kept l1 = start(*adv, first);
  Kept l2 = start(*adv, second);
  pump();
  // A second start on a set whose start is still unanswered is refused with advertiser:1.
  EXPECT_EQ(Text(second.e), "advertiser:1");
  // Disabling completes the still-unanswered start with bt_ctrl:2, without any reply from the
  // daemon.
  ctrl->disable();
  pump();
  EXPECT_EQ(Text(first.e), "bt_ctrl:2");
  // On a controller that is no longer enabled, a start fails with bt_ctrl:1.
  Kept l3 = start(*adv, second);
  pump();
  EXPECT_EQ(Text(second.e), "bt_ctrl:1");
}

TEST_F(Advertiser, interval_20_needs_extended_advertising) {
  // Turning off extAdv in hci0's capabilities before enabling makes interval 20 fail with
  // advertiser:5, like 19. Interval 100 still passes.
  start_reply["ifs"]["hci0"]["caps"]["extAdv"] = false;
  enable();
  auto adv = make();
  started result;
  Kept l = start(*adv, result, nullptr, 20);
  pump();
  EXPECT_EQ(Text(result.e), "advertiser:5");
  // The earlier link stays in kept_links, so only the second start sends a request.
  l = start(*adv, result, nullptr, 100);
  pump();
  ASSERT_EQ(requests.size(), 1u);
}

TEST_F(Advertiser, a_set_starts_stops_and_follows_the_daemons_events) {
  enable();
  auto adv = make();
  started result;
  Kept l = start(*adv, result);
  pump();
  EXPECT_EQ(adv_states, (std::vector<adv_state>{adv_state::pending}));
  // The reply's status "starting" moves the set to starting, and advGuaranteedTime 30 becomes the
  // reported advertising time. Handle 5 puts the set in the controller's index.
  answer({{"advHandle", 5}, {"advGuaranteedTime", 30}, {"status", "starting"}});
  EXPECT_EQ(result.calls, 1);
  EXPECT_EQ(result.adv, seconds(30));
  EXPECT_FALSE(result.conn);  // not connectable
  EXPECT_FALSE(result.e);
  EXPECT_EQ(impl().find_adv(5), adv);
  // The advertiser converts to true only once it is started, as the check after advStarted shows.
  EXPECT_FALSE(*adv);
  // Late or repeated events cannot pull it back.
  daemon_event("advPending", {{"advHandle", 5}});
  daemon_event("advStarted", {{"advHandle", 5}, {"advPhy", "1m"}});
  daemon_event("advStarting", {{"advHandle", 5}});
  // Only advStarted moved the state: the advPending before it and the advStarting after it added
  // nothing.
  EXPECT_EQ(adv_states, (std::vector<adv_state>{adv_state::pending, adv_state::starting, adv_state::started}));
  EXPECT_TRUE(*adv);

  // Data changes reach the subscriber; an absent scan response differs from
  // an empty one.
  std::vector<std::string> data;
  // Each notification is summarised as "type=size" for each primary entry, followed by the scan
  // response's size, or "no scan" when it is absent.
  tavric::utils::scoped_link dl = adv->notify_on_data_change(
      [&](bt_ctrl::adv_data const& primary, std::optional<bt_ctrl::adv_data> const& scan) {
        std::ostringstream text;
        for (auto const& [type, value] : primary) text << int(type) << "=" << value.size() << " ";
        text << (scan ? "scan " + std::to_string(scan->size()) : "no scan");
        data.push_back(text.str());
      });
  // The first event carries only primary and gives "1=1 no scan". The second carries only an empty
  // scanRsp and gives "scan 0" with no primary entries.
  daemon_event("advDataChanged", {{"advHandle", 5}, {"data", {{"primary", {{{"type", 1}, {"value", "06"}}}}}}});
  daemon_event("advDataChanged", {{"advHandle", 5}, {"data", {{"scanRsp", json::array()}}}});
  daemon_event("advDataChanged", {{"advHandle", 6}, {"data", json::object()}});  // nobody's
  EXPECT_EQ(data, (std::vector<std::string>{"1=1 no scan", "scan 0"}));

  std::vector<std::error_code> stopped;
  // Sends advStop with the set's handle. The stop's reply completes the stop, but the state stays
  // stopping until the advStopped event.
  Kept s = adv->stop(record(stopped));
  pump();
  EXPECT_EQ(requests.back().action, "advStop");
  EXPECT_EQ(requests.back().payload, (json{{"advHandle", 5}}));
  EXPECT_EQ(adv->get_state(), adv_state::stopping);
  answer(json::object());
  EXPECT_EQ(stopped, (std::vector<std::error_code>{std::error_code()}));
  daemon_event("advStarted", {{"advHandle", 5}});  // refused while stopping
  daemon_event("advStopped", {{"advHandle", 5}, {"reason", "userRequested"}});
  EXPECT_EQ(adv->get_state(), adv_state::stopped);
  EXPECT_EQ(adv->get_stop_reason(), bt_ctrl::advertiser::stop_reason::user_requested);
  // Once stopped, the handle leaves the index, so later events for 5 reach no one.
  EXPECT_EQ(impl().find_adv(5), nullptr);

  // Stopping a stopped set sends nothing; a refused stop of a set already
  // gone counts as done, another refusal ends the session.
  std::size_t const sent = requests.size();
  // Stopping an already stopped set completes with no error and sends nothing.
  s = adv->stop(record(stopped));
  pump();
  EXPECT_EQ(requests.size(), sent);
  EXPECT_EQ(stopped.size(), 2u);
  EXPECT_FALSE(stopped[1]);
  l = start(*adv, result);
  pump();
  // The restarted set gets a new handle, 6, from the reply.
  answer({{"advHandle", 6}, {"advGuaranteedTime", 30}, {"status", "started"}});
  s = adv->stop(record(stopped));
  // A refusal with 42 completes the stop without error and keeps the session connected. The set
  // only ends with the advStopped event that follows.
  refuse(42);
  EXPECT_FALSE(stopped.back()) << stopped.back().message();
  EXPECT_EQ(loop->transport->get_state(), conn_state::connected);
  daemon_event("advStopped", {{"advHandle", 6}, {"reason", "resourceRotation"}});
  l = start(*adv, result);
  pump();
  answer({{"advHandle", 7}, {"advGuaranteedTime", 30}, {"status", "started"}});
  s = adv->stop(record(stopped));
  // A refusal with 23 completes as bt_ctrl:18 and the transport starts closing, unlike 42.
  refuse(23);
  EXPECT_EQ(Text(stopped.back()), "bt_ctrl:18");
  EXPECT_EQ(loop->transport->get_state(), conn_state::closing);
}

// Each row answers the held start differently after a stop was already requested. The stop must
// then complete exactly once, whichever way the start ends.
TEST_F(Advertiser, a_stop_while_the_start_is_unanswered_completes_with_the_set) {
  enable();
  struct row {
    char const* name;
    int error;  // of the start's reply; 0: answered with `status`
    char const* status;
    char const* stop_sent;  // the advStop sent for it, or none
    adv_state final_state;
  };
  row const rows[] = {
      {"started", 0, "started", "advStop", adv_state::stopping},
      {"pending", 0, "pending", "advStop", adv_state::stopping},
      {"stopped", 0, "stopped", nullptr, adv_state::stopped},
      {"refused", 30, nullptr, nullptr, adv_state::stopped},
  };
  for (auto const& r : rows) {
    SCOPED_TRACE(r.name);
    requests.clear();
    auto adv = make();
    started result;
    Kept l = start(*adv, result);
    std::vector<std::error_code> stopped;
    // The state turns to stopping at once. No advStop can be sent yet because the set has no
    // handle until the start's reply.
    Kept s = adv->stop(record(stopped));
    EXPECT_EQ(adv->get_state(), adv_state::stopping);
    pump();
    ASSERT_EQ(requests.size(), 1u);  // the start only
    EXPECT_TRUE(stopped.empty());
    if (r.error) {
      refuse(r.error);
    } else {
      // "started" and "pending" replies make the controller send advStop for handle 9 at once. A
      // "stopped" reply, or a refusal, needs no advStop.
      answer({{"advHandle", 9}, {"advGuaranteedTime", 30}, {"status", r.status}});
    }
    EXPECT_EQ(adv->get_state(), r.final_state);
    // The start still completes once, with success for any status it accepted, even though a stop
    // was already requested.
    EXPECT_EQ(result.calls, 1);
    EXPECT_EQ(Text(result.e), r.error ? "advertiser:2" : "ok");
    if (r.stop_sent) {
      ASSERT_EQ(requests.size(), 2u);
      EXPECT_EQ(requests[1].action, r.stop_sent);
      EXPECT_EQ(requests[1].payload, (json{{"advHandle", 9}}));
      // When an advStop went out, the stop completes only after that request is answered.
      EXPECT_TRUE(stopped.empty());
      answer(json::object());
      daemon_event("advStopped", {{"advHandle", 9}, {"reason", "userRequested"}});
      EXPECT_EQ(adv->get_state(), adv_state::stopped);
    } else {
      EXPECT_EQ(requests.size(), 1u);
      // A set that ended stopped keeps no handle in the index.
      EXPECT_EQ(impl().find_adv(9), nullptr);
      EXPECT_FALSE(adv->get_state() != adv_state::stopped);
    }
    // Exactly once.
    EXPECT_EQ(stopped, (std::vector<std::error_code>{std::error_code()}));
  }
}

TEST_F(Advertiser, every_start_completes_once_even_on_a_malformed_reply_or_a_released_link) {
  enable();
  // Malformed start replies: a missing handle, a handle given as a string, an unknown status, and
  // a missing guaranteed time.
  json const rows[] = {
      {{"advGuaranteedTime", 30}, {"status", "started"}},
      {{"advHandle", "5"}, {"advGuaranteedTime", 30}, {"status", "started"}},
      {{"advHandle", 5}, {"advGuaranteedTime", 30}, {"status", "running"}},
      {{"advHandle", 5}, {"status", "started"}},
  };
  for (auto const& body : rows) {
    SCOPED_TRACE(body.dump());
    auto adv = make();
    started result;
    Kept l = start(*adv, result);
    pump();
    // Each one completes the start with bt_ctrl:18 and leaves the set stopped. Unlike the stop
    // refused with 23, the transport stays connected.
    answer(body);
    EXPECT_EQ(result.calls, 1);
    EXPECT_EQ(Text(result.e), "bt_ctrl:18");
    EXPECT_EQ(adv->get_state(), adv_state::stopped);
    EXPECT_EQ(loop->transport->get_state(), conn_state::connected);
  }
  // The link released before the reply: the state still follows it.
  auto adv = make();
  started result;
  Kept l = start(*adv, result);
  // Releasing before the reply drops the callback only; the reply still takes the set to started.
  l.release();
  pump();
  answer({{"advHandle", 4}, {"advGuaranteedTime", 30}, {"status", "started"}});
  EXPECT_EQ(result.calls, 0);
  EXPECT_EQ(adv->get_state(), adv_state::started);
}

TEST_F(Advertiser, getters_refuse_before_a_start_and_decode_the_replies) {
  enable();
  auto adv = make();
  std::vector<std::string> got;
  // Issues all six getters in one order and keeps their links in the returned vector, so the
  // completions can be compared as one ordered list.
  auto const getters = [&] {
    std::vector<Kept> l;
    l.push_back(adv->get_interval([&](std::uint16_t v, std::error_code const& e) {
      got.push_back("interval " + std::to_string(v) + " " + Text(e));
    }));
    l.push_back(adv->get_tx_power([&](std::int8_t v, std::error_code const& e) {
      got.push_back("tx " + std::to_string(v) + " " + Text(e));
    }));
    l.push_back(adv->get_phy([&](bt_ctrl::phy v, std::error_code const& e) {
      got.push_back("phy " + bt_ctrl::to_string(v) + " " + Text(e));
    }));
    l.push_back(adv->get_channel_map([&](std::set<std::uint8_t> const& v, std::error_code const& e) {
      std::string text = "channels";
      for (auto c : v) text += " " + std::to_string(c);
      got.push_back(text + " " + Text(e));
    }));
    l.push_back(adv->get_address([&](bt_ctrl::address const& v, std::error_code const& e) {
      got.push_back("address " + v.to_string() + " " + Text(e));
    }));
    l.push_back(adv->get_data(
        [&](bt_ctrl::adv_data const& p, std::optional<bt_ctrl::adv_data> const& s, std::error_code const& e) {
          got.push_back("data " + std::to_string(p.size()) + (s ? " scan" : "") + " " + Text(e));
        }));
    return l;
  };
  auto l = getters();
  EXPECT_TRUE(got.empty());
  pump();
  // Before any start, every getter fails with advertiser:1 and reports its default: interval 20,
  // tx power -128, phy unknown, no channels, an unknown address, and no data.
  EXPECT_EQ(got, (std::vector<std::string>{"interval 20 advertiser:1", "tx -128 advertiser:1", "phy unknown advertiser:1",
                                           "channels advertiser:1", "address 00:00:00:00:00:00-unknown advertiser:1",
                                           "data 0 advertiser:1"}));
  EXPECT_TRUE(requests.empty());

  started result;
  Kept s = start(*adv, result);
  pump();
  answer({{"advHandle", 3}, {"advGuaranteedTime", 30}, {"status", "started"}});
  requests.clear();
  got.clear();
  // With handle 3, each getter sends one request carrying only the handle. Their order matches the
  // order the getters were called.
  l = getters();
  pump();
  std::vector<std::string> actions;
  for (auto const& r : requests) {
    actions.push_back(r.action);
    EXPECT_EQ(r.payload, (json{{"advHandle", 3}}));
  }
  EXPECT_EQ(actions, (std::vector<std::string>{"advIntervalGet", "advTxPowerGet", "advPhyGet", "advChannelMapGet",
                                               "advAddressGet", "advDataGet"}));
  // Answers go to the requests in the order they were held, so each body below feeds the getter
  // that asked for it.
  answer({{"interval", 160}});
  answer({{"txPower", -4}});
  answer({{"advPhy", "2m"}});
  // "ch37" and "ch39" decode to the channel numbers 37 and 39.
  answer({{"channelMap", {"ch37", "ch39"}}});
  answer({{"addr", {{"type", "public"}, {"mac", "00:11:22:33:44:55"}}}});
  answer({{"data", {{"primary", {{{"type", 255}, {"value", "0AFF"}}}}, {"scanRsp", json::array()}}}});
  EXPECT_EQ(got, (std::vector<std::string>{"interval 160 ok", "tx -4 ok", "phy 2m ok", "channels 37 39 ok",
                                           "address 00:11:22:33:44:55-public ok", "data 1 scan ok"}));

  // Malformed replies complete with internal failure and the defaults;
  // "addr" and "data" may be missing.
  got.clear();
  l = getters();
  pump();
  // 70000 does not fit std::uint16_t and 200 does not fit std::int8_t. Together with a numeric phy
  // and "chx", these getters complete with bt_ctrl:18 and their defaults.
  answer({{"interval", 70000}});
  answer({{"txPower", 200}});
  answer({{"advPhy", 2}});
  answer({{"channelMap", {"chx"}}});
  // An empty body for address and for data completes without error, with the default address and
  // no data.
  answer(json::object());
  answer(json::object());
  EXPECT_EQ(got, (std::vector<std::string>{"interval 20 bt_ctrl:18", "tx -128 bt_ctrl:18", "phy unknown bt_ctrl:18",
                                           "channels bt_ctrl:18", "address 00:00:00:00:00:00-unknown ok", "data 0 ok"}));
}

// A client with an identifier holds reservations.
struct IdentifiedAdvertiser : Advertiser {
  // The controller is made here with a 16-byte identifier whose last byte is 1, before the base
  // set-up runs.
  void SetUp() override {
    std::array<std::uint8_t, 16> id{};
    id[15] = 1;
    ctrl = tavric::create_bt_ctrl(loop, id, tavric::utils::ip_address("127.0.0.1"), 4500);
    loop->timers.clear();
    Advertiser::SetUp();
  }
};

// Looks up the reservations by id. The payload below shows 9 sent as the advertiser reservation
// and 7 as the connection reservation.
TEST_F(IdentifiedAdvertiser, data_and_reservations_of_a_running_set) {
  enable();
  std::map<std::uint16_t, bt_ctrl::reservation_ptr> by_id;
  // get_reserv_id must give an id for every reservation listed, because .value() is taken on each
  // one.
  for (auto const& r : ctrl->get_reservations()) by_id[impl().get_reserv_id(r).value()] = r;
  auto adv = make();
  std::vector<std::error_code> results;
  Kept l = adv->set_data({}, std::nullopt, record(results));
  l = adv->set_reservation(by_id[9], nullptr, record(results));
  pump();
  // Before any start, both set_data and set_reservation fail with inappropriate_state.
  EXPECT_EQ(results, (std::vector<std::error_code>{tavric::error::advertiser::inappropriate_state,
                                                   tavric::error::advertiser::inappropriate_state}));
  started result;
  l = start(*adv, result);
  pump();
  answer({{"advHandle", 2}, {"advGuaranteedTime", 30}, {"status", "pending"}});
  // Pending with a handle: the reservation may change, the data not yet.
  results.clear();
  requests.clear();
  // Only the first call sends a request: advResvId 9 and connResvId 7, with the handle. Putting 7
  // in the advertiser slot fails with unexpected_resource_type. set_data while pending fails with
  // inappropriate_state.
  l = adv->set_reservation(by_id[9], by_id[7], record(results));
  l = adv->set_reservation(by_id[7], nullptr, record(results));
  l = adv->set_data({{1, {6}}}, bt_ctrl::adv_data(), record(results));
  pump();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].payload, (json{{"advHandle", 2}, {"advResvId", 9}, {"connResvId", 7}}));
  answer(json::object());
  // The two local failures come before the sent request's success because that one completes only
  // when it is answered.
  EXPECT_EQ(results, (std::vector<std::error_code>{tavric::error::bt_ctrl::unexpected_resource_type,
                                                   tavric::error::advertiser::inappropriate_state, std::error_code()}));
  daemon_event("advStarted", {{"advHandle", 2}});
  // Once started, set_data sends advDataSet, with the empty scan response sent as an empty array.
  l = adv->set_data({{1, {6}}}, bt_ctrl::adv_data(), record(results));
  pump();
  EXPECT_EQ(requests.back().action, "advDataSet");
  EXPECT_EQ(requests.back().payload,
            (json{{"advHandle", 2}, {"data", {{"primary", {{{"type", 1}, {"value", "06"}}}}, {"scanRsp", json::array()}}}}));
  // The daemon's refusal 34 maps to limit_exceeded.
  refuse(34);
  EXPECT_EQ(results.back(), tavric::error::advertiser::limit_exceeded);
}

TEST_F(Advertiser, sets_nobody_holds_are_followed_adopted_and_force_stopped) {
  // During synchronisation advsGet reports sets 11 and 12, which no user object holds.
  replies["advsGet"] = {{"maxAdvertisers", 4}, {"advertisers", {{"11", {{"piq", 0}}}, {"12", {{"piq", 1}}}}}};
  std::vector<std::shared_ptr<bt_ctrl::advertiser const>> announced;
  tavric::utils::scoped_link nl = ctrl->notify_on_new_advertiser(
      [&](std::shared_ptr<bt_ctrl::advertiser const> const& a) { announced.push_back(a); });
  ctrl->reset([](std::error_code const&) {});
  connect_and_pump();
  // The synchronisation waits for both sets' status.
  EXPECT_EQ(ctrl->get_state(), bt_ctrl::state::rebooting);
  // Synchronisation sends one advStatusGet per listed set and stays in rebooting until both are
  // answered.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].action, "advStatusGet");
  EXPECT_EQ(requests[0].payload, (json{{"advHandle", 11}}));
  answer({{"status", "started"}});
  refuse(35);  // 12 ended meanwhile
  EXPECT_EQ(ctrl->get_state(), bt_ctrl::state::enabled);
  // Sets adopted during synchronisation are not announced as new advertisers.
  EXPECT_TRUE(announced.empty());
  ASSERT_NE(impl().find_adv(11), nullptr);
  EXPECT_EQ(impl().find_adv(11)->get_state(), adv_state::started);
  std::size_t queued = 0;
  Kept ql = ctrl->get_advertiser_queue(
      [&](bt_ctrl::advertiser_queue const& q, std::error_code const&) { queued = q.size(); });
  pump();
  EXPECT_EQ(queued, 2u);  // the stopped one still has its object until it reports

  // A set the daemon reports that nobody here holds.
  daemon_event("advStarting", {{"advHandle", 20}});
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(announced[0]->get_state(), adv_state::starting);
  // A stop for a handle nobody holds is dropped and creates nothing.
  daemon_event("advStopped", {{"advHandle", 21}, {"reason", "unknown"}});  // dropped
  EXPECT_EQ(announced.size(), 1u);
  std::weak_ptr<bt_ctrl::advertiser const> gone = announced[0];
  announced.clear();
  // Once the announced set stops, the controller lets go of it. Clearing `announced` left the weak
  // pointer as the only other reference, so it expires.
  daemon_event("advStopped", {{"advHandle", 20}, {"reason", "connectionOpened"}});
  EXPECT_TRUE(gone.expired());

  // Dropping a running user object stops the set; the controller follows
  // it until it reports stopped.
  auto adv = make();
  started result;
  Kept l = start(*adv, result);
  pump();
  answer({{"advHandle", 30}, {"advGuaranteedTime", 30}, {"status", "started"}});
  requests.clear();
  // Dropping the last user reference sends nothing at once. The advStop goes out on the next pump,
  // and the controller keeps the set in its index in stopping.
  adv.reset();
  EXPECT_EQ(requests.size(), 0u);
  pump();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].action, "advStop");
  ASSERT_NE(impl().find_adv(30), nullptr);
  EXPECT_EQ(impl().find_adv(30)->get_state(), adv_state::stopping);
  answer(json::object());

  // Dropped while its start is unanswered: the reply's set is taken over
  // and stopped.
  adv = make();
  l = start(*adv, result);
  pump();
  adv.reset();
  requests.clear();
  // The start's reply arrives after its object was dropped. The controller takes over handle 31
  // and sends advStop for it straight away.
  answer({{"advHandle", 31}, {"advGuaranteedTime", 30}, {"status", "starting"}});
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].payload, (json{{"advHandle", 31}}));
  ASSERT_NE(impl().find_adv(31), nullptr);
  EXPECT_EQ(impl().find_adv(31)->get_state(), adv_state::stopping);

  // The interface goes: every set stops with interfaceUnavailable, the
  // held ones are released.
  auto user = make();
  l = start(*user, result);
  pump();
  // That advStop for 31 is the oldest held request, so it must be answered before the new start's
  // reply.
  answer(json::object());  // the advStop of 31
  answer({{"advHandle", 32}, {"advGuaranteedTime", 30}, {"status", "started"}});
  std::weak_ptr<bt_ctrl::advertiser> held = impl().find_adv(11);
  std::vector<adv_state> held_states;
  tavric::utils::scoped_link hl =
      held.lock()->notify_on_state_change([&](adv_state s) { held_states.push_back(s); });
  // The interface going to rebooting ends every set. The adopted set 11 reports stopped and is
  // released, and user set 32 stops with interface_unavailable. Handles 30 and 32 both leave the
  // index.
  daemon_event("ifStatusChanged", {{"status", "rebooting"}});
  EXPECT_EQ(held_states, (std::vector<adv_state>{adv_state::stopped}));
  EXPECT_TRUE(held.expired());
  EXPECT_EQ(user->get_state(), adv_state::stopped);
  EXPECT_EQ(user->get_stop_reason(), bt_ctrl::advertiser::stop_reason::interface_unavailable);
  EXPECT_EQ(impl().find_adv(32), nullptr);
  EXPECT_EQ(impl().find_adv(30), nullptr);
}

TEST_F(Advertiser, a_start_answered_after_the_interface_left_is_followed_once_it_is_back) {
  enable();
  auto adv = make();
  started result;
  Kept l = start(*adv, result);
  pump();
  // The start is still unanswered when the interface goes, yet the set already stops with
  // interface_unavailable.
  daemon_event("ifStatusChanged", {{"status", "rebooting"}});
  EXPECT_EQ(adv->get_state(), adv_state::stopped);
  EXPECT_EQ(adv->get_stop_reason(), bt_ctrl::advertiser::stop_reason::interface_unavailable);
  // The daemon kept the set and names it.
  answer({{"advHandle", 8}, {"advGuaranteedTime", 30}, {"status", "starting"}});
  // A reply that arrives later still moves the stopped set to starting.
  EXPECT_EQ(adv->get_state(), adv_state::starting);
  // Back: the synchronisation asks the set's status for the user's object
  // (whose events went by meanwhile) instead of making a second one.
  replies["advsGet"] = {{"maxAdvertisers", 4}, {"advertisers", {{"8", {{"piq", 0}}}}}};
  requests.clear();
  // When the interface comes back, synchronisation sends one advStatusGet for handle 8 and stays
  // in rebooting until it is answered.
  daemon_event("ifStatusChanged", {{"status", "enabled"}});
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].action, "advStatusGet");
  EXPECT_EQ(ctrl->get_state(), bt_ctrl::state::rebooting);
  answer({{"status", "started"}});
  EXPECT_EQ(ctrl->get_state(), bt_ctrl::state::enabled);
  // The status reply brings the user's own object to started, and handle 8 maps back to that
  // object.
  EXPECT_EQ(adv->get_state(), adv_state::started);
  EXPECT_EQ(impl().find_adv(8), adv);
}

// The daemon ended the set and its connection while the interface was away
// (their events went by): once back, the synchronisation does not list them,
// and the user's objects end instead of waiting for ever.
TEST_F(Advertiser, a_listen_answered_after_the_interface_left_ends_when_its_set_is_gone_once_back) {
  enable();
  auto adv = make();
  auto conn = ctrl->create_connection();
  using cs = bt_ctrl::connection::state;
  started result;
  // Listening ties a start of `adv` to `conn`. The callback records only the error and the
  // completion count.
  Kept l = conn->listen(nullptr, *adv, bt_ctrl::address(bt_ctrl::addr_type::unknown, {}), bt_ctrl::phy::unknown, {},
                        std::nullopt, 100, {{1, {6}}}, bt_ctrl::adv_data(), nullptr,
                        [&](seconds const&, seconds const&, std::error_code const& e) {
                          result.e = e;
                          ++result.calls;
                        });
  pump();
  daemon_event("ifStatusChanged", {{"status", "rebooting"}});
  EXPECT_EQ(adv->get_state(), adv_state::stopped);
  EXPECT_EQ(conn->get_state(), cs::closed);
  // The late reply reopens both objects: the advertiser goes to starting and the connection to
  // opening.
  answer({{"advHandle", 8}, {"advGuaranteedTime", 30}, {"status", "starting"}, {"connHandle", 9},
          {"connGuaranteedTime", 30}});
  EXPECT_EQ(adv->get_state(), adv_state::starting);
  EXPECT_EQ(conn->get_state(), cs::opening);
  // Neither handle is listed after the interface returns.
  replies["advsGet"] = {{"maxAdvertisers", 4}, {"advertisers", json::object()}};
  replies["connsGet"] = {{"maxConnections", 4}, {"connections", json::object()}};
  requests.clear();
  // Synchronisation sends no advStatusGet, ends both objects with interface_unavailable and drops
  // handles 8 and 9 from the indexes.
  daemon_event("ifStatusChanged", {{"status", "enabled"}});
  EXPECT_EQ(ctrl->get_state(), bt_ctrl::state::enabled);
  for (auto const& r : requests) EXPECT_NE(r.action, "advStatusGet");
  EXPECT_EQ(adv->get_state(), adv_state::stopped);
  EXPECT_EQ(adv->get_stop_reason(), bt_ctrl::advertiser::stop_reason::interface_unavailable);
  EXPECT_EQ(conn->get_state(), cs::closed);
  EXPECT_EQ(conn->get_close_reason(), bt_ctrl::connection::close_reason::interface_unavailable);
  EXPECT_EQ(impl().find_adv(8), nullptr);
  EXPECT_EQ(impl().find_conn(9), nullptr);
}

TEST_F(Advertiser, a_connectable_start_feeds_its_connection) {
  enable();
  auto adv = make();
  auto conn = ctrl->create_connection();
  std::vector<bt_ctrl::connection::state> conn_states;
  tavric::utils::scoped_link cl =
      conn->notify_on_state_change([&](bt_ctrl::connection::state s) { conn_states.push_back(s); });
  using cs = bt_ctrl::connection::state;

  // A connection object of another controller, or one that is not closed.
  started result;
  // A second controller on its own loop, with no identifier. A connection it creates is foreign to
  // `ctrl`.
  auto other = tavric::create_bt_ctrl(std::make_shared<scripted_loop>(), std::nullopt, tavric::utils::ip_address("127.0.0.1"), 1);
  auto foreign = other->create_connection();
  // A connection object from another controller fails the start with connection:2.
  Kept l = start(*adv, result, foreign.get());
  pump();
  EXPECT_EQ(Text(result.e), "connection:2");
  // Only one of the two reservations.
  auto const resv = std::make_shared<bt_ctrl::reservation>(
      bt_ctrl::reservation::type::advertiser, bt_ctrl::address(bt_ctrl::addr_type::unknown, {}), "");
  // An advertiser reservation with a connection object but no connection reservation fails with
  // bt_ctrl:16, and nothing is sent.
  l = adv->start(bt_ctrl::address(bt_ctrl::addr_type::unknown, {}), bt_ctrl::phy::unknown, {}, std::nullopt, 100, {},
                 bt_ctrl::adv_data(), resv, conn.get(), nullptr,
                 [&](seconds const&, std::optional<seconds> const&, std::error_code const& e) { result.e = e; });
  pump();
  EXPECT_EQ(Text(result.e), "bt_ctrl:16");
  EXPECT_TRUE(requests.empty());

  // get_connection before the reply answers with the connection it feeds.
  result = started();
  // listen puts both objects in pending synchronously. Its callback gets the connection time
  // first, then the advertising time.
  l = conn->listen(nullptr, *adv, bt_ctrl::address(bt_ctrl::addr_type::unknown, {}), bt_ctrl::phy::unknown, {},
                   std::nullopt, 100, {{1, {6}}}, bt_ctrl::adv_data(), nullptr,
                   [&](seconds const& c, seconds const& a, std::error_code const& e) {
                     result.conn = c;
                     result.adv = a;
                     result.e = e;
                     ++result.calls;
                   });
  EXPECT_EQ(conn->get_state(), cs::pending);
  EXPECT_EQ(adv->get_state(), adv_state::pending);
  std::shared_ptr<bt_ctrl::connection const> reported;
  std::error_code reported_e = tavric::error::bt_ctrl::internal_failure;
  // Before the reply, get_connection answers from the object itself, with no request. Only the
  // advStart was sent.
  Kept gl = adv->get_connection([&](std::shared_ptr<bt_ctrl::connection const> const& c,
                                                   std::error_code const& e) {
    reported = c;
    reported_e = e;
  });
  pump();
  EXPECT_EQ(reported, conn);
  EXPECT_FALSE(reported_e);
  ASSERT_EQ(requests.size(), 1u);
  // Feeding a connection makes the start connectable.
  EXPECT_EQ(requests[0].payload["cfg"]["connectable"], true);

  // "started": the set waits for its phone; the connection keeps opening
  // with the daemon's handle, so that the phone's connection reaches it.
  answer({{"advHandle", 40}, {"advGuaranteedTime", 30}, {"status", "started"}, {"connHandle", 41},
          {"connGuaranteedTime", 30}});
  EXPECT_EQ(result.calls, 1);
  EXPECT_FALSE(result.e);
  EXPECT_EQ(result.conn, seconds(30));
  EXPECT_EQ(adv->get_state(), adv_state::started);
  EXPECT_EQ(conn->get_state(), cs::opening);
  EXPECT_EQ(impl().find_conn(41), conn);
  requests.clear();
  // Once started, get_connection asks the daemon with advConnectionGet and maps the returned
  // connHandle 41 back to `conn`.
  gl = adv->get_connection([&](std::shared_ptr<bt_ctrl::connection const> const& c, std::error_code const& e) {
    reported = c;
    reported_e = e;
  });
  pump();
  EXPECT_EQ(requests.at(0).action, "advConnectionGet");
  reported = nullptr;
  answer({{"connHandle", 41}});
  EXPECT_EQ(reported, conn);
  EXPECT_FALSE(reported_e);

  // connOpened opens the connection with its MTU 185. advStopped with connectionOpened then stops
  // the set with that reason.
  daemon_event("connOpened", {{"connHandle", 41}, {"connPhy", "1m"}, {"connMtu", 185}});
  daemon_event("advStopped", {{"advHandle", 40}, {"reason", "connectionOpened"}});
  EXPECT_EQ(conn->get_state(), cs::opened);
  EXPECT_EQ(conn->get_mtu(), 185);
  EXPECT_EQ(adv->get_state(), adv_state::stopped);
  EXPECT_EQ(adv->get_stop_reason(), bt_ctrl::advertiser::stop_reason::connection_opened);
  EXPECT_EQ(conn_states.front(), cs::pending);
  EXPECT_EQ(conn_states.back(), cs::opened);

  // A connectable set stops by closing its connection; stopping before the
  // reply closes it too.
  auto second = ctrl->create_connection();
  // Starting with a second connection object, then stopping before the reply, closes that
  // connection at once.
  l = start(*adv, result, second.get());
  std::vector<std::error_code> stopped;
  Kept s = adv->stop(record(stopped));
  EXPECT_EQ(second->get_state(), cs::closing);
  pump();
  requests.clear();
  // Once the reply names the set and its connection, the stop goes out as a single connClose
  // rather than an advStop.
  answer({{"advHandle", 42}, {"advGuaranteedTime", 30}, {"status", "started"}, {"connHandle", 43},
          {"connGuaranteedTime", 30}});
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].action, "connClose");
}

}  // namespace
