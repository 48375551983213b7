// Round trip of invoke on a trivial method through the bus daemon, beside a
// bare unix-socket ping-pong between two threads; bursts of posts to the
// bus thread with the wake bytes they cost.
//
// usage (root: runs in a mount namespace of its own so that the daemon can
// take the default socket path): busbridge_bench <ubusd> [benchmark flags]
#include <benchmark/benchmark.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <asio.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "busbridge/asio.h"
#include "busbridge/busbridge.h"
#include "libubus.h"
#include "uloop.h"

namespace bb = qorv::busbridge;

namespace {

// One io_context for the whole program; the client's event loop wraps it, so handlers run only
// inside run_until.
asio::io_context& io() {
  static asio::io_context inst;
  return inst;
}
std::shared_ptr<bb::utils::asio::event_loop> g_loop;

// Drives io one handler at a time until pred holds; restart is needed because run_one_for leaves
// the context stopped once it runs out of work. It never gives up, so a reply that never comes
// hangs the benchmark.
template <class Pred>
void run_until(Pred pred) {
  while (!pred()) {
    io().restart();
    io().run_one_for(std::chrono::seconds(5));
  }
}

void percentiles(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  // Samples are indexed by rank after sorting: with 200 samples p50 is us[100] and p99 is us[198].
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[us.size() * 99 / 100];
}

void invoke_round_trip(benchmark::State& state) {
  bb::client& c = bb::client::get_instance(g_loop);
  std::vector<double> us;
  for (auto _ : state) {
    bool done = false;
    const auto start = std::chrono::steady_clock::now();
    // The handler runs on io, so done is only set inside run_until; an error still ends the wait
    // but marks the run skipped.
    c.invoke("bench", "ping", {}, [&](const std::list<bb::blob::attr>&, const std::error_code& ec) {
      if (ec) state.SkipWithError(ec.message().c_str());
      done = true;
    }, std::chrono::seconds(0));
    run_until([&] { return done; });
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  percentiles(state, us);
}
BENCHMARK(invoke_round_trip)->UseRealTime();

void socket_ping_pong(benchmark::State& state) {
  int fds[2];
  socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
  // Echoes each byte back until read returns 0 or fails.
  std::thread echo([&] {
    char b;
    while (read(fds[1], &b, 1) == 1)
      if (write(fds[1], &b, 1) != 1) break;
  });
  std::vector<double> us;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    char b = 1;
    if (write(fds[0], &b, 1) != 1 || read(fds[0], &b, 1) != 1) state.SkipWithError("socket");
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  // Shutting down this end makes the echo thread's read return 0, so join can finish.
  shutdown(fds[0], SHUT_RDWR);
  echo.join();
  close(fds[0]);
  close(fds[1]);
  percentiles(state, us);
}
BENCHMARK(socket_ping_pong)->UseRealTime();

void post_burst(benchmark::State& state) {
  bb::uloop& u = bb::uloop::get_instance();
  unsigned long long wakes = 0;
  for (auto _ : state) {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    const auto before = u.wake_bytes();
    // 10000 empty tasks plus one that signals; the wake counter shows one byte per burst when the
    // bus thread doesn't drain the queue midway.
    for (int i = 0; i < 10000; ++i) u.post([] {});
    u.post([&] {
      std::lock_guard<std::mutex> l(m);
      done = true;
      cv.notify_all();
    });
    std::unique_lock<std::mutex> l(m);
    // The tasks run on the bus thread, so completion comes through the condition variable rather
    // than io.
    cv.wait(l, [&] { return done; });
    wakes += u.wake_bytes() - before;
  }
  state.counters["wake_bytes_per_burst"] = static_cast<double>(wakes) / static_cast<double>(state.iterations());
  // 10001 tasks per iteration: the burst plus the signalling one.
  state.SetItemsProcessed(state.iterations() * 10001);
}
BENCHMARK(post_burst)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <ubusd> [benchmark flags]\n", argv[0]);
    return 2;
  }
  // A private mount namespace with recursive private propagation keeps the tmpfs over /run from
  // reaching the host.
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("tmpfs", "/run", "tmpfs", 0, nullptr) != 0) {
    std::perror("mount namespace");
    return 1;
  }
  const pid_t daemon = fork();
  if (daemon == 0) {
    // The child becomes the daemon; exit status 127 marks a failed exec.
    execl(argv[1], argv[1], static_cast<char*>(nullptr));
    _exit(127);
  }
  g_loop = std::make_shared<bb::utils::asio::event_loop>(io());
  bb::client& c = bb::client::get_instance(g_loop);
  // The daemon may need a moment to listen.
  std::error_code result = bb::error::make_error_code(bb::error::generic::aborted);
  for (int i = 0; i < 100 && result; ++i) {
    bool done = false;
    c.connect([&](const std::error_code& ec) {
      result = ec;
      done = true;
    });
    run_until([&] { return done; });
    if (result) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  bool added = false;
  // Registers object "bench" with a single method "ping" whose handler does nothing; added is set
  // on any result.
  c.add_object("bench", {{"ping", {[](const std::shared_ptr<bb::client::exchange_ctx>&) {}, {}}}},
               [&](const std::error_code&) { added = true; });
  run_until([&] { return added; });

  // Benchmark flags are parsed only after connecting and registering.
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  // The client is cancelled before the daemon is stopped and reaped.
  c.cancel();
  kill(daemon, SIGTERM);
  waitpid(daemon, nullptr, 0);
  return 0;
}
