// Compose/parse and round-trip figures of libwrox4 (not a test). Run it on
// pinned cores, for example:
//   taskset -c 2,3 wrox4_bench --benchmark_repetitions=5
// Beside each library figure runs its baseline in the same program: a bare
// TCP ping-pong of the same message sizes for the round trips, nlohmann-json
// alone building and reading the same header for compose + parse, and one
// memcpy of the body for the large body. The "allocs" counter is the number
// of heap allocations per iteration (both ends), from this program's own
// operator new.
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

#include "wrox4/asio.h"
#include "wrox4/wrox4.h"

// ---- counting allocator ----

namespace {

std::atomic<uint64_t> allocation_count{0};
std::atomic<uint64_t> allocation_bytes{0};

void* counted_allocation(size_t size, size_t alignment) {
  allocation_count.fetch_add(1, std::memory_order_relaxed);
  allocation_bytes.fetch_add(size, std::memory_order_relaxed);
  if (size == 0) size = 1;
  void* p = nullptr;
  if (alignment <= alignof(std::max_align_t)) {
    p = std::malloc(size);
  } else if (posix_memalign(&p, alignment, size) != 0) {
    p = nullptr;
  }
  return p;
}

void* counted_or_throw(size_t size, size_t alignment) {
  void* p = counted_allocation(size, alignment);
  if (!p) throw std::bad_alloc();
  return p;
}

}  // namespace

void* operator new(size_t size) { return counted_or_throw(size, 0); }
void* operator new[](size_t size) { return counted_or_throw(size, 0); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return counted_allocation(size, 0); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return counted_allocation(size, 0); }
void* operator new(size_t size, std::align_val_t a) { return counted_or_throw(size, static_cast<size_t>(a)); }
void* operator new[](size_t size, std::align_val_t a) { return counted_or_throw(size, static_cast<size_t>(a)); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { std::free(p); }

namespace {

namespace w = qorv::wrox4;
using bytes = std::vector<uint8_t>;
using compression = qorv::kelvo_part_payload::compression;
using format = qorv::kelvo_part_payload::format;
constexpr unsigned limit = 0x80000;

double process_cpu_us() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto us = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); };
  return us(usage.ru_utime) + us(usage.ru_stime);
}

// Allocations made between its construction and report(), per iteration,
// and the CPU time of the whole process (every thread, so both ends of a
// round trip) per iteration: on a loaded machine the work done is steadier
// than the wall time, which includes waiting for a core.
class allocation_meter {
 public:
  allocation_meter() : count_(allocation_count.load()), bytes_(allocation_bytes.load()), cpu_(process_cpu_us()) {}
  void report(benchmark::State& state) const {
    const double n = static_cast<double>(state.iterations() ? state.iterations() : 1);
    state.counters["allocs"] = static_cast<double>(allocation_count.load() - count_) / n;
    state.counters["alloc_bytes"] = static_cast<double>(allocation_bytes.load() - bytes_) / n;
    state.counters["process_cpu_us"] = (process_cpu_us() - cpu_) / n;
  }

 private:
  uint64_t count_;
  uint64_t bytes_;
  double cpu_;
};

class no_timers : public qorv::wrox4_utils::event_loop {
 public:
  std::shared_ptr<qorv::wrox4_utils::timer> create_timer() override {
    throw std::logic_error("benchmarks send without reply timers");
  }
};

bytes json_payload(size_t size) {
  bytes p{'{', '"', 'k', '"', ':', '"'};
  while (p.size() + 2 < size) p.push_back(static_cast<uint8_t>('a' + p.size() % 26));
  p.push_back('"');
  p.push_back('}');
  return p;
}

// ---- compose + parse ----

// Compose an event on one engine and parse and dispatch it on another.
void BM_ComposeParse(benchmark::State& state) {
  const auto payload = json_payload(static_cast<size_t>(state.range(0)));
  const auto c = state.range(1) ? compression::zlib_default : compression::none;
  bytes wire;
  w::wrox4 sender(std::make_shared<no_timers>(), [&](const bytes& b) { wire = b; });
  w::wrox4 receiver(std::make_shared<no_timers>(), nullptr);
  size_t received = 0;
  auto l = receiver.set_event_handler("e", [&](const std::shared_ptr<w::event_ctx>& ctx) {
    received += ctx->msg.payload.get_data().size();
  });
  const w::event_msg msg("e", qorv::wrox4_utils::payload(payload, format::json));
  for (auto _ : state) {
    sender.send(msg, c, c);
    receiver.receive(wire, true, limit, limit);
  }
  if (received != payload.size() * state.iterations()) state.SkipWithError("lost messages");
  state.SetBytesProcessed(static_cast<int64_t>(payload.size() * state.iterations()));
}
BENCHMARK(BM_ComposeParse)->ArgsProduct({{64, 4096, 512 * 1024 - 64}, {0, 1}});

// An event composed by one engine and handed straight to the receiving
// engine from the send function: what the library itself costs per event,
// with no copy of the benchmark's own in between.
void BM_EventComposeParse(benchmark::State& state) {
  const auto payload = json_payload(static_cast<size_t>(state.range(0)));
  w::wrox4 receiver(std::make_shared<no_timers>(), nullptr);
  w::wrox4 sender(std::make_shared<no_timers>(), [&](const bytes& b) { receiver.receive(b, true, limit, limit); });
  size_t received = 0;
  auto l = receiver.set_event_handler("e", [&](const std::shared_ptr<w::event_ctx>& ctx) {
    received += ctx->msg.payload.get_data().size();
  });
  const w::event_msg msg("e", qorv::wrox4_utils::payload(payload, format::json));
  const allocation_meter meter;
  for (auto _ : state) sender.send(msg);
  meter.report(state);
  if (received != payload.size() * state.iterations()) state.SkipWithError("lost messages");
  state.SetBytesProcessed(static_cast<int64_t>(payload.size() * state.iterations()));
}
BENCHMARK(BM_EventComposeParse)->Arg(64)->Arg(512 * 1024)->Arg(512 * 1024 - 64);

// Baseline: nlohmann-json alone doing the same header and body. The header
// object of an event is built and dumped, framed with the body, parsed back,
// its fields read, and the body taken out into a vector of its own.
void BM_EventJsonBaseline(benchmark::State& state) {
  const auto payload = json_payload(static_cast<size_t>(state.range(0)));
  size_t received = 0;
  bytes frame;  // reused, as the engine reuses its output buffer
  const allocation_meter meter;
  for (auto _ : state) {
    nlohmann::json header = nlohmann::json::object();
    header["id"] = qorv::wrox4_utils::uuid::generate();
    header["name"] = "e";
    header["timestamp"] = qorv::wrox4_misc::get_timestamp(std::chrono::system_clock::now());
    header["type"] = "event";
    const std::string text = header.dump();
    frame.clear();
    frame.insert(frame.end(), text.begin(), text.end());
    frame.insert(frame.end(), payload.begin(), payload.end());

    const auto parsed = nlohmann::json::parse(frame.begin(), frame.begin() + static_cast<long>(text.size()));
    const auto type = parsed.at("type").get<std::string>();
    const auto id = parsed.at("id").get<std::string>();
    const auto name = parsed.at("name").get<std::string>();
    bytes body(frame.begin() + static_cast<long>(text.size()), frame.end());
    if (type == "event" && name == "e") received += body.size();
    benchmark::DoNotOptimize(id.data());
  }
  meter.report(state);
  if (received != payload.size() * state.iterations()) state.SkipWithError("lost messages");
  state.SetBytesProcessed(static_cast<int64_t>(payload.size() * state.iterations()));
}
BENCHMARK(BM_EventJsonBaseline)->Arg(64);

// Baseline of the large body: one memcpy of it into a buffer kept warm.
void BM_BodyMemcpy(benchmark::State& state) {
  const auto payload = json_payload(static_cast<size_t>(state.range(0)));
  bytes target(payload.size());
  const allocation_meter meter;
  for (auto _ : state) {
    std::memcpy(target.data(), payload.data(), payload.size());
    benchmark::ClobberMemory();
  }
  meter.report(state);
  state.SetBytesProcessed(static_cast<int64_t>(payload.size() * state.iterations()));
}
BENCHMARK(BM_BodyMemcpy)->Arg(512 * 1024);

// A 512 KiB body delivered in chunks against delivery in one piece: the cost
// must grow with the bytes, not with the square of the chunk count.
void BM_ChunkedDelivery(benchmark::State& state) {
  const size_t chunk = static_cast<size_t>(state.range(0));
  bytes wire;
  w::wrox4 sender(std::make_shared<no_timers>(), [&](const bytes& b) { wire = b; });
  sender.send(w::event_msg("e", qorv::wrox4_utils::payload(bytes(512 * 1024 - 64, 'x'))));
  std::vector<bytes> pieces;
  for (size_t at = 0; at < wire.size(); at += chunk) {
    pieces.emplace_back(wire.begin() + static_cast<long>(at),
                        wire.begin() + static_cast<long>(std::min(wire.size(), at + chunk)));
  }
  w::wrox4 receiver(std::make_shared<no_timers>(), nullptr);
  int64_t count = 0;
  auto l = receiver.set_event_handler("e", [&](const std::shared_ptr<w::event_ctx>&) { ++count; });
  for (auto _ : state) {
    for (const auto& p : pieces) receiver.receive(p, false, limit, limit);
  }
  if (count != state.iterations()) state.SkipWithError("lost messages");
  state.SetBytesProcessed(static_cast<int64_t>(wire.size() * state.iterations()));
}
BENCHMARK(BM_ChunkedDelivery)->Arg(1024)->Arg(4096)->Arg(512 * 1024 + 64);

// ---- round trips over loopback TCP ----

struct socket_pair {
  int client = -1;
  int server = -1;
};

socket_pair connect_loopback() {
  socket_pair pair;
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(listener, 1) == 0 &&
      getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    pair.client = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(pair.client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      pair.server = accept(listener, nullptr, nullptr);
    }
  }
  close(listener);
  const int one = 1;
  setsockopt(pair.client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setsockopt(pair.server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return pair;
}

void write_all(int fd, const uint8_t* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = write(fd, data + done, size - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

bool read_exactly(int fd, uint8_t* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = read(fd, data + done, size - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

const w::req_msg& echo_request() {
  static const w::req_msg request("echo", qorv::wrox4_utils::payload(json_payload(64), format::json));
  return request;
}

auto echo_handler() {
  return [](const std::shared_ptr<w::exchange_ctx>& c) { c->respond(w::resp_msg(c->msg.payload)); };
}

// The wire sizes of the echo request and its response.
std::pair<size_t, size_t> echo_sizes() {
  size_t request_size = 0, response_size = 0;
  std::unique_ptr<w::wrox4> client;
  w::wrox4 server(std::make_shared<no_timers>(), [&](const bytes& b) {
    response_size = b.size();
    client->receive(b, true, limit, limit);
  });
  auto l = server.set_req_handler("echo", echo_handler());
  client = std::make_unique<w::wrox4>(std::make_shared<no_timers>(), [&](const bytes& b) {
    request_size = b.size();
    server.receive(b, true, limit, limit);
  });
  client->set_default_reply_timeout(std::chrono::seconds(0));
  client->send(echo_request(), [](const std::shared_ptr<w::resp_ctx>&) {});
  return {request_size, response_size};
}

// The library's own work of a round trip, with no transport: the request is
// handed from the client's send function straight to the serving engine and
// the response back, with the default reply timer on an asio loop (the
// shared timer is armed once and stays armed). What a round trip over a
// socket costs beyond this is the kernel's and the loop's.
void BM_InProcessRoundTrip(benchmark::State& state) {
  asio::io_context io;
  std::unique_ptr<w::wrox4> client;
  w::wrox4 server(std::make_shared<no_timers>(), [&](const bytes& b) { client->receive(b, true, limit, limit); });
  auto l = server.set_req_handler("echo", echo_handler());
  client = std::make_unique<w::wrox4>(std::make_shared<qorv::wrox4_utils::asio::event_loop>(io),
                                      [&](const bytes& b) { server.receive(b, true, limit, limit); });
  int64_t replies = 0;
  const auto on_reply = [&](const std::shared_ptr<w::resp_ctx>& c) { replies += c->error ? 0 : 1; };
  const allocation_meter meter;
  for (auto _ : state) client->send(echo_request(), on_reply);
  meter.report(state);
  if (replies != state.iterations()) state.SkipWithError("lost replies");
}
BENCHMARK(BM_InProcessRoundTrip);

// Baseline: the same request and response sizes as plain bytes, each side
// blocking on its socket.
void BM_TcpPingPong(benchmark::State& state) {
  const auto sizes = echo_sizes();
  const auto pair = connect_loopback();
  std::thread echo([&] {
    bytes in(sizes.first), out(sizes.second, 'r');
    while (read_exactly(pair.server, in.data(), in.size())) write_all(pair.server, out.data(), out.size());
  });
  bytes out(sizes.first, 'q'), in(sizes.second);
  const allocation_meter meter;
  for (auto _ : state) {
    write_all(pair.client, out.data(), out.size());
    if (!read_exactly(pair.client, in.data(), in.size())) state.SkipWithError("peer gone");
  }
  meter.report(state);
  shutdown(pair.client, SHUT_RDWR);
  echo.join();
  close(pair.client);
  close(pair.server);
  state.counters["request_bytes"] = static_cast<double>(sizes.first);
  state.counters["response_bytes"] = static_cast<double>(sizes.second);
}
BENCHMARK(BM_TcpPingPong)->UseRealTime();

// Request/response with blocking reads: an echo engine on its own thread,
// the client blocking on its socket until the reply arrived. Reply timers
// are off, as there is no loop to run them.
void BM_LoopbackRoundTrip(benchmark::State& state) {
  const auto pair = connect_loopback();
  std::thread echo([&] {
    w::wrox4 engine(std::make_shared<no_timers>(),
                    [&](const bytes& b) { write_all(pair.server, b.data(), b.size()); });
    auto l = engine.set_req_handler("echo", echo_handler());
    bytes buf(65536), chunk;
    for (;;) {
      const ssize_t n = read(pair.server, buf.data(), buf.size());
      if (n <= 0) break;
      chunk.assign(buf.begin(), buf.begin() + n);
      engine.receive(chunk, false, limit, limit);
    }
  });

  {
    w::wrox4 engine(std::make_shared<no_timers>(), [&](const bytes& b) { write_all(pair.client, b.data(), b.size()); });
    engine.set_default_reply_timeout(std::chrono::seconds(0));
    bytes buf(65536), chunk;
    bool done = false;
    const auto on_reply = [&](const std::shared_ptr<w::resp_ctx>&) { done = true; };
    const allocation_meter meter;
    for (auto _ : state) {
      done = false;
      engine.send(echo_request(), on_reply);
      while (!done) {
        const ssize_t n = read(pair.client, buf.data(), buf.size());
        if (n <= 0) break;
        chunk.assign(buf.begin(), buf.begin() + n);
        engine.receive(chunk, false, limit, limit);
      }
    }
    meter.report(state);
    shutdown(pair.client, SHUT_RDWR);
  }
  echo.join();
  close(pair.client);
  close(pair.server);
}
BENCHMARK(BM_LoopbackRoundTrip)->UseRealTime();

// The loop's own share: the same ping-pong with both ends on asio loops
// reading with async_read_some, as the engines below do, without engines.
class asio_bytes_end {
 public:
  asio_bytes_end(asio::io_context& io, int fd, size_t in_size, size_t out_size)
      : socket_(io, asio::ip::tcp::v4(), fd), in_size_(in_size), out_(out_size, 'p') {}

  // Calls on_message once per in_size bytes received.
  void read(std::function<void()> on_message) {
    on_message_ = std::move(on_message);
    read();
  }
  void send() {
    std::error_code ec;
    asio::write(socket_, asio::buffer(out_), ec);
  }
  void close() {
    std::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

 private:
  void read() {
    socket_.async_read_some(asio::buffer(buffer_), [this](const std::error_code& ec, size_t n) {
      if (ec) return;
      got_ += n;
      while (got_ >= in_size_) {
        got_ -= in_size_;
        on_message_();
      }
      read();
    });
  }

  asio::ip::tcp::socket socket_;
  size_t in_size_;
  bytes out_;
  uint8_t buffer_[65536];
  size_t got_ = 0;
  std::function<void()> on_message_;
};

void BM_AsioTcpPingPong(benchmark::State& state) {
  const auto sizes = echo_sizes();
  const auto pair = connect_loopback();
  std::thread echo([&] {
    asio::io_context io;
    asio_bytes_end end(io, pair.server, sizes.first, sizes.second);
    end.read([&] { end.send(); });
    io.run();
  });
  {
    asio::io_context io;
    asio_bytes_end end(io, pair.client, sizes.second, sizes.first);
    bool done = false;
    end.read([&] { done = true; });
    const allocation_meter meter;
    for (auto _ : state) {
      done = false;
      end.send();
      while (!done) {
        if (io.run_one() == 0) {
          state.SkipWithError("loop stopped");
          break;
        }
      }
    }
    meter.report(state);
    end.close();
    io.run();
  }
  echo.join();
}
BENCHMARK(BM_AsioTcpPingPong)->UseRealTime();

// One end of an asio round trip: an engine on an io_context, reading with
// async_read_some and writing each message in one go, as the daemons do.
class asio_end {
 public:
  asio_end(asio::io_context& io, int fd)
      : socket_(io, asio::ip::tcp::v4(), fd),
        engine_(std::make_shared<qorv::wrox4_utils::asio::event_loop>(io), [this](const bytes& b) {
          std::error_code ec;
          asio::write(socket_, asio::buffer(b), ec);
        }) {}

  w::wrox4& engine() { return engine_; }

  void read() {
    socket_.async_read_some(asio::buffer(buffer_), [this](const std::error_code& ec, size_t n) {
      if (ec) return;
      // The engine takes whole vectors: one copy per read.
      chunk_.assign(buffer_, buffer_ + n);
      engine_.receive(chunk_, false, limit, limit);
      read();
    });
  }

  void close() {
    std::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

 private:
  asio::ip::tcp::socket socket_;
  uint8_t buffer_[65536];
  bytes chunk_;
  w::wrox4 engine_;
};

// Request/response on asio loops with the default reply timer: both ends on
// io_contexts of their own threads.
void BM_AsioRoundTrip(benchmark::State& state) {
  const auto pair = connect_loopback();
  std::thread echo([&] {
    asio::io_context io;
    auto end = std::make_unique<asio_end>(io, pair.server);
    auto l = end->engine().set_req_handler("echo", echo_handler());
    end->read();
    io.run();
    end.reset();
  });

  {
    asio::io_context io;
    auto end = std::make_unique<asio_end>(io, pair.client);
    end->read();
    bool done = false;
    const auto on_reply = [&](const std::shared_ptr<w::resp_ctx>& c) { done = !c->error; };
    const allocation_meter meter;
    for (auto _ : state) {
      done = false;
      end->engine().send(echo_request(), on_reply);
      while (!done) {
        if (io.run_one() == 0) {
          state.SkipWithError("loop stopped");
          break;
        }
      }
    }
    meter.report(state);
    end->close();
    end.reset();
    io.run();
  }
  echo.join();
}
BENCHMARK(BM_AsioRoundTrip)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
