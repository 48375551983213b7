/*
 * Keeps an IPv4 or IPv6 address together with its prefix length in one byte vector, the address
 * bytes followed by a final byte holding the prefix length, 5 bytes in all for IPv4 and 17 for
 * IPv6. Text of the form "addr[/len]" is parsed with `inet_pton`, and raw bytes may come with or
 * without the prefix byte. `to_string` prints with `inet_ntop`, while netmask, network and
 * broadcast addresses come from the foundation's `qorv::IpAddress`. Ordering puts every IPv4
 * address before every IPv6 address and otherwise compares the bytes, prefix byte included.
 */
#include "tavric/utils/ip_address.h"

#include <arpa/inet.h>

#include <cstring>
#include <stdexcept>

#include "qorv/ip_address.h"

namespace qorv::tavric::utils {

ip_address::ip_address(std::string const& text) { assign(text); }
ip_address::ip_address(std::vector<std::uint8_t> const& bytes) { assign(bytes); }
// The copy runs through `assign`, so the other's bytes are validated again.
ip_address::ip_address(ip_address const& other) : comparator<ip_address>(other) { assign(other.bytes_); }

void ip_address::assign(std::string const& text) {
  // Without a slash `rfind` gives `npos`, and `substr(0, npos)` takes the whole text as the
  // address.
  std::size_t const slash = text.rfind('/');
  std::string const address = text.substr(0, slash);
  // Sized for an IPv6 address plus its prefix byte; a successful IPv4 parse trims it to 4 + 1.
  bytes_.assign(17, 0);
  // inet_pton stops at a NUL, which would pass trailing junk after it.
  bool const clean = address.find('\0') == std::string::npos;
  if (clean && inet_pton(AF_INET, address.c_str(), bytes_.data()) == 1) {
    bytes_.resize(5);
  } else if (!(clean && inet_pton(AF_INET6, address.c_str(), bytes_.data()) == 1)) {
    throw std::runtime_error("invalid address \"" + address + "\"");
  }
  if (slash == std::string::npos) {
    set_default_mask();
    return;
  }
  int const length = std::stoi(text.substr(slash + 1));
  set_mask(static_cast<unsigned>(length));
}

void ip_address::assign(std::vector<std::uint8_t> const& bytes) {
  switch (bytes.size()) {
    case 4:
    case 16:
      bytes_ = bytes;
      // Raw address bytes without a prefix get the full length, 32 or 128.
      bytes_.push_back(bytes.size() == 4 ? 32 : 128);
      break;
    case 5:
    case 17:
      bytes_ = bytes;
      break;
    default:
      throw std::runtime_error("invalid ip address size");
  }
  // Raw input must name a known family and a prefix from 8 up to the family's full length.
  validate();
}

void ip_address::assign(ip_address const& other) {
  if (this != &other) assign(other.bytes_);
}

ip_address& ip_address::operator=(std::string const& text) {
  assign(text);
  return *this;
}
ip_address& ip_address::operator=(std::vector<std::uint8_t> const& bytes) {
  assign(bytes);
  return *this;
}
ip_address& ip_address::operator=(ip_address const& other) {
  assign(other);
  return *this;
}

// An empty address reports prefix length 0.
unsigned ip_address::get_mask_len() const { return bytes_.empty() ? 0 : bytes_.back(); }

// For example, IPv4 /24 with `only_full_mask` gives 4, while /32 gives 5.
std::size_t ip_address::size(bool with_mask, bool only_full_mask) const {
  std::size_t const n = address_size();
  if (n == 0 || !with_mask) return n;
  if (only_full_mask && bytes_.back() != get_default_mask_len()) return n;
  return n + 1;
}

void ip_address::validate() const {
  if (!is_ipv4() && !is_ipv6()) throw std::runtime_error("invalid ip address type");
  if (bytes_.back() < 8 || bytes_.back() > get_default_mask_len()) {
    throw std::runtime_error("invalid ip address mask");
  }
}

void ip_address::set_mask(unsigned length) {
  if ((is_ipv4() && length > 32) || (is_ipv6() && length > 128)) {
    throw std::runtime_error(std::string("invalid ") + (is_ipv4() ? "ipv4" : "ipv6") + " mask length [" +
                             std::to_string(length) + "]");
  }
  if (!is_ipv4() && !is_ipv6()) throw std::logic_error("can't set mask");
  bytes_.back() = static_cast<std::uint8_t>(length);
}

void ip_address::set_default_mask() { set_mask(get_default_mask_len()); }

void ip_address::set_mask(ip_address const& mask) {
  std::size_t const n = mask.address_size();
  unsigned count = 0;
  std::size_t i = 0;
  for (; i < n && mask.bytes_[i] == 0xFF; ++i) count += 8;
  if (i < n) {
    std::uint8_t rest = mask.bytes_[i];
    while (rest & 0x80) {
      ++count;
      rest = static_cast<std::uint8_t>(rest << 1);
    }
    if (rest != 0) throw std::runtime_error("invalid mask!");
    for (++i; i < n; ++i) {
      if (mask.bytes_[i] != 0) throw std::runtime_error("invalid mask");
    }
  }
  set_mask(count);
}

// The bit arithmetic is the foundation's; this type adds its own checks and
// texts around it.
ip_address ip_address::get_mask() const {
  // The result starts as the zero address of the same family so its size matches, and only the
  // address bytes are copied over; its prefix byte stays the full length.
  qorv::IpAddress const mask = qorv::IpAddress::MakeNetmask(qorv::IpAddress(bytes_));
  ip_address result(is_ipv6() ? "::" : "0.0.0.0");
  std::memcpy(result.bytes_.data(), mask.GetBytes().data(), result.address_size());
  return result;
}

ip_address ip_address::with_host_bits(bool set) const {
  ip_address copy(*this);
  qorv::IpAddress const changed = set ? qorv::IpAddress(copy.bytes_).GetBroadcast()
                                      : qorv::IpAddress(copy.bytes_).GetNetwork();
  copy.bytes_ = changed.GetBytes();
  return copy;
}

ip_address ip_address::get_net_addr() const { return with_host_bits(false); }
ip_address ip_address::get_bcast_addr() const { return with_host_bits(true); }

bool ip_address::in_net_of(ip_address const& net) const {
  if (bytes_.size() != net.bytes_.size() || bytes_.empty()) return false;
  ip_address x(*this);
  x.set_mask(net.get_mask_len());
  return net.get_net_addr() <= x && x <= net.get_bcast_addr();
}

// True when either address lies in the other's network, so the test is symmetric.
bool ip_address::is_same_net(ip_address const& other) const {
  return is_equal(other) || other.in_net_of(*this) || in_net_of(other);
}

std::string ip_address::to_string(bool with_mask, bool omit_full_mask) const {
  char buffer[INET6_ADDRSTRLEN];
  std::string text;
  if (is_ipv4()) {
    if (!inet_ntop(AF_INET, bytes_.data(), buffer, sizeof buffer)) {
      throw std::runtime_error("failed to convert ipv4 address to string");
    }
  } else if (is_ipv6()) {
    if (!inet_ntop(AF_INET6, bytes_.data(), buffer, sizeof buffer)) {
      throw std::runtime_error("failed to convert ipv6 address to string");
    }
  } else {
    throw std::logic_error("unknonwn ip address type");
  }
  text = buffer;
  if (with_mask && !(omit_full_mask && bytes_.back() == get_default_mask_len())) {
    text += "/" + std::to_string(bytes_.back());
  }
  return text;
}

// `memcmp` includes the prefix byte, so the same address with different prefixes compares unequal.
int ip_address::cmp(ip_address const& a, ip_address const& b) {
  if (a.is_ipv4() && b.is_ipv6()) return -1;
  if (a.is_ipv6() && b.is_ipv4()) return 1;
  if (a.bytes_.size() != b.bytes_.size()) throw std::logic_error("invalid ip addr size");
  if (a.bytes_.empty()) return 0;
  return std::memcmp(a.bytes_.data(), b.bytes_.data(), a.bytes_.size());
}

}  // namespace qorv::tavric::utils
