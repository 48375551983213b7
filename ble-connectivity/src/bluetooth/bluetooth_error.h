#pragma once
// Why the controller model refused an operation: the "BluetoothError" codes
// that model operations put into their std::error_code out-parameter and that
// the API server maps to its own error codes.

#include <system_error>

namespace qorv {

enum class BluetoothError : int {
  unknownFailure = 1,
  invalidAddress = 2,
  unsupportedAddress = 3,
  unsupportedPhy = 4,
  noFreeResource = 5,
  unexpectedResourceType = 6,
  unexpectedResourceTarget = 7,
  unknownReservationId = 8,
  resourceBusy = 9,
  noFreeConnectionSlot = 10,
  duplicateConnection = 11,
  noFreeAdvertiserSlot = 12,
  unknownHandle = 13,
  attributeNotManageable = 14,
  unknownConnectionHandle = 15,
  badGattState = 16,
  unexpectedHandle = 17,
  internalFailure = 18,
};

class BluetoothErrorCategory : public std::error_category {
 public:
  const char* name() const noexcept override;
  std::string message(int value) const override;
};

// The one instance: codes are recognised by comparing their category's address.
const BluetoothErrorCategory& GetBluetoothErrorCategory();

std::error_code make_error_code(BluetoothError error);

}  // namespace qorv

namespace std {
template <>
struct is_error_code_enum<qorv::BluetoothError> : true_type {};
}  // namespace std
