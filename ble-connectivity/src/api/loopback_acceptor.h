#pragma once
// The API's listening socket: local clients only.

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>

namespace qorv {

// An IPv4 acceptor on 127.0.0.1:port with SO_REUSEADDR, bound and listening
// (backlog 128). Failures are thrown as asio's system error.
std::shared_ptr<asio::ip::tcp::acceptor> MakeLoopbackAcceptor(std::shared_ptr<asio::io_context> const& io,
                                                              std::uint16_t port);

}  // namespace qorv
