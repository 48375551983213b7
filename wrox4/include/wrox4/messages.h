// The values of wrox4 messages and the error codes of the protocol.
// Payloads are taken by value, so that a moved-in body is never copied.
#pragma once

#include <string>

#include "wrox4/json.h"
#include "wrox4/utils.h"

namespace qorv {
namespace wrox4 {

// Failures the engine reports to its owner's error handler; never sent.
enum class local_error : int {
  parse_failed = 0,        // container or header JSON unreadable
  handler_failed = 1,      // a handler threw
  bad_field = 2,           // header key missing or of the wrong type
  unknown_type = 3,        // "type" is none of the nine
  unsupported_type = 4,    // no handler at all for the message's kind
  unknown_request = 5,     // a reply matched no waiting exchange
};

// Codes of "error" messages between peers.
enum class remote_error : int {
  invalid_type = 1001,
  unsupported_type = 1002,
  no_matching_request = 1003,
  unexpected_response_type = 1004,
};

// How a waiting exchange ended without a reply.
enum class exchange_error : int {
  timeout = 0,
  aborted = 1,
};

// The text the engine puts beside a code. Codes outside the tables read
// "Unknown error" in the category of plain integers.
wrox4_utils::error make_error(remote_error code);
wrox4_utils::error make_error(exchange_error code);

class req_msg {
 public:
  req_msg(const std::string& action, wrox4_utils::payload payload);
  std::string action;
  wrox4_utils::payload payload;
};

class resp_msg {
 public:
  explicit resp_msg(wrox4_utils::payload payload);
  resp_msg(int code, const std::string& text, wrox4_utils::payload payload = {});
  resp_msg(const wrox4_utils::error& error, wrox4_utils::payload payload);
  wrox4_utils::error error;
  wrox4_utils::payload payload;
};

class event_msg {
 public:
  event_msg(const std::string& name, wrox4_utils::payload payload);
  std::string name;
  wrox4_utils::payload payload;
};

class log_msg {
 public:
  log_msg(const std::string& level, const std::string& text,
          const wrox4_utils::json::type::any& meta = wrox4_utils::json::type::any());
  std::string level;
  wrox4_utils::json::type::any meta;
  std::string text;
};

class cmd_req_msg {
 public:
  explicit cmd_req_msg(const std::string& command);
  std::string command;
};

class cmd_resp_msg {
 public:
  cmd_resp_msg(int exit_code, const std::string& output);
  cmd_resp_msg(const std::string& output, int exit_code);
  int exit_code;
  std::string output;
  // The output is not all the command printed: sent as "truncated": true in
  // the header, which peers that do not know it ignore. Not read back.
  bool truncated = false;
};

class http_req_msg {
 public:
  http_req_msg(const std::string& method, const std::string& path, wrox4_utils::payload payload = {},
               const wrox4_utils::json::type::object& headers = wrox4_utils::json::type::object());
  std::string method;
  std::string path;
  wrox4_utils::json::type::object headers;
  wrox4_utils::payload payload;
};

class http_resp_msg {
 public:
  explicit http_resp_msg(int status_code, wrox4_utils::payload payload = {},
                         const wrox4_utils::json::type::object& headers = wrox4_utils::json::type::object());
  // Status 200.
  explicit http_resp_msg(wrox4_utils::payload payload,
                         const wrox4_utils::json::type::object& headers = wrox4_utils::json::type::object());
  int status_code;
  wrox4_utils::json::type::object headers;
  wrox4_utils::payload payload;
};

}  // namespace wrox4
}  // namespace qorv
