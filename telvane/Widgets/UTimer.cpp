/*
 * Owns at most one LVGL timer whose user_data points back at this wrapper, and Step forwards each
 * run to the stored callback.
 */
#include "Widgets/UTimer.h"

UTimer::UTimer(std::function<void()> callback) : m_callback(std::move(callback)) {}

UTimer::UTimer(UTimer&& other) noexcept
    : m_timer(other.m_timer), m_callback(std::move(other.m_callback)), m_repeatCount(other.m_repeatCount),
      m_period(other.m_period) {
    // LVGL must now call the new owner; the moved-from object gives up the timer so its destructor
    // leaves it alone.
    if (m_timer) m_timer->user_data = this;
    other.m_timer = nullptr;
    other.m_repeatCount = -1;
}

UTimer::~UTimer() { Stop(); }

void UTimer::SetCallback(std::function<void()> callback) { m_callback = std::move(callback); }
void UTimer::SetRepeatCount(int32_t count) { m_repeatCount = count; }

void UTimer::Start(uint32_t periodMs) {
    // Restarting never leaves a second timer running.
    Stop();
    m_period = periodMs;
    m_timer = lv_timer_create(Step, periodMs, this);
    lv_timer_set_repeat_count(m_timer, m_repeatCount);
}

void UTimer::Stop() {
    if (!m_timer) return;
    lv_timer_del(m_timer);
    m_timer = nullptr;
}

void UTimer::Step(lv_timer_t* timer) {
    auto* self = static_cast<UTimer*>(timer->user_data);
    // On its last run LVGL deletes the timer after this callback.
    if (timer->repeat_count == 0) self->m_timer = nullptr;
    if (self->m_callback) self->m_callback();
}
