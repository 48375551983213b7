// Swap planning: which pending requests get a slot and which active ones
// give theirs up. Reads the interface, changes nothing.
//
// One planning run may take many passes: each connectable advertiser that
// finds no connection slot is held, and the next pass offers its slot to the
// requests behind it. Nothing the planner reads changes during a run, so each
// request's rank, target and replaceability are worked out once, the
// candidates are sorted once, and a pass walks them in that order with the
// held ones taken out of the walk: a pass costs what it visits rather than
// the length of the queues.
#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "bluetooth/connection.h"
#include "bluetooth/interface.h"

namespace qorv {

using Interface = Bluetooth::Interface;
using Connection = Interface::Connection;
using Advertiser = Interface::Advertiser;
using Address = Interface::Address;

namespace bluetoothdetail {

using AdvTarget = std::pair<Address, bool>;

// A request as one planning run sees it.
template <typename T, typename Target>
struct Planned {
  std::shared_ptr<T> request;
  std::uint32_t rank;
  Target target;
  // No live reservation, and not protected while on the air.
  bool replaceable;
};
using PlannedConnection = Planned<Connection, Address>;
using PlannedAdvertiser = Planned<Advertiser, AdvTarget>;

// Candidates are walked by rank, highest first, then by sequence: a
// candidate's place in the stably sorted queue, or a place after every
// candidate for one appended during readmission.
struct WalkKey {
  std::uint32_t rank;
  std::size_t sequence;
  bool operator<(WalkKey const& other) const {
    return rank != other.rank ? rank > other.rank : sequence < other.sequence;
  }
};

}  // namespace bluetoothdetail

using bluetoothdetail::AdvTarget;
using bluetoothdetail::PlannedAdvertiser;
using bluetoothdetail::PlannedConnection;
using bluetoothdetail::WalkKey;

namespace {

template <typename E>
bool CanReplaceEntry(E const& active, E const& candidate) {
  return active.replaceable && active.rank <= candidate.rank;
}

bool Ending(Connection const& c) {
  return c.GetState() == Connection::State::closing || c.GetState() == Connection::State::closed;
}
bool Ending(Advertiser const& a) {
  return a.GetState() == Advertiser::State::stopping || a.GetState() == Advertiser::State::stopped;
}

PlannedConnection Plan(Interface const& iface, std::shared_ptr<Connection> const& c) {
  bool const replaceable = !c->HasReservation() && !(c->IsProtected() && c->GetState() == Connection::State::opened);
  return {c, iface.GetRank(*c), iface.GetTargetAddress(*c), replaceable};
}
PlannedAdvertiser Plan(Interface const& iface, std::shared_ptr<Advertiser> const& a) {
  bool const replaceable = !a->HasReservation() && !(a->IsProtected() && a->GetState() == Advertiser::State::started);
  return {a, iface.GetRank(*a), iface.GetTargetAddress(*a), replaceable};
}

// The requests of a list that are not ending, stably sorted by rank: highest
// first for candidates, lowest first for active ones (equal ranks keep their
// queue or activation order).
template <typename E, typename List, typename Get>
std::vector<E> PlanList(Interface const& iface, List const& list, Get get, bool highestFirst) {
  std::vector<E> out;
  out.reserve(list.size());
  for (auto const& item : list) {
    auto const& request = get(item);
    if (!Ending(*request)) out.push_back(Plan(iface, request));
  }
  std::stable_sort(out.begin(), out.end(), [highestFirst](E const& a, E const& b) {
    return highestFirst ? a.rank > b.rank : a.rank < b.rank;
  });
  return out;
}

auto Self = [](auto const& p) -> auto const& { return p; };

// Connection swaps over candidates visited highest rank first: `each` calls
// the visitor with every candidate in order until the visitor returns false.
template <typename Each>
std::vector<Interface::ConnSwap> WalkConnectionSwaps(Interface const& iface, std::vector<PlannedConnection> active,
                                                      Each const& each) {
  std::vector<Interface::ConnSwap> swaps;
  std::vector<Address const*> taken;
  std::size_t const total = iface.GetResourceCount(Interface::Resource::Type::connection);
  auto same = [&](Address const& target, Address const& other) {
    return target.IsSet() && other.IsSet() && iface.IsSameDevice(target, other);
  };
  each([&](PlannedConnection const& c) {
    if (std::any_of(taken.begin(), taken.end(), [&](Address const* t) { return same(c.target, *t); })) return true;
    auto replaced = std::find_if(active.begin(), active.end(),
                                 [&](PlannedConnection const& a) { return same(c.target, a.target); });
    if (replaced != active.end()) {
      if (!CanReplaceEntry(*replaced, c)) return true;
    } else if (taken.size() + active.size() < total) {
      swaps.emplace_back(nullptr, c.request);
      taken.push_back(&c.target);
      return true;
    } else if (!active.empty() && CanReplaceEntry(active.front(), c)) {
      replaced = active.begin();
    } else {
      return false;
    }
    swaps.emplace_back(replaced->request, c.request);
    taken.push_back(&c.target);
    active.erase(replaced);
    return !active.empty();
  });
  return swaps;
}

// Advertiser swaps, likewise; one candidate displaces every same-target
// active advertiser at once and takes as many places.
template <typename Each>
std::vector<Interface::AdvSwap> WalkAdvertiserSwaps(Interface const& iface, std::vector<PlannedAdvertiser> active,
                                                     Each const& each) {
  std::vector<Interface::AdvSwap> swaps;
  std::vector<AdvTarget const*> taken;
  std::size_t const total = iface.GetResourceCount(Interface::Resource::Type::advertiser);
  auto same = [&](AdvTarget const& target, AdvTarget const& other) {
    return (target.second || other.second) && iface.IsSameDevice(target.first, other.first);
  };
  std::vector<std::size_t> hits;
  each([&](PlannedAdvertiser const& c) {
    if (std::any_of(taken.begin(), taken.end(), [&](AdvTarget const* t) { return same(c.target, *t); })) return true;
    hits.clear();
    for (std::size_t i = 0; i < active.size(); ++i) {
      if (same(c.target, active[i].target)) hits.push_back(i);
    }
    if (std::any_of(hits.begin(), hits.end(), [&](std::size_t i) { return !CanReplaceEntry(active[i], c); })) {
      return true;
    }
    if (!hits.empty()) {
      Interface::AdvertiserList outs;
      for (auto const i : hits) {
        outs.push_back(active[i].request);
        taken.push_back(&c.target);
      }
      for (auto i = hits.rbegin(); i != hits.rend(); ++i) active.erase(active.begin() + static_cast<std::ptrdiff_t>(*i));
      swaps.emplace_back(std::move(outs), c.request);
      return true;
    }
    if (taken.size() + active.size() < total) {
      swaps.emplace_back(Interface::AdvertiserList{}, c.request);
      taken.push_back(&c.target);
      return true;
    }
    if (!active.empty() && CanReplaceEntry(active.front(), c)) {
      swaps.emplace_back(Interface::AdvertiserList{active.front().request}, c.request);
      taken.push_back(&c.target);
      active.erase(active.begin());
      return !active.empty();
    }
    return false;
  });
  return swaps;
}

template <typename E>
auto EachOf(std::vector<E> const& list) {
  return [&list](auto const& visit) {
    for (auto const& e : list) {
      if (!visit(e)) return;
    }
  };
}

bool HasTargetedReservation(Advertiser const& advertiser) {
  auto reservation = advertiser.GetReservation();
  return reservation && reservation->GetAddress().IsSet();
}

}  // namespace

// What one planning run keeps between its passes.
struct Interface::PlanState {
  std::vector<PlannedConnection> connections;  // candidates, highest rank first
  std::vector<PlannedAdvertiser> advertisers;
  std::vector<PlannedConnection> activeConnections;  // lowest rank first
  std::vector<PlannedAdvertiser> activeAdvertisers;

  // Connection candidates are walked straight from the sorted list until one
  // is held; from then on by a map from walk key to index, since a held
  // connection may come back, at its own place or appended.
  bool walkMapped = false;
  std::map<WalkKey, std::size_t> connectionWalk;
  std::vector<WalkKey> walkKeys;
  // Held connections by rank, highest first, then by when they were held.
  std::map<WalkKey, std::size_t> heldConnections;
  std::vector<WalkKey> heldKeys;
  std::size_t holds = 0;
  std::size_t appended = 0;
  std::unordered_map<Connection const*, std::size_t> connectionIndex;

  // A held advertiser stays held for the run: the walk skips it through
  // `nextAdvertiser` (the next candidate not held at or after an index,
  // paths halved as they are followed).
  std::vector<std::size_t> nextAdvertiser;
  std::size_t heldAdvertisers = 0;
  std::unordered_map<Advertiser const*, std::size_t> advertiserIndex;

  void Start() {
    nextAdvertiser.resize(advertisers.size() + 1);
    for (std::size_t i = 0; i < nextAdvertiser.size(); ++i) nextAdvertiser[i] = i;
  }

  std::vector<ConnSwap> PlanConnections(Interface const& iface) const {
    if (!walkMapped) return WalkConnectionSwaps(iface, activeConnections, EachOf(connections));
    return WalkConnectionSwaps(iface, activeConnections, [this](auto const& visit) {
      for (auto const& entry : connectionWalk) {
        if (!visit(connections[entry.second])) return;
      }
    });
  }
  std::size_t NextAdvertiser(std::size_t i) {
    while (nextAdvertiser[i] != i) {
      nextAdvertiser[i] = nextAdvertiser[nextAdvertiser[i]];
      i = nextAdvertiser[i];
    }
    return i;
  }
  std::vector<AdvSwap> PlanAdvertisers(Interface const& iface) {
    return WalkAdvertiserSwaps(iface, activeAdvertisers, [this](auto const& visit) {
      for (auto i = NextAdvertiser(0); i < advertisers.size(); i = NextAdvertiser(i + 1)) {
        if (!visit(advertisers[i])) return;
      }
    });
  }

  void MapWalk() {
    if (walkMapped) return;
    walkMapped = true;
    walkKeys.resize(connections.size());
    heldKeys.resize(connections.size());
    for (std::size_t i = 0; i < connections.size(); ++i) {
      walkKeys[i] = {connections[i].rank, i};
      connectionWalk.emplace_hint(connectionWalk.end(), walkKeys[i], i);
      connectionIndex.emplace(connections[i].request.get(), i);
    }
  }
  void Hold(Connection const& c) {
    MapWalk();
    auto const it = connectionIndex.find(&c);
    if (it == connectionIndex.end()) return;
    auto const index = it->second;
    Unwalk(index);
    WalkKey const key{connections[index].rank, holds++};
    heldConnections.emplace(key, index);
    heldKeys[index] = key;
  }
  void Unwalk(std::size_t index) {
    auto const it = connectionWalk.find(walkKeys[index]);
    if (it != connectionWalk.end() && it->second == index) connectionWalk.erase(it);
  }
  // Puts a connection into the walk under `key`.
  void Walk(std::size_t index, WalkKey const& key) {
    Unwalk(index);
    walkKeys[index] = key;
    connectionWalk.emplace(key, index);
  }
  void Hold(Advertiser const& a) {
    if (advertiserIndex.empty()) {
      for (std::size_t i = 0; i < advertisers.size(); ++i) advertiserIndex.emplace(advertisers[i].request.get(), i);
    }
    auto const it = advertiserIndex.find(&a);
    if (it == advertiserIndex.end() || nextAdvertiser[it->second] != it->second) return;
    nextAdvertiser[it->second] = it->second + 1;
    ++heldAdvertisers;
  }
};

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
  auto const planned = PlanList<PlannedConnection>(*this, candidates, Self, true);
  if (planned.empty()) return {};
  auto const active =
      PlanList<PlannedConnection>(*this, activeConnections_, [](ConnCtx const& c) -> auto const& { return c.connection; },
                                  false);
  return WalkConnectionSwaps(*this, active, EachOf(planned));
}

std::vector<Interface::AdvSwap> Interface::PlanAdvertiserSwaps(AdvertiserList candidates) const {
  auto const planned = PlanList<PlannedAdvertiser>(*this, candidates, Self, true);
  if (planned.empty()) return {};
  auto const active =
      PlanList<PlannedAdvertiser>(*this, activeAdvertisers_, [](AdvCtx const& a) -> auto const& { return a.advertiser; },
                                  false);
  return WalkAdvertiserSwaps(*this, active, EachOf(planned));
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

void Interface::ReadmitHeldConnections(PlanState& state, Swaps const& previous, Swaps& plan) const {
  // One held connection and one held advertiser per step, held connections
  // by rank: a step does something only when the connection's advertiser won
  // a swap in this pass. Held advertisers wait for the next rotation run.
  std::size_t const steps = std::min(state.heldConnections.size(), state.heldAdvertisers);
  if (steps == 0) return;
  std::unordered_set<Connection const*> winners;
  for (auto const& swap : plan.advSwaps) {
    if (auto const& c = swap.in->GetConnection()) winners.insert(c.get());
  }
  if (winners.empty()) return;
  std::vector<std::size_t> tried;
  std::size_t step = 0;
  for (auto it = state.heldConnections.begin(); it != state.heldConnections.end() && step < steps; ++it, ++step) {
    if (winners.count(state.connections[it->second].request.get())) {
      tried.push_back(it->second);
      if (tried.size() == winners.size()) break;
    }
  }

  std::unordered_set<Connection const*> previousIns;
  for (auto const& swap : previous.connSwaps) previousIns.insert(swap.in.get());
  std::unordered_set<Connection const*> admitted;
  std::vector<std::size_t> readmitted;
  for (auto const index : tried) {
    auto const& c = state.connections[index];
    // Appended to the candidates: after every candidate of its rank.
    state.Walk(index, {c.rank, state.connections.size() + state.appended++});
    auto swaps = state.PlanConnections(*this);
    std::unordered_set<Connection const*> ins;
    for (auto const& swap : swaps) ins.insert(swap.in.get());
    bool const keeps = ins.count(c.request.get()) &&
                       std::all_of(admitted.begin(), admitted.end(), [&](auto p) { return ins.count(p) > 0; }) &&
                       std::all_of(previousIns.begin(), previousIns.end(), [&](auto p) { return ins.count(p) > 0; });
    if (!keeps) {
      state.Unwalk(index);
      continue;
    }
    admitted.insert(c.request.get());
    state.heldConnections.erase(state.heldKeys[index]);
    readmitted.push_back(index);
    plan.connSwaps = std::move(swaps);
  }
  // Back in their own places for the next pass.
  for (auto const index : readmitted) state.Walk(index, {state.connections[index].rank, index});
}

Interface::Swaps Interface::PlanSwaps(AdvertiserList const& pendingAdvertisers,
                                      ConnectionList const& pendingConnections) const {
  PlanState state;
  state.connections = PlanList<PlannedConnection>(*this, pendingConnections, Self, true);
  state.advertisers = PlanList<PlannedAdvertiser>(*this, pendingAdvertisers, Self, true);
  state.activeConnections = PlanList<PlannedConnection>(
      *this, activeConnections_, [](ConnCtx const& c) -> auto const& { return c.connection; }, false);
  state.activeAdvertisers = PlanList<PlannedAdvertiser>(
      *this, activeAdvertisers_, [](AdvCtx const& a) -> auto const& { return a.advertiser; }, false);
  state.Start();

  Swaps result;
  std::size_t budget = pendingConnections.size() + pendingAdvertisers.size() + 1;
  ConnectionList heldConnections;
  AdvertiserList heldAdvertisers;
  while (budget > 0) {
    Swaps plan;
    plan.connSwaps = state.PlanConnections(*this);
    plan.advSwaps = state.PlanAdvertisers(*this);
    std::size_t const heldC = state.heldConnections.size();
    std::size_t const heldA = state.heldAdvertisers;
    ReadmitHeldConnections(state, result, plan);
    heldConnections.clear();
    heldAdvertisers.clear();
    MatchConnectableSwaps(plan, heldConnections, heldAdvertisers);
    for (auto const& c : heldConnections) state.Hold(*c);
    for (auto const& a : heldAdvertisers) state.Hold(*a);
    Swaps previous = std::move(result);
    result = std::move(plan);
    if (state.heldConnections.empty() && state.heldAdvertisers == 0) break;
    if (result.connSwaps.size() == previous.connSwaps.size() && result.advSwaps.size() == previous.advSwaps.size() &&
        state.heldConnections.size() == heldC && state.heldAdvertisers == heldA) {
      break;
    }
    --budget;
  }
  return result;
}

}  // namespace qorv
