#pragma once
// An IPv4 or IPv6 address with its mask (prefix) length: the address bytes in
// network order followed by one mask byte, so 5 or 17 bytes; an empty value
// is unusable.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tavric/utils/comparator.h"

namespace qorv::tavric::utils {

class ip_address : public comparator<ip_address> {
 public:
  ip_address() = default;
  // "192.168.1.10", "192.168.1.10/24", "::1". Throws std::runtime_error
  // "invalid address \"...\"" or a mask-length error; a mask that is not a
  // number throws std::invalid_argument / std::out_of_range.
  explicit ip_address(std::string const& text);
  // 4 or 16 bytes (full mask added), or 5 or 17 with the mask byte; the
  // result is validated.
  explicit ip_address(std::vector<std::uint8_t> const& bytes);
  ip_address(ip_address const& other);

  void assign(std::string const& text);
  void assign(std::vector<std::uint8_t> const& bytes);
  void assign(ip_address const& other);
  ip_address& operator=(std::string const& text);
  ip_address& operator=(std::vector<std::uint8_t> const& bytes);
  ip_address& operator=(ip_address const& other);

  bool is_ipv4() const { return bytes_.size() == 5; }
  bool is_ipv6() const { return bytes_.size() == 17; }
  unsigned get_default_mask_len() const { return is_ipv6() ? 128 : 32; }
  // The mask byte; 0 for an empty value.
  unsigned get_mask_len() const;

  std::uint8_t const* data() const { return bytes_.empty() ? nullptr : bytes_.data(); }
  // The address bytes; with `with_mask` the mask byte too, unless
  // `only_full_mask` is set and the mask is shorter than the default.
  std::size_t size(bool with_mask = false, bool only_full_mask = false) const;

  // Throws std::runtime_error unless the value is 5 or 17 bytes with a mask
  // length from 8 to the default.
  void validate() const;
  void set_mask(unsigned length);
  void set_default_mask();
  // The prefix length of a dotted mask such as 255.255.240.0.
  void set_mask(ip_address const& mask);
  ip_address get_mask() const;
  ip_address get_net_addr() const;
  ip_address get_bcast_addr() const;
  // Either value lies in the other's network.
  bool is_same_net(ip_address const& other) const;

  std::string to_string(bool with_mask = false, bool omit_full_mask = true) const;
  operator std::string() const { return to_string(false, true); }

  // IPv4 before IPv6, then the address and mask bytes.
  static int cmp(ip_address const& a, ip_address const& b);
  bool is_equal(ip_address const& other) const override { return cmp(*this, other) == 0; }
  bool is_less(ip_address const& other) const override { return cmp(*this, other) < 0; }

 private:
  std::size_t address_size() const { return bytes_.empty() ? 0 : bytes_.size() - 1; }
  ip_address with_host_bits(bool set) const;
  bool in_net_of(ip_address const& net) const;

  std::vector<std::uint8_t> bytes_;
};

}  // namespace qorv::tavric::utils
