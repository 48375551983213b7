// Error codes of the device layer: one category per family of operations.
//
// Every asynchronous operation of the device layer ends with a
// std::error_code of one of these categories (an empty code is success).
// Callers above this layer never see a driver result code.
#pragma once

#include <system_error>

namespace qorv::bt_drivers::error {

// Values start at 1 because a std::error_code with value 0 tests false, so a zero enumerator would
// read as success. The numbers index the message table in error.cpp.
enum class DeviceError : int {
  InappropriateState = 1,
  CantFindDevice = 2,
  BadAddress = 3,
  UnsupportedAddress = 4,
  UnsupportedPhy = 5,
  UnsupportedScanType = 6,
  InsufficientResources = 7,
  InternalFailure = 8,
};

// The names repeat those of DeviceError, but the values are separate codes in their own category:
// AdvertiserError::InternalFailure is 3, not 8.
enum class AdvertiserError : int {
  InappropriateState = 1,
  LimitExceeded = 2,
  InternalFailure = 3,
};

// Each value's text sits at the same index of the connection table in error.cpp, so renumbering
// here without that table changes the text that clients log.
enum class ConnectionError : int {
  InappropriateState = 1,
  BadInstance = 2,
  Duplicate = 3,
  LimitExceeded = 4,
  UnsupportedMaxInterval = 5,
  UnsupportedMinInterval = 6,
  UnsupportedLatency = 7,
  UnsupportedTimeout = 8,
  InternalFailure = 9,
};

enum class GattcError : int {
  InappropriateState = 1,
  Aborted = 2,
  UnknownHandle = 3,
  BadOffsetValue = 4,
  BadValueSize = 5,
  UnsupportedAttributeOperation = 6,
  InternalFailure = 7,
};

enum class GattsError : int {
  InappropriateState = 1,
  Aborted = 2,
  UnknownHandle = 3,
  BadValueSize = 4,
  CircularReference = 5,
  BadErrorCode = 6,
  UnknownReference = 7,
  InternalFailure = 8,
};

// ATT protocol errors, densely numbered: 1..19 are ATT 0x01..0x13 and
// 20..23 the common profile errors 0xFC..0xFF. The same numbers travel
// through the driver, so the values must not be renumbered.
enum class GattProtoError : int {
  // The only zero value among these enums; make_error_code(GattProtoError::Success) yields a code
  // that tests false.
  Success = 0,
  InvalidHandle = 1,
  ReadNotPermitted = 2,
  WriteNotPermitted = 3,
  InvalidPdu = 4,
  InsufficientAuthentication = 5,
  RequestNotSupported = 6,
  InvalidOffset = 7,
  InsufficientAuthorization = 8,
  PrepareQueueFull = 9,
  AttributeNotFound = 10,
  AttributeNotLong = 11,
  InsufficientEncryptionKeySize = 12,
  InvalidAttributeValueLength = 13,
  UnlikelyError = 14,
  InsufficientEncryption = 15,
  UnsupportedGroupType = 16,
  InsufficientResources = 17,
  DatabaseOutOfSync = 18,
  ValueNotAllowed = 19,
  // From here on the enum value and the ATT byte differ, so the two cannot be cast into each
  // other.
  WriteRequestRejected = 20,
  CccdImproperlyConfigured = 21,
  ProcedureAlreadyInProgress = 22,
  OutOfRange = 23,
};

// Each category overrides only name and message. Equality and default_error_condition come from
// std::error_category, so categories compare by object identity.
class DeviceCategory : public std::error_category {
 public:
  const char* name() const noexcept override;
  std::string message(int value) const override;
};

class AdvertiserCategory : public std::error_category {
 public:
  const char* name() const noexcept override;
  std::string message(int value) const override;
};

class ConnectionCategory : public std::error_category {
 public:
  const char* name() const noexcept override;
  std::string message(int value) const override;
};

class GattcCategory : public std::error_category {
 public:
  const char* name() const noexcept override;
  std::string message(int value) const override;
};

class GattsCategory : public std::error_category {
 public:
  const char* name() const noexcept override;
  std::string message(int value) const override;
};

class GattProtoCategory : public std::error_category {
 public:
  const char* name() const noexcept override;
  std::string message(int value) const override;
};

// Each returns the single instance held in error.cpp. Build codes through these or
// make_error_code, since a separately constructed category object is a different category.
const std::error_category& GetDeviceCategory();
const std::error_category& GetAdvertiserCategory();
const std::error_category& GetConnectionCategory();
const std::error_category& GetGattcCategory();
const std::error_category& GetGattsCategory();
const std::error_category& GetGattProtoCategory();

// Declared in the same namespace as the enums, so argument-dependent lookup finds them when a
// std::error_code is built or assigned from an enum value.
std::error_code make_error_code(DeviceError e);
std::error_code make_error_code(AdvertiserError e);
std::error_code make_error_code(ConnectionError e);
std::error_code make_error_code(GattcError e);
std::error_code make_error_code(GattsError e);
std::error_code make_error_code(GattProtoError e);

}  // namespace qorv::bt_drivers::error

namespace std {
// These specializations let an enum value convert implicitly to std::error_code, so
// `std::error_code ec = DeviceError::BadAddress;` and `ec == DeviceError::BadAddress` both
// compile.
template <> struct is_error_code_enum<qorv::bt_drivers::error::DeviceError> : true_type {};
template <> struct is_error_code_enum<qorv::bt_drivers::error::AdvertiserError> : true_type {};
template <> struct is_error_code_enum<qorv::bt_drivers::error::ConnectionError> : true_type {};
template <> struct is_error_code_enum<qorv::bt_drivers::error::GattcError> : true_type {};
template <> struct is_error_code_enum<qorv::bt_drivers::error::GattsError> : true_type {};
template <> struct is_error_code_enum<qorv::bt_drivers::error::GattProtoError> : true_type {};
}  // namespace std
