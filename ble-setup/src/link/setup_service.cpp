/*
 * Finds the setup service's read and write characteristics and their CCCDs in a GATT service and
 * checks them. It throws std::runtime_error when any is missing or has properties or permissions
 * the link cannot use. It returns their handles and what the read characteristic offers beyond
 * notify.
 */
#include "link/setup_service.h"

#include <stdexcept>

namespace qorv {
namespace {

using tavric::gatt::attribute_permission;
using tavric::gatt::characteristic;
using Property = characteristic::property;

tavric::gatt::uuid const& ReadUuid() {
  static tavric::gatt::uuid const id("d587c47f-ac6e-4388-a31c-e6cd380ba043");
  return id;
}
tavric::gatt::uuid const& WriteUuid() {
  static tavric::gatt::uuid const id("9280f26c-a56f-43ea-b769-d5d732e1ac67");
  return id;
}

tavric::gatt::descriptor const* FindCccd(characteristic const& c) {
  // 2902 is the standard 16-bit UUID of the Client Characteristic Configuration descriptor.
  static tavric::gatt::uuid const cccd("2902");
  for (auto const* d : c.get_descriptors()) {
    if (d->get_uuid() == cccd) return d;
  }
  return nullptr;
}

[[noreturn]] void Fail(char const* what) { throw std::runtime_error(std::string("BLE Proto: ") + what); }

template <class S, class V>
bool Has(S const& set, V value) {
  return set.count(value) != 0;
}

}  // namespace

SetupServiceHandles FindSetupService(tavric::gatt::service const& service) {
  SetupServiceHandles h;
  characteristic const* read = nullptr;
  characteristic const* write = nullptr;
  tavric::gatt::descriptor const* read_cccd = nullptr;
  tavric::gatt::descriptor const* write_cccd = nullptr;
  for (auto const* c : service.get_characteristics()) {
    // The first characteristic with each UUID wins; later duplicates are ignored.
    if (!read && c->get_uuid() == ReadUuid()) {
      read = c;
      read_cccd = FindCccd(*c);
    } else if (!write && c->get_uuid() == WriteUuid()) {
      write = c;
      write_cccd = FindCccd(*c);
    }
  }
  if (!read) Fail("Missing read characteristic");
  if (!read_cccd) Fail("Missing read cccd");
  if (!write) Fail("Missing write characteristic");
  if (!write_cccd) Fail("Missing write cccd");
  auto const& rp = read->get_properties();
  auto const& wp = write->get_properties();
  // The read characteristic must notify and must not accept writes.
  if (!Has(rp, Property::notify) || Has(rp, Property::write)) Fail("Invalid read characteristic properties");
  // The write characteristic may only be written: no read, notify or indicate.
  if (!Has(wp, Property::write) || Has(wp, Property::read) || Has(wp, Property::notify) ||
      Has(wp, Property::indicate)) {
    Fail("Invalid write characteristic properties");
  }
  if (!Has(read_cccd->get_permissions(), attribute_permission::read)) Fail("Invalid read cccd permisions");
  if (!Has(write->get_permissions(), attribute_permission::write)) Fail("Invalid write characteristic permisions");
  if (!Has(write_cccd->get_permissions(), attribute_permission::read) ||
      !Has(write_cccd->get_permissions(), attribute_permission::write)) {
    Fail("Invalid write cccd permisions");
  }
  h.read = read->get_handle();
  h.read_cccd = read_cccd->get_handle();
  h.write = write->get_handle();
  h.write_cccd = write_cccd->get_handle();
  // Reads are answered only when both the property and the permission are present.
  h.read_characteristic.readable =
      Has(rp, Property::read) && Has(read->get_permissions(), attribute_permission::read);
  // Indication rests on the property alone; CccdWrite refuses the indication bit otherwise.
  h.read_characteristic.indicate = Has(rp, Property::indicate);
  return h;
}

}  // namespace qorv
