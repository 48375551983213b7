// The setup link's own cost: seal, frame, chunk, reassemble and open one
// message (the BLE 1M PHY carries at most ~0.1 MB/s of payload, so the link
// must stay far above that), an "infoGet" round trip through the link and
// the API session at MTU 185 with its p50 and p99, an "echo hi" command's
// round trip and a 1 MiB support file's delivery at MTU 247.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <chrono>
#include <cstdlib>
#include <unistd.h>

#include "../tests/fake_port.h"
#include "api/api_active.h"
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

// The daemon's link and session at an MTU, keys agreed; the phone's frames
// and wrox4 engine.
struct PhoneOnLink {
  explicit PhoneOnLink(unsigned mtu, bool active = false) {
    port->mtu = mtu;
    link->OnLinkState(qorv::BleConnection::LinkState::Opened);
    link->Proto().OnReadCccdWrite({0x01, 0x00}, 0);
    qorv::DhSession dh({}, false);
    Write(0, qorv::testing::DhpkMessage(false, dh.GenerateKeyPair()));
    Bytes const& dhpk = phone.received.at(0).second;
    Bytes const session_key = dh.ComputeSharedKey(Bytes(dhpk.begin() + 9, dhpk.end()), {});
    Write(0, qorv::testing::AuthMessage("DH"));
    phone.proto.SetKey(session_key);
    phone.received.clear();
    if (active) session.SwitchState<qorv::ApiWrox4If::ActiveState>();
  }
  // The phone confirms every notification, and its engine reads what came.
  void Deliver() {
    while (!port->sent.empty()) phone.proto.Input(port->Confirm());
    for (auto& [id, payload] : phone.received) engine.receive(payload, true, 1 << 24, 1 << 24);
    phone.received.clear();
  }
  void Write(std::uint8_t id, Bytes const& payload) {
    for (auto const& chunk : phone.Frame(id, payload, port->mtu - 3)) link->Proto().OnCharacteristicWrite(chunk);
    while (!port->sent.empty()) phone.proto.Input(port->Confirm());
  }
  // Runs the daemon's loop and delivers until `done` holds.
  template <class F>
  void RunUntil(F done) {
    while (!done()) {
      Deliver();
      if (done()) break;
      io->run_one_for(std::chrono::milliseconds(1));
      io->restart();
    }
  }

  std::shared_ptr<asio::io_context> io = std::make_shared<asio::io_context>();
  std::shared_ptr<qorv::testing::FakePort> port = std::make_shared<qorv::testing::FakePort>();
  std::shared_ptr<qorv::BleConnection> link = std::make_shared<qorv::BleConnection>(
      port, qorv::BleReadCharacteristic{true, true}, "bench", [] {}, qorv::BleConnection::Options{});
  qorv::ApiWrox4If session{io, link, qorv::ApiWrox4If::Limits{}};
  qorv::testing::Phone phone;
  std::shared_ptr<qorv::wrox4_utils::event_loop> loop = std::make_shared<qorv::wrox4_utils::asio::event_loop>(*io);
  qorv::wrox4::wrox4 engine{loop, [this](Bytes const& m) { Write(3, m); }};
};

void Percentiles(benchmark::State& state, std::vector<double>& micros) {
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[micros.size() * 99 / 100];
}

void BM_InfoGetRoundTrip(benchmark::State& state) {
  PhoneOnLink p(185);
  int answers = 0;
  std::vector<double> micros;
  micros.reserve(1 << 16);
  for (auto _ : state) {
    auto const start = std::chrono::steady_clock::now();
    auto l = p.engine.send(qorv::wrox4::req_msg("infoGet", nlohmann::json::object()),
                           [&](std::shared_ptr<qorv::wrox4::resp_ctx> const& ctx) { answers += ctx->msg ? 1 : 0; });
    p.Deliver();
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  if (answers != state.iterations()) {
    std::string e = "missing answers " + std::to_string(answers) + " " + std::to_string(state.iterations());
    for (auto const& t : p.phone.errors) e += "; " + t;
    state.SkipWithError(e.c_str());
  }
  Percentiles(state, micros);
}
BENCHMARK(BM_InfoGetRoundTrip);

// "echo hi" from the phone's request to its answer: a shell runs each time.
void BM_EchoRoundTrip(benchmark::State& state) {
  PhoneOnLink p(247, true);
  std::vector<double> micros;
  for (auto _ : state) {
    auto const start = std::chrono::steady_clock::now();
    bool answered = false;
    auto l = p.engine.send(qorv::wrox4::cmd_req_msg("echo hi"),
                           [&](std::shared_ptr<qorv::wrox4::cmd_resp_ctx> const& ctx) {
                             answered = ctx->msg && ctx->msg->output == "hi\n";
                           });
    p.RunUntil([&] { return answered; });
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  Percentiles(state, micros);
}
BENCHMARK(BM_EchoRoundTrip)->UseRealTime();

// A 1 MiB support file at MTU 247: the script's run, 18 chunk events, every
// notification confirmed at once (the radio's own time is not included).
void BM_SupportFile(benchmark::State& state) {
  char path[] = "/tmp/supp-bench.XXXXXX";
  int const fd = mkstemp(path);
  std::string const data(qorv::ApiWrox4If::Commands::kOutputLimit, 'Q');
  if (fd < 0 || write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
    state.SkipWithError("no support file");
    return;
  }
  close(fd);
  setenv("PATH", (std::string(QORV_SYSKNOT_DIR) + ":" + std::getenv("PATH")).c_str(), 1);
  setenv("SYSKNOT_LOG", "/dev/null", 1);
  setenv("SYSKNOT_OUTPUT_FILE", path, 1);
  PhoneOnLink p(247, true);
  bool complete = false;
  auto events = p.engine.set_event_handler([&](std::shared_ptr<qorv::wrox4::event_ctx> const& ctx) {
    if (ctx->msg.name == "dataTransferComplete") complete = true;
  });
  for (auto _ : state) {
    complete = false;
    auto l = p.engine.send(qorv::wrox4::cmd_req_msg("sysknot.sh zorp-api get-supp-file"),
                           [](std::shared_ptr<qorv::wrox4::cmd_resp_ctx> const&) {});
    p.RunUntil([&] { return complete; });
  }
  unlink(path);
  state.SetBytesProcessed(static_cast<std::int64_t>(data.size()) * state.iterations());
}
BENCHMARK(BM_SupportFile)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
