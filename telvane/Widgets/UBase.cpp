/*
 * Gives each LVGL object one owning C++ wrapper. The constructor strips the theme styles, stops
 * the object from scrolling, lets its events and gestures bubble to the parent and routes every
 * event through the static EventCallback to the virtual OnEvent. The setters pass straight to
 * LVGL, the getters first force a layout update, and the destructor deletes the object.
 */
#include "Widgets/UBase.h"

UBase::UBase(lv_obj_t* obj) : m_obj(obj) {
    lv_obj_remove_style(m_obj, nullptr, LV_PART_ANY | LV_STATE_ANY);
    lv_obj_clear_flag(m_obj, LV_OBJ_FLAG_SCROLLABLE);
    lv_obj_add_flag(m_obj, LV_OBJ_FLAG_EVENT_BUBBLE | LV_OBJ_FLAG_GESTURE_BUBBLE);
    // The wrapper is passed as user data, so when an event arrives the handler reaches the OnEvent
    // of whichever derived class the object belongs to.
    lv_obj_add_event_cb(m_obj, EventCallback, LV_EVENT_ALL, this);
}

UBase::~UBase() {
    // lv_obj_del also deletes the object's LVGL children.
    if (m_obj) lv_obj_del(m_obj);
}

void UBase::EventCallback(lv_event_t* event) {
    auto* self = static_cast<UBase*>(lv_event_get_user_data(event));
    // The bool that OnEvent returns is not used here.
    if (self) self->OnEvent(event);
}

// Does not handle the event. Overrides call it last and return its result.
bool UBase::OnEvent(lv_event_t*) { return false; }
void UBase::Show() { lv_obj_clear_flag(m_obj, LV_OBJ_FLAG_HIDDEN); }
void UBase::Hide() { lv_obj_add_flag(m_obj, LV_OBJ_FLAG_HIDDEN); }
void UBase::Enable() { ClearState(LV_STATE_DISABLED); }
void UBase::Disable() { AddState(LV_STATE_DISABLED); }
void UBase::AddState(lv_state_t state) { lv_obj_add_state(m_obj, state); }
void UBase::ClearState(lv_state_t state) { lv_obj_clear_state(m_obj, state); }

void UBase::SetPos(lv_coord_t x, lv_coord_t y) { lv_obj_set_pos(m_obj, x, y); }
void UBase::SetX(lv_coord_t x) { lv_obj_set_x(m_obj, x); }
void UBase::SetY(lv_coord_t y) { lv_obj_set_y(m_obj, y); }
void UBase::SetSize(lv_coord_t w, lv_coord_t h) { lv_obj_set_size(m_obj, w, h); }
void UBase::SetWidth(lv_coord_t w) { lv_obj_set_width(m_obj, w); }
void UBase::SetHeight(lv_coord_t h) { lv_obj_set_height(m_obj, h); }
void UBase::Align(lv_align_t align, lv_coord_t x, lv_coord_t y) { lv_obj_align(m_obj, align, x, y); }
void UBase::Center() { lv_obj_align(m_obj, LV_ALIGN_CENTER, 0, 0); }
void UBase::AlignTo(const UBase& base, lv_align_t align, lv_coord_t x, lv_coord_t y) {
    lv_obj_align_to(m_obj, base.m_obj, align, x, y);
}
void UBase::SetCenterPos(lv_coord_t x, lv_coord_t y) {
    // Centres the object on the point using its current size: a 40 by 20 object centred at (100,
    // 50) is placed at (80, 40).
    SetPos(static_cast<lv_coord_t>(x - GetWidth() / 2), static_cast<lv_coord_t>(y - GetHeight() / 2));
}
lv_coord_t UBase::GetX() const {
    // LVGL applies positions, alignments and content or percentage sizes lazily. Without this
    // update, an object that was just created or moved would report stale values, often zero.
    lv_obj_update_layout(m_obj);
    return lv_obj_get_x(m_obj);
}
lv_coord_t UBase::GetY() const {
    lv_obj_update_layout(m_obj);
    return lv_obj_get_y(m_obj);
}
lv_coord_t UBase::GetWidth() const {
    lv_obj_update_layout(m_obj);
    return lv_obj_get_width(m_obj);
}
lv_coord_t UBase::GetHeight() const {
    lv_obj_update_layout(m_obj);
    return lv_obj_get_height(m_obj);
}
void UBase::MoveToBackground() { lv_obj_move_to_index(m_obj, 0); }
void UBase::MoveToForeground() {
    lv_obj_t* parent = lv_obj_get_parent(m_obj);
    // The child with the last index is drawn last, so the object ends up on top of its siblings.
    // An object without a parent is left as it is.
    if (parent) lv_obj_move_to_index(m_obj, static_cast<int32_t>(lv_obj_get_child_cnt(parent)) - 1);
}
void UBase::SetParent(const UBase& parent) { lv_obj_set_parent(m_obj, parent.m_obj); }
void UBase::AddFlag(lv_obj_flag_t flag) { lv_obj_add_flag(m_obj, flag); }
void UBase::ClearFlag(lv_obj_flag_t flag) { lv_obj_clear_flag(m_obj, flag); }
bool UBase::HasFlag(lv_obj_flag_t flag) const { return lv_obj_has_flag(m_obj, flag); }
bool UBase::IsVisible() const { return !HasFlag(LV_OBJ_FLAG_HIDDEN); }
void UBase::SetClickable(bool clickable) {
    if (clickable) AddFlag(LV_OBJ_FLAG_CLICKABLE);
    else ClearFlag(LV_OBJ_FLAG_CLICKABLE);
}
bool UBase::HasState(lv_state_t state) const { return lv_obj_has_state(m_obj, state); }
bool UBase::IsEnabled() const { return !HasState(LV_STATE_DISABLED); }
void UBase::SetRadius(lv_coord_t radius, lv_style_selector_t selector) { lv_obj_set_style_radius(m_obj, radius, selector); }
void UBase::RemoveStyle(lv_style_t* style, lv_style_selector_t selector) { lv_obj_remove_style(m_obj, style, selector); }
void UBase::SetBorderColor(lv_color_t color, lv_style_selector_t selector, lv_opa_t opa) {
    lv_obj_set_style_border_color(m_obj, color, selector);
    lv_obj_set_style_border_opa(m_obj, opa, selector);
}
void UBase::SetBorderWidth(lv_coord_t width, lv_style_selector_t selector) {
    lv_obj_set_style_border_width(m_obj, width, selector);
}
void UBase::SetBgColor(lv_color_t color, lv_style_selector_t selector) {
    lv_obj_set_style_bg_color(m_obj, color, selector);
    // The constructor removed all styles, which leaves the background transparent, so a colour
    // alone would not show. Callers that want less opacity call SetBgOpa after this.
    SetBgOpa(LV_OPA_COVER, selector);
}
void UBase::SetBgOpa(lv_opa_t opa, lv_style_selector_t selector) { lv_obj_set_style_bg_opa(m_obj, opa, selector); }
void UBase::SetBgGradient(lv_color_t color, lv_grad_dir_t direction, lv_style_selector_t selector) {
    lv_obj_set_style_bg_grad_color(m_obj, color, selector);
    lv_obj_set_style_bg_grad_dir(m_obj, direction, selector);
    // Dithering is switched off for every gradient set here.
    lv_obj_set_style_bg_dither_mode(m_obj, LV_DITHER_NONE, selector);
}
void UBase::SetBgGradientStops(lv_coord_t main, lv_coord_t gradient, lv_style_selector_t selector) {
    lv_obj_set_style_bg_main_stop(m_obj, main, selector);
    lv_obj_set_style_bg_grad_stop(m_obj, gradient, selector);
}
void UBase::SetFlexFlow(lv_flex_flow_t flow) { lv_obj_set_flex_flow(m_obj, flow); }
void UBase::SetFlexAlign(lv_flex_align_t main, lv_flex_align_t cross, lv_flex_align_t track) {
    lv_obj_set_flex_align(m_obj, main, cross, track);
}
void UBase::SetPadRow(lv_coord_t value) { lv_obj_set_style_pad_row(m_obj, value, 0); }
void UBase::SetPadColumn(lv_coord_t value) { lv_obj_set_style_pad_column(m_obj, value, 0); }

// The child is created under the parent's LVGL object, so it moves, hides and is deleted together
// with the parent.
UObject::UObject(UBase& parent) : UBase(lv_obj_create(parent.GetObject())) {}
UObject::UObject(lv_obj_t* parent) : UBase(lv_obj_create(parent)) {}
