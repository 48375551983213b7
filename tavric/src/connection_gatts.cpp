// The per-connection GATT server and the routing of the daemon's four GATT
// value events to it.
#include "connection_gatts.h"

#include <cstring>
#include <stdexcept>

#include "json_codec.h"
#include "qorv/att_status_texts.h"
#include "qorv/hex.h"
#include "reply.h"

namespace qorv::tavric::impl {

namespace {

using json = nlohmann::json;

// Error texts used when wrapping handlers for each registration tier: per-handle, filtered and
// default.
char const* const kPrimaryText = "Failed to process GATTS (conn) primary handler";
char const* const kSecondaryText = "Failed to process GATTS (conn) secondary handler";
char const* const kDefaultText = "Failed to process GATTS (conn) default handler";

}  // namespace

bt_ctrl::connection::gatts::gatts(connection& owner) : owner_(owner), loop_(owner.get_event_loop()) {}

// Maps a GATT protocol status to its daemon text by table index. Any value outside [0,
// kAttStatusCount) throws `logic_error` instead of indexing out of range.
std::string bt_ctrl::connection::gatts::to_string(error::gatt_proto status) {
  auto const value = static_cast<int>(status);
  if (value < 0 || value >= static_cast<int>(kAttStatusCount)) {
    throw std::logic_error("Unknown GATT proto error");
  }
  return kAttStatusTexts[value];
}

std::error_code bt_ctrl::connection::gatts::check() const {
  // The server works only on an opened link with a handle, on a controller that supports the GATT
  // server role.
  if (std::error_code const e = owner_.check_state()) return e;
  if (!owner_.get_ctrl().get_capabilities().gatt_srv) return error::bt_ctrl::unsupported_functionality;
  return {};
}

utils::link bt_ctrl::connection::gatts::send(char const* action, json body, char const* text, callback const& done) {
  return send_payload(
      action,
      [&body](unsigned connection) {
        body["connHandle"] = connection;
        return wrox4_utils::payload(body);
      },
      text, done);
}

namespace {

// The body of "gattsCharValueSetNotify" as the JSON value of its four keys
// dumps it, written directly: the value's hex text is most of a
// notification's request, and the JSON writer would examine each of its
// characters for escaping, then copy the text twice more.
wrox4_utils::payload NotifyBody(unsigned connection, unsigned handle, bool indicate,
                                std::vector<std::uint8_t> const& value) {
  // The keys appear in sorted order, as the JSON library's object writes them. For example,
  // connection 3, handle 42, no indication and the bytes 0x12 0x34 give
  // {"connHandle":3,"data":"1234","handle":42,"responseNeeded":false}.
  std::string const head = "{\"connHandle\":" + std::to_string(connection) + ",\"data\":\"";
  std::string const tail =
      "\",\"handle\":" + std::to_string(handle) + ",\"responseNeeded\":" + (indicate ? "true" : "false") + "}";
  // Exact size: two hex digits per byte between the head and the tail. Hex digits never need JSON
  // escaping.
  std::vector<std::uint8_t> text(head.size() + 2 * value.size() + tail.size());
  auto* const out = reinterpret_cast<char*>(text.data());
  std::memcpy(out, head.data(), head.size());
  qorv::WriteHex(value.data(), value.size(), out + head.size(), true);
  std::memcpy(out + head.size() + 2 * value.size(), tail.data(), tail.size());
  // The finished bytes are tagged as JSON, so they go out as a JSON body without being parsed
  // again.
  return wrox4_utils::payload(std::move(text), wrox4_utils::payload::format::json);
}

}  // namespace

template <class MakePayload>
utils::link bt_ctrl::connection::gatts::send_payload(char const* action, MakePayload const& make, char const* text,
                                                     callback const& done) {
  // Unlike connection requests, handlers here are always wrapped by the controller, so this path
  // requires a live controller.
  auto [call, link] = misc::link_handler(owner_.get_ctrl().make_exception_wrapper(done, text), false);
  std::error_code refused = check();
  auto const& engine = owner_.get_ctrl().get_engine();
  // A missing engine is reported as `inappropriate_state`, after the state and capability checks.
  if (!refused && !engine) refused = error::bt_ctrl::inappropriate_state;
  if (refused) {
    loop_->post([call = call, refused] { call(refused); });
    return link;
  }
  std::weak_ptr<void> alive = owner_.get_ctrl_tracker();
  engine->send(
      wrox4::req_msg(action, make(*owner_.get_id())),
      [alive, call = call](std::shared_ptr<wrox4::resp_ctx> const& reply) {
        // A reply arriving after the controller is gone is dropped, so the callback never runs in
        // that case.
        if (alive.expired()) return;
        call(bt_ctrl::to_error_code(*reply));
      },
      true, std::chrono::seconds(0));
  return link;
}

utils::link bt_ctrl::connection::gatts::send_notify_on_characteristic_value_change(
    unsigned handle, bool indicate, std::vector<std::uint8_t> const& value, callback const& done) {
  return send_payload(
      "gattsCharValueSetNotify",
      [&](unsigned connection) { return NotifyBody(connection, handle, indicate, value); },
      "Failed response handler on sending GATTS (conn) chara value change", done);
}

utils::link bt_ctrl::connection::gatts::respond_on_att_value_read(char const* action, unsigned handle,
                                                                  std::vector<std::uint8_t> const& value,
                                                                  error::gatt_proto status, callback const& done) {
  // The value is sent as hex text under "data".
  json body = {{"handle", handle}, {"data", misc::to_hex_string(value, "", true)}};
  // An unknown status throws before anything is sent, once the state
  // allows sending.
  if (!check()) body["status"] = to_string(status);
  return send(action, std::move(body), "Failed response handler on responding on GATTS (conn) ATT value read", done);
}

utils::link bt_ctrl::connection::gatts::respond_on_att_value_write(char const* action, unsigned handle,
                                                                   error::gatt_proto status, callback const& done) {
  json body = {{"handle", handle}};
  // As with read responses, the status is converted only when `check` passes. A refused call
  // reports its error without ever looking at the status.
  if (!check()) body["status"] = to_string(status);
  return send(action, std::move(body), "Failed response handler on responding on GATTS (conn) ATT value write", done);
}

utils::link bt_ctrl::connection::gatts::respond_on_characteristic_value_read(unsigned handle,
                                                                             std::vector<std::uint8_t> const& value,
                                                                             error::gatt_proto status,
                                                                             callback const& done) {
  return respond_on_att_value_read("gattsCharValueReadResponse", handle, value, status, done);
}

utils::link bt_ctrl::connection::gatts::respond_on_descriptor_value_read(unsigned handle,
                                                                         std::vector<std::uint8_t> const& value,
                                                                         error::gatt_proto status,
                                                                         callback const& done) {
  return respond_on_att_value_read("gattsDescValueReadResponse", handle, value, status, done);
}

utils::link bt_ctrl::connection::gatts::respond_on_characteristic_value_write(unsigned handle,
                                                                              error::gatt_proto status,
                                                                              callback const& done) {
  return respond_on_att_value_write("gattsCharValueWriteResponse", handle, status, done);
}

utils::link bt_ctrl::connection::gatts::respond_on_descriptor_value_write(unsigned handle, error::gatt_proto status,
                                                                          callback const& done) {
  return respond_on_att_value_write("gattsDescValueWriteResponse", handle, status, done);
}

// Registrations: each link lives while its stored handler does; a
// replaced handler's link goes inactive with it.
template <class Handler>
utils::link bt_ctrl::connection::gatts::add_primary(handlers<Handler>& group, unsigned handle,
                                                    Handler const& handler) {
  // Exactly one handler is kept per handle; a new registration replaces the previous one.
  auto stored = std::make_shared<Handler>(owner_.get_ctrl().make_exception_wrapper(handler, kPrimaryText));
  group.primary[handle] = stored;
  std::weak_ptr<Handler> weak = stored;
  auto* map = &group.primary;
  return misc::create_link(stored, [map, handle, weak] {
    auto const found = map->find(handle);
    // The entry is erased only if the map still holds this handler, so releasing an old link never
    // removes its replacement.
    if (found != map->end() && found->second == weak.lock()) map->erase(found);
  });
}

template <class Handler>
utils::link bt_ctrl::connection::gatts::add_secondary(handlers<Handler>& group, filter const& match,
                                                      Handler const& handler) {
  auto stored = std::make_shared<Handler>(owner_.get_ctrl().make_exception_wrapper(handler, kSecondaryText));
  // Filters are kept in registration order, and the first one that matches an event wins.
  group.secondary.emplace_back(match, stored);
  std::weak_ptr<Handler> weak = stored;
  auto* list = &group.secondary;
  return misc::create_link(stored, [list, weak] {
    // Only the entry that holds this exact handler is removed, and only its first occurrence.
    auto const target = weak.lock();
    for (auto entry = list->begin(); entry != list->end(); ++entry) {
      if (entry->second == target) {
        list->erase(entry);
        return;
      }
    }
  });
}

template <class Handler>
utils::link bt_ctrl::connection::gatts::add_default(handlers<Handler>& group, Handler const& handler) {
  auto stored = std::make_shared<Handler>(owner_.get_ctrl().make_exception_wrapper(handler, kDefaultText));
  // The default slot holds one handler; registering another replaces it.
  group.fallback = stored;
  std::weak_ptr<Handler> weak = stored;
  auto* slot = &group.fallback;
  return misc::create_link(stored, [slot, weak] {
    // The same guard as for the primary handlers: a replaced default is left untouched by its old
    // link.
    if (*slot == weak.lock()) slot->reset();
  });
}

// The handler runs from a copy: it may release any registration, its own
// included. Filters are not wrapped: what they throw reaches the caller.
template <class Handler, class... A>
void bt_ctrl::connection::gatts::invoke_handler(handlers<Handler> const& group, unsigned handle, A const&... args) {
  // Routing order: an exact-handle handler first, then the filters in order, then the default. For
  // example, with a handler for handle 5 and a filter that also matches 5, only the handle-5
  // handler runs. An event that matches nothing is dropped.
  if (auto const found = group.primary.find(handle); found != group.primary.end()) {
    Handler const copy = *found->second;
    copy(handle, args...);
    return;
  }
  for (auto const& [match, handler] : group.secondary) {
    if (match(handle)) {
      Handler const copy = *handler;
      copy(handle, args...);
      return;
    }
  }
  if (group.fallback) {
    Handler const copy = *group.fallback;
    copy(handle, args...);
  }
}

// Each event kind gets three overloads: by handle, by filter, and a default.
#define QORV_TAVRIC_GATTS_SETTERS(name, group, handler_type)                                                  \
  utils::link bt_ctrl::connection::gatts::name(unsigned handle, handler_type const& handler) {                \
    return add_primary(group, handle, handler);                                                               \
  }                                                                                                           \
  utils::link bt_ctrl::connection::gatts::name(filter const& match, handler_type const& handler) {            \
    return add_secondary(group, match, handler);                                                              \
  }                                                                                                           \
  utils::link bt_ctrl::connection::gatts::name(handler_type const& handler) { return add_default(group, handler); }

QORV_TAVRIC_GATTS_SETTERS(set_characteristic_value_read_handler, char_read_, read_handler)
QORV_TAVRIC_GATTS_SETTERS(set_descriptor_value_read_handler, desc_read_, read_handler)
QORV_TAVRIC_GATTS_SETTERS(set_characteristic_value_write_handler, char_write_, char_write_handler)
QORV_TAVRIC_GATTS_SETTERS(set_descriptor_value_write_handler, desc_write_, desc_write_handler)

#undef QORV_TAVRIC_GATTS_SETTERS

void bt_ctrl::connection::gatts::on_characteristic_value_read(unsigned handle, unsigned offset) {
  invoke_handler(char_read_, handle, offset);
}

void bt_ctrl::connection::gatts::on_descriptor_value_read(unsigned handle, unsigned offset) {
  invoke_handler(desc_read_, handle, offset);
}

void bt_ctrl::connection::gatts::on_characteristic_value_write(unsigned handle, std::vector<std::uint8_t> const& data,
                                                               unsigned offset, bool response_needed) {
  invoke_handler(char_write_, handle, data, offset, response_needed);
}

void bt_ctrl::connection::gatts::on_descriptor_value_write(unsigned handle, std::vector<std::uint8_t> const& data,
                                                           unsigned offset) {
  // Descriptor writes are routed without the response flag; only characteristic writes receive it.
  invoke_handler(desc_write_, handle, data, offset);
}

// Routing of the daemon's GATT value events: the connection is found by
// "connHandle"; an event for a connection nobody knows is dropped.
void bt_ctrl::gatts_value_event_handler(std::shared_ptr<wrox4::event_ctx> const& event, gatts_value_event kind) {
  // Every field is decoded before the connection lookup, so the body is read even for an event
  // that is dropped afterwards.
  json const body = Body(*event);
  auto const conn = find_conn(Unsigned<std::uint16_t>(body, "connHandle"));
  auto const handle = Unsigned<std::uint32_t>(body, "handle");
  // A missing "offset" counts as 0.
  auto const offset = body.contains("offset") ? Unsigned<std::uint32_t>(body, "offset") : 0u;
  bool const reads = kind == gatts_value_event::char_read || kind == gatts_value_event::desc_read;
  std::vector<std::uint8_t> data;
  // Only write events carry "data"; reads leave `data` empty.
  if (!reads) data = misc::from_hex_string<std::vector<std::uint8_t>>(Text(body, "data"), "");
  // A missing "responseNeeded" counts as true. Only an explicit false turns it off.
  bool const response_needed = !body.contains("responseNeeded") || Flag(body, "responseNeeded");
  if (!conn) return;
  auto& server = conn->get_gatts_impl();
  switch (kind) {
    case gatts_value_event::char_read:
      server.on_characteristic_value_read(handle, offset);
      break;
    case gatts_value_event::desc_read:
      server.on_descriptor_value_read(handle, offset);
      break;
    case gatts_value_event::char_write:
      server.on_characteristic_value_write(handle, data, offset, response_needed);
      break;
    case gatts_value_event::desc_write:
      server.on_descriptor_value_write(handle, data, offset);
      break;
  }
}

}  // namespace qorv::tavric::impl
