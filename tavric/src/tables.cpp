// What the synchronisation fills and the daemon's events keep current: the
// free reservation counts, this client's reservations, the connection and
// advertiser maximums and queues.
#include <stdexcept>

#include "bt_ctrl_impl.h"
#include "json_codec.h"
#include "reply.h"

namespace qorv::tavric::impl {

namespace {

using json = nlohmann::json;

// Both counts are required unsigned numbers, cut to 32 bits.
bt_ctrl::reservation_counts ToCounts(json const& body) {
  using type = tavric::bt_ctrl::reservation::type;
  return {{type::advertiser, Unsigned<std::uint32_t>(body, "advertiser")},
          {type::connection, Unsigned<std::uint32_t>(body, "connection")}};
}

// Handles are written as decimal text, cut to 16 bits; the first member
// with a given handle wins.
bt_ctrl::handle_queue ToQueue(json const& members) {
  bt_ctrl::handle_queue queue;
  for (auto const& [key, entry] : members.items()) {
    std::size_t used = 0;
    // `used` must cover the whole key, so "12a" is refused; a value above 65535 is cut, e.g.
    // "65537" becomes handle 1.
    unsigned long const handle = std::stoul(key, &used, 10);
    if (used != key.size()) throw std::runtime_error("bad handle [" + key + "]");
    queue.emplace(static_cast<std::uint16_t>(handle), Unsigned<std::uint32_t>(entry, "piq"));
  }
  return queue;
}

// A queue report ("connsGet", "connsChanged" and the advertisers' ones):
// the maximum is taken; true when the queue differs from the one held,
// which it then replaces.
bool UpdateQueue(json const& body, char const* max_key, char const* queue_key, std::uint32_t& max,
                 bt_ctrl::handle_queue& queue) {
  // The maximum is stored before the queue is parsed, so a malformed queue still leaves the new
  // maximum in place.
  max = Unsigned<std::uint32_t>(body, max_key);
  bt_ctrl::handle_queue reported = ToQueue(body.at(queue_key));
  // Compared by value: an identical report returns false and the caller signals nothing.
  if (reported == queue) return false;
  queue = std::move(reported);
  return true;
}

}  // namespace

std::optional<std::uint16_t> bt_ctrl::get_reserv_id(reservation_ptr const& entry) const {
  // Only a pointer still in the table counts, so one kept from before a resync or a reply's
  // rebuild gives no id.
  if (!entry || reservations_.count(entry) == 0) return std::nullopt;
  // An entry of another reservation class also gives no id.
  auto const* own = dynamic_cast<reservation const*>(entry.get());
  if (own == nullptr) return std::nullopt;
  return own->get_id();
}

bt_ctrl::reservation_counts bt_ctrl::get_free_reservation_cnt() const { return free_reservation_cnt_; }

utils::link bt_ctrl::notify_on_free_reservation_cnt_change(
    std::function<void(reservation_counts const&)> const& handler) const {
  return free_resv_signal_.connect(
      make_exception_wrapper(handler, "Failed notification handler on free reservation count change"));
}

// Both maximums are zero until a queue report arrives and again after clear_sync.
unsigned bt_ctrl::get_connection_max_cnt() const { return conn_max_; }
unsigned bt_ctrl::get_advertiser_max_cnt() const { return adv_max_; }


utils::link bt_ctrl::notify_on_connection_queue_changed(
    std::function<void(connection_queue const&)> const& handler) const {
  return conn_queue_signal_.connect(
      make_exception_wrapper(handler, "Failed notification handler on connection queue change"));
}

utils::link bt_ctrl::notify_on_advertiser_queue_changed(
    std::function<void(advertiser_queue const&)> const& handler) const {
  return adv_queue_signal_.connect(make_exception_wrapper(handler, "Failed notification handler on ADV queue change"));
}

// One queue request of the user: "connsGet" or "advsGet". The reply fills
// the table as the synchronisation's does.
template <class Queue>
utils::link bt_ctrl::get_queue(std::function<void(Queue const&, std::error_code const&)> const& handler,
                               char const* text, bool capable, char const* action) const {
  auto [callback, link] = misc::link_handler(make_exception_wrapper(handler, text), true);
  std::error_code refusal;
  // Same refusal pattern as the reservation requests: state first, then capability, each posted
  // with an empty queue.
  if (state_ != state::enabled || !engine_) {
    refusal = error::bt_ctrl::inappropriate_state;
  } else if (!capable) {
    refusal = error::bt_ctrl::unsupported_functionality;
  }
  if (refusal) {
    event_loop_->post([callback = callback, refusal] { callback(Queue(), refusal); });
    return link;
  }
  std::weak_ptr<void> alive = alive_token_;
  // The getter is const, yet its reply rewrites the queue tables.
  auto* self = const_cast<bt_ctrl*>(this);
  engine_->send(
      wrox4::req_msg(action, wrox4_utils::payload(json::object())),
      [self, alive, callback = callback](std::shared_ptr<wrox4::resp_ctx> const& reply) {
        // Once the controller is gone the callback is not called at all.
        if (alive.expired()) return;
        if (std::error_code const e = to_error_code(*reply)) {
          callback(Queue(), e);
          return;
        }
        // The queue type picks both the table handler and the queue returned; the caller gets the
        // table after the update, not the raw reply.
        if constexpr (std::is_same_v<Queue, connection_queue>) {
          self->conns_get_resp_handler(reply);
          callback(self->get_connection_queue_impl(), {});
        } else {
          self->advs_get_resp_handler(reply);
          callback(self->get_advertiser_queue_impl(), {});
        }
      },
      true, std::chrono::seconds(0));
  return link;
}

utils::link bt_ctrl::get_connection_queue(
    std::function<void(connection_queue const&, std::error_code const&)> const& handler) const {
  return get_queue(handler, "Failed response handler on getting connection queue", capabilities_.conn, "connsGet");
}

utils::link bt_ctrl::get_advertiser_queue(
    std::function<void(advertiser_queue const&, std::error_code const&)> const& handler) const {
  return get_queue(handler, "Failed response handler on getting ADV queue", capabilities_.adv, "advsGet");
}

void bt_ctrl::free_resvs_get_resp_handler(std::shared_ptr<wrox4::resp_ctx> const& reply) {
  // Replaced without a signal, unlike the change event.
  free_reservation_cnt_ = ToCounts(Body(*reply));
}

void bt_ctrl::resvs_get_resp_handler(std::shared_ptr<wrox4::resp_ctx> const& reply) {
  json const body = Body(*reply);
  // Built aside and swapped in only when every entry parses, so a bad id such as "70000" throws
  // and leaves the old set intact.
  std::set<reservation_ptr> rebuilt;
  for (auto const& [key, entry] : body.items()) {
    std::size_t used = 0;
    unsigned long const id = std::stoul(key, &used, 10);
    if (used != key.size() || id > 0xFFFF) throw std::runtime_error("bad reservation id [" + key + "]");
    // "context" and "addr" are optional; a missing or non-object context gives empty custom data.
    json const context = entry.value("context", json::object());
    rebuilt.insert(std::make_shared<reservation>(
        static_cast<std::uint16_t>(id), to_reservation_type(entry.at("type").get<std::string>()),
        ToAddress(entry.value("addr", json::object())),
        context.is_object() ? context.value("customData", std::string()) : std::string()));
  }
  // All new pointers, so any reservation_ptr a caller still holds from before no longer yields an
  // id.
  reservations_ = std::move(rebuilt);
}

void bt_ctrl::conns_get_resp_handler(std::shared_ptr<wrox4::resp_ctx> const& reply) {
  // The changed flag is ignored here: the synchronisation and user queue requests emit no queue
  // signal.
  UpdateQueue(Body(*reply), "maxConnections", "connections", conn_max_, conn_queue_);
}

void bt_ctrl::advs_get_resp_handler(std::shared_ptr<wrox4::resp_ctx> const& reply) {
  UpdateQueue(Body(*reply), "maxAdvertisers", "advertisers", adv_max_, adv_queue_);
}

void bt_ctrl::free_resvs_changed_event_handler(std::shared_ptr<wrox4::event_ctx> const& event) {
  reservation_counts counts = ToCounts(Body(*event));
  if (counts == free_reservation_cnt_) return;
  free_reservation_cnt_ = std::move(counts);
  // The new counts are stored in any state, but the signal fires only while enabled.
  if (state_ == state::enabled) free_resv_signal_(free_reservation_cnt_);
}

void bt_ctrl::conns_changed_event_handler(std::shared_ptr<wrox4::event_ctx> const& event) {
  bool const changed = UpdateQueue(Body(*event), "maxConnections", "connections", conn_max_, conn_queue_);
  // A changed maximum alone, with the same queue, does not signal.
  if (changed && state_ == state::enabled) conn_queue_signal_(get_connection_queue_impl());
}

void bt_ctrl::advs_changed_event_handler(std::shared_ptr<wrox4::event_ctx> const& event) {
  bool const changed = UpdateQueue(Body(*event), "maxAdvertisers", "advertisers", adv_max_, adv_queue_);
  if (changed && state_ == state::enabled) adv_queue_signal_(get_advertiser_queue_impl());
}

}  // namespace qorv::tavric::impl
