// The connection actions and events of Active sessions, over the controller
// model on a scripted device, through the real server and real sockets; the
// clients are libwrox4 engines of their own.
#include "api/connection_actions.h"

#include <gtest/gtest.h>

#include <asio/ip/tcp.hpp>

#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "api/api_server.h"
#include "api/bluetooth_model.h"
#include "api/loopback_acceptor.h"
#include "model_fixture.h"
#include "wrox4/asio.h"
#include "wrox4/wrox4.h"

namespace qorv {
namespace {

using bluetooth_test::ModelTest;
using Json = nlohmann::json;
using asio::ip::tcp;
using namespace std::chrono_literals;

class OneInterfaceModel : public ApiModel {
 public:
  explicit OneInterfaceModel(std::shared_ptr<Bluetooth::Interface> iface)
      : iface_(BluetoothApiModel::Wrap(std::move(iface))) {}
  Interfaces GetInterfaces() const override { return {{iface_->GetName(), iface_}}; }
  std::shared_ptr<Interface> FindInterface(std::string const& name) const override {
    return name == iface_->GetName() ? iface_ : nullptr;
  }
  std::shared_ptr<Interface> GetDefaultInterface() const override { return iface_; }

 private:
  std::shared_ptr<Interface> iface_;
};

struct Answer {
  int code = -1;
  std::string text;
  Json body;
};

// A client on the test's loop: requests answer through Call, events gather.
class Client {
 public:
  Client(asio::io_context& io, tcp::endpoint const& server) : socket_(io) {
    socket_.connect(server);
    engine_ = std::make_unique<wrox4::wrox4>(std::make_shared<wrox4_utils::asio::event_loop>(io),
                                             [this](std::vector<std::uint8_t> const& bytes) {
                                               asio::write(socket_, asio::buffer(bytes));
                                             });
    eventLink_ = engine_->set_event_handler([this](std::shared_ptr<wrox4::event_ctx> const& ctx) {
      auto const& data = ctx->msg.payload.get_data();
      events.emplace_back(ctx->msg.name, Json::parse(data.begin(), data.end()));
    });
    Read();
  }
  ~Client() { engine_.reset(); }

  // Sends; the answer lands in the returned slot.
  std::shared_ptr<Answer> Send(std::string const& action, Json const& payload) {
    auto answer = std::make_shared<Answer>();
    links_.push_back(engine_->send(wrox4::req_msg(action, wrox4_utils::payload(payload)),
                                   [answer](std::shared_ptr<wrox4::resp_ctx> const& ctx) {
                                     if (!ctx->msg) return;
                                     answer->code = ctx->msg->error.get_code();
                                     answer->text = ctx->msg->error.get_text();
                                     auto const& data = ctx->msg->payload.get_data();
                                     answer->body = data.empty() ? Json() : Json::parse(data.begin(), data.end());
                                   }));
    return answer;
  }
  // Events of that name seen so far.
  std::vector<Json> Events(std::string const& name) const {
    std::vector<Json> found;
    for (auto const& [n, body] : events) {
      if (n == name) found.push_back(body);
    }
    return found;
  }
  std::vector<std::string> EventNames() const {
    std::vector<std::string> names;
    for (auto const& e : events) names.push_back(e.first);
    return names;
  }

  std::vector<std::pair<std::string, Json>> events;

 private:
  void Read() {
    socket_.async_read_some(asio::buffer(buffer_), [this](std::error_code const& ec, std::size_t n) {
      if (ec) return;
      engine_->receive(std::vector<std::uint8_t>(buffer_.begin(), buffer_.begin() + n), false, 1 << 20, 1 << 20);
      Read();
    });
  }

  tcp::socket socket_;
  std::array<std::uint8_t, 4096> buffer_;
  std::unique_ptr<wrox4::wrox4> engine_;
  wrox4_utils::scoped_link eventLink_;
  std::vector<wrox4_utils::scoped_link> links_;
};

class ConnectionActionsTest : public ModelTest {
 protected:
  void Start(std::uint16_t connCnt) {
    Make(1, connCnt);
    user.reset();
    device->address = bluetooth_test::Random("c0:ff:ee:00:00:09");
    ApiServerSettings settings;
    settings.session.version = "1.1.1";
    acceptor = MakeLoopbackAcceptor(io, 0);
    server = std::make_unique<ApiWrox4TcpServer>(io, acceptor, std::make_shared<OneInterfaceModel>(iface), settings);
  }
  void TearDown() override {
    clients.clear();
    server.reset();
    ModelTest::TearDown();
  }

  Client& Active(std::string const& id) {
    clients.push_back(std::make_unique<Client>(*io, acceptor->local_endpoint()));
    Client& c = *clients.back();
    EXPECT_EQ(0, Call(c, "hdshkStart", {{"clientID", id}}).code);
    EXPECT_EQ(0, Call(c, "hdshkFinish", Json::object()).code);
    return c;
  }
  Answer Call(Client& c, std::string const& action, Json const& payload) {
    auto const answer = c.Send(action, payload);
    EXPECT_TRUE(RunUntil([&] { return answer->code >= 0; })) << action;
    return *answer;
  }
  bool WaitEvents(Client& c, std::string const& name, std::size_t count) {
    return RunUntil([&] { return c.Events(name).size() >= count; });
  }

  std::shared_ptr<tcp::acceptor> acceptor;
  std::unique_ptr<ApiWrox4TcpServer> server;
  std::vector<std::unique_ptr<Client>> clients;
};

Json Peer(std::string const& mac) { return {{"mac", mac}, {"type", "random"}}; }

TEST_F(ConnectionActionsTest, open_reports_states_to_every_session_and_posts_the_listing) {
  Start(1);
  Client& a = Active("a");
  Client& b = Active("b");
  Answer const opened = Call(a, "connOpen", {{"addr", Peer("c0ffee000001")}});
  ASSERT_EQ(0, opened.code) << opened.text;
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
  EXPECT_TRUE(b.Events("connPending").empty());
}

TEST_F(ConnectionActionsTest, refusals_name_the_owner_rule_and_the_readers_faults) {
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
    EXPECT_EQ(Json::object(), answer.body) << row.action;
  }
  // The owner may close it; every session hears it closed on request.
  EXPECT_EQ(0, Call(a, "connClose", {{"connHandle", handle}}).code);
  ASSERT_TRUE(WaitEvents(b, "connClosed", 1));
  EXPECT_EQ("userRequested", b.Events("connClosed")[0]["reason"]);
}

}  // namespace
}  // namespace qorv
