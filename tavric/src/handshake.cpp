// The two-step handshake of every session: "hdshkStart" reports the daemon's
// versions and interfaces, "hdshkFinish" picks the interface this client
// works with.
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <stdexcept>
#include <utility>

#include "bt_ctrl_impl.h"
#include "json_codec.h"
#include "reply.h"

namespace qorv::tavric::impl {

namespace {

using json = nlohmann::json;

// "1.2.3" -> (1, 2, 3); missing pieces are 0, further ones ignored.
version ToVersion(std::string const& text) {
  // Digits only and at most nine of them, so 999999999 is the largest piece and always fits in 32
  // bits; a sign, a blank or an empty piece such as the middle of "1..2" throws instead of
  // reaching `stoul`.
  std::uint32_t parts[3] = {0, 0, 0};
  std::vector<std::string> const pieces = misc::split(text, ".");
  for (std::size_t i = 0; i < pieces.size() && i < 3; ++i) {
    std::string const& piece = pieces[i];
    if (piece.empty() || piece.find_first_not_of("0123456789") != std::string::npos || piece.size() > 9) {
      throw std::runtime_error("bad version [" + text + "]");
    }
    // `stoul` cannot fail here, because the piece has already passed the check above.
    parts[i] = static_cast<std::uint32_t>(std::stoul(piece));
  }
  version v;
  v.major = parts[0];
  v.minor = parts[1];
  v.patch = parts[2];
  return v;
}

// `at` throws when the key is missing and `get<bool>` throws when the value is not a JSON boolean,
// so every flag listed below is required.
bool Flag(json const& caps, char const* key) { return caps.at(key).get<bool>(); }

// Reads a JSON array of names through `parse`; any name that parses to the enum's zero value is
// left out, so the set holds only nonzero values.
template <class E>
std::set<E> Strings(json const& caps, char const* key, E (*parse)(std::string const&)) {
  std::set<E> result;
  for (json const& item : caps.at(key)) {
    E const value = parse(item.get<std::string>());
    if (static_cast<int>(value) != 0) result.insert(value);
  }
  return result;
}

bt_ctrl::capabilities ToCapabilities(json const& caps) {
  bt_ctrl::capabilities c;
  c.max_tx_power = Number<std::int8_t>(caps, "maxTxPower");
  c.max_mtu_size = Number<std::uint16_t>(caps, "maxMtuSize");
  // One table of key and member pointer lets every boolean capability be read by the same loop;
  // adding a flag takes only a new row.
  struct {
    char const* key;
    bool bt_ctrl::capabilities::*field;
  } const flags[] = {
      {"adv", &bt_ctrl::capabilities::adv},
      {"scan", &bt_ctrl::capabilities::scan},
      {"conn", &bt_ctrl::capabilities::conn},
      {"gattSrv", &bt_ctrl::capabilities::gatt_srv},
      {"gattCli", &bt_ctrl::capabilities::gatt_cli},
      {"connAdv", &bt_ctrl::capabilities::conn_adv},
      {"scnAdv", &bt_ctrl::capabilities::scn_adv},
      {"extAdv", &bt_ctrl::capabilities::ext_adv},
      {"passiveScan", &bt_ctrl::capabilities::passive_scan},
      {"periRoleConnPhyChange", &bt_ctrl::capabilities::peri_role_conn_phy_change},
      {"centRoleConnPhyChange", &bt_ctrl::capabilities::cent_role_conn_phy_change},
      {"periRoleConnParmsChange", &bt_ctrl::capabilities::peri_role_conn_parms_change},
      {"centRoleConnParmsChange", &bt_ctrl::capabilities::cent_role_conn_parms_change},
      {"connLatencyChange", &bt_ctrl::capabilities::conn_latency_change},
      {"connDuplicateMac", &bt_ctrl::capabilities::conn_duplicate_mac},
      {"gattServerDynamicGatt", &bt_ctrl::capabilities::gatt_server_dynamic_gatt},
      {"gattServerPolymorphicGatt", &bt_ctrl::capabilities::gatt_server_polymorphic_gatt},
      {"gattClientCharWriteWithOffset", &bt_ctrl::capabilities::gatt_client_char_write_with_offset},
      {"gattClientCharWriteNoResponse", &bt_ctrl::capabilities::gatt_client_char_write_no_response},
      {"gattClientDescWriteWithOffset", &bt_ctrl::capabilities::gatt_client_desc_write_with_offset},
  };
  // `c.*f.field` writes through the member pointer, so each row fills its own field of `c`.
  for (auto const& f : flags) c.*f.field = Flag(caps, f.key);
  c.gatt_client_char_value_max_len = Number<std::uint16_t>(caps, "gattClientCharValueMaxLen");
  c.gatt_client_desc_value_max_len = Number<std::uint16_t>(caps, "gattClientDescValueMaxLen");
  c.gatt_server_desc_value_max_len = Number<std::uint16_t>(caps, "gattServerDescValueMaxLen");
  c.gatt_server_char_value_max_len = Number<std::uint16_t>(caps, "gattServerCharValueMaxLen");
  c.addr_types = Strings(caps, "addrTypes", &bt_ctrl::to_addr_type);
  // The PHY lists are read only when their role flag is set, so the daemon may omit "scanPhys",
  // "connPhys" or "advPhys" for a role it lacks; those sets then stay empty.
  if (c.scan) c.scan_phys = Strings(caps, "scanPhys", &bt_ctrl::to_phy);
  if (c.conn) c.conn_phys = Strings(caps, "connPhys", &bt_ctrl::to_phy);
  if (c.adv) c.adv_phys = Strings(caps, "advPhys", &bt_ctrl::to_phy);
  return c;
}

}  // namespace

// The start result of one session: usable until finished, until a newer
// start reply arrives or until the session's engine goes.
class bt_ctrl::start_result : public tavric::bt_ctrl::handshake_ctx {
 public:
  // The token is the `handshake_token_` current at creation; a later start reply replaces that
  // token, which expires this copy and makes the context inactive.
  start_result(bt_ctrl& ctrl, version app, version api, interface_map interfaces,
                std::weak_ptr<wrox4::wrox4> engine, std::weak_ptr<void> token)
      : ctrl_(ctrl),
        loop_(ctrl.event_loop_),
        app_(app),
        api_(api),
        interfaces_(std::move(interfaces)),
        engine_ref_(std::move(engine)),
        token_ref_(std::move(token)) {}

  // Dropped unfinished, the context finishes with the daemon's default
  // interface.
  ~start_result() override {
    // An empty name is sent as a null payload, and the empty handler discards the outcome.
    if (active()) finish("", [](std::string const&, std::error_code const&) {});
  }

  // All three must hold: not yet finished, still the newest start reply, and the session's engine
  // still alive.
  bool active() const override { return unfinished_ && !token_ref_.expired() && !engine_ref_.expired(); }
  version const& get_app_version() const override { return app_; }
  version const& get_api_version() const override { return api_; }
  std::map<std::string, interface> const& get_interfaces() const override { return interfaces_; }

  utils::link finish(std::string const& name, finish_handler const& handler) override {
    auto [callback, link] = misc::link_handler(handler, true);
    // An inactive context answers through the loop with `inappropriate_state`, never from inside
    // the call.
    if (!active()) {
      loop_->post([callback = callback] { callback("", error::bt_ctrl::inappropriate_state); });
      return link;
    }
    // Cleared before sending, so neither a second `finish` nor the destructor sends another
    // "hdshkFinish".
    unfinished_ = false;
    ctrl_.send_finish(name, callback, engine_ref_, interfaces_);
    return link;
  }

 private:
  bt_ctrl& ctrl_;
  std::shared_ptr<utils::event_loop> loop_;
  version app_;
  version api_;
  interface_map interfaces_;
  std::weak_ptr<wrox4::wrox4> engine_ref_;
  std::weak_ptr<void> token_ref_;
  bool unfinished_ = true;
};

void bt_ctrl::handshake(handshake_handler const& handler) {
  // Only the newest handshake waits: an earlier start or finish handler still pending is answered
  // with `operation_aborted`, posted so that it never runs inside this call.
  if (pending_handshake_start_) {
    auto earlier = std::move(pending_handshake_start_);
    pending_handshake_start_ = nullptr;
    event_loop_->post([earlier] { earlier(nullptr, error::bt_ctrl::operation_aborted); });
  }
  if (pending_handshake_finish_) {
    auto earlier = std::move(pending_handshake_finish_);
    pending_handshake_finish_ = nullptr;
    event_loop_->post([earlier] { earlier("", error::bt_ctrl::operation_aborted); });
  }
  pending_handshake_start_ = handler;
  // An empty object unless a client ID is set, which is sent as uppercase hex digits with no
  // separator.
  json payload = json::object();
  if (client_id_) {
    payload["clientID"] =
        misc::to_hex_string(std::vector<std::uint8_t>(client_id_->begin(), client_id_->end()), "", true);
  }
  if (!engine_) {
    // No session: the start is answered when the connection comes back.
    return;
  }
  request_link_ = engine_->send(
      wrox4::req_msg("hdshkStart", wrox4_utils::payload(payload)),
      misc::tie_member(&bt_ctrl::hdshk_start_resp_handler, this, alive_token_), true, std::chrono::seconds(0));
}

void bt_ctrl::hdshk_start_resp_handler(std::shared_ptr<wrox4::resp_ctx> const& reply) {
  std::error_code const failure = to_error_code(*reply);
  // On failure the pending start handler gets a null context, posted, and a reconnect is
  // scheduled.
  if (failure) {
    if (pending_handshake_start_) {
      auto done = std::move(pending_handshake_start_);
      pending_handshake_start_ = nullptr;
      event_loop_->post([done, failure] { done(nullptr, failure); });
    }
    reconnect_later_to_ctrl(std::nullopt);
    return;
  }
  // A body that misses a required key or has one of the wrong type throws:
  // the engine reports the failing handler and the session is closed.
  json const body = Body(*reply);
  version const app = ToVersion(body.at("version").get<std::string>());
  version const api = ToVersion(body.at("apiVersion").get<std::string>());
  interface_map interfaces;
  // "ifs" is optional: without it, or when it is not an object, the context lists no interfaces,
  // and any later finish then fails its lookup.
  auto const ifs = body.find("ifs");
  if (ifs != body.end() && ifs->is_object()) {
    for (auto const& [name, iface] : ifs->items()) {
      if (!iface.is_object()) throw std::runtime_error("bad interface [" + name + "]");
      interfaces.emplace(name, tavric::bt_ctrl::handshake_ctx::interface{
                                   ToAddress(iface.value("addr", json::object())), iface.at("vendor").get<std::string>(),
                                   iface.at("part").get<std::string>(), ToCapabilities(iface.at("caps"))});
    }
  }
  // A fresh token on every successful start reply expires the one held by every older context.
  handshake_token_ = std::make_shared<int>(0);
  auto ctx = std::make_shared<start_result>(*this, app, api, std::move(interfaces), engine_, handshake_token_);
  // Unlike the failure path, success calls the handler directly; a reply with no handler pending
  // still replaces the token.
  if (pending_handshake_start_) {
    auto done = std::move(pending_handshake_start_);
    pending_handshake_start_ = nullptr;
    done(ctx, {});
  }
}

void bt_ctrl::send_finish(std::string const& name, finish_handler const& handler,
                          std::weak_ptr<wrox4::wrox4> const& engine, interface_map const& interfaces) {
  // A finish already waiting is aborted first, so at most one finish handler is pending.
  if (pending_handshake_finish_) {
    auto earlier = std::move(pending_handshake_finish_);
    pending_handshake_finish_ = nullptr;
    event_loop_->post([earlier] { earlier("", error::bt_ctrl::operation_aborted); });
  }
  pending_handshake_finish_ = make_exception_wrapper(handler, "Failed response handler on handshake finish");
  // An empty name becomes a null payload; the chosen interface is then whatever name the reply
  // carries.
  json const payload = name.empty() ? json(nullptr) : json{{"if", name}};
  auto const session = engine.lock();
  // With the engine gone nothing is sent, and the handler stays pending until a later handshake
  // aborts it.
  if (!session) return;
  // The reply lambda checks this weak token before touching `this`, so a reply that arrives after
  // the controller is gone is dropped.
  std::weak_ptr<void> alive = alive_token_;
  request_link_ = session->send(
      wrox4::req_msg("hdshkFinish", wrox4_utils::payload(payload)),
      [this, alive, interfaces](std::shared_ptr<wrox4::resp_ctx> const& reply) {
        if (!alive.expired()) hdshk_finish_resp_handler(reply, interfaces);
      },
      true, std::chrono::seconds(0));
}

void bt_ctrl::hdshk_finish_resp_handler(std::shared_ptr<wrox4::resp_ctx> const& reply,
                                        interface_map const& interfaces) {
  // Takes the pending handler at most once; `deferred` posts it through the loop instead of
  // calling it here.
  auto const complete = [this](std::string const& name, std::error_code const& e, bool deferred) {
    if (!pending_handshake_finish_) return;
    auto done = std::move(pending_handshake_finish_);
    pending_handshake_finish_ = nullptr;
    if (deferred) {
      event_loop_->post([done, name, e] { done(name, e); });
    } else {
      done(name, e);
    }
  };
  std::error_code const failure = to_error_code(*reply);
  if (failure) {
    complete("", failure, true);
    reconnect_later_to_ctrl(std::nullopt);
    return;
  }
  json const body = Body(*reply);
  // A non-object body or one without "if" yields the empty name, which matches only if the start
  // reply listed an interface under "".
  std::string const name = body.is_object() ? body.value("if", std::string()) : std::string();
  // Stored even when the name then fails the lookup below.
  interface_name_ = name;
  auto const chosen = interfaces.find(name);
  // A name absent from the start reply's interfaces fails with `internal_failure` and drops the
  // connection.
  if (chosen == interfaces.end()) {
    complete(name, error::bt_ctrl::internal_failure, true);
    disconnect_from_ctrl();
    return;
  }
  // Only a matched interface supplies the capabilities and address, and only then does the status
  // subscription start; the handler then runs directly.
  capabilities_ = chosen->second.caps;
  address_ = chosen->second.addr;
  subscribe_iface_status();
  complete(name, {}, false);
}

}  // namespace qorv::tavric::impl
