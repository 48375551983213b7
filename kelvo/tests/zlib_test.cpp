/*
 * Calls zlib_transform directly. It covers an empty input, chunks far smaller than the data, the
 * fixed error texts, and output that lands exactly on the limit. Each inflate call passes level 0,
 * and chunk and limit are given in bytes.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "test_support.h"
#include "zlib_transform.h"

namespace qorv {
namespace {


TEST(ZlibTransform, empty_input_round_trips_through_a_valid_stream) {
  // Deflating no input still yields a complete zlib stream, and inflating that stream gives back
  // no bytes.
  const bytes stream = zlib_transform({}, true, -1, 32768, 1000);
  ASSERT_GE(stream.size(), 2u);
  EXPECT_EQ(stream[0], 0x78);  // zlib wrapper, 32 KiB window
  EXPECT_TRUE(zlib_transform(stream, false, 0, 32768, 1000).empty());
}

TEST(ZlibTransform, round_trips_with_small_chunks) {
  bytes data;
  for (int i = 0; i < 100000; ++i) data.push_back(static_cast<uint8_t>(i * 7 % 251));
  // A 64-byte chunk makes the deflate and inflate loops run many rounds and append output in many
  // small pieces.
  const bytes stream = zlib_transform(data, true, 9, 64, 200000);
  EXPECT_EQ(zlib_transform(stream, false, 0, 64, 200000), data);
}

TEST(ZlibTransform, failures_have_fixed_texts) {
  const bytes stream = zlib_transform(bytes(1000, 'a'), true, -1, 32768, 100000);
  const bytes truncated(stream.begin(), stream.end() - 5);
  struct row {
    std::function<void()> call;
    const char* text;
  };
  // The size limit on input is checked before zlib is set up, so 11 bytes against a limit of 10
  // fail the same way in both directions. Level 42 is refused by deflateInit itself. The truncated
  // stream and the bad header fail inside inflate, with the zlib result in brackets followed by
  // zlib's message, if there is one.
  const row rows[] = {
      {[&] { zlib_transform(truncated, false, 0, 32768, 100000); }, "Failed zlib::inflate [-5]: "},
      {[&] { zlib_transform(stream, false, 0, 32768, 999); }, "Failed zlib::inflate: Output exceed the size limit"},
      {[&] { zlib_transform(bytes(11, 0), true, -1, 32768, 10); }, "Failed zlib::deflate: Input exceed the size limit"},
      {[&] { zlib_transform(bytes(11, 0), false, 0, 32768, 10); }, "Failed zlib::inflate: Input exceed the size limit"},
      {[&] { zlib_transform(bytes{1, 2, 3}, false, 0, 32768, 10); }, "Failed zlib::inflate [-3]: incorrect header check"},
      {[&] { zlib_transform(bytes{1}, true, 42, 32768, 10); }, "Failed zlib::deflateInit [-2]: "},
  };
  for (const auto& r : rows) EXPECT_EQ(error_text_of(r.call), r.text);
}

TEST(ZlibTransform, output_of_exactly_the_limit_is_accepted) {
  const bytes stream = zlib_transform(bytes(4096, 'z'), true, -1, 32768, 100000);
  // The loop continues while the output is at most the limit, so 4096 bytes against a limit of
  // 4096 pass. A chunk of 1000 takes five rounds to get there.
  EXPECT_EQ(zlib_transform(stream, false, 0, 1000, 4096).size(), 4096u);
}

}  // namespace
}  // namespace qorv
