// Round trips through the API server against a bare TCP ping-pong of the
// same sizes, and the memory of an idle Active session. Built, not run as a
// test:
//   taskset -c 2,3 build/ble-connectivity/src/api/api_bench
//
// The request is a handshake start refused by its handler ({"clientID":5}):
// it goes through the whole road of an action (transport, engine, handler,
// payload parse, error answer) without changing the session's state.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "api/api_server.h"
#include "api/loopback_acceptor.h"
#include "fake_model.h"
#include "qorv/log.h"
#include "wrox4/asio.h"
#include "wrox4/wrox4.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// The bytes of one request as a client's engine writes them.
Bytes ComposeRequest(std::string const& action, std::string const& json) {
  asio::io_context io;
  Bytes out;
  qorv::wrox4::wrox4 engine(std::make_shared<qorv::wrox4_utils::asio::event_loop>(io),
                            [&](Bytes const& bytes) { out = bytes; });
  engine.set_default_reply_timeout(std::chrono::seconds(0));
  qorv::wrox4_utils::payload payload(Bytes(json.begin(), json.end()), qorv::wrox4_utils::payload::format::json);
  engine.send(qorv::wrox4::req_msg(action, payload), [](auto const&) {});
  return out;
}

// A blocking loopback client on a plain socket (no allocation per call).
class Client {
 public:
  explicit Client(std::uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("connect failed");
    }
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Client() { close(fd_); }
  Client(Client const&) = delete;

  void Write(Bytes const& bytes) {
    for (std::size_t done = 0; done < bytes.size();) {
      ssize_t const n = write(fd_, bytes.data() + done, bytes.size() - done);
      if (n <= 0) throw std::runtime_error("write failed");
      done += static_cast<std::size_t>(n);
    }
  }
  void ReadExactly(std::size_t size) {
    buffer_.resize(size);
    for (std::size_t done = 0; done < size;) {
      ssize_t const n = read(fd_, buffer_.data() + done, size - done);
      if (n <= 0) throw std::runtime_error("read failed");
      done += static_cast<std::size_t>(n);
    }
  }
  // One message: two parts, each an 8-byte header with the length last.
  void ReleaseBuffer() { Bytes().swap(buffer_); }
  std::size_t ReadMessage() {
    std::size_t total = 0;
    for (int part = 0; part < 2; ++part) {
      ReadExactly(8);
      std::size_t const length = (std::size_t{buffer_[4]} << 24) | (std::size_t{buffer_[5]} << 16) |
                                 (std::size_t{buffer_[6]} << 8) | buffer_[7];
      ReadExactly(length);
      total += 8 + length;
    }
    return total;
  }

 private:
  int fd_ = -1;
  Bytes buffer_;
};

// The API server over the stand-in model on a thread of its own.
class ApiServer {
 public:
  ApiServer() {
    qorv::Logger::Instance().SetLevel(qorv::Log::Level::Error);
    acceptor_ = qorv::MakeLoopbackAcceptor(io_, 0);
    qorv::ApiServerSettings settings;
    settings.session.version = "1.1.1";
    settings.session.handshakeTimeout = std::chrono::hours(1);
    server_ = std::make_unique<qorv::ApiWrox4TcpServer>(io_, acceptor_, qorv::testing::MakeTwoInterfaceModel(),
                                                        settings);
    thread_ = std::thread([this] { io_->run(); });
  }
  ~ApiServer() {
    asio::post(*io_, [this] {
      server_.reset();
      io_->stop();
    });
    thread_.join();
  }
  std::uint16_t Port() const { return acceptor_->local_endpoint().port(); }

 private:
  std::shared_ptr<asio::io_context> io_ = std::make_shared<asio::io_context>();
  std::shared_ptr<asio::ip::tcp::acceptor> acceptor_;
  std::unique_ptr<qorv::ApiWrox4TcpServer> server_;
  std::thread thread_;
};

// Reads `requestSize` bytes and answers `responseSize` bytes, forever.
class PingPongServer {
 public:
  PingPongServer(std::size_t requestSize, std::size_t responseSize)
      : requestSize_(requestSize), response_(responseSize, 'r') {
    acceptor_ = qorv::MakeLoopbackAcceptor(io_, 0);
    Accept();
    thread_ = std::thread([this] { io_->run(); });
  }
  ~PingPongServer() {
    asio::post(*io_, [this] { io_->stop(); });
    thread_.join();
  }
  std::uint16_t Port() const { return acceptor_->local_endpoint().port(); }

 private:
  struct Session {
    explicit Session(asio::io_context& io) : socket(io) {}
    asio::ip::tcp::socket socket;
    Bytes request;
  };
  void Accept() {
    auto session = std::make_shared<Session>(*io_);
    acceptor_->async_accept(session->socket, [this, session](std::error_code const& error) {
      if (error) return;
      session->socket.set_option(asio::ip::tcp::no_delay(true));
      session->request.resize(requestSize_);
      Serve(session);
      Accept();
    });
  }
  void Serve(std::shared_ptr<Session> const& session) {
    asio::async_read(session->socket, asio::buffer(session->request),
                     [this, session](std::error_code const& error, std::size_t) {
                       if (error) return;
                       asio::async_write(session->socket, asio::buffer(response_),
                                         [this, session](std::error_code const& e, std::size_t) {
                                           if (!e) Serve(session);
                                         });
                     });
  }

  std::shared_ptr<asio::io_context> io_ = std::make_shared<asio::io_context>();
  std::shared_ptr<asio::ip::tcp::acceptor> acceptor_;
  std::size_t requestSize_;
  Bytes response_;
  std::thread thread_;
};

Bytes const& Request() {
  static Bytes const request = ComposeRequest("hdshkStart", R"({"clientID":5})");
  return request;
}

// The size of the server's answer to Request().
std::size_t ResponseSize() {
  static std::size_t const size = [] {
    ApiServer server;
    Client client(server.Port());
    client.Write(Request());
    return client.ReadMessage();
  }();
  return size;
}

// Framed: the answer is read as a message, as a client of the API does;
// otherwise as the given number of bytes.
void RoundTrips(benchmark::State& state, std::uint16_t port, std::size_t responseSize, bool framed) {
  std::vector<std::unique_ptr<Client>> clients;
  for (int64_t i = 0; i < state.range(0); ++i) clients.push_back(std::make_unique<Client>(port));
  std::vector<double> latencies;
  latencies.reserve(1 << 20);
  std::size_t next = 0;
  for (auto _ : state) {
    Client& client = *clients[next];
    next = (next + 1) % clients.size();
    auto const start = Clock::now();
    client.Write(Request());
    if (framed) {
      if (client.ReadMessage() != responseSize) state.SkipWithError("unexpected answer size");
    } else {
      client.ReadExactly(responseSize);
    }
    latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::sort(latencies.begin(), latencies.end());
  if (!latencies.empty()) {
    state.counters["p50_us"] = latencies[latencies.size() / 2];
    state.counters["p99_us"] = latencies[latencies.size() * 99 / 100];
  }
  state.counters["request_bytes"] = static_cast<double>(Request().size());
  state.counters["response_bytes"] = static_cast<double>(responseSize);
}

void BM_ApiRoundTrip(benchmark::State& state) {
  ApiServer server;
  RoundTrips(state, server.Port(), ResponseSize(), true);
}
BENCHMARK(BM_ApiRoundTrip)->Arg(1)->Arg(100)->UseRealTime();

void BM_TcpPingPong(benchmark::State& state) {
  PingPongServer server(Request().size(), ResponseSize());
  RoundTrips(state, server.Port(), ResponseSize(), false);
}
BENCHMARK(BM_TcpPingPong)->Arg(1)->Arg(100)->UseRealTime();

// Heap bytes the server holds per idle Active session (the stand-in model's
// user included; socket buffers are the kernel's and not counted).
void BM_IdleActiveSessionMemory(benchmark::State& state) {
  Bytes const start = ComposeRequest("hdshkStart", "{}");
  Bytes const finish = ComposeRequest("hdshkFinish", "{}");
  for (auto _ : state) {
    ApiServer server;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::vector<std::unique_ptr<Client>> clients;
    clients.reserve(static_cast<std::size_t>(state.range(0)));
    auto const before = mallinfo2().uordblks;
    for (int64_t i = 0; i < state.range(0); ++i) {
      auto client = std::make_unique<Client>(server.Port());
      client->Write(start);
      client->Write(finish);
      client->ReadMessage();
      client->ReadMessage();
      client->ReleaseBuffer();
      clients.push_back(std::move(client));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto const after = mallinfo2().uordblks;
    // The client objects are this process's heap too.
    double const clientBytes = static_cast<double>(sizeof(Client) * clients.size());
    state.counters["bytes_per_session"] = (static_cast<double>(after) - static_cast<double>(before) - clientBytes) /
                                          static_cast<double>(state.range(0));
  }
}
BENCHMARK(BM_IdleActiveSessionMemory)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
