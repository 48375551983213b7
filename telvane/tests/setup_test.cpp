// The setup screens: the MAC page kept current, the "Connected"
// confirmation for connectivity states, and the setup progress screen.
#include <gtest/gtest.h>

#include "Screens/SetupScreens.h"
#include "harness.h"

using namespace std::chrono_literals;

namespace {

// Every test starts on setup.ready, reached through LeaveBoot.
class Setup : public harness::GuiTest {
protected:
    void SetUp() override {
        GuiTest::SetUp();
        // Returns early when the base fixture skipped, so no GUI call is made.
        if (IsSkipped()) return;
        LeaveBoot(Glint::StateSetupReady);
        ASSERT_EQ("setup.ready", harness::CurrentScreen());
    }
};

TEST_F(Setup, mac_label_updates_in_place) {
    Glint::Mac("00:1A:2B:3C:4D:5E");
    EXPECT_NE("", harness::FindInTree({"label ", "text_color=0x8452", "text=\"00:1A:2B:3C:4D:5E\""}));
    // One show line in total means the MAC update changed the label without rebuilding the screen.
    EXPECT_EQ(1u, harness::CountLines("Show screen: setup.ready ") + harness::CountLines("Force show screen: setup.ready "));
}

TEST_F(Setup, a_connectivity_state_is_confirmed_for_three_seconds) {
    Glint::StateNoInternet();
    // A connectivity state keeps setup.ready up and shows the "Connected" label and its image
    // instead.
    EXPECT_EQ("setup.ready", harness::CurrentScreen());
    EXPECT_NE("", harness::FindInTree({"label ", "hidden=0", "text=\"Connected\""}));
    EXPECT_NE("", harness::FindInTree({"img ", "hidden=0", "img=64x112 "}));
    // The carousel and both its pages are hidden.
    const std::string tree = harness::Tree();
    size_t hidden = 0;
    for (size_t at = tree.find("w=135 h=240 hidden=1"); at != std::string::npos;
         at = tree.find("w=135 h=240 hidden=1", at + 1))
        ++hidden;
    // Three hidden 135×240 objects: the carousel and its two pages.
    EXPECT_EQ(3u, hidden) << tree;
    harness::Advance(2500ms, 500ms);
    EXPECT_EQ("setup.ready", harness::CurrentScreen());
    // 3.1 s in all: still setup.ready at 2.5 s, and the state screen follows once the three
    // seconds are over.
    harness::Advance(600ms, 300ms);
    ASSERT_TRUE(harness::WaitFor([] { return g_glintGui->CurrentScreenName() == "no.internet"; }));
}

TEST_F(Setup, other_states_replace_it_at_once) {
    Glint::StatePinAuthentication();
    EXPECT_EQ("pin.authentication", harness::CurrentScreen());
    EXPECT_EQ("", harness::FindInTree({"text=\"Connected\""}));
}

TEST_F(Setup, progress_screen_completes_on_any_other_state) {
    // No table entry builds it: the test adds one.
    harness::Locked([] {
        g_glintGui->m_screens["setup.progress"] = [] { return new ScreenSetupProgress(); };
        return g_glintGui->ShowScreen("setup.progress", false);
    });
    EXPECT_NE("", harness::FindInTree({"text=\"Setting Up\""}));
    // setup.ready given straight to the screen's callback leaves the progress text unchanged.
    harness::Locked([] { return g_glintGui->CurrentScreen()->cb_State("setup.ready"); });
    EXPECT_NE("", harness::FindInTree({"text=\"Setting Up\""}));
    // Ready completes the progress screen in place; about three seconds later ready is shown.
    Glint::StateReady();
    EXPECT_EQ("setup.progress", harness::CurrentScreen());
    EXPECT_NE("", harness::FindInTree({"text=\"Setup Complete\""}));
    EXPECT_NE("", harness::FindInTree({"img ", "img=72x72 "}));
    harness::Advance(3100ms, 500ms);
    ASSERT_TRUE(harness::WaitFor([] { return g_glintGui->CurrentScreenName() == "ready"; }));
}

}  // namespace
