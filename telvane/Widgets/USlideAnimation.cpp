/*
 * Runs a carousel: AddPage builds, sizes and keeps each page, and Start drives one repeating
 * animation whose value, 0 to the width, moves the current page out to the left and the next one
 * in from the right. At each cycle end both pages are settled and the next enabled page is chosen.
 * Both iterators start at end(), so Slide, CycleEnd and the page accessors do nothing before
 * Start.
 */
#include "Widgets/USlideAnimation.h"

USlideAnimation::USlideAnimation(UBase& parent) : UObject(parent), m_current(m_pages.end()), m_next(m_pages.end()) {}

void USlideAnimation::Hide() {
    for (auto& page : m_pages) page->Hide();
    UBase::Hide();
}

void USlideAnimation::AddPage(std::function<UBase*(USlideAnimation*)> factory) {
    std::unique_ptr<UBase> page(factory(this));
    // Pages after the first wait just off the right edge; the widget's size at this moment is
    // used.
    page->SetPos(static_cast<lv_coord_t>(m_pages.empty() ? 0 : GetWidth()), 0);
    page->SetSize(GetWidth(), GetHeight());
    page->MoveToBackground();
    m_pages.push_back(std::move(page));
}

void USlideAnimation::Start() {
    if (m_pages.size() < 2) return;
    m_current = m_pages.begin();
    // The first turn skips disabled pages like every later one.
    m_next = FollowingEnabled(m_current);
    if (m_next != m_current) {
        (*m_next)->SetPos(GetWidth(), 0);
        (*m_next)->MoveToForeground();
    }
    m_animation.SetOnValue([this](int v) { Slide(v); });
    m_animation.SetOnCycle([this] { CycleEnd(); });
    m_animation.SetTime(300);
    m_animation.SetPath(lv_anim_path_ease_in_out);
    m_animation.SetRepeatCount(LV_ANIM_REPEAT_INFINITE);
    m_animation.SetRepeatDelay(7000);
    m_animation.SetDelay(7000);
    m_animation.SetValues(0, GetWidth());
    m_animation.Start();
}

void USlideAnimation::Slide(int value) {
    // At width 135 and value 50 the current page sits at -50 and the next at 85.
    if (m_current == m_next || m_current == m_pages.end() || m_next == m_pages.end()) return;
    (*m_current)->SetPos(static_cast<lv_coord_t>(-value), 0);
    (*m_next)->SetPos(static_cast<lv_coord_t>(GetWidth() - value), 0);
}

void USlideAnimation::CycleEnd() {
    if (!IsVisible() || m_current == m_pages.end() || m_next == m_pages.end()) return;
    const lv_coord_t width = GetWidth();
    (*m_current)->SetPos(static_cast<lv_coord_t>(-width), 0);
    (*m_next)->SetPos(0, 0);
    m_current = m_next;
    m_next = FollowingEnabled(m_current);
    if (m_next == m_current) return;
    (*m_next)->SetPos(width, 0);
    (*m_next)->MoveToForeground();
}

USlideAnimation::Pages::iterator USlideAnimation::FollowingEnabled(Pages::iterator from) {
    auto candidate = from;
    for (;;) {
        ++candidate;
        if (candidate == m_pages.end()) candidate = m_pages.begin();
        if (candidate == from || !(*candidate)->HasState(LV_STATE_DISABLED)) return candidate;
    }
}
