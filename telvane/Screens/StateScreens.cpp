/*
 * Fixed screens built from a layout record, plus the PIN and blank screens. The plain screens
 * share one constructor: a centred title in the L19 font and one image, with only the text, title
 * width, image and image placement differing per state.
 */
#include "GlintGui.h"
#include "Resources/Images.h"
#include "Screens/Screens.h"

namespace {

void SetImage(UImage& image, const lv_img_dsc_t* src) {
    image.SetSource(src);
    // Alpha-only images carry no colour of their own, so they are recoloured white; other formats
    // keep their pixels.
    if (src->header.cf == LV_IMG_CF_ALPHA_8BIT) image.SetRecolor(Color565(0xFFFF), 0, 255);
}

}  // namespace

PlainStateScreen::PlainStateScreen(const Layout& layout) : m_title(*this), m_image(*this) {
    m_title.SetTextColor(Color565(0xFFFF), 0, 255);
    m_title.SetTextAlign(LV_TEXT_ALIGN_CENTER);
    m_title.SetFont(FONT_L19);
    m_title.SetText(layout.title);
    m_title.SetLineSpace(9);
    SetImage(m_image, layout.image);
    m_title.Align(LV_ALIGN_TOP_MID, 1, 50);
    // A titleWidth of 0, as for Restarting, keeps the natural width; other values set a fixed
    // width.
    if (layout.titleWidth > 0) m_title.SetWidth(layout.titleWidth);
    m_image.Align(layout.imageAlign, layout.imageX, layout.imageY);
}

ScreenNoUplink::ScreenNoUplink()
    : PlainStateScreen({"Connect Internet Source", 105, &img_no_uplink, LV_ALIGN_BOTTOM_MID, 0, 0}) {}
ScreenCaptivePortal::ScreenCaptivePortal()
    : PlainStateScreen({"Join\nGuest Portal\nvia App", 115, &img_captive_portal, LV_ALIGN_CENTER, 0, 60}) {}
ScreenEstablishingUplink::ScreenEstablishingUplink()
    : PlainStateScreen({"Establishing Connection...", 115, &img_establishing, LV_ALIGN_BOTTOM_MID, 0, 0}) {}
ScreenNoInternet::ScreenNoInternet()
    : PlainStateScreen({"No Internet Detected", 100, &img_no_internet, LV_ALIGN_CENTER, 0, 60}) {}
ScreenShutdown::ScreenShutdown() : PlainStateScreen({"Shutting\nDown", 105, &img_shutdown, LV_ALIGN_CENTER, 0, 60}) {}
ScreenRestart::ScreenRestart() : PlainStateScreen({"Restarting", 0, &img_restart, LV_ALIGN_CENTER, 0, 60}) {}
ScreenReset::ScreenReset()
    : PlainStateScreen({"Resetting to Factory Defaults", 100, &img_reset, LV_ALIGN_CENTER, 0, 60}) {}

ScreenPinAuthentication::ScreenPinAuthentication() : m_pin(*this), m_prompt(*this), m_image(*this) {
    m_pin.Setup(Color565(0xFFFF), LV_TEXT_ALIGN_CENTER, FONT_L27, "");
    m_prompt.Setup(Color565(0xFFFF), LV_TEXT_ALIGN_CENTER, FONT_L16, "Enter this PIN on your device");
    m_prompt.SetLineSpace(7);
    SetImage(m_image, &img_pin);
    m_pin.Align(LV_ALIGN_TOP_MID, 1, 45);
    m_prompt.Align(LV_ALIGN_TOP_MID, 1, 80);
    m_prompt.SetWidth(115);
    m_image.Align(LV_ALIGN_CENTER, 0, 60);
    // Shows the PIN already in the model; later values come through cb_Pin.
    cb_Pin(g_glintGui->m_pin);
}

bool ScreenPinAuthentication::cb_Pin(int pin) {
    // A PIN below 1 clears the label; 1234 shows as 1234.
    m_pin.SetText(pin >= 1 ? std::to_string(pin) : std::string());
    return true;
}

ScreenBlank::ScreenBlank() {
    SetBgColor(Color565(0x0000), 0);
    SetBgGradient(Color565(0x0000), LV_GRAD_DIR_HOR, 0);
}
