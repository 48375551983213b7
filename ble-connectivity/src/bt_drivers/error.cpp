/*
 * Gives each of the six error families of the device layer a std::error_category, with a name and
 * a message text per value. Each Get...Category function returns one function-local static
 * instance, and each make_error_code overload pairs an enum value with that instance. Because the
 * header marks the enums as error-code enums, assigning an enum to a std::error_code calls these
 * overloads. Five families share Lookup over a table indexed by the numeric value. The GATT
 * protocol family has its own bounds check because its value 0 has a text.
 */
#include "bt_drivers/error.h"

#include <array>

namespace qorv::bt_drivers::error {
namespace {

// The texts are what clients log and compare, spelling included.
constexpr const char* kUnknown = "Unknonw error condition";
// Returned for any GATTProto value outside 0 to 23.
constexpr const char* kUnknownProto = "Unknown GATT proto error condition";

// Index 0 is never a valid code of these five categories.
template <std::size_t N>
std::string Lookup(const std::array<const char*, N>& texts, int value) {
  // Rejects zero and negative values as well as values past the table, so the null at index 0 is
  // never returned. Example: the Device table has N = 9, so 8 yields "Internal failure", while 9
  // or 0 yields kUnknown.
  if (value <= 0 || static_cast<std::size_t>(value) >= N) return kUnknown;
  return texts[static_cast<std::size_t>(value)];
}

// Each table's index equals the enum value in error.h. A new enumerator needs its text at the same
// position and the array size raised by one.
constexpr std::array<const char*, 9> kDeviceTexts = {
    nullptr,
    "Inappropriate state",
    "Can't find BT device",
    "Bad address",
    "Unsupported address",
    "Unsupported phy",
    "Unsupported scan type (active/passive)",
    "Insufficient resources",
    "Internal failure",
};

constexpr std::array<const char*, 4> kAdvertiserTexts = {
    nullptr,
    "Inappropriate state",
    "Limit exceeded",
    "Internal failure",
};

constexpr std::array<const char*, 10> kConnectionTexts = {
    nullptr,
    "Inappropriate state",
    "Bad instance",
    "Duplicate",
    "Limit exceeded",
    "Unsupported max interval",
    "Unsupported min interval",
    "Unsupported latency",
    "Unsupported timeout",
    "Internal failure",
};

constexpr std::array<const char*, 8> kGattcTexts = {
    nullptr,
    "Inappropriate state",
    "Aborted",
    "Unknown handle",
    "Bad offset value",
    "Bad value size",
    "Unsupported attribute operation",
    "Internal failure",
};

constexpr std::array<const char*, 9> kGattsTexts = {
    nullptr,
    "Inappropriate state",
    "Aborted",
    "Unknown handle",
    "Bad value size",
    "Circular reference",
    "Bad error code",
    "Unknown reference",
    "Internal failure",
};

// Unlike the other tables, index 0 holds a text, because GattProtoError::Success is 0 and still
// gets a message.
constexpr std::array<const char*, 24> kGattProtoTexts = {
    "A GATT operation completed successfully",
    "A read or write operation was requested with an invalid handle",
    "GATT read operation is not permitted",
    "GATT write operation is not permitted",
    "GATT attribute PDU was invalid",
    "Insufficient authentication for a given operation",
    "The given request is not supported",
    "A read or write operation was requested with an invalid offset",
    "Insufficient authorization for a given operation",
    "Too many prepare writes have been queued",
    "Attribute was not found within the given attribute handle range",
    "Attribute cannot be read using read blob request",
    "Insufficient encryption key size",
    "Attribute value length is invalid for the operation",
    "Unlikely error was encountered during execution of the operation",
    "Insufficient encryption for a given operation",
    "Attribute type is not a supported grouping attribute type",
    "Insufficient resources to complete the request",
    "New database discovery is required",
    "Attribute parameter value was not allowed",
    "Write request rejected",
    "CCCD improperly configured",
    "Procedure already in progress",
    "Attribute value is out of range",
};

}  // namespace

const char* DeviceCategory::name() const noexcept { return "Device"; }
// Forwards to Lookup with this family's table; the four families below follow the same pattern.
std::string DeviceCategory::message(int value) const { return Lookup(kDeviceTexts, value); }

const char* AdvertiserCategory::name() const noexcept { return "Advertiser"; }
std::string AdvertiserCategory::message(int value) const { return Lookup(kAdvertiserTexts, value); }

const char* ConnectionCategory::name() const noexcept { return "Connection"; }
std::string ConnectionCategory::message(int value) const { return Lookup(kConnectionTexts, value); }

const char* GattcCategory::name() const noexcept { return "GATTC"; }
std::string GattcCategory::message(int value) const { return Lookup(kGattcTexts, value); }

const char* GattsCategory::name() const noexcept { return "GATTS"; }
std::string GattsCategory::message(int value) const { return Lookup(kGattsTexts, value); }

const char* GattProtoCategory::name() const noexcept { return "GATTProto"; }
// Accepts 0, unlike Lookup, and is bounded by the table size, so -1 or 24 yields kUnknownProto.
std::string GattProtoCategory::message(int value) const {
  if (value < 0 || static_cast<std::size_t>(value) >= kGattProtoTexts.size()) return kUnknownProto;
  return kGattProtoTexts[static_cast<std::size_t>(value)];
}

// The function-local static is built on the first call, and the standard makes that initialization
// thread-safe. Returning the same object each time matters because std::error_category compares
// categories by address, so a second DeviceCategory object would make equal codes compare unequal.
const std::error_category& GetDeviceCategory() {
  static const DeviceCategory category;
  return category;
}
const std::error_category& GetAdvertiserCategory() {
  static const AdvertiserCategory category;
  return category;
}
const std::error_category& GetConnectionCategory() {
  static const ConnectionCategory category;
  return category;
}
const std::error_category& GetGattcCategory() {
  static const GattcCategory category;
  return category;
}
const std::error_category& GetGattsCategory() {
  static const GattsCategory category;
  return category;
}
const std::error_category& GetGattProtoCategory() {
  static const GattProtoCategory category;
  return category;
}

// Found by argument-dependent lookup when a DeviceError converts to std::error_code; for example,
// DeviceError::BadAddress becomes value 3 in the Device category.
std::error_code make_error_code(DeviceError e) { return {static_cast<int>(e), GetDeviceCategory()}; }
std::error_code make_error_code(AdvertiserError e) { return {static_cast<int>(e), GetAdvertiserCategory()}; }
std::error_code make_error_code(ConnectionError e) { return {static_cast<int>(e), GetConnectionCategory()}; }
std::error_code make_error_code(GattcError e) { return {static_cast<int>(e), GetGattcCategory()}; }
std::error_code make_error_code(GattsError e) { return {static_cast<int>(e), GetGattsCategory()}; }
std::error_code make_error_code(GattProtoError e) { return {static_cast<int>(e), GetGattProtoCategory()}; }

}  // namespace qorv::bt_drivers::error
