// Building a service characteristic by characteristic: each addition to an
// enabled service registers the whole service table again (the stack takes a
// service only whole), so the total grows with the square of the count;
// building it disabled and enabling it once registers it once.
#include <benchmark/benchmark.h>

#include "bluetopia_sim/sim.h"
#include "bt_drivers/bluetopia/bluetopia.h"

namespace {

void Quiet(int, const char*, ...) {}

QorvBle_s* Open(QorvBt_t& bt)
{
    auto& sim = bluetopia_sim::Sim::Get();
    sim.Reset();
    sim.UseManualClock(true);
    QorvBle_cfg_t create{Quiet, nullptr, nullptr, R"({"driverCfg":{"usbCfg":{}}})", nullptr};
    return bt.ble_create(&create);
}

void Build(benchmark::State& state, bool enabledFirst)
{
    const int count = int(state.range(0));
    QorvBt_t bt = BluetopiaBt_get();
    QorvBle_s* ble = Open(bt);
    if (!ble) {
        state.SkipWithError("create failed");
        return;
    }
    for (auto _ : state) {
        uint32_t service = 0, chr = 0;
        bt.gatts_service_add(ble, "180D", enabledFirst ? 1 : 0, &service);
        for (int i = 0; i < count; ++i) bt.gatts_char_add(ble, "2A37", 0x12, 0x01, service, &chr);
        if (!enabledFirst) bt.gatts_service_enable(ble, service);
        state.PauseTiming();
        bt.gatts_service_remove(ble, service);
        state.ResumeTiming();
    }
    state.counters["per_char_us"] = benchmark::Counter(double(count) * double(state.iterations()),
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    bt.ble_destroy(ble);
    bluetopia_sim::Sim::Get().Reset();
}

void BM_AddCharacteristicsToEnabledService(benchmark::State& state)
{
    Build(state, true);
}

void BM_AddCharacteristicsThenEnable(benchmark::State& state)
{
    Build(state, false);
}

BENCHMARK(BM_AddCharacteristicsToEnabledService)->Arg(10)->Arg(50)->Arg(100)->Arg(200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AddCharacteristicsThenEnable)->Arg(10)->Arg(50)->Arg(100)->Arg(200)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
