#pragma once
// A six-byte MAC (or Bluetooth device) address, bytes in the order they are
// written: AA:BB:CC:DD:EE:FF holds 0xAA first.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tavric/utils/comparator.h"

namespace qorv::tavric::utils {

class mac_address : public comparator<mac_address> {
public:
  // 00:00:00:00:00:00.
  mac_address() = default;
  // Copies six bytes.
  explicit mac_address(std::uint8_t const* bytes);
  // Exactly six bytes, else std::runtime_error "invalid length [n] of mac address".
  explicit mac_address(std::vector<std::uint8_t> const& bytes);
  // "aa:bb:cc:dd:ee:ff" with any repeated separator, or twelve digits; else
  // std::runtime_error naming the fault and the text.
  explicit mac_address(std::string const& text);

  void assign(std::uint8_t const* bytes);
  void assign(std::vector<std::uint8_t> const& bytes);
  void assign(std::string const& text);
  mac_address& operator=(std::vector<std::uint8_t> const& bytes);
  mac_address& operator=(std::string const& text);

  std::uint8_t const* data() const { return bytes_.data(); }
  std::uint8_t* data() { return bytes_.data(); }
  static constexpr std::size_t size() { return 6; }

  // A separator that is not printable (e.g. '\0') is left out.
  std::string to_string(char separator, bool uppercase) const;
  operator std::string() const { return to_string(':', true); }

  bool is_equal(mac_address const& other) const override;
  bool is_less(mac_address const& other) const override;

private:
  std::array<std::uint8_t, 6> bytes_{};
};

}  // namespace qorv::tavric::utils
