/*
 * Drives BleServer end to end over a fake controller, a fake advertising-data module and a phone
 * simulator, all on one asio loop that the tests turn by hand. The Server fixture builds a server
 * whose factories hand back the fakes. It runs ready handlers with Pump, or timers too with
 * RunUntil, and searches captured stderr for log lines. Phone opens a fake connection and
 * subscribes; it frames writes, confirms indications and carries the key agreement and setup API
 * requests. The tests cover GATT preparation order, failure and abandonment, fallback answers,
 * advertiser policy, retries, deadlines, external connections and start and stop.
 */
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <chrono>
#include <functional>

#include "fake_ctrl.h"
#include "fake_port.h"
#include "link/ble_auth_proto.h"
#include "link/setup_service.h"
#include "link/tavric_connection.h"
#include "server/ble_server.h"
#include "wrox4/asio.h"
#include "wrox4/wrox4.h"

namespace {

using qorv::BleServer;
using qorv::testing::Bytes;
using qorv::testing::FakeConnection;
using qorv::testing::FakeCtrl;
using bt_ctrl = qorv::tavric::bt_ctrl;
using CState = bt_ctrl::connection::state;
using AState = bt_ctrl::advertiser::state;
using gatt_proto = qorv::tavric::error::gatt_proto;
namespace error = qorv::tavric::error;
namespace adv = qorv::ble_adv_data_modules;
using namespace std::chrono_literals;

// A module whose generation answers on a later turn with fixed data, or with
// the error the test sets.
class FakeAdvData : public adv::AdvData {
public:
  explicit FakeAdvData(asio::io_context& io) : io_(io) {}
  // Pushes new primary data, without scan response, to whoever subscribed through NotifyOnUpdate.
  void Update(adv::AdElementMap const& primary) { NotifyUpdate(primary, std::nullopt); }

  // Counts of the generation starts and stops the server asked for.
  int starts = 0;
  int stops = 0;
  // Error for the next generation starts; an empty code means success.
  std::error_code result;
  adv::AdElementMap data{{0x01, {0x06}}, {0x09, {'g', 'w'}}};

protected:
  void StartGenerationImpl(adv::AdvParams const&, GenerationHandler const& handler) override {
    ++starts;
    // Answers on a later loop turn. The result and data are captured now, so changing result later
    // only affects later starts. A failure delivers an empty map.
    asio::post(io_, [handler, r = result, d = result ? adv::AdElementMap{} : data] { handler(d, std::nullopt, r); });
  }
  void StopGenerationImpl(StopHandler const& handler) override {
    ++stops;
    // Stopping always succeeds, on a later turn.
    asio::post(io_, [handler] { handler({}); });
  }

private:
  asio::io_context& io_;
};

// Service UUID handed to the server; the tests expect it back both in dashed form and in upper-hex
// form.
Bytes const kServiceUuid = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                            0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};

class Server : public ::testing::Test {
public:
  // stderr is captured for the whole test so that log lines can be searched.
  void SetUp() override { ::testing::internal::CaptureStderr(); }
  void TearDown() override {
    // The server goes first, so its stop lines land in the capture rather than in the test output.
    server.reset();
    ::testing::internal::GetCapturedStderr();
  }

  // conns is the number of own connection objects. Host and module only matter to the start and
  // loopback tests.
  void Make(std::uint32_t conns, std::string const& host = "127.0.0.2", std::string const& module = "generic") {
    // The old server is destroyed before the loop and the controller it used are replaced.
    server.reset();
    ctrl.reset();
    io = std::make_shared<asio::io_context>();
    data = std::make_shared<FakeAdvData>(*io);
    BleServer::Options options;
    // The server calls this factory; keeping the fake it returns lets the tests drive the
    // controller.
    options.make_ctrl = [this](std::shared_ptr<asio::io_context> const& loop, qorv::IpAddress const&,
                               std::uint16_t) {
      ctrl = std::make_shared<FakeCtrl>(*loop);
      return ctrl;
    };
    // Only the name generic resolves. Any other yields nullptr, which the constructor rejects.
    options.make_adv_data = [this](std::shared_ptr<asio::io_context> const&, std::string const& name,
                                   nlohmann::json const&) -> std::shared_ptr<adv::AdvData> {
      return name == "generic" ? data : nullptr;
    };
    options.loopback_command = loopback;
    // A short delay keeps the retry tests fast.
    options.retry_delay = 50ms;
    options.link.key_agreement_deadline = key_deadline;
    options.link.notify_deadline = notify_deadline;
    adv::AdvParams params{bt_ctrl::address(bt_ctrl::addr_type::public_, qorv::tavric::utils::mac_address()),
                          bt_ctrl::phy::m1, {37, 38, 39}, 0, 160};
    server = std::make_unique<BleServer>(io, qorv::IpAddress(host), 7000, kServiceUuid, params, module,
                                         nlohmann::json::object(), conns, 2, std::vector<std::regex>{},
                                         std::vector<std::regex>{}, "/bin/true", options);
  }
  // Runs every handler that is ready, including those they post.
  void Pump() {
    // restart clears the stopped state a previous round left. A round that ran nothing ends the
    // loop, and the cap of 100 rounds stops a handler that keeps reposting.
    for (int i = 0; i < 100; ++i) {
      io->restart();
      if (io->poll() == 0) break;
    }
  }
  // Runs the loop, timers included, until `done` holds (5 s at most).
  bool RunUntil(std::function<bool()> const& done) {
    auto const deadline = std::chrono::steady_clock::now() + 5s;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      io->restart();
      // Unlike Pump, this waits up to 10 ms per step so that timers can fire.
      io->run_one_for(10ms);
    }
    return done();
  }
  void Enable() {
    // Enabling starts the preparation. The fake database answers each request, and Pump carries it
    // through to the enable and the generation start.
    ctrl->SetState(bt_ctrl::state::enabled);
    Pump();
  }
  // Enabled, the service ready and the advertiser started with the first
  // connection object listening.
  void Advertise(std::uint32_t conns) {
    Make(conns);
    Enable();
    // Completes the advertiser start that the generation handler asked for.
    ctrl->adv->AnswerStart();
    Pump();
  }
  // Everything logged so far.
  std::string const& Logged() {
    // GetCapturedStderr ends the capture, so it is restarted at once; log keeps everything seen so
    // far.
    log += ::testing::internal::GetCapturedStderr();
    ::testing::internal::CaptureStderr();
    return log;
  }
  void Forget() {
    Logged();
    log.clear();
  }
  bool Has(std::string const& line) { return Logged().find(line) != std::string::npos; }
  std::size_t Count(std::string const& line) {
    std::size_t n = 0;
    // The first search refreshes log through Logged. The rest search log from one past the last
    // hit, so overlapping hits count too.
    for (auto pos = Logged().find(line); pos != std::string::npos; pos = log.find(line, pos + 1)) ++n;
    return n;
  }
  // Handles of the single primary service in the server's local tree.
  qorv::SetupServiceHandles Handles() {
    auto services = server->GetGattTree().get_primary_services();
    EXPECT_EQ(services.size(), 1u);
    return qorv::FindSetupService(**services.begin());
  }

  // Defaults that single tests change before calling Make.
  std::string loopback = "true";
  std::chrono::milliseconds key_deadline = 10s;
  std::chrono::milliseconds notify_deadline = 10s;
  std::shared_ptr<asio::io_context> io;
  std::shared_ptr<FakeAdvData> data;
  std::shared_ptr<FakeCtrl> ctrl;
  std::unique_ptr<BleServer> server;
  std::string log;
};

TEST_F(Server, prepares_the_service_then_sessions_then_enables_it_and_advertises_with_a_free_object) {
  Make(1);
  // Construction resets the controller once, and nothing is added before the controller is
  // enabled.
  EXPECT_EQ(ctrl->resets, 1);
  EXPECT_TRUE(ctrl->db.calls.empty());
  Enable();

  std::vector<std::string> kinds;
  for (auto const& c : ctrl->db.calls) kinds.push_back(c.kind + " " + c.uuid);
  // Order: the service, both characteristics sent together, one descriptor for each, and last the
  // enable.
  EXPECT_EQ(kinds, (std::vector<std::string>{"add_service 01234567-89ab-cdef-0123-456789abcdef",
                                             "add_characteristic d587c47f-ac6e-4388-a31c-e6cd380ba043",
                                             "add_characteristic 9280f26c-a56f-43ea-b769-d5d732e1ac67",
                                             "add_descriptor 2902", "add_descriptor 2902", "enable_service "}));
  EXPECT_FALSE(ctrl->db.calls.front().flag);  // added disabled
  EXPECT_TRUE(ctrl->db.calls.back().flag);
  // 1 is the handle the fake database gave the service.
  EXPECT_EQ(ctrl->db.calls.back().parent, 1u);
  using P = qorv::tavric::gatt::characteristic::property;
  EXPECT_EQ(ctrl->db.properties["d587c47f-ac6e-4388-a31c-e6cd380ba043"], (std::set<P>{P::read, P::notify, P::indicate}));
  EXPECT_EQ(ctrl->db.properties["9280f26c-a56f-43ea-b769-d5d732e1ac67"], (std::set<P>{P::write}));

  auto const h = Handles();  // the local copy holds what the frame layer needs
  EXPECT_TRUE(h.read_characteristic.indicate);
  // One session per own connection object.
  EXPECT_EQ(server->GetSessionCount(), 1u);

  auto& a = *ctrl->adv;
  ASSERT_EQ(a.starts.size(), 1u);
  // The advertiser listens through the first object, which is closed and so free.
  EXPECT_EQ(a.starts.front().conn, ctrl->conns[0].get());
  EXPECT_EQ(a.starts.front().data, data->data);
  a.AnswerStart();
  Pump();
  // The re-check after the start finds an object listening, so there is no second start.
  EXPECT_EQ(a.start_calls, 1);  // the object listens: nothing more to do
  // Data updates go to the running advertiser. The second one fails and is logged as a warning.
  data->Update({{0x09, {'x'}}});
  ASSERT_EQ(a.data_sets.size(), 1u);
  a.set_data_result = error::advertiser::internal_failure;
  data->Update({{0x09, {'y'}}});

  // The library's texts are logged verbatim at the matching level.
  ctrl->log_handler(bt_ctrl::log_level::warning, "100% %s %n");

  std::string const id = qorv::ConnectionIdentity(ctrl->conns[0].get());
  for (std::string const& line : std::vector<std::string>{"BT server: Start", "BT server: Ctrl change state to enabled", "BT server: Prepare GATTS",
                           "BT server: Start advertiser [connection:" + id + "]", "BT server: Advertiser started",
                           "BT server: Failed to update advertiser data [advertiser:6]: ", " WARN | 100% %s %n"}) {
    EXPECT_TRUE(Has(line)) << line << "\n" << log;
  }
}

TEST_F(Server, a_failed_preparation_step_logs_resets_and_the_next_enable_prepares_again) {
  struct Row {
    std::string kind;
    std::string line;
  } const rows[] = {
      {"add_service", "BT server: Failed to add GATTS service [0123456789ABCDEF0123456789ABCDEF] [gatt:15]: "},
      {"add_characteristic", "BT server: Failed to add GATTS characteristic [D587C47FAC6E4388A31CE6CD380BA043] [gatt:15]: "},
      {"add_descriptor", "BT server: Failed to add GATTS descriptor [2902] [gatt:15]: "},
      {"queue", "BT server: Failed to get connection queue [gatt:15]: "},
      {"enable_service", "BT server: Failed to enable GATTS service [0123456789ABCDEF0123456789ABCDEF] [gatt:15]: "},
  };
  for (auto const& row : rows) {
    SCOPED_TRACE(row.kind);
    Make(1);
    if (row.kind == "queue") {
      ctrl->queue_result = error::gatt::internal_failure;
    } else {
      ctrl->db.failures[row.kind] = error::gatt::internal_failure;
    }
    Enable();
    EXPECT_EQ(Count(row.line), 1u) << log;
    // One reset at construction and one from the failure.
    EXPECT_EQ(ctrl->resets, 2);
    // The service was never enabled, so no generation started.
    EXPECT_EQ(data->starts, 0);
    auto const calls = ctrl->db.calls.size();
    if (row.kind == "add_characteristic") {
      // The service request and both characteristic requests. The failed one aborts the
      // preparation, so its sibling's success asks for no descriptor.
      EXPECT_EQ(calls, 3u);  // the other one is answered but not followed
    }

    ctrl->queue_result = {};
    // Leaving the enabled state and coming back runs the whole preparation again, this time to the
    // end.
    ctrl->SetState(bt_ctrl::state::rebooting);
    Enable();
    EXPECT_EQ(ctrl->db.calls.back().kind, "enable_service");
    EXPECT_EQ(server->GetSessionCount(), 1u);
    EXPECT_EQ(ctrl->adv->starts.size(), 1u);
    log.clear();
  }
}

TEST_F(Server, answers_of_an_abandoned_preparation_change_nothing) {
  Make(1);
  auto& db = ctrl->db;
  // Requests are held until the test answers them.
  db.auto_answer = false;
  Enable();
  ASSERT_EQ(db.held.size(), 1u);
  ctrl->SetState(bt_ctrl::state::disabled);
  // The second preparation leaves the first service request pending.
  Enable();  // a newer preparation
  ASSERT_EQ(db.held.size(), 2u);
  // Answering the stale service request makes the server delete that service again.
  db.Answer();  // the first service arrives late: removed again
  EXPECT_EQ(db.calls.back().kind, "del_service");
  EXPECT_EQ(db.calls.back().parent, 1u);
  // pop_back drops the last held request without answering it.
  db.held.pop_back();

  db.Answer();  // the current one
  // Both characteristic requests of the current preparation are now pending.
  ASSERT_EQ(db.held.size(), 2u);  // two characteristics
  db.Answer(error::gatt::internal_failure);
  // The failure aborted the waiter, so this success adds no descriptor.
  db.Answer();  // the other succeeds after the failure: no descriptor asked
  Pump();
  EXPECT_EQ(db.calls.back().kind, "add_characteristic");
  EXPECT_EQ(ctrl->resets, 2);
  // The final step never ran, so there are no sessions.
  EXPECT_EQ(server->GetSessionCount(), 0u);

  // A state change in the middle of a preparation: its final step never runs.
  db.auto_answer = true;
  ctrl->SetState(bt_ctrl::state::rebooting);
  ctrl->SetState(bt_ctrl::state::enabled);
  io->restart();
  // Four handlers take the new preparation up to the descriptor requests; the state change then
  // cancels it.
  for (int i = 0; i < 4; ++i) io->run_one();  // up to the descriptor requests
  ctrl->SetState(bt_ctrl::state::disabled);
  Pump();
  EXPECT_EQ(server->GetSessionCount(), 0u);
  EXPECT_EQ(db.calls.back().kind, "add_descriptor");
  // Nothing was enabled, so nothing advertises.
  EXPECT_EQ(data->starts, 0);
}

TEST_F(Server, fallback_answers_for_requests_no_link_takes) {
  Make(1);
  Enable();
  auto const h = Handles();
  auto& gatts = ctrl->conns[0]->Gatts();
  // 1 is the service's handle in the fake database, and 999 is in no tree.
  unsigned const service = 1, unknown = 999;
  struct Row {
    std::function<bool()> request;
    char const* kind;  // nullptr: no answer
    gatt_proto status;
  } const rows[] = {
      {[&] { return gatts.ReadChar(unknown, 0); }, "char-read", gatt_proto::invalid_handle},
      {[&] { return gatts.ReadDesc(unknown, 0); }, "desc-read", gatt_proto::invalid_handle},
      {[&] { return gatts.WriteChar(unknown, {1}, true); }, "char-write", gatt_proto::invalid_handle},
      {[&] { return gatts.WriteDesc(unknown, {1}); }, "desc-write", gatt_proto::invalid_handle},
      {[&] { return gatts.ReadChar(service, 0); }, "char-read", gatt_proto::read_not_permitted},
      {[&] { return gatts.ReadChar(h.write, 0); }, "char-read", gatt_proto::read_not_permitted},
      {[&] { return gatts.ReadDesc(service, 0); }, "desc-read", gatt_proto::read_not_permitted},
      {[&] { return gatts.WriteChar(service, {1}, true); }, "char-write", gatt_proto::write_not_permitted},
      {[&] { return gatts.WriteChar(h.read, {1}, true); }, "char-write", gatt_proto::write_not_permitted},
      {[&] { return gatts.WriteChar(service, {1}, false); }, nullptr, gatt_proto::success},
      {[&] { return gatts.WriteDesc(service, {1}); }, "desc-write", gatt_proto::write_not_permitted},
  };
  int i = 0;
  for (auto const& row : rows) {
    SCOPED_TRACE(i++);
    gatts.answers.clear();
    EXPECT_TRUE(row.request());
    // A write without response must get no answer at all.
    if (!row.kind) {
      EXPECT_TRUE(gatts.answers.empty());
      continue;
    }
    ASSERT_EQ(gatts.answers.size(), 1u);
    EXPECT_EQ(gatts.answers[0].kind, row.kind);
    EXPECT_EQ(gatts.answers[0].status, row.status);
    EXPECT_TRUE(gatts.answers[0].value.empty());
  }
  Pump();
  // Only the reset from construction: every answer succeeded.
  EXPECT_EQ(ctrl->resets, 1);

  // A fallback answer that fails resets the controller, but not once stopped.
  gatts.answer_result = error::gatt::internal_failure;
  gatts.ReadChar(unknown, 0);
  Pump();
  EXPECT_EQ(Count("BT server: Failed [gatt:15]: "), 1u);
  EXPECT_EQ(ctrl->resets, 2);
  // After Stop, a failing answer is neither logged nor resets the controller.
  server->Stop();
  gatts.ReadChar(unknown, 0);
  Pump();
  EXPECT_EQ(Count("BT server: Failed [gatt:15]: "), 1u);
  EXPECT_EQ(ctrl->resets, 2);
}

// The phone's end over the fake controller: frames through the connection
// object's GATT server, the key agreement and the setup API.
class Phone {
public:
  // The connection opens with the given MTU, and the session sees it after Pump. The phone then
  // subscribes on the read characteristic's descriptor; Drain expects each notification to be an
  // indication.
  Phone(Server& t, FakeConnection& conn, unsigned mtu) : t_(t), conn_(conn), mtu_(mtu) {
    conn_.Open(static_cast<std::uint16_t>(mtu));
    t_.Pump();
    h_ = t_.Handles();
    Gatts().answers.clear();
    EXPECT_TRUE(Gatts().WriteDesc(h_.read_cccd, {0x02, 0x00}));
    EXPECT_EQ(Gatts().answers.back().status, gatt_proto::success);
  }
  qorv::testing::FakeConnGatts& Gatts() { return conn_.Gatts(); }
  void Send(std::uint8_t id, Bytes const& payload) {
    // Each chunk fits an ATT write at this MTU, which is 3 bytes less: 20 bytes at MTU 23.
    for (auto const& chunk : frames.Frame(id, payload, mtu_ - 3)) Gatts().WriteChar(h_.write, chunk, true);
    t_.Pump();
  }
  // Confirms every notification into the phone's frame layer.
  void Drain() {
    t_.Pump();
    while (!Gatts().notifications.empty()) {
      auto const n = Gatts().Confirm();
      EXPECT_TRUE(n.indicate);
      // No chunk may exceed the MTU's payload, nor 512 bytes.
      EXPECT_LE(n.value.size(), std::min(mtu_ - 3, 512u));
      EXPECT_TRUE(frames.proto.Input(n.value));
      t_.Pump();
    }
  }
  // Message id 0 carries the key agreement. The phone's public key goes out, two frames come back,
  // and the shared key is derived from the first frame after its first 9 bytes. From SetKey on,
  // the phone's frame layer uses that key.
  void Agree() {
    qorv::DhSession dh({}, false);
    Send(0, qorv::testing::DhpkMessage(false, dh.GenerateKeyPair()));
    Drain();
    ASSERT_EQ(frames.received.size(), 2u);
    Bytes const& dhpk = frames.received[0].second;
    ASSERT_EQ(dhpk.size(), 41u);
    Bytes const key = dh.ComputeSharedKey(Bytes(dhpk.begin() + 9, dhpk.end()), {});
    Send(0, qorv::testing::AuthMessage("DH"));
    frames.proto.SetKey(key);
    frames.received.clear();
  }
  // One request of the setup API: (code, text, body).
  std::tuple<int, std::string, std::string> Ask(std::string const& action) {
    // A code of -1 marks that no answer has arrived yet.
    std::tuple<int, std::string, std::string> out{-1, "", ""};
    auto link = engine.send(qorv::wrox4::req_msg(action, nlohmann::json::object()),
                            [&](std::shared_ptr<qorv::wrox4::resp_ctx> const& ctx) {
                              if (!ctx->msg) return;
                              auto const& body = ctx->msg->payload.get_data();
                              out = {ctx->msg->error.get_code(), ctx->msg->error.get_text(),
                                     std::string(body.begin(), body.end())};
                            });
    // Up to 20 rounds. Frames with id 3 carry setup API messages and go to the engine; all others
    // are dropped.
    for (int i = 0; i < 20 && std::get<0>(out) == -1; ++i) {
      t_.Pump();
      Drain();
      auto received = std::move(frames.received);
      frames.received.clear();
      for (auto const& [id, m] : received) {
        if (id == 3) engine.receive(m, true, 1 << 20, 1 << 20);
      }
    }
    return out;
  }

  qorv::testing::Phone frames;

private:
  Server& t_;
  FakeConnection& conn_;
  unsigned mtu_;
  qorv::SetupServiceHandles h_;
  // Declared before engine, so it is built before engine uses it; t_ comes earlier still for the
  // same reason.
  std::shared_ptr<qorv::wrox4_utils::event_loop> loop_ =
      std::make_shared<qorv::wrox4_utils::asio::event_loop>(*t_.io);

public:
  qorv::wrox4::wrox4 engine{loop_, [this](Bytes const& m) { Send(3, m); }};
};

TEST_F(Server, phones_one_after_the_other_agree_a_key_and_get_info_on_one_connection_object) {
  Advertise(1);
  auto& conn = *ctrl->conns[0];
  // One object serves three phones in turn, at three MTUs.
  for (unsigned mtu : {23u, 185u, 517u}) {
    SCOPED_TRACE(mtu);
    Phone phone(*this, conn, mtu);
    // The fake does not stop the advertiser on its own.
    ctrl->adv->SetState(AState::stopped);  // as the controller does when a phone connects
    Pump();
    // The opened object blocks a new start, and each phone leaves one skip line.
    EXPECT_EQ(data->starts, 1);  // no second phone finds us
    phone.Agree();
    auto const [code, text, body] = phone.Ask("infoGet");
    EXPECT_EQ(code, 0) << text;
    EXPECT_EQ(body, R"({"type":"BLE-Shell","version":"0.0.2"})");
    EXPECT_EQ(std::get<1>(phone.Ask("connsGet")), "Unknown action");

    // The object closes, and the stopped branch starts a new generation with it as the free
    // object.
    conn.Drop();
    Pump();
    EXPECT_EQ(data->starts, 2);  // advertising again with the free object
    ASSERT_EQ(ctrl->adv->starts.size(), 1u);
    EXPECT_EQ(ctrl->adv->starts.front().conn, &conn);
    ctrl->adv->AnswerStart();
    Pump();
    // Reset so that the next round's counts start from the same point.
    data->starts = 1;
  }
  EXPECT_FALSE(Has("Terminating process"));
  std::string const id = qorv::ConnectionIdentity(&conn);
  EXPECT_EQ(Count("BT server: Connection [" + id + "] opened"), 3u);
  EXPECT_EQ(Count("BT server: Connection [" + id + "] closed"), 3u);
  EXPECT_EQ(Count("BT server: Skip starting advertiser: active/connecting link present"), 3u);
  EXPECT_TRUE(Has("Switch state to [Handshake]"));
}

TEST_F(Server, a_silent_phone_or_one_that_stops_reading_is_cut_and_the_appliance_advertises_again) {
  struct Row {
    char const* name;
    bool starts_agreement;
    std::chrono::milliseconds key_deadline, notify_deadline;
    char const* line;
  } const rows[] = {
      {"no key agreement", false, 100ms, 10s, "]: Key agreement not completed within 100 ms"},
      {"indications never confirmed", true, 10s, 100ms, "]: Notification not confirmed within 100 ms"},
  };
  for (auto const& row : rows) {
    SCOPED_TRACE(row.name);
    // Short deadlines; RunUntil lets their timers fire.
    key_deadline = row.key_deadline;
    notify_deadline = row.notify_deadline;
    Advertise(1);
    auto& conn = *ctrl->conns[0];
    Phone phone(*this, conn, 185);
    ctrl->adv->SetState(AState::stopped);
    if (row.starts_agreement) {
      qorv::DhSession dh({}, false);
      phone.Send(0, qorv::testing::DhpkMessage(false, dh.GenerateKeyPair()));
      EXPECT_EQ(conn.Gatts().notifications.size(), 1u);
    }
    Pump();
    EXPECT_EQ(data->starts, 1);
    // The server closes the connection itself and advertises again once the object is free.
    ASSERT_TRUE(RunUntil([&] { return conn.get_state() == CState::closed && data->starts == 2; }));
    EXPECT_TRUE(Has(row.line)) << log;
    EXPECT_FALSE(Has("Terminating process"));
    Forget();
  }
}

TEST_F(Server, a_state_change_drops_every_session_and_closes_their_links) {
  Advertise(1);
  auto& conn = *ctrl->conns[0];
  Phone phone(*this, conn, 185);
  phone.Agree();
  ctrl->SetState(bt_ctrl::state::rebooting);
  // Sessions go at once, within the state change.
  EXPECT_EQ(server->GetSessionCount(), 0u);
  EXPECT_GE(conn.close_calls, 1);
  Pump();
  EXPECT_EQ(conn.get_state(), CState::closed);
  // The controller is not enabled, so there is no new generation.
  EXPECT_EQ(data->starts, 1);  // not enabled: no advertising
  EXPECT_TRUE(Has("BT server: Ctrl change state to rebooting"));
  // 8 handlers: the four catch-all and four predicated fallbacks from SetBaseGattsHandlers.
  EXPECT_EQ(conn.Gatts().HandlerCount(), 8u);  // only the fallback answers remain
}

// Each row sets both objects and the advertiser, then compares generation starts and advertiser
// stops with ManageAdv's rules. An opened or closing object blocks a start, a free object without
// a listener causes a stop, and a pending object counts as listening.
TEST_F(Server, advertiser_policy_by_the_states_of_objects_and_advertiser) {
  struct Row {
    char const* name;
    CState first, second;
    AState adv;
    int generations;  // more generation starts
    int stops;        // more advertiser stops
    char const* line;
  } const rows[] = {
      {"stopped, one object connected", CState::opened, CState::closed, AState::stopped, 0, 0,
       "Skip starting advertiser: active/connecting link present"},
      {"stopped, one closing", CState::closing, CState::closed, AState::stopped, 0, 0, "Skip starting advertiser"},
      {"stopped, both free", CState::closed, CState::closed, AState::stopped, 1, 0, "Start advertiser [connection:"},
      {"running without a listener", CState::opened, CState::closed, AState::started, 0, 1, "Restart advertiser"},
      {"running with a listener", CState::pending, CState::closed, AState::started, 0, 0, nullptr},
      {"stopping", CState::closed, CState::closed, AState::stopping, 0, 0, nullptr},
  };
  for (auto const& row : rows) {
    SCOPED_TRACE(row.name);
    Advertise(2);
    Forget();
    int const generations = data->starts, stops = ctrl->adv->stop_calls;
    ctrl->conns[0]->SetState(row.first);
    ctrl->conns[1]->SetState(CState::opening);
    ctrl->conns[1]->SetState(row.second);
    ctrl->adv->SetState(row.adv);
    Pump();
    EXPECT_EQ(data->starts - generations, row.generations);
    EXPECT_EQ(ctrl->adv->stop_calls - stops, row.stops);
    if (row.line) {
      EXPECT_TRUE(Has(row.line)) << log;
    } else {
      EXPECT_FALSE(Has("Restart advertiser") || Has("Skip starting") || Has("Start advertiser")) << log;
    }
  }

  // Without connection objects: no service, the advertiser starts without one.
  Make(0);
  Forget();
  Enable();
  EXPECT_TRUE(ctrl->db.calls.empty());
  ASSERT_EQ(ctrl->adv->starts.size(), 1u);
  EXPECT_EQ(ctrl->adv->starts.front().conn, nullptr);
  EXPECT_TRUE(Has("BT server: Start advertiser [connection:0]")) << log;

  // Not enabled, or stopped: nothing.
  Make(2);
  Enable();
  ctrl->adv->AnswerStart();
  // Disabled, and later with the server stopped: no new generation either way.
  ctrl->SetState(bt_ctrl::state::disabled);
  ctrl->adv->SetState(AState::stopped);
  Pump();
  EXPECT_EQ(data->starts, 1);
  ctrl->SetState(bt_ctrl::state::enabled);
  server->Stop();
  Pump();
  EXPECT_EQ(data->starts, 1);
}

TEST_F(Server, failures_of_generation_and_advertiser_start_are_retried_after_the_delay) {
  Make(1);
  // The first generation fails; the retry after 50 ms succeeds once result is cleared.
  data->result = std::make_error_code(std::errc::network_down);
  Enable();
  EXPECT_EQ(Count("BT server: Failed to start advertiser data generation [generic:"), 1u) << log;
  data->result = {};
  ASSERT_TRUE(RunUntil([&] { return data->starts == 2; }));
  Pump();

  // Refused for its state: no line, no retry.
  ctrl->adv->AnswerStart(error::bt_ctrl::inappropriate_state);
  // 150 ms is three retry delays, long enough for a retry to show.
  auto const quiet_until = std::chrono::steady_clock::now() + 150ms;
  RunUntil([&] { return std::chrono::steady_clock::now() > quiet_until; });
  EXPECT_EQ(ctrl->resets, 1);
  EXPECT_FALSE(Has("Failed to start advertiser ["));

  // Any other failure: the generation stops and the controller is reset later.
  ctrl->SetState(bt_ctrl::state::disabled);
  Enable();
  ASSERT_EQ(ctrl->adv->starts.size(), 1u);
  int const stops = data->stops;
  // Any other start failure stops the generation and resets the controller after the delay.
  ctrl->adv->AnswerStart(error::advertiser::bad_interval);
  EXPECT_TRUE(Has("BT server: Failed to start advertiser [advertiser:5]: "));
  EXPECT_EQ(data->stops, stops + 1);
  ASSERT_TRUE(RunUntil([&] { return ctrl->resets == 2; }));

  // A state change during the wait cancels the retry.
  ctrl->SetState(bt_ctrl::state::disabled);
  Enable();
  ctrl->adv->AnswerStart(error::advertiser::bad_interval);
  // The state change during the wait cancels the pending reset, so the count stays at 2.
  ctrl->SetState(bt_ctrl::state::rebooting);
  auto const later = std::chrono::steady_clock::now() + 150ms;
  RunUntil([&] { return std::chrono::steady_clock::now() > later; });
  EXPECT_EQ(ctrl->resets, 2);
}

TEST_F(Server, a_failed_notification_closes_that_link_only_and_the_daemon_serves_the_next_phone) {
  // Only a real failure on an open link is logged as an error. Aborts, and failures while the link
  // closes, are warnings.
  struct Row {
    char const* name;
    bool closing_first;
    std::error_code result;
    char const* level;  // of the failure's log line
  } const rows[] = {
      {"aborted as the link closes", true, error::bt_ctrl::operation_aborted, " WARN"},
      {"failed on a closing link", true, error::gatt::internal_failure, " WARN"},
      {"aborted on an open link", false, error::bt_ctrl::operation_aborted, " WARN"},
      {"failed on an open link", false, error::gatt::internal_failure, "ERROR"},
  };
  for (auto const& row : rows) {
    SCOPED_TRACE(row.name);
    Advertise(1);
    auto& conn = *ctrl->conns[0];
    Phone phone(*this, conn, 23);
    qorv::DhSession dh({}, false);
    phone.Send(0, qorv::testing::DhpkMessage(false, dh.GenerateKeyPair()));  // the daemon answers in chunks
    ASSERT_FALSE(conn.Gatts().notifications.empty());
    if (row.closing_first) conn.SetState(CState::closing);
    std::size_t const failed = Count(std::string(row.level) + " | BLE Proto: Failed");
    // Confirming with an error makes the pending notification fail.
    conn.Gatts().Confirm(row.result);
    Pump();
    EXPECT_EQ(Count(std::string(row.level) + " | BLE Proto: Failed"), failed + 1) << log;
    EXPECT_FALSE(Has("Terminating process"));
    if (row.closing_first) conn.SetState(CState::closed);
    Pump();
    // The next phone is served.
    Phone next(*this, conn, 185);
    next.Agree();
    EXPECT_EQ(std::get<0>(next.Ask("infoGet")), 0);
    log.clear();
  }
}

TEST_F(Server, external_connection_objects_get_sessions_of_their_own) {
  Make(1);
  auto queued = std::make_shared<FakeConnection>(*io);
  // One foreign object sits in the queue.
  ctrl->queue[queued] = 0;
  ctrl->queue[ctrl->conns[0]] = 1;  // an own object in the queue is served once
  Enable();
  EXPECT_EQ(server->GetSessionCount(), 1u);
  EXPECT_EQ(server->GetExternalSessionCount(), 1u);
  // 8 fallback handlers plus 6 more from the session, on the foreign object as on the own one.
  EXPECT_EQ(queued->Gatts().HandlerCount(), 8u + 6u);
  EXPECT_EQ(ctrl->conns[0]->Gatts().HandlerCount(), 8u + 6u);

  auto announced = std::make_shared<FakeConnection>(*io);
  // An object announced after enabling also gets a session.
  ctrl->new_connection(announced);
  EXPECT_EQ(server->GetExternalSessionCount(), 2u);

  // A phone through another client's advertiser gets its own session.
  Phone phone(*this, *announced, 185);
  phone.Agree();
  EXPECT_EQ(std::get<0>(phone.Ask("infoGet")), 0);

  // Its session asks to close: it goes on a later turn; the object itself is
  // not closed by the server.
  phone.Gatts().WriteChar(Handles().write, {0x00, 0x01}, true);
  EXPECT_EQ(server->GetExternalSessionCount(), 2u);
  Pump();
  EXPECT_EQ(server->GetExternalSessionCount(), 1u);
  EXPECT_EQ(announced->close_calls, 0);
  // The two bytes are too short for a frame; the session reports this and asks to close.
  EXPECT_TRUE(Has("]: Failed [3]: Input frame too short [1]"));
}

TEST_F(Server, start_stop_and_the_errors_that_end_the_run) {
  struct Row {
    std::string host;
    std::string command;
    char const* line;  // nullptr: no loopback line at all
  } const rows[] = {
      {"127.0.0.1", "exit 3", "BT server: Failed to bring up loopback interface (rc=3), connection may fail"},
      {"127.0.0.1", "true", "BT server: Loopback interface checked/started"},
      {"127.0.0.2", "exit 3", nullptr},
      {"::1", "exit 3", nullptr},
  };
  for (auto const& row : rows) {
    SCOPED_TRACE(row.host + " " + row.command);
    loopback = row.command;
    Make(1, row.host);
    if (row.line) {
      EXPECT_EQ(Count(row.line), 1u) << log;
    } else {
      EXPECT_FALSE(Has("oopback")) << log;
    }
    log.clear();
  }

  // Stopped before the controller was ever enabled: the pending reset's
  // failure no longer matters.
  server.reset();
  Forget();
  Make(1);
  server->Stop();
  // A second Stop adds nothing, so there is one Stop line.
  server->Stop();
  EXPECT_EQ(Count("BT server: Stop"), 1u);
  EXPECT_EQ(ctrl->disables, 2);
  // The aborted reset answered after the stop must not throw from the loop.
  ctrl->AnswerReset(error::bt_ctrl::operation_aborted);
  EXPECT_NO_THROW(Pump());
  EXPECT_FALSE(Has("Exception"));

  // The first reset failing ends the run through the loop.
  Make(1);
  // A failing first reset becomes an exception that the next loop run throws.
  ctrl->AnswerReset(error::bt_ctrl::interface_not_found);
  EXPECT_TRUE(Has("BT server: Exception: Failed response handler on reset: BT server: Failed to connect to BT "
                  "ctrl [bt_ctrl: 3]: "))
      << log;
  EXPECT_THROW(Pump(), std::runtime_error);

  // Destroyed while started: stopped first.
  int const disables = ctrl->disables;
  log.clear();
  // Destroying a running server stops it and disables the controller once more.
  server.reset();
  EXPECT_TRUE(Has("BT server: Stop"));
  EXPECT_EQ(ctrl->disables, disables + 1);

  try {
    // An unknown module name makes the constructor throw.
    Make(1, "127.0.0.2", "x");
    ADD_FAILURE() << "no exception";
  } catch (std::runtime_error const& e) {
    EXPECT_STREQ(e.what(), "BT server: Can't find ADV data module [x]");
  }
}

}  // namespace
