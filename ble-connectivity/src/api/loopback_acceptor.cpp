/*
 * Opens the API's TCP listener on the IPv4 loopback address, so only local connections reach it.
 */
#include "api/loopback_acceptor.h"

namespace qorv {

std::shared_ptr<asio::ip::tcp::acceptor> MakeLoopbackAcceptor(std::shared_ptr<asio::io_context> const& io,
                                                              std::uint16_t port) {
  auto acceptor = std::make_shared<asio::ip::tcp::acceptor>(*io);
  asio::ip::tcp::endpoint const endpoint(asio::ip::address_v4::loopback(), port);
  acceptor->open(endpoint.protocol());
  // This is set before bind so a restarted server can rebind a port whose old connections are
  // still in TIME_WAIT.
  acceptor->set_option(asio::socket_base::reuse_address(true));
  acceptor->bind(endpoint);
  acceptor->listen(128);
  return acceptor;
}

}  // namespace qorv
