/*
 * Handles the value types of the public Bluetooth controller API. It checks and orders addresses
 * by type and six-byte MAC, and converts each enumeration to and from its text. It also intersects
 * two capability sets. The text tables are indexed by enumerator value, so each table's order must
 * match its enumeration. Parsing is case-insensitive and throws for the controller, reservation,
 * connection and advertiser states. It is exact and falls back to enumerator 0 for directions,
 * close reasons and stop reasons.
 */
#include <algorithm>
#include <iterator>
#include <stdexcept>

#include "tavric/bt_ctrl.h"
#include "tavric/misc.h"

namespace qorv::tavric {

namespace {

// The 46 bits after the two sub-type bits all equal to `bit`.
bool TailIs(std::uint8_t const* mac, bool bit) {
  std::uint8_t const fill = bit ? 0xFF : 0x00;
  // Byte 0 holds the two sub-type bits at its top, so only its low six bits count. For
  // 40:00:00:00:00:00 with `bit` false, 0x40 & 0x3F is 0, the other bytes are 0, and the result is
  // true.
  if ((mac[0] & 0x3F) != (fill & 0x3F)) return false;
  for (int i = 1; i < 6; ++i) {
    if (mac[i] != fill) return false;
  }
  return true;
}

// The 22 bits of a resolvable address's random part all equal to `bit`.
bool HashPartIs(std::uint8_t const* mac, bool bit) {
  std::uint8_t const fill = bit ? 0xFF : 0x00;
  // 6 bits of byte 0, plus bytes 1 and 2, give the 22 bits.
  return (mac[0] & 0x3F) == (fill & 0x3F) && mac[1] == fill && mac[2] == fill;
}

}  // namespace

bool bt_ctrl::address::is_valid() const {
  std::uint8_t const* mac = mac_.data();
  switch (type_) {
    case addr_type::unknown:
      // An address of unknown type is never rejected.
      return true;
    case addr_type::public_:
      // A public address is rejected when it equals the default-constructed address or
      // FF:FF:FF:FF:FF:FF.
      return !(mac_ == utils::mac_address() ||
               mac_ == utils::mac_address(std::string("FF:FF:FF:FF:FF:FF")));
    case addr_type::random:
      switch (SubType()) {
        // A sub-type of 0x80 is accepted as is, 0x40 is rejected when its 22 random bits are all
        // equal, and any other sub-type is rejected when its 46 bits after the sub-type are all
        // equal.
        case 0x80:
          return true;
        case 0x40:
          return !HashPartIs(mac, false) && !HashPartIs(mac, true);
        default:
          return !TailIs(mac, false) && !TailIs(mac, true);
      }
  }
  // Reached only for a type value outside the three enumerators.
  return false;
}

std::string bt_ctrl::address::to_string() const {
  // The MAC and type are joined with "-", so the text has the form "XX:XX:XX:XX:XX:XX-public".
  return mac_.to_string(':', true) + "-" + bt_ctrl::to_string(type_);
}

bool bt_ctrl::address::is_equal(address const& other) const {
  return type_ == other.type_ && mac_ == other.mac_;
}

bool bt_ctrl::address::is_less(address const& other) const {
  // Type is compared first and the MAC only within one type. This agrees with is_equal, so
  // addresses can key ordered containers.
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
  // Reached only for a value outside the enumerators.
  throw std::logic_error("unknown bt address type");
}

bt_ctrl::addr_type bt_ctrl::to_addr_type(std::string const& text) {
  std::string const lower = misc::to_lower(text);
  if (lower == "public") return addr_type::public_;
  if (lower == "random") return addr_type::random;
  // Any other text, whatever its case, gives unknown rather than throwing.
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
  // Both spellings are accepted, "1m" and "m1", in any case. to_string always writes "1m".
  if (lower == "1m" || lower == "m1") return phy::m1;
  if (lower == "2m" || lower == "m2") return phy::m2;
  return phy::unknown;
}

}  // namespace qorv::tavric

namespace qorv::tavric {

namespace {

// Text of an enumerator from a dense table starting at 0.
template <class E, std::size_t N>
std::string Name(E value, char const* const (&names)[N], char const* error) {
  auto const index = static_cast<std::int64_t>(value);
  // A value outside the table throws instead of reading past it.
  if (index < 0 || index >= static_cast<std::int64_t>(N)) throw std::logic_error(error);
  return names[index];
}

// The enumerator whose text equals `text`, letter case ignored; else throws.
template <class E, std::size_t N>
E ParseIgnoringCase(std::string const& text, char const* const (&names)[N], std::string const& error) {
  // Only the input is lowered, so table entries must be all lowercase to match; each table parsed
  // this way is.
  std::string const lower = misc::to_lower(text);
  for (std::size_t i = 0; i < N; ++i) {
    if (lower == names[i]) return static_cast<E>(i);
  }
  throw std::logic_error(error);
}

// The enumerator whose text equals `text` exactly, from index 1; else 0.
template <class E, std::size_t N>
E ParseExact(std::string const& text, char const* const (&names)[N]) {
  // Index 0 is skipped because it is also the fallback. The match is case-sensitive, so
  // "UserRequested" gives 0.
  for (std::size_t i = 1; i < N; ++i) {
    if (text == names[i]) return static_cast<E>(i);
  }
  return static_cast<E>(0);
}

// The tables' order is each enumeration's numbering: to_string indexes by the value and parsing
// casts the index back.
char const* const kStates[] = {"rebooting", "disabled", "enabled"};
char const* const kReservationTypes[] = {"connection", "advertiser"};
char const* const kConnectionStates[] = {"closed", "opened", "closing", "opening", "pending"};
char const* const kDirections[] = {"unknown", "outgoing", "incoming"};
char const* const kCloseReasons[] = {"unknown", "userRequested", "resourceRotation", "interfaceUnavailable"};
char const* const kAdvertiserStates[] = {"stopped", "started", "stopping", "starting", "pending"};
char const* const kStopReasons[] = {"unknown", "userRequested", "connectionOpened", "resourceRotation",
                                    "interfaceUnavailable"};

template <class T>
void Intersect(std::set<T>& mine, std::set<T> const& other) {
  for (auto it = mine.begin(); it != mine.end();) {
    // erase returns the next element, so the loop advances whether or not it removes one.
    it = other.count(*it) != 0 ? std::next(it) : mine.erase(it);
  }
}

}  // namespace

std::string bt_ctrl::to_string(state value) { return Name(value, kStates, "unknown BT ctrl state"); }
bt_ctrl::state bt_ctrl::to_state(std::string const& text) {
  return ParseIgnoringCase<state>(text, kStates, "unknown BT ctrl state str");
}

bool bt_ctrl::is_connectable(scan_packet_type type) {
  auto const value = static_cast<std::int32_t>(type);
  // Value 1 is both connectable and scannable; 2 is only connectable and 3 only scannable.
  return value == 1 || value == 2;
}
bool bt_ctrl::is_scannable(scan_packet_type type) {
  auto const value = static_cast<std::int32_t>(type);
  return value == 1 || value == 3;
}

std::string bt_ctrl::to_string(reservation::type value) {
  return Name(value, kReservationTypes, "unknown reservation type");
}
bt_ctrl::reservation::type bt_ctrl::to_reservation_type(std::string const& text) {
  return ParseIgnoringCase<reservation::type>(text, kReservationTypes, "unknown reservation type [" + text + "]");
}

std::string bt_ctrl::connection::to_string(state value) {
  return Name(value, kConnectionStates, "unknown connection state");
}
bt_ctrl::connection::state bt_ctrl::connection::to_state(std::string const& text) {
  return ParseIgnoringCase<state>(text, kConnectionStates, "unknown connection state str");
}
std::string bt_ctrl::connection::to_string(direction value) {
  return Name(value, kDirections, "unknown connection direction");
}
bt_ctrl::connection::direction bt_ctrl::connection::to_direction(std::string const& text) {
  return ParseExact<direction>(text, kDirections);
}
std::string bt_ctrl::connection::to_string(close_reason value) {
  return Name(value, kCloseReasons, "unknown connection close reason");
}
bt_ctrl::connection::close_reason bt_ctrl::connection::to_close_reason(std::string const& text) {
  return ParseExact<close_reason>(text, kCloseReasons);
}

std::string bt_ctrl::advertiser::to_string(state value) {
  return Name(value, kAdvertiserStates, "unknown advertiser state");
}
bt_ctrl::advertiser::state bt_ctrl::advertiser::to_state(std::string const& text) {
  return ParseIgnoringCase<state>(text, kAdvertiserStates, "unknown advertiser state str");
}
std::string bt_ctrl::advertiser::to_string(stop_reason value) {
  return Name(value, kStopReasons, "unknown advertiser stop reason");
}
bt_ctrl::advertiser::stop_reason bt_ctrl::advertiser::to_stop_reason(std::string const& text) {
  return ParseExact<stop_reason>(text, kStopReasons);
}

bt_ctrl::capabilities& bt_ctrl::capabilities::operator&=(capabilities const& other) {
  // The result is what both sides support: the smaller limit, a flag only if both have it, and the
  // common members of each set.
  max_tx_power = std::min(max_tx_power, other.max_tx_power);
  max_mtu_size = std::min(max_mtu_size, other.max_mtu_size);
  // Pointers to this side's flags and the matching values from `other`, in the same order. A new
  // flag must go into both arrays at the same position.
  bool* const mine[] = {&adv, &scan, &conn, &gatt_srv, &gatt_cli, &conn_adv, &scn_adv, &ext_adv, &passive_scan,
                        &peri_role_conn_phy_change, &cent_role_conn_phy_change, &peri_role_conn_parms_change,
                        &cent_role_conn_parms_change, &conn_latency_change, &conn_duplicate_mac,
                        &gatt_server_dynamic_gatt, &gatt_server_polymorphic_gatt,
                        &gatt_client_char_write_with_offset, &gatt_client_char_write_no_response,
                        &gatt_client_desc_write_with_offset};
  bool const theirs[] = {other.adv, other.scan, other.conn, other.gatt_srv, other.gatt_cli, other.conn_adv,
                         other.scn_adv, other.ext_adv, other.passive_scan, other.peri_role_conn_phy_change,
                         other.cent_role_conn_phy_change, other.peri_role_conn_parms_change,
                         other.cent_role_conn_parms_change, other.conn_latency_change, other.conn_duplicate_mac,
                         other.gatt_server_dynamic_gatt, other.gatt_server_polymorphic_gatt,
                         other.gatt_client_char_write_with_offset, other.gatt_client_char_write_no_response,
                         other.gatt_client_desc_write_with_offset};
  // Catches arrays of different length, though not a flag left out of both arrays.
  static_assert(sizeof(mine) / sizeof(mine[0]) == sizeof(theirs) / sizeof(theirs[0]));
  for (std::size_t i = 0; i < sizeof(theirs) / sizeof(theirs[0]); ++i) *mine[i] = *mine[i] && theirs[i];
  gatt_client_char_value_max_len = std::min(gatt_client_char_value_max_len, other.gatt_client_char_value_max_len);
  gatt_client_desc_value_max_len = std::min(gatt_client_desc_value_max_len, other.gatt_client_desc_value_max_len);
  gatt_server_desc_value_max_len = std::min(gatt_server_desc_value_max_len, other.gatt_server_desc_value_max_len);
  gatt_server_char_value_max_len = std::min(gatt_server_char_value_max_len, other.gatt_server_char_value_max_len);
  Intersect(scan_phys, other.scan_phys);
  Intersect(conn_phys, other.conn_phys);
  Intersect(adv_phys, other.adv_phys);
  Intersect(addr_types, other.addr_types);
  return *this;
}

bt_ctrl::capabilities bt_ctrl::capabilities::operator&(capabilities const& other) const {
  // Works on a copy, so neither operand changes.
  capabilities copy = *this;
  copy &= other;
  return copy;
}

}  // namespace qorv::tavric
