// Connections: a phone connecting through our connectable advertising, the
// central opener taking turns on the stand-in's clock, closing from either
// side (also when the stack never reports the end), and the pool's codes.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>

#include "driver_fixture.h"
#include "bt_drivers/bluetopia/bluetopia_gap_conn.h"
#include "bt_drivers/bluetopia/bluetopia_gap_conns.h"
#include "bt_drivers/bluetopia/bluetopia_gatt.h"

namespace bluetopia_test {
namespace {

using bluetopia_sim::Address;
using bluetopia_sim::PhoneEvent;

const Address kPhone{0xC0, 0x11, 0x22, 0x33, 0x44, 0x66};
const Address kPeerA{0xC0, 0x00, 0x00, 0x00, 0x00, 0x0A};
const Address kPeerB{0xC0, 0x00, 0x00, 0x00, 0x00, 0x0B};

// What the owner of a connection heard, per handle.
struct ConnLog {
    std::mutex mu;
    std::map<QorvBleConn_s*, std::vector<std::string>> calls;
    static ConnLog& Get()
    {
        static ConnLog l;
        return l;
    }
    void Add(QorvBleConn_s* c, const std::string& what)
    {
        {
            std::lock_guard<std::mutex> lk(mu);
            calls[c].push_back(what);
        }
        // Wakes the fixture's waits.
        auto& cap = Capture::Get();
        std::lock_guard<std::mutex> lk(cap.mu);
        cap.cv.notify_all();
    }
    std::vector<std::string> Of(QorvBleConn_s* c)
    {
        std::lock_guard<std::mutex> lk(mu);
        return calls[c];
    }
};

void Opened(QorvBleConn_s* c, uint16_t mtu)
{
    ConnLog::Get().Add(c, "opened " + std::to_string(mtu));
}
void Closed(QorvBleConn_s* c)
{
    ConnLog::Get().Add(c, "closed");
}
void MtuChanged(QorvBleConn_s* c, uint16_t mtu)
{
    ConnLog::Get().Add(c, "mtu " + std::to_string(mtu));
}

void ParamsChanged(QorvBleConn_s* c, QorvBleConn_params_t p)
{
    ConnLog::Get().Add(c, "params " + std::to_string(p.max_interval) + " " + std::to_string(p.min_interval) + " " +
                              std::to_string(p.latency) + " " + std::to_string(p.timeout));
}

void Rssi(QorvBleConn_s* c, uint32_t result, int8_t rssi)
{
    ConnLog::Get().Add(c, "rssi " + std::to_string(result) + " " + std::to_string(rssi));
}

void PhyChanged(QorvBleConn_s* c, QorvBleConn_phy_e phy)
{
    ConnLog::Get().Add(c, "phy " + std::to_string(int(phy)));
}

const QorvBleConn_cbs_t kCbs{Opened, Closed, MtuChanged, PhyChanged, ParamsChanged, Rssi, nullptr, nullptr};

// What an owner does the moment it hears "opened", inside the callback as an
// owner may; what it gives is added to the "opened" line.
std::function<std::string(QorvBleConn_s*)> g_on_opened;

void OpenedAndAct(QorvBleConn_s* c, uint16_t mtu)
{
    std::string done = g_on_opened ? g_on_opened(c) : std::string();
    ConnLog::Get().Add(c, "opened " + std::to_string(mtu) + done);
}

const QorvBleConn_cbs_t kActingCbs{OpenedAndAct, Closed, MtuChanged, nullptr, ParamsChanged, Rssi, nullptr, nullptr};

// The state of a connection object, read under the driver's locks.
uint32_t StateOf(QorvBleConn_s* conn)
{
    auto* e = static_cast<BluetopiaGapConns_entry*>(conn->entry);
    return e->gc ? e->gc->state : 0;
}

QorvBle_addr_t Addr(const Address& a)
{
    QorvBle_addr_t r{QORV_BLE_ADDR_TYPE_RANDOM, {}};
    std::copy(a.begin(), a.end(), r.addr);
    return r;
}

class ConnTest : public DriverTest {
protected:
    void SetUp() override
    {
        DriverTest::SetUp();
        std::lock_guard<std::mutex> lk(ConnLog::Get().mu);
        ConnLog::Get().calls.clear();
        g_on_opened = nullptr;
    }
    void TearDown() override
    {
        sim().DeliverEventsLocked(false);
        DriverTest::TearDown();
        g_on_opened = nullptr;
    }
    // Ends a table row: the driver destroyed and a fresh stack for the next.
    void NextRow()
    {
        EXPECT_EQ(bt_.ble_destroy(ble_), 0);
        ble_ = nullptr;
        sim().Reset();
        sim().UseManualClock(true);
        cap().Clear();
        std::lock_guard<std::mutex> lk(ConnLog::Get().mu);
        ConnLog::Get().calls.clear();
    }
    void Start(bool extended)
    {
        bluetopia_sim::Controller c;
        if (extended) c.le_features[1] |= 0x10 | 0x08; // extended advertising, coded PHY
        sim().SetController(c);
        CreateOk();
    }
    QorvBleConn_s* NewConn()
    {
        QorvBleConn_s* c = bt_.conn_create(ble_, &kCbs);
        EXPECT_NE(c, nullptr);
        return c;
    }
    std::vector<std::string> Calls(QorvBleConn_s* c) { return ConnLog::Get().Of(c); }
    bool WaitCalls(QorvBleConn_s* c, size_t n)
    {
        return cap().WaitFor([&](Capture&) { return Calls(c).size() >= n; });
    }
    // Waits (real time, bounded) for a condition on the simulation.
    template <typename Pred> bool Eventually(Pred pred)
    {
        for (int i = 0; i < 6000; ++i) {
            if (pred()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return pred();
    }
    bool InitiatingTo(const Address& a)
    {
        return Eventually([&] { return sim().Initiating() == a; });
    }
    // A connectable advertiser with `conn` attached.  Legacy connectable
    // advertising must be scannable: 1M with a scan response is legacy,
    // without one (`legacy` false) an extended set.
    QorvBleAdv_s* Advertise(QorvBleConn_s* conn, QorvBleAdv_phy_e phy, bool legacy = true)
    {
        QorvBleAdv_s* adv = bt_.adv_create(ble_);
        static const uint8_t kAdv[] = {0x02, 0x01, 0x06};
        static const uint8_t kRsp[] = {0x03, 0x09, 'g', 'w'};
        QorvBle_buf_t a{3, kAdv}, r{4, kRsp};
        QorvBleAdv_data_t d{&a, phy == QORV_BLE_ADV_PHY_1M && legacy ? &r : nullptr};
        EXPECT_EQ(bt_.adv_data_set(adv, &d), 0);
        QorvBleAdv_params_t p{nullptr, phy, 7, 0, 100};
        EXPECT_EQ(bt_.adv_start(adv, &p, conn), 0);
        return adv;
    }
    // A central link to a peripheral, on a controller with `features`
    // (byte 0 bit 5: data length extension; byte 1: 0x01 2M, 0x08 coded PHY);
    // gives the link's connection handle.
    uint16_t OpenCentral(QorvBleConn_s** c, uint8_t features0, uint8_t features1, uint8_t peer_features1 = 0x09)
    {
        bluetopia_sim::Controller ctl;
        ctl.le_features[0] = features0;
        ctl.le_features[1] = features1;
        sim().SetController(ctl);
        CreateOk();
        bluetopia_sim::Peripheral p{kPeerA, BTS_ADDRESS_RANDOM, true, false, 23};
        p.le_features[1] = peer_features1;
        sim().AddPeripheral(p);
        *c = NewConn();
        QorvBle_addr_t pa = Addr(kPeerA);
        EXPECT_EQ(bt_.conn_open(*c, &pa, QORV_BLE_CONN_PHY_1M), 0);
        EXPECT_TRUE(WaitCalls(*c, 1));
        // With coded PHY the link asked for its PHY as it came up: settled
        // before the test's own requests.
        if (features1 & 0x08) { EXPECT_TRUE(WaitLog("Evt connection phy update status")); }
        EXPECT_EQ(sim().Links().size(), 1u);
        return sim().Links().empty() ? 0 : sim().Links()[0].conn_handle;
    }
    // Waits (real time, bounded) until `n` log lines contain `text`.
    bool WaitCount(const std::string& text, size_t n)
    {
        return cap().WaitFor([&](Capture& cp) {
            size_t k = 0;
            for (const auto& l : cp.log)
                if (l.text.find(text) != std::string::npos) ++k;
            return k >= n;
        });
    }
    // The arguments of every traced call of `op`.
    std::vector<std::string> TraceArgs(const std::string& op)
    {
        std::vector<std::string> out;
        for (const auto& t : sim().Trace())
            if (t.op == op) out.push_back(t.args);
        return out;
    }
    // Holds the stack lock while events are delivered under it: the stack
    // answers nothing until the returned guard goes.
    std::shared_ptr<void> HoldEvents()
    {
        sim().DeliverEventsLocked(true);
        unsigned id = sim().Stacks().back().stack_id;
        EXPECT_EQ(BTS_Lock(id), 0);
        return std::shared_ptr<void>(nullptr, [id](void*) { BTS_Unlock(id); });
    }
    size_t TraceCount(const std::string& op)
    {
        size_t n = 0;
        for (const auto& t : sim().Trace())
            if (t.op == op) ++n;
        return n;
    }
};

// Legacy (1M on a controller with or without extended advertising) and
// extended (coded) connectable advertising; events with and without the
// stack lock held.
struct PeripheralRow {
    const char* name;
    bool extended;
    QorvBleAdv_phy_e phy;
    bool locked;
};

TEST_F(ConnTest, PhoneThroughConnectableAdvertisingOpensOnlyWithItsGattBearer)
{
    const PeripheralRow rows[] = {
        {"legacy controller", false, QORV_BLE_ADV_PHY_1M, false},
        {"legacy PDUs on an extended controller", true, QORV_BLE_ADV_PHY_1M, true},
        {"extended coded set", true, QORV_BLE_ADV_PHY_CODED, false},
        {"extended coded set, events under the stack lock", true, QORV_BLE_ADV_PHY_CODED, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        sim().DeliverEventsLocked(row.locked);
        Start(row.extended);
        QorvBleConn_s* conn = NewConn();
        QorvBleAdv_s* adv = Advertise(conn, row.phy);
        auto scan = sim().PhoneScan();
        ASSERT_EQ(scan.size(), 1u);
        EXPECT_TRUE(scan[0].properties & BTS_ADV_PROP_CONNECTABLE);
        QorvBle_addr_t peer{};
        EXPECT_EQ(bt_.conn_addr_get(conn, &peer), 17); // no peer yet

        uint32_t phone = sim().PhoneConnect(kPhone, BTS_ADDRESS_RANDOM, 247, -2, false);
        ASSERT_NE(phone, 0u);
        ASSERT_TRUE(WaitLog("Connection linked"));
        EXPECT_TRUE(Calls(conn).empty()) << "opened before the GATT bearer";
        // The set went with the connection: nothing on the air, the
        // advertiser stopped, an extended set given back.
        EXPECT_TRUE(sim().PhoneScan().empty());
        for (const auto& s : sim().AdvertisingSets()) EXPECT_FALSE(s.enabled);
        if (row.phy == QORV_BLE_ADV_PHY_CODED) {
            EXPECT_TRUE(Eventually([&] { return sim().AdvertisingSets().empty(); }));
        }

        ASSERT_TRUE(sim().PhoneAttachGatt(phone));
        ASSERT_TRUE(WaitCalls(conn, 1));
        EXPECT_EQ(Calls(conn)[0], "opened 247");
        // An extended controller offered the phone every PHY it has as the
        // set ended (1M and coded; the phone takes 1M), before the bearer
        // came: the owner hears of it after "opened".
        size_t n = 1;
        if (row.phy == QORV_BLE_ADV_PHY_CODED) {
            ASSERT_TRUE(WaitCalls(conn, 2));
            EXPECT_EQ(Calls(conn)[n++], "phy 1");
        }
        EXPECT_EQ(bt_.conn_addr_get(conn, &peer), 0);
        EXPECT_EQ(0, std::memcmp(peer.addr, kPhone.data(), 6));
        cap().Clear();
        EXPECT_EQ(bt_.adv_stop(adv), 0);
        EXPECT_TRUE(cap().Has("Advertiser already stopped"));

        ASSERT_TRUE(sim().PhoneExchangeMtu(phone, 185));
        ASSERT_TRUE(WaitCalls(conn, n + 1));
        EXPECT_EQ(Calls(conn)[n++], "mtu 185");
        EXPECT_TRUE(cap().Has("Evt device mtu update conn_id: "));
        EXPECT_TRUE(cap().Has("conn_type: 1, mtu: 185"));
        // The same MTU again tells the owner nothing.
        ASSERT_TRUE(sim().PhoneExchangeMtu(phone, 185));
        ASSERT_TRUE(WaitCount("Evt device mtu update conn_id: ", 2));
        sim().Drain();
        EXPECT_EQ(Calls(conn).size(), n);

        // The phone leaves: closed once, and the instance can accept again.
        sim().PhoneDisconnectLink(phone, BTS_HCI_REMOTE_USER_TERMINATED);
        ASSERT_TRUE(WaitCalls(conn, n + 1));
        EXPECT_EQ(Calls(conn)[n++], "closed");
        QorvBleAdv_params_t p{nullptr, row.phy, 7, 0, 100};
        EXPECT_EQ(bt_.adv_start(adv, &p, conn), 0);
        EXPECT_EQ(sim().PhoneScan().size(), 1u);
        EXPECT_EQ(bt_.adv_stop(adv), 0); // gives up the waiting connection
        ASSERT_TRUE(WaitCalls(conn, n + 1));
        EXPECT_EQ(Calls(conn)[n], "closed");
        EXPECT_EQ(bt_.conn_destroy(conn), 0);
        EXPECT_EQ(bt_.adv_destroy(adv), 0);
        EXPECT_EQ(bt_.ble_destroy(ble_), 0);
        ble_ = nullptr;
        sim().Reset();
        sim().UseManualClock(true);
        std::lock_guard<std::mutex> lk(ConnLog::Get().mu);
        ConnLog::Get().calls.clear();
    }
}

// A central link's GATT bearer: one that comes after the link gets our
// largest ATT MTU offered at once, and the peer's answer (or its refusal, or
// a request the stack refuses) decides what the owner hears after "opened";
// one the stack reported before the link is left at what it brought. A
// faulty peer's MTU below the ATT minimum, in its answer or in an exchange
// of its own, leaves the link at 23 and tells the owner nothing.
TEST_F(ConnTest, OurMtuExchangeOnlyOnABearerThatComesAfterTheLink)
{
    struct Row {
        const char* name;
        uint16_t peer_mtu;
        bool peer_starts; // the peer's own exchange came with its bearer
        uint8_t refusal;  // the peer's ATT error to ours
        int request;      // injected result of our request, 0: none
        uint16_t opened;
        std::vector<std::string> then; // the owner's calls after "opened"
        std::string log;                // shows that the exchange is over
        size_t exchanges = 1;           // ours asked for
        bool bearer_first = false;      // the stack reports the bearer before the link
        uint16_t update = 0;            // the peer's own exchange once open, 0: none
    };
    const Row rows[] = {
        {"peer of 247 that waits for ours", 247, false, 0, 0, 23, {"mtu 247"},
         "[C0:00:00:00:00:0A] Evt client mtu update response conn_id: "},
        {"peer above ours", 600, false, 0, 0, 23, {"mtu 517"}, "conn_type: 1, mtu: 517"},
        {"peer of 23", 23, false, 0, 0, 23, {}, "Evt client mtu update response"},
        {"peer that exchanged first", 247, true, 0, 0, 247, {}, "Evt client mtu update response"},
        {"peer refuses ours", 247, false, 0x06, 0, 23, {}, "Mtu exchange failed conn_id: "},
        {"stack refuses our request", 247, false, 0, BTS_ERROR_INVALID_PARAMETER, 23, {},
         "[BluetopiaGatt_connection_event_device_connection-"},
        // Not a fault of the stack: the peer went before we asked.
        {"peer gone before our request", 247, false, 0, BTS_ERROR_DEVICE_NOT_CONNECTED, 23, {},
         "Stack error white listed"},
        {"bearer reported before the link", 247, true, 0, 0, 247, {}, "Connection linked, gatt connected: true", 0,
         true},
        {"peer answers below the minimum", 20, false, 0, 0, 23, {}, "conn_type: 1, mtu: 20"},
        {"peer exchanges below the minimum", 23, false, 0, 0, 23, {}, "Evt client mtu update response", 1, false,
         20},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Start(false);
        bluetopia_sim::Peripheral p{kPeerA, BTS_ADDRESS_RANDOM, true, false, row.peer_mtu};
        p.mtu_exchange = row.peer_starts;
        p.exchange_error = row.refusal;
        p.bearer_first = row.bearer_first;
        sim().AddPeripheral(p);
        if (row.request) sim().FailNext("BTS_GATT_Exchange_MTU_Request", row.request);
        QorvBleConn_s* c = NewConn();
        QorvBle_addr_t pa = Addr(kPeerA);
        ASSERT_EQ(bt_.conn_open(c, &pa, QORV_BLE_CONN_PHY_1M), 0);
        ASSERT_TRUE(WaitCalls(c, 1 + row.then.size()));
        ASSERT_TRUE(WaitLog(row.log));
        if (row.update) {
            ASSERT_TRUE(sim().PhoneExchangeMtu(sim().Links().at(0).phone, row.update));
            ASSERT_TRUE(WaitLog("conn_type: 1, mtu: " + std::to_string(row.update)));
            EXPECT_TRUE(cap().Has("Evt device mtu update conn_id: "));
        }
        sim().Drain();
        std::vector<std::string> want{"opened " + std::to_string(row.opened)};
        want.insert(want.end(), row.then.begin(), row.then.end());
        EXPECT_EQ(Calls(c), want);
        auto asked = TraceArgs("BTS_GATT_Exchange_MTU_Request");
        ASSERT_EQ(asked.size(), row.exchanges);
        for (const auto& a : asked) EXPECT_EQ(a.substr(a.rfind(", ")), ", 517");
        EXPECT_EQ(cap().Has("] Stack error ["), row.request == BTS_ERROR_INVALID_PARAMETER);

        // The link ends with its bearer.
        cap().Clear();
        sim().PhoneDisconnectLink(sim().Links().at(0).phone, BTS_HCI_REMOTE_USER_TERMINATED);
        ASSERT_TRUE(WaitCalls(c, want.size() + 1));
        EXPECT_TRUE(WaitLog("[C0:00:00:00:00:0A] Evt device disconnection conn_id: "));
        EXPECT_TRUE(cap().Has("conn_type: 1, hash_valid: false"));

        NextRow();
    }
}

// Unlinking a connection the GATT module does not hold names it and its peer.
TEST_F(ConnTest, UnlinkOfAnUnknownConnectionNamesItAndThePeer)
{
    Start(false);
    BluetopiaGatt* gatt = nullptr;
    ASSERT_EQ(Bluetopia_gatt_of_device(ble_, &gatt), 0);
    QorvBleConn_s stranger{};
    const uint8_t addr[6] = {0xC0, 0x00, 0x00, 0x00, 0x00, 0x0B};
    EXPECT_EQ(BluetopiaGatt_unlink(gatt, &stranger, addr), 1);
    EXPECT_TRUE(cap().Has("Connection not found conn: "));
    EXPECT_TRUE(cap().Has(", mac: [C0:00:00:00:00:0B]"));
}

TEST_F(ConnTest, UnreachablePeersTakeTurnsAndOneThatAnswersOpensAtOnce)
{
    Start(false);
    uint32_t a = sim().AddPeripheral({kPeerA, BTS_ADDRESS_RANDOM, false, false, 247});
    uint32_t b = sim().AddPeripheral({kPeerB, BTS_ADDRESS_RANDOM, false, false, 100});
    QorvBleConn_s* ca = NewConn();
    QorvBleConn_s* cb = NewConn();
    QorvBle_addr_t pa = Addr(kPeerA), pb = Addr(kPeerB);
    ASSERT_EQ(bt_.conn_open(ca, &pa, QORV_BLE_CONN_PHY_1M), 0);
    ASSERT_EQ(bt_.conn_open(cb, &pb, QORV_BLE_CONN_PHY_1M), 0);
    ASSERT_TRUE(InitiatingTo(kPeerA));
    // Each attempt gets 10.2 s, then the other one its turn.
    sim().Advance(10199);
    EXPECT_EQ(sim().Initiating(), kPeerA);
    for (const Address& next : {kPeerB, kPeerA, kPeerB}) {
        sim().Advance(1);
        ASSERT_TRUE(InitiatingTo(next));
        sim().Advance(10199);
    }
    EXPECT_TRUE(Calls(ca).empty());
    EXPECT_TRUE(Calls(cb).empty());
    QorvBle_addr_t got{};
    EXPECT_EQ(bt_.conn_addr_get(cb, &got), 0); // a central's peer at any time
    EXPECT_EQ(0, std::memcmp(got.addr, kPeerB.data(), 6));

    // B answers while it is tried: it opens, and A's turn comes at once.
    sim().SetPeripheralReachable(b, true);
    ASSERT_TRUE(WaitCalls(cb, 1));
    EXPECT_EQ(Calls(cb)[0], "opened 100");
    ASSERT_TRUE(InitiatingTo(kPeerA));
    sim().SetPeripheralReachable(a, true);
    ASSERT_TRUE(WaitCalls(ca, 1));
    EXPECT_EQ(Calls(ca)[0], "opened 247");
    EXPECT_EQ(sim().Links().size(), 2u);
    EXPECT_EQ(Calls(cb).size(), 1u);
}

// With the data length extension on our side, a central link asks for the
// peer's features: a peer without the extension (or one that cannot answer)
// will send no Data Length Change, so the link stops waiting for it.
TEST_F(ConnTest, RemoteFeaturesDecideWhetherTheLinkWaitsForTheDataLengthChange)
{
    struct Row {
        const char* name;
        bool peer_dle;
        uint8_t status;
        uint32_t state;
        bool warned;
    };
    const Row rows[] = {
        {"peer with extension", true, 0x00, BLUETOPIA_GAP_CONN_OPEN, false},
        {"peer without extension", false, 0x00, BLUETOPIA_GAP_CONN_OPEN, false},
        {"peer terminated", false, 0x13, BLUETOPIA_GAP_CONN_OPEN, false},
        {"read unsupported", false, 0x1A, BLUETOPIA_GAP_CONN_OPEN, false},
        {"unexpected status", false, 0x3B, BLUETOPIA_GAP_CONN_OPEN_WAITING, true},
    };
    bluetopia_sim::Controller c;
    c.le_features[0] = 0x20;
    sim().SetController(c);
    CreateOk();
    uint8_t last = 0;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        Address peer{0xC0, 0x00, 0x00, 0x00, 0x01, ++last};
        bluetopia_sim::Peripheral p{peer, BTS_ADDRESS_RANDOM, true, false, 247};
        if (!r.peer_dle) p.le_features[0] = 0;
        p.le_features[7] = 0x80;
        p.features_status = r.status;
        sim().AddPeripheral(p);
        size_t reads = TraceCount("BTS_GAP_LE_Read_Remote_Features");
        QorvBleConn_s* conn = NewConn();
        QorvBle_addr_t a = Addr(peer);
        ASSERT_EQ(bt_.conn_open(conn, &a, QORV_BLE_CONN_PHY_1M), 0);
        ASSERT_TRUE(WaitCalls(conn, 1));
        EXPECT_EQ(Calls(conn)[0], "opened 247");
        // The last feature byte first.
        char line[96];
        std::snprintf(line, sizeof line, "-%d], LE supported features: [0x80][0x00][0x00][0x00][0x00][0x00][0x00][0x%02x]",
                      int(r.status), r.peer_dle ? 0x20 : 0x00);
        ASSERT_TRUE(WaitLog(line));
        EXPECT_EQ(TraceCount("BTS_GAP_LE_Read_Remote_Features"), reads + 1);
        // The event was handled under the stack lock: holding it, the state is settled.
        unsigned id = sim().Stacks().back().stack_id;
        ASSERT_EQ(BTS_Lock(id), 0);
        auto* e = static_cast<BluetopiaGapConns_entry*>(conn->entry);
        uint32_t state = e->gc ? e->gc->state : 0;
        BTS_Unlock(id);
        EXPECT_EQ(state, r.state);
        EXPECT_EQ(cap().Has("Failed unexpected status: ["), r.warned);
    }
}

TEST_F(ConnTest, CancelCrossingACompletionDisconnectsWithoutTellingTheOwner)
{
    Start(true);
    sim().AddPeripheral({kPeerA, BTS_ADDRESS_RANDOM, false, true, 23});
    QorvBleConn_s* c = NewConn();
    QorvBle_addr_t pa = Addr(kPeerA);
    ASSERT_EQ(bt_.conn_open(c, &pa, QORV_BLE_CONN_PHY_1M), 0);
    ASSERT_TRUE(InitiatingTo(kPeerA));
    sim().Advance(10200);
    ASSERT_TRUE(WaitLog("Connection open while cancelling"));
    ASSERT_TRUE(WaitLog("Connection cancel complete from disconnect event"));
    EXPECT_EQ(TraceCount("BTS_GAP_LE_Disconnect"), 1u);
    // The open goes on: the next attempt is under way, the owner heard nothing.
    ASSERT_TRUE(InitiatingTo(kPeerA));
    EXPECT_TRUE(sim().Links().empty());
    EXPECT_TRUE(Calls(c).empty());
    EXPECT_EQ(bt_.conn_close(c), 0);
    ASSERT_TRUE(WaitCalls(c, 1));
    EXPECT_EQ(Calls(c)[0], "closed");
}

TEST_F(ConnTest, PoolCodes)
{
    Start(false);
    QorvBleConn_s* c = NewConn();
    QorvBle_addr_t pa = Addr(kPeerA);
    struct Arg {
        const char* name;
        QorvBle_addr_t addr;
        bool null_addr;
        uint32_t phy;
        int code;
    };
    const Arg args[] = {
        {"null address", pa, true, 1, 5},
        {"no address type", {QORV_BLE_ADDR_TYPE_NONE, {0xC0, 1, 2, 3, 4, 5}}, false, 1, 10},
        {"random, not static", {QORV_BLE_ADDR_TYPE_RANDOM, {0x7F, 0x12, 0x34, 0x56, 0x78, 0x9A}}, false, 1, 9},
        {"random, all-zero part", {QORV_BLE_ADDR_TYPE_RANDOM, {0xC0, 0, 0, 0, 0, 0}}, false, 1, 9},
        {"random, all-one part", {QORV_BLE_ADDR_TYPE_RANDOM, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}}, false, 1, 9},
        {"public all zero", {QORV_BLE_ADDR_TYPE_PUBLIC, {0, 0, 0, 0, 0, 0}}, false, 1, 9},
        {"PHY 2M", pa, false, 2, 11},
        {"PHY 0", pa, false, 0, 11},
        {"coded PHY without extended advertising", pa, false, 3, 11},
    };
    for (const auto& a : args) {
        SCOPED_TRACE(a.name);
        QorvBleConn_phy_e phy;
        std::memcpy(&phy, &a.phy, sizeof phy);
        EXPECT_EQ(bt_.conn_open(c, a.null_addr ? nullptr : &a.addr, phy), a.code);
    }
    EXPECT_EQ(bt_.conn_open(nullptr, &pa, QORV_BLE_CONN_PHY_1M), 4);
    QorvBle_addr_t out;
    EXPECT_EQ(bt_.conn_addr_get(c, nullptr), 5);
    EXPECT_EQ(bt_.conn_addr_get(c, &out), 17); // never opened
    cap().Clear();
    EXPECT_EQ(bt_.conn_close(c), 0);
    EXPECT_TRUE(cap().Has("Connection already closed"));

    ASSERT_EQ(bt_.conn_open(c, &pa, QORV_BLE_CONN_PHY_1M), 0);
    EXPECT_EQ(bt_.conn_open(c, &pa, QORV_BLE_CONN_PHY_1M), 17);
    QorvBleConn_s* same = NewConn();
    EXPECT_EQ(bt_.conn_open(same, &pa, QORV_BLE_CONN_PHY_1M), 19);
    // Sixteen objects: fifteen more opens fit, the seventeenth does not.
    std::vector<QorvBleConn_s*> more;
    for (int i = 0; i < 16; ++i) {
        more.push_back(NewConn());
        QorvBle_addr_t p = Addr({0xC0, 0, 0, 0, 1, uint8_t(i + 1)});
        EXPECT_EQ(bt_.conn_open(more.back(), &p, QORV_BLE_CONN_PHY_1M), i < 15 ? 0 : 18) << i;
    }
    // Closing a waiting open tells its owner at once and frees its object.
    EXPECT_EQ(bt_.conn_close(more[3]), 0);
    EXPECT_EQ(Calls(more[3]), std::vector<std::string>{"closed"});
    EXPECT_EQ(bt_.conn_open(more[15], &pa, QORV_BLE_CONN_PHY_1M), 19);
    QorvBle_addr_t p = Addr({0xC0, 0, 0, 0, 2, 1});
    EXPECT_EQ(bt_.conn_open(more[15], &p, QORV_BLE_CONN_PHY_1M), 0);
    // Destroying an instance whose open is attempted: no closed callback.
    EXPECT_EQ(bt_.conn_destroy(c), 0);
    EXPECT_TRUE(Calls(c).empty());
    QorvBle_s* dev = nullptr;
    EXPECT_EQ(bt_.conn_device_get(same, &dev), 0);
    EXPECT_EQ(dev, ble_);
    EXPECT_EQ(bt_.conn_device_get(same, nullptr), 3);
}

// After a database change a peer with Service Changed indications enabled is
// told once, after the indication it may still have to confirm; others not.
TEST_F(ConnTest, ServiceChangedGoesToSubscribedPeersAfterTheirPendingIndication)
{
    Start(false);
    QorvBleConn_s* conn = NewConn();
    Advertise(conn, QORV_BLE_ADV_PHY_1M);
    uint32_t phone = sim().PhoneConnect(kPhone, BTS_ADDRESS_RANDOM, 100);
    ASSERT_NE(phone, 0u);
    ASSERT_TRUE(WaitCalls(conn, 1));
    uint32_t other = sim().PhoneConnectGatt({0xC0, 0x11, 0x22, 0x33, 0x44, 0x77});
    ASSERT_TRUE(sim().PhoneSubscribeServiceChanged(phone, 2));
    ASSERT_TRUE(sim().PhoneReadServiceChanged(phone));
    ASSERT_TRUE(sim().WaitPhoneEvents(phone, 1));
    auto ev = sim().PhoneEvents(phone);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].kind, PhoneEvent::Kind::ServiceChangedConfig);
    EXPECT_EQ(ev[0].value, (std::vector<uint8_t>{2, 0}));

    uint32_t svc = 0, chr = 0;
    ASSERT_EQ(bt_.gatts_service_add(ble_, "180F", 1, &svc), 0);
    ASSERT_TRUE(sim().WaitPhoneEvents(phone, 1));
    ev = sim().PhoneEvents(phone);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].kind, PhoneEvent::Kind::ServiceChanged);
    EXPECT_EQ(ev[0].value, (std::vector<uint8_t>{0x01, 0x00, 0xFF, 0xFF}));
    // Unconfirmed, it holds the next change back.
    ASSERT_EQ(bt_.gatts_char_add(ble_, "2A19", 0x22, 0x01, svc, &chr), 0);
    EXPECT_TRUE(sim().PhoneEvents(phone).empty());
    ASSERT_TRUE(sim().PhoneConfirm(phone));
    ASSERT_TRUE(cap().WaitFor([&](Capture&) { return TraceCount("BTS_GATT_Service_Changed_Indication") == 1; }));

    // An indication in flight goes first; the change follows its confirmation.
    const uint8_t v[] = {0x42};
    ASSERT_EQ(bt_.gatts_char_value_notify(conn, chr, 1, v, 1, nullptr, nullptr), 0);
    ASSERT_TRUE(sim().WaitPhoneEvents(phone, 1));
    ev = sim().PhoneEvents(phone);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].kind, PhoneEvent::Kind::Indication);
    uint32_t svc2 = 0;
    ASSERT_EQ(bt_.gatts_service_add(ble_, "180A", 1, &svc2), 0);
    EXPECT_EQ(TraceCount("BTS_GATT_Service_Changed_Indication"), 1u);
    ASSERT_TRUE(sim().PhoneConfirm(phone));
    ASSERT_TRUE(sim().WaitPhoneEvents(phone, 1));
    ev = sim().PhoneEvents(phone);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].kind, PhoneEvent::Kind::ServiceChanged);
    EXPECT_TRUE(sim().PhoneEvents(other).empty());
}

// A phone's link whose end the stack never reported stays open, and the
// phone comes back through another advertiser: the GATT client keeps one
// record per connection, so the new link's bearer is not taken for the old
// one, and closing the new link leaves the old one's record alone.
TEST_F(ConnTest, GattClientRecordsFollowTheirConnectionNotThePeerAddress)
{
    static const QorvBleGattc_cbs_t kGattc{nullptr};
    static const QorvBleConn_cbs_t kClientCbs{Opened, Closed, nullptr, nullptr, nullptr, nullptr, &kGattc, nullptr};
    auto on_read = [](QorvBleConn_s*, uint32_t, QorvBleGattc_gatt_ecode_e, uint32_t, uint32_t, const uint8_t*,
                      void*) {};
    Start(false);
    // An open that waits holds the pool's first object, so that the new
    // link takes it and the router meets it before the old one.
    QorvBleConn_s* holder = NewConn();
    QorvBle_addr_t pb = Addr(kPeerB);
    ASSERT_EQ(bt_.conn_open(holder, &pb, QORV_BLE_CONN_PHY_1M), 0);
    QorvBleConn_s* old_link = bt_.conn_create(ble_, &kClientCbs);
    ASSERT_NE(old_link, nullptr);
    Advertise(old_link, QORV_BLE_ADV_PHY_1M);
    uint32_t phone = sim().PhoneConnect(kPhone, BTS_ADDRESS_RANDOM, 23);
    ASSERT_NE(phone, 0u);
    ASSERT_TRUE(WaitCalls(old_link, 1));
    sim().SuppressDisconnectionComplete(1);
    sim().PhoneDisconnectLink(phone, BTS_HCI_CONNECTION_TIMEOUT);
    sim().Drain();
    EXPECT_EQ(StateOf(old_link), uint32_t(BLUETOPIA_GAP_CONN_OPEN));
    // The attempt is cancelled; its object is free once the stack says so
    // (the line is logged under the pool's lock, which the release keeps).
    ASSERT_EQ(bt_.conn_close(holder), 0);
    ASSERT_TRUE(WaitLog("Connection cancel complete"));

    QorvBleConn_s* new_link = bt_.conn_create(ble_, &kClientCbs);
    ASSERT_NE(new_link, nullptr);
    Advertise(new_link, QORV_BLE_ADV_PHY_1M);
    ASSERT_NE(sim().PhoneConnect(kPhone, BTS_ADDRESS_RANDOM, 23), 0u);
    ASSERT_TRUE(WaitCalls(new_link, 1));
    EXPECT_EQ(Calls(new_link)[0], "opened 23");

    // Each read goes on its own connection's bearer (the phone serves no
    // database, so the stack refuses both).
    sim().ClearTrace();
    EXPECT_EQ(bt_.gattc_char_value_read(new_link, 3, 0, 0, on_read, nullptr), 1);
    EXPECT_EQ(bt_.gattc_char_value_read(old_link, 3, 0, 0, on_read, nullptr), 1);
    auto reads = TraceArgs("BTS_GATT_Read_Value_Request");
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_NE(reads[0], reads[1]) << "the old link's read went on the new link's bearer";

    // Closing the new link drops its own record only.
    ASSERT_EQ(bt_.conn_close(new_link), 0);
    ASSERT_TRUE(WaitCalls(new_link, 2));
    EXPECT_EQ(bt_.gattc_char_value_read(old_link, 3, 0, 0, on_read, nullptr), 1); // 9: no record
    EXPECT_EQ(TraceCount("BTS_GATT_Read_Value_Request"), 3u);
}

// Slot 20: the argument checks (a 7.5 ms interval, 6 units, is legal), then
// what the stack makes of an open connection's new parameters.
TEST_F(ConnTest, ParametersOfAnOpenConnection)
{
    Start(false);
    sim().AddPeripheral({kPeerA, BTS_ADDRESS_RANDOM, true, false, 23});
    QorvBleConn_s* c = NewConn();
    struct Row {
        QorvBleConn_params_t p; // max, min, latency, timeout
        int code;
    };
    const Row rows[] = {
        {{6, 6, 0, 10}, 17}, {{100, 100, 0, 100}, 17}, {{5, 5, 0, 100}, 12},   {{3201, 6, 0, 100}, 12},
        {{10, 5, 0, 100}, 13}, {{10, 11, 0, 100}, 13}, {{10, 10, 500, 3200}, 14}, {{10, 10, 0, 9}, 15},
        {{100, 100, 0, 25}, 15}, {{10, 10, 0, 3201}, 15},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << r.p.max_interval << " " << r.p.min_interval << " " << r.p.latency << " "
                                        << r.p.timeout);
        EXPECT_EQ(bt_.conn_params_set(c, r.p), r.code); // 17: not open yet
    }
    EXPECT_EQ(bt_.conn_params_set(nullptr, QorvBleConn_params_t{6, 6, 0, 10}), 4);
    QorvBle_addr_t pa = Addr(kPeerA);
    ASSERT_EQ(bt_.conn_open(c, &pa, QORV_BLE_CONN_PHY_1M), 0);
    ASSERT_TRUE(WaitCalls(c, 1));
    ASSERT_EQ(bt_.conn_params_set(c, QorvBleConn_params_t{6, 6, 0, 10}), 0);
    ASSERT_TRUE(WaitCalls(c, 2));
    EXPECT_EQ(Calls(c)[1], "params 6 6 0 10");
    QorvBleConn_params_t now{};
    EXPECT_EQ(bt_.conn_params_get(c, &now), 0);
    EXPECT_EQ(now.max_interval, 6);
    ASSERT_EQ(bt_.conn_params_set(c, QorvBleConn_params_t{80, 40, 4, 400}), 0);
    ASSERT_TRUE(WaitCalls(c, 3));
    EXPECT_EQ(Calls(c)[2], "params 80 80 4 400");
}

// RSSI reads: the controller's "not available" (127) is retried three
// times, 100 ms apart, before it is reported as it is; failures of the
// request itself go to the caller, not the callback.
TEST_F(ConnTest, RssiReadsRetryWhileTheControllerHasNoMeasurement)
{
    Start(false);
    sim().AddPeripheral({kPeerA, BTS_ADDRESS_RANDOM, true, false, 23});
    QorvBleConn_s* c = NewConn();
    EXPECT_EQ(bt_.conn_rssi_request(nullptr), 4);
    EXPECT_EQ(bt_.conn_rssi_request(c), 17); // not open
    QorvBle_addr_t pa = Addr(kPeerA);
    ASSERT_EQ(bt_.conn_open(c, &pa, QORV_BLE_CONN_PHY_1M), 0);
    ASSERT_TRUE(WaitCalls(c, 1));
    ASSERT_EQ(sim().Links().size(), 1u);
    const uint16_t link = sim().Links()[0].conn_handle;
    struct Row {
        int unavailable;
        int8_t rssi;
        size_t reads;       // of the RSSI by the stack
        const char* report; // through the callback
    };
    const Row rows[] = {
        {0, -42, 1, "rssi 0 -42"},
        {2, -50, 3, "rssi 0 -50"},
        {3, -61, 4, "rssi 0 -61"},
        {9, -70, 4, "rssi 0 127"},
    };
    size_t calls = 1;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.unavailable);
        ASSERT_TRUE(sim().SetLinkRssi(link, r.rssi, r.unavailable));
        sim().ClearTrace();
        ASSERT_EQ(bt_.conn_rssi_request(c), 0);
        for (size_t i = 1; i < r.reads; ++i) {
            EXPECT_EQ(Calls(c).size(), calls) << "reported before the retry " << i;
            sim().Advance(99);
            EXPECT_EQ(TraceCount("BTS_HCI_Read_RSSI"), i);
            sim().Advance(1);
        }
        ASSERT_TRUE(WaitCalls(c, ++calls));
        EXPECT_EQ(Calls(c).back(), r.report);
        EXPECT_EQ(TraceCount("BTS_HCI_Read_RSSI"), r.reads);
        sim().Advance(1000);
        EXPECT_EQ(TraceCount("BTS_HCI_Read_RSSI"), r.reads);
    }
    // The connection handle lookup fails: 17 when the link is going, 1 else.
    sim().FailNext("BTS_GAP_LE_Query_Connection_Handle", BTS_ERROR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(bt_.conn_rssi_request(c), 17);
    sim().FailNext("BTS_GAP_LE_Query_Connection_Handle", BTS_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(bt_.conn_rssi_request(c), 1);
    EXPECT_EQ(Calls(c).size(), calls);
    // A retry pending at the close is dropped.
    ASSERT_TRUE(sim().SetLinkRssi(link, -40, 5));
    ASSERT_EQ(bt_.conn_rssi_request(c), 0);
    ASSERT_EQ(bt_.conn_close(c), 0);
    ASSERT_TRUE(WaitCalls(c, calls + 1));
    sim().Advance(1000);
    EXPECT_EQ(Calls(c).back(), "closed");
}

// With LE Data Packet Length Extension the connection is fully open only
// after the Data Length Change: an RSSI request before it waits for it.
TEST_F(ConnTest, RssiRequestDuringTheDataLengthExchangeWaitsForItsEnd)
{
    bluetopia_sim::Controller ctl;
    ctl.le_features[0] |= 0x20;
    sim().SetController(ctl);
    CreateOk();
    sim().HoldDataLengthChange(true);
    sim().AddPeripheral({kPeerA, BTS_ADDRESS_RANDOM, true, false, 23});
    QorvBleConn_s* c = NewConn();
    QorvBle_addr_t pa = Addr(kPeerA);
    ASSERT_EQ(bt_.conn_open(c, &pa, QORV_BLE_CONN_PHY_1M), 0);
    ASSERT_TRUE(WaitCalls(c, 1));
    ASSERT_EQ(bt_.conn_rssi_request(c), 0);
    sim().Advance(1000);
    EXPECT_EQ(TraceCount("BTS_HCI_Read_RSSI"), 0u);
    EXPECT_EQ(Calls(c).size(), 1u);
    sim().HoldDataLengthChange(false);
    ASSERT_TRUE(WaitCalls(c, 2));
    EXPECT_EQ(Calls(c)[1], "rssi 0 -60");
    EXPECT_EQ(TraceCount("BTS_HCI_Read_RSSI"), 1u);
}

// A central link to a peer without the data length extension is fully open
// once its features are read: an RSSI request made before (from the
// "opened" callback, which the stand-in delivers ahead of the features)
// runs then, as after a Data Length Change.
TEST_F(ConnTest, RssiRequestDuringTheDataLengthExchangeRunsWhenTheFeaturesEndIt)
{
    bluetopia_sim::Controller ctl;
    ctl.le_features[0] |= 0x20;
    sim().SetController(ctl);
    CreateOk();
    sim().HoldDataLengthChange(true);
    bluetopia_sim::Peripheral per{kPeerA, BTS_ADDRESS_RANDOM, true, false, 23};
    per.le_features[0] = 0;
    sim().AddPeripheral(per);
    QorvBt_t bt = bt_;
    g_on_opened = [bt](QorvBleConn_s* c) {
        return " state " + std::to_string(StateOf(c)) + " rssi " + std::to_string(bt.conn_rssi_request(c));
    };
    QorvBleConn_s* c = bt_.conn_create(ble_, &kActingCbs);
    ASSERT_NE(c, nullptr);
    QorvBle_addr_t pa = Addr(kPeerA);
    ASSERT_EQ(bt_.conn_open(c, &pa, QORV_BLE_CONN_PHY_1M), 0);
    ASSERT_TRUE(WaitCalls(c, 2));
    EXPECT_EQ(Calls(c)[0], "opened 23 state 2 rssi 0");
    EXPECT_EQ(Calls(c)[1], "rssi 0 -60");
    // The read came after the features, and only once.
    size_t features = 0, rssi = 0, i = 0;
    for (const auto& t : sim().Trace()) {
        ++i;
        if (t.op == "BTS_GAP_LE_Read_Remote_Features") features = i;
        if (t.op == "BTS_HCI_Read_RSSI") rssi = rssi ? SIZE_MAX : i;
    }
    EXPECT_GT(features, 0u);
    EXPECT_GT(rssi, features);
    EXPECT_NE(rssi, SIZE_MAX);
    sim().Advance(1000);
    EXPECT_EQ(Calls(c).size(), 2u);
}

// The same phone leaves and comes back: the GATT server serves the new link
// from the moment its owner hears "opened", also when the stack reports the
// end of the old bearer only after the new link exists.
TEST_F(ConnTest, ReconnectedPhoneGetsNotificationsFromTheOpenedCallbackOnward)
{
    struct Row {
        const char* name;
        bool late_bearer_end;
    };
    const Row rows[] = {{"bearer ends with its link", false}, {"old bearer's end reported late", true}};
    Start(false);
    uint32_t svc = 0, chr = 0;
    ASSERT_EQ(bt_.gatts_service_add(ble_, "180F", 1, &svc), 0);
    ASSERT_EQ(bt_.gatts_char_add(ble_, "2A19", 0x12, 0x01, svc, &chr), 0);
    QorvBt_t bt = bt_;
    g_on_opened = [bt, chr](QorvBleConn_s* c) {
        const uint8_t v[] = {0x01};
        return " notify " + std::to_string(bt.gatts_char_value_notify(c, chr, 1, v, 0, nullptr, nullptr));
    };
    QorvBleConn_s* conn = bt_.conn_create(ble_, &kActingCbs);
    ASSERT_NE(conn, nullptr);
    QorvBleAdv_s* adv = Advertise(conn, QORV_BLE_ADV_PHY_1M);
    QorvBleAdv_params_t params{nullptr, QORV_BLE_ADV_PHY_1M, 7, 0, 100};
    uint32_t phone = sim().PhoneConnect(kPhone, BTS_ADDRESS_RANDOM, 100);
    ASSERT_NE(phone, 0u);
    ASSERT_TRUE(WaitCalls(conn, 1));
    EXPECT_EQ(Calls(conn)[0], "opened 100 notify 0");
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(sim().WaitPhoneEvents(phone, 1, 30000));
        auto ev = sim().PhoneEvents(phone);
        ASSERT_EQ(ev.size(), 1u);
        EXPECT_EQ(ev[0].kind, PhoneEvent::Kind::Notification);
        EXPECT_EQ(ev[0].value, std::vector<uint8_t>{0x01});

        sim().HoldGattDisconnection(row.late_bearer_end);
        const size_t before = Calls(conn).size();
        sim().PhoneDisconnectLink(phone, BTS_HCI_REMOTE_USER_TERMINATED);
        ASSERT_TRUE(WaitCalls(conn, before + 1));
        EXPECT_EQ(Calls(conn)[before], "closed");
        ASSERT_EQ(bt_.adv_start(adv, &params, conn), 0);
        phone = sim().PhoneConnect(kPhone, BTS_ADDRESS_RANDOM, 100);
        ASSERT_NE(phone, 0u);
        ASSERT_TRUE(WaitCalls(conn, before + 2));
        EXPECT_EQ(Calls(conn)[before + 1], "opened 100 notify 0");
        ASSERT_TRUE(sim().WaitPhoneEvents(phone, 1, 30000));
        ev = sim().PhoneEvents(phone);
        ASSERT_EQ(ev.size(), 1u);
        EXPECT_EQ(ev[0].kind, PhoneEvent::Kind::Notification);

        // The old bearer's end, then an MTU exchange on the new one, which
        // comes after it and must still reach the owner.
        sim().HoldGattDisconnection(false);
        ASSERT_TRUE(sim().PhoneExchangeMtu(phone, 185));
        ASSERT_TRUE(WaitCalls(conn, before + 3));
        EXPECT_EQ(Calls(conn)[before + 2], "mtu 185");
        const uint8_t v[] = {0x01};
        EXPECT_EQ(bt_.gatts_char_value_notify(conn, chr, 1, v, 0, nullptr, nullptr), 0);
    }
    ASSERT_TRUE(sim().WaitPhoneEvents(phone, 1, 30000));
    EXPECT_EQ(sim().PhoneEvents(phone).size(), 1u);
}

// Slot 18 on a central link: the stack's PHY update, what reaches the
// owner, and the refusals before and by the stack.
TEST_F(ConnTest, PhyChangesOfACentralLinkFollowTheStack)
{
    QorvBleConn_s* c = nullptr;
    OpenCentral(&c, 0, 0x01 | 0x08);
    EXPECT_EQ(bt_.conn_phy_set(nullptr, QORV_BLE_CONN_PHY_2M), 4);
    struct Row {
        QorvBleConn_phy_e phy;
        int fail;           // the stack's answer to the set PHY, 0: none injected
        int code;
        const char* sent;   // the set PHY's masks, null: not called
        const char* report; // the owner's last callback
    };
    const Row rows[] = {
        {QORV_BLE_CONN_PHY_UNKNOWN, 0, 11, nullptr, "opened 23"},
        {QORV_BLE_CONN_PHY_2M, 0, 0, "2, 2", "phy 2"},
        {QORV_BLE_CONN_PHY_CODED, 0, 0, "36, 36", "phy 3"},
        {QORV_BLE_CONN_PHY_CODED, 0, 0, "36, 36", "phy 3"}, // no change, no callback
        {QORV_BLE_CONN_PHY_1M, BTS_ERROR_DEVICE_NOT_CONNECTED, 17, "1, 1", "phy 3"},
        {QORV_BLE_CONN_PHY_1M, BTS_ERROR_INVALID_PARAMETER, 1, "1, 1", "phy 3"},
        {QORV_BLE_CONN_PHY_1M, 0, 0, "1, 1", "phy 1"}, // a refusal left nothing in progress
    };
    size_t calls = Calls(c).size();
    std::string last = Calls(c).back();
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << int(r.phy) << " " << r.fail);
        sim().ClearTrace();
        if (r.fail) sim().FailNext("BTS_GAP_LE_Set_PHY", r.fail);
        const size_t events = cap().Count("Evt connection phy update");
        EXPECT_EQ(bt_.conn_phy_set(c, r.phy), r.code);
        auto sent = TraceArgs("BTS_GAP_LE_Set_PHY");
        ASSERT_EQ(sent.size(), r.sent ? 1u : 0u);
        if (r.sent) { EXPECT_NE(sent[0].find(std::string("C0:00:00:00:00:0A, ") + r.sent), std::string::npos) << sent[0]; }
        if (r.code == 0 && r.sent) {
            ASSERT_TRUE(WaitCount("Evt connection phy update", (events) + 1));
        }
        if (r.report != last) {
            ASSERT_TRUE(WaitCalls(c, ++calls));
            last = r.report;
        }
        EXPECT_EQ(Calls(c).back(), r.report);
    }
    EXPECT_EQ(Calls(c).size(), calls);
    QorvBleConn_phy_e now{};
    EXPECT_EQ(bt_.conn_phy_get(c, &now), 0);
    EXPECT_EQ(now, QORV_BLE_CONN_PHY_1M);
}

// Slot 18 where the PHY cannot change: a controller without 2M or coded
// PHY, a peer that refuses, and a link where we are peripheral.
TEST_F(ConnTest, PhyChangesTheControllerOrThePeerCannotMake)
{
    QorvBleConn_s* c = nullptr;
    OpenCentral(&c, 0, 0x00);
    EXPECT_EQ(bt_.conn_phy_set(c, QORV_BLE_CONN_PHY_2M), 11);
    EXPECT_TRUE(cap().Has("[C0:00:00:00:00:0A] Unsupported phy. Requested phy: 2M"));
    EXPECT_EQ(bt_.conn_phy_set(c, QORV_BLE_CONN_PHY_1M), 0); // nothing to change
    EXPECT_EQ(TraceCount("BTS_GAP_LE_Set_PHY"), 0u);
    QorvBleConn_phy_e now{};
    EXPECT_EQ(bt_.conn_phy_get(c, &now), 0);
    EXPECT_EQ(now, QORV_BLE_CONN_PHY_1M);
    EXPECT_EQ(TraceCount("BTS_GAP_LE_Read_PHY"), 0u); // the PHY we know
    ASSERT_EQ(bt_.ble_destroy(ble_), 0);
    ble_ = nullptr;
    sim().Reset();
    sim().UseManualClock(true);

    // The peer has 1M alone and answers "unsupported remote feature".
    OpenCentral(&c, 0, 0x01, 0x00);
    ASSERT_EQ(bt_.conn_phy_set(c, QORV_BLE_CONN_PHY_2M), 0);
    ASSERT_TRUE(WaitLog("Evt connection phy update status: [" ));
    EXPECT_TRUE(WaitLog("-26], tx_phy: 0(1M), rx_phy: 0(1M)"));
    ASSERT_EQ(bt_.conn_phy_set(c, QORV_BLE_CONN_PHY_2M), 0); // nothing left in progress
    EXPECT_EQ(TraceCount("BTS_GAP_LE_Set_PHY"), 2u);
    EXPECT_EQ(Calls(c).size(), 1u);
}

TEST_F(ConnTest, PeripheralLinksKeepTheirPhy)
{
    Start(true);
    QorvBleConn_s* c = NewConn();
    QorvBleAdv_s* adv = Advertise(c, QORV_BLE_ADV_PHY_1M);
    ASSERT_NE(adv, nullptr);
    ASSERT_NE(sim().PhoneConnect(kPhone), 0u);
    ASSERT_TRUE(WaitCalls(c, 1));
    EXPECT_EQ(bt_.conn_phy_set(c, QORV_BLE_CONN_PHY_CODED), 20);
    EXPECT_TRUE(cap().Has("[C0:11:22:33:44:66] Changing phy for peripheral role connections is not permitted"));
    EXPECT_EQ(TraceCount("BTS_GAP_LE_Set_PHY"), 0u);
    // The central moves the link: our PHY is the one we send on.
    ASSERT_TRUE(sim().SetLinkPhy(sim().Links()[0].conn_handle, BTS_LINK_PHY_CODED, BTS_LINK_PHY_1M, true));
    ASSERT_TRUE(WaitCalls(c, 2));
    EXPECT_EQ(Calls(c)[1], "phy 3");
    EXPECT_TRUE(cap().Has("PHY tx: 2(CODED) and rx: 0(1M) value differ"));
}

// As a link comes up it asks for its PHY: a central on a controller with
// coded PHY for the PHY it was opened on, a peripheral whose extended set
// ended with the phone's connection for every PHY the controller has.  Whatever the update
// brings reaches the owner after "opened", also when it completed before
// the GATT bearer came.
TEST_F(ConnTest, LinksAskForTheirPhyAsTheyComeUp)
{
    constexpr uint8_t k2M = 0x01, kCoded = 0x08, kExt = 0x10;
    constexpr uint32_t kPhone1M = BTS_LE_PHY_MASK_1M;
    constexpr uint32_t kPhoneAll = BTS_LE_PHY_MASK_1M | BTS_LE_PHY_MASK_2M | BTS_LE_PHY_MASK_CODED;
    struct Row {
        const char* name;
        bool central;
        uint8_t features0, features1;  // our controller
        QorvBleConn_phy_e phy;         // central: the open's; peripheral: the set's (1M or coded)
        uint32_t phone_phys;           // peripheral rows
        bool late_bearer;              // the GATT bearer comes after the update
        bool legacy;                   // peripheral 1M: legacy advertising (no set ends)
        const char* sent;              // the set PHY's masks, null: none
        std::vector<std::string> heard; // after "opened"
    };
    const Row rows[] = {
        {"central 1M, coded controller", true, 0, kCoded | k2M, QORV_BLE_CONN_PHY_1M, 0, false, false, "1, 1", {}},
        {"central 1M, coded controller, data length exchange", true, 0x20, kCoded, QORV_BLE_CONN_PHY_1M, 0, false,
         false, "1, 1", {}},
        {"central coded", true, 0, kCoded | kExt, QORV_BLE_CONN_PHY_CODED, 0, false, false, "36, 36", {}},
        {"central, controller without coded PHY", true, 0, k2M | kExt, QORV_BLE_CONN_PHY_1M, 0, false, false, nullptr,
         {}},
        {"peripheral, 2M controller", false, 0, k2M | kExt, QORV_BLE_CONN_PHY_1M, kPhoneAll, false, false, "3, 3",
         {"phy 2"}},
        {"peripheral, bearer after the update", false, 0, k2M | kExt, QORV_BLE_CONN_PHY_1M, kPhoneAll, true, false,
         "3, 3", {"phy 2"}},
        {"peripheral coded set", false, 0, k2M | kCoded | kExt, QORV_BLE_CONN_PHY_CODED, kPhoneAll, false, false,
         "39, 39", {"phy 2"}},
        {"peripheral, phone with 1M alone", false, 0, k2M | kCoded | kExt, QORV_BLE_CONN_PHY_1M, kPhone1M, false,
         false, "39, 39", {}},
        {"peripheral, controller with 1M alone", false, 0, kExt, QORV_BLE_CONN_PHY_1M, kPhoneAll, false, false,
         nullptr, {}},
        {"peripheral, legacy advertising", false, 0, k2M | kCoded | kExt, QORV_BLE_CONN_PHY_1M, kPhoneAll, false,
         true, nullptr, {}},
        {"peripheral, legacy controller", false, 0, k2M | kCoded, QORV_BLE_CONN_PHY_1M, kPhoneAll, false, true,
         nullptr, {}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        bluetopia_sim::Controller ctl;
        ctl.le_features[0] = r.features0;
        ctl.le_features[1] = r.features1;
        sim().SetController(ctl);
        CreateOk();
        QorvBleConn_s* c = NewConn();
        uint32_t phone = 0;
        if (r.central) {
            bluetopia_sim::Peripheral p{kPeerA, BTS_ADDRESS_RANDOM, true, false, 23};
            p.le_features[1] = k2M | kCoded;
            sim().AddPeripheral(p);
            QorvBle_addr_t pa = Addr(kPeerA);
            ASSERT_EQ(bt_.conn_open(c, &pa, r.phy), 0);
        } else {
            Advertise(c, r.phy == QORV_BLE_CONN_PHY_CODED ? QORV_BLE_ADV_PHY_CODED : QORV_BLE_ADV_PHY_1M, r.legacy);
            phone = sim().PhoneConnect(kPhone, BTS_ADDRESS_RANDOM, 23, -2, !r.late_bearer, r.phone_phys);
            ASSERT_NE(phone, 0u);
        }
        if (r.sent) { ASSERT_TRUE(WaitLog("Evt connection phy update status")); }
        if (r.late_bearer) {
            EXPECT_TRUE(Calls(c).empty());
            ASSERT_TRUE(sim().PhoneAttachGatt(phone));
        }
        ASSERT_TRUE(WaitCalls(c, 1 + r.heard.size()));
        std::vector<std::string> heard = Calls(c);
        EXPECT_EQ(heard[0], "opened 23");
        heard.erase(heard.begin());
        EXPECT_EQ(heard, r.heard);
        auto sent = TraceArgs("BTS_GAP_LE_Set_PHY");
        ASSERT_EQ(sent.size(), r.sent ? 1u : 0u);
        if (r.sent) { EXPECT_NE(sent[0].find(std::string(", ") + r.sent), std::string::npos) << sent[0]; }
        // What the link runs on now is what the owner was told last.
        QorvBleConn_phy_e now{};
        ASSERT_EQ(bt_.conn_phy_get(c, &now), 0);
        auto link = sim().Links();
        ASSERT_EQ(link.size(), 1u);
        EXPECT_EQ(int(now), int(link[0].rx_phy) + 1);
        sim().Advance(1000);
        EXPECT_EQ(Calls(c).size(), 1 + r.heard.size());
        NextRow();
    }
}

// Slot 19 reads the stack's PHYs (ours: receive as central); bad values
// and refusals are the caller's error.
TEST_F(ConnTest, PhyReadsAskTheStack)
{
    QorvBleConn_s* c = nullptr;
    const uint16_t link = OpenCentral(&c, 0, 0x01 | 0x08);
    QorvBleConn_phy_e out{};
    EXPECT_EQ(bt_.conn_phy_get(c, nullptr), 6);
    EXPECT_EQ(bt_.conn_phy_get(nullptr, &out), 4);
    struct Row {
        uint8_t tx, rx;
        int fail;
        int code;
        QorvBleConn_phy_e phy;
        const char* log;
    };
    const Row rows[] = {
        {BTS_LINK_PHY_2M, BTS_LINK_PHY_2M, 0, 0, QORV_BLE_CONN_PHY_2M, nullptr},
        {BTS_LINK_PHY_1M, BTS_LINK_PHY_CODED, 0, 0, QORV_BLE_CONN_PHY_CODED, "PHY tx: 0(1M) and rx: 2(CODED) value differ"},
        {3, BTS_LINK_PHY_1M, 0, 1, QORV_BLE_CONN_PHY_CODED, "Invalid PHY value tx_phy: 3, rx_phy: 0"},
        {BTS_LINK_PHY_1M, BTS_LINK_PHY_1M, BTS_ERROR_DEVICE_NOT_CONNECTED, 17, QORV_BLE_CONN_PHY_CODED, nullptr},
        {BTS_LINK_PHY_1M, BTS_LINK_PHY_1M, BTS_ERROR_INVALID_PARAMETER, 1, QORV_BLE_CONN_PHY_CODED, nullptr},
        {BTS_LINK_PHY_1M, BTS_LINK_PHY_1M, 0, 0, QORV_BLE_CONN_PHY_1M, nullptr},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << int(r.tx) << " " << int(r.rx) << " " << r.fail);
        ASSERT_TRUE(sim().SetLinkPhy(link, r.tx, r.rx, false));
        if (r.fail) sim().FailNext("BTS_GAP_LE_Read_PHY", r.fail);
        out = QORV_BLE_CONN_PHY_UNKNOWN;
        EXPECT_EQ(bt_.conn_phy_get(c, &out), r.code);
        if (r.code == 0) { EXPECT_EQ(out, r.phy); }
        if (r.log) { EXPECT_TRUE(cap().Has(r.log)); }
    }
    EXPECT_EQ(TraceCount("BTS_GAP_LE_Read_PHY"), std::size(rows));
    EXPECT_EQ(Calls(c).size(), 1u); // reads tell no callback
}

// LL collisions: the change is sent again at once, up to 20 in a row; the
// twentieth ends it with a warning and the count starts again.  A request
// while a change is in progress goes after its completion.
TEST_F(ConnTest, PhyCollisionsRetryUpToTwentyInARow)
{
    QorvBleConn_s* c = nullptr;
    const uint16_t link = OpenCentral(&c, 0, 0x01 | 0x08);
    struct Row {
        std::vector<uint8_t> statuses;
        size_t sent;
        const char* report;
        bool warned;
    };
    const Row rows[] = {
        {std::vector<uint8_t>(19, BTS_HCI_LL_PROCEDURE_COLLISION), 20, "phy 2", false},
        {std::vector<uint8_t>(20, BTS_HCI_DIFFERENT_TRANSACTION_COLLISION), 20, nullptr, true},
        // A status other than a collision starts the count again.
        {[] {
             std::vector<uint8_t> v(10, BTS_HCI_LL_PROCEDURE_COLLISION);
             v.push_back(0x1F); // unspecified error: not retried
             return v;
         }(),
         11, nullptr, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.statuses.size());
        ASSERT_TRUE(sim().SetLinkPhy(link, BTS_LINK_PHY_1M, BTS_LINK_PHY_1M, false));
        ASSERT_TRUE(sim().ScriptLinkStatuses(link, bluetopia_sim::LinkProcedure::Phy, r.statuses));
        sim().ClearTrace();
        const size_t before = Calls(c).size();
        const size_t warnings = cap().Count("Phy change failed due too long transaction collision");
        const size_t events = cap().Count("Evt connection phy update status");
        ASSERT_EQ(bt_.conn_phy_set(c, QORV_BLE_CONN_PHY_2M), 0);
        ASSERT_TRUE(WaitCount("Evt connection phy update status", events + r.sent));
        sim().Advance(1000);
        EXPECT_EQ(TraceCount("BTS_GAP_LE_Set_PHY"), r.sent);
        if (r.report) {
            ASSERT_TRUE(WaitCalls(c, before + 1));
            EXPECT_EQ(Calls(c).back(), r.report);
        } else {
            EXPECT_EQ(Calls(c).size(), before);
        }
        if (r.warned) { EXPECT_TRUE(WaitCount("Phy change failed due too long transaction collision", warnings + 1)); }
        // Back to 1M, so the next row's change is one.
        ASSERT_EQ(bt_.conn_phy_set(c, QORV_BLE_CONN_PHY_1M), 0);
        ASSERT_TRUE(WaitCount("Evt connection phy update status", events + r.sent + 1));
        if (r.report) { ASSERT_TRUE(WaitCalls(c, before + 2)); }
        EXPECT_EQ(cap().Count("Phy change failed due too long transaction collision"), warnings + (r.warned ? 1 : 0));
    }

    // A second request while the first is in progress.
    sim().ClearTrace();
    {
        auto held = HoldEvents();
        ASSERT_EQ(bt_.conn_phy_set(c, QORV_BLE_CONN_PHY_2M), 0);
        ASSERT_EQ(bt_.conn_phy_set(c, QORV_BLE_CONN_PHY_CODED), 0);
        EXPECT_EQ(TraceCount("BTS_GAP_LE_Set_PHY"), 1u);
    }
    ASSERT_TRUE(cap().WaitFor([&](Capture&) { return !Calls(c).empty() && Calls(c).back() == "phy 3"; }));
    auto sent = TraceArgs("BTS_GAP_LE_Set_PHY");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_NE(sent[0].find(", 2, 2"), std::string::npos);
    EXPECT_NE(sent[1].find(", 36, 36"), std::string::npos);
}

// PHY and RSSI requests before the Data Length Change wait for it, then
// run in that order.
TEST_F(ConnTest, PhyAndRssiRequestsWaitForTheDataLengthExchange)
{
    sim().HoldDataLengthChange(true);
    QorvBleConn_s* c = nullptr;
    OpenCentral(&c, 0x20, 0x01);
    ASSERT_EQ(bt_.conn_rssi_request(c), 0);
    ASSERT_EQ(bt_.conn_phy_set(c, QORV_BLE_CONN_PHY_2M), 0);
    sim().Advance(1000);
    EXPECT_EQ(TraceCount("BTS_GAP_LE_Set_PHY"), 0u);
    EXPECT_EQ(TraceCount("BTS_HCI_Read_RSSI"), 0u);
    sim().ClearTrace();
    sim().HoldDataLengthChange(false);
    ASSERT_TRUE(WaitCalls(c, 3));
    std::vector<std::string> order;
    for (const auto& t : sim().Trace())
        if (t.op == "BTS_GAP_LE_Set_PHY" || t.op == "BTS_HCI_Read_RSSI") order.push_back(t.op);
    EXPECT_EQ(order, (std::vector<std::string>{"BTS_GAP_LE_Set_PHY", "BTS_HCI_Read_RSSI"}));
    auto calls = Calls(c);
    std::sort(calls.begin() + 1, calls.end());
    EXPECT_EQ(calls, (std::vector<std::string>{"opened 23", "phy 2", "rssi 0 -60"}));
}

// The peer's parameter requests: legal ones (7.5 ms, the shortest interval,
// included) are accepted with the peer's values and reach the owner when
// the update completes; others are rejected and change nothing.
TEST_F(ConnTest, PeerParameterRequestsAreAnsweredAtOnce)
{
    QorvBleConn_s* c = nullptr;
    const uint16_t link = OpenCentral(&c, 0, 0);
    struct Row {
        uint16_t min, max, latency, timeout;
        const char* reply; // the reply's arguments after the address
        const char* report;
        const char* log;
    };
    const Row rows[] = {
        {6, 6, 0, 10, "accept, 6..6, 0, 10, 0, 40959", "params 6 6 0 10", nullptr},
        {6, 7, 2, 100, "accept, 6..7, 2, 100, 0, 40959", "params 7 7 2 100", nullptr},
        {5, 8, 0, 100, "reject, null", nullptr, "Invalid interval min value gap val: 5"},
        {8, 3201, 0, 100, "reject, null", nullptr, "Invalid interval max value gap val: 3201"},
        {9, 8, 0, 100, "reject, null", nullptr, "Invalid interval min value gap val: 9"},
        {8, 8, 500, 3200, "reject, null", nullptr, "Invalid latency value gap val: 500"},
        {8, 8, 0, 9, "reject, null", nullptr, "Invalid timeout value gap val: 9"},
        {100, 100, 4, 100, "reject, null", nullptr, "Invalid timeout value gap val: 100"},
        {40, 80, 4, 400, "accept, 40..80, 4, 400, 0, 40959", "params 80 80 4 400", nullptr},
    };
    size_t calls = 1;
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << r.min << " " << r.max << " " << r.latency << " " << r.timeout);
        sim().ClearTrace();
        const size_t events = cap().Count("Evt connection parameters update request");
        ASSERT_TRUE(sim().PeerRequestParams(link, r.min, r.max, r.latency, r.timeout));
        ASSERT_TRUE(WaitCount("Evt connection parameters update request", (events) + 1));
        if (r.report) {
            ASSERT_TRUE(WaitCalls(c, ++calls));
            EXPECT_EQ(Calls(c).back(), r.report);
        }
        ASSERT_TRUE(Eventually([&] { return TraceCount("BTS_GAP_LE_Connection_Parameter_Request_Reply") == 1; }));
        auto replies = TraceArgs("BTS_GAP_LE_Connection_Parameter_Request_Reply");
        EXPECT_NE(replies[0].find(std::string("C0:00:00:00:00:0A, ") + r.reply), std::string::npos) << replies[0];
        if (r.log) { EXPECT_TRUE(cap().Has(r.log)) << r.log; }
    }
    EXPECT_EQ(Calls(c).size(), calls);
    EXPECT_EQ(sim().Links()[0].interval, 80);
}

// Slot 20 while an update is in progress: the request is sent when the
// update completes, never only reported as sent; collisions are retried.
// Slot 21 reads the stack's values.
TEST_F(ConnTest, ParameterChangesWaitTheirTurnAndAreAlwaysSent)
{
    QorvBleConn_s* c = nullptr;
    const uint16_t link = OpenCentral(&c, 0, 0);
    {
        auto held = HoldEvents();
        ASSERT_EQ(bt_.conn_params_set(c, QorvBleConn_params_t{40, 40, 0, 400}), 0);
        ASSERT_EQ(bt_.conn_params_set(c, QorvBleConn_params_t{80, 60, 1, 500}), 0);
        ASSERT_EQ(bt_.conn_params_set(c, QorvBleConn_params_t{24, 24, 0, 300}), 0);
        EXPECT_EQ(TraceCount("BTS_GAP_LE_Connection_Update"), 1u);
    }
    ASSERT_TRUE(WaitCalls(c, 3));
    EXPECT_EQ(Calls(c)[1], "params 40 40 0 400");
    EXPECT_EQ(Calls(c)[2], "params 24 24 0 300"); // the latest request waited
    auto sent = TraceArgs("BTS_GAP_LE_Connection_Update");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_NE(sent[1].find("30..30ms, 0, 3000ms"), std::string::npos) << sent[1];

    // Collisions: sent again until the update goes through.
    sim().ClearTrace();
    ASSERT_TRUE(sim().ScriptLinkStatuses(link, bluetopia_sim::LinkProcedure::Params,
                                         {BTS_HCI_LL_PROCEDURE_COLLISION, BTS_HCI_DIFFERENT_TRANSACTION_COLLISION}));
    ASSERT_EQ(bt_.conn_params_set(c, QorvBleConn_params_t{16, 16, 0, 200}), 0);
    ASSERT_TRUE(WaitCalls(c, 4));
    EXPECT_EQ(Calls(c)[3], "params 16 16 0 200");
    EXPECT_EQ(TraceCount("BTS_GAP_LE_Connection_Update"), 3u);

    // Slot 21.
    QorvBleConn_params_t now{};
    EXPECT_EQ(bt_.conn_params_get(c, nullptr), 7);
    EXPECT_EQ(bt_.conn_params_get(c, &now), 0);
    EXPECT_EQ(now.max_interval, 16);
    EXPECT_EQ(now.min_interval, 16);
    EXPECT_EQ(now.timeout, 200);
    sim().FailNext("BTS_GAP_LE_Query_Connection_Parameters", BTS_ERROR_DISCONNECT_IN_PROGRESS);
    EXPECT_EQ(bt_.conn_params_get(c, &now), 17);
    sim().FailNext("BTS_GAP_LE_Query_Connection_Parameters", BTS_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(bt_.conn_params_get(c, &now), 1);
    EXPECT_EQ(TraceCount("BTS_GAP_LE_Query_Connection_Parameters"), 3u);
}

// As peripheral our request goes to the central, whose answer comes first;
// a rejected one brings no update, and the next request is sent normally.
TEST_F(ConnTest, PeripheralParameterRequestsWaitForTheCentralsAnswer)
{
    Start(true);
    QorvBleConn_s* c = NewConn();
    ASSERT_NE(Advertise(c, QORV_BLE_ADV_PHY_1M), nullptr);
    ASSERT_NE(sim().PhoneConnect(kPhone), 0u);
    ASSERT_TRUE(WaitCalls(c, 1));
    const uint16_t link = sim().Links()[0].conn_handle;
    ASSERT_TRUE(sim().ScriptLinkStatuses(link, bluetopia_sim::LinkProcedure::Params,
                                         {BTS_HCI_UNACCEPTABLE_CONNECTION_PARAMETERS}));
    ASSERT_EQ(bt_.conn_params_set(c, QorvBleConn_params_t{40, 40, 0, 400}), 0);
    ASSERT_TRUE(WaitLog("Evt connection parameters update response accepted: false"));
    ASSERT_EQ(bt_.conn_params_set(c, QorvBleConn_params_t{40, 40, 0, 400}), 0);
    ASSERT_TRUE(WaitCalls(c, 2));
    EXPECT_EQ(Calls(c)[1], "params 40 40 0 400");
    EXPECT_TRUE(cap().Has("Evt connection parameters update response accepted: true"));
    EXPECT_EQ(TraceCount("BTS_GAP_LE_Connection_Update"), 2u);
}

// Closing by us: the Disconnection Complete tells the owner; when it never
// comes, the 30 s event timeout restarts the stack and the instance lives on.
class ConnCloseTest : public ConnTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ConnCloseTest, ClosingByUsAlsoWhenTheStackNeverReportsTheEnd)
{
    sim().DeliverEventsLocked(GetParam());
    Start(false);
    uint32_t per = sim().AddPeripheral({kPeerA, BTS_ADDRESS_RANDOM, true, false, 64});
    (void)per;
    QorvBleConn_s* c = NewConn();
    QorvBle_addr_t pa = Addr(kPeerA);
    ASSERT_EQ(bt_.conn_open(c, &pa, QORV_BLE_CONN_PHY_1M), 0);
    ASSERT_TRUE(WaitCalls(c, 1));
    EXPECT_EQ(Calls(c)[0], "opened 64");
    auto links = sim().Links();
    ASSERT_EQ(links.size(), 1u);
    uint32_t phone = links[0].phone;
    QorvBleConn_params_t params{};
    EXPECT_EQ(bt_.conn_params_get(c, &params), 0);
    EXPECT_EQ(params.max_interval, 12);

    EXPECT_EQ(bt_.conn_close(c), 0);
    ASSERT_TRUE(WaitCalls(c, 2));
    EXPECT_EQ(Calls(c)[1], "closed");
    ASSERT_TRUE(sim().WaitPhoneEvents(phone, 1));
    auto ev = sim().PhoneEvents(phone);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].kind, PhoneEvent::Kind::Disconnected);
    EXPECT_EQ(ev[0].error, BTS_HCI_LOCAL_HOST_TERMINATED);

    // Again, and this time the stack loses the Disconnection Complete.
    ASSERT_EQ(bt_.conn_open(c, &pa, QORV_BLE_CONN_PHY_1M), 0);
    ASSERT_TRUE(WaitCalls(c, 3));
    sim().SuppressDisconnectionComplete(1);
    const size_t statuses = cap().Status().size();
    EXPECT_EQ(bt_.conn_close(c), 0);
    sim().Advance(29999);
    EXPECT_EQ(cap().Status().size(), statuses);
    sim().Advance(1);
    ASSERT_TRUE(WaitLog("BluetopiaGapConn_event_timeout_timer_cb"));
    ASSERT_TRUE(WaitLog("[BTPIA] Reset complete"));
    EXPECT_EQ(Calls(c).size(), 3u);
    // The instance survived the restart and opens again.
    ASSERT_EQ(bt_.conn_open(c, &pa, QORV_BLE_CONN_PHY_1M), 0);
    ASSERT_TRUE(WaitCalls(c, 4));
    EXPECT_EQ(Calls(c)[3], "opened 64");
}

INSTANTIATE_TEST_SUITE_P(DeliveredWithAndWithoutTheStackLock, ConnCloseTest, ::testing::Bool());

// A phone connects just as the owner stops the advertising: the stack has
// ended the set already and refuses the disable, which is no stack error.
// The set's end (an extended set's Advertising Set Terminated, a legacy
// one's Connection Complete alone), heard after the advertiser started
// again, belongs to the stopped advertising and leaves the new one to the
// next phone.
TEST_F(ConnTest, StoppingAdvertisingAPhoneJustEndedIsNoStackError)
{
    struct Row {
        const char* name;
        bool extended; // the controller's
        QorvBleAdv_phy_e phy;
        const char* late_end; // the driver's line for the set's late end
    };
    const Row rows[] = {
        {"extended coded set", true, QORV_BLE_ADV_PHY_CODED, "[adv_handle:0] End of a stopped advertiser"},
        {"legacy set with a scan response on an extended controller", true, QORV_BLE_ADV_PHY_1M,
         "[adv_handle:0] Connection of a stopped advertiser"},
        {"legacy set with a scan response on a legacy controller", false, QORV_BLE_ADV_PHY_1M,
         "[adv_handle:0] Connection of a stopped advertiser"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Start(row.extended);
        QorvBleConn_s* c = NewConn();
        QorvBleAdv_s* adv = Advertise(c, row.phy);
        ASSERT_NE(adv, nullptr);
        auto scan = sim().PhoneScan();
        ASSERT_EQ(scan.size(), 1u);
        EXPECT_EQ(scan[0].legacy, row.phy == QORV_BLE_ADV_PHY_1M);
        EXPECT_EQ(scan[0].has_scan_rsp, row.phy == QORV_BLE_ADV_PHY_1M);
        QorvBleAdv_params_t p{nullptr, row.phy, 7, 0, 100};
        {
            auto hold = HoldEvents();
            ASSERT_NE(sim().PhoneConnect(kPhone), 0u);
            EXPECT_EQ(bt_.adv_stop(adv), 0);
            EXPECT_EQ(bt_.adv_start(adv, &p, c), 0);
        }
        // The late phone's GATT bearer comes after its link's events.
        ASSERT_TRUE(WaitLog("[C0:11:22:33:44:66] Evt device connection"));
        sim().Drain();
        EXPECT_TRUE(cap().Has(row.late_end));
        EXPECT_TRUE(cap().Has("[adv_handle:0] Advertiser already ended by a connection"));
        EXPECT_FALSE(cap().Has("Stack error ["));
        EXPECT_FALSE(cap().Has("Reset requested from error"));
        ASSERT_EQ(Calls(c).size(), 1u);
        EXPECT_EQ(Calls(c)[0], "closed");

        // The advertiser runs on: the next phone is the connection's peer.
        ASSERT_EQ(sim().PhoneScan().size(), 1u);
        const Address other{0xC0, 0x11, 0x22, 0x33, 0x44, 0x77};
        ASSERT_NE(sim().PhoneConnect(other), 0u);
        ASSERT_TRUE(WaitCalls(c, 2));
        EXPECT_EQ(Calls(c)[1], "opened 23");
        QorvBle_addr_t peer{};
        EXPECT_EQ(bt_.conn_addr_get(c, &peer), 0);
        EXPECT_TRUE(std::equal(other.begin(), other.end(), peer.addr));
        EXPECT_FALSE(cap().Has("Stack error ["));

        EXPECT_EQ(bt_.conn_destroy(c), 0);
        EXPECT_EQ(bt_.adv_destroy(adv), 0);
        NextRow();
    }
}

// Phones connecting and leaving, slot opens and closes and restarts meet,
// with events delivered with and without the stack lock held.
class ConnLockOrderTest : public ConnTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ConnLockOrderTest, ConnectionEventsSlotsAndRestartsNeverWaitOnEachOther)
{
    sim().DeliverEventsLocked(GetParam());
    sim().UseManualClock(false);
    Start(true);
    QorvBleConn_s* peri = NewConn();
    QorvBleConn_s* cent = NewConn();
    sim().AddPeripheral({kPeerA, BTS_ADDRESS_RANDOM, true, false, 23});
    QorvBleAdv_s* adv = bt_.adv_create(ble_);
    std::atomic<bool> done{false};
    std::atomic<int> connects{0};
    std::thread phone([&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (!done && std::chrono::steady_clock::now() < deadline) {
            uint32_t id = sim().PhoneConnect(kPhone, BTS_ADDRESS_RANDOM, 100);
            if (!id) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            ++connects;
            sim().PhoneDisconnectLink(id, BTS_HCI_REMOTE_USER_TERMINATED);
        }
    });
    // A failed assertion returns early: the phone stops before the fixture
    // tears the driver down.
    struct StopPhone {
        std::atomic<bool>& done;
        std::thread& phone;
        ~StopPhone()
        {
            done = true;
            if (phone.joinable()) phone.join();
        }
    } stop_phone{done, phone};
    QorvBle_addr_t pa = Addr(kPeerA);
    QorvBleAdv_params_t p{nullptr, QORV_BLE_ADV_PHY_CODED, 7, 0, 100};
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 20; ++i) {
            bt_.adv_start(adv, &p, peri);
            bt_.conn_open(cent, &pa, QORV_BLE_CONN_PHY_1M);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            bt_.conn_close(cent);
            bt_.adv_stop(adv);
        }
        ASSERT_TRUE(ResetAndWait());
    }
    // After the restarts a phone still connects to our advertising.
    const int before = connects.load();
    ASSERT_EQ(bt_.adv_start(adv, &p, peri), 0);
    for (int i = 0; i < 6000 && connects.load() == before; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_GT(connects.load(), before);
}

INSTANTIATE_TEST_SUITE_P(DeliveredWithAndWithoutTheStackLock, ConnLockOrderTest, ::testing::Bool());

} // namespace
} // namespace bluetopia_test
