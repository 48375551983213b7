// Start-up of the GUI: the order of the first frame and the backlight, the
// backlight directory search, the render loop and Exit.
#include <gtest/gtest.h>

#include <thread>

#include "Clock.h"
#include "Drivers/Linux/Driver.h"
#include "GlintLog.h"
#include "harness.h"

namespace {

// These tests start the real GUI and write under /tmp and /sys/class/backlight, so each runs only
// in a private mount namespace and calls Exit afterwards.
class Startup : public ::testing::Test {
protected:
    void SetUp() override {
        if (!harness::Isolated()) GTEST_SKIP() << "needs root for a private mount namespace";
    }
    void TearDown() override { Glint::Exit(); }
};

TEST_F(Startup, falls_back_to_tmp_and_sets_backlight_after_the_first_frame) {
    // With max_brightness 255 under /tmp, brightness 80 is written as 80 % of 255 = 204.
    harness::WriteMaxBrightness("/tmp/", 255);
    harness::StartGui(80, Glint::Rotate0);

    // Init returned after the start-up: the model holds the brightness.
    EXPECT_EQ(80, harness::Locked([] { return g_glintGui->m_brightness; }));
    const std::vector<std::string> expected = {
        "Glint Driver|Display rotation: 0 ",        "|telvane: v0.0.8-0-g98bed97 ",
        "Glint Driver|Backlight brightness: 80 ",   "Glint Driver|Backlight driver not found ",
        "Glint Driver|Backlight max_brightness: 255 ",
    };
    // The lines in order: rotation, brightness, the directory search ending in the /tmp fallback,
    // then the maximum read there.
    EXPECT_EQ(expected, harness::LinesOf({"", "Glint Driver"}));
    EXPECT_EQ("204", harness::ReadFile("/tmp/brightness"));

    // The first frame was flushed before the backlight was touched.
    for (const auto& line : harness::Lines()) {
        if (line.text == "Display rotation: 0 ") {
            EXPECT_EQ(0u, line.flushes);
        }
        if (line.text == "Backlight brightness: 80 ") {
            EXPECT_GT(line.flushes, 0u);
        }
    }
    EXPECT_EQ("boot", harness::CurrentScreen());
    EXPECT_EQ("boot", harness::Locked([] { return g_glintGui->m_previousScreen; }));
    // The boot bar shows 47 at once, not 0.
    EXPECT_NE("", harness::FindInTree({"bar ", "value=470 "}));
}

TEST_F(Startup, uses_the_first_backlight_directory_that_exists) {
    // Only this directory exists; it is taken, and 50 % of 100 gives 50.
    harness::WriteMaxBrightness("/sys/class/backlight/backlight/", 100);
    harness::StartGui(50, Glint::Rotate0);
    EXPECT_TRUE(harness::HasLine("Glint Driver", "Backlight driver path: /sys/class/backlight/backlight/ "));
    EXPECT_FALSE(harness::HasLine("Glint Driver", "Backlight driver not found "));
    EXPECT_EQ("50", harness::ReadFile("/sys/class/backlight/backlight/brightness"));
}

TEST_F(Startup, without_max_brightness_every_write_is_zero) {
    // No max_brightness file anywhere: the maximum is 0, and 80 % of 0 writes 0.
    harness::StartGui(80, Glint::Rotate0);
    EXPECT_TRUE(harness::HasLine("Glint Driver", "Backlight max_brightness: 0 "));
    EXPECT_EQ("0", harness::ReadFile("/tmp/brightness"));
}

TEST_F(Startup, an_invalid_rotation_at_init_starts_with_rotation_0) {
    // 7 is not a Rotate value; rotation 0 is used instead.
    harness::StartGui(80, static_cast<Glint::Rotate>(7));
    EXPECT_TRUE(harness::HasLine("Glint Driver", "Display rotation: 0 "));
    EXPECT_EQ(0, harness::Locked([] { return g_glintGui->m_rotation; }));
}

TEST_F(Startup, exit_without_init_returns_and_exit_twice_joins_once) {
    Glint::Exit();
    EXPECT_FALSE(RenderThreadRunning());
    harness::StartGui();
    EXPECT_TRUE(RenderThreadRunning());
    Glint::Exit();
    EXPECT_FALSE(RenderThreadRunning());
    // A second Exit must not start the render thread again: no pass is counted in the 20 ms after
    // it.
    const uint64_t passes = RenderPassCount();
    Glint::Exit();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(passes, RenderPassCount());
}

TEST_F(Startup, a_call_that_holds_the_mutex_skips_passes_and_the_next_tick_covers_the_wait) {
    harness::StartGui();
    telvane::ThawClock();
    harness::WaitPasses(3);
    uint64_t during = 0;
    {
        // The mutex is held from outside for 20 ms: the render loop runs no pass meanwhile, and
        // its next tick advance is at least the 20 ms it waited.
        std::lock_guard<std::mutex> lock(GuiMutex());
        const uint64_t before = RenderPassCount();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        during = RenderPassCount() - before;
    }
    harness::WaitPasses(1);
    EXPECT_EQ(0u, during);
    EXPECT_GE(LastTickAdvance(), 20);
}

TEST(GlintLog, without_a_sink_lines_go_to_standard_output) {
    ::testing::internal::CaptureStdout();
    LogInfo("Gui") << "Show screen:" << "boot";
    LogDebug("Data") << "cb_Adopted" << true;
    // Each value is followed by a space, a bool prints as 1, and the level shows as its first
    // letter.
    EXPECT_EQ("I Gui: Show screen: boot \nD Data: cb_Adopted 1 \n", ::testing::internal::GetCapturedStdout());
}

}  // namespace
