// The setup link's own cost: seal, frame, chunk, reassemble and open one
// message (the BLE 1M PHY carries at most ~0.1 MB/s of payload, so the link
// must stay far above that), and an "infoGet" round trip through the link and
// the API session at MTU 185 with its p50 and p99.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <chrono>

#include "../tests/fake_port.h"
#include "api/api_wrox4_if.h"
#include "link/ble_auth_proto.h"
#include "wrox4/asio.h"

namespace {

using qorv::testing::Bytes;

void BM_FrameRoundTrip(benchmark::State& state) {
  std::size_t const size = static_cast<std::size_t>(state.range(0));
  unsigned const mtu = 185;
  qorv::BleProtoBase tx, rx;
  Bytes const key(32, 0x42);
  tx.SetKey(key);
  rx.SetKey(key);
  std::size_t received = 0;
  rx.RegisterProto(3, [&](Bytes const& p) { received += p.size(); });
  Bytes const payload(size, 0x61);
  std::size_t frames = 0;
  for (auto _ : state) {
    tx.Load(3, payload);
    Bytes const frame = tx.Output();
    for (std::size_t pos = 0; pos < frame.size(); pos += mtu - 3) {
      Bytes const chunk(frame.begin() + pos, frame.begin() + std::min(frame.size(), pos + mtu - 3));
      rx.Input(chunk);
    }
    // One key numbers 65536 frames per direction: rekey as the link would.
    if (++frames % 60000 == 0) {
      tx.Reset();
      rx.Reset();
    }
  }
  if (received != size * static_cast<std::size_t>(state.iterations())) state.SkipWithError("lost payload");
  state.SetBytesProcessed(static_cast<std::int64_t>(size) * state.iterations());
}
BENCHMARK(BM_FrameRoundTrip)->Arg(244)->Arg(16384)->Arg(65514);

// The daemon's link and session; the phone's frames and wrox4 engine.
void BM_InfoGetRoundTrip(benchmark::State& state) {
  auto io = std::make_shared<asio::io_context>();
  auto port = std::make_shared<qorv::testing::FakePort>();
  port->mtu = 185;
  auto link = std::make_shared<qorv::BleConnection>(port, qorv::BleReadCharacteristic{true, true}, "bench", [] {},
                                                    qorv::BleConnection::Options{});
  qorv::ApiWrox4If session(io, link, {});
  link->OnLinkState(qorv::BleConnection::LinkState::Opened);
  link->Proto().OnReadCccdWrite({0x01, 0x00}, 0);

  qorv::testing::Phone phone;
  auto deliver = [&] {
    while (!port->sent.empty()) phone.proto.Input(port->Confirm());
  };
  auto write = [&](std::uint8_t id, Bytes const& payload) {
    for (auto const& chunk : phone.Frame(id, payload, port->mtu - 3)) link->Proto().OnCharacteristicWrite(chunk);
    deliver();
  };
  qorv::DhSession dh({}, false);
  write(0, qorv::testing::DhpkMessage(false, dh.GenerateKeyPair()));
  Bytes const& dhpk = phone.received.at(0).second;
  Bytes const session_key = dh.ComputeSharedKey(Bytes(dhpk.begin() + 9, dhpk.end()), {});
  write(0, qorv::testing::AuthMessage("DH"));
  phone.proto.SetKey(session_key);
  phone.received.clear();

  auto loop = std::make_shared<qorv::wrox4_utils::asio::event_loop>(*io);
  qorv::wrox4::wrox4 engine(loop, [&](Bytes const& m) { write(3, m); });
  int answers = 0;
  std::vector<double> micros;
  micros.reserve(1 << 16);
  for (auto _ : state) {
    auto const start = std::chrono::steady_clock::now();
    auto l = engine.send(qorv::wrox4::req_msg("infoGet", nlohmann::json::object()),
                         [&](std::shared_ptr<qorv::wrox4::resp_ctx> const& ctx) { answers += ctx->msg ? 1 : 0; });
    for (auto& [id, payload] : phone.received) engine.receive(payload, true, 1 << 20, 1 << 20);
    phone.received.clear();
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  if (answers != state.iterations()) state.SkipWithError("missing answers");
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[micros.size() * 99 / 100];
}
BENCHMARK(BM_InfoGetRoundTrip);

}  // namespace

BENCHMARK_MAIN();
