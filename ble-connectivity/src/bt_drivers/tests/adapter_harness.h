// Helpers shared by the device adapter tests: running the main loop until a
// condition holds, and recording on which thread things happen.
#pragma once

#include <asio.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace qorv::bt_drivers::testing {

// A main io_context that stays runnable while the test waits on it.
struct MainLoop {
  std::shared_ptr<asio::io_context> io = std::make_shared<asio::io_context>();
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(*io);
  std::thread::id thread = std::this_thread::get_id();

  // Runs handlers until `done` holds or `limit` passes; returns `done()`.
  bool RunUntil(std::function<bool()> const& done,
                std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      io->run_one_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  // Runs whatever is ready now, however late this thread gets to it, and
  // whatever arrives within `quiet`.
  void Settle(std::chrono::milliseconds quiet = std::chrono::milliseconds(50)) {
    const auto deadline = std::chrono::steady_clock::now() + quiet;
    io->poll();
    while (std::chrono::steady_clock::now() < deadline) io->run_one_for(std::chrono::milliseconds(5));
  }
  bool OnMain() const { return std::this_thread::get_id() == thread; }
};

}  // namespace qorv::bt_drivers::testing
