/*
 * Exercises the wrox4 engine end to end through its two edges: the send function given to its
 * constructor, and receive(). engine_under_test decodes every outgoing kelvo message into header
 * text, parsed header, body and format. The tests feed hand-built raw messages and check which
 * handlers ran, what was sent back and which local errors were raised. engine_pair wires two
 * engines so each send lands in the other's receive before the call returns, so a whole exchange
 * finishes inside one send. Timers run only when a test calls manual_loop's advance, so the
 * 15-second default and per-send timeouts are checked without waiting.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "kelvo/json.h"
#include "manual_loop.h"
#include "wrox4/json_content.h"
#include "wrox4/wrox4.h"

namespace qorv {
namespace {

using bytes = std::vector<uint8_t>;
using nlohmann::json;
namespace w = ::qorv::wrox4;
using kelvo_part_payload::compression;
using kelvo_part_payload::format;
using std::chrono::seconds;

// 0x80000 is 524288 bytes, and feed passes it for both size arguments of receive. Tests that need
// a refusal go one byte past it (limit + 1 = 524289); a body of exactly limit bytes is still
// accepted, as large_body_in_small_chunks_is_parsed_once shows.
constexpr unsigned limit = 0x80000;

// Copies byte for byte with no encoding step, so as_text(text_bytes(s)) == s even for embedded NUL
// or bytes that are not UTF-8.
bytes text_bytes(const std::string& s) { return bytes(s.begin(), s.end()); }
std::string as_text(const bytes& b) { return std::string(b.begin(), b.end()); }

// A message as a raw peer would write it.
bytes raw_message(const json& header, const bytes& body = {}, format f = format::raw) {
  // The header is serialised by the JSON library and tagged format::json, while the body keeps
  // whatever format f the test names. compose() yields the full wire form of both parts, in the
  // same layout the engine's own sends are checked against.
  return kelvo(kelvo_part<kelvo_part_type::header>(kelvo_part_payload::to_bytes(header), format::json),
               kelvo_part<kelvo_part_type::body>(body, f))
      .compose();
}
// The header text goes on the wire verbatim, so tests can send what the JSON library would never
// write: truncated JSON, a non-object, odd whitespace, duplicate keys or raw control bytes.
bytes raw_header_text(const std::string& header_text) {
  return kelvo(kelvo_part<kelvo_part_type::header>(text_bytes(header_text), format::json),
               kelvo_part<kelvo_part_type::body>(bytes{}))
      .compose();
}

// Holds one captured outgoing message. header_text keeps the exact bytes for regex and dump()
// comparisons, and wire keeps the raw message for byte-offset checks.
struct sent_message {
  std::string header_text;
  json header;
  bytes body;
  format body_format;
  bytes wire;
};

// Reparses each outgoing message with the container's own parser. The EXPECT_EQ demands that one
// send call writes exactly one complete message and nothing more; a shorter parse length means
// trailing or partial bytes.
sent_message decode(const bytes& wire) {
  kelvo k;
  EXPECT_EQ(k.parse(wire, 0), wire.size()) << "engine must send one whole message per call";
  sent_message m;
  m.header_text = k.header.get<std::string>();
  // json::parse throws if the engine wrote invalid JSON, which fails the test from inside the
  // engine's send callback.
  m.header = json::parse(m.header_text);
  m.body = k.body.get_payload();
  m.body_format = k.body.get_format();
  m.wire = wire;
  return m;
}

// One engine whose output is captured and whose input the test writes.
struct engine_under_test {
  // Held by shared_ptr because the engine's constructor takes the loop that way; tests reach the
  // same loop to advance time or count timers.
  std::shared_ptr<testing::manual_loop> loop = std::make_shared<testing::manual_loop>();
  // Appended in send order, so t.sent[0] is always the first message the engine wrote and
  // t.sent.back() the latest.
  std::vector<sent_message> sent;
  std::vector<wrox4_utils::error> errors;
  std::unique_ptr<w::wrox4> engine;
  // Only the error value of each context is kept, in arrival order; the test cases compare
  // errors[i] against their expected list by index.
  wrox4_utils::link error_link;

  engine_under_test() {
    // Both lambdas capture this, so an engine_under_test must stay at one address after
    // construction; tests keep it on the stack or behind unique_ptr and never copy or move it.
    engine = std::make_unique<w::wrox4>(loop, [this](const bytes& b) { sent.push_back(decode(b)); });
    error_link = engine->set_error_handler([this](const std::shared_ptr<w::error_ctx>& c) {
      errors.push_back(c->error);
    });
  }
  // With whole false, a partial message is buffered until later calls complete it. With whole
  // true, the buffer must hold only complete messages: a cut message is reported as incomplete,
  // and a corrupt one drops the rest of that buffer.
  void feed(const bytes& b, bool whole = false) { engine->receive(b, whole, limit, limit); }
};

// Two engines talking to each other synchronously.
struct engine_pair {
  // Each engine's send function calls the other's receive directly, so a request, its handler and
  // its response all run nested inside the original send call. Tests therefore see results right
  // after send returns.
  std::shared_ptr<testing::manual_loop> loop = std::make_shared<testing::manual_loop>();
  std::unique_ptr<w::wrox4> a, b;
  std::vector<wrox4_utils::error> a_errors, b_errors;
  wrox4_utils::scoped_link a_err, b_err;
  engine_pair() {
    // b is still null when a is built, which is fine because the lambda reads b only when a sends,
    // and that happens only after both exist.
    a = std::make_unique<w::wrox4>(loop, [this](const bytes& m) { b->receive(m, false, limit, limit); });
    b = std::make_unique<w::wrox4>(loop, [this](const bytes& m) { a->receive(m, false, limit, limit); });
    // scoped_link is used here, unlike engine_under_test's plain link, so the error handlers are
    // tied to the lifetime of the pair.
    a_err = a->set_error_handler([this](const std::shared_ptr<w::error_ctx>& c) { a_errors.push_back(c->error); });
    b_err = b->set_error_handler([this](const std::shared_ptr<w::error_ctx>& c) { b_errors.push_back(c->error); });
  }
};

// The minimal header every message kind needs. timestamp is fixed at 1 because receiving never
// depends on it; tests add kind-specific keys through with().
json header_of(const std::string& type, const std::string& id) {
  return json{{"type", type}, {"id", id}, {"timestamp", 1}};
}

// ---- message format ----

TEST(Wrox4Format, event_header_has_sorted_keys_and_current_timestamp) {
  // before is taken ahead of send, so the engine's timestamp must be at least that value if it
  // stamps the current time.
  engine_under_test t;
  const auto before = wrox4_misc::get_timestamp(std::chrono::system_clock::now());
  t.engine->send(w::event_msg("x", wrox4_utils::payload(text_bytes("{}"), format::json)));
  ASSERT_EQ(t.sent.size(), 1u);
  const auto& m = t.sent[0];
  // The regex fixes the exact compact text: keys in sorted order, no spaces, and an id of 36
  // characters from hex digits and dashes.
  EXPECT_TRUE(std::regex_match(m.header_text,
                               std::regex(R"(\{"id":"[0-9a-f-]{36}","name":"x","timestamp":\d+,"type":"event"\})")))
      << m.header_text;
  EXPECT_GE(m.header["timestamp"].get<uint64_t>(), before);
  EXPECT_EQ(m.body_format, format::json);
  // The offset skips the header part (8 bytes plus the header text, the same sum used in
  // body_formats_are_the_containers_encoding) and then one byte into the body part.
  EXPECT_EQ(m.wire[8 + m.header_text.size() + 1], 1) << "body format byte of JSON";
}

// The handler supplies only a payload, yet the header must still carry error "" and errorCode 0,
// because a success response always writes both keys.
TEST(Wrox4Format, response_header_carries_empty_error_and_code_zero) {
  engine_under_test t;
  auto l = t.engine->set_req_handler("a", [](const std::shared_ptr<w::exchange_ctx>& c) {
    c->respond(w::resp_msg(wrox4_utils::payload(text_bytes("ok"))));
  });
  auto h = header_of("request", "r");
  h["action"] = "a";
  t.feed(raw_message(h));
  ASSERT_EQ(t.sent.size(), 1u);
  EXPECT_TRUE(std::regex_match(t.sent[0].header_text,
                               std::regex(R"(\{"error":"","errorCode":0,"id":"r","timestamp":\d+,"type":"response"\})")))
      << t.sent[0].header_text;
  EXPECT_EQ(as_text(t.sent[0].body), "ok");
}

// The handler marks truncated only for command "cut", so the two replies differ only by that key.
// The regexes show the key is omitted entirely, not written as false, when the output was not cut.
TEST(Wrox4Format, command_answer_header_says_truncated_only_when_the_output_was_cut) {
  engine_under_test t;
  auto l = t.engine->set_cmd_req_handler([](const std::shared_ptr<w::cmd_exchange_ctx>& c) {
    w::cmd_resp_msg answer(0, "part");
    answer.truncated = c->msg.command == "cut";
    c->respond(answer);
  });
  t.feed(raw_message(header_of("cmd", "whole"), text_bytes("whole")));
  t.feed(raw_message(header_of("cmd", "cut"), text_bytes("cut")));
  ASSERT_EQ(t.sent.size(), 2u);
  EXPECT_TRUE(std::regex_match(t.sent[0].header_text,
                               std::regex(R"(\{"exitCode":0,"id":"whole","timestamp":\d+,"type":"cmdResponse"\})")))
      << t.sent[0].header_text;
  EXPECT_TRUE(std::regex_match(
      t.sent[1].header_text,
      std::regex(R"(\{"exitCode":0,"id":"cut","timestamp":\d+,"truncated":true,"type":"cmdResponse"\})")))
      << t.sent[1].header_text;
  // Each header text must equal the JSON library's compact dump of the parsed object, which rules
  // out extra whitespace and out-of-order keys.
  for (const auto& m : t.sent) EXPECT_EQ(m.header_text, m.header.dump());
}

// A request with an empty id is still answered, and the 36-character id in the reply shows the
// engine made a new id rather than echoing the empty one.
TEST(Wrox4Format, request_with_empty_id_is_answered_under_a_fresh_id) {
  engine_under_test t;
  auto l = t.engine->set_req_handler("a", [](const std::shared_ptr<w::exchange_ctx>& c) {
    c->respond(w::resp_msg(wrox4_utils::payload()));
  });
  auto h = header_of("request", "");
  h["action"] = "a";
  t.feed(raw_message(h));
  ASSERT_EQ(t.sent.size(), 1u);
  EXPECT_EQ(t.sent[0].header["id"].get<std::string>().size(), 36u);
}

// The handler registered as "/a/" also matches "/a". Traced: "/a", "/a///" and "  /a//  " reach
// "a" as "/a"; "///" and "" reach root as "/"; "/a/b//" matches neither and gets the one reply, a
// 404 with no headers key. The matched handlers never respond, so that 404 is the only message
// sent.
TEST(Wrox4Format, http_paths_are_normalised_on_both_sides) {
  engine_under_test t;
  std::vector<std::string> seen;
  auto l1 = t.engine->set_http_req_handler("/a/", [&](const std::shared_ptr<w::http_exchange_ctx>& c) {
    seen.push_back("a:" + c->msg.path);
  });
  auto l2 = t.engine->set_http_req_handler("/", [&](const std::shared_ptr<w::http_exchange_ctx>& c) {
    seen.push_back("root:" + c->msg.path);
  });
  for (const char* path : {"/a", "/a///", "  /a//  ", "///", "", "/a/b//"}) {
    auto h = header_of("httpRequest", "i");
    h["method"] = "GET";
    h["path"] = path;
    t.feed(raw_message(h));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"a:/a", "a:/a", "a:/a", "root:/", "root:/"}));
  ASSERT_EQ(t.sent.size(), 1u);
  EXPECT_EQ(t.sent[0].header["statusCode"], 404);
  EXPECT_FALSE(t.sent[0].header.contains("headers"));
}

// ---- raw peer inputs ----

struct raw_case {
  // Used only by SCOPED_TRACE and once to pick the remote error category, so the case name "peer
  // error on unknown id" must not change.
  const char* name;
  // When true, registers exactly two handlers: request action "known" and HTTP path "/known".
  bool with_handlers;  // handlers for "known" of every kind
  bytes input;
  bool whole;
  // Only the keys listed here are compared, so extra keys in the reply, such as timestamp, do not
  // matter.
  json expected_reply;             // keys the one reply must hold; null: no reply
  std::vector<std::string> local;  // texts of local errors, in order ("*" suffix: prefix)
  int local_code;                  // code of the first local error
};

// h is taken by value, so the caller's object is untouched. update() overwrites keys that already
// exist, which is how "id of wrong type" replaces the string id with 5.
json with(json h, const json& extra) {
  h.update(extra);
  return h;
}

// Each case runs on a fresh engine and checks either one error reply to the peer, a local error,
// or both. Traced: an unknown type with an id draws a 1001 reply plus local code 3. Without an id
// there is nothing to address a reply to, so only the local error appears. Malformed or
// out-of-range fields, such as errorCode 2^31 or 2^32, produce local errors and no reply at all.
TEST(Wrox4RawPeer, inputs_yield_the_exact_error_reply_or_local_error) {
  const json err1001 = {{"type", "error"}, {"id", "m"}, {"errorCode", 1001},
                        {"error", "A message with an invalid type was received"}};
  const auto err1002 = json{{"type", "error"}, {"id", "m"}, {"errorCode", 1002},
                            {"error", "The implementation does not support messages of this type"}};
  const auto err1003 = json{{"type", "error"}, {"id", "m"}, {"errorCode", 1003},
                            {"error", "A response was sent with no matching request"}};
  const auto request = with(header_of("request", "m"), {{"action", "other"}});
  // raw_message with an empty body ends in the body part's 8-byte part header, so dropping the
  // last 8 bytes leaves the message just before its body part.
  bytes oversized = raw_message(header_of("event", "m"));
  oversized.resize(oversized.size() - 8);
  // The replacement part header announces limit + 1 bytes with no payload after it, so the refusal
  // must happen on the announcement alone.
  oversized.insert(oversized.end(), {0x02, 0x03, 0, 0, 0x00, 0x08, 0x00, 0x01});  // 524289 bytes announced
  const bytes whole_event = raw_message(with(header_of("event", "m"), {{"name", "n"}}));
  // Dropping the final byte makes an otherwise valid event incomplete, which is only an error
  // because the case feeds it with whole set to true.
  const bytes cut(whole_event.begin(), whole_event.end() - 1);

  // The case order in this table does not matter, since every case builds its own engine. The
  // local code is checked only on the first error.
  const raw_case cases[] = {
      {"unknown type", true, raw_message(header_of("bogus", "m")), false, err1001, {"Unknown message type [bogus]"}, 3},
      {"unknown type without id", true, raw_message(json{{"type", "bogus"}}), false, nullptr,
       {"Failed to get value of filed [id]: *"}, 2},
      {"request without any handler", false, raw_message(request), false, err1002,
       {"Unsupported message type [req_msg]"}, 4},
      {"http request without any handler", false,
       raw_message(with(header_of("httpRequest", "m"), {{"method", "GET"}, {"path", "/x"}})), false, err1002,
       {"Unsupported message type [http_req]"}, 4},
      {"cmd without handler", false, raw_message(header_of("cmd", "m")), false, err1002,
       {"Unsupported message type [cmd_req]"}, 4},
      {"log without handler", false, raw_message(with(header_of("log", "m"), {{"level", "info"}, {"meta", nullptr}})),
       false, err1002, {"Unsupported message type [log]"}, 4},
      {"unknown action", true, raw_message(request), false,
       {{"type", "response"}, {"id", "m"}, {"errorCode", 1}, {"error", "Unknown action"}}, {}, 0},
      {"unknown path", true, raw_message(with(header_of("httpRequest", "m"), {{"method", "GET"}, {"path", "/nope"}})),
       false, {{"type", "httpResponse"}, {"id", "m"}, {"statusCode", 404}}, {}, 0},
      {"response to no request", true,
       raw_message(with(header_of("response", "m"), {{"error", ""}, {"errorCode", 0}})), false, err1003,
       {"Unknown request [m]"}, 5},
      {"http response to no request", true, raw_message(with(header_of("httpResponse", "m"), {{"statusCode", 200}})),
       false, err1003, {"Unknown request [m]"}, 5},
      {"cmd response to no request", true, raw_message(with(header_of("cmdResponse", "m"), {{"exitCode", 0}})), false,
       err1003, {"Unknown request [m]"}, 5},
      {"missing action", true, raw_message(header_of("request", "m")), false, nullptr,
       {"Failed to get value of filed [action]: *"}, 2},
      {"id of wrong type", true, raw_message(with(header_of("request", "m"), {{"id", 5}, {"action", "known"}})), false,
       nullptr, {"Failed to get value of filed [id]: *"}, 2},
      {"header not an object", true, raw_header_text("[1]"), false, nullptr, {"Failed to get value of filed [type]: *"},
       2},
      {"header without type", true, raw_message(json{{"id", "m"}}), false, nullptr,
       {"Failed to get value of filed [type]: *"}, 2},
      {"header not JSON", true, raw_header_text("{\"type\":"), false, nullptr, {"Failed to parse header: *"}, 0},
      {"bad headers member", true,
       raw_message(with(header_of("httpRequest", "m"), {{"method", "GET"}, {"path", "/known"}, {"headers", 3}})),
       false, nullptr, {"Failed to get optional value of filed [headers]: *"}, 2},
      {"errorCode above 32 bits", true,
       raw_message(with(header_of("response", "m"), {{"error", ""}, {"errorCode", 4294967296LL}})), false, nullptr,
       {"Failed to get value of filed [errorCode]: *"}, 2},
      {"errorCode 2^31", true,
       raw_message(with(header_of("error", "m"), {{"error", ""}, {"errorCode", 2147483648LL}})), false, nullptr,
       {"Failed to get value of filed [errorCode]: *"}, 2},
      {"statusCode below 32 bits", true,
       raw_message(with(header_of("httpResponse", "m"), {{"statusCode", -2147483649LL}})), false, nullptr,
       {"Failed to get value of filed [statusCode]: *"}, 2},
      {"exitCode not integral", true, raw_message(with(header_of("cmdResponse", "m"), {{"exitCode", 1.5}})), false,
       nullptr, {"Failed to get value of filed [exitCode]: *"}, 2},
      {"exitCode boolean", true, raw_message(with(header_of("cmdResponse", "m"), {{"exitCode", true}})), false,
       nullptr, {"Failed to get value of filed [exitCode]: *"}, 2},
      {"exitCode string", true, raw_message(with(header_of("cmdResponse", "m"), {{"exitCode", "1"}})), false, nullptr,
       {"Failed to get value of filed [exitCode]: *"}, 2},
      {"peer error on unknown id", true,
       raw_message(with(header_of("error", "q"), {{"error", "boom"}, {"errorCode", 7}})), false, nullptr,
       {"Error on unknown request [q]: boom"}, 7},
      {"oversized body", true, oversized, false, nullptr,
       {"Failed to parse kelvo message: Failed KelVo parts parser: Raw payload exceeds the size limit"}, 0},
      {"incomplete with whole true", true, cut, true, nullptr,
       {"Failed to parse kelvo message: Got incomplete message"}, 0},
      {"bad part type byte", true, bytes{9, 1, 0, 0, 0, 0, 0, 0, 2, 3, 0, 0, 0, 0, 0, 0}, false, nullptr,
       {"Failed to parse kelvo message: Unknown KelVo type (raw)"}, 0},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh engine per case keeps errors, replies and handlers from leaking between cases.
    engine_under_test t;
    std::vector<wrox4_utils::link> links;
    // The links vector keeps both registrations for the whole case, and leaving it empty is what
    // makes the 1002 "unsupported" cases possible.
    if (c.with_handlers) {
      links.push_back(t.engine->set_req_handler("known", [](const std::shared_ptr<w::exchange_ctx>&) {}));
      links.push_back(t.engine->set_http_req_handler("/known", [](const std::shared_ptr<w::http_exchange_ctx>&) {}));
    }
    t.feed(c.input, c.whole);
    // A null expected_reply means the engine must not write anything back to the peer.
    if (c.expected_reply.is_null()) {
      EXPECT_TRUE(t.sent.empty());
    } else {
      ASSERT_EQ(t.sent.size(), 1u);
      for (const auto& item : c.expected_reply.items()) EXPECT_EQ(t.sent[0].header[item.key()], item.value());
      // Error replies carry an empty body, so everything they report sits in the header.
      EXPECT_TRUE(t.sent[0].body.empty());
    }
    // The number of local errors must match exactly; this catches a single bad input being
    // reported twice.
    ASSERT_EQ(t.errors.size(), c.local.size());
    for (size_t i = 0; i < c.local.size(); ++i) {
      const std::string want = c.local[i];
      const std::string got = t.errors[i].get_text();
      // A trailing "*" turns the check into a prefix match, because the rest of the text comes
      // from the JSON library's exception message.
      if (!want.empty() && want.back() == '*') {
        EXPECT_EQ(got.substr(0, want.size() - 1), want.substr(0, want.size() - 1));
      } else {
        EXPECT_EQ(got, want);
      }
    }
    if (!c.local.empty()) {
      EXPECT_EQ(t.errors[0].get_code(), c.local_code);
      // Only an error message from the peer is categorised as remote_error; every other case
      // expects local_error.
      const bool remote = std::string(c.name) == "peer error on unknown id";
      EXPECT_EQ(t.errors[0].get_category(),
                remote ? std::type_index(typeid(w::remote_error)) : std::type_index(typeid(w::local_error)));
    }
  }
}

// ---- receiving a stream ----

bytes three_requests() {
  // Ids are id0, id1 and id2, with text bodies of 0, 5 and 10 bytes of 'p'. The different sizes
  // make message boundaries fall at uneven offsets.
  bytes all;
  for (int i = 0; i < 3; ++i) {
    const auto m = raw_message(with(header_of("request", "id" + std::to_string(i)), {{"action", "count"}}),
                               bytes(static_cast<size_t>(i * 5), 'p'), format::text);
    all.insert(all.end(), m.begin(), m.end());
  }
  return all;
}

// cut1 runs over every offset from 0 to the stream size inclusive, and cut2 is cut1, the midpoint
// to the end, or the end itself. Pieces can therefore be empty or split a part header anywhere,
// and each split must still dispatch id0, id1 and id2 in order, exactly once, with no errors.
TEST(Wrox4Receive, stream_split_anywhere_dispatches_each_message_exactly_once) {
  const bytes stream = three_requests();
  for (size_t cut1 = 0; cut1 <= stream.size(); ++cut1) {
    for (size_t cut2 : {cut1, (cut1 + stream.size()) / 2, stream.size()}) {
      engine_under_test t;
      std::vector<std::string> ids;
      auto l = t.engine->set_req_handler("count", [&](const std::shared_ptr<w::exchange_ctx>& c) {
        ids.push_back(c->id);
      });
      // The long casts convert size_t offsets into the signed difference type used for iterator
      // arithmetic.
      t.feed(bytes(stream.begin(), stream.begin() + static_cast<long>(cut1)));
      t.feed(bytes(stream.begin() + static_cast<long>(cut1), stream.begin() + static_cast<long>(cut2)));
      t.feed(bytes(stream.begin() + static_cast<long>(cut2), stream.end()));
      ASSERT_EQ(ids, (std::vector<std::string>{"id0", "id1", "id2"})) << cut1 << "/" << cut2;
      EXPECT_TRUE(t.errors.empty());
    }
  }
}

// fed is incremented before each one-byte feed, so a handler running during that feed records the
// count of bytes fed so far.
TEST(Wrox4Receive, one_byte_per_call_dispatches_each_message_once_on_its_last_byte) {
  const bytes stream = three_requests();
  engine_under_test t;
  std::vector<size_t> dispatched_at;
  size_t fed = 0;
  auto l = t.engine->set_req_handler("count", [&](const std::shared_ptr<w::exchange_ctx>&) {
    dispatched_at.push_back(fed);
  });
  for (uint8_t byte : stream) {
    ++fed;
    t.feed(bytes{byte});
  }
  ASSERT_EQ(dispatched_at.size(), 3u);
  // The last dispatch must happen on the final byte, not later; a dispatch delayed to a further
  // call would never happen here.
  EXPECT_EQ(dispatched_at.back(), stream.size());
}

TEST(Wrox4Receive, tail_of_a_third_message_waits_for_the_next_call) {
  bytes stream = three_requests();
  // The first two messages are rebuilt with the same headers and bodies as in three_requests, so
  // the sum of their sizes is exactly where the third message starts.
  const size_t first_two = raw_message(with(header_of("request", "id0"), {{"action", "count"}}), bytes{}, format::text)
                               .size() +
                           raw_message(with(header_of("request", "id1"), {{"action", "count"}}), bytes(5, 'p'),
                                       format::text)
                               .size();
  engine_under_test t;
  int count = 0;
  auto l = t.engine->set_req_handler("count", [&](const std::shared_ptr<w::exchange_ctx>&) { ++count; });
  // The first feed ends 10 bytes into the third message, so two requests must be dispatched and
  // the third's head must wait in the buffer for the next call.
  t.feed(bytes(stream.begin(), stream.begin() + static_cast<long>(first_two + 10)));
  EXPECT_EQ(count, 2);
  t.feed(bytes(stream.begin() + static_cast<long>(first_two + 10), stream.end()));
  EXPECT_EQ(count, 3);
}

// One whole frame holds a good request, 8 corrupt bytes, then the same good request again. The
// first dispatches, the corrupt part raises one error and the rest of the frame is dropped, so
// count stays 1. The next whole frame must parse from a clean start.
TEST(Wrox4Receive, corrupt_message_in_a_whole_frame_drops_the_rest_and_next_frame_starts_clean) {
  engine_under_test t;
  int count = 0;
  auto l = t.engine->set_req_handler("count", [&](const std::shared_ptr<w::exchange_ctx>&) { ++count; });
  const bytes good = raw_message(with(header_of("request", "g"), {{"action", "count"}}));
  bytes frame = good;
  const bytes corrupt{0x01, 0x07, 0, 0, 0, 0, 0, 0};
  frame.insert(frame.end(), corrupt.begin(), corrupt.end());
  frame.insert(frame.end(), good.begin(), good.end());
  t.feed(frame, true);
  EXPECT_EQ(count, 1);
  ASSERT_EQ(t.errors.size(), 1u);
  EXPECT_EQ(t.errors[0].get_text(), "Failed to parse kelvo message: Unknown KelVo format (raw)");
  t.feed(good, true);
  EXPECT_EQ(count, 2);
}

TEST(Wrox4Receive, refused_oversized_body_puts_the_stream_out_of_step_for_good) {
  engine_under_test t;
  int count = 0;
  auto l = t.engine->set_req_handler("count", [&](const std::shared_ptr<w::exchange_ctx>&) { ++count; });
  const bytes good = raw_message(with(header_of("request", "g"), {{"action", "count"}}));
  // A request whose body holds, byte for byte, another valid request: once
  // the outer one is refused, the inner one must never be dispatched.
  bytes smuggled = good;
  // Padding the inner request with spaces to limit + 1 bytes makes the outer body exceed the limit
  // by one byte, while its first bytes still form a complete valid request.
  smuggled.resize(limit + 1, ' ');
  const bytes outer = raw_message(with(header_of("request", "outer"), {{"action", "count"}}), smuggled);
  // header_end covers the outer header part and the body part's part header, so the first feed
  // stops just before the body payload.
  const size_t header_end = outer.size() - smuggled.size();
  t.feed(bytes(outer.begin(), outer.begin() + static_cast<long>(header_end)));
  ASSERT_EQ(t.errors.size(), 1u) << "refused as soon as the body's part header is in";
  EXPECT_EQ(t.errors[0].get_code(), 0);
  // The payload bytes, including the inner request, must not be read as a new message. Together
  // with the next feed this adds exactly two more errors.
  t.feed(bytes(outer.begin() + static_cast<long>(header_end), outer.end()));
  t.feed(good);
  // Even the separately fed good request stays undispatched, so the refusal leaves the stream
  // unusable for good rather than skipping the refused body.
  EXPECT_EQ(count, 0);
  ASSERT_EQ(t.errors.size(), 3u);
  EXPECT_EQ(t.errors[2].get_text(), "Failed to parse kelvo message: Stream out of step after a refused message");
  EXPECT_TRUE(t.sent.empty());
}

// 1024-byte pieces split both parts many times over. The handler must run once and see all limit
// bytes, which also shows a body of exactly limit is accepted.
TEST(Wrox4Receive, large_body_in_small_chunks_is_parsed_once) {
  engine_under_test t;
  size_t size = 0;
  int calls = 0;
  auto l = t.engine->set_req_handler("big", [&](const std::shared_ptr<w::exchange_ctx>& c) {
    size = c->msg.payload.get_data().size();
    ++calls;
  });
  const bytes m = raw_message(with(header_of("request", "b"), {{"action", "big"}}), bytes(limit, 'x'));
  for (size_t at = 0; at < m.size(); at += 1024) {
    t.feed(bytes(m.begin() + static_cast<long>(at), m.begin() + static_cast<long>(std::min(m.size(), at + 1024))));
  }
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(size, limit);
}

// The engine reuses the buffer of a body whose context was let go for the
// next body; one a handler kept must stay as it arrived, and each handler
// sees exactly its own body, whatever the sizes before it.
TEST(Wrox4Receive, kept_bodies_stay_intact_while_later_bodies_reuse_buffers) {
  // Bodies are fed one whole message at a time, then all together in one call. seen copies each
  // payload inside the handler, so it reflects what the handler saw at that moment. kept holds the
  // context alive, so its payload must not change later, even after an empty body, a 70000-byte
  // body and a short body follow it.
  engine_under_test t;
  std::vector<std::shared_ptr<w::event_ctx>> kept;
  std::vector<bytes> seen;
  auto l = t.engine->set_event_handler([&](const std::shared_ptr<w::event_ctx>& c) {
    seen.push_back(c->msg.payload.get_data());
    if (c->msg.name == "keep") kept.push_back(c);
  });
  struct row {
    const char* name;
    bytes body;
  };
  // The sizes vary on purpose: long, short, empty, one byte, longer, very large, then short again.
  // Any reused buffer therefore has to both grow and shrink.
  const std::vector<row> rows = {
      {"drop", text_bytes("first body, long enough to leave a buffer behind")},
      {"keep", text_bytes("kept")},
      {"drop", bytes{}},
      {"drop", text_bytes("a")},
      {"keep", text_bytes("kept again, longer than the one before")},
      {"drop", bytes(70000, 'z')},
      {"drop", text_bytes("small after large")},
  };
  bytes stream;
  for (const auto& r : rows) {
    const bytes m = raw_message(with(header_of("event", "e"), {{"name", r.name}}), r.body);
    stream.insert(stream.end(), m.begin(), m.end());
    t.feed(m, true);
  }
  t.feed(stream, true);  // the same messages again, all in one call
  ASSERT_EQ(seen.size(), 2 * rows.size());
  // The index wraps with i % rows.size(), because the second pass repeats the rows in the same
  // order.
  for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], rows[i % rows.size()].body) << i;
  // Two "keep" rows per pass make four kept contexts; the last two come from the single-call pass.
  ASSERT_EQ(kept.size(), 4u);
  EXPECT_EQ(kept[0]->msg.payload.get_data(), text_bytes("kept"));
  EXPECT_EQ(kept[1]->msg.payload.get_data(), text_bytes("kept again, longer than the one before"));
  EXPECT_EQ(kept[2]->msg.payload.get_data(), text_bytes("kept"));
  EXPECT_EQ(kept[3]->msg.payload.get_data(), text_bytes("kept again, longer than the one before"));
}

// 200000 opening and closing brackets stay within the header limit, which is limit bytes, yet nest
// far deeper than a recursive copy could go. Both handlers only check that the outermost value
// arrived as an array, and neither message may raise an error.
TEST(Wrox4Receive, deeply_nested_header_values_are_handed_on_without_recursion) {
  // Copying a JSON value recurses per level; a peer can nest far deeper
  // than the stack allows within the header limit.
  const size_t depth = 200000;
  const std::string nested = std::string(depth, '[') + std::string(depth, ']');
  engine_under_test t;
  int seen = 0;
  auto l1 = t.engine->set_log_handler([&](const std::shared_ptr<w::log_ctx>& c) {
    // meta is a wrapper type, so the double dereference reaches the underlying JSON value.
    if ((**c->msg.meta).is_array()) ++seen;
  });
  auto l2 = t.engine->set_http_req_handler([&](const std::shared_ptr<w::http_exchange_ctx>& c) {
    if ((**c->msg.headers).at("h").is_array()) ++seen;
  });
  const std::string id = "\"id\":\"i\",\"timestamp\":1,";
  // The log goes to the handler as meta, and the HTTP request carries the same nesting as a header
  // value under "h". This covers the two places a peer can hand over arbitrary JSON.
  t.feed(raw_header_text("{" + id + "\"type\":\"log\",\"level\":\"x\",\"meta\":" + nested + "}"));
  t.feed(raw_header_text("{" + id + "\"type\":\"httpRequest\",\"method\":\"GET\",\"path\":\"/\",\"headers\":{\"h\":" +
                         nested + "}}"));
  EXPECT_EQ(seen, 2);
  EXPECT_TRUE(t.errors.empty());
}

// ---- handler lookup ----

TEST(Wrox4Lookup, exact_beats_expression_beats_default) {
  // Traced: "  ping  " is registered trimmed, so "ping\n" trims to an exact match. "connOpen"
  // matches conn(.*) with group "Open". "pingx" matches neither expression and falls to the
  // default. " conn " trims to "conn", which both expressions match; the first one registered
  // wins, with an empty group. The "never" handler is never chosen. Exact and default matches
  // leave c->match empty.
  engine_under_test t;
  std::vector<std::string> seen;
  const auto record = [&](const std::string& tag) {
    return [&seen, tag](const std::shared_ptr<w::exchange_ctx>& c) {
      // match[1] is read only when the match is non-empty; only the expression handlers in this
      // test have a capture group.
      seen.push_back(tag + ":" + c->msg.action + (c->match.empty() ? "" : "/" + c->match[1].str()));
    };
  };
  auto l1 = t.engine->set_req_handler("  ping  ", record("exact"));
  auto l2 = t.engine->set_req_handler(std::regex("conn(.*)"), record("re"));
  auto l3 = t.engine->set_req_handler(std::regex("conn"), record("never"));
  auto l4 = t.engine->set_req_handler(record("default"));
  for (const char* action : {"ping\n", "connOpen", "pingx", " conn "}) {
    t.feed(raw_message(with(header_of("request", "i"), {{"action", action}})));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"exact:ping", "re:connOpen/Open", "default:pingx", "re:conn/"}));
}

// An action of 4 + 4092 = 4096 bytes is still tried against the expression. One of 300004 bytes
// skips every expression, finds no default handler and is answered "Unknown action". The handler
// never responds, so that answer is the only message sent.
TEST(Wrox4Lookup, overlong_key_skips_expressions_instead_of_overflowing_the_stack) {
  engine_under_test t;
  std::vector<size_t> seen;
  auto l1 = t.engine->set_req_handler(std::regex("conn(.*)"), [&](const std::shared_ptr<w::exchange_ctx>& c) {
    seen.push_back(c->msg.action.size());
  });
  for (size_t extra : {size_t{4092}, size_t{300000}}) {
    t.feed(raw_message(with(header_of("request", "i"), {{"action", "conn" + std::string(extra, 'x')}})));
  }
  EXPECT_EQ(seen, std::vector<size_t>{4096});
  ASSERT_EQ(t.sent.size(), 1u);
  EXPECT_EQ(t.sent[0].header["error"], "Unknown action");
}

// Registering "x" again replaces the first handler and deactivates its link, so releasing that
// stale link must not remove the second handler. Once the second is released no request handler is
// left, so the reply changes from "Unknown action" to 1002.
TEST(Wrox4Lookup, second_registration_replaces_the_first_and_old_link_cannot_remove_it) {
  engine_under_test t;
  std::vector<int> seen;
  auto first = t.engine->set_req_handler("x", [&](const std::shared_ptr<w::exchange_ctx>&) { seen.push_back(1); });
  auto second = t.engine->set_req_handler("x", [&](const std::shared_ptr<w::exchange_ctx>&) { seen.push_back(2); });
  EXPECT_FALSE(first.active());
  first.release();
  const auto req = raw_message(with(header_of("request", "i"), {{"action", "x"}}));
  t.feed(req);
  second.release();
  EXPECT_FALSE(second.active());
  t.feed(req);
  EXPECT_EQ(seen, std::vector<int>{2});
  ASSERT_EQ(t.sent.size(), 1u) << "no handler at all any more: 1002";
  EXPECT_EQ(t.sent[0].header["errorCode"], 1002);
}

// temp is a plain link and is destroyed at the end of the block, yet the handler stays registered.
// The handler then releases itself through the copy in self while running, so only the first of
// two events reaches it. The second event raises no error and sends no reply.
TEST(Wrox4Lookup, handler_may_release_itself_and_destroying_a_plain_link_keeps_it) {
  engine_under_test t;
  int calls = 0;
  wrox4_utils::link self;
  {
    wrox4_utils::link temp = t.engine->set_event_handler("e", [&](const std::shared_ptr<w::event_ctx>&) {
      ++calls;
      // Releasing the handler while it runs must be allowed and must not break the current
      // dispatch.
      self.release();
    });
    // Copying a plain link gives self the power to release the same registration after temp has
    // gone.
    self = temp;
  }
  const auto ev = raw_message(with(header_of("event", "i"), {{"name", "e"}}));
  t.feed(ev);
  t.feed(ev);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(t.errors.empty());
  EXPECT_TRUE(t.sent.empty());
}

TEST(Wrox4Lookup, throwing_handler_is_reported_and_the_next_message_still_runs) {
  engine_under_test t;
  int after = 0;
  auto l1 = t.engine->set_req_handler("x", [](const std::shared_ptr<w::exchange_ctx>&) {
    throw std::runtime_error("boom");
  });
  auto l2 = t.engine->set_req_handler("y", [&](const std::shared_ptr<w::exchange_ctx>&) { ++after; });
  // Throwing an int instead of a std::exception leaves the engine no message text, so the report
  // is "Failed handler [cmd_req]" with no ": what" suffix.
  auto l3 = t.engine->set_cmd_req_handler([](const std::shared_ptr<w::cmd_exchange_ctx>&) { throw 42; });
  // x and y travel in one buffer, so the throw inside x's handler must not stop y from being
  // dispatched from the same receive call.
  bytes both = raw_message(with(header_of("request", "i"), {{"action", "x"}}));
  const auto y = raw_message(with(header_of("request", "j"), {{"action", "y"}}));
  both.insert(both.end(), y.begin(), y.end());
  t.feed(both);
  t.feed(raw_message(header_of("cmd", "c")));
  EXPECT_EQ(after, 1);
  ASSERT_EQ(t.errors.size(), 2u);
  EXPECT_EQ(t.errors[0].get_text(), "Failed handler [x]: boom");
  // An error compares equal to a local_error enumerator, which checks its code and category
  // without relying on the text.
  EXPECT_TRUE(t.errors[0] == w::local_error::handler_failed);
  EXPECT_EQ(t.errors[1].get_text(), "Failed handler [cmd_req]");
}

// ---- exchanges between two engines ----

TEST(Wrox4Exchange, every_kind_round_trips_between_two_engines) {
  // Every message kind makes one round trip. Because the pair is synchronous, each reply handler
  // has already run when its send returns, which is why got can be checked right after the sends.
  engine_pair p;
  std::vector<std::string> log;
  auto l1 = p.b->set_req_handler("echo", [](const std::shared_ptr<w::exchange_ctx>& c) {
    // The reply uses zlib compression for both parts, so the requester must decompress them to get
    // the 100000 bytes back unchanged.
    c->respond(w::resp_msg(c->msg.payload), compression::zlib_best, compression::zlib_fastest);
  });
  auto l2 = p.b->set_http_req_handler("/r", [](const std::shared_ptr<w::http_exchange_ctx>& c) {
    wrox4_utils::json::type::object headers;
    (**headers)["echo"] = (**c->msg.headers).at("h");
    // 201 and the echoed "h" header show that the status and headers set by the responder reach
    // the requester.
    c->respond(w::http_resp_msg(201, c->msg.payload, headers));
  });
  auto l3 = p.b->set_cmd_req_handler([](const std::shared_ptr<w::cmd_exchange_ctx>& c) {
    // Here the string comes first and the code second; both orders build the same reply, as
    // reply_values_fill_their_fields shows.
    c->respond(w::cmd_resp_msg("ran " + c->msg.command, 3));
  });
  auto l4 = p.b->set_log_handler([&](const std::shared_ptr<w::log_ctx>& c) {
    log.push_back(c->msg.level + "|" + c->msg.text + "|" + c->msg.meta.compose());
  });
  auto l5 = p.b->set_event_handler("ev", [&](const std::shared_ptr<w::event_ctx>& c) {
    log.push_back("event|" + as_text(c->msg.payload.get_data()));
  });

  const bytes big(100000, 'z');
  std::string got;
  p.a->send(w::req_msg("echo", wrox4_utils::payload(big, format::raw)),
            [&](const std::shared_ptr<w::resp_ctx>& c) {
              ASSERT_FALSE(c->msg.empty());
              EXPECT_TRUE(c->msg->payload == wrox4_utils::payload(big, format::raw));
              EXPECT_TRUE(c->error.empty());
              got += "resp;";
            });
  wrox4_utils::json::type::object hdr;
  (**hdr)["h"] = "v";
  // The request path "/r/" reaches the handler registered as "/r" through normalisation. A JSON
  // payload keeps format::json across the exchange.
  p.a->send(w::http_req_msg("POST", "/r/", wrox4_utils::payload(nlohmann::json{{"k", 1}}), hdr),
            [&](const std::shared_ptr<w::http_resp_ctx>& c) {
              EXPECT_EQ(c->msg->status_code, 201);
              EXPECT_EQ((**c->msg->headers).at("echo"), "v");
              EXPECT_EQ(c->msg->payload.get_format(), format::json);
              got += "http;";
            });
  p.a->send(w::cmd_req_msg("ls"), [&](const std::shared_ptr<w::cmd_resp_ctx>& c) {
    EXPECT_EQ(c->msg->exit_code, 3);
    EXPECT_EQ(c->msg->output, "ran ls");
    got += "cmd;";
  });
  wrox4_utils::json::type::any meta;
  meta.parse("{\"m\":[1]}");
  p.a->send(w::log_msg("warn", "text", meta));
  // Passing {} as the second compression argument still yields a readable event on the receiving
  // side.
  p.a->send(w::event_msg("ev", wrox4_utils::payload(text_bytes("E"))), compression::zlib_default, {});
  EXPECT_EQ(got, "resp;http;cmd;");
  EXPECT_EQ(log, (std::vector<std::string>{"warn|text|{\"m\":[1]}", "event|E"}));
  EXPECT_TRUE(p.a_errors.empty());
  EXPECT_TRUE(p.b_errors.empty());
  // Each answered exchange must have dropped its reply timer, so none stay armed on the loop.
  EXPECT_EQ(p.loop->armed_timers(), 0) << "answered exchanges drop their timers";
}

// errorCode 0 counts as success even when the error text is "ignored". A non-zero code arrives as
// the message's error with code and text, as in "-4bad". In both cases c->error stays empty,
// because the exchange itself succeeded.
TEST(Wrox4Exchange, error_response_arrives_as_message_error_and_code_zero_means_success) {
  engine_under_test t;
  std::vector<std::string> seen;
  const auto record = [&](const std::shared_ptr<w::resp_ctx>& c) {
    seen.push_back(c->msg->error.empty() ? "ok" : std::to_string(c->msg->error.get_code()) + c->msg->error.get_text());
    EXPECT_TRUE(c->error.empty());
  };
  // An empty brace initializer stands for an empty payload; the ids come from the two sent
  // requests.
  t.engine->send(w::req_msg("a", {}), record);
  t.engine->send(w::req_msg("a", {}), record);
  const std::string id0 = t.sent[0].header["id"], id1 = t.sent[1].header["id"];
  t.feed(raw_message(with(header_of("response", id0), {{"error", "ignored"}, {"errorCode", 0}})));
  t.feed(raw_message(with(header_of("response", id1), {{"error", "bad"}, {"errorCode", -4}})));
  EXPECT_EQ(seen, (std::vector<std::string>{"ok", "-4bad"}));
}

// A response without its "error" key is refused with local error code 2 and the handler is not
// called. The exchange stays pending, so a complete response with the same id still finishes it.
TEST(Wrox4Exchange, response_missing_a_key_is_dropped_and_the_exchange_keeps_waiting) {
  engine_under_test t;
  int calls = 0;
  t.engine->send(w::req_msg("a", {}), [&](const std::shared_ptr<w::resp_ctx>&) { ++calls; });
  const std::string id = t.sent[0].header["id"];
  t.feed(raw_message(with(header_of("response", id), {{"errorCode", 0}})));
  EXPECT_EQ(calls, 0);
  ASSERT_EQ(t.errors.size(), 1u);
  EXPECT_EQ(t.errors[0].get_code(), 2);
  t.feed(raw_message(with(header_of("response", id), {{"error", ""}, {"errorCode", 0}})));
  EXPECT_EQ(calls, 1);
}

// A plain "response" to an HTTP request is treated as having no matching request: the peer gets
// 1003 and a local unknown_request error is raised. The HTTP exchange keeps waiting until an
// httpResponse finishes it.
TEST(Wrox4Exchange, reply_of_the_wrong_kind_is_refused_and_the_exchange_keeps_waiting) {
  engine_under_test t;
  int calls = 0;
  t.engine->send(w::http_req_msg("GET", "/"), [&](const std::shared_ptr<w::http_resp_ctx>&) { ++calls; });
  const std::string id = t.sent[0].header["id"];
  t.feed(raw_message(with(header_of("response", id), {{"error", ""}, {"errorCode", 0}})));
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(t.sent.back().header["errorCode"], 1003);
  EXPECT_TRUE(t.errors.at(0) == w::local_error::unknown_request);
  t.feed(raw_message(with(header_of("httpResponse", id), {{"statusCode", 200}})));
  EXPECT_EQ(calls, 1);
}

// An error message from the peer carrying the request's id finishes the command exchange: c->error
// holds the remote error's code, text and category, c->msg is empty, and no local error is raised.
TEST(Wrox4Exchange, peer_error_completes_the_waiting_command) {
  engine_under_test t;
  wrox4_utils::error seen;
  bool has_msg = true;
  t.engine->send(w::cmd_req_msg("x"), [&](const std::shared_ptr<w::cmd_resp_ctx>& c) {
    seen = c->error;
    has_msg = !c->msg.empty();
  });
  const std::string id = t.sent[0].header["id"];
  t.feed(raw_message(with(header_of("error", id), {{"error", "nope"}, {"errorCode", 7}})));
  EXPECT_EQ(seen, wrox4_utils::error(7, "nope", typeid(w::remote_error)));
  EXPECT_FALSE(has_msg);
  EXPECT_TRUE(t.errors.empty());
}

// The send function answers from inside itself, before send has returned. done can only become
// true if the engine records the pending exchange before it calls the send function; otherwise the
// reply would find no matching request.
TEST(Wrox4Exchange, reply_looped_back_inside_the_send_function_completes_the_exchange) {
  std::shared_ptr<testing::manual_loop> loop = std::make_shared<testing::manual_loop>();
  std::unique_ptr<w::wrox4> e;
  bool done = false;
  e = std::make_unique<w::wrox4>(loop, [&](const bytes& b) {
    const auto m = decode(b);
    if (m.header["type"] == "request") {
      e->receive(raw_message(with(header_of("response", m.header["id"]), {{"error", ""}, {"errorCode", 0}})), false,
                 limit, limit);
    }
  });
  e->send(w::req_msg("a", {}), [&](const std::shared_ptr<w::resp_ctx>& c) { done = !c->msg.empty(); });
  EXPECT_TRUE(done);
}

// The request body is one byte over b's limit, so b refuses it as parse_failed and never answers.
// a only learns of this through the 15-second default timeout.
TEST(Wrox4Exchange, request_beyond_the_receivers_limit_is_refused_there_and_times_out_here) {
  engine_pair p;
  int handled = 0;
  std::string outcome;
  auto l = p.b->set_req_handler("big", [&](const std::shared_ptr<w::exchange_ctx>&) { ++handled; });
  p.a->send(w::req_msg("big", wrox4_utils::payload(bytes(limit + 1, 'x'))),
            [&](const std::shared_ptr<w::resp_ctx>& c) { outcome = c->error.get_text(); });
  EXPECT_EQ(handled, 0);
  ASSERT_EQ(p.b_errors.size(), 1u);
  EXPECT_TRUE(p.b_errors[0] == w::local_error::parse_failed);
  p.loop->advance(seconds(15));
  EXPECT_EQ(outcome, "Exchange timeout occurred");
}

// With a null send function, send throws runtime_error. By the end of the block the reply handler
// has still run exactly once, with code 1, so the exchange ends once even though the request never
// left.
TEST(Wrox4Exchange, missing_send_function_throws_and_the_request_still_ends_once) {
  auto loop = std::make_shared<testing::manual_loop>();
  std::vector<int> codes;
  {
    w::wrox4 e(loop, nullptr);
    try {
      e.send(w::req_msg("a", {}), [&](const std::shared_ptr<w::resp_ctx>& c) {
        codes.push_back(c->error.get_code());
      });
      FAIL();
    } catch (const std::runtime_error& ex) {
      EXPECT_STREQ(ex.what(), "wrox4 missing send handler");
    }
  }
  EXPECT_EQ(codes, std::vector<int>{1});
}

// ---- contexts ----

TEST(Wrox4Context, answers_at_most_once_and_never_after_release_or_engine_end) {
  // The engine sits behind unique_ptr so it can be destroyed while the contexts and the sent
  // vector remain. Traced: "a" answers twice and sends once; "b" is released and expires, so its
  // late respond sends nothing; "c" loses its engine on reset, expires, and its proto pointer
  // becomes null, so its respond also sends nothing. Only one message, id "a", is ever sent.
  auto t = std::make_unique<engine_under_test>();
  std::vector<std::shared_ptr<w::exchange_ctx>> kept;
  auto l = t->engine->set_req_handler("k", [&](const std::shared_ptr<w::exchange_ctx>& c) { kept.push_back(c); });
  for (const char* id : {"a", "b", "c"}) t->feed(raw_message(with(header_of("request", id), {{"action", "k"}})));
  kept[0]->respond(w::resp_msg(wrox4_utils::payload()));
  kept[0]->respond(w::resp_msg(wrox4_utils::payload()));
  kept[1]->release();
  EXPECT_TRUE(kept[1]->expired());
  kept[1]->respond(5, "late");
  ASSERT_EQ(t->sent.size(), 1u);
  EXPECT_EQ(t->sent[0].header["id"], "a");
  EXPECT_FALSE(kept[2]->expired());
  EXPECT_NE(kept[2]->get_proto_ptr(), nullptr);
  t->engine.reset();
  EXPECT_TRUE(kept[2]->expired());
  EXPECT_EQ(kept[2]->get_proto_ptr(), nullptr);
  kept[2]->respond(w::resp_msg(wrox4_utils::payload()));
  EXPECT_EQ(t->sent.size(), 1u);
}

// A received context's memory goes back to its engine when the last holder
// lets go: from another thread, or after the engine itself is gone; a
// context still held is never handed out again.
TEST(Wrox4Context, contexts_released_on_other_threads_or_after_the_engine_stay_intact) {
  // Fifty rounds repeat one pattern. Two contexts are released on another thread while the engine
  // takes a new request, one context is held, and the fourth is released on this thread by
  // kept.clear(). The new request must never get the held context's memory, and the held id must
  // stay as it arrived. At the end one context outlives the engine and must remain readable.
  auto t = std::make_unique<engine_under_test>();
  std::vector<std::shared_ptr<w::exchange_ctx>> kept;
  auto l = t->engine->set_req_handler("k", [&](const std::shared_ptr<w::exchange_ctx>& c) { kept.push_back(c); });
  for (int round = 0; round < 50; ++round) {
    for (int i = 0; i < 4; ++i) {
      t->feed(raw_message(with(header_of("request", "id-" + std::to_string(round) + "-" + std::to_string(i)),
                               {{"action", "k"}})));
    }
    ASSERT_EQ(kept.size(), 4u);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(kept[i]->id, "id-" + std::to_string(round) + "-" + std::to_string(i));
    // Half go on another thread, while the engine takes the next request.
    std::vector<std::shared_ptr<w::exchange_ctx>> away(kept.begin(), kept.begin() + 2);
    // held is the only owner of the fourth context after kept.clear(), so its memory must not be
    // handed out for "held-next".
    std::shared_ptr<w::exchange_ctx> held = kept[3];
    kept.clear();
    // away is emptied on another thread while feed runs here, so contexts may be returned to the
    // engine at the same moment it hands one out.
    std::thread releaser([&away] { away.clear(); });
    t->feed(raw_message(with(header_of("request", "held-next"), {{"action", "k"}})));
    releaser.join();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0]->id, "held-next");
    EXPECT_EQ(held->id, "id-" + std::to_string(round) + "-3");
    // Distinct addresses prove the live context was not handed out again.
    EXPECT_NE(kept[0].get(), held.get());
    kept.clear();
  }
  t->feed(raw_message(with(header_of("request", "outlives"), {{"action", "k"}})));
  ASSERT_EQ(kept.size(), 1u);
  // kept[0] now outlives its engine: it reports expired, its id still reads back, and kept.clear()
  // frees it after the engine is gone.
  t->engine.reset();
  EXPECT_TRUE(kept[0]->expired());
  EXPECT_EQ(kept[0]->id, "outlives");
  kept.clear();
}

// The handler keeps the context and the loop's timer answers it 3 seconds later. The reply must
// still carry the request's id "later".
TEST(Wrox4Context, kept_context_answers_later_under_the_request_id) {
  engine_under_test t;
  std::shared_ptr<w::exchange_ctx> kept;
  auto l = t.engine->set_req_handler("k", [&](const std::shared_ptr<w::exchange_ctx>& c) { kept = c; });
  t.feed(raw_message(with(header_of("request", "later"), {{"action", "k"}})));
  auto timer = t.loop->create_timer();
  timer->set_handler([&] { kept->respond(w::resp_msg(wrox4_utils::payload(text_bytes("done")))); });
  timer->start(seconds(3));
  t.loop->advance(seconds(3));
  ASSERT_EQ(t.sent.size(), 1u);
  EXPECT_EQ(t.sent[0].header["id"], "later");
}

// Ids are taken by const& or by &&: a literal still builds a context, an
// lvalue id is left as it was, and a moved one is taken over.
TEST(Wrox4Context, ids_from_literals_lvalues_and_temporaries) {
  // Contexts are built directly, outside any exchange. The id comes from a literal, a const lvalue
  // (which must be left unchanged), or an rvalue (which is taken over). An error-only cmd_resp_ctx
  // built from make_error converts to true through its error.
  engine_under_test t;
  const std::string kept = "0123456789abcdef0123456789abcdef-kept";
  std::string moved = "0123456789abcdef0123456789abcdef-moved";
  const w::event_ctx from_literal(*t.engine, "literal", w::event_msg("e", {}));
  const w::resp_ctx from_lvalue(*t.engine, kept, w::resp_msg(wrox4_utils::payload()));
  const w::exchange_ctx from_temporary(*t.engine, std::move(moved), w::req_msg("a", {}));
  const w::cmd_resp_ctx with_error(*t.engine, std::string("err"), w::make_error(w::exchange_error::timeout));
  EXPECT_EQ(from_literal.id, "literal");
  EXPECT_EQ(from_lvalue.id, kept);
  EXPECT_EQ(kept, "0123456789abcdef0123456789abcdef-kept");
  EXPECT_EQ(from_temporary.id, "0123456789abcdef0123456789abcdef-moved");
  EXPECT_EQ(with_error.id, "err");
  EXPECT_TRUE(with_error.error);
}

// Both argument orders of cmd_resp_msg must fill the same fields, and an http_resp_msg built from
// only a payload defaults to status 200.
TEST(Wrox4Context, reply_values_fill_their_fields) {
  EXPECT_EQ(w::cmd_resp_msg("out", 2).exit_code, w::cmd_resp_msg(2, "out").exit_code);
  EXPECT_EQ(w::cmd_resp_msg("out", 2).output, w::cmd_resp_msg(2, "out").output);
  EXPECT_EQ(w::http_resp_msg(wrox4_utils::payload()).status_code, 200);
}

// ---- timeouts, aborts and the reply check ----

TEST(Wrox4Timeout, default_timeout_fires_once_after_15_seconds_and_a_late_reply_gets_1003) {
  // Nothing happens at 14 seconds. At 15 the handler gets the timeout error once, and 100 more
  // seconds add nothing. A reply that comes after the timeout draws 1003 and a local
  // unknown_request error, and the handler is not called again.
  engine_under_test t;
  std::vector<wrox4_utils::error> seen;
  t.engine->send(w::req_msg("a", {}), [&](const std::shared_ptr<w::resp_ctx>& c) {
    EXPECT_TRUE(c->msg.empty());
    seen.push_back(c->error);
  });
  t.loop->advance(seconds(14));
  EXPECT_TRUE(seen.empty());
  t.loop->advance(seconds(1));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], wrox4_utils::error(w::exchange_error::timeout, "Exchange timeout occurred"));
  t.loop->advance(seconds(100));
  EXPECT_EQ(seen.size(), 1u);

  const std::string id = t.sent[0].header["id"];
  t.feed(raw_message(with(header_of("response", id), {{"error", ""}, {"errorCode", 0}})));
  EXPECT_EQ(t.sent.back().header["errorCode"], 1003);
  EXPECT_TRUE(t.errors.at(0) == w::local_error::unknown_request);
  EXPECT_EQ(seen.size(), 1u);
}

// The cmd exchange gets its own 2-second timeout. After the default is set to 0, the later
// exchanges are sent with no timeout, so the loop creates only one timer. An hour on, only cmd has
// timed out; destroying the engine aborts the other two, in the order they were sent.
TEST(Wrox4Timeout, per_send_timeout_overrides_default_and_zero_with_zero_default_never_fires) {
  auto t = std::make_unique<engine_under_test>();
  std::vector<std::string> seen;
  t->engine->send(w::cmd_req_msg("x"), [&](const std::shared_ptr<w::cmd_resp_ctx>& c) {
    seen.push_back("cmd:" + c->error.get_text());
  }, false, seconds(2));
  t->engine->set_default_reply_timeout(seconds(0));
  EXPECT_EQ(t->engine->get_default_reply_timeout(), seconds(0));
  t->engine->send(w::req_msg("a", {}), [&](const std::shared_ptr<w::resp_ctx>& c) {
    seen.push_back("req:" + c->error.get_text());
  });
  t->engine->send(w::http_req_msg("GET", "/"), [&](const std::shared_ptr<w::http_resp_ctx>& c) {
    seen.push_back("http:" + c->error.get_text());
  });
  EXPECT_EQ(t->loop->created(), 1);
  t->loop->advance(seconds(3600));
  EXPECT_EQ(seen, std::vector<std::string>{"cmd:Exchange timeout occurred"});
  t->engine.reset();
  EXPECT_EQ(seen, (std::vector<std::string>{"cmd:Exchange timeout occurred", "req:Exchange aborted",
                                            "http:Exchange aborted"}));
}

TEST(Wrox4Timeout, destroying_the_engine_aborts_every_waiting_exchange_once) {
  // Destroying the engine calls each waiting reply handler once with exchange_error::aborted. The
  // context is already expired inside that call, so the handler cannot answer through it.
  auto t = std::make_unique<engine_under_test>();
  int aborted = 0;
  bool ctx_expired = false;
  for (int i = 0; i < 2; ++i) {
    t->engine->send(w::req_msg("a", {}), [&](const std::shared_ptr<w::resp_ctx>& c) {
      if (c->error == w::exchange_error::aborted) ++aborted;
      ctx_expired = c->expired();
    });
  }
  t->engine.reset();
  EXPECT_EQ(aborted, 2);
  EXPECT_TRUE(ctx_expired);
}

TEST(Wrox4Timeout, reply_check_false_consumes_reply_and_timeout_silently) {
  // The check returns false, so every exchange sent with true as the third argument is finished by
  // the check alone. Traced: a's reply is consumed (check 1) and a repeat of it draws 1003; b
  // times out (check 2); c was sent unchecked, so its timeout reaches its handler. Result: checks
  // 2, calls 1.
  engine_under_test t;
  int calls = 0, checks = 0;
  auto check = t.engine->set_reply_check_handler([&](const std::shared_ptr<w::reply_ctx>&) {
    ++checks;
    return false;
  });
  t.engine->send(w::req_msg("a", {}), [&](const std::shared_ptr<w::resp_ctx>&) { ++calls; }, true);
  t.engine->send(w::req_msg("b", {}), [&](const std::shared_ptr<w::resp_ctx>&) { ++calls; }, true);
  t.engine->send(w::req_msg("c", {}), [&](const std::shared_ptr<w::resp_ctx>&) { ++calls; }, false);
  const std::string id0 = t.sent[0].header["id"];
  t.feed(raw_message(with(header_of("response", id0), {{"error", ""}, {"errorCode", 0}})));
  t.feed(raw_message(with(header_of("response", id0), {{"error", ""}, {"errorCode", 0}})));
  EXPECT_EQ(t.sent.back().header["errorCode"], 1003) << "the first reply consumed the exchange";
  t.loop->advance(seconds(15));
  EXPECT_EQ(checks, 2);
  EXPECT_EQ(calls, 1) << "only the unchecked exchange reached its handler";
}

// After its link is released, the exchange swallows a reply with no 1003 and no local error and
// never calls the handler. The id stays taken until the 15-second timer, after which the same
// reply draws 1003.
TEST(Wrox4Timeout, released_exchange_swallows_its_reply_and_keeps_its_id_until_the_timer) {
  engine_under_test t;
  int calls = 0;
  auto link = t.engine->send(w::req_msg("a", {}), [&](const std::shared_ptr<w::resp_ctx>&) { ++calls; });
  const std::string id = t.sent[0].header["id"];
  EXPECT_TRUE(link.active());
  link.release();
  EXPECT_FALSE(link.active());
  const auto reply = raw_message(with(header_of("response", id), {{"error", ""}, {"errorCode", 0}}));
  t.feed(reply);
  EXPECT_EQ(t.sent.size(), 1u);
  EXPECT_TRUE(t.errors.empty());
  t.loop->advance(seconds(15));
  t.feed(reply);
  EXPECT_EQ(t.sent.back().header["errorCode"], 1003) << "the timer freed the id";
  EXPECT_EQ(calls, 0);
}

// Finished exchanges leave their table entries for the next requests: an
// old link or a late reply must never reach the exchange that took over.
TEST(Wrox4Timeout, a_finished_exchanges_link_and_id_never_reach_the_exchange_after_it) {
  // Traced: a finishes and its link goes inactive. b gets a fresh id, and releasing a's stale link
  // leaves b active. A late reply to a's id draws 1003 and the one local error, then b finishes. c
  // times out and d is released then times out; their stale links are released afterwards, and e
  // must stay active and finish normally.
  engine_under_test t;
  std::vector<std::string> seen;
  // Replies to whatever id was sent at sent_index and returns that id, so later checks can compare
  // against it.
  const auto reply_to = [&](size_t sent_index) {
    const std::string id = t.sent[sent_index].header["id"];
    t.feed(raw_message(with(header_of("response", id), {{"error", ""}, {"errorCode", 0}})));
    return id;
  };
  auto first = t.engine->send(w::req_msg("a", {}), [&](const std::shared_ptr<w::resp_ctx>&) { seen.push_back("a"); });
  const std::string first_id = reply_to(0);
  EXPECT_FALSE(first.active());
  auto second = t.engine->send(w::req_msg("b", {}), [&](const std::shared_ptr<w::resp_ctx>&) { seen.push_back("b"); });
  EXPECT_NE(t.sent[1].header["id"], first_id);
  EXPECT_TRUE(second.active());
  // The first exchange has already finished, so this release must not touch the exchange that may
  // now occupy its slot.
  first.release();
  EXPECT_TRUE(second.active()) << "the old link released the new exchange";
  reply_to(0);
  EXPECT_EQ(t.sent.back().header["errorCode"], 1003) << "a late reply to the first id";
  reply_to(1);
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));

  // A timed-out and a released exchange free their entries too.
  auto third = t.engine->send(w::req_msg("c", {}), [&](const std::shared_ptr<w::resp_ctx>& c) {
    seen.push_back("c:" + c->error.get_text());
  });
  t.loop->advance(seconds(15));
  auto fourth = t.engine->send(w::req_msg("d", {}), [&](const std::shared_ptr<w::resp_ctx>&) { seen.push_back("d"); });
  // Releasing fourth here and again after its timer has fired must both be harmless.
  fourth.release();
  t.loop->advance(seconds(15));
  auto fifth = t.engine->send(w::req_msg("e", {}), [&](const std::shared_ptr<w::resp_ctx>&) { seen.push_back("e"); });
  third.release();
  fourth.release();
  EXPECT_TRUE(fifth.active());
  reply_to(t.sent.size() - 1);
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c:Exchange timeout occurred", "e"}));
  ASSERT_EQ(t.errors.size(), 1u);
  // The only local error is the late reply to the first id; the swallowed and timed-out replies
  // add none.
  EXPECT_EQ(t.errors[0].get_text(), "Unknown request [" + first_id + "]");
}

// A reply handler that throws is reported through the error handler. On a reply the text names the
// exchange id; on a timeout it says "on reply (timeout)". Each carries the exception's what().
TEST(Wrox4Timeout, throwing_reply_handlers_are_reported_with_their_paths) {
  engine_under_test t;
  t.engine->send(w::req_msg("a", {}), [](const std::shared_ptr<w::resp_ctx>&) {
    throw std::runtime_error("r");
  });
  t.engine->send(w::req_msg("b", {}), [](const std::shared_ptr<w::resp_ctx>&) {
    throw std::runtime_error("t");
  });
  const std::string id = t.sent[0].header["id"];
  t.feed(raw_message(with(header_of("response", id), {{"error", ""}, {"errorCode", 0}})));
  t.loop->advance(seconds(15));
  ASSERT_EQ(t.errors.size(), 2u);
  EXPECT_EQ(t.errors[0].get_text(), "Failed handler [" + id + "]: r");
  EXPECT_EQ(t.errors[1].get_text(), "Failed handler on reply (timeout): t");
}

// Body compression starts out as none. After new defaults are set, the first event uses them and
// the second overrides both with none. Offset 2 of the wire is read as 1 for the first send and 0
// for the second, and the compressed message is smaller. Decoding gives the original 1000 bytes
// back either way. A name that is not UTF-8 makes send throw the JSON library's exception.
TEST(Wrox4Send, compression_defaults_and_per_send_choices_reach_the_wire) {
  engine_under_test t;
  EXPECT_EQ(t.engine->get_default_body_comperssion(), compression::none);
  t.engine->set_default_body_comperssion(compression::zlib_best);
  t.engine->set_default_header_comperssion(compression::zlib_fastest);
  t.engine->send(w::event_msg("e", wrox4_utils::payload(bytes(1000, 'a'))));
  t.engine->send(w::event_msg("e", wrox4_utils::payload(bytes(1000, 'a'))), compression::none, compression::none);
  const auto& c = t.sent[0].wire;
  EXPECT_EQ(c[2], 1);
  const auto& p = t.sent[1].wire;
  EXPECT_EQ(p[2], 0);
  EXPECT_LT(c.size(), p.size());
  EXPECT_EQ(t.sent[0].body, bytes(1000, 'a'));
  EXPECT_THROW(t.engine->send(w::event_msg("\xFF", {})), nlohmann::json::exception);
}

// Each body format is written as the container writes it, and one the
// container does not know fails with the container's own error.
TEST(Wrox4Send, body_formats_are_the_containers_encoding) {
  // raw appears twice so that a format repeated after others is still written exactly as the
  // container writes it. The body part must equal the container's own compose() of the same bytes
  // and format.
  engine_under_test t;
  for (const format f : {format::raw, format::text, format::json, format::raw}) {
    t.engine->send(w::event_msg("e", wrox4_utils::payload(text_bytes("{}"), f)));
    const auto& m = t.sent.back();
    EXPECT_EQ(m.body_format, f);
    // This follows the container's layout: 8 bytes of part header, then the header text, and
    // everything after that is the body part.
    const size_t header_part_size = 8 + m.header_text.size();
    const bytes expected_body_part = kelvo_part<kelvo_part_type::body>(text_bytes("{}"), f).compose();
    EXPECT_EQ(bytes(m.wire.begin() + static_cast<long>(header_part_size), m.wire.end()), expected_body_part);
  }
  // Per the comment above, 7 is a format the container does not know; the engine's exception text
  // must then match the container's own word for word.
  const auto unknown = static_cast<format>(7);
  std::string engine_error, container_error;
  try {
    t.engine->send(w::event_msg("e", wrox4_utils::payload(bytes{}, unknown)));
  } catch (const std::exception& e) {
    engine_error = e.what();
  }
  try {
    kelvo_part<kelvo_part_type::body>(bytes{}, unknown).compose();
  } catch (const std::exception& e) {
    container_error = e.what();
  }
  EXPECT_FALSE(container_error.empty());
  EXPECT_EQ(engine_error, container_error);
}

// ---- header text on both sides ----

// Headers are written member by member; the text must be exactly the JSON
// library's compact dump of the same object, escapes and all.
TEST(Wrox4HeaderText, written_headers_are_the_json_librarys_own_dump) {
  // Each text goes through four writers: an event name, a log level with meta, an HTTP method,
  // path and header key, and a response error text. Every header written must equal the library's
  // dump, escapes included. An empty text is fed as id "i", because an empty id would be answered
  // under a generated id.
  engine_under_test t;
  const std::vector<std::string> texts = {
      "x", "", "with \"quotes\" and \\backslash\\", "line\nbreak\ttab\r\b\f", std::string("nul\0byte", 8),
      "\x01\x1f\x7f", "caf\xC3\xA9 \xF0\x9F\x98\x80", "   spaced   ", std::string(300, 'a')};
  for (const auto& text : texts) {
    t.engine->send(w::event_msg(text, {}));
    t.engine->send(w::log_msg(text, "body", wrox4_utils::json::type::any(json{{"k", text}, {"n", {1, -2.5, nullptr}}})));
    wrox4_utils::json::type::object headers;
    (**headers)[text] = json{{"a", text}};
    t.engine->send(w::http_req_msg(text, "/p" + text, {}, headers), [](const std::shared_ptr<w::http_resp_ctx>&) {});
    // Each iteration re-registers "r" with a handler capturing the current text, replacing the
    // previous one, so each response carries that iteration's text.
    auto l = t.engine->set_req_handler("r", [&](const std::shared_ptr<w::exchange_ctx>& c) {
      c->respond(w::resp_msg(-7, text));
    });
    t.feed(raw_message(with(header_of("request", text.empty() ? "i" : text), {{"action", "r"}})));
  }
  ASSERT_EQ(t.sent.size(), texts.size() * 4);
  for (const auto& m : t.sent) EXPECT_EQ(m.header_text, m.header.dump());
  // sent[3] is the fourth message of the first iteration, the response to the fed request, whose
  // text is "x".
  EXPECT_EQ(t.sent[3].header["error"], "x");
  EXPECT_EQ(t.sent[3].header["errorCode"], -7);

  // Text that is not UTF-8 fails as the library fails on it, and sends nothing.
  const std::string bad = "ok\xFF";
  // expected is taken from the library itself, so the engine must throw the library's own
  // exception unchanged. The send count must not move, so nothing partial reaches the wire.
  std::string expected;
  try {
    (void)json(bad).dump();
  } catch (const json::exception& e) {
    expected = e.what();
  }
  ASSERT_FALSE(expected.empty());
  const auto sent_before = t.sent.size();
  try {
    t.engine->send(w::event_msg(bad, {}));
    ADD_FAILURE() << "sent text that is not UTF-8";
  } catch (const json::exception& e) {
    EXPECT_EQ(e.what(), expected);
  }
  EXPECT_EQ(t.sent.size(), sent_before);
}

// Compact plain headers are read without building a JSON value; every other
// form a peer may write must read exactly as the JSON library reads it.
TEST(Wrox4HeaderText, headers_of_any_valid_form_read_as_the_json_library_reads_them) {
  struct row {
    const char* header;
    const char* action;  // null: the request handler must not run
    const char* error;   // the local error's text begins with this, or null
  };
  const std::vector<row> rows = {
      {R"({"action":"ping","id":"r","timestamp":1,"type":"request"})", "ping", nullptr},
      {" {\n \"type\" : \"request\" ,\t\"id\":\"r\",\r\"action\": \"ping\", \"timestamp\": 1 } ", "ping", nullptr},
      {R"({"type":"request","id":"r","action":"\u0070ing","timestamp":1})", "ping", nullptr},
      {R"({"type":"request","id":"x","id":"r","action":"ping","timestamp":1})", "ping", nullptr},
      {R"({"type":"request","id":"r","action":"ping","timestamp":1.5e300})", "ping", nullptr},
      {R"({"type":"request","id":"r","action":"ping","timestamp":123456789012345678901234567890})", "ping", nullptr},
      {R"({"type":"request","id":"r","action":"p\u00efng","timestamp":1})", "p\xC3\xAFng", nullptr},
      {R"({"type":"request","id":"r","action":"ping","extra":{"deep":[1,{"x":null}]},"t":true})", "ping", nullptr},
      {R"({"type":"request","id":"r","action":7})", nullptr, "Failed to get value of filed [action]"},
      {R"({"type":"request","action":"ping"})", nullptr, "Failed to get value of filed [id]"},
      {R"({"type":"request","id":"r","action":"ping",})", nullptr, "Failed to parse header"},
      {R"({"type":"request","id":"r","action":"ping"} x)", nullptr, "Failed to parse header"},
      {"{\"type\":\"request\",\"id\":\"r\",\"action\":\"p\x01ng\"}", nullptr, "Failed to parse header"},
      {"{\"type\":\"request\",\"id\":\"r\",\"action\":\"p\xFFng\"}", nullptr, "Failed to parse header"},
      {R"({"type":"request","id":"r","action":"ping","n":01})", nullptr, "Failed to parse header"},
  };
  for (const auto& r : rows) {
    engine_under_test t;
    std::string seen_action, seen_id;
    auto l = t.engine->set_req_handler([&](const std::shared_ptr<w::exchange_ctx>& c) {
      seen_action = c->msg.action;
      seen_id = c->id;
    });
    t.feed(raw_header_text(r.header));
    EXPECT_EQ(seen_action, r.action ? r.action : "") << r.header;
    if (r.action) {
      EXPECT_EQ(seen_id, "r") << r.header;
    }
    if (r.error) {
      ASSERT_EQ(t.errors.size(), 1u) << r.header;
      EXPECT_EQ(t.errors[0].get_text().rfind(r.error, 0), 0u) << r.header << ": " << t.errors[0].get_text();
    } else {
      // gtest streams the message only when the check fails, so errors[0] is read only when errors
      // is non-empty.
      EXPECT_TRUE(t.errors.empty()) << r.header << ": " << t.errors[0].get_text();
    }
  }
}

// Header values are scanned several bytes at a time: a byte that needs the
// JSON library's reading must be found wherever it stands in a long value.
TEST(Wrox4HeaderText, a_byte_needing_the_json_librarys_reading_is_found_at_any_position) {
  // The inserted text sits at every offset from 0 to 18 inside 18 padding letters, so chunked
  // scanning must catch it at any alignment. By JSON rules, DEL (0x7F) and valid UTF-8 may appear
  // raw, while 0x01 and tab must be escaped. 0xFF is not UTF-8, and a bare quote ends the string
  // early, so the header fails to parse.
  struct row {
    std::string inserted;  // as it stands in the header text
    std::string read;      // what the action reads as; empty: refused
  };
  const std::vector<row> rows = {
      {"\\u0041", "A"},      {"\\\"", "\""},          {"\x7F", "\x7F"},
      {"\xC3\xAF", "\xC3\xAF"}, {"\x01", ""},            {"\xFF", ""},
      {"\t", ""},            {"\"", ""},
  };
  for (const auto& r : rows) {
    for (size_t at = 0; at <= 18; ++at) {
      // before and after always add up to 18 letters, so only the position of the inserted text
      // changes between runs.
      const std::string before(at, 'a'), after(18 - at, 'b');
      engine_under_test t;
      std::string seen;
      auto l = t.engine->set_req_handler([&](const std::shared_ptr<w::exchange_ctx>& c) { seen = c->msg.action; });
      t.feed(raw_header_text("{\"type\":\"request\",\"id\":\"r\",\"action\":\"" + before + r.inserted + after +
                             "\",\"timestamp\":1}"));
      const std::string where = r.inserted + " at " + std::to_string(at);
      if (r.read.empty()) {
        EXPECT_EQ(seen, "") << where;
        ASSERT_EQ(t.errors.size(), 1u) << where;
        EXPECT_EQ(t.errors[0].get_text().rfind("Failed to parse header", 0), 0u) << where;
      } else {
        EXPECT_EQ(seen, before + r.read + after) << where;
        EXPECT_TRUE(t.errors.empty()) << where;
      }
    }
  }
}

TEST(Wrox4HeaderText, reply_codes_of_any_number_form_read_as_before) {
  struct row {
    std::string code;
    int delivered;       // the response's error code when it is delivered
    const char* error;   // else the local error's text begins with this
  };
  const std::vector<row> rows = {
      {"7", 7, nullptr},
      {"-2147483648", std::numeric_limits<int>::min(), nullptr},
      {"7.0", 7, nullptr},
      {"  7  ", 7, nullptr},
      {"2147483648", 0, "Failed to get value of filed [errorCode]"},
      {"7.5", 0, "Failed to get value of filed [errorCode]"},
      {"\"7\"", 0, "Failed to get value of filed [errorCode]"},
  };
  for (const auto& r : rows) {
    engine_under_test t;
    int delivered = 0;
    t.engine->send(w::req_msg("a", {}), [&](const std::shared_ptr<w::resp_ctx>& c) {
      delivered = c->msg->error.get_code();
    });
    const std::string id = t.sent[0].header["id"];
    // The header is written as raw text so the number appears exactly as listed, which the JSON
    // library's own serialiser could not produce.
    t.feed(raw_header_text(R"({"type":"response","id":")" + id + R"(","error":"e","errorCode":)" + r.code + "}"));
    if (r.error) {
      ASSERT_EQ(t.errors.size(), 1u) << r.code;
      EXPECT_EQ(t.errors[0].get_text().rfind(r.error, 0), 0u) << r.code << ": " << t.errors[0].get_text();
    } else {
      EXPECT_TRUE(t.errors.empty()) << r.code;
      EXPECT_EQ(delivered, r.delivered) << r.code;
    }
  }
}

// A reply that arrives inside a handler of the same engine is read while
// the outer message is still being handled.
TEST(Wrox4Receive, nested_receive_inside_a_handler_reads_its_own_message) {
  engine_pair p;
  std::string inner_reply, outer_reply;
  auto inner = p.a->set_req_handler("inner", [](const std::shared_ptr<w::exchange_ctx>& c) {
    c->respond(w::resp_msg(wrox4_utils::payload(text_bytes("inner-body"))));
  });
  auto outer = p.b->set_req_handler("outer", [&](const std::shared_ptr<w::exchange_ctx>& c) {
    // Sent from inside b's receive; the reply comes back into b nested.
    p.b->send(w::req_msg("inner", {}), [&](const std::shared_ptr<w::resp_ctx>& r) {
      inner_reply = as_text(r->msg->payload.get_data());
    });
    // This runs after the inner exchange has finished, so c->msg must still be intact after the
    // nested receive.
    c->respond(w::resp_msg(wrox4_utils::payload(text_bytes("outer:" + as_text(c->msg.payload.get_data())))));
  });
  p.a->send(w::req_msg("outer", wrox4_utils::payload(text_bytes("x"))), [&](const std::shared_ptr<w::resp_ctx>& r) {
    outer_reply = as_text(r->msg->payload.get_data());
  });
  EXPECT_EQ(inner_reply, "inner-body");
  EXPECT_EQ(outer_reply, "outer:x");
  EXPECT_TRUE(p.a_errors.empty());
  EXPECT_TRUE(p.b_errors.empty());
}

}  // namespace
}  // namespace qorv
