// Timed run of the netlink client against the kernel, in a network namespace
// of its own (needs root):
//   adv_data_netlink_bench [routes-in-dump (10000)] [changes-in-burst (1000)]
// Prints the time of a full route dump, and for a burst of route changes the
// number of routes-updated calls and the CPU time spent per change.

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "adv_data/system.h"

using namespace qorv::ble_adv_data_modules::norva_network;
using Clock = std::chrono::steady_clock;

namespace {

// The process's user plus system CPU time in seconds, with the microsecond parts added as
// fractions. The difference taken around the burst gives the cost of each change.
double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Writes one /32 host route via wan0 per line and applies them all with one "ip -batch", returning
// true on exit 0. Index n maps to 10.(100 + bits 16..23).(bits 8..15).(bits 0..7); for example n =
// 70000 gives 10.101.17.112. The offset keeps burst routes apart from the dump routes.
bool Batch(std::string const& path, int count, int offset, char const* verb) {
  std::ofstream out(path);
  for (int i = 0; i < count; ++i) {
    int const n = offset + i;
    out << "route " << verb << " 10." << (n >> 16 & 255) + 100 << "." << (n >> 8 & 255) << "." << (n & 255)
        << "/32 dev wan0\n";
  }
  out.close();
  return std::system(("ip -batch " + path).c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  int const dumpRoutes = argc > 1 ? std::atoi(argv[1]) : 10000;
  int const burst = argc > 2 ? std::atoi(argv[2]) : 1000;
  if (unshare(CLONE_NEWNET) != 0 ||
      std::system("ip link set lo up && ip link add wan0 type veth peer name wan0p && ip link set wan0p up && "
                  "ip link set wan0 up && ip addr add 10.0.0.1/24 dev wan0") != 0) {
    std::fprintf(stderr, "needs root for a network namespace\n");
    return 1;
  }
  // mkstemp only reserves a unique name; the descriptor is closed and Batch reopens the file by
  // path.
  char path[] = "/tmp/adv-data-bench-XXXXXX";
  int const fd = mkstemp(path);
  if (fd < 0) return 1;
  close(fd);
  // The dump routes exist before the client is built, and the timer starts before construction, so
  // the dump time includes opening the socket.
  if (!Batch(path, dumpRoutes, 0, "add")) return 1;

  auto io = std::make_shared<asio::io_context>();
  auto const dumpStart = Clock::now();
  System system(io);
  std::size_t dumped = 0;
  bool answered = false;
  qorv::ScopedLink request = system.GetRoutes([&](System::RouteSet const& routes, std::error_code const&) {
    dumped = routes.size();
    answered = true;
  });
  while (!answered) io->run_one();
  double const dumpMs = std::chrono::duration<double, std::milli>(Clock::now() - dumpStart).count();
  std::printf("route dump: %zu routes in %.1f ms\n", dumped, dumpMs);

  int updates = 0;
  std::size_t last = 0;
  qorv::ScopedLink subscription = system.NotifyOnRoutesUpdate([&](System::RouteSet const& routes) {
    ++updates;
    last = routes.size();
  });
  double const cpuBefore = CpuSeconds();
  auto const burstStart = Clock::now();
  if (!Batch(path, burst, dumpRoutes, "add")) return 1;
  auto const deadline = Clock::now() + std::chrono::seconds(30);
  // The burst only adds routes, so the final set must hold the dump's count plus the burst.
  // Otherwise the loop gives up after 30 s.
  while (last != dumped + static_cast<std::size_t>(burst) && Clock::now() < deadline) {
    io->run_for(std::chrono::milliseconds(50));
  }
  double const seconds = std::chrono::duration<double>(Clock::now() - burstStart).count();
  double const cpu = CpuSeconds() - cpuBefore;
  std::printf("burst: %d route changes, %d routes-updated calls in %.2f s, final set %zu, CPU %.1f us per change\n",
              burst, updates, seconds, last, cpu / burst * 1e6);
  unlink(path);
  // Exit status 1 when the updates never reached the expected size.
  return last == dumped + static_cast<std::size_t>(burst) ? 0 : 1;
}
