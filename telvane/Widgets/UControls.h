// The interactive widgets. The panel has no input device, so their press and
// click handling only runs when an event is delivered to them directly.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Widgets/UBase.h"
#include "Widgets/ULabel.h"
#include "Widgets/UWidgets.h"

// A push button with an icon and a label as children. Clicks reach the callback only when the
// pointer is inside the button's area.
class UButton : public UBase {
public:
    UButton(UBase& parent, const std::string& text);
    bool OnEvent(lv_event_t* event) override;
    void SetOnClick(std::function<void()> callback);
    void SetIcon(const void* src);
    void SetIconRecolor(lv_color_t color, lv_style_selector_t selector = 0);
    void AlignIcon(lv_align_t align, lv_coord_t x, lv_coord_t y);
    void SetText(const std::string& text);
    void SetTextColor(lv_color_t color);
    void SetFont(const lv_font_t* font);
    void SetTextAlign(lv_text_align_t align);
    void AlignText(lv_align_t align, lv_coord_t x, lv_coord_t y);
    const std::string& Text() const { return m_text; }

private:
    UImage m_icon;
    ULabel m_label;
    // Fixed at construction; UList::Remove looks buttons up by this text.
    std::string m_text;
    std::function<void()> m_onClick;
};

// A button that flips its checked state when released, provided the press lasted at least 71 ms,
// moved no more than 10 pixels and did not turn into a gesture.
class UToggleButton : public UBase {
public:
    UToggleButton(UBase& parent, const std::string& text);
    bool OnEvent(lv_event_t* event) override;
    void AddState(lv_state_t state) override;
    void ClearState(lv_state_t state) override;
    void SetIcons(const void* checkedSrc, const void* uncheckedSrc);
    void SetIconRecolor(lv_color_t color, lv_style_selector_t selector = 0);
    void AlignIcon(lv_align_t align, lv_coord_t x, lv_coord_t y);
    void SetOnToggle(std::function<void(bool)> callback);
    void SetOnPress(std::function<void(bool)> callback);

private:
    void CancelPress();

    UImage m_icon;
    std::string m_text;
    std::function<void(bool)> m_onToggle;
    // Called with true when a press starts, and with false when it ends, is cancelled or toggles.
    std::function<void(bool)> m_onPress;
    const void* m_checkedSrc = nullptr;
    const void* m_uncheckedSrc = nullptr;
    // The tick at which the current press began, or zero when no press is in progress.
    uint32_t m_pressStart = 0;
    // Where the press began, used for the movement check.
    lv_point_t m_pressPoint{0, 0};
};

// A scrolling column of buttons.
class UList : public UBase {
public:
    explicit UList(UBase& parent);
    void Add(std::function<UBase*()> factory);
    void Remove(const std::string& text);
    size_t Count() const { return m_items.size(); }

private:
    // Owns every item, in the order they were added.
    std::vector<std::unique_ptr<UBase>> m_items;
};

class USlider : public UBase {
public:
    explicit USlider(UBase& parent);
    bool OnEvent(lv_event_t* event) override;
    void SetValue(int value);
    void SetValueAnimated(int value);
    void SetRange(int min, int max);
    void SetAnimTime(uint32_t ms);
    void SetOnValueChanged(std::function<void(int)> callback);
    void SetOnReleased(std::function<void(int)> callback);

private:
    std::function<void(int)> m_onValueChanged;
    std::function<void(int)> m_onReleased;
};

// A switch that reports its checked state to the change callback on every value change.
class USwitch : public UBase {
public:
    explicit USwitch(UBase& parent);
    bool OnEvent(lv_event_t* event) override;
    void SetChecked(bool checked);
    bool IsChecked() const;
    void SetOnChange(std::function<void(bool)> callback);

private:
    std::function<void(bool)> m_onChange;
};
