#pragma once
// The controller as a client sees it. So far this holds the value types that
// travel with advertising: the device address and the PHY, with the text
// forms the controller API uses on the wire.

#include <cstdint>
#include <string>

#include "tavric/utils/comparator.h"
#include "tavric/utils/mac_address.h"

namespace qorv::tavric {

class bt_ctrl {
public:
  enum class addr_type : std::int32_t { unknown = 0, public_ = 1, random = 2 };

  // A BLE device address: its type and MAC. The absence of an address is
  // written as the unknown type with the all-zero MAC.
  class address : public utils::comparator<address> {
  public:
    address(addr_type type, utils::mac_address const& mac) : type_(type), mac_(mac) {}
    address(address const& other) : type_(other.type_), mac_(other.mac_) {}
    address& operator=(address const& other) {
      type_ = other.type_;
      mac_ = other.mac_;
      return *this;
    }

    addr_type get_type() const { return type_; }
    utils::mac_address const& get_mac() const { return mac_; }

    explicit operator bool() const { return type_ != addr_type::unknown; }
    bool is_type_unknown() const { return type_ == addr_type::unknown; }
    bool is_type_public() const { return type_ == addr_type::public_; }
    bool is_type_random() const { return type_ == addr_type::random; }
    bool is_type_random_static() const { return is_type_random() && SubType() == 0xC0; }
    bool is_type_random_resolvable() const { return is_type_random() && SubType() == 0x40; }
    bool is_type_random_non_resolvable() const { return is_type_random() && SubType() == 0x00; }
    // Whether the MAC may be used with the type (the Core Specification's
    // reserved all-zero and all-one patterns are not).
    bool is_valid() const;

    // "AA:BB:CC:DD:EE:FF-random".
    std::string to_string() const;

    bool is_equal(address const& other) const override;
    bool is_less(address const& other) const override;

  private:
    std::uint8_t SubType() const { return mac_.data()[0] & random_mask_; }

    addr_type type_;
    utils::mac_address mac_;
    std::uint8_t random_mask_ = 0xC0;
  };

  enum class phy : std::int32_t { unknown = 0, coded = 1, m1 = 2, m2 = 3 };

  // "unknown", "public", "random"; another value throws std::logic_error.
  static std::string to_string(addr_type type);
  // "public" or "random" in any letter case; anything else is unknown.
  static addr_type to_addr_type(std::string const& text);
  // "unknown", "coded", "1m", "2m"; another value throws std::logic_error.
  static std::string to_string(phy value);
  // "coded", "1m"/"m1", "2m"/"m2" in any letter case; anything else is unknown.
  static phy to_phy(std::string const& text);
};

}  // namespace qorv::tavric
