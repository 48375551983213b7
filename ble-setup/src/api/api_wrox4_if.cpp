/*
 * Runs the setup API of one BLE connection. Init builds a wrox4 engine whose output goes to
 * Connection::Send and feeds it every chunk the connection receives. The constructor then enters
 * HandshakeState or ShutdownState, and OnConnectionState keeps switching between them as the link
 * changes. The current state lives in state_ and is replaced by SwitchState. "infoGet" and engine
 * errors are handled here whatever the state. Every error response's text comes from the error
 * category defined at the top.
 */
#include "api/api_wrox4_if.h"

#include "api/api_handshake.h"

#include "qorv/log.h"
#include "wrox4/asio.h"

namespace qorv {
namespace {

constexpr char kVersion[] = "0.0.2";

}  // namespace

std::string ApiWrox4IfErrorCategory::message(int code) const {
  switch (code) {
    case 1: return "Unknown action";
    case 2: return "Unexpected KelVo body type";
    case 3: return "Invalid payload";
    case 4: return "Too many requests";
    case 5: return "Internal failure";
    case 6: return "Bad state";
    case 7: return "Bad secret";
    case 8: return "Unknown failure";
    default: return "Unknonw error condition";
  }
}

// The function-local static is built once, on first use. Every code made by make_error_code refers
// to this one object, so comparisons by category match.
ApiWrox4IfErrorCategory const& ApiWrox4IfErrorCategory::Instance() {
  static ApiWrox4IfErrorCategory const category;
  return category;
}

// Together with the is_error_code_enum specialisation, this lets an ApiWrox4IfError be turned into
// a std::error_code implicitly.
std::error_code make_error_code(ApiWrox4IfError code) {
  return {static_cast<int>(code), ApiWrox4IfErrorCategory::Instance()};
}

// keep_open is true when the link is not connected yet or is reconnecting; only a false value
// closes the connection.
ApiWrox4If::ShutdownState::ShutdownState(ApiWrox4If& owner, bool keep_open) : State(owner) {
  if (!keep_open) owner.GetConnection().Close();
}

ApiWrox4If::ApiWrox4If(std::shared_ptr<asio::io_context> io, std::shared_ptr<Connection> connection, Limits limits,
                       Commands commands, HandshakeSettings handshake)
    : handshake_(std::move(handshake)),
      io_(std::move(io)),
      connection_(std::move(connection)),
      commands_(std::move(commands)),
      limits_(limits) {
  // Authentication.
  if (!handshake_.pins) handshake_.pins = std::make_shared<PinBoard>(PinBoard::Options{""});
  pin_timer_ = std::make_shared<SetupTimer>(*io_, kPinLifetime);
  // One byte beyond the limit is kept, so that a cut output is told from
  // one of exactly the limit's size.
  processes_ = std::make_unique<ProcessManager>(io_, commands_.max_processes, true, commands_.output_limit + 1,
                                                commands_.output_limit + 1);
  Init();
  // Init has already built the engine, so the first state finds Engine() usable.
  if (connection_->GetState() == Connection::State::Connected) {
    SwitchState<HandshakeState>();
  } else {
    SwitchState<ShutdownState>(true);
  }
}

ApiWrox4If::ApiWrox4If(std::shared_ptr<asio::io_context> io, std::shared_ptr<Connection> connection, Limits limits)
    : ApiWrox4If(std::move(io), std::move(connection), limits, Commands()) {}

ApiWrox4If::~ApiWrox4If() {
  // The state-change link is dropped first, so a state change raised by the Close below no longer
  // reaches OnConnectionState during teardown.
  state_link_ = Link();
  // A session already in shutdown is left as it is; any other state ends with the connection
  // closed.
  if (!IsState<ShutdownState>()) SwitchState<ShutdownState>(false);
  // The state, with its scoped links into the engine's handlers, goes before engine_ is reset at
  // the end.
  state_.reset();
  StopPin();  // a PIN that no phone of this session can use any more
  info_get_link_.release();
  data_link_ = Link();
  engine_.reset();
}

std::string ApiWrox4If::LogPrefix() const { return "ApiWrox4If [" + connection_->GetName() + "]: "; }

void ApiWrox4If::LogSwitch(char const* name, int kind) const {
  // kind comes from SwitchState: 0 when there was no state, 1 when the same type is entered again,
  // 2 otherwise.
  static char const* const texts[] = {"Set initial state [", "Reload state [", "Switch state to ["};
  Log::Info() << LogPrefix() << texts[kind] << name << "]" << std::endl;
}

void ApiWrox4If::Init() {
  // The old data handler and engine are dropped before the new ones are made, so no received chunk
  // reaches a half-built engine.
  data_link_ = Link();
  engine_.reset();
  loop_ = std::make_shared<wrox4_utils::asio::event_loop>(*io_);
  Connection* connection = connection_.get();
  engine_ = std::make_unique<wrox4::wrox4>(loop_, [connection](std::vector<std::uint8_t> const& bytes) {
    connection->Send(bytes);
  });
  // Each received chunk is parsed under the session's limits; the handler reaches the engine
  // through this, so it must not outlive the session.
  data_link_ = connection_->SetDataHandler([this](std::vector<std::uint8_t> const& bytes) {
    engine_->receive(bytes, limits_.whole_messages, limits_.header_limit, limits_.body_limit);
  });
  engine_->set_error_handler([this](std::shared_ptr<wrox4::error_ctx> const& ctx) { OnEngineError(ctx); });
  state_link_ = connection_->OnStateChanged([this](Connection::State state) { OnConnectionState(state); });
  info_get_link_ =
      engine_->set_req_handler("infoGet", [this](std::shared_ptr<wrox4::exchange_ctx> const& ctx) { OnInfoGet(ctx); });
}

void ApiWrox4If::OnConnectionState(Connection::State state) {
  switch (state) {
    case Connection::State::Disconnected:
      // Disconnected closes for good, while Connecting keeps the link open for the next phone.
      // Connected always starts a fresh handshake, even when already in one (logged as a reload).
      SwitchState<ShutdownState>(false);
      break;
    case Connection::State::Connecting:
      if (!IsState<ShutdownState>()) SwitchState<ShutdownState>(true);
      break;
    case Connection::State::Connected:
      SwitchState<HandshakeState>();
      break;
    case Connection::State::Disconnecting:
      break;
  }
}

void ApiWrox4If::OnEngineError(std::shared_ptr<wrox4::error_ctx> const& ctx) {
  auto const& error = ctx->error;
  // The text may quote what the phone sent (a message type, a request id).
  Log::Warn() << LogPrefix() << error.get_code() << " " << LogSafe(error.get_text(), 512) << std::endl;
  // Parse failures, handler failures and any error the phone reports end the session; any other
  // error is only logged.
  bool const closes = error == wrox4::local_error::parse_failed || error == wrox4::local_error::handler_failed ||
                      error.get_category() == std::type_index(typeid(wrox4::remote_error));
  if (closes) SwitchState<ShutdownState>(false);
}

void ApiWrox4If::OnInfoGet(std::shared_ptr<wrox4::exchange_ctx> const& ctx) {
  // Only the payload's format is checked; its content is never read.
  if (ctx->msg.payload.get_format() != wrox4_utils::payload::format::json) {
    RespondError(ctx, ApiWrox4IfError::UnexpectedBodyType, "Must be JSON");
    return;
  }
  RespondJson(ctx, {{"type", "BLE-Shell"}, {"version", kVersion}});
}

void ApiWrox4If::RespondError(std::shared_ptr<wrox4::exchange_ctx> const& ctx, ApiWrox4IfError code,
                              std::string const& detail) {
  // For example, BadSecret with detail "x" gives code 7 and the text "Bad secret: x".
  std::string text = make_error_code(code).message();
  if (!detail.empty()) text += ": " + detail;
  ctx->respond(wrox4::resp_msg(static_cast<int>(code), text, wrox4_utils::payload(nlohmann::json::object())));
}

void ApiWrox4If::RespondJson(std::shared_ptr<wrox4::exchange_ctx> const& ctx, nlohmann::json const& document) {
  // Compact, non-ASCII characters as they are.
  std::string const text = document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  ctx->respond(wrox4::resp_msg(
      wrox4_utils::payload(std::vector<std::uint8_t>(text.begin(), text.end()), wrox4_utils::payload::format::json)));
}

}  // namespace qorv
