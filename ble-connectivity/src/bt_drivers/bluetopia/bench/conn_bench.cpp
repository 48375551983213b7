// GATT traffic of a connected phone through the driver: the CPU one
// exchange costs (the phone's write reaches the request callback, which
// answers it and notifies the phone), and how many MTU-247 notifications per
// second the driver can hand to the stack.  Figures are process CPU time, so
// the stand-in's event thread counts too.
//
// A 1M PHY link carries at most about 410 notifications of 244 bytes per
// second (about 800 kbit/s of payload); "x_1M_phy" is the rate over that.
#include <benchmark/benchmark.h>
#include <time.h>

#include <atomic>
#include <vector>

#include "bluetopia_sim/sim.h"
#include "bt_drivers/bluetopia/bluetopia.h"

namespace {

constexpr double k1MPhyNotificationsPerSecond = 410.0;
const bluetopia_sim::Address kPhone{0xC0, 0x11, 0x22, 0x33, 0x44, 0x66};

QorvBt_t bt = BluetopiaBt_get();
std::atomic<uint32_t> chr_handle{0};

void Quiet(int, const char*, ...) {}

double CpuSeconds()
{
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// The request callback answers at once and notifies the writer back.
void CharWrite(QorvBleConn_s* c, uint32_t handle, bool rsp, uint32_t, uint32_t len, const uint8_t* value)
{
    if (rsp) bt.gatts_char_value_write_rsp(c, handle, 0);
    bt.gatts_char_value_notify(c, handle, len, value, 0, nullptr, nullptr);
}
void CharRead(QorvBleConn_s*, uint32_t, uint32_t) {}
void DescWrite(QorvBleConn_s*, uint32_t, uint32_t, uint32_t, const uint8_t*) {}
const QorvBleGatts_cbs_t kGattsCbs{CharRead, CharRead, CharWrite, DescWrite};
const QorvBleConn_cbs_t kConnCbs{nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

struct Link {
    QorvBle_s* ble = nullptr;
    QorvBleConn_s* conn = nullptr;
    uint32_t phone = 0;
    uint16_t att_handle = 0;
};

// A driver with one writable, notifying characteristic and a phone connected
// through connectable advertising with an ATT MTU of 247.
bool Connect(Link& l)
{
    auto& sim = bluetopia_sim::Sim::Get();
    sim.Reset();
    sim.UseManualClock(true);
    QorvBle_cfg_t create{Quiet, nullptr, &kGattsCbs, R"({"driverCfg":{"usbCfg":{}}})", nullptr};
    if (!(l.ble = bt.ble_create(&create))) return false;
    uint32_t svc = 0, chr = 0;
    if (bt.gatts_service_add(l.ble, "180D", 1, &svc) || bt.gatts_char_add(l.ble, "2A37", 0x18, 0x03, svc, &chr))
        return false;
    chr_handle = chr;
    l.conn = bt.conn_create(l.ble, &kConnCbs);
    QorvBleAdv_s* adv = bt.adv_create(l.ble);
    static const uint8_t kAdv[] = {0x02, 0x01, 0x06}, kRsp[] = {0x02, 0x09, 'g'};
    QorvBle_buf_t a{3, kAdv}, r{3, kRsp};
    QorvBleAdv_data_t d{&a, &r};
    QorvBleAdv_params_t p{nullptr, QORV_BLE_ADV_PHY_1M, 7, 0, 100};
    if (bt.adv_data_set(adv, &d) || bt.adv_start(adv, &p, l.conn)) return false;
    if (!(l.phone = sim.PhoneConnect(kPhone, BTS_ADDRESS_RANDOM, 247))) return false;
    for (const auto& s : sim.GattServices())
        for (const auto& at : s.attributes)
            if (at.kind == BTS_GATT_AK_CHARACTERISTIC_VALUE_16 && at.uuid == std::vector<uint8_t>{0x37, 0x2A})
                l.att_handle = at.handle;
    // Wait until the link is served.
    const uint8_t v[] = {1};
    for (int i = 0; i < 5000; ++i) {
        if (bt.gatts_char_value_notify(l.conn, chr, 1, v, 0, nullptr, nullptr) == 0) {
            sim.PhoneEvents(l.phone);
            return l.att_handle != 0;
        }
        timespec ts{0, 1000000};
        nanosleep(&ts, nullptr);
    }
    return false;
}

void Close(Link& l)
{
    if (l.ble) bt.ble_destroy(l.ble);
    bluetopia_sim::Sim::Get().Reset();
}

// Connects, or tells the benchmark why it cannot run.
bool Ready(benchmark::State& state, Link& l)
{
    if (Connect(l)) return true;
    state.SkipWithError("connect failed");
    Close(l);
    return false;
}

void BM_GattExchange(benchmark::State& state)
{
    Link l;
    if (!Ready(state, l)) return;
    auto& sim = bluetopia_sim::Sim::Get();
    const std::vector<uint8_t> value(20, 0x5A);
    double cpu = 0;
    for (auto _ : state) {
        double t0 = CpuSeconds();
        sim.PhoneWrite(l.phone, l.att_handle, value, bluetopia_sim::Sim::WriteKind::Request);
        if (!sim.WaitPhoneEvents(l.phone, 2, 5000)) {
            state.SkipWithError("no answer");
            break;
        }
        sim.PhoneEvents(l.phone);
        cpu += CpuSeconds() - t0;
    }
    state.counters["cpu_us_per_exchange"] = state.iterations() ? cpu * 1e6 / double(state.iterations()) : 0;
    Close(l);
}

void BM_NotificationsMtu247(benchmark::State& state)
{
    Link l;
    if (!Ready(state, l)) return;
    auto& sim = bluetopia_sim::Sim::Get();
    const std::vector<uint8_t> value(244, 0xA5);
    const uint32_t chr = chr_handle;
    double t0 = CpuSeconds();
    uint64_t sent = 0;
    const size_t depth = sim.GetController().gatt_queue_depth;
    for (auto _ : state) {
        // Before the link's queue is full the phone takes what is on the air,
        // so the driver never has to hold one back.
        if (sim.PhoneQueuedNotifications(l.phone) >= depth) sim.PhoneEvents(l.phone);
        int r = bt.gatts_char_value_notify(l.conn, chr, uint32_t(value.size()), value.data(), 0, nullptr, nullptr);
        if (r != 0) {
            state.SkipWithError("notify failed");
            break;
        }
        ++sent;
    }
    double cpu = CpuSeconds() - t0;
    double rate = cpu > 0 ? double(sent) / cpu : 0;
    state.counters["notifications_per_cpu_s"] = rate;
    state.counters["x_1M_phy"] = rate / k1MPhyNotificationsPerSecond;
    Close(l);
}

BENCHMARK(BM_GattExchange)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NotificationsMtu247)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
