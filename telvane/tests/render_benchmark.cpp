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

// The uplink and an active VPN: the ready screen then has its two pages
// and slides between them.
void GiveReadyValues() {
    std::lock_guard<std::mutex> lock(GuiMutex());
    g_glintGui->Notify(&Slots::cb_MeshUplinkInterface, std::string("ath0"));
    g_glintGui->Notify(&Slots::cb_MeshSignal, -64);
    g_glintGui->Notify(&Slots::cb_MeshSsid, std::string("Harbour View Guest Network"));
    g_glintGui->Notify(&Slots::cb_VpnStatus, std::string("active"));
}

// Building each screen of the table inside ShowScreen: the time the GUI
// mutex is held and render passes are skipped.
void BM_ShowScreen(benchmark::State& state, const char* name) {
    StartOnce();
    GiveReadyValues();
    for (auto _ : state) {
        std::lock_guard<std::mutex> lock(GuiMutex());
        g_glintGui->ShowScreen(name, true);
        lv_obj_update_layout(lv_scr_act());  // what the first pass would do
    }
}
BENCHMARK_CAPTURE(BM_ShowScreen, ready, "ready")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ShowScreen, setup_ready, "setup.ready")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ShowScreen, boot, "boot")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ShowScreen, no_internet, "no.internet")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ShowScreen, pin, "pin.authentication")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ShowScreen, update, "update")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ShowScreen, locate, "locate")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ShowScreen, test_alignment, "test.alignment")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ShowScreen, test_burnin, "test.burnin")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ShowScreen, test_result, "test.result")->Unit(benchmark::kMicrosecond);

// One 300-ms page slide of the ready screen in 5-ms render passes: the
// frames and flushes it costs. Run alone (a filter), it must give the
// values itself: without a VPN page there is nothing to slide.
void BM_ReadyPageSlide(benchmark::State& state) {
    StartOnce();
    GiveReadyValues();
    uint64_t flushes = 0, frames = 0;
    for (auto _ : state) {
        std::lock_guard<std::mutex> lock(GuiMutex());
        g_glintGui->ShowScreen("ready", true);
        lv_refr_now(nullptr);
        // Up to the start of the first slide, then through it.
        lv_tick_inc(7000);
        lv_timer_handler();
        const uint64_t f0 = lvsim::FlushCount(), r0 = lvsim::FrameCount();
        for (int t = 0; t < 300; t += 5) {
            lv_tick_inc(5);
            lv_timer_handler();
        }
        flushes += lvsim::FlushCount() - f0;
        frames += lvsim::FrameCount() - r0;
    }
    if (frames == 0) state.SkipWithError("the ready screen drew no frame of a slide");
    state.counters["flushes/slide"] = static_cast<double>(flushes) / static_cast<double>(state.iterations());
    state.counters["frames/slide"] = static_cast<double>(frames) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ReadyPageSlide)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
