// The widget wrappers over LVGL, driven on the test thread: LVGL's tick and
// timers advance by hand.
#include <gtest/gtest.h>

#include "Drivers/Linux/Driver.h"
#include "Screens/ScreenBase.h"
#include "Widgets/UBarGraph.h"
#include "Widgets/UControls.h"
#include "Widgets/ULabel.h"
#include "Widgets/USlideAnimation.h"
#include "Widgets/UTimer.h"
#include "Widgets/UWidgets.h"
#include "harness.h"

namespace {

// Fixture that runs LVGL on the test thread: a driver with brightness 80 and a backlight directory
// that does not exist, and a black 135×240 root object each widget is built in.
class Widgets : public ::testing::Test {
protected:
    void SetUp() override {
        harness::InstallLogSink();
        lv_init();
        RenderParameters parameters{80, "/nowhere/", 0};
        InitializeDriver(&parameters);
        root = std::make_unique<UObject>(lv_scr_act());
        root->SetSize(135, 240);
        root->SetBgColor(Color565(0x0000));
    }
    void TearDown() override { root.reset(); }
    // Advances LVGL's tick by step and runs its timers once per step: Run(150) is 15 steps of 10
    // ms.
    static void Run(uint32_t ms, uint32_t step = 10) {
        for (uint32_t t = 0; t < ms; t += step) {
            lv_tick_inc(step);
            lv_timer_handler();
        }
    }
    std::unique_ptr<UObject> root;
};

TEST_F(Widgets, bar_holds_tenths_and_animates_to_the_end) {
    UBar bar(*root);
    bar.SetValue(47, 0);
    // The bar keeps tenths: 47 is stored as 470 and read back as 47.
    EXPECT_EQ(470, lv_bar_get_value(bar.GetObject()));
    EXPECT_EQ(47, bar.GetValue());
    int ends = 0;
    bar.SetValue(100, 1000);
    // Set after SetValue, the callback still fires for that animation, exactly once.
    bar.SetOnAnimationEnd([&] { ++ends; });
    // Half way through the 1000 ms animation the value is strictly between 47 and 100; after 1100
    // ms it is 100.
    Run(500);
    EXPECT_GT(bar.GetValue(), 47);
    EXPECT_LT(bar.GetValue(), 100);
    Run(600);
    EXPECT_EQ(100, bar.GetValue());
    EXPECT_EQ(1, ends);
    EXPECT_EQ(1000u, bar.GetAnimationTime());
}

TEST_F(Widgets, line_end_point_moves_one_pixel_on_so_the_last_pixel_is_drawn) {
    struct Case {
        lv_point_t from, to, end;
    };
    // The end point moves one pixel further in the line's direction: (10,10)→(20,10) ends at
    // (21,10), the reverse at (9,10), (5,5)→(5,30) at (5,31); a zero-length line is left as it is.
    const Case cases[] = {{{10, 10}, {20, 10}, {21, 10}}, {{20, 10}, {10, 10}, {9, 10}},
                          {{5, 5}, {5, 30}, {5, 31}},     {{7, 7}, {7, 7}, {7, 7}}};
    for (const Case& c : cases) {
        ULine line(*root);
        line.SetLine(c.from, c.to, 1, Color565(0xF800));
        ASSERT_EQ(2u, line.GetPoints().size());
        EXPECT_EQ(c.end.x, line.GetPoints()[1].x);
        EXPECT_EQ(c.end.y, line.GetPoints()[1].y);
    }
    ULine line(*root);
    line.SetLine({10, 10}, {20, 10}, 1, Color565(0xF800));
    lv_refr_now(nullptr);
    const auto fb = lvsim::ReadFramebuffer();
    // Both given ends are drawn, the extra pixel at x = 21 is not, and the 1-pixel line leaves the
    // row below empty.
    EXPECT_EQ(0xF800, fb.At(10, 10));
    EXPECT_EQ(0xF800, fb.At(20, 10));
    EXPECT_EQ(0x0000, fb.At(21, 10));
    EXPECT_EQ(0x0000, fb.At(15, 11));
}

TEST_F(Widgets, bar_graph_lays_out_equal_bars_and_fills_from_the_start) {
    UBarGraph graph(*root);
    graph.SetSize(97, 36);
    graph.Configure(10, 3, 2, true);
    graph.SetActive(4, Color565(0x35EC), 255);
    // Ten bars of width 7 with 3-pixel gaps fill 10 × 7 + 9 × 3 = 97 pixels, so bar i starts at 10
    // × i.
    ASSERT_EQ(10u, graph.Bars().size());
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(10 * i, graph.Bars()[i]->GetX());
        EXPECT_EQ(7, graph.Bars()[i]->GetWidth());
        EXPECT_EQ(36, graph.Bars()[i]->GetHeight());
        // The first four bars take the active colour; the rest keep the inactive one.
        EXPECT_EQ(i < 4 ? 0x35EC : 0x7BEF, lv_obj_get_style_bg_color(graph.Bars()[i]->GetObject(), 0).full);
    }
    // A vertical graph fills from the bottom.
    graph.SetHorizontal(false);
    EXPECT_EQ(0x7BEF, lv_obj_get_style_bg_color(graph.Bars()[0]->GetObject(), 0).full);
    EXPECT_EQ(0x35EC, lv_obj_get_style_bg_color(graph.Bars()[9]->GetObject(), 0).full);
}

TEST_F(Widgets, carousel_skips_disabled_pages_and_needs_two) {
    USlideAnimation one(*root);
    one.SetSize(135, 240);
    one.AddPage([](USlideAnimation* s) { return new UObject(static_cast<UBase&>(*s)); });
    one.Start();
    // One page is not enough: the carousel shows no current page.
    EXPECT_EQ(nullptr, one.CurrentPage());

    USlideAnimation slider(*root);
    slider.SetSize(135, 240);
    std::vector<UBase*> pages;
    for (int i = 0; i < 3; ++i)
        slider.AddPage([&](USlideAnimation* s) {
            pages.push_back(new UObject(static_cast<UBase&>(*s)));
            return pages.back();
        });
    // The disabled middle page is skipped, so the page after page 0 is page 2.
    pages[1]->Disable();
    slider.Start();
    EXPECT_EQ(pages[0], slider.CurrentPage());
    EXPECT_EQ(pages[2], slider.NextPage());
    // The page at x = 0 is the one on show.
    auto visible = [&] {
        for (UBase* p : pages)
            if (p->GetX() == 0) return p;
        return static_cast<UBase*>(nullptr);
    };
    std::vector<UBase*> shown{visible()};
    for (int turn = 0; turn < 4; ++turn) {
        // Each turn waits out the 7 s dwell and the 300 ms slide, stepping 20 ms at a time.
        Run(7000 + 20, 20);
        Run(300 + 20, 20);  // the slide itself
        shown.push_back(visible());
    }
    // Pages 0 and 2 alternate and page 1 never shows.
    const std::vector<UBase*> expected{pages[0], pages[2], pages[0], pages[2], pages[0]};
    EXPECT_EQ(expected, shown);
}

TEST_F(Widgets, timer_with_one_repeat_stops_after_its_run) {
    int runs = 0;
    UTimer timer([&] { ++runs; });
    timer.SetRepeatCount(1);
    timer.Start(100);
    EXPECT_TRUE(timer.IsRunning());
    // The single run comes at 100 ms; the timer then stops, and 300 ms more bring no second run.
    Run(150);
    EXPECT_EQ(1, runs);
    EXPECT_FALSE(timer.IsRunning());
    Run(300);
    EXPECT_EQ(1, runs);
    UTimer moved(std::move(timer));
    // A stopped timer is still stopped after a move.
    EXPECT_FALSE(moved.IsRunning());
}

TEST_F(Widgets, stopping_an_animation_from_its_cycle_callback_does_nothing) {
    UAnimation animation;
    int cycles = 0, last = -1;
    animation.SetOnValue([&](int v) { last = v; });
    animation.SetOnCycle([&] {
        ++cycles;
        animation.Stop();
    });
    animation.SetTime(100);
    animation.SetValues(0, 100);
    animation.SetRepeatCount(3);
    animation.Start();
    // Stop called from the cycle callback is ignored: all three runs finish, ending on 100.
    Run(400);
    // A cycle ends where the next one turns back: two ends in three runs.
    EXPECT_EQ(2, cycles);
    EXPECT_EQ(100, last);
}

TEST_F(Widgets, right_elided_text_fits_its_box) {
    const lv_font_t* font = &lv_font_l16;
    const std::string fits = "Home";
    // Text that fits in 121 pixels comes back unchanged.
    EXPECT_EQ(fits, ULabel::GetRightElidedText(fits, font, 121, 16));
    const std::string longText = "A very long network name that goes on and on across many lines of the panel";
    // A 16-pixel box holds one line: the result fits in 121 pixels and ends in "...".
    const std::string one = ULabel::GetRightElidedText(longText, font, 121, 16);
    EXPECT_LE(ULabel::TextWidth(one, font), 121);
    EXPECT_EQ("...", one.substr(one.size() - 3));
    // A 32-pixel box holds two lines: the first line is kept whole and only the second is cut and
    // elided.
    const std::string two = ULabel::GetRightElidedText(longText, font, 121, 32);
    const uint32_t first = _lv_txt_get_next_line(longText.c_str(), font, 0, 121, nullptr, 0);
    EXPECT_EQ(longText.substr(0, first), two.substr(0, first));
    EXPECT_EQ("...", two.substr(two.size() - 3));
    EXPECT_LE(ULabel::TextWidth(two.substr(first), font), 121);
    // Eliding to exactly the width of "Ab..." keeps two letters.
    EXPECT_EQ("Ab...", ULabel::RightElide("Abcdefghijklmnop", font, ULabel::TextWidth("Ab...", font)));
}

TEST_F(Widgets, list_removes_only_a_button_it_has) {
    UList list(*root);
    list.Add([&] { return new UButton(list, "one"); });
    list.Add([&] { return new UButton(list, "two"); });
    // Removing a name the list doesn't have changes nothing; removing one it has drops exactly
    // one.
    list.Remove("three");
    EXPECT_EQ(2u, list.Count());
    list.Remove("one");
    EXPECT_EQ(1u, list.Count());
}

TEST_F(Widgets, switch_and_slider_report_their_values) {
    USwitch sw(*root);
    bool changed = false;
    sw.SetOnChange([&](bool on) { changed = on; });
    sw.SetChecked(true);
    // The change event passes the checked state to the callback.
    lv_event_send(sw.GetObject(), LV_EVENT_VALUE_CHANGED, nullptr);
    EXPECT_TRUE(changed);
    EXPECT_TRUE(sw.IsChecked());
    USlider slider(*root);
    slider.SetRange(0, 50);
    slider.SetValue(20);
    int value = -1;
    slider.SetOnReleased([&](int v) { value = v; });
    // Release passes the slider's current value.
    lv_event_send(slider.GetObject(), LV_EVENT_RELEASED, nullptr);
    EXPECT_EQ(20, value);
}

}  // namespace
