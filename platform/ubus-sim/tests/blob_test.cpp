// The stand-in's blob and blobmsg: byte layout of what it writes, and what
// its checker and parser accept.
#include <gtest/gtest.h>

#include "blob_helpers.h"

#include <cstring>
#include <string>
#include <vector>

#include "libubox/blobmsg.h"

namespace {

using ubus_sim_test::buffer;
using ubus_sim_test::hex;

// The first buffer's 0x10 is four bytes of container header plus a 12-byte member. The member's
// 0x0C is its own four-byte header, a two-byte name length of 1, "a" and its NUL, then the
// four-byte big-endian payload.
TEST(Blobmsg, writes_named_fields_with_the_documented_layout) {
  buffer m;
  const unsigned char one[] = {0, 0, 0, 1};
  ASSERT_EQ(0, blobmsg_add_field(&m.b, BLOBMSG_TYPE_INT32, "a", one, 4));
  EXPECT_EQ(hex("00 00 00 10 85 00 00 0C 00 01 61 00 00 00 00 01 "), m.bytes());

  buffer flag;
  const unsigned char t = 1;
  ASSERT_EQ(0, blobmsg_add_field(&flag.b, BLOBMSG_TYPE_BOOL, "v", &t, 1));
  auto bytes = flag.bytes();
  // The member's own length leaves out its padding; the container's counts it.
  EXPECT_EQ(hex("00 00 00 10 87 00 00 09 00 01 76 00 01 00 00 00 "), bytes);
}

TEST(Blobmsg, nests_arrays_and_tables_and_survives_growth) {
  buffer m;
  void* outer = blobmsg_open_nested(&m.b, "t", false);
  ASSERT_NE(nullptr, outer);
  void* inner = blobmsg_open_nested(&m.b, "list", true);
  // Ten 5001-byte strings make the buffer grow far past its first size. The nest handles returned
  // before that growth are still the ones used to close both nests.
  std::string big(5000, 'x');
  for (int i = 0; i < 10; ++i) ASSERT_EQ(0, blobmsg_add_field(&m.b, BLOBMSG_TYPE_STRING, nullptr, big.c_str(), big.size() + 1));
  blob_nest_end(&m.b, inner);
  blob_nest_end(&m.b, outer);
  blob_attr* t = static_cast<blob_attr*>(blob_data(m.b.head));
  // The outer table's padded length equals the whole message payload, so "t" is the message's only
  // member.
  EXPECT_EQ(blob_len(m.b.head), blob_pad_len(t));
  EXPECT_STREQ("t", blobmsg_name(t));
  blob_attr* list = static_cast<blob_attr*>(blobmsg_data(t));
  EXPECT_EQ(BLOBMSG_TYPE_ARRAY, blobmsg_type(list));
  EXPECT_EQ(blobmsg_data_len(t), blob_pad_len(list));
  // Each unnamed string member takes a 4-byte header, 4 bytes for a zero name length plus NUL, and
  // 5001 payload bytes. BLOB_PAD(5009) is 5012, and ten of them make 50120.
  EXPECT_EQ(10u * BLOB_PAD(4 + 4 + big.size() + 1), blobmsg_data_len(list));
}

TEST(Blobmsg, check_attr_table) {
  struct row {
    const char* name;
    std::string bytes;
    bool require_name;
    bool ok;
  } rows[] = {
      {"int32", "85 00 00 0C 00 01 61 00 00 00 00 01 ", false, true},
      {"int32 short payload", "85 00 00 0B 00 01 61 00 00 00 00 ", false, false},
      {"string without NUL", "83 00 00 09 00 01 61 00 78 ", false, false},
      {"string", "83 00 00 0A 00 01 61 00 78 00 ", false, true},
      {"name past the end", "83 00 00 08 00 09 61 00 ", false, false},
      {"unknown type 9", "89 00 00 08 00 01 61 00 ", false, false},
      {"plain without name", "05 00 00 08 00 00 00 01 ", false, true},
      {"plain when a name is required", "05 00 00 08 00 00 00 01 ", true, false},
      {"empty name when required", "80 00 00 08 00 00 00 00 ", true, false},
  };
  for (const auto& r : rows) {
    auto bytes = hex(r.bytes);
    // Pads each row to a 4-byte boundary and adds four zero bytes, so any read just past the
    // attribute stays inside the vector.
    bytes.resize(BLOB_PAD(bytes.size()) + 4, 0);
    EXPECT_EQ(r.ok, blobmsg_check_attr(reinterpret_cast<blob_attr*>(bytes.data()), r.require_name)) << r.name;
  }
}

TEST(Blobmsg, parse_fills_matching_types_and_accepts_an_empty_message) {
  buffer m;
  const unsigned char one[] = {0, 0, 0, 1};
  blobmsg_add_field(&m.b, BLOBMSG_TYPE_INT32, "n", one, 4);
  blobmsg_add_field(&m.b, BLOBMSG_TYPE_STRING, "s", "hi", 3);
  // The second entry asks for int32 under the name of a string field, so tb[1] must stay null. The
  // UNSPEC entry takes that field whatever its type.
  const blobmsg_policy policy[] = {{"n", BLOBMSG_TYPE_INT32}, {"s", BLOBMSG_TYPE_INT32}, {"s", BLOBMSG_TYPE_UNSPEC}};
  blob_attr* tb[3];
  ASSERT_EQ(0, blobmsg_parse(policy, 3, tb, blob_data(m.b.head), blob_len(m.b.head)));
  EXPECT_NE(nullptr, tb[0]);
  EXPECT_EQ(nullptr, tb[1]);
  EXPECT_NE(nullptr, tb[2]);

  buffer empty;
  // An empty message still returns 0 and resets tb[0], which the first parse had set.
  EXPECT_EQ(0, blobmsg_parse(policy, 3, tb, blob_data(empty.b.head), blob_len(empty.b.head)));
  EXPECT_EQ(nullptr, tb[0]);

  // Without the extended flag this attribute carries no name (the check table accepts it only when
  // no name is required), so parsing by name returns -1.
  unsigned char unnamed[] = {0x05, 0, 0, 8, 0, 0, 0, 1};
  EXPECT_EQ(-1, blobmsg_parse(policy, 3, tb, unnamed, sizeof unnamed));
}

}  // namespace
