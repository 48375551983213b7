// A device whose links and advertising sets do what the test scripts: each
// operation completes on a later loop turn with the result the test set, a
// connect opens the link, a close closes it, a start starts the set; the
// trace records every call with the time it was made.
#pragma once

#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bt_drivers/device.h"
#include "qorv/hex.h"

namespace qorv::bluetooth_test {

using bt_drivers::Device;
using Clock = std::chrono::steady_clock;

// One recorded device call and the steady-clock time it was recorded; When and Count search these
// entries.
struct TraceEntry {
  std::string call;
  Clock::time_point at;
};

// Declared ahead because the connection and advertiser classes hold a reference to the device
// before its definition.
class ScriptedDevice;

// Refuses every database operation: each completion is posted and runs on a later loop turn with
// InappropriateState and a zero, empty or false result.
class ScriptedGattsDb : public Device::Gatts {
 public:
  explicit ScriptedGattsDb(asio::io_context& io) : io_(io) {}

 protected:
  // Posting keeps the handler out of the caller's stack, so callers see the same ordering as with
  // a real completion.
  void Fail(std::function<void()> fn) { asio::post(io_, std::move(fn)); }
  std::error_code Refused() const { return bt_drivers::error::GattsError::InappropriateState; }
  void AddServiceImpl(bt_drivers::gatt::Uuid const&, bool, bool, std::optional<std::uint32_t>,
                      HandleHandler const& h) override {
    Fail([h, e = Refused()] { h(0, e); });
  }
  void DelServiceImpl(std::uint32_t, RemovedHandler const& h) override { Fail([h, e = Refused()] { h({}, e); }); }
  void AddServiceReferenceImpl(std::uint32_t, std::uint32_t, Device::ErrorHandler const& h) override {
    Fail([h, e = Refused()] { h(e); });
  }
  void DelServiceReferenceImpl(std::uint32_t, std::uint32_t, RemovedHandler const& h) override {
    Fail([h, e = Refused()] { h({}, e); });
  }
  void EnableServiceImpl(std::uint32_t, bool, EnableHandler const& h) override {
    Fail([h, e = Refused()] { h(false, e); });
  }
  void AddCharacteristicImpl(bt_drivers::gatt::Uuid const&, bt_drivers::gatt::Characteristic::Properties const&,
                             bt_drivers::gatt::AttributePermissions const&, std::uint32_t,
                             HandleHandler const& h) override {
    Fail([h, e = Refused()] { h(0, e); });
  }
  void DelCharacteristicImpl(std::uint32_t, RemovedHandler const& h) override { Fail([h, e = Refused()] { h({}, e); }); }
  void AddDescriptorImpl(bt_drivers::gatt::Uuid const&, bt_drivers::gatt::AttributePermissions const&, std::uint32_t,
                         HandleHandler const& h) override {
    Fail([h, e = Refused()] { h(0, e); });
  }
  void DelDescriptorImpl(std::uint32_t, RemovedHandler const& h) override { Fail([h, e = Refused()] { h({}, e); }); }

 private:
  asio::io_context& io_;
};

// Records every call with its completion; the test completes them.
class ScriptedGattc : public Device::Connection::Gattc {
 public:
  // One pending client request; depending on the kind only read or done is set and the other stays
  // null, and the test completes the call by invoking the one that is set.
  struct Call {
    std::string what;  // "read char 3 0 0", "write desc 4 0102 0", "confirm 3", ...
    ReadHandler read;
    Device::ErrorHandler done;
  };
  // Kept in issue order and never removed, so a test can index earlier calls.
  std::vector<Call> calls;

  // The peer notifies (or indicates) a value.
  void PeerNotifies(std::uint32_t handle, Device::Bytes const& value, bool indication) {
    // Forwards to the base class, so the value reaches whatever watches this link's client side.
    NotifyCharacteristicValue(handle, value, indication);
  }

 protected:
  void SyncImpl(Device::ErrorHandler const& h) override { calls.push_back({"sync", nullptr, h}); }
  void ReadCharacteristicValueImpl(std::uint32_t handle, std::uint32_t offset, std::uint32_t max,
                                   ReadHandler const& h) override {
    calls.push_back({"read char " + Args(handle, offset, max), h, nullptr});
  }
  void ReadDescriptorValueImpl(std::uint32_t handle, std::uint32_t offset, std::uint32_t max,
                               ReadHandler const& h) override {
    calls.push_back({"read desc " + Args(handle, offset, max), h, nullptr});
  }
  void WriteCharacteristicValueImpl(std::uint32_t handle, Device::Bytes const& value, std::uint32_t offset,
                                    bool withResponse, Device::ErrorHandler const& h) override {
    // With response, handle 4, value 01 02 and offset 0, this records "write char 4 0102 0
    // response".
    calls.push_back({"write char " + Args(handle, value, offset) + (withResponse ? " response" : " command"),
                     nullptr, h});
  }
  void WriteDescriptorValueImpl(std::uint32_t handle, Device::Bytes const& value, std::uint32_t offset,
                                Device::ErrorHandler const& h) override {
    calls.push_back({"write desc " + Args(handle, value, offset), nullptr, h});
  }
  void ConfirmCharacteristicValueNotifyImpl(std::uint32_t handle, Device::ErrorHandler const& h) override {
    calls.push_back({"confirm " + std::to_string(handle), nullptr, h});
  }

 private:
  static std::string Args(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
    return std::to_string(a) + " " + std::to_string(b) + " " + std::to_string(c);
  }
  static std::string Args(std::uint32_t handle, Device::Bytes const& value, std::uint32_t offset) {
    return std::to_string(handle) + " " + ToHexString(value) + " " + std::to_string(offset);
  }
};

// The link's GATT server side: the test raises the peer's requests; the
// answers are recorded ("char read <handle> <status>"), never completed.
class ScriptedGatts : public Device::Connection::Gatts {
 public:
  using Gatts::NotifyCharacteristicValueRead;
  using Gatts::NotifyCharacteristicValueWrite;
  using Gatts::NotifyDescriptorValueRead;
  using Gatts::NotifyDescriptorValueWrite;
  std::vector<std::string> answers;

 protected:
  void Answer(char const* what, std::uint32_t handle, std::error_code const& status) {
    // A characteristic read answered for handle 3 with a zero status is recorded as "char read 3
    // 0".
    answers.push_back(std::string(what) + " " + std::to_string(handle) + " " + std::to_string(status.value()));
  }
  // Notifications are dropped and their handler is never called.
  void SendNotifyOnCharacteristicValueChangeImpl(std::uint32_t, bool, Device::Bytes const&,
                                                 NotifyHandler const&) override {}
  void RespondOnCharacteristicValueReadImpl(std::uint32_t h, Device::Bytes const&, std::error_code const& s,
                                            Device::ErrorHandler const&) override {
    Answer("char read", h, s);
  }
  void RespondOnDescriptorValueReadImpl(std::uint32_t h, Device::Bytes const&, std::error_code const& s,
                                        Device::ErrorHandler const&) override {
    Answer("desc read", h, s);
  }
  void RespondOnCharacteristicValueWriteImpl(std::uint32_t h, std::error_code const& s,
                                             Device::ErrorHandler const&) override {
    Answer("char write", h, s);
  }
  void RespondOnDescriptorValueWriteImpl(std::uint32_t h, std::error_code const& s,
                                         Device::ErrorHandler const&) override {
    Answer("desc write", h, s);
  }
};

class ScriptedConnection : public Device::Connection, public std::enable_shared_from_this<ScriptedConnection> {
 public:
  // number is the creation ordinal the device hands out, starting at 1, and appears in the trace
  // as "connect 1" or "close 1".
  ScriptedConnection(ScriptedDevice& device, int number) : device_(device), number_(number) {}

  int Number() const { return number_; }
  // The link came up (a peer connected to our advertiser) or went down.
  void Opened() { SetState(State::Opened); }
  void Dropped() { SetState(State::Closed); }
  void MtuExchanged(std::uint16_t mtu) { SetMtu(mtu); }
  ScriptedGattc& Client() { return gattc_; }

  Gattc& GetGattc() override { return gattc_; }
  Gattc const& GetGattc() const override { return gattc_; }
  Gatts& GetGatts() override { return gatts_; }
  Gatts const& GetGatts() const override { return gatts_; }

 protected:
  void ConnectImpl(Device::Address const& peer, Device::Phy phy, Device::ErrorHandler const& handler) override;
  // Accept does nothing here; the link into an accepting connection is opened by the advertiser's
  // PhoneConnects.
  void AcceptImpl(Device::Advertiser&, Device::ErrorHandler const&) override {}
  void CloseImpl(Device::ErrorHandler const& handler) override;
  void GetAddressImpl(Device::AddressHandler const& handler) const override;
  void GetRssiImpl(RssiHandler const&) const override {}
  void SetPhyImpl(Device::Phy, Device::ErrorHandler const&) override {}
  void GetPhyImpl(PhyHandler const&) const override {}
  void SetParamsImpl(std::uint16_t, std::uint16_t, std::uint16_t, std::uint16_t,
                     Device::ErrorHandler const&) override {}
  void GetParamsImpl(ParamsHandler const&) const override {}
  void SetLatencyImpl(bool, Device::ErrorHandler const&) override {}
  void GetLatencyImpl(LatencyHandler const&) override {}

 private:
  // The device is held by reference and must outlive this connection.
  ScriptedDevice& device_;
  int number_;
  // The peer set by the last connect; GetAddress reports it.
  Device::Address peer_;
  ScriptedGattc gattc_;
  ScriptedGatts gatts_;
};

class ScriptedAdvertiser : public Device::Advertiser, public std::enable_shared_from_this<ScriptedAdvertiser> {
 public:
  ScriptedAdvertiser(ScriptedDevice& device, int number) : device_(device), number_(number) {}

  // A phone connects to this set: the link into the accepting connection
  // opens and the controller ends the set.
  void PhoneConnects();
  // The connection given to the last start; null when that start was not connectable.
  ScriptedConnection* Accepting() const { return accepting_; }

 protected:
  void StartImpl(Device::Connection* connection, Device::ErrorHandler const& handler) override;
  void StopImpl(Device::ErrorHandler const& handler) override;
  void SetDataImpl(Device::Bytes const&, Device::Bytes const*, Device::ErrorHandler const& handler) override;

 private:
  ScriptedDevice& device_;
  int number_;
  // Not owned: it points at a connection that the device tracks only weakly.
  ScriptedConnection* accepting_ = nullptr;
};

class ScriptedDevice : public Device {
 public:
  ScriptedDevice(asio::io_context& io, Capabilities const& capabilities)
      : io_(io), capabilities_(capabilities), gatts_(io) {}

  std::shared_ptr<Device::Connection> CreateConnection() override {
    // The count starts at 0 and is incremented first, so the first connection is number 1.
    auto connection = std::make_shared<ScriptedConnection>(*this, ++connectionCount);
    // The device keeps only weak pointers, so it never keeps a link alive; tests lock them to
    // drive a link.
    connections.push_back(connection);
    return connection;
  }
  std::shared_ptr<Device::Advertiser> CreateAdvertiser(Address const&, Phy, std::set<std::uint8_t> const&,
                                                       std::int8_t, std::uint16_t) override {
    auto advertiser = std::make_shared<ScriptedAdvertiser>(*this, ++advertiserCount);
    advertisers.push_back(advertiser);
    return advertiser;
  }
  Device::Gatts& GetGatts() override { return gatts_; }
  Device::Gatts const& GetGatts() const override { return gatts_; }
  Capabilities const& GetCapabilities() const override { return capabilities_; }

  using Device::SetState;

  void Record(std::string call) { trace.push_back({std::move(call), Clock::now()}); }
  // Time of the first trace entry that begins with `prefix`.
  std::optional<Clock::time_point> When(std::string const& prefix) const {
    for (auto const& entry : trace) {
      // rfind with position 0 only matches at the start, so this is a prefix test.
      if (entry.call.rfind(prefix, 0) == 0) return entry.at;
    }
    return std::nullopt;
  }
  std::size_t Count(std::string const& prefix) const {
    std::size_t n = 0;
    // Each matching entry adds true, which counts as 1.
    for (auto const& entry : trace) n += entry.call.rfind(prefix, 0) == 0;
    return n;
  }
  template <typename F>
  void Later(F&& f) {
    asio::post(io_, std::forward<F>(f));
  }

  // Scripted results.
  std::error_code connectResult, closeResult, startResult, stopResult, resetResult, addressResult, dataResult;
  Address address{Device::AddrType::Public, MacAddress("00:11:22:33:44:55")};
  // Whether a successful connect brings the link up on its own.
  bool peersAccept = true;

  std::vector<TraceEntry> trace;
  std::vector<std::weak_ptr<ScriptedConnection>> connections;
  std::vector<std::weak_ptr<ScriptedAdvertiser>> advertisers;
  int connectionCount = 0;
  int advertiserCount = 0;

 protected:
  // A successful reset passes through Rebooting and reaches Enabled one loop turn later; a failed
  // reset leaves the state as it is.
  void ResetImpl(ErrorHandler const& handler) override {
    Record("reset");
    Later([this, handler] {
      handler(resetResult);
      if (!resetResult) {
        SetState(State::Rebooting);
        Later([this] { SetState(State::Enabled); });
      }
    });
  }
  void GetAddressImpl(AddressHandler const& handler) const override {
    // On error the handler gets an empty Address along with the error.
    asio::post(io_, [handler, a = address, e = addressResult] { handler(e ? Address() : a, e); });
  }
  void StartScanImpl(std::set<Phy> const&, bool, ErrorHandler const&) override {}
  void StopScanImpl(ErrorHandler const&) override {}

 private:
  asio::io_context& io_;
  Capabilities capabilities_;
  ScriptedGattsDb gatts_;
};

inline void ScriptedConnection::ConnectImpl(Device::Address const& peer, Device::Phy phy,
                                            Device::ErrorHandler const& handler) {
  device_.Record("connect " + std::to_string(number_) + " " + peer.ToString() + " " + bt_drivers::ToString(phy));
  peer_ = peer;
  auto const result = device_.connectResult;
  // If the connection is destroyed before the completion runs, the posted work returns and the
  // handler is never called.
  std::weak_ptr<ScriptedConnection> weak = shared_from_this();
  device_.Later([this, weak, handler, result] {
    if (weak.expired()) return;
    // Opening is set before the handler runs, so the handler already sees the link opening.
    if (!result) SetState(State::Opening);
    handler(result);
    // Opened comes one further turn later, and only if peers accept; otherwise the link stays
    // opening.
    if (!result && device_.peersAccept) {
      device_.Later([this, weak] {
        if (!weak.expired()) SetState(State::Opened);
      });
    }
  });
}

inline void ScriptedConnection::CloseImpl(Device::ErrorHandler const& handler) {
  device_.Record("close " + std::to_string(number_));
  auto const result = device_.closeResult;
  std::weak_ptr<ScriptedConnection> weak = shared_from_this();
  device_.Later([this, weak, handler, result] {
    if (weak.expired()) return;
    handler(result);
    // A failed close leaves the link in its current state.
    if (!result) SetState(State::Closed);
  });
}

inline void ScriptedConnection::GetAddressImpl(Device::AddressHandler const& handler) const {
  device_.Later([handler, peer = peer_] { handler(peer, {}); });
}

inline void ScriptedAdvertiser::StartImpl(Device::Connection* connection, Device::ErrorHandler const& handler) {
  device_.Record("start " + std::to_string(number_) + (connection ? " connectable" : ""));
  // The connection passed in must have been made by this device, since it is cast to
  // ScriptedConnection.
  accepting_ = static_cast<ScriptedConnection*>(connection);
  auto const result = device_.startResult;
  std::weak_ptr<ScriptedAdvertiser> weak = shared_from_this();
  device_.Later([this, weak, handler, result] {
    if (weak.expired()) return;
    handler(result);
    if (!result) SetState(State::Started);
  });
}

inline void ScriptedAdvertiser::StopImpl(Device::ErrorHandler const& handler) {
  device_.Record("stop " + std::to_string(number_));
  auto const result = device_.stopResult;
  std::weak_ptr<ScriptedAdvertiser> weak = shared_from_this();
  device_.Later([this, weak, handler, result] {
    if (weak.expired()) return;
    handler(result);
    if (!result) SetState(State::Stopped);
  });
}

inline void ScriptedAdvertiser::SetDataImpl(Device::Bytes const&, Device::Bytes const*,
                                            Device::ErrorHandler const& handler) {
  // Nothing is recorded; only the scripted data result is posted back.
  device_.Later([handler, result = device_.dataResult] { handler(result); });
}

inline void ScriptedAdvertiser::PhoneConnects() {
  // The accepting link opens before the set stops, all within this call.
  if (accepting_) accepting_->Opened();
  SetState(State::Stopped);
}

}  // namespace qorv::bluetooth_test
