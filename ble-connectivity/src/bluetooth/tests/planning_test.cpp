// Ranks and swap plans on request states built by the test.
#include "model_fixture.h"

#include <map>
#include <random>
#include <vector>

#include "reference_planner.h"

namespace qorv::bluetooth_test {
namespace {

// One request of a table row. A name starting with "*" is active.
struct Req {
  // Arguments are positional so a table row can stop after any field: a bare {"B"} is a pending
  // request with priority 0, no address, no reservation and no protection.
  Req(std::string n, std::uint16_t p = 0, std::string m = "", bool r = false, bool t = false, bool po = false)
      : name(std::move(n)), priority(p), mac(std::move(m)), reserved(r), targeted(t), protectedOpened(po) {}
  std::string name;
  std::uint16_t priority;
  std::string mac;       // own / peer address; "" unset
  bool reserved;         // with an untargeted reservation
  bool targeted;         // with a reservation aimed at its address
  bool protectedOpened;  // active, protected and opened/started
};

// Builds requests straight on the interface, with no user, so PlanSwaps sees exactly the states a
// table row describes. Active ones are put into the interface's lists through Access::AddActive,
// and each object's name is kept so Render can print a plan as text.
class PlanningTest : public ModelTest {
 protected:
  std::shared_ptr<Connection> MakeConnection(Req const& r, Connection::Direction direction =
                                                               Connection::Direction::outgoing) {
    Address const address = r.mac.empty() ? Address() : Public(r.mac);
    // Ids count up across every request of the fixture and are not reset by a new Make, so ids
    // stay distinct even when one test builds several interfaces.
    auto c = std::make_shared<Connection>(++ids, *iface, address, Phy::Le1M, 180s, direction, r.name);
    c->SetPriority(r.priority, std::nullopt);
    Reserve(*c, r, Type::connection, address);
    // Every request enters pending first; only a name starting with '*' goes on through opening to
    // opened and is added to the active list, which is what makes the planner count it as holding
    // a slot.
    c->OnStateChange(Connection::State::pending);
    bool const active = r.name[0] == '*';
    if (active) {
      c->OnStateChange(Connection::State::opening);
      c->OnStateChange(Connection::State::opened);
      // Protection is enabled only after opened, giving the "protected and opened" state that the
      // rank table maps to 0xFFFFFFFF.
      if (r.protectedOpened) c->EnableProtection(30s);
      Access::AddActive(*iface, c);
    }
    // Keyed by raw pointer; Render uses operator[], so an object not made here prints as an empty
    // name.
    names[c.get()] = r.name;
    return c;
  }
  // A connectable advertiser gets its own incoming connection named "<name>.c", built from a bare
  // Req: priority 0, no address, no reservation. Its name keeps a leading '*', so the connection
  // of an active advertiser is made active too.
  std::shared_ptr<Advertiser> MakeAdvertiser(Req const& r, bool connectable = false) {
    Address const address = r.mac.empty() ? Address() : Public(r.mac);
    std::shared_ptr<Connection> connection;
    if (connectable) {
      connection = MakeConnection({r.name + ".c"}, Connection::Direction::incoming);
    }
    auto a = std::make_shared<Advertiser>(++ids, *iface, address, Phy::Le1M, std::set<std::uint8_t>{37}, 0, 160,
                                          connection, 180s, r.name);
    a->SetPriority(r.priority, std::nullopt);
    Reserve(*a, r, Type::advertiser, address);
    a->OnStateChange(Advertiser::State::pending);
    if (r.name[0] == '*') {
      a->OnStateChange(Advertiser::State::starting);
      a->OnStateChange(Advertiser::State::started);
      if (r.protectedOpened) a->EnableProtection(30s);
      Access::AddActive(*iface, a);
    }
    names[a.get()] = r.name;
    return a;
  }
  // Makes no reservation unless one of the two flags is set. A targeted reservation carries the
  // request's address, an untargeted one an unset address. The fixture keeps a shared reference to
  // each, so none is freed while the fixture lives.
  template <typename T>
  void Reserve(T& object, Req const& r, Type type, Address const& address) {
    if (!r.reserved && !r.targeted) return;
    auto reservation = std::make_shared<TestReservation>(type, r.targeted ? address : Address());
    reservations.push_back(reservation);
    object.SetReservation(reservation);
  }
  // "out>in" per connection swap, "out+out>in" per advertiser swap.
  std::string Render(Interface::Swaps const& plan) {
    std::string text;
    for (auto const& s : plan.connSwaps) {
      // A swap into a free slot has no out and prints as ">B"; connection swaps are joined by
      // commas, e.g. ">B,*A>C".
      text += (text.empty() ? "" : ",") + (s.out ? names[s.out.get()] : "") + ">" + names[s.in.get()];
    }
    // The bar always appears and each advertiser swap is preceded by a space, so an empty plan
    // prints " |" and one free-slot advertiser swap " | >N".
    text += " |";
    for (auto const& s : plan.advSwaps) {
      std::string outs;
      for (auto const& o : s.out) outs += (outs.empty() ? "" : "+") + names[o.get()];
      text += " " + outs + ">" + names[s.in.get()];
    }
    return text;
  }

  std::uint16_t ids = 0;
  std::map<void const*, std::string> names;
  std::vector<std::shared_ptr<TestReservation>> reservations;
};

// In the expected ranks, a plain request's rank is its priority, an untargeted reservation adds
// 0x10001 and a targeted one 0x20002. Protection before opened or started adds one (3 gives 4),
// and protected and opened gives 0xFFFFFFFF. A targeted, protected request at 0xFFFF gives 0xFFFF
// + 0x20003.
TEST_F(PlanningTest, ranks_follow_priority_reservation_and_protection) {
  // All rows share one interface. Rows marked '*' stay in its active lists for the later rows,
  // which is harmless here because every row has its own address or none.
  Make(4, 4);
  struct Row {
    const char* what;
    Req req;
    bool connection;
    bool protect;
    bool opened;
    std::uint32_t rank;
  };
  const Row rows[] = {
      {"plain connection", {"c", 5, "C0:00:00:00:00:01"}, true, false, false, 5},
      {"reserved connection", {"c", 5, "C0:00:00:00:00:02", true}, true, false, false, 5 + 0x10001},
      {"targeted connection", {"c", 5, "C0:00:00:00:00:03", false, true}, true, false, false, 5 + 0x20002},
      {"protected before opened", {"c", 3, "C0:00:00:00:00:04"}, true, true, false, 4},
      {"protected and opened", {"*c", 3, "C0:00:00:00:00:05"}, true, true, true, 0xFFFFFFFF},
      {"targeted and protected", {"c", 0xFFFF, "C0:00:00:00:00:06", false, true}, true, true, false, 0xFFFF + 0x20003},
      {"plain advertiser", {"a", 7, ""}, false, false, false, 7},
      {"reserved advertiser", {"a", 7, "", true}, false, false, false, 7 + 0x10001},
      {"targeted advertiser", {"a", 7, "C0:00:00:00:00:07", false, true}, false, false, false, 7 + 0x20002},
      {"advertiser protected while starting", {"a", 7, ""}, false, true, false, 8},
      {"advertiser protected and started", {"*a", 7, ""}, false, true, true, 0xFFFFFFFF},
  };
  for (auto const& row : rows) {
    if (row.connection) {
      auto c = MakeConnection(row.req);
      // Protection is enabled after the request is built, so the "*" rows reach the opened or
      // started state first, while the others are protected while still pending.
      if (row.protect) c->EnableProtection(30s);
      EXPECT_EQ(iface->GetRank(*c), row.rank) << row.what;
    } else {
      auto a = MakeAdvertiser(row.req);
      if (row.protect) a->EnableProtection(30s);
      EXPECT_EQ(iface->GetRank(*a), row.rank) << row.what;
    }
  }
}

struct PlanRow {
  const char* what;
  std::uint16_t connSlots;
  std::vector<Req> requests;  // in queue order; "*" ones are active
  std::string plan;
};

// Each row gets a fresh interface with one advertiser slot and the row's number of connection
// slots; only connections are planned.
TEST_F(PlanningTest, connection_plans) {
  const PlanRow rows[] = {
      {"free slot first, then the lowest active is replaced",
       2, {{"*A", 0, "C0:00:00:00:00:01"}, {"B", 5, "C0:00:00:00:00:02"}, {"C", 3, "C0:00:00:00:00:03"}},
       ">B,*A>C |"},
      {"an equal rank takes turns with an unreserved unprotected active",
       1, {{"*A", 2, "C0:00:00:00:00:01"}, {"B", 2, "C0:00:00:00:00:02"}}, "*A>B |"},
      {"a protected opened active is never replaced",
       1, {{"*A", 0, "C0:00:00:00:00:01", false, false, true}, {"B", 9, "C0:00:00:00:00:02"}}, " |"},
      {"a reserved active is never replaced",
       1, {{"*A", 0, "C0:00:00:00:00:01", true}, {"B", 9, "C0:00:00:00:00:02", true}}, " |"},
      {"same device as an unreplaceable active waits although slots are free; planning goes on",
       3, {{"*A", 0, "C0:00:00:00:00:01", false, false, true}, {"B", 5, "C0:00:00:00:00:01"},
           {"C", 1, "C0:00:00:00:00:02"}},
       ">C |"},
      {"a second candidate for a planned device waits",
       3, {{"B", 2, "C0:00:00:00:00:01"}, {"C", 1, "C0:00:00:00:00:01"}, {"D", 0, "C0:00:00:00:00:02"}},
       ">B,>D |"},
      {"a same-device active is replaced in place",
       2, {{"*A", 1, "C0:00:00:00:00:01"}, {"*Z", 0, "C0:00:00:00:00:09"}, {"B", 1, "C0:00:00:00:00:01"}},
       "*A>B |"},
      {"no slot and an unreplaceable lowest active: planning stops",
       1, {{"*A", 5, "C0:00:00:00:00:01"}, {"B", 3, "C0:00:00:00:00:02"}, {"C", 3, "C0:00:00:00:00:03"}}, " |"},
      {"a skipped same-target candidate lets a later one replace",
       2, {{"*A", 5, "C0:00:00:00:00:01", false, false, true}, {"*D", 0, "C0:00:00:00:00:04"},
           {"B", 9, "C0:00:00:00:00:01"}, {"C", 1, "C0:00:00:00:00:02"}},
       "*D>C |"},
      {"ranks reorder the queue; equal ranks keep arrival order",
       2, {{"B", 1, "C0:00:00:00:00:01"}, {"C", 4, "C0:00:00:00:00:02"}, {"D", 1, "C0:00:00:00:00:03"}},
       ">C,>B |"},
      {"nothing pending", 2, {{"*A", 0, "C0:00:00:00:00:01"}}, " |"},
  };
  for (auto const& row : rows) {
    Make(1, row.connSlots);
    Interface::ConnectionList pending;
    for (auto const& r : row.requests) {
      auto c = MakeConnection(r);
      // Actives are known to the interface through its active list. Only the others are passed as
      // pending, in table order, which is also their arrival order for equal ranks.
      if (r.name[0] != '*') pending.push_back(c);
    }
    EXPECT_EQ(Render(iface->PlanSwaps({}, pending)), row.plan) << row.what;
    // The user and interface are dropped so the next row's Make starts from an empty interface.
    user.reset();
    iface.reset();
  }
}

// With connDuplicateMac off, a public and a random address sharing a MAC count as the same device;
// with it on they do not. Identical addresses always match, and different MACs never do.
TEST_F(PlanningTest, same_device_depends_on_the_duplicate_mac_capability) {
  for (bool duplicateMac : {false, true}) {
    auto caps = FullCapabilities();
    caps.connDuplicateMac = duplicateMac;
    Make(1, 2, 1, 1, caps);
    EXPECT_EQ(iface->IsSameDevice(Public("C0:00:00:00:00:01"), Random("C0:00:00:00:00:01")), !duplicateMac);
    EXPECT_TRUE(iface->IsSameDevice(Random("C0:00:00:00:00:01"), Random("C0:00:00:00:00:01")));
    EXPECT_FALSE(iface->IsSameDevice(Public("C0:00:00:00:00:01"), Public("C0:00:00:00:00:02")));
    user.reset();
    iface.reset();
  }
}

// Only active connections are listed per row. The pending connections come solely from connectable
// advertisers, as their ".c" incoming connections.
TEST_F(PlanningTest, advertiser_plans) {
  struct AdvRow {
    const char* what;
    std::uint16_t advSlots;
    std::uint16_t connSlots;
    std::vector<Req> connections;  // active connections only
    std::vector<std::pair<Req, bool>> advertisers;  // (request, connectable), queue order
    std::string plan;
  };
  const AdvRow rows[] = {
      {"a targeted reservation displaces two same-target advertisers in one swap",
       2, 1, {}, {{{"*A1", 0, "C0:00:00:00:00:07"}, false}, {{"*A2", 0, "C0:00:00:00:00:07"}, false},
                  {{"T", 0, "C0:00:00:00:00:07", false, true}, false}},
       " | *A1+*A2>T"},
      {"advertisers that only share their own address do not collide",
       3, 1, {}, {{{"*A1", 0, "C0:00:00:00:00:07"}, false}, {{"B", 0, "C0:00:00:00:00:07"}, false}}, " | >B"},
      {"a connectable advertiser gets both slots",
       1, 1, {}, {{{"K", 0, ""}, true}}, ">K.c | >K"},
      {"a connectable advertiser without a connection slot is held, the next one gets its slot",
       1, 1, {{"*X", 0, "C0:00:00:00:00:01", false, false, true}}, {{{"K", 5, ""}, true}, {{"N", 0, ""}, false}},
       " | >N"},
      {"an advertiser behind a held targeted one gets its slot in the next pass",
       2, 1, {{"*X", 0, "C0:00:00:00:00:01", false, false, true}},
       {{{"K", 0, "C0:00:00:00:00:08", false, true}, true}, {{"N", 0, ""}, false}}, " | >N"},
  };
  for (auto const& row : rows) {
    Make(row.advSlots, row.connSlots);
    for (auto const& r : row.connections) MakeConnection(r);
    Interface::AdvertiserList pendingAdvertisers;
    Interface::ConnectionList pendingConnections;
    for (auto const& [r, connectable] : row.advertisers) {
      auto a = MakeAdvertiser(r, connectable);
      // Active advertisers are already in the interface's list. For a pending connectable one,
      // both the advertiser and its incoming connection go to PlanSwaps, since it needs a slot of
      // each kind.
      if (r.name[0] == '*') continue;
      pendingAdvertisers.push_back(a);
      if (a->GetConnection()) pendingConnections.push_back(a->GetConnection());
    }
    EXPECT_EQ(Render(iface->PlanSwaps(pendingAdvertisers, pendingConnections)), row.plan) << row.what;
    user.reset();
    iface.reset();
  }
}

// A hand-made plan of three free-slot advertiser swaps, with no connection swap for K's
// connection, is passed to MatchConnectableSwaps, so K cannot get both slots and is held. When K
// is targeted, the swaps after it in the pass (N and M) are dropped as well; untargeted, they
// stay.
TEST_F(PlanningTest, a_held_targeted_advertiser_drops_the_advertiser_swaps_after_it_in_its_pass) {
  for (bool targeted : {false, true}) {
    Make(3, 1);
    auto k = MakeAdvertiser({"K", 0, "C0:00:00:00:00:08", false, targeted}, true);
    auto n = MakeAdvertiser({"N"});
    auto m = MakeAdvertiser({"M"});
    Interface::Swaps plan;
    for (auto const& a : {k, n, m}) plan.advSwaps.emplace_back(Interface::AdvertiserList{}, a);
    Interface::ConnectionList heldConnections;
    Interface::AdvertiserList heldAdvertisers;
    Access::Match(*iface, plan, heldConnections, heldAdvertisers);
    EXPECT_EQ(Render(plan), targeted ? " |" : " | >N >M") << targeted;
    ASSERT_EQ(heldAdvertisers.size(), 1u);
    EXPECT_EQ(heldAdvertisers[0], k);
    EXPECT_TRUE(heldConnections.empty());
    user.reset();
    iface.reset();
  }
}

TEST_F(PlanningTest, an_incoming_connection_whose_advertiser_lost_is_held) {
  Make(1, 1);
  auto k = MakeAdvertiser({"K"}, true);
  Interface::Swaps plan;
  // The reverse case: a swap into a free slot (null out) for K's incoming connection, with no swap
  // for K itself. The connection leaves the plan and is held.
  plan.connSwaps.emplace_back(nullptr, k->GetConnection());
  Interface::ConnectionList heldConnections;
  Interface::AdvertiserList heldAdvertisers;
  Access::Match(*iface, plan, heldConnections, heldAdvertisers);
  EXPECT_EQ(Render(plan), " |");
  ASSERT_EQ(heldConnections.size(), 1u);
  EXPECT_EQ(heldConnections[0], k->GetConnection());
}

// Plans on random states, with few devices and few priorities so that
// targets collide and ranks tie, equal those of the planner written straight
// from the rules, swap for swap and in order.
TEST_F(PlanningTest, plans_equal_the_straight_planner_on_random_states) {
  // A fixed seed makes every run see the same 1500 states. The loop also ends at the fifth
  // mismatch, to bound the failure output.
  std::mt19937 rng(15);
  auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
  const char* const macs[] = {"", "C0:00:00:00:00:01", "C0:00:00:00:00:02", "C0:00:00:00:00:03"};
  int differ = 0;
  for (int round = 0; round < 1500 && differ < 5; ++round) {
    // Slot counts run from 0 to 3, so states with no slot of a kind are covered too.
    Make(static_cast<std::uint16_t>(pick(4)), static_cast<std::uint16_t>(pick(4)));
    int k = 0;
    auto req = [&](bool active) {
      // Actives always get one of the three real MACs. A pending request does half the time, and
      // otherwise gets any of the four, the unset one included. Reservation comes one time in
      // four, targeting one in five, and opened protection for half the actives.
      std::string const mac = active || pick(2) ? macs[1 + pick(3)] : macs[pick(4)];
      return Req{(active ? "*" : "") + std::to_string(++k), static_cast<std::uint16_t>(pick(3)), mac, pick(4) == 0,
                 pick(5) == 0, active && pick(2) == 0};
    };
    for (int i = pick(4); i > 0; --i) MakeConnection(req(true));
    for (int i = pick(4); i > 0; --i) MakeAdvertiser(req(true));
    Interface::ConnectionList connections;
    Interface::AdvertiserList advertisers;
    for (int i = pick(10); i > 0; --i) {
      auto c = MakeConnection(req(false));
      // About one pending connection in six is protected before planning, which changes its rank
      // without making it active.
      if (pick(6) == 0) c->EnableProtection(30s);
      connections.push_back(c);
    }
    for (int i = pick(10); i > 0; --i) {
      auto a = MakeAdvertiser(req(false), pick(2) == 0);
      if (auto const& c = a->GetConnection()) {
        // A connectable advertiser's connection gets its own random priority, 0 to 2, and joins
        // the pending connections like any other.
        c->SetPriority(static_cast<std::uint16_t>(pick(3)), std::nullopt);
        connections.push_back(c);
      }
      advertisers.push_back(a);
    }
    // Connections are shuffled so queue order differs from creation order, while advertisers keep
    // creation order; both planners get the same lists.
    std::shuffle(connections.begin(), connections.end(), rng);
    // The reference planner runs first, on the same interface state, so both plans are built from
    // identical inputs.
    auto const expected = Render(reference::PlanSwaps(*iface, advertisers, connections));
    auto const got = Render(iface->PlanSwaps(advertisers, connections));
    if (got != expected) ++differ;
    EXPECT_EQ(got, expected) << "round " << round;
    user.reset();
    iface.reset();
  }
}

}  // namespace
}  // namespace qorv::bluetooth_test
