// The simple widgets: image, bar, line and arc.
#pragma once

#include <functional>
#include <vector>

#include "Widgets/UAnimation.h"
#include "Widgets/UBase.h"

class UImage : public UBase {
public:
    explicit UImage(UBase& parent);
    void SetSource(const void* src);
    void SetRecolor(lv_color_t color, lv_style_selector_t selector = 0, lv_opa_t opa = LV_OPA_COVER);
    void SetAngle(int16_t tenthsOfDegree);
};

// A progress bar that holds tenths of a percent and speaks whole percent.
class UBar : public UBase {
public:
    explicit UBar(UBase& parent);
    void SetValue(int percent, unsigned int animationMs);
    int GetValue() const;
    void SetOnAnimationEnd(std::function<void()> callback);
    uint32_t GetAnimationTime();

private:
    UAnimation m_animation;
};

class ULine : public UBase {
public:
    explicit ULine(UBase& parent);
    void SetLineColor(lv_color_t color, lv_style_selector_t selector = 0, lv_opa_t opa = LV_OPA_COVER);
    void SetLineWidth(lv_coord_t width, lv_style_selector_t selector = 0);
    void SetPoints(const std::vector<lv_point_t>& points);
    // A line that also covers its last pixel.
    void SetLine(lv_point_t from, lv_point_t to, lv_coord_t width, lv_color_t color, lv_style_selector_t selector = 0);
    const std::vector<lv_point_t>& GetPoints() const { return m_points; }

private:
    std::vector<lv_point_t> m_points;  // LVGL reads them in place
};

class UArc : public UBase {
public:
    explicit UArc(UBase& parent);
    void SetAngles(uint16_t start, uint16_t end);
    void SetBgAngles(uint16_t start, uint16_t end);
    void SetValue(int16_t value);
    void SetRotation(uint16_t degrees);
    void SetArcColor(lv_color_t color, lv_style_selector_t selector = 0);
    void SetArcWidth(lv_coord_t width, lv_style_selector_t selector = 0);
    void SetArcRounded(bool rounded, lv_style_selector_t selector = 0);
};
