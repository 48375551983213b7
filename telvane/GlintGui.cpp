/*
 * A single static GlintGui registers itself in g_glintGui when the library loads. It maps state
 * names to screen factories and keeps exactly one current screen, replacing it on request. The
 * render thread calls Init once and then Refresh on each pass, while Glint calls arrive under
 * GuiMutex.
 */
#include "GlintGui.h"

#include "GlintLog.h"
#include "Screens/ScreenBase.h"
#include "Screens/ScreenReady.h"
#include "Screens/Screens.h"
#include "Screens/SetupScreens.h"
#include "Screens/TestScreens.h"

GlintGui* g_glintGui = nullptr;

namespace {
// Constructed when the library is loaded, destroyed when it is unloaded.
GlintGui s_glintGui;
}  // namespace

std::mutex& GuiMutex() {
    // Heap-allocated and never freed, so it stays usable for the whole process.
    static auto* mutex = new std::mutex;
    return *mutex;
}

GlintGui::GlintGui() {
    g_glintGui = this;
    // Each factory builds a new screen, and ShowScreen takes ownership of it in m_currentScreen.
    m_screens = {
        {"blank", [] { return new ScreenBlank(); }},
        {"boot", [] { return new ScreenBoot(47); }},
        {"captive.portal", [] { return new ScreenCaptivePortal(); }},
        {"establishing.uplink", [] { return new ScreenEstablishingUplink(); }},
        {"locate", [] { return new ScreenLocate(); }},
        {"no.internet", [] { return new ScreenNoInternet(); }},
        {"no.uplink", [] { return new ScreenNoUplink(); }},
        {"pin.authentication", [] { return new ScreenPinAuthentication(); }},
        {"factory.reset", [] { return new ScreenReset(); }},
        {"restart", [] { return new ScreenRestart(); }},
        {"shutdown", [] { return new ScreenShutdown(); }},
        {"update", [] { return new ScreenUpdate(); }},
        {"ready", [] { return new ScreenReady(); }},
        {"setup.ready", [] { return new ScreenSetupReady(); }},
        {"test.alignment", [] { return new TestAlignment(); }},
        {"test.backlight", [] { return new TestBacklight(); }},
        {"test.burnin", [] { return new TestBurnIn(); }},
        {"test.lcd", [] { return new TestLcd(); }},
        {"test.result", [] { return new TestResult(); }},
    };
}

GlintGui::~GlintGui() {
    m_screens.clear();
    m_currentScreenName.clear();
    m_currentScreen.reset();
}

// Returns false for an unknown name, or when the same screen is already up and force is not set.
// Force rebuilds even the visible screen.
bool GlintGui::ShowScreen(const std::string& name, bool force) {
    auto it = m_screens.find(name);
    if (it == m_screens.end()) {
        LogError("Gui") << "Could not find screen:" << name;
        return false;
    }
    if (force) {
        LogInfo("Gui") << "Force show screen:" << name;
    } else {
        if (m_currentScreen && m_currentScreenName == name) {
            LogDebug("Gui") << "Screen already visible:" << name;
            return false;
        }
        LogInfo("Gui") << "Show screen:" << name;
    }
    // The old screen is destroyed before the new one is created, so two screens never exist at
    // once.
    if (m_currentScreen) m_previousScreen = m_currentScreenName;
    m_currentScreen.reset();
    m_currentScreenName.clear();
    m_currentScreen.reset(it->second());
    m_currentScreenName = name;
    return true;
}

void GlintGui::Init() {
    LogInfo("") << "telvane: v0.0.8-0-g98bed97";
    ResetToDefaults();
    ShowStateScreen(0);
}

// The pending flag is consumed and the state screen is requested at priority 1. A hold of 1 lets
// it through; 2 or more blocks it.
void GlintGui::Refresh() {
    if (!m_refreshPending) return;
    m_refreshPending = false;
    ShowStateScreen(1);
}

void GlintGui::BlankScreen(bool restorePrevious) {
    m_state = restorePrevious ? m_previousScreen : "blank";
    m_holdPriority = 0;
    m_refreshPending = true;
}

void GlintGui::ShowStateScreen(uint8_t priority) {
    // With a hold of 1, a priority-0 request returns here, while a priority-1 request forces a
    // rebuild. Locate mode shows the locate screen whatever the state.
    if (m_holdPriority > priority) return;
    ShowScreen(m_locate ? std::string("locate") : m_state, priority != 0);
}
