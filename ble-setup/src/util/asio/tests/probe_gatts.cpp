// Commands (one JSON object after the verb; "tag" is echoed in the result):
//   gatts_add_service {uuid, enabled, parent?}   gatts_del_service {handle}
//   gatts_add_ref {handle, parent}               gatts_del_ref {handle, parent}
//   gatts_enable {handle, enable}
//   gatts_add_char {uuid, service, properties: [text], permissions: [text]}
//   gatts_del_char {handle}
//   gatts_add_desc {uuid, char, permissions: [text]}   gatts_del_desc {handle}
//       -> {"gatts": verb, "tag", "handle" (adds), "error"}
//   gatts_sync {tag}            -> {"gatts": "gatts_sync", "tag", "error"}
//   gatts_profile {}            -> {"profile": [service tree]}
//   gatts_watch {}              -> {"gattsUpdated": [handles]} on each update
//   gatts_serve {conn, name, kind: char_read|desc_read|char_write|desc_write,
//                group: primary|filter|default, handle (primary),
//                handles: [..] (the filter's), value: hex (reads),
//                status: ATT status number (default 0), answer: bool (true)}
//       -> {"gatts_request": name, kind, handle, offset, data, responseNeeded}
//          for each request, then {"gatts_answered": name, "error"} once
//          answered (writes without a response are not answered)
//   gatts_release {name}
//   gatts_notify {conn, handle, value: hex, indicate, tag}
//       -> {"gatts_notified": tag, "error"}
// "conn" names a connection of the adv commands, or one the library
// announced; those are named "n1", "n2", ... in order:
// {"new_connection": name, "state"}, then {"conn_state": name, "state"} on
// each change.
#include "probe_gatts.h"

#include <chrono>
#include <map>
#include <set>

namespace probe {

namespace {

namespace tavric = qorv::tavric;
using json = nlohmann::json;
using tavric::gatt::attribute_permission;
using property = tavric::gatt::characteristic::property;

// A success (a zero error_code) yields empty category and message strings with value 0, so every
// result line carries the same three keys whether or not the call failed.
json ErrorOf(std::error_code const& e) {
  return json{{"category", e ? e.category().name() : ""}, {"value", e.value()}, {"message", e ? e.message() : ""}};
}

// A missing key reads as an empty string, so the handler is given an empty byte vector rather than
// an error.
std::vector<std::uint8_t> Bytes(json const& args, char const* key) {
  return tavric::misc::from_hex_string<std::vector<std::uint8_t>>(args.value(key, std::string()), "");
}

std::string Hex(std::vector<std::uint8_t> const& bytes) { return tavric::misc::to_hex_string(bytes, "", true); }

// A missing "permissions" key gives an empty set; each element must be a JSON string, since
// get<std::string> throws on any other type.
std::set<attribute_permission> Permissions(json const& args) {
  std::set<attribute_permission> out;
  for (auto const& text : args.value("permissions", json::array())) {
    out.insert(tavric::gatt::to_attribute_permission(text.get<std::string>()));
  }
  return out;
}

// Builds the tree recursively; child services, characteristics and descriptors are gathered in
// std::map keyed by handle, so each list comes out in ascending handle order whatever order the
// library returns them in.
json ServiceJson(tavric::gatt::service const& s) {
  std::map<unsigned, json> children, chars;
  for (auto const* child : s.get_childs()) children[child->get_handle()] = ServiceJson(*child);
  for (auto const* c : s.get_characteristics()) {
    json props = json::array(), perms = json::array();
    for (auto p : c->get_properties()) props.push_back(tavric::gatt::characteristic::to_string(p));
    for (auto p : c->get_permissions()) perms.push_back(tavric::gatt::to_string(p));
    std::map<unsigned, json> descs;
    for (auto const* d : c->get_descriptors()) {
      json dperms = json::array();
      for (auto p : d->get_permissions()) dperms.push_back(tavric::gatt::to_string(p));
      descs[d->get_handle()] = {{"handle", d->get_handle()}, {"uuid", d->get_uuid().to_string(false)},
                                {"permissions", dperms}};
    }
    json dlist = json::array();
    for (auto& [h, d] : descs) dlist.push_back(d);
    chars[c->get_handle()] = {{"handle", c->get_handle()}, {"uuid", c->get_uuid().to_string(false)},
                              {"properties", props},       {"permissions", perms},
                              {"descriptors", dlist}};
  }
  json out = {{"handle", s.get_handle()}, {"uuid", s.get_uuid().to_string(false)}, {"enabled", s.is_enabled()}};
  out["services"] = json::array();
  for (auto& [h, c] : children) out["services"].push_back(c);
  out["characteristics"] = json::array();
  for (auto& [h, c] : chars) out["characteristics"].push_back(c);
  return out;
}

}  // namespace

// Every registration made here or by a command is kept in links_. Connections the library
// announces are named from adopted_, so the first is "n1".
GattsCommands::GattsCommands(std::shared_ptr<tavric::bt_ctrl> ctrl, emitter emit)
    : ctrl_(std::move(ctrl)), emit_(std::move(emit)) {
  links_.emplace_back(ctrl_->notify_on_new_connection(
      [this](std::shared_ptr<tavric::bt_ctrl::connection const> const& conn) {
        std::string const name = "n" + std::to_string(++adopted_);
        // operator[] overwrites, so an announced connection replaces any connection already stored
        // under the same name.
        AddConnection(name, conn);
        emit_({{"new_connection", name}, {"state", tavric::bt_ctrl::connection::to_string(conn->get_state())}});
        // The name is captured by value because each state line is sent long after this callback
        // returns.
        links_.emplace_back(conn->notify_on_state_change([this, name](tavric::bt_ctrl::connection::state s) {
          emit_({{"conn_state", name}, {"state", tavric::bt_ctrl::connection::to_string(s)}});
        }));
      }));
}

void GattsCommands::AddConnection(std::string const& name,
                                  std::shared_ptr<tavric::bt_ctrl::connection const> conn) {
  conns_[name] = std::move(conn);
}

// Names registered with this object are checked first, so they shadow any name lookup_ would
// resolve. A missing "conn" key throws from at(); an unknown name throws runtime_error.
std::shared_ptr<tavric::bt_ctrl::connection const> GattsCommands::Connection(json const& args) const {
  std::string const name = args.at("conn").get<std::string>();
  if (auto const found = conns_.find(name); found != conns_.end()) return found->second;
  if (lookup_) {
    if (auto conn = lookup_(name)) return conn;
  }
  throw std::runtime_error("no connection [" + name + "]");
}

bool GattsCommands::Command(std::string const& verb, std::string const& text) {
  // rfind with position 0 only matches at the start, so this is a prefix test. An unknown verb
  // with this prefix still returns true after reporting an error line.
  if (verb.rfind("gatts_", 0) != 0) return false;
  // Blank or whitespace-only text counts as {}, so verbs such as gatts_profile need no JSON.
  // Malformed JSON makes parse throw out of Command.
  json const args = text.find_first_not_of(" \t\r\n") == std::string::npos ? json::object() : json::parse(text);
  auto& db = ctrl_->get_gatts();
  // A missing tag becomes JSON null and is echoed as null.
  json const tag = args.value("tag", json());
  // Both reply callbacks capture verb and tag by value because the database answers after Command
  // has returned.
  auto const plain = [this, verb, tag](std::error_code const& e) {
    emit_({{"gatts", verb}, {"tag", tag}, {"error", ErrorOf(e)}});
  };
  auto const added = [this, verb, tag](unsigned handle, std::error_code const& e) {
    emit_({{"gatts", verb}, {"tag", tag}, {"handle", handle}, {"error", ErrorOf(e)}});
  };
  if (verb == "gatts_add_service") {
    std::optional<unsigned> parent;
    // With no "parent", the optional stays empty and the service is added without a parent.
    if (args.contains("parent")) parent = args["parent"].get<unsigned>();
    links_.emplace_back(db.add_service(tavric::gatt::uuid(args.at("uuid").get<std::string>()),
                                       args.value("enabled", true), parent, added));
  } else if (verb == "gatts_del_service") {
    links_.emplace_back(db.del_service(args.at("handle").get<unsigned>(), plain));
  } else if (verb == "gatts_add_ref") {
    links_.emplace_back(
        db.add_service_reference(args.at("handle").get<unsigned>(), args.at("parent").get<unsigned>(), plain));
  } else if (verb == "gatts_del_ref") {
    links_.emplace_back(
        db.del_service_reference(args.at("handle").get<unsigned>(), args.at("parent").get<unsigned>(), plain));
  } else if (verb == "gatts_enable") {
    links_.emplace_back(db.enable_service(args.at("handle").get<unsigned>(), args.value("enable", true), plain));
  } else if (verb == "gatts_add_char") {
    std::set<property> props;
    for (auto const& p : args.value("properties", json::array())) {
      props.insert(tavric::gatt::characteristic::to_property(p.get<std::string>()));
    }
    links_.emplace_back(db.add_characteristic(tavric::gatt::uuid(args.at("uuid").get<std::string>()), props,
                                              Permissions(args), args.at("service").get<unsigned>(), added));
  } else if (verb == "gatts_del_char") {
    links_.emplace_back(db.del_characteristic(args.at("handle").get<unsigned>(), plain));
  } else if (verb == "gatts_add_desc") {
    links_.emplace_back(db.add_descriptor(tavric::gatt::uuid(args.at("uuid").get<std::string>()), Permissions(args),
                                          args.at("char").get<unsigned>(), added));
  } else if (verb == "gatts_del_desc") {
    links_.emplace_back(db.del_descriptor(args.at("handle").get<unsigned>(), plain));
  } else if (verb == "gatts_sync") {
    links_.emplace_back(db.sync(plain));
  } else if (verb == "gatts_profile") {
    // Only the root's "services" array is sent, so the root entry itself never appears in the
    // reply.
    emit_({{"profile", ServiceJson(db.get_profile().get_root())["services"]}});
  } else if (verb == "gatts_watch") {
    // Each gatts_watch adds another subscription, so watching twice sends two lines for every
    // update.
    links_.emplace_back(db.notify_on_updated([this](std::set<unsigned> const& handles) {
      emit_({{"gattsUpdated", std::vector<unsigned>(handles.begin(), handles.end())}});
    }));
  } else if (verb == "gatts_serve") {
    Serve(args);
  } else if (verb == "gatts_release") {
    // Releasing a name that is not registered does nothing; a known one is released and then
    // forgotten.
    auto const found = handlers_.find(args.at("name").get<std::string>());
    if (found != handlers_.end()) {
      found->second.release();
      handlers_.erase(found);
    }
  } else if (verb == "gatts_notify") {
    // The connection is resolved before anything is sent, so an unknown name throws and no reply
    // line follows. "indicate" defaults to false.
    links_.emplace_back(Connection(args)->get_gatts().send_notify_on_characteristic_value_change(
        args.at("handle").get<unsigned>(), args.value("indicate", false), Bytes(args, "value"),
        [this, tag](std::error_code const& e) { emit_({{"gatts_notified", tag}, {"error", ErrorOf(e)}}); }));
  } else {
    // No other branch matched, but the verb had the gatts_ prefix, so this is reported as an error
    // line rather than returned as false.
    emit_({{"error", "unknown command [" + verb + "]"}});
  }
  return true;
}

void GattsCommands::Serve(json const& args) {
  using gatts = tavric::bt_ctrl::connection::gatts;
  auto const conn = Connection(args);
  gatts& server = conn->get_gatts();
  // Handlers hold only this weak reference. Once the connection is gone, a request is still
  // reported but receives no answer.
  std::weak_ptr<tavric::bt_ctrl::connection const> weak = conn;
  std::string const name = args.at("name").get<std::string>();
  std::string const kind = args.at("kind").get<std::string>();
  std::string const group = args.value("group", std::string("primary"));
  auto const value = Bytes(args, "value");
  // The status is any ATT status number cast straight to the error enum; 0 is the default.
  auto const status = static_cast<tavric::error::gatt_proto>(args.value("status", 0));
  bool const answer = args.value("answer", true);
  std::set<unsigned> accepted;
  // "handles" is read for every kind, but only the filter group uses it. For example, [3, 5] makes
  // the filter accept handles 3 and 5 and reject all others.
  for (auto const& h : args.value("handles", json::array())) accepted.insert(h.get<unsigned>());
  gatts::filter const filter = [accepted](unsigned handle) { return accepted.count(handle) != 0; };
  auto const answered = [this, name](std::error_code const& e) {
    emit_({{"gatts_answered", name}, {"error", ErrorOf(e)}});
  };
  auto const request = [this, name, kind](unsigned handle, unsigned offset, std::vector<std::uint8_t> const* data,
                                          std::optional<bool> response) {
    json line = {{"gatts_request", name}, {"kind", kind}, {"handle", handle}, {"offset", offset}};
    if (data) line["data"] = Hex(*data);
    if (response) line["responseNeeded"] = *response;
    emit_(line);
  };
  // For reads, this prefix decides whether the characteristic or the descriptor setters and
  // responders are used.
  bool const chars = kind.rfind("char_", 0) == 0;
  // The registration in the asked group: for one handle, behind the filter,
  // or as the default.
  auto const place = [&](auto const& set) -> tavric::utils::link {
    if (group == "primary") return set(args.at("handle").get<unsigned>());
    if (group == "filter") return set(filter);
    return set();
  };
  tavric::utils::link link;
  if (kind == "char_read" || kind == "desc_read") {
    gatts::read_handler const handler = [this, weak, chars, request, answered, value, status, answer](
                                            unsigned handle, unsigned offset) {
      // The request line is sent before any answer, so the test sees it even when the handler
      // answers nothing.
      request(handle, offset, nullptr, std::nullopt);
      auto const c = weak.lock();
      // With "answer" false, the request is only reported, leaving the test to see an unanswered
      // read.
      if (!c || !answer) return;
      auto& s = c->get_gatts();
      // Each respond call's link is kept in links_ together with the other registrations; the
      // "gatts_answered" line comes from the answered callback.
      links_.emplace_back(chars ? s.respond_on_characteristic_value_read(handle, value, status, answered)
                                : s.respond_on_descriptor_value_read(handle, value, status, answered));
    };
    link = place([&](auto const&... where) {
      return chars ? server.set_characteristic_value_read_handler(where..., handler)
                   : server.set_descriptor_value_read_handler(where..., handler);
    });
  } else if (kind == "char_write") {
    gatts::char_write_handler const handler = [this, weak, request, answered, status, answer](
                                                  unsigned handle, std::vector<std::uint8_t> const& data,
                                                  unsigned offset, bool response) {
      request(handle, offset, &data, response);
      auto const c = weak.lock();
      // A write that needs no response is reported but never answered, so it produces no
      // "gatts_answered" line.
      if (!c || !answer || !response) return;
      links_.emplace_back(c->get_gatts().respond_on_characteristic_value_write(handle, status, answered));
    };
    link = place([&](auto const&... where) { return server.set_characteristic_value_write_handler(where..., handler); });
  } else if (kind == "desc_write") {
    gatts::desc_write_handler const handler = [this, weak, request, answered, status, answer](
                                                  unsigned handle, std::vector<std::uint8_t> const& data,
                                                  unsigned offset) {
      // Descriptor writes carry no response flag, so their request line has no "responseNeeded"
      // key.
      request(handle, offset, &data, std::nullopt);
      auto const c = weak.lock();
      if (!c || !answer) return;
      links_.emplace_back(c->get_gatts().respond_on_descriptor_value_write(handle, status, answered));
    };
    link = place([&](auto const&... where) { return server.set_descriptor_value_write_handler(where..., handler); });
  } else {
    // An unknown kind throws before any setter is called, so nothing is registered and handlers_
    // is unchanged.
    throw std::runtime_error("bad kind [" + kind + "]");
  }
  // The link is stored under the test's name so that gatts_release can find it. "gatts_serving"
  // confirms that the registration was made.
  handlers_[name] = link;
  emit_({{"gatts_serving", name}});
}

}  // namespace probe
