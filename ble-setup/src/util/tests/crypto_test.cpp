/*
 * Checks the crypto helpers against fixed expected outputs: hash digests, Base64 text, secretbox
 * sealing with its size and error checks, the counter-based nonce, and the guard against unread
 * stream input. Digests are compared as lowercase hex from the local Hex helper, and failures as
 * the message text that ErrorOf returns.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "test_support.h"
#include "util/crypto.h"

namespace {

using qorv::Bytes;
using qorv::testing::ErrorOf;

// Two lowercase digits per byte, high nibble first, so byte 0xba becomes "ba".
std::string Hex(Bytes const& b) {
  static char const digits[] = "0123456789abcdef";
  std::string out;
  for (auto c : b) out += {digits[c >> 4], digits[c & 15]};
  return out;
}
Bytes Of(std::string const& s) { return Bytes(s.begin(), s.end()); }

TEST(Hashes, match_published_vectors) {
  EXPECT_EQ(Hex(qorv::Sha256("abc", 3)), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Hex(qorv::Sha512("abc", 3)),
            "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643c"
            "e80e2a9ac94fa54ca49f");
  // A default GenericHash yields 32 bytes here, since the expected text has 64 hex digits; an
  // Update with no bytes is allowed before Final.
  qorv::GenericHash unkeyed;
  unkeyed.Update(Bytes{});
  EXPECT_EQ(Hex(unkeyed.Final()), "0e5751c026e543b2e8ab2eb06099daa1d1e5df47778f7787faab45cdf12fe3a8");
  // Passing 64 selects a 64-byte digest, 128 hex digits.
  qorv::GenericHash long_digest(64);
  long_digest.Update(std::string("abc"));
  EXPECT_EQ(Hex(long_digest.Final()),
            "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d17d87c5392aab792dc252d5de4533cc9518d38aa8dbf19"
            "25ab92386edd4009923");
  Bytes key(32);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  // The key holds bytes 0 to 31; splitting "abc" over two Update calls must give the same digest
  // as one call.
  qorv::GenericHash keyed(key);
  keyed.Update(std::string("a"));
  keyed.Update(std::string("bc"));
  EXPECT_EQ(Hex(keyed.Final()), "d63a32d3e44738d7907f964316c241adaba0abfeabc32349677578a15a203f7f");
  // After Final the next Update starts over with the same key.
  keyed.Update(std::string("abc"));
  EXPECT_EQ(Hex(keyed.Final()), "d63a32d3e44738d7907f964316c241adaba0abfeabc32349677578a15a203f7f");
  // GetDigest returns the result of the most recent Final without hashing again.
  EXPECT_EQ(Hex(keyed.GetDigest()), "d63a32d3e44738d7907f964316c241adaba0abfeabc32349677578a15a203f7f");
}

TEST(Base64, encodes_and_decodes_rfc4648_vectors_and_refuses_bad_text) {
  struct {
    char const* plain;
    char const* text;
  } const rows[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
                    {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  // Each row checks both directions; the empty row shows that empty input encodes to empty text
  // and decodes back to nothing.
  for (auto const& row : rows) {
    EXPECT_EQ(qorv::Base64Encode(Of(row.plain)), row.text);
    EXPECT_EQ(qorv::Base64Decode(row.text), Of(row.plain)) << row.text;
  }
  // Line breaks, tabs, vertical tabs and form feeds are skipped when decoding.
  EXPECT_EQ(qorv::Base64Decode("Zm9v\nYmFy\r\n"), Of("foobar"));
  EXPECT_EQ(qorv::Base64Decode("Zm9v\tYg==\v\f"), Of("foob"));
  // A space is refused, unlike the other whitespace, as are missing padding, too much padding, a
  // character outside the alphabet and data after padding; refusal is an empty result, the same
  // result that empty text gives.
  for (char const* bad : {"Zm9v YmFy", "Zg", "Zm8", "Z===", "Zm9v!", "Zm9vYg==Zg=="}) {
    EXPECT_TRUE(qorv::Base64Decode(bad).empty()) << bad;
  }
}

TEST(Secretbox, seals_opens_and_checks_sizes_in_order) {
  Bytes const key(32, 7), nonce(24, 1), message = Of("hello");
  Bytes const box = qorv::SecretboxEncrypt(message, nonce, key);
  // A sealed box is 16 bytes longer than the message.
  ASSERT_EQ(box.size(), message.size() + 16);
  EXPECT_EQ(qorv::SecretboxDecrypt(box, nonce, key), message);
  Bytes tampered = box;
  tampered[0] ^= 1;
  // Each call is built to fail one check, which pins the order: encryption checks the nonce before
  // the key, decryption checks the data size first (15 is below the 16-byte overhead), then the
  // nonce, then the key. A flipped byte or a different nonce fails only at opening, reported as an
  // unknown error.
  struct {
    std::function<void()> call;
    char const* error;
  } const rows[] = {
      {[&] { qorv::SecretboxEncrypt(message, Bytes(23), Bytes(31)); }, "Failed encryption: Invalid size of nonce"},
      {[&] { qorv::SecretboxEncrypt(message, nonce, Bytes(31)); }, "Failed encryption: Invalid size of key"},
      {[&] { qorv::SecretboxDecrypt(Bytes(15), Bytes(1), Bytes(1)); }, "Failed decryption: Invalid size of data"},
      {[&] { qorv::SecretboxDecrypt(box, Bytes(25), Bytes(1)); }, "Failed decryption: Invalid size of nonce"},
      {[&] { qorv::SecretboxDecrypt(box, nonce, Bytes(33)); }, "Failed decryption: Invalid size of key"},
      {[&] { qorv::SecretboxDecrypt(tampered, nonce, key); }, "Failed decryption: Unknown error"},
      {[&] { qorv::SecretboxDecrypt(box, Bytes(24, 2), key); }, "Failed decryption: Unknown error"},
  };
  for (auto const& row : rows) EXPECT_EQ(ErrorOf(row.call), row.error);

  // The counter nonce: zeros, then the counter big-endian in bytes 16-23.
  Bytes counter_nonce(24, 0);
  // Counter 0xAA00000000000102 written big-endian into bytes 16 to 23 gives AA 00 00 00 00 00 01
  // 02, so only bytes 16, 22 and 23 are nonzero.
  counter_nonce[22] = 0x01;
  counter_nonce[23] = 0x02;
  counter_nonce[16] = 0xAA;
  std::uint64_t const counter = 0xAA00000000000102ull;
  EXPECT_EQ(qorv::SecretboxEncryptCounter(message, counter, key), qorv::SecretboxEncrypt(message, counter_nonce, key));
  EXPECT_EQ(qorv::SecretboxDecryptCounter(qorv::SecretboxEncrypt(message, counter_nonce, key), counter, key), message);
}

TEST(SplitStrGuard, refuses_unread_rest) {
  std::istringstream done("a b");
  std::string a, b;
  done >> a >> b;
  // ErrorOf returns an empty string when the call throws nothing; a stream read to its end passes.
  EXPECT_EQ(ErrorOf([&] { qorv::SplitStrGuard(done); }), "");
  std::istringstream rest("a b c");
  rest >> a >> b;
  // The message quotes the whole original string, not only the unread part.
  EXPECT_EQ(ErrorOf([&] { qorv::SplitStrGuard(rest); }), "SplitStr: String to long [a b c]");
}

}  // namespace
