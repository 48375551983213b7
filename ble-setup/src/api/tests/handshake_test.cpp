/*
 * Exercises the handshake state of ApiWrox4If against simulated phones. Each phone has a Link that
 * queues the session's outgoing messages, a wrox4 engine whose output flows back into that link,
 * and a key pair. SetUp makes a temporary directory holding a shell script used as the credentials
 * program, puts the sysknot directory first on PATH and points a PinBoard at a PIN file there. Ask
 * runs the shared io_context until a reply arrives, Advance moves SetupClock, and stderr stays
 * captured so that Logged can search all output. The tests cover validation, budgets, proof
 * nonces, credentials failures, the deadline and the PIN rules.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "api/api_active.h"
#include "api/api_handshake.h"
#include "qorv/hex.h"
#include "util/crypto.h"
#include "wrox4/asio.h"

namespace {

using qorv::ApiWrox4If;
using qorv::Bytes;
using qorv::Connection;
using json = nlohmann::json;
using namespace std::chrono_literals;

// An absent file reads as an empty string, just like an empty one, so checks against "" pass
// either way.
std::string ReadFile(std::string const& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A secured link whose far end is the phone's own wrox4 engine.
class Link : public qorv::SecureConnection {
public:
  explicit Link(std::string name) : SecureConnection(std::move(name)) {}
  // Messages sent while the link is not up are dropped, not queued.
  void Send(Bytes const& message) override {
    if (IsUp()) to_phone.push_back(message);
  }
  // Only counts: the state is left alone, so tests read closes to see a close.
  void Close() override { ++closes; }
  void Set(State s) { SetState(s); }
  // The keys are set before the state turns Connected, so whatever reacts to that change already
  // finds them.
  void Agree(Bytes const& local, Bytes const& remote) {
    SetPublicKeys(local, remote);
    SetState(State::Connected);
  }
  std::vector<Bytes> to_phone;
  int closes = 0;
};

struct Reply {
  // Stays -1 when no reply arrived.
  int code = -1;
  std::string text;
  std::string body;
  // nlohmann::json::parse throws on a body that is not JSON, including an empty one.
  json Json() const { return json::parse(body); }
};

// One phone on one session: its link, its engine and its key pair.
struct Phone {
  // The engine's callback holds this Phone's address, which stays valid because the fixture keeps
  // each Phone behind a unique_ptr.
  Phone(std::shared_ptr<asio::io_context> io, std::string const& name)
      : link(std::make_shared<Link>(name)),
        loop(std::make_shared<qorv::wrox4_utils::asio::event_loop>(*io)),
        engine(std::make_unique<qorv::wrox4::wrox4>(loop, [this](Bytes const& m) { link->DeliverData(m); })) {
    // These are fixed 32-byte patterns, handed to Agree as the link's public keys. The secret test
    // expects server_link_key back as the answer.
    server_link_key = Bytes(32, 0x42);
    link_key = Bytes(32, 0x17);
  }
  std::shared_ptr<Link> link;
  std::shared_ptr<qorv::wrox4_utils::event_loop> loop;
  std::unique_ptr<qorv::wrox4::wrox4> engine;
  std::unique_ptr<ApiWrox4If> session;
  Bytes link_key;         // the phone's key-agreement public key
  Bytes server_link_key;  // the daemon's
  // dh must be declared before public_key, which is initialised from the key pair dh generates.
  qorv::DhSession dh{{}, false};
  Bytes public_key = dh.GenerateKeyPair();
};

class Handshake : public ::testing::Test {
protected:
  void SetUp() override {
    char pattern[] = "/tmp/handshake-XXXXXX";
    // mkdtemp rewrites the X's in place; the ASSERT ends SetUp if no directory could be made.
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir = pattern;
    pin_path = dir + "/system-state";
    std::string const sysknot = std::string(QORV_PLATFORM_DIR) + "/sysknot";
    // Prepending puts the programs of the sysknot directory ahead of any others of the same name.
    // The tests later read sysknot.log in dir to see what was reported.
    setenv("PATH", (sysknot + ":" + getenv("PATH")).c_str(), 1);
    setenv("SYSKNOT_LOG", (dir + "/sysknot.log").c_str(), 1);
    // The credentials program by user name; it records its arguments.
    std::ofstream(dir + "/creds") << "#!/bin/sh\n"
                                  << "d=" << dir << "\n"
                                  << "printf '%s\\n' \"$#\" \"$1\" > \"$d/args\"\n"
                                  << "case \"$1\" in\n"
                                  << "  installer) echo '{\"public\":{\"name\":\"Installer\"},"
                                     "\"private\":{\"active\":true,\"encrypted\":\"blob-1\"}}' ;;\n"
                                  << "  bob) echo '{\"public\":null,\"private\":{\"active\":false}}' ;;\n"
                                  << "  broken) printf 'bad\\033[31m stderr\\n' >&2; exit 2 ;;\n"
                                  << "  garbage) echo '{\"public\":1,\"private\":{\"encrypted\":\"TOPSECRET\"' ;;\n"
                                  << "  slow) i=0; while [ ! -e \"$d/go\" ] && [ $i -lt 3000 ]; do sleep 0.01; "
                                     "i=$((i+1)); done\n"
                                  << "        echo '{\"public\":2,\"private\":{\"active\":true,\"encrypted\":\"b\"}}' ;;\n"
                                  << "  *) exit 1 ;;\n"
                                  << "esac\n";
    ::chmod((dir + "/creds").c_str(), 0755);
    // The script answers by its first argument. installer is active and has a blob, while bob is
    // inactive with a null public part. broken writes escape bytes to stderr and exits 2, and
    // garbage prints cut-off JSON. slow polls for a go file for at most 3000 × 0.01 s ≈ 30 s, and
    // any other name exits 1.
    settings.credentials_exe = dir + "/creds";
    // Tests that need other options replace this board before calling Connect, because settings is
    // handed to each session as it is constructed.
    settings.pins = std::make_shared<qorv::PinBoard>(qorv::PinBoard::Options{pin_path});
    ::testing::internal::CaptureStderr();
  }
  void TearDown() override {
    // Phones go first, so their sessions are torn down while the PIN board and the directory still
    // exist.
    phones.clear();
    settings.pins.reset();
    log += ::testing::internal::GetCapturedStderr();
    std::system(("rm -rf " + dir).c_str());
    // Captured stderr would otherwise be lost, so it is echoed when the test failed.
    if (HasFailure()) std::cerr << log;
  }
  std::string Log() {
    // Appends what was captured and restarts the capture, so repeated calls keep the whole history
    // for Logged.
    log += ::testing::internal::GetCapturedStderr();
    ::testing::internal::CaptureStderr();
    return log;
  }
  bool Logged(std::string const& text) { return Log().find(text) != std::string::npos; }

  Phone& Connect(std::string const& name = "phone-1") {
    // Each Phone sits behind a unique_ptr, so references handed out earlier stay valid when the
    // vector grows.
    phones.push_back(std::make_unique<Phone>(io, name));
    Phone& p = *phones.back();
    // The session is made on an unconnected link, and Agree then turns the link Connected, so the
    // session goes through that state change.
    p.session = std::make_unique<ApiWrox4If>(io, p.link, ApiWrox4If::Limits{}, ApiWrox4If::Commands(), settings);
    p.link->Agree(p.server_link_key, p.link_key);
    return p;
  }

  // Runs the loop until the phone has its answer (processes answer later).
  Reply Ask(Phone& p, std::string const& action, qorv::wrox4_utils::payload body) {
    Reply out;
    bool done = false;
    auto link = p.engine->send(qorv::wrox4::req_msg(action, std::move(body)),
                               [&](std::shared_ptr<qorv::wrox4::resp_ctx> const& ctx) {
                                 done = true;
                                 if (!ctx->msg) return;
                                 auto const& data = ctx->msg->payload.get_data();
                                 out = {ctx->msg->error.get_code(), ctx->msg->error.get_text(),
                                        std::string(data.begin(), data.end())};
                               });
    // A credentials run is a real process, so the wait is measured by the wall clock, with a 20 s
    // limit.
    auto const deadline = std::chrono::steady_clock::now() + 20s;
    while (!done && std::chrono::steady_clock::now() < deadline) {
      Deliver(p);
      if (done) break;
      // run_one_for leaves the context stopped once it runs out of work, and a stopped context
      // runs nothing until it is restarted.
      if (io->stopped()) io->restart();
      io->run_one_for(10ms);
    }
    // A missing reply is recorded as a failure, and out comes back with code -1.
    EXPECT_TRUE(done) << action;
    return out;
  }
  Reply Ask(Phone& p, std::string const& action, json const& body) { return Ask(p, action, qorv::wrox4_utils::payload(body)); }
  void Deliver(Phone& p) {
    auto pending = std::move(p.link->to_phone);
    p.link->to_phone.clear();
    // Moved out first because receiving can queue new messages, which wait for the next call.
    for (auto const& m : pending) p.engine->receive(m, true, 1 << 20, 1 << 20);
  }
  // Moves the session clock and runs what fell due.
  void Advance(qorv::SetupClock::duration step) {
    qorv::SetupClock::Advance(*io, step);
    Settle();
  }
  void Settle() {
    if (io->stopped()) io->restart();
    // At most 50 handlers, each wait capped at 1 ms, so Settle returns within about 50 ms even
    // when idle.
    for (int i = 0; i < 50; ++i) io->run_one_for(1ms);
  }
  std::string Pin() {
    std::string const text = ReadFile(pin_path);
    std::smatch m;
    // regex_match needs the whole file to match, so the PIN is exactly four digits from 1000 to
    // 9999, with nothing after it.
    EXPECT_TRUE(std::regex_match(text, m, std::regex("security_auth ([1-9][0-9]{3})"))) << "[" << text << "]";
    // Empty when the file did not match, after the failed expectation has been recorded.
    return m.size() > 1 ? m[1].str() : "";
  }
  // The phone's box of `proof` under the key of the user's blob.
  Bytes Box(Phone& p, Bytes const& server_key, std::string const& blob, Bytes const& proof, std::uint32_t counter) {
    // The bytes of the user's blob text go into the key together with the server's key.
    Bytes const key = p.dh.ComputeSharedKey(server_key, Bytes(blob.begin(), blob.end()));
    return qorv::SecretboxEncryptCounter(proof, counter, key);
  }
  Bytes Open(Phone& p, std::string const& text, std::uint32_t counter) {
    // Uses the shared key the DhSession already holds instead of computing one, so it follows a
    // Box call on the same phone.
    return qorv::SecretboxDecryptCounter(qorv::Base64Decode(text), counter, p.dh.GetSharedKey());
  }
  json StartRequest(Phone& p, char const* user) {
    json request{{"key", qorv::ToHexString(p.public_key)}};
    // A null user leaves the field out.
    if (user) request["user"] = user;
    return request;
  }

  // One io_context serves every phone and session, so an Ask for one phone also runs the handlers
  // of the others.
  std::shared_ptr<asio::io_context> io = std::make_shared<asio::io_context>();
  std::string dir;
  std::string pin_path;
  std::string log;
  qorv::HandshakeSettings settings;
  // Declared last, so the phones would be destroyed before settings and io even without TearDown.
  std::vector<std::unique_ptr<Phone>> phones;
};

TEST_F(Handshake, answers_bad_requests_by_the_table_and_counts_the_budget) {
  Phone& p = Connect();
  std::string const key = qorv::ToHexString(p.public_key);
  // The rows run in order on one session. The empty object gets code 0 with a null body. A key of
  // 62 hex digits (31 bytes) and one of non-hex letters both get Bad key. hdshkFinish gets Bad
  // state both before any key and after a key without credentials.
  struct Row {
    char const* action;
    qorv::wrox4_utils::payload body;
    int code;
    char const* text;
    char const* reply;
  } const rows[] = {
      {"hdshkStart", qorv::wrox4_utils::payload(Bytes{'h', 'i'}, qorv::wrox4_utils::payload::format::text), 2,
       "Unexpected KelVo body type: Must be JSON", "{}"},
      {"hdshkStart", json::object(), 0, "", "null"},
      {"hdshkStart", json{{"key", 7}}, 3, "Invalid payload: Key must be of type hex-string ", "{}"},
      {"hdshkStart", json{{"key", key.substr(0, 62)}}, 3, "Invalid payload: Bad key", "{}"},
      {"hdshkStart", json{{"key", std::string(64, 'z')}}, 3, "Invalid payload: Bad key", "{}"},
      {"hdshkFinish", json{{"secret", "AAAA"}}, 6, "Bad state", "{}"},
      {"hdshkStart", json{{"key", key}, {"user", 5}}, 3, "Invalid payload: User name must be of type string", "{}"},
      {"hdshkFinish", json{{"secret", "AAAA"}}, 6, "Bad state", "{}"},  // a key, but no credentials yet
      {"newDevAuth", json::object(), 3, "Invalid payload: PIN is missing or invalid", "{}"},
      {"newDevAuth", json{{"pin", 1234}}, 3, "Invalid payload: PIN is missing or invalid", "{}"},
      {"connsGet", json::object(), 1, "Unknown action", nullptr},
  };
  for (auto const& row : rows) {
    Reply const r = Ask(p, row.action, row.body);
    EXPECT_EQ(r.code, row.code) << row.action << " " << r.text;
    EXPECT_EQ(r.text, row.text);
    // A null reply leaves the body unchecked.
    if (row.reply) {
      EXPECT_EQ(r.body, row.reply);
    }
  }
  // The reply's one member, key, is 64 uppercase hex digits, that is 32 bytes.
  Reply const accepted = Ask(p, "hdshkStart", json{{"key", key}});
  EXPECT_TRUE(std::regex_match(accepted.Json()["key"].get<std::string>(), std::regex("[0-9A-F]{64}")));
  EXPECT_EQ(accepted.Json().size(), 1u);
  // Both Bad key rows are logged: one line ends at the reason, the other adds detail after a
  // colon.
  EXPECT_TRUE(Logged("WARN | ApiWrox4If [phone-1]: Bad key\n"));
  EXPECT_TRUE(Logged("WARN | ApiWrox4If [phone-1]: Bad key: "));

  // Nine counted so far (the text body too); seven more, then refusals.
  for (int i = 0; i < 7; ++i) EXPECT_EQ(Ask(p, i % 2 ? "hdshkFinish" : "hdshkStart", json::object()).code, i % 2 ? 6 : 0);
  for (char const* action : {"hdshkStart", "hdshkFinish"}) {
    Reply const r = Ask(p, action, json::object());
    EXPECT_EQ(r.code, 4);
    EXPECT_EQ(r.text, "Too many requests");
  }
  // newDevAuth is outside that budget and is still compared, and 0000 can never be a shown PIN,
  // since those start at 1000.
  EXPECT_EQ(Ask(p, "newDevAuth", json{{"pin", "0000"}}).text, "Invalid payload: Invalid PIN code");
  // The refusals leave the session in Handshake.
  EXPECT_TRUE(p.session->IsState<ApiWrox4If::HandshakeState>());
}

TEST_F(Handshake, a_user_proves_the_link_keys_and_gets_the_answer_at_n_plus_2) {
  // Both secret modes run, each on a new phone, because settings is changed before Connect builds
  // that phone's session.
  for (bool start_keys : {false, true}) {
    SCOPED_TRACE(start_keys ? "hdshkStart keys" : "link keys");
    settings.use_start_key_for_secret = start_keys;
    settings.nonce_start = start_keys ? 0x100u : qorv::kHandshakeNonceStart;
    Phone& p = Connect(start_keys ? "phone-2" : "phone-1");
    Reply const started = Ask(p, "hdshkStart", StartRequest(p, "installer"));
    ASSERT_EQ(started.code, 0) << started.text;
    // auth echoes the public part of the credentials output.
    EXPECT_EQ(started.Json()["auth"], json({{"name", "Installer"}}));
    Bytes const server_key = qorv::FromHexString(started.Json()["key"].get<std::string>());
    // The script got exactly one argument, the user name.
    EXPECT_EQ(ReadFile(dir + "/args"), "1\ninstaller\n");
    // With start keys the phone proves its hdshkStart key and expects the server's start key back;
    // otherwise it proves its link key and expects the daemon's link key.
    Bytes const proof = start_keys ? p.public_key : p.link_key;
    Bytes const answer = start_keys ? server_key : p.server_link_key;
    // With nonce_start 0x100 = 256, the wrong box uses 257, the accepted one 258, and the reply
    // opens at 259.
    std::uint32_t const n = settings.nonce_start;

    // A box of the wrong key uses up n+1; the next attempt goes with n+2.
    Reply const wrong =
        Ask(p, "hdshkFinish", json{{"secret", qorv::Base64Encode(Box(p, server_key, "blob-1", Bytes(32, 1), n + 1))}});
    EXPECT_EQ(wrong.code, 7);
    EXPECT_EQ(wrong.text, "Bad secret");
    EXPECT_TRUE(Logged("WARN | ApiWrox4If [" + p.link->GetName() + "]: Bad secret: Mismatch"));

    Reply const done =
        Ask(p, "hdshkFinish", json{{"secret", qorv::Base64Encode(Box(p, server_key, "blob-1", proof, n + 2))}});
    ASSERT_EQ(done.code, 0) << done.text;
    EXPECT_EQ(Open(p, done.Json()["secret"].get<std::string>(), n + 3), answer);
    EXPECT_TRUE(p.session->IsState<ApiWrox4If::ActiveState>());
    EXPECT_TRUE(Logged("INFO | ApiWrox4If [" + p.link->GetName() + "]: Successful authentication of user \"installer\""));
    EXPECT_EQ(ReadFile(pin_path), "");  // the PIN drawn for this phone is gone
  }
  // The connect report lands in the sysknot log set up in SetUp.
  EXPECT_NE(ReadFile(dir + "/sysknot.log").find("zorp-api ble-setup connected"), std::string::npos);
  // The encrypted blob never reaches the log.
  EXPECT_FALSE(Logged("blob-1"));
}

TEST_F(Handshake, credentials_failures_are_answered_and_logged_without_secrets) {
  Phone& p = Connect();
  // The user name carries shell syntax. The args file and the absent f show that it reaches the
  // script as one argument and is never run by a shell.
  std::string const injected = "x; touch " + dir + "/f";
  // broken's stderr shows up with its escape and newline written as \x escapes, and its exit
  // status 2 in brackets. garbage's parse failure is logged without the output, which holds the
  // encrypted value. The injected name falls to the script's default exit 1. The inactive user
  // starts normally.
  struct Row {
    std::string user;
    int start_code;
    char const* start_text;
    std::string log;
  } const rows[] = {
      {"broken", 5, "Internal failure: Script failure",
       "ERROR | ApiWrox4If [phone-1]: Script failure [2]: bad\\x1b[31m stderr\\x0a\n"},
      {"garbage", 5, "Internal failure: Failed to parse output of the script",
       "ERROR | ApiWrox4If [phone-1]: Failed to parse output of the script: "},
      {injected, 5, "Internal failure: Script failure", "Script failure [1]: "},
      {"bob", 0, "", ""},
  };
  for (auto const& row : rows) {
    SCOPED_TRACE(row.user);
    Reply const r = Ask(p, "hdshkStart", StartRequest(p, row.user.c_str()));
    EXPECT_EQ(r.code, row.start_code);
    EXPECT_EQ(r.text, row.start_text);
    // Each start passes just the name, as the single argument.
    EXPECT_EQ(ReadFile(dir + "/args"), "1\n" + row.user + "\n");
    if (!row.log.empty()) {
      EXPECT_TRUE(Logged(row.log));
    }
  }
  EXPECT_NE(::access((dir + "/f").c_str(), F_OK), 0);
  EXPECT_FALSE(Logged("TOPSECRET"));

  // 48 zero bytes, base64-encoded. The proof is refused with the inactive user named in the log,
  // and the session stays in Handshake.
  Reply const r = Ask(p, "hdshkFinish", json{{"secret", qorv::Base64Encode(Bytes(48, 0))}});
  EXPECT_EQ(r.code, 7);
  EXPECT_TRUE(Logged("WARN | ApiWrox4If [phone-1]: Bad secret: Inappropriate username: \"bob\""));
  EXPECT_TRUE(p.session->IsState<ApiWrox4If::HandshakeState>());
}

TEST_F(Handshake, deadline_counts_from_the_start_and_waits_for_a_credentials_run) {
  Phone& p = Connect();
  // 59 s after Connect the deadline has not yet passed.
  Advance(59s);
  EXPECT_TRUE(p.session->IsState<ApiWrox4If::HandshakeState>());
  // The run outlasts the deadline: answered, then cut at once.
  bool answered = false;
  // Sent without Ask, so the clock can move while the script waits for the go file.
  auto link = p.engine->send(qorv::wrox4::req_msg("hdshkStart", qorv::wrox4_utils::payload(StartRequest(p, "slow"))),
                             [&](std::shared_ptr<qorv::wrox4::resp_ctx> const& ctx) {
                               answered = ctx->msg && ctx->msg->error.get_code() == 0;
                             });
  Deliver(p);
  // Deliver hands the request to the session, and Settle lets it start the script.
  Settle();
  // This is 64 s after Connect, yet with the run pending the link stays open.
  Advance(5s);
  EXPECT_TRUE(p.session->IsState<ApiWrox4If::HandshakeState>());
  EXPECT_EQ(p.link->closes, 0);
  // Lets the script finish; otherwise it would poll for up to about 30 s, longer than the 20 s
  // wait below.
  std::ofstream(dir + "/go") << "";
  auto const deadline = std::chrono::steady_clock::now() + 20s;
  // Runs until the session closes the link, delivering the reply on the way.
  while (p.link->closes == 0 && std::chrono::steady_clock::now() < deadline) {
    if (io->stopped()) io->restart();
    io->run_one_for(10ms);
    Deliver(p);
  }
  // The run's answer goes out first; then the link is closed and the session shuts down with a
  // timeout warning.
  EXPECT_TRUE(answered);
  EXPECT_EQ(p.link->closes, 1);
  EXPECT_TRUE(p.session->IsState<ApiWrox4If::ShutdownState>());
  EXPECT_TRUE(Logged("WARN | ApiWrox4If [phone-1]: Handshake timeout"));
}

TEST_F(Handshake, the_shown_pin_authenticates_a_new_device_and_expires_after_a_minute) {
  Phone& p = Connect();
  // Connect alone draws a PIN for this phone.
  std::string const first = Pin();
  struct stat st {};
  ASSERT_EQ(::stat(pin_path.c_str(), &st), 0);
  // A newly created PIN file is readable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Picks 1000 or 1001, whichever differs from the shown PIN.
  std::string const wrong = first == "1000" ? "1001" : "1000";
  Reply const r = Ask(p, "newDevAuth", json{{"pin", wrong}});
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.text, "Invalid payload: Invalid PIN code");
  EXPECT_TRUE(Logged("WARN | ApiWrox4If [phone-1]: PIN code mismatch, generating new PIN"));
  // The mismatch replaced the PIN, so it is read again.
  std::string const second = Pin();
  Reply const ok = Ask(p, "newDevAuth", json{{"pin", second}});
  EXPECT_EQ(ok.code, 0);
  EXPECT_EQ(ok.body, R"({"status":"success"})");
  // Success empties the file and moves the session to Active.
  EXPECT_EQ(ReadFile(pin_path), "");
  EXPECT_TRUE(p.session->IsState<ApiWrox4If::ActiveState>());
  EXPECT_TRUE(Logged("INFO | ApiWrox4If [phone-1]: New device authenticated with PIN code"));
  EXPECT_NE(ReadFile(dir + "/sysknot.log").find("zorp-api ble-setup connected"), std::string::npos);

  // The next phone's PIN lapses unused.
  p.link->Set(Connection::State::Connected);
  // Setting Connected again on the same link draws a new PIN, which Pin requires.
  Pin();
  Advance(59s);
  Pin();
  // 59 s keeps the PIN shown; one more second makes it 60 s, and the PIN expires and the file is
  // emptied.
  Advance(1s);
  EXPECT_EQ(ReadFile(pin_path), "");
  EXPECT_TRUE(Logged("WARN | ApiWrox4If [phone-1]: PIN code expired, stopping PIN authentication"));
}

TEST_F(Handshake, only_the_whole_shown_pin_authenticates) {
  // Room for every guess of the table: the back-off has its own test.
  settings.pins = std::make_shared<qorv::PinBoard>(qorv::PinBoard::Options{pin_path, 100});
  // The next digit, with 9 wrapping to 1 rather than 0, so a changed first digit still gives a
  // number from 1000 up.
  auto const other = [](char digit) { return static_cast<char>(digit == '9' ? '1' : digit + 1); };
  // Each guess is built from the shown PIN: cut short, lengthened, padded with a blank, NUL or
  // zero, the file's whole line, or one digit changed.
  struct {
    char const* name;
    std::function<std::string(std::string const&)> guess;
  } const rows[] = {
      {"empty", [](std::string const&) { return std::string(); }},
      {"first three digits", [](std::string const& pin) { return pin.substr(0, 3); }},
      {"first digit", [](std::string const& pin) { return pin.substr(0, 1); }},
      {"last three digits", [](std::string const& pin) { return pin.substr(1); }},
      {"one digit more", [](std::string const& pin) { return pin + "0"; }},
      {"twice", [](std::string const& pin) { return pin + pin; }},
      {"a blank after", [](std::string const& pin) { return pin + " "; }},
      {"a blank before", [](std::string const& pin) { return " " + pin; }},
      {"a NUL after", [](std::string const& pin) { return pin + std::string(1, '\0'); }},
      {"a zero before", [](std::string const& pin) { return "0" + pin; }},
      {"the file's line", [](std::string const& pin) { return "security_auth " + pin; }},
      {"last digit changed", [&](std::string const& pin) { return pin.substr(0, 3) + other(pin[3]); }},
      {"first digit changed", [&](std::string const& pin) { return other(pin[0]) + pin.substr(1); }},
  };
  for (auto const& row : rows) {
    // A phone of its own, so that a row let through leaves the next alone.
    Phone& p = Connect(row.name);
    // Read after this phone's Connect, so this is this phone's PIN.
    std::string const shown = Pin();
    Reply const r = Ask(p, "newDevAuth", json{{"pin", row.guess(shown)}});
    EXPECT_EQ(r.code, 3) << row.name;
    EXPECT_EQ(r.text, "Invalid payload: Invalid PIN code") << row.name;
    EXPECT_TRUE(p.session->IsState<ApiWrox4If::HandshakeState>()) << row.name;
    EXPECT_NE(ReadFile(pin_path), "") << row.name << ": a wrong PIN draws a new one";
  }
  Phone& p = Connect("right");
  // A fresh phone that gives its shown PIN whole is accepted.
  Reply const ok = Ask(p, "newDevAuth", json{{"pin", Pin()}});
  EXPECT_EQ(ok.code, 0);
  EXPECT_TRUE(p.session->IsState<ApiWrox4If::ActiveState>());
}

TEST_F(Handshake, guesses_past_the_limit_wait_out_the_back_off_across_phones_and_reconnects) {
  Phone& a = Connect("phone-a");
  // Five wrong guesses, each against a freshly drawn PIN. The fifth locks PIN entry for 30 s and
  // empties the file.
  for (int i = 1; i <= 5; ++i) {
    std::string const pin = Pin();
    Reply const r = Ask(a, "newDevAuth", json{{"pin", pin == "1000" ? "1001" : "1000"}});
    EXPECT_EQ(r.text, "Invalid payload: Invalid PIN code") << i;
  }
  EXPECT_EQ(ReadFile(pin_path), "");
  EXPECT_TRUE(Logged("WARN | ApiWrox4If [phone-a]: PIN code mismatch, PIN authentication locked for 30 s"));
  char const locked[] = "Too many requests: PIN entry locked for 30 s";
  EXPECT_EQ(Ask(a, "newDevAuth", json{{"pin", "1234"}}).text, locked);

  Phone& b = Connect("phone-b");  // another phone: no PIN while locked
  EXPECT_EQ(ReadFile(pin_path), "");
  EXPECT_EQ(Ask(b, "newDevAuth", json{{"pin", "1234"}}).text, locked);
  // Reconnecting the same phone does not reset the lock: after 10 s the remaining time reads 30 −
  // 10 = 20 s.
  a.link->Set(Connection::State::Disconnected);
  a.link->Agree(a.server_link_key, a.link_key);  // the same phone again
  Advance(10s);
  EXPECT_EQ(Ask(a, "newDevAuth", json{{"pin", "1234"}}).text, "Too many requests: PIN entry locked for 20 s");

  // After the remaining 20 s the lock has passed.
  Advance(20s);
  // Nothing to compare yet: a PIN is drawn for this phone.
  EXPECT_EQ(Ask(b, "newDevAuth", json{{"pin", "1234"}}).text, "Invalid payload: Invalid PIN code");
  // The PIN drawn by the previous request is now shown and is accepted.
  EXPECT_EQ(Ask(b, "newDevAuth", json{{"pin", Pin()}}).code, 0);
  EXPECT_TRUE(b.session->IsState<ApiWrox4If::ActiveState>());
}

TEST_F(Handshake, the_device_shows_one_pin_and_a_session_clears_only_its_own) {
  // A stale PIN file that group and others can read, left before any board exists.
  std::ofstream(pin_path) << "security_auth 4321";
  ::chmod(pin_path.c_str(), 0644);
  // Making a board empties the file.
  settings.pins = std::make_shared<qorv::PinBoard>(qorv::PinBoard::Options{pin_path});
  EXPECT_EQ(ReadFile(pin_path), "");  // stale, from an earlier run

  Phone& a = Connect("phone-a");
  std::string const pin_a = Pin();
  struct stat st {};
  ASSERT_EQ(::stat(pin_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);  // others lose their bits
  Phone& b = Connect("phone-b");
  // B's Connect replaces the shown PIN with B's.
  std::string const pin_b = Pin();
  // A's PIN is no longer shown: nothing compared, a new one for A.
  EXPECT_EQ(Ask(a, "newDevAuth", json{{"pin", pin_a}}).text, "Invalid payload: Invalid PIN code");
  std::string const pin_a2 = Pin();
  // No mismatch is logged, because nothing was compared.
  EXPECT_FALSE(Logged("PIN code mismatch"));
  // Destroying B's session leaves A's new PIN shown; destroying A's empties the file.
  b.session.reset();
  EXPECT_EQ(Pin(), pin_a2);
  a.session.reset();
  EXPECT_EQ(ReadFile(pin_path), "");
  (void)pin_b;
}

TEST_F(Handshake, disconnected_is_reported_once_no_phone_is_active) {
  Phone& a = Connect("phone-a");
  ASSERT_EQ(Ask(a, "newDevAuth", json{{"pin", Pin()}}).code, 0);
  Phone& b = Connect("phone-b");
  ASSERT_EQ(Ask(b, "newDevAuth", json{{"pin", Pin()}}).code, 0);
  std::string const log_path = dir + "/sysknot.log";
  // One phone is still active, so there is no disconnected report yet.
  a.link->Set(Connection::State::Disconnected);
  EXPECT_EQ(ReadFile(log_path).find("disconnected"), std::string::npos);
  b.link->Set(Connection::State::Disconnected);
  // Two connect lines, one per phone, then a single disconnected line once the last active phone
  // has gone.
  EXPECT_EQ(ReadFile(log_path),
            "zorp-api ble-setup connected\nzorp-api ble-setup connected\nzorp-api ble-setup disconnected\n");
}

}  // namespace
