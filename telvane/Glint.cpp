/*
 * The library's public API. Each call takes GuiMutex, so it waits while the render thread starts
 * up or runs a pass. It then hands its value to g_glintGui->Notify as a Slots member pointer.
 * State calls also set the state name and request the state screen at priority 0, while test calls
 * request it at priority 1, so a hold of 1 does not block them.
 */
#include "telvane/Glint.h"

#include <mutex>

#include "Drivers/Linux/Driver.h"
#include "GlintGui.h"
#include "GlintLog.h"

namespace Glint {
namespace {

using Lock = std::lock_guard<std::mutex>;

// Args comes from the member pointer and Value from the argument, so the argument need not match
// the parameter type exactly. The result is what Notify returns.
template <typename... Args, typename Value>
bool Set(bool (Slots::*operation)(Args...), const Value& value) {
    Lock lock(GuiMutex());
    return g_glintGui->Notify(operation, value);
}

// The caller must hold GuiMutex. The state is notified first so that ShowStateScreen sees the new
// name.
void State(const char* name, uint8_t priority) {
    g_glintGui->Notify(&Slots::cb_State, std::string(name));
    g_glintGui->ShowStateScreen(priority);
}

// Priority 0, so any hold keeps the current screen.
void LockedState(const char* name) {
    Lock lock(GuiMutex());
    State(name, 0);
}

// A test: its value always reaches the observers, then its screen is shown
// even over a holding screen.
template <typename Value>
void LockedTest(bool (Slots::*operation)(Value), Value value, const char* name) {
    Lock lock(GuiMutex());
    g_glintGui->Notify(operation, value);
    State(name, 1);
}

}  // namespace

void SetLogCallback(std::function<void(char, const std::string&, const std::string&)> callback) {
    SetGlintLogSink(std::move(callback));
}

void Init(int brightness, Rotate rotation) {
    // Static because the render thread keeps a pointer to it. A rotation outside 0..3 leaves 0.
    static RenderParameters parameters{0, "/sys/class/backlight/soc:backlight@bl0/", 0};
    static bool started = false;
    // A second call, even after Exit, only logs.
    if (started) {
        LogError("Gui") << "Already started";
        return;
    }
    started = true;
    if (rotation >= 0 && rotation <= 3) parameters.rotation = rotation;
    parameters.brightness = brightness;
    parameters.backlightDirectory = "/sys/class/backlight/soc:backlight@bl0/";
    StartRenderThread(parameters);
    // StartRenderThread returns while the render thread still holds the mutex, so this call waits
    // until start-up has finished.
    Brightness(brightness);
}

void Exit() { StopRenderThread(); }

bool SetTestBurninResultCallback(const std::function<void(int)>& callback) {
    return Set(&Slots::cb_TestBurninResultCallback, callback);
}
void Rotation(Rotate rotation) { Set(&Slots::cb_Rotate, static_cast<int>(rotation)); }
void Brightness(int percent) { Set(&Slots::cb_Brightness, percent); }
bool Clients(int count) { return Set(&Slots::cb_Clients, count); }
bool MeshLinkSpeed(int speed) { return Set(&Slots::cb_MeshLinkSpeed, speed); }
bool MeshSignal(int dbm) { return Set(&Slots::cb_MeshSignal, dbm); }
bool Pin(int pin) { return Set(&Slots::cb_Pin, pin); }
bool VpnConnectionTime(int seconds) { return Set(&Slots::cb_VpnConnectionTime, seconds); }
bool Mac(const std::string& mac) { return Set(&Slots::cb_Mac, mac); }
bool MeshSsid(const std::string& ssid) { return Set(&Slots::cb_MeshSsid, ssid); }
bool MeshStatus(const std::string& status) { return Set(&Slots::cb_MeshStatus, status); }
bool MeshUplinkInterface(const std::string& interface) { return Set(&Slots::cb_MeshUplinkInterface, interface); }
bool UsbName(const std::string& name) { return Set(&Slots::cb_UsbName, name); }
bool VpnName(const std::string& name) { return Set(&Slots::cb_VpnName, name); }
bool VpnStatus(const std::string& status) { return Set(&Slots::cb_VpnStatus, status); }
bool VpnType(const std::string& type) { return Set(&Slots::cb_VpnType, type); }
bool Locate(bool locate) { return Set(&Slots::cb_Locate, locate); }
bool Adopted(bool adopted) { return Set(&Slots::cb_Adopted, adopted); }

// The update time and the state go in under one lock, so the update screen is built with the new
// time.
void StateUpdate(int seconds) {
    Lock lock(GuiMutex());
    g_glintGui->Notify(&Slots::cb_UpdateTime, seconds);
    State("update", 0);
}
void StateCaptivePortal() { LockedState("captive.portal"); }
void StateEstablishingUplink() { LockedState("establishing.uplink"); }
void StateFactoryReset() { LockedState("factory.reset"); }
void StateNoInternet() { LockedState("no.internet"); }
void StateNoUplink() { LockedState("no.uplink"); }
void StatePinAuthentication() { LockedState("pin.authentication"); }
void StateReady() { LockedState("ready"); }
void StateRestart() { LockedState("restart"); }
void StateSetupReady() { LockedState("setup.ready"); }
void StateShutdown() { LockedState("shutdown"); }

void TestAlignment(int pattern) { LockedTest<int>(&Slots::cb_TestAlignmentNumber, pattern, "test.alignment"); }
void TestBacklight(int percent) { LockedTest<int>(&Slots::cb_TestBrightness, percent, "test.backlight"); }
void TestBurnIn(int seconds) { LockedTest<int>(&Slots::cb_TestBurnInExecutionTime, seconds, "test.burnin"); }
void TestLcd(int rgb) { LockedTest<int>(&Slots::cb_TestColor, rgb, "test.lcd"); }
void TestResult(const std::string& failureText) {
    // The template argument is given explicitly, because deducing Value from both the member
    // pointer and the argument would conflict (const std::string& against std::string).
    LockedTest<const std::string&>(&Slots::cb_TestResultFailureText, failureText, "test.result");
}

}  // namespace Glint
