#pragma once
// An IPv4 or IPv6 address with a prefix length, stored as the address bytes
// followed by one prefix byte (5 or 17 bytes). A default value is empty and
// invalid. Order: IPv4 before IPv6, then address bytes, then prefix.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "qorv/comparator.h"

namespace qorv {

class IpAddress : public Comparator<IpAddress> {
public:
  IpAddress() = default;
  // "192.168.1.10", "192.168.1.10/24", "fe80::1/64"; no prefix means the full
  // one. Throws std::runtime_error (or std::invalid_argument/out_of_range for
  // a prefix that is not a number) on bad text.
  explicit IpAddress(std::string const& text);
  // 4 or 16 address bytes (full prefix), or 5 or 17 with the prefix byte.
  explicit IpAddress(std::vector<std::uint8_t> const& bytes);
  IpAddress(IpAddress const&) = default;
  IpAddress& operator=(IpAddress const&) = default;

  void Assign(std::string const& text);
  void Assign(std::vector<std::uint8_t> const& bytes);

  bool IsV4() const { return bytes_.size() == 5; }
  bool IsV6() const { return bytes_.size() == 17; }
  // Address bytes followed by the prefix byte.
  std::vector<std::uint8_t> const& GetBytes() const { return bytes_; }

  // 32 or 128; throws std::runtime_error for an empty value.
  std::uint8_t GetMaxMaskLength() const;
  std::uint8_t GetMask() const;
  void SetMask(unsigned int length);
  void SetFullMask();
  // Takes the prefix length from a netmask such as 255.255.254.0.
  void SetMaskFromAddress(IpAddress const& netmask);
  // Throws unless the value is a well-formed address; returns the maximum
  // prefix length of its family.
  std::uint8_t Validate() const;

  // The address bytes; with `withMask` also the prefix byte, but with
  // `onlyWhenFull` only when the prefix is the full one.
  std::size_t GetSize(bool withMask = false, bool onlyWhenFull = false) const;

  // The address; with `withPrefix` "/<length>" is appended, unless
  // `omitFull` is set and the prefix is the full one.
  std::string ToString(bool withPrefix = false, bool omitFull = false) const;

  int Compare(IpAddress const& other) const;
  bool Equal(IpAddress const& other) const override { return Compare(other) == 0; }
  bool Less(IpAddress const& other) const override { return Compare(other) < 0; }

  // The netmask of `address`'s prefix, as an address with the full prefix.
  static IpAddress MakeNetmask(IpAddress const& address);
  IpAddress GetNetwork() const;
  IpAddress GetBroadcast() const;
  // Whether `other`'s address lies in this value's network.
  bool Contains(IpAddress const& other) const;
  bool Overlaps(IpAddress const& other) const;

private:
  std::size_t AddressSize() const { return bytes_.empty() ? 0 : bytes_.size() - 1; }
  // Clears (or sets) every address bit from the prefix length on.
  IpAddress WithHostBits(bool set) const;

  std::vector<std::uint8_t> bytes_;
};

}  // namespace qorv
