// The screen of normal operation: mesh badge, clients count, and a carousel
// of the uplink page and the VPN page, each an observer of its own.
#pragma once

#include "Screens/ScreenBase.h"
#include "Widgets/UBarGraph.h"
#include "Widgets/ULabel.h"
#include "Widgets/USlideAnimation.h"
#include "Widgets/UTimer.h"
#include "Widgets/UWidgets.h"

// The uplink in use: mesh Wi-Fi with its signal, Ethernet or USB.
class WPageUplink : public Slots, public UObject {
public:
    explicit WPageUplink(UBase& parent);
    bool cb_MeshSsid(const std::string&) override { return Refresh(); }
    bool cb_MeshStatus(const std::string&) override { return Refresh(); }
    bool cb_MeshUplinkInterface(const std::string&) override { return Refresh(); }
    bool cb_UsbName(const std::string&) override { return Refresh(); }
    bool cb_MeshSignal(int) override { return Refresh(); }
    bool cb_MeshLinkSpeed(int) override { return true; }

private:
    bool Refresh();

    UImage m_icon;
    UBarGraph m_bars;
    ULabel m_status;
    ULabel m_name;
    ULabel m_searching;
};

// The VPN connection and how long it has been up; it leaves the carousel's
// turns while no VPN is active or connecting.
class WPageVpn : public Slots, public UObject {
public:
    explicit WPageVpn(UBase& parent);
    bool cb_VpnName(const std::string&) override { return Refresh(); }
    bool cb_VpnStatus(const std::string&) override { return Refresh(); }
    bool cb_VpnType(const std::string&) override { return Refresh(); }
    bool cb_VpnConnectionTime(int) override { return Tick(), true; }

private:
    bool Refresh();
    void Tick();

    UImage m_icon;
    ULabel m_name;
    ULabel m_status;
    UTimer m_tick;
};

class ScreenReady : public ScreenBase {
public:
    ScreenReady();
    bool cb_MeshStatus(const std::string& status) override;
    bool cb_Clients(int count) override;

    USlideAnimation& Slider() { return m_slider; }

private:
    UImage m_badge;
    USlideAnimation m_slider;
    UImage m_divider;
    UImage m_clientsIcon;
    ULabel m_clients;
};
