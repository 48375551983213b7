// A peer process for the end-to-end test: listens on 127.0.0.1 (port 0, the
// chosen port printed on stdout) and runs one wrox4 engine per accepted TCP
// connection, on one asio io_context, the way the daemons do.
//
//   wrox4_test_peer [--whole | --bare]
//
// Requests: "echo" answers with the request's payload, "echoZ" the same with
// compressed parts, "fail" with error 7, "callBack"/"cmdBack"/"httpBack"
// ask the driver in turn and answer with what it replied. Event "ping" is
// answered with event "pong"; commands, logs and HTTP "/status" are
// answered too. Every error report goes back as event "localError"; after a
// stream error (without --whole) the connection is closed, as an owner must.
// With --bare only event "ping" and the error report are served.
#include <asio.hpp>

#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "wrox4/asio.h"
#include "wrox4/json_content.h"
#include "wrox4/wrox4.h"

namespace {

namespace w = qorv::wrox4;
using qorv::wrox4_utils::payload;
using json = nlohmann::json;
using compression = qorv::kelvo_part_payload::compression;

// Passed as both size limits to every receive call; 0x80000 is 512 KiB.
constexpr unsigned part_limit = 0x80000;

// The label goes into every localError report. An error of any other category, such as the int
// category make_error gives an unknown code, is labelled int.
std::string category_name(const qorv::wrox4_utils::error& e) {
  if (e.get_category() == typeid(w::local_error)) return "local";
  if (e.get_category() == typeid(w::remote_error)) return "remote";
  if (e.get_category() == typeid(w::exchange_error)) return "exchange";
  return "int";
}

// Copies the bytes into the string as they are, with no check of the encoding; used for command
// text and HTTP bodies.
std::string text_of(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

// The session lives only through the shared_ptr captured by its pending read, so it is destroyed
// once the read loop stops re-arming.
class session : public std::enable_shared_from_this<session> {
 public:
  session(asio::io_context& io, asio::ip::tcp::socket socket, bool whole, bool bare)
      : socket_(std::move(socket)), whole_(whole) {
    // Every byte the engine emits goes synchronously to this session's socket through write.
    engine_ = std::make_unique<w::wrox4>(std::make_shared<qorv::wrox4_utils::asio::event_loop>(io),
                                         [this](const std::vector<uint8_t>& bytes) { write(bytes); });
    // Ping and error reporting are registered in both modes, so --bare still serves them.
    register_basics();
    if (!bare) register_handlers();
  }

  void start() { read(); }

 private:
  // A blocking write on the io_context thread; once the socket is closed, later engine output is
  // dropped, and a failed write closes the connection.
  void write(const std::vector<uint8_t>& bytes) {
    if (closed_) return;
    std::error_code ec;
    asio::write(socket_, asio::buffer(bytes), ec);
    if (ec) close();
  }

  // closed_ is set before shutdown so that any write attempted during teardown is skipped. Errors
  // are ignored because the socket may already be shut down or closed.
  void close() {
    closed_ = true;
    std::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  void read() {
    auto self = shared_from_this();
    // The handler copies self, keeping the session alive until this read completes.
    socket_.async_read_some(asio::buffer(buffer_), [self](const std::error_code& ec, size_t n) {
      if (ec || self->closed_) {
        self->close();
        // The engine ends here, after the handlers of this read returned.
        self->links_.clear();
        // Links are cleared first so every registration is released while the engine still exists;
        // the engine is then destroyed outside its own callbacks.
        self->engine_.reset();
        return;
      }
      // The bytes are copied out because buffer_ is reused by the next read; each call passes at
      // most 4096 bytes.
      self->engine_->receive(std::vector<uint8_t>(self->buffer_, self->buffer_ + n), self->whole_, part_limit,
                             part_limit);
      // Closing before the next read makes that read end with an error or see closed_, so teardown
      // happens in a later handler and not inside receive.
      if (self->close_after_receive_) self->close();
      self->read();
    });
  }

  // The json body becomes a json-format payload, sent as compact text.
  void event(const std::string& name, const json& body) { engine_->send(w::event_msg(name, payload(body))); }

  void register_basics() {
    auto& e = *engine_;
    links_.push_back(e.set_event_handler("ping", [this](const std::shared_ptr<w::event_ctx>& c) {
      engine_->send(w::event_msg("pong", c->msg.payload));
    }));
    // Any exception from sending the report is swallowed, so the error handler never throws back
    // into the engine.
    links_.push_back(e.set_error_handler([this](const std::shared_ptr<w::error_ctx>& c) {
      try {
        event("localError",
              json{{"code", c->error.get_code()}, {"category", category_name(c->error)}, {"text", c->error.get_text()}});
      } catch (...) {
      }
      // Only in streaming mode, and only for parse failures whose text starts with this prefix
      // (rfind at 0 is a prefix test), is the connection marked to close after the current receive
      // returns.
      if (!whole_ && c->error == w::local_error::parse_failed &&
          c->error.get_text().rfind("Failed to parse kelvo message", 0) == 0) {
        close_after_receive_ = true;
      }
    }));
  }

  void register_handlers() {
    auto& e = *engine_;
    links_.push_back(e.set_req_handler("echo", [](const std::shared_ptr<w::exchange_ctx>& c) {
      c->respond(w::resp_msg(c->msg.payload));
    }));
    links_.push_back(e.set_req_handler("echoZ", [](const std::shared_ptr<w::exchange_ctx>& c) {
      // Same as echo, but the response parts are sent zlib-compressed with these options.
      c->respond(w::resp_msg(c->msg.payload), compression::zlib_best, compression::zlib_level_5);
    }));
    links_.push_back(e.set_req_handler("fail", [](const std::shared_ptr<w::exchange_ctx>& c) {
      // Answers with error code 7 and text "failed" instead of a payload.
      c->respond(7, "failed");
    }));
    // Forwards the payload as request "hello" to the driver and answers when the reply arrives. A
    // reply failure, such as no answer within one second, becomes replyError; an error from the
    // driver becomes code and text; otherwise its payload is returned.
    links_.push_back(e.set_req_handler("callBack", [this](const std::shared_ptr<w::exchange_ctx>& c) {
      engine_->send(w::req_msg("hello", c->msg.payload), [c](const std::shared_ptr<w::resp_ctx>& r) {
        if (r->error) {
          c->respond(w::resp_msg(payload(json{{"replyError", r->error.get_text()}})));
        } else if (r->msg->error) {
          c->respond(w::resp_msg(payload(json{{"code", r->msg->error.get_code()}, {"text", r->msg->error.get_text()}})));
        } else {
          c->respond(w::resp_msg(r->msg->payload));
        }
      }, false, std::chrono::seconds(1));
    }));
    links_.push_back(e.set_req_handler("cmdBack", [this](const std::shared_ptr<w::exchange_ctx>& c) {
      // The request's payload, read as text, is the command sent to the driver; its exit code and
      // output are returned as json.
      engine_->send(w::cmd_req_msg(text_of(c->msg.payload.get_data())), [c](const std::shared_ptr<w::cmd_resp_ctx>& r) {
        c->respond(w::resp_msg(payload(json{{"exitCode", r->msg->exit_code}, {"output", r->msg->output}})));
      });
    }));
    links_.push_back(e.set_req_handler("httpBack", [this](const std::shared_ptr<w::exchange_ctx>& c) {
      qorv::wrox4_utils::json::type::object headers;
      (**headers)["accept"] = "json";
      // The driver sees a PUT to /driver with header accept=json, and its status, headers and body
      // as text are returned.
      engine_->send(w::http_req_msg("PUT", "/driver", c->msg.payload, headers),
                    [c](const std::shared_ptr<w::http_resp_ctx>& r) {
                      c->respond(w::resp_msg(payload(json{{"status", r->msg->status_code},
                                                          {"headers", **r->msg->headers},
                                                          {"body", text_of(r->msg->payload.get_data())}})));
                    });
    }));
    links_.push_back(e.set_cmd_req_handler([](const std::shared_ptr<w::cmd_exchange_ctx>& c) {
      // Every command gets exit code 3 and its text prefixed with "ran: ".
      c->respond(w::cmd_resp_msg(3, "ran: " + c->msg.command));
    }));
    links_.push_back(e.set_log_handler([this](const std::shared_ptr<w::log_ctx>& c) {
      event("logged", json{{"level", c->msg.level}, {"text", c->msg.text}, {"meta", **c->msg.meta}});
    }));
    links_.push_back(e.set_http_req_handler("/status", [](const std::shared_ptr<w::http_exchange_ctx>& c) {
      qorv::wrox4_utils::json::type::object headers;
      (**headers)["method"] = c->msg.method;
      (**headers)["request"] = json(**c->msg.headers);
      // Answers with status 201, echoing the body and putting the method and the request headers,
      // nested as json, into the response headers.
      c->respond(w::http_resp_msg(201, c->msg.payload, headers));
    }));
  }

  asio::ip::tcp::socket socket_;
  bool whole_;
  bool closed_ = false;
  // Set by the error handler and checked after each receive, so closing never happens inside an
  // engine callback.
  bool close_after_receive_ = false;
  uint8_t buffer_[4096];
  std::unique_ptr<w::wrox4> engine_;
  // Holds every handler registration; cleared at teardown just before the engine is destroyed.
  std::vector<qorv::wrox4_utils::link> links_;
};

void accept(asio::ip::tcp::acceptor& acceptor, asio::io_context& io, bool whole, bool bare) {
  // Each accepted connection re-arms the accept. An error stops accepting for good, because the
  // handler returns without re-arming.
  acceptor.async_accept([&acceptor, &io, whole, bare](const std::error_code& ec, asio::ip::tcp::socket socket) {
    if (ec) return;
    // Disables Nagle's algorithm so small frames go out without delay.
    socket.set_option(asio::ip::tcp::no_delay(true));
    std::make_shared<session>(io, std::move(socket), whole, bare)->start();
    accept(acceptor, io, whole, bare);
  });
}

}  // namespace

int main(int argc, char** argv) {
  // Only the first argument is looked at; anything else runs the full streaming mode.
  const bool whole = argc > 1 && std::strcmp(argv[1], "--whole") == 0;
  const bool bare = argc > 1 && std::strcmp(argv[1], "--bare") == 0;
  asio::io_context io;
  // Port 0 lets the system choose the port; endl flushes it so the driver can read it at once.
  asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::cout << acceptor.local_endpoint().port() << std::endl;
  accept(acceptor, io, whole, bare);
  asio::signal_set signals(io, SIGTERM, SIGINT);
  // SIGTERM or SIGINT stops the loop, and main returns 0.
  signals.async_wait([&](const std::error_code&, int) { io.stop(); });
  io.run();
  return 0;
}
