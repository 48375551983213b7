/*
 * Draws a row or column of equal bars as child objects, some of them active. Each setter stores
 * its value and does nothing when the value is unchanged. The count, direction and gap rebuild the
 * geometry in Layout. The count, direction, radius, active count and colours recolour every bar in
 * Repaint. Show runs both again so the bars follow the size the object has when it is shown.
 */
#include "Widgets/UBarGraph.h"

UBarGraph::UBarGraph(UBase& parent) : UObject(parent) { ClearFlag(LV_OBJ_FLAG_CLICKABLE); }

void UBarGraph::Show() {
    UBase::Show();
    Layout();
    Repaint();
}

void UBarGraph::Configure(int count, int gap, int radius, bool horizontal) {
    SetCount(count);
    SetGap(gap);
    SetBarRadius(radius);
    SetHorizontal(horizontal);
}

void UBarGraph::SetCount(int count) {
    if (count == m_count) return;
    m_count = count;
    Layout();
    Repaint();
}

void UBarGraph::SetHorizontal(bool horizontal) {
    if (horizontal == m_horizontal) return;
    m_horizontal = horizontal;
    Layout();
    Repaint();
}

// Only the positions depend on the gap, so no repaint is needed.
void UBarGraph::SetGap(int gap) {
    if (gap == m_gap) return;
    m_gap = gap;
    Layout();
}

void UBarGraph::SetBarRadius(int radius) {
    if (radius == m_radius) return;
    m_radius = radius;
    Repaint();
}

void UBarGraph::SetActiveCount(int count) {
    if (count == m_activeCount) return;
    m_activeCount = count;
    Repaint();
}

void UBarGraph::SetActiveColor(lv_color_t color, lv_opa_t opa) {
    if (color.full != m_activeColor.full) {
        m_activeColor = color;
        Repaint();
    }
    if (opa != m_activeOpa) {
        m_activeOpa = opa;
        Repaint();
    }
}

void UBarGraph::SetInactiveColor(lv_color_t color, lv_opa_t opa) {
    if (color.full != m_inactiveColor.full) {
        m_inactiveColor = color;
        Repaint();
    }
    if (opa != m_inactiveOpa) {
        m_inactiveOpa = opa;
        Repaint();
    }
}

void UBarGraph::SetActive(int count, lv_color_t color, lv_opa_t opa) {
    SetActiveCount(count);
    SetActiveColor(color, opa);
}

void UBarGraph::SetColors(lv_color_t active, lv_color_t inactive, lv_opa_t activeOpa, lv_opa_t inactiveOpa) {
    SetActiveColor(active, activeOpa);
    SetInactiveColor(inactive, inactiveOpa);
}

void UBarGraph::Layout() {
    if (static_cast<int>(m_bars.size()) != m_count) {
        // Changing the count destroys every bar and builds new ones, which then need a Repaint to
        // get their colours.
        m_bars.clear();
        for (int i = 0; i < m_count; ++i) {
            m_bars.push_back(std::make_unique<UObject>(static_cast<UBase&>(*this)));
            m_bars.back()->ClearFlag(LV_OBJ_FLAG_CLICKABLE);
        }
    }
    // No bars exist at a zero or negative count, and the division below needs a nonzero count.
    if (m_count <= 0) return;
    const int w = GetWidth(), h = GetHeight();
    const int length = m_horizontal ? w : h;
    // Each cell is a bar plus one gap, with no gap after the last bar. For a length of 100, a gap
    // of 4 and 5 bars: the cell is 20, the bar 16 and the offset 2. The bars start at 2, 22, 42,
    // 62 and 82, and the last ends at 98, so the remainder of the integer division is split
    // between both ends.
    const int cell = (length + m_gap) / m_count;
    const int bar = cell - m_gap;
    const int offset = (length - (cell * m_count - m_gap)) / 2;
    for (int i = 0; i < m_count; ++i) {
        const auto at = static_cast<lv_coord_t>(cell * i + offset);
        if (m_horizontal) {
            m_bars[i]->SetPos(at, 0);
            m_bars[i]->SetSize(static_cast<lv_coord_t>(bar), static_cast<lv_coord_t>(h));
        } else {
            m_bars[i]->SetPos(0, at);
            m_bars[i]->SetSize(static_cast<lv_coord_t>(w), static_cast<lv_coord_t>(bar));
        }
    }
}

void UBarGraph::Repaint() {
    for (int i = 0; i < static_cast<int>(m_bars.size()); ++i) {
        // Horizontal graphs light bars from the left. Vertical graphs light the last bars, which
        // are lowest on screen, so 5 bars with 2 active light indices 3 and 4.
        const bool active = m_horizontal ? i < m_activeCount : i >= m_count - m_activeCount;
        m_bars[i]->SetRadius(static_cast<lv_coord_t>(m_radius), 0);
        // SetBgColor forces full opacity, so the opacity must be set after it.
        m_bars[i]->SetBgColor(active ? m_activeColor : m_inactiveColor, 0);
        m_bars[i]->SetBgOpa(active ? m_activeOpa : m_inactiveOpa, 0);
    }
}
