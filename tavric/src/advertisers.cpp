// The controller's advertiser tables: the user's objects, the sets the
// daemon named, the sets the library follows for nobody, and the routing of
// the daemon's advertiser events to them.
#include <stdexcept>

#include "advertiser_impl.h"
#include "handle_tables.h"
#include "reply.h"

namespace qorv::tavric::impl {

namespace {

using json = nlohmann::json;
using adv_state = tavric::bt_ctrl::advertiser::state;

tavric::bt_ctrl::adv_data ToEntries(json const& items) {
  tavric::bt_ctrl::adv_data entries;
  for (json const& item : items) {
    std::string const value = item.value("value", std::string());
    entries.emplace(Signed<std::uint8_t>(item, "type"), misc::from_hex_string<std::vector<std::uint8_t>>(value, ""));
  }
  return entries;
}

}  // namespace

std::pair<tavric::bt_ctrl::adv_data, std::optional<tavric::bt_ctrl::adv_data>> bt_ctrl::to_adv_data(json const& data) {
  std::pair<adv_data, std::optional<adv_data>> out;
  if (!data.is_object()) return out;
  auto const primary = data.find("primary");
  if (primary != data.end() && primary->is_array()) out.first = ToEntries(*primary);
  auto const scan_rsp = data.find("scanRsp");
  if (scan_rsp != data.end() && scan_rsp->is_array()) out.second = ToEntries(*scan_rsp);
  return out;
}

std::shared_ptr<bt_ctrl::advertiser> bt_ctrl::find_adv(std::uint16_t handle) const {
  if (auto const held = adv_held_.find(handle); held != adv_held_.end()) return held->second;
  if (auto const named = adv_by_handle_.find(handle); named != adv_by_handle_.end()) return named->second.lock();
  return nullptr;
}

void bt_ctrl::clean_advs() {
  for (auto it = adv_objects_.begin(); it != adv_objects_.end();) {
    it = it->second.expired() ? adv_objects_.erase(it) : std::next(it);
  }
}

std::shared_ptr<tavric::bt_ctrl::advertiser> bt_ctrl::create_advertiser() {
  clean_advs();
  auto const made = std::make_shared<advertiser>(*this, std::nullopt, adv_state::stopped);
  adv_objects_[made.get()] = made;
  return made;
}

utils::link bt_ctrl::notify_on_new_advertiser(
    std::function<void(std::shared_ptr<tavric::bt_ctrl::advertiser const> const&)> const& handler) const {
  return new_adv_signal_.connect(make_exception_wrapper(handler, "Failed notification handler on new ADV"));
}

void bt_ctrl::index_adv_handle(std::uint16_t handle, advertiser const* object) {
  auto const user = adv_objects_.find(object);
  if (user == adv_objects_.end()) return;
  adv_by_handle_[handle] = user->second;
  // An event of this very set that came before the start's reply made a
  // stand-in; the user's object follows the set from now on.
  if (auto const held = adv_held_.find(handle); held != adv_held_.end()) {
    std::shared_ptr<advertiser> const stand_in = std::move(held->second);
    adv_held_.erase(held);
  }
}

void bt_ctrl::forget_adv_handle(std::uint16_t handle, advertiser const* object) {
  auto const named = adv_by_handle_.find(handle);
  if (named == adv_by_handle_.end()) return;
  auto const current = named->second.lock();
  if (!current || current.get() == object) adv_by_handle_.erase(named);
}

bt_ctrl::advertiser_queue bt_ctrl::get_advertiser_queue_impl() const {
  if (state_ != state::enabled || !capabilities_.adv) return {};
  return ToObjectQueue<advertiser_queue>(adv_queue_, adv_held_, adv_by_handle_);
}

void bt_ctrl::sync_advs(std::shared_ptr<misc::waiter<std::function<void()>>> const& waiter) {
  // A user's object that a start's reply gave a handle after the interface
  // left, whose set the daemon no longer lists: the set ended meanwhile,
  // and its events went by.
  std::vector<std::shared_ptr<advertiser>> gone;
  for (auto const& [handle, object] : adv_by_handle_) {
    auto const alive = object.lock();
    if (alive && adv_queue_.count(handle) == 0 && alive->get_state() != adv_state::stopped) gone.push_back(alive);
  }
  for (auto const& object : gone) {
    object->set_stop_reason(tavric::bt_ctrl::advertiser::stop_reason::interface_unavailable);
    object->on_state_change(adv_state::stopped);
  }
  for (auto const& [handle, position] : adv_queue_) {
    if (adv_held_.count(handle) != 0) continue;
    // A user's object that a start's reply gave the handle after the
    // interface left follows its set already, but missed its events
    // meanwhile.
    if (auto const named = adv_by_handle_.find(handle); named != adv_by_handle_.end()) {
      if (auto const object = named->second.lock()) {
        object->fetch_status(waiter);
        continue;
      }
    }
    // Each fetches its status and holds the synchronisation until it is in.
    adv_held_[handle] = std::make_shared<advertiser>(*this, handle, waiter);
  }
}

void bt_ctrl::adv_state_changed_event_handler(std::shared_ptr<wrox4::event_ctx> const& event, adv_state value) {
  json const body = Body(*event);
  auto const handle = Unsigned<std::uint16_t>(body, "advHandle");
  auto reason = tavric::bt_ctrl::advertiser::stop_reason::unknown;
  if (value == adv_state::stopped) reason = tavric::bt_ctrl::advertiser::to_stop_reason(Text(body, "reason"));
  if (auto const object = find_adv(handle)) {
    if (value == adv_state::stopped) {
      object->set_stop_reason(reason);
      adv_held_.erase(handle);
    }
    object->on_state_change(value);
    return;
  }
  if (value == adv_state::stopped) return;
  auto const made = std::make_shared<advertiser>(*this, handle, value);
  adv_held_[handle] = made;
  if (state_ == state::enabled) new_adv_signal_(made);
}

void bt_ctrl::adv_data_changed_event_handler(std::shared_ptr<wrox4::event_ctx> const& event) {
  json const body = Body(*event);
  auto const handle = Unsigned<std::uint16_t>(body, "advHandle");
  auto const [data, scan_rsp] = to_adv_data(body.value("data", json::object()));
  if (auto const object = find_adv(handle)) object->on_data_change(data, scan_rsp);
}

void bt_ctrl::on_advs_force_stopped(tavric::bt_ctrl::advertiser::stop_reason reason) {
  auto const held = std::move(adv_held_);
  adv_held_.clear();
  for (auto const& [handle, object] : held) {
    object->set_stop_reason(reason);
    object->on_state_change(adv_state::stopped);
  }
  std::vector<std::shared_ptr<advertiser>> users;
  for (auto const& [key, object] : adv_objects_) {
    if (auto const alive = object.lock()) users.push_back(alive);
  }
  for (auto const& object : users) {
    // A stopped set keeps the reason it stopped for.
    if (object->get_state() == adv_state::stopped) continue;
    object->set_stop_reason(reason);
    object->on_state_change(adv_state::stopped);
  }
}

void bt_ctrl::clear_advs() {
  adv_by_handle_.clear();
  auto const held = std::move(adv_held_);
  adv_held_.clear();
  clean_advs();
}

}  // namespace qorv::tavric::impl
