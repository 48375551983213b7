// The client's reservations with the daemon: add, replace, remove. The table
// itself is filled by the synchronisation (tables.cpp).
#include "bt_ctrl_impl.h"
#include "reply.h"

namespace qorv::tavric::impl {

namespace {

using json = nlohmann::json;
using reservation_handler = std::function<void(bt_ctrl::reservation_ptr const&, std::error_code const&)>;

// The keys of a reservation as the daemon takes them; "resvId" is the
// caller's to add.
json ReservationJson(tavric::bt_ctrl::reservation const& entry) {
  // The type key is always sent, while "addr" and "context" are added only when set, so an entry
  // with an unknown address type and empty custom data carries just the type.
  json body = {{"type", tavric::bt_ctrl::to_string(entry.get_type())}};
  if (!entry.addr.is_type_unknown()) body["addr"] = ToJson(entry.addr);
  if (!entry.custom_data.empty()) body["context"] = {{"customData", entry.custom_data}};
  return body;
}

}  // namespace

utils::link bt_ctrl::add_reservation(tavric::bt_ctrl::reservation::type kind, address const& target,
                                     std::string const& custom_data, reservation_handler const& done) {
  // Adding is the create path: with no old entry, old_id stays empty, no "resvId" is sent and the
  // request is "resvCreate".
  return change_reservation(false, nullptr, kind, target, custom_data, done,
                            "Failed response handler on adding reservation");
}

utils::link bt_ctrl::replace_reservation(reservation_ptr const& old, tavric::bt_ctrl::reservation::type kind,
                                         address const& target, std::string const& custom_data,
                                         reservation_handler const& done) {
  // Replacing requires `old` to be a pointer still held in reservations_, otherwise it is refused
  // with unknown_resource_reservation.
  return change_reservation(true, old, kind, target, custom_data, done,
                            "Failed response handler on replacing reservation");
}

// "resvCreate", or "resvRecreate" of `old`.
utils::link bt_ctrl::change_reservation(bool replace, reservation_ptr const& old, tavric::bt_ctrl::reservation::type kind,
                                        address const& target, std::string const& custom_data,
                                        reservation_handler const& done, char const* text) {
  // `done` is wrapped with `text` and tied to the returned link, and every path below completes
  // through `callback`.
  auto [callback, link] = misc::link_handler(make_exception_wrapper(done, text), true);
  std::optional<std::uint16_t> const old_id = get_reserv_id(old);
  std::error_code refusal;
  // The state is checked first, so while not enabled even a replace of an unknown entry reports
  // inappropriate_state.
  if (state_ != state::enabled || !engine_) {
    refusal = error::bt_ctrl::inappropriate_state;
  } else if (replace && !old_id) {
    refusal = error::bt_ctrl::unknown_resource_reservation;
  }
  if (refusal) {
    // Refusals are posted rather than called, so `done` never runs before the caller holds the
    // link.
    event_loop_->post([callback = callback, refusal] { callback(nullptr, refusal); });
    return link;
  }
  // The id is the daemon's: the object takes it from the reply.
  auto const made = std::make_shared<reservation>(0, kind, target, custom_data);
  json body = ReservationJson(*made);
  if (old_id) body["resvId"] = *old_id;
  std::weak_ptr<void> alive = alive_token_;
  engine_->send(
      wrox4::req_msg(replace ? "resvRecreate" : "resvCreate", wrox4_utils::payload(body)),
      [this, alive, replace, old, made, callback = callback](std::shared_ptr<wrox4::resp_ctx> const& reply) {
        std::uint16_t id = 0;
        // A daemon error code passes through unchanged; a body without an unsigned "resvId" gives
        // internal_failure, and a larger id is cut to 16 bits, e.g. 65537 becomes 1.
        std::error_code const e =
            ReadReply(*reply, [&](json const& answer) { id = Unsigned<std::uint16_t>(answer, "resvId"); });
        if (e) {
          callback(nullptr, e);
          return;
        }
        // A new object with the daemon's id, so the pointer handed back differs from `made` and,
        // on a replace, from `old`.
        auto const entry = std::make_shared<reservation>(id, made->get_type(), made->addr, made->custom_data);
        // A reconnect meanwhile rebuilt the table: the daemon's answer
        // still stands, the table follows the synchronisation.
        if (!alive.expired()) {
          // The table holds pointers, so `old` is erased only if that same pointer is still there;
          // after a resync rebuilt the set, nothing matches.
          if (replace) reservations_.erase(old);
          reservations_.insert(entry);
        }
        callback(entry, {});
      },
      true, std::chrono::seconds(0));
  return link;
}

utils::link bt_ctrl::remove_reservation(reservation_ptr const& old, callback const& done) {
  auto [callback, link] =
      misc::link_handler(make_exception_wrapper(done, "Failed response handler on removing reservation"), true);
  // Same refusal order as adding or replacing: state first, then an id found only for a pointer
  // still in the table.
  std::optional<std::uint16_t> const id = get_reserv_id(old);
  std::error_code refusal;
  if (state_ != state::enabled || !engine_) {
    refusal = error::bt_ctrl::inappropriate_state;
  } else if (!id) {
    refusal = error::bt_ctrl::unknown_resource_reservation;
  }
  if (refusal) {
    event_loop_->post([callback = callback, refusal] { callback(refusal); });
    return link;
  }
  std::weak_ptr<void> alive = alive_token_;
  engine_->send(
      wrox4::req_msg("resvDestroy", wrox4_utils::payload(json{{"resvId", *id}})),
      [this, alive, old, callback = callback](std::shared_ptr<wrox4::resp_ctx> const& reply) {
        // Only the reply's error code is read; the body is not parsed.
        std::error_code const e = to_error_code(*reply);
        // On a daemon error the entry stays in the table and `done` receives the code.
        if (!e && !alive.expired()) reservations_.erase(old);
        callback(e);
      },
      true, std::chrono::seconds(0));
  return link;
}

}  // namespace qorv::tavric::impl
