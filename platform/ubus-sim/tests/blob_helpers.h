// Test helpers for code over the stand-in's blob buffers: a buffer that
// frees itself and byte vectors written as hex text.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "libubox/blob.h"

namespace ubus_sim_test {

struct buffer {
  blob_buf b{};
  buffer() { blob_buf_init(&b, 0); }
  ~buffer() { blob_buf_free(&b); }
  buffer(const buffer&) = delete;
  buffer& operator=(const buffer&) = delete;
  std::vector<unsigned char> bytes() const {
    auto* p = reinterpret_cast<const unsigned char*>(b.head);
    return std::vector<unsigned char>(p, p + blob_raw_len(b.head));
  }
  blob_attr* first() const { return static_cast<blob_attr*>(blob_data(b.head)); }
};

// "00 01 ff " -> {0x00, 0x01, 0xff}: pairs of digits, each followed by one
// separator.
inline std::vector<unsigned char> hex(const std::string& text) {
  std::vector<unsigned char> out;
  for (size_t i = 0; i + 1 < text.size(); i += 3)
    out.push_back(static_cast<unsigned char>(std::stoul(text.substr(i, 2), nullptr, 16)));
  return out;
}

// A message (level 1) whose single member chain nests down to level depth:
// tables (or arrays) inside each other, the innermost empty; the outermost
// is named "a", the others "". Built
// front to back without recursion, so any depth up to the 24-bit length.
inline std::vector<unsigned char> nested_message(size_t depth, bool arrays = false) {
  const size_t levels = depth > 0 ? depth - 1 : 0;
  std::vector<unsigned char> out(4 + 8 * levels, 0);
  auto put_word = [&out](size_t at, uint32_t word) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<unsigned char>(word >> (24 - 8 * i));
  };
  put_word(0, static_cast<uint32_t>(out.size()));
  const uint32_t type = arrays ? 1 : 2;
  for (size_t i = 0; i < levels; ++i) {
    // Extended flag, type, length; then a name header of length 0 and its
    // NUL, padded to 4.
    put_word(4 + 8 * i, 0x80000000u | (type << 24) | static_cast<uint32_t>(8 * (levels - i)));
  }
  if (levels > 0) {
    out[9] = 1;
    out[10] = 'a';
  }
  return out;
}

}  // namespace ubus_sim_test
