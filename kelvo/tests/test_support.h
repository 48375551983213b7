// Shared by the kelvo tests: short names and the text of a thrown error.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "kelvo/kelvo.h"

namespace qorv {

using bytes = std::vector<uint8_t>;
using kelvo_part_payload::compression;
using kelvo_part_payload::format;
using header_part = kelvo_part<kelvo_part_type::header>;
using body_part = kelvo_part<kelvo_part_type::body>;

// The text of the std::runtime_error a call throws, or "<no error>".
inline std::string error_text_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "<no error>";
}

}  // namespace qorv
