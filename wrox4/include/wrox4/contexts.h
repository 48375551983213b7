// The contexts in which handlers receive messages. Contexts are shared
// between the engine and the handler; one that can answer does so at most
// once, and never after the engine has finished.
#pragma once

#include <memory>
#include <regex>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "wrox4/messages.h"
#include "wrox4/utils.h"

namespace qorv {
namespace wrox4 {

class wrox4;

using compression = kelvo_part_payload::compression;
using optional_compression = wrox4_utils::optional<compression>;

class base_ctx {
 public:
  explicit base_ctx(wrox4& proto);
  virtual ~base_ctx() = default;

  // True once the engine has finished or the context was released.
  bool expired() const;
  explicit operator bool() const { return !expired(); }
  // The engine, or null when expired.
  wrox4* get_proto_ptr();
  void release();

 private:
  wrox4& proto_;
  std::weak_ptr<char> tracker_;
};

class error_ctx : public base_ctx {
 public:
  error_ctx(wrox4& proto, const wrox4_utils::error& e) : base_ctx(proto), error(e) {}
  wrox4_utils::error error;
};

// Every context takes the message id by const& or, without a copy, by &&.
class message_ctx : public base_ctx {
 public:
  message_ctx(wrox4& proto, const std::string& message_id) : base_ctx(proto), id(message_id) {}
  message_ctx(wrox4& proto, std::string&& message_id) : base_ctx(proto), id(std::move(message_id)) {}
  std::string id;
};

class event_ctx : public message_ctx {
 public:
  event_ctx(wrox4& proto, const std::string& id, event_msg m) : message_ctx(proto, id), msg(std::move(m)) {}
  event_ctx(wrox4& proto, std::string&& id, event_msg m) : message_ctx(proto, std::move(id)), msg(std::move(m)) {}
  event_msg msg;
  // Groups of the expression that selected the handler; empty otherwise.
  std::smatch match;
};

class log_ctx : public message_ctx {
 public:
  log_ctx(wrox4& proto, const std::string& id, log_msg m) : message_ctx(proto, id), msg(std::move(m)) {}
  log_ctx(wrox4& proto, std::string&& id, log_msg m) : message_ctx(proto, std::move(id)), msg(std::move(m)) {}
  log_msg msg;
};

// What the reply-check handler sees of any reply, timeout or abort.
class reply_ctx : public message_ctx {
 public:
  reply_ctx(wrox4& proto, const std::string& id, const wrox4_utils::error& e = {})
      : message_ctx(proto, id), error(e) {}
  reply_ctx(wrox4& proto, std::string&& id, const wrox4_utils::error& e = {})
      : message_ctx(proto, std::move(id)), error(e) {}
  // The exchange's own failure (timeout, abort, peer "error" message); a
  // reply that carries an error code holds it in msg instead.
  wrox4_utils::error error;
};

template <class Resp>
class resp_base_ctx : public reply_ctx {
 public:
  resp_base_ctx(wrox4& proto, const std::string& id, const wrox4_utils::error& e)
      : reply_ctx(proto, id, e) {}
  resp_base_ctx(wrox4& proto, const std::string& id, Resp m) : reply_ctx(proto, id), msg(std::move(m)) {}
  resp_base_ctx(wrox4& proto, std::string&& id, const wrox4_utils::error& e)
      : reply_ctx(proto, std::move(id), e) {}
  resp_base_ctx(wrox4& proto, std::string&& id, Resp m) : reply_ctx(proto, std::move(id)), msg(std::move(m)) {}
  wrox4_utils::optional<Resp> msg;
};

class resp_ctx : public resp_base_ctx<resp_msg> {
 public:
  using resp_base_ctx<resp_msg>::resp_base_ctx;
};
class http_resp_ctx : public resp_base_ctx<http_resp_msg> {
 public:
  using resp_base_ctx<http_resp_msg>::resp_base_ctx;
};
class cmd_resp_ctx : public resp_base_ctx<cmd_resp_msg> {
 public:
  using resp_base_ctx<cmd_resp_msg>::resp_base_ctx;
};

template <class Req, class Resp>
class exchange_base_ctx : public message_ctx {
 public:
  exchange_base_ctx(wrox4& proto, const std::string& id, Req m) : message_ctx(proto, id), msg(std::move(m)) {}
  exchange_base_ctx(wrox4& proto, std::string&& id, Req m) : message_ctx(proto, std::move(id)), msg(std::move(m)) {}

  // Sends the reply under this exchange's id, once; afterwards, or once the
  // engine has finished, it does nothing. Empty compressions take the
  // engine's defaults. Sending errors reach the caller.
  void respond(const Resp& reply, const optional_compression& header = {}, const optional_compression& body = {});

  // Builds the reply from its constructor arguments (an empty payload) and
  // sends it with the default compressions.
  template <class... A,
            class = std::enable_if_t<std::is_constructible<Resp, A&&...>::value &&
                                     !(sizeof...(A) == 1 &&
                                       std::is_same<std::decay_t<std::tuple_element_t<0, std::tuple<A..., void>>>,
                                                    Resp>::value)>>
  void respond(A&&... args) {
    respond(Resp(std::forward<A>(args)...), optional_compression(), optional_compression());
  }

  Req msg;
};

class exchange_ctx : public exchange_base_ctx<req_msg, resp_msg> {
 public:
  using exchange_base_ctx<req_msg, resp_msg>::exchange_base_ctx;
  std::smatch match;
};

class http_exchange_ctx : public exchange_base_ctx<http_req_msg, http_resp_msg> {
 public:
  using exchange_base_ctx<http_req_msg, http_resp_msg>::exchange_base_ctx;
  std::smatch match;
};

class cmd_exchange_ctx : public exchange_base_ctx<cmd_req_msg, cmd_resp_msg> {
 public:
  using exchange_base_ctx<cmd_req_msg, cmd_resp_msg>::exchange_base_ctx;
};

extern template class exchange_base_ctx<req_msg, resp_msg>;
extern template class exchange_base_ctx<http_req_msg, http_resp_msg>;
extern template class exchange_base_ctx<cmd_req_msg, cmd_resp_msg>;

}  // namespace wrox4
}  // namespace qorv
