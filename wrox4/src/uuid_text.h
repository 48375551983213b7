// The text of a fresh id written in place, for callers that keep a buffer.
#pragma once

#include <cstddef>

namespace qorv {
namespace wrox4_utils {
namespace uuid {

constexpr size_t text_size = 36;
// What generate() returns, written into text_size characters without a
// terminator.
void write(char* text);

}  // namespace uuid
}  // namespace wrox4_utils
}  // namespace qorv
