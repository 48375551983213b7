// The abstract Bluetooth radio and its objects as the controller model sees
// them: the device, its connections, advertisers, local GATT server database
// and the per-link GATT client and server.
//
// Every operation takes a completion callback and returns the qorv::Link that
// ties it: releasing the link before the completion arrives drops the
// callback (the operation itself goes on). Callbacks and signals always run
// on the owner's event loop, never inside the call that started the
// operation. The last argument of every callback is a std::error_code of the
// categories in bt_drivers/error.h; an empty code is success. All objects are
// used on the main thread only.
#pragma once

#include "bt_drivers/device_types.h"
#include "bt_drivers/error.h"
#include "bt_drivers/gatt.h"
#include "qorv/link.h"
#include "qorv/signal.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <system_error>
#include <vector>

namespace qorv::bt_drivers {

// The public methods are non-virtual wrappers that forward to protected pure-virtual Impl hooks,
// and a driver subclass reports back through SetState and EmitScanResult.
class Device : public DeviceTypes {
 public:
  // Underlying values are fixed, so the numbers are stable if they are stored or sent elsewhere.
  enum class State : std::uint32_t { Rebooting = 0, Disabled = 1, Enabled = 2 };

  using Bytes = std::vector<std::uint8_t>;
  using Handles = std::set<std::uint32_t>;
  using ErrorHandler = std::function<void(std::error_code const&)>;
  using AddressHandler = std::function<void(Address const&, std::error_code const&)>;

  // These nested classes have protected constructors and pure-virtual hooks, so only driver
  // subclasses create them; callers obtain them through the factory and getters below.
  class Connection;
  class Advertiser;
  class Gatts;

  virtual ~Device();

  // A new object starts from Connection's member defaults: Closed, not opened, MTU 0.
  virtual std::shared_ptr<Connection> CreateConnection() = 0;
  // Own address, PHY, channel set, transmit power and interval are given only here; Advertiser
  // itself can later change only its data and its running state.
  virtual std::shared_ptr<Advertiser> CreateAdvertiser(Address const& ownAddress, Phy phy,
                                                       std::set<std::uint8_t> const& channels,
                                                       std::int8_t txPower,
                                                       std::uint16_t interval) = 0;
  // Returned by reference, so the local server database is reached through the device rather than
  // created by callers.
  virtual Gatts& GetGatts() = 0;
  virtual Gatts const& GetGatts() const = 0;
  // Capabilities is the DeviceTypes struct that from_json in capabilities_json.h fills from
  // configuration.
  virtual Capabilities const& GetCapabilities() const = 0;

  // Returns the value last stored by SetState; no driver call is made.
  State GetState() const { return state_; }
  qorv::Link NotifyOnStateChange(std::function<void(State)> const& handler);
  qorv::Link NotifyOnScanResult(std::function<void(ScanResult const&)> const& handler);

  // Each wraps the handler with Tied and calls the matching Impl before returning the link.
  qorv::Link GetAddress(AddressHandler const& handler) const;
  qorv::Link Reset(ErrorHandler const& handler);
  qorv::Link StartScan(std::set<Phy> const& phys, bool active, ErrorHandler const& handler);
  qorv::Link StopScan(ErrorHandler const& handler);

 protected:
  Device();

  // Stores the state and emits it; an equal value does nothing.
  void SetState(State state);
  // Emits to scan-result handlers without storing the result.
  void EmitScanResult(ScanResult const& result);

  // Driver hooks, each called from its public wrapper with the tied handler in place of the
  // caller's.
  virtual void ResetImpl(ErrorHandler const& handler) = 0;
  virtual void GetAddressImpl(AddressHandler const& handler) const = 0;
  virtual void StartScanImpl(std::set<Phy> const& phys, bool active, ErrorHandler const& handler) = 0;
  virtual void StopScanImpl(ErrorHandler const& handler) = 0;

 private:
  // The state the device reports before any SetState call.
  State state_ = State::Disabled;
  qorv::Signal<void, State> stateSignal_;
  qorv::Signal<void, ScanResult const&> scanResultSignal_;
};

// One LE link, central or peripheral.
class Device::Connection {
 public:
  // Closing and Opening are the transitional values; only Opened and Closed change the opened
  // flag.
  enum class State : std::uint32_t { Closed = 0, Opened = 1, Closing = 2, Opening = 3 };

  class Gattc;
  class Gatts;

  using RssiHandler = std::function<void(std::int8_t, std::error_code const&)>;
  using PhyHandler = std::function<void(Phy, std::error_code const&)>;
  using ParamsHandler = std::function<void(std::uint16_t minInterval, std::uint16_t maxInterval,
                                           std::uint16_t latency, std::uint16_t timeout,
                                           std::error_code const&)>;
  using LatencyHandler = std::function<void(bool, std::error_code const&)>;
  using ParamsSignalHandler = std::function<void(std::uint16_t minInterval, std::uint16_t maxInterval,
                                                 std::uint16_t latency, std::uint16_t timeout)>;

  virtual ~Connection();

  // The client and server sides of this one link, each reached by reference.
  virtual Gattc& GetGattc() = 0;
  virtual Gattc const& GetGattc() const = 0;
  virtual Gatts& GetGatts() = 0;
  virtual Gatts const& GetGatts() const = 0;

  // True from Opened until Closed, including Closing; GetState() == State::Opened is the narrower
  // test.
  bool IsOpened() const { return opened_; }
  State GetState() const { return state_; }
  // 0 until a driver calls SetMtu with a non-zero value.
  std::uint16_t GetMtu() const { return mtu_; }

  // These registrations return links tied to the signals; MTU, PHY and params handlers fire only
  // while IsOpened() is true.
  qorv::Link OnStateChanged(std::function<void(State)> const& handler);
  qorv::Link OnMtuChanged(std::function<void(std::uint16_t)> const& handler);
  qorv::Link OnPhyChanged(std::function<void(Phy)> const& handler);
  qorv::Link OnParamsChanged(ParamsSignalHandler const& handler);

  // Starts an outgoing link to peer on the given PHY.
  qorv::Link Connect(Address const& peer, Phy phy, ErrorHandler const& handler);
  // Waits for a peer through the given advertiser; compare Advertiser::Start(Connection&).
  qorv::Link Listen(Advertiser& advertiser, ErrorHandler const& handler);
  qorv::Link Close(ErrorHandler const& handler);
  qorv::Link GetAddress(AddressHandler const& handler) const;
  qorv::Link GetRssi(RssiHandler const& handler) const;
  qorv::Link SetPhy(Phy phy, ErrorHandler const& handler);
  qorv::Link GetPhy(PhyHandler const& handler) const;
  qorv::Link SetParams(std::uint16_t minInterval, std::uint16_t maxInterval, std::uint16_t latency,
                       std::uint16_t timeout, ErrorHandler const& handler);
  qorv::Link GetParams(ParamsHandler const& handler) const;
  qorv::Link SetLatency(bool enable, ErrorHandler const& handler);
  qorv::Link GetLatency(LatencyHandler const& handler);

 protected:
  Connection();

  // Opened sets and Closed clears the opened flag; the MTU, PHY and
  // parameter signals are only emitted while opened.
  void SetState(State state);
  // Stores a differing MTU and emits it only while opened.
  void SetMtu(std::uint16_t mtu);
  // Emits while opened only; no PHY is cached, so there is no getter for it besides the
  // asynchronous GetPhy.
  void NotifyPhy(Phy phy);
  void NotifyParams(std::uint16_t minInterval, std::uint16_t maxInterval, std::uint16_t latency,
                    std::uint16_t timeout);

  // Driver hooks, each given the tied handler by its public wrapper; AcceptImpl serves Listen.
  virtual void ConnectImpl(Address const& peer, Phy phy, ErrorHandler const& handler) = 0;
  virtual void AcceptImpl(Advertiser& advertiser, ErrorHandler const& handler) = 0;
  virtual void CloseImpl(ErrorHandler const& handler) = 0;
  virtual void GetAddressImpl(AddressHandler const& handler) const = 0;
  virtual void GetRssiImpl(RssiHandler const& handler) const = 0;
  virtual void SetPhyImpl(Phy phy, ErrorHandler const& handler) = 0;
  virtual void GetPhyImpl(PhyHandler const& handler) const = 0;
  virtual void SetParamsImpl(std::uint16_t minInterval, std::uint16_t maxInterval,
                             std::uint16_t latency, std::uint16_t timeout,
                             ErrorHandler const& handler) = 0;
  virtual void GetParamsImpl(ParamsHandler const& handler) const = 0;
  virtual void SetLatencyImpl(bool enable, ErrorHandler const& handler) = 0;
  virtual void GetLatencyImpl(LatencyHandler const& handler) = 0;

 private:
  // Set by SetState(Opened), cleared by SetState(Closed); gates the MTU, PHY and params signals.
  bool opened_ = false;
  State state_ = State::Closed;
  std::uint16_t mtu_ = 0;
  qorv::Signal<void, State> stateSignal_;
  qorv::Signal<void, std::uint16_t> mtuSignal_;
  qorv::Signal<void, Phy> phySignal_;
  // Arguments in the order minInterval, maxInterval, latency, timeout, as in ParamsSignalHandler.
  qorv::Signal<void, std::uint16_t, std::uint16_t, std::uint16_t, std::uint16_t> paramsSignal_;
};

// One advertising set.
class Device::Advertiser {
 public:
  // Stopping and Starting are transitional; only Started and Stopped change the started flag.
  enum class State : std::uint32_t { Stopped = 0, Started = 1, Stopping = 2, Starting = 3 };

  virtual ~Advertiser();

  // True from Started until Stopped, including Stopping.
  bool IsStarted() const { return started_; }
  State GetState() const { return state_; }
  qorv::Link OnStateChanged(std::function<void(State)> const& handler);

  // With a connection: connectable advertising that hands an incoming link
  // to that connection.
  qorv::Link Start(Connection& connection, ErrorHandler const& handler);
  // Without a connection, StartImpl receives nullptr.
  qorv::Link Start(ErrorHandler const& handler);
  qorv::Link Stop(ErrorHandler const& handler);
  // Advertising data only; SetDataImpl receives nullptr for the scan response.
  qorv::Link SetData(Bytes const& advData, ErrorHandler const& handler);
  qorv::Link SetData(Bytes const& advData, Bytes const& scanResponse, ErrorHandler const& handler);

 protected:
  Advertiser();

  // Drops a repeated value, updates started_ for Started or Stopped, then emits.
  void SetState(State state);

  // connection is null for Start(handler) and otherwise points at the caller's Connection.
  virtual void StartImpl(Connection* connection, ErrorHandler const& handler) = 0;
  virtual void StopImpl(ErrorHandler const& handler) = 0;
  // scanResponse is null when the one-buffer SetData was used; otherwise it points at the caller's
  // argument for the duration of the call.
  virtual void SetDataImpl(Bytes const& advData, Bytes const* scanResponse,
                           ErrorHandler const& handler) = 0;

 private:
  // Set by SetState(Started), cleared by SetState(Stopped).
  bool started_ = false;
  State state_ = State::Stopped;
  qorv::Signal<void, State> stateSignal_;
};

// The radio's local GATT server database; the profile mirrors what the
// driver holds.
class Device::Gatts {
 public:
  using HandleHandler = std::function<void(std::uint32_t, std::error_code const&)>;
  using RemovedHandler = std::function<void(Handles const&, std::error_code const&)>;
  using EnableHandler = std::function<void(bool, std::error_code const&)>;

  virtual ~Gatts();

  // Mutable access to the mirrored profile; these wrappers never write it themselves.
  gatt::Profile& GetProfile() { return profile_; }
  gatt::Profile const& GetProfile() const { return profile_; }

  // Shorthand for a primary service with no parent.
  qorv::Link AddService(gatt::Uuid const& uuid, bool enabled, HandleHandler const& handler);
  // parent is optional; std::nullopt means the service has no parent handle.
  qorv::Link AddService(gatt::Uuid const& uuid, bool enabled, bool primary,
                        std::optional<std::uint32_t> parent, HandleHandler const& handler);
  // The handler receives a set of handles rather than a single one, as do the other deletions
  // here.
  qorv::Link DelService(std::uint32_t handle, RemovedHandler const& handler);
  qorv::Link AddServiceReference(std::uint32_t included, std::uint32_t parent,
                                 ErrorHandler const& handler);
  qorv::Link DelServiceReference(std::uint32_t included, std::uint32_t parent,
                                 RemovedHandler const& handler);
  // EnableHandler reports a bool together with the error code.
  qorv::Link EnableService(std::uint32_t handle, bool enable, EnableHandler const& handler);
  qorv::Link AddCharacteristic(gatt::Uuid const& uuid, gatt::Characteristic::Properties const& properties,
                               gatt::AttributePermissions const& permissions, std::uint32_t service,
                               HandleHandler const& handler);
  qorv::Link DelCharacteristic(std::uint32_t handle, RemovedHandler const& handler);
  qorv::Link AddDescriptor(gatt::Uuid const& uuid, gatt::AttributePermissions const& permissions,
                           std::uint32_t characteristic, HandleHandler const& handler);
  qorv::Link DelDescriptor(std::uint32_t handle, RemovedHandler const& handler);

 protected:
  Gatts();

  // Driver hooks matching the public operations one to one, each receiving the tied handler.
  virtual void AddServiceImpl(gatt::Uuid const& uuid, bool enabled, bool primary,
                              std::optional<std::uint32_t> parent, HandleHandler const& handler) = 0;
  virtual void DelServiceImpl(std::uint32_t handle, RemovedHandler const& handler) = 0;
  virtual void AddServiceReferenceImpl(std::uint32_t included, std::uint32_t parent,
                                       ErrorHandler const& handler) = 0;
  virtual void DelServiceReferenceImpl(std::uint32_t included, std::uint32_t parent,
                                       RemovedHandler const& handler) = 0;
  virtual void EnableServiceImpl(std::uint32_t handle, bool enable, EnableHandler const& handler) = 0;
  virtual void AddCharacteristicImpl(gatt::Uuid const& uuid,
                                     gatt::Characteristic::Properties const& properties,
                                     gatt::AttributePermissions const& permissions,
                                     std::uint32_t service, HandleHandler const& handler) = 0;
  virtual void DelCharacteristicImpl(std::uint32_t handle, RemovedHandler const& handler) = 0;
  virtual void AddDescriptorImpl(gatt::Uuid const& uuid, gatt::AttributePermissions const& permissions,
                                 std::uint32_t characteristic, HandleHandler const& handler) = 0;
  virtual void DelDescriptorImpl(std::uint32_t handle, RemovedHandler const& handler) = 0;

 private:
  // Held by the base class and returned by GetProfile; only a driver subclass or a caller holding
  // that reference changes it.
  gatt::Profile profile_;
};

// The GATT client of one link; the profile is the peer's database as last
// discovered.
class Device::Connection::Gattc {
 public:
  using ReadHandler = std::function<void(Bytes const&, std::uint32_t offset, std::error_code const&)>;
  using NotifyHandler = std::function<void(std::uint32_t handle, Bytes const&, bool indication)>;

  virtual ~Gattc();

  // Mutable access like Device::Gatts::GetProfile; the wrappers here never write it.
  gatt::Profile& GetProfile() { return profile_; }
  gatt::Profile const& GetProfile() const { return profile_; }

  qorv::Link Sync(ErrorHandler const& handler);
  // offset and maxLength are passed as given; the ReadHandler gets bytes, an offset and an error
  // code.
  qorv::Link ReadCharacteristicValue(std::uint32_t handle, std::uint32_t offset, std::uint32_t maxLength,
                                     ReadHandler const& handler);
  qorv::Link ReadDescriptorValue(std::uint32_t handle, std::uint32_t offset, std::uint32_t maxLength,
                                 ReadHandler const& handler);
  qorv::Link WriteCharacteristicValue(std::uint32_t handle, Bytes const& value, std::uint32_t offset,
                                      bool withResponse, ErrorHandler const& handler);
  qorv::Link WriteDescriptorValue(std::uint32_t handle, Bytes const& value, std::uint32_t offset,
                                  ErrorHandler const& handler);
  // Takes only a handle and reports completion through an ErrorHandler.
  qorv::Link ConfirmCharacteristicValueNotify(std::uint32_t handle, ErrorHandler const& handler);
  // One signal serves both kinds of incoming value; the bool tells indication from notification.
  qorv::Link OnCharacteristicValueNotify(NotifyHandler const& handler);

 protected:
  Gattc();

  // Driver entry for incoming values; emits on every call with no opened check.
  void NotifyCharacteristicValue(std::uint32_t handle, Bytes const& value, bool indication);

  // Driver hooks, each receiving the tied handler from its public wrapper.
  virtual void SyncImpl(ErrorHandler const& handler) = 0;
  virtual void ReadCharacteristicValueImpl(std::uint32_t handle, std::uint32_t offset,
                                           std::uint32_t maxLength, ReadHandler const& handler) = 0;
  virtual void ReadDescriptorValueImpl(std::uint32_t handle, std::uint32_t offset,
                                       std::uint32_t maxLength, ReadHandler const& handler) = 0;
  virtual void WriteCharacteristicValueImpl(std::uint32_t handle, Bytes const& value,
                                            std::uint32_t offset, bool withResponse,
                                            ErrorHandler const& handler) = 0;
  virtual void WriteDescriptorValueImpl(std::uint32_t handle, Bytes const& value, std::uint32_t offset,
                                        ErrorHandler const& handler) = 0;
  virtual void ConfirmCharacteristicValueNotifyImpl(std::uint32_t handle,
                                                    ErrorHandler const& handler) = 0;

 private:
  gatt::Profile profile_;
  // Arguments in the order handle, value, indication, as in NotifyHandler.
  qorv::Signal<void, std::uint32_t, Bytes const&, bool> notifySignal_;
};

// The GATT server side of one link: the peer's requests arrive as signals,
// the answers go back through the Respond operations.
class Device::Connection::Gatts {
 public:
  using NotifyHandler = std::function<void(std::uint32_t, std::error_code const&)>;
  using ReadRequestHandler = std::function<void(std::uint32_t handle, std::uint32_t offset)>;
  using CharWriteRequestHandler =
      std::function<void(std::uint32_t handle, Bytes const&, std::uint32_t offset, bool responseNeeded)>;
  using DescWriteRequestHandler =
      std::function<void(std::uint32_t handle, Bytes const&, std::uint32_t offset)>;

  virtual ~Gatts();

  // indicate selects indication over notification; the handler gets a uint32 and the error code.
  qorv::Link SendNotifyOnCharacteristicValueChange(std::uint32_t handle, bool indicate, Bytes const& value,
                                                   NotifyHandler const& handler);
  // status and value form the answer sent to the peer, apart from the error code the handler later
  // receives.
  qorv::Link RespondOnCharacteristicValueRead(std::uint32_t handle, Bytes const& value,
                                              std::error_code const& status, ErrorHandler const& handler);
  qorv::Link RespondOnDescriptorValueRead(std::uint32_t handle, Bytes const& value,
                                          std::error_code const& status, ErrorHandler const& handler);
  qorv::Link RespondOnCharacteristicValueWrite(std::uint32_t handle, std::error_code const& status,
                                               ErrorHandler const& handler);
  qorv::Link RespondOnDescriptorValueWrite(std::uint32_t handle, std::error_code const& status,
                                           ErrorHandler const& handler);

  // Each handler gets the handle and offset of a read request reported by
  // NotifyCharacteristicValueRead or NotifyDescriptorValueRead.
  qorv::Link OnCharacteristicValueRead(ReadRequestHandler const& handler);
  qorv::Link OnDescriptorValueRead(ReadRequestHandler const& handler);
  // Characteristic write handlers also receive responseNeeded; descriptor write handlers do not.
  qorv::Link OnCharacteristicValueWrite(CharWriteRequestHandler const& handler);
  qorv::Link OnDescriptorValueWrite(DescWriteRequestHandler const& handler);

 protected:
  Gatts();

  // Driver entries for peer requests; each emits on its own signal without any state check.
  void NotifyCharacteristicValueRead(std::uint32_t handle, std::uint32_t offset);
  void NotifyDescriptorValueRead(std::uint32_t handle, std::uint32_t offset);
  void NotifyCharacteristicValueWrite(std::uint32_t handle, Bytes const& value, std::uint32_t offset,
                                      bool responseNeeded);
  void NotifyDescriptorValueWrite(std::uint32_t handle, Bytes const& value, std::uint32_t offset);

  // Driver hooks for the send and respond operations, each receiving the tied handler.
  virtual void SendNotifyOnCharacteristicValueChangeImpl(std::uint32_t handle, bool indicate,
                                                         Bytes const& value,
                                                         NotifyHandler const& handler) = 0;
  virtual void RespondOnCharacteristicValueReadImpl(std::uint32_t handle, Bytes const& value,
                                                    std::error_code const& status,
                                                    ErrorHandler const& handler) = 0;
  virtual void RespondOnDescriptorValueReadImpl(std::uint32_t handle, Bytes const& value,
                                                std::error_code const& status,
                                                ErrorHandler const& handler) = 0;
  virtual void RespondOnCharacteristicValueWriteImpl(std::uint32_t handle, std::error_code const& status,
                                                     ErrorHandler const& handler) = 0;
  virtual void RespondOnDescriptorValueWriteImpl(std::uint32_t handle, std::error_code const& status,
                                                 ErrorHandler const& handler) = 0;

 private:
  // One signal per request kind, so read and write handlers for characteristics and descriptors
  // are registered separately.
  qorv::Signal<void, std::uint32_t, std::uint32_t> charReadSignal_;
  qorv::Signal<void, std::uint32_t, std::uint32_t> descReadSignal_;
  qorv::Signal<void, std::uint32_t, Bytes const&, std::uint32_t, bool> charWriteSignal_;
  qorv::Signal<void, std::uint32_t, Bytes const&, std::uint32_t> descWriteSignal_;
};

}  // namespace qorv::bt_drivers
