/*
 * Checks the API error category: the messages it gives inside and outside its table, the answer
 * text joining message and detail, and how ToApiErrorCode maps each value of the Bluetooth,
 * device-layer and other categories to an API code. The mapping is keyed on the category object
 * itself, which a category copying a known name shows.
 */
#include "api/api_error.h"

#include <gtest/gtest.h>

#include <system_error>

#include "bluetooth/bluetooth_error.h"
#include "bt_drivers/error.h"

namespace qorv {
namespace {

namespace de = bt_drivers::error;

TEST(ApiWrox4IfError, MessagesOfTheTableAndOutsideIt) {
  auto const& category = GetApiWrox4IfErrorCategory();
  EXPECT_STREQ("ApiWrox4IfError", category.name());
  struct Row {
    int code;
    char const* message;
  };
  // Codes 0, 48 and -1 lie outside the table and give one shared fallback message.
  for (Row const& row : {Row{1, "Unknown action"}, Row{4, "Unexpected KelVo body type"},
                         Row{6, "Can't find interface"}, Row{20, "Exceeded MTU (-3) size limit"},
                         Row{37, "System or BT chip is overloaded"}, Row{47, "Unknown failure"},
                         Row{0, "Unknonw error condition"}, Row{48, "Unknonw error condition"},
                         Row{-1, "Unknonw error condition"}}) {
    EXPECT_EQ(row.message, category.message(row.code)) << row.code;
  }
  // Errors made from the enum carry the very category object the getter returns.
  EXPECT_EQ(&category, &make_error_code(ApiWrox4IfError::UnknownHandle).category());
}

TEST(ApiWrox4IfError, AnswerTextJoinsMessageAndDetail) {
  EXPECT_EQ("Can't find interface", ApiErrorText(6, ""));
  EXPECT_EQ("Can't find interface: x", ApiErrorText(6, "x"));
}

TEST(ToApiErrorCode, EveryRowOfEveryCategory) {
  struct Row {
    std::error_category const& category;
    int value;
    int code;
  };
  auto const& bt = GetBluetoothErrorCategory();
  auto const& dev = de::GetDeviceCategory();
  auto const& adv = de::GetAdvertiserCategory();
  auto const& conn = de::GetConnectionCategory();
  auto const& gattc = de::GetGattcCategory();
  auto const& gatts = de::GetGattsCategory();
  // bt 0 and 19 lie past the ends of the Bluetooth rows and give 47, as do the system, generic and
  // GATT protocol values; an error already in the API category keeps its code, 33 giving 33.
  Row const rows[] = {
      {bt, 1, 47},     {bt, 2, 28},     {bt, 3, 29},     {bt, 4, 8},      {bt, 5, 13},     {bt, 6, 15},
      {bt, 7, 16},     {bt, 8, 14},     {bt, 9, 17},     {bt, 10, 24},    {bt, 11, 25},    {bt, 12, 30},
      {bt, 13, 31},    {bt, 14, 32},    {bt, 15, 18},    {bt, 16, 44},    {bt, 17, 46},    {bt, 18, 23},
      {bt, 0, 47},     {bt, 19, 47},    {dev, 1, 41},    {dev, 2, 41},    {dev, 3, 28},    {dev, 4, 29},
      {dev, 5, 8},     {dev, 6, 11},    {dev, 7, 37},    {dev, 8, 22},    {dev, 9, 47},    {adv, 1, 42},
      {adv, 2, 30},    {adv, 3, 22},    {adv, 4, 47},    {conn, 1, 43},   {conn, 2, 43},   {conn, 3, 25},
      {conn, 4, 24},   {conn, 5, 23},   {conn, 6, 23},   {conn, 7, 23},   {conn, 8, 23},   {conn, 9, 22},
      {conn, 10, 47},  {gattc, 1, 44},  {gattc, 2, 44},  {gattc, 3, 31},  {gattc, 4, 40},  {gattc, 5, 19},
      {gattc, 6, 45},  {gattc, 7, 22},  {gattc, 8, 47},  {gatts, 1, 44},  {gatts, 2, 44},  {gatts, 3, 31},
      {gatts, 4, 19},  {gatts, 5, 38},  {gatts, 6, 22},  {gatts, 7, 39},  {gatts, 8, 22},  {gatts, 9, 47},
      {de::GetGattProtoCategory(), 1, 47},
      {de::GetGattProtoCategory(), 14, 47},
      {std::system_category(), 0, 47},
      {std::system_category(), 5, 47},
      {std::generic_category(), 2, 47},
      {GetApiWrox4IfErrorCategory(), 33, 33},
  };
  for (Row const& row : rows) {
    EXPECT_EQ(row.code, ToApiErrorCode(std::error_code(row.value, row.category)))
        << row.category.name() << " " << row.value;
  }
}

// A category that only borrows a known name is not that category.
class ImpostorCategory : public std::error_category {
 public:
  char const* name() const noexcept override { return "BluetoothError"; }
  std::string message(int) const override { return "impostor"; }
};

TEST(ToApiErrorCode, CategoriesAreKnownByIdentityNotName) {
  // Static so the category outlives each error_code that refers to it.
  static ImpostorCategory const impostor;
  // Value 2 maps to 28 in the real category yet gives 47 here.
  EXPECT_EQ(47, ToApiErrorCode(std::error_code(2, impostor)));
  EXPECT_EQ(28, ToApiErrorCode(make_error_code(BluetoothError::invalidAddress)));
}

}  // namespace
}  // namespace qorv
