/*
 * Base of the advertising-data modules and their factory. StartGeneration and StopGeneration pass
 * a guarded handler to the subclass's implementation and give the caller a link that controls that
 * handler. NotifyUpdate, which subclasses call, fans data out through a signal to every
 * NotifyOnUpdate subscriber. CreateAdvData turns a configuration name into a concrete module.
 */
#include "adv_data/adv_data.h"

#include "adv_data/generic.h"
#include "adv_data/norva_network.h"

namespace qorv::ble_adv_data_modules {

namespace {

// The caller's handler runs only while the returned link holds.
template <typename Handler>
std::pair<Handler, Link> Guard(Handler handler) {
  auto [wrapped, token, link] = linkhandlerdetail::WrapHandler(std::move(handler), true);
  return {TieHandler(std::move(wrapped), token), std::move(link)};
}

}  // namespace

Link AdvData::StartGeneration(AdvParams const& params, GenerationHandler handler) {
  auto [guarded, link] = Guard(std::move(handler));
  // The implementation only ever sees the guarded handler, never the caller's own.
  StartGenerationImpl(params, guarded);
  return link;
}

Link AdvData::StopGeneration(StopHandler handler) {
  auto [guarded, link] = Guard(std::move(handler));
  StopGenerationImpl(guarded);
  return link;
}

Link AdvData::NotifyOnUpdate(UpdateHandler const& handler) { return updated_.Connect(handler); }

void AdvData::NotifyUpdate(AdElementMap const& primary, OptionalAdElementMap const& scanResponse) {
  updated_.Emit(primary, scanResponse);
}

std::shared_ptr<AdvData> CreateAdvData(std::shared_ptr<asio::io_context> const& io, std::string const& name,
                                       nlohmann::json const& config) {
  using Factory = std::shared_ptr<AdvData> (*)(std::shared_ptr<asio::io_context> const&, nlohmann::json const&);
  // Built once, on the first call; a lookup must match a name exactly.
  static std::map<std::string, Factory> const kModules = {
      {"norva-network",
       [](std::shared_ptr<asio::io_context> const& loop, nlohmann::json const& cfg) -> std::shared_ptr<AdvData> {
         return std::make_shared<norva_network::AdvData>(loop, cfg);
       }},
      {"generic",
       [](std::shared_ptr<asio::io_context> const& loop, nlohmann::json const& cfg) -> std::shared_ptr<AdvData> {
         return std::make_shared<generic::AdvData>(loop, cfg);
       }},
  };
  auto const found = kModules.find(name);
  // An unknown name gives an empty pointer and does not throw.
  if (found == kModules.end()) return nullptr;
  return found->second(io, config);
}

}  // namespace qorv::ble_adv_data_modules
