// Admission, ranks, queues and the processing runs of the slot scheduler,
// and the rotation that carries out a swap plan.
#include <asio/post.hpp>

#include <algorithm>
#include <stdexcept>
#include <unordered_map>

#include "bluetooth/connection.h"
#include "bluetooth/interface.h"
#include "qorv/log.h"
#include "qorv/scoped_value_setter.h"
#include "qorv/tie.h"

namespace qorv {

using Interface = Bluetooth::Interface;
using Connection = Interface::Connection;
using Advertiser = Interface::Advertiser;

namespace {

// A rank is the priority plus one of these offsets. Priority 5 with a reservation whose target
// matches ranks 5 + 0x20002 = 0x20007. With a reservation that has no target it ranks 5 + 0x10001
// = 0x10006.
constexpr std::uint32_t kReservedRank = 0x10001;
constexpr std::uint32_t kTargetedRank = 0x20002;
// An opened protected connection, or a started protected advertiser, takes the largest uint32
// value, so no waiting request ranks above it.
constexpr std::uint32_t kOpenedProtectedRank = 0xFFFFFFFF;
constexpr std::size_t kPendingPerSharedSlot = 128;

// This is the cap on waiting requests that have no reservation, counting zero shared slots as one.
// With 0 or 1 shared slot the cap is 128; with 3 shared slots it is 384.
std::size_t PendingLimit(std::uint16_t shared) {
  return kPendingPerSharedSlot * std::max<std::size_t>(shared, 1);
}

}  // namespace

std::uint32_t Interface::GetRank(Connection const& connection) const {
  std::uint32_t rank = connection.GetPriority();
  if (auto reservation = connection.GetReservation()) {
    auto const target = reservation->GetAddress();
    auto const& own = connection.GetAddress();
    // The targeted offset applies only when the reservation names a target and the connection has
    // either no address or that same address. A reservation for a different peer gets the plain
    // reserved offset.
    rank += target.IsSet() && (!own.IsSet() || own == target) ? kTargetedRank : kReservedRank;
  }
  if (connection.IsProtected()) {
    if (connection.GetState() == Connection::State::opened) return kOpenedProtectedRank;
    // A protected request that is not yet open gets one more than otherwise, which puts it ahead
    // of an equal unprotected rank.
    ++rank;
  }
  return rank;
}

std::uint32_t Interface::GetRank(Advertiser const& advertiser) const {
  std::uint32_t rank = advertiser.GetPriority();
  if (auto reservation = advertiser.GetReservation()) {
    // For advertisers, any set target gives the targeted offset, with no comparison to the
    // advertiser's own address.
    rank += reservation->GetAddress().IsSet() ? kTargetedRank : kReservedRank;
  }
  if (advertiser.IsProtected()) {
    if (advertiser.GetState() == Advertiser::State::started) return kOpenedProtectedRank;
    ++rank;
  }
  return rank;
}

void Interface::SubscribeToChanges(Connection& connection) {
  // Each priority, protection or reservation change reruns ProcessResources, because a new rank
  // can reorder the queues or start a rotation.
  auto process = TieMember(&Interface::ProcessResources, this, token_);
  connection.NotifyOnPriorityChange([process](std::uint16_t) { process(); });
  connection.NotifyOnProtectionChange([process](bool) { process(); });
  connection.NotifyOnReservationChange([process](bool) { process(); });
}

void Interface::SubscribeToChanges(Advertiser& advertiser) {
  auto process = TieMember(&Interface::ProcessResources, this, token_);
  advertiser.NotifyOnPriorityChange([process](std::uint16_t) { process(); });
  advertiser.NotifyOnProtectionChange([process](bool) { process(); });
  advertiser.NotifyOnReservationChange([process](bool) { process(); });
}

void Interface::RegisterConnection(std::shared_ptr<Connection> const& connection,
                                   std::weak_ptr<Reservation> const& reservation, std::uint16_t priority,
                                   std::error_code& ec) {
  // A device layer that cannot make link objects has nothing to open.
  if (!connection->GetDeviceConnection()) {
    ec = BluetoothError::internalFailure;
    return;
  }
  // Only requests without a reservation are capped. The test is `>`, so with a cap of 128 a
  // request arriving when 128 are waiting still passes, and the queue reaches 129.
  if (reservation.expired() &&
      pendingConnections_.size() > PendingLimit(GetSharedResourceCount(Resource::Type::connection))) {
    ec = BluetoothError::noFreeConnectionSlot;
    return;
  }
  auto const& address = connection->GetAddress();
  if (!address.IsValid()) {
    ec = BluetoothError::invalidAddress;
    return;
  }
  // Only outgoing connections need a supported address; an incoming one arrives through an
  // advertiser, which checks its own address.
  if (connection->GetDirection() == Connection::Direction::outgoing && !IsAddressSupported(address)) {
    ec = BluetoothError::unsupportedAddress;
    return;
  }
  if (!capabilities_.connPhys.count(connection->GetPhy())) {
    ec = BluetoothError::unsupportedPhy;
    return;
  }
  // Priority and reservation are set before the connection enters connections_, so a refused
  // reservation leaves nothing registered.
  connection->SetPriority(priority, std::nullopt);
  connection->SetReservation(reservation, ec);
  if (ec) return;
  // A duplicate id is a logic error rather than a refusal returned in ec.
  if (!connections_.emplace(connection->GetId(), connection).second) {
    throw std::logic_error("Failed to register connection");
  }
  lastConnectionId_ = connection->GetId();
  std::weak_ptr<Connection> weak = connection;
  // The registry handler holds only a weak pointer, so the subscription does not keep the
  // connection alive.
  connection->NotifyOnStateChange(TieHandler(
      [this, weak](Connection::State state) { OnConnectionStateForRegistry(weak, static_cast<int>(state)); },
      token_));
  SubscribeToChanges(*connection);
  SubscribeToGattsRequests(*connection);
}

void Interface::RegisterAdvertiser(std::shared_ptr<Advertiser> const& advertiser,
                                   std::weak_ptr<Reservation> const& advReservation, std::uint16_t advPriority,
                                   std::weak_ptr<Reservation> const& connReservation, std::uint16_t connPriority,
                                   std::error_code& ec) {
  if (!advertiser->GetDeviceAdvertiser()) {
    ec = BluetoothError::internalFailure;
    return;
  }
  // Uses the same cap rule as connections, applied to the advertiser queue and the shared
  // advertiser slots.
  if (advReservation.expired() &&
      pendingAdvertisers_.size() > PendingLimit(GetSharedResourceCount(Resource::Type::advertiser))) {
    ec = BluetoothError::noFreeAdvertiserSlot;
    return;
  }
  auto const& address = advertiser->GetAddress();
  if (!address.IsValid()) {
    ec = BluetoothError::invalidAddress;
    return;
  }
  // Unlike an outgoing connection, an advertiser may have no address; only a set address must be
  // supported.
  if (address.IsSet() && !IsAddressSupported(address)) {
    ec = BluetoothError::unsupportedAddress;
    return;
  }
  if (!capabilities_.advPhys.count(advertiser->GetPhy())) {
    ec = BluetoothError::unsupportedPhy;
    return;
  }
  advertiser->SetPriority(advPriority, std::nullopt);
  advertiser->SetReservation(advReservation, ec);
  if (ec) return;
  if (!GenerateAdvertiserId()) {
    ec = BluetoothError::internalFailure;
    return;
  }
  if (!advertisers_.emplace(advertiser->GetId(), advertiser).second) {
    throw std::logic_error("Failed to add new advertiser");
  }
  lastAdvertiserId_ = advertiser->GetId();
  std::weak_ptr<Advertiser> weak = advertiser;
  advertiser->NotifyOnStateChange(TieHandler(
      [this, weak](Advertiser::State state) { OnAdvertiserStateForRegistry(weak, static_cast<int>(state)); },
      token_));
  SubscribeToChanges(*advertiser);

  // An advertiser with a connection also registers that connection, and any refusal of the
  // connection undoes the advertiser's registration.
  auto const& connection = advertiser->GetConnection();
  if (!connection) return;
  // A new advertiser is already stopped, so switching it to stopped would
  // leave it registered: the refusal takes it out of the registry here.
  auto refuse = [&] {
    advertiser->OnStateChange(Advertiser::State::stopped);
    advertisers_.erase(advertiser->GetId());
    advertiser->DetachReservation();
  };
  // An advertiser's connection can only be incoming.
  if (connection->GetDirection() != Connection::Direction::incoming) {
    ec = BluetoothError::internalFailure;
    refuse();
    return;
  }
  // An exception from RegisterConnection also undoes the advertiser before it propagates.
  try {
    RegisterConnection(connection, connReservation, connPriority, ec);
  } catch (...) {
    refuse();
    throw;
  }
  if (ec) refuse();
}

void Interface::ScheduleConnection(std::shared_ptr<Connection> const& connection,
                                   std::optional<Duration> const& priorityTimeout) {
  auto const rank = GetRank(*connection);
  // The new entry goes before the first entry of lower rank, so equal ranks keep arrival order.
  // With ranks 9, 7, 7 waiting, a new 7 lands after both 7s.
  auto place = std::find_if(pendingConnections_.begin(), pendingConnections_.end(),
                            [&](PendingConnCtx const& ctx) { return GetRank(*ctx.connection) < rank; });
  auto entry = pendingConnections_.emplace(place);
  entry->connection = connection;
  entry->priorityTimeout = priorityTimeout;
  std::weak_ptr<Connection> weak = connection;
  entry->stateLink = connection->NotifyOnStateChange(TieHandler(
      [this, weak, entry](Connection::State state) {
        auto self = weak.lock();
        if (!self) return;
        // A waiting request that is closed moves straight on to closed through a posted step, not
        // inside this handler. On closed, it leaves the pending list.
        if (state == Connection::State::closing) {
          // A waiting request has no link to take down: it ends by itself.
          asio::post(*io_, TieHandler([self] { self->OnStateChange(Connection::State::closed); }, token_));
        } else if (state == Connection::State::closed) {
          ReleaseLater(self);
          // The captured iterator points into a std::list, so it stays valid while other entries
          // are added or erased.
          pendingConnections_.erase(entry);
          UpdateConnectionQueue();
        }
      },
      token_));
  // The state handler is subscribed before this change, so it observes every later state change.
  connection->OnStateChange(Connection::State::pending);
}

void Interface::ScheduleAdvertiser(std::shared_ptr<Advertiser> const& advertiser,
                                   std::optional<Duration> const& advTimeout,
                                   std::optional<Duration> const& connTimeout) {
  auto const rank = GetRank(*advertiser);
  auto place = std::find_if(pendingAdvertisers_.begin(), pendingAdvertisers_.end(),
                            [&](PendingAdvCtx const& ctx) { return GetRank(*ctx.advertiser) < rank; });
  auto entry = pendingAdvertisers_.emplace(place);
  entry->advertiser = advertiser;
  entry->advPriorityTimeout = advTimeout;
  entry->connPriorityTimeout = connTimeout;
  std::weak_ptr<Advertiser> weak = advertiser;
  entry->stateLink = advertiser->NotifyOnStateChange(TieHandler(
      [this, weak, entry](Advertiser::State state) {
        auto self = weak.lock();
        if (!self) return;
        if (state == Advertiser::State::stopping) {
          asio::post(*io_, TieHandler([self] { self->OnStateChange(Advertiser::State::stopped); }, token_));
        } else if (state == Advertiser::State::stopped) {
          ReleaseLater(self);
          pendingAdvertisers_.erase(entry);
          UpdateAdvertiserQueue();
        }
      },
      token_));
  advertiser->OnStateChange(Advertiser::State::pending);
  // An advertiser's connection waits in the connection queue too, under the connection's own
  // timeout.
  if (auto const& connection = advertiser->GetConnection()) ScheduleConnection(connection, connTimeout);
}

bool Interface::FitsNow(bool reserved, std::size_t total, std::size_t active, std::size_t pending) const {
  // The pending count already includes the new request. With 4 slots, 3 active and 2 pending, a
  // reserved request fits (3 < 4) but an unreserved one does not (5 > 4).
  return (reserved && active < total) || active + pending <= total;
}

void Interface::AddConnection(std::shared_ptr<Connection> const& connection,
                              std::weak_ptr<Reservation> const& reservation, std::uint16_t priority,
                              std::optional<Duration> const& priorityTimeout, std::error_code& ec) {
  ec.clear();
  if (connection->GetDirection() == Connection::Direction::incoming) {
    ec = BluetoothError::internalFailure;
    return;
  }
  RegisterConnection(connection, reservation, priority, ec);
  if (ec) return;
  ScheduleConnection(connection, priorityTimeout);
  // This is computed after ScheduleConnection, so pendingConnections_ counts the new request.
  bool const now = FitsNow(connection->HasReservation(), GetResourceCount(Resource::Type::connection),
                           activeConnections_.size(), pendingConnections_.size());
  // Rotation runs before the signal, so listeners see the request after it may already have been
  // opened.
  if (now) RotateResources();
  newConnectionSignal_.Emit(connection);
  if (now) {
    UpdateQueues();
  } else {
    // A request that does not fit now waits for the delayed processing run, which can take in
    // further arrivals as well.
    ScheduleResourceProcessing();
  }
}

void Interface::AddAdvertiser(std::shared_ptr<Advertiser> const& advertiser,
                              std::weak_ptr<Reservation> const& advReservation, std::uint16_t advPriority,
                              std::optional<Duration> const& advPriorityTimeout,
                              std::weak_ptr<Reservation> const& connReservation, std::uint16_t connPriority,
                              std::optional<Duration> const& connPriorityTimeout, std::error_code& ec) {
  ec.clear();
  RegisterAdvertiser(advertiser, advReservation, advPriority, connReservation, connPriority, ec);
  if (ec) return;
  ScheduleAdvertiser(advertiser, advPriorityTimeout, connPriorityTimeout);
  auto const connection = advertiser->GetConnection();
  // An advertiser without a connection only needs an advertiser slot; one with a connection must
  // fit both queues.
  bool now = true;
  if (connection) {
    now = FitsNow(connection->HasReservation(), GetResourceCount(Resource::Type::connection),
                  activeConnections_.size(), pendingConnections_.size());
  }
  now = now && FitsNow(advertiser->HasReservation(), GetResourceCount(Resource::Type::advertiser),
                       activeAdvertisers_.size(), pendingAdvertisers_.size());
  if (now) RotateResources();
  newAdvertiserSignal_.Emit(advertiser);
  if (connection) newConnectionSignal_.Emit(connection);
  if (now) {
    UpdateQueues();
  } else {
    ScheduleResourceProcessing();
  }
}

void Interface::ScheduleResourceProcessing() {
  // Only one timer wait is armed at a time; RotateResources clears the flag and cancels the wait.
  if (processingScheduled_) return;
  processingScheduled_ = true;
  ArmTimer(*processingTimer_, timing_.processingDelay);
  processingTimer_->async_wait(TieHandler(
      [this](std::error_code const& ec) {
        // A cancelled wait reports an error and does nothing. The handler is tied to the timer's
        // weak pointer.
        if (!ec) ProcessResources();
      },
      std::weak_ptr<asio::steady_timer>(processingTimer_)));
}

void Interface::ProcessResources() {
  // A call made during processing does not nest; it defers to the timer instead.
  if (processingBusy_) {
    ScheduleResourceProcessing();
    return;
  }
  ScopedValueSetter<bool> busy(processingBusy_, true);
  RotateResources();
  UpdateQueues();
}

namespace {

template <typename Info, typename Active, typename Pending, typename Member, typename RankOf>
std::vector<Info> BuildQueue(Active const& active, Pending const& pending, Member member, RankOf rankOf) {
  std::vector<Info> queue;
  queue.reserve(active.size() + pending.size());
  // Active entries get position 0 and pending ones get 1, 2, and so on. The stable sort by
  // descending rank keeps active entries ahead of pending ones of equal rank. Active 5 plus
  // pending 7 and 5 give pending 7 (position 1), then active 5 (position 0), then pending 5
  // (position 2).
  for (auto const& ctx : active) queue.emplace_back(ctx.*member, 0);
  std::uint32_t position = 0;
  for (auto const& ctx : pending) queue.emplace_back(ctx.*member, ++position);
  std::vector<std::pair<std::uint32_t, Info>> ranked;
  ranked.reserve(queue.size());
  for (auto& info : queue) ranked.emplace_back(rankOf(*info.resource), std::move(info));
  std::stable_sort(ranked.begin(), ranked.end(), [](auto const& a, auto const& b) { return a.first > b.first; });
  queue.clear();
  for (auto& entry : ranked) queue.push_back(std::move(entry.second));
  return queue;
}

// Stable, highest rank first; each rank computed once.
template <typename List, typename RankOf>
void SortByRank(List& list, RankOf rankOf) {
  if (list.size() < 2) return;
  // Ranks are keyed by element address. std::list::sort relinks nodes without moving elements, so
  // the addresses stay valid throughout, and the sort is stable.
  std::unordered_map<void const*, std::uint32_t> ranks;
  for (auto const& entry : list) ranks[&entry] = rankOf(entry);
  list.sort([&](auto const& a, auto const& b) { return ranks.at(&a) > ranks.at(&b); });
}

}  // namespace

std::vector<Interface::ConnectionInfo> Interface::GetConnectionQueue() const {
  return BuildQueue<ConnectionInfo>(activeConnections_, pendingConnections_, &ConnCtxBase::connection,
                                    [this](Connection const& c) { return GetRank(c); });
}

std::vector<Interface::AdvertiserInfo> Interface::GetAdvertiserQueue() const {
  return BuildQueue<AdvertiserInfo>(activeAdvertisers_, pendingAdvertisers_, &AdvCtxBase::advertiser,
                                    [this](Advertiser const& a) { return GetRank(a); });
}

void Interface::RotateResources() {
  // A re-entrant call posts a fresh rotation that runs after the current one has returned.
  if (rotating_) {
    asio::post(*io_, TieMember(&Interface::RotateResources, this, token_));
    return;
  }
  ScopedValueSetter<bool> rotating(rotating_, true);
  // Any rotation takes the place of a scheduled processing run.
  processingScheduled_ = false;
  processingTimer_->cancel();
  if (pendingConnections_.empty() && pendingAdvertisers_.empty()) return;

  SortByRank(pendingConnections_, [this](PendingConnCtx const& ctx) { return GetRank(*ctx.connection); });
  SortByRank(pendingAdvertisers_, [this](PendingAdvCtx const& ctx) { return GetRank(*ctx.advertiser); });

  ConnectionList connectionCandidates;
  // This maps each candidate to its pending-list entry, so an activated swap can erase exactly
  // that entry.
  std::unordered_map<Connection const*, std::list<PendingConnCtx>::iterator> connectionEntries;
  for (auto it = pendingConnections_.begin(); it != pendingConnections_.end(); ++it) {
    connectionCandidates.push_back(it->connection);
    connectionEntries.emplace(it->connection.get(), it);
  }
  AdvertiserList advertiserCandidates;
  std::unordered_map<Advertiser const*, std::list<PendingAdvCtx>::iterator> advertiserEntries;
  for (auto it = pendingAdvertisers_.begin(); it != pendingAdvertisers_.end(); ++it) {
    advertiserCandidates.push_back(it->advertiser);
    advertiserEntries.emplace(it->advertiser.get(), it);
  }

  Swaps const plan = PlanSwaps(advertiserCandidates, connectionCandidates);
  // The resources going out are closed or stopped first, and the incoming ones are activated
  // afterwards, only where a slot is free.
  if (plan.connSwaps.empty() && plan.advSwaps.empty()) return;

  for (auto const& swap : plan.connSwaps) {
    // A swap with no outgoing connection fills a free slot.
    if (!swap.out) continue;
    swap.out->Close(Connection::CloseReason::resourceRotation);
    Log::Debug() << logPrefix_ << "Replace connection " << swap.out->ToString() << " by " << swap.in->ToString()
                 << std::endl;
  }
  for (auto const& swap : plan.advSwaps) {
    std::string outs;
    for (auto const& out : swap.out) {
      outs += ", " + out->ToString();
      out->Stop(Advertiser::StopReason::resourceRotation);
    }
    // Each name is prefixed with ", ", and substr(2) drops the first separator.
    if (!outs.empty()) {
      Log::Debug() << logPrefix_ << "Replace advertiser(s) " << outs.substr(2) << " by " << swap.in->ToString()
                   << std::endl;
    }
  }

  std::size_t const totalAdvertisers = GetResourceCount(Resource::Type::advertiser);
  std::size_t const totalConnections = GetResourceCount(Resource::Type::connection);
  for (auto const& swap : plan.advSwaps) {
    // The loop ends once active advertisers fill the total. The remaining swaps in the plan are
    // not activated in this run, and their requests stay pending.
    if (activeAdvertisers_.size() >= totalAdvertisers) break;
    auto const& in = swap.in;
    auto const target = GetTargetAddress(*in);
    bool const collides = std::any_of(activeAdvertisers_.begin(), activeAdvertisers_.end(),
                                      [&](AdvCtx const& ctx) { return HasSameTarget(target, *ctx.advertiser); });
    // An advertiser whose target matches an active advertiser's target is not started.
    if (collides) continue;
    auto const connection = in->GetConnection();
    auto connectionEntry = connectionEntries.end();
    if (connection) {
      // An advertiser with a connection also needs a free connection slot and a connection that
      // may be activated.
      if (activeConnections_.size() >= totalConnections || !CanActivateConnection(*connection)) continue;
      if (connection->GetState() == Connection::State::closed) {
        throw std::logic_error("Incoming connection has unexpected state [closed]");
      }
      connectionEntry = connectionEntries.find(connection.get());
      if (connectionEntry == connectionEntries.end()) continue;
    }
    if (in->GetState() == Advertiser::State::stopped) {
      throw std::logic_error("Advertiser has unexpected state [stopped]");
    }
    auto advertiserEntry = advertiserEntries.find(in.get());
    if (advertiserEntry == advertiserEntries.end()) continue;
    if (connection) {
      // The entries are erased only after every check has passed, so a skipped swap leaves both
      // requests pending.
      pendingConnections_.erase(connectionEntry->second);
      connectionEntries.erase(connectionEntry);
    }
    // The timeouts are copied before the entry that holds them is erased.
    auto const advTimeout = advertiserEntry->second->advPriorityTimeout;
    auto const connTimeout = advertiserEntry->second->connPriorityTimeout;
    pendingAdvertisers_.erase(advertiserEntry->second);
    advertiserEntries.erase(advertiserEntry);
    StartAdvertiser(in, advTimeout, connTimeout);
  }

  for (auto const& swap : plan.connSwaps) {
    if (activeConnections_.size() >= totalConnections) break;
    auto const& in = swap.in;
    // An incoming connection starts only together with its advertiser, in the loop above.
    if (in->GetDirection() == Connection::Direction::incoming) continue;
    if (!CanActivateConnection(*in)) continue;
    if (in->GetState() == Connection::State::closed) {
      throw std::logic_error("Outgoing connection has unexpected state [closed]");
    }
    auto entry = connectionEntries.find(in.get());
    if (entry == connectionEntries.end()) continue;
    // The timeout is copied before its entry is erased.
    auto const timeout = entry->second->priorityTimeout;
    pendingConnections_.erase(entry->second);
    connectionEntries.erase(entry);
    OpenConnection(in, timeout);
  }
}

}  // namespace qorv
