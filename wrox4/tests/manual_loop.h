// An event loop whose clock moves only when a test advances it, so reply
// timeouts of many seconds take no real time.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "wrox4/utils.h"

namespace qorv {
namespace testing {

class manual_loop : public wrox4_utils::event_loop {
 public:
  class manual_timer : public wrox4_utils::timer {
   public:
    explicit manual_timer(manual_loop& loop) : loop_(loop) {}
    void set_handler(const std::function<void()>& h) override { handler_ = h; }
    void start(const std::chrono::seconds& after) override {
      armed_ = true;
      due_ = loop_.now_ + after;
    }
    void cancel() override { armed_ = false; }

   private:
    friend class manual_loop;
    manual_loop& loop_;
    std::function<void()> handler_;
    bool armed_ = false;
    std::chrono::seconds due_{0};
  };

  std::shared_ptr<wrox4_utils::timer> create_timer() override {
    auto t = std::make_shared<manual_timer>(*this);
    timers_.push_back(t);
    ++created_;
    return t;
  }

  // Moves the clock forward, firing due timers in order of their due time.
  void advance(std::chrono::seconds by) {
    const auto until = now_ + by;
    for (int guard = 0; guard < 100000; ++guard) {
      std::shared_ptr<manual_timer> next;
      for (auto& weak : timers_) {
        auto t = weak.lock();
        if (t && t->armed_ && t->due_ <= until && (!next || t->due_ < next->due_)) next = t;
      }
      if (!next) break;
      now_ = next->due_;
      next->armed_ = false;
      if (next->handler_) {
        const auto h = next->handler_;
        next.reset();
        h();
      }
    }
    now_ = until;
  }

  // Timers still held by somebody and armed.
  int armed_timers() const {
    int n = 0;
    for (auto& weak : timers_) {
      auto t = weak.lock();
      if (t && t->armed_) ++n;
    }
    return n;
  }
  int created() const { return created_; }

 private:
  std::chrono::seconds now_{0};
  std::vector<std::weak_ptr<manual_timer>> timers_;
  int created_ = 0;
};

}  // namespace testing
}  // namespace qorv
