/*
 * Gives each library error enum a std::error_category: a single instance built on first use, a
 * name, a make_error_code overload and a message text. Messages come from fixed text tables read
 * by position from value 1, so value n reads entry n-1. Values outside a table, including 0 and
 * negatives, get a fallback text. gatt_proto differs: 0 is success with its own text, and unknown
 * values get a fallback specific to that category. A new enum value therefore needs its text at
 * the matching position in its table.
 */
#include "tavric/error.h"

#include <iterator>

namespace qorv::tavric::error {

namespace {

// Messages of values 1 to N; any other value has `fallback`.
template <std::size_t N>
std::string Lookup(char const* const (&texts)[N], int value, char const* fallback) {
  // The range is checked before indexing, and the cast is reached only once value is at least 1,
  // so a negative never becomes a huge size_t. For example, with the six-entry advertiser table,
  // value 6 reads texts[5] and value 7 gets the fallback.
  if (value >= 1 && static_cast<std::size_t>(value) <= N) return texts[value - 1];
  return fallback;
}

// This fallback is shared by the bt_ctrl, advertiser, connection and gatt categories.
char const* const kUnknown = "unknonw error condition";

// Lookup reads entry value-1, so position alone decides which enum value each text belongs to.
// Reordering or inserting entries would shift every later message.
char const* const kBtCtrl[] = {
    "inappropriate state",
    "operation aborted",
    "can't find interface",
    "no instance",
    "bad address",
    "unsupported address",
    "unsupported phy",
    "unsupported scan type (active/passive)",
    "unsupported functionality",
    "unavailable functionality",
    "unknown resource reservation",
    "insufficient resources",
    "unexpected resource type",
    "unexpected resource target",
    "busy resource",
    "asymmetric resource reservation",
    "driver failure",
    "internal failure",
};

char const* const kAdvertiser[] = {
    "inappropriate state", "limit exceeded", "bad channel map", "bad tx pow", "bad interval", "internal failure",
};

char const* const kConnection[] = {
    "inappropriate state", "bad instance",      "duplicate",
    "limit exceeded",      "invalid parameter", "internal failure",
};

char const* const kGatt[] = {
    "inappropriate state",
    "aborted",
    "unknown handle",
    "bad offset value",
    "bad value size",
    "exceeded mtu size limit",
    "unsupported writing type",
    "unsupported attribute operation",
    "unavailable attribute",
    "attribute proto failure",
    "circular reference",
    "bad error code",
    "unknown reference",
    "unexpected handle",
    "internal failure",
};

// From value 1; 0 is success and has its own text.
char const* const kGattProto[] = {
    "a read or write operation was requested with an invalid handle",
    "gatt read operation is not permitted",
    "gatt write operation is not permitted",
    "gatt attribute pdu was invalid",
    "insufficient authentication for a given operation",
    "the given request is not supported",
    "a read or write operation was requested with an invalid offset",
    "insufficient authorization for a given operation",
    "too many prepare writes have been queued",
    "attribute was not found within the given attribute handle range",
    "attribute cannot be read using read blob request",
    "insufficient encryption key size",
    "attribute value length is invalid for the operation",
    "unlikely error was encountered during execution of the operation",
    "insufficient encryption for a given operation",
    "attribute type is not a supported grouping attribute type",
    "insufficient resources to complete the request",
    "new database discovery is required",
    "attribute parameter value was not allowed",
    "write request rejected",
    "cccd improperly configured",
    "procedure already in progress",
    "attribute value is out of range",
};

}  // namespace

// The function-local static is initialised once on first call, with thread-safe initialisation
// since C++11, and every error_code of the kind refers to that one instance. The name text is what
// category().name() reports, and make_error_code pairs the enum's integer value with that
// category.
#define QORV_TAVRIC_CATEGORY_IMPL(kind, text)                                                     \
  kind##_category const& kind##_category::get_inst() {                                          \
    static kind##_category const inst;                                                           \
    return inst;                                                                                 \
  }                                                                                              \
  const char* kind##_category::name() const noexcept { return text; }                           \
  std::error_code make_error_code(kind value) {                                                  \
    return std::error_code(static_cast<int>(value), kind##_category::get_inst());                \
  }

QORV_TAVRIC_CATEGORY_IMPL(bt_ctrl, "bt_ctrl")
QORV_TAVRIC_CATEGORY_IMPL(advertiser, "advertiser")
QORV_TAVRIC_CATEGORY_IMPL(connection, "connection")
QORV_TAVRIC_CATEGORY_IMPL(gatt, "gatt")
QORV_TAVRIC_CATEGORY_IMPL(gatt_proto, "gattproto")

#undef QORV_TAVRIC_CATEGORY_IMPL

std::string bt_ctrl_category::message(int value) const { return Lookup(kBtCtrl, value, kUnknown); }
std::string advertiser_category::message(int value) const { return Lookup(kAdvertiser, value, kUnknown); }
std::string connection_category::message(int value) const { return Lookup(kConnection, value, kUnknown); }
std::string gatt_category::message(int value) const { return Lookup(kGatt, value, kUnknown); }
std::string gatt_proto_category::message(int value) const {
  // 0 is handled before Lookup because the table starts at value 1, and Lookup would otherwise
  // give the fallback text for success.
  if (value == 0) return "a gatt operation completed successfully";
  return Lookup(kGattProto, value, "unknown gatt proto error condition");
}

}  // namespace qorv::tavric::error
