// Owning wrappers over LVGL objects: the only way screens create them.
// `UBase` holds one LVGL object and deletes it with itself; `UObject` is a
// plain container.
#pragma once

#include "lvgl.h"

class UBase {
public:
    UBase(const UBase&) = delete;
    UBase& operator=(const UBase&) = delete;
    virtual ~UBase();

    virtual bool OnEvent(lv_event_t* event);
    virtual void Show();
    virtual void Hide();
    virtual void Enable();
    virtual void Disable();
    virtual void AddState(lv_state_t state);
    virtual void ClearState(lv_state_t state);

    lv_obj_t* GetObject() const { return m_obj; }
    void SetPos(lv_coord_t x, lv_coord_t y);
    void SetX(lv_coord_t x);
    void SetY(lv_coord_t y);
    void SetSize(lv_coord_t w, lv_coord_t h);
    void SetWidth(lv_coord_t w);
    void SetHeight(lv_coord_t h);
    void Align(lv_align_t align, lv_coord_t x, lv_coord_t y);
    void Center();
    void AlignTo(const UBase& base, lv_align_t align, lv_coord_t x, lv_coord_t y);
    void SetCenterPos(lv_coord_t x, lv_coord_t y);
    lv_coord_t GetX() const;
    lv_coord_t GetY() const;
    lv_coord_t GetWidth() const;
    lv_coord_t GetHeight() const;
    void MoveToBackground();
    void MoveToForeground();
    void SetParent(const UBase& parent);
    void AddFlag(lv_obj_flag_t flag);
    void ClearFlag(lv_obj_flag_t flag);
    bool HasFlag(lv_obj_flag_t flag) const;
    bool IsVisible() const;
    void SetClickable(bool clickable);
    bool HasState(lv_state_t state) const;
    bool IsEnabled() const;
    void SetRadius(lv_coord_t radius, lv_style_selector_t selector = 0);
    void RemoveStyle(lv_style_t* style, lv_style_selector_t selector);
    void SetBorderColor(lv_color_t color, lv_style_selector_t selector = 0, lv_opa_t opa = LV_OPA_COVER);
    void SetBorderWidth(lv_coord_t width, lv_style_selector_t selector = 0);
    void SetBgColor(lv_color_t color, lv_style_selector_t selector = 0);
    void SetBgOpa(lv_opa_t opa, lv_style_selector_t selector = 0);
    void SetBgGradient(lv_color_t color, lv_grad_dir_t direction, lv_style_selector_t selector = 0);
    void SetBgGradientStops(lv_coord_t main, lv_coord_t gradient, lv_style_selector_t selector = 0);
    void SetFlexFlow(lv_flex_flow_t flow);
    void SetFlexAlign(lv_flex_align_t main, lv_flex_align_t cross, lv_flex_align_t track);
    void SetPadRow(lv_coord_t value);
    void SetPadColumn(lv_coord_t value);

protected:
    // Takes the new object and strips it of theme styling.
    explicit UBase(lv_obj_t* obj);

    lv_obj_t* m_obj = nullptr;

private:
    static void EventCallback(lv_event_t* event);
};

class UObject : public UBase {
public:
    explicit UObject(UBase& parent);
    // A container under a raw LVGL object (screens use the active screen).
    explicit UObject(lv_obj_t* parent);
};

// 16-bit colour from its RGB565 value.
inline lv_color_t Color565(uint16_t value) {
    lv_color_t c;
    c.full = value;
    return c;
}
