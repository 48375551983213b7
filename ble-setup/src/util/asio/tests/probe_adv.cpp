// The probe's advertiser commands (probe.h): each result and every change
// the library announces is one JSON line.
#include <exception>
#include <string>

#include "probe.h"

namespace probe {

namespace {

using bt_ctrl = tavric::bt_ctrl;

// Every item needs a "type" that fits a uint8; a missing "value" gives empty bytes. Hex text goes
// to bytes with no separator, so "0a0b" becomes 0x0a, 0x0b.
bt_ctrl::adv_data ToData(json const& items) {
  bt_ctrl::adv_data data;
  for (json const& item : items) {
    data.emplace(item.at("type").get<std::uint8_t>(), tavric::misc::from_hex_string<std::vector<std::uint8_t>>(
                                                            item.value("value", std::string()), ""));
  }
  return data;
}

// Writes the data back in the same item form that ToData reads: type number and hex text.
json DataJson(bt_ctrl::adv_data const& data) {
  json items = json::array();
  for (auto const& [type, value] : data) {
    items.push_back({{"type", type}, {"value", tavric::misc::to_hex_string(value, "", true)}});
  }
  return items;
}

// An absent scan response leaves out "scanRsp", the same form that means none in the commands'
// input. An empty one gives "scanRsp": [].
json DataJson(bt_ctrl::adv_data const& primary, std::optional<bt_ctrl::adv_data> const& scan_rsp) {
  json out = {{"primary", DataJson(primary)}};
  if (scan_rsp) out["scanRsp"] = DataJson(*scan_rsp);
  return out;
}

// Durations go out as plain whole seconds.
json Seconds(std::chrono::seconds const& s) { return s.count(); }

}  // namespace

// Announcements of new advertisers carry only their state. The advertiser has no test name at that
// point.
AdvCommands::AdvCommands(std::shared_ptr<tavric::bt_ctrl> ctrl) : ctrl_(std::move(ctrl)) {
  links_.emplace_back(ctrl_->notify_on_new_advertiser([](std::shared_ptr<bt_ctrl::advertiser const> const& adv) {
    Emit({{"newAdv", bt_ctrl::advertiser::to_string(adv->get_state())}});
  }));
}

// operator[] creates the entry or reuses the one of that name. Its old links are released before a
// new advertiser replaces the object, so the name always refers to the latest advertiser.
AdvCommands::advertiser& AdvCommands::Make(std::string const& name) {
  advertiser& made = advertisers_[name];
  made.links.clear();
  made.object = ctrl_->create_advertiser();
  // The handler keeps a raw pointer rather than a shared_ptr, so it does not hold the advertiser
  // itself. It reads the stop reason at the moment each change arrives.
  made.links.emplace_back(made.object->notify_on_state_change([name, adv = made.object.get()](auto s) {
    Emit({{"adv", name},
          {"state", bt_ctrl::advertiser::to_string(s)},
          {"reason", bt_ctrl::advertiser::to_string(adv->get_stop_reason())}});
  }));
  // Each data change is reported in the same {primary, scanRsp} form that the commands take.
  made.links.emplace_back(made.object->notify_on_data_change(
      [name](bt_ctrl::adv_data const& primary, std::optional<bt_ctrl::adv_data> const& scan_rsp) {
        Emit({{"adv", name}, {"dataChanged", DataJson(primary, scan_rsp)}});
      }));
  return made;
}

// Same pattern as Make: reusing a name releases the old links and replaces the connection object.
AdvCommands::connection& AdvCommands::MakeConn(std::string const& name) {
  connection& made = connections_[name];
  made.links.clear();
  made.object = ctrl_->create_connection();
  // Each state line also snapshots the mtu, direction and close reason as they stand when the
  // change arrives.
  made.links.emplace_back(made.object->notify_on_state_change([name, conn = made.object.get()](auto s) {
    Emit({{"conn", name},
          {"state", bt_ctrl::connection::to_string(s)},
          {"mtu", conn->get_mtu()},
          {"direction", bt_ctrl::connection::to_string(conn->get_direction())},
          {"reason", bt_ctrl::connection::to_string(conn->get_close_reason())}});
  }));
  made.links.emplace_back(made.object->notify_on_mtu_change([name](std::uint16_t mtu) {
    Emit({{"conn", name}, {"mtu", mtu}});
  }));
  return made;
}

// Returns null for an unknown name, so gatts commands can tell a missing name apart from a found
// connection.
std::shared_ptr<tavric::bt_ctrl::connection> AdvCommands::FindConnection(std::string const& name) const {
  auto const found = connections_.find(name);
  return found == connections_.end() ? nullptr : found->second.object;
}

// Every failure here ends as one "adv: ..." error line: bad JSON, a missing key, or an unknown
// name via map::at, which throws std::out_of_range. "name" and "conn" default to "".
void AdvCommands::Run(std::string const& text) {
  try {
    json const args = json::parse(text);
    std::string const op = args.at("op").get<std::string>();
    std::string const name = args.value("name", std::string());
    std::string const conn = args.value("conn", std::string());
    // Creates the advertiser, or replaces the one already under that name.
    if (op == "new") {
      Make(name);
    } else if (op == "start") {
      Start(name, args, "");
    } else if (op == "listen") {
      Start(name, args, conn);
    } else if (op == "stop") {
      // Each asynchronous request adds its link to links_, which keeps it until AdvCommands is
      // destroyed. links_ grows by one per request.
      links_.emplace_back(advertisers_.at(name).object->stop(
          [name](std::error_code const& e) { Emit({{"adv", name}, {"op", "stop"}, {"error", ErrorJson(e)}}); }));
    } else if (op == "drop") {
      // Erasing releases this object's reference and the advertiser's links. An unknown name is
      // ignored silently.
      advertisers_.erase(name);
    } else if (op == "state") {
      auto const& adv = advertisers_.at(name).object;
      Emit({{"adv", name},
            {"op", "state"},
            {"state", bt_ctrl::advertiser::to_string(adv->get_state())},
            {"reason", bt_ctrl::advertiser::to_string(adv->get_stop_reason())}});
    } else if (op == "get") {
      Get(name, args.at("what").get<std::string>());
    } else if (op == "setData") {
      json const& data = args.at("data");
      std::optional<bt_ctrl::adv_data> scan_rsp;
      // Presence decides: "scanRsp": [] sets an empty scan response, while leaving the key out
      // passes none.
      if (data.contains("scanRsp")) scan_rsp = ToData(data["scanRsp"]);
      links_.emplace_back(advertisers_.at(name).object->set_data(
          ToData(data.value("primary", json::array())), scan_rsp,
          [name](std::error_code const& e) { Emit({{"adv", name}, {"op", "setData"}, {"error", ErrorJson(e)}}); }));
    } else if (op == "queue") {
      // Advertisers in the queue have no test names here, so each entry shows only its state and
      // position ("piq").
      links_.emplace_back(ctrl_->get_advertiser_queue([](bt_ctrl::advertiser_queue const& queue,
                                                         std::error_code const& e) {
        json entries = json::array();
        for (auto const& [adv, position] : queue) {
          entries.push_back({{"state", bt_ctrl::advertiser::to_string(adv->get_state())}, {"piq", position}});
        }
        Emit({{"advQueue", entries}, {"error", ErrorJson(e)}});
      }));
    } else if (op == "connClose") {
      links_.emplace_back(connections_.at(conn).object->close(
          [conn](std::error_code const& e) { Emit({{"conn", conn}, {"op", "close"}, {"error", ErrorJson(e)}}); }));
    } else if (op == "connDrop") {
      // Like "drop": an unknown name is ignored silently.
      connections_.erase(conn);
    } else if (op == "connState") {
      auto const& c = connections_.at(conn).object;
      Emit({{"conn", conn},
            {"op", "state"},
            {"state", bt_ctrl::connection::to_string(c->get_state())},
            {"mtu", c->get_mtu()},
            {"direction", bt_ctrl::connection::to_string(c->get_direction())}});
    } else {
      Emit({{"error", "unknown adv op [" + op + "]"}});
    }
  } catch (std::exception const& e) {
    Emit({{"error", std::string("adv: ") + e.what()}});
  }
}

// A start or listen on a name never used creates the advertiser first. An existing one is reused,
// not replaced.
void AdvCommands::Start(std::string const& name, json const& args, std::string const& conn) {
  if (advertisers_.count(name) == 0) Make(name);
  auto const& adv = advertisers_.at(name).object;
  // Without "addr", the own address has the unknown type and a default-constructed MAC.
  bt_ctrl::address own(bt_ctrl::addr_type::unknown, tavric::utils::mac_address());
  if (args.contains("addr")) {
    own = bt_ctrl::address(bt_ctrl::to_addr_type(args["addr"].at("type").get<std::string>()),
                           tavric::utils::mac_address(args["addr"].at("mac").get<std::string>()));
  }
  bt_ctrl::phy const value = bt_ctrl::to_phy(args.value("phy", std::string()));
  // The JSON array becomes a set, so duplicates merge and the order is sorted; every value must
  // fit a uint8.
  std::set<std::uint8_t> const channels = args.value("channels", std::set<std::uint8_t>());
  std::optional<std::int8_t> tx_power;
  if (args.contains("txPower")) tx_power = args["txPower"].get<std::int8_t>();
  // "interval" is required. A missing one throws, and Run reports the error.
  auto const interval = args.at("interval").get<std::uint16_t>();
  json const data = args.value("data", json::object());
  bt_ctrl::adv_data const primary = ToData(data.value("primary", json::array()));
  std::optional<bt_ctrl::adv_data> scan_rsp;
  if (data.contains("scanRsp")) scan_rsp = ToData(data["scanRsp"]);
  // No connection name means plain advertising; all three nullptr arguments are passed empty.
  if (conn.empty()) {
    links_.emplace_back(adv->start(
        own, value, channels, tx_power, interval, primary, scan_rsp, nullptr, nullptr, nullptr,
        [name](std::chrono::seconds const& adv_time, std::optional<std::chrono::seconds> const& conn_time,
               std::error_code const& e) {
          Emit({{"adv", name},
                {"op", "start"},
                {"advTime", Seconds(adv_time)},
                {"connTime", conn_time ? json(Seconds(*conn_time)) : json()},
                {"error", ErrorJson(e)}});
        }));
    return;
  }
  // Listening always makes a fresh connection object under the name given, replacing any earlier
  // one.
  connection& listening = MakeConn(conn);
  // The advertiser is passed by reference, not by pointer. This callback gets the connection time
  // before the advertising time, the opposite of start's order.
  links_.emplace_back(listening.object->listen(
      nullptr, *adv, own, value, channels, tx_power, interval, primary, scan_rsp, nullptr,
      [name, conn](std::chrono::seconds const& conn_time, std::chrono::seconds const& adv_time, std::error_code const& e) {
        Emit({{"adv", name},
              {"conn", conn},
              {"op", "listen"},
              {"advTime", Seconds(adv_time)},
              {"connTime", Seconds(conn_time)},
              {"error", ErrorJson(e)}});
      }));
  // At once: pending, as the daemon has not answered yet.
  Emit({{"conn", conn}, {"op", "listening"}, {"state", bt_ctrl::connection::to_string(listening.object->get_state())}});
}

// Every branch reports through emit, so all results share one line shape: adv, get, value, error.
void AdvCommands::Get(std::string const& name, std::string const& what) {
  auto const& adv = advertisers_.at(name).object;
  auto const emit = [name, what](json value, std::error_code const& e) {
    Emit({{"adv", name}, {"get", what}, {"value", std::move(value)}, {"error", ErrorJson(e)}});
  };
  if (what == "data") {
    links_.emplace_back(adv->get_data([emit](bt_ctrl::adv_data const& primary,
                                             std::optional<bt_ctrl::adv_data> const& scan_rsp,
                                             std::error_code const& e) { emit(DataJson(primary, scan_rsp), e); }));
  } else if (what == "address") {
    links_.emplace_back(adv->get_address(
        [emit](bt_ctrl::address const& a, std::error_code const& e) { emit(a.to_string(), e); }));
  } else if (what == "connection") {
    // Snapshot of the test's names at request time. A connection dropped before the answer still
    // matches, because the snapshot holds its pointer, but one made after the request does not.
    std::map<std::string, std::shared_ptr<bt_ctrl::connection const>> known;
    for (auto const& [conn_name, entry] : connections_) known[conn_name] = entry.object;
    links_.emplace_back(adv->get_connection(
        [emit, known](std::shared_ptr<bt_ctrl::connection const> const& c, std::error_code const& e) {
          // For example, with "a" and "b" known: an answer holding b's object gives "b", an object
          // matching neither gives "other", and a null one stays JSON null.
          json which;  // null: none
          for (auto const& [conn_name, object] : known) {
            if (c && object == c) which = conn_name;
          }
          if (c && which.is_null()) which = "other";
          emit(which, e);
        }));
  } else if (what == "interval") {
    links_.emplace_back(adv->get_interval([emit](std::uint16_t v, std::error_code const& e) { emit(v, e); }));
  } else if (what == "txPower") {
    links_.emplace_back(adv->get_tx_power([emit](std::int8_t v, std::error_code const& e) { emit(v, e); }));
  } else if (what == "channelMap") {
    links_.emplace_back(
        adv->get_channel_map([emit](std::set<std::uint8_t> const& v, std::error_code const& e) { emit(v, e); }));
  } else if (what == "phy") {
    links_.emplace_back(
        adv->get_phy([emit](bt_ctrl::phy v, std::error_code const& e) { emit(bt_ctrl::to_string(v), e); }));
  } else {
    // An unknown value sends no request and writes only the error line.
    Emit({{"error", "unknown adv value [" + what + "]"}});
  }
}

}  // namespace probe
