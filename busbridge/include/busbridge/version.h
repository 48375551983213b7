// The version of the bus library.
#pragma once

#include <cstdint>
#include <string>

namespace qorv {
namespace busbridge {

struct version {
  // Fields from the last component of the text to the first.
  struct number {
    uint32_t patch;
    uint32_t minor;
    uint32_t major;
  };
  static number get();
  static std::string get_string();
};

}  // namespace busbridge
}  // namespace qorv
