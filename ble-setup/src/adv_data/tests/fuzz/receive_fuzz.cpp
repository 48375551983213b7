// Fuzz harness of the netlink receive path: one datagram, as if the kernel had
// sent it, into a fresh System; then a few turns of the loop so that what it
// scheduled (requests, checks) runs too.
//
//   clang: cmake -DCMAKE_CXX_COMPILER=clang++ ... && ./adv_data_receive_fuzz -max_total_time=60

#include <asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "adv_data/system.h"
#include "../nl_messages.h"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  using namespace qorv::ble_adv_data_modules::norva_network;
  auto io = std::make_shared<asio::io_context>();
  Timing timing;
  timing.second = std::chrono::milliseconds(1);
  // Requests never reach the kernel: only the fuzzed bytes are received.
  timing.sendHook = [](std::vector<std::uint8_t> const& request) {
    return std::make_optional(std::make_pair(std::error_code(), request.size()));
  };
  {
    System system(io, timing);
    std::vector<std::uint8_t> const datagram(data, data + size);
    SystemTestAccess::Feed(system, datagram);
    // The same bytes again, now that the dumps may have completed.
    io->poll();
    SystemTestAccess::Feed(system, datagram);
    io->poll();
  }
  io->poll();
  return 0;
}
