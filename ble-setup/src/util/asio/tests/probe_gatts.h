#pragma once
// The probe's GATT server commands: the database (editing, sync, the local
// copy, update notifications) and the per-connection GATT server (handlers
// that answer the phone's reads and writes, notifications, indications).
// Every command takes one JSON object after its verb.

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tavric/tavric.h"

namespace probe {

class GattsCommands {
 public:
  using emitter = std::function<void(nlohmann::json)>;
  GattsCommands(std::shared_ptr<qorv::tavric::bt_ctrl> ctrl, emitter emit);

  // False when `verb` is not one of these commands.
  bool Command(std::string const& verb, std::string const& args);
  // A connection the GATT server commands can name.
  void AddConnection(std::string const& name, std::shared_ptr<qorv::tavric::bt_ctrl::connection const> conn);
  // Where names this object does not know are looked up.
  using lookup = std::function<std::shared_ptr<qorv::tavric::bt_ctrl::connection const>(std::string const&)>;
  void SetLookup(lookup find) { lookup_ = std::move(find); }

 private:
  void Serve(nlohmann::json const& args);
  std::shared_ptr<qorv::tavric::bt_ctrl::connection const> Connection(nlohmann::json const& args) const;

  std::shared_ptr<qorv::tavric::bt_ctrl> ctrl_;
  emitter emit_;
  std::map<std::string, std::shared_ptr<qorv::tavric::bt_ctrl::connection const>> conns_;
  lookup lookup_;
  int adopted_ = 0;
  std::map<std::string, qorv::tavric::utils::link> handlers_;
  std::vector<qorv::tavric::utils::scoped_link> links_;
};

}  // namespace probe
