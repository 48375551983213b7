/*
 * Tests a single part on its own: the golden bytes it composes, appending to existing output,
 * incomplete input, the size limit at its exact boundary, a 32-bit length near overflow, zlib
 * round trips, the fixed error texts for unknown wire bytes, constructor defaults, moves,
 * equality, and the unpack helpers of the part head. A parse that cannot finish returns its start
 * offset and leaves the part unchanged. A compose that throws appends nothing.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "test_support.h"
#include "kelvo/json.h"
#include "kelvo/kelvo.h"
#include "part_impl.h"

namespace qorv {
namespace {


TEST(KelvoPart, composes_golden_bytes) {
  struct row {
    const char* name;
    bytes composed;
    bytes expected;
  };
  // The empty raw body is the 8-byte head alone: type 2, format 3, compression 0, reserved 0, and
  // a length of 0.
  const row rows[] = {
      {"empty raw body", body_part().compose(), {0x02, 0x03, 0, 0, 0, 0, 0, 0}},
      {"json {} header", header_part(nlohmann::json::object()).compose(),
       {0x01, 0x01, 0, 0, 0, 0, 0, 2, '{', '}'}},
      {"text body", body_part(std::string("abc")).compose(), {0x02, 0x02, 0, 0, 0, 0, 0, 3, 'a', 'b', 'c'}},
  };
  for (const auto& r : rows) EXPECT_EQ(r.composed, r.expected) << r.name;
}

TEST(KelvoPart, compose_appends_to_existing_output) {
  bytes out{0xAA};
  body_part(bytes{1, 2}).compose(out);
  // The 0xAA already in out stays in front. The part follows it: 8 head bytes with length 2, then
  // 1 and 2.
  EXPECT_EQ(out, (bytes{0xAA, 0x02, 0x03, 0, 0, 0, 0, 0, 2, 1, 2}));
}

TEST(KelvoPart, incomplete_input_returns_start_and_leaves_part_unchanged) {
  // seven is one byte short of a part head. short_payload, read from offset 1, declares 10 payload
  // bytes but holds only 5.
  const bytes seven{0x02, 0x03, 0, 0, 0, 0, 0};
  const bytes short_payload{0xFF, 0x02, 0x03, 0, 0, 0, 0, 0, 10, 1, 2, 3, 4, 5};
  body_part part(bytes{9, 9}, format::text);
  EXPECT_EQ(part.parse(seven, 0), 0u);
  EXPECT_EQ(part.parse(short_payload, 1), 1u);
  // An offset past the end of the input counts as incomplete and returns 100, not an error.
  EXPECT_EQ(part.parse(short_payload, 100), 100u);
  EXPECT_EQ(part.get_payload(), (bytes{9, 9}));
  EXPECT_EQ(part.get_format(), format::text);
}

TEST(KelvoPart, payload_of_exactly_the_limit_passes_and_one_more_byte_is_refused_both_ways) {
  const std::string composer = "Failed KelVo parts composer: Raw payload exceeds the size limit";
  const std::string parser = "Failed KelVo parts parser: Raw payload exceeds the size limit";
  const std::string accepted = "<no error>";
  struct row {
    size_t payload;
    bool refused;
  };
  // With a limit of 10, payloads of 9 and 10 bytes pass and 11 is refused. The limit is inclusive.
  const row rows[] = {{9, false}, {10, false}, {11, true}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.payload);
    const bool refused = r.refused;
    // Composing with the limit 10.
    body_part big(bytes(r.payload, 7), 10u);
    bytes out{1};
    EXPECT_EQ(error_text_of([&] { big.compose(out); }), refused ? composer : accepted);
    // When the payload is accepted, out grows by the 8-byte head plus the payload, for example 1 +
    // 8 + 10 = 19 bytes.
    EXPECT_EQ(out.size(), refused ? 1u : 1u + 8u + r.payload);
    // Parsing with the limit 10; an oversized part is refused as soon as its
    // 8-byte header is in, before the payload arrives.
    const bytes wire = body_part(bytes(r.payload, 7)).compose();
    body_part reader(bytes{}, 10u);
    // For accepted sizes, the bare 8-byte head parses with no error and simply waits for the
    // payload.
    EXPECT_EQ(error_text_of([&] { reader.parse(bytes(wire.begin(), wire.begin() + 8), 0); }),
              refused ? parser : accepted);
    body_part whole(bytes{}, 10u);
    unsigned end = 0;
    EXPECT_EQ(error_text_of([&] { end = whole.parse(wire, 0); }), refused ? parser : accepted);
    if (!refused) {
      EXPECT_EQ(end, wire.size());
      EXPECT_EQ(whole.get_payload(), bytes(r.payload, 7));
    }
  }
}

TEST(KelvoPart, size_limit_zero_refuses_any_payload_both_ways) {
  body_part part(bytes{1}, 0u);
  EXPECT_THROW(part.compose(), std::runtime_error);
  body_part reader(bytes{}, 0u);
  EXPECT_THROW(reader.parse(body_part(bytes{1}).compose(), 0), std::runtime_error);
  // A limit of 0 still admits an empty payload, and parse returns 8 for the head alone.
  EXPECT_EQ(reader.parse(body_part().compose(), 0), 8u);
}

TEST(KelvoPart, length_near_4gib_neither_wraps_nor_reads_out_of_bounds) {
  // 8 + 0xFFFFFFF8 wraps to 0 in 32 bits; it must read as "not arrived yet".
  const bytes huge{0x02, 0x03, 0, 0, 0xFF, 0xFF, 0xFF, 0xF8, 1, 2, 3};
  body_part part;
  EXPECT_EQ(part.parse(huge, 0), 0u);
  EXPECT_TRUE(part.get_payload().empty());
  // Here the length is 0xFFFFFFFF with no payload bytes at all, and the result is still "not
  // arrived yet", not a wrap or a throw.
  EXPECT_EQ(part.parse(bytes{0x02, 0x03, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}, 0), 0u);
}

TEST(KelvoPart, compressed_part_reads_back_as_zlib_default) {
  const bytes payload(1000, 'q');
  for (auto c : {compression::zlib_default, compression::zlib_fastest, compression::zlib_best,
                 compression::zlib_level_1, compression::zlib_level_5, compression::zlib_level_9}) {
    body_part part(payload, c);
    const bytes wire = part.compose();
    // wire[2] is the compression byte, which is 1 for every zlib level. This is why reading back
    // cannot recover the level.
    EXPECT_EQ(wire[2], 1) << static_cast<int>(c);
    EXPECT_LT(wire.size(), payload.size());
    body_part back;
    EXPECT_EQ(back.parse(wire, 0), wire.size());
    EXPECT_EQ(back.get_compression(), compression::zlib_default);
    EXPECT_EQ(back.get_payload(), payload);
  }
}

TEST(KelvoPart, compressed_part_within_limit_but_inflating_beyond_it_is_refused) {
  // 5000 zero bytes compress to well under 4096, so the input passes the limit and only the
  // inflated output goes over it.
  const bytes wire = body_part(bytes(5000, 0), compression::zlib_best).compose();
  body_part reader(bytes{}, 4096u);
  EXPECT_EQ(error_text_of([&] { reader.parse(wire, 0); }), "Failed zlib::inflate: Output exceed the size limit");
}

TEST(KelvoPart, accepts_nonzero_reserved_byte) {
  const bytes wire{0x02, 0x02, 0x00, 0x7F, 0, 0, 0, 1, 'z'};
  body_part part;
  // The reserved byte 0x7F is ignored; 9 is 8 head bytes plus 1 payload byte.
  EXPECT_EQ(part.parse(wire, 0), 9u);
  EXPECT_EQ(part.get<std::string>(), "z");
}

TEST(KelvoPart, typed_part_keeps_its_type_whatever_the_wire_says) {
  header_part h;
  // header_part takes the payload of a body wire but keeps its own type, so composing it again
  // does not write the body type byte 2.
  EXPECT_EQ(h.parse(body_part(std::string("x")).compose(), 0), 9u);
  EXPECT_EQ(h, header_part(std::string("x")));
  EXPECT_NE(h.compose()[0], 2);

  kelvo_any_part any;
  // kelvo_any_part takes its type from each wire it parses, and set_default_type returns it to
  // body.
  any.parse(body_part(std::string("x")).compose(), 0);
  EXPECT_EQ(any.get_type(), kelvo_part_type::body);
  any.parse(header_part(std::string("x")).compose(), 0);
  EXPECT_EQ(any.get_type(), kelvo_part_type::header);
  any.set_default_type();
  EXPECT_EQ(any.get_type(), kelvo_part_type::body);
}

TEST(KelvoPart, refuses_unknown_wire_bytes_with_fixed_texts) {
  struct row {
    bytes wire;
    const char* text;
  };
  // Type bytes 0 and 5 and format bytes 0 and 4 lie outside the accepted values, and compression
  // byte 2 is not zlib. The last row declares a zlib payload of only 2 bytes, so inflate ends
  // without a complete stream and the message after the result code is empty.
  const row rows[] = {
      {{0x05, 0x03, 0, 0, 0, 0, 0, 0}, "Unknown KelVo type (raw)"},
      {{0x00, 0x03, 0, 0, 0, 0, 0, 0}, "Unknown KelVo type (raw)"},
      {{0x02, 0x00, 0, 0, 0, 0, 0, 0}, "Unknown KelVo format (raw)"},
      {{0x02, 0x04, 0, 0, 0, 0, 0, 0}, "Unknown KelVo format (raw)"},
      {{0x02, 0x03, 2, 0, 0, 0, 0, 0}, "Unknown KelVo compression (raw)"},
      {{0x02, 0x03, 1, 0, 0, 0, 0, 2, 0x78, 0x9c}, "Failed zlib::inflate [-5]: "},
  };
  for (const auto& r : rows) {
    header_part h;
    kelvo_any_part any;
    EXPECT_EQ(error_text_of([&] { h.parse(r.wire, 0); }), r.text);
    // A typed part and kelvo_any_part must give the same text for each bad wire.
    EXPECT_EQ(error_text_of([&] { any.parse(r.wire, 0); }), r.text);
  }
}

TEST(KelvoPart, refuses_unknown_values_when_composing_and_appends_nothing) {
  struct row {
    format f;
    compression c;
    const char* text;
  };
  // Enum values cast in from outside the known ones are refused at compose time, and out keeps
  // only its 7.
  const row rows[] = {
      {static_cast<format>(3), compression::none, "Unknown KelVo format"},
      {format::raw, static_cast<compression>(13), "Unknown KelVo compression"},
  };
  for (const auto& r : rows) {
    body_part part(bytes{1}, r.f, r.c);
    bytes out{7};
    EXPECT_EQ(error_text_of([&] { part.compose(out); }), r.text);
    EXPECT_EQ(out, bytes{7});
  }
  kelvo_any_part any;
  any.set_type(static_cast<kelvo_part_type>(2));
  EXPECT_EQ(error_text_of([&] { any.compose(); }), "Unknown KelVo type");
}

TEST(KelvoPart, constructors_fill_given_fields_and_default_the_rest) {
  const bytes p{1, 2};
  // The constructor overloads fill only the fields they are given. The defaults are format raw,
  // compression none and a limit of 0xFFFFFFFF, as every row below shows.
  const auto check = [&](const kelvo_part_ctx& part, format f, compression c, unsigned limit) {
    EXPECT_EQ(part.get_payload(), p);
    EXPECT_EQ(part.get_format(), f);
    EXPECT_EQ(part.get_compression(), c);
    EXPECT_EQ(part.get_size_limit(), limit);
  };
  const unsigned all = 0xFFFFFFFFu;
  check(kelvo_part_ctx(p), format::raw, compression::none, all);
  check(kelvo_part_ctx(p, format::json), format::json, compression::none, all);
  check(kelvo_part_ctx(p, compression::zlib_best), format::raw, compression::zlib_best, all);
  check(kelvo_part_ctx(p, 5u), format::raw, compression::none, 5u);
  check(kelvo_part_ctx(p, format::text, compression::zlib_default), format::text, compression::zlib_default, all);
  check(kelvo_part_ctx(p, format::text, 6u), format::text, compression::none, 6u);
  check(kelvo_part_ctx(p, compression::zlib_default, 7u), format::raw, compression::zlib_default, 7u);
  check(kelvo_part_ctx(bytes(p), format::json, compression::zlib_fastest, 8u), format::json,
        compression::zlib_fastest, 8u);
  check(body_part(bytes(p), format::json, 9u), format::json, compression::none, 9u);
}

TEST(KelvoPart, move_leaves_source_valid_with_empty_payload) {
  // After the move, only the payload is taken. Format, compression and limit stay on the source,
  // so it still composes.
  body_part source(bytes{1, 2, 3}, format::text, compression::zlib_best, 99u);
  body_part target(std::move(source));
  EXPECT_EQ(target.get_payload(), (bytes{1, 2, 3}));
  EXPECT_TRUE(source.get_payload().empty());
  EXPECT_EQ(source.get_format(), format::text);
  EXPECT_EQ(source.get_compression(), compression::zlib_best);
  EXPECT_EQ(source.get_size_limit(), 99u);
  EXPECT_EQ(source.compose().size(), 8u + 8u);  // an empty zlib stream still composes

  body_part copy = target;
  copy.set_payload(bytes{4});
  EXPECT_EQ(target.get_payload(), (bytes{1, 2, 3}));
  // get_payload on an rvalue lets the payload be moved out of copy instead of copied.
  const bytes taken = std::move(copy).get_payload();
  EXPECT_EQ(taken, bytes{4});
}

TEST(KelvoPart, equality_ignores_size_limit_and_ctx_equality_ignores_type) {
  // The limits 1 and 500 differ, yet the parts are equal. Format does take part in equality.
  EXPECT_EQ(body_part(bytes{1}, 1u), body_part(bytes{1}, 500u));
  EXPECT_NE(body_part(bytes{1}, format::text), body_part(bytes{1}, format::raw));
  kelvo_any_part a, b;
  a.set_payload(bytes{1});
  b.set_payload(bytes{1});
  b.set_type(kelvo_part_type::header);
  EXPECT_NE(a, b);
  // The kelvo_any_part comparison includes the type, while comparing them as kelvo_part_ctx does
  // not.
  EXPECT_TRUE(static_cast<const kelvo_part_ctx&>(a) == static_cast<const kelvo_part_ctx&>(b));
}

TEST(KelvoPartHeader, reading_past_the_end_fails_with_unpack_texts) {
  using wire = kelvo_part_ctx::impl::header;
  // unpack_u8 at offset 3 of a 3-byte input is one past the end. unpack_u32_be at offset 1 finds
  // only 2 of the 4 bytes it needs.
  const bytes three{1, 2, 3};
  EXPECT_EQ(error_text_of([&] { wire::unpack_u8(three, 3); }),
            "Can't unpack element: Possition [3] out of range [3]");
  EXPECT_EQ(error_text_of([&] { wire::unpack_u32_be(three, 1); }),
            "Can't unpack element: Input too short [2] at [1] expected [4]");
  wire h;
  // Unlike a part's parse, the head helper throws on short input. It has 6 bytes, so the length at
  // offset 4 has only 2 of its 4 bytes.
  EXPECT_EQ(error_text_of([&] { h.parse(bytes{2, 3, 0, 0, 0, 0}, 0); }),
            "Can't unpack element: Input too short [2] at [4] expected [4]");
  // A default head still composes to the full 8 bytes.
  EXPECT_EQ(h.compose().size(), 8u);
}

TEST(KelvoVersion, reports_0_0_4) {
  EXPECT_EQ(kelvo_version::get_string(), "0.0.4");
  const auto v = kelvo_version::get();
  EXPECT_EQ(v.patch, 4u);
  EXPECT_EQ(v.minor, 0u);
  EXPECT_EQ(v.major, 0u);
}

}  // namespace
}  // namespace qorv
