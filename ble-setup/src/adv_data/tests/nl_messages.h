#pragma once
// Hand-built rtnetlink messages for the parser and receive-path tests, and a
// netlink socket that sends them to this process as if the kernel had.

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "adv_data/system.h"

namespace qorv::ble_adv_data_modules::norva_network {

class SystemTestAccess {
public:
  // Hands a datagram to the receive path; false when the System went away.
  static bool Feed(System& system, std::vector<std::uint8_t> const& datagram) {
    return system.OnDatagram(datagram.data(), datagram.size());
  }
  static bool HasPendingRequest(System const& system) { return system.pending_.active; }
  static std::uint32_t PendingSeq(System const& system) { return system.pending_.seq; }
};

}  // namespace qorv::ble_adv_data_modules::norva_network

namespace qorv::adv_data_testing {

using Bytes = std::vector<std::uint8_t>;

// One message: header, fixed part, attributes; nlmsg_len follows the content
// unless set by hand.
class NlMessage {
public:
  NlMessage(std::uint16_t type, std::uint32_t seq = 0, std::uint32_t pid = 0) : bytes_(16, 0) {
    Put<std::uint16_t>(4, type);
    Put<std::uint32_t>(8, seq);
    Put<std::uint32_t>(12, pid);
  }

  // struct ifinfomsg
  NlMessage& Link(std::int32_t index, std::uint32_t flags) {
    Bytes fixed(16, 0);
    std::memcpy(fixed.data() + 4, &index, 4);
    std::memcpy(fixed.data() + 8, &flags, 4);
    return Raw(fixed);
  }
  // struct rtmsg
  NlMessage& Route(std::uint8_t family, std::uint8_t dstLen, std::uint8_t table, std::uint8_t type) {
    Bytes fixed(12, 0);
    fixed[0] = family;
    fixed[1] = dstLen;
    fixed[4] = table;
    fixed[7] = type;
    return Raw(fixed);
  }
  NlMessage& Int(std::int32_t value) {
    Bytes fixed(4);
    std::memcpy(fixed.data(), &value, 4);
    return Raw(fixed);
  }
  NlMessage& Attr(std::uint16_t type, Bytes const& payload) {
    Bytes attr(4 + payload.size(), 0);
    std::uint16_t const length = static_cast<std::uint16_t>(attr.size());
    std::memcpy(attr.data(), &length, 2);
    std::memcpy(attr.data() + 2, &type, 2);
    std::memcpy(attr.data() + 4, payload.data(), payload.size());
    attr.resize((attr.size() + 3) & ~std::size_t(3), 0);
    return Raw(attr);
  }
  NlMessage& AttrU32(std::uint16_t type, std::uint32_t value) {
    Bytes payload(4);
    std::memcpy(payload.data(), &value, 4);
    return Attr(type, payload);
  }
  NlMessage& Name(char const* name) { return Attr(IFLA_IFNAME, Bytes(name, name + std::strlen(name) + 1)); }
  NlMessage& Raw(Bytes const& more) {
    std::size_t const at = bytes_.size();
    bytes_.resize(at + more.size());
    if (!more.empty()) std::memcpy(bytes_.data() + at, more.data(), more.size());
    return *this;
  }

  Bytes Build() const {
    Bytes out = bytes_;
    std::uint32_t const length = length_ ? length_ : static_cast<std::uint32_t>(out.size());
    std::memcpy(out.data(), &length, 4);
    return out;
  }
  NlMessage& Length(std::uint32_t length) {
    length_ = length;
    return *this;
  }

private:
  template <typename T>
  void Put(std::size_t at, T value) {
    std::memcpy(bytes_.data() + at, &value, sizeof value);
  }
  Bytes bytes_;
  std::uint32_t length_ = 0;
};

inline Bytes Concat(std::vector<Bytes> const& parts) {
  Bytes out;
  for (auto const& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Sends datagrams to this process's netlink port, as the kernel would.
class NlForger {
public:
  NlForger() : fd_(socket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE)) {
    sockaddr_nl self{};
    self.nl_family = AF_NETLINK;
    // Port chosen by the kernel: the process id is the System's.
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0) {
      throw std::runtime_error("netlink forger socket");
    }
  }
  ~NlForger() { close(fd_); }
  bool Send(Bytes const& datagram) const {
    sockaddr_nl to{};
    to.nl_family = AF_NETLINK;
    to.nl_pid = static_cast<std::uint32_t>(getpid());
    return sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(datagram.size());
  }

private:
  int fd_;
};

}  // namespace qorv::adv_data_testing
