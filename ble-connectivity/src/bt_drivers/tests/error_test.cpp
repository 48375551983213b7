/*
 * Checks the std::error_category objects behind the driver's error enums. It covers each
 * category's name and its message for every defined value, the fallback text for values outside
 * the table, and that each category is one shared object so codes compare equal across call sites.
 * It also checks the fixed numbers of selected enumerators. Rows() holds the expected tables that
 * the first two tests walk.
 */
#include "bt_drivers/error.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qorv::bt_drivers::error {
namespace {

struct CategoryRow {
  const std::error_category* category;
  const char* name;
  // Because texts[v] is the message for value v, the vector's size is also the first value that
  // must give the fallback text.
  std::vector<const char*> texts;  // index = value; [0] is the text of 0
};

std::vector<CategoryRow> Rows() {
  // Every category except GATTProto gives value 0 the same text as its out-of-range values;
  // GATTProto's 0 has its own success text.
  const char* unk = "Unknonw error condition";
  return {
      {&GetDeviceCategory(), "Device",
       {unk, "Inappropriate state", "Can't find BT device", "Bad address", "Unsupported address",
        "Unsupported phy", "Unsupported scan type (active/passive)", "Insufficient resources",
        "Internal failure"}},
      {&GetAdvertiserCategory(), "Advertiser",
       {unk, "Inappropriate state", "Limit exceeded", "Internal failure"}},
      {&GetConnectionCategory(), "Connection",
       {unk, "Inappropriate state", "Bad instance", "Duplicate", "Limit exceeded",
        "Unsupported max interval", "Unsupported min interval", "Unsupported latency",
        "Unsupported timeout", "Internal failure"}},
      {&GetGattcCategory(), "GATTC",
       {unk, "Inappropriate state", "Aborted", "Unknown handle", "Bad offset value",
        "Bad value size", "Unsupported attribute operation", "Internal failure"}},
      {&GetGattsCategory(), "GATTS",
       {unk, "Inappropriate state", "Aborted", "Unknown handle", "Bad value size",
        "Circular reference", "Bad error code", "Unknown reference", "Internal failure"}},
      {&GetGattProtoCategory(), "GATTProto",
       {"A GATT operation completed successfully",
        "A read or write operation was requested with an invalid handle",
        "GATT read operation is not permitted", "GATT write operation is not permitted",
        "GATT attribute PDU was invalid", "Insufficient authentication for a given operation",
        "The given request is not supported",
        "A read or write operation was requested with an invalid offset",
        "Insufficient authorization for a given operation",
        "Too many prepare writes have been queued",
        "Attribute was not found within the given attribute handle range",
        "Attribute cannot be read using read blob request", "Insufficient encryption key size",
        "Attribute value length is invalid for the operation",
        "Unlikely error was encountered during execution of the operation",
        "Insufficient encryption for a given operation",
        "Attribute type is not a supported grouping attribute type",
        "Insufficient resources to complete the request", "New database discovery is required",
        "Attribute parameter value was not allowed", "Write request rejected",
        "CCCD improperly configured", "Procedure already in progress",
        "Attribute value is out of range"}},
  };
}

TEST(ErrorCategories, NamesAndEveryTextAsPublished) {
  for (const auto& row : Rows()) {
    SCOPED_TRACE(row.name);
    EXPECT_STREQ(row.category->name(), row.name);
    for (std::size_t v = 0; v < row.texts.size(); ++v) {
      EXPECT_EQ(row.category->message(static_cast<int>(v)), row.texts[v]) << "value " << v;
    }
  }
}

TEST(ErrorCategories, ValuesOutsideTheTablesReadAsTheCategoryDefault) {
  for (const auto& row : Rows()) {
    SCOPED_TRACE(row.name);
    // GATTProto alone has its own fallback text; every other category reuses the text of its value
    // 0.
    const std::string fallback = std::string(row.name) == "GATTProto"
                                     ? "Unknown GATT proto error condition"
                                     : "Unknonw error condition";
    // Probes the first value past each table, large values and -1, so negative values must also
    // take the fallback.
    for (int v : {static_cast<int>(row.texts.size()), 24, 99, -1, 1 << 30}) {
      // The tables hold 4 to 24 entries, so no probe currently lands inside one (24 equals
      // GATTProto's size); the skip keeps the test right if a table grows.
      if (v >= 0 && static_cast<std::size_t>(v) < row.texts.size()) continue;
      EXPECT_EQ(row.category->message(v), fallback) << "value " << v;
    }
  }
}

TEST(ErrorCategories, SingletonsMakeCodesComparableAcrossCallSites) {
  // Assigning the enum builds the code through make_error_code, as std::error_code does for enums
  // registered as error code enums, so both forms must match.
  std::error_code a = DeviceError::InappropriateState;
  std::error_code b = make_error_code(DeviceError::InappropriateState);
  EXPECT_EQ(a, b);
  EXPECT_EQ(&a.category(), &GetDeviceCategory());
  EXPECT_EQ(&GetGattsCategory(), &GetGattsCategory());

  std::error_code conn = ConnectionError::InappropriateState;
  // error_code equality compares category identity as well as value. Both codes here hold value 1
  // but in different categories, so they differ even though their texts are the same.
  EXPECT_NE(a, conn);
  EXPECT_EQ(a.message(), conn.message());
  EXPECT_EQ(a.message(), "Inappropriate state");
}

TEST(ErrorCategories, EnumeratorsCarryTheirPublishedNumbers) {
  EXPECT_EQ(make_error_code(DeviceError::InternalFailure).value(), 8);
  EXPECT_EQ(make_error_code(AdvertiserError::InternalFailure).value(), 3);
  EXPECT_EQ(make_error_code(ConnectionError::InternalFailure).value(), 9);
  EXPECT_EQ(make_error_code(GattcError::InternalFailure).value(), 7);
  EXPECT_EQ(make_error_code(GattsError::InternalFailure).value(), 8);
  EXPECT_EQ(make_error_code(GattProtoError::OutOfRange).value(), 23);
  EXPECT_EQ(make_error_code(GattProtoError::WriteRequestRejected).value(), 20);
  // Success of the ATT family still names its category (it is a real value).
  EXPECT_EQ(make_error_code(GattProtoError::Success).category().name(), std::string("GATTProto"));
}

}  // namespace
}  // namespace qorv::bt_drivers::error
