/*
 * Checks that bt_ctrl::to_error_code turns a daemon reply, or the bare wire error it carries, into
 * the library's error codes. It covers each API code from 1 to 47 against a fixed table, success
 * and the values just outside that range, and the exchange's own failures such as a timeout or an
 * abort. Replies are built on a wrox4 engine running on a null_loop whose byte sink ignores its
 * input. Both overloads get the same numbers, so the two paths must agree.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "bt_ctrl_impl.h"
#include "null_loop.h"
#include "wrox4/wrox4.h"

namespace {

namespace tavric = qorv::tavric;
namespace error = tavric::error;
using tavric::impl::bt_ctrl;
using wire_error = qorv::wrox4_utils::error;

// Every API error code of the daemon, the ends of the range and the
// exchange's own failures, as the library reports them.
TEST(ErrorMapping, maps_every_daemon_code_and_exchange_failure) {
  // Entry i is the expected result for API code i + 1, so code 22 reads expected[21],
  // driver_failure. Several codes share one result: 1, 4, 5 and 7 all give internal_failure. The
  // results span the bt_ctrl, gatt, connection and advertiser categories.
  std::error_code const expected[] = {
      error::bt_ctrl::internal_failure,             error::bt_ctrl::unsupported_functionality,
      error::bt_ctrl::unavailable_functionality,    error::bt_ctrl::internal_failure,
      error::bt_ctrl::internal_failure,             error::bt_ctrl::interface_not_found,
      error::bt_ctrl::internal_failure,             error::bt_ctrl::unsupported_phy,
      error::gatt::bad_offset_value,                error::gatt::unsupported_writing_type,
      error::bt_ctrl::unsupported_scan_type,        error::bt_ctrl::internal_failure,
      error::bt_ctrl::insufficient_resources,       error::bt_ctrl::unknown_resource_reservation,
      error::bt_ctrl::unexpected_resource_type,     error::bt_ctrl::unexpected_resource_target,
      error::bt_ctrl::busy_resource,                error::connection::inappropriate_state,
      error::gatt::bad_value_size,                  error::gatt::exceeded_mtu_size_limit,
      error::gatt::attribute_proto_failure,         error::bt_ctrl::driver_failure,
      error::bt_ctrl::internal_failure,             error::connection::limit_exceeded,
      error::connection::duplicate,                 error::connection::invalid_parameter,
      error::bt_ctrl::bad_address,                  error::bt_ctrl::bad_address,
      error::bt_ctrl::unsupported_address,          error::advertiser::limit_exceeded,
      error::gatt::unknown_handle,                  error::gatt::unavailable_attribute,
      error::advertiser::bad_channel_map,           error::advertiser::limit_exceeded,
      error::advertiser::inappropriate_state,       error::bt_ctrl::asymmetric_resource_reservation,
      error::bt_ctrl::inappropriate_state,          error::gatt::circular_reference,
      error::gatt::unknown_reference,               error::gatt::bad_offset_value,
      error::bt_ctrl::inappropriate_state,          error::advertiser::inappropriate_state,
      error::connection::inappropriate_state,       error::gatt::inappropriate_state,
      error::gatt::unsupported_attribute_operation, error::gatt::unexpected_handle,
      error::bt_ctrl::internal_failure,
  };
  // Pins the table at 47 entries to match the loop bound below; a lost or extra row would shift
  // every later expectation.
  ASSERT_EQ(sizeof(expected) / sizeof(expected[0]), 47u);

  auto loop = std::make_shared<tavric_test::null_loop>();
  // The engine is only used to build reply objects, so its callback for outgoing bytes ignores
  // them.
  qorv::wrox4::wrox4 engine(loop, [](std::vector<std::uint8_t> const&) {});
  auto const reply = [&](int code) {
    return qorv::wrox4::resp_ctx(engine, "id", qorv::wrox4::resp_msg(code, "text", {}));
  };
  // Each code is checked twice, once inside a reply context and once as a bare wire_error with the
  // same number; the streamed code names the failing case.
  for (int code = 1; code <= 47; ++code) {
    EXPECT_EQ(bt_ctrl::to_error_code(reply(code)), expected[code - 1]) << code;
    EXPECT_EQ(bt_ctrl::to_error_code(wire_error(code, "text", typeid(int))), expected[code - 1]) << code;
  }
  // A reply built from an empty message, and code 0, both map to an empty std::error_code, which
  // tests false.
  EXPECT_FALSE(bt_ctrl::to_error_code(qorv::wrox4::resp_ctx(engine, "id", qorv::wrox4::resp_msg({}))));
  EXPECT_FALSE(bt_ctrl::to_error_code(reply(0)));
  EXPECT_FALSE(bt_ctrl::to_error_code(wire_error()));
  // Codes outside 1..47, here 48 and -1, fall back to internal_failure.
  EXPECT_EQ(bt_ctrl::to_error_code(reply(48)), error::bt_ctrl::internal_failure);
  EXPECT_EQ(bt_ctrl::to_error_code(reply(-1)), error::bt_ctrl::internal_failure);

  auto const failed = [&](wire_error const& e) { return qorv::wrox4::resp_ctx(engine, "id", e); };
  // Of the exchange's own failures only an abort keeps its meaning, as operation_aborted; a
  // timeout and a remote invalid_type both become internal_failure.
  EXPECT_EQ(bt_ctrl::to_error_code(failed(qorv::wrox4::make_error(qorv::wrox4::exchange_error::timeout))),
            error::bt_ctrl::internal_failure);
  EXPECT_EQ(bt_ctrl::to_error_code(failed(qorv::wrox4::make_error(qorv::wrox4::exchange_error::aborted))),
            error::bt_ctrl::operation_aborted);
  EXPECT_EQ(bt_ctrl::to_error_code(failed(qorv::wrox4::make_error(qorv::wrox4::remote_error::invalid_type))),
            error::bt_ctrl::internal_failure);
  // A local error that happens to carry the number of an API code is no API
  // code.
  EXPECT_EQ(bt_ctrl::to_error_code(wire_error(qorv::wrox4::local_error::bad_field, "x")), error::bt_ctrl::internal_failure);
}

}  // namespace
