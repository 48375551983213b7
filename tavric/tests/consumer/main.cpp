// Uses the library the way a client program does, through its installed
// headers and shared object.
#include <tavric/tavric.h>

#include "null_loop.h"

#include <cstdio>
#include <stdexcept>
#include <string>

namespace {

namespace tavric = qorv::tavric;

using loop = tavric_test::null_loop;

// Counts failed checks; main returns 1 if any failed.
int failures = 0;

// Reports a failure and counts it without stopping, so every check runs and each failure is
// printed.
void check(bool ok, char const* what) {
  if (!ok) {
    std::fprintf(stderr, "FAILED: %s\n", what);
    ++failures;
  }
}

}  // namespace

int main() {
  // Only construction is exercised. The tests that follow never run the loop, and the first one
  // expects the state to still be disabled.
  auto ctrl = tavric::create_bt_ctrl(std::make_shared<loop>(), std::nullopt, tavric::utils::ip_address("127.0.0.1"),
                                     5000);
  check(ctrl->get_state() == tavric::bt_ctrl::state::disabled, "initial state");
  // stop_scan must throw std::logic_error with the text "Not implemented". If it returns instead,
  // the next line records the failure.
  try {
    ctrl->stop_scan([](std::error_code const&) {});
    check(false, "stop_scan throws");
  } catch (std::logic_error const& e) {
    check(std::string(e.what()) == "Not implemented", "stop_scan text");
  }
  std::error_code const code = tavric::error::advertiser::bad_tx_power;
  check(code.message() == "bad tx pow" && std::string(code.category().name()) == "advertiser", "error category");
  // A 16-bit UUID expands into the Bluetooth base UUID, in lowercase with dashes.
  check(tavric::gatt::uuid(std::string("2902")).to_string(true) == "00002902-0000-1000-8000-00805f9b34fb", "uuid");
  check(tavric::utils::ip_address("10.1.2.3/8").get_net_addr().to_string(true) == "10.0.0.0/8", "ip net");
  // Parses "0a:1b" split at ":" into two bytes, then prints them joined by "-" in uppercase,
  // giving "0A-1B".
  check(tavric::misc::to_hex_string(tavric::misc::from_hex_string<std::vector<std::uint8_t>>("0a:1b", ":"), "-", true) ==
            "0A-1B",
        "hex");
  int calls = 0;
  tavric::misc::signal<void, int> sig;
  {
    // The scoped link disconnects at the end of the block, so sig(3) reaches nobody and calls
    // stays 2.
    tavric::utils::scoped_link l = sig.connect([&](int v) { calls += v; });
    sig(2);
  }
  sig(3);
  check(calls == 2, "signal and scoped link");
  check(tavric::version::get_string() == "0.0.1", "version");
  // Prints "consumer ok" only when every check passed. The exit status reports the same result.
  if (failures == 0) std::puts("consumer ok");
  return failures == 0 ? 0 : 1;
}
