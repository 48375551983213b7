/*
 * Parses IPv4 and IPv6 addresses, with or without a prefix length, into one byte vector: the
 * address bytes followed by a single prefix-length byte. From that vector it derives netmasks,
 * network and broadcast addresses, and containment. Both Assign overloads build the value in a
 * temporary and move it in only after every check passes, so refused input leaves the object
 * unchanged. Comparison covers the trailing prefix byte too, which Contains relies on.
 */
#include "qorv/ip_address.h"

#include <arpa/inet.h>

#include <cstring>
#include <stdexcept>

namespace qorv {
namespace {

constexpr std::size_t kV4Size = 4;
constexpr std::size_t kV6Size = 16;

}  // namespace

IpAddress::IpAddress(std::string const& text) { Assign(text); }
IpAddress::IpAddress(std::vector<std::uint8_t> const& bytes) { Assign(bytes); }

void IpAddress::Assign(std::string const& text) {
  std::size_t const slash = text.rfind('/');
  std::string const address = text.substr(0, slash);
  std::uint8_t buffer[kV6Size];
  std::vector<std::uint8_t> bytes;
  // inet_pton stops at a NUL, which would accept trailing junk after it.
  bool const clean = address.find('\0') == std::string::npos;
  if (clean && inet_pton(AF_INET, address.c_str(), buffer) == 1) {
    bytes.assign(buffer, buffer + kV4Size);
    bytes.push_back(32);
  } else if (clean && inet_pton(AF_INET6, address.c_str(), buffer) == 1) {
    bytes.assign(buffer, buffer + kV6Size);
    bytes.push_back(128);
  } else {
    throw std::runtime_error("Invalid address \"" + address + "\"");
  }
  if (slash != std::string::npos) {
    // A negative length wraps to a huge unsigned value in the cast below, which SetMask rejects.
    // Text without a leading number makes stoi throw.
    int const length = std::stoi(text.substr(slash + 1));
    IpAddress parsed;
    parsed.bytes_ = std::move(bytes);
    parsed.SetMask(static_cast<unsigned int>(length));
    bytes = std::move(parsed.bytes_);
  }
  bytes_ = std::move(bytes);
}

void IpAddress::Assign(std::vector<std::uint8_t> const& bytes) {
  IpAddress parsed;
  // Sizes 4 and 16 are bare addresses and get the full prefix. Sizes 5 and 17 already end in a
  // prefix byte, which Validate checks against the family maximum.
  switch (bytes.size()) {
    case kV4Size:
    case kV6Size:
      parsed.bytes_ = bytes;
      parsed.bytes_.push_back(bytes.size() == kV4Size ? 32 : 128);
      break;
    case kV4Size + 1:
    case kV6Size + 1:
      parsed.bytes_ = bytes;
      break;
    default:
      throw std::runtime_error("Invalid IP address size");
  }
  parsed.Validate();
  bytes_ = std::move(parsed.bytes_);
}

std::uint8_t IpAddress::GetMaxMaskLength() const {
  if (IsV4()) return 32;
  if (IsV6()) return 128;
  throw std::runtime_error("Invalid IP address type");
}

std::uint8_t IpAddress::GetMask() const {
  Validate();
  return bytes_.back();
}

void IpAddress::SetMask(unsigned int length) {
  if (!IsV4() && !IsV6()) {
    throw std::logic_error("Can't set mask");
  }
  unsigned int const max = GetMaxMaskLength();
  if (length > max) {
    throw std::runtime_error(std::string("Invalid ") + (IsV4() ? "IPv4" : "IPv6") + " mask length [" +
                             std::to_string(length) + "]");
  }
  bytes_.back() = static_cast<std::uint8_t>(length);
}

void IpAddress::SetFullMask() { SetMask(GetMaxMaskLength()); }

void IpAddress::SetMaskFromAddress(IpAddress const& netmask) {
  netmask.Validate();
  std::size_t const size = netmask.AddressSize();
  unsigned int count = 0;
  std::size_t i = 0;
  for (; i < size && netmask.bytes_[i] == 0xFF; ++i) count += 8;
  if (i < size) {
    std::uint8_t byte = netmask.bytes_[i];
    while (byte & 0x80) {
      ++count;
      byte = static_cast<std::uint8_t>(byte << 1);
    }
    if (byte != 0) throw std::runtime_error("Invalid mask!");
    for (++i; i < size; ++i) {
      if (netmask.bytes_[i] != 0) throw std::runtime_error("Invalid mask");
    }
  }
  SetMask(count);
}

std::uint8_t IpAddress::Validate() const {
  if (!IsV4() && !IsV6()) throw std::runtime_error("Invalid IP address type");
  std::uint8_t const max = GetMaxMaskLength();
  if (bytes_.back() > max) throw std::runtime_error("Invalid IP address mask");
  return max;
}

std::size_t IpAddress::GetSize(bool withMask, bool onlyWhenFull) const {
  std::size_t const size = AddressSize();
  if (!withMask || size == 0) return size;
  if (onlyWhenFull && bytes_.back() != GetMaxMaskLength()) return size;
  return size + 1;
}

std::string IpAddress::ToString(bool withPrefix, bool omitFull) const {
  std::string text;
  if (IsV4()) {
    char buffer[17];
    if (!inet_ntop(AF_INET, bytes_.data(), buffer, sizeof buffer)) {
      throw std::runtime_error("Failed to convert IPv4 address to string");
    }
    text = buffer;
  } else if (IsV6()) {
    char buffer[47];
    if (!inet_ntop(AF_INET6, bytes_.data(), buffer, sizeof buffer)) {
      throw std::runtime_error("Failed to convert IPv6 address to string");
    }
    text = buffer;
  } else {
    throw std::logic_error("Unknonwn IP address type");
  }
  if (withPrefix && !(omitFull && bytes_.back() == GetMaxMaskLength())) {
    text += "/" + std::to_string(bytes_.back());
  }
  return text;
}

int IpAddress::Compare(IpAddress const& other) const {
  if (bytes_.size() != other.bytes_.size()) {
    if (IsV4() && other.IsV6()) return -1;
    if (IsV6() && other.IsV4()) return 1;
    throw std::logic_error("Invalid IP addr size");
  }
  if (bytes_.empty()) return 0;
  // Sorts by address first and by prefix length last. The result is memcmp's sign, not only -1, 0
  // or 1.
  return std::memcmp(bytes_.data(), other.bytes_.data(), bytes_.size());
}

IpAddress IpAddress::MakeNetmask(IpAddress const& address) {
  std::uint8_t const prefix = address.GetMask();
  // The all-zero address keeps the full prefix from the text constructor. Example prefix 20: bytes
  // 0 and 1 become 0xFF, and 0xFF << 4 cut to a byte gives 0xF0, so the result is 255.255.240.0.
  IpAddress mask(address.IsV4() ? "0.0.0.0" : "::");
  std::size_t i = 0;
  for (; i < prefix / 8u; ++i) mask.bytes_[i] = 0xFF;
  if (prefix % 8u != 0) mask.bytes_[i] = static_cast<std::uint8_t>(0xFF << (8 - prefix % 8u));
  return mask;
}

IpAddress IpAddress::WithHostBits(bool set) const {
  std::uint8_t const prefix = GetMask();
  IpAddress copy = *this;
  std::size_t const size = AddressSize();
  for (std::size_t i = 0; i < size; ++i) {
    unsigned int const bitStart = static_cast<unsigned int>(i) * 8;
    if (bitStart + 8 <= prefix) continue;
    std::uint8_t const hostBits =
        bitStart >= prefix ? 0xFF : static_cast<std::uint8_t>(0xFF >> (prefix - bitStart));
    copy.bytes_[i] = set ? copy.bytes_[i] | hostBits : copy.bytes_[i] & ~hostBits;
  }
  return copy;
}

IpAddress IpAddress::GetNetwork() const { return WithHostBits(false); }
IpAddress IpAddress::GetBroadcast() const { return WithHostBits(true); }

bool IpAddress::Contains(IpAddress const& other) const {
  if (bytes_.size() != other.bytes_.size() || bytes_.empty()) return false;
  IpAddress candidate = other;
  // Giving the candidate this prefix makes its prefix byte equal to that of the network and
  // broadcast copies. Only the address bytes then decide the inclusive range check.
  candidate.SetMask(GetMask());
  return candidate >= GetNetwork() && candidate <= GetBroadcast();
}

bool IpAddress::Overlaps(IpAddress const& other) const {
  return *this == other || Contains(other) || other.Contains(*this);
}

}  // namespace qorv
