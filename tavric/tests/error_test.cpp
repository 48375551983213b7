/*
 * Checks the library's five error categories, bt_ctrl, advertiser, connection, gatt and gattproto,
 * through std::error_code. It checks the category name and message of every named value and of
 * values with no enumerator, then how codes built from these enums compare, convert to bool and
 * are assigned. Each enum converts implicitly to std::error_code, which the standard library
 * allows only for enums registered as error-code enums. Every row therefore goes through the same
 * interface a caller uses.
 */
#include <gtest/gtest.h>

#include <string>
#include <system_error>

#include "tavric/error.h"

namespace {

namespace error = qorv::tavric::error;

// Every message of every category, and what lies beyond the last value.
TEST(ErrorCategories, every_value_has_its_message) {
  // One row per checked value: the code, the name its category must report, and the exact message.
  // Values without an enumerator are made with static_cast, so they still carry the category.
  struct {
    std::error_code code;
    char const* category;
    char const* message;
  } const rows[] = {
      {error::bt_ctrl::inappropriate_state, "bt_ctrl", "inappropriate state"},
      {error::bt_ctrl::operation_aborted, "bt_ctrl", "operation aborted"},
      {error::bt_ctrl::interface_not_found, "bt_ctrl", "can't find interface"},
      {error::bt_ctrl::no_instance, "bt_ctrl", "no instance"},
      {error::bt_ctrl::bad_address, "bt_ctrl", "bad address"},
      {error::bt_ctrl::unsupported_address, "bt_ctrl", "unsupported address"},
      {error::bt_ctrl::unsupported_phy, "bt_ctrl", "unsupported phy"},
      {error::bt_ctrl::unsupported_scan_type, "bt_ctrl", "unsupported scan type (active/passive)"},
      {error::bt_ctrl::unsupported_functionality, "bt_ctrl", "unsupported functionality"},
      {error::bt_ctrl::unavailable_functionality, "bt_ctrl", "unavailable functionality"},
      {error::bt_ctrl::unknown_resource_reservation, "bt_ctrl", "unknown resource reservation"},
      {error::bt_ctrl::insufficient_resources, "bt_ctrl", "insufficient resources"},
      {error::bt_ctrl::unexpected_resource_type, "bt_ctrl", "unexpected resource type"},
      {error::bt_ctrl::unexpected_resource_target, "bt_ctrl", "unexpected resource target"},
      {error::bt_ctrl::busy_resource, "bt_ctrl", "busy resource"},
      {error::bt_ctrl::asymmetric_resource_reservation, "bt_ctrl", "asymmetric resource reservation"},
      {error::bt_ctrl::driver_failure, "bt_ctrl", "driver failure"},
      {error::bt_ctrl::internal_failure, "bt_ctrl", "internal failure"},
      {static_cast<error::bt_ctrl>(0), "bt_ctrl", "unknonw error condition"},
      {static_cast<error::bt_ctrl>(19), "bt_ctrl", "unknonw error condition"},
      {error::advertiser::inappropriate_state, "advertiser", "inappropriate state"},
      {error::advertiser::limit_exceeded, "advertiser", "limit exceeded"},
      {error::advertiser::bad_channel_map, "advertiser", "bad channel map"},
      {error::advertiser::bad_tx_power, "advertiser", "bad tx pow"},
      {error::advertiser::bad_interval, "advertiser", "bad interval"},
      {error::advertiser::internal_failure, "advertiser", "internal failure"},
      {static_cast<error::advertiser>(7), "advertiser", "unknonw error condition"},
      {error::connection::inappropriate_state, "connection", "inappropriate state"},
      {error::connection::bad_instance, "connection", "bad instance"},
      {error::connection::duplicate, "connection", "duplicate"},
      {error::connection::limit_exceeded, "connection", "limit exceeded"},
      {error::connection::invalid_parameter, "connection", "invalid parameter"},
      {error::connection::internal_failure, "connection", "internal failure"},
      {static_cast<error::connection>(0), "connection", "unknonw error condition"},
      {error::gatt::inappropriate_state, "gatt", "inappropriate state"},
      {error::gatt::aborted, "gatt", "aborted"},
      {error::gatt::unknown_handle, "gatt", "unknown handle"},
      {error::gatt::bad_offset_value, "gatt", "bad offset value"},
      {error::gatt::bad_value_size, "gatt", "bad value size"},
      {error::gatt::exceeded_mtu_size_limit, "gatt", "exceeded mtu size limit"},
      {error::gatt::unsupported_writing_type, "gatt", "unsupported writing type"},
      {error::gatt::unsupported_attribute_operation, "gatt", "unsupported attribute operation"},
      {error::gatt::unavailable_attribute, "gatt", "unavailable attribute"},
      {error::gatt::attribute_proto_failure, "gatt", "attribute proto failure"},
      {error::gatt::circular_reference, "gatt", "circular reference"},
      {error::gatt::bad_error_code, "gatt", "bad error code"},
      {error::gatt::unknown_reference, "gatt", "unknown reference"},
      {error::gatt::unexpected_handle, "gatt", "unexpected handle"},
      {error::gatt::internal_failure, "gatt", "internal failure"},
      {static_cast<error::gatt>(99), "gatt", "unknonw error condition"},
      {error::gatt_proto::success, "gattproto", "a gatt operation completed successfully"},
      {error::gatt_proto::invalid_handle, "gattproto", "a read or write operation was requested with an invalid handle"},
      {error::gatt_proto::read_not_permitted, "gattproto", "gatt read operation is not permitted"},
      {error::gatt_proto::write_not_permitted, "gattproto", "gatt write operation is not permitted"},
      {error::gatt_proto::invalid_pdu, "gattproto", "gatt attribute pdu was invalid"},
      {error::gatt_proto::insufficient_authentication, "gattproto", "insufficient authentication for a given operation"},
      {error::gatt_proto::request_not_supported, "gattproto", "the given request is not supported"},
      {error::gatt_proto::invalid_offset, "gattproto", "a read or write operation was requested with an invalid offset"},
      {error::gatt_proto::insufficient_authorization, "gattproto", "insufficient authorization for a given operation"},
      {error::gatt_proto::prepare_queue_full, "gattproto", "too many prepare writes have been queued"},
      {error::gatt_proto::attribute_not_found, "gattproto",
       "attribute was not found within the given attribute handle range"},
      {error::gatt_proto::attribute_not_long, "gattproto", "attribute cannot be read using read blob request"},
      {error::gatt_proto::insufficient_encryption_key_size, "gattproto", "insufficient encryption key size"},
      {error::gatt_proto::invalid_attribute_value_length, "gattproto",
       "attribute value length is invalid for the operation"},
      {error::gatt_proto::unlikely_error, "gattproto",
       "unlikely error was encountered during execution of the operation"},
      {error::gatt_proto::insufficient_encryption, "gattproto", "insufficient encryption for a given operation"},
      {error::gatt_proto::unsupported_group_type, "gattproto",
       "attribute type is not a supported grouping attribute type"},
      {error::gatt_proto::insufficient_resources, "gattproto", "insufficient resources to complete the request"},
      {error::gatt_proto::database_out_of_sync, "gattproto", "new database discovery is required"},
      {error::gatt_proto::value_not_allowed, "gattproto", "attribute parameter value was not allowed"},
      {error::gatt_proto::write_request_rejected, "gattproto", "write request rejected"},
      {error::gatt_proto::cccd_improperly_configured, "gattproto", "cccd improperly configured"},
      {error::gatt_proto::procedure_already_in_progress, "gattproto", "procedure already in progress"},
      {error::gatt_proto::out_of_range, "gattproto", "attribute value is out of range"},
      {error::gatt_proto::unknown, "gattproto", "unknown gatt proto error condition"},
      {static_cast<error::gatt_proto>(25), "gattproto", "unknown gatt proto error condition"},
      {static_cast<error::gatt_proto>(-1), "gattproto", "unknown gatt proto error condition"},
  };
  // Values without an enumerator, such as bt_ctrl 0 and 19 or gatt 99, still report their
  // category's name and a fallback text. The first four categories share one such text. gattproto
  // answers with the same text as its named unknown value, -1 included.
  for (auto const& row : rows) {
    // name() returns a C string, so EXPECT_STREQ compares characters where EXPECT_EQ would compare
    // pointers; the streamed value names the failing row.
    EXPECT_STREQ(row.code.category().name(), row.category) << row.code.value();
    // message() returns a std::string, so EXPECT_EQ compares the text with the row's C string.
    EXPECT_EQ(row.code.message(), row.message) << row.category << " " << row.code.value();
  }
  // The sum mirrors the table per category as named values plus out-of-range probes: 18 + 2 for
  // bt_ctrl, 6 + 1, 6 + 1, 15 + 1, then 25 + 2 for gattproto, 77 rows in all. A row added to the
  // table needs its term here too.
  EXPECT_EQ(sizeof(rows) / sizeof(rows[0]), 18u + 2 + 6 + 1 + 6 + 1 + 15 + 1 + 25 + 2);
}

TEST(ErrorCategories, codes_compare_by_category_and_value) {
  // Converting the enum selects the bt_ctrl category; value() is the enumerator's number, 2 for
  // operation_aborted.
  std::error_code const aborted = error::bt_ctrl::operation_aborted;
  EXPECT_EQ(aborted.value(), 2);
  EXPECT_EQ(aborted, error::bt_ctrl::operation_aborted);
  // Equality compares category and value together. gatt::aborted lives in another category, and a
  // generic-category code with the same value 2 is still a different code.
  EXPECT_NE(aborted, error::gatt::aborted);
  EXPECT_NE(aborted, std::error_code(2, std::generic_category()));
  // The category is the single instance get_inst() returns. std::error_category compares by
  // address, so a second instance would break equality.
  EXPECT_EQ(&aborted.category(), &error::bt_ctrl_category::get_inst());
  // An error_code tests true when its value is non-zero, so gatt_proto::success must have value 0
  // while invalid_handle must not.
  EXPECT_FALSE(std::error_code(error::gatt_proto::success));
  EXPECT_TRUE(std::error_code(error::gatt_proto::invalid_handle));
  // Assignment from the enum uses the same conversion as construction and brings the advertiser
  // category with it.
  std::error_code assigned;
  assigned = error::advertiser::bad_tx_power;
  EXPECT_EQ(assigned.message(), "bad tx pow");
}

}  // namespace
