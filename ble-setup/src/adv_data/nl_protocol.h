/*
 * Lets asio drive rtnetlink. nl_endpoint wraps a zeroed sockaddr_nl and offers the data, size,
 * capacity and resize calls asio's socket layer uses for addresses. nl_protocol supplies
 * AF_NETLINK, SOCK_RAW and NETLINK_ROUTE, so asio::basic_raw_socket<nl_protocol> opens a route
 * netlink socket.
 */
#pragma once
// rtnetlink as an asio protocol: a raw AF_NETLINK socket of NETLINK_ROUTE
// whose endpoint is a struct sockaddr_nl (port id and multicast groups).

#include <linux/netlink.h>
#include <sys/socket.h>

#include <asio/basic_raw_socket.hpp>
#include <cstdint>
#include <cstring>

namespace asio_extension {

template <typename Protocol>
class nl_endpoint {
public:
  using protocol_type = Protocol;
  using data_type = ::sockaddr;

  explicit nl_endpoint(std::uint32_t portId = 0, std::uint32_t groups = 0) {
    // Zeroing also clears the padding field that sockaddr_nl carries.
    std::memset(&address_, 0, sizeof address_);
    address_.nl_family = AF_NETLINK;
    // With port id 0, bind lets the kernel pick the port; groups is the bitmask of multicast
    // groups to join.
    address_.nl_pid = portId;
    address_.nl_groups = groups;
  }

  protocol_type protocol() const { return protocol_type(); }
  data_type* data() { return reinterpret_cast<data_type*>(&address_); }
  data_type const* data() const { return reinterpret_cast<data_type const*>(&address_); }
  std::size_t size() const { return sizeof address_; }
  // The address has a fixed size, so the length asio reports after a receive is ignored.
  void resize(std::size_t) {}
  std::size_t capacity() const { return sizeof address_; }

  std::uint32_t port_id() const { return address_.nl_pid; }
  std::uint32_t groups() const { return address_.nl_groups; }

private:
  ::sockaddr_nl address_;
};

class nl_protocol {
public:
  using endpoint = nl_endpoint<nl_protocol>;
  using socket = asio::basic_raw_socket<nl_protocol>;

  int type() const { return SOCK_RAW; }
  int protocol() const { return NETLINK_ROUTE; }
  int family() const { return AF_NETLINK; }
};

}  // namespace asio_extension
