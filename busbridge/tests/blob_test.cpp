// Writing bus values as blobmsg and reading them back, with and without a
// method's policy; error categories and status conversions.
#include <gtest/gtest.h>

#include "blob_helpers.h"

#include <cstring>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "busbridge/blob.h"
#include "busbridge/error.h"
#include "client_impl.h"

namespace {

using ubus_sim_test::buffer;
using ubus_sim_test::hex;

using qorv::busbridge::blob::attr;
using qorv::busbridge::blob::buf;
namespace utils = qorv::busbridge::blob::utils;
namespace error = qorv::busbridge::error;
using table = std::multimap<std::string, attr>;
using policy = std::multimap<std::string, std::type_index>;
using qorv::busbridge::client_impl;

// Wraps any value in an attr by moving it into set, so test tables can be written inline. The held
// type is exactly T, so make(1) holds int; the round trip below reads that int back as unsigned
// int.
template <class T>
attr make(T v) {
  attr a;
  a.set(std::move(v));
  return a;
}

// Copies the whole encoded message, starting at the head attribute and running for the raw length
// libubox reports for it, so that tests compare complete messages rather than payloads.
std::vector<unsigned char> bytes_of(const buf& b) {
  auto* p = reinterpret_cast<const unsigned char*>(b.native()->head);
  return std::vector<unsigned char>(p, p + blob_raw_len(b.native()->head));
}

TEST(BlobBuf, writes_the_documented_bytes) {
  // Each expectation is the full message for a one-member table, built with hex() from its spaced
  // text.
  EXPECT_EQ(hex("00 00 00 10 85 00 00 0C 00 01 61 00 00 00 00 01 "), bytes_of(buf(table{{"a", make(1)}})));
  EXPECT_EQ(hex("00 00 00 10 87 00 00 09 00 01 76 00 01 00 00 00 "), bytes_of(buf(table{{"v", make(true)}})));
  // bool true and the unsigned char 1 travel alike.
  EXPECT_EQ(bytes_of(buf(table{{"v", make(true)}})),
            bytes_of(buf(table{{"v", make(static_cast<unsigned char>(1))}})));
  // A string is written up to its first NUL.
  EXPECT_EQ(bytes_of(buf(table{{"s", make(std::string("ab"))}})),
            bytes_of(buf(table{{"s", make(std::string("ab\0cd", 5))}})));
}

TEST(BlobBuf, every_held_type_round_trips) {
  std::list<attr> list{make(1), make(std::string("x"))};
  table nested{{"n", make(2.5)}, {"n", make(static_cast<unsigned short>(9))}};
  // The table is a multimap, so both it and the table read back iterate in key order; this lets
  // the loop below pair each written member with the one read back by position.
  const table in{
      {"bytes", make(std::vector<unsigned char>{1, 2, 3})}, {"list", make(list)},
      {"table", make(nested)},
      {"s", make(std::string("text"))},
      {"u64", make(0x1122334455667788ULL)},
      {"u32", make(0xDEADBEEFu)},
      {"u16", make(static_cast<unsigned short>(0xBEEF))},
      {"u8", make(static_cast<unsigned char>(0xAB))},
      {"b", make(true)},
      {"d", make(-0.125)},
  };
  buf b(in);
  // Without a policy, every named member is read with the type found in the message.
  const table out = utils::to_table(b.native()->head);
  ASSERT_EQ(in.size(), out.size());
  auto it = out.begin();
  for (const auto& e : in) {
    EXPECT_EQ(e.first, it->first);
    // bool comes back as the unsigned char it travels as.
    const std::type_info& expected = e.second.type() == typeid(bool) ? typeid(unsigned char) : e.second.type();
    EXPECT_EQ(expected, it->second.type()) << e.first;
    ++it;
  }
  // The int inside the list was written from make(1) and comes back as unsigned int.
  EXPECT_EQ(0xDEADBEEFu, out.find("u32")->second.get<unsigned int>());
  EXPECT_EQ(-0.125, out.find("d")->second.get<double>());
  const auto& back_list = out.find("list")->second.get<std::list<attr>>();
  EXPECT_EQ(1u, back_list.front().get<unsigned int>());
  const auto& back_nested = out.find("table")->second.get<table>();
  // Both members named n survive because the nested table is a multimap, and the first of them is
  // still the 2.5 written first.
  ASSERT_EQ(2u, back_nested.count("n"));
  EXPECT_EQ(2.5, back_nested.begin()->second.get<double>());
  EXPECT_EQ(std::vector<unsigned char>({1, 2, 3}), out.find("bytes")->second.get<std::vector<unsigned char>>());
}

// buf::add throws logic_error both for an empty attr and for a float, and names the held type in
// the message. The text therefore depends on the compiler's type_info::name.
TEST(BlobBuf, refuses_values_it_cannot_write) {
  buf b;
  attr odd;
  odd.set(1.5f);
  for (const attr& a : {attr(), odd}) {
    try {
      b.add("x", a);
      FAIL() << "no exception";
    } catch (const std::logic_error& e) {
      EXPECT_EQ(std::string("busbridge::blob::buff: Unsupported type [") + a.type().name() + "]", e.what());
    }
  }
  // buf accepted an int member above, yet asking for the blobmsg type of typeid(int) directly
  // throws.
  EXPECT_THROW(utils::to_blobmsg_type(typeid(int)), std::logic_error);
}

// The same message is read once per row, each time with a one-entry policy. A u8 read under a bool
// entry comes back as bool. A member whose wire type does not fit the entry is left out. Under a
// bytes entry, the member keeps the type it travels as. A policy key absent from the message adds
// nothing.
TEST(BlobUtils, reading_with_a_policy_keeps_only_matching_types) {
  buf b(table{{"value", make(static_cast<unsigned char>(1))}, {"name", make(std::string("n"))}, {"num", make(5)}});
  blob_attr* msg = b.native()->head;
  struct row {
    policy p;
    const char* key;
    const std::type_info* type;  // nullptr: absent
  } rows[] = {
      {{{"value", typeid(bool)}}, "value", &typeid(bool)},
      {{{"value", typeid(unsigned char)}}, "value", &typeid(unsigned char)},
      {{{"value", typeid(std::string)}}, "value", nullptr},
      {{{"name", typeid(std::string)}}, "name", &typeid(std::string)},
      {{{"num", typeid(std::string)}}, "num", nullptr},
      {{{"num", typeid(std::vector<unsigned char>)}}, "num", &typeid(unsigned int)},
      {{{"missing", typeid(unsigned int)}}, "missing", nullptr},
  };
  for (const auto& r : rows) {
    // Only the row's own key is checked; other members are not looked at.
    const table t = utils::to_table(msg, r.p);
    auto it = t.find(r.key);
    if (!r.type) {
      EXPECT_EQ(t.end(), it) << r.key;
      continue;
    }
    ASSERT_NE(t.end(), it) << r.key;
    EXPECT_EQ(*r.type, it->second.type()) << r.key;
  }
}

TEST(BlobUtils, an_empty_message_is_valid_with_and_without_a_policy) {
  // A default buf holds just its head, with no members. Both readers must return an empty table
  // for it and must not throw.
  buf empty;
  EXPECT_TRUE(utils::to_table(empty.native()->head).empty());
  EXPECT_TRUE(utils::to_table(empty.native()->head, policy{{"value", typeid(std::string)}}).empty());
}

TEST(BlobUtils, malformed_messages_fail_or_end_quietly) {
  // A member that overruns the message ends the walk: the members before
  // it are kept.
  std::vector<unsigned char> overrun = hex("00 00 00 18 85 00 00 0C 00 01 61 00 00 00 00 01 85 00 00 40 00 01 62 00 ");
  // The members read before the overrun stay in the result instead of being discarded with an
  // exception.
  table t = utils::to_table(reinterpret_cast<blob_attr*>(overrun.data()));
  EXPECT_EQ(1u, t.size());
  // A member whose payload does not fit its type is an error.
  std::vector<unsigned char> bad = hex("00 00 00 0C 85 00 00 08 00 01 61 00 ");
  // The same bytes fail with different texts: "Bad attr" when read without a policy, and "Failed
  // to parse message" when a policy is given.
  try {
    utils::to_table(reinterpret_cast<blob_attr*>(bad.data()));
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ("busbridge::blob::utils::to_table: Bad attr", e.what());
  }
  try {
    utils::to_table(reinterpret_cast<blob_attr*>(bad.data()), policy{{"a", typeid(unsigned int)}});
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ("busbridge::blob::utils::to_table: Failed to parse message", e.what());
  }
  // Unnamed members are dropped by to_table, kept by to_array.
  std::vector<unsigned char> plain = hex("00 00 00 10 05 00 00 08 00 00 00 07 85 00 00 0C 00 01 61 00 00 00 00 01 ");
  // The vector is patched in place after hex() builds it, so both reads below see the same patched
  // bytes.
  plain[3] = 0x18;
  EXPECT_EQ(1u, utils::to_table(reinterpret_cast<blob_attr*>(plain.data())).size());
  EXPECT_EQ(2u, utils::to_array(reinterpret_cast<blob_attr*>(plain.data())).size());
  // A type number above 8.
  std::vector<unsigned char> unknown = hex("89 00 00 08 00 01 61 00 ");
  try {
    utils::to_attr(reinterpret_cast<blob_attr*>(unknown.data()), false);
    FAIL();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ("busbridge::blob::utils::to_attr: Unknown type9", e.what());
  }
}

// Levels of a value read back: 1 for a table or array without nested ones.
size_t depth_of(const attr& a) {
  size_t levels = 0;
  const attr* at = &a;
  for (;;) {
    ++levels;
    if (at->type() == typeid(table)) {
      const auto& t = at->get<table>();
      if (t.empty()) return levels;
      at = &t.begin()->second;
    } else {
      const auto& l = at->get<std::list<attr>>();
      if (l.empty()) return levels;
      at = &l.front();
    }
  }
}

TEST(BlobUtils, reads_values_up_to_the_nesting_limit_and_refuses_deeper_ones) {
  // The message itself counts as level 1. So 256 is the deepest that reads, and 257 is the first
  // depth refused. 50000 and 200000 check that much deeper input is refused the same way.
  ASSERT_EQ(256, utils::max_depth);
  struct row {
    size_t depth;
    bool arrays;
    bool read;
  } rows[] = {
      {2, false, true},        {256, false, true},       {256, true, true},
      {257, false, false},     {257, true, false},       {50000, false, false},
      {200000, false, false},  {200000, true, false},
  };
  for (const auto& r : rows) {
    auto message = ubus_sim_test::nested_message(r.depth, r.arrays);
    auto* msg = reinterpret_cast<blob_attr*>(message.data());
    // This label is attached to every failure so that the failing row can be told apart.
    const std::string what = std::to_string(r.depth) + (r.arrays ? " arrays" : " tables");
    if (r.read) {
      const table t = utils::to_table(msg);
      ASSERT_EQ(1u, t.size()) << what;
      // For depth 2, the single member is an empty table, depth_of returns 1, and 1 + 1 gives 2.
      EXPECT_EQ(r.depth, 1 + depth_of(t.begin()->second)) << what;
      // A policy's unspec entry takes the value as it is, at the same limit.
      const table p = utils::to_table(msg, policy{{"a", typeid(std::vector<unsigned char>)}});
      EXPECT_EQ(r.depth, 1 + depth_of(p.begin()->second)) << what;
    } else {
      try {
        utils::to_table(msg);
        ADD_FAILURE() << what;
      } catch (const std::runtime_error& e) {
        // The text names the reader that hit the limit: to_array for array chains, to_table for
        // table chains.
        EXPECT_STREQ(r.arrays ? "busbridge::blob::utils::to_array: Too deep" : "busbridge::blob::utils::to_table: Too deep",
                     e.what()) << what;
      }
      EXPECT_THROW(utils::to_table(msg, policy{{"a", typeid(std::vector<unsigned char>)}}), std::runtime_error) << what;
      // Read on its own, the first member is level 1 again: 256 more levels.
      blob_attr* first = static_cast<blob_attr*>(blob_data(msg));
      if (r.depth == 257) {
        EXPECT_EQ(256u, depth_of(utils::to_attr(first, false))) << what;
      } else {
        EXPECT_THROW(utils::to_attr(first, false), std::runtime_error) << what;
      }
    }
  }
}

TEST(Errors, messages_of_both_categories) {
  const char* texts[] = {"Success",           "Invalid command",
                         "Invalid argument",  "Method not found",
                         "Not found",         "No response",
                         "Permission denied", "Request timed out",
                         "Operation not supported", "Unknown error",
                         "Connection failed", "Out of memory",
                         "Parsing message data failed", "System error"};
  // Values 0 to 13 of the msg enum each have their own text. Value 14, just past the last one,
  // falls back to a shared text.
  for (int v = 0; v <= 13; ++v) EXPECT_EQ(texts[v], error::make_error_code(static_cast<error::msg>(v)).message());
  EXPECT_EQ("Unknonw error condition", error::make_error_code(static_cast<error::msg>(14)).message());
  EXPECT_EQ("Aborted", error::make_error_code(error::generic::aborted).message());
  EXPECT_EQ("Unknown error", error::make_error_code(error::generic::unknown_error).message());
  // In the generic category both 0 and 14 have no entry and use the same fallback text as msg.
  EXPECT_EQ("Unknonw error condition", error::make_error_code(static_cast<error::generic>(0)).message());
  EXPECT_EQ("Unknonw error condition", error::make_error_code(static_cast<error::generic>(14)).message());
  EXPECT_STREQ("busbridge::error::msg", error::msg_category::get_inst().name());
  EXPECT_STREQ("busbridge::error::generic", error::generic_category::get_inst().name());
  // An error_code is true exactly when its value is non-zero, so success is false.
  EXPECT_TRUE(static_cast<bool>(error::make_error_code(error::msg::timeout)));
  EXPECT_FALSE(static_cast<bool>(error::make_error_code(error::msg::success)));
  // This assignment compiles only because msg is registered as an error code enum. The resulting
  // code compares equal to the one built by make_error_code.
  std::error_code direct = error::msg::not_found;
  EXPECT_EQ(error::make_error_code(error::msg::not_found), direct);
}

TEST(Errors, status_conversions_both_ways) {
  // msg values 0 to 10 keep their number as the bus status, while 11 to 14 all become 9. So does
  // any code from another category, such as io_error or generic::aborted. A default, empty code
  // becomes 0.
  const int to_status[][2] = {{0, 0}, {1, 1}, {2, 2}, {8, 8}, {9, 9}, {10, 10}, {11, 9}, {12, 9}, {13, 9}, {14, 9}};
  for (const auto& r : to_status)
    EXPECT_EQ(r[1], client_impl::to_ubus_msg_status(error::make_error_code(static_cast<error::msg>(r[0])))) << r[0];
  EXPECT_EQ(0, client_impl::to_ubus_msg_status(std::error_code()));
  EXPECT_EQ(9, client_impl::to_ubus_msg_status(std::make_error_code(std::errc::io_error)));
  EXPECT_EQ(9, client_impl::to_ubus_msg_status(error::make_error_code(error::generic::aborted)));
  // Going the other way, statuses 0 to 13 keep their number. Anything else, such as 14 or -1,
  // becomes 9.
  const int to_error[][2] = {{0, 0}, {4, 4}, {8, 8}, {9, 9}, {10, 10}, {11, 11}, {12, 12}, {13, 13}, {14, 9}, {-1, 9}};
  for (const auto& r : to_error) {
    const std::error_code ec = client_impl::to_msg_error(r[0]);
    EXPECT_EQ(r[1], ec.value()) << r[0];
    // Even the fallback results are placed in the msg category.
    EXPECT_EQ(error::msg_category::get_inst(), ec.category());
  }
}

}  // namespace
