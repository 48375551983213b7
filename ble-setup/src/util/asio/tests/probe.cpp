// A test program: the controller client library over the asio adapters,
// driven by commands on stdin, answering with JSON lines on stdout.
//   probe <daemon address> <port> [<client id as 32 hex digits>]
// Commands: reset | enable [<interface>] | disable | state | caps | quit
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

#include "tavric/tavric.h"
#include "util/asio/event_loop.h"

namespace {

namespace tavric = qorv::tavric;
using json = nlohmann::json;

// Every line carries the probe's monotonic time in milliseconds ("t"), so
// that tests measure intervals where they happen, not where they are read.
void Emit(json line) {
  line["t"] = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now().time_since_epoch())
                  .count();
  std::cout << line.dump() << std::endl;
}

json ErrorJson(std::error_code const& e) {
  return json{{"category", e ? e.category().name() : ""}, {"value", e.value()}, {"message", e ? e.message() : ""}};
}

json CapsJson(tavric::bt_ctrl::capabilities const& c) {
  json phys = json::array();
  for (auto p : c.conn_phys) phys.push_back(tavric::bt_ctrl::to_string(p));
  return json{{"maxTxPower", c.max_tx_power}, {"maxMtuSize", c.max_mtu_size}, {"adv", c.adv},
              {"conn", c.conn},               {"extAdv", c.ext_adv},          {"connPhys", phys}};
}

class Probe {
 public:
  Probe(asio::io_context& io, std::shared_ptr<tavric::bt_ctrl> ctrl) : io_(io), input_(io, ::dup(0)), ctrl_(ctrl) {
    links_.emplace_back(ctrl_->set_log_handler(
        [](tavric::bt_ctrl::log_level level, std::string const& text) {
          Emit({{"log", static_cast<int>(level)}, {"text", text}});
        },
        "probe"));
    links_.emplace_back(ctrl_->set_exception_handler([](std::string const& text) { Emit({{"exception", text}}); }));
    links_.emplace_back(ctrl_->notify_on_state_change(
        [](tavric::bt_ctrl::state s) { Emit({{"state", tavric::bt_ctrl::to_string(s)}}); }));
    Read();
  }

 private:
  void Read() {
    asio::async_read_until(input_, buffer_, '\n', [this](std::error_code const& e, std::size_t n) {
      if (e) {
        io_.stop();
        return;
      }
      std::string line(asio::buffers_begin(buffer_.data()), asio::buffers_begin(buffer_.data()) + n);
      buffer_.consume(n);
      if (Command(line)) Read();
    });
  }

  bool Command(std::string const& line) {
    std::istringstream in(line);
    std::string verb, arg;
    in >> verb >> arg;
    if (verb == "reset") {
      links_.emplace_back(ctrl_->reset([](std::error_code const& e) { Emit({{"reset", ErrorJson(e)}}); }));
    } else if (verb == "enable") {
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
    } else if (verb == "quit") {
      io_.stop();
      return false;
    } else if (!verb.empty()) {
      Emit({{"error", "unknown command [" + verb + "]"}});
    }
    return true;
  }

  asio::io_context& io_;
  asio::posix::stream_descriptor input_;
  asio::streambuf buffer_;
  std::shared_ptr<tavric::bt_ctrl> ctrl_;
  std::vector<tavric::utils::scoped_link> links_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::cerr << "usage: probe <address> <port> [<client id>]\n";
    return 2;
  }
  try {
    std::optional<std::array<std::uint8_t, 16>> id;
    if (argc == 4) {
      auto const bytes = tavric::misc::from_hex_string<std::vector<std::uint8_t>>(argv[3], "");
      if (bytes.size() != 16) throw std::runtime_error("a client id has 16 bytes");
      id.emplace();
      std::copy(bytes.begin(), bytes.end(), id->begin());
    }
    unsigned long const port = std::stoul(argv[2]);
    if (port == 0 || port > 65535) throw std::runtime_error("bad port");
    asio::io_context io;
    auto loop = std::make_shared<tavric::utils::asio::event_loop>(io);
    auto ctrl = tavric::create_bt_ctrl(loop, id, tavric::utils::ip_address(argv[1]), static_cast<std::uint16_t>(port));
    {
      Probe probe(io, ctrl);
      io.run();
    }
    ctrl.reset();
    return 0;
  } catch (std::exception const& e) {
    std::cerr << "probe: " << e.what() << "\n";
    return 1;
  }
}
