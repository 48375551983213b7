/*
 * Reads typed request fields out of JSON payloads for the API handlers. Most readers follow one
 * pattern: look the key up with FindPresent, check its JSON type and range, and on failure call
 * ErrorRecord::Set and return a fallback (zero, empty, default-built or nullopt). This lets a
 * handler read several keys in a row and test the record once, and because Set overwrites, the
 * last failure read is the one reported. ReadNotifyRequestText stands apart: it scans raw bytes of
 * one fixed compact shape without building a JSON tree, and it returns nothing on any deviation.
 */
#include "api/request_params.h"

#include <charconv>
#include <cstring>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <type_traits>

#include "api/value_encodings.h"
#include "qorv/hex.h"
#include "qorv/jsonpack.h"

namespace qorv {

// Any earlier code and detail are overwritten, so with several failing reads the last one wins.
void ErrorRecord::Set(int code, std::string detail) {
  code_ = code;
  detail_ = std::move(detail);
}

namespace {

constexpr auto kInvalid = ApiWrox4IfError::InvalidPayload;

// The key's value, or null when the payload is no object or lacks the key.
Json const* Find(Json const& json, std::string const& key) {
  // A non-object yields null, so readers treat it as missing every key.
  if (!json.is_object()) return nullptr;
  auto const found = json.find(key);
  return found == json.end() ? nullptr : &*found;
}

std::string KeyText(std::string const& key) { return "Value of key [" + key + "]"; }

// A JSON number as T when it converts without change. Floating values are
// range-checked before the conversion, which would otherwise be undefined.
template <typename T>
std::optional<T> ConvertExactly(Json const& value) {
  using Limits = std::numeric_limits<T>;
  // Integers are compared in 64 bits before the cast. For uint8_t, 300 fails; for int8_t, -129
  // fails while -128 passes.
  if (value.is_number_unsigned()) {
    auto const v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(Limits::max())) return std::nullopt;
    return static_cast<T>(v);
  }
  if (value.is_number_integer()) {
    auto const v = value.get<std::int64_t>();
    // A negative value never fits an unsigned T, and the cast to uint64_t happens only once v >= 0
    // is known.
    if constexpr (std::is_unsigned_v<T>) {
      if (v < 0 || static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(Limits::max())) return std::nullopt;
    } else {
      if (v < static_cast<std::int64_t>(Limits::min()) || v > static_cast<std::int64_t>(Limits::max())) {
        return std::nullopt;
      }
    }
    return static_cast<T>(v);
  }
  auto const v = value.get<double>();
  // min() is a power of two (or 0), max() + 1 too: both exact as doubles.
  double const low = static_cast<double>(Limits::min());
  // max()/2 + 1 doubled gives max() + 1 without overflowing T: 256 for uint8_t, 128 for int8_t and
  // 2^63 for int64_t.
  double const high = 2.0 * static_cast<double>(Limits::max() / 2 + 1);
  if (!(v >= low && v < high)) return std::nullopt;
  auto const converted = static_cast<T>(v);
  // The round trip rejects any fraction: 3.0 becomes 3, while 3.5 truncates to 3, compares unequal
  // and is refused.
  if (static_cast<double>(converted) != v) return std::nullopt;
  return converted;
}

template <typename T>
T ReadInteger(Json const& json, std::string const& key, ErrorRecord& record, std::optional<T> byDefault) {
  // The default, or T{} when there is none, is also what every failure returns.
  T const fallback = byDefault.value_or(T{});
  Json const* value = FindPresent(json, key);
  if (value == nullptr) {
    // Absence is an error only without a default; with one, the default comes back silently.
    if (!byDefault) record.Set(kInvalid, "Missing key [" + key + "]");
    return fallback;
  }
  if constexpr (std::is_unsigned_v<T>) {
    // Unsigned targets take only JSON unsigned numbers, so negatives and floating values are
    // refused here. Signed targets take any number and leave exactness to ConvertExactly.
    if (!value->is_number_unsigned()) {
      record.Set(kInvalid, KeyText(key) + " must be an unsigned integer number");
      return fallback;
    }
  } else {
    if (!value->is_number()) {
      record.Set(kInvalid, KeyText(key) + " must be an signed integer number");
      return fallback;
    }
  }
  std::optional<T> const converted = ConvertExactly<T>(*value);
  if (!converted) {
    // Every value ConvertExactly refuses, whether out of range or fractional, gets this same
    // detail.
    record.Set(kInvalid, KeyText(key) + " is too big");
    return fallback;
  }
  return *converted;
}

// The id readers: an unsigned number up to `limit`.
struct IdTexts {
  char const* missing;
  char const* notUnsigned;
  ApiWrox4IfError tooGreatCode;
  char const* tooGreat;
};

template <typename T>
std::optional<T> ReadId(Json const& json, std::string const& key, bool required, IdTexts const& texts,
                        ErrorRecord& record) {
  // An absent optional id yields nothing and leaves the record untouched, so callers must test the
  // optional and not just the record.
  Json const* value = FindPresent(json, key);
  if (value == nullptr) {
    if (required) record.Set(kInvalid, texts.missing);
    return std::nullopt;
  }
  if (!value->is_number_unsigned()) {
    record.Set(kInvalid, texts.notUnsigned);
    return std::nullopt;
  }
  auto const v = value->get<std::uint64_t>();
  constexpr auto limit = std::numeric_limits<T>::max();
  if (v > limit) {
    // A too-great id gets the caller's own error code rather than InvalidPayload, with the limit
    // appended, for example 65535 for a uint16_t id.
    record.Set(texts.tooGreatCode, texts.tooGreat + std::to_string(limit));
    return std::nullopt;
  }
  return static_cast<T>(v);
}

template <typename Value>
std::set<Value> ReadTextSet(Json const& json, std::string const& key, char const* missing, char const* notArray,
                            char const* notString, char const* unknown, std::optional<Value> (*parse)(std::string const&),
                            ErrorRecord& record) {
  std::set<Value> result;
  Json const* value = FindPresent(json, key);
  if (value == nullptr) {
    record.Set(kInvalid, missing);
    return result;
  }
  if (!value->is_array()) {
    record.Set(kInvalid, notArray);
    return result;
  }
  // The first non-string or unknown item stops the loop. Items parsed before it stay in the
  // returned set alongside the recorded error, and repeated names collapse.
  for (Json const& item : *value) {
    if (!item.is_string()) {
      record.Set(kInvalid, notString);
      break;
    }
    std::string const& text = item.get_ref<std::string const&>();
    std::optional<Value> const parsed = parse(text);
    if (!parsed) {
      record.Set(kInvalid, std::string(unknown) + " [" + text + "]");
      break;
    }
    result.insert(*parsed);
  }
  return result;
}

}  // namespace

Json const* FindPresent(Json const& json, std::string const& key) {
  Json const* value = Find(json, key);
  // Every reader built on this treats {"k": null} like a missing key.
  return value != nullptr && !value->is_null() ? value : nullptr;
}

Json ParseJsonPayload(std::vector<std::uint8_t> const& bytes) {
  // From the bytes as chars: one block copy, not one conversion per byte.
  auto const* text = reinterpret_cast<char const*>(bytes.data());
  return jsonpack::ParseJson(std::string(text, text + bytes.size()));
}

namespace {

// A decimal JSON number without sign, fraction or exponent, up to `limit`.
bool ScanId(char const*& at, char const* end, std::uint64_t limit, std::uint64_t& out) {
  // The scan works on a copy of the cursor and advances `at` only on success.
  char const* p = at;
  // A leading minus sign or any other non-digit fails at the first character.
  if (p == end || *p < '0' || *p > '9') return false;
  if (*p == '0' && p + 1 != end && p[1] >= '0' && p[1] <= '9') return false;  // no leading zeros in JSON
  std::uint64_t v = 0;
  for (int digits = 0; p != end && *p >= '0' && *p <= '9'; ++p, ++digits) {
    // More than ten digits fail outright, which keeps v from overflowing. Ten digits can still
    // exceed a 32-bit limit and fail the later check, for example 4294967296.
    if (digits == 10) return false;
    v = v * 10 + static_cast<std::uint64_t>(*p - '0');
  }
  // A fraction or exponent is refused outright, not left behind for the caller to trip over.
  if (p != end && (*p == '.' || *p == 'e' || *p == 'E')) return false;
  if (v > limit) return false;
  at = p;
  out = v;
  return true;
}

bool ScanLiteral(char const*& at, char const* end, std::string_view word) {
  // Only the exact bytes are compared. What follows the word is checked by the caller's next step,
  // so "truex" fails there.
  if (static_cast<std::size_t>(end - at) < word.size() || std::string_view(at, word.size()) != word) return false;
  at += word.size();
  return true;
}

}  // namespace

// Only a compact object is accepted: no whitespace, each key at most once, and keys without
// escapes. For example, {"connHandle":1,"handle":42,"data":"0a0b"} gives connHandle 1, handle 42
// and two data bytes. "responseNeeded" is optional, and any other key refuses the text.
std::optional<NotifyRequest> ReadNotifyRequestText(std::vector<std::uint8_t> const& bytes) {
  auto const* p = reinterpret_cast<char const*>(bytes.data());
  char const* const end = p + bytes.size();
  NotifyRequest request;
  bool seenConn = false, seenHandle = false, seenData = false, seenFlag = false;
  // An empty buffer, or one not opening with '{', is refused.
  if (p == end || *p++ != '{') return std::nullopt;
  for (bool first = true;; first = false) {
    if (p == end) return std::nullopt;
    // A closing brace ends the object only after at least one member, so "{}" falls through and
    // fails for lack of a quote.
    if (*p == '}' && !first) break;
    if (!first && *p++ != ',') return std::nullopt;
    if (p == end || *p++ != '"') return std::nullopt;
    // The key ends at the next quote byte, with no escape handling.
    auto const* quote = static_cast<char const*>(std::memchr(p, '"', static_cast<std::size_t>(end - p)));
    if (quote == nullptr) return std::nullopt;
    std::string_view const key(p, static_cast<std::size_t>(quote - p));
    p = quote + 1;
    if (p == end || *p++ != ':') return std::nullopt;
    std::uint64_t id = 0;
    // A repeated key fails its !seen test, falls through to the last branch and refuses the whole
    // text.
    if (key == "connHandle" && !seenConn) {
      if (!ScanId(p, end, std::numeric_limits<std::uint16_t>::max(), id)) return std::nullopt;
      request.connHandle = static_cast<std::uint16_t>(id);
      seenConn = true;
    } else if (key == "handle" && !seenHandle) {
      if (!ScanId(p, end, std::numeric_limits<std::uint32_t>::max(), id)) return std::nullopt;
      request.handle = static_cast<std::uint32_t>(id);
      seenHandle = true;
    } else if (key == "data" && !seenData) {
      if (p == end || *p++ != '"') return std::nullopt;
      quote = static_cast<char const*>(std::memchr(p, '"', static_cast<std::size_t>(end - p)));
      // The hex text must have an even length, since four characters fill two bytes; an odd count
      // is refused before decoding.
      if (quote == nullptr || (quote - p) % 2 != 0) return std::nullopt;
      request.data.resize(static_cast<std::size_t>(quote - p) / 2);
      // A backslash or any other non-digit fails here, escapes included.
      if (!ReadHex(p, request.data.size(), request.data.data())) return std::nullopt;
      p = quote + 1;
      seenData = true;
    } else if (key == "responseNeeded" && !seenFlag) {
      if (ScanLiteral(p, end, "true")) {
        request.responseNeeded = true;
      } else if (ScanLiteral(p, end, "false")) {
        request.responseNeeded = false;
      } else {
        return std::nullopt;
      }
      seenFlag = true;
    } else {
      return std::nullopt;
    }
  }
  // This steps past the closing brace. Any trailing byte, or a missing connHandle, handle or data,
  // refuses the text.
  ++p;
  if (p != end || !seenConn || !seenHandle || !seenData) return std::nullopt;
  return request;
}

std::uint8_t ReadU8(Json const& json, std::string const& key, ErrorRecord& record, std::optional<std::uint8_t> d) {
  return ReadInteger<std::uint8_t>(json, key, record, d);
}
std::uint16_t ReadU16(Json const& json, std::string const& key, ErrorRecord& record, std::optional<std::uint16_t> d) {
  return ReadInteger<std::uint16_t>(json, key, record, d);
}
std::uint32_t ReadU32(Json const& json, std::string const& key, ErrorRecord& record, std::optional<std::uint32_t> d) {
  return ReadInteger<std::uint32_t>(json, key, record, d);
}
std::int8_t ReadI8(Json const& json, std::string const& key, ErrorRecord& record, std::optional<std::int8_t> d) {
  return ReadInteger<std::int8_t>(json, key, record, d);
}
std::int64_t ReadI64(Json const& json, std::string const& key, ErrorRecord& record, std::optional<std::int64_t> d) {
  return ReadInteger<std::int64_t>(json, key, record, d);
}

bool ReadBool(Json const& json, std::string const& key, ErrorRecord& record, std::optional<bool> byDefault) {
  Json const* value = FindPresent(json, key);
  // A missing key with a default returns that default. A wrong type also falls back to the
  // default, or to false, with the error recorded.
  if (value == nullptr) {
    if (!byDefault) record.Set(kInvalid, "Missing key [" + key + "]");
    return byDefault.value_or(false);
  }
  if (!value->is_boolean()) {
    record.Set(kInvalid, KeyText(key) + " must be a boolean");
    return byDefault.value_or(false);
  }
  return value->get<bool>();
}

std::optional<Phy> ReadPhy(Json const& json, std::string const& key, std::set<Phy> const& allowed, bool required,
                           ErrorRecord& record) {
  Json const* value = FindPresent(json, key);
  if (value == nullptr) {
    // An absent optional PHY returns nothing without touching the record.
    if (required) record.Set(kInvalid, "Missing phy");
    return std::nullopt;
  }
  if (!value->is_string()) {
    record.Set(kInvalid, "Phy must be a string");
    return std::nullopt;
  }
  Phy const phy = bt_drivers::PhyFromString(value->get_ref<std::string const&>());
  if (phy == Phy::Unknown) {
    // Unknown names and known but disallowed PHYs get their own codes, without detail text.
    record.Set(ApiWrox4IfError::UnknownPhy);
    return std::nullopt;
  }
  if (allowed.count(phy) == 0) {
    record.Set(ApiWrox4IfError::UnsupportedPhy);
    return std::nullopt;
  }
  return phy;
}

std::optional<MacAddress> ReadMacAddress(Json const& json, std::string const& key, bool required,
                                         ErrorRecord& record) {
  Json const* value = FindPresent(json, key);
  if (value == nullptr) {
    // The missing-address detail is set only when no earlier error is recorded, so it never hides
    // one.
    if (required && record.IsEmpty()) record.Set(kInvalid, "Missing MAC address");
    return std::nullopt;
  }
  if (!value->is_string()) {
    record.Set(kInvalid, "MAC address must be a string");
    return std::nullopt;
  }
  try {
    return MacAddress(value->get_ref<std::string const&>());
  } catch (std::exception const& e) {
    record.Set(kInvalid, std::string("Can't parse MAC address [") + e.what() + "]");
    return std::nullopt;
  }
}

BtAddress ReadBtAddress(Json const& json, std::string const& key, bool required, ErrorRecord& record) {
  Json const* value = FindPresent(json, key);
  if (value == nullptr) {
    if (required) record.Set(kInvalid, "Missing BT address");
    return {};
  }
  if (!value->is_object()) {
    record.Set(kInvalid, "BT address must be an object");
    return {};
  }
  // The MAC is read into its own record, so the parent changes only when the MAC fails. The type
  // is still read afterwards, and a type error set after a MAC error overwrites it.
  ErrorRecord macRecord;
  std::optional<MacAddress> const mac = ReadMacAddress(*value, "mac", true, macRecord);
  if (macRecord) record.Set(macRecord.GetCode(), macRecord.GetDetail());

  Json const* type = FindPresent(*value, "type");
  std::optional<bt_drivers::DeviceTypes::AddrType> addrType;
  if (type == nullptr) {
    record.Set(kInvalid, "Missing type of BT address");
  } else if (!type->is_string()) {
    record.Set(kInvalid, "BT address type must be a string");
  } else {
    auto const parsed = bt_drivers::AddrTypeFromString(type->get_ref<std::string const&>());
    if (parsed == bt_drivers::DeviceTypes::AddrType::Unknown) {
      record.Set(ApiWrox4IfError::UnknownAddressType);
    } else {
      addrType = parsed;
    }
  }
  // Any failure so far returns a default BtAddress, and a fully parsed pair can still be rejected
  // by IsValid().
  if (!mac || !addrType) return {};
  BtAddress const address(*addrType, *mac);
  if (!address.IsValid()) {
    record.Set(ApiWrox4IfError::InvalidAddress);
    return {};
  }
  return address;
}

std::optional<ResourceType> ReadResourceType(Json const& json, std::string const& key, ErrorRecord& record) {
  // This uses Find, not FindPresent, so an explicit null is refused as not a string rather than as
  // missing.
  Json const* value = Find(json, key);
  if (value == nullptr) {
    record.Set(kInvalid, "Missing reservation resource type");
    return std::nullopt;
  }
  if (!value->is_string()) {
    record.Set(kInvalid, "Resource reservation type must be a string");
    return std::nullopt;
  }
  std::optional<ResourceType> const type = ResourceTypeFromText(value->get_ref<std::string const&>());
  if (!type) record.Set(ApiWrox4IfError::UnknownReservationResourceType, "Unknown resource reservation type");
  return type;
}

std::vector<std::uint8_t> ReadHexData(Json const& json, std::string const& key, ErrorRecord& record) {
  Json const* value = FindPresent(json, key);
  if (value == nullptr) {
    record.Set(kInvalid, "Missing key [" + key + "]");
    return {};
  }
  if (!value->is_string()) {
    record.Set(kInvalid, "Value type of key [" + key + "] must be a hex string");
    return {};
  }
  try {
    // Parse failures arrive as exceptions and are turned into a recorded error carrying their
    // message.
    return FromHexString(value->get_ref<std::string const&>(), "");
  } catch (std::exception const& e) {
    record.Set(kInvalid, "Failed to parse data HEX string of key [" + key + "]: " + e.what());
    return {};
  }
}

std::optional<std::uint16_t> ReadConnHandle(Json const& json, std::string const& key, ErrorRecord& record) {
  static IdTexts const texts{"Missing connection handle", "Connection handle must be an unsigned integer number",
                             ApiWrox4IfError::UnknownConnectionHandle, "Connectino handle can't be greater then "};
  // Connection handles are always required, and an over-large one is reported as
  // UnknownConnectionHandle.
  return ReadId<std::uint16_t>(json, key, true, texts, record);
}

std::optional<std::uint16_t> ReadAdvHandle(Json const& json, std::string const& key, ErrorRecord& record) {
  static IdTexts const texts{"Missing advertiser handle", "Advertiser handle must be an unsigned integer number",
                             ApiWrox4IfError::UnknownAdvertiserHandle, "Advectino handle can't be greater then "};
  return ReadId<std::uint16_t>(json, key, true, texts, record);
}

std::optional<std::uint16_t> ReadResvId(Json const& json, std::string const& key, bool required,
                                        ErrorRecord& record) {
  static IdTexts const texts{"Missing reservation resource ID",
                             "Resource reservation ID must be an unsigned integer number",
                             ApiWrox4IfError::UnknownReservationResourceId,
                             "Resource reservation ID can't be greater then "};
  return ReadId<std::uint16_t>(json, key, required, texts, record);
}

std::optional<std::uint32_t> ReadAttHandle(Json const& json, std::string const& key, bool required,
                                           ErrorRecord& record) {
  static IdTexts const texts{"Missing attribute handle", "Attribute handle must be an unsigned integer number",
                             ApiWrox4IfError::UnknownHandle, "Attribute handle can't be greater then "};
  // Attribute handles range over 32 bits, unlike the 16-bit ids above.
  return ReadId<std::uint32_t>(json, key, required, texts, record);
}

std::uint16_t ReadConnParam(Json const& json, std::string const& key, std::uint16_t minimum, std::uint16_t maximum,
                            ErrorRecord& record) {
  std::string const name = "connection parameter [" + key + "]";
  Json const* value = FindPresent(json, key);
  if (value == nullptr) {
    record.Set(kInvalid, "Can't find " + name);
    return 0;
  }
  if (!value->is_number_unsigned()) {
    record.Set(kInvalid, "Value of " + name + " must be an unsigned integer number");
    return 0;
  }
  auto const v = value->get<std::uint64_t>();
  // The range is inclusive at both ends. For example, with 6 and 3200, the value 5 is refused with
  // detail ending "[6:3200]" and 0 is returned.
  if (v < minimum || v > maximum) {
    record.Set(ApiWrox4IfError::InvalidConnectionParameter, "Value of " + name + " is out of range [" +
                                                                std::to_string(minimum) + ":" +
                                                                std::to_string(maximum) + "]");
    return 0;
  }
  return static_cast<std::uint16_t>(v);
}

int ReadAttStatus(Json const& json, std::string const& key, ErrorRecord& record) {
  // Every failure returns kAttStatusUnknown along with the recorded error.
  constexpr int unknown = kAttStatusUnknown;
  Json const* value = FindPresent(json, key);
  if (value == nullptr) {
    record.Set(kInvalid, "Missing key [" + key + "]");
    return unknown;
  }
  if (!value->is_string()) {
    record.Set(kInvalid, KeyText(key) + " must be a string");
    return unknown;
  }
  std::string const& text = value->get_ref<std::string const&>();
  std::optional<int> const status = AttStatusFromText(text);
  if (!status) {
    record.Set(kInvalid, "Key [" + key + "] contains unknown GATT proto status [" + text + "]");
    return unknown;
  }
  return *status;
}

std::set<std::uint8_t> ReadChannels(Json const& json, std::string const& key, std::set<std::uint8_t> const& byDefault,
                                    ErrorRecord& record) {
  static std::set<int> const supported = {37, 38, 39};
  Json const* value = FindPresent(json, key);
  // The default applies when the key is absent, null or an empty array; anything else replaces it
  // entirely.
  std::set<int> channels(byDefault.begin(), byDefault.end());
  if (value != nullptr && !(value->is_array() && value->empty())) {
    channels.clear();
    if (!value->is_array()) {
      record.Set(kInvalid, "Channels must be listed in an array");
      return {};
    }
    for (Json const& item : *value) {
      if (!item.is_string()) {
        record.Set(kInvalid, "Channel must be a string");
        break;
      }
      std::string const& text = item.get_ref<std::string const&>();
      if (text.size() < 3) {
        record.Set(kInvalid, "Channel string is too short");
        break;
      }
      if (text.compare(0, 2, "ch") != 0) {
        record.Set(kInvalid, "Invalid channel string");
        break;
      }
      int number = 0;
      char const* const end = text.data() + text.size();
      // from_chars reads the digits after "ch", so "ch37" gives 37. "ch" alone was already refused
      // as too short, and "ch37x" leaves rest short of end.
      auto const [rest, ec] = std::from_chars(text.data() + 2, end, number);
      if (ec != std::errc()) {
        record.Set(kInvalid, "Can't pares channel string");
        break;
      }
      if (rest != end) {
        record.Set(kInvalid, "Garbage in channel string");
        break;
      }
      // Kept whole: a number beyond 8 bits is an unsupported channel, not
      // the channel its low byte names.
      channels.insert(number);
    }
  }
  // This check also runs on the defaults, and after an item error it runs on the channels read so
  // far. Any number other than 37, 38 or 39 empties the result.
  for (int const channel : channels) {
    if (supported.count(channel) == 0) {
      record.Set(ApiWrox4IfError::UnsupportedChannel);
      return {};
    }
  }
  return {channels.begin(), channels.end()};
}

std::optional<bt_drivers::AdvData> ReadAdvData(Json const& json, std::string const& key, ErrorRecord& record) {
  constexpr std::size_t kMaxAdvDataSize = 31;
  Json const* value = FindPresent(json, key);
  // Absent or null data is not an error: nothing comes back and the record stays empty.
  if (value == nullptr) return std::nullopt;
  if (!value->is_array()) {
    record.Set(kInvalid, "ADV data must be listed in an array");
    return std::nullopt;
  }
  bt_drivers::AdvData data;
  std::size_t total = 0;
  for (Json const& item : *value) {
    if (!item.is_object()) {
      record.Set(kInvalid, "ADV data item must be an object");
      return std::nullopt;
    }
    ErrorRecord itemRecord;
    std::uint8_t const type = ReadU8(item, "type", itemRecord);
    if (itemRecord) {
      record.Set(itemRecord.GetCode(), itemRecord.GetDetail());
      return std::nullopt;
    }
    std::vector<std::uint8_t> bytes;
    Json const* itemValue = FindPresent(item, "value");
    // A missing value, a null, or an empty array or object means a zero-length value.
    bool const empty = itemValue == nullptr || ((itemValue->is_array() || itemValue->is_object()) && itemValue->empty());
    if (!empty) {
      if (!itemValue->is_string()) {
        record.Set(kInvalid, "Value of ADV data item must be a hex string");
        return std::nullopt;
      }
      try {
        bytes = FromHexString(itemValue->get_ref<std::string const&>(), "");
      } catch (std::exception const& e) {
        record.Set(kInvalid, std::string("Can't parse value of ADV data item [") + e.what() + "]");
        return std::nullopt;
      }
    }
    // Each item costs its value plus two bytes for the length and type of an AD structure. Items
    // of 10 and 17 bytes use 12 + 19 = 31, the limit, and one more byte is refused.
    total += bytes.size() + 2;
    if (total > kMaxAdvDataSize) {
      record.Set(ApiWrox4IfError::AdvDataLimitExceeded);
      return std::nullopt;
    }
    data.emplace(type, std::move(bytes));
  }
  return data;
}

bt_drivers::gatt::AttributePermissions ReadPermissions(Json const& json, std::string const& key,
                                                       ErrorRecord& record) {
  // The key is required, and parsing stops at the first unknown permission name.
  return ReadTextSet<bt_drivers::gatt::AttributePermission>(
      json, key, "Missing attribute permissions", "Attribute permissions must be listed in an array",
      "Attribute permission must be a string", "Unknown permission", &PermissionFromText, record);
}

bt_drivers::gatt::Characteristic::Properties ReadProperties(Json const& json, std::string const& key,
                                                            ErrorRecord& record) {
  return ReadTextSet<bt_drivers::gatt::Characteristic::Property>(
      json, key, "Missing characteristic properties", "Characteristic properties must be listed in an array",
      "Characteristic property must be a string", "Unknown characteristic property", &PropertyFromText, record);
}

bt_drivers::gatt::Uuid ParseUuidParam(Json const& json, std::string const& key, ErrorRecord& record) {
  Json const* value = FindPresent(json, key);
  if (value == nullptr) {
    record.Set(kInvalid, "Missing UUID");
    return {};
  }
  if (!value->is_string()) {
    record.Set(kInvalid, "UUID must be a string");
    return {};
  }
  try {
    // An unparsable UUID string is caught and recorded, and every failure returns a default-built
    // Uuid.
    return bt_drivers::gatt::Uuid(value->get_ref<std::string const&>());
  } catch (std::exception const& e) {
    record.Set(kInvalid, std::string("Can't parse UUID [") + e.what() + "]");
    return {};
  }
}

}  // namespace qorv
