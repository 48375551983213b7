/*
 * Checks UUID conversion between bytes and 8-4-4-4-12 text, the layout check on text, and how
 * RethrowWithPrefix words its messages.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "test_support.h"
#include "util/rethrow.h"
#include "util/uuid.h"

namespace {

using qorv::testing::ErrorOf;
using Bytes = std::vector<std::uint8_t>;

TEST(Uuid, text_and_bytes_convert_in_text_order) {
  Bytes counting(16);
  for (std::size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(qorv::UuidToString(counting, false), "00010203-0405-0607-0809-0a0b0c0d0e0f");
  EXPECT_EQ(qorv::UuidFromString("00010203-0405-0607-0809-0a0b0c0d0e0f"), counting);
  // Parsing does not check the layout: any even number of digits decodes, here to 3 bytes, while
  // an odd count fails in the hex decoder.
  EXPECT_EQ(qorv::UuidFromString("0001-02"), (Bytes{0x00, 0x01, 0x02}));
  EXPECT_TRUE(qorv::IsUuid(counting));
  EXPECT_FALSE(qorv::IsUuid(Bytes(15)));
  EXPECT_EQ(ErrorOf([] { qorv::UuidFromString("0001-0"); }), "FromHexString: Invalid input size");
}

TEST(Uuid, text_check_wants_five_hexadecimal_groups_in_place) {
  struct {
    char const* text;
    bool ok;
  } const rows[] = {
      {"01234567-89ab-cdef-0123-456789ABCDEF", true},
      {"0123456789abcdef0123456789abcdef", false},
      {"0123456-789ab-cdef-0123-456789abcdef", false},
      {"01234567-89ab-cdef-0123-456789abcdeg", false},
      {"01234567-89ab-cdef-0123-456789abcde", false},
      {"01234567-89ab-cdef-0123-456789abcdef0", false},
      {"01234567+89ab-cdef-0123-456789abcdef", false},
  };
  // Upper-case digits pass; the rows fail on length (32, 35 and 37 characters), on misplaced
  // dashes at the right length, on a non-hex digit, and on '+' leaving only four groups.
  for (auto const& row : rows) EXPECT_EQ(qorv::IsUuidString(row.text), row.ok) << row.text;
}

TEST(RethrowWithPrefix, prefixes_standard_exceptions_and_names_others) {
  auto rethrown = [](std::string const& prefix, auto thrown) {
    return ErrorOf([&] {
      try {
        throw thrown;
      } catch (...) {
        qorv::RethrowWithPrefix(prefix);
      }
    });
  };
  EXPECT_EQ(rethrown("Module", std::logic_error("bad")), "Module: bad");
  EXPECT_EQ(rethrown("", std::logic_error("bad")), "bad");
  // A thrown int is not a std::exception, so only the prefix remains.
  EXPECT_EQ(rethrown("Module", 42), "Module");
}

}  // namespace
