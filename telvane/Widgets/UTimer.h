// An LVGL timer owned by an object: deleted with it, so LVGL never calls
// into a destroyed wrapper.
#pragma once

#include <cstdint>
#include <functional>

#include "lvgl.h"

class UTimer {
public:
    explicit UTimer(std::function<void()> callback = nullptr);
    UTimer(UTimer&& other) noexcept;
    UTimer& operator=(UTimer&&) = delete;
    UTimer(const UTimer&) = delete;
    virtual ~UTimer();

    void SetCallback(std::function<void()> callback);
    // Applies at the next Start; -1 runs forever.
    void SetRepeatCount(int32_t count);
    void Start(uint32_t periodMs);
    void Stop();
    bool IsRunning() const { return m_timer != nullptr; }
    // The period of the last Start.
    uint32_t Period() const { return m_period; }

private:
    static void Step(lv_timer_t* timer);

    lv_timer_t* m_timer = nullptr;
    std::function<void()> m_callback;
    int32_t m_repeatCount = -1;
    uint32_t m_period = 0;
};
