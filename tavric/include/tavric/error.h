#pragma once
// The library's error codes. Every asynchronous result is a std::error_code
// in one of these five categories; an enumerator converts to it implicitly.

#include <string>
#include <system_error>

namespace qorv::tavric::error {

// Errors of the controller object, its reservations and everything the
// daemon reports without a narrower category.
enum class bt_ctrl : int {
  inappropriate_state = 1,
  operation_aborted = 2,
  interface_not_found = 3,
  no_instance = 4,
  bad_address = 5,
  unsupported_address = 6,
  unsupported_phy = 7,
  unsupported_scan_type = 8,
  unsupported_functionality = 9,
  unavailable_functionality = 10,
  unknown_resource_reservation = 11,
  insufficient_resources = 12,
  unexpected_resource_type = 13,
  unexpected_resource_target = 14,
  busy_resource = 15,
  asymmetric_resource_reservation = 16,
  driver_failure = 17,
  internal_failure = 18,
};

enum class advertiser : int {
  inappropriate_state = 1,
  limit_exceeded = 2,
  bad_channel_map = 3,
  bad_tx_power = 4,
  bad_interval = 5,
  internal_failure = 6,
};

enum class connection : int {
  inappropriate_state = 1,
  bad_instance = 2,
  duplicate = 3,
  limit_exceeded = 4,
  invalid_parameter = 5,
  internal_failure = 6,
};

// Errors of the GATT model and of the GATT server database.
enum class gatt : int {
  inappropriate_state = 1,
  aborted = 2,
  unknown_handle = 3,
  bad_offset_value = 4,
  bad_value_size = 5,
  exceeded_mtu_size_limit = 6,
  unsupported_writing_type = 7,
  unsupported_attribute_operation = 8,
  unavailable_attribute = 9,
  attribute_proto_failure = 10,
  circular_reference = 11,
  bad_error_code = 12,
  unknown_reference = 13,
  unexpected_handle = 14,
  internal_failure = 15,
};

// The status a GATT server answers a read or write with: 1 to 19 are the ATT
// error codes 0x01 to 0x13, 20 to 23 the common profile codes 0xFC to 0xFF.
enum class gatt_proto : int {
  success = 0,
  invalid_handle = 1,
  read_not_permitted = 2,
  write_not_permitted = 3,
  invalid_pdu = 4,
  insufficient_authentication = 5,
  request_not_supported = 6,
  invalid_offset = 7,
  insufficient_authorization = 8,
  prepare_queue_full = 9,
  attribute_not_found = 10,
  attribute_not_long = 11,
  insufficient_encryption_key_size = 12,
  invalid_attribute_value_length = 13,
  unlikely_error = 14,
  insufficient_encryption = 15,
  unsupported_group_type = 16,
  insufficient_resources = 17,
  database_out_of_sync = 18,
  value_not_allowed = 19,
  write_request_rejected = 20,
  cccd_improperly_configured = 21,
  procedure_already_in_progress = 22,
  out_of_range = 23,
  unknown = 24,
};

#define QORV_TAVRIC_CATEGORY(kind)                       \
  class kind##_category : public std::error_category {   \
   public:                                               \
    static kind##_category const& get_inst();            \
    const char* name() const noexcept override;          \
    std::string message(int value) const override;       \
  };                                                     \
  std::error_code make_error_code(kind value);

QORV_TAVRIC_CATEGORY(bt_ctrl)
QORV_TAVRIC_CATEGORY(advertiser)
QORV_TAVRIC_CATEGORY(connection)
QORV_TAVRIC_CATEGORY(gatt)
QORV_TAVRIC_CATEGORY(gatt_proto)

#undef QORV_TAVRIC_CATEGORY

}  // namespace qorv::tavric::error

namespace std {
template <>
struct is_error_code_enum<qorv::tavric::error::bt_ctrl> : true_type {};
template <>
struct is_error_code_enum<qorv::tavric::error::advertiser> : true_type {};
template <>
struct is_error_code_enum<qorv::tavric::error::connection> : true_type {};
template <>
struct is_error_code_enum<qorv::tavric::error::gatt> : true_type {};
template <>
struct is_error_code_enum<qorv::tavric::error::gatt_proto> : true_type {};
}  // namespace std
