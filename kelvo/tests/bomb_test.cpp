// A compressed part of 10 MiB of zeros is a few KiB on the wire; reading it
// with a 512 KiB limit must stop near the limit, not inflate everything.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "kelvo/kelvo.h"

namespace {

std::atomic<size_t> live_bytes{0};
std::atomic<size_t> peak_bytes{0};

// Each block carries its size in front so that delete can account for it.
constexpr size_t tag = alignof(std::max_align_t);

void* counted_alloc(size_t n) {
  auto* raw = static_cast<unsigned char*>(std::malloc(n + tag));
  if (!raw) throw std::bad_alloc();
  *reinterpret_cast<size_t*>(raw) = n;
  const size_t now = live_bytes += n;
  size_t peak = peak_bytes.load();
  while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) {
  }
  return raw + tag;
}

void counted_free(void* p) {
  if (!p) return;
  auto* raw = static_cast<unsigned char*>(p) - tag;
  live_bytes -= *reinterpret_cast<size_t*>(raw);
  std::free(raw);
}

}  // namespace

void* operator new(size_t n) { return counted_alloc(n); }
void* operator new[](size_t n) { return counted_alloc(n); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, size_t) noexcept { counted_free(p); }
void operator delete[](void* p, size_t) noexcept { counted_free(p); }

namespace qorv {
namespace {

TEST(KelvoBomb, ten_mib_of_zeros_is_cut_off_near_the_limit) {
  using body_part = kelvo_part<kelvo_part_type::body>;
  std::vector<uint8_t> wire;
  {
    body_part bomb(std::vector<uint8_t>(10u << 20, 0), kelvo_part_payload::compression::zlib_best);
    wire = bomb.compose();
  }
  ASSERT_LT(wire.size(), 64u * 1024);

  const unsigned limit = 0x80000;
  body_part reader(std::vector<uint8_t>{}, limit);
  const size_t before = live_bytes.load();
  peak_bytes = before;
  try {
    reader.parse(wire, 0);
    FAIL() << "inflated a bomb";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Failed zlib::inflate: Output exceed the size limit");
  }
  const size_t extra = peak_bytes.load() - before;
  // Output is capped at limit + one 32 KiB chunk; the last reallocation
  // briefly holds the half-size buffer too, and zlib keeps ~40 KiB of state.
  EXPECT_LT(extra, (limit + 32768) * 3 / 2 + wire.size() + 128 * 1024) << extra;
  EXPECT_GT(extra, static_cast<size_t>(limit));
  RecordProperty("peak_extra_bytes", std::to_string(extra));
}

}  // namespace
}  // namespace qorv
