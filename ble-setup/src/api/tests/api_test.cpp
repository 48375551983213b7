/*
 * Drives ApiWrox4If through a Loopback connection against a wrox4 engine that plays the phone. The
 * engine's outgoing frames go straight into the loopback through DeliverData. Whatever the session
 * sends back collects in the loopback's to_phone queue until Pump feeds it to the engine. Ask
 * sends one request and pumps until the reply callback has filled in the code, text and body. The
 * tests check how state follows the connection, the replies to known and unknown actions,
 * malformed input, escaping of logged text and the error category's texts.
 */
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "api/api_handshake.h"
#include "api/api_wrox4_if.h"
#include "kelvo/kelvo.h"
#include "loopback.h"
#include "wrox4/asio.h"

namespace {

using qorv::ApiWrox4If;
using qorv::Connection;
using Bytes = std::vector<std::uint8_t>;

using Loopback = qorv::testing::Loopback;

class ApiSession : public ::testing::Test {
protected:
  void SetUp() override {
    // The engine's output callback needs conn, so the engine is built here, after the member
    // initialisers have made io, loop and conn.
    phone = std::make_unique<qorv::wrox4::wrox4>(loop, [this](Bytes const& m) { conn->DeliverData(m); });
  }
  void Pump() {
    // Stops once nothing is queued and a poll ran no handler, or after 100 rounds, so traffic that
    // keeps answering itself cannot spin forever.
    for (int i = 0; i < 100 && (!conn->to_phone.empty() || io->poll() > 0); ++i) {
      auto pending = std::move(conn->to_phone);
      // Receiving may make the session send again, which appends to to_phone for the next round. A
      // moved-from vector is only valid, not surely empty, hence the clear.
      conn->to_phone.clear();
      for (auto const& m : pending) phone->receive(m, true, 1 << 20, 1 << 20);
    }
  }
  // One request; returns (code, text, body).
  std::tuple<int, std::string, std::string> Ask(std::string const& action, qorv::wrox4_utils::payload body) {
    // Stays at code -1 when no reply came during Pump or the reply carried no message.
    std::tuple<int, std::string, std::string> out{-1, "", ""};
    auto link = phone->send(qorv::wrox4::req_msg(action, std::move(body)),
                            [&](std::shared_ptr<qorv::wrox4::resp_ctx> const& ctx) {
                              if (!ctx->msg) return;
                              auto const& data = ctx->msg->payload.get_data();
                              out = {ctx->msg->error.get_code(), ctx->msg->error.get_text(),
                                     std::string(data.begin(), data.end())};
                            });
    Pump();
    return out;
  }

  // Declaration order matters: loop is built on *io, and destruction runs the other way, so phone
  // goes first.
  std::shared_ptr<asio::io_context> io = std::make_shared<asio::io_context>();
  std::shared_ptr<qorv::wrox4_utils::event_loop> loop = std::make_shared<qorv::wrox4_utils::asio::event_loop>(*io);
  std::shared_ptr<Loopback> conn = std::make_shared<Loopback>();
  std::unique_ptr<qorv::wrox4::wrox4> phone;
};

TEST_F(ApiSession, serves_info_get_in_every_state_and_follows_the_connection) {
  ::testing::internal::CaptureStderr();
  // Made while the link is still unconnected, so it starts in Shutdown.
  auto session = std::make_unique<ApiWrox4If>(io, conn, ApiWrox4If::Limits{});
  EXPECT_TRUE(session->IsState<ApiWrox4If::ShutdownState>());
  EXPECT_EQ(conn->closes, 0);  // a fresh link is kept open
  conn->Set(Connection::State::Connected);
  EXPECT_TRUE(session->IsState<ApiWrox4If::HandshakeState>());

  struct {
    char const* action;
    qorv::wrox4_utils::payload body;
    int code;
    char const* text;
    char const* reply;
  } const rows[] = {
      {"infoGet", nlohmann::json::object(), 0, "", R"({"type":"BLE-Shell","version":"0.0.2"})"},
      {"infoGet", qorv::wrox4_utils::payload(Bytes{'h', 'i'}, qorv::wrox4_utils::payload::format::text), 2,
       "Unexpected KelVo body type: Must be JSON", "{}"},
      {"connsGet", nlohmann::json::object(), 1, "Unknown action", ""},
  };
  for (auto const& row : rows) {
    auto const [code, text, reply] = Ask(row.action, row.body);
    EXPECT_EQ(code, row.code) << row.action;
    EXPECT_EQ(text, row.text);
    // An empty reply column leaves the body unchecked, as for the unknown action.
    if (*row.reply) EXPECT_EQ(reply, row.reply);
  }

  // Leaving Connected drops back to Shutdown without a close; only Disconnected closes, once.
  conn->Set(Connection::State::Connecting);  // a new link opening
  EXPECT_TRUE(session->IsState<ApiWrox4If::ShutdownState>());
  EXPECT_EQ(conn->closes, 0);
  conn->Set(Connection::State::Disconnected);
  EXPECT_EQ(conn->closes, 1);
  std::string const log = ::testing::internal::GetCapturedStderr();
  for (char const* line : {"ApiWrox4If [phone-1]: Set initial state [Shutdown]",
                           "ApiWrox4If [phone-1]: Switch state to [Handshake]",
                           "ApiWrox4If [phone-1]: Switch state to [Shutdown]",
                           "ApiWrox4If [phone-1]: Reload state [Shutdown]"}) {
    // Each line is searched on its own, so their order is not checked.
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
}

TEST_F(ApiSession, a_body_that_is_no_container_closes_the_connection) {
  conn->Set(Connection::State::Connected);
  // Here the link is connected before the session exists, so it starts straight in Handshake.
  ApiWrox4If session(io, conn, ApiWrox4If::Limits{});
  EXPECT_TRUE(session.IsState<ApiWrox4If::HandshakeState>());
  ::testing::internal::CaptureStderr();
  // Four raw bytes that form no message container end the session and close the link.
  conn->DeliverData({'n', 'o', 'p', 'e'});
  std::string const log = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(session.IsState<ApiWrox4If::ShutdownState>());
  EXPECT_EQ(conn->closes, 1);
  EXPECT_NE(log.find(" WARN | ApiWrox4If [phone-1]: 0 "), std::string::npos) << log;
}

TEST_F(ApiSession, engine_errors_quoting_the_phone_are_logged_on_one_escaped_line) {
  conn->Set(Connection::State::Connected);
  ApiWrox4If session(io, conn, ApiWrox4If::Limits{});
  // The type holds a newline, an escape sequence and a bell byte. The log must show them as \x
  // escapes on one line, with no raw newline or ESC byte.
  nlohmann::json const header{{"type", "bogus\n2026-12-15 07:00:00.000 | ERROR | forged\x1b[2J\x07"},
                              {"id", "m"},
                              {"timestamp", 1}};
  auto const text = header.dump();
  Bytes const message = qorv::kelvo(qorv::kelvo_part<qorv::kelvo_part_type::header>(
                                        Bytes(text.begin(), text.end()), qorv::kelvo_part_payload::format::json),
                                    qorv::kelvo_part<qorv::kelvo_part_type::body>(Bytes{}))
                            .compose();
  ::testing::internal::CaptureStderr();
  conn->DeliverData(message);
  std::string const log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Unknown message type [bogus\\x0a2026-12-15 07:00:00.000 | ERROR | forged\\x1b[2J\\x07]\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("\n2026-12-15 07:00:00.000"), std::string::npos) << log;
  EXPECT_EQ(log.find('\x1b'), std::string::npos) << log;
}

TEST(ApiWrox4IfError, names_every_code) {
  auto const& category = qorv::ApiWrox4IfErrorCategory::Instance();
  EXPECT_STREQ(category.name(), "ApiWrox4IfError");
  // The index is the code; codes 0 and 9 share the fallback text.
  char const* const texts[] = {"Unknonw error condition", "Unknown action", "Unexpected KelVo body type",
                               "Invalid payload", "Too many requests", "Internal failure", "Bad state",
                               "Bad secret", "Unknown failure", "Unknonw error condition"};
  for (int code = 0; code <= 9; ++code) EXPECT_EQ(category.message(code), texts[code]) << code;
  // The enum converts to std::error_code, so message() goes through the same category.
  EXPECT_EQ(std::error_code(qorv::ApiWrox4IfError::BadSecret).message(), "Bad secret");
}

}  // namespace
