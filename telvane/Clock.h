// The library's steady clock. Tests can freeze it and move it forward by
// hand, so that animations stand still for a picture and long timers run out
// without waiting: the render loop's tick and the VPN times follow it.
#pragma once

#include <chrono>

namespace telvane {

std::chrono::steady_clock::time_point Now();
void AdvanceClock(std::chrono::milliseconds by);
// From now on Now() moves only by AdvanceClock.
void FreezeClock();
void ThawClock();

}  // namespace telvane
