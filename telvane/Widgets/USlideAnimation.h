// A carousel of full-size pages: every 7 s the next enabled page slides in
// from the right within 300 ms.
#pragma once

#include <functional>
#include <list>
#include <memory>

#include "Widgets/UAnimation.h"
#include "Widgets/UBase.h"

class USlideAnimation : public UObject {
public:
    explicit USlideAnimation(UBase& parent);
    void Hide() override;
    void AddPage(std::function<UBase*(USlideAnimation*)> factory);
    void Start();

    UBase* CurrentPage() const { return m_current == m_pages.end() ? nullptr : m_current->get(); }
    UBase* NextPage() const { return m_next == m_pages.end() ? nullptr : m_next->get(); }

private:
    using Pages = std::list<std::unique_ptr<UBase>>;
    void Slide(int value);
    void CycleEnd();
    // The next page after `from` that is not disabled, wrapping; `from` when none.
    Pages::iterator FollowingEnabled(Pages::iterator from);

    Pages m_pages;
    Pages::iterator m_current;
    Pages::iterator m_next;
    UAnimation m_animation;
};
