/*
 * Reads blesetupd's JSON configuration into nested jsonpack objects. Each section's constructor
 * registers its keys as (name, target, mandatory) entries, where a target is a field or a nested
 * object. Unpack fills them, and a section's DoUnpack override then enforces its mandatory keys
 * and converts text fields into typed values: address, PHY, UUID, key bytes, expressions and log
 * level. Config loads its file in its constructor and prefixes every failure with the path. The
 * shared instance lives in a function-local static.
 */
#include "app/config.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "api/handshake_settings.h"
#include "qorv/hex.h"
#include "qorv/jsonpack_reference.h"
#include "qorv/path_access.h"
#include "util/rethrow.h"
#include "util/uuid.h"

namespace qorv {

using json = nlohmann::json;
using jsonpack::Ref;

Config::BluetoothCtrl::BluetoothCtrl() : Object({{"host", Ref(hostText_), true}, {"port", Ref(port_), true}}) {}

void Config::BluetoothCtrl::DoUnpack(json const& value) {
  Object::DoUnpack(value);
  CheckMandatory();
  // Only a numeric address is accepted. "localhost" fails with "Invalid address", reported at the
  // ctrl level.
  host_.Assign(hostText_);
  hostText_.clear();
}

Config::BluetoothAdv::BluetoothAdv()
    : Object({{"tx-pow", Ref(txPower_), true},
              {"interval", Ref(interval_), true},
              {"phy", Ref(phyText_), false},
              {"channel-map", Ref(channels_), false},
              {"addr", &addr_, false},
              {"data", &data_, true}}),
      addr_({{"mac", Ref(macText_), true}, {"type", Ref(typeText_), true}}),
      module_({{"name", Ref(moduleName_), true}, {"cfg", Ref(moduleConfig_), true}}),
      data_({{"module", &module_, true}}) {}

void Config::BluetoothAdv::DoUnpack(json const& value) {
  Object::DoUnpack(value);
  CheckMandatory();
  // Without "mac" the address keeps its all-zero, unknown-type default. This holds even if "addr"
  // gives a type, because addr_ runs no mandatory check of its own.
  if (!macText_.empty()) {
    address_ = bt_ctrl::address(bt_ctrl::to_addr_type(typeText_), tavric::utils::mac_address(macText_));
    macText_.clear();
    typeText_.clear();
  }
  // Text given and not recognised yields phy::unknown: "2M" becomes m2, while "LE coded" becomes
  // unknown. An absent key keeps m1.
  if (!phyText_.empty()) {
    phy_ = bt_ctrl::to_phy(phyText_);
    phyText_.clear();
  }
}

Config::BluetoothGatts::BluetoothGatts()
    : Object({{"service", Ref(serviceText_), true}, {"initial-link-key", Ref(initialLinkKeyText_), false}}) {}

void Config::BluetoothGatts::DoUnpack(json const& value) {
  // Cleared first, so that without the key the check below sees empty text and leaves the key
  // empty.
  initialLinkKeyText_.clear();
  Object::DoUnpack(value);
  CheckMandatory();
  service_ = UuidFromString(serviceText_);
  serviceText_.clear();
  // A short text such as "0123" ends here.
  if (!IsUuid(service_)) throw std::runtime_error("Invalid UUID");
  initialLinkKey_.clear();
  if (!initialLinkKeyText_.empty()) {
    // The key itself never appears in an error.
    bool const hex = initialLinkKeyText_.size() == 64 &&
                     initialLinkKeyText_.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
    if (hex) initialLinkKey_ = FromHexString(initialLinkKeyText_);
    // clear() alone keeps the characters in the string's buffer, so they are overwritten first.
    // This also happens before the throw below.
    std::fill(initialLinkKeyText_.begin(), initialLinkKeyText_.end(), '\0');
    initialLinkKeyText_.clear();
    if (!hex) throw std::runtime_error("Invalid initial link key: 64 hexadecimal digits expected");
  }
}

Config::BluetoothConn::BluetoothConn() : Object({{"max-cnt", Ref(maxCount_), true}}) {}

Config::Bluetooth::Bluetooth()
    : Object({{"ctrl", &ctrl_, true}, {"adv", &adv_, true}, {"gatts", &gatts_, true}, {"conn", &conn_, true}}) {}

Config::Service::Service()
    : Object({{"client-credentials-exe", Ref(credentialsExe_), true},
              {"max-process-cnt-per-client", Ref(maxProcesses_), true},
              {"task-regex-blocklist", Ref(blockTexts_), false},
              {"task-regex-allowlist", Ref(allowTexts_), false},
              {"hdshk-nonce-start", Ref(nonceStart_), false}}),
      nonceStart_(kHandshakeNonceStart) {}

void Config::Service::DoUnpack(json const& value) {
  Object::DoUnpack(value);
  CheckMandatory();
  namespace fs = std::filesystem;
  // A missing path and a directory both give "is not file". A plain file without execute
  // permission fails in RequireExecutable with "is not executable".
  fs::file_status const status = fs::status(credentialsExe_);
  if (!fs::exists(status) || fs::is_directory(status)) {
    throw std::runtime_error("Path \"" + credentialsExe_ + "\" is not file");
  }
  RequireExecutable(credentialsExe_, "");
  // The lists are rebuilt from the text, in file order.
  block_.clear();
  allow_.clear();
  // An invalid pattern such as "(" makes std::regex throw std::regex_error, a std::runtime_error.
  // Load's handler then prefixes it like any other error.
  for (auto const& text : blockTexts_) block_.emplace_back(text, std::regex::extended);
  for (auto const& text : allowTexts_) allow_.emplace_back(text, std::regex::extended);
}

Config::Log::Log() : Object({{"level", Ref(text_), false}}) {}

void Config::Log::DoUnpack(json const& value) {
  Object::DoUnpack(value);
  CheckMandatory();
  // Unknown text such as "verbose" throws "Unknown Log level [verbose]", while "dbg" gives Debug.
  level_ = text_.empty() ? ::qorv::Log::Level::Info : ::qorv::Log::ParseLevel(text_);
}

Config::Config(std::string const& path)
    : Object({{"bluetooth", &bluetooth_, true},
              {"service", &service_, true},
              {"log", &log_, false},
              {"use-hdshkStart-public-key-for-secret", Ref(useHdshkStartKey_), false}}) {
  Load(path);
}

Config::~Config() = default;

void Config::Load(std::string const& path) {
  // This throws outside the try, so this message carries no file prefix.
  if (path.empty()) throw std::runtime_error("Failed to load config: Missing path to config file");
  try {
    std::ifstream file(path);
    if (!file) throw std::runtime_error("Failed to open file [" + path + "]");
    json document;
    // This throws on invalid JSON, including a comment inside braces.
    file >> document;
    Unpack(document);
    // Only the top level is checked here. Sections enforce their own keys only where their
    // DoUnpack calls CheckMandatory. A JSON array as the document reports both "bluetooth" and
    // "service" missing.
    CheckMandatory();
  } catch (...) {
    RethrowWithPrefix("Failed to parse config file [" + path + "]");
  }
}

namespace {

std::shared_ptr<Config>& Instance() {
  // A function-local static is built on first use, so it does not depend on the order in which
  // translation units initialise.
  static std::shared_ptr<Config> instance;
  return instance;
}

}  // namespace

// Passing nullptr clears it, after which GetInstance throws again.
void Config::SetInstance(std::shared_ptr<Config> config) { Instance() = std::move(config); }

std::shared_ptr<Config> Config::GetInstance() {
  if (!Instance()) throw std::runtime_error("Config instance not set. Call SetInstance() first.");
  return Instance();
}

}  // namespace qorv
