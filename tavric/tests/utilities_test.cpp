/*
 * Tests the misc text and hex helpers, the version query and the ip_address value type, mostly
 * against fixed tables and in the last test against Python's ipaddress module. Table rows run in
 * loops under SCOPED_TRACE or with a streamed message, so a failure names its input. ErrorOf wraps
 * a throwing lambda, and its result is compared with the exact expected error text. The Python
 * test needs RunPython to hand back the script's printed lines, six whitespace-separated fields
 * each.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tavric/misc.h"
#include "tavric/utils/ip_address.h"
#include "tavric/version.h"
#include "test_support.h"

namespace {

using qorv::testing::ErrorOf;
using qorv::tavric::utils::ip_address;
namespace misc = qorv::tavric::misc;
using bytes = std::vector<std::uint8_t>;

// Each field is checked on its own before the joined text, so with only patch nonzero the string
// 0.0.1 also shows the patch is printed last.
TEST(Version, is_0_0_1_with_patch_first) {
  auto const v = qorv::tavric::version::get();
  EXPECT_EQ(v.patch, 1u);
  EXPECT_EQ(v.minor, 0u);
  EXPECT_EQ(v.major, 0u);
  EXPECT_EQ(qorv::tavric::version::get_string(), "0.0.1");
}

// A row with an empty error text expects the decoded bytes; any other row expects that exact
// message.
TEST(Hex, from_hex_string_reads_groups_and_names_each_fault) {
  struct {
    char const* text;
    char const* separator;
    bytes expected;
    char const* error;
  } const rows[] = {
      {"0a1B", "", {0x0A, 0x1B}, ""},
      {"0a:1b", ":", {0x0A, 0x1B}, ""},
      {"", "", {}, ""},
      // Groups of one digit: the split is longer than the byte count and
      // only the first groups are read.
      {"a:b:c", ":", {0x0A, 0x0B}, ""},
      {"0a--ff", "--", {0x0A, 0xFF}, ""},
      {"a:b", ":", {}, "from_hex_string: Invalid input size"},
      {"0a1", "", {}, "from_hex_string: Invalid input size"},
      {"0g", "", {}, "from_hex_string: Got non-hexadecimal value"},
      {"0a:g1", ":", {}, "from_hex_string: Got non-hexadecimal value"},
      {"abc:d", ":", {}, "from_hex_string: Type is too short"},
      // An empty group between two separators is refused, as the
      // foundation's decoder does.
      {"::0a0", ":", {}, "from_hex_string: Got non-hexadecimal value"},
  };
  for (auto const& row : rows) {
    SCOPED_TRACE(std::string(row.text) + " / " + row.separator);
    // Only the first character is tested, so an empty error string selects the success branch.
    if (*row.error) {
      EXPECT_EQ(ErrorOf([&] { misc::from_hex_string<bytes>(row.text, row.separator); }), row.error);
    } else {
      EXPECT_EQ(misc::from_hex_string<bytes>(row.text, row.separator), row.expected);
    }
  }
  // The third argument picks upper case; an empty input gives an empty string with no separator.
  EXPECT_EQ(misc::to_hex_string(bytes{0x0A, 0xBC}, ":", false), "0a:bc");
  EXPECT_EQ(misc::to_hex_string(bytes{0x0A, 0xBC}, ":", true), "0A:BC");
  EXPECT_EQ(misc::to_hex_string(bytes{}, ":", true), "");
}

TEST(Text, split_chunk_trim_and_timestamp) {
  // Empty fields between or after separators are kept, but an empty input yields no fields at all,
  // not one empty field.
  EXPECT_EQ(misc::split("a,,b", ","), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(misc::split("a,", ","), (std::vector<std::string>{"a", ""}));
  EXPECT_EQ(misc::split("abc", ","), (std::vector<std::string>{"abc"}));
  EXPECT_TRUE(misc::split("", ",").empty());
  EXPECT_EQ(misc::chunk("abcdef", 2), (std::vector<std::string>{"ab", "cd", "ef"}));
  EXPECT_TRUE(misc::chunk("", 3).empty());
  // The length must be a multiple of the chunk size: 6 by 4 leaves 2 characters over.
  EXPECT_EQ(ErrorOf([] { misc::chunk("abcdef", 4); }), "Chunk: Invalid string size");
  // No caller passes these; they are refused as the foundation refuses them.
  EXPECT_THROW(misc::chunk("ab", 0), std::invalid_argument);
  EXPECT_THROW(misc::split("ab", ""), std::invalid_argument);

  std::string text = "  xx ";
  // The non-const overload trims in place and returns its own argument, as the address comparison
  // proves.
  EXPECT_EQ(&misc::trim(text, " "), &text);
  EXPECT_EQ(text, "xx");
  std::string const blank = "\t \t";
  // The const overload returns a new string; input made only of trim characters becomes empty.
  EXPECT_EQ(misc::trim(blank, " \t"), "");
  EXPECT_EQ(misc::to_upper("aBc1"), "ABC1");

  // 1765700000123999999 ns is 1765700000123.999999 ms, and the expected 1765700000123 shows the
  // fraction is cut, not rounded.
  auto const t = std::chrono::system_clock::time_point(std::chrono::nanoseconds(1765700000123999999LL));
  EXPECT_EQ(misc::get_timestamp(t), 1765700000123LL);
}

TEST(IpAddress, text_forms_masks_and_errors) {
  ip_address const a("192.168.1.10/24");
  EXPECT_TRUE(a.is_ipv4());
  EXPECT_EQ(a.get_mask_len(), 24u);
  EXPECT_EQ(a.to_string(true, true), "192.168.1.10/24");
  ip_address const b("192.168.1.10");
  EXPECT_EQ(b.get_mask_len(), 32u);
  // With the second flag set, the suffix is dropped only for a full-length mask: /24 is printed,
  // /32 is not.
  EXPECT_EQ(b.to_string(true, true), "192.168.1.10");
  EXPECT_EQ(b.to_string(true, false), "192.168.1.10/32");
  EXPECT_EQ(std::string(a), "192.168.1.10");
  ip_address const v6("::1");
  EXPECT_TRUE(v6.is_ipv6());
  // Without a suffix, IPv6 text gets the full 128-bit mask.
  EXPECT_EQ(v6.get_mask_len(), 128u);

  struct {
    char const* text;
    char const* error;
  } const bad[] = {
      {"1.2.3.4/33", "invalid ipv4 mask length [33]"},
      {"::1/129", "invalid ipv6 mask length [129]"},
      {"1.2.3/8", "invalid address \"1.2.3\""},
      {"1.2.3.4/x", "stoi"},
      {"", "invalid address \"\""},
  };
  // The non-numeric mask row expects the text of the integer conversion failure rather than an
  // ip_address message.
  for (auto const& row : bad) EXPECT_EQ(ErrorOf([&] { ip_address x(row.text); }), row.error) << row.text;

  // Text is not validated, a copy is.
  ip_address const wide("10.0.0.0/4");
  EXPECT_EQ(wide.get_mask_len(), 4u);
  EXPECT_EQ(ErrorOf([&] { ip_address copy(wide); }), "invalid ip address mask");
  // Four bytes build an IPv4 address with a full /32 mask.
  EXPECT_EQ(ip_address(bytes{10, 0, 0, 1}).to_string(true, false), "10.0.0.1/32");
  EXPECT_EQ(ErrorOf([] { ip_address x(bytes{1, 2, 3}); }), "invalid ip address size");
  // A fifth byte is taken as the mask length, and 40 exceeds the 32 bits of IPv4.
  EXPECT_EQ(ErrorOf([] { ip_address x(bytes{1, 2, 3, 4, 40}); }), "invalid ip address mask");
  // A default-constructed address has no type, so printing it and setting a mask both throw.
  EXPECT_EQ(ErrorOf([] { ip_address().to_string(); }), "unknonwn ip address type");
  EXPECT_EQ(ErrorOf([] { ip_address().set_mask(3); }), "can't set mask");

  EXPECT_EQ(ErrorOf([&] { (void)(a < ip_address()); }), "invalid ip addr size");
  // Even the highest IPv4 address sorts before the lowest IPv6 one.
  EXPECT_LT(ip_address("255.255.255.255"), ip_address("::"));
  EXPECT_EQ(ip_address(), ip_address());

  // The byte count with the mask byte only when the mask is full (the
  // foundation's choice for the same question).
  EXPECT_EQ(b.size(false, false), 4u);
  EXPECT_EQ(b.size(true, false), 5u);
  EXPECT_EQ(b.size(true, true), 5u);
  // A /24 mask is not full, so the mask byte is left out and the count stays at 4.
  EXPECT_EQ(a.size(true, true), 4u);
  // 16 address bytes plus the mask byte for the full /128.
  EXPECT_EQ(v6.size(true, true), 17u);
  EXPECT_EQ(ip_address().size(true, true), 0u);
  EXPECT_EQ(ip_address().data(), nullptr);
}

TEST(IpAddress, dotted_masks_set_the_prefix) {
  ip_address x("192.168.1.10");
  x.set_mask(ip_address("255.255.240.0"));
  EXPECT_EQ(x.get_mask_len(), 20u);
  EXPECT_EQ(x.get_mask().to_string(), "255.255.240.0");
  // 1 AND 240 is 0 in the third octet, and for the broadcast 0 OR 15 is 15.
  EXPECT_EQ(x.get_net_addr().to_string(true, true), "192.168.0.0/20");
  EXPECT_EQ(x.get_bcast_addr().to_string(true, true), "192.168.15.255/20");
  // A full octet after a zero octet and a stray bit inside a partial octet (241 is 11110001) are
  // refused with different messages.
  EXPECT_EQ(ErrorOf([&] { x.set_mask(ip_address("255.0.255.0")); }), "invalid mask");
  EXPECT_EQ(ErrorOf([&] { x.set_mask(ip_address("255.241.0.0")); }), "invalid mask!");
  // The 48 leading ones of an IPv6 mask are reported as an IPv4 length.
  EXPECT_EQ(ErrorOf([&] { x.set_mask(ip_address("ffff:ffff:ffff::")); }), "invalid ipv4 mask length [48]");
  EXPECT_TRUE(ip_address("10.0.0.1/8").is_same_net(ip_address("10.1.2.3/16")));
  EXPECT_TRUE(ip_address("10.1.2.3/16").is_same_net(ip_address("10.0.0.1/8")));
  EXPECT_FALSE(ip_address("10.0.0.1/8").is_same_net(ip_address("11.0.0.1/8")));
}

// Python's ipaddress judges mask, network, broadcast and same-net for a
// deterministic batch of random pairs sharing leading bits.
TEST(IpAddress, network_operations_agree_with_python_ipaddress) {
  // The fixed seed makes the 500 rows repeatable; keep picks how many leading bits the second
  // address copies from the shared base, so many pairs fall in one network, and about one pair in
  // ten mixes IP versions.
  static char const kScript[] = R"PY(
import ipaddress, random
rng = random.Random(29)
def addr(v6, base):
    bits = 128 if v6 else 32
    keep = rng.choice([0, bits // 4, bits // 2, bits - 8, bits - 2])
    value = (base >> (bits - keep) << (bits - keep)) | rng.getrandbits(bits - keep) if keep else rng.getrandbits(bits)
    return (ipaddress.IPv6Address if v6 else ipaddress.IPv4Address)(value), rng.randint(8, bits)
for i in range(500):
    v6 = rng.random() < 0.4
    base = rng.getrandbits(128 if v6 else 32)
    a, pa = addr(v6, base)
    b_v6 = v6 if rng.random() < 0.9 else not v6
    b, pb = addr(b_v6, base if b_v6 == v6 else rng.getrandbits(128 if b_v6 else 32))
    na = ipaddress.ip_interface(f"{a}/{pa}").network
    nb = ipaddress.ip_interface(f"{b}/{pb}").network
    same = a.version == b.version and (b in na or a in nb)
    print(f"{a}/{pa} {b}/{pb} {na.netmask} {na.network_address} {na.broadcast_address} {int(same)}")
)PY";
  std::istringstream lines(qorv::testing::RunPython(kScript));
  std::string a, b, mask, network, broadcast;
  int same = 0, rows = 0, sames = 0;
  // Reading stops at the end or at the first line that does not parse into six fields.
  while (lines >> a >> b >> mask >> network >> broadcast >> same) {
    ++rows;
    SCOPED_TRACE(a + " " + b);
    ip_address const x(a), y(b);
    EXPECT_EQ(x.get_mask().to_string(), mask);
    EXPECT_EQ(x.get_net_addr().to_string(), network);
    EXPECT_EQ(x.get_bcast_addr().to_string(), broadcast);
    // The network address keeps the prefix length of its source.
    EXPECT_EQ(x.get_net_addr().get_mask_len(), x.get_mask_len());
    EXPECT_EQ(x.is_same_net(y), same != 0);
    sames += same;
  }
  // Exactly 500 rows must arrive, so a failed or cut-short script run fails the test.
  EXPECT_EQ(rows, 500);
  // Both same-net outcomes must be common, at least 50 of each, so neither branch goes untested.
  EXPECT_GT(sames, 50);
  EXPECT_LT(sames, rows - 50);
}

}  // namespace
