/*
 * Runs the daemon's lifecycle and its command socket. PlatformBase arms the termination signals at
 * construction. It turns a signal, or the delayed exit started by RequestExit, into Shutdown,
 * which cancels the signals and the timer, records the exit code and stops the loop.
 * LvglPlatformBase loads the settings, starts the GUI library and fills a table from command name
 * to handler. HandleCommand looks up each request's "command" and presets status "ok", so a
 * handler only writes on error or to add data, then serialises the reply. Its Shutdown stops the
 * settings and the server and exits the GUI library before the base stops the loop.
 */
#include "PlatformBase.h"

#include <csignal>
#include <cstdlib>
#include <cstring>

#include <telvane/Glint.h>

#include "Json.h"
#include "Log.h"

namespace {
// The path given to Settings; when no file exists there, Settings first moves a copy from its
// legacy directories onto it.
const char* const kSettingsPath = "/etc/glintd/glintd.conf";

// Overwrites the "ok" status that HandleCommand puts in before calling the handler, so the reply
// carries the error.
void SetError(nlohmann::json& response, const char* message) {
    response["status"] = "error";
    response["error"] = message;
}

// The request's "parameter"; false (and the "Parameter missing" reply) when
// it is absent, null, not a string or empty.
bool RequireParameter(const nlohmann::json& request, nlohmann::json& response, std::string& parameter) {
    if (GetJsonString(parameter, request, "parameter")) return true;
    SetError(response, "Parameter missing");
    return false;
}

// Unlike RequireParameter, it sets no error when the parameter is absent; each caller chooses its
// own fallback.
bool OptionalParameter(const nlohmann::json& request, std::string& parameter) {
    return GetJsonString(parameter, request, "parameter");
}

// strtol without an end pointer: text that does not start with a number gives 0 and trailing
// characters are ignored, so "12s" gives 12.
long Number(const std::string& text, int base) { return std::strtol(text.c_str(), nullptr, base); }
}  // namespace

// The exit timer calls the virtual Shutdown with the code RequestExit stored, so a derived
// Shutdown also runs on a delayed exit.
PlatformBase::PlatformBase(asio::io_context& io)
    : m_io(io), m_signals(io, SIGTERM, SIGINT, SIGQUIT),
      ExitTimer(io, "ExitTimer", [this] { Shutdown(m_exitCode); }) {
    WaitForSignal();
}

void PlatformBase::WaitForSignal() {
    m_signals.async_wait([this](const std::error_code& ec, int signal) {
        // A cancel from Shutdown ends the wait with operation_aborted; the wait is not armed again
        // then.
        if (ec == asio::error::operation_aborted) return;
        if (ec) {
            LogError("Signal") << "Error:" << ec << ec.message();
            // Any other error arms the wait again, so later signals are still caught.
            WaitForSignal();
            return;
        }
        LogInfo("Signal") << "Received:" << signal << strsignal(signal);
        // A signal always exits with code 0; Shutdown is virtual, so a derived object's Shutdown
        // runs.
        Shutdown(0);
    });
}

void PlatformBase::Shutdown(int code) {
    try {
        // This is asio's throwing cancel; a failure is only logged so that the rest of the
        // shutdown still runs.
        m_signals.cancel();
    } catch (const std::system_error& e) {
        LogError("PlatformBase") << e.what();
    }
    ExitTimer.Cancel();
    m_exitCode = code;
    m_stopping = true;
    // run() returns as soon as possible, and handlers still queued are not run.
    m_io.stop();
}

// Marks stopping at once, so PowerCommand refuses further power commands, but leaves the loop
// running until ExitTimer fires after delaySeconds and calls Shutdown with code.
void PlatformBase::RequestExit(int delaySeconds, int code) {
    m_exitCode = code;
    m_stopping = true;
    ExitTimer.Start(delaySeconds);
}

// m_settings is built before m_server by declaration order; the server's callback uses m_commands,
// which is filled in the body below.
LvglPlatformBase::LvglPlatformBase(asio::io_context& io)
    : PlatformBase(io), m_settings(io, kSettingsPath),
      m_server(io, [this](const nlohmann::json& request) { return HandleCommand(request); }) {
    // The stored value, or 80 when the key is absent, is the start brightness passed to
    // Glint::Init.
    m_brightness = static_cast<int>(m_settings.GetInt("brightness", 80));

    using namespace std::placeholders;
    // Wraps a member handler in a CommandHandler bound to this; the call goes through a pointer to
    // a virtual member, so a derived class's override is what runs.
    const auto bind = [this](void (LvglPlatformBase::*fn)(const nlohmann::json&, nlohmann::json&)) {
        return [this, fn](const nlohmann::json& request, nlohmann::json& response) { (this->*fn)(request, response); };
    };
    // Assignment replaces the whole table; later AddCommand calls add to or replace these entries.
    // "poweroff" sets the state "shutdown", and "update" sets its state without exiting.
    m_commands = {
        {"update", [this](const nlohmann::json&, nlohmann::json&) { SetState("update", true); }},
        {"restart", [this](const nlohmann::json&, nlohmann::json& response) { PowerCommand("restart", response); }},
        {"poweroff", [this](const nlohmann::json&, nlohmann::json& response) { PowerCommand("shutdown", response); }},
        {"reset", [this](const nlohmann::json&, nlohmann::json& response) { PowerCommand("reset", response); }},
        {"update.time", bind(&LvglPlatformBase::UpdateTimeCommand)},
        {"locate", bind(&LvglPlatformBase::LocateCommand)},
        {"dump", bind(&LvglPlatformBase::DumpCommand)},
        {"test.color", bind(&LvglPlatformBase::TestColorCommand)},
        {"test.backlight", bind(&LvglPlatformBase::TestBacklightCommand)},
        {"test.orientation", bind(&LvglPlatformBase::TestOrientationCommand)},
        {"test.burnin", bind(&LvglPlatformBase::TestBurninCommand)},
        {"test.alignment", bind(&LvglPlatformBase::TestAlignmentCommand)},
        {"test.result", bind(&LvglPlatformBase::TestResultCommand)},
        {"burnin.result", bind(&LvglPlatformBase::BurninResultCommand)},
        {"orientation.result", bind(&LvglPlatformBase::OrientationResultCommand)},
        {"adoption.state.update", bind(&LvglPlatformBase::AdoptionStateUpdateCommand)},
    };

    // Routes the GUI library's messages into this log under the "Lvgl" tag; 'I', 'W' and 'E' keep
    // their level, and any other letter is logged as debug.
    Glint::SetLogCallback([](char level, const std::string& tag, const std::string& text) {
        switch (level) {
        case 'I': LogInfo("Lvgl") << tag << text; break;
        case 'W': LogWarning("Lvgl") << tag << text; break;
        case 'E': LogError("Lvgl") << tag << text; break;
        default: LogDebug("Lvgl") << tag << text; break;
        }
    });
    // The callback is set before Init, so messages from Init are logged too.
    Glint::Init(m_brightness, Glint::Rotate0);
    const long uptime = SystemUptime();
    LogInfo("") << "Uptime:" << uptime;
}

// Pending settings changes are written and the server is stopped before the GUI library exits and
// the base stops the loop.
void LvglPlatformBase::Shutdown(int code) {
    m_settings.Stop();
    m_server.Stop();
    Glint::Exit();
    PlatformBase::Shutdown(code);
}

std::string LvglPlatformBase::HandleCommand(const nlohmann::json& request) {
    std::string command;
    nlohmann::json response;
    // A request without a string "command" gets an error reply; command stays empty for the log
    // line below.
    if (!GetJsonString(command, request, "command")) {
        response = {{"error", "Command missing"}, {"status", "error"}};
    } else if (const auto entry = m_commands.find(command); entry != m_commands.end()) {
        // Preset so that a handler that neither fails nor adds data replies with status "ok";
        // SetError overwrites it.
        response["status"] = "ok";
        entry->second(request, response);
    } else {
        LogWarning("") << "Command:" << command << "unhandled";
        response = {{"error", "Command not found"}, {"status", "error"}};
    }
    // A text from outside (a bus state name, a settings value) that is not
    // UTF-8 cannot be written as JSON: answer that instead of failing.
    if (auto text = DumpJson(response)) return *text;
    LogError("") << "Reply not valid UTF-8 for command:" << command;
    return ErrorReply("Reply encoding error");
}

void LvglPlatformBase::PowerCommand(const std::string& name, nlohmann::json& response) {
    // Once RequestExit or Shutdown has set m_stopping, a repeated power command replies "Ignored"
    // and starts no second exit.
    if (m_stopping) {
        SetError(response, "Ignored");
        return;
    }
    // Brightness is raised to 80 and the library is given the state; the loop then exits with code
    // 0 one second later through ExitTimer.
    SetBrightness(80);
    SetState(name, true);
    RequestExit(1, 0);
}

void LvglPlatformBase::UpdateTimeCommand(const nlohmann::json& request, nlohmann::json& response) {
    std::string parameter;
    if (!RequireParameter(request, response, parameter)) return;
    // The value is kept for later "update" states; "abc" gives 0.
    m_updateTime = static_cast<int>(Number(parameter, 10));
    Glint::StateUpdate(m_updateTime);
}

void LvglPlatformBase::LocateCommand(const nlohmann::json& request, nlohmann::json& response) {
    std::string parameter;
    if (!RequireParameter(request, response, parameter)) return;
    // Any parameter other than "enable" turns locate off; a request that matches the current flag
    // makes no library call.
    const bool flag = parameter == "enable";
    if (flag == m_locate) return;
    m_locate = flag;
    Glint::Locate(flag);
}

void LvglPlatformBase::DumpCommand(const nlohmann::json&, nlohmann::json& response) {
    // Reports the last state set by SetState and m_screen; both are empty strings until they are
    // set.
    response["response"] = {{"screen", m_screen}, {"state", m_state}};
}

void LvglPlatformBase::TestColorCommand(const nlohmann::json& request, nlohmann::json& response) {
    std::string parameter;
    if (!RequireParameter(request, response, parameter)) return;
    // The parameter is read as hexadecimal, with or without a 0x prefix: "ff00" gives 65280.
    Glint::TestLcd(static_cast<int>(Number(parameter, 16)));
    m_latched = true;
}

void LvglPlatformBase::TestBacklightCommand(const nlohmann::json& request, nlohmann::json& response) {
    std::string parameter;
    if (!RequireParameter(request, response, parameter)) return;
    Glint::TestBacklight(static_cast<int>(Number(parameter, 10)));
    m_latched = true;
}

void LvglPlatformBase::TestOrientationCommand(const nlohmann::json&, nlohmann::json& response) {
    SetError(response, "Not supported");
}

void LvglPlatformBase::TestBurninCommand(const nlohmann::json& request, nlohmann::json& response) {
    std::string parameter;
    const bool given = OptionalParameter(request, parameter);
    // The parameter is stored as one record: a newline would add records.
    if (!m_settings.Set("test.burnin.time", given ? parameter : "0")) {
        SetError(response, "Invalid parameter");
        return;
    }
    Glint::TestBurnIn(given ? static_cast<int>(Number(parameter, 10)) : 0);
    // Clears the previous run's count, so BurninResultCommand reports an error until the key is
    // stored again.
    m_settings.Erase("burnin.touch.count");
    m_latched = true;
}

void LvglPlatformBase::TestAlignmentCommand(const nlohmann::json& request, nlohmann::json&) {
    std::string parameter;
    const bool given = OptionalParameter(request, parameter);
    Glint::TestAlignment(given ? static_cast<int>(Number(parameter, 10)) : 0);
    m_latched = true;
}

void LvglPlatformBase::TestResultCommand(const nlohmann::json& request, nlohmann::json&) {
    std::string parameter;
    OptionalParameter(request, parameter);
    Glint::TestResult(parameter);
    m_latched = true;
}

void LvglPlatformBase::BurninResultCommand(const nlohmann::json&, nlohmann::json& response) {
    // The count is reported only when it is recorded; test.burnin.time is erased in either case.
    if (m_settings.Has("burnin.touch.count"))
        response["burnin.touch.count"] = m_settings.GetInt("burnin.touch.count", 0);
    else
        SetError(response, "Burn-in test result not recorded");
    m_settings.Erase("test.burnin.time");
}

void LvglPlatformBase::OrientationResultCommand(const nlohmann::json&, nlohmann::json& response) {
    // Either key alone gives an "ok" reply with that one value; the reply is an error only when
    // both keys are missing.
    const bool count = m_settings.Has("test.orientation.count");
    const bool status = m_settings.Has("test.orientation.status");
    if (count) response["test.orientation.count"] = m_settings.GetInt("test.orientation.count", 0);
    if (status) response["test.orientation.status"] = m_settings.Get("test.orientation.status", "");
    if (!count && !status) SetError(response, "Orientation test result not recorded");
}

void LvglPlatformBase::AdoptionStateUpdateCommand(const nlohmann::json&, nlohmann::json& response) {
    SetError(response, "Unsupported");
}

void LvglPlatformBase::SetState(const std::string& name, bool latch) {
    // Only a change is logged, but the library call below is made every time, even for the same
    // state.
    if (name != m_state) {
        m_state = name;
        LogInfo("") << "Set state:" << name;
    }
    // Names other than these four are only stored in m_state and reported by "dump".
    if (name == "reset")
        Glint::StateFactoryReset();
    else if (name == "restart")
        Glint::StateRestart();
    else if (name == "shutdown")
        Glint::StateShutdown();
    else if (name == "update")
        Glint::StateUpdate(m_updateTime);
    // A latched state sets m_latched and turns the library's locate off.
    if (latch) {
        m_latched = true;
        Glint::Locate(false);
    }
}

// Uses the same brightness that PowerCommand sets before a power state.
void LvglPlatformBase::SetStateBright(const std::string& name) {
    SetBrightness(80);
    SetState(name, true);
}

// The value is passed on as it is; m_brightness is not changed.
void LvglPlatformBase::SetBrightness(int value) { Glint::Brightness(value); }
