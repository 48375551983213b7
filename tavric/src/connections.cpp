// The controller's connection tables: the user's objects, the handle index,
// the connections the library holds for handles nobody else holds; the
// routing of the daemon's connection events to them and the force stop.
#include "bt_ctrl_impl.h"
#include "handle_tables.h"
#include "connection_impl.h"
#include "reply.h"

namespace qorv::tavric::impl {

namespace {

using json = nlohmann::json;

}  // namespace

// Expired entries are pruned first so that the user object map does not grow with every connection
// ever made. The new object has no handle, is closed and has the default MTU of 23 until a connect
// or listen completes.
std::shared_ptr<tavric::bt_ctrl::connection> bt_ctrl::create_connection() {
  clean_conns();
  auto object = std::make_shared<connection>(*this, std::nullopt, connection::state::closed,
                                             connection::direction::unknown, phy::unknown,
                                             connection::get_default_mtu());
  // The object is keyed by its raw address, and the entry is only ever read through lock or
  // expired. The controller therefore does not keep a user's object alive, and find_conn_object
  // turns a dead entry into null.
  conn_objects_[object.get()] = object;
  return object;
}

utils::link bt_ctrl::notify_on_new_connection(
    std::function<void(std::shared_ptr<tavric::bt_ctrl::connection const> const&)> const& handler) const {
  return new_conn_signal_.connect(make_exception_wrapper(handler, "Failed notification handler on new connection"));
}

// The library-held table is checked before the handle index. An index entry whose object has gone
// gives null through lock, as does a handle in neither table.
std::shared_ptr<bt_ctrl::connection> bt_ctrl::find_conn(std::uint16_t handle) const {
  if (auto const held = conn_held_.find(handle); held != conn_held_.end()) return held->second;
  if (auto const indexed = conn_by_handle_.find(handle); indexed != conn_by_handle_.end()) return indexed->second.lock();
  return nullptr;
}

std::shared_ptr<bt_ctrl::connection> bt_ctrl::find_conn_object(tavric::bt_ctrl::connection const* object) const {
  auto const found = conn_objects_.find(object);
  return found == conn_objects_.end() ? nullptr : found->second.lock();
}

void bt_ctrl::clean_conns() {
  for (auto entry = conn_objects_.begin(); entry != conn_objects_.end();) {
    // erase returns the following iterator, so the loop moves on in both branches without touching
    // an erased entry.
    entry = entry->second.expired() ? conn_objects_.erase(entry) : std::next(entry);
  }
}

bt_ctrl::connection_queue bt_ctrl::get_connection_queue_impl() const {
  // The queue is empty while the controller is not enabled or lacks the connection capability.
  if (state_ != state::enabled || !capabilities_.conn) return {};
  return ToObjectQueue<connection_queue>(conn_queue_, conn_held_, conn_by_handle_);
}

void bt_ctrl::on_conns_force_stopped(tavric::bt_ctrl::connection::close_reason reason) {
  // Taken out first: the state changes may reach code that looks at the
  // table. The objects go when this ends, unless someone else holds them.
  std::map<std::uint16_t, std::shared_ptr<connection>> held = std::move(conn_held_);
  // A moved-from map is valid but unspecified, so it is cleared to be sure that the table starts
  // empty.
  conn_held_.clear();
  for (auto const& [handle, object] : held) {
    object->set_close_reason(reason);
    object->on_state_change(connection::state::closed);
  }
  // Strong references are gathered before any state change. Handlers that run meanwhile may call
  // create_connection, whose clean_conns erases from conn_objects_, so the map must not be
  // iterated while they run.
  std::vector<std::shared_ptr<connection>> users;
  for (auto const& [key, object] : conn_objects_) {
    if (auto alive = object.lock()) users.push_back(std::move(alive));
  }
  for (auto const& object : users) {
    // One that is already closed keeps the reason of its own close.
    if (object->get_state() == connection::state::closed) continue;
    object->set_close_reason(reason);
    object->on_state_change(connection::state::closed);
  }
}

void bt_ctrl::sync_conns(std::shared_ptr<misc::waiter<std::function<void()>>> const& waiter) {
  // A user's object that a reply gave a handle after the interface left,
  // whose connection the daemon no longer lists: it closed meanwhile, and
  // its events went by.
  std::vector<std::shared_ptr<connection>> gone;
  // The objects to close are collected first, so that closing them cannot change the index that is
  // being walked.
  for (auto const& [handle, object] : conn_by_handle_) {
    auto const alive = object.lock();
    if (alive && conn_queue_.count(handle) == 0 && alive->get_state() != connection::state::closed) {
      gone.push_back(alive);
    }
  }
  for (auto const& object : gone) {
    object->set_close_reason(tavric::bt_ctrl::connection::close_reason::interface_unavailable);
    object->on_state_change(connection::state::closed);
  }
  // Each handle the daemon lists that is not yet held gets a library-held connection. That
  // connection fetches its state, MTU and direction, and holds the waiter until each reply is in.
  for (auto const& [handle, position] : conn_queue_) {
    if (conn_held_.count(handle) != 0) continue;
    conn_held_.emplace(handle, std::make_shared<connection>(*this, handle, waiter));
  }
}

void bt_ctrl::conn_state_changed_event_handler(std::shared_ptr<wrox4::event_ctx> const& event,
                                               tavric::bt_ctrl::connection::state value) {
  using conn_state = tavric::bt_ctrl::connection::state;
  json const body = Body(*event);
  // Only an opened event carries phy and MTU, and only a closed event carries a reason. Other
  // states keep the defaults: phy unknown, MTU 23, reason unknown.
  auto const handle = Unsigned<std::uint16_t>(body, "connHandle");
  phy value_phy = phy::unknown;
  std::uint16_t mtu = connection::get_default_mtu();
  auto reason = tavric::bt_ctrl::connection::close_reason::unknown;
  if (value == conn_state::opened) {
    value_phy = to_phy(Text(body, "connPhy"));
    mtu = Unsigned<std::uint16_t>(body, "connMtu");
  } else if (value == conn_state::closed) {
    reason = tavric::bt_ctrl::connection::to_close_reason(Text(body, "reason"));
  }
  if (auto const object = find_conn(handle)) {
    // The MTU is set before the state change, so it is in place when state observers of the opened
    // link run.
    if (value == conn_state::opened) object->on_mtu_change(mtu, false);
    if (value == conn_state::closed) {
      object->set_close_reason(reason);
      // Kept alive through the state change by `object`.
      conn_held_.erase(handle);
    }
    object->on_state_change(value);
    return;
  }
  // A close for a handle that no table knows is dropped. Any other state for an unknown handle
  // creates a library-held connection with the event's direction, phy and MTU.
  if (value == conn_state::closed) return;
  auto const dir = tavric::bt_ctrl::connection::to_direction(Text(body, "connDirection"));
  auto object = std::make_shared<connection>(*this, handle, value, dir, value_phy, mtu);
  conn_held_[handle] = object;
  // The connection is held even when the controller is not enabled, but it is only announced while
  // enabled.
  if (state_ == state::enabled) new_conn_signal_(object);
}

void bt_ctrl::conn_mtu_event_handler(std::shared_ptr<wrox4::event_ctx> const& event) {
  json const body = Body(*event);
  auto const handle = Unsigned<std::uint16_t>(body, "connHandle");
  auto const mtu = Unsigned<std::uint16_t>(body, "connMtu");
  // MTU, phy and params events for a handle no table knows are ignored.
  if (auto const object = find_conn(handle)) object->on_mtu_change(mtu, false);
}

void bt_ctrl::conn_phy_event_handler(std::shared_ptr<wrox4::event_ctx> const& event) {
  json const body = Body(*event);
  auto const handle = Unsigned<std::uint16_t>(body, "connHandle");
  phy const value = to_phy(Text(body, "connPhy"));
  if (auto const object = find_conn(handle)) object->on_phy_change(value);
}

void bt_ctrl::conn_params_event_handler(std::shared_ptr<wrox4::event_ctx> const& event) {
  json const body = Body(*event);
  auto const handle = Unsigned<std::uint16_t>(body, "connHandle");
  auto const [min_interval, max_interval, latency, timeout] = ToConnParams(Required(body, "connParams"));
  if (auto const object = find_conn(handle)) object->on_params_change(min_interval, max_interval, latency, timeout);
}

}  // namespace qorv::tavric::impl
