/*
 * Serves one client session's advertiser actions over that client's user of the model, and turns
 * the interface's advertiser changes into events for the client. The constructor registers every
 * handler and keeps the returned links, subscribes to queue changes and new advertisers, and
 * starts following the advertisers that already exist. The per-advertiser handlers share one
 * prelude, FindRequested: a capability gate, a JSON payload and an advertiser handle, with every
 * refusal answered on the spot. During its own advStart the session raises addingAdvertiser_, so
 * the advertiser it creates is reported by the answer and not by a new-advertiser event.
 * aliveToken_ ties posted and deferred handlers to this object's life.
 */
#include "api/advertiser_actions.h"

#include <string>

#include <asio/post.hpp>

#include "api/api_error.h"
#include "api/request_params.h"
#include "api/respond.h"
#include "api/value_encodings.h"
#include "bluetooth/reservations.h"
#include "bt_drivers/device_types.h"
#include "qorv/scoped_value_setter.h"
#include "qorv/tie.h"

namespace qorv {

namespace {

using Json = nlohmann::json;
using Interface = Bluetooth::Interface;
using Advertiser = Interface::Advertiser;
using Reservation = Interface::Reservation;

// Every successful advStart promises the same, for both resources.
constexpr int kGuaranteedTime = 30;
// Used when the config has no "txPower"; OnAdvStart accepts -127 up to kMaxTxPower.
constexpr std::int8_t kDefaultTxPower = 10;
constexpr std::int8_t kMaxTxPower = 20;
// Interval bounds for OnAdvStart; the floor is 20 when the controller has extended advertising and
// 100 when it has not.
constexpr std::uint16_t kMaxInterval = 30000;
constexpr std::uint16_t kMinExtendedInterval = 20;
constexpr std::uint16_t kMinLegacyInterval = 100;
// The channel map used when "channelMap" is absent.
std::set<std::uint8_t> const kDefaultChannels = {37, 38, 39};

// The enum's numeric API value, for example InvalidPayload gives 5.
int Code(ApiWrox4IfError error) { return static_cast<int>(error); }

// The request's "data": absent or null gives no data and no scan
// response; a list that is present becomes the bytes of its part (a
// "scanRsp" list, even an empty one, makes a scan response). False with the
// refusal recorded.
bool ReadAdvertisingData(Json const& payload, Advertiser::Data& data, ErrorRecord& record) {
  // Reset first, so an early return never leaves the caller's earlier data in the output.
  data = Advertiser::Data();
  Json const* value = FindPresent(payload, "data");
  if (value == nullptr) return true;
  if (!value->is_object()) {
    record.Set(ApiWrox4IfError::InvalidPayload, "Data must be an object");
    return false;
  }
  // Both parts are read before the record is checked, so a fault in either part refuses the whole
  // request; an absent part gives an empty optional.
  std::optional<bt_drivers::AdvData> const primary = ReadAdvData(*value, "primary", record);
  std::optional<bt_drivers::AdvData> const scanResponse = ReadAdvData(*value, "scanRsp", record);
  if (record) return false;
  // Without a "primary" list, advData keeps the Data default.
  if (primary) data.advData = bt_drivers::ComposeAdvData(*primary);
  if (scanResponse) data.scanResponse = bt_drivers::ComposeAdvData(*scanResponse);
  return true;
}

// A reservation id of the request: none when absent; until reservations
// are kept, every given id is refused like an unknown one.
std::shared_ptr<Reservation> ReadOwnReservation(Interface::User const& user, Json const& payload,
                                                std::string const& key, Interface::Resource::Type type,
                                                ErrorRecord& record) {
  // Reading goes into a local record, so the caller's record is touched only when this key failed.
  ErrorRecord own;
  std::optional<std::uint16_t> const id = ReadResvId(payload, key, false, own);
  std::shared_ptr<Reservation> reservation;
  // The lookup runs only for a well-formed id; an unknown id or a reservation of the wrong
  // resource type is recorded in `own`.
  if (id && !own) reservation = FindReservation(user, *id, type, own);
  if (own) record.Set(own.GetCode(), own.GetDetail());
  return reservation;
}

}  // namespace

// Looks among the user's own advertisers first; an id that only the interface knows belongs to
// another user and gives UnavailableAction (3), while an id that nobody knows gives
// UnknownAdvertiserHandle (35).
std::shared_ptr<Advertiser> FindOwnAdvertiser(Interface::User const& user, std::uint16_t id, ErrorRecord& record) {
  if (auto own = user.FindAdvertiser(id)) return own;
  if (user.GetInterface()->FindAdvertiser(id)) {
    record.Set(ApiWrox4IfError::UnavailableAction, "Only owner of advection is permitted to perform this operation");
  } else {
    record.Set(ApiWrox4IfError::UnknownAdvertiserHandle);
  }
  return nullptr;
}

Json AdvDataToJson(Advertiser::Data const& data) {
  // "primary" is always present, even for empty advertising data; "scanRsp" is added only when the
  // optional holds a value.
  Json document = {{"primary", AdvDataItemsToJson(bt_drivers::ParseAdvData(data.advData, true))}};
  if (data.scanResponse) document["scanRsp"] = AdvDataItemsToJson(bt_drivers::ParseAdvData(*data.scanResponse, true));
  return document;
}

AdvertiserActions::AdvertiserActions(std::shared_ptr<Interface::User> user, Register const& registerAction,
                                     SendEvent sendEvent, ConnectionActions& connections)
    : user_(std::move(user)),
      interface_(user_->GetInterface()),
      sendEvent_(std::move(sendEvent)),
      connections_(connections) {
  // Each member handler is wrapped in a lambda that captures this; the links are kept in
  // actionLinks_ together with those of the readers.
  auto add = [&](std::string const& action, void (AdvertiserActions::*handler)(Context const&)) {
    actionLinks_.emplace_back(registerAction(action, [this, handler](Context const& ctx) { (this->*handler)(ctx); }));
  };
  add("advsGet", &AdvertiserActions::OnAdvsGet);
  add("advStart", &AdvertiserActions::OnAdvStart);
  add("advStop", &AdvertiserActions::OnAdvStop);
  add("advResvSet", &AdvertiserActions::OnAdvResvSet);
  add("advDataSet", &AdvertiserActions::OnAdvDataSet);
  // The third argument is needsPhys: advDataGet and advStatusGet need only advertising support,
  // the other readers also need advertising PHYs.
  RegisterReader(registerAction, "advDataGet", false,
                 [](Advertiser const& adv) { return Json{{"data", AdvDataToJson(adv.GetData())}}; });
  RegisterReader(registerAction, "advStatusGet", false, [](Advertiser const& adv) {
    return Json{{"status", AdvertiserStateText(static_cast<int>(adv.GetState()))}};
  });
  RegisterReader(registerAction, "advAddressGet", true, [](Advertiser const& adv) {
    // An unset address is answered with an empty object, not with an "addr" field.
    return adv.GetAddress().IsSet() ? Json{{"addr", AddressToJson(adv.GetAddress())}} : Json::object();
  });
  RegisterReader(registerAction, "advPhyGet", true,
                 [](Advertiser const& adv) { return Json{{"advPhy", bt_drivers::ToString(adv.GetPhy())}}; });
  RegisterReader(registerAction, "advChannelMapGet", true, [](Advertiser const& adv) {
    Json channels = Json::array();
    for (std::uint8_t channel : adv.GetChannelMap()) channels.push_back(ChannelText(channel));
    return Json{{"channelMap", std::move(channels)}};
  });
  RegisterReader(registerAction, "advTxPowerGet", true,
                 [](Advertiser const& adv) { return Json{{"txPower", adv.GetTxPower()}}; });
  RegisterReader(registerAction, "advIntervalGet", true,
                 [](Advertiser const& adv) { return Json{{"interval", adv.GetInterval()}}; });
  RegisterReader(registerAction, "advConnectionGet", true, [](Advertiser const& adv) {
    auto const connection = adv.GetConnection();
    // An advertiser without a connection is answered with an empty object.
    return connection ? Json{{"connHandle", connection->GetId()}} : Json::object();
  });

  // The listing goes out from the loop, after the change that caused it
  // has finished; a session gone by then sends nothing.
  queueLink_ = interface_->NotifyOnAdvertiserQueueChanged([this](std::vector<Interface::AdvertiserInfo> const& queue) {
    // The document is built when the signal fires, so the event carries the queue as it was at
    // that change, even though it is sent later.
    asio::post(interface_->GetIoContext(),
               TieHandler([this, document = MakeAdvsJson(queue)] { sendEvent_("advsChanged", document); },
                          aliveToken_));
  });
  newAdvertiserLink_ = interface_->NotifyOnNewAdvertiser(
      [this](std::shared_ptr<Advertiser const> const& advertiser) { OnNewAdvertiser(advertiser); });
  // Existing advertisers get state and data notifiers but no state event now; SetAdvNotifiers
  // skips any that are already stopped.
  for (auto const& [id, advertiser] : interface_->GetAdvertisers()) SetAdvNotifiers(advertiser, true);
}

bool AdvertiserActions::SupportsAdvertising() const { return interface_->GetCapabilities().adv; }

bool AdvertiserActions::SupportsAdvertisingPhys() const {
  auto const& caps = interface_->GetCapabilities();
  // PHY-dependent actions need both the adv flag and at least one advertising PHY.
  return caps.adv && !caps.advPhys.empty();
}

Json AdvertiserActions::MakeAdvsJson(std::vector<Interface::AdvertiserInfo> const& queue) const {
  // maxAdvertisers is the interface's count of advertiser resources.
  return QueueListingJson(queue, "maxAdvertisers",
                          interface_->GetResourceCount(Interface::Resource::Type::advertiser), "advertisers");
}

std::shared_ptr<Advertiser> AdvertiserActions::FindRequested(Context const& ctx, bool needsPhys, bool ownerOnly,
                                                             std::optional<Json>* payloadOut) {
  if (needsPhys ? !SupportsAdvertisingPhys() : !SupportsAdvertising()) {
    RespondError(ctx, Code(ApiWrox4IfError::UnsupportedAction));
    return nullptr;
  }
  std::optional<Json> payload = ReadJsonPayloadOrRefuse(ctx);
  if (!payload) return nullptr;
  ErrorRecord record;
  std::optional<std::uint16_t> const id = ReadAdvHandle(*payload, "advHandle", record);
  std::shared_ptr<Advertiser> advertiser;
  // A malformed handle leaves the record set and skips the lookup; the any-user lookup records
  // nothing, so a miss there is recorded here as UnknownAdvertiserHandle.
  if (id && !record) {
    advertiser = ownerOnly ? FindOwnAdvertiser(*user_, *id, record) : interface_->FindAdvertiser(*id);
    if (!advertiser && !record) record.Set(ApiWrox4IfError::UnknownAdvertiserHandle);
  }
  if (record) {
    RespondError(ctx, record);
    return nullptr;
  }
  // The payload is handed out only on success, for callers that read more keys from it.
  if (payloadOut != nullptr) *payloadOut = std::move(payload);
  return advertiser;
}

void AdvertiserActions::RegisterReader(Register const& registerAction, std::string const& action, bool needsPhys,
                                       std::function<Json(Advertiser const&)> answer) {
  actionLinks_.emplace_back(
      registerAction(action, [this, needsPhys, answer = std::move(answer)](Context const& ctx) {
        // Readers use the any-user rule (ownerOnly false), so any client may read any advertiser.
        if (auto const advertiser = FindRequested(ctx, needsPhys, false)) RespondPayload(ctx, answer(*advertiser));
      }));
}

void AdvertiserActions::OnAdvsGet(Context const& ctx) {
  if (!SupportsAdvertisingPhys()) return RespondError(ctx, Code(ApiWrox4IfError::UnsupportedAction));
  // The payload is read only so that a body that is not JSON is refused; its content is ignored.
  if (!ReadJsonPayloadOrRefuse(ctx)) return;
  RespondPayload(ctx, MakeAdvsJson(interface_->GetAdvertiserQueue()));
}

void AdvertiserActions::OnAdvStart(Context const& ctx) {
  if (!SupportsAdvertisingPhys()) return RespondError(ctx, Code(ApiWrox4IfError::UnsupportedAction));
  std::optional<Json> const payload = ReadJsonPayloadOrRefuse(ctx);
  if (!payload) return;
  auto const& caps = interface_->GetCapabilities();

  ErrorRecord record;
  // Whether each key is present is kept apart from the reservation that was read, for the symmetry
  // rule that connectable starts must follow below.
  bool const advResvGiven = FindPresent(*payload, "advResvId") != nullptr;
  bool const connResvGiven = FindPresent(*payload, "connResvId") != nullptr;
  auto const advReservation = ReadOwnReservation(*user_, *payload, "advResvId", Interface::Resource::Type::advertiser, record);
  auto const connReservation = ReadOwnReservation(*user_, *payload, "connResvId", Interface::Resource::Type::connection, record);
  // Priority and its timeout default to 0; the same pair is later passed for both the advertiser
  // and the connection.
  std::uint16_t const priority = ReadU16(*payload, "priority", record, 0);
  std::int64_t const timeout = ReadI64(*payload, "priorityTimeout", record, 0);
  if (record) return RespondError(ctx, record);
  auto const duration = PriorityTimeoutFromSeconds(timeout);

  Json const* cfg = FindPresent(*payload, "cfg");
  if (cfg == nullptr) return RespondError(ctx, Code(ApiWrox4IfError::InvalidPayload), "Missing config");
  if (!cfg->is_object()) return RespondError(ctx, Code(ApiWrox4IfError::InvalidPayload), "Config must be an object");
  BtAddress const address = ReadBtAddress(*cfg, "addr", false, record);
  std::optional<Phy> const phy = ReadPhy(*cfg, "advPhy", caps.advPhys, false, record);
  std::set<std::uint8_t> const channels = ReadChannels(*cfg, "channelMap", kDefaultChannels, record);
  std::int8_t const txPower = ReadI8(*cfg, "txPower", record, kDefaultTxPower);
  std::uint16_t const interval = ReadU16(*cfg, "interval", record);
  bool const connectable = ReadBool(*cfg, "connectable", record);
  if (record) return RespondError(ctx, record);

  // Example: 21 is refused and -127 is accepted; -128, the lowest int8 value, is refused as well.
  if (txPower == -128 || txPower > kMaxTxPower) {
    return RespondError(ctx, Code(ApiWrox4IfError::InvalidPayload), "TX power is out of range");
  }
  // Example: interval 50 passes on a controller with extAdv (floor 20) but is refused without it
  // (floor 100); 30001 is refused on both.
  std::uint16_t const minInterval = caps.extAdv ? kMinExtendedInterval : kMinLegacyInterval;
  if (interval > kMaxInterval || interval < minInterval) {
    return RespondError(ctx, Code(ApiWrox4IfError::InvalidPayload), "Interval is out of range");
  }
  Advertiser::Data data;
  if (!ReadAdvertisingData(*payload, data, record)) return RespondError(ctx, record);
  // A connectable start must reserve both the advertiser and its connection, or neither; a
  // non-connectable start may give either one alone.
  if (connectable && advResvGiven != connResvGiven) {
    return RespondError(ctx, Code(ApiWrox4IfError::AsymmetricReservation));
  }

  std::error_code ec;
  std::pair<std::shared_ptr<Advertiser>, std::shared_ptr<Interface::Connection>> created;
  {
    // The new-advertiser and new-connection signals of this call are this
    // session's own answer.
    ScopedValueSetter<bool> addingAdvertiser(addingAdvertiser_, true);
    ScopedValueSetter<bool> addingConnection(connections_.AddingConnection(), true);
    // When "advPhy" is absent, DefaultPhy picks a PHY from the capabilities; the priority pair is
    // given once for each resource.
    created = user_->Advertise(address, phy.value_or(DefaultPhy(caps.advPhys)), channels, txPower, interval,
                               connectable, data, advReservation, priority, duration, connReservation, priority,
                               duration, ec);
  }
  if (ec) return RespondError(ctx, ToApiErrorCode(ec));
  auto const& [advertiser, connection] = created;
  // A connectable start that yields no connection, or a start that yields no advertiser, is
  // reported as InternalFailure (23).
  if (!advertiser || (connectable && !connection)) {
    return RespondError(ctx, Code(ApiWrox4IfError::InternalFailure));
  }
  Json answer = {{"advHandle", advertiser->GetId()},
                 {"advGuaranteedTime", kGuaranteedTime},
                 {"status", AdvertiserStateText(static_cast<int>(advertiser->GetState()))}};
  // Only a connectable start has a connection; the connection actions follow it from here, and the
  // answer adds its handle and guaranteed time.
  if (connection) {
    connections_.SetConnNotifiers(connection, true);
    answer["connHandle"] = connection->GetId();
    answer["connGuaranteedTime"] = kGuaranteedTime;
  }
  // withData is false: the session's own advertiser gets state events but no data-change events.
  SetAdvNotifiers(advertiser, false);
  RespondPayload(ctx, answer);
}

void AdvertiserActions::OnAdvStop(Context const& ctx) {
  // Stopping needs advertising PHYs and ownership.
  auto const advertiser = FindRequested(ctx, true, true);
  if (!advertiser) return;
  advertiser->Stop(Advertiser::StopReason::userRequested);
  // The answer does not wait for the stop; the state changes arrive later as events.
  RespondPayload(ctx, Json::object());
}

void AdvertiserActions::OnAdvResvSet(Context const& ctx) {
  if (!SupportsAdvertising()) return RespondError(ctx, Code(ApiWrox4IfError::UnsupportedAction));
  std::optional<Json> const payload = ReadJsonPayloadOrRefuse(ctx);
  if (!payload) return;
  ErrorRecord record;
  std::optional<std::uint16_t> const id = ReadAdvHandle(*payload, "advHandle", record);
  // advResvSet needs only the adv flag, but the advertiser must be the user's own.
  auto const advertiser = id && !record ? FindOwnAdvertiser(*user_, *id, record) : nullptr;
  bool const advResvGiven = FindPresent(*payload, "advResvId") != nullptr;
  bool const connResvGiven = FindPresent(*payload, "connResvId") != nullptr;
  auto const advReservation = ReadOwnReservation(*user_, *payload, "advResvId", Interface::Resource::Type::advertiser, record);
  auto const connReservation = ReadOwnReservation(*user_, *payload, "connResvId", Interface::Resource::Type::connection, record);
  if (record) return RespondError(ctx, record);

  // Both are checked before either changes: a refusal leaves the
  // connection's reservation as it was too.
  auto const connection = advertiser->GetConnection();
  if (connection && advResvGiven != connResvGiven) {
    return RespondError(ctx, Code(ApiWrox4IfError::AsymmetricReservation));
  }
  // The connection is checked first, then the advertiser; the first failure answers before any
  // reservation changes.
  std::error_code ec = connection ? connection->CheckReservation(connReservation) : std::error_code();
  if (!ec) ec = advertiser->CheckReservation(advReservation);
  if (ec) return RespondError(ctx, ToApiErrorCode(ec));
  // A key that is absent releases the current reservation, so a request with neither key releases
  // both.
  if (connection) {
    if (connReservation) {
      connection->SetReservation(connReservation, ec);
    } else {
      connection->ReleaseReservation();
    }
  }
  // The advertiser changes only when setting or releasing the connection's reservation left no
  // error.
  if (!ec) {
    if (advReservation) {
      advertiser->SetReservation(advReservation, ec);
    } else {
      advertiser->ReleaseReservation();
    }
  }
  if (ec) return RespondError(ctx, ToApiErrorCode(ec));
  RespondPayload(ctx, Json::object());
}

void AdvertiserActions::OnAdvDataSet(Context const& ctx) {
  std::optional<Json> payload;
  // advDataSet needs no PHYs but does need ownership; the payload comes back for reading "data".
  auto const advertiser = FindRequested(ctx, false, true, &payload);
  if (!advertiser) return;
  ErrorRecord record;
  Advertiser::Data data;
  if (!ReadAdvertisingData(*payload, data, record)) return RespondError(ctx, record);
  // The model reports the change later, on the loop; nothing answers once
  // the session has gone.
  advertiser->SetData(data, TieHandler(
                                [ctx](std::error_code const& ec) {
                                  if (ec) return RespondError(ctx, ToApiErrorCode(ec));
                                  RespondPayload(ctx, Json::object());
                                },
                                aliveToken_));
}

void AdvertiserActions::OnNewAdvertiser(std::shared_ptr<Advertiser const> const& advertiser) {
  // Skips the advertiser this session is creating itself, a null pointer and one that has already
  // stopped; any other advertiser gets its current state as an event and notifiers with data.
  if (addingAdvertiser_ || !advertiser || advertiser->GetState() == Advertiser::State::stopped) return;
  SendAdvStateEvent(*advertiser, advertiser->GetState());
  SetAdvNotifiers(advertiser, true);
}

void AdvertiserActions::SetAdvNotifiers(std::shared_ptr<Advertiser const> const& advertiser, bool withData) {
  if (!advertiser || advertiser->GetState() == Advertiser::State::stopped) return;
  // The group's iterator is captured by its state handler; std::list iterators stay valid while
  // other groups are added or erased, so the handler can later erase its own group.
  auto group = notifierLinks_.emplace(notifierLinks_.end());
  // The id is copied, so the data handler holds no pointer to the advertiser.
  std::uint16_t const id = advertiser->GetId();
  // Casting away const only to subscribe: the signals are the advertiser's
  // public notifications.
  auto& model = const_cast<Advertiser&>(*advertiser);
  group->emplace_back(model.NotifyOnStateChange(
      [this, group, weak = std::weak_ptr<Advertiser const>(advertiser)](Advertiser::State state) {
        auto const alive = weak.lock();
        if (!alive) return;
        SendAdvStateEvent(*alive, state);
        // Once the advertiser has stopped, its whole group is erased, which ends both of its
        // subscriptions.
        if (state == Advertiser::State::stopped) notifierLinks_.erase(group);
      }));
  if (!withData) return;
  group->emplace_back(model.NotifyOnDataChange([this, id](Advertiser::Data const& data) {
    sendEvent_("advDataChanged", {{"advHandle", id}, {"data", AdvDataToJson(data)}});
  }));
}

void AdvertiserActions::SendAdvStateEvent(Advertiser const& advertiser, Advertiser::State state) {
  // Indexed by the state's integer value; a state past the end of the table sends no event.
  static char const* const kEvents[] = {"advStopped", "advStarted", "advStopping", "advStarting", "advPending"};
  auto const index = static_cast<std::size_t>(state);
  if (index >= std::size(kEvents)) return;
  Json event = {{"advHandle", advertiser.GetId()}};
  // Only "stopped" carries a reason and only "started" carries the PHY; the connection handle and
  // the address are added for any state in which they exist.
  if (state == Advertiser::State::stopped) {
    event["reason"] = AdvStopReasonText(static_cast<int>(advertiser.GetStopReason()));
  }
  if (state == Advertiser::State::started) event["advPhy"] = bt_drivers::ToString(advertiser.GetPhy());
  if (auto const connection = advertiser.GetConnection()) event["connHandle"] = connection->GetId();
  if (advertiser.GetAddress().IsSet()) event["addr"] = AddressToJson(advertiser.GetAddress());
  sendEvent_(kEvents[index], event);
}

}  // namespace qorv
