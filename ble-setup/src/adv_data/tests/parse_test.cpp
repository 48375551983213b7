// Link and route records and the parsing of hand-built rtnetlink messages.

#include <gtest/gtest.h>

#include "adv_data/system.h"
#include "nl_messages.h"

namespace {

using namespace qorv::adv_data_testing;
using qorv::IpAddress;
using qorv::MacAddress;
using System = qorv::ble_adv_data_modules::norva_network::System;

IpAddress Ip(char const* text) { return IpAddress(std::string(text)); }

// Each row is a raw RTM_NEWLINK whose ifinfomsg holds the index at offset 4 and the flags at
// offset 8. The rows fix four rules: running follows IFF_RUNNING alone, not IFF_UP; only a
// six-byte IFLA_ADDRESS becomes a MAC; a repeated IFLA_IFNAME replaces the earlier one; and a name
// without its NUL is read only within the attribute.
TEST(ParseLink, reads_index_running_mac_and_name_within_their_attributes) {
  struct Row {
    char const* what;
    Bytes message;
    int index;
    bool running;
    std::optional<std::string> mac;
    std::string name;
  };
  Bytes const mac{0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
  // In the last two rows the walk ends early. An rta_len of 3 is shorter than the 4-byte attribute
  // header, and a length of 40 runs past the 12 bytes left. In both cases the address after it is
  // never read, while the name before it is kept.
  Row const rows[] = {
      {"no attributes", NlMessage(RTM_NEWLINK).Link(3, IFF_UP | IFF_RUNNING).Build(), 3, true, std::nullopt, ""},
      {"up without running", NlMessage(RTM_NEWLINK).Link(4, IFF_UP).Name("wan0").Build(), 4, false, std::nullopt,
       "wan0"},
      {"full", NlMessage(RTM_NEWLINK).Link(5, IFF_RUNNING).Attr(IFLA_ADDRESS, mac).Name("lte0").Build(), 5, true,
       "00:11:22:33:44:55", "lte0"},
      {"tunnel address of four bytes", NlMessage(RTM_NEWLINK).Link(6, 0).Attr(IFLA_ADDRESS, {10, 0, 0, 1}).Build(),
       6, false, std::nullopt, ""},
      {"later attribute wins", NlMessage(RTM_NEWLINK).Link(7, 0).Name("a").Name("bb").Build(), 7, false,
       std::nullopt, "bb"},
      {"name without NUL stays inside", NlMessage(RTM_NEWLINK).Link(8, 0).Attr(IFLA_IFNAME, {'e', 't', 'h'}).Build(),
       8, false, std::nullopt, "eth"},
      {"rta_len 3 ends the walk",
       NlMessage(RTM_NEWLINK).Link(9, 0).Name("x").Raw({3, 0, IFLA_ADDRESS, 0}).Attr(IFLA_ADDRESS, mac).Build(), 9,
       false, std::nullopt, "x"},
      {"attribute longer than the message",
       NlMessage(RTM_NEWLINK).Link(10, 0).Name("y").Raw({40, 0, IFLA_ADDRESS, 0, 1, 2, 3, 4, 5, 6, 7, 8}).Build(), 10,
       false, std::nullopt, "y"},
  };
  for (auto const& row : rows) {
    SCOPED_TRACE(row.what);
    // ParseLink gets no size, so the nlmsg_len that Build writes into the header is what bounds
    // the attribute walk.
    auto parsed = System::ParseLink(row.message.data());
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->first, row.index);
    EXPECT_EQ(parsed->second.running, row.running);
    EXPECT_EQ(parsed->second.name, row.name);
    ASSERT_EQ(parsed->second.mac.has_value(), row.mac.has_value());
    if (row.mac) {
      // Both sides go through ToString, so the check compares the textual form rather than the raw
      // bytes.
      EXPECT_EQ(parsed->second.mac->ToString(), MacAddress(std::string(*row.mac)).ToString());
    }
  }
  // 16 header bytes plus 8 are fewer than the 16-byte ifinfomsg needs, so no record comes back.
  EXPECT_FALSE(System::ParseLink(NlMessage(RTM_NEWLINK).Raw(Bytes(8, 0)).Build().data()));
}

TEST(ParseRoute, fills_fields_by_attribute_and_rejects_other_families) {
  struct Row {
    char const* what;
    Bytes message;
    std::optional<System::Route> expected;
  };
  // A bare record with only type and table set and every optional field empty, which is what
  // rejected or skipped attributes must leave.
  auto route = [](std::uint8_t type, std::uint8_t table) { return System::Route(type, table); };
  System::Route fullDefault = route(RTN_UNICAST, 254);
  fullDefault.gateway = Ip("10.0.0.2");
  fullDefault.oif = 3;
  fullDefault.priority = 20;
  fullDefault.prefsrc = Ip("10.0.0.1");
  // With rtm_dst_len 24 and no RTA_DST, the destination is the zero address with that prefix
  // rather than an absent one.
  System::Route net24 = route(RTN_UNICAST, 254);
  net24.dst = Ip("0.0.0.0/24");
  System::Route withDst = route(RTN_LOCAL, 255);
  withDst.dst = Ip("192.168.1.0/24");
  withDst.oif = 2;
  // Route() lays out rtmsg with family at byte 0, dst_len at 1, table at 4 and type at 7. Type 12
  // is read as 0, and a two-byte OIF or gateway is skipped without losing the route. Four cases
  // give no route at all: a family other than AF_INET, a link message type, a prefix over 32, or a
  // fixed part under 12 bytes.
  Row const rows[] = {
      {"default route",
       NlMessage(RTM_NEWROUTE)
           .Route(AF_INET, 0, 254, RTN_UNICAST)
           .Attr(RTA_GATEWAY, {10, 0, 0, 2})
           .AttrU32(RTA_OIF, 3)
           .AttrU32(RTA_PRIORITY, 20)
           .Attr(RTA_PREFSRC, {10, 0, 0, 1})
           .Build(),
       fullDefault},
      {"prefix length without RTA_DST", NlMessage(RTM_NEWROUTE).Route(AF_INET, 24, 254, RTN_UNICAST).Build(), net24},
      {"destination with prefix",
       NlMessage(RTM_DELROUTE).Route(AF_INET, 24, 255, RTN_LOCAL).Attr(RTA_DST, {192, 168, 1, 0}).AttrU32(RTA_OIF, 2).Build(),
       withDst},
      {"type 12 is 0", NlMessage(RTM_NEWROUTE).Route(AF_INET, 0, 254, 12).Build(), route(0, 254)},
      {"type 0 is 0", NlMessage(RTM_NEWROUTE).Route(AF_INET, 0, 254, 0).Build(), route(0, 254)},
      {"bridge family", NlMessage(RTM_NEWROUTE).Route(7, 0, 254, RTN_UNICAST).Build(), std::nullopt},
      {"link message type", NlMessage(RTM_NEWLINK).Route(AF_INET, 0, 254, RTN_UNICAST).Build(), std::nullopt},
      {"short oif and gateway are skipped",
       NlMessage(RTM_NEWROUTE).Route(AF_INET, 0, 254, RTN_UNICAST).Attr(RTA_OIF, {3, 0}).Attr(RTA_GATEWAY, {10, 0}).Build(),
       route(RTN_UNICAST, 254)},
      {"prefix longer than the address", NlMessage(RTM_NEWROUTE).Route(AF_INET, 40, 254, RTN_UNICAST).Build(),
       std::nullopt},
      {"truncated fixed part", NlMessage(RTM_NEWROUTE).Raw({AF_INET, 0, 0}).Build(), std::nullopt},
  };
  for (auto const& row : rows) {
    SCOPED_TRACE(row.what);
    auto parsed = System::ParseRoute(row.message.data());
    ASSERT_EQ(parsed.has_value(), row.expected.has_value());
    if (!parsed) continue;
    // Priority lies outside ==, as the Records test shows, so it is checked on its own along with
    // type and oif.
    EXPECT_TRUE(*parsed == *row.expected);
    EXPECT_EQ(parsed->type, row.expected->type);
    EXPECT_EQ(parsed->priority, row.expected->priority);
    EXPECT_EQ(parsed->oif, row.expected->oif);
  }
  // The walk stops at a malformed length; what came before stays.
  auto cut = System::ParseRoute(NlMessage(RTM_NEWROUTE)
                                    .Route(AF_INET, 0, 254, RTN_UNICAST)
                                    .AttrU32(RTA_OIF, 4)
                                    .Raw({3, 0, RTA_PRIORITY, 0})
                                    .AttrU32(RTA_PRIORITY, 9)
                                    .Build()
                                    .data());
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->oif, 4);
  // The RTA_PRIORITY of 9 sits after the bad header and is never reached, so the optional stays
  // empty.
  EXPECT_FALSE(cut->priority);
}

TEST(Records, route_identity_ignores_metric_source_and_input_interface) {
  System::Route a(RTN_UNICAST, 254);
  a.gateway = Ip("10.0.0.2");
  a.oif = 3;
  a.priority = 10;
  System::Route b = a;
  b.priority = 20;
  b.src = Ip("10.0.0.9");
  b.iif = 7;
  // a and b differ only in priority, src and iif, which the identity leaves out.
  EXPECT_TRUE(a == b);
  System::RouteSet set{a};
  // Erasing b removes a, since the two compare equal; inserting b afterwards is how the set takes
  // on the new priority 20.
  set.erase(b);
  set.insert(b);
  ASSERT_EQ(set.size(), 1u);
  EXPECT_EQ(set.begin()->priority, 20u);

  System::Route main(RTN_UNICAST, 254);
  System::Route other(RTN_UNICAST, 253);
  other.dst = Ip("10.0.0.0/8");
  other.oif = 9;
  // Table is weighed before the destination: table 253 with a destination sorts ahead of 254
  // without one, and within one table the missing destination comes first.
  EXPECT_TRUE(other < main);
  System::Route withDst = main;
  withDst.dst = Ip("0.0.0.0/0");
  EXPECT_TRUE(main < withDst);
  // BelongsTo matches the output interface 3 and the input interface 7, but not an unrelated 4.
  EXPECT_TRUE(b.BelongsTo(3) && b.BelongsTo(7) && !b.BelongsTo(4));
}

TEST(Records, link_order_puts_links_without_mac_first) {
  System::LinkCtx noMac;
  noMac.name = "zzz";
  System::LinkCtx withMac;
  withMac.name = "aaa";
  withMac.mac = MacAddress(std::string("00:00:00:00:00:01"));
  // A missing MAC outranks the name, so "zzz" without a MAC sorts ahead of "aaa" with one.
  EXPECT_TRUE(noMac < withMac);
  EXPECT_FALSE(withMac < noMac);
  System::LinkCtx running = withMac;
  running.running = true;
  EXPECT_FALSE(running == withMac);
  // With equal MACs, running takes part in both equality and order, with not running first. A
  // higher MAC still sorts after running, so the MAC is compared before it.
  EXPECT_TRUE(withMac < running);
  System::LinkCtx higher = withMac;
  higher.mac = MacAddress(std::string("00:00:00:00:00:02"));
  EXPECT_TRUE(running < higher);
}

}  // namespace
