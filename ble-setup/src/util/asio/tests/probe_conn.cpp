// The probe's connection and reservation commands (probe_conn.h).
#include "probe_conn.h"

#include <sstream>

#include "probe.h"

namespace probe {

namespace {

namespace tavric = qorv::tavric;
using json = nlohmann::json;
using bt_ctrl = tavric::bt_ctrl;
using conn = bt_ctrl::connection;

json AddressJson(bt_ctrl::address const& a) { return a.to_string(); }

// Reads a MAC token, then a type token. With no MAC, the address is the unknown type with a
// default MAC, and the type token is not used.
bt_ctrl::address ReadAddress(std::istream& args) {
  std::string mac, type;
  args >> mac >> type;
  if (mac.empty()) return bt_ctrl::address(bt_ctrl::addr_type::unknown, tavric::utils::mac_address());
  return bt_ctrl::address(bt_ctrl::to_addr_type(type), tavric::utils::mac_address(mac));
}

// "-" stands for no PHY while keeping the token's place. For example, "conn_connect c1 <mac>
// <type> - r1" passes the unknown PHY and then reservation r1.
bt_ctrl::phy ReadPhy(std::string const& text) { return text.empty() || text == "-" ? bt_ctrl::phy::unknown : bt_ctrl::to_phy(text); }

// A null reservation becomes JSON null.
json ResvJson(bt_ctrl::reservation_ptr const& r) {
  if (!r) return nullptr;
  return {{"type", bt_ctrl::to_string(r->get_type())}, {"addr", AddressJson(r->addr)}, {"customData", r->custom_data}};
}

json CountsJson(bt_ctrl::reservation_counts const& counts) {
  json out = json::object();
  for (auto const& [type, count] : counts) out[bt_ctrl::to_string(type)] = count;
  return out;
}

json InfoJson(conn const& c) {
  return {{"state", conn::to_string(c.get_state())},
          {"mtu", c.get_mtu()},
          {"direction", conn::to_string(c.get_direction())},
          {"closeReason", conn::to_string(c.get_close_reason())}};
}

}  // namespace

// Announced connections are named new1, new2, … in order of arrival. Each is reported with its
// info and then registered like one made by conn_new.
ConnCommands::ConnCommands(std::shared_ptr<bt_ctrl> const& ctrl) : ctrl_(ctrl) {
  links_.emplace_back(ctrl_->notify_on_new_connection([this](std::shared_ptr<conn const> const& c) {
    // The library hands out const objects; the probe drives them as the
    // user of an announced connection would.
    std::string const name = "new" + std::to_string(++announced_);
    json line = InfoJson(*c);
    line["newConn"] = name;
    Emit(line);
    Add(name, std::const_pointer_cast<conn>(c));
  }));
  links_.emplace_back(ctrl_->notify_on_free_reservation_cnt_change(
      [](bt_ctrl::reservation_counts const& counts) { Emit({{"freeResvs", CountsJson(counts)}}); }));
}

// Null for an unknown name.
std::shared_ptr<conn> ConnCommands::FindConn(std::string const& name) const {
  auto const found = conns_.find(name);
  return found == conns_.end() ? nullptr : found->second.conn;
}

// An unknown or empty name gives null, and that null is passed on to the library as is.
bt_ctrl::reservation_ptr ConnCommands::FindResv(std::string const& name) const {
  auto const found = resvs_->find(name);
  return found == resvs_->end() ? nullptr : found->second;
}

// Registers four change handlers under the name. The parameter reports keep the callback's
// argument order as [a, b, l, t]. Assigning to conns_[name] replaces any entry already under that
// name.
void ConnCommands::Add(std::string const& name, std::shared_ptr<conn> const& c) {
  Entry entry{c, {}};
  entry.links.emplace_back(
      c->notify_on_state_change([name](conn::state s) { Emit({{"conn", name}, {"state", conn::to_string(s)}}); }));
  entry.links.emplace_back(c->notify_on_mtu_change([name](std::uint16_t m) { Emit({{"conn", name}, {"mtu", m}}); }));
  entry.links.emplace_back(
      c->notify_on_phy_change([name](bt_ctrl::phy p) { Emit({{"conn", name}, {"phy", bt_ctrl::to_string(p)}}); }));
  entry.links.emplace_back(c->notify_on_params_change(
      [name](std::uint16_t a, std::uint16_t b, std::uint16_t l, std::uint16_t t) {
        Emit({{"conn", name}, {"params", {a, b, l, t}}});
      }));
  conns_[name] = std::move(entry);
}

// rfind(prefix, 0) == 0 is a prefix test. Only verbs with neither prefix return false, so the
// caller can try other command sets; any other verb is handled here, including its errors.
bool ConnCommands::Command(std::string const& verb, std::istream& args) {
  if (verb.rfind("resv_", 0) != 0 && verb.rfind("conn_", 0) != 0) return false;
  try {
    if (verb.rfind("resv_", 0) == 0) {
      Reservation(verb, args);
    } else {
      Connection(verb, args);
    }
  } catch (std::exception const& e) {
    // A bad argument (an unknown type text, a malformed MAC).
    Emit({{"error", std::string(e.what())}});
  }
  return true;
}

// The name is the first token for every verb. A missing one leaves it "", which conn_new accepts
// as a name.
void ConnCommands::Connection(std::string const& verb, std::istream& args) {
  std::string name;
  args >> name;
  if (verb == "conn_new") {
    Add(name, ctrl_->create_connection());
    Emit({{"connNew", name}});
    return;
  }
  // The name is checked before the verb. An unknown verb with an unknown name is therefore
  // reported as an unknown connection.
  auto const c = FindConn(name);
  if (!c) {
    Emit({{"error", "unknown connection [" + name + "]"}});
    return;
  }
  if (verb == "conn_connect") {
    bt_ctrl::address const target = ReadAddress(args);
    std::string phy, resv;
    args >> phy >> resv;
    // Arguments are the address tokens, then a PHY token and a reservation name. Missing trailing
    // tokens give the unknown PHY and a null reservation.
    c->connect(target, ReadPhy(phy), FindResv(resv), [name](std::chrono::seconds const& time, std::error_code const& e) {
      Emit({{"connect", name}, {"time", time.count()}, {"error", ErrorJson(e)}});
    });
  } else if (verb == "conn_close") {
    c->close([name](std::error_code const& e) { Emit({{"close", name}, {"error", ErrorJson(e)}}); });
  } else if (verb == "conn_drop") {
    // Only names found above reach this point, so "dropped" is written only for an entry that
    // existed.
    conns_.erase(name);
    Emit({{"dropped", name}});
  } else if (verb == "conn_info") {
    json line = InfoJson(*c);
    line["info"] = name;
    Emit(line);
  } else if (verb == "conn_get") {
    std::string what;
    args >> what;
    auto const report = [name, what](json const& value, std::error_code const& e) {
      Emit({{"get", what}, {"conn", name}, {"value", value}, {"error", ErrorJson(e)}});
    };
    if (what == "address") {
      c->get_address([report](bt_ctrl::address const& a, std::error_code const& e) { report(AddressJson(a), e); });
    } else if (what == "signal") {
      c->get_signal([report](bt_ctrl::signal const& s, std::error_code const& e) {
        // Signal values are written as [quality, strength].
        report({s.quality, s.strength}, e);
      });
    } else if (what == "phy") {
      c->get_phy([report](bt_ctrl::phy p, std::error_code const& e) { report(bt_ctrl::to_string(p), e); });
    } else if (what == "params") {
      c->get_params([report](std::uint16_t a, std::uint16_t b, std::uint16_t l, std::uint16_t t,
                             std::error_code const& e) { report({a, b, l, t}, e); });
    } else if (what == "latency") {
      c->get_latency([report](bool on, std::error_code const& e) { report(on, e); });
    } else {
      Emit({{"error", "unknown value [" + what + "]"}});
    }
  } else if (verb == "conn_set") {
    std::string what;
    args >> what;
    auto const report = [name, what](std::error_code const& e) {
      Emit({{"set", what}, {"conn", name}, {"error", ErrorJson(e)}});
    };
    if (what == "phy") {
      std::string phy;
      args >> phy;
      c->set_phy(ReadPhy(phy), report);
    } else if (what == "params") {
      // Values are read as unsigned and then truncated to 16 bits, so 65546 becomes 10. Missing
      // numbers stay 0.
      unsigned a = 0, b = 0, l = 0, t = 0;
      args >> a >> b >> l >> t;
      c->set_params(static_cast<std::uint16_t>(a), static_cast<std::uint16_t>(b), static_cast<std::uint16_t>(l),
                    static_cast<std::uint16_t>(t), report);
    } else if (what == "latency") {
      // Any nonzero integer means on.
      int on = 0;
      args >> on;
      c->set_latency(on != 0, report);
    } else if (what == "resv") {
      std::string resv;
      args >> resv;
      c->set_reservation(FindResv(resv), report);
    } else {
      Emit({{"error", "unknown value [" + what + "]"}});
    }
  } else {
    Emit({{"error", "unknown command [" + verb + "]"}});
  }
}

// Forms: "resv_list"; "resv_remove <name>"; "resv_add <name> <type> <mac> <addrtype> <custom>";
// "resv_replace <old> <name> <type> <mac> <addrtype> <custom>".
void ConnCommands::Reservation(std::string const& verb, std::istream& args) {
  if (verb == "resv_list") {
    json listed = json::array();
    for (auto const& r : ctrl_->get_reservations()) listed.push_back(ResvJson(r));
    Emit({{"reservations", listed}, {"freeResvs", CountsJson(ctrl_->get_free_reservation_cnt())}});
    return;
  }
  std::string name;
  args >> name;
  if (verb == "resv_remove") {
    // The name is dropped from the probe's table only when removal succeeds. The callback captures
    // a copy of resvs_ rather than this.
    ctrl_->remove_reservation(FindResv(name), [resvs = resvs_, name](std::error_code const& e) {
      if (!e) resvs->erase(name);
      Emit({{"resvRemove", name}, {"error", ErrorJson(e)}});
    });
    return;
  }
  std::string old;
  if (verb == "resv_replace") {
    old = name;
    args >> name;
  } else if (verb != "resv_add") {
    Emit({{"error", "unknown command [" + verb + "]"}});
    return;
  }
  std::string type;
  args >> type;
  bt_ctrl::address const target = ReadAddress(args);
  std::string custom;
  // Custom data is one whitespace-free token, or "" when it is absent.
  args >> custom;
  // A returned reservation is stored under the new name, overwriting any earlier entry. For a
  // replace, the old name's entry is left in the table.
  auto const done = [resvs = resvs_, verb, name](bt_ctrl::reservation_ptr const& r, std::error_code const& e) {
    if (r) (*resvs)[name] = r;
    Emit({{verb == "resv_add" ? "resvAdd" : "resvReplace", name}, {"resv", ResvJson(r)}, {"error", ErrorJson(e)}});
  };
  if (old.empty()) {
    ctrl_->add_reservation(bt_ctrl::to_reservation_type(type), target, custom, done);
  } else {
    ctrl_->replace_reservation(FindResv(old), bt_ctrl::to_reservation_type(type), target, custom, done);
  }
}

}  // namespace probe
