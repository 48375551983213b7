// The readers of numbers in the daemon's replies, at each end of every type
// the library reads and one past it: a value that does not fit fails the
// reply (the caller gets internal failure) instead of arriving wrapped round.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "reply.h"

namespace {

using nlohmann::json;
namespace impl = qorv::tavric::impl;

using Reader = std::function<long long(json const&)>;

template <class T>
Reader SignedOf() {
  return [](json const& body) { return static_cast<long long>(impl::Signed<T>(body, "k")); };
}
template <class T>
Reader UnsignedOf() {
  return [](json const& body) { return static_cast<long long>(impl::Unsigned<T>(body, "k")); };
}
template <class T>
Reader NumberOf() {
  return [](json const& body) { return static_cast<long long>(impl::Number<T>(body, "k")); };
}

TEST(ReplyNumbers, each_type_is_read_at_both_ends_and_refused_one_past_them) {
  struct Row {
    char const* reader;
    Reader read;
    char const* value;  // JSON text
    bool fits;
    long long expected;
  };
  Reader const i8 = SignedOf<std::int8_t>(), u8 = SignedOf<std::uint8_t>(), u16 = SignedOf<std::uint16_t>(),
               i64 = SignedOf<std::int64_t>();
  Reader const n8 = NumberOf<std::int8_t>(), n16 = NumberOf<std::uint16_t>();
  Reader const handle = UnsignedOf<std::uint16_t>();
  std::vector<Row> const rows = {
      // Transmit powers and signal strengths.
      {"Signed<int8>", i8, "-129", false, 0},
      {"Signed<int8>", i8, "-128", true, -128},
      {"Signed<int8>", i8, "127", true, 127},
      {"Signed<int8>", i8, "128", false, 0},
      // AD types.
      {"Signed<uint8>", u8, "-1", false, 0},
      {"Signed<uint8>", u8, "0", true, 0},
      {"Signed<uint8>", u8, "255", true, 255},
      {"Signed<uint8>", u8, "256", false, 0},
      // Intervals.
      {"Signed<uint16>", u16, "-1", false, 0},
      {"Signed<uint16>", u16, "0", true, 0},
      {"Signed<uint16>", u16, "65535", true, 65535},
      {"Signed<uint16>", u16, "65536", false, 0},
      // Guaranteed times.
      {"Signed<int64>", i64, "-9223372036854775808", true, INT64_MIN},
      {"Signed<int64>", i64, "9223372036854775807", true, INT64_MAX},
      {"Signed<int64>", i64, "9223372036854775808", false, 0},
      {"Signed<int64>", i64, "1.0", false, 0},
      // The capabilities of the handshake, where a whole number may come
      // written as a float.
      {"Number<int8>", n8, "-129", false, 0},
      {"Number<int8>", n8, "-128", true, -128},
      {"Number<int8>", n8, "127", true, 127},
      {"Number<int8>", n8, "128", false, 0},
      {"Number<int8>", n8, "-128.0", true, -128},
      {"Number<int8>", n8, "-128.5", false, 0},
      {"Number<int8>", n8, "127.5", false, 0},
      {"Number<int8>", n8, "128.0", false, 0},
      {"Number<uint16>", n16, "-1", false, 0},
      {"Number<uint16>", n16, "0", true, 0},
      {"Number<uint16>", n16, "65535", true, 65535},
      {"Number<uint16>", n16, "65536", false, 0},
      {"Number<uint16>", n16, "-0.5", false, 0},
      {"Number<uint16>", n16, "65535.0", true, 65535},
      {"Number<uint16>", n16, "65536.0", false, 0},
      {"Number<uint16>", n16, "\"1\"", false, 0},
      // Handles are cut to 16 bits as the daemon's are; a negative one is
      // no handle.
      {"Unsigned<uint16>", handle, "-1", false, 0},
      {"Unsigned<uint16>", handle, "65535", true, 65535},
      {"Unsigned<uint16>", handle, "70000", true, 4464},
  };
  for (Row const& row : rows) {
    json const body = {{"k", json::parse(row.value)}};
    if (row.fits) {
      EXPECT_EQ(row.expected, row.read(body)) << row.reader << " " << row.value;
    } else {
      EXPECT_THROW(row.read(body), std::runtime_error) << row.reader << " " << row.value;
    }
  }
}

}  // namespace
