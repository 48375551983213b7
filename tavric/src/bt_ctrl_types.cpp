#include <stdexcept>

#include "tavric/bt_ctrl.h"
#include "tavric/misc.h"

namespace qorv::tavric {

namespace {

// The 46 bits after the two sub-type bits all equal to `bit`.
bool TailIs(std::uint8_t const* mac, bool bit) {
  std::uint8_t const fill = bit ? 0xFF : 0x00;
  if ((mac[0] & 0x3F) != (fill & 0x3F)) return false;
  for (int i = 1; i < 6; ++i) {
    if (mac[i] != fill) return false;
  }
  return true;
}

// The 22 bits of a resolvable address's random part all equal to `bit`.
bool HashPartIs(std::uint8_t const* mac, bool bit) {
  std::uint8_t const fill = bit ? 0xFF : 0x00;
  return (mac[0] & 0x3F) == (fill & 0x3F) && mac[1] == fill && mac[2] == fill;
}

}  // namespace

bool bt_ctrl::address::is_valid() const {
  std::uint8_t const* mac = mac_.data();
  switch (type_) {
    case addr_type::unknown:
      return true;
    case addr_type::public_:
      return !(mac_ == utils::mac_address() ||
               mac_ == utils::mac_address(std::string("FF:FF:FF:FF:FF:FF")));
    case addr_type::random:
      switch (SubType()) {
        case 0x80:
          return true;
        case 0x40:
          return !HashPartIs(mac, false) && !HashPartIs(mac, true);
        default:
          return !TailIs(mac, false) && !TailIs(mac, true);
      }
  }
  return false;
}

std::string bt_ctrl::address::to_string() const {
  return mac_.to_string(':', true) + "-" + bt_ctrl::to_string(type_);
}

bool bt_ctrl::address::is_equal(address const& other) const {
  return type_ == other.type_ && mac_ == other.mac_;
}

bool bt_ctrl::address::is_less(address const& other) const {
  if (type_ != other.type_) return static_cast<std::int32_t>(type_) < static_cast<std::int32_t>(other.type_);
  return mac_ < other.mac_;
}

std::string bt_ctrl::to_string(addr_type type) {
  switch (type) {
    case addr_type::unknown:
      return "unknown";
    case addr_type::public_:
      return "public";
    case addr_type::random:
      return "random";
  }
  throw std::logic_error("unknown bt address type");
}

bt_ctrl::addr_type bt_ctrl::to_addr_type(std::string const& text) {
  std::string const lower = misc::to_lower(text);
  if (lower == "public") return addr_type::public_;
  if (lower == "random") return addr_type::random;
  return addr_type::unknown;
}

std::string bt_ctrl::to_string(phy value) {
  switch (value) {
    case phy::unknown:
      return "unknown";
    case phy::coded:
      return "coded";
    case phy::m1:
      return "1m";
    case phy::m2:
      return "2m";
  }
  throw std::logic_error("unknown bt phy");
}

bt_ctrl::phy bt_ctrl::to_phy(std::string const& text) {
  std::string const lower = misc::to_lower(text);
  if (lower == "coded") return phy::coded;
  if (lower == "1m" || lower == "m1") return phy::m1;
  if (lower == "2m" || lower == "m2") return phy::m2;
  return phy::unknown;
}

}  // namespace qorv::tavric
