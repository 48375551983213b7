// An interface over the scripted device, a main loop to run it, and the
// helpers the model tests share.
#pragma once

#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "bluetooth/connection.h"
#include "bluetooth/interface.h"
#include "bluetooth/user.h"
#include "bluetopia_sim/sim.h"
#include "bt_drivers/device_adapter.h"
#include "scripted_device.h"
#include "stderr_capture.h"
#include "interface_test_access.h"

namespace qorv {


namespace bluetooth_test {

using Interface = Bluetooth::Interface;
using Connection = Interface::Connection;
using Advertiser = Interface::Advertiser;
using User = Interface::User;
using Address = Interface::Address;
using Phy = Interface::Phy;
using Type = Interface::Resource::Type;
using Access = bluetoothdetail::InterfaceTestAccess;
using namespace std::chrono_literals;

class TestReservation : public Interface::Reservation {
 public:
  TestReservation(Type type, Address address = Address()) : type_(type), address_(address) {}
  Type GetType() const override { return type_; }
  Address GetAddress() const override { return address_; }
  nlohmann::json GetContext() const override { return nlohmann::json::object(); }

 private:
  Type type_;
  Address address_;
};

inline Address Public(std::string const& mac) { return Address(Device::AddrType::Public, MacAddress(mac)); }
inline Address Random(std::string const& mac) { return Address(Device::AddrType::Random, MacAddress(mac)); }

inline Device::Capabilities FullCapabilities() {
  Device::Capabilities c;
  c.adv = c.scan = c.conn = c.connAdv = true;
  c.connPhys = c.advPhys = c.scanPhys = {Phy::Coded, Phy::Le1M, Phy::Le2M};
  c.addrTypes = {Device::AddrType::Public, Device::AddrType::Random};
  return c;
}

// The simulated radio: the road vedirevo runs with the "bluetopia" driver,
// shared by the model's radio tests and the API benchmarks.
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
    restarted_ = adapter->GetInternalState() == bt_drivers::DeviceAdapterC::InternalState::Rebooting;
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

class ModelTest : public ::testing::Test {
 protected:
  void Make(std::uint16_t advCnt, std::uint16_t connCnt, std::uint16_t sharedAdv = 1, std::uint16_t sharedConn = 1,
            Device::Capabilities const& deviceCaps = FullCapabilities()) {
    device = std::make_shared<ScriptedDevice>(*io, deviceCaps);
    device->SetState(Device::State::Enabled);
    Interface::Settings settings;
    settings.driverName = "scripted";
    settings.advCnt = advCnt;
    settings.connCnt = connCnt;
    settings.sharedAdvCnt = sharedAdv;
    settings.sharedConnCnt = sharedConn;
    settings.capabilities = deviceCaps;
    iface = std::make_shared<Interface>(io, nullptr, "hci0", settings, device);
    iface->SetTiming({200ms, kProcessing});
    user = std::make_unique<User>(iface, "a");
  }

  // An interface over the real device adapter on the simulated stack (with
  // extended advertising and a GATT server), once the adapter's restart at
  // construction is over; no user.
  void MakeSim(std::uint16_t advCnt, std::uint16_t connCnt) {
    Interface::Settings settings = ResetSimRadio(advCnt, connCnt);
    settings.driverCfg = nlohmann::json::parse(R"({"driverCfg":{"usbCfg":{},"gattCfg":{"serverCfg":{
        "maxPreparedWrites":4,"genericAccessServiceCfg":{"deviceName":"Gateway-1","appearance":0}}}}})");
    settings.capabilities.gattSrv = true;
    iface = std::make_shared<Interface>(io, nullptr, "hci0", settings);
    SimRadioStart start(*iface);
    ASSERT_TRUE(RunUntil([&] { return start.Ready(); }));
  }


  void TearDown() override {
    user.reset();
    iface.reset();
    Settle();
  }

  bool RunUntil(std::function<bool()> const& done, std::chrono::milliseconds limit = 10s) {
    auto const deadline = Clock::now() + limit;
    while (!done()) {
      if (Clock::now() >= deadline) return false;
      io->run_one_for(5ms);
    }
    return true;
  }
  // Runs what is ready and what arrives within `quiet`.
  void Settle(std::chrono::milliseconds quiet = 30ms) {
    io->poll();
    auto const deadline = Clock::now() + quiet;
    while (Clock::now() < deadline) io->run_one_for(2ms);
  }

  std::shared_ptr<Connection> Connect(Address const& peer, std::uint16_t priority = 0,
                                      std::shared_ptr<Interface::Reservation> const& reservation = nullptr,
                                      Phy phy = Phy::Le1M) {
    std::error_code ec;
    auto c = user->Connect(peer, phy, reservation, priority, std::nullopt, ec);
    EXPECT_FALSE(ec) << ec.message();
    return c;
  }
  std::pair<std::shared_ptr<Advertiser>, std::shared_ptr<Connection>> Advertise(
      Address const& own, bool connectable, std::uint16_t priority = 0,
      std::shared_ptr<Interface::Reservation> const& reservation = nullptr) {
    std::error_code ec;
    auto result = user->Advertise(own, Phy::Le1M, {37, 38, 39}, 0, 160, connectable, {}, reservation, priority,
                                  std::nullopt, {}, 0, std::nullopt, ec);
    EXPECT_FALSE(ec) << ec.message();
    return result;
  }

  static constexpr std::chrono::milliseconds kProcessing{100};
  std::shared_ptr<asio::io_context> io = std::make_shared<asio::io_context>();
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(*io);
  std::shared_ptr<ScriptedDevice> device;
  std::shared_ptr<Interface> iface;
  std::unique_ptr<User> user;
};

}  // namespace bluetooth_test
}  // namespace qorv
