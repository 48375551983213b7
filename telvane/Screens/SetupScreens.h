// The setup screens: waiting for the phone (MAC and QR pages in turns), and
// the "Connected" / "Setup Complete" confirmations that hold for 3 s.
#pragma once

#include "Screens/ScreenBase.h"
#include "Widgets/ULabel.h"
#include "Widgets/USlideAnimation.h"
#include "Widgets/UTimer.h"
#include "Widgets/UWidgets.h"

class PageSetupReadyMac : public ScreenBase {
public:
    explicit PageSetupReadyMac(UBase& parent);
    bool cb_Mac(const std::string& mac) override;

private:
    ULabel m_title;
    ULabel m_mac;
    UImage m_image;
};

class PageSetupReadyQr : public ScreenBase {
public:
    explicit PageSetupReadyQr(UBase& parent);

private:
    ULabel m_title;
    UImage m_qr;
};

class ScreenSetupReady : public ScreenBase {
public:
    ScreenSetupReady();
    bool cb_State(const std::string& name) override;

private:
    ULabel m_confirmation;
    UImage m_illustration;
    USlideAnimation m_slider;
    UTimer m_release;
};

class ScreenSetupProgress : public ScreenBase {
public:
    ScreenSetupProgress();
    bool cb_State(const std::string& name) override;

private:
    ULabel m_title;
    ULabel m_detail;
    UImage m_image;
    UTimer m_release;
};
