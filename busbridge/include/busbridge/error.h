// Result codes of the bus library: "busbridge::error::msg" mirrors the bus
// statuses one to one, "busbridge::error::generic" holds the library's own
// outcomes.
#pragma once

#include <system_error>

namespace qorv {
namespace busbridge {
namespace error {

enum class msg : int {
  success = 0,
  invalid_command = 1,
  invalid_argument = 2,
  method_not_found = 3,
  not_found = 4,
  no_data = 5,
  permission_denied = 6,
  timeout = 7,
  not_supported = 8,
  unknown_error = 9,
  connection_failed = 10,
  no_memory = 11,
  parse_error = 12,
  system_error = 13,
};

enum class generic : int {
  aborted = 1,
  unknown_error = 2,
};

class msg_category : public std::error_category {
 public:
  static const msg_category& get_inst();
  const char* name() const noexcept override;
  std::string message(int value) const override;
};

class generic_category : public std::error_category {
 public:
  static const generic_category& get_inst();
  const char* name() const noexcept override;
  std::string message(int value) const override;
};

std::error_code make_error_code(msg value);
std::error_code make_error_code(generic value);

}  // namespace error
}  // namespace busbridge
}  // namespace qorv

namespace std {
template <>
struct is_error_code_enum<qorv::busbridge::error::msg> : true_type {};
template <>
struct is_error_code_enum<qorv::busbridge::error::generic> : true_type {};
}  // namespace std
