#include "bt_drivers/device_adapter_gatts.h"

#include <asio.hpp>

namespace qorv::bt_drivers {
namespace {

const std::error_code kNotServed = error::GattsError::InappropriateState;

}  // namespace

DeviceAdapterC::Gatts::Gatts(DeviceAdapterC& adapter) : adapter_(adapter) {}
DeviceAdapterC::Gatts::~Gatts() = default;

void DeviceAdapterC::Gatts::Complete(std::function<void()> completion) {
  asio::post(adapter_.GetMainContext(), std::move(completion));
}

qorv::Link DeviceAdapterC::Gatts::Sync(std::function<void(std::error_code const&)> const& handler) {
  auto [callback, link] = qorv::LinkHandler(handler, true);
  Complete([callback = std::move(callback)] { callback(std::error_code()); });
  return link;
}

void DeviceAdapterC::Gatts::Abort(std::error_code const&) {}

void DeviceAdapterC::Gatts::AddServiceImpl(gatt::Uuid const&, bool, bool, std::optional<std::uint32_t>,
                                           HandleHandler const& handler) {
  Complete([handler] { handler(0, kNotServed); });
}
void DeviceAdapterC::Gatts::DelServiceImpl(std::uint32_t, RemovedHandler const& handler) {
  Complete([handler] { handler({}, kNotServed); });
}
void DeviceAdapterC::Gatts::AddServiceReferenceImpl(std::uint32_t, std::uint32_t, ErrorHandler const& handler) {
  Complete([handler] { handler(kNotServed); });
}
void DeviceAdapterC::Gatts::DelServiceReferenceImpl(std::uint32_t, std::uint32_t, RemovedHandler const& handler) {
  Complete([handler] { handler({}, kNotServed); });
}
void DeviceAdapterC::Gatts::EnableServiceImpl(std::uint32_t, bool, EnableHandler const& handler) {
  Complete([handler] { handler(false, kNotServed); });
}
void DeviceAdapterC::Gatts::AddCharacteristicImpl(gatt::Uuid const&, gatt::Characteristic::Properties const&,
                                                  gatt::AttributePermissions const&, std::uint32_t,
                                                  HandleHandler const& handler) {
  Complete([handler] { handler(0, kNotServed); });
}
void DeviceAdapterC::Gatts::DelCharacteristicImpl(std::uint32_t, RemovedHandler const& handler) {
  Complete([handler] { handler({}, kNotServed); });
}
void DeviceAdapterC::Gatts::AddDescriptorImpl(gatt::Uuid const&, gatt::AttributePermissions const&,
                                              std::uint32_t, HandleHandler const& handler) {
  Complete([handler] { handler(0, kNotServed); });
}
void DeviceAdapterC::Gatts::DelDescriptorImpl(std::uint32_t, RemovedHandler const& handler) {
  Complete([handler] { handler({}, kNotServed); });
}

}  // namespace qorv::bt_drivers
