/*
 * Checks Bluetooth UUID parsing, printing and ordering, then the GATT Profile tree. The tree tests
 * cover handle lookup by kind, refusal of handle conflicts and circular inclusion, services shared
 * by several parents, unregistering on destruction, moves, and adding properties and permissions
 * to a characteristic. Each test builds its own Profile; nodes are added through their parent and
 * handed back as shared pointers, while the Profile resolves handles to raw pointers.
 */
#include "bt_drivers/gatt.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace qorv::bt_drivers::gatt {
namespace {

using qorv::testing::ErrorOf;

TEST(GattUuid, ShortAndFullFormsOfOneUuidAreEqual) {
  // A 16-bit UUID and its expansion over the Bluetooth Base UUID
  // 0000xxxx-0000-1000-8000-00805F9B34FB compare equal, whether given as two bytes, short text,
  // full text or sixteen bytes.
  const Uuid from_two(std::vector<std::uint8_t>{0x18, 0x0D});
  const Uuid from_text("180d");
  const Uuid from_full_text("0000180D-0000-1000-8000-00805F9B34FB");
  const Uuid from_bytes(std::vector<std::uint8_t>{0x00, 0x00, 0x18, 0x0D, 0x00, 0x00, 0x10, 0x00,
                                                  0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB});
  for (Uuid const* u : {&from_text, &from_full_text, &from_bytes}) EXPECT_EQ(from_two, *u);
  // Printing is lower-case, and the short form gives back four hex digits only when the value lies
  // in the Base range.
  EXPECT_EQ(Uuid::ToString(from_two, false), "180d");
  EXPECT_EQ(Uuid::ToString(from_two, true), "0000180d-0000-1000-8000-00805f9b34fb");
}

TEST(GattUuid, TextFormsTable) {
  struct Row {
    const char* in;
    const char* short_form;
    const char* full_form;
  } rows[] = {
      {"12345678", "12345678", "12345678-0000-1000-8000-00805f9b34fb"},
      {"18-0d", "180d", "0000180d-0000-1000-8000-00805f9b34fb"},
      {"A0B1C2D3-1111-2222-3333-444455556666", "a0b1c2d3-1111-2222-3333-444455556666",
       "a0b1c2d3-1111-2222-3333-444455556666"},
      // One byte off the Base range: never shortened.
      {"0000180d-0000-1000-8000-00805f9b34fc", "0000180d-0000-1000-8000-00805f9b34fc",
       "0000180d-0000-1000-8000-00805f9b34fc"},
  };
  // A 32-bit value shortens to eight digits, and dashes in the input are skipped, so "18-0d" reads
  // as 180d. A value off the Base range prints in full in both forms.
  for (auto const& row : rows) {
    SCOPED_TRACE(row.in);
    const Uuid u{std::string(row.in)};
    EXPECT_EQ(Uuid::ToString(u, false), row.short_form);
    EXPECT_EQ(Uuid::ToString(u, true), row.full_form);
  }
  // A default Uuid prints as the 16-bit zero value.
  EXPECT_EQ(Uuid::ToString(Uuid(), false), "0000");
}

TEST(GattUuid, MalformedInputIsRefusedWithItsReason) {
  // Text must be an even number of hex digits, and the bytes must number 2, 4 or 16. Five bytes
  // from text, or a three-byte vector, are refused with the size in the message.
  EXPECT_EQ(ErrorOf([] { Uuid u(std::string("180")); }), "FromHexString: Invalid input size");
  EXPECT_EQ(ErrorOf([] { Uuid u(std::string("180x")); }), "FromHexString: Got non-hexadecimal value");
  EXPECT_EQ(ErrorOf([] { Uuid u(std::string("0102030405")); }), "Invalid Bluetooth UUID size [5]");
  EXPECT_EQ(ErrorOf([] { Uuid u(std::vector<std::uint8_t>(3)); }), "Invalid Bluetooth UUID size [3]");
}

TEST(GattUuid, OrderIsByUnsignedBytes) {
  const Uuid low(std::string("0001"));
  const Uuid high(std::string("ff00"));
  // ff00 sorts after 0001 because its top byte 0xFF is compared as unsigned.
  EXPECT_LT(low, high);
  EXPECT_FALSE(high < low);
  EXPECT_NE(low, high);
}

TEST(GattProfile, RootIsHandleZeroAndKindsDoNotMix) {
  Profile p;
  // The root service is always registered at handle 0.
  EXPECT_EQ(p.GetService(0), p.GetRoot().get());
  auto svc = p.GetRoot()->AddService(1, Uuid(std::string("180d")));
  auto chr = svc->AddCharacteristic(2, Uuid(std::string("2a37")));
  auto dsc = chr->AddDescriptor(3, Uuid(std::string("2902")));
  EXPECT_EQ(p.GetService(1), svc.get());
  // Each lookup returns only its own kind, so handle 1, a service, gives null when asked for as a
  // characteristic. GetAttribute returns any kind wrapped in a variant.
  EXPECT_EQ(p.GetCharacteristic(1), nullptr);
  EXPECT_EQ(p.GetCharacteristic(2), chr.get());
  EXPECT_EQ(p.GetDescriptor(2), nullptr);
  EXPECT_EQ(p.GetDescriptor(3), dsc.get());
  EXPECT_EQ(p.GetService(99), nullptr);
  EXPECT_EQ(p.GetAttribute(99), nullptr);
  ASSERT_NE(p.GetAttribute(3), nullptr);
  EXPECT_TRUE(std::holds_alternative<Descriptor*>(*p.GetAttribute(3)));
  EXPECT_EQ(dsc->GetCharacteristic(), chr.get());
  EXPECT_EQ(chr->GetService(), svc.get());
  EXPECT_EQ(p.GetServices().size(), 1u);
}

TEST(GattProfile, HandleConflictsAreRefusedWithTheirTexts) {
  Profile p;
  auto root = p.GetRoot();
  auto svc = root->AddService(1, Uuid(std::string("180d")));
  auto chr = svc->AddCharacteristic(2, Uuid(std::string("2a37")));
  chr->AddDescriptor(3, Uuid(std::string("2902")));

  // A handle already held by a node of another kind is refused for a new characteristic or
  // descriptor.
  EXPECT_EQ(ErrorOf([&] { svc->AddCharacteristic(1, Uuid(std::string("2a38"))); }),
            "Can't assigne handle [1] to GATT characteristic");
  EXPECT_EQ(ErrorOf([&] { chr->AddDescriptor(2, Uuid(std::string("2903"))); }),
            "Can't assigne handle [2] to GATT descriptor");
  // Handle 2 holds a characteristic, and handle 1 holds a service with a different UUID, so both
  // service adds are refused.
  EXPECT_EQ(ErrorOf([&] { root->AddService(2, Uuid(std::string("180d"))); }),
            "Can't reuse handle [2] for new GATT service");
  EXPECT_EQ(ErrorOf([&] { root->AddService(1, Uuid(std::string("180f"))); }),
            "Can't reuse handle [1] for other GATT service");
  // The same handle and UUID would reuse the existing service, but the root already includes it,
  // so the error names the root's handle 0.
  EXPECT_EQ(ErrorOf([&] { root->AddService(1, Uuid(std::string("180d"))); }),
            "GATT service [0] can't reuse handle [1] for childe");
  // A failed node leaves nothing registered.
  EXPECT_EQ(p.GetCharacteristic(1), nullptr);
  EXPECT_EQ(p.GetService(1), svc.get());
}

TEST(GattProfile, SharedServiceLivesWhileAnyParentHoldsIt) {
  Profile p;
  auto root = p.GetRoot();
  const Uuid u(std::string("1800"));
  auto a = root->AddService(10, Uuid(std::string("aaaa")));
  auto b = root->AddService(20, Uuid(std::string("bbbb")));
  std::weak_ptr<Service> shared = a->AddService(30, u);
  // A second add at a handle that already holds a service with the same UUID attaches the existing
  // node to the new parent instead of creating a copy.
  b->AddService(30, u);
  EXPECT_EQ(shared.lock()->GetParents(), (std::set<Service*>{a.get(), b.get()}));
  // GetAllParents walks upward, so it also returns the root, which holds a and b but not the
  // shared service itself.
  EXPECT_EQ(shared.lock()->GetAllParents(), (std::set<Service*>{a.get(), b.get(), root.get()}));

  a->DelService(30);
  EXPECT_FALSE(shared.expired());
  EXPECT_NE(p.GetService(30), nullptr);
  EXPECT_EQ(shared.lock()->GetParents(), std::set<Service*>{b.get()});
  // Only when its last parent drops it is the service destroyed and its handle unregistered.
  b->DelService(30);
  EXPECT_TRUE(shared.expired());
  EXPECT_EQ(p.GetService(30), nullptr);
}

TEST(GattProfile, CircularInclusionIsRefused) {
  Profile p;
  auto a = p.GetRoot()->AddService(1, Uuid(std::string("aaaa")));
  auto b = a->AddService(2, Uuid(std::string("bbbb")));
  auto c = b->AddService(3, Uuid(std::string("cccc")));
  // Service 1 is an ancestor of c through b, so including it under c would close a loop; a service
  // including itself is refused the same way.
  EXPECT_EQ(ErrorOf([&] { c->AddService(1, Uuid(std::string("aaaa"))); }),
            "GATT service [3] can't include service [1] because of circular reference");
  EXPECT_EQ(ErrorOf([&] { a->AddService(1, Uuid(std::string("aaaa"))); }),
            "GATT service [1] can't include service [1] because of circular reference");
  // a still reaches only b and c, so the refused attempts added nothing.
  EXPECT_EQ(a->GetAllIncludedServices().size(), 2u);
}

TEST(GattProfile, DestroyingTheTreeUnregistersEveryHandle) {
  Profile p;
  {
    // The local shared pointers end with this block, leaving the root as the only owner of service
    // 1.
    auto svc = p.GetRoot()->AddService(1, Uuid(std::string("180d")));
    svc->AddCharacteristic(2, Uuid(std::string("2a37")))->AddDescriptor(3, Uuid(std::string("2902")));
  }
  p.GetRoot()->DelService(1);
  for (std::uint32_t h : {1u, 2u, 3u}) EXPECT_EQ(p.GetAttribute(h), nullptr) << h;
  // The handles can be used again.
  EXPECT_NO_THROW(p.GetRoot()->AddService(2, Uuid(std::string("180d"))));
}

TEST(GattProfile, MovedFromProfileIsEmptyAndUsable) {
  Profile a;
  a.GetRoot()->AddService(1, Uuid(std::string("180d")));
  Profile b(std::move(a));
  EXPECT_NE(b.GetService(1), nullptr);
  // The moved-from profile gets a fresh root at handle 0 but keeps none of the moved services.
  EXPECT_EQ(a.GetService(1), nullptr);
  EXPECT_NE(a.GetService(0), nullptr);
  Profile c;
  c = std::move(b);
  EXPECT_NE(c.GetService(1), nullptr);
  EXPECT_EQ(b.GetServices().size(), 0u);
}

TEST(GattProfile, PropertiesAndPermissionsAccumulate) {
  Profile p;
  auto chr = p.GetRoot()->AddService(1, Uuid(std::string("180d")))->AddCharacteristic(2, Uuid(std::string("2a37")));
  chr->AddProperties(Characteristic::Property::Read);
  // Properties form a set, so adding Read twice leaves a single Read; both a single value and a
  // braced list are accepted.
  chr->AddProperties({Characteristic::Property::Notify, Characteristic::Property::Read});
  chr->AddPermissions(AttributePermission::Read);
  EXPECT_EQ(chr->GetProperties(),
            (Characteristic::Properties{Characteristic::Property::Read, Characteristic::Property::Notify}));
  EXPECT_EQ(chr->GetPermissions(), AttributePermissions{AttributePermission::Read});
}

}  // namespace
}  // namespace qorv::bt_drivers::gatt
