// Cost of one scan report through the simulated stack and the driver's
// scanner, for crowds of different sizes: it must not grow with the number of
// devices the scanner knows.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>

#include "bluetopia_sim/sim.h"
#include "bt_drivers/bluetopia/bluetopia.h"

namespace {

std::atomic<uint64_t> g_results{0};

void Quiet(int, const char*, ...) {}

void OnResult(QorvBle_s*, const QorvBleScn_result_t*)
{
    g_results.fetch_add(1, std::memory_order_relaxed);
}

void BM_ScanReport(benchmark::State& state)
{
    const int devices = int(state.range(0));
    auto& sim = bluetopia_sim::Sim::Get();
    sim.Reset();
    sim.UseManualClock(true);
    bluetopia_sim::Controller c;
    c.le_features[1] |= 0x10;
    sim.SetController(c);
    QorvBt_t bt = BluetopiaBt_get();
    const char* cfg = R"({"driverCfg":{"usbCfg":{}}})";
    QorvBle_cfg_t create{Quiet, nullptr, nullptr, cfg, nullptr};
    QorvBle_s* ble = bt.ble_create(&create);
    if (!ble) {
        state.SkipWithError("create failed");
        return;
    }
    QorvBleScn_cfg_t scan{OnResult, QORV_BLE_SCN_PHY_MASK_1M, 0};
    bt.scn_start(ble, &scan);
    for (int i = 0; i < devices; ++i) {
        bluetopia_sim::Advertiser a;
        a.address = {0xC0, 0, uint8_t(i >> 16), uint8_t(i >> 8), uint8_t(i), 1};
        a.kind = bluetopia_sim::AdvKind::Extended;
        a.adv_data = {0x02, 0x01, 0x06, 0x05, 0xFF, 1, 2, 3, 4};
        a.interval_ms = 10; // 100 reports/s each
        sim.AddAdvertiser(a);
    }
    sim.Advance(10); // every device known once
    // Each round covers about 10,000 reports whatever the crowd, so the
    // fixed cost of a clock step is shared alike and what is left is the
    // cost of a report among that many devices.
    const int window_ms = 10 * std::max(1, 10000 / devices);
    g_results = 0;
    for (auto _ : state) sim.Advance(window_ms);
    state.SetItemsProcessed(int64_t(g_results.load()));
    state.counters["us_per_report"] = benchmark::Counter(double(g_results.load()) * 1e-6,
                                                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    bt.ble_destroy(ble);
    sim.Reset();
}
// Reports are handled on the stack's threads: count wall time, and the CPU
// time of every thread, which a loaded machine disturbs less.
BENCHMARK(BM_ScanReport)
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

} // namespace

BENCHMARK_MAIN();
