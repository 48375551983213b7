/*
 * Connects the display daemon to the system bus. Constructing it starts the bus client with a
 * reconnect every 5 s, and each time the client connects it publishes object "vexo", whose methods
 * check their arguments and forward them to the Glint display calls. Termination signals stay
 * blocked from before construction until the bus reports its first state other than connecting, or
 * until the 2 s gate timer fires, whichever comes first. The uplink name in info requests decides
 * whether the signal poller runs, and its readings reach the display only when they change.
 */
#include "Zorp.h"

#include <telvane/Glint.h>

#include <pthread.h>
#include <signal.h>

#include <map>
#include <typeindex>

#include "Log.h"
#include "TestHooks.h"

namespace bb = qorv::busbridge;

namespace {

// Returns null when the caller left the argument out. The state and locate handlers treat that as
// invalid, while upgrade and info just leave the matching value unchanged.
const bb::blob::attr* First(const bb::client::table& args, const std::string& name) {
    const auto it = args.find(name);
    return it == args.end() ? nullptr : &it->second;
}

// Answers the bus call with the library's invalid-argument error code instead of acting on it.
void InvalidArgument(const std::shared_ptr<bb::client::exchange_ctx>& call) {
    call->respond(bb::error::make_error_code(bb::error::msg::invalid_argument));
}

}  // namespace

// The bus client is bound to an event loop over the same io_context, so bus callbacks, timers and
// poller results all run on the daemon's one loop thread.
Zorp::Zorp(asio::io_context& io)
    : LvglPlatformBase(io), m_loop(std::make_shared<bb::utils::asio::event_loop>(io)),
      m_bus(&bb::client::get_instance(m_loop)), m_systemId(io, SystemId::Proc),
      m_signal(io, [this](int value) { ReportSignal(value); }),
      m_signalGate(io, "SignalGate", [] { BlockTerminationSignals(false); }) {
    // If the bus never reports a state, this timer still unblocks termination signals after 2 s.
    m_signalGate.Start(2);
    AddTestCommands(*this);
    // Hands the display the MAC from the system identity before any bus traffic can arrive.
    Glint::Mac(m_systemId.Mac());
    // Registered before auto_connect, so even the first attempt's outcome reaches OnBusState.
    m_bus->notify_on_state_change([this](bb::client::state state) { OnBusState(state); });
    // The retry delay is a constant 5 s, whatever attempt count is passed in.
    m_bus->auto_connect([](long long) { return std::chrono::seconds(5); });
}

// pthread_sigmask changes only the calling thread's mask, and threads created later inherit it.
// That is why main blocks the signals before Zorp's constructor lets the bus start its thread.
void Zorp::BlockTerminationSignals(bool block) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGQUIT);
    pthread_sigmask(block ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
}

void Zorp::OnBusState(bb::client::state state) {
    // The first attempt's outcome comes from the bus thread's own loop, so
    // its start-up (and the handlers' restore) is over.
    if (state != bb::client::state::connecting && m_signalGate.IsRunning()) {
        // Cancelled before unblocking, so the gate's handler cannot unblock a second time. Once
        // IsRunning is false, later states skip this branch.
        m_signalGate.Cancel();
        BlockTerminationSignals(false);
    }
    switch (state) {
    case bb::client::state::connecting: LogInfo("Ubus") << "connecting"; break;
    case bb::client::state::disconnected: LogInfo("Ubus") << "disconnected"; break;
    case bb::client::state::disconnecting: break;
    case bb::client::state::connected: {
        LogInfo("Ubus") << "connected";
        // These type_index values declare the type each argument must have in the method table
        // handed to the bus.
        const std::type_index u32 = typeid(unsigned int);
        const std::type_index text = typeid(std::string);
        const std::type_index flag = typeid(bool);
        const auto bind = [this](void (Zorp::*fn)(const Call&)) {
            return [this, fn](const Call& call) { (this->*fn)(call); };
        };
        // reset, restart and shutdown take no arguments. Each one sets the bright state of the
        // same name.
        const auto bright = [this](const char* name) {
            return [this, name](const Call&) { SetStateBright(name); };
        };
        const bb::client::methods methods = {
            {"info",
             {bind(&Zorp::OnInfo),
              {{"clients", u32},
               {"meshLinkSpeed", u32},
               {"meshSsid", text},
               {"meshStatus", text},
               {"meshUplinkInterface", text},
               {"pin", u32},
               {"vpnConnectionTime", u32},
               {"usbName", text},
               {"vpnName", text},
               {"vpnStatus", text},
               {"vpnType", text}}}},
            {"locate", {bind(&Zorp::OnLocate), {{"value", flag}}}},
            {"state", {bind(&Zorp::OnState), {{"value", text}}}},
            {"upgrade", {bind(&Zorp::OnUpgrade), {{"seconds", u32}}}},
            {"reset", {bright("reset"), {}}},
            {"restart", {bright("restart"), {}}},
            {"shutdown", {bright("shutdown"), {}}},
        };
        // Runs on every transition to connected, so the object is published again after each
        // reconnect.
        m_bus->add_object("vexo", methods, nullptr);
        break;
    }
    }
}

void Zorp::Shutdown(int code) {
    // The poller and the bus are stopped before the base shutdown, so no signal samples or bus
    // calls arrive during teardown.
    m_signal.Stop();
    m_bus->cancel();
    LvglPlatformBase::Shutdown(code);
}

void Zorp::RequestExit(int, int) { m_stopping = true; }

void Zorp::ReportSignal(int value) {
    // Forwards only changes. For example, reports of -40, -40, -45 reach the display as two calls,
    // -40 then -45. m_lastSignal starts at 0, so a first report of 0 is not forwarded.
    if (value == m_lastSignal) return;
    m_lastSignal = value;
    Glint::MeshSignal(value);
}

void Zorp::SetState(const std::string& name, bool latch) {
    LvglPlatformBase::SetState(name, latch);
    // The base class handles every request, but the display is switched only while no state is
    // latched.
    if (m_latched) return;
    // Built once. A name outside this set is logged and changes nothing on the display.
    static const std::map<std::string, void (*)()> states = {
        {"captivePortal", Glint::StateCaptivePortal},
        {"establishingUplink", Glint::StateEstablishingUplink},
        {"noInternet", Glint::StateNoInternet},
        {"noUplink", Glint::StateNoUplink},
        {"pinAuthentication", Glint::StatePinAuthentication},
        {"setupReady", Glint::StateSetupReady},
        {"ready", Glint::StateReady},
    };
    const auto it = states.find(name);
    if (it == states.end()) {
        LogWarning("Glintd") << "Unsupported state:" << name;
        return;
    }
    it->second();
}

void Zorp::OnState(const Call& call) {
    LogDebug("Glintd") << "State change request";
    const auto* value = First(call->args, "value");
    if (!value) {
        InvalidArgument(call);
        return;
    }
    SetState(value->get<std::string>(), false);
}

void Zorp::OnLocate(const Call& call) {
    LogInfo("Glintd") << "Locate request";
    const auto* value = First(call->args, "value");
    if (!value) {
        InvalidArgument(call);
        return;
    }
    const bool flag = value->get<bool>();
    // A repeated request with the same value does not call the display again.
    if (flag == m_locate) return;
    m_locate = flag;
    Glint::Locate(flag);
}

void Zorp::OnUpgrade(const Call& call) {
    LogDebug("Glintd") << "State 'update' request";
    // Without "seconds", m_updateTime keeps its earlier value and the bright "update" state is
    // still set.
    if (const auto* seconds = First(call->args, "seconds")) m_updateTime = seconds->get<int>();
    SetStateBright("update");
}

void Zorp::OnInfo(const Call& call) {
    LogDebug("Glintd") << "Info request";
    const auto& args = call->args;
    if (const auto* uplink = First(args, "meshUplinkInterface")) {
        const std::string& name = uplink->get<std::string>();
        // Acts only when the uplink name changes.
        if (name != m_uplink) {
            m_uplink = name;
            Glint::MeshUplinkInterface(name);
            // An uplink whose name starts with "ath" gets signal polling. For example, "ath0"
            // points the poller at that interface and starts it if it is idle, while "eth0" stops
            // it and reports the fixed level -96.
            if (name.compare(0, 3, "ath") == 0) {
                m_signal.SetInterface(name);
                if (!m_signal.IsRunning()) m_signal.Start();
            } else {
                m_signal.Stop();
                ReportSignal(-96);
            }
        }
    }
    // Each info field is optional. A setter runs only for a key that is present, so an absent key
    // leaves the displayed value as it was.
    const auto number = [&args](const char* name, bool (*setter)(int)) {
        if (const auto* value = First(args, name)) setter(value->get<int>());
    };
    const auto text = [&args](const char* name, bool (*setter)(const std::string&)) {
        if (const auto* value = First(args, name)) setter(value->get<std::string>());
    };
    number("clients", Glint::Clients);
    number("meshLinkSpeed", Glint::MeshLinkSpeed);
    text("meshSsid", Glint::MeshSsid);
    text("meshStatus", Glint::MeshStatus);
    number("pin", Glint::Pin);
    number("vpnConnectionTime", Glint::VpnConnectionTime);
    text("usbName", Glint::UsbName);
    text("vpnName", Glint::VpnName);
    text("vpnStatus", Glint::VpnStatus);
    text("vpnType", Glint::VpnType);
}
