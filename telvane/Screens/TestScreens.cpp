/*
 * Factory test screens. Each constructor drops the background image and sets a backlight level,
 * and every destructor puts the backlight back to the model's brightness. The burn-in screen steps
 * through fills and bands once a second until its execution time ends, then reports through the
 * model's callback and moves to "test.result", where TestResult pulses a pass or fail colour.
 */
#include "Screens/TestScreens.h"

#include <algorithm>
#include <random>

#include "Backlight.h"
#include "Format.h"
#include "GlintGui.h"

namespace {

void NoBackgroundImage(lv_obj_t* obj) { lv_obj_set_style_bg_img_src(obj, nullptr, 0); }

void Solid(UBase& widget, lv_color_t color) {
    widget.SetBgColor(color, 0);
    widget.SetBgGradient(color, LV_GRAD_DIR_HOR, 0);
}

// A fresh minimal-standard generator seeded from the GUI's tick for every draw.
int RandomInt(int low, int high) {
    // The tick is folded below 2147483647 and a zero replaced by 1, keeping the seed in the
    // engine's non-zero range; draws in the same millisecond get the same seed.
    uint64_t seed = lv_tick_get() % 2147483647u;
    if (seed == 0) seed = 1;
    std::minstd_rand engine(static_cast<std::minstd_rand::result_type>(seed));
    return std::uniform_int_distribution<int>(low, high)(engine);
}

}  // namespace

TestAlignment::TestAlignment() {
    SetBacklight(100);
    NoBackgroundImage(m_obj);
    Solid(*this, Color565(0x0000));
    cb_TestAlignmentNumber(g_glintGui->m_testAlignmentNumber);
}

TestAlignment::~TestAlignment() { SetBacklight(g_glintGui->m_brightness); }

void TestAlignment::Line(lv_point_t from, lv_point_t to, lv_coord_t width, uint16_t color) {
    m_lines.push_back(std::make_unique<ULine>(*this));
    m_lines.back()->SetLine(from, to, width, Color565(color), 0);
}

void TestAlignment::Frame() {
    const auto w = GetWidth(), h = GetHeight();
    // r and b are the last pixel column and row, so the red frame lies on the outermost pixels.
    const auto r = static_cast<lv_coord_t>(w - 1), b = static_cast<lv_coord_t>(h - 1);
    Line({0, 0}, {r, 0}, 1, 0xF800);
    Line({0, 0}, {0, b}, 1, 0xF800);
    Line({r, 0}, {r, b}, 1, 0xF800);
    Line({0, b}, {r, b}, 1, 0xF800);
}

void TestAlignment::Cross() {
    const bool portrait = GetWidth() < GetHeight();
    // The cross uses the display resolution rather than this screen's size; in portrait the
    // vertical line is 1 px and the horizontal 2 px, swapped in landscape.
    const lv_coord_t W = lv_disp_get_hor_res(nullptr), H = lv_disp_get_ver_res(nullptr);
    Line({static_cast<lv_coord_t>(W / 2), 0}, {static_cast<lv_coord_t>(W / 2), static_cast<lv_coord_t>(H - 1)},
         portrait ? 1 : 2, 0x011E);
    Line({0, static_cast<lv_coord_t>(H / 2)}, {static_cast<lv_coord_t>(W - 1), static_cast<lv_coord_t>(H / 2)},
         portrait ? 2 : 1, 0x011E);
}

void TestAlignment::Ticks() {
    const int w = GetWidth(), h = GetHeight();
    const bool portrait = w < h;
    const int S = std::max(1, std::min(w, h)), L = std::max(1, std::max(w, h));
    // Example, portrait 128x240: S=128, L=240, m=8, half=63, C=119, r=119; ticks run 5 px across
    // at rows 8 and 231, and 7 px along at columns 8 and 119 over rows 71-77 and 161-167.
    const int m = std::min(S - 1, 8), half = (S - 1) / 2, C = (L - 1) / 2, r = std::max(S - 9, m + 3);
    const int ticks[6][4] = {{half - 2, 8, half + 2, 8},     {half - 2, L - 9, half + 2, L - 9}, {m, C - 48, m, C - 42},
                             {m, C + 42, m, C + 48},         {r, C - 48, r, C - 42},             {r, C + 42, r, C + 48}};
    for (const auto& t : ticks) {
        // Across the short side, along the long one: swapped in landscape.
        const auto x1 = static_cast<lv_coord_t>(portrait ? t[0] : t[1]), y1 = static_cast<lv_coord_t>(portrait ? t[1] : t[0]);
        const auto x2 = static_cast<lv_coord_t>(portrait ? t[2] : t[3]), y2 = static_cast<lv_coord_t>(portrait ? t[3] : t[2]);
        Line({x1, y1}, {x2, y2}, 3, 0xFF80);
    }
}

bool TestAlignment::cb_TestAlignmentNumber(int pattern) {
    // Drops the previous pattern's lines before drawing; patterns 1 to 4 pick parts, and any other
    // number, 0 included, draws frame, cross and ticks together.
    m_lines.clear();
    switch (pattern) {
    case 1: Cross(); break;
    case 2: Frame(); Cross(); break;
    case 3: Ticks(); break;
    case 4: Frame(); Ticks(); break;
    default: Frame(); Cross(); Ticks(); break;
    }
    return true;
}

TestBacklight::TestBacklight() : m_label(*this) {
    m_hide.SetCallback([this] { m_label.Hide(); });
    m_hide.SetRepeatCount(1);
    NoBackgroundImage(m_obj);
    Solid(*this, Color565(0xFFFF));
    m_label.Setup(Color565(0x0000), LV_TEXT_ALIGN_CENTER, FONT_L15, "");
    m_label.SetPos(15, 15);
    m_label.SetWidth(static_cast<lv_coord_t>(GetWidth() - 30));
    m_label.SetLongMode(LV_LABEL_LONG_WRAP);
    cb_TestBrightness(g_glintGui->m_testBrightness);
}

TestBacklight::~TestBacklight() { SetBacklight(g_glintGui->m_brightness); }

bool TestBacklight::cb_TestBrightness(int percent) {
    m_label.SetText("Brightness: " + std::to_string(percent) + "%");
    m_label.Show();
    SetBacklight(percent);
    // Each change shows the label again and starts the 2000 ms one-shot hide timer again, so
    // "Brightness: 40%" disappears two seconds after the last start.
    m_hide.Start(2000);
    return true;
}

TestLcd::TestLcd() {
    SetBacklight(100);
    NoBackgroundImage(m_obj);
    cb_TestColor(g_glintGui->m_testColor);
}

TestLcd::~TestLcd() { SetBacklight(g_glintGui->m_brightness); }

bool TestLcd::cb_TestColor(int rgb) {
    Solid(*this, ColorFromRgb(rgb));
    return true;
}

TestBurnIn::TestBurnIn()
    : m_band0(static_cast<UBase&>(*this)), m_band1(static_cast<UBase&>(*this)), m_band2(static_cast<UBase&>(*this)) {
    m_step.SetCallback([this] { Tick(); });
    m_steps = {
        [this] { Fill(0xF800); },
        [this] { Fill(0x07E0); },
        [this] { Fill(0x001F); },
        [this] { Fill(0x0000); },
        [this] { Fill(0xFFFF); },
        [this] { Bands(true, 0x0000, 0xFFFF, 0x0000); },
        [this] { Bands(false, 0xFFFF, 0x0000, 0xFFFF); },
        [this] { Bands(true, 0xF800, 0x07E0, 0x001F); },
        [this] { Bands(false, 0xD69A, 0x8410, 0x4208); },
    };
    SetBacklight(100);
    NoBackgroundImage(m_obj);
    // Cleared so that a finished run shows TEST PASSED, since TestResult reads this text when
    // built.
    g_glintGui->m_testResultFailureText.clear();
    cb_TestBurnInExecutionTime(g_glintGui->m_testBurnInExecutionTime);
    Tick();
    m_step.Start(1000);
}

TestBurnIn::~TestBurnIn() { SetBacklight(g_glintGui->m_brightness); }

bool TestBurnIn::cb_TestBurnInExecutionTime(int seconds) {
    // End times are whole seconds of the GUI tick; below 1 second gives 0, meaning no end.
    // Example: tick 5000 ms and 60 s give 65, so the first step at second 65 or later finishes.
    m_endTime = seconds < 1 ? 0 : lv_tick_get() / 1000 + static_cast<uint32_t>(seconds);
    return true;
}

void TestBurnIn::Tick() {
    if (m_endTime != 0 && m_endTime <= lv_tick_get() / 1000) {
        Finish();
        return;
    }
    m_steps[m_next]();
    // Nine steps cycle: five fills, then four band patterns, then back to the first fill.
    m_next = (m_next + 1) % m_steps.size();
}

void TestBurnIn::Finish() {
    // Stepping ends with the test, so the result is reported once.
    m_step.Stop();
    // The callback, when set, receives 0; the state field is then written directly and the hold
    // released.
    if (g_glintGui->m_testBurninResultCallback) g_glintGui->m_testBurninResultCallback(0);
    g_glintGui->m_state = "test.result";
    g_glintGui->ReleaseHold();
}

void TestBurnIn::Fill(uint16_t color) {
    Solid(*this, Color565(color));
    m_band0.Hide();
    m_band1.Hide();
    m_band2.Hide();
}

void TestBurnIn::Bands(bool horizontal, uint16_t c1, uint16_t c2, uint16_t c3) {
    const int W = lv_disp_get_hor_res(nullptr), H = lv_disp_get_ver_res(nullptr);
    UObject* bands[3] = {&m_band0, &m_band1, &m_band2};
    const uint16_t colors[3] = {c1, c2, c3};
    for (int i = 0; i < 3; ++i) {
        bands[i]->SetBgColor(Color565(colors[i]), 0);
        if (horizontal) {
            // Each band is a third plus 1 px so integer division leaves no gap: height 100 gives
            // 34 px bands at 0, 34 and 68.
            bands[i]->SetSize(static_cast<lv_coord_t>(W), static_cast<lv_coord_t>(H / 3 + 1));
            bands[i]->SetPos(0, static_cast<lv_coord_t>(i * (H / 3 + 1)));
        } else {
            bands[i]->SetSize(static_cast<lv_coord_t>(W / 3 + 1), static_cast<lv_coord_t>(H));
            bands[i]->SetPos(static_cast<lv_coord_t>(i * (W / 3 + 1)), 0);
        }
        bands[i]->Show();
    }
}

TestResult::TestResult() : m_result(*this), m_detail(*this) {
    SetBacklight(50);
    NoBackgroundImage(m_obj);
    const int w = GetWidth(), h = GetHeight();
    m_result.Setup(Color565(0xBDF7), LV_TEXT_ALIGN_CENTER, FONT_L19, "");
    m_result.SetPos(15, 15);
    m_detail.Setup(Color565(0xBDF7), LV_TEXT_ALIGN_LEFT, FONT_L13, "");
    m_detail.SetPos(15, static_cast<lv_coord_t>(h / 2));
    m_detail.SetWidth(static_cast<lv_coord_t>(w - 30));
    m_detail.SetLongMode(LV_LABEL_LONG_WRAP);
    m_detail.SetLineSpace(2);
    cb_TestResultFailureText(g_glintGui->m_testResultFailureText);
}

TestResult::~TestResult() {
    SetBacklight(g_glintGui->m_brightness);
    // Released in the destructor body, before any member widget is destroyed.
    m_pulse.reset();
}

bool TestResult::cb_TestResultFailureText(const std::string& text) {
    const bool failed = !text.empty();
    m_result.SetText(failed ? "TEST FAILED" : "TEST PASSED");
    m_detail.SetText(text);
    m_color = ColorFromRgb(failed ? 0x800000 : 0x008000);
    // Each text change replaces the animation: 0 to 255 over 4000 ms, back over 2000 ms, repeating
    // forever.
    m_pulse = std::make_unique<UAnimation>();
    m_pulse->SetOnValue([this](int v) { Pulse(v); });
    m_pulse->SetValues(0, 255);
    m_pulse->SetTime(4000);
    m_pulse->SetPlaybackTime(2000);
    m_pulse->SetPlaybackDelay(10);
    m_pulse->SetRepeatDelay(10);
    m_pulse->SetRepeatCount(LV_ANIM_REPEAT_INFINITE);
    m_pulse->Start();
    return true;
}

void TestResult::Pulse(int value) {
    Solid(*this, lv_color_darken(m_color, static_cast<lv_opa_t>(value)));
    const int w = GetWidth(), h = GetHeight();
    const int j = RandomInt(0, 2);
    // Both labels drift down together as value rises: with height 240 and a detail height of 30, y
    // runs 0 to 75, plus up to 2 px of horizontal and 1 px of vertical jitter.
    const int y = value * (h / 2 - m_detail.GetHeight() - 15) / 255 + RandomInt(0, 1);
    m_result.SetPos(static_cast<lv_coord_t>(j + (w - m_result.GetWidth()) / 2), static_cast<lv_coord_t>(y + 15));
    m_detail.SetPos(static_cast<lv_coord_t>(j + 15), static_cast<lv_coord_t>(y + h / 2));
}
