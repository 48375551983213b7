/*
 * Tests IpAddress: parsing "address/prefix" text, printing with or without the prefix, building
 * from raw bytes with an optional trailing prefix byte, converting between netmask and prefix,
 * ordering, and network arithmetic. Failures are compared by message through ErrorOf. Network,
 * broadcast, containment and overlap are checked against Python's ipaddress module on generated
 * pairs.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>

#include "test_support.h"
#include "qorv/ip_address.h"

namespace qorv {
namespace {

using testing::ErrorOf;

TEST(IpAddress, ParsesTextIntoAddressAndPrefix) {
  struct Case {
    char const* text;
    char const* printed;  // ToString(true, false); "" when parsing fails
    char const* error;
  } const cases[] = {
      {"192.168.1.10/24", "192.168.1.10/24", ""},
      {"192.168.1.10", "192.168.1.10/32", ""},
      {"0.0.0.0/0", "0.0.0.0/0", ""},
      {"fe80::1/64", "fe80::1/64", ""},
      {"::", "::/128", ""},
      {"2001:db8::/32", "2001:db8::/32", ""},
      {"192.168.1.10/33", "", "Invalid IPv4 mask length [33]"},
      {"fe80::1/129", "", "Invalid IPv6 mask length [129]"},
      {"10.0.0.1/-1", "", "Invalid IPv4 mask length [4294967295]"},
      {"10.0.0.1/x", "", "stoi"},
      {"10.0.0.1/", "", "stoi"},
      {"10.0.0.256", "", "Invalid address \"10.0.0.256\""},
      {"host/24", "", "Invalid address \"host\""},
      {"", "", "Invalid address \"\""},
      {"1.2.3.4/8/16", "", "Invalid address \"1.2.3.4/8\""},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.text);
    // An empty printed string marks a case expected to fail.
    if (*c.printed) {
      EXPECT_EQ(IpAddress(c.text).ToString(true, false), c.printed);
    } else {
      EXPECT_EQ(ErrorOf([&] { IpAddress{std::string(c.text)}; }), c.error);
    }
  }
  // inet_pton would stop at the NUL and take the address before it.
  EXPECT_EQ(ErrorOf([] { IpAddress{std::string("1.2.3.4\0junk", 12)}; }).rfind("Invalid address", 0), 0u);
}

TEST(IpAddress, PrintsPrefixOnlyWhereAsked) {
  IpAddress const full("10.0.0.1/32");
  EXPECT_EQ(full.ToString(), "10.0.0.1");
  // The second flag omits a full-length prefix: /32 disappears here, while /8 is kept below.
  EXPECT_EQ(full.ToString(true, true), "10.0.0.1");
  EXPECT_EQ(full.ToString(true, false), "10.0.0.1/32");
  EXPECT_EQ(IpAddress("10.0.0.1/8").ToString(true, true), "10.0.0.1/8");
  EXPECT_EQ(ErrorOf([] { IpAddress().ToString(); }), "Unknonwn IP address type");
}

TEST(IpAddress, BuildsFromBytesWithOrWithoutPrefixByte) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    char const* printed;
    char const* error;
  } const cases[] = {
      {{10, 0, 0, 1}, "10.0.0.1/32", ""},
      {{10, 0, 0, 1, 8}, "10.0.0.1/8", ""},
      {{10, 0, 0, 1, 33}, "", "Invalid IP address mask"},
      {std::vector<std::uint8_t>(16, 0), "::/128", ""},
      {std::vector<std::uint8_t>(17, 0), "::/0", ""},
      {{1, 2, 3}, "", "Invalid IP address size"},
      {{}, "", "Invalid IP address size"},
  };
  for (Case const& c : cases) {
    if (*c.printed) {
      EXPECT_EQ(IpAddress(c.bytes).ToString(true), c.printed);
    } else {
      EXPECT_EQ(ErrorOf([&] { IpAddress{c.bytes}; }), c.error);
    }
  }
  IpAddress const a("10.1.2.3/16");
  EXPECT_EQ(a.GetSize(), 4u);
  // With the first flag the size counts the prefix byte: 4 + 1 = 5.
  EXPECT_EQ(a.GetSize(true), 5u);
  EXPECT_EQ(a.GetSize(true, true), 4u);
  EXPECT_EQ(IpAddress("fe80::1").GetSize(true, true), 17u);
}

TEST(IpAddress, PrefixFromNetmask) {
  struct Case {
    char const* netmask;
    int prefix;  // -1: error
    char const* error;
  } const cases[] = {
      {"255.255.254.0", 23, ""},  {"255.255.255.255", 32, ""}, {"0.0.0.0", 0, ""},
      {"128.0.0.0", 1, ""},       {"255.0.255.0", -1, "Invalid mask"},
      {"255.253.0.0", -1, "Invalid mask!"}, {"ffff:ffff:ffc0::", 42, ""},
  };
  for (Case const& c : cases) {
    // The host's family is chosen to match the netmask's family.
    IpAddress address(std::string(c.netmask).find(':') == std::string::npos ? "10.20.30.40" : "fe80::1");
    if (c.prefix >= 0) {
      address.SetMaskFromAddress(IpAddress(c.netmask));
      EXPECT_EQ(address.GetMask(), c.prefix) << c.netmask;
    } else {
      EXPECT_EQ(ErrorOf([&] { address.SetMaskFromAddress(IpAddress(c.netmask)); }), c.error);
    }
  }
  EXPECT_EQ(IpAddress::MakeNetmask(IpAddress("10.0.0.0/23")).ToString(true), "255.255.254.0/32");
  EXPECT_EQ(IpAddress::MakeNetmask(IpAddress("fe80::/10")).ToString(), "ffc0::");
  EXPECT_EQ(ErrorOf([] { IpAddress().SetMask(1); }), "Can't set mask");
}

TEST(IpAddress, OrdersV4BeforeV6ThenBytesThenPrefix) {
  IpAddress const v4("255.255.255.255"), v6("::"), low("10.0.0.1/8"), high("10.0.0.1/9");
  // Every IPv4 address sorts before every IPv6 one, even the all-ones IPv4 before ::.
  EXPECT_LT(v4, v6);
  EXPECT_GT(v6, v4);
  // With equal bytes the prefix decides, so /8 sorts before /9 and they are unequal.
  EXPECT_LT(low, high);
  EXPECT_NE(low, high);
  EXPECT_EQ(IpAddress("10.0.0.1/8"), low);
  EXPECT_EQ(ErrorOf([&] { (void)(IpAddress() < v4); }), "Invalid IP addr size");
  // Containment is false across families, in both directions and even for /0.
  EXPECT_FALSE(IpAddress("10.0.0.0/8").Contains(IpAddress("::a00:1")));
  EXPECT_FALSE(IpAddress("::/0").Contains(IpAddress("10.0.0.1")));
}

// Python's ipaddress module judges network, broadcast, containment and
// overlap for a deterministic batch of random pairs. Addresses share leading
// bits often so that containment actually happens.
TEST(IpAddress, NetworkOperationsAgreeWithPythonIpaddress) {
  static char const kScript[] = R"PY(
import ipaddress, random
rng = random.Random(20261214)
def addr(v6, base):
    bits = 128 if v6 else 32
    keep = rng.choice([0, bits // 4, bits // 2, bits - 8, bits - 2])
    value = (base >> (bits - keep) << (bits - keep)) | rng.getrandbits(bits - keep) if keep else rng.getrandbits(bits)
    return (ipaddress.IPv6Address if v6 else ipaddress.IPv4Address)(value), rng.randint(0, bits)
for i in range(600):
    v6 = rng.random() < 0.4
    base = rng.getrandbits(128 if v6 else 32)
    a, pa = addr(v6, base)
    b_v6 = v6 if rng.random() < 0.9 else not v6
    b, pb = addr(b_v6, base if b_v6 == v6 else rng.getrandbits(128 if b_v6 else 32))
    na = ipaddress.ip_interface(f"{a}/{pa}").network
    nb = ipaddress.ip_interface(f"{b}/{pb}").network
    same = a.version == b.version
    contains = same and b in na
    overlaps = same and na.overlaps(nb)
    print(f"{a}/{pa} {b}/{pb} {na.network_address} {na.broadcast_address} {int(contains)} {int(overlaps)}")
)PY";
  // The script prints one line per pair with six space-separated fields, read by the loop below.
  std::istringstream lines(testing::RunPython(kScript));
  std::string a, b, network, broadcast;
  int contains = 0, overlaps = 0, rows = 0, containing = 0;
  while (lines >> a >> b >> network >> broadcast >> contains >> overlaps) {
    ++rows;
    SCOPED_TRACE(a + " " + b);
    IpAddress const x(a), y(b);
    EXPECT_EQ(x.GetNetwork().ToString(), IpAddress(network).ToString());
    EXPECT_EQ(x.GetBroadcast().ToString(), IpAddress(broadcast).ToString());
    // The network address keeps the original prefix length.
    EXPECT_EQ(x.GetNetwork().GetMask(), x.GetMask());
    EXPECT_EQ(x.Contains(y), contains != 0);
    EXPECT_EQ(x.Overlaps(y), overlaps != 0);
    containing += contains;
  }
  // Checking all 600 rows confirms the script ran to its end.
  EXPECT_EQ(rows, 600);
  // The generator must exercise both answers.
  EXPECT_GT(containing, 50);
  EXPECT_LT(containing, rows - 50);
}

TEST(IpAddress, ContainsAndOverlapsExamples) {
  EXPECT_TRUE(IpAddress("192.168.1.0/24").Contains(IpAddress("192.168.1.77")));
  EXPECT_TRUE(IpAddress("192.168.1.0/24").Overlaps(IpAddress("192.168.0.0/16")));
  EXPECT_FALSE(IpAddress("192.168.1.0/24").Contains(IpAddress("192.168.2.1")));
  EXPECT_EQ(IpAddress("10.1.2.3/32").GetNetwork(), IpAddress("10.1.2.3"));
}

}  // namespace
}  // namespace qorv
