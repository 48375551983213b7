// Round trips through the API server against a bare TCP ping-pong of the
// same sizes, and the memory of an idle Active session. Built, not run as a
// test:
//   taskset -c 2,3 build/ble-connectivity/src/api/api_bench
//
// BM_ApiRoundTrip: a handshake start refused by its handler
// ({"clientID":5}) over the stand-in model: the whole road of an action
// (transport, engine, handler, payload parse, error answer) without
// changing the session's state.
// BM_ConnsGetRoundTrip: "connsGet" from Active sessions over the controller
// model on the real device adapter and driver over the simulated stack, as
// vedirevo runs it, with one connection open to a virtual peripheral.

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
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "api_fixture.h"
#include "api/api_server.h"
#include "api/loopback_acceptor.h"
#include "fake_model.h"
#include "model_fixture.h"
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
  // Takes `size` bytes.
  void ReadExactly(std::size_t size) {
    Fill(size);
    head_ += size;
  }
  // One message: two parts, each an 8-byte header with the length last.
  // Message() holds it afterwards.
  std::size_t ReadMessage() {
    message_.clear();
    for (int part = 0; part < 2; ++part) {
      Fill(8);
      std::uint8_t const* header = inbox_.data() + head_;
      std::size_t const length = (std::size_t{header[4]} << 24) | (std::size_t{header[5]} << 16) |
                                 (std::size_t{header[6]} << 8) | header[7];
      Fill(8 + length);
      message_.insert(message_.end(), inbox_.begin() + static_cast<std::ptrdiff_t>(head_),
                      inbox_.begin() + static_cast<std::ptrdiff_t>(head_ + 8 + length));
      head_ += 8 + length;
    }
    return message_.size();
  }
  Bytes const& Message() const { return message_; }
  void ReleaseBuffer() {
    if (head_ == tail_) Bytes().swap(inbox_);
    Bytes().swap(message_);
  }

 private:
  // Reads whatever the socket holds until at least `size` bytes wait, as
  // a client reading into its buffer does: one read per arrival.
  void Fill(std::size_t size) {
    if (head_ == tail_) head_ = tail_ = 0;
    if (head_ + size > inbox_.size()) {
      std::copy(inbox_.begin() + static_cast<std::ptrdiff_t>(head_),
                inbox_.begin() + static_cast<std::ptrdiff_t>(tail_), inbox_.begin());
      tail_ -= head_;
      head_ = 0;
      if (size > inbox_.size()) inbox_.resize(std::max(size, kReadSize));
    }
    while (tail_ - head_ < size) {
      ssize_t const n = read(fd_, inbox_.data() + tail_, inbox_.size() - tail_);
      if (n <= 0) throw std::runtime_error("read failed");
      tail_ += static_cast<std::size_t>(n);
    }
  }

  static constexpr std::size_t kReadSize = 4096;
  int fd_ = -1;
  Bytes inbox_ = Bytes(kReadSize);
  std::size_t head_ = 0;
  std::size_t tail_ = 0;
  Bytes message_;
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

// The controller model on the simulated radio, served as vedirevo serves
// it (the sample configuration's 4 advertiser and 8 connection slots), on a
// thread of its own; one connection of an in-process user is open to a
// virtual peripheral before the first client comes.
class RadioApiServer {
 public:
  RadioApiServer() {
    qorv::Logger::Instance().SetLevel(qorv::Log::Level::Error);
    auto ready = ready_.get_future();
    thread_ = std::thread([this] { Run(); });
    if (ready.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      // The thread is stuck in the start-up; nothing can be cleaned up.
      std::fprintf(stderr, "the simulated radio did not start\n");
      std::abort();
    }
    try {
      port_ = ready.get();
    } catch (...) {
      thread_.join();
      throw;
    }
  }
  ~RadioApiServer() {
    asio::post(*io_, [this] { io_->stop(); });
    thread_.join();
  }
  std::uint16_t Port() const { return port_; }

 private:
  using Interface = qorv::Bluetooth::Interface;

  void Run() {
    try {
      Start();
      ready_.set_value(acceptor_->local_endpoint().port());
    } catch (...) {
      ready_.set_exception(std::current_exception());
      Stop();
      return;
    }
    io_->run();
    Stop();
  }
  void Start() {
    iface_ = std::make_shared<Interface>(io_, nullptr, "hci0", qorv::bluetooth_test::ResetSimRadio(4, 8));
    qorv::bluetooth_test::SimRadioStart start(*iface_);
    if (!RunUntil([&] { return start.Ready(); })) throw std::runtime_error("the radio did not start");
    bluetopia_sim::Peripheral peripheral;
    peripheral.address = {0xC0, 0xFF, 0xEE, 0, 0, 1};
    bluetopia_sim::Sim::Get().AddPeripheral(peripheral);
    host_ = std::make_shared<Interface::User>(iface_, "host");
    std::error_code ec;
    auto connection = host_->Connect(qorv::bluetooth_test::Random("C0:FF:EE:00:00:01"), Interface::Phy::Le1M, {}, 0,
                                     std::nullopt, ec);
    if (!connection || ec) throw std::runtime_error("connect: " + ec.message());
    if (!RunUntil([&connection] { return connection->GetState() == Interface::Connection::State::opened; })) {
      throw std::runtime_error("the connection did not open");
    }
    acceptor_ = qorv::MakeLoopbackAcceptor(io_, 0);
    qorv::ApiServerSettings settings;
    settings.session.version = "1.1.1";
    settings.session.handshakeTimeout = std::chrono::hours(1);
    server_ = std::make_unique<qorv::ApiWrox4TcpServer>(
        io_, acceptor_, std::make_shared<qorv::api_test::OneInterfaceModel>(iface_), settings);
  }
  // As vedirevo shuts down: the sessions end before the model, and the
  // stack is closed before the next benchmark resets it.
  void Stop() {
    io_->restart();
    server_.reset();
    host_.reset();
    iface_.reset();
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    while (std::chrono::steady_clock::now() < deadline) io_->run_one_for(std::chrono::milliseconds(10));
  }
  bool RunUntil(std::function<bool()> const& done) {
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      io_->run_one_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  std::shared_ptr<asio::io_context> io_ = std::make_shared<asio::io_context>();
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(*io_);
  std::shared_ptr<Interface> iface_;
  std::shared_ptr<Interface::User> host_;
  std::shared_ptr<asio::ip::tcp::acceptor> acceptor_;
  std::unique_ptr<qorv::ApiWrox4TcpServer> server_;
  std::promise<std::uint16_t> ready_;
  std::uint16_t port_ = 0;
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

std::string Printable(Bytes const& bytes) {
  std::string text;
  for (auto b : bytes) text += (b >= 0x20 && b < 0x7F) ? static_cast<char>(b) : '.';
  return text;
}

Bytes const& Request() {
  static Bytes const request = ComposeRequest("hdshkStart", R"({"clientID":5})");
  return request;
}

// The server's answer to `request` from a client in the state `handshake`
// leaves it in.
template <typename Server>
Bytes Answer(Bytes const& request, std::vector<Bytes> const& handshake = {}) {
  Server server;
  Client client(server.Port());
  for (auto const& step : handshake) {
    client.Write(step);
    client.ReadMessage();
  }
  client.Write(request);
  client.ReadMessage();
  return client.Message();
}

Bytes const& Response() {
  static Bytes const response = Answer<ApiServer>(Request());
  return response;
}

// An anonymous client's way to Active.
std::vector<Bytes> const& Handshake() {
  static std::vector<Bytes> const steps{ComposeRequest("hdshkStart", "{}"), ComposeRequest("hdshkFinish", "{}")};
  return steps;
}

Bytes const& ConnsGet() {
  static Bytes const request = ComposeRequest("connsGet", "{}");
  return request;
}

// The listing of the one open connection.
Bytes const& ConnsGetResponse() {
  static Bytes const response = [] {
    Bytes answer = Answer<RadioApiServer>(ConnsGet(), Handshake());
    static std::string const listing = R"({"connections":{"1":{"piq":0}},"maxConnections":8})";
    if (answer.size() < listing.size() || !std::equal(listing.rbegin(), listing.rend(), answer.rbegin())) {
      std::fprintf(stderr, "unexpected connsGet answer: %s\n", Printable(answer).c_str());
      std::abort();
    }
    return answer;
  }();
  return response;
}


// Answers differ in their header's timestamp only.
bool SameAnswer(Bytes const& answer, Bytes const& expected) {
  static std::string const key = R"("timestamp":)";
  if (answer.size() != expected.size()) return false;
  auto const at = std::search(answer.begin(), answer.end(), key.begin(), key.end());
  auto const from = static_cast<std::size_t>(at - answer.begin());
  if (at == answer.end() || !std::equal(answer.begin(), at, expected.begin())) return false;
  std::size_t end = from + key.size();
  while (end < answer.size() && answer[end] >= '0' && answer[end] <= '9') ++end;
  return std::equal(answer.begin() + static_cast<std::ptrdiff_t>(end), answer.end(),
                    expected.begin() + static_cast<std::ptrdiff_t>(end));
}

// `state.range(0)` clients, brought through `handshake`, send `request` in
// turn. Framed: the answer is read as a message, as a client of the API
// does, and must be `response`; otherwise as that many bytes.
void RoundTrips(benchmark::State& state, std::uint16_t port, Bytes const& request, Bytes const& response,
                bool framed, std::vector<Bytes> const& handshake = {}) {
  std::vector<std::unique_ptr<Client>> clients;
  for (int64_t i = 0; i < state.range(0); ++i) {
    clients.push_back(std::make_unique<Client>(port));
    for (auto const& step : handshake) {
      clients.back()->Write(step);
      clients.back()->ReadMessage();
    }
  }
  std::vector<double> latencies;
  latencies.reserve(1 << 20);
  std::size_t next = 0;
  for (auto _ : state) {
    Client& client = *clients[next];
    next = (next + 1) % clients.size();
    auto const start = Clock::now();
    client.Write(request);
    if (framed) {
      client.ReadMessage();
    } else {
      client.ReadExactly(response.size());
    }
    latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (framed && !SameAnswer(client.Message(), response)) {
      std::fprintf(stderr, "expected: %s\nanswer:   %s\n", Printable(response).c_str(),
                   Printable(client.Message()).c_str());
      state.SkipWithError("unexpected answer");
      break;
    }
  }
  std::sort(latencies.begin(), latencies.end());
  if (!latencies.empty()) {
    state.counters["p50_us"] = latencies[latencies.size() / 2];
    state.counters["p99_us"] = latencies[latencies.size() * 99 / 100];
  }
  state.counters["request_bytes"] = static_cast<double>(request.size());
  state.counters["response_bytes"] = static_cast<double>(response.size());
}

void BM_ApiRoundTrip(benchmark::State& state) {
  ApiServer server;
  RoundTrips(state, server.Port(), Request(), Response(), true);
}
BENCHMARK(BM_ApiRoundTrip)->Arg(1)->Arg(100)->UseRealTime();

void BM_TcpPingPong(benchmark::State& state) {
  PingPongServer server(Request().size(), Response().size());
  RoundTrips(state, server.Port(), Request(), Response(), false);
}
BENCHMARK(BM_TcpPingPong)->Arg(1)->Arg(100)->UseRealTime();

void BM_ConnsGetRoundTrip(benchmark::State& state) {
  Bytes const& response = ConnsGetResponse();
  RadioApiServer server;
  RoundTrips(state, server.Port(), ConnsGet(), response, true, Handshake());
}
BENCHMARK(BM_ConnsGetRoundTrip)->Arg(1)->Arg(100)->UseRealTime();

void BM_ConnsGetTcpPingPong(benchmark::State& state) {
  PingPongServer server(ConnsGet().size(), ConnsGetResponse().size());
  RoundTrips(state, server.Port(), ConnsGet(), ConnsGetResponse(), false);
}
BENCHMARK(BM_ConnsGetTcpPingPong)->Arg(1)->Arg(100)->UseRealTime();

// Heap bytes the server holds per idle Active session (the model's user
// included; socket buffers are the kernel's and not counted).
template <typename Server>
void BM_IdleActiveSessionMemory(benchmark::State& state) {
  for (auto _ : state) {
    Server server;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::vector<std::unique_ptr<Client>> clients;
    clients.reserve(static_cast<std::size_t>(state.range(0)));
    auto const before = mallinfo2().uordblks;
    for (int64_t i = 0; i < state.range(0); ++i) {
      auto client = std::make_unique<Client>(server.Port());
      for (auto const& step : Handshake()) {
        client->Write(step);
        client->ReadMessage();
      }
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
BENCHMARK_TEMPLATE(BM_IdleActiveSessionMemory, ApiServer)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_IdleActiveSessionMemory, RadioApiServer)
    ->Arg(1000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
