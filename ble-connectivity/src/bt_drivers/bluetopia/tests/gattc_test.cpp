// GATT client on a central connection to a virtual peripheral: discovery of
// its database, reads and writes (long ones included) at MTU 23, the peer's
// notifications and indications, and a connection closing under a request.
#include <map>

#include "driver_fixture.h"

namespace bluetopia_test {
namespace {

using bluetopia_sim::Address;
using bluetopia_sim::PeerCharacteristic;
using bluetopia_sim::PeerDescriptor;
using bluetopia_sim::PeerService;
using Bytes = std::vector<uint8_t>;

// Open copies these bytes into a random-type address to connect to the simulated peripheral.
const Address kPeer{0xC0, 0x00, 0x00, 0x00, 0x00, 0x0C};

// Builds n bytes counting up from `from` and wrapping through uint8_t, so Seq(3, 254) is {254,
// 255, 0}. These distinct values show exactly which offsets a read or write touched.
Bytes Seq(size_t n, uint8_t from = 0)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(from + i);
    return b;
}

const Bytes kUuid128{0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};

// Battery-like service including a secondary one, a device-information-like
// service, and the secondary service reached through the include.
std::vector<PeerService> Database()
{
    // Two-byte UUIDs are written low byte first: {0x0F, 0x18} shows up as "180F" in the discovery
    // test. Service a includes the secondary service at 0x0020. Its characteristic at 0x0003 holds
    // 50 bytes, more than one MTU-23 read returns, and has one descriptor at 0x0004.
    PeerService a{0x0001, 0x0009, false, {0x0F, 0x18}, {0x0020}, {}};
    a.characteristics.push_back({0x0003, 0x1A, {0x19, 0x2A}, Seq(50), {{0x0004, {0x02, 0x29}, {0, 0}}}});
    // 22 bytes: exactly as much as one read returns at MTU 23.
    a.characteristics.push_back({0x0006, 0x0A, kUuid128, Seq(22, 100), {}});
    // 20 bytes: short enough for a single read.
    a.characteristics.push_back({0x0008, 0x02, {0x00, 0x2B}, Seq(20, 200), {}});
    PeerService b{0x0010, 0x0015, false, {0x0A, 0x18}, {}, {}};
    b.characteristics.push_back({0x0012, 0x0A, {0x29, 0x2A}, {'h', 'e', 'l', 'l', 'o'}, {}});
    // The secondary service is reachable only through a's include; discovery reports no
    // characteristics for it.
    PeerService s{0x0020, 0x0022, true, {0x34, 0x12}, {}, {}};
    s.characteristics.push_back({0x0022, 0x02, {0x01, 0x2C}, {1}, {}});
    return {a, b, s};
}

// status carries the ATT-mapped result for reads and writes. It also holds the MTU for "opened"
// and the notification type for "notify".
struct Result {
    std::string what; // "read", "write", "notify", "db"
    uint32_t handle = 0;
    int status = 0;
    uint32_t offset = 0;
    Bytes data;
};

// What the driver's GATT client callbacks delivered, in order.
struct Results {
    std::mutex mu;
    std::vector<Result> all;
    // One process-wide instance, because the C callbacks below carry no context pointer that
    // points to it.
    static Results& Get()
    {
        static Results r;
        return r;
    }
    // Adds under its own mutex, then notifies Capture's condition variable while holding Capture's
    // mutex. This wakes a WaitResults blocked in cap().WaitFor so it rechecks Size().
    void Add(Result r)
    {
        {
            std::lock_guard<std::mutex> lk(mu);
            all.push_back(std::move(r));
        }
        auto& cap = Capture::Get();
        std::lock_guard<std::mutex> lk(cap.mu);
        cap.cv.notify_all();
    }
    // Moves the list out and clears the moved-from vector, so later Adds start from an empty list.
    std::vector<Result> Take()
    {
        std::lock_guard<std::mutex> lk(mu);
        auto r = std::move(all);
        all.clear();
        return r;
    }
    size_t Size()
    {
        std::lock_guard<std::mutex> lk(mu);
        return all.size();
    }
};

void OnRead(QorvBleConn_s*, uint32_t h, QorvBleGattc_gatt_ecode_e st, uint32_t off, uint32_t len, const uint8_t* d,
            void*)
{
    // A null data pointer gives empty bytes, so failed reads compare equal to {} in the tables.
    Results::Get().Add({"read", h, int(st), off, d ? Bytes(d, d + len) : Bytes{}});
}
void OnWrite(QorvBleConn_s*, uint32_t h, QorvBleGattc_gatt_ecode_e st, void*)
{
    Results::Get().Add({"write", h, int(st), 0, {}});
}
void OnNotify(QorvBleConn_s*, uint32_t h, QorvBleGattc_notify_type_e type, uint32_t len, const uint8_t* d)
{
    // The notify type is stored in status and compared against QORV_BLE_GATTC_NOTIFICATION or
    // INDICATION.
    Results::Get().Add({"notify", h, int(type), 0, d ? Bytes(d, d + len) : Bytes{}});
}
void OnDb(QorvBleConn_s*, QorvBleGattc_error_e r, void*)
{
    Results::Get().Add({"db", 0, int(r), 0, {}});
}
// The negotiated MTU goes into status; Open checks only that "opened" arrived.
void Opened(QorvBleConn_s*, uint16_t mtu)
{
    Results::Get().Add({"opened", 0, int(mtu), 0, {}});
}
void Closed(QorvBleConn_s*) {}

// A zero count returns an empty vector without reading the handles pointer.
std::vector<uint32_t> Handles(const QorvBleGattc_handle_list_t& l)
{
    return l.count ? std::vector<uint32_t>(l.handles, l.handles + l.count) : std::vector<uint32_t>{};
}
// Renders handles in decimal, comma-separated: {3, 6, 8} gives "[3,6,8]", none gives "[]".
std::string Join(const QorvBleGattc_handle_list_t& l)
{
    std::string s;
    for (uint32_t h : Handles(l)) s += (s.empty() ? "" : ",") + std::to_string(h);
    return "[" + s + "]";
}
using Texts = std::map<uint32_t, std::string>;
// Writes one line of text keyed by the record's handle. A null record leaves the map as it was, so
// a handle that yields no record leaves no key, or keeps an earlier one.
void ServiceText(QorvBleConn_s*, const QorvBleGattc_service_t* s, void* ctx)
{
    if (s)
        (*static_cast<Texts*>(ctx))[s->handle] = std::string(s->secondary ? "secondary " : "service ") + s->uuid + " incl " + Join(s->included) +
                                                 " by " + Join(s->included_by) + " chars " + Join(s->chars);
}
void CharText(QorvBleConn_s*, const QorvBleGattc_char_t* c, void* ctx)
{
    if (c)
        (*static_cast<Texts*>(ctx))[c->handle] = std::string("char ") + c->uuid + " of " + std::to_string(c->service) +
                                                 " props " + std::to_string(c->properties) + " descs " +
                                                 Join(c->descs);
}
void DescText(QorvBleConn_s*, const QorvBleGattc_desc_t* d, void* ctx)
{
    if (d) (*static_cast<Texts*>(ctx))[d->handle] = std::string("desc ") + d->uuid + " of " + std::to_string(d->chr);
}

// Only the notify callback is fixed per connection; read, write and discovery callbacks are given
// with each request.
const QorvBleGattc_cbs_t kGattc{OnNotify};
const QorvBleConn_cbs_t kCbs{Opened, Closed, nullptr, nullptr, nullptr, nullptr, &kGattc, nullptr};

class GattcTest : public DriverTest {
protected:
    void SetUp() override
    {
        DriverTest::SetUp();
        // Results outlives tests, so anything an earlier test left behind is discarded here.
        Results::Get().Take();
    }
    // A connection to a peripheral serving Database() at `mtu`.
    void Open(uint16_t mtu = 23)
    {
        CreateOk();
        bluetopia_sim::Peripheral p;
        p.address = kPeer;
        p.mtu = mtu;
        peer_ = sim().AddPeripheral(p);
        sim().SetPeerDatabase(peer_, Database());
        conn_ = bt_.conn_create(ble_, &kCbs);
        ASSERT_NE(conn_, nullptr);
        QorvBle_addr_t a{QORV_BLE_ADDR_TYPE_RANDOM, {}};
        std::copy(kPeer.begin(), kPeer.end(), a.addr);
        ASSERT_EQ(bt_.conn_open(conn_, &a, QORV_BLE_CONN_PHY_1M), 0);
        ASSERT_TRUE(WaitResults(1));
        ASSERT_EQ(Results::Get().Take()[0].what, "opened");
        // The driver asks the peer for an MTU exchange once the link is open:
        // let it be answered, so that the tables see only their own requests.
        ASSERT_TRUE(cap().WaitFor([](Capture& c) {
            for (const auto& l : c.log)
                if (l.text.find("Evt client mtu update response") != std::string::npos) return true;
            return false;
        }));
        sim().Drain();
    }
    bool WaitResults(size_t n)
    {
        return cap().WaitFor([&](Capture&) { return Results::Get().Size() >= n; });
    }
    // Keeps stack calls whose name starts with "BTS_GATT_" and contains "Request", dropping that
    // 9-character prefix. "BTS_GATT_Read_Value_Request" with args "1, 1, 18, 0" becomes
    // "Read_Value_Request(1, 1, 18, 0)".
    std::vector<std::string> Requests()
    {
        std::vector<std::string> out;
        for (const auto& t : sim().Trace())
            if (t.op.find("BTS_GATT_") == 0 && t.op.find("Request") != std::string::npos)
                out.push_back(t.op.substr(9) + "(" + t.args + ")");
        return out;
    }
    size_t TraceCount(const std::string& op)
    {
        size_t n = 0;
        for (const auto& t : sim().Trace())
            if (t.op == op) ++n;
        return n;
    }
    QorvBleConn_s* conn_ = nullptr;
    uint32_t peer_ = 0;
};

TEST_F(GattcTest, DiscoveryGivesThePeripheralsDatabase)
{
    Open();
    // Clearing the trace here means the single Start_Service_Discovery counted below belongs to
    // this update.
    sim().ClearTrace();
    ASSERT_EQ(bt_.gattc_db_update(conn_, OnDb, nullptr), 0);
    ASSERT_TRUE(WaitResults(1));
    EXPECT_EQ(Results::Get().Take()[0].status, 0);
    EXPECT_EQ(TraceCount("BTS_GATT_Start_Service_Discovery"), 1u);

    std::vector<uint32_t> primaries;
    ASSERT_EQ(bt_.gattc_primary_services_get(
                  conn_, [](QorvBleConn_s*, const QorvBleGattc_handle_list_t* l, void* ctx) {
                      *static_cast<std::vector<uint32_t>*>(ctx) = Handles(*l);
                  },
                  &primaries),
              0);
    // 0x0020 is a secondary service, so it is not among the primaries even though it was
    // discovered.
    EXPECT_EQ(primaries, (std::vector<uint32_t>{0x0001, 0x0010}));

    // Each record rendered as text, by handle.
    std::map<uint32_t, std::string> got;
    // Handles appear in decimal in the text, so 0x0010 is "16" and 0x0012 is "18".
    for (uint32_t h : {0x0001u, 0x0010u, 0x0020u})
        ASSERT_EQ(bt_.gattc_service_get(conn_, h, ServiceText, &got), 0);
    for (uint32_t h : {0x0003u, 0x0006u, 0x0008u, 0x0012u, 0x0004u})
        ASSERT_EQ(bt_.gattc_char_get(conn_, h, CharText, &got), 0);
    // desc_get on 0x0003, a characteristic, adds no descriptor text: key 3 keeps its
    // characteristic line in want. The wrong-kind lookups still return 0.
    for (uint32_t h : {0x0004u, 0x0003u})
        ASSERT_EQ(bt_.gattc_desc_get(conn_, h, DescText, &got), 0);
    const std::map<uint32_t, std::string> want{
        {0x0001, "service 180F incl [32] by [] chars [3,6,8]"},
        {0x0010, "service 180A incl [] by [] chars [18]"},
        {0x0020, "secondary 1234 incl [] by [1] chars []"},
        {0x0003, "char 2A19 of 1 props 26 descs [4]"},
        {0x0006, "char EFCDAB89-6745-2301-FEDC-BA9876543210 of 1 props 10 descs []"},
        {0x0008, "char 2B00 of 1 props 2 descs []"},
        {0x0012, "char 2A29 of 16 props 10 descs []"},
        {0x0004, "desc 2902 of 3"},
    };
    // The secondary service is no primary one, and discovery reports none of
    // its characteristics: a record of its include alone.
    EXPECT_EQ(got, want);
}

TEST_F(GattcTest, DiscoveryEndedByTheStackCompletesWithItsErrorAndNoPartialDatabase)
{
    Open();
    // ATT error 0x0E on the service at 0x0010 ends discovery partway through the database.
    sim().SetPeerAttError(peer_, 0x0010, 0x0E); // the second service fails
    ASSERT_EQ(bt_.gattc_db_update(conn_, OnDb, nullptr), 0);
    ASSERT_TRUE(WaitResults(1));
    EXPECT_EQ(Results::Get().Take()[0].status, QORV_BLE_GATTC_FAILURE);
    // The value starts at 99, so reading 0 proves the callback ran and found an empty database
    // rather than service 0x0001 alone.
    uint32_t count = 99;
    ASSERT_EQ(bt_.gattc_primary_services_get(
                  conn_, [](QorvBleConn_s*, const QorvBleGattc_handle_list_t* l, void* c) { *static_cast<uint32_t*>(c) = l->count; },
                  &count),
              0);
    EXPECT_EQ(count, 0u);
    // A later update on a healthy peer succeeds.
    sim().SetPeerAttError(peer_, 0x0010, 0);
    ASSERT_EQ(bt_.gattc_db_update(conn_, OnDb, nullptr), 0);
    ASSERT_TRUE(WaitResults(1));
    EXPECT_EQ(Results::Get().Take()[0].status, 0);
}

TEST_F(GattcTest, SecondUpdateAbortsTheFirstAndRebuildsTheCopyFromNothing)
{
    Open();
    // The silent peer leaves the first discovery waiting for a response that never comes.
    sim().SetPeerSilent(peer_, true); // the first discovery hangs
    ASSERT_EQ(bt_.gattc_db_update(conn_, OnDb, nullptr), 0);
    sim().SetPeerSilent(peer_, false);
    // The second update stops the first discovery, which is the one Stop_Service_Discovery counted
    // below. The first callback gets ABORTED before this call returns, so it comes first in the
    // results.
    ASSERT_EQ(bt_.gattc_db_update(conn_, OnDb, nullptr), 0);
    ASSERT_TRUE(WaitResults(2));
    auto res = Results::Get().Take();
    EXPECT_EQ(res[0].status, QORV_BLE_GATTC_ABORTED); // called during the second call
    EXPECT_EQ(res[1].status, 0);
    // And once more while nothing runs: the copy holds each service once.
    ASSERT_EQ(bt_.gattc_db_update(conn_, OnDb, nullptr), 0);
    ASSERT_TRUE(WaitResults(1));
    EXPECT_EQ(Results::Get().Take()[0].status, 0);
    std::vector<uint32_t> primaries;
    ASSERT_EQ(bt_.gattc_primary_services_get(
                  conn_, [](QorvBleConn_s*, const QorvBleGattc_handle_list_t* l, void* ctx) {
                      *static_cast<std::vector<uint32_t>*>(ctx) = Handles(*l);
                  },
                  &primaries),
              0);
    // Still exactly two primaries after three updates: each update starts from an empty copy
    // instead of adding to the old one.
    EXPECT_EQ(primaries, (std::vector<uint32_t>{0x0001, 0x0010}));
    EXPECT_EQ(TraceCount("BTS_GATT_Stop_Service_Discovery"), 1u);
}

// At MTU 23, one read returns at most 22 bytes. In the request text, the third number is the
// handle in decimal and the last is the offset.
TEST_F(GattcTest, ReadTableAtMtu23)
{
    Open(23);
    struct Row {
        const char* name;
        uint32_t handle, offset, max_len;
        uint8_t inject; // ATT error from offset 22 on (0: none)
        int status;
        uint32_t got_offset;
        Bytes value;
        std::vector<std::string> requests;
    };
    // Traces: 22 bytes fill one response exactly, so a blob at 22 finds the end. A 50-byte value
    // is read at 0, 22 and 44 (22+22+6). From offset 10, reads at 10 and 32 return 22+18 = 40
    // bytes. A limit of 20 stops after one read. An error at 22 fails the whole read with no
    // partial data. A 20-byte value ends before its injected error is reached.
    const Row rows[] = {
        {"short value: one plain read", 0x0012, 0, 0, 0, 0, 0, {'h', 'e', 'l', 'l', 'o'},
         {"Read_Value_Request(1, 1, 18, 0)"}},
        {"exactly one PDU: a blob finds the end", 0x0006, 0, 0, 0, 0, 0, Seq(22, 100),
         {"Read_Value_Request(1, 1, 6, 0)", "Read_Long_Value_Request(1, 1, 6, 22)"}},
        {"limit below the PDU: one read", 0x0003, 0, 20, 0, 0, 0, Seq(20), {"Read_Value_Request(1, 1, 3, 0)"}},
        {"long value", 0x0003, 0, 0, 0, 0, 0, Seq(50),
         {"Read_Value_Request(1, 1, 3, 0)", "Read_Long_Value_Request(1, 1, 3, 22)",
          "Read_Long_Value_Request(1, 1, 3, 44)"}},
        {"long value at an offset", 0x0003, 10, 0, 0, 0, 10, Seq(40, 10),
         {"Read_Long_Value_Request(1, 1, 3, 10)", "Read_Long_Value_Request(1, 1, 3, 32)"}},
        {"error on a later chunk", 0x0003, 0, 0, 0x0E, 14, 0, {},
         {"Read_Value_Request(1, 1, 3, 0)", "Read_Long_Value_Request(1, 1, 3, 22)"}},
        {"a short value ends before an error further on", 0x0008, 0, 0, 0xFE, 0, 0, Seq(20, 200), {"Read_Value_Request(1, 1, 8, 0)"}},
        {"unknown handle: invalid handle", 0x0099, 0, 0, 0, 1, 0, {}, {"Read_Value_Request(1, 1, 153, 0)"}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        sim().ClearTrace();
        // The last argument makes the error apply only from offset 22 on, so the first read still
        // succeeds.
        if (r.inject) sim().SetPeerAttError(peer_, uint16_t(r.handle), r.inject, 22);
        ASSERT_EQ(bt_.gattc_char_value_read(conn_, r.handle, r.offset, r.max_len, OnRead, nullptr), 0);
        ASSERT_TRUE(WaitResults(1));
        // Draining lets any trailing request reach the trace before it is compared.
        sim().Drain();
        auto res = Results::Get().Take();
        ASSERT_EQ(res.size(), 1u);
        EXPECT_EQ(res[0].status, r.status);
        EXPECT_EQ(res[0].offset, r.got_offset);
        EXPECT_EQ(res[0].data, r.value);
        EXPECT_EQ(Requests(), r.requests);
        // Clears the injected error so later rows and the mapping loop start clean.
        if (r.inject) sim().SetPeerAttError(peer_, uint16_t(r.handle), 0);
    }
    // Error code mapping of an error on the first request.
    for (auto [code, status] : std::vector<std::pair<uint8_t, int>>{{0x02, 2}, {0x13, 19}, {0xFC, 20}, {0xFE, 22},
                                                                    {0x14, 24}, {0x80, 24}}) {
        SCOPED_TRACE(int(code));
        sim().SetPeerAttError(peer_, 0x0012, code);
        ASSERT_EQ(bt_.gattc_desc_value_read(conn_, 0x0012, 0, 0, OnRead, nullptr), 0);
        ASSERT_TRUE(WaitResults(1));
        EXPECT_EQ(Results::Get().Take()[0].status, status);
    }
}

// The second long read is queued until the first one's last blob is answered. The results and the
// trace show the two reads in sequence, never interleaved.
TEST_F(GattcTest, TwoLongReadsOnAConnectionRunOneAfterTheOther)
{
    Open(23);
    sim().ClearTrace();
    ASSERT_EQ(bt_.gattc_char_value_read(conn_, 0x0003, 0, 0, OnRead, nullptr), 0);
    ASSERT_EQ(bt_.gattc_char_value_read(conn_, 0x0006, 0, 0, OnRead, nullptr), 0);
    ASSERT_TRUE(WaitResults(2));
    auto res = Results::Get().Take();
    EXPECT_EQ(res[0].handle, 0x0003u);
    EXPECT_EQ(res[0].data, Seq(50));
    EXPECT_EQ(res[1].handle, 0x0006u);
    EXPECT_EQ(res[1].data, Seq(22, 100));
    const std::vector<std::string> want{
        "Read_Value_Request(1, 1, 3, 0)", "Read_Long_Value_Request(1, 1, 3, 22)",
        "Read_Long_Value_Request(1, 1, 3, 44)", "Read_Value_Request(1, 1, 6, 0)",
        "Read_Long_Value_Request(1, 1, 6, 22)"};
    EXPECT_EQ(Requests(), want);
}

// A plain write of 2 bytes is one Write_Request. At MTU 23, a prepared write carries at most 18
// bytes, so 30 bytes go as 18 at offset 0 and 12 at offset 18, then Execute. In Prepare_Write the
// numbers are handle, length, offset.
TEST_F(GattcTest, WriteTableAtMtu23)
{
    Open(23);
    struct Row {
        const char* name;
        uint32_t handle;
        bool with_rsp;
        uint32_t offset;
        Bytes value;
        Bytes stored; // the peer's value afterwards
        std::vector<std::string> requests;
    };
    const Row rows[] = {
        {"with response", 0x0012, true, 0, {'a', 'b'}, {'a', 'b'}, {"Write_Request(1, 1, 18, 2)"}},
        {"empty value", 0x0012, true, 0, {}, {}, {"Write_Request(1, 1, 18, 0)"}},
        {"long: prepared chunks and execute", 0x0008, true, 0, Seq(30, 7), Seq(30, 7),
         {"Prepare_Write_Request(1, 1, 8, 18, 0)", "Prepare_Write_Request(1, 1, 8, 12, 18)",
          "Execute_Write_Request(1, 1, 1)"}},
        {"long without response is a prepared write too", 0x0006, false, 0, Seq(30, 1), Seq(30, 1),
         {"Prepare_Write_Request(1, 1, 6, 18, 0)", "Prepare_Write_Request(1, 1, 6, 12, 18)",
          "Execute_Write_Request(1, 1, 1)"}},
        {"at an offset", 0x0003, true, 4, Seq(10, 90), [] {
             Bytes b = Seq(50);
             for (int i = 0; i < 10; ++i) b[size_t(4 + i)] = uint8_t(90 + i);
             return b;
         }(),
         {"Prepare_Write_Request(1, 1, 3, 10, 4)", "Execute_Write_Request(1, 1, 1)"}},
        {"without response", 0x0012, false, 0, {'z'}, {'z'}, {"Write_Without_Response_Request(1, 1, 18, 1)"}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        sim().ClearTrace();
        ASSERT_EQ(bt_.gattc_char_value_write(conn_, r.handle, r.with_rsp, r.offset, uint32_t(r.value.size()),
                                             r.value.data(), OnWrite, nullptr),
                  0);
        ASSERT_TRUE(WaitResults(1));
        sim().Drain();
        auto res = Results::Get().Take();
        ASSERT_EQ(res.size(), 1u);
        EXPECT_EQ(res[0].status, 0);
        EXPECT_EQ(sim().PeerValue(peer_, uint16_t(r.handle)), r.stored);
        EXPECT_EQ(Requests(), r.requests);
    }
    // An ATT error on the write reaches the callback mapped.
    sim().SetPeerAttError(peer_, 0x0012, 0x03);
    const uint8_t one = 1;
    ASSERT_EQ(bt_.gattc_desc_value_write(conn_, 0x0012, 0, 1, &one, OnWrite, nullptr), 0);
    ASSERT_TRUE(WaitResults(1));
    EXPECT_EQ(Results::Get().Take()[0].status, 3);
}

TEST_F(GattcTest, WriteWithoutResponseOnAFullQueueIsRetriedEvery250ms)
{
    Open(23);
    // The next two Write_Without_Response calls fail with a full buffer: the attempt at 0 ms and
    // the retry at 250 ms.
    sim().FailNext("BTS_GATT_Write_Without_Response_Request", BTS_ERROR_INSUFFICIENT_BUFFER_SPACE, 2);
    const uint8_t v[] = {7, 8};
    ASSERT_EQ(bt_.gattc_char_value_write(conn_, 0x0012, 0, 0, 2, v, OnWrite, nullptr), 0);
    // No callback before the first retry is due, and none after it fails again.
    sim().Advance(249);
    EXPECT_EQ(Results::Get().Size(), 0u);
    sim().Advance(1); // still full
    EXPECT_EQ(Results::Get().Size(), 0u);
    // The third attempt, at 500 ms, goes through, so the callback fires only once the write is
    // sent, and three calls appear in the trace.
    sim().Advance(250);
    ASSERT_TRUE(WaitResults(1));
    EXPECT_EQ(Results::Get().Take()[0].status, 0);
    EXPECT_EQ(sim().PeerValue(peer_, 0x0012), (Bytes{7, 8}));
    EXPECT_EQ(TraceCount("BTS_GATT_Write_Without_Response_Request"), 3u);
}

TEST_F(GattcTest, NotificationsAndIndicationsReachTheCallbackAndConfirmationsThePeer)
{
    Open(23);
    ASSERT_TRUE(sim().PeerNotify(peer_, 0x0003, {1, 2, 3}, false));
    // Two indications are now pending on 0x0003, each waiting for a confirmation.
    ASSERT_TRUE(sim().PeerNotify(peer_, 0x0003, {4}, true));
    ASSERT_TRUE(sim().PeerNotify(peer_, 0x0003, {5}, true));
    ASSERT_TRUE(WaitResults(3));
    auto res = Results::Get().Take();
    EXPECT_EQ(res[0].status, QORV_BLE_GATTC_NOTIFICATION);
    EXPECT_EQ(res[0].data, (Bytes{1, 2, 3}));
    EXPECT_EQ(res[1].status, QORV_BLE_GATTC_INDICATION);
    EXPECT_EQ(res[2].data, Bytes{5});
    // Returns 1 when no indication is pending on the handle.
    EXPECT_EQ(bt_.gattc_char_value_notify_confirm(conn_, 0x0006), 1); // nothing pending on that handle
    // One confirm on 0x0003 answers both pending indications, so the peer counts 2 and a further
    // confirm finds nothing left.
    EXPECT_EQ(bt_.gattc_char_value_notify_confirm(conn_, 0x0003), 0);
    EXPECT_EQ(sim().PeerConfirmations(peer_), 2u);
    EXPECT_EQ(bt_.gattc_char_value_notify_confirm(conn_, 0x0003), 1);
}

TEST_F(GattcTest, RequestsPendingWhenTheConnectionClosesCompleteWithAnErrorAtOnce)
{
    Open(23);
    // A silent peer keeps all four requests below pending until the link drops.
    sim().SetPeerSilent(peer_, true);
    ASSERT_EQ(bt_.gattc_char_value_read(conn_, 0x0003, 0, 0, OnRead, nullptr), 0);
    ASSERT_EQ(bt_.gattc_char_value_read(conn_, 0x0006, 0, 0, OnRead, nullptr), 0); // waits behind the first
    const uint8_t v = 1;
    ASSERT_EQ(bt_.gattc_char_value_write(conn_, 0x0012, 1, 0, 1, &v, OnWrite, nullptr), 0);
    ASSERT_EQ(bt_.gattc_db_update(conn_, OnDb, nullptr), 0);
    sim().Drain();
    EXPECT_EQ(Results::Get().Size(), 0u);
    auto links = sim().Links();
    ASSERT_EQ(links.size(), 1u);
    // The disconnect comes from the peer's side of the link, not from the driver.
    sim().PhoneDisconnectLink(links[0].phone);
    // All four requests complete once the link is gone, including the read that was still queued
    // and never sent.
    ASSERT_TRUE(WaitResults(4));
    std::map<std::string, int> got;
    for (const auto& r : Results::Get().Take()) got[r.what + std::to_string(r.handle)] = r.status;
    // Reads and the write end with status 24; the database update ends with 1. Keys are kind plus
    // handle in decimal.
    const std::map<std::string, int> want{{"read3", 24}, {"read6", 24}, {"write18", 24}, {"db0", 1}};
    EXPECT_EQ(got, want);
}

} // namespace
} // namespace bluetopia_test
