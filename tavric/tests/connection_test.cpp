// Connections and reservations against the scripted daemon: what goes on
// the wire, what the callbacks and subscribers receive, and the corners a
// real daemon cannot be made to show (unanswered connects, malformed
// replies, adoption of objects the user let go).
#include <gtest/gtest.h>

#include "connection_impl.h"
#include "scripted_daemon.h"

namespace {

using json = nlohmann::json;
using conn = bt_ctrl::connection;
using cstate = conn::state;
using seconds = std::chrono::seconds;

// Fixture over Tables that answers the connection and reservation actions through one handler per
// action. The handler checks three things in order: a held action is parked, then an action listed
// in errors is refused, and anything else is answered from answers or with an empty object.
struct Conns : Tables {
  void SetUp() override {
    Tables::SetUp();
    // Every action named here gets the same handler. connsGet is not in the list, so its reply
    // comes from the replies table instead.
    for (char const* name : {"connOpen", "connClose", "connResvSet", "connAddressGet", "connSignalGet", "connPhySet",
                             "connPhyGet", "connParamsSet", "connParamsGet", "connLatencySet", "connLatencyGet",
                             "resvCreate", "resvRecreate", "resvDestroy"}) {
      // A std::string copy is captured so each handler can compare its own name with held and look
      // it up in errors and answers.
      std::string const action = name;
      daemon->set_req_handler(action, [this, action](std::shared_ptr<qorv::wrox4::exchange_ctx> const& x) {
        // Logging comes before the decision, so parked and refused requests still appear in
        // requests. The refusal tests count on this.
        requests.emplace_back(action, qorv::kelvo_part_payload::from_bytes<json>(x->msg.payload.get_data()));
        // held is read on every request, so a test can set it after SetUp. A parked exchange stays
        // unanswered until answer_parked or refuse_parked responds to it.
        if (action == held) {
          parked.push_back(x);
          return;
        }
        // Because errors is consulted first, a code set there overrides any body in answers for
        // the same action. The refused reply carries an empty object.
        if (auto const code = errors.find(action); code != errors.end()) {
          x->respond(qorv::wrox4::resp_msg(code->second, "refused", qorv::wrox4_utils::payload(json::object())));
          return;
        }
        // An action with no entry in answers gets an empty object. A getter asked that way
        // therefore sees a reply with none of its keys.
        auto const answer = answers.find(action);
        x->respond(qorv::wrox4::resp_msg(
            qorv::wrox4_utils::payload(answer == answers.end() ? json::object() : answer->second)));
      });
    }
    // No connections at start: the tests make their own.
    // No listed connections at start: the tests make their own. The
    // daemon's handlers read the tables when asked.
    replies["connsGet"] = {{"maxConnections", 8}, {"connections", json::object()}};
    // Enabling happens after the handlers are installed, so anything enable() sends already
    // reaches them.
    enable();
    // Drops whatever enabling sent, so each test starts with an empty request log.
    requests.clear();
  }

  // A fresh connection from the controller, closed until a test drives it.
  std::shared_ptr<conn> make() { return ctrl->create_connection(); }
  // Reaches the implementation's hooks (id, response handler, on_state_change). The static_cast
  // assumes that every object create_connection returns is of that type and performs no check.
  tavric::impl::bt_ctrl::connection& of(std::shared_ptr<conn> const& c) {
    return static_cast<tavric::impl::bt_ctrl::connection&>(*c);
  }
  // Answers the oldest parked exchange first, so parked must not be empty. It then pumps, so the
  // reply's callbacks and follow-up requests have run by the time it returns.
  void answer_parked(json const& body) {
    auto x = parked.front();
    parked.erase(parked.begin());
    x->respond(qorv::wrox4::resp_msg(qorv::wrox4_utils::payload(body)));
    pump();
  }
  // Does the same as answer_parked but refuses the exchange with the given code and an empty body.
  void refuse_parked(int code) {
    auto x = parked.front();
    parked.erase(parked.begin());
    x->respond(qorv::wrox4::resp_msg(code, "refused", qorv::wrox4_utils::payload(json::object())));
    pump();
  }
  // Opens `c` as handle `handle` through connect and the daemon's events.
  void open(std::shared_ptr<conn> const& c, std::uint16_t handle) {
    // The reply hands out the handle with status opening. The connOpened event that follows is
    // what moves the connection to opened.
    answers["connOpen"] = {{"connHandle", handle}, {"status", "opening"}, {"guaranteedTime", 30}};
    // No reservation is given and the PHY is left unknown. The result callback is ignored because
    // only the final state is checked.
    c->connect(public_addr(), bt_ctrl::phy::unknown, nullptr, [](seconds const&, std::error_code const&) {});
    pump();
    daemon_event("connOpened", {{"connHandle", handle}, {"connPhy", "1m"}, {"connMtu", 185}});
    // An ASSERT inside a void helper only returns from the helper, so the calling test goes on
    // even if the open failed.
    ASSERT_EQ(c->get_state(), cstate::opened);
  }
  // The single target address in these tests. Its text is what the expected payloads quote as
  // "00:11:22:33:44:66".
  static bt_ctrl::address public_addr() {
    return bt_ctrl::address(bt_ctrl::addr_type::public_, tavric::utils::mac_address("00:11:22:33:44:66"));
  }

  // Every request the handlers saw, as action name and decoded payload, in arrival order.
  std::vector<std::pair<std::string, json>> requests;
  // Reply body for each action. A missing entry means an empty object.
  std::map<std::string, json> answers;
  // Error code for each action. An action listed here is refused before answers is consulted.
  std::map<std::string, int> errors;
  // Name of the action whose exchanges are parked instead of answered. Empty means none.
  std::string held;
  // Exchanges that are waiting for a reply, oldest first.
  std::vector<std::shared_ptr<qorv::wrox4::exchange_ctx>> parked;
};

// Each row makes connect fail on a different precondition. The test checks that the error arrives
// only after a pump, that the state is unchanged and that nothing reaches the daemon.
TEST_F(Conns, connect_refusals_are_posted_and_send_nothing) {
  // A reservation of the advertiser type, which connect answers with unknown_resource_reservation.
  auto const adv_resv = std::make_shared<bt_ctrl::reservation>(bt_ctrl::reservation::type::advertiser, public_addr(), "");
  auto const busy = make();
  // Opened as handle 1, so the "not closed" row has a connection that is no longer closed.
  open(busy, 1);
  requests.clear();
  struct {
    char const* what;
    std::shared_ptr<conn> object;
    bt_ctrl::address target;
    bt_ctrl::phy value;
    bt_ctrl::reservation_ptr resv;
    std::error_code expected;
  } const rows[] = {
      {"not closed", busy, public_addr(), bt_ctrl::phy::unknown, nullptr, tavric::error::connection::inappropriate_state},
      {"advertiser reservation", make(), public_addr(), bt_ctrl::phy::unknown, adv_resv,
       tavric::error::bt_ctrl::unknown_resource_reservation},
      {"PHY the interface lacks", make(), public_addr(), bt_ctrl::phy::m2, nullptr, tavric::error::bt_ctrl::unsupported_phy},
      {"address type the interface lacks", make(),
       bt_ctrl::address(bt_ctrl::addr_type::random, tavric::utils::mac_address("C0:11:22:33:44:55")),
       bt_ctrl::phy::m1, nullptr, tavric::error::bt_ctrl::unsupported_address},
      {"invalid address", make(), bt_ctrl::address(bt_ctrl::addr_type::public_, tavric::utils::mac_address()),
       bt_ctrl::phy::m1, nullptr, tavric::error::bt_ctrl::unsupported_address},
  };
  // Each row uses its own fresh connection except the first, so one row's failure cannot change
  // another row's state.
  for (auto const& row : rows) {
    SCOPED_TRACE(row.what);
    std::vector<std::error_code> results;
    cstate const before = row.object->get_state();
    // A refused connect always reports zero guaranteed time, whatever the error.
    tavric::utils::link l = row.object->connect(row.target, row.value, row.resv, [&](seconds const& t, std::error_code const& e) {
      EXPECT_EQ(t, seconds(0));
      results.push_back(e);
    });
    EXPECT_TRUE(results.empty());  // never inside the call
    // The posted result is delivered here, exactly once per row.
    pump();
    EXPECT_EQ(results, (std::vector<std::error_code>{row.expected}));
    EXPECT_EQ(row.object->get_state(), before);
  }
  // None of the refusals sent a request, so all of them were decided locally.
  EXPECT_TRUE(requests.empty());
  // Not enabled comes first.
  ctrl->disable();
  std::vector<std::error_code> results;
  // This call would also fail on the PHY and on the reservation, yet it gets inappropriate_state.
  // That shows the enabled check comes before the others.
  make()->connect(public_addr(), bt_ctrl::phy::m2, adv_resv, [&](seconds const&, std::error_code const& e) { results.push_back(e); });
  // Only posted work is run here, which is where the refusal is delivered.
  loop->run_posted();
  EXPECT_EQ(results, (std::vector<std::error_code>{tavric::error::bt_ctrl::inappropriate_state}));
}

// Follows one outgoing connection from connect through its reply, the daemon's events and close.
// The test checks which notifications fire and which resets stay silent.
TEST_F(Conns, a_connection_follows_its_reply_and_events_and_closes) {
  auto const c = make();
  std::vector<cstate> states;
  std::vector<std::uint16_t> mtus;
  std::vector<bt_ctrl::phy> phys;
  std::vector<std::array<std::uint16_t, 4>> params;
  // The scoped links keep the four subscriptions alive for the whole test.
  tavric::utils::scoped_link s1 = c->notify_on_state_change([&](cstate s) { states.push_back(s); });
  tavric::utils::scoped_link s2 = c->notify_on_mtu_change([&](std::uint16_t m) { mtus.push_back(m); });
  tavric::utils::scoped_link s3 = c->notify_on_phy_change([&](bt_ctrl::phy p) { phys.push_back(p); });
  tavric::utils::scoped_link s4 = c->notify_on_params_change(
      [&](std::uint16_t a, std::uint16_t b, std::uint16_t l, std::uint16_t t) { params.push_back({a, b, l, t}); });

  // The reservation of this client goes along; the PHY is named.
  bt_ctrl::reservation_ptr const resv = *std::find_if(
      ctrl->get_reservations().begin(), ctrl->get_reservations().end(),
      [](auto const& r) { return r->get_type() == bt_ctrl::reservation::type::connection; });
  // 70000 does not fit in 16 bits: 70000 - 65536 = 4464, which is the id and lookup key checked
  // below.
  answers["connOpen"] = {{"connHandle", 70000}, {"status", "opening"}, {"guaranteedTime", 30}};
  std::vector<std::pair<seconds, std::error_code>> connected;
  // phy::m1 goes on the wire as "1m". The reservation is sent as its id, 7.
  tavric::utils::link l = c->connect(public_addr(), bt_ctrl::phy::m1, resv, [&](seconds const& t, std::error_code const& e) {
    connected.emplace_back(t, e);
  });
  // The state is pending as soon as connect returns, before any reply has arrived.
  EXPECT_EQ(c->get_state(), cstate::pending);
  EXPECT_EQ(c->get_direction(), conn::direction::outgoing);
  pump();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].second,
            (json{{"addr", {{"type", "public"}, {"mac", "00:11:22:33:44:66"}}}, {"resvId", 7}, {"connPhy", "1m"}}));
  ASSERT_EQ(connected.size(), 1u);
  // The reply's guaranteedTime of 30 reaches the callback as 30 seconds, with no error.
  EXPECT_EQ(connected[0].first, seconds(30));
  EXPECT_FALSE(connected[0].second);
  EXPECT_EQ(of(c).get_id(), std::optional<std::uint16_t>(4464));  // cut to 16 bits
  // The controller files the connection under the truncated handle, so later events for 4464 reach
  // this object.
  EXPECT_EQ(impl().find_conn(4464).get(), &of(c));
  EXPECT_EQ(c->get_state(), cstate::opening);

  // The open event raises the MTU from its default to 185, which is the one MTU notification. Its
  // PHY raises no PHY notification: the only one recorded is coded, from the next event.
  daemon_event("connOpened", {{"connHandle", 4464}, {"connPhy", "2m"}, {"connMtu", 185}});
  daemon_event("connMtu", {{"connHandle", 4464}, {"connMtu", 185}});  // unchanged: nothing
  daemon_event("connPhy", {{"connHandle", 4464}, {"connPhy", "coded"}});
  json const p = {{"intervalMin", 6}, {"intervalMax", 12}, {"latency", 0}, {"timeout", 500}};
  daemon_event("connParams", {{"connHandle", 4464}, {"connParams", p}});
  // A second identical connParams event notifies nobody, so params ends with one entry.
  daemon_event("connParams", {{"connHandle", 4464}, {"connParams", p}});  // repeated: nothing
  daemon_event("connPending", {{"connHandle", 4464}});                   // refused while opened
  EXPECT_EQ(c->get_state(), cstate::opened);
  // The connection converts to true while it is opened.
  EXPECT_TRUE(static_cast<bool>(*c));
  EXPECT_EQ(c->get_mtu(), 185);
  EXPECT_EQ(mtus, (std::vector<std::uint16_t>{185}));
  EXPECT_EQ(phys, (std::vector<bt_ctrl::phy>{bt_ctrl::phy::coded}));
  EXPECT_EQ(params, (std::vector<std::array<std::uint16_t, 4>>{{6, 12, 0, 500}}));

  // Closing: the request, then closed with the daemon's reason; the resets
  // raise no MTU or PHY notification.
  std::vector<std::error_code> closed;
  // close moves the state to closing at once. The request goes out on the next pump.
  tavric::utils::link cl = c->close([&](std::error_code const& e) { closed.push_back(e); });
  EXPECT_EQ(c->get_state(), cstate::closing);
  pump();
  EXPECT_EQ(requests.back(), (std::pair<std::string, json>{"connClose", {{"connHandle", 4464}}}));
  // The close callback succeeds on the daemon's reply, before connClosed arrives.
  EXPECT_EQ(closed, (std::vector<std::error_code>{std::error_code()}));
  // The final state and the close reason come from this event, not from the close reply.
  daemon_event("connClosed", {{"connHandle", 4464}, {"reason", "userRequested"}});
  EXPECT_EQ(c->get_state(), cstate::closed);
  EXPECT_EQ(c->get_close_reason(), conn::close_reason::user_requested);
  // The MTU falls back to 23. mtus still has one entry, so the reset notifies nobody.
  EXPECT_EQ(c->get_mtu(), 23);
  EXPECT_EQ(c->get_direction(), conn::direction::unknown);
  // The handle is dropped, and the controller no longer finds the connection under 4464.
  EXPECT_FALSE(of(c).get_id());
  EXPECT_EQ(impl().find_conn(4464), nullptr);
  EXPECT_EQ(mtus.size(), 1u);
  EXPECT_EQ(phys.size(), 1u);
  // Each state is reported once and in order; the refused connPending added nothing.
  EXPECT_EQ(states, (std::vector<cstate>{cstate::pending, cstate::opening, cstate::opened, cstate::closing,
                                         cstate::closed}));
  // Closing a closed connection: success on the next turn, no request.
  std::size_t const sent = requests.size();
  // On a closed connection the callback is posted rather than called inside close, and no request
  // is sent.
  c->close([&](std::error_code const& e) { closed.push_back(e); });
  EXPECT_EQ(closed.size(), 1u);
  pump();
  EXPECT_EQ(closed.size(), 2u);
  EXPECT_EQ(requests.size(), sent);
}

// With an opened handle 5, each getter and setter sends one request carrying that handle. The
// replies are decoded and delivered in the order the calls were made.
TEST_F(Conns, requests_of_an_open_connection_carry_its_handle_and_decode_the_replies) {
  auto const c = make();
  // open() makes the connection outgoing, which decides the two local refusals below.
  open(c, 5);
  requests.clear();
  // An outgoing link has no latency control; 2M is not offered.
  std::vector<std::error_code> refused;
  // Both refusals are reported after the pump and send nothing: latency is refused on an outgoing
  // link, and 2M is refused as a PHY.
  c->get_latency([&](bool, std::error_code const& e) { refused.push_back(e); });
  c->set_phy(bt_ctrl::phy::m2, [&](std::error_code const& e) { refused.push_back(e); });
  pump();
  EXPECT_EQ(refused, (std::vector<std::error_code>{tavric::error::bt_ctrl::unsupported_functionality,
                                                   tavric::error::bt_ctrl::unsupported_phy}));
  EXPECT_TRUE(requests.empty());
  requests.clear();

  // The reply's lowercase mac comes back uppercase, printed with its type as "-random".
  answers["connAddressGet"] = {{"addr", {{"type", "random"}, {"mac", "c0:11:22:33:44:55"}}}};
  answers["connSignalGet"] = {{"signal", {{"quality", 80}, {"strength", -60}}}};
  // "2M" in the reply decodes to the same PHY that prints as "2m".
  answers["connPhyGet"] = {{"connPhy", "2M"}};
  // The keys are deliberately out of order. get_params still delivers intervalMin, intervalMax,
  // latency and timeout, so the result reads "12,24,2,400".
  answers["connParamsGet"] = {{"connParams", {{"timeout", 400}, {"latency", 2}, {"intervalMax", 24}, {"intervalMin", 12}}}};
  std::vector<std::string> got;
  // A failed call records its error message instead of its text, so any error shows up as a
  // mismatch in got.
  auto const note = [&](std::string const& text, std::error_code const& e) { got.push_back(e ? e.message() : text); };
  c->get_address([&](bt_ctrl::address const& a, std::error_code const& e) { note(a.to_string(), e); });
  c->get_signal([&](bt_ctrl::signal const& s, std::error_code const& e) {
    note(std::to_string(s.quality) + "/" + std::to_string(s.strength), e);
  });
  c->get_phy([&](bt_ctrl::phy p, std::error_code const& e) { note(bt_ctrl::to_string(p), e); });
  c->get_params([&](std::uint16_t a, std::uint16_t b, std::uint16_t l, std::uint16_t t, std::error_code const& e) {
    note(std::to_string(a) + "," + std::to_string(b) + "," + std::to_string(l) + "," + std::to_string(t), e);
  });
  c->set_phy(bt_ctrl::phy::coded, [&](std::error_code const& e) { note("phy set", e); });
  // The four arguments map, in order, to intervalMin 6, intervalMax 7, latency 8 and timeout 900.
  c->set_params(6, 7, 8, 900, [&](std::error_code const& e) { note("params set", e); });
  // A null reservation sends only the handle, with no resvId key.
  c->set_reservation(nullptr, [&](std::error_code const& e) { note("resv set", e); });
  pump();
  EXPECT_EQ(got, (std::vector<std::string>{"C0:11:22:33:44:55-random", "80/-60", "2m", "12,24,2,400", "phy set",
                                           "params set", "resv set"}));
  json const h = {{"connHandle", 5}};
  std::vector<std::pair<std::string, json>> const expected = {
      {"connAddressGet", h},
      {"connSignalGet", h},
      {"connPhyGet", h},
      {"connParamsGet", h},
      {"connPhySet", {{"connHandle", 5}, {"connPhy", "coded"}}},
      {"connParamsSet",
       {{"connHandle", 5}, {"connParams", {{"intervalMin", 6}, {"intervalMax", 7}, {"latency", 8}, {"timeout", 900}}}}},
      {"connResvSet", h},
  };
  // The requests went out in the same order as the calls.
  EXPECT_EQ(requests, expected);
}

// Each getter and setter runs twice. On a closed connection every one is refused with the
// defaults. On an opened incoming connection each bad reply gets one callback, carrying the
// defaults and an error.
TEST_F(Conns, refused_and_malformed_replies_deliver_the_defaults_once) {
  auto const c = make();
  // Issues all six calls and checks that none answered synchronously. After one pump each has
  // answered exactly once, matching expected.
  auto const run = [&](std::vector<std::string> const& expected) {
    std::vector<std::string> got;
    auto const note = [&](std::string const& text, std::error_code const& e) {
      // Records an error as "category:value" and success as "ok". An empty text leaves just that
      // part.
      got.push_back(text + (text.empty() ? "" : " ") +
                    (e ? std::string(e.category().name()) + ":" + std::to_string(e.value()) : "ok"));
    };
    c->get_address([&](bt_ctrl::address const& a, std::error_code const& e) { note(a.to_string(), e); });
    c->get_signal([&](bt_ctrl::signal const& s, std::error_code const& e) {
      note(std::to_string(s.quality) + "/" + std::to_string(s.strength), e);
    });
    c->get_phy([&](bt_ctrl::phy p, std::error_code const& e) { note(bt_ctrl::to_string(p), e); });
    c->get_params([&](std::uint16_t a, std::uint16_t b, std::uint16_t l, std::uint16_t t, std::error_code const& e) {
      note(std::to_string(a) + "," + std::to_string(b) + "," + std::to_string(l) + "," + std::to_string(t), e);
    });
    c->set_latency(true, [&](std::error_code const& e) { note("", e); });
    c->get_latency([&](bool, std::error_code const& e) { note("", e); });
    EXPECT_TRUE(got.empty());
    pump();
    EXPECT_EQ(got, expected);
  };
  // Not open: refused locally with the defaults, nothing sent.
  run({"00:00:00:00:00:00-unknown connection:1", "0/-128 connection:1", "unknown connection:1",
       "100,100,40,2048 connection:1", "connection:1", "connection:1"});
  EXPECT_TRUE(requests.empty());

  // An incoming link, open; the replies lack keys or hold wrong types.
  of(c).get_on_connect_resp_handler()(9, cstate::opening, {});
  // Opened through the response handler rather than connect(). The direction check that follows
  // finds it incoming, where latency requests are allowed.
  daemon_event("connOpened", {{"connHandle", 9}, {"connPhy", "1m"}, {"connMtu", 185}});
  ASSERT_EQ(c->get_direction(), conn::direction::incoming);
  // answers is replaced wholesale, so connLatencySet falls back to an empty-object reply.
  answers = {{"connAddressGet", json::object()},
             {"connSignalGet", {{"signal", {{"quality", "80"}, {"strength", -60}}}}},
             {"connPhyGet", {{"connPhy", 2}}},
             {"connParamsGet", {{"connParams", {{"intervalMin", 12}}}}},
             {"connLatencyGet", json::object()}};
  // The address reply lacks addr yet succeeds with the default address. A quality given as a
  // string, a numeric PHY, partial params and a latency reply without its key each fail with
  // bt_ctrl:18. set_latency succeeds on its empty reply.
  run({"00:00:00:00:00:00-unknown ok", "0/-128 bt_ctrl:18", "unknown bt_ctrl:18", "100,100,40,2048 bt_ctrl:18", "ok",
       "bt_ctrl:18"});
  // All six requests were sent, unlike the closed case, where none were.
  EXPECT_EQ(requests.size(), 6u);
  // The fifth request is set_latency, sending enableLatency true with the handle.
  EXPECT_EQ(requests[4], (std::pair<std::string, json>{"connLatencySet", {{"connHandle", 9}, {"enableLatency", true}}}));
  // The session is untouched.
  EXPECT_EQ(loop->transport->get_state(), conn_state::connected);
}

// Each row calls close while connOpen is still parked. The row's reply then decides whether
// connClose follows, but in every row the connection ends closed and the close callback succeeds
// once.
TEST_F(Conns, a_close_parked_while_the_connect_is_unanswered_follows_the_reply) {
  struct {
    char const* what;
    json reply;       // null: refused
    bool close_sent;  // "connClose" for the reply's handle
    std::error_code connect_result;
  } const rows[] = {
      {"a handle", {{"connHandle", 12}, {"status", "opening"}, {"guaranteedTime", 5}}, true, {}},
      {"refused", nullptr, false, tavric::error::connection::limit_exceeded},
      {"lacking keys", {{"connHandle", 12}, {"status", "opening"}}, false, tavric::error::bt_ctrl::internal_failure},
      {"closed already", {{"connHandle", 12}, {"status", "closed"}, {"guaranteedTime", 5}}, false, {}},
  };
  // From here on every connOpen is parked, so each row controls when and how the connect is
  // answered.
  held = "connOpen";
  for (auto const& row : rows) {
    SCOPED_TRACE(row.what);
    requests.clear();
    auto const c = make();
    std::vector<std::error_code> connected, closed;
    tavric::utils::link l1 = c->connect(public_addr(), bt_ctrl::phy::unknown, nullptr,
                                        [&](seconds const&, std::error_code const& e) { connected.push_back(e); });
    // close is called right after connect, so the state becomes closing before any handle is
    // known.
    tavric::utils::link l2 = c->close([&](std::error_code const& e) { closed.push_back(e); });
    EXPECT_EQ(c->get_state(), cstate::closing);
    pump();
    // No connClose is sent yet, because there is no handle to send it with.
    ASSERT_EQ(requests.size(), 1u);  // the connect only
    if (row.reply.is_null()) {
      // The row expects this refusal code to reach the connect callback as limit_exceeded.
      refuse_parked(24);
    } else {
      answer_parked(row.reply);
    }
    // The connect callback still gets its own result, even though a close was already asked for.
    EXPECT_EQ(connected, (std::vector<std::error_code>{row.connect_result}));
    // Only the reply that hands out a handle with status opening and complete keys leads to
    // connClose, for that handle. The closed-already reply needs none.
    if (row.close_sent) {
      ASSERT_EQ(requests.size(), 2u);
      EXPECT_EQ(requests[1], (std::pair<std::string, json>{"connClose", {{"connHandle", 12}}}));
      EXPECT_EQ(c->get_state(), cstate::closing);
      daemon_event("connClosed", {{"connHandle", 12}, {"reason", "userRequested"}});
    } else {
      EXPECT_EQ(requests.size(), 1u);
    }
    EXPECT_EQ(c->get_state(), cstate::closed);
    // Exactly once, with success.
    EXPECT_EQ(closed, (std::vector<std::error_code>{std::error_code()}));
  }
}

// When the user drops the last reference to a connection that holds a handle, the library sends
// connClose. The controller keeps the object as closing until connClosed arrives, then forgets it.
TEST_F(Conns, a_connection_the_user_lets_go_is_held_until_the_daemon_closes_it) {
  // Opened: "connClose" goes out and the controller holds it, closing.
  auto c = make();
  open(c, 3);
  requests.clear();
  // Dropping the only user reference to an opened connection triggers the close request.
  c.reset();
  pump();
  EXPECT_EQ(requests, (std::vector<std::pair<std::string, json>>{{"connClose", {{"connHandle", 3}}}}));
  // The controller still holds the object under handle 3, in the closing state.
  auto const adopted = impl().find_conn(3);
  ASSERT_NE(adopted, nullptr);
  EXPECT_EQ(adopted->get_state(), cstate::closing);
  daemon_event("connClosed", {{"connHandle", 3}, {"reason", "userRequested"}});
  EXPECT_EQ(adopted->get_state(), cstate::closed);
  // After connClosed the controller no longer holds it.
  EXPECT_EQ(impl().find_conn(3), nullptr);

  // Let go while the connect is unanswered: the reply's link is adopted
  // closing and closed.
  held = "connOpen";
  // Clears the log so only the second case's two requests, connOpen then connClose, are counted.
  requests.clear();
  auto d = make();
  d->connect(public_addr(), bt_ctrl::phy::unknown, nullptr, [](seconds const&, std::error_code const&) {});
  pump();
  // The user lets go while connOpen is still parked.
  d.reset();
  // A reply with status opened and handle 4 for an object nobody holds is answered with connClose
  // for that handle. The adopted object stays closing.
  answer_parked({{"connHandle", 4}, {"status", "opened"}, {"guaranteedTime", 5}});
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1], (std::pair<std::string, json>{"connClose", {{"connHandle", 4}}}));
  ASSERT_NE(impl().find_conn(4), nullptr);
  EXPECT_EQ(impl().find_conn(4)->get_state(), cstate::closing);
}

// A connOpened event for a handle nobody holds creates an object and announces it once. Later
// events reach that object, and after it closes the library keeps no reference. Events for other
// unknown handles are dropped.
TEST_F(Conns, unknown_handles_are_adopted_announced_and_released_when_closed) {
  std::vector<std::shared_ptr<conn const>> announced;
  tavric::utils::scoped_link s =
      ctrl->notify_on_new_connection([&](std::shared_ptr<conn const> const& c) { announced.push_back(c); });
  // The new object takes its PHY, MTU and direction from the event.
  daemon_event("connOpened", {{"connHandle", 21}, {"connPhy", "2m"}, {"connMtu", 185}, {"connDirection", "incoming"}});
  ASSERT_EQ(announced.size(), 1u);
  auto c = announced[0];
  EXPECT_EQ(c->get_state(), cstate::opened);
  EXPECT_EQ(c->get_mtu(), 185);
  EXPECT_EQ(c->get_direction(), conn::direction::incoming);
  // Later events reach the same object; nothing new is announced.
  daemon_event("connMtu", {{"connHandle", 21}, {"connMtu", 100}});
  EXPECT_EQ(c->get_mtu(), 100);
  // resourceRotation in the event becomes close_reason::resource_rotation.
  daemon_event("connClosed", {{"connHandle", 21}, {"reason", "resourceRotation"}});
  EXPECT_EQ(announced.size(), 1u);
  EXPECT_EQ(c->get_state(), cstate::closed);
  EXPECT_EQ(c->get_close_reason(), conn::close_reason::resource_rotation);
  // The weak_ptr sees the object expire only when every holder has let go.
  std::weak_ptr<conn const> watch = c;
  c.reset();
  // The announced vector held the last test-side reference, so it is cleared too.
  announced.clear();
  EXPECT_TRUE(watch.expired());  // the library let it go
  // A closed event for a handle nobody knows is dropped; so are the others.
  daemon_event("connClosed", {{"connHandle", 22}, {"reason", "userRequested"}});
  // Only connOpened adopts an unknown handle; connClosed and connMtu for handle 22 create nothing.
  daemon_event("connMtu", {{"connHandle", 22}, {"connMtu", 100}});
  EXPECT_TRUE(announced.empty());
  EXPECT_EQ(impl().find_conn(22), nullptr);
  // Events for unknown handles leave the transport connected.
  EXPECT_EQ(loop->transport->get_state(), conn_state::connected);
}

// Drives the listening path by hand. Pending makes the connection incoming, and a start reply with
// a handle keeps it pending under that handle until connOpened arrives.
TEST_F(Conns, a_connectable_start_reply_keeps_the_listening_connection_and_its_handle) {
  // The advertiser hands its start reply to the connection: "started" is
  // reported as pending, and the phone that connects next reaches this
  // object through the handle.
  auto const c = make();
  // Setting pending directly, without connect(), marks the direction as incoming.
  of(c).on_state_change(cstate::pending);
  EXPECT_EQ(c->get_direction(), conn::direction::incoming);
  // A reply of handle 40 with pending keeps the state pending and records the id, so the open
  // event for 40 finds this object.
  of(c).get_on_connect_resp_handler()(40, cstate::pending, {});
  EXPECT_EQ(c->get_state(), cstate::pending);
  EXPECT_EQ(of(c).get_id(), std::optional<std::uint16_t>(40));
  daemon_event("connOpened", {{"connHandle", 40}, {"connPhy", "1m"}, {"connMtu", 185}});
  EXPECT_EQ(c->get_state(), cstate::opened);
  EXPECT_EQ(c->get_mtu(), 185);
}

// While synchronising, the controller asks for status, MTU and direction of each listed handle
// before it reports enabled. Leaving enabled closes every connection with interfaceUnavailable and
// releases the ones it held.
TEST_F(Conns, listed_connections_are_fetched_while_synchronising_and_force_stopped_on_leaving_enabled) {
  ctrl->disable();
  // The transport is closed as well, so the enable() below runs the whole synchronisation again.
  loop->transport->become(conn_state::closed);
  loop->run_posted();
  // Handles are listed as string keys. "70000" is truncated to 4464, as in the connect reply.
  replies["connsGet"] = {{"maxConnections", 8}, {"connections", {{"70000", {{"piq", 0}}}, {"3", {{"piq", 1}}}}}};
  object_asked.clear();
  // Made before enabling, this connection is not listed and stays closed until it is opened below.
  auto const user = make();
  enable();
  ASSERT_EQ(ctrl->get_state(), bt_ctrl::state::enabled);
  // Three requests per handle, in order, before the state is enabled.
  std::vector<std::pair<std::string, json>> const expected = {
      {"connStatusGet", {{"connHandle", 3}}},    {"connMtuGet", {{"connHandle", 3}}},
      {"connDirectionGet", {{"connHandle", 3}}}, {"connStatusGet", {{"connHandle", 4464}}},
      {"connMtuGet", {{"connHandle", 4464}}},    {"connDirectionGet", {{"connHandle", 4464}}},
  };
  // Handle 3 is asked about before 4464, and each gets all three requests before the next handle
  // starts.
  EXPECT_EQ(object_asked, expected);
  std::vector<std::shared_ptr<conn const>> listed;
  // The queue holds the two listed connections, which the controller owns.
  ctrl->get_connection_queue([&](bt_ctrl::connection_queue const& q, std::error_code const& e) {
    EXPECT_FALSE(e);
    for (auto const& [object, position] : q) listed.push_back(object);
  });
  pump();
  ASSERT_EQ(listed.size(), 2u);
  for (auto const& object : listed) {
    // Their state, MTU and direction are what the synchronising answers gave.
    EXPECT_EQ(object->get_state(), cstate::opened);
    EXPECT_EQ(object->get_mtu(), 185);
    EXPECT_EQ(object->get_direction(), conn::direction::incoming);
  }
  // Opened after enabling, the user's connection is closed along with the listed ones below.
  open(user, 9);

  // The interface goes away: every connection is closed with
  // interfaceUnavailable and the held ones are let go.
  std::weak_ptr<conn const> watch = listed[0];
  // This event alone moves the controller to disabled and closes every connection.
  daemon_event("ifStatusChanged", {{"status", "disabled"}});
  EXPECT_EQ(ctrl->get_state(), bt_ctrl::state::disabled);
  for (auto const& object : listed) {
    EXPECT_EQ(object->get_state(), cstate::closed);
    EXPECT_EQ(object->get_close_reason(), conn::close_reason::interface_unavailable);
  }
  EXPECT_EQ(user->get_state(), cstate::closed);
  EXPECT_EQ(user->get_close_reason(), conn::close_reason::interface_unavailable);
  // With the test's references dropped, the listed objects expire, so the controller kept none.
  listed.clear();
  EXPECT_TRUE(watch.expired());
  // Requests now fail locally.
  std::vector<std::error_code> results;
  // A closed connection on a disabled controller is refused locally with inappropriate_state.
  user->get_phy([&](bt_ctrl::phy, std::error_code const& e) { results.push_back(e); });
  pump();
  EXPECT_EQ(results, (std::vector<std::error_code>{tavric::error::bt_ctrl::inappropriate_state}));
}

// Reservations are created, replaced and destroyed by id. A refused replace keeps the old
// reservation, operations on one that is gone or null fail locally, and everything is refused
// while disabled.
TEST_F(Conns, reservations_are_added_replaced_and_removed) {
  using type = bt_ctrl::reservation::type;
  std::vector<std::error_code> results;
  std::vector<bt_ctrl::reservation_ptr> made;
  auto const record = [&](bt_ctrl::reservation_ptr const& r, std::error_code const& e) {
    made.push_back(r);
    results.push_back(e);
  };
  // Ids 30 and 31 let the test tell the created reservation from its replacement.
  answers["resvCreate"] = {{"resvId", 30}};
  answers["resvRecreate"] = {{"resvId", 31}};
  // An unknown address type and an empty note send only the type, with no addr and no context.
  ctrl->add_reservation(type::connection, bt_ctrl::address(bt_ctrl::addr_type::unknown, tavric::utils::mac_address()), "",
                        record);
  // The public address is sent as addr, and the note as context.customData.
  ctrl->add_reservation(type::advertiser, public_addr(), "note", record);
  pump();
  EXPECT_EQ(requests, (std::vector<std::pair<std::string, json>>{
                          {"resvCreate", {{"type", "connection"}}},
                          {"resvCreate",
                           {{"type", "advertiser"},
                            {"addr", {{"type", "public"}, {"mac", "00:11:22:33:44:66"}}},
                            {"context", {{"customData", "note"}}}}}}));
  ASSERT_EQ(made.size(), 2u);
  EXPECT_EQ(impl().get_reserv_id(made[0]), std::optional<std::uint16_t>(30));
  EXPECT_EQ(made[1]->custom_data, "note");
  // The two new reservations join those the controller already held, four in all.
  EXPECT_EQ(ctrl->get_reservations().size(), 4u);

  // Replace: refused keeps the old one; accepted swaps them.
  requests.clear();
  // With resvRecreate refused, the replace reports busy_resource and delivers a null reservation.
  errors["resvRecreate"] = 17;
  ctrl->replace_reservation(made[0], type::connection, public_addr(), "", record);
  pump();
  EXPECT_EQ(results.back(), tavric::error::bt_ctrl::busy_resource);
  EXPECT_EQ(made.back(), nullptr);
  // The refused replace left the old reservation in place.
  EXPECT_EQ(ctrl->get_reservations().count(made[0]), 1u);
  errors.clear();
  ctrl->replace_reservation(made[0], type::connection, public_addr(), "", record);
  pump();
  // The replace names the old id, 30. The empty note leaves out context.
  EXPECT_EQ(requests.back(),
            (std::pair<std::string, json>{"resvRecreate",
                                          {{"resvId", 30}, {"type", "connection"},
                                           {"addr", {{"type", "public"}, {"mac", "00:11:22:33:44:66"}}}}}));
  auto const replacing = made.back();
  ASSERT_NE(replacing, nullptr);
  // The accepted replace removes the old reservation and files the new one under the reply's id,
  // 31.
  EXPECT_EQ(ctrl->get_reservations().count(made[0]), 0u);
  EXPECT_EQ(impl().get_reserv_id(replacing), std::optional<std::uint16_t>(31));

  // Remove twice: the second answers without a request; so does a replace
  // of what is gone.
  requests.clear();
  results.clear();
  auto const done = [&](std::error_code const& e) { results.push_back(e); };
  // The first remove sends resvDestroy with the current id.
  ctrl->remove_reservation(replacing, done);
  pump();
  // The second remove, the replace of the removed reservation and the replace of null each fail
  // with unknown_resource_reservation without a request.
  ctrl->remove_reservation(replacing, done);
  ctrl->replace_reservation(replacing, type::connection, public_addr(), "", record);
  ctrl->replace_reservation(nullptr, type::connection, public_addr(), "", record);
  pump();
  // Of the four calls, only the first reached the daemon.
  EXPECT_EQ(requests, (std::vector<std::pair<std::string, json>>{{"resvDestroy", {{"resvId", 31}}}}));
  EXPECT_EQ(results, (std::vector<std::error_code>{{}, tavric::error::bt_ctrl::unknown_resource_reservation,
                                                   tavric::error::bt_ctrl::unknown_resource_reservation,
                                                   tavric::error::bt_ctrl::unknown_resource_reservation}));

  // A reply without the id completes once with the internal failure.
  results.clear();
  // An id given as a string counts as missing: one internal_failure, and no reservation.
  answers["resvCreate"] = {{"resvId", "32"}};
  ctrl->add_reservation(type::connection, public_addr(), "", record);
  pump();
  EXPECT_EQ(results, (std::vector<std::error_code>{tavric::error::bt_ctrl::internal_failure}));

  // Outside enabled everything is refused first.
  results.clear();
  // Once disabled, all three operations are refused with inappropriate_state before any other
  // check, even the null ones.
  ctrl->disable();
  ctrl->add_reservation(type::connection, public_addr(), "", record);
  ctrl->replace_reservation(nullptr, type::connection, public_addr(), "", record);
  ctrl->remove_reservation(nullptr, done);
  loop->run_posted();
  // One refusal per call, three in all.
  EXPECT_EQ(results, (std::vector<std::error_code>(3, tavric::error::bt_ctrl::inappropriate_state)));
}

}  // namespace
