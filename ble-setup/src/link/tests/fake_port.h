#pragma once
// A GATT port whose notifications and timers the test completes by hand, and
// a phone speaking the frame format with the layer's own code.

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "link/ble_connection.h"
#include "link/ble_proto.h"

namespace qorv::testing {

using Bytes = std::vector<std::uint8_t>;

class FakePort : public BleGattPort {
public:
  struct Sent {
    bool indicate;
    Bytes chunk;
    std::function<void(std::error_code)> done;
  };
  struct Timer {
    std::chrono::steady_clock::time_point due;
    std::function<void()> fn;
    Link link;  // whether the owner still wants it
    bool fired = false;
  };

  unsigned mtu = 23;
  bool closing = false;
  std::deque<Sent> sent;
  std::vector<std::shared_ptr<Timer>> timers;
  // The timers' clock, moved only by Advance.
  std::chrono::steady_clock::time_point now{};

  unsigned GetMtu() const override { return mtu; }
  Link Notify(bool indicate, Bytes const& chunk, std::function<void(std::error_code const&)> done) override {
    auto [callback, link] = LinkHandler(std::move(done), true);
    sent.push_back({indicate, chunk, callback});
    return link;
  }
  Link StartTimer(std::chrono::milliseconds delay, std::function<void()> fn) override {
    auto [callback, link] = LinkHandler(std::move(fn), true);
    timers.push_back(std::make_shared<Timer>(Timer{now + delay, callback, link}));
    return link;
  }
  std::chrono::steady_clock::time_point Now() const override { return now; }
  bool IsRoutineFailure(std::error_code const& ec) const override {
    return closing || ec == std::errc::operation_canceled;
  }
  // Completes the oldest notification; returns its chunk.
  Bytes Confirm(std::error_code ec = {}) {
    Sent s = std::move(sent.front());
    sent.pop_front();
    s.done(ec);
    return s.chunk;
  }
  // Moves the clock on by `by`, firing the timers due by then in the order
  // they fall due (those armed meanwhile too).
  void Advance(std::chrono::milliseconds by) {
    auto const until = now + by;
    for (;;) {
      std::shared_ptr<Timer> next;
      for (auto const& t : timers)
        if (!t->fired && t->due <= until && (!next || t->due < next->due)) next = t;
      if (!next) break;
      now = std::max(now, next->due);
      next->fired = true;
      next->fn();
    }
    now = until;
    timers.erase(std::remove_if(timers.begin(), timers.end(), [](auto const& t) { return t->fired; }),
                 timers.end());
  }
  // Timers neither fired nor released.
  std::size_t Armed() const {
    return static_cast<std::size_t>(
        std::count_if(timers.begin(), timers.end(), [](auto const& t) { return !t->fired && t->link.IsLinked(); }));
  }
};

// The phone's end of the frame layer: its own counters and keys, the
// daemon's frames reassembled from the notified chunks.
class Phone {
public:
  explicit Phone(Bytes key = BuiltinInitialLinkKey()) {
    proto.SetKey(key);
    for (std::uint8_t id : {0, 3}) {
      proto.RegisterProto(id, [this, id](Bytes const& payload) { received.push_back({id, payload}); });
    }
    proto.SetErrorHandler([this](int, std::string const& text) { errors.push_back(text); });
  }
  // One frame of `id`, cut into chunks of at most `chunk` bytes.
  std::vector<Bytes> Frame(std::uint8_t id, Bytes const& payload, std::size_t chunk) {
    proto.Load(id, payload);
    Bytes const frame = proto.Output();
    std::vector<Bytes> chunks;
    for (std::size_t pos = 0; pos < frame.size(); pos += chunk) {
      chunks.emplace_back(frame.begin() + pos, frame.begin() + std::min(frame.size(), pos + chunk));
    }
    return chunks;
  }

  BleProtoBase proto;
  std::vector<std::pair<std::uint8_t, Bytes>> received;
  std::vector<std::string> errors;
};

inline Bytes DhpkMessage(bool flag, Bytes const& key) {
  Bytes m = {0x93, 0xa4, 'D', 'H', 'P', 'K', static_cast<std::uint8_t>(flag ? 0xc3 : 0xc2), 0xc4,
             static_cast<std::uint8_t>(key.size())};
  m.insert(m.end(), key.begin(), key.end());
  return m;
}
inline Bytes AuthMessage(std::string const& type) {
  Bytes m = {0x92, 0xa4, 'A', 'U', 'T', 'H', static_cast<std::uint8_t>(0xa0 | type.size())};
  m.insert(m.end(), type.begin(), type.end());
  return m;
}

}  // namespace qorv::testing
