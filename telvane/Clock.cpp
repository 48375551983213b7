/*
 * Keeps a steady clock that tests can shift and freeze. Now() adds an atomic offset to either the
 * real steady time or a frozen snapshot. AdvanceClock grows that offset, and ThawClock folds the
 * frozen gap into it so that time resumes from the frozen moment.
 */
#include "Clock.h"

#include <atomic>

namespace telvane {
namespace {
using Clock = std::chrono::steady_clock;
std::atomic<int64_t> g_offsetNs{0};
std::atomic<bool> g_frozen{false};
std::atomic<int64_t> g_frozenAtNs{0};
}  // namespace

Clock::time_point Now() {
    const int64_t base = g_frozen.load() ? g_frozenAtNs.load() : Clock::now().time_since_epoch().count();
    return Clock::time_point(Clock::duration(base + g_offsetNs.load()));
}

void AdvanceClock(std::chrono::milliseconds by) {
    g_offsetNs.fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(by).count());
}

void FreezeClock() {
    g_frozenAtNs = Clock::now().time_since_epoch().count();
    g_frozen = true;
}

void ThawClock() {
    // Continue from the frozen moment, without a jump.
    const int64_t now = Clock::now().time_since_epoch().count();
    g_offsetNs.fetch_add(g_frozenAtNs.load() - now);
    g_frozen = false;
}

}  // namespace telvane
