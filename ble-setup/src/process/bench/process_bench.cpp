// Timed run: spawn-to-completion of `true` (p50, p99) through qorv::Process,
// and the lateness of a 10-ms timer on the same loop while eight children
// each write 1 MiB.
//   setup_process_bench [spawns (200)]

#include <algorithm>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

#include "process/process.h"

using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  int const spawns = argc > 1 ? std::atoi(argv[1]) : 200;
  auto io = std::make_shared<asio::io_context>();
  // Completions arrive from other threads: the loop waits for them.
  auto guard = asio::make_work_guard(*io);
  std::vector<double> spawnMs;
  for (int i = 0; i < spawns; ++i) {
    bool done = false;
    auto const start = Clock::now();
    qorv::Process process(io, std::string("true"), [&](int, std::string const&, std::string const&) { done = true; });
    while (!done) io->run_one();
    spawnMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(spawnMs.begin(), spawnMs.end());
  std::printf("spawn to completion of true: p50 %.2f ms, p99 %.2f ms (%d runs)\n", spawnMs[spawnMs.size() / 2],
              spawnMs[spawnMs.size() * 99 / 100], spawns);

  int finished = 0;
  std::vector<std::unique_ptr<qorv::Process>> children;
  for (int i = 0; i < 8; ++i) {
    children.push_back(std::make_unique<qorv::Process>(
        io, std::string("head -c 1048576 /dev/urandom"),
        [&](int, std::string const& out, std::string const&) { finished += out.size() == 1048576 ? 1 : 0; }));
  }
  // The eight starts (fork on the loop) are not what is measured.
  io->poll();
  asio::steady_timer timer(*io);
  std::vector<double> lateMs;
  std::function<void()> arm = [&] {
    auto const due = Clock::now() + std::chrono::milliseconds(10);
    timer.expires_at(due);
    timer.async_wait([&, due](std::error_code const&) {
      lateMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - due).count());
      if (finished < 8) {
        arm();
      } else {
        guard.reset();
      }
    });
  };
  arm();
  io->run();
  std::sort(lateMs.begin(), lateMs.end());
  std::printf("10-ms timer while 8 children write 1 MiB each: %zu ticks, lateness p50 %.2f ms, max %.2f ms, %d/8 "
              "outputs complete\n",
              lateMs.size(), lateMs[lateMs.size() / 2], lateMs.back(), finished);
  return finished == 8 ? 0 : 1;
}
