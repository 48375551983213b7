#pragma once
// A transport for in-process session tests: what the session sends is kept
// for the test's phone; it can hold its output back like a link waiting for
// the phone's confirmations.

#include <vector>

#include "link/connection.h"

namespace qorv::testing {

class Loopback : public Connection {
public:
  using Bytes = std::vector<std::uint8_t>;
  Loopback() : Connection("phone-1") {}
  void Send(Bytes const& message) override {
    if (IsUp()) to_phone.push_back(message);
  }
  void Close() override { ++closes; }
  bool IsSending() const override { return hold && !to_phone.empty(); }
  void Set(State s) { SetState(s); }
  void Drained() { EmitDrained(); }
  std::vector<Bytes> to_phone;
  bool hold = false;
  int closes = 0;
};

}  // namespace qorv::testing
