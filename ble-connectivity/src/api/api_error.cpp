/*
 * Implements the API error category: a text table indexed by code minus one, the category's name
 * and message lookup, and the conversion of other categories' error codes into API codes. Each
 * foreign category has its own table from value to API code. ToApiErrorCode tells categories apart
 * by the address of their single instance, passes this category's own codes through unchanged and
 * maps the rest through the tables, with UnknownFailure as the fallback. ApiErrorText builds a
 * refusal's text from a code and an optional detail.
 */
#include "api/api_error.h"

#include <map>
#include <utility>
#include <vector>

#include "bluetooth/bluetooth_error.h"
#include "bt_drivers/error.h"

namespace qorv {

namespace {

// Entry i is the text of code i+1, so this order must follow the enum: kMessages[4], "Invalid
// payload", belongs to InvalidPayload (5).
char const* const kMessages[] = {
    "Unknown action",
    "Unsupported action",
    "Unavailable action",
    "Unexpected KelVo body type",
    "Invalid payload",
    "Can't find interface",
    "Unknown phy",
    "Unsupported phy",
    "Unsupported offset value",
    "Unsupported writing type",
    "Unsupported scan type",
    "Unknown reservation resource type",
    "No free resource available",
    "Unknown reservation resource ID",
    "Unexpected resource type",
    "Unexpected resource target",
    "Resource is busy",
    "Unknown connection handle",
    "Bad attribute value size",
    "Exceeded MTU (-3) size limit",
    "Attribute proto failure",
    "Driver failure",
    "Internal failure",
    "No free connection slot available",
    "Duplicate connection",
    "Invalid connection parameter",
    "Unknown type of address",
    "Invalid address",
    "Unsupported address",
    "No free advertiser slot available",
    "Unknown handle",
    "Attribute is not available for management",
    "Unsupported channel",
    "Advertiser data limit exceeded",
    "Unknown advertiser handle",
    "Asymmetric resource reservation",
    "System or BT chip is overloaded",
    "Circular reference",
    "Unknown reference",
    "Bad offset",
    "Bad dev state",
    "Bad adv state",
    "Bad conn state",
    "Bad gatt state",
    "Unsupported attribute operation",
    "Unexpected handle",
    "Unknown failure",
};
// The highest code that message() accepts; the table holds 47 entries.
constexpr int kCodeCount = sizeof(kMessages) / sizeof(kMessages[0]);

using E = ApiWrox4IfError;
using Table = std::map<int, E>;

// Per category: value -> API code; values not listed are "Unknown failure".
struct Mapping {
  // Matched by address against an error's category.
  std::error_category const& category;
  Table table;
};

std::vector<Mapping> const& Mappings() {
  namespace de = bt_drivers::error;
  // Built once, on first use. Example: a device-category value 7 maps to Overloaded (37), while an
  // advertiser-category value 4 is not listed and gives UnknownFailure (47).
  static std::vector<Mapping> const mappings = {
      {GetBluetoothErrorCategory(),
       {{2, E::InvalidAddress},
        {3, E::UnsupportedAddress},
        {4, E::UnsupportedPhy},
        {5, E::NoFreeResource},
        {6, E::UnexpectedResourceType},
        {7, E::UnexpectedResourceTarget},
        {8, E::UnknownReservationResourceId},
        {9, E::ResourceBusy},
        {10, E::NoFreeConnectionSlot},
        {11, E::DuplicateConnection},
        {12, E::NoFreeAdvertiserSlot},
        {13, E::UnknownHandle},
        {14, E::AttributeNotManageable},
        {15, E::UnknownConnectionHandle},
        {16, E::BadGattState},
        {17, E::UnexpectedHandle},
        {18, E::InternalFailure}}},
      {de::GetDeviceCategory(),
       {{1, E::BadDevState},
        {2, E::BadDevState},
        {3, E::InvalidAddress},
        {4, E::UnsupportedAddress},
        {5, E::UnsupportedPhy},
        {6, E::UnsupportedScanType},
        {7, E::Overloaded},
        {8, E::DriverFailure}}},
      {de::GetAdvertiserCategory(), {{1, E::BadAdvState}, {2, E::NoFreeAdvertiserSlot}, {3, E::DriverFailure}}},
      // Unsupported connection parameters are the controller's refusal, not
      // the client's: the client's values were checked before.
      {de::GetConnectionCategory(),
       {{1, E::BadConnState},
        {2, E::BadConnState},
        {3, E::DuplicateConnection},
        {4, E::NoFreeConnectionSlot},
        {5, E::InternalFailure},
        {6, E::InternalFailure},
        {7, E::InternalFailure},
        {8, E::InternalFailure},
        {9, E::DriverFailure}}},
      {de::GetGattcCategory(),
       {{1, E::BadGattState},
        {2, E::BadGattState},
        {3, E::UnknownHandle},
        {4, E::BadOffset},
        {5, E::BadAttributeValueSize},
        {6, E::UnsupportedAttributeOperation},
        {7, E::DriverFailure}}},
      {de::GetGattsCategory(),
       {{1, E::BadGattState},
        {2, E::BadGattState},
        {3, E::UnknownHandle},
        {4, E::BadAttributeValueSize},
        {5, E::CircularReference},
        {6, E::DriverFailure},
        {7, E::UnknownReference},
        {8, E::DriverFailure}}},
  };
  return mappings;
}

}  // namespace

const char* ApiWrox4IfErrorCategory::name() const noexcept { return "ApiWrox4IfError"; }

std::string ApiWrox4IfErrorCategory::message(int value) const {
  // Example: message(5) returns kMessages[4]; 0 or 48 returns the fallback text.
  if (value < 1 || value > kCodeCount) return "Unknonw error condition";
  return kMessages[value - 1];
}

const ApiWrox4IfErrorCategory& GetApiWrox4IfErrorCategory() {
  // The single instance; its address identifies the category in ToApiErrorCode.
  static ApiWrox4IfErrorCategory const category;
  return category;
}

std::error_code make_error_code(ApiWrox4IfError error) {
  // Found by argument-dependent lookup, so together with the header's is_error_code_enum an
  // ApiWrox4IfError converts into std::error_code.
  return {static_cast<int>(error), GetApiWrox4IfErrorCategory()};
}

int ToApiErrorCode(std::error_code const& error) {
  constexpr int unknown = static_cast<int>(E::UnknownFailure);
  // Categories are told apart by their one instance, never by name.
  if (&error.category() == &GetApiWrox4IfErrorCategory()) return error.value();
  // The first table whose category matches decides; a value it does not list gives 47 without any
  // further search.
  for (Mapping const& mapping : Mappings()) {
    if (&error.category() != &mapping.category) continue;
    auto const found = mapping.table.find(error.value());
    return found == mapping.table.end() ? unknown : static_cast<int>(found->second);
  }
  return unknown;
}

std::string ApiErrorText(int code, std::string const& detail) {
  std::string text = GetApiWrox4IfErrorCategory().message(code);
  // Example: code 5 with detail "Missing config" gives "Invalid payload: Missing config".
  if (!detail.empty()) text += ": " + detail;
  return text;
}

}  // namespace qorv
