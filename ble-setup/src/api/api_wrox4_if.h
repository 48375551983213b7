#pragma once
// The setup API server of one BLE connection: wrox4 requests, responses and
// events over the connection's protocol 3, one phone after the other. The
// session follows the connection's state and holds a state object that
// decides which requests are served; "infoGet" is served in every state.

#include <asio/io_context.hpp>

#include <list>
#include <memory>
#include <regex>
#include <string>
#include <system_error>
#include <type_traits>

#include "api/handshake_settings.h"
#include "api/setup_clock.h"
#include "link/connection.h"
#include "process/process_manager.h"
#include "qorv/link.h"
#include <nlohmann/json.hpp>
#include <typeinfo>

#include "wrox4/wrox4.h"

namespace qorv {

class ApiWrox4IfErrorCategory : public std::error_category {
public:
  char const* name() const noexcept override { return "ApiWrox4IfError"; }
  std::string message(int code) const override;
  static ApiWrox4IfErrorCategory const& Instance();
};

// Codes of the setup API's error responses.
enum class ApiWrox4IfError : int {
  UnknownAction = 1,
  UnexpectedBodyType = 2,
  InvalidPayload = 3,
  TooManyRequests = 4,
  InternalFailure = 5,
  BadState = 6,
  BadSecret = 7,
  UnknownFailure = 8,
};
std::error_code make_error_code(ApiWrox4IfError code);

class ApiWrox4If {
public:
  struct Limits {
    bool whole_messages = true;
    unsigned header_limit = 0x80000;
    unsigned body_limit = 0x80000;
  };

  class State {
  public:
    explicit State(ApiWrox4If& owner) : owner_(owner) {}
    virtual ~State() = default;
    State(State const&) = delete;
    State& operator=(State const&) = delete;
    std::string LogPrefix() const { return owner_.LogPrefix(); }

  protected:
    ApiWrox4If& owner_;
  };
  // Authenticates the phone; its requests and deadline are its own
  // (api/api_handshake.h).
  class HandshakeState;
  // Serves the authenticated phone (api/api_active.h).
  class ActiveState;
  // Serves nothing; closes the connection unless asked to keep it open.
  class ShutdownState : public State {
  public:
    static constexpr char const* kName = "Shutdown";
    ShutdownState(ApiWrox4If& owner, bool keep_open);
  };

  // The phone's commands: at most `max_processes` running at once (0: no
  // limit), filtered by the allow and block lists (whole-text matches), each
  // output stream kept up to `output_limit` bytes.
  struct Commands {
    static constexpr unsigned kOutputLimit = 0x100000;
    unsigned max_processes = 0;
    std::list<std::regex> allow;
    std::list<std::regex> block;
    unsigned output_limit = kOutputLimit;
  };

  ApiWrox4If(std::shared_ptr<asio::io_context> io, std::shared_ptr<Connection> connection, Limits limits,
             Commands commands, HandshakeSettings handshake = {});
  ApiWrox4If(std::shared_ptr<asio::io_context> io, std::shared_ptr<Connection> connection, Limits limits);
  ~ApiWrox4If();
  ApiWrox4If(ApiWrox4If const&) = delete;
  ApiWrox4If& operator=(ApiWrox4If const&) = delete;

  template <class T, class... A>
  void SwitchState(A&&... args) {
    LogSwitch(T::kName, !state_ ? 0 : IsState<T>() ? 1 : 2);
    state_.reset();
    state_ = std::make_unique<T>(*this, std::forward<A>(args)...);
  }
  template <class T>
  bool IsState() const {
    return state_ && typeid(*state_) == typeid(T);
  }
  std::string LogPrefix() const;

  wrox4::wrox4& Engine() { return *engine_; }
  Connection& GetConnection() { return *connection_; }
  std::shared_ptr<asio::io_context> const& GetIo() const { return io_; }
  Commands const& GetCommands() const { return commands_; }
  ProcessManager& Processes() { return *processes_; }

  // Replies: the code's text (": " and the detail when there is one) with
  // {} as payload; a JSON document with code 0.
  static void RespondError(std::shared_ptr<wrox4::exchange_ctx> const& ctx, ApiWrox4IfError code,
                           std::string const& detail);
  static void RespondJson(std::shared_ptr<wrox4::exchange_ctx> const& ctx, nlohmann::json const& document);

  // Authentication (api_handshake.cpp): the handshake's settings and the PIN
  // drawn for this session's phone.
  // The PIN is never logged; its file shows it while it is active.
  HandshakeSettings const& GetHandshakeSettings() const { return handshake_; }
  void GeneratePin();
  void WritePin(std::string const& pin);
  void ClearPin();
  void StartPinTimer();
  void StopPin();
  // A right PIN ends PIN authentication; a wrong one draws a new PIN or,
  // past the limit, starts the back-off; without an active PIN of this
  // session one is drawn.
  bool VerifyPin(std::string const& pin);
  // What is left of the device's back-off on PIN guesses.
  SetupClock::duration PinLockedFor() const { return handshake_.pins->LockedFor(); }
  static constexpr std::chrono::seconds kPinLifetime{60};

private:
  void OnPinExpired(std::error_code const& ec);
  HandshakeSettings handshake_;
  std::string pin_;
  std::shared_ptr<SetupTimer> pin_timer_;
  bool pin_active_ = false;

  void Init();
  void OnConnectionState(Connection::State state);
  void OnEngineError(std::shared_ptr<wrox4::error_ctx> const& ctx);
  void OnInfoGet(std::shared_ptr<wrox4::exchange_ctx> const& ctx);
  void LogSwitch(char const* name, int kind) const;

  std::shared_ptr<asio::io_context> io_;
  std::shared_ptr<Connection> connection_;
  Commands commands_;
  Limits limits_;
  std::shared_ptr<wrox4_utils::event_loop> loop_;
  std::unique_ptr<wrox4::wrox4> engine_;
  ScopedLink data_link_;
  std::unique_ptr<State> state_;
  ScopedLink state_link_;
  wrox4_utils::scoped_link info_get_link_;
  // Outlives every state: a state's end kills what it started.
  std::unique_ptr<ProcessManager> processes_;
};

}  // namespace qorv

namespace std {
template <>
struct is_error_code_enum<qorv::ApiWrox4IfError> : true_type {};
}  // namespace std
