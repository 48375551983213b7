#pragma once
// The controller API server: accepts local clients on the loopback acceptor
// and keeps one session per client, with the rule that a client identifier
// is held by one session only (the newest holder wins).

#include <chrono>
#include <cstddef>
#include <memory>
#include <set>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include "api/api_model.h"
#include "api/api_session.h"
#include "api/connection.h"

namespace qorv {

struct ApiServerSettings {
  ApiSessionSettings session;
  // Bytes a client may leave unread before its session is shut down.
  std::size_t maxWaitingBytes = TcpConnection::kDefaultMaxWaiting;
  // After a failed accept (e.g. out of file descriptors) the server waits
  // this long before it accepts again.
  std::chrono::milliseconds acceptRetryDelay{100};
};

class ApiWrox4TcpServer {
 public:
  // Starts accepting at once.
  ApiWrox4TcpServer(std::shared_ptr<asio::io_context> ioContext, std::shared_ptr<asio::ip::tcp::acceptor> acceptor,
                    std::shared_ptr<ApiModel> bluetooth, ApiServerSettings settings);
  ApiWrox4TcpServer(ApiWrox4TcpServer const&) = delete;
  ApiWrox4TcpServer& operator=(ApiWrox4TcpServer const&) = delete;
  // Cancels; a failure is logged, never thrown.
  ~ApiWrox4TcpServer();

  // Stops accepting and ends every session. Throws a system error "cancel"
  // when the acceptor refuses (e.g. it is closed already); the sessions are
  // then left to the destructor.
  void Cancel();

  std::size_t GetSessionCount() const { return sessions_.size(); }

 private:
  using Sessions = std::set<std::shared_ptr<ApiWrox4If>>;

  void Start();
  void AcceptNext();
  void OnAccept(std::error_code const& error, std::shared_ptr<asio::ip::tcp::socket> const& socket);
  void OnNewConn(std::shared_ptr<asio::ip::tcp::socket> const& socket);
  void OnClientId(ApiWrox4If const* session, std::string const& clientId);

  std::shared_ptr<asio::io_context> ioContext_;
  std::shared_ptr<asio::ip::tcp::acceptor> acceptor_;
  std::shared_ptr<ApiModel> bluetooth_;
  ApiServerSettings settings_;
  Sessions sessions_;
  asio::steady_timer retryTimer_;
  std::size_t failedAccepts_ = 0;
  std::shared_ptr<char> aliveToken_;
};

}  // namespace qorv
