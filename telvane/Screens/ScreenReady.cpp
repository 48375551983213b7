/*
 * The ready screen and its two carousel pages. Each page repaints all of its widgets from the
 * model in Refresh, so construction and every callback share one entry point; the screen itself
 * only tracks the mesh badge and the clients count. The VPN page runs a one-shot timer that Tick
 * restarts each second while the VPN is active, giving an uptime clock.
 */
#include "Screens/ScreenReady.h"

#include <cstdio>

#include "Clock.h"
#include "Format.h"
#include "GlintGui.h"
#include "Resources/Images.h"

WPageUplink::WPageUplink(UBase& parent)
    : Slots(true), UObject(parent), m_icon(*this), m_bars(*this), m_status(*this), m_name(*this), m_searching(*this) {
    SetBgOpa(0);
    m_icon.SetRecolor(Color565(0x35EC), 0, 255);
    m_bars.SetSize(97, 36);
    m_bars.Configure(10, 3, 2, true);
    m_bars.SetColors(Color565(0xF1C7), Color565(0xDF1C), 255, 76);
    m_status.Setup(Color565(0x35EC), LV_TEXT_ALIGN_CENTER, g_glintGui->fontGonotoBold21, "");
    m_status.SetSize(121, 28);
    m_name.Setup(Color565(0x9D79), LV_TEXT_ALIGN_CENTER, g_glintGui->fontGonotoBold17, "");
    m_name.SetSize(121, 46);
    m_name.SetLineSpace(0);
    m_name.SetLongMode(LV_LABEL_LONG_WRAP);
    m_searching.Setup(Color565(0xE4C2), LV_TEXT_ALIGN_CENTER, g_glintGui->fontGonotoBold17, "Searching...");
    m_searching.SetSize(121, 23);
    Refresh();
    m_icon.Align(LV_ALIGN_CENTER, 0, -47);
    m_bars.Align(LV_ALIGN_CENTER, 0, -47);
    m_status.Align(LV_ALIGN_TOP_MID, 0, 100);
    m_searching.Align(LV_ALIGN_BOTTOM_MID, 0, -60);
}

bool WPageUplink::Refresh() {
    const Data& data = *g_glintGui;
    const lv_font_t* font = data.fontGonotoBold17;
    const int lineHeight = lv_font_get_line_height(font);
    // Every Refresh first restores the name box and the status/searching visibility that the
    // connecting branch changes, so no branch depends on the previous one.
    m_name.SetHeight(46);
    m_name.Align(LV_ALIGN_BOTTOM_MID, 0, -60);
    m_status.Show();
    m_searching.Hide();
    // Empty text shows as "-"; other text is cut at the right to fit 121 px wide and the given
    // number of lines.
    auto elided = [&](const std::string& text, int lines) {
        return text.empty() ? std::string("-") : ULabel::GetRightElidedText(text, font, 121, lines * lineHeight);
    };
    // Interface names with "ath" are mesh Wi-Fi; others without "eth" count as USB, and the rest
    // as Ethernet, in that order of checks.
    if (data.m_meshUplinkInterface.find("ath") != std::string::npos) {
        m_bars.Show();
        m_icon.Hide();
        lv_color_t color = Color565(0x8452);
        int level = 0, lines = 1;
        // While connecting no signal is shown: zero bars in the fallback colour, the searching
        // text in place of the status, and one line for the network name.
        if (data.m_meshStatus == "connecting") {
            m_status.Hide();
            m_searching.Show();
        } else {
            level = SignalLevel(data.m_meshSignal);
            color = SignalLevelColor(level);
            m_status.SetTextColor(color, 0, 255);
            // A signal of 0 reads "No Signal", -67 reads "-67 dBm"; the name then gets two lines
            // instead of one.
            m_status.SetText(data.m_meshSignal == 0 ? std::string("No Signal")
                                                    : std::to_string(data.m_meshSignal) + " dBm");
            lines = 2;
        }
        m_bars.SetActive(level, color, 255);
        m_name.SetText(elided(data.m_meshSsid, lines));
    } else if (data.m_meshUplinkInterface.find("eth") == std::string::npos) {
        m_bars.Hide();
        m_icon.Show();
        m_icon.SetSource(&img_usb);
        m_status.SetTextColor(Color565(0x35EC), 0, 255);
        m_status.SetText("USB WAN");
        m_name.SetText(elided(data.m_usbName, 2));
    } else {
        m_bars.Hide();
        m_icon.Show();
        m_icon.SetSource(&img_ethernet);
        m_status.SetTextColor(Color565(0x35EC), 0, 255);
        m_status.SetText("WAN");
        m_name.SetText("Ethernet");
    }
    return true;
}

WPageVpn::WPageVpn(UBase& parent) : Slots(true), UObject(parent), m_icon(*this), m_name(*this), m_status(*this) {
    m_tick.SetCallback([this] { Tick(); });
    m_tick.SetRepeatCount(1);
    SetBgOpa(0);
    m_name.Setup(Color565(0xFFFF), LV_TEXT_ALIGN_CENTER, g_glintGui->fontGonotoBold21, "");
    m_name.SetSize(121, 56);
    m_name.SetLineSpace(0);
    m_name.SetLongMode(LV_LABEL_LONG_WRAP);
    m_status.Setup(Color565(0xFFFF), LV_TEXT_ALIGN_CENTER, g_glintGui->fontGonotoBold17, "");
    m_status.SetSize(121, 23);
    Refresh();
    m_icon.Align(LV_ALIGN_CENTER, 0, -47);
    m_name.Align(LV_ALIGN_TOP_MID, 0, 100);
    m_status.Align(LV_ALIGN_BOTTOM_MID, 0, -60);
}

bool WPageVpn::Refresh() {
    const Data& data = *g_glintGui;
    // Only the type "zemlink" picks the Zemlink icons and default name; any other type uses the
    // generic VPN ones.
    const bool zemlink = data.m_vpnType == "zemlink";
    m_icon.SetSource(zemlink ? &img_zemlink_idle : &img_vpn_idle);
    const lv_font_t* font = data.fontGonotoBold21;
    m_name.SetText(data.m_vpnName.empty()
                       ? std::string(zemlink ? "Zemlink" : "VPN")
                       : ULabel::GetRightElidedText(data.m_vpnName, font, 121, 2 * lv_font_get_line_height(font)));
    if (data.m_vpnStatus == "active") {
        m_icon.SetSource(zemlink ? &img_zemlink_active : &img_vpn_active);
        m_icon.SetRecolor(Color565(0xF7BE), 0, 255);
        m_name.SetTextColor(Color565(0xF7BE), 0, 255);
        m_status.SetTextColor(Color565(0x35EC), 0, 255);
        m_status.SetText("Connected");
        // Tick at once replaces "Connected" with the elapsed time and starts the one-second chain.
        Tick();
        Enable();
    } else if (data.m_vpnStatus == "connecting") {
        m_icon.SetRecolor(Color565(0x9D79), 0, 255);
        m_name.SetTextColor(Color565(0x9D79), 0, 255);
        m_status.SetTextColor(Color565(0xE4C2), 0, 255);
        m_status.SetText("Connecting...");
        Enable();
    } else {
        m_icon.SetRecolor(Color565(0x9D79), 0, 255);
        m_name.SetTextColor(Color565(0x9D79), 0, 255);
        m_status.SetTextColor(Color565(0x9D79), 0, 255);
        m_status.SetText("Not Active");
        Disable();
    }
    return true;
}

void WPageVpn::Tick() {
    const Data& data = *g_glintGui;
    // Returning here ends the timer chain, since only this method restarts the one-shot timer.
    if (data.m_vpnStatus != "active") return;
    const int64_t elapsed =
        std::chrono::duration_cast<std::chrono::seconds>(telvane::Now() - data.m_vpnConnectionStart).count();
    char text[32];
    // Elapsed 3725 s shows as 01:02:05; hours past 99 just take more digits, which the 32-byte
    // buffer holds.
    std::snprintf(text, sizeof text, "%02d:%02d:%02d", static_cast<int>(elapsed / 3600), static_cast<int>(elapsed / 60 % 60),
                  static_cast<int>(elapsed % 60));
    m_status.SetText(text);
    m_tick.Start(1000);
}

ScreenReady::ScreenReady() : m_badge(*this), m_slider(*this), m_divider(*this), m_clientsIcon(*this), m_clients(*this) {
    // The carousel covers the whole screen and builds each page from its factory.
    m_slider.SetSize(GetWidth(), GetHeight());
    m_slider.AddPage([](USlideAnimation* slider) { return new WPageUplink(*slider); });
    m_slider.AddPage([](USlideAnimation* slider) { return new WPageVpn(*slider); });
    m_slider.Start();
    m_divider.SetRecolor(Color565(0xFFFF), 0, 255);
    m_divider.SetHeight(2);
    m_clientsIcon.SetRecolor(Color565(0xF7BE), 0, 255);
    m_clients.Setup(Color565(0xF7BE), LV_TEXT_ALIGN_CENTER, FONT_L22, "");
    // Paints the current model values once; later changes arrive through these same callbacks.
    cb_MeshStatus(g_glintGui->m_meshStatus);
    cb_Clients(g_glintGui->m_clients);
    m_badge.Align(LV_ALIGN_TOP_MID, 0, 20);
    m_divider.SetSource(&img_divider);
    m_divider.Align(LV_ALIGN_BOTTOM_MID, 0, -47);
    m_clients.Align(LV_ALIGN_BOTTOM_MID, 14, -17);
    m_clientsIcon.AlignTo(m_clients, LV_ALIGN_OUT_LEFT_MID, -6, 0);
}

bool ScreenReady::cb_MeshStatus(const std::string& status) {
    m_badge.SetSource(status == "connected" ? &img_mesh_connected : &img_mesh_other);
    return true;
}

bool ScreenReady::cb_Clients(int count) {
    m_clients.SetText(std::to_string(count));
    m_clientsIcon.SetSource(&img_clients);
    // The clients icon sits left of the count, so it is realigned whenever the count's width
    // changes.
    m_clientsIcon.AlignTo(m_clients, LV_ALIGN_OUT_LEFT_MID, -6, 0);
    return true;
}
