// A test program: the controller client library over the asio adapters,
// driven by commands on stdin, answering with JSON lines on stdout.
//   probe <daemon address> <port> [<client id as 32 hex digits>]
// Commands: reset | enable [<interface>] | disable | state | caps | tables | quit
//   | adv <JSON> (probe_adv.cpp)
//   | gatts_* <JSON> (probe_gatts.cpp)
// Output lines carry "t", the probe's monotonic time in milliseconds.
#include <unistd.h>

#include <asio.hpp>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>

#include "probe.h"
#include "probe_gatts.h"
#include "tavric/tavric.h"
#include "util/asio/event_loop.h"

namespace probe {

// Every line carries the probe's monotonic time in milliseconds ("t"), so
// that tests measure intervals where they happen, not where they are read.
void Emit(json line) {
  // Assigning "t" overwrites any "t" the caller put in the line. The steady clock's epoch is
  // unspecified, so only the differences between two lines' values mean anything.
  line["t"] = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now().time_since_epoch())
                  .count();
  // std::endl flushes after every line, so a test reading stdout through a pipe gets each line as
  // soon as it is written.
  std::cout << line.dump() << std::endl;
}

// A false error code (value 0) gives empty category and message texts with value 0. Only a set
// code asks its category for a name and a message.
json ErrorJson(std::error_code const& e) {
  return json{{"category", e ? e.category().name() : ""}, {"value", e.value()}, {"message", e ? e.message() : ""}};
}

}  // namespace probe

namespace {

using namespace probe;

// The capabilities under the daemon's own keys, so that tests compare them
// with what the daemon offers.
json CapsJson(tavric::bt_ctrl::capabilities const& c) {
  using caps = tavric::bt_ctrl::capabilities;
  // Turns each enum value in the container into its text, keeping the container's order; an empty
  // container gives [].
  auto texts = [](auto const& values) {
    json list = json::array();
    for (auto v : values) list.push_back(tavric::bt_ctrl::to_string(v));
    return list;
  };
  json out = {{"maxTxPower", c.max_tx_power},
              {"maxMtuSize", c.max_mtu_size},
              {"gattClientCharValueMaxLen", c.gatt_client_char_value_max_len},
              {"gattClientDescValueMaxLen", c.gatt_client_desc_value_max_len},
              {"gattServerDescValueMaxLen", c.gatt_server_desc_value_max_len},
              {"gattServerCharValueMaxLen", c.gatt_server_char_value_max_len},
              {"scanPhys", texts(c.scan_phys)},
              {"connPhys", texts(c.conn_phys)},
              {"advPhys", texts(c.adv_phys)},
              {"addrTypes", texts(c.addr_types)}};
  // Pairs each JSON key with a pointer to a bool member, so that one loop writes every flag.
  struct {
    char const* key;
    bool caps::*field;
  } const flags[] = {
      {"adv", &caps::adv},
      {"scan", &caps::scan},
      {"conn", &caps::conn},
      {"gattSrv", &caps::gatt_srv},
      {"gattCli", &caps::gatt_cli},
      {"connAdv", &caps::conn_adv},
      {"scnAdv", &caps::scn_adv},
      {"extAdv", &caps::ext_adv},
      {"passiveScan", &caps::passive_scan},
      {"periRoleConnPhyChange", &caps::peri_role_conn_phy_change},
      {"centRoleConnPhyChange", &caps::cent_role_conn_phy_change},
      {"periRoleConnParmsChange", &caps::peri_role_conn_parms_change},
      {"centRoleConnParmsChange", &caps::cent_role_conn_parms_change},
      {"connLatencyChange", &caps::conn_latency_change},
      {"connDuplicateMac", &caps::conn_duplicate_mac},
      {"gattServerDynamicGatt", &caps::gatt_server_dynamic_gatt},
      {"gattServerPolymorphicGatt", &caps::gatt_server_polymorphic_gatt},
      {"gattClientCharWriteWithOffset", &caps::gatt_client_char_write_with_offset},
      {"gattClientCharWriteNoResponse", &caps::gatt_client_char_write_no_response},
      {"gattClientDescWriteWithOffset", &caps::gatt_client_desc_write_with_offset},
  };
  // c.*f.field reads the member that f points at, from this capabilities object.
  for (auto const& f : flags) out[f.key] = c.*f.field;
  return out;
}

// Couples stdin to the controller: each input line becomes one command, and each result or
// announcement becomes one JSON line through Emit.
class Probe {
 public:
  // input_ takes a dup of fd 0. The stream descriptor closes its descriptor on destruction, and
  // the dup keeps that close off stdin's own descriptor. adv_ and gatts_ are built from the ctrl
  // parameter.
  Probe(asio::io_context& io, std::shared_ptr<tavric::bt_ctrl> ctrl)
      : io_(io), input_(io, ::dup(0)), ctrl_(ctrl), adv_(ctrl), gatts_(ctrl, Emit) {
    // Lets gatts_ look up, by the test's name, the connections that adv "listen" commands created.
    // The lambda holds this, so it relies on gatts_ never outliving the Probe.
    gatts_.SetLookup([this](std::string const& name) { return adv_.FindConnection(name); });
    // The link returned by each registration is kept in links_ for the probe's lifetime. Log
    // levels are written as their integer values.
    links_.emplace_back(ctrl_->set_log_handler(
        [](tavric::bt_ctrl::log_level level, std::string const& text) {
          Emit({{"log", static_cast<int>(level)}, {"text", text}});
        },
        "probe"));
    links_.emplace_back(ctrl_->set_exception_handler([](std::string const& text) { Emit({{"exception", text}}); }));
    links_.emplace_back(ctrl_->notify_on_state_change(
        [](tavric::bt_ctrl::state s) { Emit({{"state", tavric::bt_ctrl::to_string(s)}}); }));
    // Reading begins last, after every member and handler is in place. Nothing is handled until
    // io.run() is called in main.
    Read();
  }

 private:
  // One line per read. A read error, end of input included, stops the io_context, which makes
  // io.run() in main return.
  void Read() {
    asio::async_read_until(input_, buffer_, '\n', [this](std::error_code const& e, std::size_t n) {
      if (e) {
        io_.stop();
        return;
      }
      // n counts up to and including the '\n'. Bytes read past it stay in buffer_ for the next
      // call. The line keeps its newline, which the istringstream in Command skips.
      std::string line(asio::buffers_begin(buffer_.data()), asio::buffers_begin(buffer_.data()) + n);
      buffer_.consume(n);
      // The next read is queued only while Command returns true. "quit" returns false and ends the
      // chain.
      if (Command(line)) Read();
    });
  }

  // verb and arg are the first two whitespace-separated tokens; only "enable" uses arg. For
  // example, "enable hci0" gives arg "hci0", and "enable" alone gives arg "".
  bool Command(std::string const& line) {
    std::istringstream in(line);
    std::string verb, arg;
    in >> verb >> arg;
    if (verb == "reset") {
      links_.emplace_back(ctrl_->reset([](std::error_code const& e) { Emit({{"reset", ErrorJson(e)}}); }));
    } else if (verb == "enable") {
      // The handshake context may be null. Only a non-null one is finished, with the interface
      // text, which may be empty.
      links_.emplace_back(ctrl_->enable([arg](std::shared_ptr<tavric::bt_ctrl::handshake_ctx> const& ctx,
                                               std::error_code const& e) {
        Emit({{"enable", ErrorJson(e)}});
        if (ctx) ctx->finish(arg, [](std::string const& name, std::error_code const& f) {
          Emit({{"finish", name}, {"error", ErrorJson(f)}});
        });
      }));
    } else if (verb == "disable") {
      ctrl_->disable();
    } else if (verb == "state") {
      Emit({{"state", tavric::bt_ctrl::to_string(ctrl_->get_state())}});
    } else if (verb == "caps") {
      Emit({{"caps", CapsJson(ctrl_->get_capabilities())}});
    } else if (verb == "tables") {
      json counts = json::object();
      // Free reservation counts keyed by the reservation type's text.
      for (auto const& [type, count] : ctrl_->get_free_reservation_cnt()) {
        counts[tavric::bt_ctrl::to_string(type)] = count;
      }
      Emit({{"tables",
             {{"maxConnections", ctrl_->get_connection_max_cnt()},
              {"maxAdvertisers", ctrl_->get_advertiser_max_cnt()},
              {"freeResvs", counts},
              {"reservations", ctrl_->get_reservations().size()}}}});
    } else if (verb == "adv") {
      // The verb is the first token, so the first "adv" found is the verb. For example, "adv
      // {\"op\":\"new\"}" passes " {\"op\":\"new\"}", and JSON parsing accepts the leading space.
      adv_.Run(line.substr(line.find("adv") + 3));
    } else if (Dispatch(verb, line)) {
    } else if (verb == "quit") {
      // Stopping io_context makes io.run() return even while library requests are still
      // outstanding.
      io_.stop();
      return false;
    } else if (!verb.empty()) {
      // A blank line leaves verb empty and produces no output.
      Emit({{"error", "unknown command [" + verb + "]"}});
    }
    return true;
  }

  // The commands of the library's objects; a bad argument is reported, the
  // probe goes on.
  bool Dispatch(std::string const& verb, std::string const& line) {
    // Everything after the verb, trailing newline included. For example, "gatts_x {...}\n" gives "
    // {...}\n". std::min keeps substr from starting past the end of the line.
    std::string const args = line.substr(std::min(line.size(), line.find(verb) + verb.size()));
    try {
      // gatts_ sees every verb not matched above, before "quit" and the unknown-command check. A
      // false return falls through to those branches.
      return gatts_.Command(verb, args);
    } catch (std::exception const& e) {
      // Returning true after the report prevents a second, "unknown command" line.
      Emit({{"error", verb + ": " + e.what()}});
      return true;
    }
  }

  asio::io_context& io_;
  asio::posix::stream_descriptor input_;
  asio::streambuf buffer_;
  std::shared_ptr<tavric::bt_ctrl> ctrl_;
  std::vector<tavric::utils::scoped_link> links_;
  AdvCommands adv_;
  // Declared after adv_, so adv_ already exists when gatts_ is built with a lookup into it, and
  // gatts_ is destroyed first.
  probe::GattsCommands gatts_;
};

}  // namespace

// Exit status 2 means wrong usage, 1 means a failed setup or an exception, and 0 means a normal
// stop.
int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::cerr << "usage: probe <address> <port> [<client id>]\n";
    return 2;
  }
  try {
    std::optional<std::array<std::uint8_t, 16>> id;
    if (argc == 4) {
      // The id must give exactly 16 bytes, for example 32 hex digits; any other length is
      // rejected.
      auto const bytes = tavric::misc::from_hex_string<std::vector<std::uint8_t>>(argv[3], "");
      if (bytes.size() != 16) throw std::runtime_error("a client id has 16 bytes");
      id.emplace();
      std::copy(bytes.begin(), bytes.end(), id->begin());
    }
    // stoul throws on text that is not a number, and that throw becomes exit 1. The range check
    // makes the later cast to uint16 lossless.
    unsigned long const port = std::stoul(argv[2]);
    if (port == 0 || port > 65535) throw std::runtime_error("bad port");
    asio::io_context io;
    auto loop = std::make_shared<tavric::utils::asio::event_loop>(io);
    auto ctrl = tavric::create_bt_ctrl(loop, id, tavric::utils::ip_address(argv[1]), static_cast<std::uint16_t>(port));
    {
      Probe probe(io, ctrl);
      io.run();
    }
    // This is the shared_ptr's reset, not the controller's reset command: it releases main's
    // reference.
    ctrl.reset();
    return 0;
  } catch (std::exception const& e) {
    std::cerr << "probe: " << e.what() << "\n";
    return 1;
  }
}
