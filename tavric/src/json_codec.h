#pragma once
// Reading the daemon's JSON bodies: shared by the handshake, the state and
// the tables.

#include <nlohmann/json.hpp>

#include "kelvo/json.h"
#include "tavric/bt_ctrl.h"
#include "wrox4/wrox4.h"

namespace qorv::tavric::impl {

inline nlohmann::json Body(wrox4::resp_ctx const& reply) {
  return kelvo_part_payload::from_bytes<nlohmann::json>(reply.msg->payload.get_data());
}

inline nlohmann::json Body(wrox4::event_ctx const& event) {
  return kelvo_part_payload::from_bytes<nlohmann::json>(event.msg.payload.get_data());
}

// An address object {"type", "mac"}; anything else is the unknown address.
inline tavric::bt_ctrl::address ToAddress(nlohmann::json const& addr) {
  if (addr.is_object() && addr.contains("type") && addr.contains("mac") && addr["type"].is_string() &&
      addr["mac"].is_string()) {
    return tavric::bt_ctrl::address(tavric::bt_ctrl::to_addr_type(addr["type"].get<std::string>()),
                                    utils::mac_address(addr["mac"].get<std::string>()));
  }
  return tavric::bt_ctrl::address(tavric::bt_ctrl::addr_type::unknown, utils::mac_address());
}

// The address object a request carries; empty for the unknown address.
inline nlohmann::json ToJson(tavric::bt_ctrl::address const& addr) {
  if (addr.is_type_unknown()) return nlohmann::json::object();
  return {{"type", tavric::bt_ctrl::to_string(addr.get_type())}, {"mac", addr.get_mac().to_string(':', true)}};
}

}  // namespace qorv::tavric::impl
