// Advertisers: each parameter combination gives what a scanning phone sees,
// or the error code; sets are lent and returned; refused data changes nothing.
#include <optional>

#include "driver_fixture.h"

namespace bluetopia_test {
namespace {

using Bytes = std::vector<uint8_t>;

// Advertising payload used for most starts; the tests compare what the phone sees with it byte for
// byte, so its content matters only in that it differs from kAdv2.
const Bytes kAdv{0x02, 0x01, 0x06, 0x03, 0xFF, 0x01, 0x02};
// Differs from kAdv, so a data change that reaches the air shows up in the phone's scan.
const Bytes kAdv2{0x02, 0x01, 0x04};
const Bytes kRsp{0x04, 0x09, 'g', 'w', '1'};
// A present buffer of length zero, unlike a null Bytes pointer: Data() passes it as size 0 with a
// null byte pointer.
const Bytes kEmpty{};

class AdvTest : public DriverTest {
protected:
    // Installs a simulated controller before CreateOk(), so the driver is created against these
    // features and set count; call it once per driver, before any adv_create.
    void UseController(bool extended, uint32_t sets = 4)
    {
        bluetopia_sim::Controller c;
        // Bit 0x10 of LE feature byte 1 is the bit the connection tests' Start also sets for
        // extended advertising; without it the controller is legacy and offers one set.
        if (extended) c.le_features[1] |= 0x10;
        c.adv_sets = sets;
        sim().SetController(c);
        CreateOk();
    }
    // Slot 8 with the buffers given (null: none).
    int Data(QorvBleAdv_s* adv, const Bytes* a, const Bytes* r)
    {
        // A null Bytes pointer gives no buffer at all in the data struct; an empty vector gives a
        // buffer of length 0 with a null byte pointer, which the driver accepts.
        QorvBle_buf_t ab{a ? uint32_t(a->size()) : 0, a && !a->empty() ? a->data() : nullptr};
        QorvBle_buf_t rb{r ? uint32_t(r->size()) : 0, r && !r->empty() ? r->data() : nullptr};
        // Keeping "no buffer" apart from "empty buffer" lets rows tell them apart: a null scan
        // response means not scannable, while kEmpty as scan response on a coded set gives 16.
        QorvBleAdv_data_t d{a ? &ab : nullptr, r ? &rb : nullptr};
        return bt_.adv_data_set(adv, &d);
    }
    // Fields in order: address (null: the controller's public one), PHY, channel map 7, power 0,
    // interval; channel maps 0 and 8, power 21 and -128, intervals 19 and 10241 are all refused.
    static QorvBleAdv_params_t Params(QorvBleAdv_phy_e phy = QORV_BLE_ADV_PHY_1M, uint16_t interval = 100)
    {
        return QorvBleAdv_params_t{nullptr, phy, 7, 0, interval};
    }
    // An unopened connection object; passing it to adv_start only makes the advertising
    // connectable.
    QorvBleConn_s* FakeConn() { return &fake_conn_; }
    QorvBleConn_s fake_conn_{};
};

// One row: controller, PHY, connection, data, interval -> code, and what the
// phone sees of a started set.
struct Row {
    const char* name;
    bool extended;
    QorvBleAdv_phy_e phy;
    bool conn;
    const Bytes* adv;
    const Bytes* rsp;
    uint16_t interval;
    // Expected adv_start result; the fields after it are checked only when it is 0.
    int code;
    bool legacy = false;
    uint16_t properties = 0;
    uint32_t primary_phy = BTS_LE_PHY_1M;
    // The set's interval bounds as the stack got them: on an extended controller 100 gives
    // 90..110, 10240 gives 10230..10240 and 20 gives 20..30; on a legacy one 100 gives 100..110.
    uint32_t interval_min = 0, interval_max = 0;
};

TEST_F(AdvTest, ParameterTableGivesWhatThePhoneSeesOrTheCode)
{
    // Refused rows: scannable coded with advertising data gives 12, with an empty scan response
    // 16, connectable and scannable coded 11, a legacy controller with interval 20 or 99 gives 10,
    // and coded PHY there gives 1.
    const Row rows[] = {
        {"nonconn 1M is legacy", true, QORV_BLE_ADV_PHY_1M, false, &kAdv, nullptr, 100, 0, true,
         BTS_ADV_PROP_LEGACY, BTS_LE_PHY_1M, 90, 110},
        {"scannable 1M is legacy ADV_SCAN_IND", true, QORV_BLE_ADV_PHY_1M, false, &kAdv, &kRsp, 100, 0, true,
         BTS_ADV_PROP_LEGACY | BTS_ADV_PROP_SCANNABLE, BTS_LE_PHY_1M, 90, 110},
        {"coded is extended", true, QORV_BLE_ADV_PHY_CODED, false, &kAdv, nullptr, 200, 0, false, 0, BTS_LE_PHY_CODED,
         190, 210},
        {"scannable coded carries only the scan response", true, QORV_BLE_ADV_PHY_CODED, false, nullptr, &kRsp, 100, 0,
         false, BTS_ADV_PROP_SCANNABLE, BTS_LE_PHY_CODED, 90, 110},
        {"scannable coded with empty adv data", true, QORV_BLE_ADV_PHY_CODED, false, &kEmpty, &kRsp, 100, 0, false,
         BTS_ADV_PROP_SCANNABLE, BTS_LE_PHY_CODED, 90, 110},
        {"top interval", true, QORV_BLE_ADV_PHY_1M, false, &kAdv, nullptr, 10240, 0, true, BTS_ADV_PROP_LEGACY,
         BTS_LE_PHY_1M, 10230, 10240},
        {"lowest interval with extended advertising", true, QORV_BLE_ADV_PHY_1M, false, &kAdv, nullptr, 20, 0, true,
         BTS_ADV_PROP_LEGACY, BTS_LE_PHY_1M, 20, 30},
        {"legacy controller interval 100", false, QORV_BLE_ADV_PHY_1M, false, &kAdv, nullptr, 100, 0, true,
         BTS_ADV_PROP_LEGACY, BTS_LE_PHY_1M, 100, 110},
        {"no data at all", true, QORV_BLE_ADV_PHY_1M, false, nullptr, nullptr, 100, 0, true, BTS_ADV_PROP_LEGACY,
         BTS_LE_PHY_1M, 90, 110},
        {"scannable extended with adv data", true, QORV_BLE_ADV_PHY_CODED, false, &kAdv, &kRsp, 100, 12},
        {"scannable extended with empty scan response", true, QORV_BLE_ADV_PHY_CODED, false, nullptr, &kEmpty, 100,
         16},
        {"connectable scannable extended", true, QORV_BLE_ADV_PHY_CODED, true, nullptr, &kRsp, 100, 11},
        {"legacy controller interval 20", false, QORV_BLE_ADV_PHY_1M, false, &kAdv, nullptr, 20, 10},
        {"legacy controller interval 99", false, QORV_BLE_ADV_PHY_1M, false, &kAdv, nullptr, 99, 10},
        {"coded on a legacy controller", false, QORV_BLE_ADV_PHY_CODED, false, &kAdv, nullptr, 100, 1},
    };
    // Each row ends by destroying the driver and resetting the simulation, so no set or state
    // carries over to the next row.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        UseController(row.extended);
        QorvBleAdv_s* adv = bt_.adv_create(ble_);
        ASSERT_NE(adv, nullptr);
        // Data is accepted even for rows whose start is refused, so the codes in the table come
        // from adv_start alone.
        ASSERT_EQ(Data(adv, row.adv, row.rsp), 0);
        QorvBleAdv_params_t p = Params(row.phy, row.interval);
        EXPECT_EQ(bt_.adv_start(adv, &p, row.conn ? FakeConn() : nullptr), row.code);
        auto seen = sim().PhoneScan();
        // A refused start must leave nothing on the air and no enabled set; on an extended
        // controller the set list must also be empty again.
        if (row.code != 0) {
            EXPECT_TRUE(seen.empty());
            // A failed start gives the set back: an extended set is removed again.
            for (const auto& s : sim().AdvertisingSets()) EXPECT_FALSE(s.enabled);
            if (row.extended) {
                EXPECT_TRUE(sim().AdvertisingSets().empty());
            }
        } else {
            ASSERT_EQ(seen.size(), 1u);
            EXPECT_EQ(seen[0].legacy, row.legacy);
            EXPECT_EQ(seen[0].properties, row.properties);
            EXPECT_EQ(seen[0].primary_phy, row.primary_phy);
            // With no address in the parameters the phone sees the controller's public address.
            EXPECT_EQ(seen[0].address, sim().GetController().public_address);
            EXPECT_EQ(seen[0].address_type, uint32_t(BTS_ADDRESS_PUBLIC));
            // A scannable extended set carries no advertising data, so the phone sees an empty
            // payload; a legacy scannable set keeps both, and a null adv pointer also gives empty.
            EXPECT_EQ(seen[0].adv_data, row.adv && !(row.properties & BTS_ADV_PROP_SCANNABLE && !row.legacy)
                                            ? *row.adv
                                            : Bytes{});
            // Presence of the scan response follows whether a buffer was passed, not its length.
            EXPECT_EQ(seen[0].has_scan_rsp, row.rsp != nullptr);
            if (row.rsp) {
                EXPECT_EQ(seen[0].scan_rsp, *row.rsp);
            }
            auto sets = sim().AdvertisingSets();
            ASSERT_EQ(sets.size(), 1u);
            EXPECT_EQ(sets[0].interval_min, row.interval_min);
            EXPECT_EQ(sets[0].interval_max, row.interval_max);
            // After a stop the phone scan must be empty while the set may stay listed until
            // destroy.
            EXPECT_EQ(bt_.adv_stop(adv), 0);
            EXPECT_TRUE(sim().PhoneScan().empty());
        }
        EXPECT_EQ(bt_.adv_destroy(adv), 0);
        EXPECT_EQ(bt_.ble_destroy(ble_), 0);
        ble_ = nullptr;
        // The simulation is reset and put back on the manual clock, as each new row expects.
        sim().Reset();
        sim().UseManualClock(true);
    }
}

// The cases run in the order the driver checks: null parameters 4, address type 6, address value
// 5, PHY 7, channel map 8, power 9, interval 10; the "several faults" row proves the address type
// comes before PHY, channel and interval.
TEST_F(AdvTest, SlotArgumentChecksInTheirOrder)
{
    UseController(true);
    QorvBleAdv_s* adv = bt_.adv_create(ble_);
    ASSERT_NE(adv, nullptr);
    // Builds an address from a type and six bytes, first byte first.
    auto with = [](QorvBle_addr_type_e type, std::array<uint8_t, 6> a) {
        QorvBle_addr_t out{type, {}};
        std::copy(a.begin(), a.end(), out.addr);
        return out;
    };
    const QorvBle_addr_t pub = with(QORV_BLE_ADDR_TYPE_PUBLIC, {0xC0, 1, 2, 3, 4, 5});
    // Of the random addresses here only the one used at the end of the test is accepted; these
    // four, and a non-resolvable one with a connection, give 5.
    const QorvBle_addr_t resolvable = with(QORV_BLE_ADDR_TYPE_RANDOM, {0x7F, 0x12, 0x34, 0x56, 0x78, 0x9A});
    const QorvBle_addr_t nrpa = with(QORV_BLE_ADDR_TYPE_RANDOM, {0x3F, 0x12, 0x34, 0x56, 0x78, 0x9A});
    const QorvBle_addr_t zero = with(QORV_BLE_ADDR_TYPE_RANDOM, {0xC0, 0, 0, 0, 0, 0});
    const QorvBle_addr_t ones = with(QORV_BLE_ADDR_TYPE_RANDOM, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
    struct Case {
        const char* name;
        std::optional<QorvBleAdv_params_t> params;
        bool conn;
        bool null_adv;
        int code;
    };
    // Takes PHY as a plain integer so that an out-of-range value such as 2 can be passed.
    auto p = [](const QorvBle_addr_t* a, uint32_t phy, uint32_t ch, int8_t pwr, uint16_t interval) {
        return QorvBleAdv_params_t{a, QorvBleAdv_phy_e(phy), ch, pwr, interval};
    };
    const Case cases[] = {
        {"null parameters", std::nullopt, false, false, 4},
        {"public type as random address", p(&pub, 0, 7, 0, 100), false, false, 6},
        {"resolvable address", p(&resolvable, 0, 7, 0, 100), false, false, 5},
        {"non-resolvable with a connection", p(&nrpa, 0, 7, 0, 100), true, false, 5},
        {"random part all zero", p(&zero, 0, 7, 0, 100), false, false, 5},
        {"random part all one", p(&ones, 0, 7, 0, 100), false, false, 5},
        {"PHY 2", p(nullptr, 2, 7, 0, 100), false, false, 7},
        {"channel map 0", p(nullptr, 0, 0, 0, 100), false, false, 8},
        {"channel map 8", p(nullptr, 0, 8, 0, 100), false, false, 8},
        {"power above the maximum", p(nullptr, 0, 7, 21, 100), false, false, 9},
        {"power -128", p(nullptr, 0, 7, -128, 100), false, false, 9},
        {"interval 19", p(nullptr, 0, 7, 0, 19), false, false, 10},
        {"interval 10241", p(nullptr, 0, 7, 0, 10241), false, false, 10},
        {"several faults: the first counts", p(&pub, 2, 0, 0, 5), false, false, 6},
        {"null advertiser with good parameters", p(nullptr, 0, 7, 0, 100), false, true, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(bt_.adv_start(c.null_adv ? nullptr : adv, c.params ? &*c.params : nullptr,
                                c.conn ? FakeConn() : nullptr),
                  c.code);
    }
    // None of the refused starts left a set behind.
    EXPECT_TRUE(sim().AdvertisingSets().empty());

    // Data checks.
    const Bytes big(32, 0x11);
    // A 32-byte payload is too long: 14 for advertising data, 16 for a scan response.
    EXPECT_EQ(Data(adv, &big, nullptr), 14);
    EXPECT_EQ(Data(adv, nullptr, &big), 16);
    QorvBle_buf_t no_bytes{3, nullptr};
    QorvBleAdv_data_t d1{&no_bytes, nullptr}, d2{nullptr, &no_bytes};
    // A non-zero length with no bytes gives 13 for advertising data and 15 for a scan response.
    EXPECT_EQ(bt_.adv_data_set(adv, &d1), 13);
    EXPECT_EQ(bt_.adv_data_set(adv, &d2), 15);
    EXPECT_EQ(Data(adv, nullptr, &kEmpty), 0); // length 0 with no bytes passes
    // The data is checked before the advertiser: a null advertiser with a bad buffer still gives
    // 13, while with good data it gives 3.
    EXPECT_EQ(bt_.adv_data_set(nullptr, &d1), 13);
    EXPECT_EQ(Data(nullptr, &kAdv, nullptr), 3);
    EXPECT_EQ(bt_.adv_stop(nullptr), 3);
    EXPECT_EQ(bt_.adv_destroy(nullptr), 3);
    // A null device gives no advertiser.
    EXPECT_EQ(bt_.adv_create(nullptr), nullptr);

    // A static random address is what the phone sees.
    const QorvBle_addr_t stat = with(QORV_BLE_ADDR_TYPE_RANDOM, {0xC4, 0x11, 0x22, 0x33, 0x44, 0x55});
    ASSERT_EQ(Data(adv, &kAdv, nullptr), 0);
    QorvBleAdv_params_t good = p(&stat, 1, 7, 0, 100);
    ASSERT_EQ(bt_.adv_start(adv, &good, nullptr), 0);
    auto seen = sim().PhoneScan();
    ASSERT_EQ(seen.size(), 1u);
    // The given static random address replaces the public one, with the random address type.
    EXPECT_EQ(seen[0].address, (bluetopia_sim::Address{0xC4, 0x11, 0x22, 0x33, 0x44, 0x55}));
    EXPECT_EQ(seen[0].address_type, uint32_t(BTS_ADDRESS_RANDOM));
    EXPECT_EQ(bt_.adv_destroy(adv), 0); // stops it first
    EXPECT_TRUE(sim().PhoneScan().empty());
}

TEST_F(AdvTest, SetsAreLentWhileStartedAndAStartedAdvertiserCannotStartAgain)
{
    UseController(false); // a legacy-only controller has one set
    QorvBleAdv_s* a = bt_.adv_create(ble_);
    QorvBleAdv_s* b = bt_.adv_create(ble_);
    ASSERT_TRUE(a && b);
    QorvBleAdv_params_t p = Params();
    ASSERT_EQ(bt_.adv_start(a, &p, nullptr), 0);
    // Starting an advertiser that runs gives 18; the second advertiser finds the single set lent
    // out and gets 17 with the "Out of advertisers" line.
    EXPECT_EQ(bt_.adv_start(a, &p, nullptr), 18);
    EXPECT_EQ(bt_.adv_start(b, &p, nullptr), 17);
    EXPECT_TRUE(cap().Has("Out of advertisers"));
    EXPECT_EQ(bt_.adv_stop(a), 0);
    // A second stop still returns 0 and only logs that the advertiser was already stopped.
    EXPECT_EQ(bt_.adv_stop(a), 0);
    EXPECT_TRUE(cap().Has("[GAP_ADVS] Advertiser already stopped"));
    // The stop gave the set back, so the other advertiser can take it.
    EXPECT_EQ(bt_.adv_start(b, &p, nullptr), 0);
    EXPECT_EQ(sim().PhoneScan().size(), 1u);
    EXPECT_EQ(bt_.adv_destroy(a), 0);
    EXPECT_EQ(bt_.adv_destroy(b), 0);
    EXPECT_TRUE(sim().PhoneScan().empty());

    // With extended advertising every set can run at once, lowest handle first.
    EXPECT_EQ(bt_.ble_destroy(ble_), 0);
    ble_ = nullptr;
    sim().Reset();
    sim().UseManualClock(true);
    // Three sets on an extended controller; coded PHY makes each start take an extended set of its
    // own.
    UseController(true, 3);
    std::vector<QorvBleAdv_s*> advs;
    QorvBleAdv_params_t coded = Params(QORV_BLE_ADV_PHY_CODED);
    for (int i = 0; i < 3; ++i) {
        advs.push_back(bt_.adv_create(ble_));
        ASSERT_EQ(bt_.adv_start(advs.back(), &coded, nullptr), 0);
    }
    QorvBleAdv_s* extra = bt_.adv_create(ble_);
    // A fourth advertiser finds every set lent out and gets 17.
    EXPECT_EQ(bt_.adv_start(extra, &coded, nullptr), 17);
    auto seen = sim().PhoneScan();
    ASSERT_EQ(seen.size(), 3u);
    for (uint8_t h = 0; h < 3; ++h) EXPECT_EQ(seen[h].handle, h);
    // Stopping the middle advertiser frees handle 1, and the extra advertiser takes that handle
    // rather than a new one.
    EXPECT_EQ(bt_.adv_stop(advs[1]), 0);
    EXPECT_EQ(bt_.adv_start(extra, &coded, nullptr), 0);
    seen = sim().PhoneScan();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[1].handle, 1);
}

TEST_F(AdvTest, DataChangesReachTheAirAndARefusedChangeKeepsTheStoredData)
{
    UseController(true);
    QorvBleAdv_s* adv = bt_.adv_create(ble_);
    ASSERT_EQ(Data(adv, &kAdv, nullptr), 0);
    QorvBleAdv_params_t p = Params();
    ASSERT_EQ(bt_.adv_start(adv, &p, nullptr), 0);
    // While running, new data is written to the stack at once and reaches the phone.
    ASSERT_EQ(Data(adv, &kAdv2, nullptr), 0);
    auto seen = sim().PhoneScan();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].adv_data, kAdv2);

    // Becoming scannable while advertising is refused; the set goes on with
    // the old data and so does the advertiser at its next start.
    EXPECT_EQ(Data(adv, &kAdv, &kRsp), 12);
    seen = sim().PhoneScan();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].adv_data, kAdv2);
    EXPECT_FALSE(seen[0].has_scan_rsp);
    EXPECT_EQ(bt_.adv_stop(adv), 0);
    ASSERT_EQ(bt_.adv_start(adv, &p, nullptr), 0);
    seen = sim().PhoneScan();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].adv_data, kAdv2);
    EXPECT_FALSE(seen[0].has_scan_rsp);

    // A failing stack write is reported and changes nothing stored either.
    sim().FailNext("BTS_GAP_LE_Set_Advertising_Data", BTS_ERROR_INSUFFICIENT_RESOURCES, 1);
    // The stack write fails, so the call returns 1 and the advertiser keeps kAdv2 for its next
    // start.
    EXPECT_EQ(Data(adv, &kAdv, nullptr), 1);
    EXPECT_EQ(bt_.adv_stop(adv), 0);
    ASSERT_EQ(bt_.adv_start(adv, &p, nullptr), 0);
    seen = sim().PhoneScan();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].adv_data, kAdv2);

    // Stopped, any data is stored for the next start.
    EXPECT_EQ(bt_.adv_stop(adv), 0);
    // Stopped, a scan response is accepted; 1M with a scan response then starts as legacy
    // scannable.
    ASSERT_EQ(Data(adv, &kAdv, &kRsp), 0);
    ASSERT_EQ(bt_.adv_start(adv, &p, nullptr), 0);
    seen = sim().PhoneScan();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].adv_data, kAdv);
    EXPECT_EQ(seen[0].scan_rsp, kRsp);
    EXPECT_EQ(seen[0].properties, BTS_ADV_PROP_LEGACY | BTS_ADV_PROP_SCANNABLE);
    EXPECT_TRUE(cap().Has("[GAP_ADV] [adv_handle:0] Advertiser started"));
}

TEST_F(AdvTest, ResetStopsEveryAdvertiserWhichKeepsItsData)
{
    UseController(true);
    QorvBleAdv_s* adv = bt_.adv_create(ble_);
    ASSERT_EQ(Data(adv, &kAdv, nullptr), 0);
    QorvBleAdv_params_t p = Params(QORV_BLE_ADV_PHY_CODED);
    ASSERT_EQ(bt_.adv_start(adv, &p, nullptr), 0);
    // Reset reports at least two more statuses, the last one running; counting from here keeps
    // earlier statuses out of the wait.
    size_t statuses = cap().Status().size();
    ASSERT_EQ(bt_.ble_reset(ble_), 0);
    ASSERT_TRUE(cap().WaitFor([statuses](Capture& c) {
        return c.status.size() >= statuses + 2 && c.status.back().status == QORV_BLE_STATUS_RUNNING;
    }));
    // The reset stopped the advertiser.
    EXPECT_TRUE(sim().PhoneScan().empty());
    // Restarted without new data, the advertiser still sends kAdv: the reset kept what was stored.
    ASSERT_EQ(bt_.adv_start(adv, &p, nullptr), 0);
    auto seen = sim().PhoneScan();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].adv_data, kAdv);
    EXPECT_EQ(bt_.adv_destroy(adv), 0);
}

} // namespace
} // namespace bluetopia_test
