// The screens of the screen table.
#pragma once

#include <memory>
#include <string>

#include "Screens/ScreenBase.h"
#include "Widgets/UAnimation.h"
#include "Widgets/ULabel.h"
#include "Widgets/UTimer.h"
#include "Widgets/UWidgets.h"

// A title and one picture; changes only when replaced.
class PlainStateScreen : public ScreenBase {
public:
    struct Layout {
        const char* title;
        lv_coord_t titleWidth;  // 0: natural width
        const lv_img_dsc_t* image;
        lv_align_t imageAlign;
        lv_coord_t imageX;
        lv_coord_t imageY;
    };
    explicit PlainStateScreen(const Layout& layout);

protected:
    ULabel m_title;
    UImage m_image;
};

class ScreenNoUplink : public PlainStateScreen {
public:
    ScreenNoUplink();
};
class ScreenCaptivePortal : public PlainStateScreen {
public:
    ScreenCaptivePortal();
};
class ScreenEstablishingUplink : public PlainStateScreen {
public:
    ScreenEstablishingUplink();
};
class ScreenNoInternet : public PlainStateScreen {
public:
    ScreenNoInternet();
};
class ScreenShutdown : public PlainStateScreen {
public:
    ScreenShutdown();
};
class ScreenRestart : public PlainStateScreen {
public:
    ScreenRestart();
};
class ScreenReset : public PlainStateScreen {
public:
    ScreenReset();
};

class ScreenPinAuthentication : public ScreenBase {
public:
    ScreenPinAuthentication();
    bool cb_Pin(int pin) override;

private:
    ULabel m_pin;
    ULabel m_prompt;
    UImage m_image;
};

class ScreenBlank : public ScreenBase {
public:
    ScreenBlank();
};

// The progress bar of the expected boot time; holds until a state arrives.
class ScreenBoot : public ScreenBase {
public:
    explicit ScreenBoot(int initial);
    bool cb_State(const std::string& name) override;
    bool cb_BootTime(int seconds) override;

private:
    UImage m_logo;
    UBar m_bar;
};

// A percentage ring over the expected update time.
class ScreenUpdate : public ScreenBase {
public:
    ScreenUpdate();
    bool cb_State(const std::string& name) override;
    bool cb_UpdateTime(int seconds) override;
    int ShownNumber() const;

private:
    void Progress(int seconds, int from, int to);
    void SetProgress(int percent);

    ULabel m_title;
    ULabel m_number;
    ULabel m_percent;
    UArc m_ring;
    std::unique_ptr<UAnimation> m_progress;
};

// A pulsing ring around the logo so that the device can be found.
class ScreenLocate : public ScreenBase {
public:
    ScreenLocate();
    bool cb_Adopted(bool adopted) override;

private:
    UImage m_logo;
    UArc m_ring;
    UAnimation m_ringAnimation;
    UTimer m_timeout;
};
