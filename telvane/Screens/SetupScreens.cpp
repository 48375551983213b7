/*
 * Setup screens. ScreenSetupReady shows a carousel of MAC and QR pages until one of a set of
 * states arrives, then swaps it for the "Connected" confirmation; ScreenSetupProgress turns into
 * "Setup Complete" on any state but "setup.ready". Both then hold the GUI until their one-shot
 * timer, started with 3000 ms, clears the hold.
 */
#include "Screens/SetupScreens.h"

#include "GlintGui.h"
#include "Resources/Images.h"

namespace {

void Title(ULabel& label, const char* text) {
    label.Setup(Color565(0xFFFF), LV_TEXT_ALIGN_CENTER, FONT_L19, text);
    label.SetLineSpace(7);
    label.SetWidth(105);
    label.Align(LV_ALIGN_TOP_MID, 0, 52);
}

// Only arms the timer; callers start it with 3000 ms, and another start time would change the hold
// length despite the name.
void ReleaseAfter3s(UTimer& timer) {
    timer.SetCallback([] { g_glintGui->SetHold(0); });
    timer.SetRepeatCount(1);
}

}  // namespace

PageSetupReadyMac::PageSetupReadyMac(UBase& parent) : ScreenBase(parent), m_title(*this), m_mac(*this), m_image(*this) {
    // Pages are ScreenBase instances under the carousel, so they drop the background image that
    // ScreenBase's Setup adds and make their background transparent, letting the parent's show
    // through.
    SetBgOpa(0);
    lv_obj_set_style_bg_img_src(m_obj, nullptr, 0);
    Title(m_title, "Ready\nfor Setup");
    m_mac.Setup(Color565(0x8452), LV_TEXT_ALIGN_CENTER, FONT_L15, g_glintGui->m_mac);
    m_mac.Align(LV_ALIGN_CENTER, 0, -5);
    m_image.SetSource(&img_device);
    m_image.Align(LV_ALIGN_CENTER, 0, 52);
}

bool PageSetupReadyMac::cb_Mac(const std::string& mac) {
    m_mac.SetText(mac);
    return true;
}

PageSetupReadyQr::PageSetupReadyQr(UBase& parent) : ScreenBase(parent), m_title(*this), m_qr(*this) {
    SetBgOpa(0);
    lv_obj_set_style_bg_img_src(m_obj, nullptr, 0);
    Title(m_title, "Scan to Download Norva");
    m_qr.SetSource(&img_qr);
    m_qr.Align(LV_ALIGN_CENTER, 0, 52);
}

ScreenSetupReady::ScreenSetupReady() : m_confirmation(*this), m_illustration(*this), m_slider(*this) {
    ReleaseAfter3s(m_release);
    m_confirmation.Setup(Color565(0xFFFF), LV_TEXT_ALIGN_CENTER, FONT_L19, "Connected");
    m_confirmation.SetLineSpace(7);
    m_confirmation.Hide();
    m_illustration.SetSource(&img_setup_illustration);
    m_illustration.Hide();
    m_slider.SetSize(GetWidth(), GetHeight());
    m_slider.AddPage([](USlideAnimation* slider) { return new PageSetupReadyMac(*slider); });
    m_slider.AddPage([](USlideAnimation* slider) { return new PageSetupReadyQr(*slider); });
    m_slider.Start();
    m_confirmation.SetWidth(105);
    m_confirmation.Align(LV_ALIGN_TOP_MID, 0, 52);
    m_illustration.Align(LV_ALIGN_BOTTOM_MID, 0, 0);
}

bool ScreenSetupReady::cb_State(const std::string& name) {
    // Only these state names trigger the confirmation; any other leaves the carousel running.
    if (name == "ready" || name == "no.uplink" || name == "no.internet" || name == "establishing.uplink" ||
        name == "captive.portal") {
        g_glintGui->SetHold(1);
        m_release.Start(3000);
        m_slider.Hide();
        m_confirmation.Show();
        m_illustration.Show();
    }
    return true;
}

ScreenSetupProgress::ScreenSetupProgress() : m_title(*this), m_detail(*this), m_image(*this) {
    ReleaseAfter3s(m_release);
    Title(m_title, "Setting Up");
    m_detail.Setup(Color565(0x8452), LV_TEXT_ALIGN_CENTER, FONT_L15, "");
    m_detail.Align(LV_ALIGN_CENTER, 0, -5);
    m_image.SetSource(&img_setup_illustration);
    m_image.Align(LV_ALIGN_BOTTOM_MID, 0, 0);
}

bool ScreenSetupProgress::cb_State(const std::string& name) {
    // setup.ready is ignored here; every other state name, a repeated one included, shows
    // completion and starts the timer again.
    if (name == "setup.ready") return true;
    g_glintGui->SetHold(1);
    m_release.Start(3000);
    m_title.SetText("Setup Complete");
    m_image.SetSource(&img_complete);
    m_image.Align(LV_ALIGN_CENTER, 0, 52);
    return true;
}
