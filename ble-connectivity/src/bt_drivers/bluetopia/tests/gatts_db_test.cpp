// The local attribute database: what the stack is given for each service,
// the reference and removal rules, handles, and the generic access service
// as a virtual phone sees it.
#include <atomic>
#include <map>

#include "driver_fixture.h"

namespace bluetopia_test {
namespace {

using Bytes = std::vector<uint8_t>;
using bluetopia_sim::GattAttribute;
using bluetopia_sim::GattService;
using bluetopia_sim::PhoneEvent;

// Driver configuration with one serial port and a generic access service. The phone test expects
// the device name "Gateway-1" and appearance 1344, which is 0x0540 and is read back least
// significant byte first as {0x40, 0x05}. The restart test checks maxQueuedPackets 8 again.
constexpr const char* kGasCfg =
    R"({"driverCfg":{"commCfg":{"number":1,"baudRate":115200,"type":"h4ds"},
        "gattCfg":{"maxQueuedPackets":8,"serverCfg":{"maxPreparedWrites":2,
        "genericAccessServiceCfg":{"deviceName":"Gateway-1","appearance":1344}}}}})";

// Flattened view of whatever a get callback reported, so one type serves both services and
// characteristics. For a characteristic, parents holds its single owning service and chars holds
// its descriptor handles.
struct Record {
    uint32_t kind = 0;
    uint32_t handle = 0;
    std::string uuid;
    uint8_t enabled = 0, properties = 0, permissions = 0;
    std::vector<uint32_t> parents, children, chars;
};

// Copies a handle list into a vector. A zero count yields an empty vector without reading the
// handles pointer.
std::vector<uint32_t> List(const QorvBleGatts_handle_list_t& l)
{
    return l.count ? std::vector<uint32_t>(l.handles, l.handles + l.count) : std::vector<uint32_t>{};
}

// Callback for gatts_service_get that overwrites the Record passed as ctx. Properties and
// permissions stay 0 because a service carries neither.
void OnService(QorvBle_s*, const QorvBleGatts_service_t* s, void* ctx)
{
    auto* r = static_cast<Record*>(ctx);
    *r = Record{s->kind, s->handle, s->uuid, s->enabled, 0, 0, List(s->parents), List(s->children), List(s->chars)};
}

// Callback for gatts_char_get. Kind and enabled stay 0, the descriptor handles go into chars, and
// the owning service becomes the only parent.
void OnChar(QorvBle_s*, const QorvBleGatts_char_t* c, void* ctx)
{
    auto* r = static_cast<Record*>(ctx);
    *r = Record{0, c->handle, c->uuid, 0, c->properties, c->permissions, {}, {}, List(c->descs)};
    r->parents = {c->service};
}

// Replaces the contents of the vector passed as ctx with the primary service handles.
void OnPrimaries(QorvBle_s*, const QorvBleGatts_handle_list_t* l, void* ctx)
{
    *static_cast<std::vector<uint32_t>*>(ctx) = List(*l);
}

class GattsDbTest : public DriverTest {
protected:
    // Uses EXPECT rather than ASSERT, so the test carries on after a failure; the handle then
    // stays 0 and the UUID names the failing call.
    uint32_t Service(const char* uuid, bool enabled = true)
    {
        uint32_t h = 0;
        EXPECT_EQ(bt_.gatts_service_add(ble_, uuid, enabled ? 1 : 0, &h), 0) << uuid;
        return h;
    }
    // Adds a child of the given kind under parent. The removal cases show kind 0 giving an
    // included primary that outlives its parent and kind 1 giving a secondary that does not.
    uint32_t Included(uint32_t kind, const char* uuid, uint32_t parent)
    {
        uint32_t h = 0;
        EXPECT_EQ(bt_.gatts_included_service_add(ble_, kind, uuid, 1, parent, &h), 0) << uuid;
        return h;
    }
    // The defaults, properties 0x02 and permissions 1, pass the slot's checks, which refuse
    // properties 0 and permission value 4.
    uint32_t Char(uint32_t service, const char* uuid, uint8_t props = 0x02, uint8_t perms = 1)
    {
        uint32_t h = 0;
        EXPECT_EQ(bt_.gatts_char_add(ble_, uuid, props, perms, service, &h), 0) << uuid;
        return h;
    }
    // Descriptor permissions default to 3; the argument test shows 0 is refused.
    uint32_t Desc(uint32_t chr, const char* uuid, uint8_t perms = 3)
    {
        uint32_t h = 0;
        EXPECT_EQ(bt_.gatts_desc_add(ble_, uuid, perms, chr, &h), 0) << uuid;
        return h;
    }
    // Returns the slot's code: 0 for a live service, and 15 once the removal cases have removed
    // it.
    int Get(uint32_t service, Record& r) { return bt_.gatts_service_get(ble_, service, OnService, &r); }
    // The stack's table of the service with UUID bytes `uuid16` (least significant first).
    std::optional<GattService> Table(uint16_t uuid16)
    {
        // Compares only against the two-byte form, so a service with a 32- or 128-bit UUID is
        // never found. The first match is returned by value, so a later driver change needs a
        // fresh call.
        for (const auto& s : sim().GattServices())
            if (s.attributes[0].uuid == Bytes{uint8_t(uuid16), uint8_t(uuid16 >> 8)}) return s;
        return std::nullopt;
    }
    // Disabled services are not counted, as the disabled-service test shows.
    size_t Registered() { return sim().GattServices().size(); }
};

TEST_F(GattsDbTest, ServiceTableHoldsDeclarationsPropertiesAndPermissions)
{
    CreateOk();
    uint32_t svc = Service("180D");
    // Properties 0x12 and permissions 0x01 reappear below, on the declaration row and as the value
    // row's flags.
    uint32_t hr = Char(svc, "2A37", 0x12, 0x01);
    uint32_t cccd = Desc(hr, "2902", 0x03);
    uint32_t wide = Char(svc, "0000ABCD-1234-5678-9ABC-DEF012345678", 0x0C, 0x02);
    uint32_t mid = Char(svc, "12345678", 0x02, 0x01);

    auto t = Table(0x180D);
    ASSERT_TRUE(t);
    const Bytes hr16{0x37, 0x2A};
    // Each expected UUID is the string's bytes in reverse order, least significant first:
    // "12345678" becomes 78 56 34 12, and the 128-bit string is reversed the same way.
    const Bytes wide128{0x78, 0x56, 0x34, 0x12, 0xF0, 0xDE, 0xBC, 0x9A, 0x78, 0x56, 0x34, 0x12, 0xCD, 0xAB, 0x00, 0x00};
    const Bytes mid32{0x78, 0x56, 0x34, 0x12};
    struct Row {
        uint8_t flags;
        uint32_t kind;
        Bytes uuid;
        uint8_t properties;
    };
    // One row per attribute, in handle order. Each characteristic takes a declaration, which
    // carries the properties, and a value, whose flags copy the permissions given to Char. The
    // descriptor's flags copy its permissions 3, declarations show flags 1, and the declaration
    // and value kinds follow the UUID width.
    const std::vector<Row> expected{
        {1, BTS_GATT_AK_PRIMARY_SERVICE_16, {0x0D, 0x18}, 0},
        {1, BTS_GATT_AK_CHARACTERISTIC_DECLARATION_16, hr16, 0x12},
        {1, BTS_GATT_AK_CHARACTERISTIC_VALUE_16, hr16, 0},
        {3, BTS_GATT_AK_DESCRIPTOR_16, {0x02, 0x29}, 0},
        {1, BTS_GATT_AK_CHARACTERISTIC_DECLARATION_128, wide128, 0x0C},
        {2, BTS_GATT_AK_CHARACTERISTIC_VALUE_128, wide128, 0},
        {1, BTS_GATT_AK_CHARACTERISTIC_DECLARATION_32, mid32, 0x02},
        {1, BTS_GATT_AK_CHARACTERISTIC_VALUE_32, mid32, 0},
    };
    ASSERT_EQ(t->attributes.size(), expected.size());
    // The span equals the attribute count, and each handle must be start plus its index, so
    // attribute handles are contiguous.
    EXPECT_EQ(t->end - t->start + 1, int(expected.size()));
    for (size_t i = 0; i < expected.size(); ++i) {
        const GattAttribute& a = t->attributes[i];
        EXPECT_EQ(a.flags, expected[i].flags) << i;
        EXPECT_EQ(a.kind, expected[i].kind) << i;
        EXPECT_EQ(a.uuid, expected[i].uuid) << i;
        EXPECT_EQ(a.properties, expected[i].properties) << i;
        EXPECT_EQ(a.handle, t->start + i) << i;
    }

    Record s, c;
    ASSERT_EQ(Get(svc, s), 0);
    // Kind 0 is a primary service.
    EXPECT_EQ(s.kind, 0u);
    EXPECT_EQ(s.uuid, "180D");
    EXPECT_EQ(s.enabled, 1);
    // Characteristics are listed in the order they were added; the descriptor sits under its
    // characteristic, not in this list.
    EXPECT_EQ(s.chars, (std::vector<uint32_t>{hr, wide, mid}));
    ASSERT_EQ(bt_.gatts_char_get(ble_, hr, OnChar, &c), 0);
    EXPECT_EQ(c.properties, 0x12);
    EXPECT_EQ(c.permissions, 0x01);
    EXPECT_EQ(c.parents, std::vector<uint32_t>{svc});
    EXPECT_EQ(c.chars, std::vector<uint32_t>{cccd});
    std::vector<uint32_t> primaries;
    ASSERT_EQ(bt_.gatts_primary_services_get(ble_, OnPrimaries, &primaries), 0);
    // Without kGasCfg there is no generic access service, so the new service is the only primary.
    EXPECT_EQ(primaries, std::vector<uint32_t>{svc});
}

TEST_F(GattsDbTest, SlotArgumentsAreCheckedInOrder)
{
    CreateOk();
    uint32_t h = 0;
    struct Case {
        const char* what;
        int got;
        int want;
    };
    uint32_t svc = Service("180D");
    // Each call runs while the vector is built, in the listed order, against the same driver.
    // Every argument before the one under test is valid, which shows which check comes first:
    // "char: permission bit 2" uses legal properties 2, so the permission check is reached.
    const std::vector<Case> cases{
        {"service: null uuid", bt_.gatts_service_add(ble_, nullptr, 1, &h), 5},
        {"service: bad uuid", bt_.gatts_service_add(ble_, "18G0", 1, &h), 8},
        {"service: 6 digits", bt_.gatts_service_add(ble_, "180D00", 1, &h), 8},
        {"service: null out", bt_.gatts_service_add(ble_, "180D", 1, nullptr), 7},
        {"service: null device", bt_.gatts_service_add(nullptr, "180D", 1, &h), 3},
        {"included: kind 2", bt_.gatts_included_service_add(ble_, 2, "180D", 1, svc, &h), 10},
        {"included: no parent", bt_.gatts_included_service_add(ble_, 1, "180F", 1, 999, &h), 16},
        {"ref to itself", bt_.gatts_service_ref_add(ble_, svc, svc), 15},
        {"ref: unknown service", bt_.gatts_service_ref_add(ble_, 999, svc), 15},
        {"ref: unknown parent", bt_.gatts_service_ref_add(ble_, svc, 999), 16},
        {"char: properties 0", bt_.gatts_char_add(ble_, "2A37", 0, 1, svc, &h), 11},
        {"char: permission bit 2", bt_.gatts_char_add(ble_, "2A37", 2, 4, svc, &h), 12},
        {"char: unknown service", bt_.gatts_char_add(ble_, "2A37", 2, 1, 999, &h), 16},
        {"desc: permissions 0", bt_.gatts_desc_add(ble_, "2902", 0, svc, &h), 12},
        {"desc: on a service", bt_.gatts_desc_add(ble_, "2902", 1, svc, &h), 16},
        {"remove unknown", bt_.gatts_service_remove(ble_, 999), 15},
        {"char remove of a service", bt_.gatts_char_remove(ble_, svc), 15},
        {"desc get unknown", bt_.gatts_desc_get(ble_, 999, nullptr, nullptr), 15},
        {"get with no callback", bt_.gatts_service_get(ble_, svc, nullptr, nullptr), 0},
    };
    // A missing callback is not an error, since service_get returns 0. A service handle given
    // where a characteristic is expected fails like an unknown handle, with 15 or 16.
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

// Each case builds a database, makes one change and says which services
// are left and what the change returned.
TEST_F(GattsDbTest, ReferenceAndRemovalRules)
{
    // Maps case-local names to handles so that gone and kept can be looked up after run.
    struct Db {
        std::map<std::string, uint32_t> h;
    };
    struct Case {
        const char* name;
        std::function<int(Db&)> run;
        int result;
        std::vector<std::string> gone; // services that no longer exist
        std::vector<std::string> kept;
    };
    // Cases with empty gone and kept lists only check the returned code.
    const std::vector<Case> cases{
        {"circular reference refused",
         [this](Db& d) {
             d.h["A"] = Service("AAAA");
             d.h["B"] = Service("BBBB");
             EXPECT_EQ(bt_.gatts_service_ref_add(ble_, d.h["A"], d.h["B"]), 0);
             // Reversing the existing A-to-B reference would close a loop, so the call is refused
             // and both services stay.
             return bt_.gatts_service_ref_add(ble_, d.h["B"], d.h["A"]);
         },
         17, {}, {"A", "B"}},
        {"duplicate reference refused",
         [this](Db& d) {
             d.h["A"] = Service("AAAA");
             d.h["B"] = Service("BBBB");
             EXPECT_EQ(bt_.gatts_service_ref_add(ble_, d.h["A"], d.h["B"]), 0);
             // A second identical reference is refused rather than being counted twice.
             return bt_.gatts_service_ref_add(ble_, d.h["A"], d.h["B"]);
         },
         19, {}, {"A", "B"}},
        {"1801 always restricted",
         [this](Db&) {
             uint32_t h;
             // Refused even on a fresh database, unlike 1800.
             return bt_.gatts_service_add(ble_, "1801", 1, &h);
         },
         8, {}, {}},
        {"1800 restricted while the generic access service exists",
         [this](Db&) {
             uint32_t h;
             // The 128-bit form of 1800 is refused like the short form, so the check compares the
             // UUID value rather than the string.
             return bt_.gatts_service_add(ble_, "00001800-0000-1000-8000-00805f9b34fb", 1, &h);
         },
         8, {}, {}},
        {"1800 accepted once the generic access service is removed",
         [this](Db& d) {
             std::vector<uint32_t> p;
             // With kGasCfg the generic access service is the only primary, so element 0 is its
             // handle.
             bt_.gatts_primary_services_get(ble_, OnPrimaries, &p);
             EXPECT_EQ(bt_.gatts_service_remove(ble_, p.at(0)), 0);
             uint32_t h = 0;
             int r = bt_.gatts_service_add(ble_, "1800", 1, &h);
             d.h["G"] = h;
             uint32_t again;
             // Once the new 1800 service exists, another 1800 is refused again.
             EXPECT_EQ(bt_.gatts_service_add(ble_, "1800", 1, &again), 8);
             return r;
         },
         0, {}, {"G"}},
        {"orphaned secondary removed with its parent",
         [this](Db& d) {
             d.h["P"] = Service("AAAA");
             d.h["S"] = Included(1, "BBBB", d.h["P"]);
             // The characteristic on S does not keep it alive once its only parent goes.
             d.h["C"] = Char(d.h["S"], "2A00");
             return bt_.gatts_service_remove(ble_, d.h["P"]);
         },
         0, {"P", "S"}, {}},
        {"secondary shared by two parents stays",
         [this](Db& d) {
             d.h["P"] = Service("AAAA");
             d.h["Q"] = Service("CCCC");
             d.h["S"] = Included(1, "BBBB", d.h["P"]);
             // Q's reference keeps S alive when P is removed.
             EXPECT_EQ(bt_.gatts_service_ref_add(ble_, d.h["S"], d.h["Q"]), 0);
             return bt_.gatts_service_remove(ble_, d.h["P"]);
         },
         0, {"P"}, {"Q", "S"}},
        {"included primary outlives its parent",
         [this](Db& d) {
             d.h["P"] = Service("AAAA");
             d.h["X"] = Included(0, "BBBB", d.h["P"]);
             return bt_.gatts_service_remove(ble_, d.h["P"]);
         },
         0, {"P"}, {"X"}},
        {"removing the last reference removes a secondary",
         [this](Db& d) {
             d.h["P"] = Service("AAAA");
             d.h["S"] = Included(1, "BBBB", d.h["P"]);
             // Dropping the only reference of a secondary removes the secondary itself, while the
             // parent stays.
             return bt_.gatts_service_ref_remove(ble_, d.h["S"], d.h["P"]);
         },
         0, {"S"}, {"P"}},
        {"removing a reference that does not exist",
         [this](Db& d) {
             d.h["P"] = Service("AAAA");
             d.h["S"] = Service("BBBB");
             // S was never a child of P, so there is no reference to remove.
             return bt_.gatts_service_ref_remove(ble_, d.h["S"], d.h["P"]);
         },
         19, {}, {"P", "S"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a new driver that has the generic access service, so handles and
        // references cannot carry over between cases.
        CreateOk(kGasCfg);
        Db d;
        EXPECT_EQ(c.run(d), c.result);
        Record r;
        for (const auto& g : c.gone) EXPECT_EQ(Get(d.h[g], r), 15) << g;
        for (const auto& k : c.kept) EXPECT_EQ(Get(d.h[k], r), 0) << k;
        EXPECT_EQ(bt_.ble_destroy(ble_), 0);
        // No stack call failed on the way, destruction included.
        EXPECT_EQ(cap().Find("Stack error"), -1);
        cap().Clear();
        // The handle was destroyed above, so it is cleared. The simulator is then reset and put on
        // the manual clock again before the next case's CreateOk.
        ble_ = nullptr;
        sim().Reset();
        sim().UseManualClock(true);
    }
}

TEST_F(GattsDbTest, EqualUuidsMakeServicesWithConsecutiveHandles)
{
    CreateOk();
    // Equal UUIDs, even in different letter case, make two services rather than a refusal, and the
    // second takes the next handle.
    uint32_t a = Service("180D"), b = Service("180d");
    EXPECT_EQ(b, a + 1);
    EXPECT_EQ(Registered(), 2u);
}

TEST_F(GattsDbTest, IncludeDefinitionNamesTheChildAndFollowsItsRegistration)
{
    CreateOk();
    uint32_t p = Service("AAAA");
    uint32_t s = Included(1, "BBBB", p);
    auto parent = Table(0xAAAA), child = Table(0xBBBB);
    ASSERT_TRUE(parent && child);
    // The parent holds its service declaration and one include definition, which names the child's
    // registration id in the stack.
    ASSERT_EQ(parent->attributes.size(), 2u);
    EXPECT_EQ(parent->attributes[1].kind, uint32_t(BTS_GATT_AK_INCLUDE_DEFINITION));
    EXPECT_EQ(parent->attributes[1].included_service, child->service_id);
    EXPECT_EQ(child->attributes[0].kind, uint32_t(BTS_GATT_AK_SECONDARY_SERVICE_16));
    EXPECT_EQ(sim().GattState().database_locks, 0u) << "slot 27 releases the database lock";

    // A characteristic added to the child registers it anew, and its parent
    // with it so the include names the new registration.
    Char(s, "2A00");
    auto child2 = Table(0xBBBB), parent2 = Table(0xAAAA);
    ASSERT_TRUE(child2 && parent2);
    // The new registration id proves the child was registered anew rather than patched in place.
    EXPECT_NE(child2->service_id, child->service_id);
    EXPECT_EQ(parent2->attributes[1].included_service, child2->service_id);

    // Disabling the child takes it out of the stack and out of the parent's table.
    ASSERT_EQ(bt_.gatts_service_disable(ble_, s), 0);
    EXPECT_FALSE(Table(0xBBBB));
    ASSERT_TRUE(Table(0xAAAA));
    // Only the parent's service declaration remains.
    EXPECT_EQ(Table(0xAAAA)->attributes.size(), 1u);
}

TEST_F(GattsDbTest, DisabledServiceIsUnknownToTheStackUntilEnabled)
{
    CreateOk();
    uint32_t s = Service("180F", false);
    Char(s, "2A19");
    // Neither the service nor its characteristic reaches the stack while the service is disabled.
    EXPECT_EQ(Registered(), 0u);
    ASSERT_EQ(bt_.gatts_service_enable(ble_, s), 0);
    ASSERT_TRUE(Table(0x180F));
    // The service declaration plus the characteristic's declaration and value.
    EXPECT_EQ(Table(0x180F)->attributes.size(), 3u);
}

TEST_F(GattsDbTest, WrappedHandlesSkipThoseStillInUse)
{
    CreateOk(kGasCfg); // the generic access service holds handles 1 to 3
    uint32_t kept = Service("AAAA", false);
    // The generic access service takes handles 1 to 3 for its service and its two characteristics,
    // so these handles number services and characteristics, not attributes.
    EXPECT_EQ(kept, 4u);
    uint32_t h = kept;
    // Each pass takes the next handle and frees it at once, so only handles 1 to 4 stay in use
    // while the counter climbs to 65534.
    while (h < 65534) {
        ASSERT_EQ(bt_.gatts_service_add(ble_, "BBBB", 0, &h), 0);
        ASSERT_EQ(bt_.gatts_service_remove(ble_, h), 0);
    }
    // 65535 becomes 1: handles 1 to 4 are still in use.
    uint32_t next = Service("CCCC", false);
    // Handles 1 to 4 are skipped, which shows that after the wrap the counter is checked against
    // handles still in use.
    EXPECT_EQ(next, 5u);
    Record r;
    ASSERT_EQ(Get(kept, r), 0);
    EXPECT_EQ(r.uuid, "AAAA");
}

TEST_F(GattsDbTest, GenericAccessServiceAnswersAPhone)
{
    CreateOk(kGasCfg);
    auto gas = Table(0x1800);
    ASSERT_TRUE(gas);
    ASSERT_EQ(gas->attributes.size(), 5u);
    // The attributes are the service declaration, then a declaration and a value for the name and
    // for the appearance; the reads use the two value handles.
    const uint16_t name = gas->attributes[2].handle, appearance = gas->attributes[4].handle;
    EXPECT_EQ(gas->attributes[1].properties, 0x02);
    EXPECT_EQ(gas->attributes[2].flags, 0x01);

    uint32_t phone = sim().PhoneConnectGatt({0xC0, 0x11, 0x22, 0x33, 0x44, 0x66});
    ASSERT_NE(phone, 0u);
    const std::string n = "Gateway-1";
    struct Case {
        uint16_t handle, offset;
        PhoneEvent::Kind kind;
        Bytes value;
        uint8_t error;
    };
    using K = PhoneEvent::Kind;
    // Reading at exactly the value length (9 for "Gateway-1", 2 for appearance) returns an empty
    // value, and one byte past it gives error 0x07. The last row reads the service declaration,
    // which holds 1800 least significant byte first.
    const std::vector<Case> cases{
        {name, 0, K::ReadResponse, Bytes(n.begin(), n.end()), 0},
        {name, 3, K::ReadResponse, Bytes(n.begin() + 3, n.end()), 0},
        {name, uint16_t(n.size()), K::ReadResponse, {}, 0},
        {name, uint16_t(n.size() + 1), K::ErrorResponse, {}, 0x07},
        {appearance, 0, K::ReadResponse, {0x40, 0x05}, 0},
        {appearance, 2, K::ReadResponse, {}, 0},
        {appearance, 3, K::ErrorResponse, {}, 0x07},
        {gas->start, 0, K::ReadResponse, {0x00, 0x18}, 0}, // the declaration, served by the stack
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.handle) + "@" + std::to_string(c.offset));
        ASSERT_TRUE(sim().PhoneRead(phone, c.handle, c.offset));
        ASSERT_TRUE(sim().WaitPhoneEvents(phone, 1));
        auto ev = sim().PhoneEvents(phone);
        // Exactly one event is expected on each pass, so a duplicate or late response would fail
        // this or the next case.
        ASSERT_EQ(ev.size(), 1u);
        EXPECT_EQ(ev[0].kind, c.kind);
        EXPECT_EQ(ev[0].value, c.value);
        EXPECT_EQ(ev[0].error, c.error);
    }

    // A write request is refused; a write command is not answered at all.
    ASSERT_TRUE(sim().PhoneWrite(phone, name, {'x'}, bluetopia_sim::Sim::WriteKind::Command));
    ASSERT_TRUE(sim().PhoneWrite(phone, name, {'x'}, bluetopia_sim::Sim::WriteKind::Request));
    ASSERT_TRUE(sim().WaitPhoneEvents(phone, 1));
    // The command was sent first. After one event arrives and the simulator is drained, a single
    // event shows the command got no answer and the request got error 0x03 on the name handle.
    sim().Drain();
    auto ev = sim().PhoneEvents(phone);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].kind, PhoneEvent::Kind::ErrorResponse);
    EXPECT_EQ(ev[0].error, 0x03);
    EXPECT_EQ(ev[0].handle, name);
}

TEST_F(GattsDbTest, RestartEmptiesTheDatabaseButForTheGenericAccessService)
{
    CreateOk(kGasCfg);
    uint32_t s = Service("180D");
    Char(s, "2A37");
    // The generic access service plus the new one.
    ASSERT_EQ(Registered(), 2u);
    ASSERT_EQ(bt_.ble_reset(ble_), 0);
    ASSERT_TRUE(WaitLog("[BTPIA] Reset complete"));
    auto services = sim().GattServices();
    ASSERT_EQ(services.size(), 1u);
    EXPECT_EQ(services[0].attributes[0].uuid, (Bytes{0x00, 0x18}));
    std::vector<uint32_t> primaries;
    ASSERT_EQ(bt_.gatts_primary_services_get(ble_, OnPrimaries, &primaries), 0);
    // The generic access service keeps handle 1.
    EXPECT_EQ(primaries, std::vector<uint32_t>{1});
    // Handles count from the first free one again.
    EXPECT_EQ(Service("180D"), 4u);
    // The queue settings from gattCfg are applied again to the new stack: maxQueuedPackets 8 gives
    // max_queued 8 and threshold 7.
    EXPECT_EQ(sim().GattState().max_queued, 8u);
    EXPECT_EQ(sim().GattState().threshold, 7u);
}

TEST_F(GattsDbTest, StoppedDatabaseRefusesWithBadState)
{
    CreateOk();
    // The stack dies and does not come back: every open fails.
    sim().Kill();
    sim().FailNext("BTS_Initialize", BTS_ERROR_HCI_DRIVER_ERROR, -1);
    ASSERT_EQ(bt_.ble_reset(ble_), 0);
    ASSERT_TRUE(WaitLog("Bluetopia reboot failed"));
    uint32_t h;
    // After the failed reboot the slot refuses with 2 instead of reaching a stack.
    EXPECT_EQ(bt_.gatts_service_add(ble_, "180D", 1, &h), 2);
}

} // namespace
} // namespace bluetopia_test

namespace bluetopia_test {
namespace {

// Stack events (a phone reading all the time), slot calls and restarts meet,
// with the stack calling back both without and with its own lock held: the
// driver's lock order keeps every one of them moving.
class GattsLockOrderTest : public GattsDbTest, public ::testing::WithParamInterface<bool> {};

TEST_P(GattsLockOrderTest, EventsSlotsAndRestartsNeverWaitOnEachOther)
{
    // The parameter chooses whether the simulator calls the driver while holding its own lock.
    sim().DeliverEventsLocked(GetParam());
    CreateOk(kGasCfg);
    // done stops the phone thread, and answered counts the read responses it sees.
    std::atomic<bool> done{false};
    std::atomic<int> answered{0};
    std::thread phone([&] {
        uint32_t id = 0;
        // Bounded by time, not by turns: while a restart is under way no stack
        // takes the phone, and a loaded machine can make that last long enough
        // to use up any count of quick refusals.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (!done && std::chrono::steady_clock::now() < deadline) {
            auto gas = Table(0x1800);
            // Reconnects when there is no connection yet, when there is no generic access table
            // (as during a restart) or when the read is refused. The 1 ms pause follows only a
            // failed connect.
            if (!id || !gas || !sim().PhoneRead(id, gas->attributes[2].handle, 0)) {
                id = sim().PhoneConnectGatt({0xC0, 0x11, 0x22, 0x33, 0x44, 0x66});
                if (!id) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            // Waits up to 200 ms for an answer, then reads again on the next pass.
            if (sim().WaitPhoneEvents(id, 1, 200)) {
                for (const auto& e : sim().PhoneEvents(id))
                    if (e.kind == PhoneEvent::Kind::ReadResponse) ++answered;
            }
        }
    });
    // Three rounds of ten add, characteristic and remove sequences overlap the phone's reads, and
    // each round ends in a restart. A service add refused during a restart just skips that
    // sequence.
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 10; ++i) {
            uint32_t h = 0;
            if (bt_.gatts_service_add(ble_, "180D", 1, &h) == 0) {
                uint32_t c;
                bt_.gatts_char_add(ble_, "2A37", 0x12, 0x01, h, &c);
                bt_.gatts_service_remove(ble_, h);
            }
        }
        ASSERT_TRUE(ResetAndWait());
    }
    // Waits up to 6000 × 5 ms, which is 30 s, for at least one answered read before stopping the
    // phone.
    for (int i = 0; i < 6000 && answered.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_GT(answered.load(), 0);
    done = true;
    phone.join();
    // Switches event delivery back to unlocked for the tests that follow.
    sim().DeliverEventsLocked(false);
}

// Runs the test once with false and once with true.
INSTANTIATE_TEST_SUITE_P(DeliveredWithAndWithoutTheStackLock, GattsLockOrderTest, ::testing::Bool());

} // namespace
} // namespace bluetopia_test
