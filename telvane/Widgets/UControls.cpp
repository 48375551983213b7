/*
 * Builds the interactive widgets on top of UBase. Each widget overrides OnEvent, turns LVGL event
 * codes into std::function callbacks that the screen sets, and then hands the event on to
 * UBase::OnEvent; the switch is the exception and returns true itself. Buttons compare the touch
 * point with their own area. The toggle button runs its own press, cancel and release logic
 * instead of LVGL's checkable flag, and copies its state to its icon.
 */
#include "Widgets/UControls.h"

#include <algorithm>

namespace {

// lv_indev_get_act is non-null only while LVGL is processing an input device. At any other time
// there is no point to read, so false is returned.
bool ActivePoint(lv_point_t* point) {
    lv_indev_t* indev = lv_indev_get_act();
    if (!indev) return false;
    lv_indev_get_point(indev, point);
    return true;
}

}  // namespace

UButton::UButton(UBase& parent, const std::string& text)
    : UBase(lv_btn_create(parent.GetObject())), m_icon(*this), m_label(*this), m_text(text) {
    m_icon.AddFlag(LV_OBJ_FLAG_CLICKABLE);
    AddFlag(LV_OBJ_FLAG_GESTURE_BUBBLE);
    ClearFlag(LV_OBJ_FLAG_SCROLL_ON_FOCUS);
    ClearFlag(LV_OBJ_FLAG_SCROLLABLE);
    lv_obj_set_scroll_dir(m_obj, LV_DIR_NONE);
    // The click area is just the button's own rectangle, which OnEvent checks against.
    lv_obj_set_ext_click_area(m_obj, 0);
}

bool UButton::OnEvent(lv_event_t* event) {
    if (lv_event_get_code(event) == LV_EVENT_CLICKED) {
        lv_point_t point;
        lv_area_t area;
        lv_obj_get_click_area(m_obj, &area);
        // A click counts only if the pointer is still inside the click area when the click is
        // reported, so a press that slid off does not fire the callback.
        if (ActivePoint(&point) && point.x >= area.x1 && point.x <= area.x2 && point.y >= area.y1 && point.y <= area.y2 &&
            m_onClick)
            m_onClick();
    }
    return UBase::OnEvent(event);
}
void UButton::SetOnClick(std::function<void()> callback) { m_onClick = std::move(callback); }
void UButton::SetIcon(const void* src) { m_icon.SetSource(src); }
void UButton::SetIconRecolor(lv_color_t color, lv_style_selector_t selector) { m_icon.SetRecolor(color, selector, 255); }
void UButton::AlignIcon(lv_align_t align, lv_coord_t x, lv_coord_t y) { m_icon.Align(align, x, y); }
void UButton::SetText(const std::string& text) { m_label.SetText(text); }
void UButton::SetTextColor(lv_color_t color) { m_label.SetTextColor(color, 0, 255); }
void UButton::SetFont(const lv_font_t* font) { m_label.SetFont(font, 0); }
void UButton::SetTextAlign(lv_text_align_t align) { m_label.SetTextAlign(align, 0); }
void UButton::AlignText(lv_align_t align, lv_coord_t x, lv_coord_t y) { m_label.Align(align, x, y); }

UToggleButton::UToggleButton(UBase& parent, const std::string& text)
    : UBase(lv_btn_create(parent.GetObject())), m_icon(*this), m_text(text) {
    // LVGL must not flip the checked state on its own; the release handler below does it after its
    // checks.
    ClearFlag(LV_OBJ_FLAG_CHECKABLE);
    AddFlag(LV_OBJ_FLAG_EVENT_BUBBLE | LV_OBJ_FLAG_GESTURE_BUBBLE);
    ClearFlag(LV_OBJ_FLAG_SCROLL_ON_FOCUS);
    ClearFlag(LV_OBJ_FLAG_SCROLLABLE);
    lv_obj_set_scroll_dir(m_obj, LV_DIR_ALL);
    lv_obj_set_ext_click_area(m_obj, 0);
}

void UToggleButton::CancelPress() {
    // Zero means no press is in progress, so later PRESSING, GESTURE and RELEASED events are
    // ignored until the next PRESSED.
    m_pressStart = 0;
    if (m_onPress) m_onPress(false);
}

bool UToggleButton::OnEvent(lv_event_t* event) {
    switch (lv_event_get_code(event)) {
    case LV_EVENT_PRESSED:
        m_pressStart = lv_tick_get();
        // Without a point, distances are measured from (0, 0).
        if (!ActivePoint(&m_pressPoint)) m_pressPoint = {0, 0};
        if (m_onPress) m_onPress(true);
        break;
    case LV_EVENT_PRESSING: {
        lv_point_t point;
        if (m_pressStart != 0 && ActivePoint(&point)) {
            int dx = point.x - m_pressPoint.x, dy = point.y - m_pressPoint.y;
            // Moving more than 10 pixels cancels the press: (10, 0) gives 100 and keeps it, while
            // (10, 1) gives 101 and cancels it.
            if (dx * dx + dy * dy >= 101) CancelPress();
        }
        break;
    }
    case LV_EVENT_GESTURE:
        if (m_pressStart != 0) CancelPress();
        break;
    case LV_EVENT_RELEASED: {
        if (m_pressStart == 0) break;
        const uint32_t held = lv_tick_elaps(m_pressStart);
        // The press is reset and reported as ended whether or not it toggles.
        CancelPress();
        // Presses shorter than 71 ms end without a toggle: a 70 ms press is ignored and a 71 ms
        // press toggles.
        if (held < 71) break;
        if (HasState(LV_STATE_CHECKED)) ClearState(LV_STATE_CHECKED);
        else AddState(LV_STATE_CHECKED);
        const bool checked = HasState(LV_STATE_CHECKED);
        if (m_onToggle) m_onToggle(checked);
        // The icon changes only if a source for the new state was given.
        if (checked && m_checkedSrc) m_icon.SetSource(m_checkedSrc);
        if (!checked && m_uncheckedSrc) m_icon.SetSource(m_uncheckedSrc);
        break;
    }
    default: break;
    }
    return UBase::OnEvent(event);
}

void UToggleButton::AddState(lv_state_t state) {
    // The icon follows the button's state, so its checked or disabled styles apply as well.
    UBase::AddState(state);
    m_icon.AddState(state);
}
void UToggleButton::ClearState(lv_state_t state) {
    UBase::ClearState(state);
    m_icon.ClearState(state);
}
void UToggleButton::SetIcons(const void* checkedSrc, const void* uncheckedSrc) {
    m_checkedSrc = checkedSrc;
    m_uncheckedSrc = uncheckedSrc;
    // The checked icon is shown at first, whatever the current state.
    m_icon.SetSource(checkedSrc);
}
void UToggleButton::SetIconRecolor(lv_color_t color, lv_style_selector_t selector) { m_icon.SetRecolor(color, selector, 255); }
void UToggleButton::AlignIcon(lv_align_t align, lv_coord_t x, lv_coord_t y) { m_icon.Align(align, x, y); }
void UToggleButton::SetOnToggle(std::function<void(bool)> callback) { m_onToggle = std::move(callback); }
void UToggleButton::SetOnPress(std::function<void(bool)> callback) { m_onPress = std::move(callback); }

UList::UList(UBase& parent) : UBase(lv_obj_create(parent.GetObject())) {
    SetSize(LV_SIZE_CONTENT, LV_PCT(100));
    Align(LV_ALIGN_TOP_MID, 0, 0);
    AddFlag(LV_OBJ_FLAG_SCROLLABLE);
    ClearFlag(LV_OBJ_FLAG_SCROLL_ELASTIC | LV_OBJ_FLAG_SCROLL_MOMENTUM);
    SetFlexFlow(LV_FLEX_FLOW_COLUMN);
    SetFlexAlign(LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_CENTER);
}
// The list takes ownership of the returned widget and deletes it on Remove or when the list itself
// is deleted.
void UList::Add(std::function<UBase*()> factory) { m_items.emplace_back(factory()); }
void UList::Remove(const std::string& text) {
    auto it = std::find_if(m_items.begin(), m_items.end(), [&](const std::unique_ptr<UBase>& item) {
        // Matches the text given to the UButton constructor, not text set later with SetText.
        // Widgets that are not buttons never match, only the first match is removed, and no match
        // does nothing.
        auto* button = dynamic_cast<UButton*>(item.get());
        return button && button->Text() == text;
    });
    if (it != m_items.end()) m_items.erase(it);
}

USlider::USlider(UBase& parent) : UBase(lv_slider_create(parent.GetObject())) {
    lv_bar_set_mode(m_obj, LV_BAR_MODE_NORMAL);
    // The slider keeps drags and events to itself instead of passing them to its parent.
    ClearFlag(LV_OBJ_FLAG_EVENT_BUBBLE | LV_OBJ_FLAG_GESTURE_BUBBLE);
}
bool USlider::OnEvent(lv_event_t* event) {
    const lv_event_code_t code = lv_event_get_code(event);
    if (code == LV_EVENT_VALUE_CHANGED && m_onValueChanged) m_onValueChanged(lv_bar_get_value(m_obj));
    if (code == LV_EVENT_RELEASED && m_onReleased) m_onReleased(lv_bar_get_value(m_obj));
    return UBase::OnEvent(event);
}
void USlider::SetValue(int value) { lv_bar_set_value(m_obj, value, LV_ANIM_OFF); }
void USlider::SetValueAnimated(int value) { lv_bar_set_value(m_obj, value, LV_ANIM_ON); }
void USlider::SetRange(int min, int max) { lv_bar_set_range(m_obj, min, max); }
void USlider::SetAnimTime(uint32_t ms) { lv_obj_set_style_anim_time(m_obj, ms, 0); }
void USlider::SetOnValueChanged(std::function<void(int)> callback) { m_onValueChanged = std::move(callback); }
void USlider::SetOnReleased(std::function<void(int)> callback) { m_onReleased = std::move(callback); }

USwitch::USwitch(UBase& parent) : UBase(lv_switch_create(parent.GetObject())) {}
bool USwitch::OnEvent(lv_event_t* event) {
    if (lv_event_get_code(event) == LV_EVENT_VALUE_CHANGED && m_onChange) m_onChange(HasState(LV_STATE_CHECKED));
    // Every event counts as handled, and UBase::OnEvent is not called.
    return true;
}
void USwitch::SetChecked(bool checked) {
    if (checked) AddState(LV_STATE_CHECKED);
    else ClearState(LV_STATE_CHECKED);
}
bool USwitch::IsChecked() const { return HasState(LV_STATE_CHECKED); }
void USwitch::SetOnChange(std::function<void(bool)> callback) { m_onChange = std::move(callback); }
