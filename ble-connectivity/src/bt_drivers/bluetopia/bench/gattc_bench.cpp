// GATT client through the driver against a virtual peripheral: discovery of
// databases of growing size (services x 10 characteristics, each with one
// descriptor) and long reads of growing values at ATT MTU 23 and 247.
// "cpu_per_pdu" is process CPU time (the stand-in's event thread included)
// per ATT response the driver handled; it should stay flat as sizes grow.
#include <benchmark/benchmark.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "bluetopia_sim/sim.h"
#include "bt_drivers/bluetopia/bluetopia.h"

namespace {

const bluetopia_sim::Address kPeer{0xC0, 0x00, 0x00, 0x00, 0x00, 0x0C};
constexpr uint16_t kValueHandle = 3;

QorvBt_t bt = BluetopiaBt_get();
std::atomic<int> done{0};

void Quiet(int, const char*, ...) {}
void Opened(QorvBleConn_s*, uint16_t)
{
    ++done;
}
void OnDb(QorvBleConn_s*, QorvBleGattc_error_e, void*)
{
    ++done;
}
void OnRead(QorvBleConn_s*, uint32_t, QorvBleGattc_gatt_ecode_e, uint32_t, uint32_t, const uint8_t*, void*)
{
    ++done;
}
void OnNotify(QorvBleConn_s*, uint32_t, QorvBleGattc_notify_type_e, uint32_t, const uint8_t*) {}
const QorvBleGattc_cbs_t kGattc{OnNotify};
const QorvBleConn_cbs_t kCbs{Opened, nullptr, nullptr, nullptr, nullptr, nullptr, &kGattc, nullptr};

double CpuSeconds()
{
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

bool WaitDone(int n)
{
    for (int i = 0; i < 200000 && done.load() < n; ++i) std::this_thread::yield();
    return done.load() >= n;
}

std::vector<bluetopia_sim::PeerService> Database(int services, size_t value_len)
{
    std::vector<bluetopia_sim::PeerService> db;
    uint16_t h = 1;
    for (int s = 0; s < services; ++s) {
        bluetopia_sim::PeerService svc;
        svc.handle = h++;
        svc.uuid = {uint8_t(s), 0x18};
        for (int c = 0; c < 10; ++c) {
            bluetopia_sim::PeerCharacteristic ch;
            ++h; // declaration
            ch.handle = h++;
            ch.properties = 0x1A;
            ch.uuid = {uint8_t(c), 0x2A};
            ch.value.assign(ch.handle == kValueHandle ? value_len : 4, 0x5A);
            bluetopia_sim::PeerDescriptor d;
            d.handle = h++;
            d.uuid = {0x02, 0x29};
            d.value = {0, 0};
            ch.descriptors.push_back(std::move(d));
            svc.characteristics.push_back(std::move(ch));
        }
        svc.end = uint16_t(h - 1);
        db.push_back(std::move(svc));
    }
    return db;
}

struct Link {
    QorvBle_s* ble = nullptr;
    QorvBleConn_s* conn = nullptr;
};

bool Connect(Link& l, int services, size_t value_len, uint16_t mtu)
{
    auto& sim = bluetopia_sim::Sim::Get();
    sim.Reset();
    sim.UseManualClock(true);
    done = 0;
    QorvBle_cfg_t create{Quiet, nullptr, nullptr, R"({"driverCfg":{"usbCfg":{}}})", nullptr};
    if (!(l.ble = bt.ble_create(&create))) return false;
    bluetopia_sim::Peripheral p;
    p.address = kPeer;
    p.mtu = mtu;
    uint32_t id = sim.AddPeripheral(p);
    sim.SetPeerDatabase(id, Database(services, value_len));
    l.conn = bt.conn_create(l.ble, &kCbs);
    QorvBle_addr_t a{QORV_BLE_ADDR_TYPE_RANDOM, {}};
    std::copy(kPeer.begin(), kPeer.end(), a.addr);
    if (!l.conn || bt.conn_open(l.conn, &a, QORV_BLE_CONN_PHY_1M) != 0) return false;
    return WaitDone(1);
}

void Close(Link& l)
{
    bt.conn_destroy(l.conn);
    bt.ble_destroy(l.ble);
    bluetopia_sim::Sim::Get().Reset();
}

// Runs `start` (which gives 0 once its completion is due) once per
// iteration and waits for the completion; the process CPU time per run.
template <typename Start> double CpuPerRun(benchmark::State& state, Start start)
{
    double cpu = 0;
    int64_t n = 0;
    for (auto _ : state) {
        int want = done.load() + 1;
        double t0 = CpuSeconds();
        if (start() != 0 || !WaitDone(want)) {
            state.SkipWithError("operation failed");
            break;
        }
        cpu += CpuSeconds() - t0;
        ++n;
    }
    return n ? cpu / double(n) : 0;
}

void BM_Discovery(benchmark::State& state)
{
    const int services = int(state.range(0));
    Link l;
    if (!Connect(l, services, 4, 247)) {
        state.SkipWithError("no connection");
        return;
    }
    double cpu = CpuPerRun(state, [&] { return bt.gattc_db_update(l.conn, OnDb, nullptr); });
    // One event per service plus the completion stand for the ATT exchanges
    // a stack runs; the driver's cost is per record it stores.
    const double records = double(services) * 21; // service, 10 characteristics, 10 descriptors
    state.counters["cpu_per_record_us"] = cpu / records * 1e6;
    state.counters["cpu_per_discovery_us"] = cpu * 1e6;
    Close(l);
}
BENCHMARK(BM_Discovery)->Arg(5)->Arg(10)->Arg(20)->UseRealTime();

void BM_LongRead(benchmark::State& state)
{
    const size_t len = size_t(state.range(0));
    const uint16_t mtu = uint16_t(state.range(1));
    Link l;
    if (!Connect(l, 1, len, mtu)) {
        state.SkipWithError("no connection");
        return;
    }
    double cpu = CpuPerRun(
        state, [&] { return bt.gattc_char_value_read(l.conn, kValueHandle, 0, uint32_t(len), OnRead, nullptr); });
    const double pdus = double(len / (mtu - 1) + 1);
    state.counters["pdus"] = pdus;
    state.counters["cpu_per_pdu_us"] = cpu / pdus * 1e6;
    Close(l);
}
// The driver asks for at most 512 bytes by default; 4 KiB reads name the length.
BENCHMARK(BM_LongRead)->Args({512, 23})->Args({4096, 23})->Args({512, 247})->Args({4096, 247})->UseRealTime();

} // namespace

BENCHMARK_MAIN();
