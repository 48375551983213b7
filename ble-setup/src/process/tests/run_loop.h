#pragma once
// Runs a test's loop until something happened (or for a while, to show that
// nothing does), bounded by a generous limit.

#include <asio/io_context.hpp>
#include <chrono>
#include <functional>

namespace qorv::process_testing {

inline bool RunUntil(asio::io_context& io, std::function<bool()> const& done,
                     std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto const deadline = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    io.restart();
    io.run_for(std::chrono::milliseconds(5));
  }
  return done();
}

}  // namespace qorv::process_testing
