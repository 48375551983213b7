// LE scanning: each advertiser kind and PHY gives exactly the result expected.
#include "driver_fixture.h"

namespace bluetopia_test {
namespace {

using bluetopia_sim::AdvKind;
using Bytes = std::vector<uint8_t>;

// Fixed advertising payload. Results are compared against it byte for byte, either alone or joined
// with kRsp.
const Bytes kAdv{0x02, 0x01, 0x06, 0x03, 0xFF, 0x01, 0x02};
// Differs from kAdv, so a joined result shows which half came from the scan response, and in which
// order.
const Bytes kRsp{0x04, 0x09, 'g', 'w', '1'};

// Returns a followed by b; Concat(kAdv, kRsp) is 7 + 5 = 12 bytes.
Bytes Concat(const Bytes& a, const Bytes& b)
{
    Bytes r = a;
    r.insert(r.end(), b.begin(), b.end());
    return r;
}

class ScanTest : public DriverTest {
protected:
    // An extended controller gets bit 0x10 set in le_features[1] of an otherwise default
    // Controller. Each row sets this before CreateOk opens the stack.
    void UseController(bool extended)
    {
        bluetopia_sim::Controller c;
        if (extended) c.le_features[1] |= 0x10;
        sim().SetController(c);
    }
    // Judging by the rows, phys bit 1 selects 1M and bit 2 coded, so 3 asks for both.
    int Start(uint32_t phys, bool active)
    {
        QorvBleScn_cfg_t cfg{ResultCb, phys, active ? 1u : 0u};
        return bt_.scn_start(ble_, &cfg);
    }
    // The RSSI of -42 is the value every result check below expects; rows that set it to 127
    // expect no result at all.
    bluetopia_sim::Advertiser Adv(AdvKind kind, uint32_t phy = BTS_LE_PHY_1M)
    {
        bluetopia_sim::Advertiser a;
        a.address = {0xC1, 0x02, 0x03, 0x04, 0x05, 0x06};
        a.address_type = BTS_ADDRESS_RANDOM;
        a.kind = kind;
        a.primary_phy = phy;
        a.rssi = -42;
        a.adv_data = kAdv;
        a.scan_rsp = kRsp;
        return a;
    }
};

TEST_F(ScanTest, EachAdvertiserKindAndPhyGivesExactlyTheExpectedResult)
{
    struct Expect {
        QorvBleScn_phy_e phy;
        QorvBleScn_result_packet_type_e type;
        Bytes data;
    };
    struct Row {
        const char* name;
        bool extended_controller;
        uint32_t phys;
        bool active;
        std::function<void(bluetopia_sim::Advertiser&)> setup;
        std::vector<Expect> expect;
    };
    // kind and ext build the setup functions that rows apply to the base advertiser, so each row
    // overrides only what it tests.
    auto kind = [](AdvKind k) { return [k](bluetopia_sim::Advertiser& a) { a.kind = k; }; };
    auto ext = [](uint32_t phy, bool conn, bool scan) {
        return [=](bluetopia_sim::Advertiser& a) {
            a.kind = AdvKind::Extended;
            a.primary_phy = phy;
            a.connectable = conn;
            a.scannable = scan;
        };
    };
    // 300 bytes counting 0..255 and then wrapping to 0..43. The row that uses it expects the
    // fragments joined back into this exact buffer.
    const Bytes big = [] {
        Bytes b(300);
        for (size_t i = 0; i < b.size(); ++i) b[i] = uint8_t(i);
        return b;
    }();
    const std::vector<Row> rows{
        {"legacy active ADV_IND joins its scan response", false, 1, true, kind(AdvKind::AdvInd),
         {{QORV_BLE_SCN_PHY_1M, QORV_BLE_SCN_PACKET_CONN_UNDIRECTED, Concat(kAdv, kRsp)}}},
        {"legacy passive ADV_IND is reported at once", false, 1, false, kind(AdvKind::AdvInd),
         {{QORV_BLE_SCN_PHY_1M, QORV_BLE_SCN_PACKET_CONN_UNDIRECTED, kAdv}}},
        {"legacy active ADV_SCAN_IND", false, 1, true, kind(AdvKind::AdvScanInd),
         {{QORV_BLE_SCN_PHY_1M, QORV_BLE_SCN_PACKET_SCAN_UNDIRECTED, Concat(kAdv, kRsp)}}},
        {"legacy passive ADV_SCAN_IND is reported at once", false, 1, false, kind(AdvKind::AdvScanInd),
         {{QORV_BLE_SCN_PHY_1M, QORV_BLE_SCN_PACKET_SCAN_UNDIRECTED, kAdv}}},
        {"legacy ADV_DIRECT_IND", false, 1, true, kind(AdvKind::AdvDirectInd),
         {{QORV_BLE_SCN_PHY_1M, QORV_BLE_SCN_PACKET_CONN_DIRECTED, kAdv}}},
        {"legacy ADV_NONCONN_IND", false, 1, true, kind(AdvKind::AdvNonconnInd),
         {{QORV_BLE_SCN_PHY_1M, QORV_BLE_SCN_PACKET_NONCONN, kAdv}}},
        {"RSSI not available is skipped", false, 1, true,
         [](bluetopia_sim::Advertiser& a) {
             a.kind = AdvKind::AdvNonconnInd;
             a.rssi = 127;
         },
         {}},
        {"legacy scanner hears no extended advertising", false, 1, true, ext(BTS_LE_PHY_1M, false, false), {}},
        {"extended scan of legacy ADV_IND", true, 3, true, kind(AdvKind::AdvInd),
         {{QORV_BLE_SCN_PHY_1M, QORV_BLE_SCN_PACKET_CONN_UNDIRECTED, Concat(kAdv, kRsp)}}},
        {"extended scan of legacy ADV_NONCONN_IND", true, 1, false, kind(AdvKind::AdvNonconnInd),
         {{QORV_BLE_SCN_PHY_1M, QORV_BLE_SCN_PACKET_NONCONN, kAdv}}},
        {"extended non-connectable on 1M, fragmented data joined", true, 1, true,
         [&](bluetopia_sim::Advertiser& a) {
             ext(BTS_LE_PHY_1M, false, false)(a);
             a.adv_data = big;
         },
         {{QORV_BLE_SCN_PHY_1M, QORV_BLE_SCN_PACKET_NONCONN, big}}},
        {"extended scannable on coded, active", true, 2, true, ext(BTS_LE_PHY_CODED, false, true),
         {{QORV_BLE_SCN_PHY_CODED, QORV_BLE_SCN_PACKET_SCAN_UNDIRECTED, Concat(kAdv, kRsp)}}},
        {"extended scannable on coded, passive, reported at once", true, 2, false,
         ext(BTS_LE_PHY_CODED, false, true),
         {{QORV_BLE_SCN_PHY_CODED, QORV_BLE_SCN_PACKET_SCAN_UNDIRECTED, kAdv}}},
        {"extended connectable on coded", true, 3, true, ext(BTS_LE_PHY_CODED, true, false),
         {{QORV_BLE_SCN_PHY_CODED, QORV_BLE_SCN_PACKET_CONN_DIRECTED, kAdv}}},
        {"extended on coded is not heard by a 1M scan", true, 1, true, ext(BTS_LE_PHY_CODED, false, false), {}},
        {"primary PHY 2M is skipped", true, 3, true, ext(BTS_LE_PHY_2M, false, false), {}},
        {"extended RSSI not available is skipped", true, 1, true,
         [&](bluetopia_sim::Advertiser& a) {
             ext(BTS_LE_PHY_1M, false, false)(a);
             a.rssi = 127;
         },
         {}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        sim().Reset();
        sim().UseManualClock(true);
        cap().Clear();
        UseController(r.extended_controller);
        CreateOk();
        ASSERT_EQ(Start(r.phys, r.active), 0);
        // The base advertiser is non-connectable legacy; r.setup then reshapes it into the row's
        // case.
        auto a = Adv(AdvKind::AdvNonconnInd);
        r.setup(a);
        // Results are read right after Emit, so the test relies on Emit delivering the reports
        // before it returns.
        sim().Emit(sim().AddAdvertiser(a));
        auto res = cap().Results();
        // Checked before the loop, so r.expect[i] is only indexed within range.
        ASSERT_EQ(res.size(), r.expect.size());
        for (size_t i = 0; i < res.size(); ++i) {
            EXPECT_EQ(res[i].addr.type, QORV_BLE_ADDR_TYPE_RANDOM);
            EXPECT_EQ(Bytes(res[i].addr.addr, res[i].addr.addr + 6), Bytes(a.address.begin(), a.address.end()));
            EXPECT_EQ(res[i].phy, r.expect[i].phy);
            EXPECT_EQ(res[i].rssi, -42);
            EXPECT_EQ(res[i].type, r.expect[i].type);
            EXPECT_EQ(res[i].data, r.expect[i].data);
        }
        EXPECT_EQ(bt_.scn_stop(ble_), 0);
        EXPECT_EQ(bt_.ble_destroy(ble_), 0);
        // Cleared because the handle is destroyed; the next row's CreateOk opens a new one.
        ble_ = nullptr;
    }
}

TEST_F(ScanTest, PhyMaskChecksAndScanProcedure)
{
    struct Row {
        bool extended_controller;
        uint32_t phys;
        bool active;
        int result;
        // Masks asking for both PHYs expect coded before 1M.
        std::vector<uint32_t> ext_phys; // order of the entries handed to the stack
    };
    // 5 marks a rejected mask and 0 a started scan. A legacy controller accepts only mask 1; masks
    // 0 and 4 are rejected on either controller.
    const Row rows[] = {
        {false, 0, true, 5, {}},
        {false, 4, true, 5, {}},
        {false, 2, true, 5, {}}, // a legacy controller scans 1M only
        {false, 3, true, 5, {}},
        {false, 1, false, 0, {}},
        {true, 2, true, 0, {BTS_LE_PHY_CODED}},
        {true, 3, false, 0, {BTS_LE_PHY_CODED, BTS_LE_PHY_1M}},
        {true, 1, true, 0, {BTS_LE_PHY_1M}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::to_string(r.extended_controller) + " phys " + std::to_string(r.phys));
        sim().Reset();
        sim().UseManualClock(true);
        cap().Clear();
        UseController(r.extended_controller);
        CreateOk();
        EXPECT_EQ(Start(r.phys, r.active), r.result);
        auto scan = sim().Stacks().back().scan;
        EXPECT_EQ(scan.enabled, r.result == 0);
        if (r.result == 0) {
            EXPECT_EQ(scan.extended, r.extended_controller);
            if (r.extended_controller) {
                ASSERT_EQ(scan.ext_phys.size(), r.ext_phys.size());
                for (size_t i = 0; i < r.ext_phys.size(); ++i) {
                    EXPECT_EQ(scan.ext_phys[i].phy, r.ext_phys[i]);
                    EXPECT_EQ(scan.ext_phys[i].scan_type, r.active ? 1u : 0u);
                    // Each PHY entry gets the same interval and window, and extended scans hand
                    // the stack filter_duplicates 0 while legacy scans use 1.
                    EXPECT_EQ(scan.ext_phys[i].interval, 118u);
                    EXPECT_EQ(scan.ext_phys[i].window, 118u);
                }
                EXPECT_EQ(scan.filter_duplicates, 0u);
            } else {
                EXPECT_EQ(scan.scan_type, r.active ? 1u : 0u);
                EXPECT_EQ(scan.interval, 118u);
                EXPECT_EQ(scan.filter_duplicates, 1u);
            }
            EXPECT_TRUE(cap().Has("[GAP_SCN] Scan started, config->active_scan"));
        }
        // Only the rejected legacy masks 2 and 3 have the invalid-phys log checked; masks 0 and 4
        // fail without it being asserted.
        if (r.result == 5 && !r.extended_controller && r.phys != 0 && r.phys != 4) {
            EXPECT_TRUE(cap().Has("] Scan start failed due invalid config->phys " + std::to_string(r.phys)));
        }
        EXPECT_EQ(bt_.ble_destroy(ble_), 0);
        ble_ = nullptr;
    }
}

TEST_F(ScanTest, StartWhileScanningAndStopWhileIdleGiveSeven)
{
    CreateOk();
    // Codes as the test establishes them: 7 for the wrong scan state, 4 for a null config, 3 for a
    // null driver handle.
    EXPECT_EQ(bt_.scn_stop(ble_), 7);
    EXPECT_TRUE(cap().Has("] Scan stop failed due bad state"));
    EXPECT_EQ(Start(1, true), 0);
    EXPECT_EQ(Start(1, true), 7);
    EXPECT_TRUE(cap().Has("] Scan start failed due bad state"));
    EXPECT_EQ(bt_.scn_start(ble_, nullptr), 4);
    QorvBleScn_cfg_t cfg{ResultCb, 1, 1};
    EXPECT_EQ(bt_.scn_start(nullptr, &cfg), 3);
    EXPECT_EQ(bt_.scn_stop(nullptr), 3);
    EXPECT_EQ(bt_.scn_stop(ble_), 0);
    EXPECT_TRUE(cap().Has("bluetopia: [GAP_SCN] Scan stopped"));
    EXPECT_FALSE(sim().Stacks().back().scan.enabled);
    // No result after the stop.
    sim().Emit(sim().AddAdvertiser(Adv(AdvKind::AdvNonconnInd)));
    EXPECT_TRUE(cap().Results().empty());
}

TEST_F(ScanTest, ScanResponsesWithoutHeldAdvertisementAreDropped)
{
    CreateOk();
    ASSERT_EQ(Start(1, true), 0);
    auto id = sim().AddAdvertiser(Adv(AdvKind::AdvInd));
    // A scan response arriving with no held advertisement is dropped rather than reported alone.
    sim().Emit(id, bluetopia_sim::Sim::Packets::ScanResponseOnly);
    EXPECT_TRUE(cap().Results().empty());
    sim().Emit(id);
    ASSERT_EQ(cap().Results().size(), 1u);
    // A second scan response after the advertisement was reported gives nothing.
    sim().Emit(id, bluetopia_sim::Sim::Packets::ScanResponseOnly);
    EXPECT_EQ(cap().Results().size(), 1u);
}

TEST_F(ScanTest, SilentDevicesAreForgottenAfterSixtySeconds)
{
    CreateOk();
    ASSERT_EQ(Start(1, true), 0);
    struct Row {
        uint64_t silent_ms;
        bool forgotten;
    };
    // 50 s of silence is under the sixty-second limit, and 70 s is past it.
    const Row rows[] = {{50000, false}, {61000 + 9000, true}};
    uint8_t addr_low = 0x10;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.silent_ms);
        cap().Clear();
        auto a = Adv(AdvKind::AdvInd);
        // Each row uses its own address, so the second row does not meet the first row's record.
        a.address[5] = addr_low++;
        a.adv_data = {0x02, 0x01, 0x01};
        auto id = sim().AddAdvertiser(a);
        // Its scan response is lost: the device waits with its advertisement held.
        sim().Emit(id, bluetopia_sim::Sim::Packets::AdvertisementOnly);
        sim().Advance(r.silent_ms);
        a.adv_data = {0x02, 0x01, 0x02};
        sim().UpdateAdvertiser(id, a);
        sim().Emit(id);
        auto res = cap().Results();
        ASSERT_EQ(res.size(), 1u);
        // A remembered device still holds its old advertisement; a forgotten one starts over.
        EXPECT_EQ(res[0].data, Concat(r.forgotten ? Bytes{0x02, 0x01, 0x02} : Bytes{0x02, 0x01, 0x01}, kRsp));
    }
}

// A crowd where every other device goes silent: the sweep forgets exactly
// those, and every device that stays keeps its own held advertisement,
// whichever records the forgetting moved.
TEST_F(ScanTest, SweepOfACrowdForgetsOnlyTheSilentAndKeepsEachDevicesData)
{
    CreateOk();
    ASSERT_EQ(Start(1, true), 0);
    constexpr int kDevices = 300;
    std::vector<bluetopia_sim::Advertiser> advs;
    std::vector<unsigned> ids;
    for (int i = 0; i < kDevices; ++i) {
        auto a = Adv(AdvKind::AdvInd);
        // The index is split over address bytes 4 and 5 and repeated in the data, so i = 257 gives
        // address bytes 01 01 and data 03 FF 01 01.
        a.address[4] = uint8_t(i >> 8);
        a.address[5] = uint8_t(i);
        a.adv_data = {0x03, 0xFF, uint8_t(i >> 8), uint8_t(i)};
        advs.push_back(a);
        ids.push_back(sim().AddAdvertiser(a));
        // Scan responses lost: each device waits with its advertisement held.
        sim().Emit(ids.back(), bluetopia_sim::Sim::Packets::AdvertisementOnly);
    }
    sim().Advance(50000);
    // Even devices are heard again at 50 s, so at the end they have been silent for 29 s and the
    // odd ones for 79 s.
    for (int i = 0; i < kDevices; i += 2) sim().Emit(ids[size_t(i)], bluetopia_sim::Sim::Packets::AdvertisementOnly);
    sim().Advance(20000 + 9000);
    cap().Clear();
    for (int i = 0; i < kDevices; ++i) {
        // Every device now sends 0xFE data. Even devices still hold their 0xFF advertisement and
        // report that; forgotten odd devices start over with 0xFE.
        advs[size_t(i)].adv_data = {0x03, 0xFE, uint8_t(i >> 8), uint8_t(i)};
        sim().UpdateAdvertiser(ids[size_t(i)], advs[size_t(i)]);
        sim().Emit(ids[size_t(i)]);
    }
    auto res = cap().Results();
    ASSERT_EQ(res.size(), size_t(kDevices));
    for (int i = 0; i < kDevices; ++i) {
        SCOPED_TRACE(i);
        // << binds tighter than |, so this rebuilds i and also checks that results come out in
        // emission order.
        EXPECT_EQ(res[size_t(i)].addr.addr[4] << 8 | res[size_t(i)].addr.addr[5], i);
        const uint8_t kept = i % 2 == 0 ? 0xFF : 0xFE;
        EXPECT_EQ(res[size_t(i)].data, Concat(Bytes{0x03, kept, uint8_t(i >> 8), uint8_t(i)}, kRsp));
    }
}

TEST_F(ScanTest, ResultDataIsValidOnlyDuringCallbackAndStackThreadDelivers)
{
    CreateOk();
    ASSERT_EQ(Start(1, false), 0);
    // static, so the capture-less lambda can convert to the plain function pointer the config
    // needs.
    static std::thread::id seen;
    QorvBleScn_cfg_t cfg{[](QorvBle_s*, const QorvBleScn_result_t*) { seen = std::this_thread::get_id(); }, 1, 0};
    ASSERT_EQ(bt_.scn_stop(ble_), 0);
    ASSERT_EQ(bt_.scn_start(ble_, &cfg), 0);
    sim().Emit(sim().AddAdvertiser(Adv(AdvKind::AdvNonconnInd)));
    // Set by the time Emit returns, which shows the delivery is synchronous; the next check shows
    // it ran on a thread other than the test's.
    EXPECT_NE(seen, std::thread::id());
    EXPECT_NE(seen, std::this_thread::get_id());
}

TEST_F(ScanTest, ManyAdvertisersEachReportedWhileScanning)
{
    UseController(true);
    CreateOk();
    ASSERT_EQ(Start(3, false), 0);
    for (int i = 0; i < 200; ++i) {
        auto a = Adv(AdvKind::AdvNonconnInd);
        a.address[4] = uint8_t(i >> 8);
        a.address[5] = uint8_t(i);
        // 200 devices at 100 ms each give 10 reports per device per second: 2000 after 1 s and
        // 20000 after 10 s. The passive scan reports each advertisement at once.
        a.interval_ms = 100;
        sim().AddAdvertiser(a);
    }
    sim().Advance(1000);
    EXPECT_EQ(cap().Results().size(), 200u * 10);
    // Thousands of reports later, the sweep still runs on the simulated clock.
    sim().Advance(9000);
    EXPECT_EQ(cap().Results().size(), 200u * 100);
}

} // namespace
} // namespace bluetopia_test

namespace bluetopia_test {
namespace {

// Real clock, reports flowing from many advertisers while the driver resets
// and is destroyed: nothing may race or outlive its owner.
TEST_F(ScanTest, ResetAndDestroyWhileReportsFlow)
{
    // Real clock here, so reports arrive on their own and race with reset and destroy.
    sim().UseManualClock(false);
    UseController(true);
    CreateOk();
    ASSERT_EQ(Start(3, true), 0);
    for (int i = 0; i < 50; ++i) {
        // Odd i are legacy ADV_IND, even i extended; every third device, starting at i = 0, uses
        // coded.
        auto a = Adv(i % 2 ? AdvKind::AdvInd : AdvKind::Extended, i % 3 ? BTS_LE_PHY_1M : BTS_LE_PHY_CODED);
        a.scannable = true;
        a.address[5] = uint8_t(i);
        a.interval_ms = 2;
        sim().AddAdvertiser(a);
    }
    ASSERT_TRUE(cap().WaitFor([](Capture& c) { return c.results.size() >= 100; }));
    EXPECT_EQ(bt_.ble_reset(ble_), 0);
    ASSERT_TRUE(WaitStatusCount(3));
    ASSERT_TRUE(WaitLog("[BTPIA] Reset complete"));
    size_t before = cap().Results().size();
    // A 30 ms pause with no new results shows that the scan stopped with the reset.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    // The scan ended with the reset and does not come back by itself.
    EXPECT_EQ(cap().Results().size(), before);
    ASSERT_EQ(Start(3, false), 0);
    ASSERT_TRUE(cap().WaitFor([before](Capture& c) { return c.results.size() >= before + 100; }));
    EXPECT_EQ(bt_.ble_destroy(ble_), 0);
    ble_ = nullptr;
    size_t after = cap().Results().size();
    // No result may arrive once destroy has returned.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(cap().Results().size(), after);
}

} // namespace
} // namespace bluetopia_test
