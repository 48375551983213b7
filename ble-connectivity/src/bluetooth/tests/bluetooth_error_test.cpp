/*
 * Checks the BluetoothError category. It verifies the exact message for codes 1 to 18 and the
 * shared fallback text for values outside that range. It also checks the category's name and
 * single instance, that codes compare by both value and category, and that each listed enumerator
 * makes a set code of value 1 to 18 in list order.
 */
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
  // The values 0, 19, -1 and 1000 all expect the fallback text, which tests the range check on
  // both sides of 1 to 18.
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
    // Streaming the value names the failing row in the test output.
    EXPECT_EQ(GetBluetoothErrorCategory().message(row.value), row.text) << "value " << row.value;
  }
}

TEST(BluetoothError, category_is_named_BluetoothError_and_is_one_instance) {
  EXPECT_STREQ(GetBluetoothErrorCategory().name(), "BluetoothError");
  // Two calls yield the same address, so the function returns one object. std::error_code compares
  // categories by address, which relies on this.
  EXPECT_EQ(&GetBluetoothErrorCategory(), &GetBluetoothErrorCategory());
  EXPECT_EQ(&make_error_code(BluetoothError::resourceBusy).category(), &GetBluetoothErrorCategory());
}

TEST(BluetoothError, codes_compare_by_value_and_category) {
  std::error_code a = make_error_code(BluetoothError::noFreeResource);
  // This conversion compiles only because BluetoothError is registered as an error code enum.
  std::error_code b = BluetoothError::noFreeResource;  // implicit, through is_error_code_enum
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.value(), 5);
  EXPECT_EQ(a.message(), "No free resource available");
  // The same value 5 under the system category is not equal, so the comparison involves the
  // category, not only the value.
  EXPECT_NE(a, std::error_code(5, std::system_category()));
  EXPECT_NE(a, make_error_code(BluetoothError::unsupportedPhy));
}

TEST(BluetoothError, every_enumerator_makes_a_set_code_of_its_own_value_and_text) {
  // A code of value 0 would read as success to every caller that tests it.
  const BluetoothError all[] = {
      BluetoothError::unknownFailure,        BluetoothError::invalidAddress,
      BluetoothError::unsupportedAddress,    BluetoothError::unsupportedPhy,
      BluetoothError::noFreeResource,        BluetoothError::unexpectedResourceType,
      BluetoothError::unexpectedResourceTarget, BluetoothError::unknownReservationId,
      BluetoothError::resourceBusy,          BluetoothError::noFreeConnectionSlot,
      BluetoothError::duplicateConnection,   BluetoothError::noFreeAdvertiserSlot,
      BluetoothError::unknownHandle,         BluetoothError::attributeNotManageable,
      BluetoothError::unknownConnectionHandle, BluetoothError::badGattState,
      BluetoothError::unexpectedHandle,      BluetoothError::internalFailure,
  };
  // The array order ties each enumerator to its value: the n-th entry must have value n.
  int expected = 1;
  for (BluetoothError e : all) {
    std::error_code const code = e;
    EXPECT_TRUE(code) << expected;
    EXPECT_EQ(code.value(), expected);
    EXPECT_EQ(&code.category(), &GetBluetoothErrorCategory());
    // A message other than the fallback shows that each value lies in the range the category
    // knows.
    EXPECT_NE(code.message(), "Unknonw error condition") << expected;
    ++expected;
  }
}

}  // namespace
}  // namespace qorv
