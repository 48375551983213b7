// JSON values as kelvo part payloads: compact UTF-8 text of format json.
// Kept apart from kelvo.h so that only users of JSON parts pay for the
// JSON library's header.
#pragma once

#include <nlohmann/json.hpp>

#include "kelvo/kelvo.h"

namespace qorv {
namespace kelvo_part_payload {

template <> inline format get_format<nlohmann::json>() { return format::json; }

// Throws the JSON library's exception on text that is not valid UTF-8.
template <> inline std::vector<uint8_t> to_bytes<nlohmann::json>(const nlohmann::json& value) {
  const std::string text = value.dump();
  return std::vector<uint8_t>(text.begin(), text.end());
}

// Throws the JSON library's parse error on malformed text; no comments.
template <> inline nlohmann::json from_bytes<nlohmann::json>(const std::vector<uint8_t>& bytes) {
  return nlohmann::json::parse(bytes.begin(), bytes.end());
}

}  // namespace kelvo_part_payload
}  // namespace qorv
