// Swap planning: which pending requests get a slot and which active ones
// give theirs up. Reads the interface, changes nothing.
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "bluetooth/connection.h"
#include "bluetooth/interface.h"

namespace qorv {

using Interface = Bluetooth::Interface;
using Connection = Interface::Connection;
using Advertiser = Interface::Advertiser;

namespace {

template <typename T>
using Ranks = std::unordered_map<T const*, std::uint32_t>;

// Stable sorts by a rank computed once per element.
template <typename T, typename RankOf>
void SortByRank(std::vector<std::shared_ptr<T>>& list, RankOf rankOf, bool highestFirst) {
  if (list.size() < 2) return;
  Ranks<T> ranks;
  for (auto const& item : list) ranks.emplace(item.get(), rankOf(*item));
  std::stable_sort(list.begin(), list.end(), [&](auto const& a, auto const& b) {
    return highestFirst ? ranks.at(a.get()) > ranks.at(b.get()) : ranks.at(a.get()) < ranks.at(b.get());
  });
}

template <typename T>
std::vector<std::shared_ptr<T>> Without(std::vector<std::shared_ptr<T>> const& list,
                                        std::vector<std::shared_ptr<T>> const& removed) {
  std::unordered_set<T const*> gone;
  for (auto const& item : removed) gone.insert(item.get());
  std::vector<std::shared_ptr<T>> kept;
  kept.reserve(list.size());
  for (auto const& item : list) {
    if (!gone.count(item.get())) kept.push_back(item);
  }
  return kept;
}

bool HasTargetedReservation(Advertiser const& advertiser) {
  auto reservation = advertiser.GetReservation();
  return reservation && reservation->GetAddress().IsSet();
}

}  // namespace

bool Interface::Swaps::Equal(Swaps const& other) const {
  if (connSwaps.size() != other.connSwaps.size() || advSwaps.size() != other.advSwaps.size()) return false;
  std::set<Connection const*> a, b;
  for (auto const& s : connSwaps) a.insert(s.in.get());
  for (auto const& s : other.connSwaps) b.insert(s.in.get());
  std::set<Advertiser const*> c, d;
  for (auto const& s : advSwaps) c.insert(s.in.get());
  for (auto const& s : other.advSwaps) d.insert(s.in.get());
  return a == b && c == d;
}

Interface::Address Interface::GetTargetAddress(Connection const& connection) const {
  if (connection.GetAddress().IsSet()) return connection.GetAddress();
  if (auto reservation = connection.GetReservation()) return reservation->GetAddress();
  return Address();
}

std::pair<Interface::Address, bool> Interface::GetTargetAddress(Advertiser const& advertiser) const {
  if (auto reservation = advertiser.GetReservation()) {
    auto const target = reservation->GetAddress();
    if (target.IsSet()) return {target, true};
  }
  return {advertiser.GetAddress(), false};
}

bool Interface::IsSameDevice(Address const& a, Address const& b) const {
  if (capabilities_.connDuplicateMac) return a == b;
  return a.GetMac() == b.GetMac();
}

bool Interface::HasSameTarget(Address const& target, Connection const& connection) const {
  if (!target.IsSet()) return false;
  auto const other = GetTargetAddress(connection);
  return other.IsSet() && IsSameDevice(target, other);
}

bool Interface::HasSameTarget(std::pair<Address, bool> const& target, Advertiser const& advertiser) const {
  auto const other = GetTargetAddress(advertiser);
  return (target.second || other.second) && IsSameDevice(target.first, other.first);
}

bool Interface::CanReplace(Connection const& active, Connection const& candidate) const {
  return GetRank(active) <= GetRank(candidate) && !active.HasReservation() &&
         !(active.IsProtected() && active.GetState() == Connection::State::opened);
}

bool Interface::CanReplace(Advertiser const& active, Advertiser const& candidate) const {
  return GetRank(active) <= GetRank(candidate) && !active.HasReservation() &&
         !(active.IsProtected() && active.GetState() == Advertiser::State::started);
}

bool Interface::CanActivateConnection(Connection const& connection) const {
  auto const target = GetTargetAddress(connection);
  if (!target.IsSet()) return true;
  return std::none_of(activeConnections_.begin(), activeConnections_.end(),
                      [&](ConnCtx const& ctx) { return HasSameTarget(target, *ctx.connection); });
}

std::vector<Interface::ConnSwap> Interface::PlanConnectionSwaps(ConnectionList candidates) const {
  auto ending = [](Connection const& c) {
    return c.GetState() == Connection::State::closing || c.GetState() == Connection::State::closed;
  };
  candidates.erase(std::remove_if(candidates.begin(), candidates.end(), [&](auto const& c) { return ending(*c); }),
                   candidates.end());
  std::vector<ConnSwap> swaps;
  if (candidates.empty()) return swaps;
  auto rankOf = [this](Connection const& c) { return GetRank(c); };
  ConnectionList active;
  for (auto const& ctx : activeConnections_) {
    if (!ending(*ctx.connection)) active.push_back(ctx.connection);
  }
  SortByRank(active, rankOf, false);
  SortByRank(candidates, rankOf, true);
  ConnectionList taken;
  std::size_t const total = GetResourceCount(Resource::Type::connection);

  for (auto const& c : candidates) {
    auto const target = GetTargetAddress(*c);
    if (std::any_of(taken.begin(), taken.end(), [&](auto const& t) { return HasSameTarget(target, *t); })) continue;
    auto replaced = active.end();
    auto same = std::find_if(active.begin(), active.end(), [&](auto const& a) { return HasSameTarget(target, *a); });
    if (same != active.end()) {
      if (!CanReplace(**same, *c)) continue;
      replaced = same;
    } else if (taken.size() + active.size() < total) {
      swaps.emplace_back(nullptr, c);
      taken.push_back(c);
      continue;
    } else if (!active.empty() && CanReplace(*active.front(), *c)) {
      replaced = active.begin();
    } else {
      break;
    }
    swaps.emplace_back(*replaced, c);
    taken.push_back(c);
    active.erase(replaced);
    if (active.empty()) break;
  }
  return swaps;
}

std::vector<Interface::AdvSwap> Interface::PlanAdvertiserSwaps(AdvertiserList candidates) const {
  auto ending = [](Advertiser const& a) {
    return a.GetState() == Advertiser::State::stopping || a.GetState() == Advertiser::State::stopped;
  };
  candidates.erase(std::remove_if(candidates.begin(), candidates.end(), [&](auto const& a) { return ending(*a); }),
                   candidates.end());
  std::vector<AdvSwap> swaps;
  if (candidates.empty()) return swaps;
  auto rankOf = [this](Advertiser const& a) { return GetRank(a); };
  AdvertiserList active;
  for (auto const& ctx : activeAdvertisers_) {
    if (!ending(*ctx.advertiser)) active.push_back(ctx.advertiser);
  }
  SortByRank(active, rankOf, false);
  SortByRank(candidates, rankOf, true);
  AdvertiserList taken;
  std::size_t const total = GetResourceCount(Resource::Type::advertiser);

  for (auto const& c : candidates) {
    auto const target = GetTargetAddress(*c);
    if (std::any_of(taken.begin(), taken.end(), [&](auto const& t) { return HasSameTarget(target, *t); })) continue;
    AdvertiserList same;
    for (auto const& a : active) {
      if (HasSameTarget(target, *a)) same.push_back(a);
    }
    if (std::any_of(same.begin(), same.end(), [&](auto const& a) { return !CanReplace(*a, *c); })) continue;
    if (!same.empty()) {
      AdvertiserList outs;
      for (auto const& a : same) {
        outs.push_back(a);
        taken.push_back(c);
        active.erase(std::find(active.begin(), active.end(), a));
        if (active.empty()) break;
      }
      swaps.emplace_back(std::move(outs), c);
      continue;
    }
    if (taken.size() + active.size() < total) {
      swaps.emplace_back(AdvertiserList{}, c);
      taken.push_back(c);
    } else if (!active.empty() && CanReplace(*active.front(), *c)) {
      swaps.emplace_back(AdvertiserList{active.front()}, c);
      taken.push_back(c);
      active.erase(active.begin());
      if (active.empty()) break;
    } else {
      break;
    }
  }
  return swaps;
}

void Interface::MatchConnectableSwaps(Swaps& plan, ConnectionList& heldConnections,
                                      AdvertiserList& heldAdvertisers) const {
  std::unordered_set<Connection const*> unmatched;
  for (auto const& swap : plan.connSwaps) {
    if (swap.in->GetDirection() == Connection::Direction::incoming) unmatched.insert(swap.in.get());
  }
  bool drop = false;
  std::vector<AdvSwap> kept;
  for (auto& swap : plan.advSwaps) {
    if (drop) continue;
    auto const connection = swap.in->GetConnection();
    if (!connection) {
      kept.push_back(std::move(swap));
    } else if (unmatched.erase(connection.get())) {
      kept.push_back(std::move(swap));
    } else {
      heldAdvertisers.push_back(swap.in);
      // A targeted reservation that lost its slot keeps the slots of this
      // plan free for it rather than for advertisers behind it.
      drop = HasTargetedReservation(*swap.in);
    }
  }
  plan.advSwaps = std::move(kept);
  std::vector<ConnSwap> keptConnections;
  for (auto& swap : plan.connSwaps) {
    if (swap.in->GetDirection() == Connection::Direction::incoming && unmatched.count(swap.in.get())) {
      heldConnections.push_back(swap.in);
    } else {
      keptConnections.push_back(std::move(swap));
    }
  }
  plan.connSwaps = std::move(keptConnections);
}

void Interface::ReadmitHeldConnections(Swaps const& previous, Swaps& plan, ConnectionList& heldConnections,
                                       AdvertiserList& heldAdvertisers, ConnectionList& connectionCandidates,
                                       AdvertiserList& /*advertiserCandidates*/) const {
  if (heldConnections.empty() && heldAdvertisers.empty()) return;
  SortByRank(heldConnections, [this](Connection const& c) { return GetRank(c); }, true);
  SortByRank(heldAdvertisers, [this](Advertiser const& a) { return GetRank(a); }, true);
  std::unordered_set<Connection const*> previousIns;
  for (auto const& swap : previous.connSwaps) previousIns.insert(swap.in.get());
  std::unordered_set<Connection const*> admitted;

  // One held connection and one held advertiser per step; held advertisers
  // wait for the next rotation run.
  ConnectionList const connections = heldConnections;
  std::size_t const steps = std::min(connections.size(), heldAdvertisers.size());
  for (std::size_t step = 0; step < steps; ++step) {
    auto const& c = connections[step];
    bool const advertiserWon = std::any_of(plan.advSwaps.begin(), plan.advSwaps.end(),
                                           [&](AdvSwap const& s) { return s.in->GetConnection() == c; });
    if (!advertiserWon) continue;
    connectionCandidates.push_back(c);
    auto swaps = PlanConnectionSwaps(connectionCandidates);
    std::unordered_set<Connection const*> ins;
    for (auto const& swap : swaps) ins.insert(swap.in.get());
    bool const keeps = ins.count(c.get()) &&
                       std::all_of(admitted.begin(), admitted.end(), [&](auto p) { return ins.count(p) > 0; }) &&
                       std::all_of(previousIns.begin(), previousIns.end(), [&](auto p) { return ins.count(p) > 0; });
    if (!keeps) {
      connectionCandidates.pop_back();
      continue;
    }
    admitted.insert(c.get());
    heldConnections.erase(std::find(heldConnections.begin(), heldConnections.end(), c));
    plan.connSwaps = std::move(swaps);
  }
}

Interface::Swaps Interface::PlanSwaps(AdvertiserList const& pendingAdvertisers,
                                      ConnectionList const& pendingConnections) const {
  Swaps result;
  ConnectionList heldConnections;
  AdvertiserList heldAdvertisers;
  std::size_t budget = pendingConnections.size() + pendingAdvertisers.size() + 1;
  while (budget > 0) {
    auto connectionCandidates = Without(pendingConnections, heldConnections);
    auto advertiserCandidates = Without(pendingAdvertisers, heldAdvertisers);
    Swaps plan;
    plan.connSwaps = PlanConnectionSwaps(connectionCandidates);
    plan.advSwaps = PlanAdvertiserSwaps(advertiserCandidates);
    std::size_t const heldC = heldConnections.size();
    std::size_t const heldA = heldAdvertisers.size();
    ReadmitHeldConnections(result, plan, heldConnections, heldAdvertisers, connectionCandidates,
                           advertiserCandidates);
    MatchConnectableSwaps(plan, heldConnections, heldAdvertisers);
    Swaps previous = std::move(result);
    result = std::move(plan);
    if (heldConnections.empty() && heldAdvertisers.empty()) break;
    if (result.connSwaps.size() == previous.connSwaps.size() && result.advSwaps.size() == previous.advSwaps.size() &&
        heldConnections.size() == heldC && heldAdvertisers.size() == heldA) {
      break;
    }
    --budget;
  }
  return result;
}

}  // namespace qorv
