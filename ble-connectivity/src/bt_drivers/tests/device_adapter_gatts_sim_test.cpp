// The local GATT server object end to end: the real driver over the
// simulated stack, the model following every accepted change, the resync
// after a restart, and a model that disagrees with the driver.
#include "bt_drivers/device_adapter.h"
#include "bt_drivers/device_adapter_gatts.h"

#include "adapter_harness.h"
#include "bluetopia_sim/sim.h"
#include "stderr_capture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qorv::bt_drivers {
namespace {

using testing::MainLoop;
using error::DeviceError;
using error::GattsError;
using Bytes = std::vector<std::uint8_t>;
using Prop = gatt::Characteristic::Property;
using Perm = gatt::AttributePermission;
using Handles = Device::Handles;

// Two settings for the local server: prepared writes are capped at 4, and the generic access
// service is given a name and an appearance.
const nlohmann::json kConfig = nlohmann::json::parse(R"({"driverCfg":{"usbCfg":{},
    "gattCfg":{"serverCfg":{"maxPreparedWrites":4,
    "genericAccessServiceCfg":{"deviceName":"Gateway-1","appearance":1344}}}}})");

// Counting wrappers around some of the driver's slots, with an injected
// failure of the characteristic read.
struct Spy {
  // Starts from the unwrapped table so each spy can forward to the real slot. The counters are
  // global and are reset in SetUp.
  QorvBt_t real = BluetopiaBt_get();
  std::atomic<int> refAdd{0}, refRemove{0}, charGetFailures{0};
} g_spy;

// Counts the call, then forwards it unchanged.
int SpyRefAdd(QorvBle_s* ble, std::uint32_t s, std::uint32_t p) {
  ++g_spy.refAdd;
  return g_spy.real.gatts_service_ref_add(ble, s, p);
}
int SpyRefRemove(QorvBle_s* ble, std::uint32_t s, std::uint32_t p) {
  ++g_spy.refRemove;
  return g_spy.real.gatts_service_ref_remove(ble, s, p);
}
// While failures are armed, each call uses one up and returns 1 without calling the real slot;
// otherwise it forwards.
int SpyCharGet(QorvBle_s* ble, std::uint32_t c, QorvBleGatts_char_cb cb, void* ctx) {
  if (g_spy.charGetFailures > 0) {
    --g_spy.charGetFailures;
    return 1;
  }
  return g_spy.real.gatts_char_get(ble, c, cb, ctx);
}

// A copy of the real table with only these three slots swapped for the spies.
QorvBt_t SpiedTable() {
  QorvBt_t t = BluetopiaBt_get();
  t.gatts_service_ref_add = &SpyRefAdd;
  t.gatts_service_ref_remove = &SpyRefRemove;
  t.gatts_char_get = &SpyCharGet;
  return t;
}

gatt::Uuid U(const char* text) { return gatt::Uuid(std::string(text)); }

class GattsSimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim.Reset();
    // Gives the tests a manual simulator clock.
    sim.UseManualClock(true);
    // g_spy outlives each test, so its counters start again from zero here.
    g_spy.refAdd = g_spy.refRemove = g_spy.charGetFailures = 0;
    adapter = std::make_shared<DeviceAdapterC>(loop.io, kConfig, SpiedTable(), "bluetopia", "hci0");
    // The adapter restarts the driver at construction; Enabled counts once
    // that restart has begun.
    bool restarted = adapter->GetInternalState() == DeviceAdapterC::InternalState::Rebooting;
    qorv::ScopedLink watch = adapter->NotifyOnInternalStateChange([&](DeviceAdapterC::InternalState s) {
      if (s == DeviceAdapterC::InternalState::Rebooting) restarted = true;
    });
    // A single wait for both conditions: the restart has begun and the adapter is Enabled.
    ASSERT_TRUE(loop.RunUntil(
        [&] { return restarted && adapter->GetInternalState() == DeviceAdapterC::InternalState::Enabled; }));
  }
  void TearDown() override { adapter.reset(); }

  Device::Gatts& gatts() { return adapter->GetGatts(); }
  gatt::Profile& model() { return gatts().GetProfile(); }

  template <typename V>
  std::pair<V, std::error_code> Await(std::function<qorv::Link(std::function<void(V, std::error_code const&)>)> op) {
    std::optional<std::pair<V, std::error_code>> got;
    auto link = op([&](V v, std::error_code const& ec) {
      EXPECT_TRUE(loop.OnMain());
      EXPECT_FALSE(got.has_value()) << "called twice";
      got.emplace(v, ec);
    });
    EXPECT_FALSE(got.has_value()) << "completed inside the call";
    EXPECT_TRUE(loop.RunUntil([&] { return got.has_value(); }));
    // On a timeout it returns a default pair; the RunUntil expectation above has already failed by
    // then.
    return got.value_or(std::pair<V, std::error_code>{});
  }
  std::pair<std::uint32_t, std::error_code> AddService(const char* uuid, std::optional<std::uint32_t> parent = {},
                                                        bool primary = true) {
    return Await<std::uint32_t>([&](auto h) { return gatts().AddService(U(uuid), true, primary, parent, h); });
  }
  std::uint32_t Service(const char* uuid, std::optional<std::uint32_t> parent = {}, bool primary = true) {
    auto [h, ec] = AddService(uuid, parent, primary);
    EXPECT_FALSE(ec) << uuid << ": " << ec.message();
    return h;
  }
  std::uint32_t Char(std::uint32_t service, const char* uuid, gatt::Characteristic::Properties props = {Prop::Read},
                     gatt::AttributePermissions perms = {Perm::Read}) {
    auto [h, ec] = Await<std::uint32_t>(
        [&](auto handler) { return gatts().AddCharacteristic(U(uuid), props, perms, service, handler); });
    EXPECT_FALSE(ec) << uuid << ": " << ec.message();
    return h;
  }
  std::uint32_t Desc(std::uint32_t characteristic, const char* uuid, gatt::AttributePermissions perms) {
    auto [h, ec] =
        Await<std::uint32_t>([&](auto handler) { return gatts().AddDescriptor(U(uuid), perms, characteristic, handler); });
    EXPECT_FALSE(ec) << uuid << ": " << ec.message();
    return h;
  }
  std::optional<bluetopia_sim::GattService> Table(Bytes uuid) {
    // Finds the stack's service whose first attribute, its declaration, has this UUID, given least
    // significant byte first.
    for (auto const& s : sim.GattServices())
      if (s.attributes[0].uuid == uuid) return s;
    return std::nullopt;
  }
  // The top-level services of the model and of the stack, as UUID texts.
  std::multiset<std::string> ModelUuids() {
    std::multiset<std::string> out;
    for (auto const& s : model().GetServices()) out.insert(gatt::Uuid::ToString(s->GetUuid()));
    return out;
  }

  bluetopia_sim::Sim& sim = bluetopia_sim::Sim::Get();
  MainLoop loop;
  std::shared_ptr<DeviceAdapterC> adapter;
};

TEST_F(GattsSimTest, ServiceCharacteristicAndDescriptorReachStackAndModelAlike) {
  const std::uint32_t s = Service("180D");
  const std::uint32_t c = Char(s, "2A37", {Prop::Read, Prop::Notify}, {Perm::Read});
  const std::uint32_t d = Desc(c, "2902", {Perm::Read, Perm::Write});

  // The service's UUID bytes are given least significant first.
  auto t = Table({0x0D, 0x18});
  ASSERT_TRUE(t);
  // Four attributes: service declaration, characteristic declaration, value and descriptor.
  ASSERT_EQ(t->attributes.size(), 4u);
  struct Row {
    std::uint8_t flags;
    std::uint32_t kind;
    Bytes uuid;
    std::uint8_t properties;
  };
  // Properties 0x12 equal PropertyBits({Read, Notify}) in the conversion test. The descriptor's
  // flags 0x03 equal PermissionBits({Read, Write}), while the value, readable only, has 0x01.
  const std::vector<Row> rows{{1, BTS_GATT_AK_PRIMARY_SERVICE_16, {0x0D, 0x18}, 0},
                              {1, BTS_GATT_AK_CHARACTERISTIC_DECLARATION_16, {0x37, 0x2A}, 0x12},
                              {0x01, BTS_GATT_AK_CHARACTERISTIC_VALUE_16, {0x37, 0x2A}, 0},
                              {0x03, BTS_GATT_AK_DESCRIPTOR_16, {0x02, 0x29}, 0}};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(t->attributes[i].flags, rows[i].flags) << i;
    EXPECT_EQ(t->attributes[i].kind, rows[i].kind) << i;
    EXPECT_EQ(t->attributes[i].uuid, rows[i].uuid) << i;
    EXPECT_EQ(t->attributes[i].properties, rows[i].properties) << i;
  }

  ASSERT_NE(model().GetService(s), nullptr);
  EXPECT_EQ(model().GetService(s)->GetUuid(), U("180D"));
  EXPECT_TRUE(model().GetService(s)->IsEnabled());
  ASSERT_NE(model().GetCharacteristic(c), nullptr);
  EXPECT_EQ(model().GetCharacteristic(c)->GetService(), model().GetService(s));
  EXPECT_EQ(model().GetCharacteristic(c)->GetProperties(), (gatt::Characteristic::Properties{Prop::Read, Prop::Notify}));
  ASSERT_NE(model().GetDescriptor(d), nullptr);
  EXPECT_EQ(model().GetDescriptor(d)->GetUuid(), U("2902"));
  EXPECT_EQ(model().GetDescriptor(d)->GetPermissions(), (gatt::AttributePermissions{Perm::Read, Perm::Write}));
  // 1800 comes from the configured generic access service, and ToString gives lowercase text.
  EXPECT_EQ(ModelUuids(), (std::multiset<std::string>{"1800", "180d"}));
}

TEST_F(GattsSimTest, ReferenceAndRemovalTable) {
  struct Outcome {
    std::error_code error;
    Handles removed;
  };
  using Names = std::map<std::string, std::uint32_t>;
  // `expected` runs after `run`, because the handles it names exist only once run has created
  // them. The two counts are the calls each case may make to the reference add and remove slots.
  struct Case {
    const char* name;
    std::function<Outcome(Names&)> run;
    std::function<Outcome(Names&)> expected;
    int refAddCalls, refRemoveCalls;
    std::vector<std::string> goneFromModel;
  };
  // Adapts a removal to an Outcome, the error and the removed handles.
  auto removed = [&](std::function<qorv::Link(Device::Gatts::RemovedHandler)> op) {
    auto r = Await<Handles>(op);
    return Outcome{r.second, r.first};
  };
  const std::vector<Case> cases{
      {"circular reference refused before the driver",
       [&](Names& n) {
         // AddServiceReference takes the service first and its new parent second. B already sits
         // under A, so making A a child of B closes a loop; no driver call is made.
         n["A"] = Service("AAAA");
         n["B"] = Service("BBBB", n["A"], false);
         auto r = Await<int>([&](auto h) {
           return gatts().AddServiceReference(n["A"], n["B"], [h](std::error_code const& ec) { h(0, ec); });
         });
         return Outcome{r.second, {}};
       },
       [](Names&) { return Outcome{GattsError::CircularReference, {}}; }, 0, 0, {}},
      {"a service referencing itself is refused by the driver",
       [&](Names& n) {
         // The model lets the self-reference through, costing one ref_add call, and the driver
         // answers UnknownHandle.
         n["A"] = Service("AAAA");
         auto r = Await<int>([&](auto h) {
           return gatts().AddServiceReference(n["A"], n["A"], [h](std::error_code const& ec) { h(0, ec); });
         });
         return Outcome{r.second, {}};
       },
       [](Names&) { return Outcome{GattsError::UnknownHandle, {}}; }, 1, 0, {}},
      {"1801 is the stack's own",
       [&](Names&) { return Outcome{AddService("1801").second, {}}; },
       [](Names&) { return Outcome{GattsError::InternalFailure, {}}; }, 0, 0, {}},
      {"1800 while the generic access service exists",
       [&](Names&) { return Outcome{AddService("1800").second, {}}; },
       [](Names&) { return Outcome{GattsError::InternalFailure, {}}; }, 0, 0, {}},
      {"removing a reference that is not a direct child",
       [&](Names& n) {
         // C sits under B, so A is not its direct parent and the reference is unknown.
         n["A"] = Service("AAAA");
         n["B"] = Service("BBBB", n["A"], false);
         n["C"] = Service("CCCC", n["B"], false);
         return removed([&](auto h) { return gatts().DelServiceReference(n["C"], n["A"], h); });
       },
       [](Names&) { return Outcome{GattsError::UnknownReference, {}}; }, 0, 0, {}},
      {"a top-level service and what only it includes",
       [&](Names& n) {
         // S holds a characteristic with a descriptor, and a secondary X that T also references.
         // Deleting S makes no ref_remove call.
         n["S"] = Service("AAAA");
         n["Sc"] = Char(n["S"], "2A00");
         n["Sd"] = Desc(n["Sc"], "2902", {Perm::Read});
         n["X"] = Service("BBBB", n["S"], false);
         n["Xc"] = Char(n["X"], "2A01");
         n["T"] = Service("CCCC");
         EXPECT_FALSE(Await<int>([&](auto h) {
                        return gatts().AddServiceReference(n["X"], n["T"], [h](std::error_code const& e) { h(0, e); });
                      }).second);
         return removed([&](auto h) { return gatts().DelService(n["S"], h); });
       },
       // X stays alive through T: its own characteristic is not in the set.
       [](Names& n) { return Outcome{{}, {0, n["S"], n["Sc"], n["Sd"], n["X"]}}; }, 1, 0, {"S", "Sc", "Sd"}},
      {"an orphaned secondary goes with its parent",
       [&](Names& n) {
         // S's only parent is P, so deleting P takes S and S's characteristic along.
         n["P"] = Service("AAAA");
         n["S"] = Service("BBBB", n["P"], false);
         n["Sc"] = Char(n["S"], "2A00");
         return removed([&](auto h) { return gatts().DelService(n["P"], h); });
       },
       [](Names& n) { return Outcome{{}, {0, n["P"], n["S"], n["Sc"]}}; }, 0, 0, {"P", "S", "Sc"}},
      {"the reference of a service with two parents",
       [&](Names& n) {
         // X sits under P and Q. Dropping the P reference leaves X in place, costing one ref_add
         // and one ref_remove.
         n["P"] = Service("AAAA");
         n["Q"] = Service("CCCC");
         n["X"] = Service("BBBB", n["P"], false);
         Char(n["X"], "2A00");
         EXPECT_FALSE(Await<int>([&](auto h) {
                        return gatts().AddServiceReference(n["X"], n["Q"], [h](std::error_code const& e) { h(0, e); });
                      }).second);
         return removed([&](auto h) { return gatts().DelServiceReference(n["X"], n["P"], h); });
       },
       [](Names& n) { return Outcome{{}, {n["X"], n["P"]}}; }, 1, 1, {}},
      {"the last reference of a secondary",
       [&](Names& n) {
         // With its only reference gone, X and its characteristic leave the model.
         n["P"] = Service("AAAA");
         n["X"] = Service("BBBB", n["P"], false);
         n["Xc"] = Char(n["X"], "2A00");
         return removed([&](auto h) { return gatts().DelServiceReference(n["X"], n["P"], h); });
       },
       [](Names& n) { return Outcome{{}, {n["P"], n["X"], n["Xc"]}}; }, 0, 1, {"X", "Xc"}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    Names n;
    // The counters are sampled before each case, so each case is checked on its own calls.
    const int refAdd = g_spy.refAdd, refRemove = g_spy.refRemove;
    // Setting up may reference services through slot 27, never slots 28/29.
    Outcome got = c.run(n);
    Outcome want = c.expected(n);
    EXPECT_EQ(got.error, want.error) << got.error.message();
    EXPECT_EQ(got.removed, want.removed);
    EXPECT_EQ(g_spy.refAdd - refAdd, c.refAddCalls);
    EXPECT_EQ(g_spy.refRemove - refRemove, c.refRemoveCalls);
    for (auto const& g : c.goneFromModel) EXPECT_EQ(model().GetAttribute(n[g]), nullptr) << g;
    // The model lists what the driver holds.
    std::multiset<std::string> stack;
    // Only primary service declarations are taken from the stack, matching the model's top-level
    // list.
    for (auto const& s : sim.GattServices()) {
      Bytes u = s.attributes[0].uuid;
      char text[5];
      // Prints the two UUID bytes high byte first as lowercase hex; {0x0D, 0x18} becomes "180d",
      // as ToString prints it.
      std::snprintf(text, sizeof text, "%02x%02x", u[1], u[0]);
      if (s.attributes[0].kind == BTS_GATT_AK_PRIMARY_SERVICE_16) stack.insert(text);
    }
    EXPECT_EQ(ModelUuids(), stack);
    // Clean slate for the next case: everything but the generic access service.
    for (auto const& s : model().GetServices()) {
      if (s->GetUuid() == U("1800")) continue;
      EXPECT_FALSE(Await<Handles>([&](auto h) { return gatts().DelService(s->GetHandle(), h); }).second);
    }
    for (auto const& s : model().GetServices()) {
      if (s->GetUuid() != U("1800")) FAIL() << "left over";
    }
  }
}

TEST_F(GattsSimTest, RestartReadsTheDatabaseBackBeforeEnabled) {
  const std::uint32_t s = Service("180D");
  Char(s, "2A37");
  ASSERT_EQ(ModelUuids(), (std::multiset<std::string>{"1800", "180d"}));

  std::vector<DeviceAdapterC::InternalState> states;
  bool modelWasReadWhenEnabled = false;
  // Records every state after the reset. At Enabled the model must already hold just 1800, showing
  // the read-back finished before Enabled.
  qorv::ScopedLink link = adapter->NotifyOnInternalStateChange([&](DeviceAdapterC::InternalState st) {
    states.push_back(st);
    if (st == DeviceAdapterC::InternalState::Enabled) {
      modelWasReadWhenEnabled = ModelUuids() == std::multiset<std::string>{"1800"};
    }
  });
  // Reset must report success through its own callback.
  auto r = Await<int>([&](auto h) { return adapter->Reset([h](std::error_code const& e) { h(0, e); }); });
  ASSERT_FALSE(r.second);
  ASSERT_TRUE(loop.RunUntil([&] { return !states.empty() && states.back() == DeviceAdapterC::InternalState::Enabled; }));
  using S = DeviceAdapterC::InternalState;
  // Syncing comes between Rebooting and Enabled.
  EXPECT_EQ(states, (std::vector<S>{S::Rebooting, S::Syncing, S::Enabled}));
  EXPECT_TRUE(modelWasReadWhenEnabled);

  // The model holds what the stack holds: the generic access service with
  // the driver's properties, and permissions the read-back cannot know.
  auto gas = Table({0x00, 0x18});
  ASSERT_TRUE(gas);
  // The read-back service sits at handle 1, as the generic access service.
  gatt::Service* g = model().GetService(1);
  ASSERT_NE(g, nullptr);
  EXPECT_TRUE(g->IsEnabled());
  ASSERT_EQ(g->GetCharacteristics().size(), 2u);
  for (auto const& [handle, c] : g->GetCharacteristics()) {
    // Each characteristic read back has Read as its only property and no permissions.
    EXPECT_EQ(c->GetProperties(), gatt::Characteristic::Properties{Prop::Read});
    EXPECT_TRUE(c->GetPermissions().empty());
  }
  // In handle order the first characteristic is 2A00.
  EXPECT_EQ(g->GetCharacteristics().begin()->second->GetUuid(), U("2A00"));
  // The database is built again from the model's side: handles count on
  // from the generic access service's.
  EXPECT_EQ(Service("180D"), 4u);
}

TEST_F(GattsSimTest, FailingReadBackLogsAndRestartsAgain) {
  StderrCapture err;
  // Arms one failure of the characteristic read used by the read-back.
  g_spy.charGetFailures = 1;
  const unsigned before = sim.InitializeCount();
  adapter->Reset([](std::error_code const&) {});
  // The armed failure forces a second initialisation before the adapter reaches Enabled.
  ASSERT_TRUE(loop.RunUntil([&] {
    return sim.InitializeCount() >= before + 2 &&
           adapter->GetInternalState() == DeviceAdapterC::InternalState::Enabled;
  }));
  const std::string log = err.Text();
  // The failed sync must be logged; the model ends with 1800 only.
  EXPECT_NE(log.find("Failed sync of GATTS [GATTS:8]"), std::string::npos) << log;
  EXPECT_EQ(ModelUuids(), (std::multiset<std::string>{"1800"}));
}

TEST_F(GattsSimTest, ModelThatRefusesAnAcceptedChangeRestartsTheDriver) {
  const std::uint32_t s = Service("180D");
  StderrCapture err;
  const unsigned before = sim.InitializeCount();
  std::optional<std::pair<std::uint32_t, std::error_code>> got;
  // The add is issued, and the model is changed before the loop runs again.
  auto link = gatts().AddCharacteristic(U("2A37"), {Prop::Read}, {Perm::Read}, s,
                                        [&](std::uint32_t h, std::error_code const& ec) { got.emplace(h, ec); });
  // Behind the object's back: the driver will accept what the model cannot take.
  model().GetRoot()->DelService(s);
  ASSERT_TRUE(loop.RunUntil([&] { return got.has_value(); }));
  EXPECT_EQ(got->second, make_error_code(GattsError::InternalFailure));
  // The add still reports the driver's new handle, alongside InternalFailure.
  EXPECT_NE(got->first, 0u) << "an add reports the driver's new handle";
  // The disagreement between model and driver restarts the driver; the model afterwards holds 1800
  // only.
  ASSERT_TRUE(loop.RunUntil([&] {
    return sim.InitializeCount() > before && adapter->GetInternalState() == DeviceAdapterC::InternalState::Enabled;
  }));
  EXPECT_NE(err.Text().find("GATTS: GATTS sync failure: Can't add characteristic [" + std::to_string(got->first) +
                            "] to service [" + std::to_string(s) + "]: Unknown handle"),
            std::string::npos);
  EXPECT_EQ(ModelUuids(), (std::multiset<std::string>{"1800"}));
}

TEST_F(GattsSimTest, RefusalsAndTwoSyncsCompleteEveryCallbackOnce) {
  // A parent handle the model does not know: refused as UnknownHandle, with handle 0.
  auto [h, ec] = AddService("180D", 4242u);
  EXPECT_EQ(ec, make_error_code(GattsError::UnknownHandle));
  EXPECT_EQ(h, 0u);
  // Handle 1 belongs to the generic access service, not to a characteristic, so the delete fails
  // as UnknownHandle.
  auto del = Await<Handles>([&](auto handler) { return gatts().DelCharacteristic(1, handler); });
  EXPECT_EQ(del.second, make_error_code(GattsError::UnknownHandle));

  // Sync is reached through the driver's own type. Two overlapping syncs must each complete once
  // and without error.
  auto& object = static_cast<DeviceAdapterC::Gatts&>(gatts());
  int first = 0, second = 0;
  std::error_code last;
  auto l1 = object.Sync([&](std::error_code const& e) { ++first; last = e; });
  auto l2 = object.Sync([&](std::error_code const& e) { ++second; last = e; });
  ASSERT_TRUE(loop.RunUntil([&] { return first && second; }));
  loop.Settle();
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 1);
  EXPECT_FALSE(last);
  EXPECT_EQ(ModelUuids(), (std::multiset<std::string>{"1800"}));
}

TEST(GattsConversions, PropertyAndPermissionBits) {
  StderrCapture err;
  // The unknown property 9 is logged and left out, so only Read and Notify make up the 0x12.
  EXPECT_EQ(DeviceAdapterC::Gatts::PropertyBits({Prop::Read, Prop::Notify, static_cast<Prop>(9)}), 0x12);
  EXPECT_EQ(DeviceAdapterC::Gatts::PermissionBits({Perm::Read, Perm::Write}), 0x03);
  // 0x81 comes back as Broadcast and ExtendedProperties.
  EXPECT_EQ(DeviceAdapterC::Gatts::PropertiesOf(0x81), (gatt::Characteristic::Properties{
                                                           Prop::Broadcast, Prop::ExtendedProperties}));
  const std::string log = err.Text();
  EXPECT_NE(log.find("Unknown CharacteristicProperty [9]"), std::string::npos) << log;
}

}  // namespace
}  // namespace qorv::bt_drivers
