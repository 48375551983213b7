#pragma once
// Byte-order conversions between the host and fixed wire orders.

#include <cstddef>
#include <cstdint>

namespace qorv::endian {

enum class Type : int { Big = 0, Little = 1, Raw = 2 };

bool IsHostBig();

// Copies n bytes converting between host order and big- (little-) endian.
void CopyBig(void* dst, void const* src, std::size_t n);
void CopyLittle(void* dst, void const* src, std::size_t n);
// The same in place.
void ToBig(void* buffer, std::size_t n);
void ToLittle(void* buffer, std::size_t n);
// dst[i] = src[n - 1 - i]; the two must not overlap.
void ReverseCopy(void* dst, void const* src, std::size_t n);
void Reverse(void* buffer, std::size_t n);

// Copies n bytes from `src` in `type` order into host order at `dst` (or
// back: the conversion is its own inverse).
void Copy(Type type, void* dst, void const* src, std::size_t n);

}  // namespace qorv::endian
