/*
 * Holds the display model and the observer registry. A Slots object built with registration adds
 * itself to a process-wide list and removes itself when destroyed, and Observers() exposes that
 * list in order. Data's cb_ setters write each field through Store, which logs the value and
 * reports whether it changed. A few setters also move the hold and refresh flags that decide when
 * the state screen is shown again.
 */
#include "Data.h"

#include <algorithm>
#include <vector>

#include "Clock.h"
#include "Drivers/Linux/Driver.h"
#include "GlintLog.h"

// The TrueType font linked into the library (Resources/font.S).
extern "C" const uint8_t _binary_Resources_Fonts_GoNotoCurrent_Bold_ttf_start[];
extern "C" const uint64_t _binary_Resources_Fonts_GoNotoCurrent_Bold_ttf_size;

namespace {

std::vector<Slots*>& ObserverList() {
    // Never destroyed: screens leave the list while static objects go.
    static auto* list = new std::vector<Slots*>;
    return *list;
}

// Writes the value only when it differs, logging the field name and the new value at the given
// level ('D' unless a caller passes another). Its result is the change flag that most cb_ setters
// return.
template <typename T>
bool Store(T& field, const T& value, const char* name, char level = 'D') {
    if (field == value) return false;
    GlintLog(level, "Data") << name << value;
    field = value;
    return true;
}

// Builds a TrueType font of the given pixel size from the linked font data. On failure it logs and
// returns null, and the Data constructor then uses a built-in font instead.
lv_font_t* CreateFont(lv_coord_t size, const char* name) {
    lv_font_t* font = lv_tiny_ttf_create_data(_binary_Resources_Fonts_GoNotoCurrent_Bold_ttf_start,
                                              static_cast<size_t>(_binary_Resources_Fonts_GoNotoCurrent_Bold_ttf_size), size);
    if (!font) LogError("Data") << (std::string("Failed to create ") + name);
    return font;
}

}  // namespace

Slots::Slots(bool registered) : m_registered(registered) {
    if (registered) ObserverList().push_back(this);
}

// A copy joins the list under its own address when the source is registered, so each destructor
// later removes only its own entry.
Slots::Slots(const Slots& other) : Slots(other.m_registered) {}

Slots::~Slots() {
    if (!m_registered) return;
    auto& list = ObserverList();
    auto it = std::find(list.begin(), list.end(), this);
    if (it != list.end()) list.erase(it);
}

// The pointer comes from the vector, so any later registration or destruction of a registered
// Slots can invalidate it. Read it together with ObserverCount.
Slots* const* Slots::Observers() { return ObserverList().data(); }
size_t Slots::ObserverCount() { return ObserverList().size(); }

Data::Data() : Slots(false) {
    m_ownFont17 = CreateFont(17, "fontGonotoBold17");
    m_ownFont21 = CreateFont(21, "fontGonotoBold21");
    fontGonotoBold17 = m_ownFont17 ? m_ownFont17 : &lv_font_l19;
    fontGonotoBold21 = m_ownFont21 ? m_ownFont21 : &lv_font_l22;
}

Data::~Data() {
    lv_tiny_ttf_destroy(m_ownFont17);
    lv_tiny_ttf_destroy(m_ownFont21);
}

// Only 0 to 3 are accepted. An unchanged rotation returns false before the display is touched. A
// new one is applied at once and, unless the state is "blank", clears any hold and asks the next
// refresh to show the state screen again.
bool Data::cb_Rotate(int rotation) {
    if (rotation < 0 || rotation > 3) {
        LogError("Data") << "Unsupported display rotation";
        return false;
    }
    if (!Store(m_rotation, rotation, "cb_Rotate")) return false;
    SetDisplayRotation(rotation);
    if (m_state != "blank") {
        m_holdPriority = 0;
        m_refreshPending = true;
    }
    return true;
}

bool Data::cb_State(const std::string& v) { return Store(m_state, v, "cb_State"); }
bool Data::cb_Mac(const std::string& v) { return Store(m_mac, v, "cb_Mac"); }
bool Data::cb_MeshSsid(const std::string& v) { return Store(m_meshSsid, v, "cb_MeshSsid"); }
bool Data::cb_MeshStatus(const std::string& v) { return Store(m_meshStatus, v, "cb_MeshStatus"); }
bool Data::cb_MeshUplinkInterface(const std::string& v) {
    return Store(m_meshUplinkInterface, v, "cb_MeshUplinkInterface", 'I');
}
bool Data::cb_UsbName(const std::string& v) { return Store(m_usbName, v, "cb_UsbName"); }
bool Data::cb_VpnName(const std::string& v) { return Store(m_vpnName, v, "cb_VpnName"); }

// The start time is set on the first "active" and kept while further "active" reports arrive. Any
// other status resets it to kNoTime. The result reflects only the status string, not the start
// time.
bool Data::cb_VpnStatus(const std::string& v) {
    if (v != "active") m_vpnConnectionStart = kNoTime;
    else if (m_vpnConnectionStart == kNoTime) m_vpnConnectionStart = telvane::Now();
    return Store(m_vpnStatus, v, "cb_VpnStatus");
}

bool Data::cb_VpnType(const std::string& v) { return Store(m_vpnType, v, "cb_VpnType"); }
bool Data::cb_BootTime(int v) { return Store(m_bootTime, v, "cb_BootTime"); }
bool Data::cb_Brightness(int v) { return Store(m_brightness, v, "cb_Brightness"); }
bool Data::cb_Clients(int v) { return Store(m_clients, v, "cb_Clients"); }
bool Data::cb_MeshLinkSpeed(int v) { return Store(m_meshLinkSpeed, v, "cb_MeshLinkSpeed"); }
bool Data::cb_MeshSignal(int v) { return Store(m_meshSignal, v, "cb_MeshSignal"); }
bool Data::cb_Pin(int v) { return Store(m_pin, v, "cb_Pin"); }
bool Data::cb_UpdateTime(int v) { return Store(m_updateTime, v, "cb_UpdateTime"); }

// Turns an uptime into a start point: 90 seconds gives Now() minus 90 s. It returns true even when
// the start did not move.
bool Data::cb_VpnConnectionTime(int seconds) {
    SteadyTime start = telvane::Now() - std::chrono::seconds(static_cast<int64_t>(seconds));
    if (start != m_vpnConnectionStart) {
        LogDebug("Data") << "cb_VpnConnectionTime" << static_cast<int64_t>(start.time_since_epoch().count());
        m_vpnConnectionStart = start;
    }
    return true;
}

bool Data::cb_Adopted(bool v) { return Store(m_adopted, v, "cb_Adopted"); }
bool Data::cb_Locate(bool v) { return Store(m_locate, v, "cb_Locate"); }

// The test setters return true even for an unchanged value, so every call counts as a change.
bool Data::cb_TestResultFailureText(const std::string& v) {
    Store(m_testResultFailureText, v, "cb_TestResultFailureText");
    return true;
}
bool Data::cb_TestAlignmentNumber(int v) {
    Store(m_testAlignmentNumber, v, "cb_TestAlignmentNumber");
    return true;
}
bool Data::cb_TestBrightness(int v) {
    // Clamps the value to 0..100: 150 gives 100, 0 or -5 give 0, and 42 stays 42.
    v = v >= 100 ? 100 : (v < 1 ? 0 : v);
    Store(m_testBrightness, v, "cb_TestBrightness");
    return true;
}
bool Data::cb_TestColor(int v) {
    Store(m_testColor, v, "cb_TestColor");
    return true;
}
bool Data::cb_TestBurnInExecutionTime(int v) {
    Store(m_testBurnInExecutionTime, v, "cb_TestBurnInExecutionTime");
    return true;
}
bool Data::cb_TestBurninResultCallback(const std::function<void(int)>& f) {
    m_testBurninResultCallback = f;
    return true;
}

void Data::SetHold(uint8_t priority) {
    m_holdPriority = priority;
    if (priority == 0) m_refreshPending = true;
}

void Data::ReleaseHold() {
    m_holdPriority = 0;
    m_refreshPending = true;
}

void Data::ResetToDefaults() {
    m_state = "boot";
    m_mac.clear();
    m_meshSsid.clear();
    m_meshStatus.clear();
    m_meshUplinkInterface.clear();
    m_usbName.clear();
    m_vpnName.clear();
    m_vpnStatus.clear();
    m_vpnType.clear();
    m_bootTime = 30;
    m_brightness = 0;
    // The rotation is read back from the display, so later cb_Rotate calls compare against the
    // rotation actually in use. This needs the display to be registered first.
    m_rotation = GetDisplayRotation();
    m_clients = 0;
    m_meshLinkSpeed = 0;
    m_meshSignal = 0;
    m_pin = 0;
    m_updateTime = 60;
    m_vpnConnectionStart = kNoTime;
    m_adopted = false;
    m_locate = false;
    m_testResultFailureText.clear();
    m_testAlignmentNumber = 0;
    m_testBrightness = 50;
    m_testBurnInExecutionTime = -1;
    m_testColor = 0;
    m_holdPriority = 0;
    m_refreshPending = false;
    m_previousScreen = "boot";
}
