/*
 * Table-driven checks of the request readers that pull typed values out of a JSON request, and of
 * the value encodings that turn driver values into JSON and text. Each reader is wrapped in a
 * Reader closure that renders its result as text, so Check can compare the value, the error code
 * and the detail for one payload per row. On failure the readers return a fallback value instead
 * of throwing and write the failure into an ErrorRecord. A fast text parser for notify requests is
 * compared field by field against the JSON readers.
 */
#include "api/request_params.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <sstream>

#include "api/value_encodings.h"
#include "qorv/hex.h"

namespace qorv {
namespace {

using Reader = std::function<std::string(Json const&, ErrorRecord&)>;

template <typename T>
std::string Text(T const& value) {
  std::ostringstream out;
  // Unary plus promotes uint8_t and int8_t to int so the stream prints a number rather than a
  // character; 255 prints as "255", not as a raw byte.
  out << +value;
  return out.str();
}

// An absent value prints as "none", which lets the rows tell a refused read from one that returned
// zero.
std::string Text(std::optional<std::uint16_t> const& value) { return value ? std::to_string(*value) : "none"; }
std::string Text(std::optional<std::uint32_t> const& value) { return value ? std::to_string(*value) : "none"; }
std::string Text(BtAddress const& address) { return address.ToString(); }

// Each channel is followed by a space, so {37, 39} prints "ch37 ch39 " and an empty set prints "";
// std::set keeps the channels in ascending order.
std::string Text(std::set<std::uint8_t> const& channels) {
  std::string text;
  for (auto const c : channels) text += ChannelText(c) + " ";
  return text;
}

// Present data is written through the same JSON encoding the API uses, so the expected item order
// and hex case in the rows are that encoding's.
std::string Text(std::optional<bt_drivers::AdvData> const& data) {
  return data ? AdvDataItemsToJson(*data).dump() : "none";
}

// Each factory captures the key and optional default by value, so the Reader stays valid after the
// call. The U8("k", 7) rows show the default is returned both for a null value and for a payload
// that is not an object.
Reader U8(std::string key, std::optional<std::uint8_t> d = std::nullopt) {
  return [=](Json const& j, ErrorRecord& r) { return Text(ReadU8(j, key, r, d)); };
}
Reader U16(std::string key) {
  return [=](Json const& j, ErrorRecord& r) { return Text(ReadU16(j, key, r)); };
}
Reader U32(std::string key) {
  return [=](Json const& j, ErrorRecord& r) { return Text(ReadU32(j, key, r)); };
}
Reader I8(std::string key) {
  return [=](Json const& j, ErrorRecord& r) { return Text(ReadI8(j, key, r)); };
}
Reader I64(std::string key, std::optional<std::int64_t> d = std::nullopt) {
  return [=](Json const& j, ErrorRecord& r) { return Text(ReadI64(j, key, r, d)); };
}

// One case: the payload text, the reader to apply, the expected rendered value, and the code and
// detail the record must hold afterwards, 0 and empty when the read succeeds.
struct Row {
  char const* payload;
  Reader read;
  std::string value;
  int code;
  std::string detail;
};

// Each row gets a fresh ErrorRecord, so a failure in one row cannot leak into the next. Every
// failed expectation also prints the payload to identify the row.
void Check(std::vector<Row> const& rows) {
  for (Row const& row : rows) {
    // Json::parse throws on malformed text, so every payload in these tables must be valid JSON.
    Json const json = Json::parse(row.payload);
    ErrorRecord record;
    std::string const value = row.read(json, record);
    EXPECT_EQ(row.value, value) << row.payload;
    EXPECT_EQ(row.code, record.GetCode()) << row.payload;
    EXPECT_EQ(row.detail, record.GetDetail()) << row.payload;
  }
}

// Unsigned readers refuse negatives, fractions and strings with the type message and return 0;
// values past the type's maximum get the "too big" message, so 256 fails for U8. The signed
// readers take a float only when it is whole and in range: 2.0 and -128.0 pass, while 2.5 and
// 127.5 fail as too big. -9223372036854775808.0 passes because it is exactly the int64 minimum,
// and 9223372036854775808.0 fails as one past the maximum. A default applies only to a missing
// value, so -5 wins over the default 3.
TEST(RequestReaders, Integers) {
  std::string const big = "Value of key [k] is too big";
  Check({
      {R"({})", U8("k"), "0", 5, "Missing key [k]"},
      {R"({"k":null})", U8("k", 7), "7", 0, ""},
      {R"([1])", U8("k", 7), "7", 0, ""},
      {R"({"k":255})", U8("k"), "255", 0, ""},
      {R"({"k":256})", U8("k"), "0", 5, big},
      {R"({"k":-1})", U8("k"), "0", 5, "Value of key [k] must be an unsigned integer number"},
      {R"({"k":1.0})", U8("k"), "0", 5, "Value of key [k] must be an unsigned integer number"},
      {R"({"k":"1"})", U16("k"), "0", 5, "Value of key [k] must be an unsigned integer number"},
      {R"({"k":65535})", U16("k"), "65535", 0, ""},
      {R"({"k":65536})", U16("k"), "0", 5, big},
      {R"({"k":4294967295})", U32("k"), "4294967295", 0, ""},
      {R"({"k":4294967296})", U32("k"), "0", 5, big},
      {R"({"k":18446744073709551615})", U32("k"), "0", 5, big},
      {R"({"k":2.0})", I8("k"), "2", 0, ""},
      {R"({"k":2.5})", I8("k"), "0", 5, big},
      {R"({"k":-128})", I8("k"), "-128", 0, ""},
      {R"({"k":-129})", I8("k"), "0", 5, big},
      {R"({"k":127})", I8("k"), "127", 0, ""},
      {R"({"k":128})", I8("k"), "0", 5, big},
      {R"({"k":-128.0})", I8("k"), "-128", 0, ""},
      {R"({"k":127.5})", I8("k"), "0", 5, big},
      {R"({"k":true})", I8("k"), "0", 5, "Value of key [k] must be an signed integer number"},
      // Floats far outside the type are refused before any conversion.
      {R"({"k":1e300})", I64("k"), "0", 5, big},
      {R"({"k":-1e300})", I64("k"), "0", 5, big},
      {R"({"k":9223372036854775808.0})", I64("k"), "0", 5, big},
      {R"({"k":-9223372036854775808.0})", I64("k"), "-9223372036854775808", 0, ""},
      {R"({"k":9223372036854775807})", I64("k"), "9223372036854775807", 0, ""},
      {R"({"k":9223372036854775808})", I64("k"), "0", 5, big},
      {R"({"k":-5})", I64("k", 3), "-5", 0, ""},
      {R"({"k":1e300})", I8("k"), "0", 5, big},
  });
}

// ReadBool uses its default only for a missing key, so a present 1 still fails and reads as false.
// ReadPhy reads "m1" as 1M and "CODED" as coded. It gives code 8 for 2M, outside the allowed set,
// and 7 for 3M, and it treats null as missing. ReadBtAddress returns a default-constructed address
// on every failure, and the MAC 000000000000 gets a code of its own, 28.
TEST(RequestReaders, BoolsPhysAndAddresses) {
  using P = Phy;
  // Only 1M and coded are allowed, so the 2M row shows a known phy being refused because it is not
  // permitted here.
  std::set<P> const allowed = {P::Le1M, P::Coded};
  auto const bools = [](std::optional<bool> d) {
    return [=](Json const& j, ErrorRecord& r) { return Text(ReadBool(j, "b", r, d)); };
  };
  // Captures allowed by reference; the closures run inside Check while allowed is still in scope.
  auto const phy = [&](bool required) {
    return [=](Json const& j, ErrorRecord& r) {
      auto const p = ReadPhy(j, "phy", allowed, required, r);
      return p ? bt_drivers::ToString(*p) : "none";
    };
  };
  auto const addr = [](bool required) {
    return [=](Json const& j, ErrorRecord& r) { return Text(ReadBtAddress(j, "addr", required, r)); };
  };
  // The text of a default-constructed address, which every failed address read must produce.
  std::string const unset = BtAddress().ToString();
  Check({
      {R"({"b":true})", bools(std::nullopt), "1", 0, ""},
      {R"({})", bools(true), "1", 0, ""},
      {R"({"b":1})", bools(false), "0", 5, "Value of key [b] must be a boolean"},
      {R"({})", bools(std::nullopt), "0", 5, "Missing key [b]"},
      {R"({"phy":"m1"})", phy(true), "1M", 0, ""},
      {R"({"phy":"CODED"})", phy(true), "coded", 0, ""},
      {R"({"phy":"2M"})", phy(true), "none", 8, ""},
      {R"({"phy":"3M"})", phy(true), "none", 7, ""},
      {R"({"phy":2})", phy(true), "none", 5, "Phy must be a string"},
      {R"({"phy":null})", phy(true), "none", 5, "Missing phy"},
      {R"({})", phy(false), "none", 0, ""},
      {R"({"addr":{"mac":"aa:bb:cc:dd:ee:01","type":"PUBLIC"}})", addr(true), "AA:BB:CC:DD:EE:01-1", 0, ""},
      {R"({"addr":{"mac":"c0ffee000001","type":"random"}})", addr(true), "C0:FF:EE:00:00:01-2", 0, ""},
      {R"({"addr":{"mac":"c0ffee000001","type":"other"}})", addr(true), unset, 27, ""},
      {R"({"addr":{"mac":"c0ffee000001","type":3}})", addr(true), unset, 5, "BT address type must be a string"},
      {R"({"addr":{"mac":"c0ffee000001"}})", addr(true), unset, 5, "Missing type of BT address"},
      {R"({"addr":{"type":"public"}})", addr(true), unset, 5, "Missing MAC address"},
      {R"({"addr":{"mac":7,"type":"public"}})", addr(true), unset, 5, "MAC address must be a string"},
      {R"({"addr":{"mac":"c0ffee","type":"public"}})", addr(true), unset, 5,
       "Can't parse MAC address [Invalid length of MAC address: c0ffee]"},
      {R"({"addr":{"mac":"000000000000","type":"public"}})", addr(true), unset, 28, ""},
      {R"({"addr":[]})", addr(true), unset, 5, "BT address must be an object"},
      {R"({})", addr(true), unset, 5, "Missing BT address"},
      {R"({})", addr(false), unset, 0, ""},
  });
}

// On failure the handle readers return an empty optional. Oversized values get a range code per
// kind: 18 for connection handles, 35 for advertiser handles, 14 for reservation IDs and 31 for
// attribute handles. Wrong types and missing keys get 5. ReadConnParam returns 0 on failure and
// checks the inclusive range given by its last two arguments: with 6 and 3200, the values 5 and
// 3201 fail while 6 and 3200 pass.
TEST(RequestReaders, HandlesAndIds) {
  auto const conn = [](Json const& j, ErrorRecord& r) { return Text(ReadConnHandle(j, "connHandle", r)); };
  auto const adv = [](Json const& j, ErrorRecord& r) { return Text(ReadAdvHandle(j, "advHandle", r)); };
  // With required false an absent resvId is no failure and reads as none; with required true it
  // fails with code 5.
  auto const resv = [](bool required) {
    return [=](Json const& j, ErrorRecord& r) { return Text(ReadResvId(j, "resvId", required, r)); };
  };
  auto const att = [](Json const& j, ErrorRecord& r) { return Text(ReadAttHandle(j, "h", true, r)); };
  auto const param = [](Json const& j, ErrorRecord& r) { return Text(ReadConnParam(j, "latency", 0, 499, r)); };
  auto const interval = [](Json const& j, ErrorRecord& r) {
    return Text(ReadConnParam(j, "intervalMin", 6, 3200, r));
  };
  Check({
      {R"({"connHandle":65535})", conn, "65535", 0, ""},
      {R"({"connHandle":65536})", conn, "none", 18, "Connectino handle can't be greater then 65535"},
      {R"({"connHandle":70000})", conn, "none", 18, "Connectino handle can't be greater then 65535"},
      {R"({"connHandle":-1})", conn, "none", 5, "Connection handle must be an unsigned integer number"},
      {R"({})", conn, "none", 5, "Missing connection handle"},
      {R"({"advHandle":65535})", adv, "65535", 0, ""},
      {R"({"advHandle":65536})", adv, "none", 35, "Advectino handle can't be greater then 65535"},
      {R"({"advHandle":70000})", adv, "none", 35, "Advectino handle can't be greater then 65535"},
      {R"({"advHandle":"1"})", adv, "none", 5, "Advertiser handle must be an unsigned integer number"},
      {R"({})", adv, "none", 5, "Missing advertiser handle"},
      {R"({})", resv(false), "none", 0, ""},
      {R"({})", resv(true), "none", 5, "Missing reservation resource ID"},
      {R"({"resvId":65535})", resv(false), "65535", 0, ""},
      {R"({"resvId":65536})", resv(false), "none", 14, "Resource reservation ID can't be greater then 65535"},
      {R"({"resvId":1.5})", resv(false), "none", 5, "Resource reservation ID must be an unsigned integer number"},
      {R"({"h":4294967296})", att, "none", 31, "Attribute handle can't be greater then 4294967295"},
      {R"({"h":4294967295})", att, "4294967295", 0, ""},
      {R"({})", att, "none", 5, "Missing attribute handle"},
      {R"({"latency":499})", param, "499", 0, ""},
      {R"({"latency":500})", param, "0", 26, "Value of connection parameter [latency] is out of range [0:499]"},
      {R"({"intervalMin":5})", interval, "0", 26,
       "Value of connection parameter [intervalMin] is out of range [6:3200]"},
      {R"({"intervalMin":6})", interval, "6", 0, ""},
      {R"({"intervalMin":3200})", interval, "3200", 0, ""},
      {R"({"intervalMin":3201})", interval, "0", 26,
       "Value of connection parameter [intervalMin] is out of range [6:3200]"},
      {R"({"intervalMin":70000})", interval, "0", 26,
       "Value of connection parameter [intervalMin] is out of range [6:3200]"},
      {R"({})", param, "0", 5, "Can't find connection parameter [latency]"},
      {R"({"latency":-2})", param, "0", 5,
       "Value of connection parameter [latency] must be an unsigned integer number"},
  });
}

// ReadChannels falls back to the full set when the key is absent or the list is empty. A channel
// string must be "ch" followed by a decimal number from that set. Numbers outside it get code 33,
// while bad prefixes, trailing characters, unparsable or overlong digits and non-strings get 5.
// ReadAdvData returns nothing on failure. On success the items come out ordered by type, and a
// missing value or an empty array reads as empty bytes.
TEST(RequestReaders, ChannelsAndAdvData) {
  std::set<std::uint8_t> const all = {37, 38, 39};
  // The set captured here is both the set of valid channels and the result when none are listed.
  auto const channels = [&](Json const& j, ErrorRecord& r) { return Text(ReadChannels(j, "ch", all, r)); };
  auto const data = [](Json const& j, ErrorRecord& r) { return Text(ReadAdvData(j, "data", r)); };
  // Items of 13 and 14 bytes: 13 plus 14 is accepted and 14 plus 14 is refused with code 34, which
  // brackets the total size ReadAdvData allows.
  std::string const b14 = "0102030405060708090a0b0c0d0e";
  std::string const b13 = "0102030405060708090a0b0c0d";
  Check({
      {R"({"ch":["ch37","ch39"]})", channels, "ch37 ch39 ", 0, ""},
      {R"({"ch":[]})", channels, "ch37 ch38 ch39 ", 0, ""},
      {R"({})", channels, "ch37 ch38 ch39 ", 0, ""},
      {R"({"ch":["ch36"]})", channels, "", 33, ""},
      {R"({"ch":["ch40"]})", channels, "", 33, ""},
      // 293 is 37 in its low byte: it is refused, not taken as ch37.
      {R"({"ch":["ch293"]})", channels, "", 33, ""},
      {R"({"ch":["ch-219"]})", channels, "", 33, ""},
      {R"({"ch":["ch37x"]})", channels, "", 5, "Garbage in channel string"},
      {R"({"ch":["ch99999999999"]})", channels, "", 5, "Can't pares channel string"},
      {R"({"ch":["chx"]})", channels, "", 5, "Can't pares channel string"},
      {R"({"ch":["ch"]})", channels, "", 5, "Channel string is too short"},
      {R"({"ch":["xx37"]})", channels, "", 5, "Invalid channel string"},
      {R"({"ch":[37]})", channels, "", 5, "Channel must be a string"},
      {R"({"ch":"ch37"})", channels, "", 5, "Channels must be listed in an array"},
      // A failure stops the list; what was read before it is still checked.
      {R"({"ch":["ch40", 1]})", channels, "", 33, ""},
      {R"({})", data, "none", 0, ""},
      {(R"({"data":[{"type":9,"value":")" + b13 + R"("},{"type":1,"value":")" + b14 + R"("}]})").c_str(), data,
       R"([{"type":1,"value":"0102030405060708090A0B0C0D0E"},{"type":9,"value":"0102030405060708090A0B0C0D"}])",
       0, ""},
      {(R"({"data":[{"type":9,"value":")" + b14 + R"("},{"type":1,"value":")" + b14 + R"("}]})").c_str(), data,
       "none", 34, ""},
      {R"({"data":[{"type":1,"value":[]},{"type":1}]})", data, R"([{"type":1,"value":""},{"type":1,"value":""}])",
       0, ""},
      {R"({"data":[{"type":256}]})", data, "none", 5, "Value of key [type] is too big"},
      {R"({"data":[{"value":"01"}]})", data, "none", 5, "Missing key [type]"},
      {R"({"data":[{"type":1,"value":5}]})", data, "none", 5, "Value of ADV data item must be a hex string"},
      {R"({"data":[{"type":1,"value":"0g"}]})", data, "none", 5,
       "Can't parse value of ADV data item [FromHexString: Got non-hexadecimal value]"},
      {R"({"data":[1]})", data, "none", 5, "ADV data item must be an object"},
      {R"({"data":{}})", data, "none", 5, "ADV data must be listed in an array"},
  });
}

// Resource types match exactly, so "Connection" is unknown. ReadHexData needs an even count of hex
// digits and returns empty bytes on failure. A failed ReadAttStatus yields a status AttStatusText
// renders as "unknown". Permissions read as a set, so the duplicate "read" collapses and the JSON
// lists them in a fixed order. An unknown property fails, but the properties read before it are
// kept, as ["read","fly"] shows. A failed UUID read gives the UUID whose text is "0000".
TEST(RequestReaders, TextsHexAndUuids) {
  auto const type = [](Json const& j, ErrorRecord& r) {
    auto const t = ReadResourceType(j, "type", r);
    return t ? ResourceTypeText(*t) : "none";
  };
  // The ":" separator puts one between bytes, so the bytes 0a ff print as "0a:ff".
  auto const hex = [](Json const& j, ErrorRecord& r) { return ToHexString(ReadHexData(j, "value", r), ":"); };
  auto const status = [](Json const& j, ErrorRecord& r) { return AttStatusText(ReadAttStatus(j, "status", r)); };
  auto const perms = [](Json const& j, ErrorRecord& r) { return PermissionsToJson(ReadPermissions(j, "p", r)).dump(); };
  auto const props = [](Json const& j, ErrorRecord& r) { return PropertiesToJson(ReadProperties(j, "p", r)).dump(); };
  auto const uuid = [](Json const& j, ErrorRecord& r) {
    return bt_drivers::gatt::Uuid::ToString(ParseUuidParam(j, "uuid", r));
  };
  Check({
      {R"({"type":"connection"})", type, "connection", 0, ""},
      {R"({"type":"Connection"})", type, "none", 12, "Unknown resource reservation type"},
      {R"({"type":null})", type, "none", 5, "Resource reservation type must be a string"},
      {R"({})", type, "none", 5, "Missing reservation resource type"},
      {R"({"value":"0aff"})", hex, "0a:ff", 0, ""},
      {R"({"value":"0af"})", hex, "", 5, "Failed to parse data HEX string of key [value]: FromHexString: Invalid input size"},
      {R"({"value":1})", hex, "", 5, "Value type of key [value] must be a hex string"},
      {R"({})", hex, "", 5, "Missing key [value]"},
      {R"({"status":"writeNotPermitted"})", status, "writeNotPermitted", 0, ""},
      {R"({"status":"nope"})", status, "unknown", 5, "Key [status] contains unknown GATT proto status [nope]"},
      {R"({"status":3})", status, "unknown", 5, "Value of key [status] must be a string"},
      {R"({})", status, "unknown", 5, "Missing key [status]"},
      {R"({"p":["write","read","read"]})", perms, R"(["read","write"])", 0, ""},
      {R"({"p":[]})", perms, "[]", 0, ""},
      {R"({"p":["exec"]})", perms, "[]", 5, "Unknown permission [exec]"},
      {R"({"p":[1]})", perms, "[]", 5, "Attribute permission must be a string"},
      {R"({"p":"read"})", perms, "[]", 5, "Attribute permissions must be listed in an array"},
      {R"({})", perms, "[]", 5, "Missing attribute permissions"},
      {R"({"p":["notify","read","signedWrite"]})", props, R"(["read","notify","signedWrite"])", 0, ""},
      {R"({"p":["read","fly"]})", props, R"(["read"])", 5, "Unknown characteristic property [fly]"},
      {R"({})", props, "[]", 5, "Missing characteristic properties"},
      {R"({"uuid":"180D"})", uuid, "180d", 0, ""},
      {R"({"uuid":1})", uuid, "0000", 5, "UUID must be a string"},
      {R"({})", uuid, "0000", 5, "Missing UUID"},
  });
}

// A record holds a single failure: a later failing read replaces the code and detail of an earlier
// one.
TEST(RequestReaders, TheLastFailureWins) {
  Json const json = Json::parse(R"({"a":-1,"b":"x"})");
  ErrorRecord record;
  // -1 fails the unsigned read first; the bool failure on the next line overwrites its detail.
  ReadU8(json, "a", record);
  ReadBool(json, "b", record);
  EXPECT_EQ(5, record.GetCode());
  EXPECT_EQ("Value of key [b] must be a boolean", record.GetDetail());
  // Readers never clear a failure.
  ReadU8(json, "missing", record, 1);
  EXPECT_EQ("Value of key [b] must be a boolean", record.GetDetail());
}

// The notification payload read from its text: every text it takes reads
// the same through the JSON readers, and every other text is left to them.
TEST(RequestReaders, NotifyTextReadsAsTheJsonReaders) {
  // taken says whether the fast text reader accepts the payload; when it does, each of its fields
  // must equal what the JSON readers give.
  struct NotifyRow {
    std::string payload;
    bool taken;
  };
  // A long run of 'a' digits, even in count, showing that long data is taken.
  std::string const value(364, 'a');
  // The taken rows show the four keys accepted in any order, responseNeeded optional and hex
  // digits in either case. The refused rows show the fast reader declining whitespace, escapes,
  // extra or repeated keys, leading zeros, signs, fractions or exponents, out-of-range handles,
  // odd or bad hex, null or non-boolean values and any malformed text. All of these are left to
  // the JSON path.
  std::vector<NotifyRow> const rows{
      {R"({"connHandle":1,"data":"c70cB1b2","handle":8,"responseNeeded":false})", true},
      {R"({"handle":8,"data":"00ff","connHandle":1})", true},
      {R"({"responseNeeded":true,"data":"","handle":0,"connHandle":0})", true},
      {R"({"connHandle":65535,"handle":4294967295,"data":"7F"})", true},
      {R"({"connHandle":1,"data":")" + value + R"(","handle":8,"responseNeeded":true})", true},
      // Left to the JSON readers: they refuse it, or read it their own way.
      {R"({"connHandle":65536,"handle":8,"data":"00"})", false},
      {R"({"connHandle":1,"handle":4294967296,"data":"00"})", false},
      {R"({"connHandle":1,"handle":18446744073709551616,"data":"00"})", false},
      {R"({"connHandle":1,"handle":08,"data":"00"})", false},
      {R"({"connHandle":1,"handle":-8,"data":"00"})", false},
      {R"({"connHandle":1,"handle":8.0,"data":"00"})", false},
      {R"({"connHandle":1,"handle":8e0,"data":"00"})", false},
      {R"({"connHandle":1,"handle":"8","data":"00"})", false},
      {R"({"connHandle":1,"handle":8,"data":"0"})", false},
      {R"({"connHandle":1,"handle":8,"data":"0g"})", false},
      {R"({"connHandle":1,"handle":8,"data":"\u0030\u0030"})", false},
      {R"({"connHandle":1,"handle":8,"data":null})", false},
      {R"({"connHandle":1,"handle":8,"data":"00","responseNeeded":null})", false},
      {R"({"connHandle":1,"handle":8,"data":"00","responseNeeded":1})", false},
      {R"({"connHandle":1,"handle":8,"data":"00","responseNeeded":falsey})", false},
      {R"({"connHandle":1,"handle":8})", false},
      {R"({"connHandle":1,"data":"00"})", false},
      {R"({"handle":8,"data":"00"})", false},
      {R"({"connHandle":1,"handle":8,"data":"00","handle":9})", false},
      {R"({"connHandle":1,"handle":8,"data":"00","other":1})", false},
      {R"({"conn\u0048andle":1,"handle":8,"data":"00"})", false},
      {R"({"connHandle":1, "handle":8,"data":"00"})", false},
      {R"( {"connHandle":1,"handle":8,"data":"00"})", false},
      {R"({"connHandle":1,"handle":8,"data":"00"} )", false},
      {R"({"connHandle":1,"handle":8,"data":"00"}x)", false},
      {R"({"connHandle":1,"handle":8,"data":"00",})", false},
      {R"({"connHandle":1,"handle":8,"data":"00")", false},
      {R"({"connHandle":1,"handle":8,"data":"00)", false},
      {R"({"connHandle":1,"handle":8,"data)", false},
      {R"({})", false},
      {R"({)", false},
      {R"([1])", false},
      {"", false},
  };
  // Each payload goes in as raw bytes, the form that both ReadNotifyRequestText and
  // ParseJsonPayload take.
  for (NotifyRow const& row : rows) {
    std::vector<std::uint8_t> const bytes(row.payload.begin(), row.payload.end());
    std::optional<NotifyRequest> const fast = ReadNotifyRequestText(bytes);
    EXPECT_EQ(row.taken, fast.has_value()) << row.payload;
    if (!fast) continue;
    Json const json = ParseJsonPayload(bytes);
    ErrorRecord record;
    EXPECT_EQ(ReadConnHandle(json, "connHandle", record), fast->connHandle) << row.payload;
    EXPECT_EQ(ReadAttHandle(json, "handle", true, record), fast->handle) << row.payload;
    EXPECT_EQ(ReadHexData(json, "data", record), fast->data) << row.payload;
    // The JSON read of responseNeeded defaults to true, so a taken payload without that key must
    // also give true from the fast reader.
    EXPECT_EQ(ReadBool(json, "responseNeeded", record, true), fast->responseNeeded) << row.payload;
    // All four JSON reads must succeed for each taken payload, so the fast reader never accepts
    // text the JSON readers would refuse.
    EXPECT_TRUE(record.IsEmpty()) << row.payload << ": " << record.GetDetail();
  }
}

// AddressToJson writes the MAC as lowercase hex without separators and the type as text, and
// ReadBtAddress reads it back to an equal address; a default address writes as JSON null.
// SignalQualityFromRssi gives 1 at -90 and below and 100 at -50 and above, and rises with the RSSI
// in between: -70 gives 50 and -60 gives 75. The text helpers throw std::runtime_error for codes
// outside their tables.
TEST(ValueEncodings, AddressesParametersAndTexts) {
  BtAddress const address(bt_drivers::DeviceTypes::AddrType::Public, MacAddress("AA:BB:CC:DD:EE:FF"));
  Json const written = AddressToJson(address);
  EXPECT_EQ(R"({"mac":"aabbccddeeff","type":"public"})", written.dump());
  ErrorRecord record;
  EXPECT_EQ(address, ReadBtAddress({{"addr", written}}, "addr", true, record));
  EXPECT_TRUE(record.IsEmpty());
  EXPECT_TRUE(AddressToJson(BtAddress()).is_null());
  // From the output, the arguments are interval min, interval max, latency and timeout in that
  // order; the dumped keys come out sorted by name.
  EXPECT_EQ(R"({"intervalMax":24,"intervalMin":6,"latency":0,"timeout":100})",
            ConnParamsToJson(6, 24, 0, 100).dump());

  struct Quality {
    int rssi, quality;
  };
  for (auto const q : {Quality{-100, 1}, Quality{-90, 1}, Quality{-89, 2}, Quality{-70, 50}, Quality{-60, 75},
                       Quality{-50, 100}, Quality{0, 100}}) {
    EXPECT_EQ(q.quality, SignalQualityFromRssi(q.rssi)) << q.rssi;
  }
  EXPECT_EQ("ch38", ChannelText(38));
  EXPECT_EQ("connectionOpened", AdvStopReasonText(2));
  EXPECT_EQ("interfaceUnavailable", ConnCloseReasonText(3));
  EXPECT_EQ("pending", ConnectionStateText(4));
  EXPECT_EQ("incoming", ConnectionDirectionText(1));
  EXPECT_EQ("enabled", InterfaceStateText(2));
  EXPECT_EQ("outOfRange", AttStatusText(23));
  EXPECT_THROW(ConnectionStateText(5), std::runtime_error);
  EXPECT_THROW(AdvStopReasonText(-1), std::runtime_error);
  EXPECT_THROW(AttStatusText(25), std::runtime_error);
}

// Zero gives no timeout, and negative seconds are kept. Conversion to nanoseconds saturates:
// 9223372036 s still fits as 9223372036000000000 ns, while 9223372037 s and anything larger clamp
// to nanoseconds::max, and the int64 minimum clamps to nanoseconds::min.
TEST(ValueEncodings, PriorityTimeoutSaturates) {
  using std::chrono::nanoseconds;
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  constexpr auto min = std::numeric_limits<std::int64_t>::min();
  EXPECT_FALSE(PriorityTimeoutFromSeconds(0));
  EXPECT_EQ(nanoseconds(5000000000), *PriorityTimeoutFromSeconds(5));
  EXPECT_EQ(nanoseconds(-1000000000), *PriorityTimeoutFromSeconds(-1));
  EXPECT_EQ(nanoseconds(9223372036000000000), *PriorityTimeoutFromSeconds(9223372036));
  EXPECT_EQ(nanoseconds::max(), *PriorityTimeoutFromSeconds(9223372037));
  EXPECT_EQ(nanoseconds::max(), *PriorityTimeoutFromSeconds(max));
  EXPECT_EQ(nanoseconds::min(), *PriorityTimeoutFromSeconds(min));
}

}  // namespace
}  // namespace qorv
