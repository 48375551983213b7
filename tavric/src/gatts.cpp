// The GATT server database: editing requests go straight to the daemon; a
// sync walks the daemon's database with all queries in flight at once and
// swaps the new tree in only when the whole walk succeeded.
#include "gatts_impl.h"

#include <stdexcept>
#include <utility>

#include "json_codec.h"
#include "reply.h"

namespace qorv::tavric::impl {

namespace {

using json = nlohmann::json;

unsigned HandleOf(json const& body) {
  json const& value = body.at("handle");
  // The value must be an unsigned JSON number that fits in 32 bits; 4294967296, negative numbers
  // and fractions throw, and a missing key throws from at().
  if (!value.is_number_unsigned() || value.get<std::uint64_t>() > 0xFFFFFFFFu) {
    throw std::runtime_error("bad type of [handle]");
  }
  return value.get<unsigned>();
}

// The texts of an array of strings; anything else throws.
std::set<std::string> Texts(json const& body, char const* key) {
  json const& value = body.at(key);
  if (!value.is_array()) throw std::runtime_error(std::string("bad type of [") + key + "]");
  std::set<std::string> texts;
  // A missing key throws from at() and a non-string item throws from get; duplicate texts collapse
  // into one.
  for (json const& item : value) texts.insert(item.get<std::string>());
  return texts;
}

// A missing key or a uuid of the wrong size throws, which fails the sync step that asked.
gatt::uuid UuidOf(json const& body) { return gatt::uuid(body.at("uuid").get<std::string>()); }

// The handles listed under `key`; a missing or non-array member lists none.
std::vector<unsigned> Handles(json const& body, char const* key) {
  std::vector<unsigned> handles;
  // A missing or non-array member gives an empty list, but any bad item in a real array throws.
  if (!body.is_object() || !body.contains(key) || !body[key].is_array()) return handles;
  for (json const& item : body[key]) {
    if (!item.is_number_unsigned() || item.get<std::uint64_t>() > 0xFFFFFFFFu) {
      throw std::runtime_error(std::string("bad handle in [") + key + "]");
    }
    handles.push_back(item.get<unsigned>());
  }
  return handles;
}

// Searches the parent's children by handle so that callers can skip add_child, which throws on a
// second include of one handle.
bool HasChild(gatt::service* parent, unsigned handle) {
  for (gatt::service const* child : parent->get_childs()) {
    if (child->get_handle() == handle) return true;
  }
  return false;
}

template <class Set, class ToText>
json TextArray(Set const& values, ToText to_text) {
  json texts = json::array();
  for (auto const& value : values) texts.push_back(to_text(value));
  return texts;
}

}  // namespace

bt_ctrl::gatts::gatts(bt_ctrl& owner)
    : owner_(owner), loop_(owner.event_loop_), profile_(std::make_unique<gatt::profile>()) {}

// Aborting with no_instance gives every pending sync callback a final answer and leaves an empty
// profile.
bt_ctrl::gatts::~gatts() { abort(error::bt_ctrl::no_instance); }

std::error_code bt_ctrl::gatts::check() const {
  // The state is tested first, so a controller that is not enabled reports inappropriate_state
  // even when it also lacks the GATT server capability.
  if (owner_.state_ != state::enabled || !owner_.engine_) return error::bt_ctrl::inappropriate_state;
  if (!owner_.capabilities_.gatt_srv) return error::bt_ctrl::unsupported_functionality;
  return {};
}

utils::link bt_ctrl::gatts::send_request(char const* action, json const& body, char const* text,
                                         callback const& done) {
  // With reads_handle false the handle is never parsed, and the adapter drops the 0 it is passed.
  return send_add(action, body, true, text, [done](unsigned, std::error_code const& e) { done(e); }, false);
}

utils::link bt_ctrl::gatts::send_add(char const* action, json const& body, bool check_reply, char const* text,
                                     handle_callback const& done, bool reads_handle) {
  auto [call, link] = misc::link_handler(owner_.make_exception_wrapper(done, text), false);
  if (std::error_code const refused = check()) {
    // The refusal is posted to the loop rather than called here, so done never runs before
    // send_add returns.
    loop_->post([call = call, refused] { call(0, refused); });
    return link;
  }
  std::weak_ptr<void> alive = owner_.alive_token_;
  owner_.engine_->send(
      wrox4::req_msg(action, wrox4_utils::payload(body)),
      [alive, reads_handle, call = call](std::shared_ptr<wrox4::resp_ctx> const& reply) {
        // The weak token lets a reply that arrives after the owner is gone be dropped without
        // touching it.
        if (alive.expired()) return;
        if (!reads_handle) {
          call(0, to_error_code(*reply));
          return;
        }
        // A success without a usable handle still completes the caller.
        unsigned handle = 0;
        std::error_code const e = ReadReply(*reply, [&handle](json const& body) { handle = HandleOf(body); });
        // On error the caller always gets handle 0, not whatever was read.
        call(e ? 0 : handle, e);
      },
      check_reply, std::chrono::seconds(0));
  return link;
}

utils::link bt_ctrl::gatts::add_service(gatt::uuid const& id, bool enabled, std::optional<unsigned> parent,
                                        handle_callback const& done) {
  // The uuid is always sent in the full 16-byte dashed form, however it was built.
  json body = {{"uuid", id.to_string(true)}, {"enabled", enabled}};
  // parentHandle is sent only when a parent is given.
  if (parent) body["parentHandle"] = *parent;
  return send_add("gattsServiceAdd", body, true, "Failed response handler on adding GATTS service", done);
}

utils::link bt_ctrl::gatts::del_service(unsigned handle, callback const& done) {
  return send_request("gattsServiceRemove", {{"handle", handle}}, "Failed response handler on deleting GATTS service",
                      done);
}

utils::link bt_ctrl::gatts::add_service_reference(unsigned handle, unsigned parent, callback const& done) {
  return send_request("gattsServiceReferenceAdd", {{"handle", handle}, {"parentHandle", parent}},
                      "Failed response handler on adding GATTS service ref", done);
}

utils::link bt_ctrl::gatts::del_service_reference(unsigned handle, unsigned parent, callback const& done) {
  return send_request("gattsServiceReferenceRemove", {{"handle", handle}, {"parentHandle", parent}},
                      "Failed response handler on deleting GATTS service ref", done);
}

utils::link bt_ctrl::gatts::enable_service(unsigned handle, bool enabled, callback const& done) {
  return send_request(enabled ? "gattsServiceEnable" : "gattsServiceDisable", {{"handle", handle}},
                      "Failed response handler on enabling/disabling GATTS service", done);
}

utils::link bt_ctrl::gatts::add_characteristic(gatt::uuid const& id,
                                               std::set<gatt::characteristic::property> const& properties,
                                               std::set<gatt::attribute_permission> const& permissions,
                                               unsigned service_handle, handle_callback const& done) {
  // Properties and permissions are sent as arrays of their text names, in set order.
  json const body = {
      {"parentHandle", service_handle},
      {"uuid", id.to_string(true)},
      {"properties", TextArray(properties, [](auto p) { return gatt::characteristic::to_string(p); })},
      {"permissions", TextArray(permissions, [](auto p) { return gatt::to_string(p); })},
  };
  // The one request sent without the session's reply check.
  return send_add("gattsCharAdd", body, false, "Failed response handler on adding GATTS characteristic", done);
}

utils::link bt_ctrl::gatts::del_characteristic(unsigned handle, callback const& done) {
  return send_request("gattsCharRemove", {{"handle", handle}},
                      "Failed response handler on deleting GATTS characteristic", done);
}

utils::link bt_ctrl::gatts::add_descriptor(gatt::uuid const& id, std::set<gatt::attribute_permission> const& permissions,
                                           unsigned characteristic_handle, handle_callback const& done) {
  json const body = {
      {"parentHandle", characteristic_handle},
      {"uuid", id.to_string(true)},
      {"permissions", TextArray(permissions, [](auto p) { return gatt::to_string(p); })},
  };
  return send_add("gattsDescAdd", body, true, "Failed response handler on adding GATTS descriptor", done);
}

utils::link bt_ctrl::gatts::del_descriptor(unsigned handle, callback const& done) {
  return send_request("gattsDescRemove", {{"handle", handle}}, "Failed response handler on deleting GATTS descriptor",
                      done);
}

utils::link bt_ctrl::gatts::notify_on_updated(std::function<void(std::set<unsigned> const&)> const& handler) const {
  // Handlers are wrapped with this failure text before connecting, so an exception from one is
  // handled by the owner.
  return updated_signal_.connect(owner_.make_exception_wrapper(handler, "Failed notification handler on GATTS updated"));
}

void bt_ctrl::gatts::on_updated(std::set<unsigned> const& handles) { updated_signal_(handles); }

// Calls are queued as requests, and each pass answers every request it took with one result. Calls
// made while a pass runs are served by the pass that follows.
utils::link bt_ctrl::gatts::sync(callback const& done) {
  auto const wrapped = owner_.make_exception_wrapper(done, "Failed response handler on GATTS sync");
  if (std::error_code const refused = check()) {
    auto [call, link] = misc::link_handler(wrapped, false);
    loop_->post([call = call, refused] { call(refused); });
    return link;
  }
  auto parts = misc::linkhandlerdetail::wrap_handler(wrapped, true);
  // sync_impl checks this weak token to skip requests whose link was released before a pass took
  // them.
  std::weak_ptr<void> const wanted = std::get<1>(parts);
  sync_requests_.push_back({misc::tie_handler(std::move(std::get<0>(parts)), wanted), wanted});
  utils::link link = std::move(std::get<2>(parts));
  sync_impl();
  return link;
}

void bt_ctrl::gatts::sync_impl() {
  // While a pass runs, new requests wait; complete_pass posts sync_impl again so that they are
  // picked up.
  if (auto const running = sync_waiter_.lock(); running && running->is_active()) return;
  // Callbacks whose links were released before a pass took them start
  // nothing.
  std::vector<sync_request> taken;
  for (auto& request : sync_requests_) {
    if (!request.wanted.expired()) taken.push_back(std::move(request));
  }
  sync_requests_.clear();
  if (taken.empty()) return;
  owner_.log_debug() << "GATTS sync pass for " << taken.size() << " request(s)";
  // The walk builds a separate tree; profile_ stays as it is unless the whole walk succeeds.
  next_profile_ = std::make_unique<gatt::profile>();
  next_profile_->get_root().set_enabled(true);
  auto waiter = std::make_shared<pass_waiter>(
      [this, taken = std::move(taken)](std::error_code const& code) { complete_pass(taken, code); },
      std::error_code());
  // sync_impl and abort find the running pass only through this weak reference.
  sync_waiter_ = waiter;
  // State is checked again after the requests are taken, so they receive the refusal through
  // complete_pass.
  if (std::error_code const refused = check()) {
    waiter->finish(refused);
    return;
  }
  gatt::service* root = &next_profile_->get_root();
  query(waiter, "gattsPrimaryServicesGet", json::object(), [this, waiter, root](json const& body) {
    // Wrapping the reply under "services" lets Handles read a bare array; a reply that is not an
    // array lists no services. For a reply [1, 5], services 1 and 5 are visited under the root.
    for (unsigned handle : Handles(json{{"services", body}}, "services")) visit_service(waiter, handle, root);
  });
}

void bt_ctrl::gatts::complete_pass(std::vector<sync_request> const& taken, std::error_code code) {
  std::weak_ptr<void> alive = owner_.alive_token_;
  // Once the owner is gone every request gets no_instance, whatever the walk reported.
  if (alive.expired()) code = error::bt_ctrl::no_instance;
  // The new tree is swapped in only on success; the old one then sits in next_profile_ and is
  // freed just below.
  if (!code && next_profile_) std::swap(*profile_, *next_profile_);
  if (!alive.expired()) {
    next_profile_.reset();
    loop_->post(misc::tie_handler([this] { sync_impl(); }, alive));
  }
  // Callbacks run last, after profile_ already shows the result of the pass.
  for (auto const& request : taken) request.call(code);
}

void bt_ctrl::gatts::query(std::shared_ptr<pass_waiter> const& waiter, char const* action, json const& body,
                           std::function<void(json const&)> const& step) {
  if (!owner_.engine_) {
    // The session went between two steps of the walk.
    waiter->finish(std::error_code(error::bt_ctrl::inappropriate_state));
    return;
  }
  std::weak_ptr<void> alive = owner_.alive_token_;
  bt_ctrl* ctrl = &owner_;
  bool const listing = std::string(action) == "gattsPrimaryServicesGet";
  owner_.engine_->send(
      wrox4::req_msg(action, wrox4_utils::payload(body)),
      [alive, ctrl, action, listing, waiter, step](std::shared_ptr<wrox4::resp_ctx> const& reply) {
        // Replies after the pass has finished, failed or been aborted are ignored.
        if (alive.expired() || !waiter->is_active()) return;
        if (std::error_code const e = to_error_code(*reply)) {
          // An attribute removed since it was listed is left out.
          if (!listing && e == error::gatt::unknown_handle) return;
          waiter->finish(e);
          return;
        }
        try {
          step(Body(*reply));
        } catch (std::exception const& e) {
          // A reply of the wrong shape fails the pass: a partial tree must
          // not pass for the daemon's database.
          ctrl->log_error() << "Bad reply to [" << action << "]: " << e.what();
          waiter->finish(std::error_code(error::bt_ctrl::internal_failure));
        }
      },
      true, std::chrono::seconds(0));
}

void bt_ctrl::gatts::visit_service(std::shared_ptr<pass_waiter> const& waiter, unsigned handle, gatt::service* parent) {
  // A service already in the new tree is linked under this parent instead of being queried again.
  if (gatt::service* known = next_profile_->find_service(handle)) {
    if (!HasChild(parent, handle)) parent->add_child(handle, known->get_uuid());
    return;
  }
  query(waiter, "gattsServiceGet", {{"handle", handle}}, [this, waiter, handle, parent](json const& body) {
    gatt::service const* known = next_profile_->find_service(handle);
    // Two replies for the same service under the same parent: the second one changes nothing.
    if (known && HasChild(parent, handle)) return;
    // For a handle already present, add_child links the existing service; a uuid mismatch throws,
    // which fails the pass.
    gatt::service* added = parent->add_child(handle, UuidOf(body));
    // Another reply got here first: this one only links it.
    if (known) return;
    json const& enabled = body.at("enabled");
    // A non-boolean enabled throws, failing the pass.
    if (!enabled.is_boolean()) throw std::runtime_error("bad type of [enabled]");
    added->set_enabled(enabled.get<bool>());
    // Included services and characteristics are queried at once without waiting, so the whole walk
    // is in flight together.
    for (unsigned included : Handles(body, "includedServices")) visit_service(waiter, included, added);
    for (unsigned characteristic : Handles(body, "includedChars")) query_characteristic(waiter, characteristic, added);
  });
}

void bt_ctrl::gatts::query_characteristic(std::shared_ptr<pass_waiter> const& waiter, unsigned handle,
                                          gatt::service* owner) {
  query(waiter, "gattsCharGet", {{"handle", handle}}, [this, waiter, handle, owner](json const& body) {
    gatt::uuid const id = UuidOf(body);
    // Both lists are read before the node is added, but a name that does not convert throws
    // afterwards. The pass then fails, and the half-built tree is never swapped in.
    std::set<std::string> const permissions = Texts(body, "permissions");
    std::set<std::string> const properties = Texts(body, "properties");
    // A handle already in the new tree throws from the registry and fails the pass.
    gatt::characteristic* added = owner->add_characteristic(handle, id);
    for (auto const& text : permissions) added->add_permission(gatt::to_attribute_permission(text));
    for (auto const& text : properties) added->add_property(gatt::characteristic::to_property(text));
    for (unsigned descriptor : Handles(body, "includedDescriptors")) query_descriptor(waiter, descriptor, added);
  });
}

void bt_ctrl::gatts::query_descriptor(std::shared_ptr<pass_waiter> const& waiter, unsigned handle,
                                      gatt::characteristic* owner) {
  query(waiter, "gattsDescGet", {{"handle", handle}}, [handle, owner](json const& body) {
    gatt::uuid const id = UuidOf(body);
    std::set<std::string> const permissions = Texts(body, "permissions");
    gatt::descriptor* added = owner->add_descriptor(handle, id);
    for (auto const& text : permissions) added->add_permission(gatt::to_attribute_permission(text));
  });
}

void bt_ctrl::gatts::abort(std::error_code const& code) {
  // The running pass is finished with the given code, which runs complete_pass and answers the
  // requests it took.
  if (auto const running = sync_waiter_.lock()) {
    sync_waiter_.reset();
    running->finish(code);
  }
  sync_waiter_.reset();
  // Requests not yet taken by any pass are answered from a local vector, so the member list is
  // already empty while callbacks run.
  std::vector<sync_request> waiting = std::move(sync_requests_);
  sync_requests_.clear();
  for (auto const& request : waiting) request.call(code);
  // The cached tree is dropped, leaving an empty profile until the next successful sync.
  profile_ = std::make_unique<gatt::profile>();
}

}  // namespace qorv::tavric::impl
