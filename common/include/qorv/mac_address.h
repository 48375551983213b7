#pragma once
// A 6-byte MAC (or Bluetooth device) address. The first byte is the first pair
// of the text form, i.e. the most significant byte of the address as a number.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "qorv/comparator.h"

namespace qorv {

class MacAddress : public Comparator<MacAddress> {
public:
  using Bytes = std::array<std::uint8_t, 6>;

  // All-zero address.
  MacAddress() = default;
  // Accepts "aa:bb:cc:dd:ee:ff" with any single repeated separator, or
  // "aabbccddeeff"; throws std::runtime_error naming the fault otherwise.
  explicit MacAddress(std::string const& text);
  explicit MacAddress(Bytes const& bytes);
  // Throws std::runtime_error unless the vector holds exactly 6 bytes.
  explicit MacAddress(std::vector<std::uint8_t> const& bytes);
  MacAddress(MacAddress const&) = default;
  MacAddress& operator=(MacAddress const&) = default;

  // A refused text or vector leaves the value unchanged.
  void Assign(std::string const& text);
  void Assign(Bytes const& bytes);
  void Assign(std::vector<std::uint8_t> const& bytes);

  std::uint8_t const* Data() const { return bytes_.data(); }
  std::uint8_t* Data() { return bytes_.data(); }
  static constexpr std::size_t Size() { return 6; }
  Bytes const& GetBytes() const { return bytes_; }

  // A separator that is not printable (e.g. '\0') is left out entirely.
  std::string ToString(char separator = ':', bool upper = true) const;

  bool Equal(MacAddress const& other) const override;
  bool Less(MacAddress const& other) const override;

private:
  Bytes bytes_{};
};

}  // namespace qorv
