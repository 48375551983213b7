#pragma once
// How the model's log lines write an error code: "<category>:<value>".

#include <string>
#include <system_error>

namespace qorv {

std::string ErrorCodeText(std::error_code const& ec);

}  // namespace qorv
