#pragma once
// How the API writes values: the enumeration texts (read back by the
// request readers where a client sends them), address, connection
// parameter and advertising-data objects, capability objects, and the
// small conversions the actions share.

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "api/request_params.h"
#include "bt_drivers/device_types.h"
#include "bt_drivers/gatt.h"

namespace qorv {

// The last ATT status text, "unknown".
inline constexpr int kAttStatusUnknown = 24;

// Each text function throws std::runtime_error naming the kind ("Unknown
// interface state", ...) for a value outside its table; the model never
// produces one. The model's enumerations are passed by their numbers.
std::string InterfaceStateText(int state);
std::string ResourceTypeText(ResourceType type);
std::string ConnectionStateText(int state);
std::string AdvertiserStateText(int state);
std::string ConnectionDirectionText(int direction);
std::string AdvStopReasonText(int reason);
std::string ConnCloseReasonText(int reason);
std::string PropertyText(bt_drivers::gatt::Characteristic::Property property);
std::string PermissionText(bt_drivers::gatt::AttributePermission permission);
std::string AttStatusText(int status);

// Exact texts back to values; nothing for any other text.
std::optional<ResourceType> ResourceTypeFromText(std::string const& text);
std::optional<bt_drivers::gatt::Characteristic::Property> PropertyFromText(std::string const& text);
std::optional<bt_drivers::gatt::AttributePermission> PermissionFromText(std::string const& text);
std::optional<int> AttStatusFromText(std::string const& text);

// {"mac": twelve lower-case digits, "type"}; null for an unset address.
Json AddressToJson(BtAddress const& address);
Json ConnParamsToJson(std::uint16_t intervalMin, std::uint16_t intervalMax, std::uint16_t latency,
                      std::uint16_t timeout);
// [{"type", "value": upper-case hex}] in map order.
Json AdvDataItemsToJson(bt_drivers::AdvData const& data);
Json PermissionsToJson(bt_drivers::gatt::AttributePermissions const& permissions);
Json PropertiesToJson(bt_drivers::gatt::Characteristic::Properties const& properties);
// The handshake's "caps" object, 30 keys.
Json CapabilitiesToJson(bt_drivers::DeviceTypes::Capabilities const& caps);

// 1..100 from an RSSI in dBm: -90 and weaker give 1, -50 and stronger 100.
int SignalQualityFromRssi(int rssi);
// "ch37".
std::string ChannelText(std::uint8_t channel);

// A request's "priorityTimeout" in seconds: none for 0; otherwise the
// duration, saturated at the largest (or smallest) one when the seconds do
// not fit in 64-bit nanoseconds.
std::optional<std::chrono::nanoseconds> PriorityTimeoutFromSeconds(std::int64_t seconds);

}  // namespace qorv
