#pragma once
// Plain Bluetooth value types that every layer above the driver speaks:
// addresses, PHYs, address types, radio capabilities, scan results and
// advertising data. `Device` (device.h) derives from DeviceTypes, so these are
// written Device::Address, Device::Phy, ... by the rest of the daemon.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "qorv/comparator.h"
#include "qorv/mac_address.h"

namespace qorv::bt_drivers {

struct DeviceTypes {
  enum class Phy : std::uint32_t {
    Unknown = 0,
    Coded = 1,
    Le1M = 2,
    Le2M = 3,
  };

  enum class AddrType : std::uint32_t {
    Unknown = 0,
    Public = 1,
    Random = 2,
  };

  // A device address: its type and six bytes, the first byte the most
  // significant. For a random address the two top bits of the first byte
  // select its kind (static 11, resolvable 01, non-resolvable 00).
  class Address : public Comparator<Address> {
  public:
    // The unset address: type Unknown, all bytes zero.
    Address() = default;
    Address(AddrType type, MacAddress const& mac);
    Address(Address const&) = default;
    Address& operator=(Address const&) = default;

    AddrType GetType() const { return type_; }
    MacAddress const& GetMac() const { return mac_; }

    bool IsSet() const { return type_ != AddrType::Unknown; }
    bool IsPublic() const { return type_ == AddrType::Public; }
    bool IsRandom() const { return type_ == AddrType::Random; }
    bool IsStatic() const;
    bool IsResolvable() const;
    bool IsNonResolvable() const;
    // Unknown: always; public: not all-zero nor all-one; random: the random
    // bits of its kind are neither all zero nor all one.
    bool IsValid() const;

    // "C0:11:22:33:44:55-2": upper-case MAC, a hyphen, the type number.
    std::string ToString() const;

    bool Equal(Address const& other) const override;
    bool Less(Address const& other) const override;

  private:
    static constexpr std::uint8_t kRandomKindMask = 0xC0;
    std::uint8_t RandomKind() const { return mac_.Data()[0] & kRandomKindMask; }

    AddrType type_ = AddrType::Unknown;
    MacAddress mac_;
  };

  // What a radio can do: read from the configuration, computed from the
  // driver's capability block, and narrowed by merging the two.
  struct Capabilities {
    std::int8_t maxTxPower = 10;  // dBm
    std::uint16_t maxMtuSize = 23;
    bool adv = false;
    bool scan = false;
    bool conn = false;
    bool gattSrv = false;
    bool gattCli = false;
    bool connAdv = false;
    bool scnAdv = false;
    bool extAdv = false;
    bool passiveScan = false;
    bool periRoleConnPhyChange = false;
    bool centRoleConnPhyChange = false;
    bool periRoleConnParmsChange = false;
    bool centRoleConnParmsChange = false;
    bool connLatencyChange = false;
    bool connDuplicateMac = false;
    bool gattServerDynamicGatt = false;
    bool gattServerPolymorphicGatt = false;
    bool gattClientCharWriteWithOffset = false;
    bool gattClientCharWriteNoResponse = false;
    bool gattClientDescWriteWithOffset = false;
    std::uint16_t maxGattClientCharValueLen = 512;
    std::uint16_t maxGattClientDescValueLen = 512;
    std::uint16_t maxGattServerDescValueLen = 512;
    std::uint16_t maxGattServerCharValueLen = 512;
    std::set<Phy> scanPhys;
    std::set<Phy> connPhys;
    std::set<Phy> advPhys;
    std::set<AddrType> addrTypes;

    // Narrows to what both can do: minimum of the limits, AND of the flags,
    // intersection of the sets.
    Capabilities& operator&=(Capabilities const& other);
    Capabilities operator&(Capabilities const& other) const;
  };

  // One received advertisement, joined with its scan response when one came.
  struct ScanResult {
    Address address;
    Phy phy = Phy::Unknown;
    std::int8_t rssi = 0;           // dBm
    std::uint8_t packetType = 0;    // the driver's packet type, 0 to 4
    std::vector<std::uint8_t> data; // advertising data, then scan response
  };

  // Packet types 1 and 2 are the connectable advertisements.
  static bool IsConnectablePacket(std::uint32_t packetType);
};

// AD type -> value bytes; repeated types are kept in insertion order.
using AdvData = std::multimap<std::uint8_t, std::vector<std::uint8_t>>;

// "unknown", "coded", "1M", "2M" / "unknown", "public", "random"; a value
// outside the enum throws std::logic_error.
std::string ToString(DeviceTypes::Phy phy);
std::string ToString(DeviceTypes::AddrType type);

// Case-insensitive: "CODED", "1M"/"M1", "2M"/"M2"; anything else is Unknown.
DeviceTypes::Phy PhyFromString(std::string const& text);
// Case-insensitive: "public", "random"; anything else is Unknown.
DeviceTypes::AddrType AddrTypeFromString(std::string const& text);

// One AD structure per element in map order; an element longer than 254
// bytes throws std::runtime_error before anything is written.
std::vector<std::uint8_t> ComposeAdvData(AdvData const& data);
// Stops at a zero length byte. A structure running past the end ends the
// parse when `tolerant`, else throws std::runtime_error with a hex dump.
AdvData ParseAdvData(std::vector<std::uint8_t> const& bytes, bool tolerant);

}  // namespace qorv::bt_drivers
