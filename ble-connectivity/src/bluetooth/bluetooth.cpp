/*
 * Builds the interface registry from the configuration's bluetooth section. Each configured
 * interface gets settings copied from its section and is built as an AggregateAdapter over
 * Interface, keyed by name. The default is then looked up by name among those.
 */
#include "bluetooth/bluetooth.h"

#include "app/config.h"
#include "bluetooth/interface.h"
#include "qorv/aggregate.h"

#include <tuple>

namespace qorv {

namespace {

Bluetooth::Interface::Settings SettingsOf(Config::Bluetooth::Interface const& config) {
  Bluetooth::Interface::Settings settings;
  settings.driverName = config.GetDriverName();
  settings.driverCfg = config.GetDriverCfg();
  settings.vendor = config.GetVendor();
  settings.part = config.GetPart();
  // Both resource pairs are unpacked with std::tie straight into the advertiser and connection
  // counts.
  std::tie(settings.advCnt, settings.connCnt) = config.GetResources();
  std::tie(settings.sharedAdvCnt, settings.sharedConnCnt) = config.GetSharedResources();
  settings.protection = config.GetProtectionTime();
  settings.capabilities = config.GetCapabilities();
  return settings;
}

}  // namespace

Bluetooth::Bluetooth(std::shared_ptr<asio::io_context> io, std::shared_ptr<Config> config,
                     std::shared_ptr<Storage> storage)
    : io_(std::move(io)), config_(std::move(config)), storage_(std::move(storage)) {
  auto const& section = config_->GetBluetooth();
  for (auto const& [name, iface] : section.GetIfaces()) {
    interfaces_.emplace(name, std::make_shared<AggregateAdapter<Interface>>(io_, storage_, name, SettingsOf(iface)));
  }
  // FindInterface gives null for a name that is not configured, so defaultInterface_ may be null.
  defaultInterface_ = FindInterface(section.GetDefaultIface());
}

Bluetooth::~Bluetooth() { Clear(); }

std::shared_ptr<Bluetooth::Interface> Bluetooth::FindInterface(std::string const& name) const {
  auto it = interfaces_.find(name);
  return it == interfaces_.end() ? nullptr : it->second;
}

void Bluetooth::Clear() {
  // The default goes first, so no reference to an interface outlives the registry's own.
  defaultInterface_.reset();
  interfaces_.clear();
}

}  // namespace qorv
