/*
 * Accepts TCP clients in a chain of async_accept calls and turns each socket into a session, which
 * the server holds until the session's connection closes. aliveToken_ marks the server as running:
 * each asynchronous handler holds a weak or tied copy and does nothing once Cancel has reset it. A
 * failed accept other than an aborted connection waits the configured delay before the next
 * attempt. When a session reports a non-empty client id, the other live sessions with that id are
 * shut down.
 */
#include "api/api_server.h"

#include <system_error>

#include "qorv/log.h"
#include "qorv/tie.h"

namespace qorv {

ApiWrox4TcpServer::ApiWrox4TcpServer(std::shared_ptr<asio::io_context> ioContext,
                                     std::shared_ptr<asio::ip::tcp::acceptor> acceptor,
                                     std::shared_ptr<ApiModel> bluetooth, ApiServerSettings settings)
    : ioContext_(std::move(ioContext)),
      acceptor_(std::move(acceptor)),
      bluetooth_(std::move(bluetooth)),
      settings_(std::move(settings)),
      retryTimer_(*ioContext_) {
  Start();
}

ApiWrox4TcpServer::~ApiWrox4TcpServer() {
  try {
    Cancel();
  } catch (std::exception const& e) {
    Log::Error() << "ApiWrox4TcpServer: Failed to stop accepting: " << e.what() << std::endl;
  }
}

void ApiWrox4TcpServer::Start() {
  // A second Start while the server runs does nothing; the constructor has already called it.
  if (aliveToken_) return;
  aliveToken_ = std::make_shared<char>();
  AcceptNext();
}

void ApiWrox4TcpServer::AcceptNext() {
  if (!aliveToken_) return;
  auto socket = std::make_shared<asio::ip::tcp::socket>(*ioContext_);
  acceptor_->async_accept(*socket, [this, socket, token = std::weak_ptr<char>(aliveToken_)](
                                       std::error_code const& error) {
    // Cancel resets the token, so a completion that arrives after it touches nothing.
    if (token.expired()) return;
    OnAccept(error, socket);
  });
}

void ApiWrox4TcpServer::OnAccept(std::error_code const& error, std::shared_ptr<asio::ip::tcp::socket> const& socket) {
  if (!error) {
    if (failedAccepts_ > 0) {
      Log::Info() << "ApiWrox4TcpServer: Accepting again after " << failedAccepts_ << " failed accepts" << std::endl;
      failedAccepts_ = 0;
    }
    OnNewConn(socket);
    // The next accept is queued only after this one has finished, so at most one accept is pending
    // at a time.
    AcceptNext();
    return;
  }
  // A client that left before it was accepted costs nothing; anything else
  // (no descriptors, no memory) fails again at once until something is
  // freed, so the next attempt waits.
  if (error == asio::error::connection_aborted) {
    AcceptNext();
    return;
  }
  // Only the first failure in a run is logged; a later success logs the count and resets it.
  if (failedAccepts_++ == 0) {
    Log::Warn() << "ApiWrox4TcpServer: Failed to accept a client: " << error.message() << "; retrying every "
                << settings_.acceptRetryDelay.count() << " ms" << std::endl;
  }
  retryTimer_.expires_after(settings_.acceptRetryDelay);
  retryTimer_.async_wait([this, token = std::weak_ptr<char>(aliveToken_)](std::error_code const& e) {
    if (e || token.expired()) return;
    AcceptNext();
  });
}

void ApiWrox4TcpServer::OnNewConn(std::shared_ptr<asio::ip::tcp::socket> const& socket) {
  auto connection = std::make_shared<TcpConnection>(socket, settings_.maxWaitingBytes);
  auto session = std::make_shared<ApiWrox4If>(ioContext_, bluetooth_, connection, settings_.session);
  // The set iterator stays valid until it is erased, so the close handler can remove exactly this
  // session.
  auto const position = sessions_.insert(session).first;
  // Both handlers stay connected for the life of what they are connected to.
  connection->OnClose(TieHandler([this, position] { sessions_.erase(position); }, aliveToken_));
  ApiWrox4If const* raw = session.get();
  session->OnClientIdChanged(
      TieHandler([this, raw](std::string const& clientId) { OnClientId(raw, clientId); }, aliveToken_));
}

void ApiWrox4TcpServer::OnClientId(ApiWrox4If const* session, std::string const& clientId) {
  if (clientId.empty()) return;
  // A copy is iterated, so a session erased from sessions_ while the loop runs does not invalidate
  // it.
  Sessions const copy = sessions_;
  for (auto const& other : copy) {
    if (other.get() != session && other->GetClientId() == clientId && !other->IsShutdown()) other->Shutdown();
  }
}

void ApiWrox4TcpServer::Cancel() {
  // Resetting the token first makes the aborted timer and accept handlers return without acting.
  aliveToken_.reset();
  retryTimer_.cancel();
  std::error_code error;
  acceptor_->cancel(error);
  // The destructor catches this and logs it.
  if (error) throw std::system_error(error, "cancel");
  // Drops the server's references to every session.
  sessions_.clear();
}

}  // namespace qorv
