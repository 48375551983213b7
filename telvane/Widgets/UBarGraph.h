// A row (or column) of equal bars, the first n of them active: signal bars.
#pragma once

#include <memory>
#include <vector>

#include "Widgets/UBase.h"

// A graph of equal bars, some shown in the active colour and the rest in the inactive colour.
// Setters that change nothing skip the relayout and repaint.
class UBarGraph : public UObject {
public:
    explicit UBarGraph(UBase& parent);
    void Show() override;
    void Configure(int count, int gap, int radius, bool horizontal);
    void SetCount(int count);
    void SetHorizontal(bool horizontal);
    void SetGap(int gap);
    void SetBarRadius(int radius);
    void SetActiveCount(int count);
    void SetActiveColor(lv_color_t color, lv_opa_t opa);
    void SetInactiveColor(lv_color_t color, lv_opa_t opa);
    void SetActive(int count, lv_color_t color, lv_opa_t opa);
    void SetColors(lv_color_t active, lv_color_t inactive, lv_opa_t activeOpa, lv_opa_t inactiveOpa);

    int ActiveCount() const { return m_activeCount; }
    // The bars are rebuilt whenever the count changes, so references taken from here do not
    // survive SetCount.
    const std::vector<std::unique_ptr<UObject>>& Bars() const { return m_bars; }

private:
    void Layout();
    void Repaint();

    // False lays the bars out top to bottom, each at full width; true lays them out left to right,
    // each at full height.
    bool m_horizontal = false;
    int m_count = 0;
    // Not clamped: a value above the count lights every bar, and zero or less lights none.
    int m_activeCount = 0;
    int m_gap = 0;
    int m_radius = 0;
    lv_color_t m_activeColor = Color565(0xFFFF);
    lv_color_t m_inactiveColor = Color565(0x7BEF);
    lv_opa_t m_activeOpa = 255;
    lv_opa_t m_inactiveOpa = 255;
    std::vector<std::unique_ptr<UObject>> m_bars;
};
