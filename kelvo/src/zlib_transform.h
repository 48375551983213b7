// zlib stream (RFC 1950) compression of part payloads, bounded in both
// directions so that a small compressed part cannot inflate without limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qorv {

// level: -1 (zlib's default) or 1..9 when deflating, 0 when inflating.
// chunk: output space handed to zlib per call. limit: largest input and
// largest output accepted, in bytes.
std::vector<uint8_t> zlib_transform(const std::vector<uint8_t>& input, bool deflate, int level,
                                    unsigned chunk, unsigned limit);
// The same over bytes held elsewhere (a part inside a received stream), so
// that they need not be copied out first.
std::vector<uint8_t> zlib_transform(const uint8_t* input, size_t size, bool deflate, int level, unsigned chunk,
                                    unsigned limit);

}  // namespace qorv
