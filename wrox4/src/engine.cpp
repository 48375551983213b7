#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "engine_impl.h"
#include "header_json.h"
#include "uuid_text.h"
#include "kelvo/json.h"
#include "wrox4/json_content.h"

namespace qorv {
namespace wrox4 {

namespace {

using format = kelvo_part_payload::format;
using header_part = kelvo_part<kelvo_part_type::header>;
using body_part = kelvo_part<kelvo_part_type::body>;

const std::string whitespace = " \f\n\r\t\v";

namespace keys {
constexpr key_name type{"type", header_key::type};
constexpr key_name id{"id", header_key::id};
constexpr key_name action{"action", header_key::action};
constexpr key_name error{"error", header_key::error};
constexpr key_name error_code{"errorCode", header_key::error_code};
constexpr key_name name{"name", header_key::name};
constexpr key_name exit_code{"exitCode", header_key::exit_code};
// Read by the JSON library's reading only.
constexpr key_name method{"method", header_key::count};
constexpr key_name path{"path", header_key::count};
constexpr key_name level{"level", header_key::count};
constexpr key_name status_code{"statusCode", header_key::count};
}  // namespace keys
constexpr size_t max_expression_key = 4096;

std::string normalise_path(const std::string& path) {
  std::string result = wrox4_misc::trim(path, whitespace);
  const size_t last = result.find_last_not_of('/');
  result.erase(last == std::string::npos ? 0 : last + 1);
  return result.empty() ? "/" : result;
}

// Compared with a length known at compile time, which needs no call.
template <size_t N> bool is(std::string_view text, const char (&literal)[N]) {
  return text.size() == N - 1 && std::memcmp(text.data(), literal, N - 1) == 0;
}

std::string as_text(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

uint32_t read_be32(const std::vector<uint8_t>& in, size_t pos) {
  return (uint32_t{in[pos]} << 24) | (uint32_t{in[pos + 1]} << 16) | (uint32_t{in[pos + 2]} << 8) |
         uint32_t{in[pos + 3]};
}

// Whether the container at pos is in whole, or its part headers already
// announce a part beyond a limit (which the parse must then report). This
// keeps a message that arrives in many small chunks from being parsed again
// and again; a complete part header is 8 bytes, its length at offset 4.
bool worth_parsing(const std::vector<uint8_t>& in, size_t pos, unsigned header_limit, unsigned body_limit) {
  const uint64_t size = in.size();
  if (size - pos < 8) return false;
  const uint32_t header_length = read_be32(in, pos + 4);
  if (header_length > header_limit) return true;
  const uint64_t body_pos = pos + 8 + uint64_t{header_length};
  if (body_pos + 8 > size) return false;
  const uint32_t body_length = read_be32(in, static_cast<size_t>(body_pos + 4));
  if (body_length > body_limit) return true;
  return body_pos + 8 + body_length <= size;
}

// The size of the container that starts a kept tail, once both part headers
// are in (0 before), so that the buffer grows to it in one step.
uint64_t announced_size(const std::vector<uint8_t>& tail) {
  if (tail.size() < 8) return 0;
  const uint64_t body_pos = 8 + uint64_t{read_be32(tail, 4)};
  if (body_pos + 8 > tail.size()) return 0;
  return body_pos + 8 + read_be32(tail, static_cast<size_t>(body_pos + 4));
}

// The members every header has. The id is added by the caller: a request's
// id is drawn when it is registered as waiting.
void start_header(header_writer& header, const char* type) {
  header.add_text("type", type);
  header.add_uint("timestamp", wrox4_misc::get_timestamp(std::chrono::system_clock::now()));
}

// An empty id asks for a fresh one.
void start_header(header_writer& header, const char* type, const std::string& id) {
  start_header(header, type);
  if (id.empty()) {
    header.own_id() = wrox4_utils::uuid::generate();
    header.add_text("id", header.own_id());
  } else {
    header.add_text("id", id);
  }
}

void put_headers(header_writer& header, const wrox4_utils::json::type::object& headers) {
  if (!(*headers)->empty()) header.add_object("headers", **headers);
}

// Buffers larger than this are not kept between messages (but see
// send_message).
constexpr size_t kept_buffer = 64 * 1024;

// After its handlers: a body buffer nobody holds any more goes back to the
// frame, so that the next body read into it needs no allocation.
template <class C> void give_back_body(const std::shared_ptr<C>& ctx, wrox4_utils::payload& body, kelvo& frame) {
  if (ctx.use_count() != 1 || frame.body.get_payload().capacity() != 0) return;
  const size_t capacity = body.get_data().capacity();
  if (capacity == 0 || capacity > kept_buffer) return;
  frame.body.set_payload(std::move(body).get_data());
}

void put_be32(std::vector<uint8_t>& out, size_t at, size_t value) {
  out[at] = static_cast<uint8_t>(value >> 24);
  out[at + 1] = static_cast<uint8_t>(value >> 16);
  out[at + 2] = static_cast<uint8_t>(value >> 8);
  out[at + 3] = static_cast<uint8_t>(value);
}

std::array<uint8_t, 8> empty_part_encoding(const kelvo_serializer& part) {
  std::vector<uint8_t> bytes;
  part.compose(bytes);
  if (bytes.size() != 8) throw std::logic_error("kelvo part header is not 8 bytes");
  std::array<uint8_t, 8> prefix;
  std::copy(bytes.begin(), bytes.end(), prefix.begin());
  return prefix;
}

}  // namespace

wrox4::impl::impl(wrox4& o, const std::shared_ptr<wrox4_utils::event_loop>& l, const send_function& s)
    : owner(o),
      loop(l),
      send_fn(s),
      tracker(std::make_shared<char>(0)),
      header_prefix_(empty_part_encoding(header_part(std::vector<uint8_t>(), format::json))) {}

// ---- links and registrations ----

wrox4_utils::link wrox4::impl::create_link(const std::weak_ptr<void>& owner_object, std::function<void()> release_fn) {
  // Active while the registered object lives, so the link goes inactive by
  // itself when the registration is removed or replaced by any path.
  class link_impl : public wrox4_utils::link::impl {
   public:
    link_impl(const std::weak_ptr<void>& o, std::function<void()> r) : owner_(o), release_(std::move(r)) {}
    void release() override { release_(); }
    bool active() const override { return !owner_.expired(); }

   private:
    std::weak_ptr<void> owner_;
    std::function<void()> release_;
  };
  return wrox4_misc::aggregate_adapter<wrox4_utils::link>(
      std::make_shared<link_impl>(owner_object, std::move(release_fn)));
}

template <class C>
wrox4_utils::link wrox4::impl::set_exact(keyed_handlers<C>& table, const std::string& key, const handler<C>& h) {
  auto object = std::make_shared<registration<handler<C>>>(h);
  table.exact[key] = object;
  auto* exact = &table.exact;
  const auto* raw = object.get();
  // Erases only its own registration, never one that replaced it.
  return create_link(object, [exact, key, raw] {
    auto it = exact->find(key);
    if (it != exact->end() && it->second.get() == raw) exact->erase(it);
  });
}

template <class C>
wrox4_utils::link wrox4::impl::set_expression(keyed_handlers<C>& table, const std::regex& re, const handler<C>& h) {
  auto object = std::make_shared<registration<handler<C>>>(h);
  const uint64_t key = next_expression_key_++;
  table.expressions.emplace(key, std::make_pair(object, re));
  auto* expressions = &table.expressions;
  return create_link(object, [expressions, key] { expressions->erase(key); });
}

template <class S, class F>
wrox4_utils::link wrox4::impl::set_slot(std::shared_ptr<S>& slot, const F& h) {
  auto object = std::make_shared<S>(h);
  slot = object;
  auto* where = &slot;
  const auto* raw = object.get();
  return create_link(object, [where, raw] {
    if (where->get() == raw) where->reset();
  });
}

// ---- reporting ----

void wrox4::impl::report(const wrox4_utils::error& e) {
  if (!error_slot) return;
  const auto f = error_slot->fn;
  // The error handler must not throw; if it does anyway there is nobody left
  // to tell, and the engine's state must not be torn by it.
  try {
    (*f)(std::make_shared<error_ctx>(owner, e));
  } catch (...) {
  }
}

void wrox4::impl::report(local_error code, const std::string& text) { report(wrox4_utils::error(code, text)); }

void wrox4::impl::handle_exception(local_error code, const std::string& text) {
  try {
    throw;
  } catch (const std::exception& e) {
    report(code, text + ": " + e.what());
  } catch (...) {
    report(code, text);
  }
}

template <class O, class C>
bool wrox4::impl::process_handler(const O* handler_obj, const std::shared_ptr<C>& ctx, const std::string& name) {
  if (!handler_obj) return false;
  // Holding no reference to the registration, so that the handler may
  // release or replace it while it runs.
  const auto f = handler_obj->fn;
  try {
    invoke(*f, ctx);
  } catch (...) {
    handle_exception(local_error::handler_failed, "Failed handler [" + name + "]");
  }
  return true;
}

template <class C> void wrox4::impl::invoke(const handler<C>& f, const std::shared_ptr<C>& ctx) { f(ctx); }

template <class C> void wrox4::impl::invoke(const exchange_handler<C>& e, const std::shared_ptr<C>& ctx) {
  if (e.check && reply_check_slot) {
    const auto check_fn = reply_check_slot->fn;
    if (!(*check_fn)(ctx)) return;
  }
  e.fn(ctx);
}

// ---- receiving ----

void wrox4::impl::receive(const std::vector<uint8_t>& bytes, bool whole, unsigned header_limit,
                          unsigned body_limit) {
  if (out_of_step_) {
    report(local_error::parse_failed, "Failed to parse kelvo message: Stream out of step after a refused message");
    return;
  }
  // The buffer is taken over for the duration of the call: a handler may
  // feed this engine again (an owner that loops bytes back), and that nested
  // call must not move the bytes being parsed here.
  std::vector<uint8_t> joined;
  const std::vector<uint8_t>* input = &bytes;
  if (!buffer.empty()) {
    joined.swap(buffer);
    joined.insert(joined.end(), bytes.begin(), bytes.end());
    input = &joined;
  }

  // The engine's own frame unless this call is nested in a handler of an
  // outer one, which is still using it; a nested call makes its own on
  // first use (most calls of a message arriving in small chunks find
  // nothing to parse).
  std::unique_ptr<kelvo> nested_message;
  kelvo* message = nullptr;
  struct release_frame {
    bool& busy;
    bool held;
    ~release_frame() {
      if (held) busy = false;
    }
  } frame{rx_busy_, !rx_busy_};
  if (frame.held) {
    rx_busy_ = true;
    message = &rx_message_;
  }
  size_t pos = 0;
  while (pos < input->size() && !out_of_step_) {
    size_t next = pos;
    try {
      if (worth_parsing(*input, pos, header_limit, body_limit)) {
        if (!message) {
          nested_message = std::make_unique<kelvo>();
          message = nested_message.get();
        }
        message->header.set_size_limit(header_limit);
        message->body.set_size_limit(body_limit);
        next = message->parse(*input, static_cast<unsigned>(pos));
      }
      if (next == pos) {
        if (!whole) break;
        throw std::runtime_error("Got incomplete message");
      }
    } catch (...) {
      handle_exception(local_error::parse_failed, "Failed to parse kelvo message");
      // With whole true every call is a frame of its own, so the next one
      // starts clean. Otherwise the failed message's end is unknown and
      // whatever follows would be read from inside it.
      if (!whole) out_of_step_ = true;
      buffer.clear();
      return;
    }
    handle_msg(*message);
    // Large parts that stayed in the frame (a header, a body read as text)
    // are not kept for the next message.
    if (message->header.get_payload().capacity() > kept_buffer) message->header.set_payload(std::vector<uint8_t>());
    if (message->body.get_payload().capacity() > kept_buffer) message->body.set_payload(std::vector<uint8_t>());
    pos = next;
  }
  if (out_of_step_) {
    buffer.clear();
    return;
  }
  if (pos < input->size()) {
    std::vector<uint8_t> tail;
    if (input == &joined) {
      joined.erase(joined.begin(), joined.begin() + static_cast<std::ptrdiff_t>(pos));
      tail.swap(joined);
    } else {
      tail.assign(input->begin() + static_cast<std::ptrdiff_t>(pos), input->end());
    }
    // Bytes a nested call left behind came later in the stream.
    tail.insert(tail.end(), buffer.begin(), buffer.end());
    // Within the limits here: a larger part was refused by the parse.
    const uint64_t expected = announced_size(tail);
    if (expected > tail.capacity()) tail.reserve(static_cast<size_t>(expected));
    buffer.swap(tail);
  }
}

bool wrox4::impl::read_string(const nlohmann::json& h, key_name key, std::string& out) {
  try {
    out = h.at(key.text).get<std::string>();
    return true;
  } catch (...) {
    handle_exception(local_error::bad_field, std::string("Failed to get value of filed [") + key.text + "]");
    return false;
  }
}

bool wrox4::impl::read_int(const nlohmann::json& h, key_name key, int& out) {
  try {
    const nlohmann::json& value = h.at(key.text);
    constexpr auto low = std::numeric_limits<int32_t>::min();
    constexpr auto high = std::numeric_limits<int32_t>::max();
    // Checked here rather than left to the JSON library's conversion, which
    // truncates silently: a code out of range must not alias another code.
    if (value.is_number_integer() && !value.is_number_unsigned()) {
      const int64_t v = value.get<int64_t>();
      if (v < low || v > high) throw std::out_of_range("number outside the 32-bit range");
      out = static_cast<int>(v);
    } else if (value.is_number_unsigned()) {
      const uint64_t v = value.get<uint64_t>();
      if (v > static_cast<uint64_t>(high)) throw std::out_of_range("number outside the 32-bit range");
      out = static_cast<int>(v);
    } else if (value.is_number_float()) {
      const double v = value.get<double>();
      if (!std::isfinite(v) || std::trunc(v) != v) throw std::domain_error("number is not integral");
      if (v < low || v > high) throw std::out_of_range("number outside the 32-bit range");
      out = static_cast<int>(v);
    } else {
      throw std::domain_error("value is not a number");
    }
    return true;
  } catch (...) {
    handle_exception(local_error::bad_field, std::string("Failed to get value of filed [") + key.text + "]");
    return false;
  }
}

bool wrox4::impl::read_headers(nlohmann::json& h, wrox4_utils::json::type::object& out) {
  try {
    const auto it = h.find("headers");
    if (it == h.end()) return true;
    if (!it->is_object()) throw std::domain_error("value is not an object");
    // Moved, never copied: copying a JSON value recurses once per level of
    // nesting, and a peer can nest deep enough to overflow the stack.
    std::map<std::string, nlohmann::json> members;
    for (auto& member : it->get_ref<nlohmann::json::object_t&>()) {
      members.emplace_hint(members.end(), member.first, std::move(member.second));
    }
    **out = std::move(members);
    return true;
  } catch (...) {
    handle_exception(local_error::bad_field, "Failed to get optional value of filed [headers]");
    return false;
  }
}

bool wrox4::impl::read_string(const flat_header& h, key_name key, std::string& out) {
  const std::string_view* text = h.text(key.slot);
  if (!text) return false;
  out.assign(text->data(), text->size());
  return true;
}

bool wrox4::impl::read_int(const flat_header& h, key_name key, int& out) { return h.integer(key.slot, out); }

bool wrox4::impl::handle_flat(const flat_header& h, kelvo& m) {
  // Every member a reader takes must be there with its type, so that the
  // reader cannot fail; otherwise the JSON library's reading reports it.
  const auto has = [&h](header_key key) { return h.text(key) != nullptr; };
  const auto has_int = [&h](header_key key) {
    int ignored = 0;
    return h.integer(key, ignored);
  };
  const std::string_view* type = h.text(header_key::type);
  if (!type || !has(header_key::id)) return false;
  const auto run = [&](auto&& reader) {
    try {
      reader();
    } catch (...) {
      handle_exception(local_error::handler_failed, "Failed handler of [" + std::string(*type) + "] message");
    }
    return true;
  };
  const auto with_error = [&] { return has(header_key::error) && has_int(header_key::error_code); };
  switch (type->size()) {
    case 3:
      if (is(*type, "cmd")) return run([&] { read_cmd(h, m); });
      break;
    case 5:
      if (is(*type, "event") && has(header_key::name)) return run([&] { read_event(h, m); });
      if (is(*type, "error") && with_error()) return run([&] { read_error(h); });
      break;
    case 7:
      if (is(*type, "request") && has(header_key::action)) return run([&] { read_request(h, m); });
      break;
    case 8:
      if (is(*type, "response") && with_error()) return run([&] { read_response(h, m); });
      break;
    case 11:
      if (is(*type, "cmdResponse") && has_int(header_key::exit_code)) return run([&] { read_cmd_response(h, m); });
      break;
  }
  return false;
}

void wrox4::impl::handle_msg(kelvo& message) {
  {
    flat_header plain;
    if (plain.parse(message.header.get_payload()) && handle_flat(plain, message)) return;
  }
  nlohmann::json header;
  try {
    const auto& bytes = message.header.get_payload();
    header = nlohmann::json::parse(bytes.begin(), bytes.end());
  } catch (...) {
    handle_exception(local_error::parse_failed, "Failed to parse header");
    return;
  }
  std::string type;
  if (!read_string(header, keys::type, type)) return;
  try {
    if (type == "request") {
      read_request(header, message);
    } else if (type == "response") {
      read_response(header, message);
    } else if (type == "event") {
      read_event(header, message);
    } else if (type == "httpRequest") {
      read_http_request(header, message);
    } else if (type == "httpResponse") {
      read_http_response(header, message);
    } else if (type == "log") {
      read_log(header, message);
    } else if (type == "error") {
      read_error(header);
    } else if (type == "cmd") {
      read_cmd(header, message);
    } else if (type == "cmdResponse") {
      read_cmd_response(header, message);
    } else {
      read_unknown(header, type);
    }
  } catch (...) {
    handle_exception(local_error::handler_failed, "Failed handler of [" + type + "] message");
  }
}

template <class C>
const wrox4::impl::registration<wrox4::handler<C>>* wrox4::impl::lookup(keyed_handlers<C>& table, const std::string& key,
                                                   std::smatch& match) {
  const auto exact = table.exact.find(key);
  if (exact != table.exact.end()) return exact->second.get();
  // std::regex matches by recursion, about a frame per character: a peer's
  // key of some 100 KiB would overflow the stack. Keys longer than any
  // action, name or path in use are matched by exact key and default only.
  if (key.size() <= max_expression_key) {
    for (auto& entry : table.expressions) {
      if (std::regex_match(key, match, entry.second.second)) return entry.second.first.get();
    }
  }
  return table.fallback.get();
}

template <class H> void wrox4::impl::read_request(const H& h, kelvo& m) {
  std::string id, action;
  if (!read_string(h, keys::id, id) || !read_string(h, keys::action, action)) return;
  wrox4_misc::trim(action, whitespace);
  const format f = m.body.get_format();
  // Names are moved in after construction: the constructors copy them.
  req_msg msg(std::string(), wrox4_utils::payload(std::move(m.body).get_payload(), f));
  msg.action = std::move(action);
  auto ctx = std::allocate_shared<exchange_ctx>(ctx_allocator<exchange_ctx>(request_blocks), owner, std::move(id),
                                                std::move(msg));
  if (requests.empty()) {
    send_error(ctx->id, remote_error::unsupported_type);
    report(local_error::unsupported_type, "Unsupported message type [req_msg]");
    return;
  }
  if (!process_handler(lookup(requests, ctx->msg.action, ctx->match), ctx, ctx->msg.action)) {
    ctx->respond(1, "Unknown action");
  }
  give_back_body(ctx, ctx->msg.payload, m);
}

template <class H> void wrox4::impl::read_event(const H& h, kelvo& m) {
  std::string id, name;
  if (!read_string(h, keys::id, id) || !read_string(h, keys::name, name)) return;
  wrox4_misc::trim(name, whitespace);
  if (events.empty()) return;
  const format f = m.body.get_format();
  event_msg msg(std::string(), wrox4_utils::payload(std::move(m.body).get_payload(), f));
  msg.name = std::move(name);
  auto ctx = std::make_shared<event_ctx>(owner, std::move(id), std::move(msg));
  process_handler(lookup(events, ctx->msg.name, ctx->match), ctx, ctx->msg.name);
  give_back_body(ctx, ctx->msg.payload, m);
}

void wrox4::impl::read_http_request(nlohmann::json& h, kelvo& m) {
  std::string id, method, path;
  wrox4_utils::json::type::object headers;
  if (!read_string(h, keys::id, id) || !read_string(h, keys::method, method) || !read_string(h, keys::path, path) ||
      !read_headers(h, headers)) {
    return;
  }
  const format f = m.body.get_format();
  auto ctx = std::make_shared<http_exchange_ctx>(
      owner, std::move(id),
      http_req_msg(method, normalise_path(path), wrox4_utils::payload(std::move(m.body).get_payload(), f)));
  ctx->msg.headers = std::move(headers);
  if (http_requests.empty()) {
    send_error(ctx->id, remote_error::unsupported_type);
    report(local_error::unsupported_type, "Unsupported message type [http_req]");
    return;
  }
  if (!process_handler(lookup(http_requests, ctx->msg.path, ctx->match), ctx, ctx->msg.path)) {
    ctx->respond(404);
  }
}

template <class H> void wrox4::impl::read_cmd(const H& h, kelvo& m) {
  std::string id;
  if (!read_string(h, keys::id, id)) return;
  auto ctx = std::make_shared<cmd_exchange_ctx>(owner, std::move(id), cmd_req_msg(as_text(m.body.get_payload())));
  if (!process_handler(cmd_slot.get(), ctx, "cmd_req")) {
    send_error(ctx->id, remote_error::unsupported_type);
    report(local_error::unsupported_type, "Unsupported message type [cmd_req]");
  }
}

void wrox4::impl::read_log(nlohmann::json& h, kelvo& m) {
  std::string id, level;
  if (!read_string(h, keys::id, id) || !read_string(h, keys::level, level)) return;
  nlohmann::json* meta = nullptr;
  try {
    meta = &h.at("meta");
  } catch (...) {
    handle_exception(local_error::bad_field, "Failed to get value of filed [meta]");
    return;
  }
  auto ctx = std::make_shared<log_ctx>(owner, std::move(id), log_msg(level, as_text(m.body.get_payload())));
  **ctx->msg.meta = std::move(*meta);  // moved, not copied: see read_headers
  if (!process_handler(log_slot.get(), ctx, "log")) {
    send_error(ctx->id, remote_error::unsupported_type);
    report(local_error::unsupported_type, "Unsupported message type [log]");
  }
}

template <class H> void wrox4::impl::read_response(const H& h, kelvo& m) {
  std::string id, text;
  int code = 0;
  if (!read_string(h, keys::id, id) || !read_string(h, keys::error, text) || !read_int(h, keys::error_code, code)) return;
  const format f = m.body.get_format();
  wrox4_utils::payload body(std::move(m.body).get_payload(), f);
  const ctx_allocator<resp_ctx> blocks(response_blocks);
  auto ctx = code == 0 ? std::allocate_shared<resp_ctx>(blocks, owner, std::move(id), resp_msg(std::move(body)))
                       : std::allocate_shared<resp_ctx>(blocks, owner, std::move(id), resp_msg(code, text, std::move(body)));
  execute_reply_handler(pending_requests, ctx, true);
  give_back_body(ctx, ctx->msg->payload, m);
}

void wrox4::impl::read_http_response(nlohmann::json& h, kelvo& m) {
  std::string id;
  int status = 0;
  wrox4_utils::json::type::object headers;
  if (!read_string(h, keys::id, id) || !read_int(h, keys::status_code, status) || !read_headers(h, headers)) return;
  const format f = m.body.get_format();
  auto ctx = std::make_shared<http_resp_ctx>(
      owner, std::move(id), http_resp_msg(status, wrox4_utils::payload(std::move(m.body).get_payload(), f)));
  ctx->msg->headers = std::move(headers);
  execute_reply_handler(pending_http_requests, ctx, true);
}

template <class H> void wrox4::impl::read_cmd_response(const H& h, kelvo& m) {
  std::string id;
  int exit_code = 0;
  if (!read_string(h, keys::id, id) || !read_int(h, keys::exit_code, exit_code)) return;
  auto ctx =
      std::make_shared<cmd_resp_ctx>(owner, std::move(id), cmd_resp_msg(exit_code, as_text(m.body.get_payload())));
  execute_reply_handler(pending_commands, ctx, true);
}

template <class H> void wrox4::impl::read_error(const H& h) {
  std::string id, text;
  int code = 0;
  if (!read_string(h, keys::id, id) || !read_string(h, keys::error, text) || !read_int(h, keys::error_code, code)) return;
  const wrox4_utils::error e(code, text, typeid(remote_error));
  if (pending_requests.count(id)) {
    execute_reply_handler(pending_requests, std::make_shared<resp_ctx>(owner, std::move(id), e), false);
  } else if (pending_http_requests.count(id)) {
    execute_reply_handler(pending_http_requests, std::make_shared<http_resp_ctx>(owner, std::move(id), e), false);
  } else if (pending_commands.count(id)) {
    execute_reply_handler(pending_commands, std::make_shared<cmd_resp_ctx>(owner, std::move(id), e), false);
  } else {
    report(wrox4_utils::error(code, "Error on unknown request [" + id + "]: " + text, typeid(remote_error)));
  }
}

void wrox4::impl::read_unknown(const nlohmann::json& h, const std::string& type) {
  std::string id;
  if (!read_string(h, keys::id, id)) return;
  send_error(id, remote_error::invalid_type);
  report(local_error::unknown_type, "Unknown message type [" + type + "]");
}

// ---- waiting exchanges ----

void wrox4::impl::new_id(std::string& id) const {
  char text[wrox4_utils::uuid::text_size];
  do {
    wrox4_utils::uuid::write(text);
    id.assign(text, sizeof text);
  } while (pending_requests.count(id) || pending_http_requests.count(id) || pending_commands.count(id));
}

template <> wrox4::impl::pending_table<resp_ctx>& wrox4::impl::table_of<resp_ctx>() { return pending_requests; }
template <> wrox4::impl::pending_table<http_resp_ctx>& wrox4::impl::table_of<http_resp_ctx>() {
  return pending_http_requests;
}
template <> wrox4::impl::pending_table<cmd_resp_ctx>& wrox4::impl::table_of<cmd_resp_ctx>() {
  return pending_commands;
}
template <> wrox4::impl::spare_nodes<resp_ctx>& wrox4::impl::spares_of<resp_ctx>() { return spare_requests; }
template <> wrox4::impl::spare_nodes<http_resp_ctx>& wrox4::impl::spares_of<http_resp_ctx>() {
  return spare_http_requests;
}
template <> wrox4::impl::spare_nodes<cmd_resp_ctx>& wrox4::impl::spares_of<cmd_resp_ctx>() {
  return spare_commands;
}

template <class C> void wrox4::impl::exchange_handler<C>::release() { engine.release_exchange(*this); }

template <class C> void wrox4::impl::release_exchange(const exchange_handler<C>& exchange) {
  // Called only while the exchange waits, so its entry is there.
  auto& pending = table_of<C>();
  auto it = pending.find(*exchange.id);
  if (it != pending.end() && it->second.handler.get() == &exchange) it->second.drop_handler();
}

template <class C>
void wrox4::impl::retire(pending_table<C>& table, typename pending_table<C>::iterator it) {
  auto node = table.extract(it);
  pending_entry<C>& entry = node.mapped();
  // The timer stays with the node: its callback names the node's key.
  if (entry.timer) entry.timer->cancel();
  if (entry.handler && entry.handler.use_count() == 1) {
    // Nobody holds its link: the object serves the node's next exchange.
    // Its function goes now, with whatever it captured.
    entry.handler->waiting = false;
    entry.handler->fn = nullptr;
  } else {
    entry.drop_handler();
  }
  // As many as a burst of requests in flight may use again; beyond that the
  // nodes go.
  constexpr size_t kept_nodes = 32;
  auto& spares = spares_of<C>();
  if (spares.size() < kept_nodes) spares.push_back(std::move(node));
}

template <class C>
const std::string& wrox4::impl::register_exchange(const handler<C>& h, bool check,
                                                  const std::chrono::seconds& timeout, wrox4_utils::link& link) {
  auto& table = table_of<C>();
  const std::chrono::seconds wait = timeout.count() != 0 ? timeout : default_timeout;
  const bool timed = wait.count() != 0;
  if (timed && !loop) throw std::logic_error("wrox4 missing event loop");
  std::shared_ptr<wrox4_utils::timer> reply_timer;
  bool new_timer = false;
  exchange_object<C> object;
  typename pending_table<C>::iterator at;
  auto& spares = spares_of<C>();
  if (!spares.empty()) {
    auto node = std::move(spares.back());
    spares.pop_back();
    reply_timer = std::move(node.mapped().timer);
    if (timed && !reply_timer) {
      reply_timer = loop->create_timer();
      new_timer = true;
    }
    new_id(node.key());
    object = std::move(node.mapped().handler);
    if (object) {
      object->fn = h;
      object->check = check;
    } else {
      object = std::make_shared<exchange_handler<C>>(*this, h, check);
    }
    node.mapped() = pending_entry<C>(object, reply_timer);
    auto placed = table.insert(std::move(node));
    if (!placed.inserted) throw std::runtime_error("wrox4 failed to generate UUID");
    at = placed.position;
  } else {
    if (timed) {
      reply_timer = loop->create_timer();
      new_timer = true;
    }
    object = std::make_shared<exchange_handler<C>>(*this, h, check);
    std::string fresh;
    new_id(fresh);
    auto placed = table.emplace(std::move(fresh), pending_entry<C>(object, reply_timer));
    if (!placed.second) throw std::runtime_error("wrox4 failed to generate UUID");
    at = placed.first;
  }
  // The entry's key: it lives as long as the entry, which holds the timer
  // and the handler object, so the callbacks below never outlive it.
  const std::string* id = &at->first;
  object->id = id;
  object->waiting = true;

  if (new_timer) {
    reply_timer->set_handler([this, id] {
      auto& pending = table_of<C>();
      auto it = pending.find(*id);
      if (it == pending.end()) return;
      const auto expired = it->second.handler;
      // Keeps the timer alive until its own callback has returned.
      const auto keep_timer = it->second.timer;
      std::string expired_id = it->first;
      retire(pending, it);
      if (!expired) return;
      try {
        invoke(*expired, std::make_shared<C>(owner, std::move(expired_id), make_error(exchange_error::timeout)));
      } catch (...) {
        handle_exception(local_error::handler_failed, "Failed handler on reply (timeout)");
      }
    });
  }
  if (timed) reply_timer->start(wait);

  link = wrox4_misc::aggregate_adapter<wrox4_utils::link>(std::move(object));
  return *id;
}

template <class C>
bool wrox4::impl::execute_reply_handler(pending_table<C>& table, const std::shared_ptr<C>& ctx, bool report_unknown) {
  auto it = table.find(ctx->id);
  if (it == table.end()) {
    if (report_unknown) {
      send_error(ctx->id, remote_error::no_matching_request);
      report(local_error::unknown_request, "Unknown request [" + ctx->id + "]");
    }
    return false;
  }
  // Held for the call, so that the handler may release its link meanwhile.
  exchange_object<C> registered = it->second.handler;
  if (!registered) return true;
  try {
    invoke(*registered, ctx);
  } catch (...) {
    handle_exception(local_error::handler_failed, "Failed handler [" + ctx->id + "]");
  }
  // Still waiting: its entry is the one found above, untouched. A link
  // released meanwhile left the entry to its timer.
  const bool still_waiting = registered->waiting;
  registered.reset();
  if (still_waiting) retire(table, it);
  return true;
}

template <class C>
void wrox4::impl::abort_table(pending_table<C>& table) {
  std::vector<std::pair<std::string, exchange_object<C>>> waiting;
  for (const auto& entry : table) {
    if (entry.second.handler) waiting.emplace_back(entry.first, entry.second.handler);
  }
  for (auto& w : waiting) {
    // A handler before it may have released this link.
    if (!w.second->waiting) continue;
    // Run inside the destructor: an escaping exception would end the
    // process, so it is reported like any failed reply handler.
    try {
      invoke(*w.second, std::make_shared<C>(owner, w.first, make_error(exchange_error::aborted)));
    } catch (...) {
      handle_exception(local_error::handler_failed, "Failed handler [" + w.first + "]");
    }
  }
}

void wrox4::impl::finish() {
  tracker.reset();
  abort_table(pending_requests);
  abort_table(pending_http_requests);
  abort_table(pending_commands);
}

// ---- sending ----

void wrox4::impl::transmit(const std::vector<uint8_t>& bytes) {
  if (!send_fn) throw std::runtime_error("wrox4 missing send handler");
  send_fn(bytes);
}

void wrox4::impl::compose(const header_writer& header, const std::vector<uint8_t>& body, format body_format,
                          compression header_compression, compression body_compression,
                          std::vector<uint8_t>& out) {
  if (header_compression != compression::none || body_compression != compression::none ||
      body.size() > kelvo_part_ctx::no_size_limit) {
    // Compressed parts go through the container, which owns their encoding.
    std::vector<uint8_t> text;
    header.write(text);
    kelvo message(header_part(std::move(text), format::json, header_compression),
                  body_part(body, body_format, body_compression));
    message.compose(out);
    return;
  }
  // Uncompressed: each part is its 8-byte part header, as the container
  // writes it for an empty part, then the bytes, written in place. The JSON
  // text goes straight into the output and the body is copied once.
  // Room for a header of the common size and the body, so that a large
  // body is copied into a buffer of its final size.
  out.reserve(out.size() + 2 * 8 + 256 + body.size());
  const size_t header_at = out.size();
  out.insert(out.end(), header_prefix_.begin(), header_prefix_.end());
  header.write(out);
  put_be32(out, header_at + 4, out.size() - header_at - 8);
  const size_t body_at = out.size();
  const part_prefix& body_prefix_bytes = body_prefix(body_format);
  out.insert(out.end(), body_prefix_bytes.begin(), body_prefix_bytes.end());
  put_be32(out, body_at + 4, body.size());
  out.insert(out.end(), body.begin(), body.end());
}

const wrox4::impl::part_prefix& wrox4::impl::body_prefix(format f) {
  const auto index = static_cast<size_t>(f);
  // A format the container does not know fails there, with its own text.
  if (index >= 3) {
    empty_part_encoding(body_part(std::vector<uint8_t>(), f));
    throw std::logic_error("kelvo composed a part of an unknown format");
  }
  if (!body_prefix_made_[index]) {
    body_prefixes_[index] = empty_part_encoding(body_part(std::vector<uint8_t>(), f));
    body_prefix_made_[index] = true;
  }
  return body_prefixes_[index];
}

void wrox4::impl::send_message(const header_writer& header, const std::vector<uint8_t>& body, format body_format,
                               const optional_compression& header_compression,
                               const optional_compression& body_compression) {
  const compression hc = header_compression.empty() ? default_header_compression : *header_compression;
  const compression bc = body_compression.empty() ? default_body_compression : *body_compression;
  // The send function may send again (an owner looping bytes back): a
  // nested send composes into bytes of its own.
  if (tx_busy_) {
    std::vector<uint8_t> out;
    compose(header, body, body_format, hc, bc, out);
    transmit(out);
    return;
  }
  struct release_buffer {
    impl& self;
    ~release_buffer() {
      self.tx_busy_ = false;
      // A large buffer serves a run of large messages, and goes with the
      // first small one after them.
      if (self.tx_buffer_.capacity() > kept_buffer && self.tx_buffer_.size() <= kept_buffer) {
        std::vector<uint8_t>().swap(self.tx_buffer_);
      }
    }
  } release{*this};
  tx_busy_ = true;
  tx_buffer_.clear();
  compose(header, body, body_format, hc, bc, tx_buffer_);
  transmit(tx_buffer_);
}

template <class C>
wrox4_utils::link wrox4::impl::send_request(const handler<C>& h, bool check, const std::chrono::seconds& timeout,
                                            header_writer& header, const std::vector<uint8_t>& body,
                                            format body_format, const optional_compression& header_compression,
                                            const optional_compression& body_compression) {
  // Registered before anything is sent: an owner that loops the reply back
  // from inside the send function must find the exchange waiting.
  wrox4_utils::link link;
  header.add_text("id", register_exchange(h, check, timeout, link));
  send_message(header, body, body_format, header_compression, body_compression);
  return link;
}

void wrox4::impl::send_error(const std::string& id, remote_error code) {
  const auto e = make_error(code);
  header_writer header;
  start_header(header, "error", id);
  header.add_text("error", e.get_text());
  header.add_int("errorCode", e.get_code());
  send_message(header, {}, format::text, {}, {});
}

void wrox4::impl::send_reply(const std::string& id, const resp_msg& reply, const optional_compression& h,
                             const optional_compression& b) {
  header_writer header;
  start_header(header, "response", id);
  header.add_text("error", reply.error.empty() ? std::string_view() : std::string_view(reply.error.get_text()));
  header.add_int("errorCode", reply.error.empty() ? 0 : reply.error.get_code());
  send_message(header, reply.payload.get_data(), reply.payload.get_format(), h, b);
}

void wrox4::impl::send_reply(const std::string& id, const http_resp_msg& reply, const optional_compression& h,
                             const optional_compression& b) {
  header_writer header;
  start_header(header, "httpResponse", id);
  header.add_int("statusCode", reply.status_code);
  put_headers(header, reply.headers);
  send_message(header, reply.payload.get_data(), reply.payload.get_format(), h, b);
}

void wrox4::impl::send_reply(const std::string& id, const cmd_resp_msg& reply, const optional_compression& h,
                             const optional_compression& b) {
  header_writer header;
  start_header(header, "cmdResponse", id);
  header.add_int("exitCode", reply.exit_code);
  static const nlohmann::json yes = true;
  if (reply.truncated) header.add_json("truncated", yes);
  send_message(header, kelvo_part_payload::to_bytes(reply.output), format::raw, h, b);
}

// ---- wrox4 ----

wrox4::wrox4(const std::shared_ptr<wrox4_utils::event_loop>& loop, const send_function& send)
    : impl_(new impl(*this, loop, send)) {}

wrox4::~wrox4() { impl_->finish(); }

void wrox4::set_default_reply_timeout(const std::chrono::seconds& timeout) { impl_->default_timeout = timeout; }
std::chrono::seconds wrox4::get_default_reply_timeout() const { return impl_->default_timeout; }
void wrox4::set_default_header_comperssion(compression c) { impl_->default_header_compression = c; }
compression wrox4::get_default_header_comperssion() const { return impl_->default_header_compression; }
void wrox4::set_default_body_comperssion(compression c) { impl_->default_body_compression = c; }
compression wrox4::get_default_body_comperssion() const { return impl_->default_body_compression; }

void wrox4::receive(const std::vector<uint8_t>& bytes, bool whole, unsigned header_limit, unsigned body_limit) {
  impl_->receive(bytes, whole, header_limit, body_limit);
}

wrox4_utils::link wrox4::set_req_handler(const std::string& action, const handler<exchange_ctx>& h) {
  return impl_->set_exact(impl_->requests, wrox4_misc::trim(action, whitespace), h);
}
wrox4_utils::link wrox4::set_req_handler(const std::regex& action, const handler<exchange_ctx>& h) {
  return impl_->set_expression(impl_->requests, action, h);
}
wrox4_utils::link wrox4::set_req_handler(const handler<exchange_ctx>& h) {
  return impl_->set_slot(impl_->requests.fallback, h);
}
wrox4_utils::link wrox4::set_event_handler(const std::string& name, const handler<event_ctx>& h) {
  return impl_->set_exact(impl_->events, wrox4_misc::trim(name, whitespace), h);
}
wrox4_utils::link wrox4::set_event_handler(const std::regex& name, const handler<event_ctx>& h) {
  return impl_->set_expression(impl_->events, name, h);
}
wrox4_utils::link wrox4::set_event_handler(const handler<event_ctx>& h) {
  return impl_->set_slot(impl_->events.fallback, h);
}
wrox4_utils::link wrox4::set_http_req_handler(const std::string& path, const handler<http_exchange_ctx>& h) {
  return impl_->set_exact(impl_->http_requests, normalise_path(path), h);
}
wrox4_utils::link wrox4::set_http_req_handler(const std::regex& path, const handler<http_exchange_ctx>& h) {
  return impl_->set_expression(impl_->http_requests, path, h);
}
wrox4_utils::link wrox4::set_http_req_handler(const handler<http_exchange_ctx>& h) {
  return impl_->set_slot(impl_->http_requests.fallback, h);
}
wrox4_utils::link wrox4::set_log_handler(const handler<log_ctx>& h) { return impl_->set_slot(impl_->log_slot, h); }
wrox4_utils::link wrox4::set_cmd_req_handler(const handler<cmd_exchange_ctx>& h) {
  return impl_->set_slot(impl_->cmd_slot, h);
}
wrox4_utils::link wrox4::set_error_handler(const handler<error_ctx>& h) {
  return impl_->set_slot(impl_->error_slot, h);
}
wrox4_utils::link wrox4::set_reply_check_handler(const reply_check_handler& h) {
  return impl_->set_slot(impl_->reply_check_slot, h);
}

wrox4_utils::link wrox4::send(const req_msg& msg, const handler<resp_ctx>& h, bool check,
                              const std::chrono::seconds& timeout) {
  return send(msg, {}, {}, h, check, timeout);
}
wrox4_utils::link wrox4::send(const req_msg& msg, const optional_compression& header,
                              const optional_compression& body, const handler<resp_ctx>& h, bool check,
                              const std::chrono::seconds& timeout) {
  header_writer j;
  start_header(j, "request");
  j.add_text("action", msg.action);
  return impl_->send_request(h, check, timeout, j, msg.payload.get_data(), msg.payload.get_format(), header, body);
}

wrox4_utils::link wrox4::send(const http_req_msg& msg, const handler<http_resp_ctx>& h, bool check,
                              const std::chrono::seconds& timeout) {
  return send(msg, {}, {}, h, check, timeout);
}
wrox4_utils::link wrox4::send(const http_req_msg& msg, const optional_compression& header,
                              const optional_compression& body, const handler<http_resp_ctx>& h, bool check,
                              const std::chrono::seconds& timeout) {
  header_writer j;
  start_header(j, "httpRequest");
  j.add_text("method", msg.method);
  j.add_text("path", msg.path);
  put_headers(j, msg.headers);
  return impl_->send_request(h, check, timeout, j, msg.payload.get_data(), msg.payload.get_format(), header, body);
}

wrox4_utils::link wrox4::send(const cmd_req_msg& msg, const handler<cmd_resp_ctx>& h, bool check,
                              const std::chrono::seconds& timeout) {
  return send(msg, {}, {}, h, check, timeout);
}
wrox4_utils::link wrox4::send(const cmd_req_msg& msg, const optional_compression& header,
                              const optional_compression& body, const handler<cmd_resp_ctx>& h, bool check,
                              const std::chrono::seconds& timeout) {
  header_writer j;
  start_header(j, "cmd");
  return impl_->send_request(h, check, timeout, j, kelvo_part_payload::to_bytes(msg.command), format::text, header,
                             body);
}

void wrox4::send(const event_msg& msg, const optional_compression& header, const optional_compression& body) {
  header_writer j;
  start_header(j, "event", std::string());
  j.add_text("name", msg.name);
  impl_->send_message(j, msg.payload.get_data(), msg.payload.get_format(), header, body);
}

void wrox4::send(const log_msg& msg, const optional_compression& header, const optional_compression& body) {
  header_writer j;
  start_header(j, "log", std::string());
  j.add_text("level", msg.level);
  j.add_json("meta", **msg.meta);
  impl_->send_message(j, kelvo_part_payload::to_bytes(msg.text), format::text, header, body);
}

std::weak_ptr<char> wrox4::get_tracker() const { return impl_->tracker; }

// ---- contexts ----

base_ctx::base_ctx(wrox4& proto) : proto_(proto), tracker_(proto.get_tracker()) {}

bool base_ctx::expired() const { return tracker_.expired(); }

wrox4* base_ctx::get_proto_ptr() { return expired() ? nullptr : &proto_; }

void base_ctx::release() { tracker_.reset(); }

template <class Req, class Resp>
void exchange_base_ctx<Req, Resp>::respond(const Resp& reply, const optional_compression& header,
                                           const optional_compression& body) {
  wrox4* proto = get_proto_ptr();
  if (!proto) return;
  release();
  proto->impl_->send_reply(id, reply, header, body);
}

template class exchange_base_ctx<req_msg, resp_msg>;
template class exchange_base_ctx<http_req_msg, http_resp_msg>;
template class exchange_base_ctx<cmd_req_msg, cmd_resp_msg>;

}  // namespace wrox4
}  // namespace qorv
