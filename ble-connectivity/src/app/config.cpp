/*
 * Reads the configuration file into the nested section objects. The constructor registers the four
 * sections; Load then parses the file, unpacks each section through its DoUnpack, checks the
 * mandatory ones, and wraps any exception in one message naming the file. Object-based sections
 * bind keys to fields before deriving defaults and validating. The interface list is read by hand
 * with nlohmann's at(), so its errors are the library's own. Every DoPack override throws, so a
 * Config can be read but not packed back.
 */
#include "app/config.h"

#include <fstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "bt_drivers/capabilities_json.h"
#include "qorv/path_access.h"

namespace qorv {

using nlohmann::json;

namespace {

// The model never protects a slot holder longer than this.
constexpr unsigned kMaxProtectionTime = 180;

[[noreturn]] void ThrowNotImplemented() { throw std::runtime_error("Not implemented"); }

}  // namespace

// The third field marks port as mandatory. The tests show the binding into an unsigned short
// refuses values such as 65536 or -1 rather than wrapping them.
Config::ApiServer::ApiServer() : Object({{"port", jsonpack::Ref(port_), true}}) {}

void Config::ApiServer::DoUnpack(json const& value) {
  Object::DoUnpack(value);
  CheckMandatory();
}

Config::Log::Log() : Object({{"level", jsonpack::Ref(text_), false}}) {}

void Config::Log::DoPack(json&) const { ThrowNotImplemented(); }

void Config::Log::DoUnpack(json const& value) {
  Object::DoUnpack(value);
  CheckMandatory();
  // An absent or empty level keeps INFO. Any other text goes to ParseLevel, whose error for an
  // unknown text becomes this section's error.
  level_ = text_.empty() ? ::qorv::Log::Level::Info : ::qorv::Log::ParseLevel(text_);
}

Config::Storage::Storage()
    : Object({{"path", jsonpack::Ref(path_), true},
              {"bak-path", jsonpack::Ref(bakPathKey_), false},
              {"preserver-exe", jsonpack::Ref(preserverExe_), false}}) {}

void Config::Storage::DoPack(json&) const { ThrowNotImplemented(); }

void Config::Storage::DoUnpack(json const& value) {
  Object::DoUnpack(value);
  CheckMandatory();
  // A path of "/a" with no "bak-path" gives "/a.bak"; an explicit "bak-path" is used as given,
  // even when empty.
  bakPath_ = bakPathKey_.has_value() ? *bakPathKey_ : path_ + ".bak";
  Validate();
}

// The checks run in this order and the first failure is the one reported: the preserver only when
// one is set, then equal paths, then each path in turn.
void Config::Storage::Validate() const {
  std::string const preserver = GetPreserverExe();
  if (!preserver.empty()) RequireExecutable(preserver, "Invalid value of key \"preserver-exe\"");
  if (path_ == bakPath_) throw std::runtime_error("Data path and data bak path can't be same \"" + path_ + "\"");
  RequireUsablePath(path_, "Invalid storage path");
  RequireUsablePath(bakPath_, "Invalid storage bak path");
}

// Starts from an empty object so that GetDriverCfg can be dereferenced before any unpack.
Config::Bluetooth::Interface::Interface() : driverCfg_(std::make_shared<json const>(json::object())) {}

Config::Bluetooth::Interface::~Interface() = default;

void Config::Bluetooth::Interface::DoPack(json&) const { ThrowNotImplemented(); }

void Config::Bluetooth::Interface::DoUnpack(json const& value) {
  auto const& driver = value.at("driver");
  driverName_ = driver.at("name").get<std::string>();
  driverCfg_ = std::make_shared<json const>(driver.at("cfg").get<json::object_t>());

  auto const& device = value.at("device");
  vendor_ = device.at("vendor").get<std::string>();
  part_ = device.at("part").get<std::string>();
  auto const& resources = device.at("resources");
  // adv-cnt and conn-cnt are required through at(); the shared counts default to 1 when absent.
  resources_.first = resources.at("adv-cnt").get<std::uint16_t>();
  resources_.second = resources.at("conn-cnt").get<std::uint16_t>();
  sharedResources_.first = resources.value("shared-adv-cnt", std::uint16_t{1});
  sharedResources_.second = resources.value("shared-conn-cnt", std::uint16_t{1});
  // The value must be an unsigned integer from 1 to 180. A value of 1.5 or -1 fails the type test,
  // and 0 or 181 fails the range; the message carries the value's JSON text.
  if (auto const protection = resources.find("protection-time"); protection != resources.end()) {
    if (!protection->is_number_unsigned() || protection->get<std::uint64_t>() < 1 ||
        protection->get<std::uint64_t>() > kMaxProtectionTime) {
      throw std::runtime_error("protection-time must be a whole number of seconds from 1 to " +
                               std::to_string(kMaxProtectionTime) + ", not " + protection->dump());
    }
    protectionTime_ = std::chrono::seconds(protection->get<std::uint64_t>());
  }
  capabilities_ = device.at("capabilities").get<Capabilities>();
  ValidateDriver();
}

void Config::Bluetooth::Interface::ValidateDriver() const {
  if (driverName_.empty()) throw std::runtime_error("Bluetooth driver name can't be empty");
  if (!driverCfg_->is_object()) throw std::runtime_error("Bluetooth driver cfg should be JSON object");
}

void Config::Bluetooth::DoPack(json&) const { ThrowNotImplemented(); }

void Config::Bluetooth::DoUnpack(json const& value) {
  // Clearing first lets a later unpack start over. The map from get<> is sorted by name, so
  // without "default-iface" the default ends as the last name; of hci0 and hci1, that is hci1.
  ifaces_.clear();
  defaultIface_.clear();
  for (auto const& [name, ifaceJson] : value.at("ifaces").get<std::map<std::string, json>>()) {
    Interface iface;
    iface.Unpack(ifaceJson);
    ifaces_.emplace(name, iface);
    defaultIface_ = name;
  }
  // A given default overrides that choice even when empty, which Validate then refuses.
  if (value.contains("default-iface")) defaultIface_ = value.at("default-iface").get<std::string>();
  Validate();
}

void Config::Bluetooth::Validate() const {
  if (ifaces_.empty()) throw std::runtime_error("Can't find any iface");
  if (defaultIface_.empty()) throw std::runtime_error("Missing default iface");
  if (ifaces_.count(defaultIface_) == 0) throw std::runtime_error("Unknown default iface [" + defaultIface_ + "]");
}

// bluetooth, api-server and storage are mandatory; log is not. Load stays in the body because the
// bound members are constructed only after the base.
Config::Config(std::filesystem::path const& path)
    : Object({{"bluetooth", &bluetooth_, true},
              {"api-server", &apiServer_, true},
              {"log", &log_, false},
              {"storage", &storage_, true}}) {
  Load(path);
}

Config::~Config() = default;

void Config::Load(std::filesystem::path const& path) {
  // An empty path fails before the try, so its message lacks the "Failed to parse config file"
  // prefix.
  if (path.empty()) throw std::runtime_error("Failed to load config: Missing path to config file");
  try {
    std::ifstream file(path);
    if (!file) throw std::runtime_error("Failed to open file [" + path.string() + "]");
    // The tests show that text after the first JSON document is ignored.
    json const document = jsonpack::ReadJson(file);
    Unpack(document);
    CheckMandatory();
  } catch (std::exception const& error) {
    throw std::runtime_error("Failed to parse config file [" + path.string() + "]: " + error.what());
  }
}

}  // namespace qorv
