/*
 * Converts between host byte order and big- or little-endian wire order, choosing for each call
 * between a plain copy and a byte reversal, based on the host order detected once.
 */
#include "util/endian.h"

#include <algorithm>
#include <cstring>

namespace qorv::endian {

bool IsHostBig() {
  // Computed once: 0x0102 stored in memory begins with 0x01 only on a big-endian host.
  static bool const big = [] {
    std::uint16_t const probe = 0x0102;
    std::uint8_t first = 0;
    std::memcpy(&first, &probe, 1);
    return first == 0x01;
  }();
  return big;
}

void ReverseCopy(void* dst, void const* src, std::size_t n) {
  auto* out = static_cast<std::uint8_t*>(dst);
  auto const* in = static_cast<std::uint8_t const*>(src);
  for (std::size_t i = 0; i < n; ++i) out[i] = in[n - 1 - i];
}

void Reverse(void* buffer, std::size_t n) {
  auto* bytes = static_cast<std::uint8_t*>(buffer);
  std::reverse(bytes, bytes + n);
}

void CopyBig(void* dst, void const* src, std::size_t n) {
  if (IsHostBig()) {
    // memmove tolerates overlapping buffers here, while the reversing branch does not.
    std::memmove(dst, src, n);
  } else {
    ReverseCopy(dst, src, n);
  }
}

void CopyLittle(void* dst, void const* src, std::size_t n) {
  if (IsHostBig()) {
    ReverseCopy(dst, src, n);
  } else {
    std::memmove(dst, src, n);
  }
}

void ToBig(void* buffer, std::size_t n) {
  if (!IsHostBig()) Reverse(buffer, n);
}

void ToLittle(void* buffer, std::size_t n) {
  if (IsHostBig()) Reverse(buffer, n);
}

void Copy(Type type, void* dst, void const* src, std::size_t n) {
  switch (type) {
    case Type::Big:
      CopyBig(dst, src, n);
      return;
    case Type::Little:
      CopyLittle(dst, src, n);
      return;
    // Raw copies the bytes unchanged on any host.
    case Type::Raw:
      std::memmove(dst, src, n);
      return;
  }
}

}  // namespace qorv::endian
