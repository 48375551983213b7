// The raw backlight write, the level the screens set, display time-outs and
// the night window. LVGL's timers run on the test thread here.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>

#include "Backlight.h"
#include "Drivers/Linux/Driver.h"
#include "harness.h"

namespace {

// Each test starts from a fresh LVGL, a raw maximum of 255 and a backlight set up at 80 %, which
// has already written 204.
class BacklightTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!harness::Isolated()) GTEST_SKIP() << "needs root for a private mount namespace";
        harness::InstallLogSink();
        harness::WriteMaxBrightness("/tmp/", 255);
        lv_init();
        RenderParameters parameters{80, "/nowhere/", 0};
        InitializeDriver(&parameters);
        InitializeBacklight(&parameters);
    }
    // The raw value written since the last look, or "" when nothing was.
    static std::string Written() {
        std::string value = harness::ReadFile("/tmp/brightness");
        std::remove("/tmp/brightness");
        return value;
    }
    // Steps LVGL's clock 100 ms at a time, running due timers after each step, so a timer fires at
    // most 100 ms late.
    static void Run(uint32_t ms) {
        for (uint32_t t = 0; t < ms; t += 100) {
            lv_tick_inc(100);
            lv_timer_handler();
        }
    }
};

// The raw value is the percent of 255, rounded: 80 gives 204, 50 gives 127.5 and so 128, 150 gives
// 382.5 and so 383, as this call does not clamp. A value equal to the last write is not written
// again.
TEST_F(BacklightTest, raw_writes_round_and_are_not_repeated) {
    EXPECT_EQ("204", Written());
    WriteBacklight(80);
    EXPECT_EQ("", Written());
    WriteBacklight(50);
    EXPECT_EQ("128", Written());
    WriteBacklight(50);
    EXPECT_EQ("", Written());
    WriteBacklight(150);
    EXPECT_EQ("383", Written());
}

// SetBacklight clamps to 0..100. While switched off the level is stored but not written; switching
// back on writes 60 % as 153.
TEST_F(BacklightTest, level_is_clamped_and_starts_at_80) {
    Written();
    SetBacklight(80);
    EXPECT_EQ("", Written());
    SetBacklight(150);
    EXPECT_EQ(100, BacklightLevel());
    EXPECT_EQ("255", Written());
    SetBacklight(-3);
    EXPECT_EQ(0, BacklightLevel());
    EXPECT_EQ("0", Written());
    SetBacklightOff(true);
    SetBacklight(60);
    EXPECT_EQ("", Written());
    SetBacklightOff(false);
    EXPECT_EQ("153", Written());
}

TEST_F(BacklightTest, dims_then_switches_off_and_activity_brings_it_back) {
    SetBacklight(60);
    std::vector<bool> told;
    SetDisplayListener([&](bool on) { told.push_back(on); });
    // Off after 30 s, dim after 10 s; creating the timers already reports the display on.
    CreateDisplayTimers(30000, 10000);
    EXPECT_EQ(std::vector<bool>{true}, told);
    EXPECT_TRUE(IsDisplayOn());
    Written();
    Run(10000);
    EXPECT_EQ("38", Written());  // 15 %
    Run(20000);
    EXPECT_EQ("0", Written());
    EXPECT_EQ((std::vector<bool>{true, false}), told);
    EXPECT_FALSE(IsDisplayOn());
    // Activity restores the stored 60 % and reports on again.
    RestartDisplayTimers();
    EXPECT_EQ("153", Written());
    EXPECT_EQ((std::vector<bool>{true, false, true}), told);

    // A dim time of 0 disables dimming; 29 s stays under the 30 s off time.
    SetDisplayTimeouts(30000, 0);
    Run(29000);
    EXPECT_EQ("", Written());  // no dimming
    SetDisplayOn(false);
    EXPECT_EQ("0", Written());
}

// Night mode with a clock the test sets.
struct FixedNight : NightMode {
    bool IsClockSynchronized() override { return true; }
    time_t Now() override { return now; }
    time_t now = 0;
};

// Only hour, minute and second vary; the day is fixed.
tm At(int hour, int minute, int second = 0) {
    tm t{};
    t.tm_year = 126;
    t.tm_mday = 1;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return t;
}

// Minutes since midnight: 1380 is 23:00, 360 is 06:00. The start minute is inside the window and
// the end minute is not, and a start after the end wraps past midnight.
TEST_F(BacklightTest, night_window_wraps_past_midnight) {
    FixedNight night;
    struct Case {
        int start, end, hour, minute;
        bool active;
    };
    const Case cases[] = {{1380, 360, 23, 30, true},  {1380, 360, 5, 59, true},   {1380, 360, 6, 0, false},
                          {1380, 360, 22, 59, false}, {360, 1380, 23, 30, false}, {360, 1380, 5, 59, false},
                          {360, 1380, 6, 0, true},    {360, 1380, 22, 59, true}};
    for (const Case& c : cases) {
        night.SetTimes(c.start, c.end);
        const tm now = At(c.hour, c.minute);
        night.Evaluate(&now);
        EXPECT_EQ(c.active, night.IsActive()) << c.start << "-" << c.end << " at " << c.hour << ":" << c.minute;
    }
}

TEST_F(BacklightTest, night_times_are_checked_and_clearing_them_leaves_the_window) {
    FixedNight night;
    int left = 0, entered = 0;
    night.SetOnEnter([&] { ++entered; });
    night.SetOnLeave([&] { ++left; });
    tm noon = At(23, 30);
    night.now = timegm(&noon);
    night.SetTimes(1380, 360);
    EXPECT_TRUE(night.IsActive());
    EXPECT_EQ(1, entered);
    // Out-of-range minutes are logged and leave the window as it was; -1 for both clears it, which
    // leaves night and calls the leave handler once.
    night.SetTimes(1440, 0);
    EXPECT_TRUE(harness::HasLine("NightMode", "Invalid start minute:  1440 "));
    night.SetTimes(0, -2);
    EXPECT_TRUE(harness::HasLine("NightMode", "Invalid end minute:  -2 "));
    EXPECT_TRUE(night.IsActive());
    night.SetTimes(-1, -1);
    EXPECT_FALSE(night.IsActive());
    EXPECT_EQ(1, left);
}

// At 12:00:45 the first period is a full minute; after a tick the timer re-arms for the 15 s up to
// 12:01:00.
TEST_F(BacklightTest, a_tick_re_arms_for_the_next_full_minute) {
    FixedNight night;
    tm t = At(12, 0, 45);
    night.now = timegm(&t);
    night.Start();
    EXPECT_EQ(60000u, night.Timer().Period());
    night.Tick();
    EXPECT_EQ(15000u, night.Timer().Period());
    EXPECT_TRUE(night.Timer().IsRunning());
}

}  // namespace
