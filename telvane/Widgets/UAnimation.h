// An LVGL animation template owned by an object; the running animation is
// deleted with it. The value callback gets every step, the cycle callback the
// end of each cycle.
#pragma once

#include <cstdint>
#include <functional>

#include "lvgl.h"

class UAnimation {
public:
    UAnimation();
    UAnimation(UAnimation&& other) noexcept;
    UAnimation& operator=(UAnimation&&) = delete;
    UAnimation(const UAnimation&) = delete;
    virtual ~UAnimation();

    void SetTime(uint32_t ms);
    void SetPlaybackTime(uint32_t ms);
    void SetPlaybackDelay(uint32_t ms);
    void SetRepeatDelay(uint32_t ms);
    void SetPath(lv_anim_path_cb_t path);
    void SetDelay(uint32_t ms);
    void SetValues(int32_t start, int32_t end);
    void SetRepeatCount(uint16_t count);
    void SetOnValue(std::function<void(int)> callback);
    void SetOnCycle(std::function<void()> callback);
    void Start();
    void Stop();
    uint32_t GetPlaytime();

private:
    static void Step(void* var, int32_t value);

    lv_anim_t m_template;
    std::function<void(int)> m_onValue;
    std::function<void()> m_onCycle;
    uint16_t m_repeatCount = 1;
    int32_t m_last = 0;
    bool m_inCallback = false;
};
