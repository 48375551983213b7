/*
 * Builds the engine's error values from its two error enums, each case with a fixed text. Also
 * defines the constructors of each message kind, which store their arguments and take the payload
 * by value, moving it into the member.
 */
#include "wrox4/messages.h"

#include <utility>

namespace qorv {
namespace wrox4 {

wrox4_utils::error make_error(remote_error code) {
  switch (code) {
    case remote_error::invalid_type:
      return {code, "A message with an invalid type was received"};
    case remote_error::unsupported_type:
      return {code, "The implementation does not support messages of this type"};
    case remote_error::no_matching_request:
      return {code, "A response was sent with no matching request"};
    case remote_error::unexpected_response_type:
      return {code, "A response was received but the type was not what was expected"};
  }
  // Reached only by a value outside the listed enumerators, since the switch has no default. The
  // error then carries the raw number tagged as int, not the enum, with a generic text.
  return {static_cast<int>(code), "Unknown error", typeid(int)};
}

wrox4_utils::error make_error(exchange_error code) {
  switch (code) {
    case exchange_error::timeout:
      return {code, "Exchange timeout occurred"};
    case exchange_error::aborted:
      return {code, "Exchange aborted"};
  }
  return {static_cast<int>(code), "Unknown error", typeid(int)};
}

req_msg::req_msg(const std::string& a, wrox4_utils::payload p) : action(a), payload(std::move(p)) {}

resp_msg::resp_msg(wrox4_utils::payload p) : payload(std::move(p)) {}
// A numeric code given directly is tagged as int, the same tagging the fallback of make_error
// uses.
resp_msg::resp_msg(int code, const std::string& text, wrox4_utils::payload p)
    : error(code, text, typeid(int)), payload(std::move(p)) {}
resp_msg::resp_msg(const wrox4_utils::error& e, wrox4_utils::payload p) : error(e), payload(std::move(p)) {}

event_msg::event_msg(const std::string& n, wrox4_utils::payload p) : name(n), payload(std::move(p)) {}

log_msg::log_msg(const std::string& l, const std::string& t, const wrox4_utils::json::type::any& m)
    : level(l), meta(m), text(t) {}

cmd_req_msg::cmd_req_msg(const std::string& c) : command(c) {}

cmd_resp_msg::cmd_resp_msg(int code, const std::string& out) : exit_code(code), output(out) {}
// The two overloads differ only in argument order and build the same message: (3, "ok") and ("ok",
// 3) both give exit code 3 with output "ok".
cmd_resp_msg::cmd_resp_msg(const std::string& out, int code) : exit_code(code), output(out) {}

http_req_msg::http_req_msg(const std::string& m, const std::string& p, wrox4_utils::payload body,
                           const wrox4_utils::json::type::object& h)
    : method(m), path(p), headers(h), payload(std::move(body)) {}

http_resp_msg::http_resp_msg(int status, wrox4_utils::payload body, const wrox4_utils::json::type::object& h)
    : status_code(status), headers(h), payload(std::move(body)) {}
// A response built without a status gets 200.
http_resp_msg::http_resp_msg(wrox4_utils::payload body, const wrox4_utils::json::type::object& h)
    : status_code(200), headers(h), payload(std::move(body)) {}

}  // namespace wrox4
}  // namespace qorv
