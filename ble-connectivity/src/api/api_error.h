#pragma once
// The error codes of the controller API ("ApiWrox4IfError"): the number and
// text of every refused request, and the translation of the model's and the
// device layer's error codes into them.

#include <string>
#include <system_error>

namespace qorv {

enum class ApiWrox4IfError : int {
  UnknownAction = 1,
  UnsupportedAction = 2,
  UnavailableAction = 3,
  UnexpectedBodyType = 4,
  InvalidPayload = 5,
  CantFindInterface = 6,
  UnknownPhy = 7,
  UnsupportedPhy = 8,
  UnsupportedOffsetValue = 9,
  UnsupportedWritingType = 10,
  UnsupportedScanType = 11,
  UnknownReservationResourceType = 12,
  NoFreeResource = 13,
  UnknownReservationResourceId = 14,
  UnexpectedResourceType = 15,
  UnexpectedResourceTarget = 16,
  ResourceBusy = 17,
  UnknownConnectionHandle = 18,
  BadAttributeValueSize = 19,
  ExceededMtuSize = 20,
  AttributeProtoFailure = 21,
  DriverFailure = 22,
  InternalFailure = 23,
  NoFreeConnectionSlot = 24,
  DuplicateConnection = 25,
  InvalidConnectionParameter = 26,
  UnknownAddressType = 27,
  InvalidAddress = 28,
  UnsupportedAddress = 29,
  NoFreeAdvertiserSlot = 30,
  UnknownHandle = 31,
  AttributeNotManageable = 32,
  UnsupportedChannel = 33,
  AdvDataLimitExceeded = 34,
  UnknownAdvertiserHandle = 35,
  AsymmetricReservation = 36,
  Overloaded = 37,
  CircularReference = 38,
  UnknownReference = 39,
  BadOffset = 40,
  BadDevState = 41,
  BadAdvState = 42,
  BadConnState = 43,
  BadGattState = 44,
  UnsupportedAttributeOperation = 45,
  UnexpectedHandle = 46,
  UnknownFailure = 47,
};

class ApiWrox4IfErrorCategory : public std::error_category {
 public:
  const char* name() const noexcept override;
  // The table's text; any other value "Unknonw error condition".
  std::string message(int value) const override;
};

const ApiWrox4IfErrorCategory& GetApiWrox4IfErrorCategory();

std::error_code make_error_code(ApiWrox4IfError error);

// The API code for an error of the model ("BluetoothError"), of the device
// layer's categories or of this category; anything else is 47.
int ToApiErrorCode(std::error_code const& error);

// The answer text of a code: its message, then ": " and the detail when
// there is one.
std::string ApiErrorText(int code, std::string const& detail);

}  // namespace qorv

namespace std {
template <>
struct is_error_code_enum<qorv::ApiWrox4IfError> : true_type {};
}  // namespace std
