/*
 * Tests the frame layer with a sender and a receiver facing each other. The cases cover how the
 * header and frame sizes are laid out, the secretbox sealing with a nonce made from the sequence
 * number, and counter wraparound against the limit of numbers under one key. They also cover the
 * errors from reassembly and recovery after them, exceptions thrown by handlers, and the bound on
 * the output queue. Both layers report into one shared error list as (type, text).
 */
#include <gtest/gtest.h>

#include <sodium.h>

#include <functional>

#include "fake_port.h"
#include "test_support.h"
#include "link/ble_proto_base.h"

namespace {

using qorv::BleProtoBase;
using qorv::testing::Bytes;

// 32 bytes, the only key size SetKey accepts, as the 31-byte case below shows.
Bytes const kKey(32, 0x42);

// Two layers facing each other, recording what each side's handlers see.
struct Pair {
  BleProtoBase tx, rx;
  std::vector<Bytes> got;
  std::vector<std::pair<int, std::string>> errors;
  Pair() {
    // Only the receiver has protocol 3; frames are built on tx and fed to rx.
    rx.RegisterProto(3, [this](Bytes const& p) { got.push_back(p); });
    for (auto* layer : {&tx, &rx}) {
      layer->SetErrorHandler([this](int type, std::string const& text) { errors.emplace_back(type, text); });
    }
  }
  void Keys(Bytes const& key) {
    tx.SetKey(key);
    rx.SetKey(key);
  }
  // Loads one payload and takes it out as one whole frame.
  Bytes Frame(Bytes const& payload) {
    tx.Load(3, payload);
    return tx.Output();
  }
};

TEST(FrameHeader, packs_sequence_big_endian_then_protocol) {
  BleProtoBase::Info info;
  info.seq = 258;
  info.proto = 3;
  // 258 is 0x0102, written big-endian, followed by the protocol byte.
  EXPECT_EQ(info.Pack(), (Bytes{0x01, 0x02, 0x03}));
}

TEST(Frame, sizes_plain_and_sealed_frames_up_to_the_limit) {
  struct {
    bool keyed;
    std::size_t payload;
    std::size_t frame;  // 0: refused
  } const rows[] = {{false, 0, 5}, {true, 0, 21}, {false, 65530, 65535}, {false, 65531, 0},
                    {true, 65514, 65535}, {true, 65515, 0}};
  for (auto const& row : rows) {
    Pair p;
    if (row.keyed) p.Keys(kKey);
    Bytes const frame = p.Frame(Bytes(row.payload, 0x5a));
    EXPECT_EQ(frame.size(), row.frame) << row.payload;
    if (row.frame == 0) {
      ASSERT_EQ(p.errors.size(), 1u);
      // The error gives the size the frame would have had, for example 65531 + 5 = 65536.
      EXPECT_EQ(p.errors[0].second, "Output frame too big [" + std::to_string(row.payload + 5 + (row.keyed ? 16 : 0)) + "]");
      // A refused frame uses up no sequence number.
      EXPECT_EQ(p.tx.OutputCounter(), 0);
      continue;
    }
    // The first two bytes hold the total frame length, big-endian, the length bytes included.
    EXPECT_EQ(frame[0] << 8 | frame[1], static_cast<int>(row.frame));
    EXPECT_TRUE(p.rx.Input(frame));
    ASSERT_EQ(p.got.size(), 1u);
    EXPECT_EQ(p.got[0].size(), row.payload);
  }
}

TEST(Frame, sealed_frame_is_the_secretbox_of_header_and_payload_with_the_sequence_nonce) {
  Pair p;
  p.Keys(kKey);
  // 258 empty frames use the numbers 0 to 257, leaving 258 next.
  for (int i = 0; i < 0x0102; ++i) p.Frame({});  // moves the counter to 0x0102
  Bytes const frame = p.Frame({'h', 'i'});
  Bytes nonce(24, 0);
  // The nonce is the sequence number in its first two bytes, followed by zeros.
  nonce[0] = 0x01, nonce[1] = 0x02;
  Bytes plain(5 + 16);
  // The sealed box starts after the 2-byte length and opens to 3 header bytes plus the payload.
  ASSERT_EQ(crypto_secretbox_open_easy(plain.data(), frame.data() + 2, frame.size() - 2, nonce.data(), kKey.data()), 0);
  EXPECT_EQ(Bytes(plain.begin(), plain.begin() + 5), (Bytes{0x01, 0x02, 0x03, 'h', 'i'}));
}

TEST(Frame, counters_wrap_and_one_key_never_numbers_a_frame_twice) {
  Pair p;
  // Unkeyed, 65536 frames bring the counter back to 0, and the next frame reuses 0.
  for (int i = 0; i < 65536; ++i) ASSERT_TRUE(p.rx.Input(p.Frame({})));
  EXPECT_EQ(p.tx.OutputCounter(), 0);
  Bytes const plain = p.Frame({});
  EXPECT_EQ(plain[2] << 8 | plain[3], 0);  // after 65535 comes 0

  Pair k;
  k.Keys(kKey);
  // Keyed, the numbers 0 to 65535 each seal exactly one frame.
  for (int i = 0; i < 65536; ++i) ASSERT_TRUE(k.rx.Input(k.Frame({}))) << i;
  EXPECT_TRUE(k.errors.empty());
  // The 65537th frame is refused with error type 2 instead of reusing a nonce.
  EXPECT_TRUE(k.Frame({}).empty());
  ASSERT_EQ(k.errors.size(), 1u);
  EXPECT_EQ(k.errors[0], std::make_pair(2, std::string("Output sequence numbers used up under one key")));
  // A new key numbers afresh from where the counter stands.
  k.Keys(Bytes(32, 0x43));
  // 21 = 5 + 16 for an empty sealed payload.
  EXPECT_EQ(k.Frame({}).size(), 21u);
}

TEST(Frame, receiver_refuses_a_key_past_its_numbers) {
  Pair p;
  p.Keys(kKey);
  for (int i = 0; i < 65536; ++i) ASSERT_TRUE(p.rx.Input(p.Frame({})));
  // The sender's fresh SetKey lets it go on, but the receiver has not been rekeyed and still
  // counts its numbers as spent.
  p.tx.SetKey(kKey);  // a sender that carries on under the same key bytes
  EXPECT_FALSE(p.rx.Input(p.Frame({})));
  EXPECT_EQ(p.errors.back().second, "Input sequence numbers used up under one key");
}

Bytes Cat(Bytes a, Bytes const& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(Reassembly, refuses_bad_chunks_and_takes_the_next_frame) {
  struct Row {
    char const* name;
    bool keyed;
    // Chunks from the sender's frames: the test's own cut of frame 0.
    std::function<std::vector<Bytes>(Pair&)> chunks;
    char const* error;
    std::uint16_t next_seq;  // the receiver's counter afterwards
  };
  // A 3-byte payload gives 8 bytes plain (5 + 3) and 24 sealed (8 + 16).
  auto frame = [](Pair& p, std::uint8_t id = 3) {
    p.tx.Load(id, {1, 2, 3});
    return p.tx.Output();  // 8 bytes plain, 24 sealed
  };
  std::vector<Row> const rows = {
      {"length 4", false, [](Pair&) { return std::vector<Bytes>{{0x00, 0x04}}; }, "Input frame too short [4]", 0},
      {"two frames in one write", false, [&](Pair& p) { return std::vector<Bytes>{Cat(frame(p), frame(p))}; },
       "Input chunk too long [bsize:6; bpos:2; csize:16]", 0},
      {"a chunk past its frame", false,
       [&](Pair& p) {
         Bytes const f = frame(p);
         // The second chunk carries the 4 remaining bytes of the 8-byte frame plus one extra byte.
         return std::vector<Bytes>{Bytes(f.begin(), f.begin() + 4), Cat(Bytes(f.begin() + 4, f.end()), {0})};
       },
       "Input chunk contains multiple frames [bsize:6; bpos:2; csize:5]", 0},
      {"wrong sequence", false,
       [&](Pair& p) {
         // Frame 0 is thrown away, so the receiver, expecting 0, gets 1; its counter still moves
         // on to 1.
         frame(p);
         return std::vector<Bytes>{frame(p)};
       },
       "Failed decoder: Sequenc number mismatch: 1!=0", 1},
      {"unknown protocol", false, [&](Pair& p) { return std::vector<Bytes>{frame(p, 5)}; },
       "Failed decoder: Unknown proto: 5", 1},
      {"tampered tag", true,
       [&](Pair& p) {
         Bytes f = frame(p);
         // Flips a bit inside the sealed part, past the 2-byte length, so authentication fails.
         f[5] ^= 0x10;
         return std::vector<Bytes>{f};
       },
       "Failed decryption", 1},
  };
  for (auto const& row : rows) {
    SCOPED_TRACE(row.name);
    Pair p;
    if (row.keyed) p.Keys(kKey);
    auto const chunks = row.chunks(p);
    // Every chunk but the last is accepted; only the last one raises the error.
    for (std::size_t i = 0; i + 1 < chunks.size(); ++i) EXPECT_TRUE(p.rx.Input(chunks[i]));
    EXPECT_FALSE(p.rx.Input(chunks.back()));
    ASSERT_EQ(p.errors.size(), 1u);
    EXPECT_EQ(p.errors[0], std::make_pair(3, std::string(row.error)));
    // After any error no partial frame is kept.
    EXPECT_FALSE(p.rx.IsReassembling());
    EXPECT_EQ(p.rx.InputCounter(), row.next_seq);
    // The next whole frame, numbered as the receiver expects, goes through.
    p.tx.Reset();
    for (int i = 0; i < row.next_seq; ++i) frame(p);
    EXPECT_TRUE(p.rx.Input(frame(p)));
    EXPECT_EQ(p.got.size(), 1u);
  }
}

TEST(Reassembly, waits_for_split_length_and_reset_drops_a_partial_frame) {
  Pair p;
  p.Keys(kKey);
  Bytes const f = p.Frame({9, 8, 7});
  // One byte is only half of the length field, yet it is accepted and kept.
  EXPECT_TRUE(p.rx.Input(Bytes(f.begin(), f.begin() + 1)));
  EXPECT_TRUE(p.rx.IsReassembling());
  // 10 of the 24 bytes have now arrived.
  EXPECT_TRUE(p.rx.Input(Bytes(f.begin() + 1, f.begin() + 10)));
  // The link closes mid-frame: the next phone starts clean.
  p.rx.Reset();
  EXPECT_FALSE(p.rx.IsReassembling());
  // Both sides start again at number 0; the key survives Reset, because the next sealed frame
  // opens.
  p.tx.Reset();
  Bytes const next = p.Frame({1});
  EXPECT_TRUE(p.rx.Input(Bytes(next.begin(), next.begin() + 1)));
  EXPECT_TRUE(p.rx.Input(Bytes(next.begin() + 1, next.end())));
  ASSERT_EQ(p.got.size(), 1u);
  EXPECT_EQ(p.got[0], Bytes{1});
  EXPECT_TRUE(p.errors.empty());
}

TEST(Reassembly, handler_exception_is_reported_and_input_goes_on) {
  Pair p;
  p.rx.RegisterProto(4, [](Bytes const&) { throw std::runtime_error("boom"); });
  p.tx.Load(4, {});
  // A throwing handler does not make Input fail; error type 0 carries the protocol id and the
  // exception's text.
  EXPECT_TRUE(p.rx.Input(p.tx.Output()));
  ASSERT_EQ(p.errors.size(), 1u);
  EXPECT_EQ(p.errors[0], std::make_pair(0, std::string("Failed input handler [4]boom")));
  // A second registration of the same id throws, even with an empty handler.
  EXPECT_EQ(qorv::testing::ErrorOf([&] { p.rx.RegisterProto(4, nullptr); }), "Can't register second proto [4] handler");
  EXPECT_EQ(qorv::testing::ErrorOf([&] { p.rx.SetKey(Bytes(31)); }), "BleProtoBase: Invalid key size: 31");
}

TEST(Output, queue_of_a_phone_that_does_not_read_is_bounded) {
  BleProtoBase layer(1000);
  std::vector<std::string> errors;
  layer.SetErrorHandler([&](int, std::string const& text) { errors.push_back(text); });
  layer.Load(3, Bytes(600));
  // 600 + 600 would exceed the limit of 1000, so the second payload is dropped and reported.
  layer.Load(3, Bytes(600));
  EXPECT_EQ(layer.QueuedBytes(), 600u);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "Output queue full [600+600]");
  // 600 + 5 header and length bytes.
  EXPECT_EQ(layer.Output().size(), 605u);
  EXPECT_EQ(layer.QueuedBytes(), 0u);
}

}  // namespace
