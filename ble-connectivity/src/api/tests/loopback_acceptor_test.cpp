/*
 * Checks MakeLoopbackAcceptor: port 0 gets a kernel-chosen port on the IPv4 loopback address with
 * address reuse set, and that acceptor takes a plain client. A port still held by another acceptor
 * makes the call throw std::system_error carrying address_in_use.
 */
#include "api/loopback_acceptor.h"

#include <gtest/gtest.h>

#include <asio/connect.hpp>
#include <system_error>

namespace qorv {
namespace {

TEST(LoopbackAcceptor, ListensOnLoopbackOnlyAndAcceptsClients) {
  auto io = std::make_shared<asio::io_context>();
  auto acceptor = MakeLoopbackAcceptor(io, 0);
  auto const local = acceptor->local_endpoint();
  EXPECT_EQ(asio::ip::address_v4::loopback(), local.address());
  EXPECT_NE(0, local.port());
  asio::socket_base::reuse_address reuse;
  acceptor->get_option(reuse);
  EXPECT_TRUE(reuse.value());

  asio::ip::tcp::socket client(*io);
  client.connect(local);
  asio::ip::tcp::socket server(*io);
  acceptor->accept(server);
  EXPECT_EQ(client.local_endpoint(), server.remote_endpoint());
}

TEST(LoopbackAcceptor, PortHeldByAListenerIsRefusedWithTheSystemError) {
  auto io = std::make_shared<asio::io_context>();
  auto first = MakeLoopbackAcceptor(io, 0);
  try {
    // Even with reuse set on both acceptors, a second bind to a port that is still listening
    // fails.
    MakeLoopbackAcceptor(io, first->local_endpoint().port());
    FAIL() << "second bind succeeded";
  } catch (std::system_error const& error) {
    EXPECT_EQ(asio::error::address_in_use, error.code());
  }
}

}  // namespace
}  // namespace qorv
