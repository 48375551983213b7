// The controller client library over the asio adapters on loopback, against
// a daemon stand-in (a message engine answering the synchronisation) on its
// own thread:
//   BM_ResetToEnabled   a new controller's reset until the state is enabled
//   BM_LibraryRoundTrip get_connection_queue ("connsGet") through the library
//   BM_EngineRoundTrip  the same request through a bare engine on the same
//                       adapters: the difference is the library's own share
// Each reports p50_us and p99_us.
//   BM_Notify           notifications of 244 bytes (MTU 247) on a phone's
//                       link, 32 in flight, each completed by its reply:
//                       notify_per_s, and the client thread's CPU time per
//                       notification (request built, sent, reply handled)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <asio.hpp>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "kelvo/json.h"
#include "tavric/tavric.h"
#include "util/asio/event_loop.h"
#include "wrox4/asio.h"
#include "wrox4/wrox4.h"

namespace {

namespace tavric = qorv::tavric;
namespace wrox4 = qorv::wrox4;
namespace wrox4_utils = qorv::wrox4_utils;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// Builds the capability object for the handshake answer: each listed flag is set to true and each
// listed length to 512, next to the fixed power, MTU, address-type and PHY entries.
json Caps() {
  json caps = {{"maxTxPower", 10}, {"maxMtuSize", 247}, {"addrTypes", {"public", "random"}},
               {"scanPhys", {"1M"}}, {"connPhys", {"1M", "2M"}}, {"advPhys", {"1M"}}};
  for (char const* flag : {"adv", "scan", "conn", "gattSrv", "gattCli", "connAdv", "scnAdv", "extAdv", "passiveScan",
                           "periRoleConnPhyChange", "centRoleConnPhyChange", "periRoleConnParmsChange",
                           "centRoleConnParmsChange", "connLatencyChange", "connDuplicateMac", "gattServerDynamicGatt",
                           "gattServerPolymorphicGatt", "gattClientCharWriteWithOffset",
                           "gattClientCharWriteNoResponse", "gattClientDescWriteWithOffset"}) {
    caps[flag] = true;
  }
  for (char const* len : {"gattClientCharValueMaxLen", "gattClientDescValueMaxLen", "gattServerDescValueMaxLen",
                          "gattServerCharValueMaxLen"}) {
    caps[len] = 512;
  }
  return caps;
}

// One client of the stand-in: its socket and engine.
class Session : public std::enable_shared_from_this<Session> {
 public:
  // With `link`, a phone's link (handle 2, MTU 247) opens once the client
  // synchronised, and value changes on it are answered.
  Session(asio::io_context& io, asio::ip::tcp::socket socket, bool link)
      : socket_(std::move(socket)), buffer_(1600) {
    // Each session has its own engine over its own event loop, both on the daemon's io_context, so
    // all its handlers run on the daemon thread.
    auto loop = std::make_shared<wrox4_utils::asio::event_loop>(io);
    // Outgoing bytes go out with a blocking write on the daemon thread; a write error is ignored
    // and the session keeps reading.
    engine_ = std::make_shared<wrox4::wrox4>(loop, [this](std::vector<std::uint8_t> const& bytes) {
      std::error_code ignored;
      asio::write(socket_, asio::buffer(bytes), ignored);
    });
    json const answers = {
        {"hdshkStart",
         {{"type", "BLE-Connectivity"}, {"version", "1.1.1"}, {"apiVersion", "0.1.0"},
          {"ifs", {{"hci0", {{"addr", {{"type", "public"}, {"mac", "00:11:22:33:44:55"}}}, {"vendor", "generic"},
                             {"part", "uart-hci"}, {"caps", Caps()}}}}}}},
        {"hdshkFinish", {{"if", "hci0"}}},
        {"ifStatusGet", {{"status", "enabled"}}},
        {"advsGet", {{"maxAdvertisers", 4}, {"advertisers", json::object()}}},
        {"connsGet", {{"maxConnections", 8}, {"connections", {{"1", {{"piq", 0}}}}}}},
        // What the synchronisation asks about the listed connection.
        {"connStatusGet", {{"status", "opened"}}},
        {"connMtuGet", {{"connMtu", 23}}},
        {"connDirectionGet", {{"connDirection", "incoming"}}},
    };
    // Each action gets a handler that replies with its body captured by value, so the handler does
    // not depend on `answers`, which ends with the constructor.
    for (auto const& [action, body] : answers.items()) {
      engine_->set_req_handler(action, [body = body](std::shared_ptr<wrox4::exchange_ctx> const& x) {
        x->respond(wrox4::resp_msg(wrox4_utils::payload(body)));
      });
    }
    // Without a link the session's setup ends here; with one, connsGet and the notification
    // request get the handlers below.
    if (!link) return;
    // Replies with an empty connection table and then sends a connOpened event for handle 2 with
    // MTU 247, so the client learns of the link only through the event.
    engine_->set_req_handler("connsGet", [this](std::shared_ptr<wrox4::exchange_ctx> const& x) {
      x->respond(wrox4::resp_msg(
          wrox4_utils::payload(json{{"maxConnections", 8}, {"connections", json::object()}})));
      engine_->send(wrox4::event_msg("connOpened", wrox4_utils::payload(json{{"connHandle", 2},
                                                                            {"connPhy", "1M"},
                                                                            {"connMtu", 247},
                                                                            {"connDirection", "incoming"}})));
    });
    // Each notification request is answered with an empty body; that reply is what completes the
    // client's callback in BM_Notify.
    engine_->set_req_handler("gattsCharValueSetNotify", [](std::shared_ptr<wrox4::exchange_ctx> const& x) {
      x->respond(wrox4::resp_msg(wrox4_utils::payload(json::object())));
    });
  }

  // Reads up to 1600 bytes, hands them to the engine and re-arms; the `self` held by each pending
  // read keeps the session alive until the first read error.
  void Start() {
    auto self = shared_from_this();
    socket_.async_read_some(asio::buffer(buffer_), [self](std::error_code const& e, std::size_t n) {
      if (e) return;
      self->engine_->receive(std::vector<std::uint8_t>(self->buffer_.begin(), self->buffer_.begin() + n), false,
                             0x80000, 0x80000);
      self->Start();
    });
  }

 private:
  asio::ip::tcp::socket socket_;
  std::vector<std::uint8_t> buffer_;
  std::shared_ptr<wrox4::wrox4> engine_;
};

class Daemon {
 public:
  // Binding to port 0 on loopback lets the system pick a free port, which Port() reads back.
  explicit Daemon(bool link = false)
      : link_(link), acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    // The accept is queued before the thread starts, so io_.run() has work and does not return at
    // once.
    Accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  // Stopping the io_context ends run() on the daemon thread, and the join waits for that before
  // the members are destroyed.
  ~Daemon() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t Port() const { return acceptor_.local_endpoint().port(); }

 private:
  void Accept() {
    acceptor_.async_accept([this](std::error_code const& e, asio::ip::tcp::socket socket) {
      if (e) return;
      // Turns off Nagle's algorithm so small replies are not held back, which would inflate the
      // latencies.
      socket.set_option(asio::ip::tcp::no_delay(true));
      std::make_shared<Session>(io_, std::move(socket), link_)->Start();
      // Re-arms, so the new controller of each BM_ResetToEnabled iteration is accepted too.
      Accept();
    });
  }

  bool link_;
  // Declared before acceptor_, so it is already built when the initializer list constructs the
  // acceptor on it.
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
};

// Runs the client's io_context until `done` holds (bounded).
template <class F>
bool RunUntil(asio::io_context& io, F const& done) {
  // Past ten seconds the loop returns false, and callers then skip the benchmark with an error.
  auto const limit = Clock::now() + std::chrono::seconds(10);
  while (!done()) {
    // An io_context that ran out of work stays stopped until restarted.
    if (io.stopped()) io.restart();
    // Waits at most 100 ms for one handler, so `done` and the limit are checked at least that
    // often.
    io.run_one_for(std::chrono::milliseconds(100));
    if (Clock::now() > limit) return false;
  }
  return true;
}

// Sorts in place and reads ranks: with 200 samples p50 is index 100 and p99 index 198; with one
// sample both are that sample. An empty vector sets no counters.
void Report(benchmark::State& state, std::vector<double>& latencies) {
  std::sort(latencies.begin(), latencies.end());
  if (latencies.empty()) return;
  state.counters["p50_us"] = latencies[latencies.size() / 2];
  state.counters["p99_us"] = latencies[latencies.size() * 99 / 100];
}

// Times `ask` (which sets the flag it is given once answered) per iteration.
template <class Ask>
void RoundTrips(benchmark::State& state, asio::io_context& io, Ask const& ask) {
  std::vector<double> latencies;
  // Room for about a million samples up front, so push_back does not reallocate during timed
  // iterations.
  latencies.reserve(1 << 20);
  for (auto _ : state) {
    bool answered = false;
    auto const start = Clock::now();
    // The returned link stays in `request` for the whole wait and is dropped at the end of the
    // iteration.
    auto const request = ask(answered);
    if (!RunUntil(io, [&] { return answered; })) {
      state.SkipWithError("no answer");
      break;
    }
    // Each sample runs from before the request was built to the end of the loop turn that set the
    // flag, in microseconds.
    latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  Report(state, latencies);
}

// Creates a controller to the daemon's port, starts its reset and runs the loop until the state is
// enabled; returns null if that does not happen within the RunUntil bound.
std::shared_ptr<tavric::bt_ctrl> Enabled(asio::io_context& io, std::shared_ptr<tavric::utils::event_loop> const& loop,
                                         std::uint16_t port) {
  auto ctrl = tavric::create_bt_ctrl(loop, std::nullopt, tavric::utils::ip_address("127.0.0.1"), port);
  // The reset's result is ignored; only the state polled below decides success.
  tavric::utils::scoped_link reset = ctrl->reset([](std::error_code const&) {});
  if (!RunUntil(io, [&] { return ctrl->get_state() == tavric::bt_ctrl::state::enabled; })) return nullptr;
  return ctrl;
}

void BM_ResetToEnabled(benchmark::State& state) {
  Daemon daemon;
  asio::io_context io;
  auto loop = std::make_shared<tavric::utils::asio::event_loop>(io);
  std::vector<double> latencies;
  for (auto _ : state) {
    auto const start = Clock::now();
    // The timed part is the whole setup: creation, connection, handshake and synchronisation.
    auto ctrl = Enabled(io, loop, daemon.Port());
    if (!ctrl) {
      state.SkipWithError("not enabled");
      break;
    }
    latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    // Destroying the controller and running the handlers already ready happen outside the timing,
    // so teardown is not counted in the next sample.
    state.PauseTiming();
    ctrl.reset();
    io.poll();
    state.ResumeTiming();
  }
  Report(state, latencies);
}
BENCHMARK(BM_ResetToEnabled)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_LibraryRoundTrip(benchmark::State& state) {
  Daemon daemon;
  asio::io_context io;
  auto loop = std::make_shared<tavric::utils::asio::event_loop>(io);
  // The controller is enabled once, outside the timed loop; each iteration only asks for the
  // connection queue.
  auto ctrl = Enabled(io, loop, daemon.Port());
  if (!ctrl) {
    state.SkipWithError("not enabled");
    return;
  }
  // The flag is set only on success; an error leaves it false, so RunUntil times out and the
  // benchmark is skipped with "no answer".
  RoundTrips(state, io, [&](bool& answered) {
    return tavric::utils::scoped_link(ctrl->get_connection_queue(
        [&answered](tavric::bt_ctrl::connection_queue const&, std::error_code const& e) { answered = !e; }));
  });
}
BENCHMARK(BM_LibraryRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_EngineRoundTrip(benchmark::State& state) {
  Daemon daemon;
  asio::io_context io;
  auto loop = std::make_shared<tavric::utils::asio::event_loop>(io);
  // The stream and engine are wired by hand: the engine's output goes to the stream and the
  // stream's input to the engine.
  auto stream = loop->create_tcp_connection();
  std::shared_ptr<wrox4::wrox4> engine =
      std::make_shared<wrox4::wrox4>(loop, [&](std::vector<std::uint8_t> const& bytes) { stream->send(bytes); });
  stream->set_receive_handler(
      [&](std::vector<std::uint8_t> const& bytes) { engine->receive(bytes, false, 0x80000, 0x80000); });
  stream->connect(tavric::utils::ip_address("127.0.0.1"), daemon.Port());
  // Only the TCP connection is waited for; no handshake is sent before the timed requests.
  if (!RunUntil(io, [&] { return stream->get_state() == tavric::utils::connection::state::connected; })) {
    state.SkipWithError("not connected");
    return;
  }
  RoundTrips(state, io, [&](bool& answered) {
    return wrox4_utils::scoped_link(engine->send(wrox4::req_msg("connsGet", wrox4_utils::payload(json::object())),
                                                 [&answered](std::shared_ptr<wrox4::resp_ctx> const& reply) {
                                                   json const body = qorv::kelvo_part_payload::from_bytes<json>(
                                                       reply->msg->payload.get_data());
                                                   // Counts as answered only if the body carries
                                                   // maxConnections 8, the value in the daemon's table.
                                                   answered = body.at("maxConnections").get<unsigned>() == 8;
                                                 }));
  });
  // Closing and polling runs the stream's pending completions before the stream and the daemon are
  // destroyed at the end of the function.
  stream->close();
  io.poll();
}
BENCHMARK(BM_EngineRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_Notify(benchmark::State& state) {
  Daemon daemon(true);
  asio::io_context io;
  auto loop = std::make_shared<tavric::utils::asio::event_loop>(io);
  auto ctrl = tavric::create_bt_ctrl(loop, std::nullopt, tavric::utils::ip_address("127.0.0.1"), daemon.Port());
  std::shared_ptr<tavric::bt_ctrl::connection const> link;
  // The link arrives through the new-connection callback; the wait below lasts until it reports
  // opened.
  tavric::utils::scoped_link announced = ctrl->notify_on_new_connection(
      [&link](std::shared_ptr<tavric::bt_ctrl::connection const> const& c) { link = c; });
  tavric::utils::scoped_link reset = ctrl->reset([](std::error_code const&) {});
  if (!RunUntil(io, [&] { return link && link->get_state() == tavric::bt_ctrl::connection::state::opened; })) {
    state.SkipWithError("no link");
    return;
  }
  auto& server = link->get_gatts();
  // 244 bytes fill one notification at MTU 247, which leaves 3 bytes for the attribute protocol
  // header.
  std::vector<std::uint8_t> const value(244, 0x5A);
  constexpr int kWindow = 32;
  int in_flight = 0;
  std::int64_t failed = 0;
  // Each completion frees a slot in the window whether or not it failed; failures are only
  // counted.
  auto const done = [&](std::error_code const& e) {
    --in_flight;
    failed += e ? 1 : 0;
  };
  // Timing starts before the loop and ends after the drain below, so the rate includes the replies
  // still outstanding after the last send.
  auto const start = Clock::now();
  for (auto _ : state) {
    while (in_flight >= kWindow) io.run_one();
    ++in_flight;
    // The link is dropped at once: the reply still completes the callback.
    server.send_notify_on_characteristic_value_change(7, false, value, done);
  }
  // The drain is bounded by RunUntil, and its result is not checked.
  RunUntil(io, [&] { return in_flight == 0; });
  double const seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (failed) state.SkipWithError("failed notifications");
  // For example, 200000 notifications in 4 s give 50000 per second.
  state.counters["notify_per_s"] = static_cast<double>(state.iterations()) / seconds;
}
// Without UseRealTime, the iteration time is taken as CPU time rather than wall time.
BENCHMARK(BM_Notify)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
