#include <typeindex>

#include "bt_ctrl_impl.h"
#include "wrox4/wrox4.h"

namespace qorv::tavric::impl {

namespace {

// The library's error for each API error code 1 to 47 of the daemon.
std::error_code const& ApiError(int code) {
  using b = error::bt_ctrl;
  using g = error::gatt;
  using c = error::connection;
  using a = error::advertiser;
  static std::error_code const table[] = {
      b::internal_failure,              // 1 Unknown action
      b::unsupported_functionality,     // 2 Unsupported action
      b::unavailable_functionality,     // 3 Unavailable action
      b::internal_failure,              // 4 Unexpected KelVo body type
      b::internal_failure,              // 5 Invalid payload
      b::interface_not_found,           // 6 Can't find interface
      b::internal_failure,              // 7 Unknown phy
      b::unsupported_phy,               // 8 Unsupported phy
      g::bad_offset_value,              // 9 Unsupported offset value
      g::unsupported_writing_type,      // 10 Unsupported writing type
      b::unsupported_scan_type,         // 11 Unsupported scan type
      b::internal_failure,              // 12 Unknown reservation resource type
      b::insufficient_resources,        // 13 No free resource available
      b::unknown_resource_reservation,  // 14 Unknown reservation resource ID
      b::unexpected_resource_type,      // 15 Unexpected resource type
      b::unexpected_resource_target,    // 16 Unexpected resource target
      b::busy_resource,                 // 17 Resource is busy
      c::inappropriate_state,           // 18 Unknown connection handle
      g::bad_value_size,                // 19 Bad attribute value size
      g::exceeded_mtu_size_limit,       // 20 Exceeded MTU (-3) size limit
      g::attribute_proto_failure,       // 21 Attribute proto failure
      b::driver_failure,                // 22 Driver failure
      b::internal_failure,              // 23 Internal failure
      c::limit_exceeded,                // 24 No free connection slot available
      c::duplicate,                     // 25 Duplicate connection
      c::invalid_parameter,             // 26 Invalid connection parameter
      b::bad_address,                   // 27 Unknown type of address
      b::bad_address,                   // 28 Invalid address
      b::unsupported_address,           // 29 Unsupported address
      a::limit_exceeded,                // 30 No free advertiser slot available
      g::unknown_handle,                // 31 Unknown handle
      g::unavailable_attribute,         // 32 Attribute is not available for management
      a::bad_channel_map,               // 33 Unsupported channel
      a::limit_exceeded,                // 34 Advertiser data limit exceeded
      a::inappropriate_state,           // 35 Unknown advertiser handle
      b::asymmetric_resource_reservation,  // 36 Asymmetric resource reservation
      b::inappropriate_state,           // 37 System or BT chip is overloaded
      g::circular_reference,            // 38 Circular reference
      g::unknown_reference,             // 39 Unknown reference
      g::bad_offset_value,              // 40 Bad offset
      b::inappropriate_state,           // 41 Bad dev state
      a::inappropriate_state,           // 42 Bad adv state
      c::inappropriate_state,           // 43 Bad conn state
      g::inappropriate_state,           // 44 Bad gatt state
      g::unsupported_attribute_operation,  // 45 Unsupported attribute operation
      g::unexpected_handle,             // 46 Unexpected handle
      b::internal_failure,              // 47 Unknown failure
  };
  static_assert(sizeof(table) / sizeof(table[0]) == 47);
  static std::error_code const internal = b::internal_failure;
  if (code < 1 || code > 47) return internal;
  return table[code - 1];
}

}  // namespace

std::error_code bt_ctrl::to_error_code(wrox4_utils::error const& e) {
  if (!e) return {};
  if (e == wrox4::exchange_error::aborted) return error::bt_ctrl::operation_aborted;
  // Timeouts and protocol errors of either side: only the daemon's API
  // codes (plain integers) name a cause the caller can act on.
  if (e.get_category() != std::type_index(typeid(int))) return error::bt_ctrl::internal_failure;
  // "errorCode" 0 is the success answer.
  if (e.get_code() == 0) return {};
  return ApiError(e.get_code());
}

std::error_code bt_ctrl::to_error_code(wrox4::resp_ctx const& reply) {
  if (reply.error) return to_error_code(reply.error);
  if (!reply.msg) return error::bt_ctrl::internal_failure;
  return to_error_code(reply.msg->error);
}

}  // namespace qorv::tavric::impl
