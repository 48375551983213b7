#pragma once
// Rethrowing the exception being handled under a caller's prefix.

#include <string>

namespace qorv {

// Call inside a catch handler. A std::exception becomes std::runtime_error
// "<prefix>: <what>" ("<what>" alone with an empty prefix); anything else
// becomes std::runtime_error "<prefix>".
[[noreturn]] void RethrowWithPrefix(std::string const& prefix);

}  // namespace qorv
