/*
 * Turns the model's enumeration numbers into the API's texts and back, and builds the JSON the API
 * sends for addresses, connection parameters, advertising data, GATT properties and permissions,
 * and radio capabilities. Each enumeration has a fixed text table whose positions are its numbers.
 * TextOf indexes a table and throws for a number outside it; ValueOf searches a table for an exact
 * match. The public text and FromText functions are thin casts around these two, and the rest are
 * conversions with no shared state.
 */
#include "api/value_encodings.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "qorv/att_status_texts.h"
#include "qorv/hex.h"

namespace qorv {

namespace {

// The value is used directly as an index, so ConnectionStateText(2) gives "closing" while -1 or 5
// throws std::runtime_error whose message is only the kind text. N comes from the array itself, so
// a table that grows needs no other change.
template <std::size_t N>
std::string TextOf(char const* const (&table)[N], int value, char const* kind) {
  if (value < 0 || static_cast<std::size_t>(value) >= N) throw std::runtime_error(kind);
  return table[value];
}

// Linear, case-sensitive scan that returns the position of the first equal entry. In
// kResourceTypes, "connection" gives 1 but "Connection" gives nothing; the position is the number
// the matching text function takes.
template <std::size_t N>
std::optional<int> ValueOf(char const* const (&table)[N], std::string const& text) {
  for (std::size_t i = 0; i < N; ++i) {
    if (text == table[i]) return static_cast<int>(i);
  }
  return std::nullopt;
}

// An entry's position in each table is the numeric value it names, so the order must follow the
// model's numbering. Moving an entry changes both the texts sent and the values read back.
char const* const kInterfaceStates[] = {"rebooting", "disabled", "enabled"};
char const* const kResourceTypes[] = {"advertiser", "connection"};
char const* const kConnectionStates[] = {"closed", "opened", "closing", "opening", "pending"};
char const* const kAdvertiserStates[] = {"stopped", "started", "stopping", "starting", "pending"};
char const* const kDirections[] = {"outgoing", "incoming"};
char const* const kAdvStopReasons[] = {"unknown", "userRequested", "connectionOpened", "resourceRotation",
                                       "interfaceUnavailable"};
char const* const kConnCloseReasons[] = {"unknown", "userRequested", "resourceRotation", "interfaceUnavailable"};
char const* const kProperties[] = {"broadcast", "read",     "writeNoResponse", "write",
                                   "notify",    "indicate", "signedWrite",     "extendedProps"};
char const* const kPermissions[] = {"read", "write"};

// One text per element, in the container's iteration order; an empty container gives [] rather
// than null.
template <typename Set>
Json TextArray(Set const& values, std::string (*text)(typename Set::value_type)) {
  Json array = Json::array();
  for (auto const value : values) array.push_back(text(value));
  return array;
}

// bt_drivers::ToString is called with both a Phy and an AddrType, so these wrappers give TextArray
// a function pointer of one exact type.
std::string PhyText(bt_drivers::DeviceTypes::Phy phy) { return bt_drivers::ToString(phy); }
std::string AddrTypeText(bt_drivers::DeviceTypes::AddrType type) { return bt_drivers::ToString(type); }

}  // namespace

std::string InterfaceStateText(int state) { return TextOf(kInterfaceStates, state, "Unknown interface state"); }
std::string ResourceTypeText(ResourceType type) {
  return TextOf(kResourceTypes, static_cast<int>(type), "Unknown resource type");
}
std::string ConnectionStateText(int state) { return TextOf(kConnectionStates, state, "Unknown connection state"); }
std::string AdvertiserStateText(int state) { return TextOf(kAdvertiserStates, state, "Unknown advertiser state"); }
std::string ConnectionDirectionText(int direction) {
  return TextOf(kDirections, direction, "Unknown direction of connection");
}
std::string AdvStopReasonText(int reason) { return TextOf(kAdvStopReasons, reason, "Unknown Adv stop reason"); }
std::string ConnCloseReasonText(int reason) {
  return TextOf(kConnCloseReasons, reason, "Unknown Conn close reason");
}
std::string PropertyText(bt_drivers::gatt::Characteristic::Property property) {
  return TextOf(kProperties, static_cast<int>(property), "Unknown GATTC characteristics property");
}
std::string PermissionText(bt_drivers::gatt::AttributePermission permission) {
  return TextOf(kPermissions, static_cast<int>(permission), "Unknown ATT permission");
}
std::string AttStatusText(int status) { return TextOf(kAttStatusTexts, status, "Unknown GATTC protocol error"); }

std::optional<ResourceType> ResourceTypeFromText(std::string const& text) {
  auto const value = ValueOf(kResourceTypes, text);
  if (!value) return std::nullopt;
  return static_cast<ResourceType>(*value);
}
std::optional<bt_drivers::gatt::Characteristic::Property> PropertyFromText(std::string const& text) {
  auto const value = ValueOf(kProperties, text);
  if (!value) return std::nullopt;
  return static_cast<bt_drivers::gatt::Characteristic::Property>(*value);
}
std::optional<bt_drivers::gatt::AttributePermission> PermissionFromText(std::string const& text) {
  auto const value = ValueOf(kPermissions, text);
  if (!value) return std::nullopt;
  return static_cast<bt_drivers::gatt::AttributePermission>(*value);
}
std::optional<int> AttStatusFromText(std::string const& text) { return ValueOf(kAttStatusTexts, text); }

Json AddressToJson(BtAddress const& address) {
  // An unset address goes out as JSON null, not as an object with empty fields.
  if (!address.IsSet()) return nullptr;
  return {{"mac", address.GetMac().ToString('\0', false)}, {"type", AddrTypeText(address.GetType())}};
}

Json ConnParamsToJson(std::uint16_t intervalMin, std::uint16_t intervalMax, std::uint16_t latency,
                      std::uint16_t timeout) {
  return {{"intervalMin", intervalMin}, {"intervalMax", intervalMax}, {"latency", latency}, {"timeout", timeout}};
}

Json AdvDataItemsToJson(bt_drivers::AdvData const& data) {
  Json items = Json::array();
  for (auto const& [type, value] : data) {
    items.push_back({{"type", type}, {"value", ToHexString(value, "", true)}});
  }
  return items;
}

Json PermissionsToJson(bt_drivers::gatt::AttributePermissions const& permissions) {
  return TextArray(permissions, &PermissionText);
}

Json PropertiesToJson(bt_drivers::gatt::Characteristic::Properties const& properties) {
  return TextArray(properties, &PropertyText);
}

Json CapabilitiesToJson(bt_drivers::DeviceTypes::Capabilities const& caps) {
  // Keys are paired with members by hand and do not all follow the member names; for example,
  // maxGattClientCharValueLen goes out as "gattClientCharValueMaxLen". The phy and address-type
  // sets become arrays of texts.
  return {
      {"adv", caps.adv},
      {"scan", caps.scan},
      {"conn", caps.conn},
      {"gattSrv", caps.gattSrv},
      {"gattCli", caps.gattCli},
      {"advPhys", TextArray(caps.advPhys, &PhyText)},
      {"scanPhys", TextArray(caps.scanPhys, &PhyText)},
      {"connPhys", TextArray(caps.connPhys, &PhyText)},
      {"addrTypes", TextArray(caps.addrTypes, &AddrTypeText)},
      {"maxTxPower", caps.maxTxPower},
      {"maxMtuSize", caps.maxMtuSize},
      {"connAdv", caps.connAdv},
      {"scnAdv", caps.scnAdv},
      {"extAdv", caps.extAdv},
      {"passiveScan", caps.passiveScan},
      {"periRoleConnPhyChange", caps.periRoleConnPhyChange},
      {"centRoleConnPhyChange", caps.centRoleConnPhyChange},
      {"periRoleConnParmsChange", caps.periRoleConnParmsChange},
      {"centRoleConnParmsChange", caps.centRoleConnParmsChange},
      {"connLatencyChange", caps.connLatencyChange},
      {"connDuplicateMac", caps.connDuplicateMac},
      {"gattServerDynamicGatt", caps.gattServerDynamicGatt},
      {"gattServerPolymorphicGatt", caps.gattServerPolymorphicGatt},
      {"gattClientCharWriteWithOffset", caps.gattClientCharWriteWithOffset},
      {"gattClientCharWriteNoResponse", caps.gattClientCharWriteNoResponse},
      {"gattClientDescWriteWithOffset", caps.gattClientDescWriteWithOffset},
      {"gattClientCharValueMaxLen", caps.maxGattClientCharValueLen},
      {"gattClientDescValueMaxLen", caps.maxGattClientDescValueLen},
      {"gattServerDescValueMaxLen", caps.maxGattServerDescValueLen},
      {"gattServerCharValueMaxLen", caps.maxGattServerCharValueLen},
  };
}

int SignalQualityFromRssi(int rssi) {
  // Maps -90..-50 dBm linearly onto 0..100 with integer division. For example, -70 gives 100*20/40
  // = 50, -89 gives 100/40 = 2, and -30 is clamped to -50 and gives 100.
  int const clamped = std::clamp(rssi, -90, -50);
  int const quality = 100 * (clamped + 90) / 40;
  // Zero is lifted to 1, so a reading at or below -90 still reports some signal.
  return quality == 0 ? 1 : quality;
}

// The byte goes through std::to_string as a number, so 37 becomes "ch37" rather than a character.
std::string ChannelText(std::uint8_t channel) { return "ch" + std::to_string(channel); }

std::optional<std::chrono::nanoseconds> PriorityTimeoutFromSeconds(std::int64_t seconds) {
  using Nanoseconds = std::chrono::nanoseconds;
  constexpr std::int64_t kPerSecond = 1000000000;
  // Zero is checked first and means no timeout, even though zero nanoseconds would fit.
  if (seconds == 0) return std::nullopt;
  // The bounds are compared in seconds so that the multiplication below cannot overflow. With
  // 64-bit nanoseconds the largest count divided by 10^9 is 9223372036, so 9223372037 seconds
  // saturates to max while 9223372036 still converts exactly. The lower bound truncates toward
  // zero to -9223372036 in the same way.
  if (seconds > Nanoseconds::max().count() / kPerSecond) return Nanoseconds::max();
  if (seconds < Nanoseconds::min().count() / kPerSecond) return Nanoseconds::min();
  return Nanoseconds(seconds * kPerSecond);
}

}  // namespace qorv
