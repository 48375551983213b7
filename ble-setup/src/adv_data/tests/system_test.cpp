// The netlink client against the kernel, in a network namespace of the test's
// own, driven by `ip`.

#include <net/if.h>
#include <sys/sysinfo.h>

#include <gtest/gtest.h>

#include "adv_data/system.h"
#include "nl_messages.h"
#include "test_loop.h"
#include "test_support.h"

namespace {

using namespace qorv::adv_data_testing;
using namespace qorv::ble_adv_data_modules::norva_network;
using qorv::IpAddress;
using qorv::MacAddress;

// A veth pair whose far end is up, so `name` runs once it is up itself.
std::string Veth(std::string const& name, std::string const& mac) {
  // The peer is named after `name` with a trailing p and is brought up first, so `name` has a
  // carrier as soon as it is up itself.
  return "ip link add " + name + " address " + mac + " type veth peer name " + name + "p && ip link set " + name +
         "p up && ip link set " + name + " up";
}

// Waits until the kernel reports the interface's operational state.
std::string AwaitState(std::string const& name, std::string const& state) {
  // At most 200 polls 50 ms apart, about ten seconds; the loop exits 0 on a match and 1 when it
  // runs out.
  return "for i in $(seq 200); do ip -o link show " + name + " | grep -q 'state " + state +
         "' && exit 0; sleep 0.05; done; exit 1";
}

// if_nametoindex gives 0 for a name that does not exist, so the index of a link that will be
// deleted must be taken beforehand.
int Index(std::string const& name) { return static_cast<int>(if_nametoindex(name.c_str())); }

class SystemAgainstKernel : public ::testing::Test {
protected:
  void SetUp() override {
    QORV_NEED_NETNS();
    ASSERT_TRUE(Sh(Veth("wan0", "02:00:00:00:00:01")));
    ASSERT_TRUE(Sh(AwaitState("wan0", "UP")));
    ASSERT_TRUE(Sh("ip addr add 10.0.0.1/24 dev wan0"));
    io_ = std::make_shared<asio::io_context>();
  }

  // Called after the test's own ip setup, so that setup shows in the first dumps. The
  // subscriptions are made at once and only record what they are given.
  void Make(std::chrono::milliseconds second) {
    Timing timing;
    timing.second = second;
    system_ = std::make_unique<System>(io_, timing);
    linksSubscription_ = system_->NotifyOnLinksUpdate([this](System::LinkMap const& links) { linkUpdates_.push_back(links); });
    routesSubscription_ =
        system_->NotifyOnRoutesUpdate([this](System::RouteSet const& routes) { routeUpdates_.push_back(routes); });
  }

  // Runs the loop until the answer comes; if it never does, the EXPECT fails and an empty map is
  // returned.
  System::LinkMap Links() {
    std::optional<System::LinkMap> links;
    qorv::ScopedLink link = system_->GetLinks([&](System::LinkMap const& map, std::error_code const& error) {
      EXPECT_FALSE(error);
      links = map;
    });
    EXPECT_TRUE(RunUntil(*io_, [&] { return links.has_value(); }));
    return links.value_or(System::LinkMap{});
  }

  System::RouteSet Routes() {
    std::optional<System::RouteSet> routes;
    qorv::ScopedLink link = system_->GetRoutes([&](System::RouteSet const& set, std::error_code const& error) {
      EXPECT_FALSE(error);
      routes = set;
    });
    EXPECT_TRUE(RunUntil(*io_, [&] { return routes.has_value(); }));
    return routes.value_or(System::RouteSet{});
  }

  // Default routes of the main table leaving through `iface`, with metrics.
  std::vector<std::optional<std::uint32_t>> Defaults(System::RouteSet const& routes, std::string const& iface) {
    std::vector<std::optional<std::uint32_t>> metrics;
    for (auto const& route : routes) {
      // A route without a destination is a default route. Its priority is the metric, left empty
      // when none was reported.
      if (!route.dst && route.table == System::MainTableId() && route.oif == Index(iface)) {
        metrics.push_back(route.priority);
      }
    }
    return metrics;
  }

  bool HasRouteTo(System::RouteSet const& routes, char const* dst) {
    for (auto const& route : routes) {
      if (route.dst && *route.dst == IpAddress(std::string(dst))) return true;
    }
    return false;
  }

  std::shared_ptr<asio::io_context> io_;
  std::unique_ptr<System> system_;
  std::vector<System::LinkMap> linkUpdates_;
  std::vector<System::RouteSet> routeUpdates_;
  qorv::ScopedLink linksSubscription_;
  qorv::ScopedLink routesSubscription_;
};

TEST_F(SystemAgainstKernel, first_answers_come_from_the_dumps_without_an_update) {
  ASSERT_TRUE(Sh("ip route add default via 10.0.0.2 dev wan0"));
  Make(std::chrono::milliseconds(100));
  bool early = false;
  qorv::ScopedLink probe = system_->GetLinks([&](System::LinkMap const&, std::error_code const&) { early = true; });
  // GetLinks does not answer from inside the call; the answer needs the loop to run.
  EXPECT_FALSE(early);

  System::LinkMap const links = Links();
  ASSERT_EQ(links.count(Index("wan0")), 1u);
  System::LinkCtx const& wan0 = links.at(Index("wan0"));
  EXPECT_EQ(wan0.name, "wan0");
  EXPECT_TRUE(wan0.running);
  ASSERT_TRUE(wan0.mac);
  EXPECT_EQ(wan0.mac->ToString(), "02:00:00:00:00:01");
  // The kernel reports lo's all-zero hardware address like any other.
  System::LinkCtx const& lo = links.at(Index("lo"));
  EXPECT_EQ(lo.name, "lo");
  EXPECT_TRUE(lo.running);
  // The earlier probe is answered by the same dump, before Links() returns.
  EXPECT_TRUE(early);

  System::RouteSet const routes = Routes();
  ASSERT_EQ(Defaults(routes, "wan0").size(), 1u);
  for (auto const& route : routes) {
    if (!route.dst && route.oif == Index("wan0")) {
      EXPECT_EQ(route.type, RTN_UNICAST);
      EXPECT_TRUE(route.gateway && *route.gateway == IpAddress(std::string("10.0.0.2")));
    }
  }
  // Two requests before the next turn: the first job answers both.
  int answers = 0;
  qorv::ScopedLink a = system_->GetLinks([&](auto const&, auto const&) { ++answers; });
  qorv::ScopedLink b = system_->GetLinks([&](auto const&, auto const&) { ++answers; });
  // c is unlinked before the loop runs, so its +100 never counts and answers stays at 2.
  qorv::Link c = system_->GetLinks([&](auto const&, auto const&) { answers += 100; });
  c.Unlink();
  RunFor(*io_, std::chrono::milliseconds(50));
  EXPECT_EQ(answers, 2);
  // The dumps fill the state without publishing, so neither subscription has fired.
  EXPECT_TRUE(linkUpdates_.empty());
  EXPECT_TRUE(routeUpdates_.empty());
}

TEST_F(SystemAgainstKernel, burst_of_link_changes_gives_one_update) {
  Make(std::chrono::seconds(1));
  Links();
  Routes();
  // With a one-second unit, three address changes in one ip batch are expected to come out as one
  // update carrying the last MAC.
  ASSERT_TRUE(Sh("printf 'link set wan0 address 02:00:00:00:00:03\\nlink set wan0 address 02:00:00:00:00:04\\nlink set wan0 address 02:00:00:00:00:05\\n' | ip -batch -"));
  ASSERT_TRUE(RunUntil(*io_, [&] { return !linkUpdates_.empty(); }));
  // 1.5 s leaves time for a second update to show up if the burst were split.
  RunFor(*io_, std::chrono::milliseconds(1500));
  EXPECT_EQ(linkUpdates_.size(), 1u);
  EXPECT_EQ(linkUpdates_.front().at(Index("wan0")).mac->ToString(), "02:00:00:00:00:05");

  // Down at the far end: no carrier, so not running; its routes go with it.
  ASSERT_TRUE(Sh("ip link set wan0p down"));
  ASSERT_TRUE(RunUntil(*io_, [&] { return linkUpdates_.size() == 2; }));
  EXPECT_FALSE(linkUpdates_.back().at(Index("wan0")).running);
}

TEST_F(SystemAgainstKernel, metric_only_change_publishes_nothing) {
  ASSERT_TRUE(Sh("ip route add default via 10.0.0.2 dev wan0 metric 5"));
  Make(std::chrono::milliseconds(100));
  Links();
  Routes();
  // The metric 10 route is added before the metric 5 one goes, so a default route exists
  // throughout; the two differ only in priority.
  ASSERT_TRUE(Sh("ip route add default via 10.0.0.2 dev wan0 metric 10 && ip route del default via 10.0.0.2 dev wan0 metric 5"));
  // If the swap published anything, its update would come first in routeUpdates_ and the check
  // below would fail.
  RunFor(*io_, std::chrono::milliseconds(500));
  // A real change afterwards: its update is the first one.
  ASSERT_TRUE(Sh("ip route add 10.9.9.0/24 dev wan0"));
  ASSERT_TRUE(RunUntil(*io_, [&] { return !routeUpdates_.empty(); }));
  EXPECT_TRUE(HasRouteTo(routeUpdates_.front(), "10.9.9.0/24"));
  // Although nothing was published for the swap, the stored route already carries metric 10.
  EXPECT_EQ(Defaults(routeUpdates_.front(), "wan0"), (std::vector<std::optional<std::uint32_t>>{10u}));
}

TEST_F(SystemAgainstKernel, deleting_one_of_two_default_routes_keeps_the_other) {
  ASSERT_TRUE(Sh("ip route add default via 10.0.0.2 dev wan0 metric 5 && "
                 "ip route add default via 10.0.0.2 dev wan0 metric 10"));
  Make(std::chrono::milliseconds(100));
  Links();
  // Two default routes that differ only in metric count as one.
  ASSERT_EQ(Defaults(Routes(), "wan0").size(), 1u);
  ASSERT_TRUE(Sh("ip route del default via 10.0.0.2 dev wan0 metric 5"));
  RunFor(*io_, std::chrono::milliseconds(500));
  ASSERT_TRUE(Sh("ip route add 10.9.9.0/24 dev wan0"));
  ASSERT_TRUE(RunUntil(*io_, [&] { return !routeUpdates_.empty() && HasRouteTo(routeUpdates_.back(), "10.9.9.0/24"); }));
  EXPECT_EQ(Defaults(routeUpdates_.back(), "wan0"), (std::vector<std::optional<std::uint32_t>>{10u}));
  // A fresh dump agrees with the published set.
  EXPECT_EQ(Defaults(Routes(), "wan0").size(), 1u);
}

TEST_F(SystemAgainstKernel, deleted_link_takes_its_routes) {
  ASSERT_TRUE(Sh(Veth("lte0", "02:00:00:00:00:02")));
  ASSERT_TRUE(Sh(AwaitState("lte0", "UP")));
  ASSERT_TRUE(Sh("ip addr add 10.1.0.1/24 dev lte0 && ip route add default via 10.0.0.2 dev wan0"));
  Make(std::chrono::milliseconds(100));
  // Taken before the deletion, while if_nametoindex can still find wan0.
  int const wan0 = Index("wan0");
  ASSERT_EQ(Links().count(wan0), 1u);
  ASSERT_EQ(Defaults(Routes(), "wan0").size(), 1u);
  ASSERT_TRUE(Sh("ip link del wan0"));
  ASSERT_TRUE(RunUntil(*io_, [&] { return !linkUpdates_.empty() && !routeUpdates_.empty(); }));
  EXPECT_EQ(linkUpdates_.back().count(wan0), 0u);
  for (auto const& route : routeUpdates_.back()) EXPECT_FALSE(route.BelongsTo(wan0));
  EXPECT_TRUE(HasRouteTo(routeUpdates_.back(), "10.1.0.0/24"));
}

TEST_F(SystemAgainstKernel, destruction_answers_waiting_requests_once_with_owner_dead) {
  Make(std::chrono::milliseconds(100));
  std::vector<std::string> calls;
  qorv::ScopedLink a = system_->GetLinks([&](System::LinkMap const& map, std::error_code const& error) {
    calls.push_back("links " + error.message() + (map.empty() ? "" : " data"));
    EXPECT_EQ(error, std::errc::owner_dead);
  });
  qorv::ScopedLink b = system_->GetRoutes([&](System::RouteSet const& set, std::error_code const& error) {
    calls.push_back("routes " + error.message() + (set.empty() ? "" : " data"));
    EXPECT_EQ(error, std::errc::owner_dead);
  });
  // Destroying the System answers each waiting request once, links first, with owner_dead and
  // empty data; the update subscriptions are not called.
  system_.reset();
  RunFor(*io_, std::chrono::milliseconds(100));
  EXPECT_EQ(calls, (std::vector<std::string>{"links Owner died", "routes Owner died"}));
  EXPECT_TRUE(linkUpdates_.empty());
}

TEST_F(SystemAgainstKernel, one_bound_client_per_process) {
  Make(std::chrono::milliseconds(100));
  // Only one client can bind in the process: the second fails in bind, and once the first is
  // destroyed a third binds.
  std::string const error = qorv::testing::ErrorOf([&] { System second(io_); });
  EXPECT_EQ(error.rfind("bind: ", 0), 0u) << error;
  system_.reset();
  System third(io_);
}

TEST_F(SystemAgainstKernel, uptime_is_the_kernels_and_runs_with_the_clock) {
  Make(std::chrono::milliseconds(50));
  std::optional<std::chrono::seconds> first, second;
  qorv::ScopedLink a = system_->GetUpTime([&](std::chrono::seconds const& s, std::error_code const& e) {
    EXPECT_FALSE(e);
    first = s;
  });
  // The uptime is not given from inside the call either.
  EXPECT_FALSE(first);
  ASSERT_TRUE(RunUntil(*io_, [&] { return first.has_value(); }));
  struct sysinfo info {};
  ASSERT_EQ(sysinfo(&info), 0);
  // sysinfo is read after the answer, so the kernel's uptime can only be equal or larger.
  EXPECT_LE(first->count(), info.uptime);
  RunFor(*io_, std::chrono::milliseconds(300));
  qorv::ScopedLink b = system_->GetUpTime([&](std::chrono::seconds const& s, std::error_code const&) { second = s; });
  ASSERT_TRUE(RunUntil(*io_, [&] { return second.has_value(); }));
  // 300 ms are six of these 50-ms seconds.
  EXPECT_GE(second->count() - first->count(), 6);
  qorv::Link dropped = system_->GetUpTime([&](std::chrono::seconds const&, std::error_code const&) { ADD_FAILURE(); });
  // The unlinked request's ADD_FAILURE never runs during the next 20 ms.
  dropped.Unlink();
  RunFor(*io_, std::chrono::milliseconds(20));
}

}  // namespace
