// Round trip of the setup service's road through the API: a phone's write
// reaches the owning client as "gattsCharValueWrite", the client answers
// with "gattsCharValueWriteResponse" and sends the reply frame with
// "gattsCharValueSetNotify"; timed from the phone's write until it holds the
// write response and the notification. The controller model runs on the
// real device adapter over the simulated stack, the clients on loopback
// sockets; 1 and 20 other Active sessions are connected.
//
//   build-rel/ble-connectivity/src/api/api_gatts_bench [round trips, default 500]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "api_fixture.h"
#include "qorv/log.h"

namespace qorv::api_test {
namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;
using PhoneEvent = bluetopia_sim::PhoneEvent;

// The served-model fixture used outside a test runner: the empty TestBody lets main build a Bench
// directly.
class Bench : public ServedModelTest {
 public:
  void TestBody() override {}

  // Microseconds of each round trip.
  std::vector<double> Run(int others, int roundTrips) {
    MakeSim(1, 1);
    Serve();
    Client& owner = Active("owner");
    // The other sessions send nothing; they only add to the number of connected Active sessions.
    for (int i = 0; i < others; ++i) Active("other" + std::to_string(i));
    // Answers are not checked here; the benchmark assumes setup succeeds.
    std::uint32_t const service = Call(owner, "gattsServiceAdd", {{"uuid", "180d"}}).body["handle"];
    std::uint32_t const value = Call(owner, "gattsCharAdd", {{"parentHandle", service},
                                                             {"uuid", "2a37"},
                                                             {"properties", {"write", "notify"}},
                                                             {"permissions", {"write"}}})
                                    .body["handle"];
    std::uint16_t valueAtt = 0;
    // The same lookup as the tests: the service with uuid 180d in little-endian bytes, and its
    // value at attribute index 2.
    for (auto const& s : sim.GattServices()) {
      if (s.attributes[0].uuid == Bytes{0x0D, 0x18}) valueAtt = s.attributes[2].handle;
    }
    host = std::make_unique<bluetooth_test::User>(iface, "host");
    std::error_code ec;
    auto [advertiser, connection] = host->Advertise(bluetooth_test::Address(), bluetooth_test::Phy::Le1M, {37, 38, 39},
                                                    0, 160, true, {}, {}, 0, std::nullopt, {}, 0, std::nullopt, ec);
    RunUntil([&] { return advertiser->GetState() == bluetooth_test::Advertiser::State::started; });
    std::uint32_t const phone = sim.PhoneConnect({0xC0, 0x11, 0x22, 0x33, 0x44, 0x55}, BTS_ADDRESS_RANDOM, 185);
    RunUntil([&] { return connection->GetState() == bluetooth_test::Connection::State::opened; });
    std::uint16_t const id = connection->GetId();

    std::vector<double> times;
    std::vector<std::shared_ptr<Answer>> answers;
    Settle();
    // seen marks how far owner.events has been scanned, so each round looks only at events after
    // the previous write event.
    std::size_t seen = owner.events.size();
    for (int i = 0; i < roundTrips; ++i) {
      auto const start = Clock::now();
      // The first byte is i truncated to 8 bits, so frames repeat after 256 rounds.
      sim.PhoneWrite(phone, valueAtt, {static_cast<std::uint8_t>(i), 1, 2, 3}, bluetopia_sim::Sim::WriteKind::Request);
      Json event;
      if (!RunUntil([&] {
            for (; seen < owner.events.size() && event.is_null(); ++seen) {
              if (owner.events[seen].first == "gattsCharValueWrite") event = owner.events[seen].second;
            }
            return !event.is_null();
          })) {
        // A timeout ends the run early; only the rounds that finished are returned.
        break;
      }
      // Answers are not waited for; the vector is emptied once it holds more than 64.
      answers.push_back(owner.Send("gattsCharValueWriteResponse",
                                   {{"connHandle", id}, {"handle", value}, {"status", "success"}}));
      answers.push_back(owner.Send("gattsCharValueSetNotify",
                                   {{"connHandle", id}, {"handle", value}, {"data", event["data"]},
                                    {"responseNeeded", false}}));
      int got = 0;
      if (!RunUntil([&] {
            // The round ends at two phone events, the write response and the notification.
            got += static_cast<int>(sim.PhoneEvents(phone).size());
            return got >= 2;
          })) {
        break;
      }
      times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      if (answers.size() > 64) answers.clear();
    }
    host.reset();
    RunUntil([&] { return iface->GetConnections().empty() && iface->GetAdvertisers().empty(); });
    // Called directly because no test runner calls it.
    TearDown();
    return times;
  }

  bluetopia_sim::Sim& sim = bluetopia_sim::Sim::Get();
  std::unique_ptr<bluetooth_test::User> host;
};

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // Nearest-rank rounding. With 500 values, p 0.99 gives 0.99 × 499 + 0.5 = 494.51, so index 494;
  // p 0.50 gives index 250.
  auto const index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

}  // namespace
}  // namespace qorv::api_test

int main(int argc, char** argv) {
  // At least 10 round trips; an argument that is not a number gives 0 from atoi and so 10.
  int const roundTrips = argc > 1 ? std::max(10, std::atoi(argv[1])) : 500;
  qorv::Logger::Instance().SetLevel(qorv::Log::Level::Error);
  // A fresh Bench for each count of other sessions, so the two runs share no clients or state of
  // the fixture.
  for (int others : {1, 20}) {
    qorv::api_test::Bench bench;
    auto const times = bench.Run(others, roundTrips);
    std::printf("others=%-3d round trips=%zu  p50=%.0f us  p99=%.0f us\n", others, times.size(),
                qorv::api_test::Percentile(times, 0.50), qorv::api_test::Percentile(times, 0.99));
  }
  return 0;
}
