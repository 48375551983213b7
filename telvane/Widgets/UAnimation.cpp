/*
 * Wraps one LVGL animation whose variable is the object itself, so the static Step callback can
 * find the instance, pass each value to the value callback and detect the end of each cycle for
 * the cycle callback. The setters edit only the template, Start launches a running animation from
 * it, and the destructor deletes that running animation so Step is never called with a destroyed
 * object.
 */
#include "Widgets/UAnimation.h"

UAnimation::UAnimation() {
    lv_anim_init(&m_template);
    lv_anim_set_var(&m_template, this);
    lv_anim_set_exec_cb(&m_template, Step);
}

UAnimation::UAnimation(UAnimation&& other) noexcept
    : m_template(other.m_template), m_onValue(std::move(other.m_onValue)), m_onCycle(std::move(other.m_onCycle)),
      m_repeatCount(other.m_repeatCount), m_last(other.m_last) {
    // The source's running animation is deleted and not carried over, so the new object must call
    // Start again.
    lv_anim_del(&other, Step);
    m_template.var = this;
    other.m_onValue = nullptr;
    other.m_onCycle = nullptr;
    other.m_repeatCount = 1;
    other.m_last = 0;
}

UAnimation::~UAnimation() { lv_anim_del(this, Step); }

void UAnimation::SetTime(uint32_t ms) { lv_anim_set_time(&m_template, ms); }
void UAnimation::SetPlaybackTime(uint32_t ms) { lv_anim_set_playback_time(&m_template, ms); }
void UAnimation::SetPlaybackDelay(uint32_t ms) { lv_anim_set_playback_delay(&m_template, ms); }
void UAnimation::SetRepeatDelay(uint32_t ms) { lv_anim_set_repeat_delay(&m_template, ms); }
void UAnimation::SetPath(lv_anim_path_cb_t path) { lv_anim_set_path_cb(&m_template, path); }
void UAnimation::SetDelay(uint32_t ms) { lv_anim_set_delay(&m_template, ms); }
void UAnimation::SetValues(int32_t start, int32_t end) {
    lv_anim_set_values(&m_template, start, end);
    // Step compares each value with the previous one, so the comparison restarts from the new
    // start.
    m_last = start;
}
void UAnimation::SetRepeatCount(uint16_t count) {
    lv_anim_set_repeat_count(&m_template, count);
    m_repeatCount = count;
}
void UAnimation::SetOnValue(std::function<void(int)> callback) { m_onValue = std::move(callback); }
void UAnimation::SetOnCycle(std::function<void()> callback) { m_onCycle = std::move(callback); }
void UAnimation::Start() { lv_anim_start(&m_template); }
void UAnimation::Stop() {
    // A Stop made from inside the cycle callback does nothing.
    if (!m_inCallback) lv_anim_del(this, Step);
}
uint32_t UAnimation::GetPlaytime() { return lv_anim_get_playtime(&m_template); }

void UAnimation::Step(void* var, int32_t value) {
    auto* self = static_cast<UAnimation*>(var);
    if (self->m_onValue) self->m_onValue(value);
    if (self->m_onCycle) {
        const int32_t start = self->m_template.start_value, end = self->m_template.end_value;
        const bool falling = end <= start;
        // For a rising range from 0 to 100, the values 90, 100 and then 5 show that the value
        // turned back, which ends a cycle. A single-run animation never turns, so reaching the end
        // value counts instead.
        const bool turned = falling ? value > self->m_last : value < self->m_last;
        if (turned || (self->m_repeatCount == 1 && value == end)) {
            self->m_inCallback = true;
            self->m_onCycle();
            self->m_inCallback = false;
        }
    }
    self->m_last = value;
}
