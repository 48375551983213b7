#pragma once
// One Bluetooth LE controller shared by many clients: it follows its driver
// device's state, hands out connection and advertiser ids, counts the stored
// reservations, and schedules the scarce connection and advertiser slots by
// rank (priority, reservation, protection) between the clients' requests.
// Everything runs on the daemon's main event loop.

#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include "bluetooth/bluetooth.h"
#include "bluetooth/bluetooth_error.h"
#include "bt_drivers/device.h"
#include "qorv/comparator.h"
#include "qorv/link.h"
#include "qorv/signal.h"

namespace qorv {

class SlotHolder;

namespace bluetoothdetail {
struct InterfaceTestAccess;
}

class Bluetooth::Interface {
 public:
  using Device = bt_drivers::Device;
  using Address = Device::Address;
  using Phy = Device::Phy;
  using Capabilities = Device::Capabilities;
  using Duration = std::chrono::nanoseconds;

  // What a user holds of the interface's scarce slots.
  struct Resource {
    enum class Type : std::uint32_t { advertiser = 0, connection = 1 };
    virtual ~Resource() = default;
  };
  using Counts = std::map<Resource::Type, std::uint16_t>;

  class Connection;
  class Advertiser;
  class User;

  // The interface's view of a reservation; the connection or advertiser that
  // holds it fills and clears the owner slot.
  class Reservation {
   public:
    virtual ~Reservation() = default;
    virtual Resource::Type GetType() const = 0;
    // The unset address reserves for any peer.
    virtual Address GetAddress() const = 0;
    virtual nlohmann::json GetContext() const = 0;

   private:
    friend class ::qorv::SlotHolder;
    void const* owner_ = nullptr;
  };

  // What the configuration says about one interface.
  struct Settings {
    std::string driverName;
    nlohmann::json driverCfg = nlohmann::json::object();
    std::string vendor;
    std::string part;
    std::uint16_t advCnt = 0;
    std::uint16_t connCnt = 0;
    std::uint16_t sharedAdvCnt = 1;
    std::uint16_t sharedConnCnt = 1;
    // The guaranteed time of Timing, from "protection-time".
    std::chrono::seconds protection{30};
    Capabilities capabilities;
  };

  // The interface's long waits; tests shorten them.
  struct Timing {
    Duration resetRetry = std::chrono::seconds(15);
    Duration processingDelay = std::chrono::seconds(1);
    // The guaranteed time: how long an opened connection or a started
    // advertiser keeps its slot against equal or lower ranks, and the least
    // protection of an opening connection.
    Duration protection = std::chrono::seconds(30);
  };

  // One line of a queue listing: position 0 holds a slot, 1, 2, ... wait.
  struct ConnectionInfo : EqualityChecker<ConnectionInfo> {
    ConnectionInfo(std::shared_ptr<Connection const> r, std::uint32_t p) : resource(std::move(r)), position(p) {}
    bool Equal(ConnectionInfo const& other) const override;
    std::shared_ptr<Connection const> resource;
    std::uint32_t position;
  };
  struct AdvertiserInfo : EqualityChecker<AdvertiserInfo> {
    AdvertiserInfo(std::shared_ptr<Advertiser const> r, std::uint32_t p) : resource(std::move(r)), position(p) {}
    bool Equal(AdvertiserInfo const& other) const override;
    std::shared_ptr<Advertiser const> resource;
    std::uint32_t position;
  };
  // The published form of a listing line: ordered by the request's address,
  // then position, then identity.
  struct ConnectionInfoStore : Comparator<ConnectionInfoStore> {
    ConnectionInfoStore(std::weak_ptr<Connection const> r, std::uint32_t p) : resource(std::move(r)), position(p) {}
    bool Equal(ConnectionInfoStore const& other) const override;
    bool Less(ConnectionInfoStore const& other) const override;
    std::weak_ptr<Connection const> resource;
    std::uint32_t position;
  };
  struct AdvertiserInfoStore : Comparator<AdvertiserInfoStore> {
    AdvertiserInfoStore(std::weak_ptr<Advertiser const> r, std::uint32_t p) : resource(std::move(r)), position(p) {}
    bool Equal(AdvertiserInfoStore const& other) const override;
    bool Less(AdvertiserInfoStore const& other) const override;
    std::weak_ptr<Advertiser const> resource;
    std::uint32_t position;
  };

  // A swap plan: the active requests that give up their slots (out) and the
  // pending ones that get them (in).
  struct ConnSwap : EqualityChecker<ConnSwap> {
    ConnSwap(std::shared_ptr<Connection> o, std::shared_ptr<Connection> i) : out(std::move(o)), in(std::move(i)) {}
    bool Equal(ConnSwap const& other) const override { return in == other.in; }
    std::shared_ptr<Connection> out;
    std::shared_ptr<Connection> in;
  };
  struct AdvSwap : EqualityChecker<AdvSwap> {
    AdvSwap(std::vector<std::shared_ptr<Advertiser>> o, std::shared_ptr<Advertiser> i)
        : out(std::move(o)), in(std::move(i)) {}
    bool Equal(AdvSwap const& other) const override { return in == other.in; }
    std::vector<std::shared_ptr<Advertiser>> out;
    std::shared_ptr<Advertiser> in;
  };
  struct Swaps : EqualityChecker<Swaps> {
    bool Equal(Swaps const& other) const override;
    std::vector<ConnSwap> connSwaps;
    std::vector<AdvSwap> advSwaps;
  };
  // The kinds of attribute of the GATT server database; `any` only in checks.
  enum class GattsAttributeType : std::uint32_t { any = 0, service = 1, characteristic = 2, descriptor = 3 };
  // The interface's record of an attribute that a user's GATT server session
  // created or adopted: who serves its remote requests and what the session
  // may do with it.
  struct GattsHandleRecord {
    // Session id of the owner's session, 0 without owner; manageable.
    explicit GattsHandleRecord(User* owner);
    GattsAttributeType type = GattsAttributeType::any;
    bool primary = false;
    // Null once the owning user has gone.
    User* owner = nullptr;
    std::uint32_t sessionId = 0;
    bool manageable = true;
    std::uint32_t enablesInFlight = 0;
  };
  using GattsHandleRegistry = std::map<std::uint32_t, GattsHandleRecord>;

  using ConnectionList = std::vector<std::shared_ptr<Connection>>;
  using AdvertiserList = std::vector<std::shared_ptr<Advertiser>>;

  // Builds the device through the driver factory; throws std::runtime_error
  // "Failed to create Bluetooth interface [<name>]: Can't create driver
  // [<driver>]" when the factory knows no such driver.
  Interface(std::shared_ptr<asio::io_context> io, std::shared_ptr<Storage> storage, std::string const& name,
            Settings const& settings);
  // The same over a device made by the caller (an empty one throws as above).
  Interface(std::shared_ptr<asio::io_context> io, std::shared_ptr<Storage> storage, std::string const& name,
            Settings const& settings, std::shared_ptr<Device> device);
  virtual ~Interface();
  Interface(Interface const&) = delete;
  Interface& operator=(Interface const&) = delete;

  void SetTiming(Timing const& timing) { timing_ = timing; }

  std::string const& GetName() const { return name_; }
  std::string const& GetLogPrefix() const { return logPrefix_; }
  asio::io_context& GetIoContext() const { return *io_; }
  Capabilities const& GetCapabilities() const { return capabilities_; }
  Address GetAddress() const { return address_; }
  std::string const& GetVendor() const { return vendor_; }
  std::string const& GetPart() const { return part_; }
  std::shared_ptr<Device> const& GetDevice() const { return device_; }
  Device::State GetState() const { return device_->GetState(); }
  Device::Gatts& GetGatts() const { return device_->GetGatts(); }
  std::map<std::uint16_t, std::shared_ptr<Connection>> const& GetConnections() const { return connections_; }
  std::map<std::uint16_t, std::shared_ptr<Advertiser>> const& GetAdvertisers() const { return advertisers_; }
  std::shared_ptr<Connection> FindConnection(std::uint16_t id) const;
  std::shared_ptr<Advertiser> FindAdvertiser(std::uint16_t id) const;
  std::uint16_t GetResourceCount(Resource::Type type) const { return CountOf(totalCounts_, type); }
  std::uint16_t GetSharedResourceCount(Resource::Type type) const { return CountOf(sharedCounts_, type); }
  std::uint16_t GetReservedResourceCount(Resource::Type type) const { return CountOf(reservedCounts_, type); }
  std::set<Address> const& GetReservedAddresses(Resource::Type type) const;
  std::weak_ptr<void> GetLifetimeToken() const { return token_; }
  std::shared_ptr<Storage> const& GetStorage() const { return storage_; }

  bool IsAddressSupported(Address const& address) const;
  qorv::Link ReadAddress(Device::AddressHandler const& handler) const;
  qorv::Link NotifyOnStateChange(std::function<void(Device::State)> const& handler);
  std::optional<std::uint16_t> GenerateConnectionId() const;
  std::optional<std::uint16_t> GenerateAdvertiserId() const;
  qorv::Link NotifyOnFreeReservationCntChange(std::function<void(Counts const&)> const& handler);
  qorv::Link NotifyOnConnectionQueueChanged(std::function<void(std::vector<ConnectionInfo> const&)> const& handler);
  qorv::Link NotifyOnAdvertiserQueueChanged(std::function<void(std::vector<AdvertiserInfo> const&)> const& handler);
  qorv::Link NotifyOnNewConnection(std::function<void(std::shared_ptr<Connection const> const&)> const& handler);
  qorv::Link NotifyOnNewAdvertiser(std::function<void(std::shared_ptr<Advertiser const> const&)> const& handler);
  qorv::Link NotifyOnGattsUpdated(std::function<void(std::set<std::uint32_t> const&)> const& handler);
  void NotifyGattsUpdated(std::set<std::uint32_t> const& handles);

  // The GATT handle registry; the users' sessions fill and empty it, every
  // change of the device's state empties it.
  GattsHandleRegistry& GetGattsHandles() { return gattsHandles_; }
  GattsHandleRegistry const& GetGattsHandles() const { return gattsHandles_; }
  // True when the handle has a manageable record (the API's "static" is the
  // negation).
  bool IsManagedGattsHandle(std::uint32_t handle) const;
  // The record of the handle when it is of exactly that type and has an
  // owner; null otherwise.
  GattsHandleRecord const* FindGattsHandleOwner(std::uint32_t handle, GattsAttributeType type) const;
  // A remote GATT client's request on connection `connectionId`: handed to
  // the session that serves the attribute, else answered with ATT error 1
  // (a write without response is not answered).
  void OnGattsCharacteristicValueRead(std::uint16_t connectionId, std::uint32_t handle, std::uint32_t offset);
  void OnGattsDescriptorValueRead(std::uint16_t connectionId, std::uint32_t handle, std::uint32_t offset);
  void OnGattsCharacteristicValueWrite(std::uint16_t connectionId, std::uint32_t handle,
                                       std::vector<std::uint8_t> const& data, std::uint32_t offset,
                                       bool responseNeeded);
  void OnGattsDescriptorValueWrite(std::uint16_t connectionId, std::uint32_t handle,
                                   std::vector<std::uint8_t> const& data, std::uint32_t offset);

  // Recounts the stored reservations of this interface, runs the scheduler
  // and reports changed counts.
  void UpdateReservationCounts();
  void UpdateConnectionQueue();
  void UpdateAdvertiserQueue();
  void UpdateQueues();
  void CloseAllConnections();
  void StopAllAdvertisers();
  // Resets the controller unless a reset is pending or it is rebooting; a
  // failed reset is retried until one succeeds or the device comes back.
  void Reset();

  // The one radio scan of all users: started on the union of the started
  // requests' PHYs, active when any of them is; at most one start or stop
  // in flight.
  void UpdateScan();
  void StartScan();
  void StopScan();
  // The radio scan as last combined (tests read it).
  bool IsScanning() const { return scanning_; }
  std::set<Phy> const& GetScanPhys() const { return scanPhys_; }
  bool IsScanActive() const { return scanActive_; }

  // Slot scheduling.
  void AddConnection(std::shared_ptr<Connection> const& connection, std::weak_ptr<Reservation> const& reservation,
                     std::uint16_t priority, std::optional<Duration> const& priorityTimeout, std::error_code& ec);
  void AddAdvertiser(std::shared_ptr<Advertiser> const& advertiser, std::weak_ptr<Reservation> const& advReservation,
                     std::uint16_t advPriority, std::optional<Duration> const& advPriorityTimeout,
                     std::weak_ptr<Reservation> const& connReservation, std::uint16_t connPriority,
                     std::optional<Duration> const& connPriorityTimeout, std::error_code& ec);
  void ScheduleResourceProcessing();
  void ProcessResources();
  void RotateResources();
  std::vector<ConnectionInfo> GetConnectionQueue() const;
  std::vector<AdvertiserInfo> GetAdvertiserQueue() const;
  std::uint32_t GetRank(Connection const& connection) const;
  std::uint32_t GetRank(Advertiser const& advertiser) const;

  // Swap planning: reads the interface, changes nothing.
  Swaps PlanSwaps(AdvertiserList const& pendingAdvertisers, ConnectionList const& pendingConnections) const;
  std::vector<ConnSwap> PlanConnectionSwaps(ConnectionList candidates) const;
  std::vector<AdvSwap> PlanAdvertiserSwaps(AdvertiserList candidates) const;
  Address GetTargetAddress(Connection const& connection) const;
  std::pair<Address, bool> GetTargetAddress(Advertiser const& advertiser) const;
  bool IsSameDevice(Address const& a, Address const& b) const;
  bool HasSameTarget(Address const& target, Connection const& connection) const;
  bool HasSameTarget(std::pair<Address, bool> const& target, Advertiser const& advertiser) const;
  bool CanReplace(Connection const& active, Connection const& candidate) const;
  bool CanReplace(Advertiser const& active, Advertiser const& candidate) const;
  bool CanActivateConnection(Connection const& connection) const;

  // Number of active (slot-holding) and pending requests.
  std::size_t GetActiveConnectionCount() const { return activeConnections_.size(); }
  std::size_t GetPendingConnectionCount() const { return pendingConnections_.size(); }
  std::size_t GetActiveAdvertiserCount() const { return activeAdvertisers_.size(); }
  std::size_t GetPendingAdvertiserCount() const { return pendingAdvertisers_.size(); }

 private:
  friend class Connection;
  friend class Advertiser;
  friend class User;
  friend struct bluetoothdetail::InterfaceTestAccess;

  struct ConnCtxBase {
    virtual ~ConnCtxBase() = default;
    std::shared_ptr<Connection> connection;
    qorv::ScopedLink stateLink;
  };
  struct ConnCtx : ConnCtxBase {};
  struct PendingConnCtx : ConnCtxBase {
    std::optional<Duration> priorityTimeout;
  };
  struct AdvCtxBase {
    virtual ~AdvCtxBase() = default;
    std::shared_ptr<Advertiser> advertiser;
    qorv::ScopedLink stateLink;
  };
  struct AdvCtx : AdvCtxBase {};
  struct PendingAdvCtx : AdvCtxBase {
    std::optional<Duration> advPriorityTimeout;
    std::optional<Duration> connPriorityTimeout;
  };
  struct PlanState;

  static std::uint16_t CountOf(Counts const& counts, Resource::Type type);

  void OnDeviceStateChange(Device::State state);
  void UpdateAddress();
  void OnResetDone(std::error_code const& ec);
  void OnScanFailed(bool starting, std::error_code const& ec);
  void OnConnectionStateForRegistry(std::weak_ptr<Connection> const& connection, int state);
  void OnAdvertiserStateForRegistry(std::weak_ptr<Advertiser> const& advertiser, int state);
  template <typename T>
  void ReleaseLater(std::shared_ptr<T> object);

  void RegisterConnection(std::shared_ptr<Connection> const& connection, std::weak_ptr<Reservation> const& reservation,
                          std::uint16_t priority, std::error_code& ec);
  void RegisterAdvertiser(std::shared_ptr<Advertiser> const& advertiser,
                          std::weak_ptr<Reservation> const& advReservation, std::uint16_t advPriority,
                          std::weak_ptr<Reservation> const& connReservation, std::uint16_t connPriority,
                          std::error_code& ec);
  void ScheduleConnection(std::shared_ptr<Connection> const& connection, std::optional<Duration> const& priorityTimeout);
  void ScheduleAdvertiser(std::shared_ptr<Advertiser> const& advertiser, std::optional<Duration> const& advTimeout,
                          std::optional<Duration> const& connTimeout);
  bool FitsNow(bool reserved, std::size_t total, std::size_t active, std::size_t pending) const;
  void SubscribeToChanges(Connection& connection);
  void SubscribeToGattsRequests(Connection& connection);
  // The device GATT server side of a registered connection; null when the
  // interface no longer knows the id.
  Device::Connection::Gatts* FindDeviceGatts(std::uint16_t connectionId) const;
  void SubscribeToChanges(Advertiser& advertiser);

  void MatchConnectableSwaps(Swaps& plan, ConnectionList& heldConnections, AdvertiserList& heldAdvertisers) const;
  void ReadmitHeldConnections(PlanState& state, Swaps const& previous, Swaps& plan) const;

  void PrepareConnectionForActivation(std::shared_ptr<Connection> const& connection,
                                      std::optional<Duration> const& duration);
  void PrepareAdvertiserForActivation(std::shared_ptr<Advertiser> const& advertiser,
                                      std::optional<Duration> const& advDuration,
                                      std::optional<Duration> const& connDuration);
  void OpenConnection(std::shared_ptr<Connection> const& connection, std::optional<Duration> const& duration);
  void StartAdvertiser(std::shared_ptr<Advertiser> const& advertiser, std::optional<Duration> const& advDuration,
                       std::optional<Duration> const& connDuration);
  // `listeningOn`: the advertiser a failed incoming connection listened on.
  void HandleConnectionAfterActivation(std::shared_ptr<Connection> const& connection, std::error_code const& ec,
                                       Advertiser const* listeningOn = nullptr);
  void HandleAdvertiserAfterActivation(std::shared_ptr<Advertiser> const& advertiser, std::error_code const& ec);
  void CloseConnection(std::shared_ptr<Connection> const& connection);
  void StopAdvertiser(std::shared_ptr<Advertiser> const& advertiser);
  Duration ConnectionOpeningProtection() const;

  std::string name_;
  std::string logPrefix_;
  std::shared_ptr<asio::io_context> io_;
  std::shared_ptr<Storage> storage_;
  Timing timing_;
  Counts totalCounts_;
  Counts sharedCounts_;
  Counts reservedCounts_;
  std::map<Resource::Type, std::set<Address>> reservedAddresses_;
  Capabilities capabilities_;
  std::shared_ptr<Device> device_;
  Address address_;
  std::string vendor_;
  std::string part_;
  std::multimap<std::string, User*> users_;
  qorv::Signal<void, Counts const&> reservedCountSignal_;
  std::shared_ptr<asio::steady_timer> resetRetryTimer_;
  std::shared_ptr<asio::steady_timer> processingTimer_;
  bool processingScheduled_ = false;
  bool processingBusy_ = false;
  bool rotating_ = false;
  std::map<std::uint16_t, std::shared_ptr<Connection>> connections_;
  std::list<ConnCtx> activeConnections_;
  std::list<PendingConnCtx> pendingConnections_;
  std::set<ConnectionInfoStore> publishedConnections_;
  qorv::Signal<void, std::shared_ptr<Connection const> const&> newConnectionSignal_;
  qorv::Signal<void, std::vector<ConnectionInfo> const&> connectionQueueSignal_;
  std::map<std::uint16_t, std::shared_ptr<Advertiser>> advertisers_;
  std::list<AdvCtx> activeAdvertisers_;
  std::list<PendingAdvCtx> pendingAdvertisers_;
  std::set<AdvertiserInfoStore> publishedAdvertisers_;
  qorv::Signal<void, std::shared_ptr<Advertiser const> const&> newAdvertiserSignal_;
  qorv::Signal<void, std::vector<AdvertiserInfo> const&> advertiserQueueSignal_;
  qorv::Signal<void, std::set<std::uint32_t> const&> gattsSignal_;
  GattsHandleRegistry gattsHandles_;
  qorv::ScopedLink resetLink_;
  qorv::ScopedLink stateLink_;
  std::set<Phy> scanPhys_;
  bool scanActive_ = false;
  bool scanning_ = false;
  // Set when a failed scan start made us reset the radio: failing again on
  // the next start ends the users' scans instead of resetting once more.
  bool scanResetAsked_ = false;
  qorv::ScopedLink scanLink_;
  std::uint16_t lastConnectionId_ = 0;
  std::list<std::uint16_t> recentConnectionIds_;
  std::uint16_t lastAdvertiserId_ = 0;
  std::list<std::uint16_t> recentAdvertiserIds_;
  std::shared_ptr<char> token_;
};

}  // namespace qorv
