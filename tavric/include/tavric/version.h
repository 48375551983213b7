#pragma once
// The library's version; the handshake reads the daemon's versions into the
// same record.

#include <cstdint>
#include <string>

namespace qorv::tavric {

struct version {
  std::uint32_t patch = 0;
  std::uint32_t minor = 0;
  std::uint32_t major = 0;

  static version get();
  // "0.0.1".
  static std::string get_string();
};

}  // namespace qorv::tavric
