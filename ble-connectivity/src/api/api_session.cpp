/*
 * Runs one client's API session as a state machine driven by a message engine that the client's
 * connection feeds. The constructor builds the engine in Init, wires up the connection's data and
 * overflow signals, and enters Waiting. A valid hdshkStart moves the session to Handshake, and a
 * valid hdshkFinish moves it to Active. Timeouts, fatal engine errors, overflow and destruction
 * lead to Shutdown, which nothing here switches away from. Each state registers its own handlers
 * on the shared engine, and those handlers go away when SwitchState destroys the state.
 */
#include "api/api_session.h"

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "api/advertiser_actions.h"
#include "api/api_error.h"
#include "api/bluetooth_model.h"
#include "api/connection_actions.h"
#include "api/connection_property_actions.h"
#include "api/gattc_actions.h"
#include "api/interface_actions.h"
#include "api/gatt_server_actions.h"
#include "api/respond.h"
#include "api/value_encodings.h"
#include "qorv/log.h"
#include "qorv/tie.h"
#include "wrox4/asio.h"
#include "wrox4/wrox4.h"

namespace qorv {

namespace {

// Both parts of a client's message are bounded.
constexpr unsigned kPartLimit = 0x80000;

char const* const kHandshakeType = "BLE-Connectivity";
char const* const kApiVersion = "0.1.0";

}  // namespace

template <typename T, typename... A>
void ApiWrox4If::SwitchState(A&&... args) {
  // state_ is tested first, so *state_ is never read while it is empty; an equal typeid means the
  // same state is being built again.
  char const* const change = !state_                         ? "]: Set initial state ["
                             : typeid(*state_) == typeid(T) ? "]: Reload state ["
                                                             : "]: Switch state to [";
  Log::Info() << "ApiWrox4If [" << GetName() << change << T::kName << "]" << std::endl;
  // The old state is destroyed before the new one is built, so its links and timer are gone before
  // the new state registers its own. A caller inside a state's handler must do nothing after this
  // call, because the call destroys that state.
  state_.reset();
  state_ = std::make_unique<T>(*this, std::forward<A>(args)...);
}

// Base of the session states. RegisterAction puts a request handler on the session's engine and
// returns the link, which the states keep in their own members.
class ApiWrox4If::State {
 public:
  explicit State(ApiWrox4If& session) : session_(session) {}
  State(State const&) = delete;
  State& operator=(State const&) = delete;
  virtual ~State() = default;
  virtual char const* GetName() const = 0;

 protected:
  wrox4_utils::link RegisterAction(std::string const& action,
                                   std::function<void(std::shared_ptr<wrox4::exchange_ctx> const&)> handler) {
    return session_.engine_->set_req_handler(action, handler);
  }

  ApiWrox4If& session_;
};

// Waiting and Handshake: one action, and the client's time to send it.
class TimedState : public ApiWrox4If::State {
 public:
  // Each timed state starts its own timer, so Waiting and Handshake each get the full
  // handshakeTimeout. The handler holds only a weak pointer: once the state and its timer are
  // gone, the wait either ends with an error or finds the pointer expired, and it leaves the
  // session alone.
  TimedState(ApiWrox4If& session, std::chrono::milliseconds timeout, asio::io_context& io)
      : State(session), timeoutTimer_(std::make_shared<asio::steady_timer>(io)) {
    timeoutTimer_->expires_after(timeout);
    timeoutTimer_->async_wait([&session, timer = std::weak_ptr<asio::steady_timer>(timeoutTimer_)](
                                  std::error_code const& error) {
      if (error || timer.expired()) return;
      session.Shutdown();
    });
  }

 protected:
  wrox4_utils::scoped_link actionLink_;

 private:
  std::shared_ptr<asio::steady_timer> timeoutTimer_;
};

class ApiWrox4If::WaitingState : public TimedState {
 public:
  explicit WaitingState(ApiWrox4If& session)
      : TimedState(session, session.settings_.handshakeTimeout, *session.ioContext_) {
    actionLink_ = RegisterAction("hdshkStart", [this](auto const& ctx) { OnHandshakeStart(ctx); });
  }
  static constexpr char const* kName = "Waiting";
  char const* GetName() const override { return kName; }

 private:
  // Without clientID the identifier stays empty, so {} gives "". {"clientID":7} is refused with
  // InvalidPayload, and the session stays in Waiting with its timer still running.
  void OnHandshakeStart(std::shared_ptr<wrox4::exchange_ctx> const& ctx) {
    std::optional<Json> const payload = ReadJsonPayloadOrRefuse(ctx);
    if (!payload) return;
    std::string clientId;
    if (Json const* value = FindPresent(*payload, "clientID")) {
      if (!value->is_string()) {
        RespondError(ctx, static_cast<int>(ApiWrox4IfError::InvalidPayload), "Client ID must be a string");
        return;
      }
      clientId = value->get<std::string>();
    }
    // A named client displaces the older holders of its name before it is
    // answered.
    session_.SetClientId(clientId);
    RespondPayload(ctx, MakeHandshakeDocument());
    // This comes last because the switch destroys this state.
    session_.SwitchState<HandshakeState>();
  }

  // Lists the model's current interfaces by name and adds "addr" only when the address is set. For
  // example, one interface "hci0" with no address gives
  // "ifs":{"hci0":{"vendor":…,"part":…,"caps":…}}.
  Json MakeHandshakeDocument() const {
    Json ifs = Json::object();
    for (auto const& [name, iface] : session_.bluetooth_->GetInterfaces()) {
      Json description = {{"vendor", iface->GetVendor()},
                          {"part", iface->GetPart()},
                          {"caps", CapabilitiesToJson(iface->GetCapabilities())}};
      auto const address = iface->GetAddress();
      if (address.IsSet()) description["addr"] = AddressToJson(address);
      ifs[name] = std::move(description);
    }
    return {{"type", kHandshakeType}, {"version", session_.settings_.version}, {"apiVersion", kApiVersion},
            {"ifs", std::move(ifs)}};
  }
};

class ApiWrox4If::HandshakeState : public TimedState {
 public:
  explicit HandshakeState(ApiWrox4If& session)
      : TimedState(session, session.settings_.handshakeTimeout, *session.ioContext_) {
    actionLink_ = RegisterAction("hdshkFinish", [this](auto const& ctx) { OnHandshakeFinish(ctx); });
  }
  static constexpr char const* kName = "Handshake";
  char const* GetName() const override { return kName; }

 private:
  // With no "if" the default interface is used; a string is looked up by name; anything else is
  // refused. A missing default or an unknown name is answered with CantFindInterface. Each refusal
  // leaves the session in Handshake.
  void OnHandshakeFinish(std::shared_ptr<wrox4::exchange_ctx> const& ctx) {
    std::optional<Json> const payload = ReadJsonPayloadOrRefuse(ctx);
    if (!payload) return;
    std::shared_ptr<ApiModel::Interface> iface;
    Json const* name = FindPresent(*payload, "if");
    if (name == nullptr) {
      iface = session_.bluetooth_->GetDefaultInterface();
    } else if (!name->is_string()) {
      RespondError(ctx, static_cast<int>(ApiWrox4IfError::InvalidPayload), "Name of an interface must be a string");
      return;
    } else {
      iface = session_.bluetooth_->FindInterface(name->get<std::string>());
    }
    if (!iface) {
      RespondError(ctx, static_cast<int>(ApiWrox4IfError::CantFindInterface));
      return;
    }
    // A name the interface still has a user of throws: the session ends.
    std::shared_ptr<ApiModel::User> user = iface->CreateUser(session_.clientId_);
    // The answer names the chosen interface, so a client that sent no "if" learns the default's
    // name.
    RespondPayload(ctx, {{"if", iface->GetName()}});
    session_.SwitchState<ActiveState>(std::move(user), std::move(iface));
  }
};

// The controller's actions are registered here by their families; until
// then the engine answers every request itself.
class ApiWrox4If::ActiveState : public State {
 public:
  ActiveState(ApiWrox4If& session, std::shared_ptr<ApiModel::User> user,
              std::shared_ptr<ApiModel::Interface> iface)
      : State(session), user_(std::move(user)), interface_(std::move(iface)) {
    // The families act on the controller model's own user; a stand-in
    // model's users have no actions.
    auto const* modelUser = dynamic_cast<BluetoothApiModel::ModelUser const*>(user_.get());
    // Without a ModelUser no family is built, so the session is Active but registers no actions.
    if (modelUser == nullptr) return;
    auto registerAction = [this](std::string const& action, auto handler) {
      return RegisterAction(action, std::move(handler));
    };
    auto sendEvent = [this](std::string const& name, Json const& payload) { SendEvent(name, payload); };
    // connections_ is built first because advertisers_ and gattc_ keep references to it. Members
    // are destroyed in reverse order, so both of those go before it.
    connections_ = std::make_unique<ConnectionActions>(modelUser->Get(), registerAction, sendEvent);
    interfaceActions_ = std::make_unique<InterfaceActions>(modelUser->Get(), registerAction, sendEvent);
    connectionProperties_ = std::make_unique<ConnectionPropertyActions>(modelUser->Get(), registerAction);
    advertisers_ = std::make_unique<AdvertiserActions>(modelUser->Get(), registerAction, sendEvent, *connections_);
    gattServer_ = std::make_unique<GattServerActions>(modelUser->Get(), registerAction, sendEvent);
    gattc_ = std::make_unique<GattcActions>(modelUser->Get(), registerAction, sendEvent, *connections_);
  }
  static constexpr char const* kName = "Active";
  char const* GetName() const override { return kName; }

 private:
  void SendEvent(std::string const& name, Json const& payload) {
    // The engine's sender passes these bytes to the connection's Send, so an overflow can start
    // from here.
    session_.engine_->send(wrox4::event_msg(name, wrox4_utils::payload(payload)));
  }

  // Declared first, destroyed last: the actions and subscriptions that the
  // families add below go before the user they act on.
  std::shared_ptr<ApiModel::User> user_;
  std::shared_ptr<ApiModel::Interface> interface_;
  std::unique_ptr<ConnectionActions> connections_;
  std::unique_ptr<InterfaceActions> interfaceActions_;
  std::unique_ptr<ConnectionPropertyActions> connectionProperties_;
  // Follows a connectable advertiser's connection through connections_.
  std::unique_ptr<AdvertiserActions> advertisers_;
  std::unique_ptr<GattServerActions> gattServer_;
  // Gets the notifications of connections_'s own connections.
  std::unique_ptr<GattcActions> gattc_;
};

class ApiWrox4If::ShutdownState : public State {
 public:
  // The data link goes first, so bytes that are still read no longer reach the engine. No handler
  // is registered and no timer runs here, so the session stays in Shutdown. The engine itself
  // remains.
  explicit ShutdownState(ApiWrox4If& session) : State(session) {
    session.dataLink_.Unlink();
    session.connection_->Close();
  }
  static constexpr char const* kName = "Shutdown";
  char const* GetName() const override { return kName; }
};

ApiWrox4If::ApiWrox4If(std::shared_ptr<asio::io_context> ioContext, std::shared_ptr<ApiModel> bluetooth,
                       std::shared_ptr<Connection> connection, ApiSessionSettings settings)
    : ioContext_(std::move(ioContext)),
      bluetooth_(std::move(bluetooth)),
      connection_(std::move(connection)),
      settings_(std::move(settings)),
      aliveToken_(std::make_shared<char>()) {
  // Init must build the engine before WaitingState registers hdshkStart on it.
  Init();
  overflowLink_ = connection_->OnOverflow([this](std::size_t waiting) { OnOverflow(waiting); });
  SwitchState<WaitingState>();
}

// Switching to Shutdown destroys the current state, along with its links and families, while the
// engine still exists.
ApiWrox4If::~ApiWrox4If() { Shutdown(); }

void ApiWrox4If::Init() {
  // The old link and engine are dropped first, so no bytes reach an engine that is being
  // destroyed.
  dataLink_.Unlink();
  engine_.reset();
  auto loop = std::make_shared<wrox4_utils::asio::event_loop>(*ioContext_);
  Connection* connection = connection_.get();
  // The raw pointer stays valid because connection_ is declared before engine_ and is therefore
  // destroyed after it.
  engine_ = std::make_unique<wrox4::wrox4>(loop, [connection](std::vector<std::uint8_t> const& bytes) {
    connection->Send(bytes);
  });
  // A message may arrive in any number of pieces: a tail waits for the rest.
  dataLink_ = connection_->SetDataHandler(
      [this](std::vector<std::uint8_t> const& bytes) { engine_->receive(bytes, false, kPartLimit, kPartLimit); });
  engine_->set_error_handler([this](std::shared_ptr<wrox4::error_ctx> const& ctx) { OnEngineError(ctx); });
}

void ApiWrox4If::OnEngineError(std::shared_ptr<wrox4::error_ctx> const& ctx) {
  wrox4_utils::error const& error = ctx->error;
  // The text may quote the client's own header values.
  Log::Warn() << "ApiWrox4If [" << GetName() << "]: " << error.get_code() << " " << LogSafeText(error.get_text(), 512)
              << std::endl;
  // Parse failures, failed handlers, bad fields and any remote-category error end the session.
  // Every other engine error is only logged.
  bool const fatal = error == wrox4::local_error::parse_failed || error == wrox4::local_error::handler_failed ||
                     error == wrox4::local_error::bad_field ||
                     error.get_category() == std::type_index(typeid(wrox4::remote_error));
  if (fatal) Shutdown();
}

void ApiWrox4If::OnOverflow(std::size_t waiting) {
  Log::Warn() << "ApiWrox4If [" << GetName() << "]: Client does not read: " << waiting
              << " bytes wait to be sent, more would pass the limit; shutting the session down" << std::endl;
  // Sends happen inside handlers and model notifications, which must not
  // see their state destroyed under them.
  asio::post(*ioContext_, TieHandler([this] { Shutdown(); }, aliveToken_));
}


// Repeated calls do nothing, so the timer, engine errors, overflow and the destructor may each
// call this.
void ApiWrox4If::Shutdown() {
  if (!IsShutdown()) SwitchState<ShutdownState>();
}

// This is false while state_ is empty, that is, during construction before Waiting is set.
bool ApiWrox4If::IsShutdown() const { return dynamic_cast<ShutdownState const*>(state_.get()) != nullptr; }

std::string ApiWrox4If::GetStateName() const { return state_ ? state_->GetName() : ""; }

// An unchanged identifier returns without emitting, so an empty identifier on a fresh session
// tells nobody. The value is stored before the signal, so subscribers that read GetClientId see
// the new one.
void ApiWrox4If::SetClientId(std::string const& clientId) {
  if (clientId == clientId_) return;
  clientId_ = clientId;
  clientIdSignal_.Emit(clientId_);
}

Link ApiWrox4If::OnClientIdChanged(std::function<void(std::string const&)> handler) {
  return clientIdSignal_.Connect(std::move(handler));
}

std::string ApiWrox4If::GetName() const {
  std::string name = connection_->GetPeerName();
  if (!clientId_.empty()) name += " (" + LogSafeText(clientId_) + ")";
  return name;
}

std::string LogSafeText(std::string const& text, std::size_t maxLength) {
  static char const digits[] = "0123456789abcdef";
  std::string safe;
  std::size_t characters = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto const c = static_cast<unsigned char>(text[i]);
    // UTF-8 continuation bytes (10xxxxxx) add no count and never mark a cut, so a multibyte
    // character is kept or dropped as a whole.
    bool const continuation = (c & 0xC0) == 0x80;
    // The cut is made only when another character would start, so text of exactly maxLength
    // characters gets no "...". With maxLength 2 on "a\nbc", a counts 1, the newline counts 2 and
    // becomes \x0a, and then b finds the count at 2, giving a\x0a... . With maxLength 0, any
    // non-empty text becomes "...".
    if (!continuation && characters == maxLength) {
      safe += "...";
      break;
    }
    if (!continuation) ++characters;
    // Control bytes become \x plus two lowercase hex digits, so tab gives \x09. A literal
    // backslash is doubled so that it cannot be read as an escape. Other bytes, including 0x80 and
    // up, pass through unchanged.
    if (c < 0x20 || c == 0x7F) {
      safe += "\\x";
      safe += digits[c >> 4];
      safe += digits[c & 0x0F];
    } else if (c == '\\') {
      safe += "\\\\";
    } else {
      safe += static_cast<char>(c);
    }
  }
  return safe;
}

}  // namespace qorv
