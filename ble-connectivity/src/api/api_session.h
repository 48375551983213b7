#pragma once
// One API session per client: the message protocol engine over the client's
// connection and the session's state. Waiting answers only "hdshkStart",
// Handshake only "hdshkFinish", Active the controller's actions on the
// picked interface, and Shutdown nothing (the connection is closed).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <asio/io_context.hpp>

#include "api/api_model.h"
#include "api/connection.h"
#include "qorv/link.h"
#include "qorv/signal.h"

namespace qorv {

namespace wrox4 {
class wrox4;
class exchange_ctx;
class error_ctx;
}  // namespace wrox4

struct ApiSessionSettings {
  // The daemon's version text, sent in the handshake.
  std::string version;
  // How long Waiting and Handshake each give the client.
  std::chrono::milliseconds handshakeTimeout{std::chrono::seconds(60)};
};

class ApiWrox4If {
 public:
  class State;
  class WaitingState;
  class HandshakeState;
  class ActiveState;
  class ShutdownState;

  ApiWrox4If(std::shared_ptr<asio::io_context> ioContext, std::shared_ptr<ApiModel> bluetooth,
             std::shared_ptr<Connection> connection, ApiSessionSettings settings);
  ApiWrox4If(ApiWrox4If const&) = delete;
  ApiWrox4If& operator=(ApiWrox4If const&) = delete;
  // Shuts the session down (an Active one logs its switch) first.
  ~ApiWrox4If();

  // Switches to Shutdown unless the session is there already.
  void Shutdown();
  bool IsShutdown() const;
  // "Waiting", "Handshake", "Active" or "Shutdown".
  std::string GetStateName() const;

  std::string const& GetClientId() const { return clientId_; }
  // Stores a changed identifier and tells the subscribers.
  void SetClientId(std::string const& clientId);
  Link OnClientIdChanged(std::function<void(std::string const&)> handler);

  // The peer's name and, for a named client, " (" its identifier ")"; the
  // identifier is escaped and shortened, as log lines carry it.
  std::string GetName() const;

 private:
  void Init();
  void OnEngineError(std::shared_ptr<wrox4::error_ctx> const& ctx);
  void OnOverflow(std::size_t waiting);
  template <typename T, typename... A>
  void SwitchState(A&&... args);

  std::string clientId_;
  std::shared_ptr<asio::io_context> ioContext_;
  std::shared_ptr<ApiModel> bluetooth_;
  std::shared_ptr<Connection> connection_;
  ApiSessionSettings settings_;
  std::unique_ptr<wrox4::wrox4> engine_;
  ScopedLink dataLink_;
  ScopedLink overflowLink_;
  std::unique_ptr<State> state_;
  Signal<void, std::string const&> clientIdSignal_;
  // Jobs the session posts to the loop do nothing once it is gone.
  std::shared_ptr<char> aliveToken_;
};

// The identifier as a log line may carry it: control characters and
// backslashes escaped, at most `maxLength` characters of it kept (cut on a
// character boundary, "..." marking the cut).
std::string LogSafeText(std::string const& text, std::size_t maxLength = 64);

}  // namespace qorv
