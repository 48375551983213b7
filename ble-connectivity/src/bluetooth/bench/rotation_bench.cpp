// The planning of one rotation run against the length of the pending queues,
// on adversarial mixes:
//   rotation_bench --benchmark_filter=PlanSwaps
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "bluetooth/connection.h"
#include "bluetooth/interface.h"
#include "interface_test_access.h"
#include "scripted_device.h"

namespace qorv {
namespace {

using namespace std::chrono_literals;
using Interface = Bluetooth::Interface;
using Connection = Interface::Connection;
using Advertiser = Interface::Advertiser;
using Address = Interface::Address;
using Device = bt_drivers::Device;

Address Peer(int n) {
  char text[18];
  std::snprintf(text, sizeof text, "C0:00:00:%02X:%02X:%02X", (n >> 16) & 0xFF, (n >> 8) & 0xFF, n & 0xFF);
  return Address(Device::AddrType::Public, MacAddress(text));
}

struct Bench {
  explicit Bench(std::uint16_t advCnt, std::uint16_t connCnt) {
    Device::Capabilities caps;
    caps.connPhys = caps.advPhys = {Device::Phy::Le1M};
    caps.addrTypes = {Device::AddrType::Public};
    device = std::make_shared<bluetooth_test::ScriptedDevice>(*io, caps);
    device->SetState(Device::State::Enabled);
    Interface::Settings settings;
    settings.advCnt = advCnt;
    settings.connCnt = connCnt;
    settings.capabilities = caps;
    iface = std::make_shared<Interface>(io, nullptr, "hci0", settings, device);
  }
  std::shared_ptr<Connection> MakeConnection(Address const& peer, std::uint16_t priority,
                                             Connection::Direction direction = Connection::Direction::outgoing) {
    auto c = std::make_shared<Connection>(++ids, *iface, peer, Device::Phy::Le1M, 180s, direction, "c");
    c->SetPriority(priority, std::nullopt);
    c->OnStateChange(Connection::State::pending);
    return c;
  }
  void AddActive(Address const& peer, bool protectedOpened) {
    auto c = MakeConnection(peer, 0);
    c->OnStateChange(Connection::State::opening);
    c->OnStateChange(Connection::State::opened);
    if (protectedOpened) c->EnableProtection(1h);
    bluetoothdetail::InterfaceTestAccess::AddActive(*iface, c);
  }
  // Pending connectable advertisers, each with its incoming connection.
  void AddConnectables(int count) {
    for (int i = 0; i < count; ++i) {
      auto c = MakeConnection(Address(), 0, Connection::Direction::incoming);
      auto a = std::make_shared<Advertiser>(++ids, *iface, Address(), Device::Phy::Le1M, std::set<std::uint8_t>{37},
                                            0, 160, c, 180s, "a");
      a->OnStateChange(Advertiser::State::pending);
      advertisers.push_back(a);
      connections.push_back(c);
    }
  }
  std::shared_ptr<asio::io_context> io = std::make_shared<asio::io_context>();
  std::shared_ptr<bluetooth_test::ScriptedDevice> device;
  std::shared_ptr<Interface> iface;
  std::uint16_t ids = 0;
  Interface::ConnectionList connections;
  Interface::AdvertiserList advertisers;
};

// Many requests for one device, behind actives that cannot be replaced.
void PlanSwaps_OneDevice(benchmark::State& state) {
  Bench b(1, 8);
  for (int i = 0; i < 8; ++i) b.AddActive(Peer(1000 + i), true);
  for (int i = 0; i < state.range(0); ++i) b.connections.push_back(b.MakeConnection(Peer(1), 1));
  for (auto _ : state) benchmark::DoNotOptimize(b.iface->PlanSwaps(b.advertisers, b.connections));
  state.SetComplexityN(state.range(0));
}

// Equal ranks everywhere: every candidate may take turns with an active.
void PlanSwaps_EqualRanks(benchmark::State& state) {
  Bench b(1, 8);
  for (int i = 0; i < 8; ++i) b.AddActive(Peer(1000 + i), false);
  for (int i = 0; i < state.range(0); ++i) b.connections.push_back(b.MakeConnection(Peer(i), 0));
  for (auto _ : state) benchmark::DoNotOptimize(b.iface->PlanSwaps(b.advertisers, b.connections));
  state.SetComplexityN(state.range(0));
}

// Connectable advertisers that win advertiser slots but find no connection
// slot: each pass holds them and offers their slots to the next ones.
void PlanSwaps_HeldConnectable(benchmark::State& state) {
  Bench b(4, 1);
  b.AddActive(Peer(1000), true);
  b.AddConnectables(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(b.iface->PlanSwaps(b.advertisers, b.connections));
  state.SetComplexityN(state.range(0));
}

// Connectable advertisers behind one advertiser slot with connection slots
// free: their incoming connections win connection slots and are held while
// their advertisers wait.
void PlanSwaps_HeldIncoming(benchmark::State& state) {
  Bench b(1, 8);
  b.AddConnectables(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(b.iface->PlanSwaps(b.advertisers, b.connections));
  state.SetComplexityN(state.range(0));
}

BENCHMARK(PlanSwaps_OneDevice)->RangeMultiplier(2)->Range(8, 512)->Complexity();
BENCHMARK(PlanSwaps_EqualRanks)->RangeMultiplier(2)->Range(8, 512)->Complexity();
BENCHMARK(PlanSwaps_HeldConnectable)->RangeMultiplier(2)->Range(8, 512)->Complexity();
BENCHMARK(PlanSwaps_HeldIncoming)->RangeMultiplier(2)->Range(8, 512)->Complexity();

}  // namespace
}  // namespace qorv

BENCHMARK_MAIN();
