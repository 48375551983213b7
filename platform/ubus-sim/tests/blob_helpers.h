// Test helpers for code over the stand-in's blob buffers: a buffer that
// frees itself and byte vectors written as hex text.
#pragma once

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

}  // namespace ubus_sim_test
