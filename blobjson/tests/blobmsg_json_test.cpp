// libblobjson against the stand-in's blobmsg: bytes written from JSON, and
// JSON text formatted from blobmsg.
#include <gtest/gtest.h>

#include "blob_helpers.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "blobjson/blobmsg_json.h"

namespace {

using ubus_sim_test::buffer;
using ubus_sim_test::hex;

std::string take(char* text) {
  if (!text) return "(null)";
  std::string out = text;
  std::free(text);
  return out;
}

std::string format(const buffer& m, int indent, blobmsg_json_format_t cb = nullptr, void* priv = nullptr) {
  return take(blobmsg_format_json_with_cb(m.b.head, true, cb, priv, indent));
}

TEST(BlobmsgJson, adds_json_values_as_documented_bytes) {
  struct row {
    const char* json;
    const char* bytes;
  } rows[] = {
      {R"({"a": 1})", "00 00 00 10 85 00 00 0C 00 01 61 00 00 00 00 01 "},
      {R"({"v": true})", "00 00 00 10 87 00 00 09 00 01 76 00 01 00 00 00 "},
      {R"({"n": -1})", "00 00 00 10 85 00 00 0C 00 01 6E 00 FF FF FF FF "},
      // Outside the 32-bit range: int64, never cut to the low bits.
      {R"({"n": 4294967297})", "00 00 00 14 84 00 00 10 00 01 6E 00 00 00 00 01 00 00 00 01 "},
      {R"({"z": null})", "00 00 00 0C 80 00 00 08 00 01 7A 00 "},
      {R"({"d": 1.5})", "00 00 00 14 88 00 00 10 00 01 64 00 3F F8 00 00 00 00 00 00 "},
  };
  for (const auto& r : rows) {
    buffer m;
    EXPECT_TRUE(blobmsg_add_json_from_string(&m.b, r.json)) << r.json;
    EXPECT_EQ(hex(r.bytes), m.bytes()) << r.json;
  }
}

// Each edge of what int32 holds read either way (signed from -2^31, unsigned
// up to 2^32-1) and one past it: the width the adder picks and the number the
// formatter prints back (int32 as signed).
TEST(BlobmsgJson, integers_that_32_bits_hold_signed_or_unsigned_are_int32_and_only_wider_ones_int64) {
  const std::string int32 = "00 00 00 10 85 00 00 0C 00 01 6E 00 ";
  const std::string int64 = "00 00 00 14 84 00 00 10 00 01 6E 00 ";
  struct row {
    const char* number;
    std::string bytes;
    const char* printed;
  } rows[] = {
      {"2147483647", int32 + "7F FF FF FF ", "2147483647"},
      {"2147483648", int32 + "80 00 00 00 ", "-2147483648"},
      {"4294967295", int32 + "FF FF FF FF ", "-1"},
      {"4294967296", int64 + "00 00 00 01 00 00 00 00 ", "4294967296"},
      {"-2147483648", int32 + "80 00 00 00 ", "-2147483648"},
      {"-2147483649", int64 + "FF FF FF FF 7F FF FF FF ", "-2147483649"},
      {"9223372036854775807", int64 + "7F FF FF FF FF FF FF FF ", "9223372036854775807"},
      {"-9223372036854775808", int64 + "80 00 00 00 00 00 00 00 ", "-9223372036854775808"},
  };
  for (const auto& r : rows) {
    const std::string json = std::string(R"({"n":)") + r.number + "}";
    buffer m;
    EXPECT_TRUE(blobmsg_add_json_from_string(&m.b, json.c_str())) << r.number;
    EXPECT_EQ(hex(r.bytes.c_str()), m.bytes()) << r.number;
    EXPECT_EQ(std::string(R"({"n":)") + r.printed + "}", format(m, -1)) << r.number;
  }
}

TEST(BlobmsgJson, refuses_what_is_not_an_object_and_adds_nothing) {
  for (const char* text : {"[1, 2]", "7", "\"s\"", "{broken", ""}) {
    buffer m;
    EXPECT_FALSE(blobmsg_add_json_from_string(&m.b, text)) << text;
    EXPECT_EQ(4u, blob_raw_len(m.b.head)) << text;
  }
  buffer m;
  EXPECT_FALSE(blobmsg_add_json_from_file(&m.b, "/nonexistent/file.json"));
}

TEST(BlobmsgJson, round_trips_the_example_object_compact) {
  buffer m;
  ASSERT_TRUE(blobmsg_add_json_from_string(&m.b, R"({"a": 1, "b": [true, null], "c": "x\ny"})"));
  blob_attr* a = m.first();
  EXPECT_EQ(BLOBMSG_TYPE_INT32, blobmsg_type(a));
  blob_attr* b = blob_next(a);
  EXPECT_EQ(BLOBMSG_TYPE_ARRAY, blobmsg_type(b));
  EXPECT_EQ(BLOBMSG_TYPE_STRING, blobmsg_type(blob_next(b)));
  EXPECT_EQ(R"({"a":1,"b":[true,null],"c":"x\ny"})", format(m, -1));
}

TEST(BlobmsgJson, formats_layout_and_values) {
  buffer m;
  ASSERT_TRUE(blobmsg_add_json_from_string(&m.b, R"({"a": 1})"));
  EXPECT_EQ("{\n\t\"a\": 1\n}", format(m, 0));
  // At depth 20 a line break still carries 16 tabs.
  const std::string deep = format(m, 19);
  EXPECT_EQ(0u, deep.find("{\n" + std::string(16, '\t') + "\"a\": 1\n" + std::string(16, '\t') + "}"));

  buffer v;
  const unsigned char all_ones[] = {0xFF, 0xFF};
  blobmsg_add_field(&v.b, BLOBMSG_TYPE_INT16, "s", all_ones, 2);
  blobmsg_add_field(&v.b, BLOBMSG_TYPE_STRING, "t", "\x01/\"\\\t\x7f", 7);
  EXPECT_EQ(R"({"s":65535,"t":"\u0001\/\"\\\t)" "\x7f\"}", format(v, -1));

  buffer empty;
  EXPECT_EQ("{}", format(empty, -1));
  EXPECT_EQ("1", take(blobmsg_format_json_value_with_cb(m.first(), nullptr, nullptr, -1)));
  EXPECT_EQ(R"("a":1)", take(blobmsg_format_json_with_cb(m.first(), false, nullptr, nullptr, -1)));
}

TEST(BlobmsgJson, callback_replaces_values_or_falls_back) {
  buffer m;
  ASSERT_TRUE(blobmsg_add_json_from_string(&m.b, R"({"a": 1, "b": "x"})"));
  auto every = [](void*, blob_attr*) -> const char* { return "X"; };
  EXPECT_EQ(R"({"a":X,"b":X})", format(m, -1, every));
  auto only_strings = [](void*, blob_attr* a) -> const char* {
    return blobmsg_type(a) == BLOBMSG_TYPE_STRING ? "S" : nullptr;
  };
  EXPECT_EQ(R"({"a":1,"b":S})", format(m, -1, only_strings));
}

std::string nested_json(size_t depth) {
  // An object of depth levels: {"a":{"a":...{}...}}
  std::string text;
  for (size_t i = 1; i < depth; ++i) text += "{\"a\":";
  text += "{}";
  text += std::string(depth - 1, '}');
  return text;
}

// What each formatter entry is handed: a whole message, or one attribute of
// it formatted on its own (with its name, as a value, or as its members).
enum class entry { message, attribute, attribute_value, attribute_members };

TEST(BlobmsgJson, formats_up_to_the_nesting_limit_at_every_entry_and_refuses_deeper_values) {
  struct row {
    entry from;
    size_t depth;  // levels of what is formatted, itself being level 1
    bool arrays;
    bool formatted;
  } rows[] = {
      {entry::message, 256, false, true},
      {entry::message, 256, true, true},
      {entry::message, 257, false, false},
      {entry::message, 257, true, false},
      {entry::message, 50000, false, false},
      {entry::message, 200000, false, false},
      {entry::message, 200000, true, false},
      {entry::attribute, 256, false, true},
      {entry::attribute, 256, true, true},
      {entry::attribute, 257, false, false},
      {entry::attribute, 257, true, false},
      {entry::attribute_value, 256, false, true},
      {entry::attribute_value, 256, true, true},
      {entry::attribute_value, 257, false, false},
      {entry::attribute_value, 257, true, false},
      {entry::attribute_members, 256, false, true},
      {entry::attribute_members, 256, true, true},
      {entry::attribute_members, 257, false, false},
      {entry::attribute_members, 257, true, false},
      {entry::attribute, 200000, true, false},
  };
  for (const auto& r : rows) {
    const bool whole = r.from == entry::message;
    // An attribute of depth levels is the one member of a message one deeper.
    auto message = ubus_sim_test::nested_message(whole ? r.depth : r.depth + 1, r.arrays);
    auto* msg = reinterpret_cast<blob_attr*>(message.data());
    blob_attr* formatted = whole ? msg : static_cast<blob_attr*>(blob_data(msg));
    const char* const entries[] = {"message", "attribute", "attribute value", "attribute members"};
    const std::string what = std::string(entries[static_cast<int>(r.from)]) + " " + std::to_string(r.depth) +
                             (r.arrays ? " arrays" : " tables");
    auto text_at = [&](int indent) {
      switch (r.from) {
        case entry::attribute_value:
          return take(blobmsg_format_json_value_with_cb(formatted, nullptr, nullptr, indent));
        case entry::attribute:
          return take(blobmsg_format_json_with_cb(formatted, false, nullptr, nullptr, indent));
        default:
          return take(blobmsg_format_json_with_cb(formatted, true, nullptr, nullptr, indent));
      }
    };
    const std::string text = text_at(-1);
    if (!r.formatted) {
      EXPECT_EQ("(null)", text) << what;
      EXPECT_EQ("(null)", text_at(0)) << what;
      continue;
    }
    const char open = r.arrays ? '[' : '{';
    const std::string start = whole ? std::string("{\"a\":") + open
                              : r.from == entry::attribute ? std::string("\"a\":") + open
                                                          : std::string(1, open);
    EXPECT_EQ(0u, text.find(start)) << what;
    // The message's own braces hold the arrays.
    const size_t opened = static_cast<size_t>(std::count(text.begin(), text.end(), open));
    EXPECT_EQ(r.depth, opened + (whole && r.arrays ? 1 : 0)) << what;
  }
}

TEST(BlobmsgJson, adds_json_up_to_the_nesting_limit_and_refuses_deeper_values) {
  for (size_t depth : {2u, 256u}) {
    buffer m;
    const std::string text = nested_json(depth);
    ASSERT_TRUE(blobmsg_add_json_from_string(&m.b, text.c_str())) << depth;
    EXPECT_EQ(text, format(m, -1)) << depth;
  }
  for (size_t depth : {257u, 2000u}) {
    buffer m;
    EXPECT_FALSE(blobmsg_add_json_from_string(&m.b, nested_json(depth).c_str())) << depth;
    // Opened containers are closed again: the message stays readable.
    EXPECT_NE("(null)", format(m, -1)) << depth;
  }
  // A value built in memory, deeper than any parser would give: refused,
  // and added on its own it counts from level 2.
  json_t* deep = json_object();
  for (int i = 0; i < 20000; ++i) {
    json_t* outer = json_object();
    json_object_set_new(outer, "a", deep);
    deep = outer;
  }
  buffer m;
  EXPECT_FALSE(blobmsg_add_object(&m.b, deep));
  EXPECT_FALSE(blobmsg_add_json_element(&m.b, "x", deep));
  // jansson frees a value recursively: take it apart level by level.
  while (deep) {
    json_t* inner = json_incref(json_object_get(deep, "a"));
    json_decref(deep);
    deep = inner;
  }
  json_t* limit = json_object();
  for (int i = 0; i < 254; ++i) {
    json_t* outer = json_object();
    json_object_set_new(outer, "a", limit);
    limit = outer;
  }
  buffer l;
  EXPECT_TRUE(blobmsg_add_json_element(&l.b, "x", limit));  // levels 2 to 256
  json_t* over = json_object();
  json_object_set_new(over, "a", limit);
  EXPECT_FALSE(blobmsg_add_json_element(&l.b, "y", over));
  json_decref(over);
}

// A buffer that cannot grow past its first allocation.
bool no_growth(blob_buf*, int) { return false; }

TEST(BlobmsgJson, a_full_buffer_makes_the_adder_fail) {
  buffer m;
  m.b.grow = no_growth;
  const std::string big = "{\"s\": \"" + std::string(1000, 'x') + "\"}";
  EXPECT_FALSE(blobmsg_add_json_from_string(&m.b, big.c_str()));
  const std::string nested = "{\"t\": {\"u\": [1, 2, \"" + std::string(1000, 'y') + "\"]}}";
  EXPECT_FALSE(blobmsg_add_json_from_string(&m.b, nested.c_str()));
  // Containers that were opened are closed again: the message stays valid.
  std::string text = format(m, -1);
  EXPECT_NE("(null)", text);
}

}  // namespace
