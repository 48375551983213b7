// Throughput of scan reports through the driver and the adapter, and the
// round trip of one driver call through the worker thread and back to the
// main loop. Runs the real driver over the simulated host stack.
//
//   bt_drivers_bench --benchmark_filter=Scan
#include "bt_drivers/device_adapter.h"

#include "bluetopia_sim/sim.h"

#include <asio.hpp>
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace qorv::bt_drivers {
namespace {

const nlohmann::json kDriverConfig = {{"driverCfg", {{"usbCfg", nlohmann::json::object()}}}};

long MaxRssKb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

struct Rig {
  std::shared_ptr<asio::io_context> io = std::make_shared<asio::io_context>();
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(*io);
  std::shared_ptr<DeviceAdapterC> adapter;

  explicit Rig(bool extended) {
    auto& sim = bluetopia_sim::Sim::Get();
    sim.Reset();
    sim.UseManualClock(true);
    bluetopia_sim::Controller c;
    if (extended) c.le_features[1] |= 0x10;
    sim.SetController(c);
    adapter = CreateDriver(io, "bluetopia", "hci0", kDriverConfig);
    // Running once created, then again after the restart of construction.
    int changes = 0;
    qorv::ScopedLink link = adapter->NotifyOnStateChange([&](Device::State) { ++changes; });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (changes < 3 && std::chrono::steady_clock::now() < deadline) {
      io->run_one_for(std::chrono::milliseconds(5));
    }
  }
  ~Rig() {
    adapter.reset();
    io->poll();
  }
  std::error_code Wait(std::function<qorv::Link(Device::ErrorHandler)> const& op) {
    std::optional<std::error_code> got;
    auto link = op([&](std::error_code const& ec) { got = ec; });
    while (!got) io->run_one_for(std::chrono::milliseconds(5));
    return *got;
  }
};

// One driver call (the controller address) from the main loop to the worker
// and back; p50 and p99 of the round trip in microseconds.
void BM_DriverCallRoundTrip(benchmark::State& state) {
  Rig rig(false);
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    bool done = false;
    auto link = rig.adapter->GetAddress([&](Device::Address const&, std::error_code const&) { done = true; });
    while (!done) rig.io->run_one();
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(micros.begin(), micros.end());
  if (!micros.empty()) {
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
  }
}
BENCHMARK(BM_DriverCallRoundTrip)->Iterations(20000)->UseRealTime();

// Every advertiser sends one report per 10 ms of simulated time (100
// reports/s each). A round moves the clock on far enough for about 10,000
// reports whatever the crowd, then the main loop drains, so the fixed cost of
// a clock step and a drain is shared alike. Reports per second of wall time
// and the memory high-water mark show whether the cost per report grows with
// the number of devices the scanner knows.
void BM_ScanReports(benchmark::State& state) {
  const auto advertisers = static_cast<std::uint32_t>(state.range(0));
  const int rounds = static_cast<int>(state.range(1));
  const std::uint32_t ticks = std::max<std::uint32_t>(1, 10000 / advertisers);
  Rig rig(false);
  auto& sim = bluetopia_sim::Sim::Get();
  std::vector<std::uint32_t> ids;
  for (std::uint32_t i = 0; i < advertisers; ++i) {
    bluetopia_sim::Advertiser a;
    a.kind = bluetopia_sim::AdvKind::AdvNonconnInd;
    a.address = {0xC0, 0x00, static_cast<uint8_t>(i >> 16), static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i), 0x01};
    a.adv_data = {0x02, 0x01, 0x06, 0x05, 0xFF, 0x01, 0x02, 0x03, 0x04};
    a.interval_ms = 10;
    ids.push_back(sim.AddAdvertiser(a));
  }
  // A consumer whose own cost does not grow with the crowd (a vector indexed
  // by the number the benchmark put into each address), so that what grows
  // is the driver's and the adapter's.
  std::vector<std::int64_t> lastSeen(advertisers, 0);
  std::int64_t received = 0;
  qorv::ScopedLink link = rig.adapter->NotifyOnScanResult([&](Device::ScanResult const& r) {
    ++received;
    auto const& b = r.address.GetMac().GetBytes();
    const std::uint32_t i = static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 8 | b[4];
    if (i < lastSeen.size()) lastSeen[i] = received;
  });
  if (rig.Wait([&](Device::ErrorHandler h) { return rig.adapter->StartScan({Device::Phy::Le1M}, false, h); })) {
    state.SkipWithError("scan did not start");
    return;
  }
  const long rssBefore = MaxRssKb();
  std::int64_t sent = 0;
  for (auto _ : state) {
    for (int round = 0; round < rounds; ++round) {
      // Every advertiser's 10 ms interval elapses `ticks` times.
      sim.Advance(10 * ticks);
      sent += static_cast<std::int64_t>(ids.size()) * ticks;
      rig.io->poll();
    }
  }
  rig.io->poll();
  state.SetItemsProcessed(sent);
  state.counters["us_per_report"] = benchmark::Counter(static_cast<double>(sent) * 1e-6,
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["devices_seen"] =
      static_cast<double>(std::count_if(lastSeen.begin(), lastSeen.end(), [](std::int64_t n) { return n != 0; }));
  state.counters["lost"] = static_cast<double>(sent - received);
  state.counters["rss_growth_kb"] = static_cast<double>(MaxRssKb() - rssBefore);
}
// 100 rounds of 10,000 reports: the cost per report must not depend on the
// size of the crowd.
BENCHMARK(BM_ScanReports)
    ->Args({10, 100})
    ->Args({100, 100})
    ->Args({1000, 100})
    ->Args({10000, 100})
    ->Iterations(1)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

}  // namespace
}  // namespace qorv::bt_drivers

BENCHMARK_MAIN();
