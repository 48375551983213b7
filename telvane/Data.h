// The display model: `Slots`, the observer interface every screen implements,
// and `Data`, which keeps the last value of everything the screens show.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "lvgl.h"

using SteadyTime = std::chrono::steady_clock::time_point;

// Observer of the display model. Each cb_ operation returns whether the
// receiver's stored value changed; the defaults do nothing.
class Slots {
public:
    // With `registered` the object joins the end of the observer list.
    explicit Slots(bool registered);
    // A copy registers itself under its own address when the source was registered.
    Slots(const Slots& other);
    // Registration is bound to the object's address at construction, so assignment is not allowed.
    Slots& operator=(const Slots&) = delete;
    // Virtual so that deleting through a Slots pointer runs the derived destructor before this one
    // unlinks the object.
    virtual ~Slots();

    // Each default reports no change, so an observer overrides only the fields it shows.
    virtual bool cb_Rotate(int) { return false; }
    virtual bool cb_State(const std::string&) { return false; }
    virtual bool cb_Mac(const std::string&) { return false; }
    virtual bool cb_MeshSsid(const std::string&) { return false; }
    virtual bool cb_MeshStatus(const std::string&) { return false; }
    virtual bool cb_MeshUplinkInterface(const std::string&) { return false; }
    virtual bool cb_UsbName(const std::string&) { return false; }
    virtual bool cb_VpnName(const std::string&) { return false; }
    virtual bool cb_VpnStatus(const std::string&) { return false; }
    virtual bool cb_VpnType(const std::string&) { return false; }
    virtual bool cb_BootTime(int) { return false; }
    virtual bool cb_Brightness(int) { return false; }
    virtual bool cb_Clients(int) { return false; }
    virtual bool cb_MeshLinkSpeed(int) { return false; }
    virtual bool cb_MeshSignal(int) { return false; }
    virtual bool cb_Pin(int) { return false; }
    virtual bool cb_UpdateTime(int) { return false; }
    virtual bool cb_VpnConnectionTime(int) { return false; }
    virtual bool cb_Adopted(bool) { return false; }
    virtual bool cb_Locate(bool) { return false; }
    virtual bool cb_TestResultFailureText(const std::string&) { return false; }
    virtual bool cb_TestAlignmentNumber(int) { return false; }
    virtual bool cb_TestBrightness(int) { return false; }
    virtual bool cb_TestColor(int) { return false; }
    virtual bool cb_TestBurnInExecutionTime(int) { return false; }
    virtual bool cb_TestBurninResultCallback(const std::function<void(int)>&) { return false; }

    bool IsRegistered() const { return m_registered; }
    // The registered observers in registration order, and their count.
    static Slots* const* Observers();
    static size_t ObserverCount();

private:
    // Fixed at construction. It tells the destructor whether to search the observer list.
    bool m_registered;
};

// The model's fields and their setters. Built unregistered: it is told every
// change first, and observers only when it reports one.
class Data : public Slots {
public:
    // Creates the two TTF fonts and falls back to lv_font_l19 and lv_font_l22 when creation fails.
    Data();
    ~Data() override;

    bool cb_Rotate(int rotation) override;
    bool cb_State(const std::string& state) override;
    bool cb_Mac(const std::string& v) override;
    bool cb_MeshSsid(const std::string& v) override;
    bool cb_MeshStatus(const std::string& v) override;
    bool cb_MeshUplinkInterface(const std::string& v) override;
    bool cb_UsbName(const std::string& v) override;
    bool cb_VpnName(const std::string& v) override;
    bool cb_VpnStatus(const std::string& v) override;
    bool cb_VpnType(const std::string& v) override;
    bool cb_BootTime(int v) override;
    bool cb_Brightness(int v) override;
    bool cb_Clients(int v) override;
    bool cb_MeshLinkSpeed(int v) override;
    bool cb_MeshSignal(int v) override;
    bool cb_Pin(int v) override;
    bool cb_UpdateTime(int v) override;
    bool cb_VpnConnectionTime(int seconds) override;
    bool cb_Adopted(bool v) override;
    bool cb_Locate(bool v) override;
    bool cb_TestResultFailureText(const std::string& v) override;
    bool cb_TestAlignmentNumber(int v) override;
    bool cb_TestBrightness(int v) override;
    bool cb_TestColor(int v) override;
    bool cb_TestBurnInExecutionTime(int v) override;
    bool cb_TestBurninResultCallback(const std::function<void(int)>& f) override;

    // A state screen requested with a priority below this hold is skipped. A hold of 0 releases it
    // and also schedules a refresh.
    void SetHold(uint8_t priority);
    void ReleaseHold();
    bool IsFullLayout() const { return true; }
    void ResetToDefaults();

    // Marks that no VPN connection start is known. cb_VpnStatus sets it and compares against it.
    static constexpr SteadyTime kNoTime = SteadyTime::min();

    // Name of the state screen to show. The value "blank" stops cb_Rotate from scheduling a
    // refresh.
    std::string m_state;
    std::string m_mac;
    std::string m_meshSsid;
    std::string m_meshStatus;
    std::string m_meshUplinkInterface;
    std::string m_usbName;
    std::string m_vpnName;
    std::string m_vpnStatus;
    std::string m_vpnType;
    int32_t m_bootTime = 0;
    int32_t m_brightness = 0;
    int32_t m_rotation = 0;
    int32_t m_clients = 0;
    int32_t m_meshLinkSpeed = 0;
    int32_t m_meshSignal = 0;
    int32_t m_pin = 0;
    int32_t m_updateTime = 0;
    // kNoTime while the VPN is not active; otherwise, the moment the connection came up.
    SteadyTime m_vpnConnectionStart{};
    bool m_adopted = false;
    bool m_locate = false;
    std::string m_testResultFailureText;
    int32_t m_testAlignmentNumber = 0;
    int32_t m_testBrightness = 0;
    int32_t m_testBurnInExecutionTime = 0;
    int32_t m_testColor = 0;
    // Compared with the priority a state screen is requested at. A hold of 1 blocks only
    // priority-0 requests. A hold of 2 also blocks priority-1 requests, such as refreshes and
    // tests.
    uint8_t m_holdPriority = 0;
    // Set by hold changes, rotation and blanking. GlintGui::Refresh consumes it on the render
    // thread.
    bool m_refreshPending = false;
    // Screen name that BlankScreen(true) restores. ShowScreen records the replaced screen here.
    std::string m_previousScreen;
    // Never null after construction: it points to either the owned TTF font or its built-in
    // fallback.
    const lv_font_t* fontGonotoBold17 = nullptr;
    const lv_font_t* fontGonotoBold21 = nullptr;
    std::function<void(int)> m_testBurninResultCallback;

private:
    // Owned by Data and destroyed in its destructor. It is null when creation failed.
    lv_font_t* m_ownFont17 = nullptr;
    lv_font_t* m_ownFont21 = nullptr;
};
