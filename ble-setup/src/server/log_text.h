#pragma once
// Texts of the server's log lines.

#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

namespace qorv {

// "[<category>:<value>]: <message>"
inline std::string ErrorText(std::error_code const& ec) {
  return "[" + std::string(ec.category().name()) + ":" + std::to_string(ec.value()) + "]: " + ec.message();
}

// Upper-case hexadecimal without separators, as UUIDs are written.
inline std::string UpperHex(std::vector<std::uint8_t> const& bytes) {
  static char const digits[] = "0123456789ABCDEF";
  std::string out;
  for (auto b : bytes) out += {digits[b >> 4], digits[b & 15]};
  return out;
}

}  // namespace qorv
