// The event loop and timer of libwrox4 over an asio io_context. Header code:
// each program compiles it in, so the library itself does not depend on
// asio.
#pragma once

#include <asio.hpp>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <system_error>
#include <time.h>
#include <vector>

#include "wrox4/utils.h"

namespace qorv {
namespace wrox4_utils {
namespace asio {

namespace detail {

// The waits of every timer of one loop behind a single steady_timer armed
// for the earliest deadline. A reply timer is started and dropped on every
// request; a steady_timer per request would cost a timer-queue update (and
// often a timerfd syscall) for each, and a cancelled wait a loop round of
// its own. Here a start is a heap push and a drop marks the wait dead.
// Timers, like the io_context, are used on the loop's thread only.
class timer_queue : public std::enable_shared_from_this<timer_queue> {
 public:
  using clock = std::chrono::steady_clock;

  explicit timer_queue(::asio::io_context& io) : io_(io), steady_timer_(io) {}

  // Timer objects are all of one size: their memory is recycled, so a
  // request's timer costs no heap allocation once the loop is warm.
  void* get_block(size_t size) {
    if (size == block_size_ && !free_blocks_.empty()) {
      void* block = free_blocks_.back();
      free_blocks_.pop_back();
      return block;
    }
    if (block_size_ == 0) block_size_ = size;
    return ::operator new(size);
  }
  void put_block(void* block, size_t size) {
    if (size == block_size_ && free_blocks_.size() < max_free_blocks) {
      free_blocks_.push_back(block);
      return;
    }
    ::operator delete(block);
  }
  ~timer_queue() {
    // The steady_timer's destructor cancels its wait, whose completion
    // then ends one unit of the loop's work: it must be counted again.
    count_wait();
    for (void* block : free_blocks_) ::operator delete(block);
  }

  // A slot per timer object; the slot's serial names its current wait (0:
  // none), so a wait left in the heap by a restart or a drop is recognised.
  size_t add_slot(std::function<void()>* handler) {
    if (!free_slots_.empty()) {
      const size_t index = free_slots_.back();
      free_slots_.pop_back();
      slots_[index] = slot{0, handler};
      return index;
    }
    slots_.push_back(slot{0, handler});
    return slots_.size() - 1;
  }
  void remove_slot(size_t index) {
    stop(index);
    slots_[index].handler = nullptr;
    free_slots_.push_back(index);
  }

  void start(size_t index, clock::duration after) {
    slot& s = slots_[index];
    if (s.serial == 0) ++live_;
    count_wait();
    s.serial = ++last_serial_;
    push(wait{start_time() + after, s.serial, index});
    arm();
  }

  void stop(size_t index) {
    slot& s = slots_[index];
    if (s.serial == 0) return;
    s.serial = 0;
    --live_;
    if (live_ == 0) idle();
  }

 private:
  struct slot {
    uint64_t serial;
    std::function<void()>* handler;
  };
  struct wait {
    clock::time_point at;
    uint64_t serial;
    size_t index;
  };
  // Earliest deadline first; among equal deadlines, the earlier start.
  static bool later(const wait& a, const wait& b) {
    return a.at != b.at ? a.at > b.at : a.serial > b.serial;
  }
  static constexpr size_t max_free_blocks = 1024;

  bool is_live(const wait& w) const { return slots_[w.index].serial == w.serial; }

  // A moment no earlier than now, read from the coarse clock plus its
  // resolution: a reply timer counts whole seconds, and a start (one per
  // request) then costs no read of the precise clock. steady_clock is
  // CLOCK_MONOTONIC, the coarse clock's own time base.
  static clock::time_point start_time() {
#if defined(CLOCK_MONOTONIC_COARSE)
    static const clock::duration resolution = [] {
      timespec r{};
      if (clock_getres(CLOCK_MONOTONIC_COARSE, &r) != 0) return clock::duration::max();
      return std::chrono::duration_cast<clock::duration>(std::chrono::seconds(r.tv_sec) +
                                                         std::chrono::nanoseconds(r.tv_nsec));
    }();
    timespec t{};
    if (resolution < std::chrono::milliseconds(100) && clock_gettime(CLOCK_MONOTONIC_COARSE, &t) == 0) {
      return clock::time_point(std::chrono::duration_cast<clock::duration>(
                 std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec))) +
             resolution;
    }
#endif
    return clock::now();
  }

  void push(const wait& w) {
    // Dead waits are dropped once they outnumber the live ones, so a busy
    // peer that answers every request keeps the heap small.
    if (waits_.size() >= 64 && waits_.size() > 2 * live_) {
      waits_.erase(std::remove_if(waits_.begin(), waits_.end(), [this](const wait& x) { return !is_live(x); }),
                   waits_.end());
      std::make_heap(waits_.begin(), waits_.end(), later);
    }
    waits_.push_back(w);
    std::push_heap(waits_.begin(), waits_.end(), later);
  }

  void drop_dead_head() {
    while (!waits_.empty() && !is_live(waits_.front())) {
      std::pop_heap(waits_.begin(), waits_.end(), later);
      waits_.pop_back();
    }
  }

  // Arms the steady_timer for the earliest live wait unless it is armed for
  // that moment or before (an early wake finds nothing due and re-arms).
  void arm() {
    drop_dead_head();
    if (waits_.empty()) return;
    const clock::time_point at = waits_.front().at;
    if (armed_ && armed_at_ <= at) return;
    // Replacing the wait completes it: it must be counted as work first.
    count_wait();
    armed_ = true;
    armed_at_ = at;
    steady_timer_.expires_at(at);
    const uint64_t generation = ++wait_generation_;
    steady_timer_.async_wait([self = weak_from_this(), generation](const std::error_code& ec) {
      if (ec) return;
      const auto queue = self.lock();
      // A wait replaced after it had expired completes all the same.
      if (!queue || queue->wait_generation_ != generation) return;
      queue->count_wait();
      queue->expire();
    });
  }

  void expire() {
    armed_ = false;
    const auto now = clock::now();
    for (;;) {
      drop_dead_head();
      if (waits_.empty() || waits_.front().at > now) break;
      const wait due = waits_.front();
      std::pop_heap(waits_.begin(), waits_.end(), later);
      waits_.pop_back();
      slot& s = slots_[due.index];
      s.serial = 0;
      --live_;
      // The callback may drop or restart any timer, this one included: it
      // runs from a copy.
      const std::function<void()> callback = *s.handler;
      if (callback) callback();
    }
    arm();
    if (live_ == 0) idle();
  }

  // With no live wait left the steady_timer must not keep the io_context
  // running (an owner may run its loop until there is nothing left to do),
  // yet the next request should find it armed: its wait stays, but is no
  // longer counted as the loop's work. Inside the loop that is safe at once,
  // as the running handler is work until it returns; outside, stopping the
  // loop before it ran would strand work added later, so it waits for the
  // loop's next round.
  void idle() {
    if (!armed_) return;
    if (io_.get_executor().running_in_this_thread()) {
      discount_wait();
      return;
    }
    if (idle_check_posted_) return;
    idle_check_posted_ = true;
    ::asio::post(io_, [self = weak_from_this()] {
      const auto queue = self.lock();
      if (!queue) return;
      queue->idle_check_posted_ = false;
      if (queue->live_ == 0) queue->discount_wait();
    });
  }

  void discount_wait() {
    if (!armed_ || discounted_) return;
    discounted_ = true;
    io_.get_executor().on_work_finished();
  }
  void count_wait() {
    if (!discounted_) return;
    discounted_ = false;
    io_.get_executor().on_work_started();
  }

  ::asio::io_context& io_;
  ::asio::steady_timer steady_timer_;
  bool armed_ = false;
  // The armed wait is not counted as the loop's work.
  bool discounted_ = false;
  bool idle_check_posted_ = false;
  uint64_t wait_generation_ = 0;
  clock::time_point armed_at_{};
  std::vector<wait> waits_;
  std::vector<slot> slots_;
  std::vector<size_t> free_slots_;
  size_t live_ = 0;
  uint64_t last_serial_ = 0;
  std::vector<void*> free_blocks_;
  size_t block_size_ = 0;
};

// Allocates timer objects (with their shared_ptr control block) from the
// queue's recycled blocks.
template <class T>
class timer_allocator {
 public:
  using value_type = T;
  explicit timer_allocator(std::shared_ptr<timer_queue> queue) : queue_(std::move(queue)) {}
  template <class U> timer_allocator(const timer_allocator<U>& other) : queue_(other.queue()) {}

  T* allocate(size_t n) { return static_cast<T*>(queue_->get_block(n * sizeof(T))); }
  void deallocate(T* p, size_t n) { queue_->put_block(p, n * sizeof(T)); }

  const std::shared_ptr<timer_queue>& queue() const { return queue_; }
  template <class U> bool operator==(const timer_allocator<U>& other) const { return queue_ == other.queue(); }
  template <class U> bool operator!=(const timer_allocator<U>& other) const { return queue_ != other.queue(); }

 private:
  std::shared_ptr<timer_queue> queue_;
};

}  // namespace detail

class timer : public wrox4_utils::timer {
 public:
  // A timer of its own; those made by an event_loop share the loop's queue.
  explicit timer(::asio::io_context& io) : timer(std::make_shared<detail::timer_queue>(io)) {}
  explicit timer(std::shared_ptr<detail::timer_queue> queue)
      : queue_(std::move(queue)), index_(queue_->add_slot(&handler_)) {}
  // A released timer calls nothing, and no longer keeps the io_context busy.
  ~timer() override { queue_->remove_slot(index_); }
  timer(const timer&) = delete;
  timer& operator=(const timer&) = delete;

  void set_handler(const std::function<void()>& handler) override { handler_ = handler; }

  // A new start abandons the wait begun earlier, even when its expiry is
  // already due.
  void start(const std::chrono::seconds& after) override { queue_->start(index_, after); }

  void cancel() override { queue_->stop(index_); }

 private:
  std::shared_ptr<detail::timer_queue> queue_;
  std::function<void()> handler_;
  size_t index_;
};

class event_loop : public wrox4_utils::event_loop {
 public:
  // The io_context must outlive the loop and every timer it made.
  explicit event_loop(::asio::io_context& io) : queue_(std::make_shared<detail::timer_queue>(io)) {}

  std::shared_ptr<wrox4_utils::timer> create_timer() override {
    return std::allocate_shared<timer>(detail::timer_allocator<timer>(queue_), queue_);
  }

 private:
  std::shared_ptr<detail::timer_queue> queue_;
};

}  // namespace asio
}  // namespace wrox4_utils
}  // namespace qorv
