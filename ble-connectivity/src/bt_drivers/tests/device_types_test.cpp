/*
 * Checks the text, order and validity rules of the driver's Bluetooth value types and the
 * advertising-data codec. Phy and address-type names are parsed and printed both ways. Address
 * objects are classified from their type plus the top bits of the MAC. Capabilities merge with &
 * and load from configuration JSON. ComposeAdvData and ParseAdvData are run on fixed tables, on
 * seeded random round trips and on random bytes, and FullCapabilities gives each test that needs
 * it a fresh, complete JSON object.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bt_drivers/capabilities_json.h"
#include "bt_drivers/device_types.h"
#include "test_support.h"

namespace qorv::bt_drivers {
namespace {

using Phy = DeviceTypes::Phy;
using AddrType = DeviceTypes::AddrType;
using Address = DeviceTypes::Address;
using Capabilities = DeviceTypes::Capabilities;
using Bytes = std::vector<std::uint8_t>;

using qorv::testing::ErrorOf;

// Parsing ignores case and accepts both digit-first and letter-first spellings ("1M" and "m1").
// Anything else, including "le1m" and the empty string, falls back to Phy::Unknown rather than
// failing.
TEST(BtNames, PhyAndAddressTypeTextsBothWays) {
  struct PhyCase {
    char const* text;
    Phy phy;
  } const phys[] = {{"coded", Phy::Coded}, {"CODED", Phy::Coded}, {"1M", Phy::Le1M},  {"m1", Phy::Le1M},
                    {"2m", Phy::Le2M},     {"m2", Phy::Le2M},     {"le1m", Phy::Unknown}, {"", Phy::Unknown},
                    {"unknown", Phy::Unknown}};
  for (PhyCase const& c : phys) EXPECT_EQ(PhyFromString(c.text), c.phy) << c.text;
  // Every enumerator, Unknown included, must come back unchanged through ToString then
  // PhyFromString, so each printed name is also an accepted spelling.
  for (Phy phy : {Phy::Unknown, Phy::Coded, Phy::Le1M, Phy::Le2M}) {
    EXPECT_EQ(PhyFromString(ToString(phy)), phy);
  }
  // The speeds print upper-case with the digit first, while coded prints lower-case.
  EXPECT_EQ(ToString(Phy::Le2M), "2M");
  EXPECT_EQ(ToString(Phy::Coded), "coded");

  struct TypeCase {
    char const* text;
    AddrType type;
  } const types[] = {{"public", AddrType::Public}, {"PUBLIC", AddrType::Public}, {"Random", AddrType::Random},
                     {"static", AddrType::Unknown}, {"", AddrType::Unknown}};
  // "static" is not an address type of its own; like the empty string it maps to
  // AddrType::Unknown.
  for (TypeCase const& c : types) EXPECT_EQ(AddrTypeFromString(c.text), c.type) << c.text;
  EXPECT_EQ(ToString(AddrType::Unknown), "unknown");
  EXPECT_EQ(ToString(AddrType::Random), "random");

  // A number cast past the last enumerator is refused by ToString with a std::logic_error whose
  // text names the enum, instead of printing anything.
  EXPECT_EQ(ErrorOf([] { ToString(static_cast<Phy>(4)); }), "Unknown BT phy");
  EXPECT_EQ(ErrorOf([] { ToString(static_cast<AddrType>(3)); }), "Unknown BT address type");
  EXPECT_THROW(ToString(static_cast<Phy>(99)), std::logic_error);
}

// A random address's kind comes from its two top bits: 11 is static, 01 resolvable, 00
// non-resolvable, and 10 is the reserved kind, which is always valid. Static and non-resolvable
// addresses are invalid when the remaining bits are all zero or all one; resolvable ones check
// only the upper three bytes below the kind bits. Public addresses ignore the top bits but reject
// all-zero and all-one MACs, Unknown accepts any MAC, and type 7 is never valid.
TEST(BtAddress, ValidityAndKindFollowTheTypeAndTopBits) {
  struct Case {
    AddrType type;
    char const* mac;
    bool valid, isStatic, resolvable, nonResolvable;
  } const cases[] = {
      {AddrType::Unknown, "00:00:00:00:00:00", true, false, false, false},
      {AddrType::Unknown, "FF:FF:FF:FF:FF:FF", true, false, false, false},
      {AddrType::Public, "00:00:00:00:00:00", false, false, false, false},
      {AddrType::Public, "FF:FF:FF:FF:FF:FF", false, false, false, false},
      {AddrType::Public, "00:00:00:00:00:01", true, false, false, false},
      {AddrType::Public, "C0:00:00:00:00:00", true, false, false, false},
      {AddrType::Random, "C0:00:00:00:00:00", false, true, false, false},
      {AddrType::Random, "FF:FF:FF:FF:FF:FF", false, true, false, false},
      {AddrType::Random, "C0:00:00:00:00:01", true, true, false, false},
      {AddrType::Random, "40:00:00:12:34:56", false, false, true, false},  // prand zero, hash ignored
      {AddrType::Random, "7F:FF:FF:00:00:00", false, false, true, false},  // prand all ones
      {AddrType::Random, "40:00:01:00:00:00", true, false, true, false},
      {AddrType::Random, "00:00:00:00:00:00", false, false, false, true},
      {AddrType::Random, "3F:FF:FF:FF:FF:FF", false, false, false, true},
      {AddrType::Random, "00:00:00:00:01:00", true, false, false, true},
      {AddrType::Random, "80:00:00:00:00:00", true, false, false, false},  // reserved kind
      {AddrType::Random, "BF:FF:FF:FF:FF:FF", true, false, false, false},
      {static_cast<AddrType>(7), "11:22:33:44:55:66", false, false, false, false},
  };
  for (Case const& c : cases) {
    Address const address(c.type, MacAddress(c.mac));
    SCOPED_TRACE(address.ToString());
    EXPECT_EQ(address.IsValid(), c.valid);
    EXPECT_EQ(address.IsStatic(), c.isStatic);
    EXPECT_EQ(address.IsResolvable(), c.resolvable);
    EXPECT_EQ(address.IsNonResolvable(), c.nonResolvable);
    // IsSet depends only on the type not being Unknown, so the out-of-range type 7 counts as set
    // while being neither public nor random.
    EXPECT_EQ(address.IsSet(), c.type != AddrType::Unknown);
    EXPECT_EQ(address.IsPublic(), c.type == AddrType::Public);
    EXPECT_EQ(address.IsRandom(), c.type == AddrType::Random);
  }
}

TEST(BtAddress, TextEqualityAndOrder) {
  Address const randomStatic(AddrType::Random, MacAddress("c0:11:22:33:44:55"));
  // The text is the upper-cased MAC, a dash and the type's number (Unknown 0, Public 1, Random 2),
  // so the input's lower case does not survive.
  EXPECT_EQ(randomStatic.ToString(), "C0:11:22:33:44:55-2");
  EXPECT_EQ(Address().ToString(), "00:00:00:00:00:00-0");
  EXPECT_FALSE(Address().IsSet());

  Address const publicHigh(AddrType::Public, MacAddress("FF:FF:FF:FF:FF:FE"));
  Address const randomLow(AddrType::Random, MacAddress("00:00:00:00:00:01"));
  Address const publicSame(AddrType::Public, MacAddress("00:00:00:00:00:01"));
  // Order compares the type first and the MAC second. A public address with MAC FF:..:FE therefore
  // still sorts before a random one with MAC 00:..:01.
  EXPECT_LT(publicHigh, randomLow);
  // Equal MACs with different types are different addresses.
  EXPECT_NE(publicSame, randomLow);
  EXPECT_LT(publicSame, publicHigh);
  // MacAddress also reads twelve hex digits without separators, giving the same value as the colon
  // form.
  EXPECT_EQ(publicSame, Address(AddrType::Public, MacAddress("000000000001")));
  Address copy = randomLow;
  copy = publicSame;
  EXPECT_EQ(copy, publicSame);

  // std::set orders by Address's operator<, so the printed sequence shows the whole order: type
  // number first, then MAC bytes.
  std::set<Address> const sorted{randomLow, publicHigh, publicSame, Address()};
  std::vector<std::string> texts;
  for (Address const& a : sorted) texts.push_back(a.ToString());
  EXPECT_EQ(texts, (std::vector<std::string>{"00:00:00:00:00:00-0", "00:00:00:00:00:01-1",
                                             "FF:FF:FF:FF:FF:FE-1", "00:00:00:00:00:01-2"}));
  // Bytes compare unsigned: 0x80 sorts after 0x7F.
  EXPECT_LT(Address(AddrType::Public, MacAddress("7F:00:00:00:00:00")),
            Address(AddrType::Public, MacAddress("80:00:00:00:00:00")));
}

TEST(BtPackets, OnlyTypesOneAndTwoAreConnectable) {
  // Numbers 0 to 7 are probed; only 1 and 2 may report connectable.
  for (std::uint32_t type = 0; type < 8; ++type) {
    EXPECT_EQ(DeviceTypes::IsConnectablePacket(type), type == 1 || type == 2) << type;
  }
}

// A merge keeps only what both sides support: the smaller number, the AND of each flag and the
// intersection of each PHY and address-type set.
TEST(BtCapabilities, MergeTakesMinimaAndsAndIntersections) {
  Capabilities a;
  a.maxTxPower = 20;
  a.maxMtuSize = 247;
  a.adv = a.scan = a.conn = a.gattClientDescWriteWithOffset = true;
  a.maxGattServerCharValueLen = 100;
  a.connPhys = {Phy::Le1M, Phy::Le2M, Phy::Coded};
  a.scanPhys = {Phy::Le1M};
  a.addrTypes = {AddrType::Public, AddrType::Random};
  Capabilities b;
  b.maxTxPower = -4;
  b.maxMtuSize = 517;
  b.adv = b.conn = b.gattClientDescWriteWithOffset = true;
  b.connPhys = {Phy::Le1M};
  b.scanPhys = {Phy::Le1M, Phy::Coded};
  b.advPhys = {Phy::Le2M};
  b.addrTypes = {AddrType::Random};

  // Traced: tx power min(20, -4) = -4, MTU min(247, 517) = 247, scan true AND false = false,
  // connPhys {1M, 2M, coded} ∩ {1M} = {1M}, and advPhys {} ∩ {2M} = {}.
  Capabilities const merged = a & b;
  EXPECT_EQ(merged.maxTxPower, -4);
  EXPECT_EQ(merged.maxMtuSize, 247);
  EXPECT_TRUE(merged.adv);
  EXPECT_FALSE(merged.scan);
  EXPECT_TRUE(merged.conn);
  EXPECT_TRUE(merged.gattClientDescWriteWithOffset);
  // b leaves this length at its default, and the merge keeps a's 100, so that default is no lower
  // than 100.
  EXPECT_EQ(merged.maxGattServerCharValueLen, 100);
  // Neither side sets this length, so 512 is what the two defaults merge to.
  EXPECT_EQ(merged.maxGattClientCharValueLen, 512);
  EXPECT_EQ(merged.connPhys, std::set<Phy>{Phy::Le1M});
  EXPECT_EQ(merged.scanPhys, std::set<Phy>{Phy::Le1M});
  EXPECT_TRUE(merged.advPhys.empty());
  EXPECT_EQ(merged.addrTypes, std::set<AddrType>{AddrType::Random});
  // The left operand is untouched by &, changed by &=.
  EXPECT_EQ(a.maxTxPower, 20);
  a &= b;
  EXPECT_EQ(a.maxTxPower, -4);
  EXPECT_EQ(a.connPhys, std::set<Phy>{Phy::Le1M});
  // Signed comparison of the power: -128 is the smallest.
  Capabilities low;
  low.maxTxPower = -128;
  // A default Capabilities merged with -128 must give -128, so the power is compared as a signed
  // number.
  EXPECT_EQ((Capabilities() & low).maxTxPower, -128);
}

// Holds every key the reader requires. The PHY and address lists mix case and spellings and
// include texts that no enumerator matches.
nlohmann::json FullCapabilities() {
  return nlohmann::json::parse(R"({
    "max-tx-power": -6, "max-mtu-size": 247,
    "adv": true, "scan": true, "conn": true, "gatt-srv": true, "gatt-cli": false,
    "conn-adv": true, "scn-adv": false, "ext-adv": true, "passive-scan": true,
    "peri-role-conn-phy-change": true, "cent-role-conn-phy-change": false,
    "peri-role-conn-parms-change": true, "cent-role-conn-parms-change": false,
    "conn-latency-change": false, "conn-duplicate-mac": true,
    "gatt-server-dynamic-gatt": true, "gatt-server-polymorphic-gatt": false,
    "gatt-client-char-write-with-offset": true, "gatt-client-char-write-no-response": true,
    "gatt-client-desc-write-with-offset": false,
    "max-gatt-client-char-value-len": 500, "max-gatt-client-desc-value-len": 501,
    "max-gatt-server-desc-value-len": 502, "max-gatt-server-char-value-len": 503,
    "scanPhys": ["1M", "coded"], "connPhys": ["m2", "M1", "bogus"], "advPhys": [],
    "addr-types": ["PUBLIC", "random", "x"]
  })");
}

TEST(BtCapabilities, ReadFromConfigurationJson) {
  Capabilities const caps = FullCapabilities().get<Capabilities>();
  EXPECT_EQ(caps.maxTxPower, -6);
  EXPECT_EQ(caps.maxMtuSize, 247);
  EXPECT_TRUE(caps.adv && caps.scan && caps.conn && caps.gattSrv && caps.connAdv && caps.extAdv);
  EXPECT_FALSE(caps.gattCli || caps.scnAdv || caps.centRoleConnPhyChange || caps.connLatencyChange);
  EXPECT_TRUE(caps.passiveScan && caps.periRoleConnPhyChange && caps.periRoleConnParmsChange);
  EXPECT_TRUE(caps.connDuplicateMac && caps.gattServerDynamicGatt && caps.gattClientCharWriteWithOffset &&
              caps.gattClientCharWriteNoResponse);
  EXPECT_FALSE(caps.centRoleConnParmsChange || caps.gattServerPolymorphicGatt ||
               caps.gattClientDescWriteWithOffset);
  EXPECT_EQ(caps.maxGattClientCharValueLen, 500);
  EXPECT_EQ(caps.maxGattClientDescValueLen, 501);
  EXPECT_EQ(caps.maxGattServerDescValueLen, 502);
  EXPECT_EQ(caps.maxGattServerCharValueLen, 503);
  EXPECT_EQ(caps.scanPhys, (std::set<Phy>{Phy::Le1M, Phy::Coded}));
  // Unrecognised list entries are kept as Unknown instead of being dropped or refused. "bogus"
  // adds Phy::Unknown beside 2M and 1M, and "x" likewise adds AddrType::Unknown.
  EXPECT_EQ(caps.connPhys, (std::set<Phy>{Phy::Unknown, Phy::Le1M, Phy::Le2M}));
  // An empty array gives an empty set, not an error.
  EXPECT_TRUE(caps.advPhys.empty());
  EXPECT_EQ(caps.addrTypes, (std::set<AddrType>{AddrType::Unknown, AddrType::Public, AddrType::Random}));
}

// Each row breaks one key of an otherwise complete JSON. A null value removes the key; any other
// value replaces it with the wrong JSON type.
TEST(BtCapabilities, RefusesMissingKeysAndWrongTypes) {
  struct Case {
    char const* key;
    nlohmann::json value;  // null: remove the key
    char const* mentions;  // text the error must contain
  } const cases[] = {
      {"max-tx-power", nullptr, "max-tx-power"},
      {"gatt-cli", nullptr, "gatt-cli"},
      {"addr-types", nullptr, "addr-types"},
      {"adv", "yes", ""},
      {"adv", 1, ""},
      {"max-mtu-size", "247", ""},
      {"scanPhys", "1M", ""},
      {"connPhys", nlohmann::json::array({1}), ""},
  };
  for (Case const& c : cases) {
    nlohmann::json json = FullCapabilities();
    // Because JSON null means removal here, no row can test a key that is present with a null
    // value.
    if (c.value.is_null()) {
      json.erase(c.key);
    } else {
      json[c.key] = c.value;
    }
    std::string const error = ErrorOf([&] { json.get<Capabilities>(); });
    EXPECT_FALSE(error.empty()) << c.key;
    // find("") returns 0, so rows with an empty mention pass here as long as some error was
    // raised.
    EXPECT_NE(error.find(c.mentions), std::string::npos) << error;
  }
  // Numbers are cast without a range check, as the configuration always did.
  nlohmann::json json = FullCapabilities();
  json["max-mtu-size"] = 65537;
  // 65537 is 0x10001; only its low 16 bits survive the cast into the MTU field, giving 1.
  EXPECT_EQ(json.get<Capabilities>().maxMtuSize, 1);
}

// Each element becomes a length byte (value size plus one for the type), the type byte, then the
// value. AdvData orders by type, so output comes in ascending type order however the elements were
// written, and equal types keep their insertion order.
TEST(AdvData, ComposeWritesOneStructurePerElementInTypeOrder) {
  struct Case {
    AdvData data;
    Bytes bytes;
  } const cases[] = {
      {{}, {}},
      {{{0x01, {0x06}}, {0xFF, {0xAA, 0xBB}}}, {0x02, 0x01, 0x06, 0x03, 0xFF, 0xAA, 0xBB}},
      {{{0xFF, {0xAA}}, {0x01, {0x06}}}, {0x02, 0x01, 0x06, 0x02, 0xFF, 0xAA}},
      {{{0x09, {'a'}}, {0x09, {'b', 'c'}}}, {0x02, 0x09, 'a', 0x03, 0x09, 'b', 'c'}},
      {{{0x0A, {}}}, {0x01, 0x0A}},
  };
  // For example, {0x01:{06}, 0xFF:{AA,BB}} gives 02 01 06 then 03 FF AA BB. An element with an
  // empty value still takes two bytes, 01 0A.
  for (Case const& c : cases) EXPECT_EQ(ComposeAdvData(c.data), c.bytes);

  // 254 value bytes plus the type byte give length 255, the most a length byte holds, so the
  // output is 256 bytes starting with 0xFF.
  Bytes const longest(254, 0x5A);
  Bytes const composed = ComposeAdvData({{0x16, longest}});
  ASSERT_EQ(composed.size(), 256u);
  EXPECT_EQ(composed[0], 0xFF);
  // One more value byte would need a length of 256. The whole compose is then refused, valid first
  // element included, instead of being cut short.
  EXPECT_EQ(ErrorOf([] { ComposeAdvData({{0x01, {0x06}}, {0x16, Bytes(255, 0)}}); }),
            "Failed to compose Bluetooth Advertising Data");
}

// Both parses stop at a zero length byte and drop whatever follows it. On a truncated element, the
// tolerant parse returns the elements before it, while the strict one throws with the whole input
// in hex.
TEST(AdvData, ParseStopsAtZeroLengthAndHandlesTruncation) {
  struct Case {
    Bytes bytes;
    AdvData tolerant;
    char const* strictError;  // "" when the strict parse gives the same
  } const cases[] = {
      {{}, {}, ""},
      {{0x00, 0x05, 0xFF}, {}, ""},
      {{0x02, 0x01, 0x06, 0x00, 0x03, 0xFF, 0xAA, 0xBB}, {{0x01, {0x06}}}, ""},
      {{0x02, 0x01, 0x06, 0x05, 0xFF, 0xAA},
       {{0x01, {0x06}}},
       "Failed to parse Bluetooth Advertising Data: Input is too short [02010605FFAA]"},
      {{0x01, 0x0A}, {{0x0A, {}}}, ""},
      {{0x02, 0x09, 'a', 0x02, 0x09, 'b'}, {{0x09, {'a'}}, {0x09, {'b'}}}, ""},
      {{0x01}, {}, "Failed to parse Bluetooth Advertising Data: Input is too short [01]"},
      {{0xFF, 0x01}, {}, "Failed to parse Bluetooth Advertising Data: Input is too short [FF01]"},
  };
  // Traced for 02 01 06 05 FF AA: 05 announces a type plus four bytes but only two remain, so the
  // tolerant parse keeps {0x01:{06}} and the strict one throws. {01} has a length but no type
  // byte, and {FF 01} would need 255 bytes.
  for (Case const& c : cases) {
    EXPECT_EQ(ParseAdvData(c.bytes, true), c.tolerant);
    // An empty strictError means the strict parse must succeed and equal the tolerant result.
    if (*c.strictError) {
      EXPECT_EQ(ErrorOf([&] { ParseAdvData(c.bytes, false); }), c.strictError);
    } else {
      EXPECT_EQ(ParseAdvData(c.bytes, false), c.tolerant);
    }
  }
  // Repeated types keep their input order.
  AdvData const names = ParseAdvData({0x02, 0x09, 'z', 0x02, 0x01, 0x06, 0x02, 0x09, 'a'}, true);
  // equal_range on the multimap finds both 0x09 elements in input order, 'z' then 'a', even though
  // an 0x01 element sat between them.
  auto range = names.equal_range(0x09);
  ASSERT_EQ(std::distance(range.first, range.second), 2);
  EXPECT_EQ(range.first->second, Bytes{'z'});
  EXPECT_EQ(std::next(range.first)->second, Bytes{'a'});
}

TEST(AdvData, RandomDataSurvivesComposeAndParse) {
  std::mt19937 rng(20261214);
  for (int round = 0; round < 300; ++round) {
    AdvData data;
    // Each round has up to five elements with types 0 to 3, so repeats are common, and values 0 to
    // 39 bytes long.
    int const elements = static_cast<int>(rng() % 6);
    for (int i = 0; i < elements; ++i) {
      Bytes value(rng() % 40);
      for (auto& b : value) b = static_cast<std::uint8_t>(rng());
      data.emplace(static_cast<std::uint8_t>(rng() % 4), std::move(value));
    }
    Bytes const bytes = ComposeAdvData(data);
    // The strict parse must give back the exact multimap, including repeated types and their
    // order.
    EXPECT_EQ(ParseAdvData(bytes, false), data);
    // Any cut of well-formed data parses tolerantly to a prefix of it.
    if (!bytes.empty()) {
      // The cut keeps 0 to size-1 bytes, so it always loses at least the last byte.
      Bytes const cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(rng() % bytes.size()));
      AdvData const partial = ParseAdvData(cut, true);
      EXPECT_LE(partial.size(), data.size());
      // Compose writes in map order, so the complete elements left after the cut must match the
      // first entries of data one for one.
      EXPECT_TRUE(std::equal(partial.begin(), partial.end(), data.begin()));
    }
  }
}


// Arbitrary received bytes: the tolerant parse never fails and the strict one
// either agrees with it or refuses with its fixed message.
TEST(AdvData, ArbitraryBytesParseSafely) {
  std::mt19937 rng(4106);
  for (int round = 0; round < 2000; ++round) {
    Bytes bytes(rng() % 64);
    // A byte is 0 with extra weight and otherwise 0 to 11, so lengths stay small. Most inputs then
    // hold several elements followed by a truncated or zero-stopped tail.
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng() % 8 == 0 ? 0 : rng() % 12);
    AdvData const tolerant = ParseAdvData(bytes, true);
    std::size_t consumed = 0;
    // Each parsed element used its value plus a length byte and a type byte, so their sum cannot
    // exceed the input size.
    for (auto const& element : tolerant) consumed += element.second.size() + 2;
    EXPECT_LE(consumed, bytes.size());
    try {
      EXPECT_EQ(ParseAdvData(bytes, false), tolerant);
    } catch (std::runtime_error const& e) {
      // rfind at position 0 matches only at the start, so this checks that the message begins with
      // the fixed prefix; the hex dump after it varies.
      EXPECT_EQ(std::string(e.what()).rfind("Failed to parse Bluetooth Advertising Data: Input is too short [", 0),
                0u);
    }
  }
}

}  // namespace
}  // namespace qorv::bt_drivers
