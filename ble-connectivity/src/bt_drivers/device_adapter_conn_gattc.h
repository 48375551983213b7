// The GATT client of one link: reads and writes of the peer's characteristic
// and descriptor values, confirmations of its indications, its notifications
// as a signal, and the synchronisation that discovers the peer's database and
// publishes it as the public profile.
//
// Everything here runs on the main thread except the driver calls (on the
// adapter's worker) and the driver's callbacks (on stack threads, which only
// copy their arguments and dispatch them to the main thread). Each pending
// completion sits in a map under a token that travels through the driver as
// its context word; whichever comes first of the driver's answer, a refused
// slot call or Abort takes it out, so every callback runs exactly once.
//
// Synchronisation, as callers see it:
// - Sync asks the driver to rediscover the peer, then reads the driver's copy
//   back record by record and builds a new profile; only a build that
//   completes replaces the public profile, all at once.
// - A Sync asked while another runs joins it: what the running round has
//   read is given up, one more discovery follows the running one (never
//   two at once), and every waiting callback gets the result of that last
//   round, once.
// - Any error (discovery, a getter, an inconsistent copy, a model conflict)
//   ends the round: the callbacks get the error and the public profile stays
//   as it was.
// - A service reached twice (listed at top level and included by another
//   service, or included twice) is one node linked under each parent; its
//   characteristics are read once.
// - An included service that the driver's copy does not hold (a secondary
//   service: discovery reports primary services only) is left out.
#pragma once

#include "bt_drivers/device_adapter_conn.h"
#include "bt_drivers/device_adapter_gatts.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <vector>

namespace qorv::bt_drivers {

class DeviceAdapterC::Connection::Gattc : public Device::Connection::Gattc {
 public:
  // Copies of the driver's database records.
  struct Service {
    bool primary = true;
    std::uint32_t handle = 0;
    std::string uuid;
    std::vector<std::uint32_t> includedBy;
    std::vector<std::uint32_t> included;
    std::vector<std::uint32_t> characteristics;
  };
  // The peer's characteristics and descriptors copy as the local
  // database's do.
  using Characteristic = DeviceAdapterC::Gatts::Characteristic;
  using Descriptor = DeviceAdapterC::Gatts::Descriptor;

  explicit Gattc(Connection& connection);
  ~Gattc() override;

  Gattc(Gattc const&) = delete;
  Gattc& operator=(Gattc const&) = delete;

  // Completes everything pending with `error` (empty results) and ends a
  // running synchronisation with it.
  void Abort(std::error_code const& error);

  // The GATT client record the connection hands to the driver.
  static QorvBleGattc_cbs_t const& DriverCallbacks();

 protected:
  void SyncImpl(ErrorHandler const& handler) override;
  void ReadCharacteristicValueImpl(std::uint32_t handle, std::uint32_t offset, std::uint32_t maxLength,
                                   ReadHandler const& handler) override;
  void ReadDescriptorValueImpl(std::uint32_t handle, std::uint32_t offset, std::uint32_t maxLength,
                               ReadHandler const& handler) override;
  void WriteCharacteristicValueImpl(std::uint32_t handle, Bytes const& value, std::uint32_t offset,
                                    bool withResponse, ErrorHandler const& handler) override;
  void WriteDescriptorValueImpl(std::uint32_t handle, Bytes const& value, std::uint32_t offset,
                                ErrorHandler const& handler) override;
  void ConfirmCharacteristicValueNotifyImpl(std::uint32_t handle, ErrorHandler const& handler) override;

 private:
  using Token = std::uintptr_t;
  using HandlesHandler = std::function<void(std::vector<std::uint32_t> const&, std::error_code const&)>;
  // A getter's record, null when the driver's copy holds none.
  template <typename Record>
  using RecordHandler = std::function<void(Record const*, std::error_code const&)>;
  using ServiceHandler = RecordHandler<Service>;
  using CharacteristicHandler = RecordHandler<Characteristic>;
  using DescriptorHandler = RecordHandler<Descriptor>;
  using Slot = std::function<int(QorvBt_t const&, QorvBleConn_s*, void* ctx)>;

  // Callbacks waiting for the driver, by token.
  template <typename Handler>
  struct PendingMap {
    std::map<Token, Handler> entries;
    Handler Take(Token token) {
      auto it = entries.find(token);
      if (it == entries.end()) return {};
      Handler handler = std::move(it->second);
      entries.erase(it);
      return handler;
    }
    std::map<Token, Handler> TakeAll() {
      std::map<Token, Handler> all;
      all.swap(entries);
      return all;
    }
  };

  struct Build;

  // Posts `handler(error)` when the connection cannot take the operation
  // now; true when it did.
  bool Refused(std::function<void(std::error_code const&)> const& handler) const;
  // Stores `handler` in `map` and calls the slot on the worker with the new
  // token as driver context; a refused slot call completes the entry.
  template <typename Handler, typename Fail>
  void Call(PendingMap<Handler>& map, Handler handler, Fail fail, Slot slot);
  void Read(bool descriptor, std::uint32_t handle, std::uint32_t offset, std::uint32_t maxLength,
            ReadHandler const& handler);
  void Write(bool descriptor, std::uint32_t handle, Bytes const& value, std::uint32_t offset, bool withResponse,
             ErrorHandler const& handler);

  // Synchronisation steps.
  void Discover();
  void OnDbUpdated(std::uint64_t round, std::error_code const& error);
  void SyncServices(std::shared_ptr<Build> const& build);
  // One getter call of `build`: `add` puts its record into the profile
  // (and may fail the round); a driver error fails the round.
  template <typename Record>
  void Step(std::shared_ptr<Build> const& build, PendingMap<RecordHandler<Record>>& map, Slot slot,
            std::function<void(Record const*)> add);
  void SyncService(std::shared_ptr<Build> const& build, std::shared_ptr<gatt::Service> parent,
                   std::uint32_t handle, bool included);
  void SyncCharacteristic(std::shared_ptr<Build> const& build, std::shared_ptr<gatt::Service> service,
                          std::uint32_t handle);
  void SyncDescriptor(std::shared_ptr<Build> const& build, std::shared_ptr<gatt::Characteristic> characteristic,
                      std::uint32_t handle);
  // The database model refused a record (reused handle, circular
  // inclusion, unreadable UUID): the round fails.
  void ModelRefused(std::exception const& e);
  // One step of `build` is done; the last one publishes the profile.
  void StepDone(std::shared_ptr<Build> const& build);
  // Ends the current round: success publishes the build's profile; every
  // waiting Sync callback gets `error`.
  void FinishSync(std::error_code const& error);
  bool Current(std::shared_ptr<Build> const& build) const { return build && build == build_; }

  static Gattc& Of(Connection& connection);
  static void DbUpdateHandler(QorvBleConn_s* conn, QorvBleGattc_error_e result, void* ctx);
  static void PrimaryServicesHandler(QorvBleConn_s* conn, QorvBleGattc_handle_list_t const* list, void* ctx);
  static void ServiceRecordHandler(QorvBleConn_s* conn, QorvBleGattc_service_t const* service, void* ctx);
  static void CharRecordHandler(QorvBleConn_s* conn, QorvBleGattc_char_t const* chr, void* ctx);
  static void DescRecordHandler(QorvBleConn_s* conn, QorvBleGattc_desc_t const* desc, void* ctx);
  static void ValueReadHandler(QorvBleConn_s* conn, std::uint32_t handle, QorvBleGattc_gatt_ecode_e status,
                               std::uint32_t offset, std::uint32_t length, std::uint8_t const* data, void* ctx);
  static void ValueWriteHandler(QorvBleConn_s* conn, std::uint32_t handle, QorvBleGattc_gatt_ecode_e status,
                                void* ctx);
  static void CharValueNotifyHandler(QorvBleConn_s* conn, std::uint32_t handle, QorvBleGattc_notify_type_e type,
                                     std::uint32_t length, std::uint8_t const* data);

  Connection& connection_;
  std::shared_ptr<asio::io_context> mainContext_;
  Token nextToken_ = 1;

  PendingMap<ErrorHandler> dbUpdates_;
  PendingMap<HandlesHandler> primaryServices_;
  PendingMap<ServiceHandler> services_;
  PendingMap<CharacteristicHandler> characteristics_;
  PendingMap<DescriptorHandler> descriptors_;
  PendingMap<ReadHandler> reads_;
  PendingMap<ErrorHandler> writes_;

  // Sync callbacks waiting for the current round, in request order.
  std::vector<ErrorHandler> syncWaiters_;
  std::uint64_t round_ = 0;
  bool discovering_ = false;  // a driver discovery is on its way
  bool rediscover_ = false;   // a Sync came while it was
  // The profile being built from the driver's copy; null while no build runs.
  std::shared_ptr<Build> build_;
};

// Driver results of the GATT client slots, and the ATT status of a read or
// write completion.
std::error_code ToGattcError(long long result);
std::error_code ToGattProtoError(long long status);

}  // namespace qorv::bt_drivers
