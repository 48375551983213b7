// The body of the display daemon. PlatformBase owns what every daemon of this
// shape needs (the loop, termination signals, exit timer, stopping flag and
// exit code); LvglPlatformBase adds the front panel: settings, the command
// socket with its command table, and the GUI library.
#pragma once

#include <asio.hpp>
#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <string>

#include "CommandServer.h"
#include "Settings.h"
#include "Util.h"

// Holds the loop reference, the signal set and the exit timer; the constructor starts waiting for
// SIGTERM, SIGINT and SIGQUIT.
class PlatformBase {
public:
    explicit PlatformBase(asio::io_context& io);
    virtual ~PlatformBase() = default;

    // Virtual, so both the signal handler and ExitTimer reach a derived class's shutdown.
    virtual void Shutdown(int code);
    virtual void RequestExit(int delaySeconds, int code);

    // True from the first RequestExit or Shutdown onward; no code here clears it.
    bool IsStopping() const { return m_stopping; }
    int ExitCode() const { return m_exitCode; }

protected:
    void WaitForSignal();

    asio::io_context& m_io;
    bool m_stopping = false;
    asio::signal_set m_signals;
    // Fires once after the delay given to RequestExit and calls Shutdown(m_exitCode).
    Timer ExitTimer;
    // The last code given to RequestExit or Shutdown; 0 until then.
    int m_exitCode = 0;
};

// Adds the front panel to the lifecycle: settings, the command server and a table from name to
// handler that HandleCommand dispatches.
class LvglPlatformBase : public PlatformBase {
public:
    using CommandHandler = std::function<void(const nlohmann::json& request, nlohmann::json& response)>;

    explicit LvglPlatformBase(asio::io_context& io);
    ~LvglPlatformBase() override = default;

    void Shutdown(int code) override;

    // Returns the reply text for one request; the server calls it through the callback set in the
    // constructor.
    virtual std::string HandleCommand(const nlohmann::json& request);
    virtual void PowerCommand(const std::string& name, nlohmann::json& response);
    virtual void UpdateTimeCommand(const nlohmann::json& request, nlohmann::json& response);
    virtual void LocateCommand(const nlohmann::json& request, nlohmann::json& response);
    virtual void DumpCommand(const nlohmann::json& request, nlohmann::json& response);
    virtual void TestColorCommand(const nlohmann::json& request, nlohmann::json& response);
    virtual void TestBacklightCommand(const nlohmann::json& request, nlohmann::json& response);
    virtual void TestOrientationCommand(const nlohmann::json& request, nlohmann::json& response);
    virtual void TestBurninCommand(const nlohmann::json& request, nlohmann::json& response);
    virtual void TestAlignmentCommand(const nlohmann::json& request, nlohmann::json& response);
    virtual void TestResultCommand(const nlohmann::json& request, nlohmann::json& response);
    virtual void BurninResultCommand(const nlohmann::json& request, nlohmann::json& response);
    virtual void OrientationResultCommand(const nlohmann::json& request, nlohmann::json& response);
    virtual void AdoptionStateUpdateCommand(const nlohmann::json& request, nlohmann::json& response);
    // latch also sets m_latched and turns the library's locate off.
    virtual void SetState(const std::string& name, bool latch);
    virtual void SetStateBright(const std::string& name);
    virtual void SetBrightness(int value);

    // Adds or replaces a socket command.
    void AddCommand(const std::string& name, CommandHandler handler) { m_commands[name] = std::move(handler); }

protected:
    Settings m_settings;
    CommandServer m_server;
    std::string m_state;
    std::string m_screen;
    // Set by every test command and by every latched state; no code here clears it.
    bool m_latched = false;
    int m_brightness = 80;
    // Passed to Glint::StateUpdate for the "update" state until an "update.time" command replaces
    // it.
    int m_updateTime = 120;
    bool m_locate = false;
    // Keyed by command name; a name with no entry gets the reply "Command not found".
    std::map<std::string, CommandHandler> m_commands;
};
