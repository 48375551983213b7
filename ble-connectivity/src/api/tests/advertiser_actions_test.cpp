// The advertiser actions and events of Active sessions, over the controller
// model on a scripted device, through the real server and real sockets.
#include "api_fixture.h"

#include <cctype>

namespace qorv {
namespace {

using namespace api_test;

// Fixture for the advertiser actions; Check and BothListed compare only what sessions receive, so
// each test states its expectations as whole answers and events.
class AdvertiserActionsTest : public ActiveSessionTest {
 protected:
  // One expected exchange: the action and payload sent, then the code, answer text and body the
  // answer must carry, each compared exactly.
  struct Row {
    std::string action;
    Json payload;
    int code;
    std::string text;
    Json body;
  };
  // Sends the rows in order on one client, so a row can rely on the effects of those before it;
  // each mismatch names the action and payload.
  void Check(Client& c, std::vector<Row> const& rows) {
    for (auto const& row : rows) {
      Answer const answer = Call(c, row.action, row.payload);
      EXPECT_EQ(row.code, answer.code) << row.action << " " << row.payload;
      EXPECT_EQ(row.text, answer.text) << row.action << " " << row.payload;
      EXPECT_EQ(row.body, answer.body) << row.action << " " << row.payload;
    }
  }
  // The last listing both sessions were sent equals `listing`.
  bool BothListed(Client& a, Client& b, Json const& listing) {
    // Polls rather than checking once, since listings reach sessions as events; only the latest
    // advsChanged of each session counts, so listings in between do not matter.
    return RunUntil([&] {
      return !a.Events("advsChanged").empty() && a.Events("advsChanged").back() == listing &&
             !b.Events("advsChanged").empty() && b.Events("advsChanged").back() == listing;
    });
  }
};

// One advertising data item as the API writes it: a numeric type and its value as hex text, e.g.
// Item(9, "4142") is type 9 with two bytes.
Json Item(int type, std::string const& value) { return {{"type", type}, {"value", value}}; }

// Session a starts an advertiser while b looks on; the test then checks which actions each may
// take and which events each is sent.
TEST_F(AdvertiserActionsTest, start_read_change_and_stop_as_owner_and_as_onlooker) {
  Start(1, 2);
  Client& a = Active("a");
  Client& b = Active("b");
  Answer const started = Call(a, "advStart", {{"cfg", {{"interval", 160}, {"connectable", false}}},
                                              {"data", {{"primary", {Item(9, "4142")}}}}});
  ASSERT_EQ(0, started.code) << started.text;
  // The status is read back rather than fixed, since the first state is whatever the advertiser
  // reports; the body must hold it and nothing beyond handle, guaranteed time and status.
  std::string const status = started.body.value("status", "");
  EXPECT_EQ((Json{{"advHandle", 1}, {"advGuaranteedTime", 30}, {"status", status}}), started.body);
  ASSERT_TRUE(WaitEvents(a, "advStarted", 1));
  ASSERT_TRUE(WaitEvents(b, "advStarted", 1));
  EXPECT_EQ((Json{{"advHandle", 1}, {"advPhy", "1M"}}), a.Events("advStarted")[0]);
  EXPECT_EQ(a.Events("advStarted")[0], b.Events("advStarted")[0]);
  // The starter learns the first state from its answer, the other session
  // from an event of the state the advertiser had when it appeared.
  ASSERT_FALSE(status.empty());
  // Builds the event name from the status by capitalising its first letter, e.g. a status of
  // "starting" gives "advStarting".
  std::string const firstEvent = "adv" + std::string(1, static_cast<char>(std::toupper(status[0]))) + status.substr(1);
  EXPECT_TRUE(a.Events(firstEvent).empty());
  std::vector<std::string> stateEvents;
  // Listing events are left out so the first remaining name b was sent is the state event the
  // advertiser appeared with.
  for (auto const& name : b.EventNames()) {
    if (name != "advsChanged") stateEvents.push_back(name);
  }
  ASSERT_FALSE(stateEvents.empty());
  EXPECT_EQ(firstEvent, stateEvents.front());
  // The advertiser appears under its handle written as a string key.
  Json const listing = {{"advertisers", {{"1", {{"piq", 0}}}}}, {"maxAdvertisers", 2}};
  EXPECT_TRUE(BothListed(a, b, listing));

  // Any client reads; only the owner changes.
  std::string const notOwner = "Unavailable action: Only owner of advection is permitted to perform this operation";
  // b is not the owner: each getter answers, each changer is refused with 3, an unknown handle
  // gives 35, and a handle past 16 bits gets 35 with a detail about its width.
  Check(b, {
               {"advsGet", Json::object(), 0, "", listing},
               {"advDataGet", {{"advHandle", 1}}, 0, "", {{"data", {{"primary", {Item(9, "4142")}}}}}},
               {"advStatusGet", {{"advHandle", 1}}, 0, "", {{"status", "started"}}},
               {"advAddressGet", {{"advHandle", 1}}, 0, "", Json::object()},
               {"advPhyGet", {{"advHandle", 1}}, 0, "", {{"advPhy", "1M"}}},
               {"advChannelMapGet", {{"advHandle", 1}}, 0, "", {{"channelMap", {"ch37", "ch38", "ch39"}}}},
               {"advTxPowerGet", {{"advHandle", 1}}, 0, "", {{"txPower", 10}}},
               {"advIntervalGet", {{"advHandle", 1}}, 0, "", {{"interval", 160}}},
               {"advConnectionGet", {{"advHandle", 1}}, 0, "", Json::object()},
               {"advStop", {{"advHandle", 1}}, 3, notOwner, Json::object()},
               {"advDataSet", {{"advHandle", 1}}, 3, notOwner, Json::object()},
               {"advResvSet", {{"advHandle", 1}}, 3, notOwner, Json::object()},
               {"advStop", {{"advHandle", 9}}, 35, "Unknown advertiser handle", Json::object()},
               {"advStatusGet", {{"advHandle", 9}}, 35, "Unknown advertiser handle", Json::object()},
               {"advStop", {{"advHandle", 70000}}, 35,
                "Unknown advertiser handle: Advectino handle can't be greater then 65535", Json::object()},
               {"advStop", Json::object(), 5, "Invalid payload: Missing advertiser handle", Json::object()},
           });

  // A data change reaches the other session, not the one that made it; a
  // scan response of no bytes shows as an empty list.
  Check(a, {{"advDataSet", {{"advHandle", 1}, {"data", {{"primary", {Item(1, "06")}}, {"scanRsp", Json::array()}}}},
             0, "", Json::object()}});
  // What b must be sent; polled until b's latest advDataChanged carries it.
  Json const changed = {{"primary", {Item(1, "06")}}, {"scanRsp", Json::array()}};
  ASSERT_TRUE(RunUntil([&] {
    auto const seen = b.Events("advDataChanged");
    return !seen.empty() && seen.back() == Json{{"advHandle", 1}, {"data", changed}};
  }));
  // Counted now so the advDataSet without data below must add exactly one more event to b.
  std::size_t const dataEvents = b.Events("advDataChanged").size();
  Check(a, {
               {"advDataGet", {{"advHandle", 1}}, 0, "", {{"data", changed}}},
               // Without "data" the advertiser's data and scan response go.
               {"advDataSet", {{"advHandle", 1}}, 0, "", Json::object()},
               {"advDataGet", {{"advHandle", 1}}, 0, "", {{"data", {{"primary", Json::array()}}}}},
               {"advDataSet", {{"advHandle", 1}, {"data", 5}}, 5, "Invalid payload: Data must be an object",
                Json::object()},
               // No reservation of any id is kept yet; without ids the
               // advertiser simply holds none.
               {"advResvSet", {{"advHandle", 1}, {"advResvId", 1}}, 14, "Unknown reservation resource ID",
                Json::object()},
               {"advResvSet", {{"advHandle", 1}}, 0, "", Json::object()},
           });
  ASSERT_TRUE(WaitEvents(b, "advDataChanged", dataEvents + 1));
  // The session that changes the data is sent advDataChanged for neither change.
  EXPECT_TRUE(a.Events("advDataChanged").empty());

  // Stopping as owner: both sessions get advStopped with reason userRequested, the owner gets one
  // advStopping, and the listing empties.
  Check(a, {{"advStop", {{"advHandle", 1}}, 0, "", Json::object()}});
  Json const stopped = {{"advHandle", 1}, {"reason", "userRequested"}};
  ASSERT_TRUE(WaitEvents(a, "advStopped", 1));
  ASSERT_TRUE(WaitEvents(b, "advStopped", 1));
  EXPECT_EQ(stopped, a.Events("advStopped")[0]);
  EXPECT_EQ(stopped, b.Events("advStopped")[0]);
  EXPECT_EQ(1u, a.Events("advStopping").size());
  EXPECT_TRUE(BothListed(a, b, {{"advertisers", Json::object()}, {"maxAdvertisers", 2}}));
}

// A connectable advertiser started with an address also holds a connection handle; when a phone
// connects, the advertiser stops for that connection and both sessions see it open.
TEST_F(AdvertiserActionsTest, a_phone_connecting_ends_the_connectable_advertiser_and_opens_its_connection) {
  Start(2, 1);
  Client& a = Active("a");
  Client& b = Active("b");
  Json const own = Peer("c0ffee0000aa");
  Answer const started =
      Call(a, "advStart", {{"cfg", {{"interval", 100}, {"connectable", true}, {"addr", own}}}, {"priority", 2}});
  ASSERT_EQ(0, started.code) << started.text;
  EXPECT_EQ(1, started.body["advHandle"]);
  EXPECT_EQ(1, started.body["connHandle"]);
  EXPECT_EQ(30, started.body["advGuaranteedTime"]);
  EXPECT_EQ(30, started.body["connGuaranteedTime"]);
  ASSERT_TRUE(WaitEvents(a, "advStarted", 1));
  EXPECT_EQ((Json{{"advHandle", 1}, {"advPhy", "1M"}, {"connHandle", 1}, {"addr", own}}),
            a.Events("advStarted")[0]);
  Check(b, {{"advConnectionGet", {{"advHandle", 1}}, 0, "", {{"connHandle", 1}}},
            {"advAddressGet", {{"advHandle", 1}}, 0, "", {{"addr", own}}}});

  // The scripted device's first advertiser, held by weak pointer, plays a phone connecting to it.
  device->advertisers.at(0).lock()->PhoneConnects();
  // Owner and onlooker get the same stop event naming the connection and address, then the
  // incoming connection under the handle the start answer gave.
  for (Client* c : {&a, &b}) {
    ASSERT_TRUE(WaitEvents(*c, "advStopped", 1));
    EXPECT_EQ((Json{{"advHandle", 1}, {"reason", "connectionOpened"}, {"connHandle", 1}, {"addr", own}}),
              c->Events("advStopped")[0]);
    ASSERT_TRUE(WaitEvents(*c, "connOpened", 1));
    EXPECT_EQ("incoming", c->Events("connOpened")[0]["connDirection"]);
    EXPECT_EQ(1, c->Events("connOpened")[0]["connHandle"]);
  }
  // The connection is the starter's, like its advertiser.
  Check(b, {{"connClose", {{"connHandle", 1}}, 3,
             "Unavailable action: Only owner of connection is permitted to perform this operation", Json::object()}});
  Check(a, {{"connClose", {{"connHandle", 1}}, 0, "", Json::object()}});
}

TEST_F(AdvertiserActionsTest, the_capabilities_gate_the_actions) {
  auto caps = bluetooth_test::FullCapabilities();  // legacy advertising only
  caps.advPhys.clear();
  // Full capabilities except any advertising PHY; the rows then show which actions refuse with 2
  // and which still answer 35 for a handle that does not exist.
  Start(1, 1, caps);
  // Without advertising PHYs nothing goes on the radio, but the actions on
  // advertisers that need no PHY still look for the advertiser.
  Client& c = Active("b");
  Json const cfg = {{"cfg", {{"interval", 100}, {"connectable", false}}}};
  Check(c, {
               {"advStart", cfg, 2, "Unsupported action", Json::object()},
               {"advsGet", Json::object(), 2, "Unsupported action", Json::object()},
               {"advPhyGet", {{"advHandle", 1}}, 2, "Unsupported action", Json::object()},
               {"advStop", {{"advHandle", 1}}, 2, "Unsupported action", Json::object()},
               {"advStatusGet", {{"advHandle", 1}}, 35, "Unknown advertiser handle", Json::object()},
               {"advDataGet", {{"advHandle", 1}}, 35, "Unknown advertiser handle", Json::object()},
               {"advDataSet", {{"advHandle", 1}}, 35, "Unknown advertiser handle", Json::object()},
               {"advResvSet", {{"advHandle", 1}}, 35, "Unknown advertiser handle", Json::object()},
           });
}

// Each limit of the start arguments at the limit and one past it, on both
// sides: the ranges of the advertising parameters, the width of each number
// read, the channels and the size of the data.
TEST_F(AdvertiserActionsTest, start_arguments_are_taken_at_each_limit_and_refused_one_past_it) {
  // One row of the limit table: the extended advertising setting it runs under, the fields merged
  // into the base request, and the expected code and text.
  struct Limit {
    bool extAdv;
    Json top;  // merged into the request when given
    Json cfg;  // merged into "cfg" when given
    int code;
    std::string text;
  };
  std::string const interval = "Invalid payload: Interval is out of range";
  std::string const power = "Invalid payload: TX power is out of range";
  auto const tooBig = [](std::string const& key) { return "Invalid payload: Value of key [" + key + "] is too big"; };
  // One item whose value is bytes-2 bytes of hex, so with the two bytes an item adds once encoded
  // the total is bytes: data(31) sends 29 bytes and is taken, data(32) is one past the 31-byte
  // limit.
  auto const data = [](std::size_t bytes) {
    return Json{{"data", {{"primary", {Item(255, std::string(2 * (bytes - 2), 'A'))}}}}};
  };
  // A number past its type's width is refused as too big, one that fits but lies outside its range
  // as out of range: interval 65535 fits 16 bits and is out of range while 65536 is too big;
  // txPower -128 fits 8 bits but is out of range while -129 is too big.
  std::vector<Limit> const rows = {
      // Without extended advertising the least interval is 100 ms.
      {false, {}, {{"interval", 99}}, 5, interval},
      {false, {}, {{"interval", 100}}, 0, ""},
      {false, {}, {{"interval", 30000}}, 0, ""},
      {false, {}, {{"interval", 30001}}, 5, interval},
      {true, {}, {{"interval", 19}}, 5, interval},
      {true, {}, {{"interval", 20}}, 0, ""},
      {true, {}, {{"interval", 30000}}, 0, ""},
      {true, {}, {{"interval", 30001}}, 5, interval},
      {true, {}, {{"interval", 65535}}, 5, interval},
      {true, {}, {{"interval", 65536}}, 5, tooBig("interval")},
      {true, {}, {{"txPower", -129}}, 5, tooBig("txPower")},
      {true, {}, {{"txPower", -128}}, 5, power},
      {true, {}, {{"txPower", -127}}, 0, ""},
      {true, {}, {{"txPower", 20}}, 0, ""},
      {true, {}, {{"txPower", 21}}, 5, power},
      {true, {}, {{"txPower", 127}}, 5, power},
      {true, {}, {{"txPower", 128}}, 5, tooBig("txPower")},
      {true, {{"priority", 65535}}, {}, 0, ""},
      {true, {{"priority", 65536}}, {}, 5, tooBig("priority")},
      {true, {{"advResvId", 65535}}, {}, 14, "Unknown reservation resource ID"},
      {true, {{"advResvId", 65536}}, {}, 14,
       "Unknown reservation resource ID: Resource reservation ID can't be greater then 65535"},
      {true, {}, {{"channelMap", {"ch36"}}}, 33, "Unsupported channel"},
      {true, {}, {{"channelMap", {"ch37"}}}, 0, ""},
      {true, {}, {{"channelMap", {"ch39"}}}, 0, ""},
      {true, {}, {{"channelMap", {"ch40"}}}, 33, "Unsupported channel"},
      {true, data(31), {}, 0, ""},
      {true, data(32), {}, 34, "Advertiser data limit exceeded"},
  };
  // Each extended advertising setting gets its own fresh server and runs only its own rows, since
  // the least interval differs between them.
  for (bool const extAdv : {false, true}) {
    auto caps = bluetooth_test::FullCapabilities();
    caps.extAdv = extAdv;
    Start(1, 1, caps);
    Client& c = Active("a");
    for (auto const& row : rows) {
      if (row.extAdv != extAdv) continue;
      // Each row starts from a valid base request, so only the merged fields can cause a refusal.
      Json request = {{"cfg", {{"interval", 100}, {"connectable", false}}}};
      if (row.top.is_object()) request.update(row.top);
      if (row.cfg.is_object()) request["cfg"].update(row.cfg);
      Answer const answer = Call(c, "advStart", request);
      EXPECT_EQ(row.code, answer.code) << request;
      EXPECT_EQ(row.text, answer.text) << request;
      if (answer.code == 0) {
        // Taken as given, then out of the way of the next row.
        int const handle = answer.body["advHandle"];
        // The getters must return the value as sent, so values at the limits are kept unchanged.
        if (row.cfg.contains("interval")) {
          EXPECT_EQ(row.cfg["interval"], Call(c, "advIntervalGet", {{"advHandle", handle}}).body["interval"]);
        }
        if (row.cfg.contains("txPower")) {
          EXPECT_EQ(row.cfg["txPower"], Call(c, "advTxPowerGet", {{"advHandle", handle}}).body["txPower"]);
        }
        EXPECT_EQ(0, Call(c, "advStop", {{"advHandle", handle}}).code);
      }
    }
    // Drops the clients, server and interface in that order and settles, so the next Start builds
    // everything anew.
    clients.clear();
    server.reset();
    iface.reset();
    Settle();
  }
}

}  // namespace
}  // namespace qorv
