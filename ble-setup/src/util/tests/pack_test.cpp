/*
 * Exercises the record packer: field order and byte order when packing, the position Unpack
 * returns, its range and magic-value errors, field-by-field copying, and the byte-order helpers on
 * a little-endian host.
 */
#include <gtest/gtest.h>

#include <array>
#include <memory>

#include "test_support.h"
#include "util/endian.h"
#include "util/pack.h"

namespace {

using namespace qorv;
using qorv::testing::ErrorOf;
using Bytes = std::vector<std::uint8_t>;

// Two owned fields, three packed bytes: a big-endian 16-bit counter, then one byte.
struct FrameHeader : pack::Struct {
  FrameHeader() {
    Register(std::make_shared<pack::Reference<endian::Type::Big, std::uint16_t>>(&seq));
    Register(std::make_shared<pack::Reference<endian::Type::Big, std::uint8_t>>(&proto));
    EndRegistration();
  }
  std::uint16_t seq = 0;
  std::uint8_t proto = 0;
};

struct Tagged : pack::Struct {
  Tagged() {
    Register(std::make_shared<pack::Reference<endian::Type::Raw, std::array<std::uint8_t, 2> const>>(&kTag));
    Register(std::make_shared<pack::Reference<endian::Type::Big, std::uint32_t>>(&value));
    Register(std::make_shared<pack::Reference<endian::Type::Little, std::uint16_t>>(&little));
    EndRegistration();
  }
  // Registered by address, so Pack writes these two bytes and Unpack refuses input that starts
  // with anything else.
  static constexpr std::array<std::uint8_t, 2> kTag{0x19, 0x21};
  std::uint32_t value = 0;
  std::uint16_t little = 0;
};

TEST(Pack, records_pack_in_field_order_and_read_back) {
  FrameHeader header;
  // 258 is 0x0102, written high byte first, followed by proto.
  header.seq = 258;
  header.proto = 3;
  EXPECT_EQ(header.Pack(), (Bytes{0x01, 0x02, 0x03}));

  Tagged tagged;
  tagged.value = 0x01020304;
  tagged.little = 0x0506;
  Bytes const packed = tagged.Pack();
  // The little-endian field 0x0506 comes out as 06 05, the last two bytes.
  EXPECT_EQ(packed, (Bytes{0x19, 0x21, 0x01, 0x02, 0x03, 0x04, 0x06, 0x05}));
  Tagged read;
  // Unpack returns the position after the last field, here all 8 bytes.
  EXPECT_EQ(read.Unpack(packed, 0), packed.size());
  EXPECT_EQ(read.value, 0x01020304u);
  EXPECT_EQ(read.little, 0x0506u);

  pack::Struct empty;
  EXPECT_TRUE(empty.Pack().empty());
  // With no fields, Unpack returns the start position unchanged and ignores the bytes left over.
  EXPECT_EQ(empty.Unpack(Bytes{1, 2}, 1), 1u);
}

TEST(Pack, unpack_names_position_shortness_and_magic_mismatch) {
  FrameHeader header;
  struct {
    Bytes input;
    std::size_t pos;
    char const* error;
  } const rows[] = {
      {{0x01, 0x02}, 0, "Can't unpack arithmetic type [1]: Message too short [0] at [2]"},
      {{0x01}, 0, "Can't unpack arithmetic type [2]: Message too short [1] at [0]"},
      {{0x01, 0x02}, 2, "Can't unpack arithmetic type [2]: Message too short [0] at [2]"},
      {{0x01, 0x02}, 3, "Can't unpack arithmetic type [2]: Possition [3] out of range [2]"},
  };
  // Rows: seq fits in two bytes but proto then finds none at position 2; a single byte is too
  // short for seq; starting at the end leaves zero bytes; starting past the end is a range error.
  // The bracketed size names the field that failed.
  for (auto const& row : rows) {
    EXPECT_EQ(ErrorOf([&] { header.Unpack(row.input, row.pos); }), row.error);
  }
  Tagged tagged;
  std::string const mismatch = ErrorOf([&] { tagged.Unpack(Bytes{0x19, 0x22, 0, 0, 0, 0, 0, 0}, 0); });
  // The memcmp difference inside the message is not fixed, so only the text around it is checked.
  EXPECT_EQ(mismatch.rfind("Can't unpack array[2]: Const array[2] mismatch [", 0), 0u) << mismatch;
  EXPECT_NE(mismatch.find("] at [0]"), std::string::npos) << mismatch;
}

TEST(Pack, copy_needs_records_of_one_shape) {
  FrameHeader from;
  from.seq = 7;
  from.proto = 9;
  FrameHeader to;
  to.CopyFrom(from);
  EXPECT_EQ(to.seq, 7);
  EXPECT_EQ(to.proto, 9);
  Tagged three;
  // Records count as one shape by field count alone: Tagged has 3 fields, FrameHeader 2.
  EXPECT_EQ(ErrorOf([&] { to.CopyFrom(three); }), "Can't copy struct with invalid size [3], expected [2]");
}

TEST(Endian, conversions_follow_the_host_order) {
  // The byte expectations below assume a little-endian host; the assertion stops the test on any
  // other.
  ASSERT_FALSE(endian::IsHostBig());
  std::uint8_t const in[] = {0x12, 0x34};
  std::uint8_t out[2];
  endian::CopyBig(out, in, 2);
  // On this host converting to big-endian swaps the two bytes, while little-endian copies them
  // unchanged.
  EXPECT_EQ(Bytes(out, out + 2), (Bytes{0x34, 0x12}));
  endian::CopyLittle(out, in, 2);
  EXPECT_EQ(Bytes(out, out + 2), (Bytes{0x12, 0x34}));
  Bytes buffer{1, 2, 3};
  endian::Reverse(buffer.data(), buffer.size());
  EXPECT_EQ(buffer, (Bytes{3, 2, 1}));
  Bytes copy(3);
  endian::ReverseCopy(copy.data(), buffer.data(), 3);
  EXPECT_EQ(copy, (Bytes{1, 2, 3}));
}

}  // namespace
