// The connection actions and events of Active sessions, over the controller
// model on a scripted device, through the real server and real sockets.
#include "api_fixture.h"

namespace qorv {
namespace {

using namespace api_test;

// Adds nothing to ActiveSessionTest; the tests call Start themselves.
class ConnectionActionsTest : public ActiveSessionTest {};

TEST_F(ConnectionActionsTest, open_reports_states_to_every_session_and_posts_the_listing) {
  // One connection slot, which is why the listing shows maxConnections 1 and why a second open is
  // queued.
  Start(1);
  Client& a = Active("a");
  Client& b = Active("b");
  Answer const opened = Call(a, "connOpen", {{"addr", Peer("c0ffee000001")}});
  ASSERT_EQ(0, opened.code) << opened.text;
  // The first open gets handle 1, with status "opening" because the slot is free.
  EXPECT_EQ((Json{{"connHandle", 1}, {"guaranteedTime", 30}, {"status", "opening"}}), opened.body);

  ASSERT_TRUE(WaitEvents(a, "connOpened", 1));
  ASSERT_TRUE(WaitEvents(b, "connOpened", 1));
  Json const event = a.Events("connOpened")[0];
  EXPECT_EQ("outgoing", event["connDirection"]);
  EXPECT_EQ("1M", event["connPhy"]);
  EXPECT_EQ(Peer("c0ffee000001"), event["addr"]);
  EXPECT_TRUE(event.contains("connMtu"));
  EXPECT_EQ(event, b.Events("connOpened")[0]);
  // The opener learns the opening from its answer; the other session from
  // the event.
  EXPECT_TRUE(a.Events("connOpening").empty());
  EXPECT_EQ(1u, b.Events("connOpening").size());

  Json const listing = {{"connections", {{"1", {{"piq", 0}}}}}, {"maxConnections", 1}};
  // Waits for the last connsChanged to equal the listing, since earlier events may show
  // intermediate states.
  ASSERT_TRUE(RunUntil([&] {
    return !a.Events("connsChanged").empty() && a.Events("connsChanged").back() == listing &&
           !b.Events("connsChanged").empty() && b.Events("connsChanged").back() == listing;
  }));
  EXPECT_EQ(listing, Call(b, "connsGet", Json::object()).body);

  // A second request waits while the first holds its guaranteed time; every
  // session sees it queued.
  Answer const second = Call(b, "connOpen", {{"addr", Peer("c0ffee000002")}, {"priority", 5}});
  ASSERT_EQ(0, second.code) << second.text;
  EXPECT_EQ((Json{{"connHandle", 2}, {"guaranteedTime", 30}, {"status", "pending"}}), second.body);
  Json const queued = {{"connections", {{"1", {{"piq", 0}}}, {"2", {{"piq", 1}}}}}, {"maxConnections", 1}};
  ASSERT_TRUE(RunUntil([&] { return a.Events("connsChanged").back() == queued; }));
  EXPECT_EQ(queued, Call(a, "connsGet", Json::object()).body);
  EXPECT_EQ(1u, a.Events("connPending").size());
  // connPending reaches the sessions other than the requester: a hears it, b, which asked, does
  // not.
  EXPECT_TRUE(b.Events("connPending").empty());
}

TEST_F(ConnectionActionsTest, refusals_name_the_owner_rule_and_the_readers_faults) {
  // Two slots, so the open below proceeds instead of queuing.
  Start(2);
  Client& a = Active("a");
  Client& b = Active("b");
  Answer const opened = Call(a, "connOpen", {{"addr", Peer("c0ffee000001")}});
  ASSERT_EQ(0, opened.code);
  Json const handle = opened.body["connHandle"];
  struct Row {
    std::string action;
    Json payload;
    int code;
    std::string text;
  };
  // Session b is not the owner, 70000 exceeds 65535, handle 9 was never issued, and the last rows
  // omit or misname fields; codes and texts are compared verbatim.
  std::vector<Row> const rows = {
      {"connClose", {{"connHandle", handle}}, 3,
       "Unavailable action: Only owner of connection is permitted to perform this operation"},
      {"connClose", {{"connHandle", 70000}}, 18,
       "Unknown connection handle: Connectino handle can't be greater then 65535"},
      {"connClose", {{"connHandle", 9}}, 18, "Unknown connection handle"},
      {"connClose", Json::object(), 5, "Invalid payload: Missing connection handle"},
      {"connOpen", Json::object(), 5, "Invalid payload: Missing BT address"},
      {"connOpen", {{"addr", Peer("c0ffee000003")}, {"connPhy", "4M"}}, 7, "Unknown phy"},
      {"connOpen", {{"addr", Peer("c0ffee000003")}, {"resvId", 1}}, 14, "Unknown reservation resource ID"},
      {"connResvSet", {{"connHandle", handle}}, 3,
       "Unavailable action: Only owner of connection is permitted to perform this operation"},
  };
  for (auto const& row : rows) {
    Answer const answer = Call(b, row.action, row.payload);
    EXPECT_EQ(row.code, answer.code) << row.action << " " << row.payload;
    EXPECT_EQ(row.text, answer.text) << row.action << " " << row.payload;
    // Every refusal carries an empty object as its body.
    EXPECT_EQ(Json::object(), answer.body) << row.action;
  }
  // The owner may close it; every session hears it closed on request.
  EXPECT_EQ(0, Call(a, "connClose", {{"connHandle", handle}}).code);
  ASSERT_TRUE(WaitEvents(b, "connClosed", 1));
  EXPECT_EQ("userRequested", b.Events("connClosed")[0]["reason"]);
}

}  // namespace
}  // namespace qorv
