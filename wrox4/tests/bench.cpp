// Compose/parse and loopback round-trip figures of libwrox4 (not a test):
//   wrox4_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "wrox4/wrox4.h"

namespace {

namespace w = qorv::wrox4;
using compression = qorv::kelvo_part_payload::compression;
using format = qorv::kelvo_part_payload::format;

class no_timers : public qorv::wrox4_utils::event_loop {
 public:
  std::shared_ptr<qorv::wrox4_utils::timer> create_timer() override {
    throw std::logic_error("benchmarks send without reply timers");
  }
};

std::vector<uint8_t> json_payload(size_t size) {
  std::vector<uint8_t> p{'{', '"', 'k', '"', ':', '"'};
  while (p.size() + 2 < size) p.push_back(static_cast<uint8_t>('a' + p.size() % 26));
  p.push_back('"');
  p.push_back('}');
  return p;
}

// Compose an event on one engine and parse and dispatch it on another.
void BM_ComposeParse(benchmark::State& state) {
  const auto payload = json_payload(static_cast<size_t>(state.range(0)));
  const auto c = state.range(1) ? compression::zlib_default : compression::none;
  std::vector<uint8_t> wire;
  w::wrox4 sender(std::make_shared<no_timers>(), [&](const std::vector<uint8_t>& b) { wire = b; });
  w::wrox4 receiver(std::make_shared<no_timers>(), nullptr);
  size_t received = 0;
  auto l = receiver.set_event_handler("e", [&](const std::shared_ptr<w::event_ctx>& ctx) {
    received += ctx->msg.payload.get_data().size();
  });
  const w::event_msg msg("e", qorv::wrox4_utils::payload(payload, format::json));
  for (auto _ : state) {
    sender.send(msg, c, c);
    receiver.receive(wire, true, 0x80000, 0x80000);
  }
  if (received != payload.size() * state.iterations()) state.SkipWithError("lost messages");
  state.SetBytesProcessed(static_cast<int64_t>(payload.size() * state.iterations()));
}
BENCHMARK(BM_ComposeParse)->ArgsProduct({{64, 4096, 512 * 1024 - 64}, {0, 1}});

// A 512 KiB body delivered in chunks against delivery in one piece: the cost
// must grow with the bytes, not with the square of the chunk count.
void BM_ChunkedDelivery(benchmark::State& state) {
  const size_t chunk = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> wire;
  w::wrox4 sender(std::make_shared<no_timers>(), [&](const std::vector<uint8_t>& b) { wire = b; });
  sender.send(w::event_msg("e", qorv::wrox4_utils::payload(std::vector<uint8_t>(512 * 1024 - 64, 'x'))));
  std::vector<std::vector<uint8_t>> pieces;
  for (size_t at = 0; at < wire.size(); at += chunk) {
    pieces.emplace_back(wire.begin() + static_cast<long>(at),
                        wire.begin() + static_cast<long>(std::min(wire.size(), at + chunk)));
  }
  w::wrox4 receiver(std::make_shared<no_timers>(), nullptr);
  int64_t count = 0;
  auto l = receiver.set_event_handler("e", [&](const std::shared_ptr<w::event_ctx>&) { ++count; });
  for (auto _ : state) {
    for (const auto& p : pieces) receiver.receive(p, false, 0x80000, 0x80000);
  }
  if (count != state.iterations()) state.SkipWithError("lost messages");
  state.SetBytesProcessed(static_cast<int64_t>(wire.size() * state.iterations()));
}
BENCHMARK(BM_ChunkedDelivery)->Arg(1024)->Arg(4096)->Arg(512 * 1024 + 64);

// Request/response over a loopback TCP connection: an echo engine on its
// own thread, the client blocking on its socket until the reply arrived.
void BM_LoopbackRoundTrip(benchmark::State& state) {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listener, 1) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    state.SkipWithError("no loopback socket");
    close(listener);
    return;
  }
  const int client = socket(AF_INET, SOCK_STREAM, 0);
  connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  const int server = accept(listener, nullptr, nullptr);
  close(listener);
  const int one = 1;
  setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  const auto write_all = [](int fd, const std::vector<uint8_t>& b) {
    size_t done = 0;
    while (done < b.size()) {
      const ssize_t n = write(fd, b.data() + done, b.size() - done);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  };

  std::thread echo([&] {
    w::wrox4 engine(std::make_shared<no_timers>(), [&](const std::vector<uint8_t>& b) { write_all(server, b); });
    auto l = engine.set_req_handler("echo", [](const std::shared_ptr<w::exchange_ctx>& c) {
      c->respond(w::resp_msg(c->msg.payload));
    });
    std::vector<uint8_t> buf(65536);
    for (;;) {
      const ssize_t n = read(server, buf.data(), buf.size());
      if (n <= 0) break;
      engine.receive(std::vector<uint8_t>(buf.begin(), buf.begin() + n), false, 0x80000, 0x80000);
    }
  });

  {
    w::wrox4 engine(std::make_shared<no_timers>(), [&](const std::vector<uint8_t>& b) { write_all(client, b); });
    engine.set_default_reply_timeout(std::chrono::seconds(0));
    const w::req_msg request("echo", qorv::wrox4_utils::payload(json_payload(64), format::json));
    std::vector<uint8_t> buf(65536);
    bool done = false;
    for (auto _ : state) {
      done = false;
      engine.send(request, [&](const std::shared_ptr<w::resp_ctx>&) { done = true; });
      while (!done) {
        const ssize_t n = read(client, buf.data(), buf.size());
        if (n <= 0) break;
        engine.receive(std::vector<uint8_t>(buf.begin(), buf.begin() + n), false, 0x80000, 0x80000);
      }
    }
    shutdown(client, SHUT_RDWR);
  }
  echo.join();
  close(client);
  close(server);
}
BENCHMARK(BM_LoopbackRoundTrip)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
