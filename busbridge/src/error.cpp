/*
 * Defines the library's two error categories and converts between error codes and the integer
 * status of a bus message. Each category is a function-local static returned by get_inst.
 * std::error_category compares by address, so every error_code built through get_inst matches
 * another with the same value. msg texts are looked up by value in a table, and the generic
 * category names two values. to_ubus_msg_status and to_msg_error are not inverses for every value.
 */
#include "busbridge/error.h"

#include "client_impl.h"

namespace qorv {
namespace busbridge {
namespace error {
namespace {
const char* const unknown_condition = "Unknonw error condition";
}

const msg_category& msg_category::get_inst() {
  static const msg_category inst;
  return inst;
}

const char* msg_category::name() const noexcept { return "busbridge::error::msg"; }

std::string msg_category::message(int value) const {
  static const char* const texts[] = {"Success",
                                      "Invalid command",
                                      "Invalid argument",
                                      "Method not found",
                                      "Not found",
                                      "No response",
                                      "Permission denied",
                                      "Request timed out",
                                      "Operation not supported",
                                      "Unknown error",
                                      "Connection failed",
                                      "Out of memory",
                                      "Parsing message data failed",
                                      "System error"};
  // The table has 14 entries, so only 0 to 13 are valid: message(5) gives "No response", while
  // message(14) or any negative value gives the shared fallback text.
  if (value < 0 || value > 13) return unknown_condition;
  return texts[value];
}

const generic_category& generic_category::get_inst() {
  static const generic_category inst;
  return inst;
}

const char* generic_category::name() const noexcept { return "busbridge::error::generic"; }

std::string generic_category::message(int value) const {
  // Any value other than 1 or 2, zero included, gets the fallback text.
  switch (value) {
    case 1:
      return "Aborted";
    case 2:
      return "Unknown error";
    default:
      return unknown_condition;
  }
}

std::error_code make_error_code(msg value) { return {static_cast<int>(value), msg_category::get_inst()}; }
std::error_code make_error_code(generic value) { return {static_cast<int>(value), generic_category::get_inst()}; }

}  // namespace error

int client_impl::to_ubus_msg_status(const std::error_code& ec) {
  // A zero value counts as success whatever its category.
  if (ec.value() == 0) return 0;
  // Codes from any other category, such as std::errc, become status 9.
  if (ec.category() != error::msg_category::get_inst()) return 9;
  const int v = ec.value();
  // Only 1 to 8 and 10 pass through and 11 to 13 collapse to 9, so an error of value 12 is sent as
  // 9, which to_msg_error reads back as unknown_error rather than 12.
  if ((v >= 0 && v <= 8) || v == 10) return v;
  return 9;
}

std::error_code client_impl::to_msg_error(int status) {
  // Accepts 0 to 8 and 10 to 13; 9, negatives and anything above 13 become msg::unknown_error.
  if ((status >= 0 && status <= 8) || (status >= 10 && status <= 13))
    return error::make_error_code(static_cast<error::msg>(status));
  return error::make_error_code(error::msg::unknown_error);
}

}  // namespace busbridge
}  // namespace qorv
