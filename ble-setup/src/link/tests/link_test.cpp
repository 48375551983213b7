/*
 * Tests the daemon's BLE setup link in two layers: DhSession key agreement on fixed key pairs, and
 * a BleConnection driven through a FakePort by a simulated Phone. The SetupLink fixture builds one
 * connection object, opens it at a chosen MTU with indications enabled, and lets the phone cut
 * messages into chunks of MTU minus 3 bytes. Drain confirms queued indications one by one and
 * feeds them to the phone's protocol, and Agree plays the phone's half of the key exchange so that
 * later steps start secured. Tests cover framing at several MTUs, malformed input, both deadlines,
 * failed notifications and CCCD/read attribute rules, each reusing the same object across phones.
 */
#include <gtest/gtest.h>

#include <functional>

#include "fake_port.h"
#include "link/ble_auth_proto.h"
#include "link/ble_connection.h"
#include "test_support.h"

namespace {

using qorv::BleConnection;
using qorv::BleProto;
using qorv::DhSession;
using qorv::testing::AuthMessage;
using qorv::testing::Bytes;
using qorv::testing::DhpkMessage;
using qorv::testing::ErrorOf;
using qorv::testing::FakePort;
using qorv::testing::Phone;
using State = qorv::Connection::State;
using LinkState = BleConnection::LinkState;

// Reads two hex digits per byte with std::stoi in base 16; a trailing odd digit is skipped because
// the loop needs i + 1 < size, e.g. "abc" gives the single byte 0xab.
Bytes FromHex(std::string const& hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Each side imports a fixed secret and must report the matching public key, then both derive the
// same session key from the other's public key; the comment below orders Alice's key before Bob's
// in the hash, so the phone role and the daemon role must feed the keys in the same order.
TEST(DhSession, derives_rfc7748_secret_and_session_key_with_alice_as_the_phone) {
  Bytes const alice_secret = FromHex("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb");
  Bytes const alice_public = FromHex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  Bytes const bob_secret = FromHex("5dafade0eaed6963904de9d7bc9a6208e7f665b912b9747ce6c2049c571ebee6");
  Bytes const bob_public = FromHex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  // BLAKE2b-256(shared 4a5d9d5b...1742 || Alice's key || Bob's key).
  Bytes const session = FromHex("519fb3af2f3f9e310718cf1f8bdec6e26ab64affe730f0f8b43c43b0e8ee52be");

  // The second constructor argument is the only difference between the phone (false) and the
  // daemon (true) objects, yet both must end with the same session key.
  DhSession phone({}, false), daemon({}, true);
  EXPECT_EQ(phone.ImportSecretKey(alice_secret), alice_public);
  EXPECT_EQ(daemon.ImportSecretKey(bob_secret), bob_public);
  EXPECT_EQ(daemon.ComputeSharedKey(alice_public, {}), session);
  EXPECT_EQ(phone.ComputeSharedKey(bob_public, {}), session);
  EXPECT_EQ(daemon.GetRemotePublicKey(), alice_public);
  EXPECT_EQ(daemon.GetSharedKey(), session);

  // The size is checked before any DH arithmetic, so a 31-byte key gets the size message, while a
  // correctly sized key can still be refused by the computation itself.
  EXPECT_EQ(ErrorOf([&] { daemon.ComputeSharedKey(Bytes(31, 1), {}); }), "DhSession: Invalid size of remote public key");
  EXPECT_EQ(ErrorOf([&] { daemon.ComputeSharedKey(Bytes(32, 0), {}); }), "DhSession: Failed to calculate DH shared key");
  DhSession random({}, true);
  Bytes const pub = random.GenerateKeyPair();
  EXPECT_EQ(pub.size(), 32u);
  EXPECT_NE(pub, Bytes(32, 0));
}

// One connection object of the daemon and the phone on the other end.
class SetupLink : public ::testing::Test {
protected:
  // {true, true} lets the link accept indications and characteristic reads; the CCCD test shows
  // {false, false} refusing both.
  void SetUp() override { Make({true, true}); }

  // The old link is destroyed before the new one is built on the same port; options are read here,
  // so tests change them before calling Make.
  void Make(qorv::BleReadCharacteristic read) {
    link.reset();
    link = std::make_unique<BleConnection>(port, read, "0x5150", [this] { ++closes; }, options);
  }
  // The MTU must be set before the link opens, and a fresh Phone carries no key or frame counter
  // from the last run; 0x02,0x00 on the read CCCD asks for indications, which Drain later expects.
  void Open(unsigned mtu) {
    port->mtu = mtu;
    phone = std::make_unique<Phone>();
    link->OnLinkState(LinkState::Opened);
    EXPECT_EQ(link->Proto().OnReadCccdWrite({0x02, 0x00}, 0), 0);
  }
  // The link passes through Closing before Closed; the first test shows that Closed clears state,
  // name, remote key, protocol key and counter.
  void Shut() {
    link->OnLinkState(LinkState::Closing);
    link->OnLinkState(LinkState::Closed);
  }
  void Write(Bytes const& chunk) { link->Proto().OnCharacteristicWrite(chunk); }
  // Chunks are at most MTU minus 3 bytes and are written in order, e.g. 20 bytes each at MTU 23.
  void Send(std::uint8_t id, Bytes const& payload) {
    for (auto const& chunk : phone->Frame(id, payload, port->mtu - 3)) Write(chunk);
  }
  // Confirms every notification; returns the largest chunk seen.
  std::size_t Drain() {
    // The port releases the next chunk only after the previous one is confirmed, so the loop runs
    // until the queue is empty; every chunk must be an indication that the phone's protocol
    // accepts.
    std::size_t largest = 0;
    while (!port->sent.empty()) {
      EXPECT_TRUE(port->sent.front().indicate);
      Bytes const chunk = port->Confirm();
      largest = std::max(largest, chunk.size());
      EXPECT_TRUE(phone->proto.Input(chunk));
    }
    return largest;
  }
  // The phone's side of the key agreement; returns the session key.
  Bytes Agree() {
    // The phone opens with a DHPK whose reply flag is false; the daemon must answer with its own
    // DHPK and then an AUTH "DH".
    DhSession dh({}, false);
    Send(0, DhpkMessage(false, dh.GenerateKeyPair()));
    Drain();
    EXPECT_EQ(phone->received.size(), 2u);
    if (phone->received.size() != 2) return {};
    Bytes const& dhpk = phone->received[0].second;
    // The DHPK reply is 41 bytes: a 9-byte msgpack head (array of 3, string "DHPK", true, bin8 of
    // 32) followed by the daemon's 32-byte public key.
    EXPECT_EQ(dhpk.size(), 41u);
    EXPECT_EQ(Bytes(dhpk.begin(), dhpk.begin() + 9), (Bytes{0x93, 0xa4, 'D', 'H', 'P', 'K', 0xc3, 0xc4, 32}));
    EXPECT_EQ(phone->received[1].second, AuthMessage("DH"));
    Bytes const key = dh.ComputeSharedKey(Bytes(dhpk.begin() + 9, dhpk.end()), {});
    // The phone's AUTH is sent before SetKey, so it goes out unsealed; received is cleared so that
    // callers see only later messages.
    Send(0, AuthMessage("DH"));
    phone->proto.SetKey(key);
    phone->received.clear();
    return key;
  }

  BleConnection::Options options;
  std::shared_ptr<FakePort> port = std::make_shared<FakePort>();
  std::unique_ptr<BleConnection> link;
  std::unique_ptr<Phone> phone;
  int closes = 0;
};

// The same link object serves three phones in turn; Shut between iterations must reset everything
// that Agree set up.
TEST_F(SetupLink, agrees_a_key_and_carries_api_messages_at_each_mtu) {
  for (unsigned mtu : {23u, 185u, 517u}) {
    SCOPED_TRACE(mtu);
    std::vector<Bytes> delivered;
    auto data = link->SetDataHandler([&](Bytes const& m) { delivered.push_back(m); });
    Open(mtu);
    EXPECT_EQ(link->GetState(), State::Connecting);
    link->Send({1});  // not secured yet: dropped
    Bytes const key = Agree();
    EXPECT_EQ(link->GetState(), State::Connected);
    EXPECT_EQ(link->GetRemotePublicKey().size(), 32u);
    // The phone has sent two frames, DHPK and AUTH, so its counter stands at 2.
    EXPECT_EQ(phone->proto.OutputCounter(), 2);

    Bytes const big(3000, 0x61);
    // 3000 bytes on protocol 3 arrive as many chunks but must reach the data handler as one
    // message.
    Send(3, big);
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0], big);
    link->Send(big);
    std::size_t const largest = Drain();
    // Outgoing chunks are MTU minus 3 bytes, capped at 512: 20 at MTU 23, 182 at 185, and 512
    // rather than 514 at 517.
    EXPECT_EQ(largest, std::min(mtu - 3, 512u));
    ASSERT_EQ(phone->received.size(), 1u);  // frame 2, under the session key
    EXPECT_EQ(phone->received[0], std::make_pair(std::uint8_t{3}, big));
    EXPECT_TRUE(phone->errors.empty());
    EXPECT_EQ(closes, 0);

    // With an address known, the name becomes "address [kind][id]"; after Shut it falls back to
    // the id alone.
    link->OnAddress("11:22:33:44:55:66", "incoming", {});
    EXPECT_EQ(link->GetName(), "11:22:33:44:55:66 [incoming][0x5150]");
    Shut();
    EXPECT_EQ(link->GetState(), State::Disconnected);
    EXPECT_EQ(link->GetName(), "0x5150");
    EXPECT_TRUE(link->GetRemotePublicKey().empty());
    EXPECT_FALSE(link->Proto().HasKey());
    EXPECT_EQ(link->Proto().OutputCounter(), 0);
  }
}

// Each row must close the link exactly once and log exactly one error, after which the same object
// agrees a key with a new phone.
TEST_F(SetupLink, each_closing_input_logs_one_error_and_the_next_phone_is_fine) {
  struct Row {
    char const* name;
    std::function<void()> act;
    std::string line;  // after "BleConnection [0x5150]: Failed ["
  };
  // A valid DHPK from the phone, so that the AUTH rows get past the first-message checks.
  auto dhpk = [this] { Send(0, DhpkMessage(false, DhSession({}, false).GenerateKeyPair())); };
  // Frames one message whole, bypassing MTU chunking; each Load advances the phone's frame
  // counter.
  auto frame = [this](std::uint8_t id, Bytes const& payload) {
    phone->proto.Load(id, payload);
    return phone->proto.Output();
  };
  std::vector<Row> const rows = {
      {"wrong sequence", [&] { frame(0, {}); Write(frame(0, DhpkMessage(false, Bytes(32, 9)))); },
       // Sealed frames are opened with the nonce of the expected number.
       "3]: Failed decryption"},
      {"length 4", [&] { Write({0x00, 0x04}); }, "3]: Input frame too short [4]"},
      {"two frames in one write", [&] {
         // Two identical frames joined give csize 44, so each frame is 22 bytes; the log shows a
         // 20-byte body, with reading at body position 2 when the second frame begins.
         Bytes f = frame(0, {0x90});
         Bytes g = frame(0, {0x90});
         f.insert(f.end(), g.begin(), g.end());
         Write(f);
       }, "3]: Input chunk too long [bsize:20; bpos:2; csize:44]"},
      {"a chunk past its frame", [&] {
         // The first write carries 3 bytes, enough for the 2-byte length and one body byte (bpos
         // 1); the remaining 19 plus one extra byte make a 20-byte chunk that runs past the frame.
         Bytes f = frame(0, {0x90});
         Write(Bytes(f.begin(), f.begin() + 3));
         Bytes rest(f.begin() + 3, f.end());
         rest.push_back(0);
         Write(rest);
       }, "3]: Input chunk contains multiple frames [bsize:20; bpos:1; csize:20]"},
      {"unknown protocol", [&] { Write(frame(7, {})); }, "3]: Failed decoder: Unknown proto: 7"},
      {"tampered tag", [&] {
         // The first two bytes give the frame length (the "length 4" row), so this flips a bit
         // inside the sealed body.
         Bytes f = frame(0, {0x90});
         f[2] ^= 1;
         Write(f);
       }, "3]: Failed decryption"},
      {"a msgpack map", [&] { Send(0, {0x81, 0xa1, 'a', 0x01}); },
       "0]: Failed input handler [0]BleAuthProto: Input must be msgpack array"},
      {"DHPK flagged true first", [&] { Send(0, DhpkMessage(true, Bytes(32, 9))); },
       "0]: Failed input handler [0]BleAuthProto: Unexpected DHPK [server]"},
      {"a 31-byte key", [&] { Send(0, DhpkMessage(false, Bytes(31, 9))); },
       "0]: Failed input handler [0]DhSession: Invalid size of remote public key"},
      {"AUTH before DHPK", [&] { Send(0, AuthMessage("DH")); },
       "0]: Failed input handler [0]BleAuthProto: Unexpected authentication result pack"},
      {"AUTH type XX", [&] { dhpk(); Send(0, AuthMessage("XX")); },
       "0]: Failed input handler [0]BleAuthProto: Unknown authentication type [XX]"},
      {"AUTH with another key", [&] {
         dhpk();
         Bytes m = {0x93, 0xa4, 'A', 'U', 'T', 'H', 0xa2, 'D', 'H', 0xc4, 32};
         m.resize(m.size() + 32, 7);
         Send(0, m);
       }, "0]: Failed input handler [0]BleAuthProto: Public key mismatch in AUTH message"},
      {"a second DHPK", [&] { dhpk(); dhpk(); },
       "0]: Failed input handler [0]BleAuthProto: Can't launch multiple authentication"},
      {"AUTH of four items", [&] { Send(0, {0x94, 0xa4, 'A', 'U', 'T', 'H', 1, 2, 3}); },
       "0]: Failed input handler [0]BleAuthProto: Invalid [AUTH] size [4], expected 2 or 3"},
      {"AUTH alone", [&] { Send(0, {0x91, 0xa4, 'A', 'U', 'T', 'H'}); },
       "0]: Failed input handler [0]BleAuthProto: Input array too short"},
      {"an array32 header claiming 2^32-1 items", [&] { Send(0, {0xdd, 0xff, 0xff, 0xff, 0xff}); },
       "0]: Failed input handler [0]BleAuthProto: Input msgpack has too many items [4294967295]"},
      {"a reply flag that is no boolean", [&] { Send(0, {0x93, 0xa4, 'D', 'H', 'P', 'K', 0x00, 0xc4, 0}); },
       "0]: Failed input handler [0]BleAuthProto: Invalid type of [DHPK] reply flag"},
  };
  // Every row opens at MTU 185 and captures stderr around the act alone.
  for (auto const& row : rows) {
    SCOPED_TRACE(row.name);
    closes = 0;
    Open(185);
    ::testing::internal::CaptureStderr();
    row.act();
    std::string const log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(closes, 1);
    std::string const line = "BleConnection [0x5150]: Failed [" + row.line + "\n";
    EXPECT_NE(log.find(line), std::string::npos) << log;
    // find and rfind agree only when "ERROR" occurs at most once, so a second error line fails
    // here.
    EXPECT_EQ(log.find("ERROR"), log.rfind("ERROR")) << log;
    Shut();
    // Chunks the phone never took would otherwise be left in the port's queue for the next phone.
    port->sent.clear();
    // The next phone on the same connection object.
    Open(185);
    Agree();
    EXPECT_EQ(link->GetState(), State::Connected);
    Shut();
    port->sent.clear();
  }
}

TEST_F(SetupLink, a_phone_that_does_not_finish_the_key_agreement_is_cut) {
  // Options are read at construction, hence Make right after the change.
  options.key_agreement_deadline = std::chrono::milliseconds(1234);
  Make({true, true});
  closes = 0;
  Open(23);
  ::testing::internal::CaptureStderr();
  // Advancing exactly the deadline is enough to cut the phone.
  port->Advance(std::chrono::milliseconds(1234));
  std::string const log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(closes, 1);
  EXPECT_NE(log.find("BleConnection [0x5150]: Key agreement not completed within 1234 ms"), std::string::npos);
  Shut();
  // Once agreed, the deadline no longer applies.
  Open(23);
  Agree();
  port->Advance(std::chrono::milliseconds(1234));
  EXPECT_EQ(closes, 1);
}

TEST_F(SetupLink, notifications_wait_for_the_read_cccd_and_a_silent_phone_is_cut) {
  // The key agreement's own deadline must not come first.
  options.key_agreement_deadline = 2 * BleProto::kNotifyDeadline;
  // With key_agreement_deadline at twice the notify deadline, only the notification deadline can
  // close the link here.
  Make({true, true});
  closes = 0;
  port->mtu = 23;
  phone = std::make_unique<Phone>();
  // Opened by hand so that the read CCCD stays unset while the DHPK reply is produced.
  link->OnLinkState(LinkState::Opened);
  Send(0, DhpkMessage(false, DhSession({}, false).GenerateKeyPair()));
  EXPECT_TRUE(port->sent.empty());  // nothing before the CCCD is set
  // 0x01 asks for notifications, so the held reply goes out as one 20-byte notification at MTU 23
  // rather than as an indication.
  EXPECT_EQ(link->Proto().OnReadCccdWrite({0x01, 0x00}, 0), 0);
  ASSERT_EQ(port->sent.size(), 1u);
  EXPECT_FALSE(port->sent.front().indicate);
  EXPECT_EQ(port->sent.front().chunk.size(), 20u);
  // The phone never confirms: the notification deadline closes the link.
  ::testing::internal::CaptureStderr();
  port->Advance(BleProto::kNotifyDeadline);
  std::string const log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(closes, 1);
  // The log shows kNotifyDeadline as 30000 ms.
  EXPECT_NE(log.find("Failed [2]: Notification not confirmed within 30000 ms"), std::string::npos) << log;
  EXPECT_FALSE(link->Proto().IsSending());
}

TEST_F(SetupLink, the_notification_deadline_runs_from_the_waiting_notification_and_never_over_an_idle_link) {
  using std::chrono::milliseconds;
  // In every row, a phone has agreed a key and a 3000-byte message is queued at MTU 23, with only
  // its first chunk handed to the port.
  auto const deadline = BleProto::kNotifyDeadline;
  auto const just_under = deadline - milliseconds(1);
  struct Row {
    char const* name;
    std::function<void()> act;  // a phone agreed, a long message on its way
    bool cut;
  };
  std::vector<Row> const rows = {
      {"a phone that takes nothing is cut when the deadline has passed", [&] {
         port->Advance(just_under);
         EXPECT_EQ(closes, 0);
         port->Advance(milliseconds(1));
       }, true},
      {"a phone taking each notification just within the deadline keeps the link", [&] {
         // Each confirmation within 29999 ms starts the next chunk with a fresh deadline; the loop
         // stops early if a close happens.
         for (int i = 0; i < 5 && closes == 0; ++i) {
           port->Advance(just_under);
           ASSERT_FALSE(port->sent.empty());
           port->Confirm();
         }
         port->Advance(just_under);
       }, false},
      {"a link idle after the phone took everything stays open", [&] {
         Drain();
         port->Advance(deadline * 3);
         // No timer stays armed once the queue is empty, so even three deadlines of idle time
         // never close the link.
         EXPECT_EQ(port->Armed(), 0u);
       }, false},
      {"the first notification after an idle spell has a whole deadline", [&] {
         Drain();
         // 25000 ms of idle time and then 29999 ms after the new Send add up to more than 30000
         // ms, yet the link survives: the deadline starts at the new notification, not at the last
         // confirmation.
         port->Advance(deadline - milliseconds(5000));
         link->Send({1, 2, 3});
         port->Advance(just_under);
         EXPECT_EQ(closes, 0);
         port->Advance(milliseconds(1));
       }, true},
  };
  for (auto const& row : rows) {
    SCOPED_TRACE(row.name);
    closes = 0;
    Open(23);
    Agree();
    link->Send(Bytes(3000, 0x61));
    ASSERT_EQ(port->sent.size(), 1u);
    ::testing::internal::CaptureStderr();
    row.act();
    std::string const log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(closes, row.cut ? 1 : 0);
    EXPECT_EQ(log.find("Notification not confirmed within 30000 ms") != std::string::npos, row.cut) << log;
    Shut();
    port->sent.clear();
  }
}

// A confirmation carrying an error closes only this link and drops its queued chunks; the log
// level depends on the case: cancellation, or any error while the port is closing, logs WARN, and
// an I/O error otherwise logs ERROR.
TEST_F(SetupLink, a_failed_notification_closes_that_link_only_and_the_next_phone_is_served) {
  struct {
    bool closing;
    std::error_code ec;
    char const* level;  // of the failure's log line
  } const rows[] = {{false, std::make_error_code(std::errc::operation_canceled), " WARN"},
                    {true, std::make_error_code(std::errc::io_error), " WARN"},
                    {false, std::make_error_code(std::errc::io_error), "ERROR"}};
  for (auto const& row : rows) {
    SCOPED_TRACE(row.ec.message());
    closes = 0;
    Open(23);
    Send(0, DhpkMessage(false, DhSession({}, false).GenerateKeyPair()));
    ASSERT_EQ(port->sent.size(), 1u);
    port->closing = row.closing;
    ::testing::internal::CaptureStderr();
    port->Confirm(row.ec);
    std::string const log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(closes, 1);
    EXPECT_NE(log.find(std::string(row.level) + " | BLE Proto: Failed"), std::string::npos) << log;
    EXPECT_EQ(log.find("Terminating process"), std::string::npos) << log;
    EXPECT_TRUE(port->sent.empty());
    port->closing = false;
    Shut();
  }
  // The process is still here, and the next phone gets its answer.
  Open(23);
  Send(0, DhpkMessage(false, DhSession({}, false).GenerateKeyPair()));
  EXPECT_EQ(port->sent.size(), 1u);
  Shut();
}

TEST_F(SetupLink, cccd_and_read_requests_follow_the_attribute_rules) {
  // With {false, false}, the read CCCD refuses the indication value and the characteristic refuses
  // reads.
  Make({false, false});
  BleProto& proto = link->Proto();
  struct {
    bool read_cccd;
    Bytes data;
    std::size_t offset;
    int error;
  } const writes[] = {
      {true, {0x02, 0x00}, 0, 19}, {true, {0x01, 0x00}, 0, 0}, {true, {}, 0, 13},    {true, {}, 1, 13},
      {true, {}, 2, 0},            {true, {1, 2, 3}, 0, 13},   {true, {0x00}, 2, 7}, {true, {0x00, 0x00}, 1, 7},
      {false, {0x01, 0x00}, 0, 19}, {false, {0x02, 0x00}, 0, 19}, {false, {0x00, 0x00}, 0, 0},
      {false, {0x07}, 1, 0},
  };
  // The codes follow ATT errors: 7 invalid offset, 13 invalid length, 19 value not allowed, 2 read
  // not permitted; the write CCCD takes only zeros, plus a byte at offset 1.
  for (auto const& w : writes) {
    int const rc = w.read_cccd ? proto.OnReadCccdWrite(w.data, w.offset) : proto.OnWriteCccdWrite(w.data, w.offset);
    EXPECT_EQ(rc, w.error) << w.read_cccd << " " << w.data.size() << "@" << w.offset;
  }
  struct {
    std::size_t offset;
    int error;
    Bytes value;
  } const reads[] = {{0, 0, {0x01, 0x00}}, {1, 0, {0x00}}, {2, 0, {}}, {3, 7, {}}};
  // The read CCCD keeps the 0x01,0x00 written earlier; reads return the value from the offset on,
  // and offset 2 gives an empty value while 3 gives error 7.
  for (auto const& r : reads) EXPECT_EQ(proto.OnReadCccdRead(r.offset), std::make_pair(r.error, r.value)) << r.offset;
  EXPECT_EQ(proto.OnWriteCccdRead(1), std::make_pair(0, Bytes{0x07}));
  EXPECT_EQ(proto.OnCharacteristicRead(0).first, 2);

  Make({true, true});
  Open(23);
  // Before anything is sent, a characteristic read returns an empty value.
  EXPECT_EQ(link->Proto().OnCharacteristicRead(0), std::make_pair(0, Bytes{}));
  Send(0, DhpkMessage(false, DhSession({}, false).GenerateKeyPair()));
  Bytes const last = port->sent.back().chunk;
  // Reads return the last chunk handed to the port from the given offset; offset equal to its size
  // gives an empty value, and one past it gives error 7.
  EXPECT_EQ(link->Proto().OnCharacteristicRead(5), std::make_pair(0, Bytes(last.begin() + 5, last.end())));
  EXPECT_EQ(link->Proto().OnCharacteristicRead(last.size()), std::make_pair(0, Bytes{}));
  EXPECT_EQ(link->Proto().OnCharacteristicRead(last.size() + 1).first, 7);
}

}  // namespace
