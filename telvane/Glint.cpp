#include "telvane/Glint.h"

#include <mutex>

#include "Drivers/Linux/Driver.h"
#include "GlintGui.h"
#include "GlintLog.h"

namespace Glint {
namespace {

using Lock = std::lock_guard<std::mutex>;

template <typename... Args, typename Value>
bool Set(bool (Slots::*operation)(Args...), const Value& value) {
    Lock lock(GuiMutex());
    return g_glintGui->Notify(operation, value);
}

void State(const char* name, uint8_t priority) {
    g_glintGui->Notify(&Slots::cb_State, std::string(name));
    g_glintGui->ShowStateScreen(priority);
}

}  // namespace

void SetLogCallback(std::function<void(char, const std::string&, const std::string&)> callback) {
    SetGlintLogSink(std::move(callback));
}

void Init(int brightness, Rotate rotation) {
    static RenderParameters parameters{0, "/sys/class/backlight/soc:backlight@bl0/", 0};
    static bool started = false;
    if (started) {
        LogError("Gui") << "Already started";
        return;
    }
    started = true;
    if (rotation >= 0 && rotation <= 3) parameters.rotation = rotation;
    parameters.brightness = brightness;
    parameters.backlightDirectory = "/sys/class/backlight/soc:backlight@bl0/";
    StartRenderThread(parameters);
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

void StateUpdate(int seconds) {
    Lock lock(GuiMutex());
    g_glintGui->Notify(&Slots::cb_UpdateTime, seconds);
    State("update", 0);
}
void StateCaptivePortal() {
    Lock lock(GuiMutex());
    State("captive.portal", 0);
}
void StateEstablishingUplink() {
    Lock lock(GuiMutex());
    State("establishing.uplink", 0);
}
void StateFactoryReset() {
    Lock lock(GuiMutex());
    State("factory.reset", 0);
}
void StateNoInternet() {
    Lock lock(GuiMutex());
    State("no.internet", 0);
}
void StateNoUplink() {
    Lock lock(GuiMutex());
    State("no.uplink", 0);
}
void StatePinAuthentication() {
    Lock lock(GuiMutex());
    State("pin.authentication", 0);
}
void StateReady() {
    Lock lock(GuiMutex());
    State("ready", 0);
}
void StateRestart() {
    Lock lock(GuiMutex());
    State("restart", 0);
}
void StateSetupReady() {
    Lock lock(GuiMutex());
    State("setup.ready", 0);
}
void StateShutdown() {
    Lock lock(GuiMutex());
    State("shutdown", 0);
}

void TestAlignment(int pattern) {
    Lock lock(GuiMutex());
    g_glintGui->Notify(&Slots::cb_TestAlignmentNumber, pattern);
    State("test.alignment", 1);
}
void TestBacklight(int percent) {
    Lock lock(GuiMutex());
    g_glintGui->Notify(&Slots::cb_TestBrightness, percent);
    State("test.backlight", 1);
}
void TestBurnIn(int seconds) {
    Lock lock(GuiMutex());
    g_glintGui->Notify(&Slots::cb_TestBurnInExecutionTime, seconds);
    State("test.burnin", 1);
}
void TestLcd(int rgb) {
    Lock lock(GuiMutex());
    g_glintGui->Notify(&Slots::cb_TestColor, rgb);
    State("test.lcd", 1);
}
void TestResult(const std::string& failureText) {
    Lock lock(GuiMutex());
    g_glintGui->Notify(&Slots::cb_TestResultFailureText, failureText);
    State("test.result", 1);
}

}  // namespace Glint
