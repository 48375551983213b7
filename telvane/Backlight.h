// The backlight level the screens set, display time-outs that dim and then
// switch off the panel, and a daily night window. Nothing in the system
// starts the time-outs or the night mode; they are here to be used.
// Everything runs with the GUI mutex held.
#pragma once

#include <ctime>
#include <cstdint>
#include <functional>

#include "Widgets/UTimer.h"

void SetBacklight(int percent);
void SetBacklightOff(bool off);
int BacklightLevel();
void SetDisplayListener(std::function<void(bool on)> listener);
void CreateDisplayTimers(uint32_t offMs, uint32_t dimMs);
void SetDisplayTimeouts(uint32_t offMs, uint32_t dimMs);
// The activity signal: back to the level, both countdowns restarted.
void RestartDisplayTimers();
void SetDisplayOn(bool on);
bool IsDisplayOn();
void OnDisplayDimTimeout();
void OnDisplayOffTimeout();

class NightMode {
public:
    NightMode();
    virtual ~NightMode();

    // Minutes after local midnight, -1 for none; the window is [start, end).
    void SetTimes(int startMinute, int endMinute);
    void SetOnEnter(std::function<void()> callback);
    void SetOnLeave(std::function<void()> callback);
    void Start();
    bool IsActive() const { return m_active; }
    void Tick();
    // With no time given, the current local time.
    void Evaluate(const tm* now);

    virtual bool IsClockSynchronized();
    virtual time_t Now();
    time_t ToLocalTime(time_t t);

    const UTimer& Timer() const { return m_timer; }

private:
    UTimer m_timer;
    int m_start = -1;
    int m_end = -1;
    bool m_active = false;
    std::function<void()> m_onEnter;
    std::function<void()> m_onLeave;
};
