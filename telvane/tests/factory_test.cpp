// The factory test screens through the Glint API: framebuffer pixels, the
// backlight file and the burn-in hand-over to the result.
#include <gtest/gtest.h>

#include "Clock.h"
#include "harness.h"

using namespace std::chrono_literals;

namespace {

// Runs the whole GUI through harness::GuiTest on a 135 x 240 RGB565 framebuffer.
class Factory : public harness::GuiTest {
protected:
    void SetUp() override {
        GuiTest::SetUp();
        // Off the boot screen, whose hold would outlast the test screens.
        if (!IsSkipped()) LeaveBoot(Glint::StateNoUplink);
    }

    // Every pixel of the rectangle has the colour.
    static ::testing::AssertionResult Filled(const lvsim::Framebuffer& fb, uint32_t x1, uint32_t y1, uint32_t x2, uint32_t y2,
                                             uint16_t color) {
        // Bounds are inclusive on both axes; the first differing pixel ends the check and is
        // reported with its coordinates.
        for (uint32_t y = y1; y <= y2; ++y)
            for (uint32_t x = x1; x <= x2; ++x)
                if (fb.At(x, y) != color) {
                    char text[96];
                    std::snprintf(text, sizeof text, "pixel (%u, %u) is 0x%04X, not 0x%04X", x, y, fb.At(x, y), color);
                    return ::testing::AssertionFailure() << text;
                }
        return ::testing::AssertionSuccess();
    }
    // Reads the last raw backlight value; unlike the backlight tests the file is not removed, so
    // it holds whatever was written last.
    static std::string Brightness() { return harness::ReadFile("/tmp/brightness"); }
};

TEST_F(Factory, alignment_pattern_0_draws_frame_cross_and_ticks) {
    Glint::TestAlignment(0);
    EXPECT_EQ("test.alignment", harness::CurrentScreen());
    // The alignment screen forces full brightness.
    EXPECT_EQ("255", Brightness());
    const auto fb = harness::Frame();
    // The frame, where the cross (drawn after it) does not cross it.
    EXPECT_TRUE(Filled(fb, 0, 0, 66, 0, 0xF800));
    EXPECT_TRUE(Filled(fb, 68, 0, 134, 0, 0xF800));
    EXPECT_TRUE(Filled(fb, 0, 0, 0, 119, 0xF800));
    EXPECT_TRUE(Filled(fb, 134, 0, 134, 119, 0xF800));
    EXPECT_TRUE(Filled(fb, 68, 239, 134, 239, 0xF800));
    EXPECT_TRUE(Filled(fb, 67, 10, 67, 119, 0x011E));  // 1 px wide
    EXPECT_TRUE(Filled(fb, 66, 10, 66, 100, 0x0000));
    EXPECT_TRUE(Filled(fb, 68, 10, 68, 100, 0x0000));
    EXPECT_TRUE(Filled(fb, 1, 120, 60, 121, 0x011E));  // 2 px high
    EXPECT_TRUE(Filled(fb, 1, 122, 60, 122, 0x0000));
    // Six 5-pixel ticks: horizontal ones at y = 8 and 231 spanning x = 65..69, vertical ones at x
    // = 8 and 126 spanning y = 71..77 and 161..167.
    const uint32_t ticks[6][4] = {{65, 8, 69, 8},    {65, 231, 69, 231}, {8, 71, 8, 77},
                                  {8, 161, 8, 167}, {126, 71, 126, 77}, {126, 161, 126, 167}};
    for (const auto& t : ticks) EXPECT_TRUE(Filled(fb, t[0], t[1], t[2], t[3], 0xFF80)) << t[0] << "," << t[1];
    // The pixel just before a tick is black, so each tick starts exactly where listed.
    EXPECT_TRUE(Filled(fb, 64, 8, 64, 8, 0x0000));
    EXPECT_TRUE(Filled(fb, 8, 70, 8, 70, 0x0000));
}

// After pattern 3, pattern 1 shows no ticks and no frame, and the object tree holds exactly two
// line objects, the cross.
TEST_F(Factory, alignment_pattern_1_after_3_leaves_only_the_cross) {
    Glint::TestAlignment(3);
    auto fb = harness::Frame();
    EXPECT_TRUE(Filled(fb, 65, 8, 69, 8, 0xFF80));
    Glint::TestAlignment(1);
    fb = harness::Frame();
    EXPECT_TRUE(Filled(fb, 65, 7, 66, 9, 0x0000));
    EXPECT_TRUE(Filled(fb, 8, 71, 8, 77, 0x0000));
    EXPECT_TRUE(Filled(fb, 0, 0, 66, 0, 0x0000));  // no frame
    EXPECT_TRUE(Filled(fb, 67, 0, 67, 119, 0x011E));
    EXPECT_TRUE(Filled(fb, 0, 120, 60, 121, 0x011E));
    const std::string tree = harness::Tree();
    size_t lines = 0;
    // Counts every occurrence of "line " in the tree dump.
    for (size_t at = tree.find("line "); at != std::string::npos; at = tree.find("line ", at + 1)) ++lines;
    EXPECT_EQ(2u, lines);
}

TEST_F(Factory, lcd_fills_the_screen_with_the_colour_in_rgb565) {
    // RGB888 to RGB565 keeps the top 5, 6 and 5 bits: 0x123456 gives 0x12 >> 3 = 2, 0x34 >> 2 =
    // 13, 0x56 >> 3 = 10, so (2 << 11) | (13 << 5) | 10 = 0x11AA.
    const std::pair<int, uint16_t> cases[] = {{0xFF0000, 0xF800}, {0x123456, 0x11AA}, {0x00FF00, 0x07E0}, {0xFFFFFF, 0xFFFF}};
    for (auto [rgb, color] : cases) {
        Glint::TestLcd(rgb);
        EXPECT_TRUE(Filled(harness::Frame(), 0, 0, 134, 239, color)) << std::hex << rgb;
    }
    // Each call logs a forced show, even when the LCD screen is already up.
    EXPECT_EQ(4u, harness::CountLines("Force show screen: test.lcd "));
}

TEST_F(Factory, backlight_test_shows_the_level_then_hides_the_label_and_leaving_restores_it) {
    // 150 is shown clamped to 100 % and written as the raw maximum; the bottom 40 rows are filled
    // with 0xFFFF.
    Glint::TestBacklight(150);
    EXPECT_NE("", harness::FindInTree({"label ", "hidden=0", "text=\"Brightness: 100%\""}));
    EXPECT_EQ("255", Brightness());
    EXPECT_TRUE(Filled(harness::Frame(), 0, 200, 134, 239, 0xFFFF));
    harness::Advance(2100ms, 500ms);
    // After about two seconds the label is hidden but the level stays.
    EXPECT_NE("", harness::FindInTree({"label ", "hidden=1", "text=\"Brightness: 100%\""}));
    EXPECT_EQ("255", Brightness());
    Glint::StateNoInternet();
    EXPECT_EQ("no.internet", harness::CurrentScreen());
    // Leaving the test for a state screen restores the 80 % level, raw 204.
    EXPECT_EQ("204", Brightness());
}

TEST_F(Factory, burn_in_steps_each_second_then_hands_over_to_a_passed_result) {
    std::vector<int> results;
    Glint::SetTestBurninResultCallback([&](int r) { results.push_back(r); });
    // Five seconds: one solid fill per second, in the order of fills.
    Glint::TestBurnIn(5);
    const uint16_t fills[] = {0xF800, 0x07E0, 0x001F, 0x0000, 0xFFFF};
    for (uint16_t color : fills) {
        EXPECT_TRUE(Filled(harness::Frame(), 0, 0, 134, 239, color));
        harness::Advance(1000ms, 1000ms);
    }
    // The switch to the result screen is polled for rather than checked at once.
    ASSERT_TRUE(harness::WaitFor([] { return g_glintGui->CurrentScreenName() == "test.result"; }));
    // A completed run reports 0, and the check at the end shows no second report.
    EXPECT_EQ(std::vector<int>{0}, results);
    EXPECT_NE("", harness::FindInTree({"label ", "text=\"TEST PASSED\""}));
    // The pulse starts at the result colour and darkens to black.
    EXPECT_TRUE(Filled(harness::Frame(), 0, 0, 134, 10, 0x0400));
    harness::Advance(4000ms, 500ms);
    EXPECT_TRUE(Filled(harness::Frame(), 0, 0, 134, 10, 0x0000));
    // The result screen sets 50 %, raw 128.
    EXPECT_EQ("128", Brightness());
    harness::Advance(3000ms, 1000ms);
    EXPECT_EQ(std::vector<int>{0}, results);
}

TEST_F(Factory, burn_in_without_an_end_cycles_through_the_bands) {
    Glint::TestBurnIn(0);
    // Five one-second steps of solid fills lead to step 6.
    harness::Advance(5000ms, 1000ms);
    // Step 6: horizontal bands black, white, black of 135 x 81.
    auto fb = harness::Frame();
    EXPECT_TRUE(Filled(fb, 0, 0, 134, 80, 0x0000));
    EXPECT_TRUE(Filled(fb, 0, 81, 134, 161, 0xFFFF));
    EXPECT_TRUE(Filled(fb, 0, 162, 134, 239, 0x0000));
    harness::Advance(1000ms, 1000ms);
    fb = harness::Frame();  // step 7: vertical white, black, white of 46 x 240
    // Thirds of 135 are 46, 46 and 43 columns; of 240 rows, 81, 81 and 78.
    EXPECT_TRUE(Filled(fb, 0, 0, 45, 239, 0xFFFF));
    EXPECT_TRUE(Filled(fb, 46, 0, 91, 239, 0x0000));
    EXPECT_TRUE(Filled(fb, 92, 0, 134, 239, 0xFFFF));
    harness::Advance(1000ms, 1000ms);
    fb = harness::Frame();  // step 8
    EXPECT_TRUE(Filled(fb, 0, 0, 134, 80, 0xF800));
    EXPECT_TRUE(Filled(fb, 0, 81, 134, 161, 0x07E0));
    EXPECT_TRUE(Filled(fb, 0, 162, 134, 239, 0x001F));
    harness::Advance(1000ms, 1000ms);
    fb = harness::Frame();  // step 9
    EXPECT_TRUE(Filled(fb, 0, 0, 45, 239, 0xD69A));
    EXPECT_TRUE(Filled(fb, 46, 0, 91, 239, 0x8410));
    EXPECT_TRUE(Filled(fb, 92, 0, 134, 239, 0x4208));
    harness::Advance(1000ms, 1000ms);
    EXPECT_TRUE(Filled(harness::Frame(), 0, 0, 134, 239, 0xF800));  // and round again
    EXPECT_EQ("test.burnin", harness::CurrentScreen());
}

TEST_F(Factory, a_failed_result_shows_its_text_in_the_small_font) {
    Glint::TestResult("bad");
    EXPECT_NE("", harness::FindInTree({"label ", "text=\"TEST FAILED\""}));
    EXPECT_NE("", harness::FindInTree({"label ", "font=13 text=\"bad\""}));
    // A failure colours the top strip 0x8000 instead of the 0x0400 of a pass.
    EXPECT_TRUE(Filled(harness::Frame(), 0, 0, 134, 10, 0x8000));
    // An empty failure text is shown as a pass.
    Glint::TestResult("");
    EXPECT_NE("", harness::FindInTree({"label ", "text=\"TEST PASSED\""}));
}

}  // namespace
