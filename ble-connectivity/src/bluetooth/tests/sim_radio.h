// An interface of the controller model on the real device adapter and driver
// over the simulated host stack, the road vedirevo runs with the "bluetopia"
// driver: shared by the model's radio tests and the API benchmarks.
#pragma once

#include <cstdint>

#include "bluetopia_sim/sim.h"
#include "bt_drivers/device_adapter.h"
#include "model_fixture.h"

namespace qorv::bluetooth_test {

// Resets the simulated stack (no stack may be open) to a controller with
// extended advertising, and gives the settings of an interface on it with
// `advCnt` and `connCnt` slots.
inline Interface::Settings ResetSimRadio(std::uint16_t advCnt, std::uint16_t connCnt) {
  auto& sim = bluetopia_sim::Sim::Get();
  sim.Reset();
  bluetopia_sim::Controller controller;
  controller.le_features[1] |= 0x10;  // extended advertising
  sim.SetController(controller);
  Interface::Settings settings;
  settings.driverName = "bluetopia";
  settings.driverCfg = {{"driverCfg", {{"usbCfg", nlohmann::json::object()}}}};
  settings.advCnt = advCnt;
  settings.connCnt = connCnt;
  settings.capabilities = FullCapabilities();
  return settings;
}

// The adapter restarts the radio once it is built: the interface is ready
// once it is enabled after that restart and knows its address. Built right
// after the interface, on its loop's thread; Ready() is asked there too.
class SimRadioStart {
 public:
  explicit SimRadioStart(Interface const& iface) : iface_(iface) {
    auto adapter = std::dynamic_pointer_cast<bt_drivers::DeviceAdapterC>(iface.GetDevice());
    if (!adapter) return;
    watch_ = adapter->NotifyOnInternalStateChange([this](bt_drivers::DeviceAdapterC::InternalState s) {
      if (s == bt_drivers::DeviceAdapterC::InternalState::Rebooting) restarted_ = true;
    });
  }
  bool Ready() const {
    return restarted_ && iface_.GetState() == Device::State::Enabled && iface_.GetAddress().IsSet();
  }

 private:
  Interface const& iface_;
  bool restarted_ = false;
  qorv::ScopedLink watch_;
};

}  // namespace qorv::bluetooth_test
