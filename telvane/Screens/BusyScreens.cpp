/*
 * Boot, update and locate screens, which take part in the GUI hold. Boot and update set it and
 * clear it only when their final run to 100% ends, while locate releases it after a one-minute
 * timeout. The boot bar and the update ring run over times taken from the model, and a state
 * arrival finishes them within one second.
 */
#include <algorithm>
#include <cstdlib>

#include "GlintGui.h"
#include "Resources/Images.h"
#include "Screens/Screens.h"

ScreenBoot::ScreenBoot(int initial) : m_logo(*this), m_bar(*this) {
    SetBgColor(Color565(0x0000), 0);
    SetBgGradient(Color565(0x0000), LV_GRAD_DIR_HOR, 0);
    lv_obj_set_style_bg_img_src(m_obj, &img_boot_background, 0);
    m_logo.SetSource(&img_logo);
    m_logo.SetRecolor(Color565(0xFFFF), 0, 255);
    m_logo.Align(LV_ALIGN_CENTER, 0, 1);
    m_bar.SetSize(81, 4);
    m_bar.AlignTo(m_logo, LV_ALIGN_OUT_BOTTOM_MID, 0, 18);
    m_bar.SetRadius(2, LV_PART_MAIN);
    m_bar.SetRadius(2, LV_PART_INDICATOR);
    m_bar.SetBgColor(Color565(0x7416), LV_PART_MAIN);
    m_bar.SetBgColor(Color565(0xFFFF), LV_PART_INDICATOR);
    m_bar.SetValue(initial, 0);
    // Starts the slow run to 90%: a boot time of 30 makes the bar take 30000 ms, leaving the last
    // 10% for cb_State.
    cb_BootTime(g_glintGui->m_bootTime);
    g_glintGui->SetHold(1);
}

bool ScreenBoot::cb_State(const std::string&) {
    m_bar.SetValue(100, 1000);
    // Any state name ends the boot screen, but the hold is cleared only after the bar reaches
    // 100%.
    m_bar.SetOnAnimationEnd([] { g_glintGui->SetHold(0); });
    return true;
}

bool ScreenBoot::cb_BootTime(int seconds) {
    m_bar.SetValue(90, 1000u * static_cast<unsigned>(seconds));
    return true;
}

ScreenUpdate::ScreenUpdate() : m_title(*this), m_number(*this), m_percent(*this), m_ring(*this) {
    m_title.Setup(Color565(0xFFFF), LV_TEXT_ALIGN_CENTER, FONT_L19, "Updating");
    m_number.Setup(Color565(0xFFFF), LV_TEXT_ALIGN_CENTER, FONT_L33, "1");
    m_percent.Setup(Color565(0xFFFF), LV_TEXT_ALIGN_CENTER, FONT_L15, "%");
    m_ring.SetSize(101, 101);
    m_ring.SetArcWidth(3, LV_PART_MAIN);
    lv_obj_set_style_pad_all(m_ring.GetObject(), -1, LV_PART_INDICATOR);
    m_ring.SetArcWidth(5, LV_PART_INDICATOR);
    m_ring.SetArcRounded(true, LV_PART_INDICATOR);
    m_ring.SetRotation(270);
    m_ring.SetBgAngles(0, 360);
    m_ring.SetArcColor(Color565(0x347F), LV_PART_INDICATOR);
    m_ring.SetArcColor(Color565(0x194A), LV_PART_MAIN);
    m_title.Align(LV_ALIGN_CENTER, 0, 65);
    m_number.Align(LV_ALIGN_CENTER, -1, -5);
    m_ring.Align(LV_ALIGN_CENTER, 0, -5);
    cb_UpdateTime(g_glintGui->m_updateTime);
}

// The label text is the progress itself; atoi gives 0 for text without leading digits.
int ScreenUpdate::ShownNumber() const { return std::atoi(m_number.GetText().c_str()); }

bool ScreenUpdate::cb_State(const std::string& name) {
    // On ready or boot the ring finishes from its current number to 100 in one second while the
    // hold keeps the screen; any other state releases the hold at once.
    if (name == "ready" || name == "boot") {
        g_glintGui->SetHold(1);
        Progress(1, ShownNumber(), 100);
    } else {
        g_glintGui->ReleaseHold();
    }
    return true;
}

bool ScreenUpdate::cb_UpdateTime(int seconds) {
    // The number crawls toward 99 and never past it, leaving 100 for cb_State: shown 1 and 120 s
    // animate 2 to 99 over 120000 ms.
    Progress(seconds, std::min(ShownNumber() + 1, 99), 99);
    return true;
}

void ScreenUpdate::Progress(int seconds, int from, int to) {
    // Each call replaces the previous animation; only a run ending at 100 clears the hold, and
    // negative seconds become a zero-length run.
    m_progress = std::make_unique<UAnimation>();
    m_progress->SetOnValue([this](int v) { SetProgress(v); });
    if (to == 100) m_progress->SetOnCycle([] { g_glintGui->SetHold(0); });
    m_progress->SetTime(1000u * static_cast<unsigned>(std::max(seconds, 0)));
    m_progress->SetValues(from, to);
    m_progress->Start();
}

void ScreenUpdate::SetProgress(int percent) {
    m_ring.SetValue(static_cast<int16_t>(percent));
    m_number.SetText(std::to_string(percent));
    m_percent.AlignTo(m_number, LV_ALIGN_OUT_RIGHT_BOTTOM, 1, -3);
}

ScreenLocate::ScreenLocate() : m_logo(*this), m_ring(*this) {
    m_logo.SetSource(&img_logo);
    m_logo.Align(LV_ALIGN_CENTER, 0, 0);
    m_ring.Align(LV_ALIGN_CENTER, 0, 0);
    m_ring.SetArcWidth(5, LV_PART_MAIN);
    m_ring.SetSize(30, 30);
    m_ring.SetBgAngles(0, 360);
    m_ring.SetValue(0);
    m_ring.SetClickable(false);
    m_ringAnimation.SetOnValue([this](int v) { m_ring.SetSize(static_cast<lv_coord_t>(v), static_cast<lv_coord_t>(v)); });
    m_ringAnimation.SetTime(1000);
    m_ringAnimation.SetRepeatCount(LV_ANIM_REPEAT_INFINITE);
    m_ringAnimation.SetRepeatDelay(0);
    m_ringAnimation.SetValues(30, 240);
    m_ringAnimation.Start();
    // After 60000 ms, one time only, the locate flag is cleared and the hold released.
    m_timeout.SetCallback([] {
        g_glintGui->m_locate = false;
        g_glintGui->ReleaseHold();
    });
    m_timeout.SetRepeatCount(1);
    m_timeout.Start(60000);
    cb_Adopted(g_glintGui->m_adopted);
}

bool ScreenLocate::cb_Adopted(bool adopted) {
    // One colour for adopted and another for not, applied to both the logo and the ring.
    const lv_color_t color = Color565(adopted ? 0x347F : 0xFFFF);
    m_logo.SetRecolor(color, 0, 255);
    m_ring.SetArcColor(color, LV_PART_MAIN);
    return true;
}
