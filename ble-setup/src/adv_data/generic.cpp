/*
 * Builds the generic module's AD elements once, from its configuration, and hands the same copies
 * out at every start. Start and stop only post the handler, so it runs on a later turn of the
 * loop. Parsing errors leave the constructor prefixed with the module's name.
 */
#include "adv_data/generic.h"

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <stdexcept>

#include "qorv/hex.h"
#include "util/endian.h"
#include "util/rethrow.h"

namespace qorv::ble_adv_data_modules::generic {

namespace {

// AD type of the Flags element and its LE General Discoverable bit.
constexpr std::uint8_t kFlags = 0x01;
constexpr std::uint8_t kLeGeneralDiscoverable = 0x02;

// A null list gives no elements; anything else that is not an array throws. Every item needs "tag"
// and "value". Type "hex" is the default, and any other type uses the string's bytes as they
// stand; "swap" reverses them. For example, {"tag": 255, "value": "0102", "swap": true} gives 0xFF
// -> [0x02, 0x01].
AdElementMap ParseItems(nlohmann::json const& list) {
  AdElementMap map;
  if (list.is_null()) return map;
  if (!list.is_array()) throw std::runtime_error("primary/scan-response shall contain JSON list in cfg");
  for (auto const& item : list) {
    if (!item.is_object()) throw std::runtime_error("ADV data item shall be JSON object in cfg");
    std::string const type = item.contains("type") ? item.at("type").get<std::string>() : "hex";
    bool const swap = item.contains("swap") ? item.at("swap").get<bool>() : false;
    // Integers outside 0..255 keep their low 8 bits.
    auto const tag = static_cast<std::uint8_t>(item.at("tag").get<std::int64_t>());
    std::string const value = item.at("value").get<std::string>();
    std::vector<std::uint8_t> bytes =
        type == "hex" ? FromHexString(value, "") : std::vector<std::uint8_t>(value.begin(), value.end());
    if (swap) endian::Reverse(bytes.data(), bytes.size());
    map.emplace(tag, std::move(bytes));
  }
  return map;
}

}  // namespace

AdvData::AdvData(std::shared_ptr<asio::io_context> io, nlohmann::json const& config) : io_(std::move(io)) {
  try {
    if (config.is_object() && config.contains("primary")) primary_ = ParseItems(config.at("primary"));
    if (config.is_object() && config.contains("scan-response")) {
      scanResponse_ = ParseItems(config.at("scan-response"));
    }
  } catch (...) {
    RethrowWithPrefix("BLE ADV data module Generic");
  }
  // Runs outside the try block, so Flags is added whether "primary" was absent or simply had no
  // Flags item.
  if (primary_.count(kFlags) == 0) primary_.emplace(kFlags, std::vector<std::uint8_t>{kLeGeneralDiscoverable});
}

void AdvData::StartGenerationImpl(AdvParams const&, GenerationHandler const& handler) {
  // The lambda captures the maps by value, so the handler gets the data as it was at this call.
  asio::post(*io_, [handler, primary = primary_, scanResponse = scanResponse_] {
    handler(primary, scanResponse, std::error_code());
  });
}

void AdvData::StopGenerationImpl(StopHandler const& handler) {
  asio::post(*io_, [handler] { handler(std::error_code()); });
}

}  // namespace qorv::ble_adv_data_modules::generic
