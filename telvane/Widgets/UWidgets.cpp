/*
 * Creates LVGL image, bar, line and arc objects under a parent and forwards setters to them. UBar
 * stores tenths of a percent, 0 to 1000, and animates through its own UAnimation, which passes
 * each step to lv_bar_set_value.
 */
#include "Widgets/UWidgets.h"

UImage::UImage(UBase& parent) : UBase(lv_img_create(parent.GetObject())) {}
void UImage::SetSource(const void* src) { lv_img_set_src(m_obj, src); }
void UImage::SetRecolor(lv_color_t color, lv_style_selector_t selector, lv_opa_t opa) {
    lv_obj_set_style_img_recolor(m_obj, color, selector);
    lv_obj_set_style_img_recolor_opa(m_obj, opa, selector);
    // The image opacity follows opa too, so it fades the whole image, not only the tint.
    lv_obj_set_style_img_opa(m_obj, opa, selector);
}
void UImage::SetAngle(int16_t tenthsOfDegree) { lv_img_set_angle(m_obj, tenthsOfDegree); }

UBar::UBar(UBase& parent) : UBase(lv_bar_create(parent.GetObject())) {
    ClearFlag(LV_OBJ_FLAG_CLICKABLE);
    lv_bar_set_range(m_obj, 0, 1000);
    lv_obj_set_style_anim_time(m_obj, 500, 0);
    // Each step is itself animated by LVGL over the 500 ms set above.
    m_animation.SetOnValue([this](int value) { lv_bar_set_value(m_obj, value, LV_ANIM_ON); });
}
void UBar::SetValue(int percent, unsigned int animationMs) {
    m_animation.Stop();
    m_animation.SetTime(animationMs);
    if (animationMs == 0) {
        lv_bar_set_value(m_obj, 10 * percent, LV_ANIM_OFF);
        return;
    }
    // GetValue drops the tenth, so a bar stopped at 257 restarts from 250; SetValue(40, 300) from
    // 25 runs 250 to 400 in 300 ms.
    m_animation.SetValues(10 * GetValue(), 10 * percent);
    m_animation.SetRepeatCount(1);
    m_animation.Start();
}
int UBar::GetValue() const { return lv_bar_get_value(m_obj) / 10; }
void UBar::SetOnAnimationEnd(std::function<void()> callback) { m_animation.SetOnCycle(std::move(callback)); }
uint32_t UBar::GetAnimationTime() { return m_animation.GetPlaytime(); }

ULine::ULine(UBase& parent) : UBase(lv_line_create(parent.GetObject())) {}
void ULine::SetLineColor(lv_color_t color, lv_style_selector_t selector, lv_opa_t opa) {
    lv_obj_set_style_line_color(m_obj, color, selector);
    lv_obj_set_style_line_opa(m_obj, opa, selector);
}
void ULine::SetLineWidth(lv_coord_t width, lv_style_selector_t selector) {
    lv_obj_set_style_line_width(m_obj, width, selector);
    // Setting the width also forces square line ends.
    lv_obj_set_style_line_rounded(m_obj, false, selector);
}
void ULine::SetPoints(const std::vector<lv_point_t>& points) {
    m_points = points;
    lv_line_set_points(m_obj, m_points.data(), static_cast<uint16_t>(m_points.size()));
}
void ULine::SetLine(lv_point_t from, lv_point_t to, lv_coord_t width, lv_color_t color, lv_style_selector_t selector) {
    SetLineColor(color, selector, LV_OPA_COVER);
    SetLineWidth(width, selector);
    lv_point_t end = to;
    // Extends the end one pixel further in each direction of travel: from (0, 0) to (10, 5) ends
    // at (11, 6); an axis that does not change is left as is.
    if (to.x > from.x) ++end.x;
    else if (to.x < from.x) --end.x;
    if (to.y > from.y) ++end.y;
    else if (to.y < from.y) --end.y;
    SetPoints({from, end});
}

// Strips every style from the knob part, so no knob is drawn.
UArc::UArc(UBase& parent) : UBase(lv_arc_create(parent.GetObject())) { lv_obj_remove_style(m_obj, nullptr, LV_PART_KNOB); }
void UArc::SetAngles(uint16_t start, uint16_t end) { lv_arc_set_angles(m_obj, start, end); }
void UArc::SetBgAngles(uint16_t start, uint16_t end) { lv_arc_set_bg_angles(m_obj, start, end); }
void UArc::SetValue(int16_t value) { lv_arc_set_value(m_obj, value); }
void UArc::SetRotation(uint16_t degrees) { lv_arc_set_rotation(m_obj, degrees); }
void UArc::SetArcColor(lv_color_t color, lv_style_selector_t selector) { lv_obj_set_style_arc_color(m_obj, color, selector); }
void UArc::SetArcWidth(lv_coord_t width, lv_style_selector_t selector) { lv_obj_set_style_arc_width(m_obj, width, selector); }
void UArc::SetArcRounded(bool rounded, lv_style_selector_t selector) {
    lv_obj_set_style_arc_rounded(m_obj, rounded, selector);
}
