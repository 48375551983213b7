// wrox4: the request, response and event engine for one peer.
//
// The engine owns no transport and no thread. Its owner feeds it every byte
// received from the peer (receive), gives it a function that transmits one
// whole composed message, and an event loop that makes reply timers. Errors
// of received input go to the error handler, never to the caller of
// receive; sending operations throw.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "wrox4/contexts.h"
#include "wrox4/messages.h"
#include "wrox4/utils.h"

namespace qorv {
namespace wrox4 {

class wrox4 {
 public:
  using send_function = std::function<void(const std::vector<uint8_t>&)>;
  template <class C> using handler = std::function<void(const std::shared_ptr<C>&)>;
  using reply_check_handler = std::function<bool(const std::shared_ptr<reply_ctx>&)>;

  wrox4(const std::shared_ptr<wrox4_utils::event_loop>& loop, const send_function& send);
  // Waiting exchanges end with exchange_error::aborted, inside the destructor.
  ~wrox4();
  wrox4(const wrox4&) = delete;
  wrox4& operator=(const wrox4&) = delete;

  // Used by sends that pass 0 seconds; 0 turns reply timers off. Default 15.
  void set_default_reply_timeout(const std::chrono::seconds& timeout);
  std::chrono::seconds get_default_reply_timeout() const;
  void set_default_header_comperssion(compression c);
  compression get_default_header_comperssion() const;
  void set_default_body_comperssion(compression c);
  compression get_default_body_comperssion() const;

  // Consumes received bytes. With whole false an unfinished message waits for
  // the next call; with whole true each call must end on a message boundary.
  // The limits bound each message's header part and body part. A message
  // that cannot be parsed is reported as local error 0; with whole false the
  // stream has then lost its message boundaries, so every later call is
  // refused (reported again) and the owner is expected to close the stream.
  void receive(const std::vector<uint8_t>& bytes, bool whole, unsigned header_limit, unsigned body_limit);

  // Requests, events and HTTP requests are looked up by exact key, then by
  // expression (whole key, in registration order), then the default handler.
  wrox4_utils::link set_req_handler(const std::string& action, const handler<exchange_ctx>& h);
  wrox4_utils::link set_req_handler(const std::regex& action, const handler<exchange_ctx>& h);
  wrox4_utils::link set_req_handler(const handler<exchange_ctx>& h);
  wrox4_utils::link set_event_handler(const std::string& name, const handler<event_ctx>& h);
  wrox4_utils::link set_event_handler(const std::regex& name, const handler<event_ctx>& h);
  wrox4_utils::link set_event_handler(const handler<event_ctx>& h);
  wrox4_utils::link set_http_req_handler(const std::string& path, const handler<http_exchange_ctx>& h);
  wrox4_utils::link set_http_req_handler(const std::regex& path, const handler<http_exchange_ctx>& h);
  wrox4_utils::link set_http_req_handler(const handler<http_exchange_ctx>& h);
  wrox4_utils::link set_log_handler(const handler<log_ctx>& h);
  wrox4_utils::link set_cmd_req_handler(const handler<cmd_exchange_ctx>& h);
  // Called without protection: it must not throw.
  wrox4_utils::link set_error_handler(const handler<error_ctx>& h);
  // Asked before the reply handler of sends made with check true; false
  // swallows the reply, timeout or abort.
  wrox4_utils::link set_reply_check_handler(const reply_check_handler& h);

  // Sends a request and waits for its one reply. A timeout of 0 takes the
  // default. The handler runs once: with the reply, a peer error, the
  // timeout or the abort. Releasing the returned link silences the handler.
  wrox4_utils::link send(const req_msg& msg, const handler<resp_ctx>& h, bool check = false,
                         const std::chrono::seconds& timeout = std::chrono::seconds(0));
  wrox4_utils::link send(const req_msg& msg, const optional_compression& header, const optional_compression& body,
                         const handler<resp_ctx>& h, bool check = false,
                         const std::chrono::seconds& timeout = std::chrono::seconds(0));
  wrox4_utils::link send(const http_req_msg& msg, const handler<http_resp_ctx>& h, bool check = false,
                         const std::chrono::seconds& timeout = std::chrono::seconds(0));
  wrox4_utils::link send(const http_req_msg& msg, const optional_compression& header,
                         const optional_compression& body, const handler<http_resp_ctx>& h, bool check = false,
                         const std::chrono::seconds& timeout = std::chrono::seconds(0));
  wrox4_utils::link send(const cmd_req_msg& msg, const handler<cmd_resp_ctx>& h, bool check = false,
                         const std::chrono::seconds& timeout = std::chrono::seconds(0));
  wrox4_utils::link send(const cmd_req_msg& msg, const optional_compression& header,
                         const optional_compression& body, const handler<cmd_resp_ctx>& h, bool check = false,
                         const std::chrono::seconds& timeout = std::chrono::seconds(0));
  void send(const event_msg& msg, const optional_compression& header = {}, const optional_compression& body = {});
  void send(const log_msg& msg, const optional_compression& header = {}, const optional_compression& body = {});

  // Contexts hold this weakly; it is reset when the engine finishes.
  std::weak_ptr<char> get_tracker() const;

  class impl;

 private:
  template <class Req, class Resp> friend class exchange_base_ctx;
  std::unique_ptr<impl> impl_;
};

}  // namespace wrox4
}  // namespace qorv
