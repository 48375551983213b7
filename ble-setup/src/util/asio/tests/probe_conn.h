#pragma once
// The probe's connection and reservation commands. Objects are named by the
// test; connections the library announces on its own are named "new1",
// "new2", ... in the order they appear.
//   conn_new <name>
//   conn_connect <name> <MAC> <public|random> [<phy>|- [<reservation>]]
//   conn_close <name> | conn_drop <name> | conn_info <name>
//   conn_get <name> address|signal|phy|params|latency
//   conn_set <name> phy <phy> | params <min> <max> <latency> <timeout> | latency 0|1 | resv <reservation>|-
//   resv_add <name> connection|advertiser [<MAC> <public|random> [<custom data>]]
//   resv_replace <old> <new> connection|advertiser [<MAC> <public|random> [<custom data>]]
//   resv_remove <name> | resv_list

#include <istream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tavric/tavric.h"

namespace probe {

class ConnCommands {
 public:
  explicit ConnCommands(std::shared_ptr<qorv::tavric::bt_ctrl> const& ctrl);
  ConnCommands(ConnCommands const&) = delete;
  ConnCommands& operator=(ConnCommands const&) = delete;

  // False when `verb` is none of these commands.
  bool Command(std::string const& verb, std::istream& args);

  // By the name a command gave, or null.
  std::shared_ptr<qorv::tavric::bt_ctrl::connection> FindConn(std::string const& name) const;
  qorv::tavric::bt_ctrl::reservation_ptr FindResv(std::string const& name) const;
  // Names `conn` and reports its changes; for other command sets that make
  // connections (listen).
  void Add(std::string const& name, std::shared_ptr<qorv::tavric::bt_ctrl::connection> const& conn);

 private:
  struct Entry {
    std::shared_ptr<qorv::tavric::bt_ctrl::connection> conn;
    std::vector<qorv::tavric::utils::scoped_link> links;
  };
  void Connection(std::string const& verb, std::istream& args);
  void Reservation(std::string const& verb, std::istream& args);

  std::shared_ptr<qorv::tavric::bt_ctrl> ctrl_;
  std::map<std::string, Entry> conns_;
  // Shared with replies that may come after this object.
  std::shared_ptr<std::map<std::string, qorv::tavric::bt_ctrl::reservation_ptr>> resvs_ =
      std::make_shared<std::map<std::string, qorv::tavric::bt_ctrl::reservation_ptr>>();
  std::vector<qorv::tavric::utils::scoped_link> links_;
  int announced_ = 0;
};

}  // namespace probe
