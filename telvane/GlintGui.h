// The root object of the GUI: the display model, the screen table and the one
// visible screen. Screens reach the model through `g_glintGui`.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "Data.h"

class ScreenBase;

class GlintGui : public Data {
public:
    GlintGui();
    ~GlintGui() override;

    // Makes the named screen the visible one; with `force` also when it is
    // already visible (rebuilt from scratch). False when nothing was shown.
    bool ShowScreen(const std::string& name, bool force);
    // Start-up on the render thread: banner, model defaults, first screen.
    void Init();
    // At the start of every render pass: rebuild the state screen when asked.
    void Refresh();
    void BlankScreen(bool restorePrevious);
    // Shows the screen of the current state unless the hold is above `priority`.
    void ShowStateScreen(uint8_t priority);

    // Tells the model and, when it changed, every observer in list order.
    template <typename... Args, typename Value>
    bool Notify(bool (Slots::*operation)(Args...), const Value& value) {
        if (!(this->*operation)(value)) return false;
        for (size_t i = 0; i < Slots::ObserverCount(); ++i) (Slots::Observers()[i]->*operation)(value);
        return true;
    }

    const std::string& CurrentScreenName() const { return m_currentScreenName; }
    ScreenBase* CurrentScreen() const { return m_currentScreen.get(); }

    std::unique_ptr<ScreenBase> m_currentScreen;
    std::string m_currentScreenName;
    std::map<std::string, std::function<ScreenBase*()>> m_screens;
};

extern GlintGui* g_glintGui;

// The one GUI mutex: every Glint call and every render pass hold it.
std::mutex& GuiMutex();
