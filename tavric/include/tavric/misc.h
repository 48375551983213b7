#pragma once
// Text helpers of the library.

#include <string>

namespace qorv::tavric::misc {

std::string to_lower(std::string text);
std::string to_upper(std::string text);

}  // namespace qorv::tavric::misc
