// Render costs with the LVGL stand-in: an idle pass, a full redraw of the
// boot and a plain screen, and the time a state call holds the GUI mutex
// (the screen switch included). Runs on one thread, without the render
// thread and without touching the backlight.
#include <benchmark/benchmark.h>

#include <mutex>

#include "Drivers/Linux/Driver.h"
#include "GlintGui.h"
#include "GlintLog.h"
#include "lvgl_sim/hooks.h"

namespace {

void StartOnce() {
    static bool started = [] {
        SetGlintLogSink([](char, const std::string&, const std::string&) {});
        lv_init();
        RenderParameters parameters{80, "", 0};
        InitializeDriver(&parameters);
        g_glintGui->Init();
        lv_refr_now(nullptr);
        return true;
    }();
    (void)started;
}

void Show(const char* name) {
    std::lock_guard<std::mutex> lock(GuiMutex());
    g_glintGui->Notify(&Slots::cb_State, std::string(name));
    g_glintGui->ShowScreen(name, true);
    lv_refr_now(nullptr);
}

void BM_IdlePass(benchmark::State& state) {
    StartOnce();
    Show("no.internet");
    for (auto _ : state) {
        std::lock_guard<std::mutex> lock(GuiMutex());
        g_glintGui->Refresh();
        lv_tick_inc(5);
        lv_timer_handler();
    }
}
BENCHMARK(BM_IdlePass);

void FullRedraw(benchmark::State& state, const char* screen) {
    StartOnce();
    Show(screen);
    const uint64_t before = lvsim::FlushCount();
    for (auto _ : state) {
        lv_obj_invalidate(lv_scr_act());
        lv_refr_now(nullptr);
    }
    state.counters["flushes/frame"] = static_cast<double>(lvsim::FlushCount() - before) / static_cast<double>(state.iterations());
}
void BM_FullRedrawBoot(benchmark::State& state) { FullRedraw(state, "boot"); }
void BM_FullRedrawPlain(benchmark::State& state) { FullRedraw(state, "no.internet"); }
void BM_FullRedrawPin(benchmark::State& state) { FullRedraw(state, "pin.authentication"); }
BENCHMARK(BM_FullRedrawBoot)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FullRedrawPlain)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FullRedrawPin)->Unit(benchmark::kMicrosecond);

// What a state call costs while it holds the mutex: the model, the
// observers and the switch (old screen deleted, new one built).
void BM_StateCallHoldsMutex(benchmark::State& state) {
    StartOnce();
    const char* names[] = {"no.internet", "no.uplink", "restart", "pin.authentication", "update"};
    size_t i = 0;
    Show("no.internet");  // leaves the boot screen's hold behind
    g_glintGui->SetHold(0);
    for (auto _ : state) {
        std::lock_guard<std::mutex> lock(GuiMutex());
        const char* name = names[i++ % 5];
        g_glintGui->Notify(&Slots::cb_State, std::string(name));
        g_glintGui->ShowStateScreen(0);
    }
}
BENCHMARK(BM_StateCallHoldsMutex)->Unit(benchmark::kMicrosecond);

void BM_ValueCallHoldsMutex(benchmark::State& state) {
    StartOnce();
    Show("pin.authentication");
    int pin = 100000;
    for (auto _ : state) {
        std::lock_guard<std::mutex> lock(GuiMutex());
        g_glintGui->Notify(&Slots::cb_Pin, ++pin);
    }
}
BENCHMARK(BM_ValueCallHoldsMutex)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
