// The swap planner written straight from its rules, each pass planning from
// fresh copies of the queues: the oracle that the interface's own planner,
// which walks sorted candidates once per run, must agree with exactly.
#pragma once

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "bluetooth/connection.h"
#include "bluetooth/interface.h"
#include "interface_test_access.h"

namespace qorv::bluetooth_test::reference {

using Interface = Bluetooth::Interface;
using Connection = Interface::Connection;
using Advertiser = Interface::Advertiser;
using Access = bluetoothdetail::InterfaceTestAccess;

// Sorts by the given rank, descending when highestFirst is set. The sort is stable, so entries of
// equal rank keep their input order: ranks [2, 5, 2] sorted highest first give [5, 2, 2], with the
// two 2s in the order they arrived.
template <typename T, typename RankOf>
void SortByRank(std::vector<std::shared_ptr<T>>& list, RankOf rankOf, bool highestFirst) {
  std::stable_sort(list.begin(), list.end(), [&](auto const& a, auto const& b) {
    return highestFirst ? rankOf(*a) > rankOf(*b) : rankOf(*a) < rankOf(*b);
  });
}

// Returns the entries of list that are not in removed, keeping their order. Entries are compared
// as shared_ptr, so only the same object counts as a match.
template <typename T>
std::vector<std::shared_ptr<T>> Without(std::vector<std::shared_ptr<T>> const& list,
                                        std::vector<std::shared_ptr<T>> const& removed) {
  std::vector<std::shared_ptr<T>> kept;
  for (auto const& item : list) {
    if (std::find(removed.begin(), removed.end(), item) == removed.end()) kept.push_back(item);
  }
  return kept;
}

// Drops closing and closed candidates, then walks the rest highest rank first against the active
// connections lowest rank first. A candidate is skipped if one already taken shares its target. If
// an active connection has its target, that one is replaced or the candidate is skipped. Otherwise
// the candidate takes a free slot, or replaces the lowest-ranked active connection. The walk stops
// at the first candidate that finds neither.
inline std::vector<Interface::ConnSwap> PlanConnectionSwaps(Interface const& i, Interface::ConnectionList candidates) {
  auto ending = [](Connection const& c) {
    return c.GetState() == Connection::State::closing || c.GetState() == Connection::State::closed;
  };
  candidates.erase(std::remove_if(candidates.begin(), candidates.end(), [&](auto const& c) { return ending(*c); }),
                   candidates.end());
  std::vector<Interface::ConnSwap> swaps;
  // With nothing left to plan, the active list is never built.
  if (candidates.empty()) return swaps;
  auto rankOf = [&i](Connection const& c) { return i.GetRank(c); };
  Interface::ConnectionList active;
  for (auto const& a : Access::ActiveConnections(i)) {
    if (!ending(*a)) active.push_back(a);
  }
  SortByRank(active, rankOf, false);
  SortByRank(candidates, rankOf, true);
  Interface::ConnectionList taken;
  // Free room is total minus taken minus remaining active. With total 3 and 2 active, the first
  // candidate with a new target gets a slot with no outgoing connection (0 + 2 < 3). The next one
  // sees 1 + 2 = 3 and must replace. A replacement moves one from active to taken, so the sum
  // stays the same.
  std::size_t const total = i.GetResourceCount(Interface::Resource::Type::connection);

  for (auto const& c : candidates) {
    auto const target = i.GetTargetAddress(*c);
    // Only one incoming connection per target.
    if (std::any_of(taken.begin(), taken.end(), [&](auto const& t) { return i.HasSameTarget(target, *t); })) continue;
    auto replaced = active.end();
    auto same = std::find_if(active.begin(), active.end(), [&](auto const& a) { return i.HasSameTarget(target, *a); });
    if (same != active.end()) {
      // An unreplaceable connection with the same target blocks only this candidate; later
      // candidates are still tried.
      if (!i.CanReplace(**same, *c)) continue;
      replaced = same;
    } else if (taken.size() + active.size() < total) {
      swaps.emplace_back(nullptr, c);
      taken.push_back(c);
      continue;
    } else if (!active.empty() && i.CanReplace(*active.front(), *c)) {
      replaced = active.begin();
    } else {
      break;
    }
    // The swap is recorded before the erase because replaced is an iterator into active.
    swaps.emplace_back(*replaced, c);
    taken.push_back(c);
    active.erase(replaced);
    // Once no active connection is left, the walk ends even if free slots remain.
    if (active.empty()) break;
  }
  return swaps;
}

// Follows the connection planner, with one difference for advertisers that share the candidate's
// target. All of them go out in a single swap, and the candidate is skipped if any of them cannot
// be replaced.
inline std::vector<Interface::AdvSwap> PlanAdvertiserSwaps(Interface const& i, Interface::AdvertiserList candidates) {
  auto ending = [](Advertiser const& a) {
    return a.GetState() == Advertiser::State::stopping || a.GetState() == Advertiser::State::stopped;
  };
  candidates.erase(std::remove_if(candidates.begin(), candidates.end(), [&](auto const& a) { return ending(*a); }),
                   candidates.end());
  std::vector<Interface::AdvSwap> swaps;
  if (candidates.empty()) return swaps;
  auto rankOf = [&i](Advertiser const& a) { return i.GetRank(a); };
  Interface::AdvertiserList active;
  for (auto const& a : Access::ActiveAdvertisers(i)) {
    if (!ending(*a)) active.push_back(a);
  }
  SortByRank(active, rankOf, false);
  SortByRank(candidates, rankOf, true);
  Interface::AdvertiserList taken;
  std::size_t const total = i.GetResourceCount(Interface::Resource::Type::advertiser);

  for (auto const& c : candidates) {
    auto const target = i.GetTargetAddress(*c);
    if (std::any_of(taken.begin(), taken.end(), [&](auto const& t) { return i.HasSameTarget(target, *t); })) continue;
    Interface::AdvertiserList same;
    for (auto const& a : active) {
      if (i.HasSameTarget(target, *a)) same.push_back(a);
    }
    // any_of on an empty list is false, so a candidate with no same-target advertiser moves on to
    // the slot checks.
    if (std::any_of(same.begin(), same.end(), [&](auto const& a) { return !i.CanReplace(*a, *c); })) continue;
    if (!same.empty()) {
      Interface::AdvertiserList outs;
      // c is pushed to taken once per outgoing advertiser, keeping taken plus active constant.
      // With two same-target advertisers, outs gets 2, taken gets c twice and active shrinks by 2.
      // The break here leaves only this inner loop.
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
      swaps.emplace_back(Interface::AdvertiserList{}, c);
      taken.push_back(c);
    } else if (!active.empty() && i.CanReplace(*active.front(), *c)) {
      swaps.emplace_back(Interface::AdvertiserList{active.front()}, c);
      taken.push_back(c);
      active.erase(active.begin());
      if (active.empty()) break;
    } else {
      break;
    }
  }
  return swaps;
}

// Retries held connections, highest rank first, one per step. A step runs only if a planned
// advertiser swap brings in an advertiser whose GetConnection is that connection. The connection
// is added to the candidates and the connection plan is rebuilt. The new plan is kept only if it
// brings in this connection, every one admitted in earlier steps and every one the previous result
// brought in.
inline void ReadmitHeldConnections(Interface const& i, Interface::Swaps const& previous, Interface::Swaps& plan,
                                   Interface::ConnectionList& heldConnections, Interface::AdvertiserList& heldAdvertisers,
                                   Interface::ConnectionList& connectionCandidates) {
  if (heldConnections.empty() && heldAdvertisers.empty()) return;
  SortByRank(heldConnections, [&i](Connection const& c) { return i.GetRank(c); }, true);
  SortByRank(heldAdvertisers, [&i](Advertiser const& a) { return i.GetRank(a); }, true);
  // Connections brought in by the previous pass; a readmission may not push any of them out.
  std::unordered_set<Connection const*> previousIns;
  for (auto const& swap : previous.connSwaps) previousIns.insert(swap.in.get());
  std::unordered_set<Connection const*> admitted;

  // One held connection and one held advertiser per step; held advertisers
  // wait for the next rotation run.
  Interface::ConnectionList const connections = heldConnections;
  // Steps are capped by both held lists. For example, three held connections and one held
  // advertiser try only the top-ranked connection. The loop reads the copy above because
  // heldConnections is erased in it.
  std::size_t const steps = std::min(connections.size(), heldAdvertisers.size());
  for (std::size_t step = 0; step < steps; ++step) {
    auto const& c = connections[step];
    bool const advertiserWon = std::any_of(plan.advSwaps.begin(), plan.advSwaps.end(),
                                           [&](Interface::AdvSwap const& s) { return s.in->GetConnection() == c; });
    if (!advertiserWon) continue;
    // On acceptance c stays in connectionCandidates, so later steps plan with it.
    connectionCandidates.push_back(c);
    auto swaps = PlanConnectionSwaps(i, connectionCandidates);
    std::unordered_set<Connection const*> ins;
    for (auto const& swap : swaps) ins.insert(swap.in.get());
    bool const keeps = ins.count(c.get()) &&
                       std::all_of(admitted.begin(), admitted.end(), [&](auto p) { return ins.count(p) > 0; }) &&
                       std::all_of(previousIns.begin(), previousIns.end(), [&](auto p) { return ins.count(p) > 0; });
    if (!keeps) {
      // Removes c again, so the next step plans from the candidates as they were.
      connectionCandidates.pop_back();
      continue;
    }
    admitted.insert(c.get());
    heldConnections.erase(std::find(heldConnections.begin(), heldConnections.end(), c));
    plan.connSwaps = std::move(swaps);
  }
}

// Repeats planning passes. Each pass starts from fresh candidate lists without the held entries
// and plans connections and advertisers separately. It then readmits held connections and hands
// the plan and both held lists to Access::Match. Passes stop when nothing is held, when a pass
// repeats the previous one's swap counts and held counts, or when the budget runs out. For
// example, 2 pending connections and 1 pending advertiser allow at most 4 passes.
inline Interface::Swaps PlanSwaps(Interface const& i, Interface::AdvertiserList const& pendingAdvertisers,
                                  Interface::ConnectionList const& pendingConnections) {
  Interface::Swaps result;
  Interface::ConnectionList heldConnections;
  Interface::AdvertiserList heldAdvertisers;
  std::size_t budget = pendingConnections.size() + pendingAdvertisers.size() + 1;
  while (budget > 0) {
    auto connectionCandidates = Without(pendingConnections, heldConnections);
    auto advertiserCandidates = Without(pendingAdvertisers, heldAdvertisers);
    Interface::Swaps plan;
    plan.connSwaps = PlanConnectionSwaps(i, connectionCandidates);
    plan.advSwaps = PlanAdvertiserSwaps(i, advertiserCandidates);
    // Held sizes before readmission and matching, used to spot a pass that changed nothing.
    std::size_t const heldC = heldConnections.size();
    std::size_t const heldA = heldAdvertisers.size();
    // result still holds the previous pass's plan here (empty on the first pass). It is what
    // ReadmitHeldConnections must keep intact.
    ReadmitHeldConnections(i, result, plan, heldConnections, heldAdvertisers, connectionCandidates);
    Access::Match(i, plan, heldConnections, heldAdvertisers);
    Interface::Swaps previous = std::move(result);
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


}  // namespace qorv::bluetooth_test::reference
