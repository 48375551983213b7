/*
 * Runs LVGL on its own render thread over the Linux framebuffer and sets the panel backlight
 * through sysfs files. The thread holds GuiMutex while it sets up LVGL, the display driver, the
 * GUI and the backlight. It then loops: each round it tries the mutex, refreshes the GUI, advances
 * the LVGL tick by the time elapsed on telvane::Now() and runs LVGL's timers. InitializeBacklight
 * fills one shared backlight record, and WriteBacklight uses it.
 */
#include "Drivers/Linux/Driver.h"

#include <atomic>
#include <cassert>
#include <cmath>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "Clock.h"
#include "GlintGui.h"
#include "GlintLog.h"
#include "lv_drivers/display/fbdev.h"
#include "lvgl.h"

namespace {

// Each of the two draw buffers holds 40 full-width lines; a 320-pixel-wide panel gives 12800
// pixels per buffer.
constexpr uint32_t kBufferLines = 40;

std::atomic<bool> g_exit{false};
// Allocated and never deleted, so the std::thread object is never destroyed while it might still
// be joinable.
std::thread& RenderThread() {
    static auto* thread = new std::thread;
    return *thread;
}
std::atomic<uint64_t> g_passes{0};
std::atomic<int64_t> g_lastAdvance{0};

lv_disp_draw_buf_t g_drawBuffer;
lv_disp_drv_t g_displayDriver;
lv_color_t* g_buf1 = nullptr;
lv_color_t* g_buf2 = nullptr;

struct Backlight {
    std::string directory;
    int32_t maxBrightness = 0;
    int32_t lastRaw = -1;
};
Backlight& BacklightState() {
    static auto* state = new Backlight;
    return *state;
}

}  // namespace

void StartRenderThread(RenderParameters& parameters) {
    // The render thread takes the GUI mutex itself and gives it up at the end
    // of its start-up; this thread waits until it holds it, so every Glint
    // call made from now on waits for the GUI to be up.
    std::promise<void> locked;
    std::future<void> ready = locked.get_future();
    g_exit = false;
    // The lambda keeps a pointer to the parameters, so they must outlive the thread; Init passes a
    // static object.
    RenderThread() = std::thread([p = &parameters, locked = std::move(locked)]() mutable {
        std::unique_lock<std::mutex> lock(GuiMutex());
        locked.set_value();
        lv_init();
        InitializeDriver(p);
        g_glintGui->Init();
        // Taken before the first frame, so the first loop pass also counts the start-up time,
        // including the 30 ms pause, as tick.
        auto previous = telvane::Now();
        lv_timer_handler();
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        InitializeBacklight(p);
        lock.unlock();
        for (;;) {
            if (g_exit.load()) return;
            // If a caller holds the mutex, the pass is skipped instead of blocking. The exit flag
            // is checked again after the 5 ms sleep.
            if (GuiMutex().try_lock()) {
                auto now = telvane::Now();
                g_glintGui->Refresh();
                // Whole milliseconds, rounded down: 7.9 ms of clock time gives 7. With the clock
                // frozen this is 0 and LVGL time stands still, until AdvanceClock(100ms) makes the
                // next pass advance it by 100.
                int64_t ms = std::chrono::duration_cast<std::chrono::nanoseconds>(now - previous).count() / 1000000;
                lv_tick_inc(static_cast<uint32_t>(ms));
                lv_timer_handler();
                previous = now;
                // Counted while the pass still holds the mutex, so that a
                // caller holding it sees no pass move on.
                g_lastAdvance = ms;
                g_passes.fetch_add(1);
                GuiMutex().unlock();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    ready.wait();
}

void StopRenderThread() {
    if (!RenderThread().joinable()) return;
    g_exit = true;
    RenderThread().join();
}

bool RenderThreadRunning() { return RenderThread().joinable(); }

uint64_t RenderPassCount() { return g_passes.load(); }
int64_t LastTickAdvance() { return g_lastAdvance.load(); }

void InitializeDriver(RenderParameters* parameters) {
    assert(parameters != NULL);
    fbdev_init();
    uint32_t width = 0, height = 0;
    fbdev_get_sizes(&width, &height);
    // The buffers are allocated only on the first call, with the width found then, and are reused
    // if the driver is set up again.
    if (!g_buf1) {
        g_buf1 = new lv_color_t[kBufferLines * width];
        g_buf2 = new lv_color_t[kBufferLines * width];
    }
    assert(g_buf1 != nullptr);
    assert(g_buf2 != nullptr);
    lv_disp_draw_buf_init(&g_drawBuffer, g_buf1, g_buf2, kBufferLines * width);
    lv_disp_drv_init(&g_displayDriver);
    g_displayDriver.draw_buf = &g_drawBuffer;
    g_displayDriver.flush_cb = fbdev_flush;
    g_displayDriver.hor_res = static_cast<lv_coord_t>(width);
    g_displayDriver.ver_res = static_cast<lv_coord_t>(height);
    g_displayDriver.sw_rotate = 1;
    lv_disp_drv_register(&g_displayDriver);
    LogInfo("Glint Driver") << "Display rotation:" << parameters->rotation;
    SetDisplayRotation(parameters->rotation);
}

void InitializeBacklight(RenderParameters* parameters) {
    assert(parameters != NULL);
    LogInfo("Glint Driver") << "Backlight brightness:" << parameters->brightness;
    Backlight& b = BacklightState();
    b.directory = FindBacklightPath(parameters->backlightDirectory);
    std::ifstream max(b.directory + "max_brightness");
    if (max) {
        int32_t value = 0;
        if (max >> value) b.maxBrightness = value;
    }
    LogDebug("Glint Driver") << "Backlight max_brightness:" << b.maxBrightness;
    WriteBacklight(parameters->brightness);
}

bool FileExists(const std::string& path) {
    std::ifstream stream(path);
    return static_cast<bool>(stream);
}

// Tries the configured directory first, then two fixed sysfs paths. If none exists, it returns
// "/tmp/", so later brightness writes go there.
std::string FindBacklightPath(const std::string& configured) {
    for (const std::string& path :
         {configured, std::string("/sys/class/backlight/soc:backlight/"), std::string("/sys/class/backlight/backlight/")}) {
        if (FileExists(path)) {
            LogDebug("Glint Driver") << "Backlight driver path:" << path;
            return path;
        }
    }
    LogError("Glint Driver") << "Backlight driver not found";
    return "/tmp/";
}

void WriteBacklight(int percent) {
    Backlight& b = BacklightState();
    // Before the backlight is set up there is no directory to write to.
    if (b.directory.empty()) return;
    // The percentage is scaled to the driver's range: 50 with a max_brightness of 255 gives 127.5,
    // which rounds to 128.
    int raw = static_cast<int>(roundf(static_cast<float>(percent / 100.0 * b.maxBrightness)));
    // The file is skipped when the raw value matches the last one written. lastRaw changes only
    // after a successful write, so a failed write is tried again on the next call.
    if (raw == b.lastRaw) return;
    std::ofstream out(b.directory + "brightness", std::ios::out | std::ios::trunc);
    out << raw;
    out.flush();
    if (out) b.lastRaw = raw;
}

void SetDisplayRotation(int rotation) { lv_disp_set_rotation(lv_disp_get_default(), static_cast<lv_disp_rot_t>(rotation)); }

int GetDisplayRotation() { return lv_disp_get_rotation(lv_disp_get_default()); }
