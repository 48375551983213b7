/*
 * An std::error_category for BluetoothError. It names the category "BluetoothError" and turns each
 * code into its fixed text. A single static instance is shared by every code, and make_error_code
 * lets a BluetoothError convert to std::error_code.
 */
#include "bluetooth/bluetooth_error.h"

#include <array>

namespace qorv {

namespace {

// Indexed by code - 1; the API mapping relies on these exact texts.
constexpr std::array<const char*, 18> kMessages = {
    "Unknown failure",
    "Invalid address",
    "Unsupported address",
    "Unsupported phy",
    "No free resource available",
    "Unexpected resource type",
    "Unexpected resource target",
    "Unknown reservation resource ID",
    "Resource is busy",
    "No free connection slot available",
    "Duplicate connection",
    "No free advertiser slot available",
    "Unknown handle",
    "Attribute is not available for management",
    "Unknown connection handle",
    "Bad GATT state",
    "Unexpected handle",
    "Internal failure",
};

}  // namespace

const char* BluetoothErrorCategory::name() const noexcept { return "BluetoothError"; }

std::string BluetoothErrorCategory::message(int value) const {
  // Only 1 through 18 have texts; 0, negative values and anything above 18 get the fallback
  // string.
  if (value < 1 || value > static_cast<int>(kMessages.size())) {
    return "Unknonw error condition";
  }
  return kMessages[static_cast<std::size_t>(value - 1)];
}

const BluetoothErrorCategory& GetBluetoothErrorCategory() {
  // A function-local static, built once on first use; its initialisation is thread-safe since
  // C++11.
  static const BluetoothErrorCategory instance;
  return instance;
}

std::error_code make_error_code(BluetoothError error) {
  // The enum's value becomes the code, paired with the shared category.
  return {static_cast<int>(error), GetBluetoothErrorCategory()};
}

}  // namespace qorv
