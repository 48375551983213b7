#pragma once
// What the probe's command sets share: its output lines and the command
// sets themselves.

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>
#include <vector>

#include "tavric/tavric.h"

namespace probe {

namespace tavric = qorv::tavric;
using json = nlohmann::json;

// One JSON line on stdout with the probe's time "t".
void Emit(json line);
// {"category", "value", "message"}; empty texts and 0 for success.
json ErrorJson(std::error_code const& e);

// Advertisers and the connections they listen with, by the test's names:
//   adv {"op": "new", "name": N}
//   adv {"op": "start", "name": N, <start arguments>}
//   adv {"op": "listen", "name": N, "conn": C, <start arguments>}
//   adv {"op": "stop" | "drop" | "state", "name": N}
//   adv {"op": "get", "name": N, "what": "data" | "address" | "connection" |
//        "interval" | "txPower" | "channelMap" | "phy"}
//   adv {"op": "setData", "name": N, "data": {"primary": [...], "scanRsp": [...]}}
//   adv {"op": "connClose" | "connDrop" | "connState", "conn": C}
//   adv {"op": "queue"}: the advertiser queue with each set's state
// Start arguments: "addr" {"type", "mac"}, "phy", "channels" [37, ...],
// "txPower", "interval", "data" {"primary", "scanRsp"} as the daemon
// writes it (no "scanRsp": none).
class AdvCommands {
 public:
  explicit AdvCommands(std::shared_ptr<tavric::bt_ctrl> ctrl);
  void Run(std::string const& text);
  // The connection of that name; empty when there is none.
  std::shared_ptr<tavric::bt_ctrl::connection> FindConnection(std::string const& name) const;

 private:
  struct advertiser {
    std::shared_ptr<tavric::bt_ctrl::advertiser> object;
    std::vector<tavric::utils::scoped_link> links;
  };
  struct connection {
    std::shared_ptr<tavric::bt_ctrl::connection> object;
    std::vector<tavric::utils::scoped_link> links;
  };
  advertiser& Make(std::string const& name);
  connection& MakeConn(std::string const& name);
  void Start(std::string const& name, json const& args, std::string const& conn);
  void Get(std::string const& name, std::string const& what);

  std::shared_ptr<tavric::bt_ctrl> ctrl_;
  std::map<std::string, advertiser> advertisers_;
  std::map<std::string, connection> connections_;
  std::vector<tavric::utils::scoped_link> links_;
};

}  // namespace probe
