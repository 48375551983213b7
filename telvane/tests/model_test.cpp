// The display model through the Glint API: setters, change fan-out and the
// log lines of each change.
#include <gtest/gtest.h>

#include "Clock.h"
#include "harness.h"

namespace {

// An observer that counts what it is told.
struct Recorder : Slots {
    // Built and deleted with the GUI mutex held (see SetUp and TearDown), like all other access to
    // GUI objects.
    Recorder() : Slots(true) {}
    // The comma operator counts the call and then returns true.
    bool cb_TestColor(int) override { return ++colors, true; }
    bool cb_Clients(int) override { return ++clients, true; }
    bool cb_VpnConnectionTime(int) override { return ++vpnTimes, true; }
    int colors = 0, clients = 0, vpnTimes = 0;
};

class Model : public harness::GuiTest {
protected:
    void SetUp() override {
        GuiTest::SetUp();
        // A skipped case leaves `recorder` null, so TearDown deletes nothing.
        if (IsSkipped()) return;
        recorder = harness::Locked([] { return new Recorder; });
    }
    void TearDown() override {
        if (recorder) harness::Locked([this] { return delete recorder, 0; });
        GuiTest::TearDown();
    }
    Recorder* recorder = nullptr;
};

TEST_F(Model, a_setter_reports_a_change_once_and_logs_it_once) {
    // The first call changes the model and returns true. The same value again returns false,
    // reaches no observer and logs nothing.
    EXPECT_TRUE(Glint::Clients(5));
    EXPECT_FALSE(Glint::Clients(5));
    // Logged texts end in a space, so the expected strings must match it exactly.
    EXPECT_EQ(1u, harness::CountLines("cb_Clients 5 "));
    EXPECT_EQ(1, recorder->clients);

    // Table: each setter's first call changes the model, the same value again does not.
    struct Case {
        const char* line;
        bool (*set)();
    };
    const Case cases[] = {
        {"cb_MeshSignal -61 ", [] { return Glint::MeshSignal(-61); }},
        {"cb_MeshLinkSpeed 866 ", [] { return Glint::MeshLinkSpeed(866); }},
        {"cb_Pin 1234 ", [] { return Glint::Pin(1234); }},
        {"cb_Mac 00:11:22:33:44:55 ", [] { return Glint::Mac("00:11:22:33:44:55"); }},
        {"cb_MeshSsid Home ", [] { return Glint::MeshSsid("Home"); }},
        {"cb_MeshStatus connected ", [] { return Glint::MeshStatus("connected"); }},
        {"cb_UsbName Modem ", [] { return Glint::UsbName("Modem"); }},
        {"cb_VpnName Office ", [] { return Glint::VpnName("Office"); }},
        {"cb_VpnType zemlink ", [] { return Glint::VpnType("zemlink"); }},
        {"cb_Locate 1 ", [] { return Glint::Locate(true); }},
        {"cb_Adopted 1 ", [] { return Glint::Adopted(true); }},
    };
    // A count of exactly 1 after two calls shows the repeated value was not logged again.
    for (const Case& c : cases) {
        EXPECT_TRUE(c.set()) << c.line;
        EXPECT_FALSE(c.set()) << c.line;
        EXPECT_EQ(1u, harness::CountLines(c.line)) << c.line;
    }
    EXPECT_TRUE(Glint::MeshUplinkInterface("ath0"));
    // Any line with this text must be at level 'I'.
    for (const auto& l : harness::Lines()) EXPECT_TRUE(l.text != "cb_MeshUplinkInterface ath0 " || l.level == 'I');
}

TEST_F(Model, test_setters_always_reach_the_observers) {
    // Unlike the model setters, a test setter reaches the observers even with an unchanged value,
    // so two equal calls count 2.
    Glint::TestLcd(0x123456);
    Glint::TestLcd(0x123456);
    EXPECT_EQ(2, recorder->colors);
    // Brightness is clamped to 0..100: 150 gives 100 and -5 gives 0.
    Glint::TestBacklight(150);
    EXPECT_EQ(100, harness::Locked([] { return g_glintGui->m_testBrightness; }));
    Glint::TestBacklight(-5);
    EXPECT_EQ(0, harness::Locked([] { return g_glintGui->m_testBrightness; }));
}

TEST_F(Model, vpn_start_time_follows_status_and_connection_time) {
    Glint::VpnStatus("active");
    const SteadyTime first = harness::Locked([] { return g_glintGui->m_vpnConnectionStart; });
    EXPECT_NE(Data::kNoTime, first);
    telvane::AdvanceClock(std::chrono::seconds(5));
    // A repeated "active" is not a change, so the start time from the first call stays even after
    // 5 s have passed.
    EXPECT_FALSE(Glint::VpnStatus("active"));
    EXPECT_EQ(first, harness::Locked([] { return g_glintGui->m_vpnConnectionStart; }));
    // Leaving "active" clears the start back to kNoTime.
    EXPECT_TRUE(Glint::VpnStatus("connecting"));
    EXPECT_EQ(Data::kNoTime, harness::Locked([] { return g_glintGui->m_vpnConnectionStart; }));

    EXPECT_TRUE(Glint::VpnConnectionTime(60));
    EXPECT_TRUE(Glint::VpnConnectionTime(60));
    EXPECT_EQ(2, recorder->vpnTimes);
    const auto start = harness::Locked([] { return g_glintGui->m_vpnConnectionStart; });
    // With the clock frozen, setting 60 s of connection time places the start exactly 60 s before
    // Now.
    EXPECT_EQ(std::chrono::seconds(60), std::chrono::duration_cast<std::chrono::seconds>(telvane::Now() - start));
}

TEST_F(Model, rotation_outside_0_to_3_is_refused) {
    // Both out-of-range values, 4 and -1, are logged and leave rotation at 0.
    Glint::Rotation(static_cast<Glint::Rotate>(4));
    EXPECT_TRUE(harness::HasLine("Data", "Unsupported display rotation "));
    EXPECT_EQ(0, harness::Locked([] { return g_glintGui->m_rotation; }));
    Glint::Rotation(static_cast<Glint::Rotate>(-1));
    EXPECT_EQ(2u, harness::CountLines("Unsupported display rotation "));
}

TEST_F(Model, unknown_screen_names_change_nothing_even_when_forced) {
    const std::string before = harness::CurrentScreen();
    // An unknown name fails even when forced.
    EXPECT_FALSE(harness::Locked([] { return g_glintGui->ShowScreen("nowhere", true); }));
    EXPECT_TRUE(harness::HasLine("Gui", "Could not find screen: nowhere "));
    EXPECT_EQ(before, harness::CurrentScreen());
    // Showing the visible screen unforced is refused and logged, while forcing it rebuilds it and
    // records "boot" as the previous screen.
    EXPECT_FALSE(harness::Locked([] { return g_glintGui->ShowScreen("boot", false); }));
    EXPECT_TRUE(harness::HasLine("Gui", "Screen already visible: boot "));
    EXPECT_TRUE(harness::Locked([] { return g_glintGui->ShowScreen("boot", true); }));
    EXPECT_EQ("boot", harness::Locked([] { return g_glintGui->m_previousScreen; }));
}

TEST_F(Model, blank_screen_shows_at_the_next_pass_and_restores_the_previous) {
    harness::Locked([] { return g_glintGui->BlankScreen(false), 0; });
    // Blanking takes effect at a render pass, not during the call, hence the wait.
    ASSERT_TRUE(harness::WaitFor([] { return g_glintGui->CurrentScreenName() == "blank"; }));
    harness::Locked([] { return g_glintGui->BlankScreen(true), 0; });
    // Unblanking returns to the screen shown before, here "boot".
    ASSERT_TRUE(harness::WaitFor([] { return g_glintGui->CurrentScreenName() == "boot"; }));
}

}  // namespace
