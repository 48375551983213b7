#include "bluetooth/bluetooth_error.h"

#include <gtest/gtest.h>

#include <string>

namespace qorv {
namespace {

struct MessageRow {
  int value;
  const char* text;
};

TEST(BluetoothError, every_code_and_out_of_range_value_has_its_exact_text) {
  const MessageRow rows[] = {
      {1, "Unknown failure"},
      {2, "Invalid address"},
      {3, "Unsupported address"},
      {4, "Unsupported phy"},
      {5, "No free resource available"},
      {6, "Unexpected resource type"},
      {7, "Unexpected resource target"},
      {8, "Unknown reservation resource ID"},
      {9, "Resource is busy"},
      {10, "No free connection slot available"},
      {11, "Duplicate connection"},
      {12, "No free advertiser slot available"},
      {13, "Unknown handle"},
      {14, "Attribute is not available for management"},
      {15, "Unknown connection handle"},
      {16, "Bad GATT state"},
      {17, "Unexpected handle"},
      {18, "Internal failure"},
      {0, "Unknonw error condition"},
      {19, "Unknonw error condition"},
      {-1, "Unknonw error condition"},
      {1000, "Unknonw error condition"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(GetBluetoothErrorCategory().message(row.value), row.text) << "value " << row.value;
  }
}

TEST(BluetoothError, category_is_named_BluetoothError_and_is_one_instance) {
  EXPECT_STREQ(GetBluetoothErrorCategory().name(), "BluetoothError");
  EXPECT_EQ(&GetBluetoothErrorCategory(), &GetBluetoothErrorCategory());
  EXPECT_EQ(&make_error_code(BluetoothError::resourceBusy).category(), &GetBluetoothErrorCategory());
}

TEST(BluetoothError, codes_compare_by_value_and_category) {
  std::error_code a = make_error_code(BluetoothError::noFreeResource);
  std::error_code b = BluetoothError::noFreeResource;  // implicit, through is_error_code_enum
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.value(), 5);
  EXPECT_EQ(a.message(), "No free resource available");
  EXPECT_NE(a, std::error_code(5, std::system_category()));
  EXPECT_NE(a, make_error_code(BluetoothError::unsupportedPhy));
}

TEST(BluetoothError, success_is_value_zero_in_the_system_category) {
  std::error_code ec(0, std::system_category());
  EXPECT_FALSE(ec);
  std::error_code refused = BluetoothError::internalFailure;
  EXPECT_TRUE(refused);
}

}  // namespace
}  // namespace qorv
