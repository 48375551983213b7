// Screen flow through the Glint API: holds, state screens, PIN, locate and
// update, and the pictures of each screen.
#include <gtest/gtest.h>

#include "Clock.h"
#include "Screens/Screens.h"
#include "harness.h"

using namespace std::chrono_literals;

namespace {

// Fixture for the screen-flow tests; it takes the GUI set-up from harness::GuiTest and adds a
// probe for the locate ring's size.
class Screens : public harness::GuiTest {
protected:

    // Reads the width of the first tree entry containing "arc ": for "... w=135 h=135 ..." it
    // returns 135, and -1 when no " w=" is present, including when no arc was found at all.
    static int RingSize() {
        const std::string arc = harness::FindInTree({"arc "});
        const size_t at = arc.find(" w=");
        return at == std::string::npos ? -1 : std::atoi(arc.c_str() + at + 3);
    }

};

TEST_F(Screens, boot_holds_until_its_bar_completes_then_shows_the_state) {
    Glint::StateNoInternet();
    EXPECT_EQ("boot", harness::CurrentScreen());
    // The state is recorded at once while the boot screen stays up, so m_state and the screen
    // shown differ during the hold.
    EXPECT_EQ("no.internet", harness::Locked([] { return g_glintGui->m_state; }));
    harness::Advance(500ms);
    EXPECT_EQ("boot", harness::CurrentScreen());
    // 1100 ms in all; the bar ends somewhere after the 500 ms check, and only then is the state
    // screen forced in.
    harness::Advance(600ms);
    ASSERT_TRUE(harness::WaitFor([] { return g_glintGui->CurrentScreenName() == "no.internet"; }));
    EXPECT_TRUE(harness::HasLine("Gui", "Force show screen: no.internet "));
    // The title sits top-middle, 100 wide, 50 down.
    EXPECT_NE("", harness::FindInTree({"label x=18 y=50 w=100 ", "text=\"No Internet Detected\""}));
    // The boot screen, shown before the state screen, is kept as the previous one.
    EXPECT_EQ("boot", harness::Locked([] { return g_glintGui->m_previousScreen; }));
}

TEST_F(Screens, pin_screen_shows_the_pin_in_place) {
    LeaveBoot(Glint::StatePinAuthentication);
    EXPECT_EQ("pin.authentication", harness::CurrentScreen());
    EXPECT_TRUE(Glint::Pin(123456));
    EXPECT_NE("", harness::FindInTree({"font=27 text=\"123456\""}));
    // A PIN of 0 is shown as empty text, not as a run of zeros.
    EXPECT_TRUE(Glint::Pin(0));
    EXPECT_NE("", harness::FindInTree({"font=27 text=\"\""}));
}

TEST_F(Screens, a_pin_given_elsewhere_shows_when_the_pin_screen_is_built) {
    LeaveBoot(Glint::StateNoUplink);
    Glint::Pin(4321);
    // While another screen shows, the PIN is only stored; building the PIN screen later reads it.
    EXPECT_EQ("", harness::FindInTree({"text=\"4321\""}));
    Glint::StatePinAuthentication();
    EXPECT_NE("", harness::FindInTree({"font=27 text=\"4321\""}));
}

TEST_F(Screens, a_switch_deletes_the_old_screen_before_building_the_new_one) {
    LeaveBoot(Glint::StateNoUplink);
    // One observer before and after the switch: the old screen's observer is gone before the new
    // one registers.
    EXPECT_EQ(1u, harness::Locked([] { return Slots::ObserverCount(); }));
    const size_t objects = harness::Locked([] { return lvsim::ObjectCount(); });
    Glint::StateNoInternet();
    EXPECT_EQ("no.internet", harness::CurrentScreen());
    EXPECT_EQ(1u, harness::Locked([] { return Slots::ObserverCount(); }));
    // An equal object count means nothing of the old screen was left behind.
    EXPECT_EQ(objects, harness::Locked([] { return lvsim::ObjectCount(); }));
    EXPECT_EQ("", harness::FindInTree({"Connect Internet Source"}));
}

TEST_F(Screens, locate_shows_at_the_next_state_call_pulses_and_times_out) {
    LeaveBoot(Glint::StateNoUplink);
    // Locate is only armed: three render passes later the screen is unchanged, and the next state
    // call shows locate instead of its own screen.
    EXPECT_TRUE(Glint::Locate(true));
    harness::WaitPasses(3);
    EXPECT_EQ("no.uplink", harness::CurrentScreen());
    Glint::StateNoInternet();
    EXPECT_EQ("locate", harness::CurrentScreen());
    EXPECT_NE("", harness::FindInTree({"arc ", "w=30 h=30 ", "arc=0xFFFF"}));
    // The ring grows from 30 to 240 pixels each second.
    harness::Advance(500ms);
    // The ring's width is 30 + 210 × t for t seconds into a cycle: after 0.5 s, 30 + 105 = 135.
    EXPECT_NEAR(135, RingSize(), 2);
    harness::Advance(400ms);
    // At 0.9 s, 30 + 189 = 219.
    EXPECT_NEAR(219, RingSize(), 2);
    harness::Advance(200ms, 100ms);  // round again
    // At 1.1 s a new cycle has begun, so the width is back near 30 + 21 = 51.
    EXPECT_LT(RingSize(), 60);

    // Adoption recolours both the ring and the image while locate stays up.
    EXPECT_TRUE(Glint::Adopted(true));
    EXPECT_NE("", harness::FindInTree({"arc ", "arc=0x347F"}));
    EXPECT_NE("", harness::FindInTree({"img ", "img=49x49 ", "recolor=0x347F"}));

    // After a minute locate ends by itself, the last state set (no.internet) is shown and the
    // locate flag is cleared.
    harness::Advance(60000ms, 2000ms);
    ASSERT_TRUE(harness::WaitFor([] { return g_glintGui->CurrentScreenName() == "no.internet"; }));
    EXPECT_FALSE(harness::Locked([] { return g_glintGui->m_locate; }));
}

TEST_F(Screens, update_completes_to_100_within_a_second_on_ready) {
    LeaveBoot(Glint::StateNoUplink);
    Glint::StateUpdate(10);
    EXPECT_EQ("update", harness::CurrentScreen());
    harness::Advance(4000ms);
    const int shown = harness::Locked([] { return static_cast<ScreenUpdate*>(g_glintGui->CurrentScreen())->ShownNumber(); });
    // Starting from 10, the number shown has reached about 41 after four seconds.
    EXPECT_NEAR(41, shown, 2);
    Glint::StateReady();
    // Ready does not replace the update screen at once; the count runs on to 100 first.
    EXPECT_EQ("update", harness::CurrentScreen());
    harness::Advance(500ms);
    const int mid = harness::Locked([] { return static_cast<ScreenUpdate*>(g_glintGui->CurrentScreen())->ShownNumber(); });
    EXPECT_GT(mid, shown);
    EXPECT_LT(mid, 100);
    harness::Advance(600ms);
    // The hold is released and no refresh is pending once the count has finished, about 1.1 s
    // after Ready.
    ASSERT_TRUE(harness::WaitFor([] { return g_glintGui->m_holdPriority == 0 && !g_glintGui->m_refreshPending; }));
    EXPECT_TRUE(harness::HasLine("Gui", "Force show screen: ready "));
    EXPECT_EQ("ready", harness::CurrentScreen());
}

TEST_F(Screens, update_gives_way_to_another_state_at_once) {
    LeaveBoot(Glint::StateNoUplink);
    Glint::StateUpdate(10);
    harness::Advance(2000ms);
    Glint::StateNoInternet();
    // Unlike Ready, another state replaces the update screen without waiting for the count.
    ASSERT_TRUE(harness::WaitFor([] { return g_glintGui->CurrentScreenName() == "no.internet" && !g_glintGui->m_refreshPending; }));
    EXPECT_EQ("", harness::FindInTree({"text=\"Updating\""}));
}

TEST_F(Screens, rotation_rebuilds_the_state_screen_turned_half_way) {
    LeaveBoot(Glint::StateRestart);
    const lvsim::Framebuffer upright = harness::Frame();
    Glint::Rotation(Glint::Rotate180);
    ASSERT_TRUE(harness::WaitFor([] { return !g_glintGui->m_refreshPending; }));
    EXPECT_EQ("restart", harness::CurrentScreen());
    const lvsim::Framebuffer turned = harness::Frame();
    harness::SaveFrame("restart-rotation-2");
    size_t same = 0;
    // Every upright pixel (x, y) must equal the turned pixel (w-1-x, h-1-y), e.g. the top-left
    // corner equals the bottom-right one, so the whole frame is an exact half turn.
    for (uint32_t y = 0; y < upright.height; ++y)
        for (uint32_t x = 0; x < upright.width; ++x)
            same += upright.At(x, y) == turned.At(upright.width - 1 - x, upright.height - 1 - y);
    EXPECT_EQ(upright.pixels.size(), same);
}

// One picture of every screen of the table (those that hold are shown
// first, and their pictures taken with the clock standing still).
TEST_F(Screens, every_screen_matches_its_reference_picture) {
    // The boot screen is compared before LeaveBoot, while it still holds.
    EXPECT_EQ("", harness::CompareWithReference("boot"));
    LeaveBoot(Glint::StateNoUplink);
    // Pairs the expected screen name with the calls that bring that screen up.
    struct Case {
        const char* name;
        void (*show)();
    };
    const Case cases[] = {
        {"no.uplink", Glint::StateNoUplink},
        {"captive.portal", Glint::StateCaptivePortal},
        {"establishing.uplink", Glint::StateEstablishingUplink},
        {"no.internet", Glint::StateNoInternet},
        {"shutdown", Glint::StateShutdown},
        {"restart", Glint::StateRestart},
        {"factory.reset", Glint::StateFactoryReset},
        {"pin.authentication", [] {
             // The PIN is set before the state call so the screen is built with it.
             Glint::Pin(482913);
             Glint::StatePinAuthentication();
         }},
        {"ready", [] {
             // Mesh data and the client count are set before Ready so the screen is built with
             // them.
             Glint::MeshUplinkInterface("ath0");
             Glint::MeshStatus("connected");
             Glint::MeshSignal(-61);
             Glint::MeshSsid("Harbour View Guest Network 5G");
             Glint::Clients(12);
             Glint::StateReady();
         }},
        {"setup.ready", [] {
             Glint::Mac("00:1A:2B:3C:4D:5E");
             Glint::StateSetupReady();
         }},
        {"test.alignment", [] { Glint::TestAlignment(0); }},
        {"test.backlight", [] { Glint::TestBacklight(75); }},
        {"test.lcd", [] { Glint::TestLcd(0x3366CC); }},
        {"test.burnin", [] { Glint::TestBurnIn(0); }},
        {"test.result", [] { Glint::TestResult("Panel current out of range: 41 mA"); }},
        {"update", [] { Glint::StateUpdate(60); }},
        {"locate", [] {
             // Locate is armed first; the state call that follows shows locate.
             Glint::Locate(true);
             Glint::StateNoUplink();
         }},
    };
    for (const Case& c : cases) {
        c.show();
        // ASSERT stops the loop at the first wrong screen, so no picture is compared against
        // another screen's reference.
        ASSERT_EQ(c.name, harness::CurrentScreen());
        EXPECT_EQ("", harness::CompareWithReference(c.name));
    }
    // No state call shows blank, so it is shown directly under the lock.
    harness::Locked([] { return g_glintGui->ShowScreen("blank", false); });
    EXPECT_EQ("", harness::CompareWithReference("blank"));
}

}  // namespace
