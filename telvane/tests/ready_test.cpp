// The ready screen: its uplink and VPN pages, the clients count and the
// carousel's turns.
#include <gtest/gtest.h>

#include "Clock.h"
#include "Screens/ScreenReady.h"
#include "harness.h"

using namespace std::chrono_literals;

namespace {

// Each case starts on the ready screen, reached from boot through StateReady.
class Ready : public harness::GuiTest {
protected:
    void SetUp() override {
        GuiTest::SetUp();
        if (IsSkipped()) return;
        LeaveBoot(Glint::StateReady);
        ASSERT_EQ("ready", harness::CurrentScreen());
    }

    // The cast holds only while the ready screen is current, which SetUp asserts.
    static ScreenReady& Screen() { return *static_cast<ScreenReady*>(g_glintGui->CurrentScreen()); }
    static std::string Label(const std::string& text) { return harness::FindInTree({"label ", "text=\"" + text + "\""}); }
    // Spaces around the attribute keep it from matching inside a longer value.
    static bool Hidden(const std::string& line) { return line.find(" hidden=1 ") != std::string::npos; }
    // The bars of the signal graph: the 10 plain objects 7 px wide.
    static std::vector<std::string> Bars() {
        std::vector<std::string> bars;
        std::istringstream in(harness::Tree());
        for (std::string line; std::getline(in, line);)
            if (line.find("obj ") != std::string::npos && line.find(" w=7 h=36 ") != std::string::npos) bars.push_back(line);
        return bars;
    }
};

TEST_F(Ready, uplink_page_shows_each_kind_of_uplink) {
    struct Case {
        const char* interface;
        const char* status;
        int signal;
        const char* usbName;
        const char* statusText;  // "" when the status label is hidden
        const char* statusColor;
        const char* nameText;
        int activeBars;  // -1: bars hidden
        const char* barColor;
    };
    const Case cases[] = {
        {"ath0", "connected", -61, "", "-61 dBm", "0x35EC", "Home", 10, "bg=0x35EC"},
        {"ath0", "connected", 0, "", "No Signal", "0x8452", "Home", 0, "bg=0xDF1C"},
        {"ath0", "connected", -80, "", "-80 dBm", "0xE4C2", "Home", 3, "bg=0xE4C2"},
        {"ath0", "connecting", -61, "", "", "", "Home", 0, "bg=0xDF1C"},
        {"eth1", "connected", -61, "", "WAN", "0x35EC", "Ethernet", -1, ""},
        {"usb0", "connected", -61, "", "USB WAN", "0x35EC", "-", -1, ""},
        {"usb0", "connected", -61, "LTE Stick", "USB WAN", "0x35EC", "LTE Stick", -1, ""},
    };
    // Set once, before the loop: every mesh case expects "Home" as its name.
    Glint::MeshSsid("Home");
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.interface) + " " + c.status + " " + std::to_string(c.signal));
        // The tree is read right after the setters without a wait, so each case relies on the
        // widgets being updated within the setter calls.
        Glint::MeshUplinkInterface(c.interface);
        Glint::MeshStatus(c.status);
        Glint::MeshSignal(c.signal);
        Glint::UsbName(c.usbName);
        // Without a status text, the case expects the "Searching..." label instead, in its own
        // colour.
        if (*c.statusText) {
            const std::string status = Label(c.statusText);
            ASSERT_NE("", status);
            EXPECT_FALSE(Hidden(status));
            EXPECT_NE(std::string::npos, status.find(std::string("text_color=") + c.statusColor));
        } else {
            const std::string searching = Label("Searching...");
            EXPECT_FALSE(Hidden(searching));
            EXPECT_NE(std::string::npos, searching.find("text_color=0xE4C2"));
        }
        EXPECT_NE("", Label(c.nameText));
        const auto bars = Bars();
        // All 10 bars stay in the tree even when the uplink hides them.
        ASSERT_EQ(10u, bars.size());
        // For eth1 and usb0, bar colours are not checked; a visible recoloured image is expected
        // instead.
        if (c.activeBars < 0) {
            EXPECT_NE("", harness::FindInTree({"img ", "hidden=0", "recolor=0x35EC"}));
            continue;
        }
        for (int i = 0; i < 10; ++i) {
            // The first `activeBars` bars are lit. For -80 dBm that is 3, the same as
            // SignalLevel(-80) in the format tests.
            const bool active = i < c.activeBars;
            if (active) {
                EXPECT_NE(std::string::npos, bars[i].find(c.barColor)) << bars[i];
            } else {
                EXPECT_NE(std::string::npos, bars[i].find("bg=0xDF1C bg_opa=76")) << bars[i];
            }
        }
    }
}

TEST_F(Ready, a_long_ssid_is_elided_to_two_lines_and_link_speed_changes_nothing) {
    Glint::MeshUplinkInterface("ath0");
    Glint::MeshStatus("connected");
    Glint::MeshSignal(-70);
    Glint::MeshSsid("The Quite Remarkably Long Name Of This Particular Mesh Network");
    const std::string name = harness::FindInTree({"label ", "text_color=0x9D79", "text=\"The Quite"});
    ASSERT_NE("", name);
    EXPECT_NE(std::string::npos, name.find("...\"")) << name;
    // The text starts after `text="` and still ends with the closing quote.
    const std::string text = name.substr(name.find("text=\"") + 6);
    const lv_font_t* font = g_glintGui->fontGonotoBold17;
    // Measures line breaks at 121 px in the label's font. The two line lengths add up to the text
    // less its quote only if the elided text fills exactly two lines.
    const uint32_t first = _lv_txt_get_next_line(text.c_str(), font, 0, 121, nullptr, 0);
    const uint32_t second = _lv_txt_get_next_line(text.c_str() + first, font, 0, 121, nullptr, 0);
    EXPECT_EQ(text.size() - 1, first + second) << text;  // two lines, the closing quote left

    // Comparing whole tree dumps shows the link speed changes no attribute at all.
    const std::string before = harness::Tree();
    EXPECT_TRUE(Glint::MeshLinkSpeed(1200));
    EXPECT_EQ(before, harness::Tree());
}

TEST_F(Ready, clients_count_and_mesh_badge_follow_the_model) {
    Glint::Clients(7);
    EXPECT_NE("", harness::FindInTree({"label ", "font=22 text=\"7\""}));
    // The badge's image size differs before and after the mesh status is set, and that difference
    // is what this check tracks.
    EXPECT_NE("", harness::FindInTree({"img ", "img=89x24 "}));
    Glint::MeshStatus("connected");
    EXPECT_NE("", harness::FindInTree({"img ", "img=83x24 "}));
}

TEST_F(Ready, vpn_page_counts_the_connection_time_while_active) {
    Glint::VpnType("zemlink");
    // 3725 s = 1 h 2 min 5 s, shown as "01:02:05". After one more frozen-clock second it reads
    // "01:02:06".
    Glint::VpnConnectionTime(3725);
    Glint::VpnStatus("active");
    EXPECT_NE("", Label("Zemlink"));
    EXPECT_NE("", Label("01:02:05"));
    harness::Advance(1000ms, 250ms);
    EXPECT_NE("", Label("01:02:06"));
    EXPECT_NE("", harness::FindInTree({"img ", "img=34x28 ", "recolor=0xF7BE"}));
    Glint::VpnName("Office");
    EXPECT_NE("", Label("Office"));
}

TEST_F(Ready, vpn_page_joins_the_turns_only_while_connecting_or_active) {
    // The pointer is taken under the lock, and every later use locks again.
    USlideAnimation* slider = harness::Locked([] { return &Screen().Slider(); });
    // Status never set: the uplink page stays.
    harness::Advance(15000ms, 500ms);
    auto current = [&] { return harness::Locked([&] { return slider->CurrentPage(); }); };
    auto next = [&] { return harness::Locked([&] { return slider->NextPage(); }); };
    // With no VPN status set, there is no second page: after 15 s the next page is still the
    // current one, resting at x 0.
    EXPECT_EQ(current(), next());
    EXPECT_EQ(0, harness::Locked([&] { return slider->CurrentPage()->GetX(); }));

    Glint::VpnStatus("connecting");
    EXPECT_NE("", harness::FindInTree({"label ", "text_color=0xE4C2", "text=\"Connecting...\""}));
    // The page joins at the end of the current turn and slides in at the next.
    harness::Advance(15000ms, 250ms);
    // Once "connecting" is set, another 15 s is enough for the VPN page to become the next page.
    EXPECT_NE(current(), next());
    Glint::VpnStatus("");
    // An empty status shows "Not Active" on the VPN page.
    EXPECT_NE("", Label("Not Active"));
}

TEST_F(Ready, ready_screen_pictures_at_three_rotations) {
    Glint::MeshUplinkInterface("ath0");
    Glint::MeshStatus("connected");
    Glint::MeshSignal(-66);
    Glint::MeshSsid("Harbour View");
    Glint::Clients(3);
    EXPECT_EQ("", harness::CompareWithReference("ready-rotation-0"));
    Glint::Rotation(Glint::Rotate90);
    // Each rotation is awaited until no refresh is pending, so the picture shows the rotated
    // layout.
    ASSERT_TRUE(harness::WaitFor([] { return !g_glintGui->m_refreshPending; }));
    EXPECT_EQ("", harness::CompareWithReference("ready-rotation-1"));
    Glint::Rotation(Glint::Rotate180);
    ASSERT_TRUE(harness::WaitFor([] { return !g_glintGui->m_refreshPending; }));
    EXPECT_EQ("", harness::CompareWithReference("ready-rotation-2"));
}

}  // namespace
