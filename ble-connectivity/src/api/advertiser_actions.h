#pragma once
// The advertiser family of an Active session: advStart, advStop,
// advResvSet, advDataSet and the readers of an advertiser's properties over
// the client's user of the model, and the events that report the
// interface's advertisers to the client (the listing, the state changes,
// data changes of advertisers other sessions started).

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/connection_actions.h"
#include "bluetooth/connection.h"
#include "bluetooth/interface.h"
#include "bluetooth/user.h"
#include "qorv/link.h"

namespace qorv {

class AdvertiserActions {
 public:
  using Context = ConnectionActions::Context;
  using Register = ConnectionActions::Register;
  using SendEvent = ConnectionActions::SendEvent;
  using Advertiser = Bluetooth::Interface::Advertiser;

  // Registers the actions and follows the interface's advertisers, the
  // existing ones included (with data events, without an event for their
  // state now). `connections` follows the connection of a connectable
  // advertiser this session starts; it outlives this object.
  AdvertiserActions(std::shared_ptr<Bluetooth::Interface::User> user, Register const& registerAction,
                    SendEvent sendEvent, ConnectionActions& connections);
  AdvertiserActions(AdvertiserActions const&) = delete;
  AdvertiserActions& operator=(AdvertiserActions const&) = delete;

  // The listing document of advsGet and advsChanged.
  nlohmann::json MakeAdvsJson(std::vector<Bluetooth::Interface::AdvertiserInfo> const& queue) const;
  // Follows one advertiser's state and, with `withData`, its data.
  void SetAdvNotifiers(std::shared_ptr<Advertiser const> const& advertiser, bool withData);

 private:
  // The capability gates of the table: "adv", and "adv" with advertising
  // PHYs for the actions that put an advertiser on the radio or read its
  // radio parameters.
  bool SupportsAdvertising() const;
  bool SupportsAdvertisingPhys() const;
  // The common start of an action on one advertiser: gate, JSON payload,
  // "advHandle" by the owner-only or the any-user rule. Answers the refusal
  // itself and then gives nothing.
  std::shared_ptr<Advertiser> FindRequested(Context const& ctx, bool needsPhys, bool ownerOnly,
                                            std::optional<nlohmann::json>* payload = nullptr);

  void OnAdvsGet(Context const& ctx);
  void OnAdvStart(Context const& ctx);
  void OnAdvStop(Context const& ctx);
  void OnAdvResvSet(Context const& ctx);
  void OnAdvDataSet(Context const& ctx);
  // The readers of one property that every client may ask.
  void RegisterReader(Register const& registerAction, std::string const& action, bool needsPhys,
                      std::function<nlohmann::json(Advertiser const&)> answer);
  void OnNewAdvertiser(std::shared_ptr<Advertiser const> const& advertiser);
  void SendAdvStateEvent(Advertiser const& advertiser, Advertiser::State state);

  std::shared_ptr<Bluetooth::Interface::User> user_;
  std::shared_ptr<Bluetooth::Interface> interface_;
  SendEvent sendEvent_;
  ConnectionActions& connections_;
  bool addingAdvertiser_ = false;
  // One group of subscriptions per followed advertiser; erasing a group
  // unlinks them all.
  std::list<std::vector<ScopedLink>> notifierLinks_;
  ScopedLink queueLink_;
  ScopedLink newAdvertiserLink_;
  std::vector<wrox4_utils::scoped_link> actionLinks_;
  std::shared_ptr<char> aliveToken_ = std::make_shared<char>();
};

// The advertiser of an advertiser-handle request that the user owns; 3 for
// another user's, 35 for an unknown one (recorded in `record`).
std::shared_ptr<Bluetooth::Interface::Advertiser> FindOwnAdvertiser(Bluetooth::Interface::User const& user,
                                                                    std::uint16_t id, class ErrorRecord& record);

// The advertising data object: "primary" and, when the advertiser has a
// scan response (even an empty one), "scanRsp", each parsed leniently.
nlohmann::json AdvDataToJson(Bluetooth::Interface::Advertiser::Data const& data);

}  // namespace qorv
