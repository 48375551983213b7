/*
 * Checks the container of one header part and one body part end to end: its exact wire bytes, how
 * parse reports input that is cut short, and that size limits, unknown wire bytes and zlib
 * failures throw std::runtime_error. Most cases start from the 24-byte golden container and
 * overwrite single bytes of it to reach each failure. parse(input, offset) returns the offset just
 * past the body part, or the given start while the input is incomplete. Throughout, a reader
 * seeded with the header "old" shows that a failed or unfinished parse leaves the header as it
 * was.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "kelvo/json.h"
#include "kelvo/kelvo.h"
#include "test_support.h"

namespace qorv {
namespace {


// Each part is an 8-byte head (type, format, compression, a reserved byte, then a big-endian
// 32-bit payload length) followed by the payload. The header part is 8 + 7 = 15 bytes, so the body
// part starts at offset 15 and its 8 + 1 bytes end at 24.
const bytes golden{0x01, 0x01, 0, 0, 0, 0, 0, 0x07, '{', '"', 'a', '"', ':', '1', '}',
                   0x02, 0x02, 0, 0, 0, 0, 0, 0x01, 'x'};

TEST(KelvoContainer, composes_and_parses_the_24_byte_golden_container) {
  const kelvo k(nlohmann::json{{"a", 1}}, std::string("x"));
  EXPECT_EQ(k.compose(), golden);

  kelvo reader;
  // 24 is 15 bytes of header part plus 9 bytes of body part.
  EXPECT_EQ(reader.parse(golden, 0), 24u);
  EXPECT_EQ(reader, k);
  EXPECT_EQ(reader.header.get<nlohmann::json>(), (nlohmann::json{{"a", 1}}));
  EXPECT_EQ(reader.header.get_format(), format::json);
  EXPECT_EQ(reader.body.get<std::string>(), "x");
  EXPECT_EQ(reader.body.get_format(), format::text);
}

// For n from 15 to 23 the header part is complete but the body is not, and the header still reads
// "old", so neither part is stored until both are in.
TEST(KelvoContainer, every_proper_prefix_is_incomplete_and_keeps_previous_header) {
  kelvo reader(header_part(std::string("old")), body_part());
  for (size_t n = 0; n < golden.size(); ++n) {
    const bytes prefix(golden.begin(), golden.begin() + static_cast<long>(n));
    EXPECT_EQ(reader.parse(prefix, 0), 0u) << n;
    EXPECT_EQ(reader.header.get<std::string>(), "old") << n;
  }
}

// 49 bytes: two golden containers and one stray byte. The third parse starts at 48 on that single
// byte, which is too short for a part head, so it returns its start unchanged.
TEST(KelvoContainer, leaves_bytes_behind_the_body_alone) {
  bytes two = golden;
  two.insert(two.end(), golden.begin(), golden.end());
  two.push_back(0x01);
  kelvo reader;
  EXPECT_EQ(reader.parse(two, 0), 24u);
  EXPECT_EQ(reader.parse(two, 24), 48u);
  EXPECT_EQ(reader.parse(two, 48), 48u);
}

// The golden header payload is 7 bytes against a limit of 6. The 8-byte head alone is enough to
// refuse, and the second round checks that a failed parse keeps the limit.
TEST(KelvoContainer, header_limit_refuses_early_and_stays_in_force) {
  kelvo reader;
  reader.header.set_size_limit(6);
  const bytes head_only(golden.begin(), golden.begin() + 8);
  for (int round = 0; round < 2; ++round) {
    try {
      reader.parse(head_only, 0);
      FAIL() << "accepted an oversized header part";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Failed KelVo parts parser: Raw payload exceeds the size limit");
    }
    EXPECT_EQ(reader.header.get_size_limit(), 6u);
  }
}

TEST(KelvoContainer, body_part_with_header_type_byte_parses_as_body) {
  bytes wire = golden;
  // Offset 15 is the body part's type byte. Setting it to the header value still fills
  // reader.body, because the part's slot decides its type, not the wire.
  wire[15] = 0x01;
  kelvo reader;
  EXPECT_EQ(reader.parse(wire, 0), 24u);
  EXPECT_EQ(reader.body, body_part(std::string("x")));
}

TEST(KelvoContainer, compressed_parts_round_trip) {
  kelvo k(header_part(bytes(300, 'h'), format::json, compression::zlib_best),
          body_part(bytes(70000, 'b'), format::raw, compression::zlib_level_3));
  const bytes wire = k.compose();
  kelvo reader;
  EXPECT_EQ(reader.parse(wire, 0), wire.size());
  EXPECT_EQ(reader.header.get_payload(), bytes(300, 'h'));
  EXPECT_EQ(reader.body.get_payload(), bytes(70000, 'b'));
  // The wire records only that a part is zlib-compressed, not the level, so any zlib level reads
  // back as zlib_default.
  EXPECT_EQ(reader.body.get_compression(), compression::zlib_default);
}

TEST(KelvoContainer, failing_body_leaves_output_and_header_as_they_were) {
  // The body's limit of 2 is below its 3-byte payload. out keeps only its first byte, so nothing
  // of the valid header part is appended either.
  kelvo k(header_part(std::string("h")), body_part(bytes(3, 1), 2u));
  bytes out{9};
  EXPECT_THROW(k.compose(out), std::runtime_error);
  EXPECT_EQ(out, bytes{9});

  bytes bad = golden;
  // Offset 16 is the body part's format byte; 9 is not a known format.
  bad[16] = 0x09;
  kelvo reader(header_part(std::string("old")), body_part());
  EXPECT_THROW(reader.parse(bad, 0), std::runtime_error);
  EXPECT_EQ(reader.header.get<std::string>(), "old");
}

// A broken header part is reported before anything of the body part, and
// a failed parse never touches the header, whichever part failed.
TEST(KelvoContainer, header_part_failures_come_first_and_leave_the_header_alone) {
  const bytes compressed = kelvo(header_part(bytes(40, 'h'), format::json, compression::zlib_default),
                                 body_part(bytes(5, 'b')))
                               .compose();
  struct row {
    const char* what;
    bytes wire;
    std::vector<std::pair<size_t, uint8_t>> changes;
    const char* error;  // null: incomplete
  };
  // In the golden container, offsets 0 to 2 are the header's type, format and compression bytes,
  // and offset 16 is the body's format byte. In the compressed container, offsets 10 and 11 lie
  // inside the header's zlib payload, which starts at offset 8. In the second row both parts are
  // broken, and the header's error is the one reported.
  const std::vector<row> rows = {
      {"header type byte", golden, {{0, 5}}, "Unknown KelVo type (raw)"},
      {"header format byte, body broken too", golden, {{1, 9}, {16, 9}}, "Unknown KelVo format (raw)"},
      {"header compression byte", golden, {{2, 7}}, "Unknown KelVo compression (raw)"},
      {"body format byte", golden, {{16, 9}}, "Unknown KelVo format (raw)"},
      {"compressed header stream broken", compressed, {{10, 0xFF}, {11, 0xFF}}, "Failed zlib::inflate"},
      {"compressed header, body not in yet", bytes(compressed.begin(), compressed.end() - 1), {}, nullptr},
  };
  for (const auto& r : rows) {
    bytes wire = r.wire;
    for (const auto& change : r.changes) wire[change.first] = change.second;
    kelvo reader(header_part(std::string("old")), body_part());
    if (r.error) {
      try {
        reader.parse(wire, 0);
        ADD_FAILURE() << r.what << ": no failure";
      } catch (const std::runtime_error& e) {
        // rfind at position 0 returns 0 only when e.what() starts with r.error, so the tests match
        // a prefix.
        EXPECT_EQ(std::string(e.what()).rfind(r.error, 0), 0u) << r.what << ": " << e.what();
      }
    } else {
      EXPECT_EQ(reader.parse(wire, 0), 0u) << r.what;
    }
    EXPECT_EQ(reader.header.get<std::string>(), "old") << r.what;
    EXPECT_EQ(reader.header.get_compression(), compression::none) << r.what;
  }
}

// bytes{104} is the text "h", so a and b differ only in their size limits.
TEST(KelvoContainer, equality_ignores_size_limits) {
  kelvo a(header_part(bytes{104}, format::text, 10u), body_part(bytes{1}, 20u));
  kelvo b(header_part(std::string("h")), body_part(bytes{1}));
  EXPECT_EQ(a, b);
  b.body.set_payload(bytes{2});
  EXPECT_NE(a, b);
}

TEST(KelvoPayload, json_payload_is_compact_utf8_and_strict) {
  // The object is given with "b" first. The expected text lists "a" first and has no spaces.
  const nlohmann::json v = {{"b", {1, 2}}, {"a", "\xC3\xA9"}};
  const bytes expected_text = kelvo_part_payload::to_bytes<std::string>("{\"a\":\"\xC3\xA9\",\"b\":[1,2]}");
  EXPECT_EQ(kelvo_part_payload::to_bytes(v), expected_text);
  // "\xFF" alone is not valid UTF-8, so serialising it throws instead of writing bytes.
  EXPECT_THROW(kelvo_part_payload::to_bytes(nlohmann::json("\xFF")), nlohmann::json::exception);
  EXPECT_THROW(kelvo_part_payload::from_bytes<nlohmann::json>(kelvo_part_payload::to_bytes<std::string>("{/*c*/}")),
               nlohmann::json::exception);
}

}  // namespace
}  // namespace qorv
