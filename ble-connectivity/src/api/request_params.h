#pragma once
// Reading the keys of an API request: one reader per kind of value, each
// recording its refusal (an API error code and a detail text) in the
// request's ErrorRecord instead of throwing. A handler runs its readers in
// its own order and answers the last recorded failure, if any.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/api_error.h"
#include "bt_drivers/device_types.h"
#include "bt_drivers/error.h"
#include "bt_drivers/gatt.h"
#include "qorv/mac_address.h"

namespace qorv {

// The error of one request: empty, or the last failure recorded.
class ErrorRecord {
 public:
  // Replaces whatever the record held.
  void Set(int code, std::string detail);
  void Set(ApiWrox4IfError code, std::string detail = "") { Set(static_cast<int>(code), std::move(detail)); }

  bool IsEmpty() const { return code_ == 0; }
  explicit operator bool() const { return !IsEmpty(); }
  int GetCode() const { return code_; }
  std::string const& GetDetail() const { return detail_; }

 private:
  int code_ = 0;
  std::string detail_;
};

// What a reservation or a radio slot is for.
enum class ResourceType : std::uint32_t { Advertiser = 0, Connection = 1 };

using Phy = bt_drivers::DeviceTypes::Phy;
using BtAddress = bt_drivers::DeviceTypes::Address;
using AttStatus = bt_drivers::error::GattProtoError;
using Json = nlohmann::json;

// The request payload's text as JSON; invalid text throws (the session then
// ends), and so does text nested past the daemon's JSON limit, as
// jsonpack::TooDeep. Callers answer 4 "Must be JSON" first for payloads of
// other formats.
Json ParseJsonPayload(std::vector<std::uint8_t> const& bytes);

// The members of a "gattsCharValueSetNotify" payload.
struct NotifyRequest {
  std::uint16_t connHandle = 0;
  std::uint32_t handle = 0;
  std::vector<std::uint8_t> data;
  bool responseNeeded = true;
};

// Reads a notification's payload straight from its text when that text is
// the compact flat object clients write: each of "connHandle", "handle" and
// "data" once, "responseNeeded" at most once, in any order, with no blanks,
// the ids as plain decimal numbers in their range, the data as an even run of
// hexadecimal digits, the flag as true or false. Anything else (other keys,
// escapes, null, blanks, refusals) gives nothing: the caller then parses the
// text as JSON and reads it with the readers below, which give the same
// values for every text read here.
std::optional<NotifyRequest> ReadNotifyRequestText(std::vector<std::uint8_t> const& bytes);

// The value of a key that is present and not null; null when the payload is
// no object, lacks the key or holds null under it.
Json const* FindPresent(Json const& json, std::string const& key);

// Integer keys. Absent or null gives the default, or "Missing key [K]".
// Unsigned readers take only non-negative integer literals; signed readers
// take any number that converts without change ("is too big" otherwise,
// also for fractions and values beyond the type).
std::uint8_t ReadU8(Json const& json, std::string const& key, ErrorRecord& record,
                    std::optional<std::uint8_t> byDefault = std::nullopt);
std::uint16_t ReadU16(Json const& json, std::string const& key, ErrorRecord& record,
                      std::optional<std::uint16_t> byDefault = std::nullopt);
std::uint32_t ReadU32(Json const& json, std::string const& key, ErrorRecord& record,
                      std::optional<std::uint32_t> byDefault = std::nullopt);
std::int8_t ReadI8(Json const& json, std::string const& key, ErrorRecord& record,
                   std::optional<std::int8_t> byDefault = std::nullopt);
std::int64_t ReadI64(Json const& json, std::string const& key, ErrorRecord& record,
                     std::optional<std::int64_t> byDefault = std::nullopt);
bool ReadBool(Json const& json, std::string const& key, ErrorRecord& record,
              std::optional<bool> byDefault = std::nullopt);

// A PHY text, case-insensitive; 7 when unknown, 8 when not in `allowed`.
std::optional<Phy> ReadPhy(Json const& json, std::string const& key, std::set<Phy> const& allowed, bool required,
                           ErrorRecord& record);
std::optional<MacAddress> ReadMacAddress(Json const& json, std::string const& key, bool required,
                                         ErrorRecord& record);
// {"mac", "type"}; the unset address on every failure.
BtAddress ReadBtAddress(Json const& json, std::string const& key, bool required, ErrorRecord& record);
std::optional<ResourceType> ReadResourceType(Json const& json, std::string const& key, ErrorRecord& record);
std::vector<std::uint8_t> ReadHexData(Json const& json, std::string const& key, ErrorRecord& record);
// Connection and advertiser ids are 16-bit; larger numbers are refused
// with 18 and 35.
std::optional<std::uint16_t> ReadConnHandle(Json const& json, std::string const& key, ErrorRecord& record);
std::optional<std::uint16_t> ReadAdvHandle(Json const& json, std::string const& key, ErrorRecord& record);
std::optional<std::uint16_t> ReadResvId(Json const& json, std::string const& key, bool required,
                                        ErrorRecord& record);
std::uint16_t ReadConnParam(Json const& json, std::string const& key, std::uint16_t minimum, std::uint16_t maximum,
                            ErrorRecord& record);
std::optional<std::uint32_t> ReadAttHandle(Json const& json, std::string const& key, bool required,
                                           ErrorRecord& record);
// The status text of the ATT table; 24 ("unknown") on every failure.
int ReadAttStatus(Json const& json, std::string const& key, ErrorRecord& record);
// "ch37".."ch39"; absent, null or [] gives `byDefault`.
std::set<std::uint8_t> ReadChannels(Json const& json, std::string const& key, std::set<std::uint8_t> const& byDefault,
                                    ErrorRecord& record);
// [{"type", "value"}...], at most 31 bytes once encoded; no value when absent
// or refused.
std::optional<bt_drivers::AdvData> ReadAdvData(Json const& json, std::string const& key, ErrorRecord& record);
bt_drivers::gatt::AttributePermissions ReadPermissions(Json const& json, std::string const& key,
                                                       ErrorRecord& record);
bt_drivers::gatt::Characteristic::Properties ReadProperties(Json const& json, std::string const& key,
                                                            ErrorRecord& record);
bt_drivers::gatt::Uuid ParseUuidParam(Json const& json, std::string const& key, ErrorRecord& record);

}  // namespace qorv
