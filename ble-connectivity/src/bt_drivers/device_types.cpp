/*
 * Provides value helpers for Bluetooth device types: address classification, validity, ordering
 * and text form; capability merging; phy and address-type text conversion; advertising data
 * composition and parsing; and loading capabilities from JSON. Advertising data uses records made
 * of a length byte that counts the type byte plus the value, then the type byte, then the value.
 * ComposeAdvData writes that format and ParseAdvData reads it. Capabilities are merged by
 * intersection, so a merged object claims only what both inputs support. from_json relies on
 * PhyFromString and AddrTypeFromString, so unrecognised names become the Unknown enumerators
 * instead of failing.
 */
#include "bt_drivers/device_types.h"

#include <algorithm>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "bt_drivers/capabilities_json.h"
#include "qorv/hex.h"
#include "qorv/strings.h"

namespace qorv::bt_drivers {
namespace {

// Whether the bits of `bytes` selected by `masks` are all zero or all one.
bool AllZeroOrAllOne(std::uint8_t const* bytes, std::uint8_t const* masks, std::size_t count) {
  // Both flags start true and each byte can only clear them, so the result is true only if every
  // masked byte agrees on the same extreme.
  bool zero = true;
  bool one = true;
  for (std::size_t i = 0; i < count; ++i) {
    // Masking lets bits outside the mask be ignored. For example, byte 0x7F with mask 0x3F gives
    // 0x3F, which equals the mask, so `one` stays true.
    std::uint8_t const bits = bytes[i] & masks[i];
    zero = zero && bits == 0;
    one = one && bits == masks[i];
  }
  return zero || one;
}

template <typename T>
void Intersect(std::set<T>& left, std::set<T> const& right) {
  for (auto it = left.begin(); it != left.end();) {
    // erase returns the following iterator, so both branches advance without using an invalidated
    // one. Only elements also present in `right` survive.
    it = right.count(*it) ? std::next(it) : left.erase(it);
  }
}

}  // namespace

DeviceTypes::Address::Address(AddrType type, MacAddress const& mac) : type_(type), mac_(mac) {}

// These three checks split random addresses by the value RandomKind returns; 0x80 matches none of
// them.
bool DeviceTypes::Address::IsStatic() const { return IsRandom() && RandomKind() == 0xC0; }
bool DeviceTypes::Address::IsResolvable() const { return IsRandom() && RandomKind() == 0x40; }
bool DeviceTypes::Address::IsNonResolvable() const { return IsRandom() && RandomKind() == 0x00; }

// Unknown addresses pass unchecked. Public addresses fail when all six bytes are 0x00 or all are
// 0xFF. Random addresses apply the same test with the first byte's top two bits masked off.
bool DeviceTypes::Address::IsValid() const {
  static constexpr std::uint8_t kAll[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  static constexpr std::uint8_t kRandom[6] = {0x3F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  switch (type_) {
    case AddrType::Unknown:
      return true;
    case AddrType::Public:
      return !AllZeroOrAllOne(mac_.Data(), kAll, 6);
    case AddrType::Random:
      // Kind bits 10 are reserved; nothing further is checked for them.
      if (RandomKind() == 0x80) return true;
      // A resolvable address is prand followed by its hash: only prand counts.
      return !AllZeroOrAllOne(mac_.Data(), kRandom, RandomKind() == 0x40 ? 3 : 6);
  }
  // Reached only when type_ holds a value outside the enumerators.
  return false;
}

std::string DeviceTypes::Address::ToString() const {
  // The type is appended as its numeric value after a dash, so two addresses that differ only in
  // type give different strings.
  return mac_.ToString(':', true) + "-" + std::to_string(static_cast<std::uint32_t>(type_));
}

bool DeviceTypes::Address::Equal(Address const& other) const {
  return type_ == other.type_ && mac_ == other.mac_;
}

// Orders by type first and by MAC only on a tie, which matches Equal and gives a strict ordering
// usable as a map or set key.
bool DeviceTypes::Address::Less(Address const& other) const {
  if (type_ != other.type_) return type_ < other.type_;
  return mac_ < other.mac_;
}

// Numeric limits take the minimum, feature flags are ANDed, and the phy and address-type sets are
// intersected. For example, max MTU sizes 247 and 185 merge to 185, and a flag survives only if
// both sides set it.
DeviceTypes::Capabilities& DeviceTypes::Capabilities::operator&=(Capabilities const& o) {
  maxTxPower = std::min(maxTxPower, o.maxTxPower);
  maxMtuSize = std::min(maxMtuSize, o.maxMtuSize);
  adv = adv && o.adv;
  scan = scan && o.scan;
  conn = conn && o.conn;
  gattSrv = gattSrv && o.gattSrv;
  gattCli = gattCli && o.gattCli;
  connAdv = connAdv && o.connAdv;
  scnAdv = scnAdv && o.scnAdv;
  extAdv = extAdv && o.extAdv;
  passiveScan = passiveScan && o.passiveScan;
  periRoleConnPhyChange = periRoleConnPhyChange && o.periRoleConnPhyChange;
  centRoleConnPhyChange = centRoleConnPhyChange && o.centRoleConnPhyChange;
  periRoleConnParmsChange = periRoleConnParmsChange && o.periRoleConnParmsChange;
  centRoleConnParmsChange = centRoleConnParmsChange && o.centRoleConnParmsChange;
  connLatencyChange = connLatencyChange && o.connLatencyChange;
  connDuplicateMac = connDuplicateMac && o.connDuplicateMac;
  gattServerDynamicGatt = gattServerDynamicGatt && o.gattServerDynamicGatt;
  gattServerPolymorphicGatt = gattServerPolymorphicGatt && o.gattServerPolymorphicGatt;
  gattClientCharWriteWithOffset = gattClientCharWriteWithOffset && o.gattClientCharWriteWithOffset;
  gattClientCharWriteNoResponse = gattClientCharWriteNoResponse && o.gattClientCharWriteNoResponse;
  gattClientDescWriteWithOffset = gattClientDescWriteWithOffset && o.gattClientDescWriteWithOffset;
  maxGattClientCharValueLen = std::min(maxGattClientCharValueLen, o.maxGattClientCharValueLen);
  maxGattClientDescValueLen = std::min(maxGattClientDescValueLen, o.maxGattClientDescValueLen);
  maxGattServerDescValueLen = std::min(maxGattServerDescValueLen, o.maxGattServerDescValueLen);
  maxGattServerCharValueLen = std::min(maxGattServerCharValueLen, o.maxGattServerCharValueLen);
  Intersect(scanPhys, o.scanPhys);
  Intersect(connPhys, o.connPhys);
  Intersect(advPhys, o.advPhys);
  Intersect(addrTypes, o.addrTypes);
  return *this;
}

// Copies the left operand and applies &= so neither input changes.
DeviceTypes::Capabilities DeviceTypes::Capabilities::operator&(Capabilities const& other) const {
  Capabilities merged = *this;
  merged &= other;
  return merged;
}

bool DeviceTypes::IsConnectablePacket(std::uint32_t packetType) {
  // Any other packet type, including 0, counts as not connectable.
  return packetType == 1 || packetType == 2;
}

std::string ToString(DeviceTypes::Phy phy) {
  switch (phy) {
    case DeviceTypes::Phy::Unknown: return "unknown";
    case DeviceTypes::Phy::Coded: return "coded";
    case DeviceTypes::Phy::Le1M: return "1M";
    case DeviceTypes::Phy::Le2M: return "2M";
  }
  // Reached only for a value outside the enumerators; it throws instead of returning text.
  throw std::logic_error("Unknown BT phy");
}

std::string ToString(DeviceTypes::AddrType type) {
  switch (type) {
    case DeviceTypes::AddrType::Unknown: return "unknown";
    case DeviceTypes::AddrType::Public: return "public";
    case DeviceTypes::AddrType::Random: return "random";
  }
  throw std::logic_error("Unknown BT address type");
}

// The comparison ignores case and accepts both "1M"/"M1" and "2M"/"M2". Unmatched text yields
// Phy::Unknown instead of an error.
DeviceTypes::Phy PhyFromString(std::string const& text) {
  std::string const upper = ToUpper(text);
  if (upper == "CODED") return DeviceTypes::Phy::Coded;
  if (upper == "1M" || upper == "M1") return DeviceTypes::Phy::Le1M;
  if (upper == "2M" || upper == "M2") return DeviceTypes::Phy::Le2M;
  return DeviceTypes::Phy::Unknown;
}

DeviceTypes::AddrType AddrTypeFromString(std::string const& text) {
  // Lower-casing makes "Public" and "PUBLIC" match too; anything else yields AddrType::Unknown.
  std::string const lower = ToLower(text);
  if (lower == "public") return DeviceTypes::AddrType::Public;
  if (lower == "random") return DeviceTypes::AddrType::Random;
  return DeviceTypes::AddrType::Unknown;
}

std::vector<std::uint8_t> ComposeAdvData(AdvData const& data) {
  // The first pass validates every value before any byte is written, so a throw leaves nothing
  // half built. The 254 limit keeps value size + 1 within the single length byte. For example, a
  // 3-byte value adds 5 to total.
  std::size_t total = 0;
  for (auto const& [type, value] : data) {
    if (value.size() > 254) {
      throw std::runtime_error("Failed to compose Bluetooth Advertising Data");
    }
    total += value.size() + 2;
  }
  std::vector<std::uint8_t> bytes;
  bytes.reserve(total);
  for (auto const& [type, value] : data) {
    // The length byte counts the type byte plus the value. A 3-byte value of type 0x09 becomes 4,
    // 0x09, then the three bytes.
    bytes.push_back(static_cast<std::uint8_t>(value.size() + 1));
    bytes.push_back(type);
    bytes.insert(bytes.end(), value.begin(), value.end());
  }
  return bytes;
}

AdvData ParseAdvData(std::vector<std::uint8_t> const& bytes, bool tolerant) {
  AdvData data;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::size_t const length = bytes[pos];
    // A zero length byte ends parsing, and any bytes after it are ignored.
    if (length == 0) break;
    // Since pos < size, size - pos - 1 cannot underflow; it is the number of bytes after the
    // length byte. In tolerant mode a truncated final record is dropped and earlier records are
    // kept.
    if (length > bytes.size() - pos - 1) {
      if (tolerant) break;
      throw std::runtime_error("Failed to parse Bluetooth Advertising Data: Input is too short [" +
                               ToHexString(bytes, "", true) + "]");
    }
    // For bytes 2, 0x01, 0x06: length 2, so the value spans offsets 2 to 3, giving a value of
    // 0x06; pos becomes 3 and the loop ends. A length of 1 yields an empty value.
    auto const first = bytes.begin() + static_cast<std::ptrdiff_t>(pos + 2);
    auto const last = bytes.begin() + static_cast<std::ptrdiff_t>(pos + 1 + length);
    data.emplace(bytes[pos + 1], std::vector<std::uint8_t>(first, last));
    pos += 1 + length;
  }
  return data;
}

void from_json(nlohmann::json const& json, DeviceTypes::Capabilities& caps) {
  // The reset matters because the phy and address-type sets below are filled by insert and would
  // otherwise keep old entries. Every key is read with at(), so a missing key throws.
  caps = DeviceTypes::Capabilities{};
  caps.maxTxPower = json.at("max-tx-power").get<std::int8_t>();
  caps.maxMtuSize = json.at("max-mtu-size").get<std::uint16_t>();
  struct Flag {
    char const* key;
    bool DeviceTypes::Capabilities::*field;
  };
  // Maps each JSON key to a flag member through a member pointer, so one loop reads all flags.
  static constexpr Flag kFlags[] = {
      {"adv", &DeviceTypes::Capabilities::adv},
      {"scan", &DeviceTypes::Capabilities::scan},
      {"conn", &DeviceTypes::Capabilities::conn},
      {"gatt-srv", &DeviceTypes::Capabilities::gattSrv},
      {"gatt-cli", &DeviceTypes::Capabilities::gattCli},
      {"conn-adv", &DeviceTypes::Capabilities::connAdv},
      {"scn-adv", &DeviceTypes::Capabilities::scnAdv},
      {"ext-adv", &DeviceTypes::Capabilities::extAdv},
      {"passive-scan", &DeviceTypes::Capabilities::passiveScan},
      {"peri-role-conn-phy-change", &DeviceTypes::Capabilities::periRoleConnPhyChange},
      {"cent-role-conn-phy-change", &DeviceTypes::Capabilities::centRoleConnPhyChange},
      {"peri-role-conn-parms-change", &DeviceTypes::Capabilities::periRoleConnParmsChange},
      {"cent-role-conn-parms-change", &DeviceTypes::Capabilities::centRoleConnParmsChange},
      {"conn-latency-change", &DeviceTypes::Capabilities::connLatencyChange},
      {"conn-duplicate-mac", &DeviceTypes::Capabilities::connDuplicateMac},
      {"gatt-server-dynamic-gatt", &DeviceTypes::Capabilities::gattServerDynamicGatt},
      {"gatt-server-polymorphic-gatt", &DeviceTypes::Capabilities::gattServerPolymorphicGatt},
      {"gatt-client-char-write-with-offset", &DeviceTypes::Capabilities::gattClientCharWriteWithOffset},
      {"gatt-client-char-write-no-response", &DeviceTypes::Capabilities::gattClientCharWriteNoResponse},
      {"gatt-client-desc-write-with-offset", &DeviceTypes::Capabilities::gattClientDescWriteWithOffset},
  };
  for (Flag const& flag : kFlags) {
    caps.*flag.field = json.at(flag.key).get<bool>();
  }
  caps.maxGattClientCharValueLen = json.at("max-gatt-client-char-value-len").get<std::uint16_t>();
  caps.maxGattClientDescValueLen = json.at("max-gatt-client-desc-value-len").get<std::uint16_t>();
  caps.maxGattServerDescValueLen = json.at("max-gatt-server-desc-value-len").get<std::uint16_t>();
  caps.maxGattServerCharValueLen = json.at("max-gatt-server-char-value-len").get<std::uint16_t>();
  for (auto [key, phys] : {std::pair{"scanPhys", &caps.scanPhys}, std::pair{"connPhys", &caps.connPhys},
                           std::pair{"advPhys", &caps.advPhys}}) {
    // Unrecognised phy names insert Phy::Unknown, and repeated names collapse because the target
    // is a set.
    for (std::string const& name : json.at(key).get<std::vector<std::string>>()) {
      phys->insert(PhyFromString(name));
    }
  }
  for (std::string const& name : json.at("addr-types").get<std::vector<std::string>>()) {
    caps.addrTypes.insert(AddrTypeFromString(name));
  }
}

}  // namespace qorv::bt_drivers
