// The API server over the controller model, served on a loopback socket to
// clients that are libwrox4 engines of their own on the test's loop: over the
// model tests' scripted device (ActiveSessionTest) or any device the test
// makes (ServedModelTest).
#pragma once

#include <gtest/gtest.h>

#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>

#include <array>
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

namespace qorv::api_test {

using Json = nlohmann::json;
using asio::ip::tcp;
using namespace std::chrono_literals;

// Serves exactly one interface, wrapped by BluetoothApiModel::Wrap, as both the default and the
// only entry of the listing.
class OneInterfaceModel : public ApiModel {
 public:
  explicit OneInterfaceModel(std::shared_ptr<Bluetooth::Interface> iface)
      : iface_(BluetoothApiModel::Wrap(std::move(iface))) {}
  Interfaces GetInterfaces() const override { return {{iface_->GetName(), iface_}}; }
  std::shared_ptr<Interface> FindInterface(std::string const& name) const override {
    // Lookups match the interface's own name exactly; any other name gives null.
    return name == iface_->GetName() ? iface_ : nullptr;
  }
  std::shared_ptr<Interface> GetDefaultInterface() const override { return iface_; }

 private:
  std::shared_ptr<Interface> iface_;
};

// Code -1 means no answer has arrived yet; Call waits until the code turns non-negative. The body
// stays a null Json when the answer carries no payload.
struct Answer {
  int code = -1;
  std::string text;
  Json body;
};

// A client on the test's loop: requests answer through Call, events gather.
class Client {
 public:
  Client(asio::io_context& io, tcp::endpoint const& server) : socket_(io) {
    // Connects synchronously before the engine exists, so the engine's writer always has an open
    // socket; its writes block on the test's loop thread.
    socket_.connect(server);
    engine_ = std::make_unique<wrox4::wrox4>(std::make_shared<wrox4_utils::asio::event_loop>(io),
                                             [this](std::vector<std::uint8_t> const& bytes) {
                                               asio::write(socket_, asio::buffer(bytes));
                                             });
    // Each event payload is parsed as JSON and appended in arrival order; the link is kept for the
    // client's whole life.
    eventLink_ = engine_->set_event_handler([this](std::shared_ptr<wrox4::event_ctx> const& ctx) {
      auto const& data = ctx->msg.payload.get_data();
      events.emplace_back(ctx->msg.name, Json::parse(data.begin(), data.end()));
    });
    // Starts the receive chain that feeds the engine for as long as the socket reads without
    // error.
    Read();
  }
  // Destroys the engine before the links and the socket; by member order alone the links would go
  // first.
  ~Client() { engine_.reset(); }

  // Sends; the answer lands in the returned slot.
  std::shared_ptr<Answer> Send(std::string const& action, Json const& payload) {
    auto answer = std::make_shared<Answer>();
    // One link per request is kept in links_ until the client dies, so links pile up with every
    // Send.
    links_.push_back(engine_->send(wrox4::req_msg(action, wrox4_utils::payload(payload)),
                                   [answer](std::shared_ptr<wrox4::resp_ctx> const& ctx) {
                                     // A context without a message leaves the slot at code -1, so
                                     // Call's wait runs out and reports the action.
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

  // Every event in arrival order, public so tests may inspect it directly.
  std::vector<std::pair<std::string, Json>> events;

 private:
  void Read() {
    socket_.async_read_some(asio::buffer(buffer_), [this](std::error_code const& ec, std::size_t n) {
      if (ec) return;
      // Each chunk is handed to the engine as it comes, then the next read is armed; any error,
      // such as a closed socket, ends the chain.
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

// A model test whose interface is served to clients.
class ServedModelTest : public bluetooth_test::ModelTest {
 protected:
  // Port 0 lets the acceptor take a free loopback port, which clients learn from
  // acceptor->local_endpoint(). The interface must exist already, so this follows Make.
  void Serve() {
    ApiServerSettings settings;
    settings.session.version = "1.1.1";
    acceptor = MakeLoopbackAcceptor(io, 0);
    server = std::make_unique<ApiWrox4TcpServer>(io, acceptor, std::make_shared<OneInterfaceModel>(iface), settings);
  }
  // Clients close first, then the server, and only then the model fixture tears down the interface
  // underneath them.
  void TearDown() override {
    clients.clear();
    server.reset();
    ModelTest::TearDown();
  }

  // The returned reference stays valid as clients grows, because each Client lives behind its own
  // unique_ptr.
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
    // Counts every event of that name since the client connected, not only new ones.
    return RunUntil([&] { return c.Events(name).size() >= count; });
  }

  std::shared_ptr<tcp::acceptor> acceptor;
  std::unique_ptr<ApiWrox4TcpServer> server;
  std::vector<std::unique_ptr<Client>> clients;
};

// Sessions over one interface on the scripted device, with no user of the
// model's own.
class ActiveSessionTest : public ServedModelTest {
 protected:
  // Dropping the fixture's own user leaves the interface to the served sessions alone; the device
  // address is set before the server exists.
  void Start(std::uint16_t connCnt, std::uint16_t advCnt = 1,
             Bluetooth::Interface::Capabilities const& caps = bluetooth_test::FullCapabilities()) {
    Make(advCnt, connCnt, 1, 1, caps);
    user.reset();
    device->address = bluetooth_test::Random("c0:ff:ee:00:00:09");
    Serve();
  }
};

// The address form that actions take, always of random type.
inline Json Peer(std::string const& mac) { return {{"mac", mac}, {"type", "random"}}; }

}  // namespace qorv::api_test
