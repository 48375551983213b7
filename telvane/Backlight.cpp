/*
 * Keeps one never-freed display state: the chosen backlight level, a forced-off flag, two one-shot
 * timers that dim and then switch the panel off, their periods, and a listener told of every
 * on/off change. Level changes reach the panel through WriteBacklight unless it is forced off. The
 * timers must exist, created by CreateDisplayTimers or the first SetDisplayTimeouts, before
 * RestartDisplayTimers does anything. NightMode wakes near each minute boundary, checks whether
 * local time falls in a [start, end) window that may wrap past midnight, and fires its enter or
 * leave callback only when that answer changes.
 */
#include "Backlight.h"

#include <cerrno>
#include <cstring>
#include <memory>

#include "Drivers/Linux/Driver.h"
#include "GlintLog.h"

namespace {

struct DisplayState {
    int level = 80;
    bool off = false;
    std::unique_ptr<UTimer> offTimer;
    std::unique_ptr<UTimer> dimTimer;
    uint32_t offPeriod = 0;
    uint32_t dimPeriod = 0;
    std::function<void(bool)> listener;
};

DisplayState& State() {
    // The state is allocated on first use and never freed, so the timers it owns are not destroyed
    // at exit.
    static auto* state = new DisplayState;
    return *state;
}

}  // namespace

void SetBacklight(int percent) {
    // Out-of-range input is clamped: 120 becomes 100 and -5 becomes 0.
    percent = percent < 0 ? 0 : (percent > 100 ? 100 : percent);
    DisplayState& s = State();
    if (percent == s.level) return;
    s.level = percent;
    // While forced off only the stored level changes; turning the panel back on writes it.
    if (!s.off) WriteBacklight(s.level);
}

void SetBacklightOff(bool off) {
    DisplayState& s = State();
    if (off == s.off) return;
    s.off = off;
    WriteBacklight(off ? 0 : s.level);
}

int BacklightLevel() { return State().level; }

void SetDisplayListener(std::function<void(bool)> listener) { State().listener = std::move(listener); }

// Any earlier timers are replaced; each fires once per start, and the countdowns begin at once.
void CreateDisplayTimers(uint32_t offMs, uint32_t dimMs) {
    DisplayState& s = State();
    s.offPeriod = offMs;
    s.offTimer = std::make_unique<UTimer>(OnDisplayOffTimeout);
    s.offTimer->SetRepeatCount(1);
    s.dimPeriod = dimMs;
    s.dimTimer = std::make_unique<UTimer>(OnDisplayDimTimeout);
    s.dimTimer->SetRepeatCount(1);
    RestartDisplayTimers();
}

void SetDisplayTimeouts(uint32_t offMs, uint32_t dimMs) {
    DisplayState& s = State();
    if (!s.offTimer || !s.dimTimer) {
        CreateDisplayTimers(offMs, dimMs);
        return;
    }
    s.offPeriod = offMs;
    s.dimPeriod = dimMs;
    RestartDisplayTimers();
}

void RestartDisplayTimers() {
    DisplayState& s = State();
    if (!s.offTimer || !s.dimTimer) return;
    // A stopped off timer means the panel timed out or never started, so the listener hears "on"
    // before the level returns; otherwise a stopped dim timer with dimming enabled means the panel
    // was dimmed.
    if (!s.offTimer->IsRunning()) {
        if (s.listener) s.listener(true);
        WriteBacklight(s.level);
    } else if (s.dimPeriod != 0 && !s.dimTimer->IsRunning()) {
        WriteBacklight(s.level);
    }
    s.offTimer->Start(s.offPeriod);
    // A dim countdown of an earlier period must not outlive "no dimming".
    if (s.dimPeriod != 0) s.dimTimer->Start(s.dimPeriod);
    else s.dimTimer->Stop();
}

// Dims to 15 percent, or keeps a lower level as it is: 80 becomes 15, 10 stays 10.
void OnDisplayDimTimeout() { WriteBacklight(State().level < 15 ? State().level : 15); }

void OnDisplayOffTimeout() {
    WriteBacklight(0);
    if (State().listener) State().listener(false);
}

void SetDisplayOn(bool on) {
    if (on) {
        RestartDisplayTimers();
        return;
    }
    // The off timer is stopped first so IsDisplayOn already reports false when the listener runs.
    if (State().offTimer) State().offTimer->Stop();
    OnDisplayOffTimeout();
}

// The display counts as on only while the off countdown is running.
bool IsDisplayOn() { return State().offTimer && State().offTimer->IsRunning(); }

NightMode::NightMode() : m_timer([this] { Tick(); }) {}

// Stopping the timer keeps Tick from running on a destroyed object.
NightMode::~NightMode() { m_timer.Stop(); }

void NightMode::SetTimes(int startMinute, int endMinute) {
    // 1439 is 23:59, the last minute of a day; a rejected value leaves both earlier times in
    // place.
    if (startMinute < -1 || startMinute > 1439) {
        LogError("NightMode") << "Invalid start minute: " << startMinute;
        return;
    }
    if (endMinute < -1 || endMinute > 1439) {
        LogError("NightMode") << "Invalid end minute: " << endMinute;
        return;
    }
    m_start = startMinute;
    m_end = endMinute;
    LogDebug("NightMode") << "Night mode times set: " << m_start << " to " << m_end;
    // Passing no time makes Evaluate read the clock now instead of waiting for the next tick.
    Evaluate(nullptr);
}

void NightMode::SetOnEnter(std::function<void()> callback) { m_onEnter = std::move(callback); }
void NightMode::SetOnLeave(std::function<void()> callback) { m_onLeave = std::move(callback); }

// The first tick comes a minute later; from then on Tick aligns each wait to the minute boundary.
void NightMode::Start() { m_timer.Start(60 * 1000); }

void NightMode::Evaluate(const tm* now) {
    // With the window disabled or empty, night mode is off, and leave fires only if it was on.
    if (m_start == -1 || m_end == -1 || m_start == m_end) {
        const bool was = m_active;
        m_active = false;
        if (was && m_onLeave) m_onLeave();
        return;
    }
    tm broken{};
    // Now already applies the local offset, so gmtime_r breaks it down without shifting the zone a
    // second time.
    if (!now) {
        if (!IsClockSynchronized()) {
            LogDebug("NightMode") << "ntp clock not synchronized";
            return;
        }
        const time_t t = Now();
        if (!gmtime_r(&t, &broken)) {
            const int error = errno;
            LogDebug("NightMode") << "gmtime() failed: (" << error << ")" << std::strerror(error);
            return;
        }
        now = &broken;
    }
    const int m = now->tm_hour * 60 + now->tm_min;
    // Both sides are moved past midnight for a wrapping window: with start 1320 and end 360, end
    // becomes 1800; at 02:00 m is 120, so minute is 1560 and active; at 12:00 minute is 2160, so
    // inactive.
    const int end = m_start > m_end ? m_end + 1440 : m_end;
    const int minute = m_start > m ? m + 1440 : m;
    const bool active = m_start <= minute && minute < end;
    LogDebug("NightMode") << "Night mode:" << active;
    // Callbacks fire only on a change, never on repeated evaluations with the same answer.
    if (active == m_active) return;
    m_active = active;
    if (active && m_onEnter) m_onEnter();
    if (!active && m_onLeave) m_onLeave();
}

void NightMode::Tick() {
    if (!IsClockSynchronized()) {
        LogDebug("NightMode") << "NTP clock not synchronized";
        // An unsynchronised clock or a failed breakdown retries one minute later.
        m_timer.Start(60 * 1000);
        return;
    }
    const time_t t = Now();
    tm broken{};
    if (!gmtime_r(&t, &broken)) {
        const int error = errno;
        LogDebug("NightMode") << "gmtime() failed: (" << error << ")" << std::strerror(error);
        m_timer.Start(60 * 1000);
        return;
    }
    // Waits until the next minute starts: at second 45 that is 15 s, and a leap second of 60 waits
    // a full 60 s. The timer is restarted before Evaluate, so callbacks run with the next tick
    // already scheduled.
    const int seconds = broken.tm_sec > 59 ? 60 : 60 - broken.tm_sec;
    m_timer.Start(static_cast<uint32_t>(seconds) * 1000);
    Evaluate(&broken);
}

bool NightMode::IsClockSynchronized() { return FileExists("/var/run/ntp.ready"); }

time_t NightMode::ToLocalTime(time_t t) {
    tm utc{}, local{};
    if (!gmtime_r(&t, &utc)) {
        const int error = errno;
        LogError("NightMode") << "gmtime() failed (" << error << ") " << std::strerror(error);
        return t;
    }
    if (!localtime_r(&t, &local)) {
        const int error = errno;
        LogError("NightMode") << "localtime() failed (" << error << ") " << std::strerror(error);
        return t;
    }
    // mktime reads both breakdowns as local time, so their difference is the zone offset: in UTC+2
    // the result is t + 7200. On failure t is returned unchanged.
    return t + (mktime(&local) - mktime(&utc));
}

time_t NightMode::Now() { return ToLocalTime(time(nullptr)); }
