// The simulated host stack keeps the guarantees the driver relies on.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <mutex>
#include <utility>
#include <vector>
#include <nlohmann/json.hpp>
#include <thread>

#include "bluetopia_sim/sim.h"

namespace {

using bluetopia_sim::Sim;

// A USB transport description built once by an immediately invoked lambda. It is zero-initialised,
// then gets its kind and a size taken from the USB transport struct; every BTS_Initialize call in
// these tests passes its address.
const BTS_Transport_t kUsb = [] {
    BTS_Transport_t t{};
    t.kind = BTS_TRANSPORT_USB;
    t.size = sizeof(BTS_Usb_Transport_t);
    return t;
}();

// Fixture for every test below. Each test starts from a reset simulator on the manual clock, so
// simulated time moves only through Advance and timer and advertiser moments land exactly. A test
// that ends its stack itself sets id_ back to 0 so that TearDown does not shut it down a second
// time.
class SimTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Reset comes before the clock choice, so the choice applies to the fresh state; a test
        // that wants the real clock switches it off in its own body, after SetUp.
        sim().Reset();
        sim().UseManualClock(true);
    }
    void TearDown() override
    {
        // Only a positive identifier is a live stack; 0 means Open never succeeded or the test
        // already ended the stack.
        if (id_ > 0) BTS_Shutdown(unsigned(id_));
        // Sim::Get() is one instance shared by every test in the process, so it is reset on the
        // way out as well as on the way in.
        sim().Reset();
    }
    static Sim& sim() { return Sim::Get(); }
    void Open()
    {
        // On failure ASSERT_GT returns from Open only, not from the calling test; id_ keeps the
        // non-positive result, so TearDown skips Shutdown.
        id_ = BTS_Initialize(&kUsb);
        ASSERT_GT(id_, 0);
    }
    // Positive while this test holds an open stack, 0 when TearDown has nothing to shut down.
    int id_ = 0;
};

// Once a stack is shut down, its identifier is refused by a data call, by Lock and by a repeated
// Shutdown alike, each with the invalid-identifier error.
TEST_F(SimTest, IdentifierIsInvalidAfterShutdown)
{
    Open();
    uint8_t status, version;
    EXPECT_EQ(BTS_HCI_Read_Local_Version(unsigned(id_), &status, &version), 0);
    EXPECT_EQ(BTS_Shutdown(unsigned(id_)), 0);
    EXPECT_EQ(BTS_HCI_Read_Local_Version(unsigned(id_), &status, &version), BTS_ERROR_INVALID_BLUETOOTH_STACK_ID);
    EXPECT_EQ(BTS_Lock(unsigned(id_)), BTS_ERROR_INVALID_BLUETOOTH_STACK_ID);
    EXPECT_EQ(BTS_Shutdown(unsigned(id_)), BTS_ERROR_INVALID_BLUETOOTH_STACK_ID);
    // The stack is already gone, so TearDown must not shut it down again.
    id_ = 0;
}

// The holder takes the lock twice, and a call from another thread stays blocked until both
// Unlocks. This shows that the lock counts its holder's acquisitions rather than releasing on the
// first Unlock.
TEST_F(SimTest, LockExcludesOtherCallsAndIsReentrant)
{
    Open();
    unsigned id = unsigned(id_);
    ASSERT_EQ(BTS_Lock(id), 0);
    ASSERT_EQ(BTS_Lock(id), 0); // re-entrant for its holder
    BTS_BD_ADDR_t a;
    // The holder's own calls go through while it holds the lock.
    EXPECT_EQ(BTS_GAP_LE_Query_Local_Address(id, &a), 0);
    // The same query from a second thread has to wait for the stack lock, so its future stays
    // unready while the lock is held.
    auto other = std::async(std::launch::async, [id] {
        BTS_BD_ADDR_t b;
        return BTS_GAP_LE_Query_Local_Address(id, &b);
    });
    // A timeout here means the call is still blocked; if the call had returned an error, the
    // future would be ready instead.
    EXPECT_EQ(other.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    BTS_Unlock(id);
    // One Unlock of two still leaves the lock held, so the other thread keeps waiting.
    EXPECT_EQ(other.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    BTS_Unlock(id);
    // After the second Unlock the blocked call completes; 5 s is only an upper bound that leaves
    // room for thread scheduling.
    ASSERT_EQ(other.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(other.get(), 0);
}

// Written by a timer callback on another thread and read by the test. fired is atomic because the
// test reads it while that thread may be writing it.
struct TimerLog {
    std::atomic<int> fired{0};
    std::thread::id thread;
    unsigned timer_id = 0;
};

// On the manual clock a 1000 ms timer fires exactly when the clock reaches its due time. It fires
// once, on a thread other than the test's, and passes the identifier that Start_Timer returned.
TEST_F(SimTest, TimerFiresOnceOnItsOwnThreadAtItsTime)
{
    Open();
    TimerLog log;
    auto cb = [](unsigned, unsigned timer_id, void* p) {
        auto* l = static_cast<TimerLog*>(p);
        l->thread = std::this_thread::get_id();
        l->timer_id = timer_id;
        l->fired++;
    };
    int t = BTS_Start_Timer(unsigned(id_), 1000, cb, &log);
    ASSERT_GT(t, 0);
    // A zero timeout is refused with INVALID_PARAMETER.
    EXPECT_EQ(BTS_Start_Timer(unsigned(id_), 0, cb, &log), BTS_ERROR_INVALID_PARAMETER);
    // After 999 ms the timer is 1 ms short; the following Advance(1) lands exactly on its due
    // time.
    sim().Advance(999);
    EXPECT_EQ(log.fired.load(), 0);
    sim().Advance(1);
    EXPECT_EQ(log.fired.load(), 1);
    EXPECT_EQ(log.timer_id, unsigned(t));
    EXPECT_NE(log.thread, std::this_thread::get_id());
    // Another 5000 ms brings no second call: the timer is one-shot.
    sim().Advance(5000);
    EXPECT_EQ(log.fired.load(), 1);
    // A stopped timer never fires.
    TimerLog stopped;
    int t2 = BTS_Start_Timer(unsigned(id_), 10, cb, &stopped);
    EXPECT_EQ(BTS_Stop_Timer(unsigned(id_), unsigned(t2)), 0);
    sim().Advance(100);
    EXPECT_EQ(stopped.fired.load(), 0);
}

// Without the manual clock a 5 ms timer fires on its own. The loop waits at most 200 × 5 ms = 1 s
// for the first call, then checks that there was exactly one.
TEST_F(SimTest, RealClockTimersFireWithoutAdvance)
{
    // SetUp turned the manual clock on; this test turns it off again before opening the stack.
    sim().UseManualClock(false);
    Open();
    TimerLog log;
    ASSERT_GT(BTS_Start_Timer(
                  unsigned(id_), 5, [](unsigned, unsigned, void* p) { static_cast<TimerLog*>(p)->fired++; }, &log),
              0);
    for (int i = 0; i < 200 && log.fired.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(log.fired.load(), 1);
}

// Filled by OnScan on the event thread and read by the test after Emit returns. lock_free records
// whether another thread could take the stack lock during delivery, and id is the stack that the
// probe locks.
struct EventLog {
    std::thread::id thread;
    std::vector<BTS_Adv_Report_t> reports;
    std::vector<std::vector<uint8_t>> data;
    bool lock_free = false;
    unsigned id = 0;
};

// The lock is re-entrant, so a Lock from the delivering thread would succeed even if that thread
// held the lock. Only a separate thread can show whether the lock is free, and join makes sure its
// result is stored before the callback goes on.
void OnScan(unsigned, const BTS_GAP_LE_Event_t* ev, void* p)
{
    auto* l = static_cast<EventLog*>(p);
    l->thread = std::this_thread::get_id();
    // The stack lock is free for us while an event is delivered.
    std::thread probe([l] {
        l->lock_free = BTS_Lock(l->id) == 0;
        if (l->lock_free) BTS_Unlock(l->id);
    });
    probe.join();
    // On a wrong event type ASSERT_EQ returns from the callback without recording anything, and
    // the test's size check then fails.
    ASSERT_EQ(ev->type, uint32_t(BTS_ET_LE_ADVERTISING_REPORT));
    // For an advertising report event, data points to a report event holding count reports.
    const auto* e = static_cast<const BTS_Adv_Report_Event_t*>(ev->data);
    for (uint32_t i = 0; i < e->count; ++i) {
        l->reports.push_back(e->reports[i]);
        // Each report's bytes are copied into the log so that the test can compare them after the
        // callback has returned.
        l->data.emplace_back(e->reports[i].data, e->reports[i].data + e->reports[i].data_length);
    }
}

// An active scan of a scannable advertiser that has a scan response gives two reports per Emit:
// the advertisement first, then the scan response, each with its own data.
TEST_F(SimTest, AdvertisingReportsArriveOnEventThreadWithoutTheLock)
{
    Open();
    EventLog log;
    log.id = unsigned(id_);
    ASSERT_EQ(BTS_GAP_LE_Perform_Scan(unsigned(id_), BTS_SCAN_ACTIVE, 118, 118, 0, 0, 1, OnScan, &log), 0);
    // A second scan while one is running is refused with SCAN_ACTIVE.
    EXPECT_EQ(BTS_GAP_LE_Perform_Scan(unsigned(id_), BTS_SCAN_ACTIVE, 118, 118, 0, 0, 1, OnScan, &log),
              BTS_ERROR_SCAN_ACTIVE);
    bluetopia_sim::Advertiser a;
    a.kind = bluetopia_sim::AdvKind::AdvScanInd;
    // The advertiser's address is written most significant byte first, and reports carry it least
    // significant first, so 0xC0 ends up at b[5] and 5 at b[0].
    a.address = {0xC0, 1, 2, 3, 4, 5};
    a.rssi = -70;
    a.adv_data = {1, 2, 3};
    a.scan_rsp = {9};
    // AddAdvertiser returns the identifier that Emit takes; the reports are checked as soon as
    // Emit returns.
    sim().Emit(sim().AddAdvertiser(a));
    ASSERT_EQ(log.reports.size(), 2u);
    EXPECT_NE(log.thread, std::this_thread::get_id());
    EXPECT_TRUE(log.lock_free);
    EXPECT_EQ(log.reports[0].kind, uint32_t(BTS_ADV_SCAN_IND));
    EXPECT_EQ(log.reports[1].kind, uint32_t(BTS_SCAN_RSP));
    EXPECT_EQ(log.reports[0].rssi, -70);
    EXPECT_EQ(log.reports[0].address.b[0], 5); // least significant first
    EXPECT_EQ(log.reports[0].address.b[5], 0xC0);
    EXPECT_EQ(log.data[0], std::vector<uint8_t>({1, 2, 3}));
    EXPECT_EQ(log.data[1], std::vector<uint8_t>({9}));
    ASSERT_EQ(BTS_GAP_LE_Cancel_Scan(unsigned(id_)), 0);
    // A second cancel finds no scan running and gets INVALID_STATE.
    EXPECT_EQ(BTS_GAP_LE_Cancel_Scan(unsigned(id_)), BTS_ERROR_INVALID_STATE);
    // With scanning cancelled, another Emit adds no reports.
    sim().Emit(1);
    EXPECT_EQ(log.reports.size(), 2u);
}

// Each report is kept as (last address byte, ms since start_us). The tag that add() writes last in
// the address comes back as b[0], because reports are least significant byte first. timer_ms holds
// the moments when the follow-up timer fired.
struct MomentLog {
    unsigned id = 0;
    uint64_t start_us = 0;
    std::vector<std::pair<uint8_t, uint64_t>> reports; // advertiser's last address byte, ms since start
    std::vector<uint64_t> timer_ms;
};

// Runs on the event thread for each report event. The first report starts a 5 ms timer from inside
// the callback, so the timer's moment (10 + 5 = 15 ms) checks that timers and advertiser moments
// share one timeline.
void OnMoment(unsigned, const BTS_GAP_LE_Event_t* ev, void* p)
{
    auto* l = static_cast<MomentLog*>(p);
    const auto* e = static_cast<const BTS_Adv_Report_Event_t*>(ev->data);
    // BTS_Time_Stamp is in microseconds: a report 10000 µs after start_us gives 10 ms.
    uint64_t ms = (BTS_Time_Stamp() - l->start_us) / 1000;
    for (uint32_t i = 0; i < e->count; ++i) l->reports.emplace_back(e->reports[i].address.b[0], ms);
    // A consequence of the first report: a timer started at its moment.
    if (l->reports.size() == 1) {
        BTS_Start_Timer(
            l->id, 5,
            [](unsigned, unsigned, void* q) {
                auto* m = static_cast<MomentLog*>(q);
                m->timer_ms.push_back((BTS_Time_Stamp() - m->start_us) / 1000);
            },
            l);
    }
}

// Advertiser 2 is removed before it ever reports, and 4 takes its place on a fresh schedule.
// Entries due at the same moment come out in the order they were scheduled. At 20 ms, 3's entry
// dates from when 3 was added, before 1 and 4 rescheduled themselves at 10 ms, so 3 reports first.
TEST_F(SimTest, PeriodicAdvertisersReportAtTheirMomentsInOrderAmongTimers)
{
    Open();
    MomentLog log;
    log.id = unsigned(id_);
    log.start_us = BTS_Time_Stamp();
    ASSERT_EQ(BTS_GAP_LE_Perform_Scan(unsigned(id_), BTS_SCAN_PASSIVE, 118, 118, 0, 0, 1, OnMoment, &log), 0);
    auto add = [](uint8_t tag, uint32_t interval_ms) {
        bluetopia_sim::Advertiser a;
        a.address = {0xC0, 0, 0, 0, 0, tag};
        a.adv_data = {tag};
        a.interval_ms = interval_ms;
        return sim().AddAdvertiser(a);
    };
    add(1, 10);
    uint32_t removed = add(2, 10);
    add(3, 20);
    sim().RemoveAdvertiser(removed);
    add(4, 10); // takes the removed one's place, not its schedule
    // In 30 ms of manual time, 1 and 4 report at 10, 20 and 30 ms, 3 only at 20 ms, and the timer
    // started at the first report fires at 15 ms.
    sim().Advance(30);
    // At one moment they report in the order they were scheduled.
    const std::vector<std::pair<uint8_t, uint64_t>> want = {{1, 10}, {4, 10}, {3, 20}, {1, 20},
                                                            {4, 20}, {1, 30}, {4, 30}};
    EXPECT_EQ(log.reports, want);
    EXPECT_EQ(log.timer_ms, std::vector<uint64_t>({15}));
    // A long advance keeps the count: 100 and 50 reports a second.
    log.reports.clear();
    // From 30 to 1030 ms, 1 and 4 each report every 10 ms (100 each) and 3 every 20 ms (50), which
    // makes 250.
    sim().Advance(1000);
    EXPECT_EQ(log.reports.size(), 250u);
    // NowMs counts from the same origin as BTS_Time_Stamp, so it reads the start plus 30 plus 1000
    // ms.
    EXPECT_EQ(sim().NowMs() - log.start_us / 1000, 1030u);
}

// FailNext(op, result, count) makes the next count calls of op return result, and a count of -1
// keeps failing until ClearFailures. Failed calls are still traced and counted, so InitializeCount
// is 3: two injected failures plus Open.
TEST_F(SimTest, FailuresAreInjectedPerOperationAndTraced)
{
    sim().FailNext("BTS_Initialize", -14, 2);
    EXPECT_EQ(BTS_Initialize(&kUsb), -14);
    EXPECT_EQ(BTS_Initialize(&kUsb), -14);
    Open();
    sim().FailNext("BTS_HCI_Read_Local_Version", -57, -1);
    uint8_t s, v;
    // With count -1, all three calls fail.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(BTS_HCI_Read_Local_Version(unsigned(id_), &s, &v), -57);
    sim().ClearFailures();
    EXPECT_EQ(BTS_HCI_Read_Local_Version(unsigned(id_), &s, &v), 0);
    auto trace = sim().Trace();
    // The trace holds at least 7 entries: three initialisations, three failed reads and one good
    // read.
    ASSERT_GE(trace.size(), 7u);
    EXPECT_EQ(trace[0].op, "BTS_Initialize");
    EXPECT_EQ(trace[0].result, -14);
    // Entry 2 is the successful BTS_Initialize, whose result is the stack identifier.
    EXPECT_EQ(trace[2].result, id_);
    EXPECT_EQ(trace.back().op, "BTS_HCI_Read_Local_Version");
    // The read's args hold only the identifier; its output pointers do not appear.
    EXPECT_EQ(trace.back().args, std::to_string(id_));
    EXPECT_EQ(sim().InitializeCount(), 3u);
    // Arguments are written as they were passed, whenever the trace is read.
    BTS_GATT_Set_Queuing_Parameters(unsigned(id_), 5, 3, 1);
    sim().FailNext("BTS_Start_Timer", -1, 1);
    // The injected -1 is returned and traced with args "id, 250"; the callback and its parameter
    // are not part of args.
    EXPECT_EQ(BTS_Start_Timer(unsigned(id_), 250, nullptr, nullptr), -1);
    trace = sim().Trace();
    ASSERT_GE(trace.size(), 2u);
    EXPECT_EQ(trace[trace.size() - 2].op, "BTS_GATT_Set_Queuing_Parameters");
    EXPECT_EQ(trace[trace.size() - 2].args, std::to_string(id_) + ", 5, 3, 1");
    EXPECT_EQ(trace.back().args, std::to_string(id_) + ", 250");
    EXPECT_EQ(trace.back().result, -1);
}

// Kill ends the stack without Shutdown. Its pending 10 ms timer never fires, even after 100 ms,
// later calls get the invalid-identifier error, and the stack's record shows it closed.
TEST_F(SimTest, KilledStackGivesInvalidIdentifierAndStopsItsTimers)
{
    Open();
    TimerLog log;
    BTS_Start_Timer(unsigned(id_), 10, [](unsigned, unsigned, void* p) { static_cast<TimerLog*>(p)->fired++; },
                    &log);
    sim().Kill();
    sim().Advance(100);
    EXPECT_EQ(log.fired.load(), 0);
    BTS_BD_ADDR_t a;
    EXPECT_EQ(BTS_GAP_LE_Query_Local_Address(unsigned(id_), &a), BTS_ERROR_INVALID_BLUETOOTH_STACK_ID);
    EXPECT_FALSE(sim().Stacks().back().open);
    // The stack is already dead, so TearDown must not shut it down.
    id_ = 0;
}

// With the controller as SetUp's reset leaves it, extended scan parameters are refused with
// FEATURE_NOT_AVAILABLE. The control socket's "extended" option is what sets a feature bit.
TEST_F(SimTest, ExtendedScanNeedsTheFeatureBit)
{
    Open();
    BTS_Ext_Scan_Phy_t p{BTS_LE_PHY_1M, 1, 118, 118};
    EXPECT_EQ(BTS_GAP_LE_Set_Extended_Scan_Parameters(unsigned(id_), 0, 0, 1, &p), BTS_ERROR_FEATURE_NOT_AVAILABLE);
}

// A client of the control socket at `path`: its descriptor, or -1.
int ConnectControl(const std::string& path)
{
    // If socket() fails, its -1 is returned without any connect. The path is cut to fit sun_path
    // less one byte, and the zeroed address keeps that last byte as the terminator.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    // If connect fails, the new socket is closed and -1 is returned.
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends one request line, then reads the reply one byte at a time up to its newline. Reading byte
// by byte means nothing past that newline is consumed, so the next reply starts cleanly. The reply
// comes back without its newline; if the peer closes or recv fails first, whatever has arrived is
// returned, possibly empty, and json::parse of an empty string throws.
std::string Ask(int fd, const std::string& line)
{
    std::string out = line + "\n";
    EXPECT_EQ(::send(fd, out.data(), out.size(), 0), ssize_t(out.size()));
    std::string reply;
    char c;
    while (::recv(fd, &c, 1, 0) == 1 && c != '\n') reply += c;
    return reply;
}

// A fresh directory from mkdtemp holds the socket. Requests and replies are one JSON object per
// line.
TEST_F(SimTest, ControlSocketDrivesTheSimulation)
{
    char dir[] = "/tmp/bluetopia-sim-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/control.sock";
    ASSERT_TRUE(sim().StartControl(path));
    int fd = ConnectControl(path);
    ASSERT_GE(fd, 0);
    using nlohmann::json;
    auto ask = [&](const json& j) { return json::parse(Ask(fd, j.dump())); };

    // The colon-separated address is stored with its last written byte, 0x55, at
    // public_address[5]; "extended" sets bit 0x10 of le_features[1].
    auto r = ask({{"cmd", "controller"}, {"public_address", "00:11:22:33:44:55"}, {"extended", true}});
    EXPECT_TRUE(r["ok"].get<bool>());
    EXPECT_EQ(sim().GetController().public_address[5], 0x55);
    EXPECT_EQ(sim().GetController().le_features[1] & 0x10, 0x10);
    // The socket's fail command works like FailNext; here it makes one BTS_Initialize return -14.
    EXPECT_TRUE(ask({{"cmd", "fail"}, {"op", "BTS_Initialize"}, {"result", -14}, {"count", 1}})["ok"].get<bool>());
    EXPECT_EQ(BTS_Initialize(&kUsb), -14);
    Open();
    auto st = ask({{"cmd", "state"}});
    // The failed call and Open both count as initialisations.
    EXPECT_EQ(st["initialize_count"], 2);
    EXPECT_EQ(st["transport"]["kind"], 1);
    EXPECT_EQ(st["stacks"].size(), 1u);
    EXPECT_TRUE(st["stacks"][0]["open"].get<bool>());

    EventLog log;
    log.id = unsigned(id_);
    ASSERT_EQ(BTS_GAP_LE_Perform_Scan(unsigned(id_), BTS_SCAN_PASSIVE, 118, 118, 0, 0, 1, OnScan, &log), 0);
    // adv_data is hex text: "020106" arrives in the report as the bytes 2, 1, 6. The reply's id
    // names the advertiser for emit.
    auto add = ask({{"cmd", "add_advertiser"},
                    {"address", "C0:00:00:00:00:01"},
                    {"kind", "ADV_NONCONN_IND"},
                    {"rssi", -33},
                    {"adv_data", "020106"}});
    ASSERT_TRUE(add["ok"].get<bool>());
    EXPECT_TRUE(ask({{"cmd", "emit"}, {"id", add["id"]}})["ok"].get<bool>());
    ASSERT_EQ(log.reports.size(), 1u);
    EXPECT_EQ(log.reports[0].rssi, -33);
    EXPECT_EQ(log.data[0], std::vector<uint8_t>({2, 1, 6}));

    auto tr = ask({{"cmd", "trace"}});
    // The trace read over the socket starts with the injected failure, just as Sim::Trace does.
    EXPECT_EQ(tr["trace"][0]["op"], "BTS_Initialize");
    EXPECT_EQ(tr["trace"][0]["result"], -14);
    EXPECT_EQ(ask({{"cmd", "now"}})["ok"], true);
    // Malformed JSON, an unknown command and odd-length hex data each get ok false, and the
    // connection still answers later requests.
    auto bad = json::parse(Ask(fd, "{not json"));
    EXPECT_FALSE(bad["ok"].get<bool>());
    EXPECT_FALSE(ask({{"cmd", "no-such"}})["ok"].get<bool>());
    EXPECT_FALSE(ask({{"cmd", "add_advertiser"}, {"adv_data", "0"}})["ok"].get<bool>());
    // kill over the socket closes the stack, so TearDown must not shut it down.
    EXPECT_TRUE(ask({{"cmd", "kill"}})["ok"].get<bool>());
    EXPECT_FALSE(sim().Stacks().back().open);
    id_ = 0;
    ::close(fd);
    // StopControl removes the socket file, so access() no longer finds it and rmdir can remove the
    // empty directory.
    sim().StopControl();
    EXPECT_NE(::access(path.c_str(), F_OK), 0);
    ::rmdir(dir);
}

// LE events of our links, as the stack hands them over.
struct LinkEvents {
    // Cb runs on the stack's event thread while Take runs on the test's thread, so events is only
    // touched under mu.
    std::mutex mu;
    std::vector<std::pair<uint32_t, uint8_t>> events; // type, status (or reason)
    // Connection and disconnection events carry a status or a reason; any other event type is
    // logged with code 0.
    static void Cb(unsigned, const BTS_GAP_LE_Event_t* ev, void* param)
    {
        auto* self = static_cast<LinkEvents*>(param);
        uint8_t code = 0;
        if (ev->type == BTS_ET_LE_CONNECTION_COMPLETE)
            code = static_cast<const BTS_Connection_Complete_t*>(ev->data)->status;
        else if (ev->type == BTS_ET_LE_DISCONNECTION_COMPLETE)
            code = static_cast<const BTS_Disconnection_Complete_t*>(ev->data)->reason;
        std::lock_guard<std::mutex> lk(self->mu);
        self->events.emplace_back(ev->type, code);
    }
    // Drain comes first so that events already raised are delivered before the swap. std::exchange
    // returns the list and leaves it empty in one step under the lock, so each event is taken
    // exactly once.
    std::vector<std::pair<uint32_t, uint8_t>> Take()
    {
        Sim::Get().Drain();
        std::lock_guard<std::mutex> lk(mu);
        return std::exchange(events, {});
    }
};

// One peer at a random address. Each section checks what reaches the callback after create, cancel
// or disconnect, and what a repeat of the same call returns. At the end, PhoneConnect returns 0
// because nothing connectable is advertising.
TEST_F(SimTest, CreateConnectionCancelAndDisconnectReportTheirOutcome)
{
    Open();
    const unsigned id = unsigned(id_);
    // The BTS address is least significant byte first, so it names the same device as the
    // peripheral address below, which is written most significant byte first.
    const BTS_BD_ADDR_t peer{{0x0A, 0, 0, 0, 0, 0xC0}};
    const BTS_Connection_Params_t params{15, 15, 5, 2560, 0, 0};
    LinkEvents log;
    using E = std::pair<uint32_t, uint8_t>;
    // Every attempt targets the same peer with the same parameters and logs to the same
    // LinkEvents.
    auto create = [&] {
        return BTS_GAP_LE_Create_Connection(id, 118, 118, 0, BTS_ADDRESS_RANDOM, &peer, 0, &params, LinkEvents::Cb,
                                            &log);
    };
    bluetopia_sim::Peripheral p;
    p.address = {0xC0, 0, 0, 0, 0, 0x0A};
    // While the peer is unreachable, an attempt stays pending with no event until it is cancelled.
    p.reachable = false;
    uint32_t per = sim().AddPeripheral(p);

    // Nobody answers: nothing until the cancel, which ends the attempt.
    ASSERT_EQ(create(), 0);
    // A second create while one is pending is refused with INVALID_STATE.
    EXPECT_EQ(create(), BTS_ERROR_INVALID_STATE);
    EXPECT_TRUE(log.Take().empty());
    EXPECT_EQ(BTS_GAP_LE_Cancel_Create_Connection(id), 0);
    // The cancelled attempt ends with a Connection Complete whose status is
    // UNKNOWN_CONNECTION_IDENTIFIER.
    EXPECT_EQ(log.Take(), (std::vector<E>{{BTS_ET_LE_CONNECTION_COMPLETE, BTS_HCI_UNKNOWN_CONNECTION_IDENTIFIER}}));
    // Nothing is pending any more, so a second cancel is refused.
    EXPECT_EQ(BTS_GAP_LE_Cancel_Create_Connection(id), BTS_ERROR_NO_CONNECTION_PENDING);

    // The peer becomes reachable during an attempt: connected at once.
    ASSERT_EQ(create(), 0);
    // The peer becoming reachable during a pending attempt connects it at once with status 0, and
    // the simulator records one link with us as central.
    sim().SetPeripheralReachable(per, true);
    EXPECT_EQ(log.Take(), (std::vector<E>{{BTS_ET_LE_CONNECTION_COMPLETE, 0}}));
    ASSERT_EQ(sim().Links().size(), 1u);
    EXPECT_TRUE(sim().Links()[0].central);
    EXPECT_EQ(create(), BTS_ERROR_INVALID_STATE); // already connected to it
    EXPECT_EQ(BTS_GAP_LE_Disconnect(id, &peer), 0);
    // A local disconnect reports LOCAL_HOST_TERMINATED; a second disconnect finds no link.
    EXPECT_EQ(log.Take(), (std::vector<E>{{BTS_ET_LE_DISCONNECTION_COMPLETE, BTS_HCI_LOCAL_HOST_TERMINATED}}));
    EXPECT_EQ(BTS_GAP_LE_Disconnect(id, &peer), BTS_ERROR_DEVICE_NOT_CONNECTED);

    // A lost Disconnection Complete, and a completion crossing the cancel.
    ASSERT_EQ(create(), 0);
    // The peer is reachable now, so the attempt completes at once, and its one event is the
    // Connection Complete.
    EXPECT_EQ(log.Take().size(), 1u);
    // The next Disconnection Complete is dropped: the disconnect call succeeds, but the callback
    // hears nothing.
    sim().SuppressDisconnectionComplete(1);
    EXPECT_EQ(BTS_GAP_LE_Disconnect(id, &peer), 0);
    EXPECT_TRUE(log.Take().empty());
    sim().RemovePeripheral(per);
    // connect_at_cancel makes the connection complete just as the cancel arrives. The cancel finds
    // nothing pending, yet a successful Connection Complete follows and initiating has ended.
    p.connect_at_cancel = true;
    sim().AddPeripheral(p);
    ASSERT_EQ(create(), 0);
    EXPECT_TRUE(log.Take().empty());
    EXPECT_EQ(BTS_GAP_LE_Cancel_Create_Connection(id), BTS_ERROR_NO_CONNECTION_PENDING);
    EXPECT_EQ(log.Take(), (std::vector<E>{{BTS_ET_LE_CONNECTION_COMPLETE, 0}}));
    EXPECT_FALSE(sim().Initiating());

    // Without any connectable advertising a phone finds nothing to connect to.
    EXPECT_EQ(sim().PhoneConnect({0xC0, 1, 2, 3, 4, 5}), 0u);
}

} // namespace

namespace {

// The GATT connection events of our one registered service.
struct GattServerLog {
    // Set on the event thread when the service gets a connection and read by the test after Drain,
    // hence atomic.
    std::atomic<uint32_t> conn_id{0};
};

// Only SET_CONNECTION events are kept; their data carries the connection identifier that
// notifications are sent on.
void OnGattServer(unsigned, const BTS_GATT_Event_t* ev, void* p)
{
    if (ev->type == BTS_GATT_SET_CONNECTION)
        static_cast<GattServerLog*>(p)->conn_id = static_cast<const BTS_GATT_Server_Connection_Data_t*>(ev->data)->conn_id;
}

// GATT initialisation takes a connection callback, and these tests need nothing from it.
void OnGattConnection(unsigned, const BTS_GATT_Event_t*, void*) {}

// The next line of a stream, waiting at most 5 s; "" when none came.
std::string StreamLine(int fd, std::string& buffered)
{
    // Reads ahead into buffered and returns one line without its newline; bytes past it stay
    // buffered for the next call. poll waits only for whatever is left of a single 5 s deadline,
    // and a timeout, poll error, closed peer or recv error returns "".
    auto const end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    size_t pos;
    while ((pos = buffered.find('\n')) == std::string::npos) {
        auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) != 1) return "";
        char buf[4096];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return "";
        buffered.append(buf, size_t(n));
    }
    std::string line = buffered.substr(0, pos);
    buffered.erase(0, pos + 1);
    return line;
}

// A phone with an open stream gets each notification on that stream as it is sent, in order. A
// paced phone gets one notification per interval of simulated time. Once the stream closes,
// notifications wait for phone_events again.
TEST_F(SimTest, ControlSocketStreamsAPhonesEventsAsTheyHappen)
{
    using nlohmann::json;
    Open();
    GattServerLog log;
    ASSERT_EQ(BTS_GATT_Initialize(unsigned(id_), BTS_GATT_INITIALIZE_FLAGS_SUPPORT_LE, OnGattConnection, nullptr), 0);
    // The attribute table holds a primary service, a characteristic declaration and a readable
    // value. The stream reports notifications at handle range.start + 2, the value's place in this
    // table.
    BTS_GATT_UUID_Bytes_t service_uuid{{0x0F, 0x18}};
    BTS_GATT_Characteristic_Declaration_t declaration{0x10, {{0x19, 0x2A}}};
    BTS_GATT_Attribute_Value_t value{{{0x19, 0x2A}}, 0, nullptr};
    const BTS_GATT_Attribute_Entry_t table[] = {{1, BTS_GATT_AK_PRIMARY_SERVICE_16, &service_uuid},
                                                {1, BTS_GATT_AK_CHARACTERISTIC_DECLARATION_16, &declaration},
                                                {BTS_GATT_ATTRIBUTE_FLAGS_READABLE, BTS_GATT_AK_CHARACTERISTIC_VALUE_16,
                                                 &value}};
    BTS_GATT_Handle_Range_t range{};
    const int service = BTS_GATT_Register_Service(unsigned(id_), BTS_GATT_REGISTER_FLAGS_LE, 3, table, &range,
                                                  OnGattServer, &log);
    ASSERT_GT(service, 0);
    // The phone connects over GATT and gets a nonzero identifier, which the phone_* commands take.
    const uint32_t phone = sim().PhoneConnectGatt({0xC0, 1, 2, 3, 4, 5}, BTS_ADDRESS_RANDOM, 185);
    ASSERT_NE(phone, 0u);
    // Drain delivers the SET_CONNECTION event, so conn_id is set before it is read.
    sim().Drain();
    ASSERT_NE(log.conn_id.load(), 0u);
    auto notify = [&](uint8_t k) {
        // Each notification carries 0xAB and then k, which the stream shows as hex text; for
        // example, k = 7 gives "ab07".
        const uint8_t bytes[] = {0xAB, k};
        return BTS_GATT_Handle_Value_Notification(unsigned(id_), unsigned(service), log.conn_id, 2, 2, bytes);
    };

    char dir[] = "/tmp/bluetopia-sim-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/control.sock";
    ASSERT_TRUE(sim().StartControl(path));
    int fd = ConnectControl(path);
    // Two clients: fd carries requests and replies, and stream carries phone_stream, whose lines
    // then hold events.
    int stream = ConnectControl(path);
    ASSERT_GE(fd, 0);
    ASSERT_GE(stream, 0);
    auto ask = [&](const json& j) { return json::parse(Ask(fd, j.dump())); };
    // An unknown phone is refused.
    EXPECT_FALSE(ask({{"cmd", "phone_stream"}, {"phone", 999}})["ok"].get<bool>());
    // Held before the stream starts: it comes first on it.
    ASSERT_EQ(notify(0), 0);
    std::string buffered;
    // The start request is sent raw on the stream socket because its reply and every later event
    // line are read with StreamLine from the same buffer.
    std::string const start = json{{"cmd", "phone_stream"}, {"phone", phone}}.dump() + "\n";
    ASSERT_EQ(::send(stream, start.data(), start.size(), 0), ssize_t(start.size()));
    EXPECT_EQ(json::parse(StreamLine(stream, buffered)), json({{"ok", true}}));
    // A phone reading its stream takes every notification as it comes: more
    // than the link's queue holds all go out, in order, and none waits for
    // the "phone_events" request.
    std::vector<std::string> values;
    // Reads event lines until n values are collected or a line fails to arrive within StreamLine's
    // 5 s. Each line's events array may hold several notifications.
    auto collect = [&](size_t n) {
        while (values.size() < n) {
            std::string const line = StreamLine(stream, buffered);
            if (line.empty()) return;
            json const events = json::parse(line)["events"];
            for (auto const& e : events) {
                EXPECT_EQ(e["kind"], "notification");
                EXPECT_EQ(e["handle"], range.start + 2);
                values.push_back(e["value"].get<std::string>());
            }
        }
    };
    // k from 1 to 39, plus the held 0, makes 40 notifications.
    for (uint8_t k = 1; k < 40; ++k) ASSERT_EQ(notify(k), 0) << int(k);
    collect(40);
    ASSERT_EQ(values.size(), 40u);
    for (size_t k = 0; k < 40; ++k) {
        char expected[5];
        // Five bytes hold the four hex characters and the terminator.
        std::snprintf(expected, sizeof expected, "ab%02x", unsigned(k));
        EXPECT_EQ(values[k], expected);
    }
    // The stream took every notification, so nothing waits for phone_events.
    EXPECT_TRUE(ask({{"cmd", "phone_events"}, {"phone", phone}})["events"].empty());

    // A paced phone's stream carries what the radio took, when it took it.
    ASSERT_TRUE(ask({{"cmd", "phone_pace"}, {"phone", phone}, {"interval_us", 1000}, {"count", 1}})["ok"].get<bool>());
    // The phone is paced at one notification per 1000 µs of simulated time, so an advance of 4 ms
    // lets exactly four through.
    values.clear();
    for (uint8_t k = 0; k < 10; ++k) ASSERT_EQ(notify(k), 0);
    EXPECT_TRUE(ask({{"cmd", "advance"}, {"ms", 4}})["ok"].get<bool>());
    collect(4);
    pollfd more{stream, POLLIN, 0};
    // Nothing past the four has been read or is waiting: poll finds the socket silent for 50 ms.
    EXPECT_EQ(buffered, "");
    EXPECT_EQ(::poll(&more, 1, 50), 0) << "more than the radio took";
    // 6 more ms release the remaining six, in the order they were sent.
    EXPECT_TRUE(ask({{"cmd", "advance"}, {"ms", 6}})["ok"].get<bool>());
    collect(10);
    EXPECT_EQ(values, std::vector<std::string>({"ab00", "ab01", "ab02", "ab03", "ab04", "ab05", "ab06", "ab07", "ab08",
                                                "ab09"}));
    // A count of 0 ends pacing.
    ASSERT_TRUE(ask({{"cmd", "phone_pace"}, {"phone", phone}, {"count", 0}})["ok"].get<bool>());

    // Once its client closes the stream, the phone's events wait for
    // "phone_events" again.
    ::close(stream);
    // The closed stream may be noticed only later, so the loop keeps sending 0x77 notifications
    // and checking phone_events, for up to 500 × 10 ms, until one is held there instead of
    // streamed.
    bool held = false;
    for (int i = 0; i < 500 && !held; ++i) {
        ASSERT_EQ(notify(0x77), 0);
        held = !ask({{"cmd", "phone_events"}, {"phone", phone}})["events"].empty();
        if (!held) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(held);
    ::close(fd);
    sim().StopControl();
    ::rmdir(dir);
}

// A peripheral added over the socket gets an identifier, which the peer_* and peripheral_*
// commands take.
TEST_F(SimTest, ControlSocketSetsAPeripheralsGattServer)
{
    char dir[] = "/tmp/bluetopia-sim-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/control.sock";
    ASSERT_TRUE(sim().StartControl(path));
    int fd = ConnectControl(path);
    ASSERT_GE(fd, 0);
    using nlohmann::json;
    auto ask = [&](const json& j) { return json::parse(Ask(fd, j.dump())); };

    auto p = ask({{"cmd", "peripheral_add"}, {"address", "C0:00:00:00:00:0C"}});
    ASSERT_TRUE(p["ok"].get<bool>());
    // One service spans handles 1 to 4, with a characteristic value at handle 3 and a descriptor
    // at 4; values and UUIDs are hex text.
    json db = json::array({{{"handle", 1},
                            {"end", 4},
                            {"uuid", "0f18"},
                            {"characteristics",
                             json::array({{{"handle", 3},
                                           {"properties", 0x12},
                                           {"uuid", "192a"},
                                           {"value", "6400"},
                                           {"descriptors", json::array({{{"handle", 4}, {"uuid", "0229"}}})}}})}}});
    EXPECT_TRUE(ask({{"cmd", "peer_database"}, {"peripheral", p["peripheral"]}, {"services", db}})["ok"].get<bool>());
    // peer_value reads back the stored hex value of a handle.
    auto v = ask({{"cmd", "peer_value"}, {"peripheral", p["peripheral"]}, {"handle", 3}});
    EXPECT_EQ(v["value"], "6400");
    // The peripheral's behaviour can be set per handle (an ATT error code), silenced, asked for
    // its confirmation count and given an MTU exchange setup; each of these returns ok for a known
    // peripheral.
    EXPECT_TRUE(ask({{"cmd", "peer_att_error"}, {"peripheral", p["peripheral"]}, {"handle", 3}, {"code", 5}})["ok"]
                    .get<bool>());
    EXPECT_TRUE(ask({{"cmd", "peer_silent"}, {"peripheral", p["peripheral"]}})["ok"].get<bool>());
    EXPECT_EQ(ask({{"cmd", "peer_confirmations"}, {"peripheral", p["peripheral"]}})["confirmations"], 0);
    EXPECT_TRUE(ask({{"cmd", "peripheral_mtu_exchange"}, {"peripheral", p["peripheral"]}, {"starts", false},
                     {"error", 6}})["ok"]
                    .get<bool>());
    // An unknown peripheral is refused.
    EXPECT_FALSE(ask({{"cmd", "peripheral_mtu_exchange"}, {"peripheral", 999}})["ok"].get<bool>());
    // A faulty peer's MTU below the ATT minimum, with its bearer reported first.
    EXPECT_TRUE(ask({{"cmd", "peripheral_add"}, {"address", "C0:00:00:00:00:0D"}, {"mtu", 20}, {"bearer_first", true}})
                    ["ok"]
                        .get<bool>());
    // Not connected: nothing to notify over.
    EXPECT_FALSE(ask({{"cmd", "peer_notify"}, {"peripheral", p["peripheral"]}, {"handle", 3}, {"value", "01"}})["ok"]
                     .get<bool>());
    // A UUID of a length no attribute has is refused.
    json bad = json::array({{{"handle", 1}, {"uuid", "0f"}}});
    // A one-byte UUID is refused.
    EXPECT_FALSE(ask({{"cmd", "peer_database"}, {"peripheral", p["peripheral"]}, {"services", bad}})["ok"].get<bool>());
    ::close(fd);
    sim().StopControl();
    ::rmdir(dir);
}

} // namespace
