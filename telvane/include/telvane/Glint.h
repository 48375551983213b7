// Glint: the front-panel GUI library's interface. The display daemon hands
// over values, announces the device state and starts the factory tests; the
// library renders the matching screen into the framebuffer on its own render
// thread. Every function except SetLogCallback, Init and Exit holds the one
// GUI mutex for its whole run. Call order: SetLogCallback, Init, the rest,
// Exit last.
#pragma once

#include <functional>
#include <string>

namespace Glint {

// Display rotation in quarter turns.
enum Rotate { Rotate0 = 0, Rotate90 = 1, Rotate180 = 2, Rotate270 = 3 };

// Installs the log sink (level 'D', 'I' or 'E', tag, text); an empty function
// restores the default, standard output. Not synchronised: call before Init.
void SetLogCallback(std::function<void(char level, const std::string& tag, const std::string& text)> callback);
// Starts the GUI; returns once the render thread has drawn the first frame and
// set the backlight.
void Init(int brightness, Rotate rotation);
// Stops the render thread and waits for it; the panel keeps its last frame.
void Exit();

// Values. The bool results say whether the model's value changed.
bool SetTestBurninResultCallback(const std::function<void(int)>& callback);
void Rotation(Rotate rotation);
void Brightness(int percent);
bool Clients(int count);
bool MeshLinkSpeed(int speed);
bool MeshSignal(int dbm);
bool Pin(int pin);
bool VpnConnectionTime(int seconds);
bool Mac(const std::string& mac);
bool MeshSsid(const std::string& ssid);
bool MeshStatus(const std::string& status);
bool MeshUplinkInterface(const std::string& interface);
bool UsbName(const std::string& name);
bool VpnName(const std::string& name);
bool VpnStatus(const std::string& status);
bool VpnType(const std::string& type);
bool Locate(bool locate);
bool Adopted(bool adopted);

// Device states: each shows its screen unless the visible one holds.
void StateUpdate(int seconds);
void StateCaptivePortal();
void StateEstablishingUplink();
void StateFactoryReset();
void StateNoInternet();
void StateNoUplink();
void StatePinAuthentication();
void StateReady();
void StateRestart();
void StateSetupReady();
void StateShutdown();

// Factory tests: always shown, even over a holding screen.
void TestAlignment(int pattern);
void TestBacklight(int percent);
void TestBurnIn(int seconds);
void TestLcd(int rgb);
void TestResult(const std::string& failureText);

}  // namespace Glint
