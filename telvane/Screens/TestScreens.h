// The factory test screens. Each sets the backlight itself and puts the
// normal brightness back when it goes.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "Screens/ScreenBase.h"
#include "Widgets/UAnimation.h"
#include "Widgets/ULabel.h"
#include "Widgets/UTimer.h"
#include "Widgets/UWidgets.h"

// Line patterns that show whether the panel is mounted and scanned right.
class TestAlignment : public ScreenBase {
public:
    TestAlignment();
    ~TestAlignment() override;
    bool cb_TestAlignmentNumber(int pattern) override;

private:
    void Line(lv_point_t from, lv_point_t to, lv_coord_t width, uint16_t color);
    void Frame();
    void Cross();
    void Ticks();

    std::vector<std::unique_ptr<ULine>> m_lines;
};

// A white screen at a test brightness.
class TestBacklight : public ScreenBase {
public:
    TestBacklight();
    ~TestBacklight() override;
    bool cb_TestBrightness(int percent) override;

private:
    ULabel m_label;
    UTimer m_hide;
};

// The whole screen in one colour.
class TestLcd : public ScreenBase {
public:
    TestLcd();
    ~TestLcd() override;
    bool cb_TestColor(int rgb) override;
};

// Nine full-screen patterns, one a second, for a given time; then the result.
class TestBurnIn : public ScreenBase {
public:
    TestBurnIn();
    ~TestBurnIn() override;
    bool cb_TestBurnInExecutionTime(int seconds) override;

private:
    void Tick();
    void Finish();
    void Fill(uint16_t color);
    void Bands(bool horizontal, uint16_t c1, uint16_t c2, uint16_t c3);

    UTimer m_step;
    UObject m_band0;
    UObject m_band1;
    UObject m_band2;
    uint32_t m_endTime = 0;
    std::vector<std::function<void()>> m_steps;
    size_t m_next = 0;
};

// "TEST PASSED" or "TEST FAILED" on a pulsing background, the texts drifting
// so that the result does not burn in.
class TestResult : public ScreenBase {
public:
    TestResult();
    ~TestResult() override;
    bool cb_TestResultFailureText(const std::string& text) override;

private:
    void Pulse(int value);

    ULabel m_result;
    ULabel m_detail;
    std::unique_ptr<UAnimation> m_pulse;
    lv_color_t m_color = Color565(0x0400);
};
