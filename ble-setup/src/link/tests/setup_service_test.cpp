/*
 * Builds the setup service as the daemon lays it out and checks that FindSetupService returns its
 * four handles and the read side's readable and indicate flags. Each row then builds a fresh
 * service, spoils one attribute, and expects FindSetupService to throw with the matching message.
 */
#include <gtest/gtest.h>

#include <functional>

#include "link/setup_service.h"
#include "test_support.h"

namespace {

namespace gatt = qorv::tavric::gatt;
using Property = gatt::characteristic::property;
using gatt::attribute_permission;

// The setup service as the daemon prepares it: the read side notifies and
// indicates, the write side is written; each has a CCCD.
struct Service {
  gatt::profile profile;
  // The handles are fixed here: read characteristic 2 with CCCD 3, write characteristic 5 with
  // CCCD 6, which the first check expects back.
  gatt::service* service = profile.get_root().add_child(1, gatt::uuid("01234567-89ab-cdef-0123-456789abcdef"));
  gatt::characteristic* read = service->add_characteristic(2, gatt::uuid("d587c47f-ac6e-4388-a31c-e6cd380ba043"));
  gatt::characteristic* write = service->add_characteristic(5, gatt::uuid("9280f26c-a56f-43ea-b769-d5d732e1ac67"));
  gatt::descriptor* read_cccd = read->add_descriptor(3, gatt::uuid("2902"));
  gatt::descriptor* write_cccd = write->add_descriptor(6, gatt::uuid("2902"));
  Service() {
    read->add_properties({Property::read, Property::notify, Property::indicate});
    read->add_permission(attribute_permission::read);
    read_cccd->add_permissions({attribute_permission::read, attribute_permission::write});
    write->add_property(Property::write);
    write->add_permission(attribute_permission::write);
    write_cccd->add_permissions({attribute_permission::read, attribute_permission::write});
  }
};

TEST(SetupService, finds_both_sides_and_refuses_the_first_unfit_attribute) {
  Service good;
  auto const h = qorv::FindSetupService(*good.service);
  // All four handles are returned as laid out, and the read side reports the read permission and
  // indicate property that the constructor gave it.
  EXPECT_EQ(std::make_tuple(h.read, h.read_cccd, h.write, h.write_cccd), std::make_tuple(2u, 3u, 5u, 6u));
  EXPECT_TRUE(h.read_characteristic.readable);
  EXPECT_TRUE(h.read_characteristic.indicate);

  struct {
    std::function<void(Service&)> spoil;
    char const* error;
  } const rows[] = {
      {[](Service& s) { s.service->del_characteristic(2); }, "BLE Proto: Missing read characteristic"},
      {[](Service& s) { s.read->del_descriptor(3); }, "BLE Proto: Missing read cccd"},
      {[](Service& s) { s.service->del_characteristic(5); }, "BLE Proto: Missing write characteristic"},
      {[](Service& s) { s.write->del_descriptor(6); }, "BLE Proto: Missing write cccd"},
      {[](Service& s) { s.read->add_property(Property::write); }, "BLE Proto: Invalid read characteristic properties"},
      {[](Service& s) { s.read->del_property(Property::notify); }, "BLE Proto: Invalid read characteristic properties"},
      {[](Service& s) { s.write->add_property(Property::indicate); },
       "BLE Proto: Invalid write characteristic properties"},
      {[](Service& s) { s.read_cccd->del_permissions(); }, "BLE Proto: Invalid read cccd permisions"},
      {[](Service& s) { s.write->del_permissions(); }, "BLE Proto: Invalid write characteristic permisions"},
      {[](Service& s) { s.write_cccd->del_permission(attribute_permission::write); },
       "BLE Proto: Invalid write cccd permisions"},
  };
  // A fresh Service per row, so each spoil is tested alone.
  for (auto const& row : rows) {
    Service s;
    row.spoil(s);
    EXPECT_EQ(qorv::testing::ErrorOf([&] { qorv::FindSetupService(*s.service); }), row.error);
  }
  // Without the indicate property and the read permission, the service is still accepted, with
  // both flags false; losing notify, by contrast, is refused.
  Service plain;
  plain.read->del_property(Property::indicate);
  plain.read->del_permissions();
  auto const p = qorv::FindSetupService(*plain.service);
  EXPECT_FALSE(p.read_characteristic.readable);
  EXPECT_FALSE(p.read_characteristic.indicate);
}

}  // namespace
