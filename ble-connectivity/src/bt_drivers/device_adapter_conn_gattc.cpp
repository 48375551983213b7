/*
 * GATT client of one LE link. Reads, writes, notify confirmations and database discovery are
 * posted to the worker as driver slot calls, each keyed by an integer token that travels as the
 * driver context. The static driver callbacks copy their data on the calling thread and dispatch
 * it to the main thread, where the token takes the waiting handler out of its PendingMap. Sync
 * first runs a database update, then rebuilds a gatt::Profile through chained getter calls counted
 * in a Build. When the count reaches zero, the new profile replaces the current one and every sync
 * waiter is answered. Abort advances round_ and drops the build so that late answers are ignored,
 * and it answers every pending handler at once.
 */
#include "bt_drivers/device_adapter_conn_gattc.h"

#include "qorv/log.h"

#include <asio.hpp>

#include <exception>
#include <utility>

namespace qorv::bt_drivers {

namespace {

using error::ConnectionError;
using error::DeviceError;
using error::GattcError;

// Highest GATT protocol status kept as its own value. Negative statuses and statuses above it are
// logged and clamped to it.
constexpr long long kLastProtoError = 24;

// Zero length or null data gives an empty vector. The bytes are copied here, on the callback
// thread, before the work moves to the main thread.
std::vector<std::uint8_t> CopyBytes(std::uint32_t length, std::uint8_t const* data) {
  if (!length || !data) return {};
  return std::vector<std::uint8_t>(data, data + length);
}

// A list with no count or no handle array gives an empty vector, so a missing list reads as "no
// handles".
std::vector<std::uint32_t> CopyHandles(QorvBleGattc_handle_list_t const& list) {
  if (!list.count || !list.handles) return {};
  return std::vector<std::uint32_t>(list.handles, list.handles + list.count);
}

// Tokens pass through the driver's void* context and back as plain integers. Nothing is ever
// dereferenced, so a stale callback can only miss in a map lookup.
void* ToContext(std::uintptr_t token) { return reinterpret_cast<void*>(token); }
std::uintptr_t FromContext(void* ctx) { return reinterpret_cast<std::uintptr_t>(ctx); }

}  // namespace

// Maps the result of a driver slot call, where 0 means the driver took the request and will answer
// through a callback. For example, 9 becomes ConnectionError::InappropriateState, while 10 becomes
// the GATTC-level InappropriateState. Unknown codes are logged and treated as an internal failure.
std::error_code ToGattcError(long long result) {
  switch (result) {
    case 0: return {};
    case 1: case 3: case 4: return GattcError::InternalFailure;
    case 2: return DeviceError::InappropriateState;
    case 5: return GattcError::BadOffsetValue;
    case 6: return GattcError::UnsupportedAttributeOperation;
    case 7: return GattcError::BadValueSize;
    case 8: return GattcError::UnknownHandle;
    case 9: return ConnectionError::InappropriateState;
    case 10: return GattcError::InappropriateState;
    case 11: return GattcError::Aborted;
    default:
      Log::Error() << "DeviceAdapterC got unknown GATTC error [" << result << "]" << std::endl;
      return GattcError::InternalFailure;
  }
}

// Status 0 is success. Any other status becomes a code in the GATT protocol category. For example,
// -3 or 30 is logged and reported as kLastProtoError.
std::error_code ToGattProtoError(long long status) {
  if (status == 0) return {};
  if (status < 0 || status > kLastProtoError) {
    Log::Error() << "DeviceAdapterC got unknown GATTC proto error [" << status << "]" << std::endl;
    status = kLastProtoError;
  }
  return std::error_code(static_cast<int>(status), error::GetGattProtoCategory());
}

// One round of reading the driver's copy into a new profile.
struct DeviceAdapterC::Connection::Gattc::Build {
  // Filled by this round only. It replaces the live profile only when the round finishes without
  // error.
  gatt::Profile profile;
  // Services whose contents this round has asked for already.
  std::set<std::uint32_t> expanded;
  // Getter calls still owed an answer.
  std::size_t outstanding = 0;
};

// The main context is shared with the connection, so posted completions can reach it.
DeviceAdapterC::Connection::Gattc::Gattc(Connection& connection)
    : connection_(connection), mainContext_(connection.GetMainContextPtr()) {}

// Destruction answers every handler still pending with GattcError::Aborted.
DeviceAdapterC::Connection::Gattc::~Gattc() { Abort(GattcError::Aborted); }

// Only the notification callback is registered as a table. Every other callback is passed with
// each slot call.
QorvBleGattc_cbs_t const& DeviceAdapterC::Connection::Gattc::DriverCallbacks() {
  static const QorvBleGattc_cbs_t callbacks{&CharValueNotifyHandler};
  return callbacks;
}

// Lets callbacks dispatched to the main thread reach this client from the Connection they are
// given.
DeviceAdapterC::Connection::Gattc& DeviceAdapterC::Connection::Gattc::Of(Connection& connection) {
  return static_cast<Gattc&>(connection.GetGattc());
}

void DeviceAdapterC::Connection::Gattc::Abort(std::error_code const& error) {
  // The round ends first, so the steps completed below find nothing to do
  // and the Sync callbacks hear of it once.
  build_.reset();
  // A new round number makes OnDbUpdated of any discovery still in flight drop out.
  ++round_;
  discovering_ = rediscover_ = false;
  // TakeAll empties each map, so a driver answer that arrives later finds no entry and is not
  // delivered twice.
  for (auto& [token, handler] : dbUpdates_.TakeAll()) handler(error);
  for (auto& [token, handler] : primaryServices_.TakeAll()) handler({}, error);
  for (auto& [token, handler] : services_.TakeAll()) handler(nullptr, error);
  for (auto& [token, handler] : characteristics_.TakeAll()) handler(nullptr, error);
  for (auto& [token, handler] : descriptors_.TakeAll()) handler(nullptr, error);
  for (auto& [token, handler] : reads_.TakeAll()) handler({}, 0, error);
  for (auto& [token, handler] : writes_.TakeAll()) handler(error);
  // FinishSync runs only when someone waits. The build is already gone, so the current profile is
  // kept.
  if (!syncWaiters_.empty()) FinishSync(error);
}

// ---- call path ----

bool DeviceAdapterC::Connection::Gattc::Refused(std::function<void(std::error_code const&)> const& handler) const {
  // A shut-down link is refused with DeviceError::CantFindDevice and a link that is not opened
  // with ConnectionError::InappropriateState. Returns false when the call may proceed.
  std::error_code error;
  if (connection_.IsShutDown()) {
    error = DeviceError::CantFindDevice;
  } else if (!connection_.IsOpened()) {
    error = ConnectionError::InappropriateState;
  } else {
    return false;
  }
  // Posted rather than called inline, so even a refusal completes asynchronously on the main
  // thread.
  asio::post(*mainContext_, [handler, error] { handler(error); });
  return true;
}

template <typename Handler, typename Fail>
void DeviceAdapterC::Connection::Gattc::Call(PendingMap<Handler>& map, Handler handler, Fail fail, Slot slot) {
  // The entry is stored before the worker task is posted, so a callback raised on the worker
  // inside the slot call already finds it.
  const Token token = nextToken_++;
  map.entries.emplace(token, std::move(handler));
  // A refused call completes on the main thread while the link's callback
  // token lives; once it is gone, Abort has answered the entry already.
  auto refused = [this, &map, token, fail](std::error_code const& error) {
    // fail adapts the error to the handler's own signature. An empty Take means the entry was
    // answered already.
    if (Handler h = map.Take(token)) fail(h, error);
  };
  // The worker task holds the shared worker context and a weak callback token, never this client.
  connection_.GetAdapter().PostToWorker([ctx = connection_.GetWorkerCtx(), alive = connection_.GetCallbackToken(),
                                         token, slot = std::move(slot), refused = std::move(refused)] {
    // Link closed before the task ran: the entry has been answered by Abort, so nothing is sent.
    if (!alive.lock()) return;
    // A nonzero slot result means the driver never took the request, so no callback will come and
    // the entry must be failed here.
    const std::error_code error = ToGattcError(slot(*ctx->table, ctx->handle, ToContext(token)));
    if (!error) return;
    asio::post(*ctx->mainContext, [alive, refused, error] {
      // Checked again on the main thread, because the link may have closed while the failure was
      // in transit.
      if (alive.lock()) refused(error);
    });
  });
}

// ---- operations ----

void DeviceAdapterC::Connection::Gattc::Read(bool descriptor, std::uint32_t handle, std::uint32_t offset,
                                             std::uint32_t maxLength, ReadHandler const& handler) {
  // The refusal path fills a ReadHandler with empty bytes and offset 0.
  if (Refused([handler](std::error_code const& e) { handler({}, 0, e); })) return;
  Call(reads_, handler, [](ReadHandler const& h, std::error_code const& e) { h({}, 0, e); },
       [descriptor, handle, offset, maxLength](QorvBt_t const& t, QorvBleConn_s* c, void* ctx) {
         // A slot the table lacks yields 1, which ToGattcError turns into InternalFailure.
         auto slot = descriptor ? t.gattc_desc_value_read : t.gattc_char_value_read;
         return slot ? slot(c, handle, offset, maxLength, &ValueReadHandler, ctx) : 1;
       });
}

void DeviceAdapterC::Connection::Gattc::ReadCharacteristicValueImpl(std::uint32_t handle, std::uint32_t offset,
                                                                    std::uint32_t maxLength,
                                                                    ReadHandler const& handler) {
  Read(false, handle, offset, maxLength, handler);
}

void DeviceAdapterC::Connection::Gattc::ReadDescriptorValueImpl(std::uint32_t handle, std::uint32_t offset,
                                                                std::uint32_t maxLength, ReadHandler const& handler) {
  Read(true, handle, offset, maxLength, handler);
}

void DeviceAdapterC::Connection::Gattc::Write(bool descriptor, std::uint32_t handle, Bytes const& value,
                                              std::uint32_t offset, bool withResponse, ErrorHandler const& handler) {
  if (Refused(handler)) return;
  Call(writes_, handler, [](ErrorHandler const& h, std::error_code const& e) { h(e); },
       [descriptor, handle, value, offset, withResponse](QorvBt_t const& t, QorvBleConn_s* c, void* ctx) {
         const auto length = static_cast<std::uint32_t>(value.size());
         // An empty value is passed as a null pointer with length 0.
         std::uint8_t const* data = value.empty() ? nullptr : value.data();
         if (descriptor) {
           return t.gattc_desc_value_write
                      ? t.gattc_desc_value_write(c, handle, offset, length, data, &ValueWriteHandler, ctx)
                      : 1;
         }
         // Only characteristic writes honour withResponse, passed as 1 or 0. Descriptor writes
         // have no such argument.
         return t.gattc_char_value_write ? t.gattc_char_value_write(c, handle, withResponse ? 1 : 0, offset, length,
                                                                    data, &ValueWriteHandler, ctx)
                                         : 1;
       });
}

void DeviceAdapterC::Connection::Gattc::WriteCharacteristicValueImpl(std::uint32_t handle, Bytes const& value,
                                                                     std::uint32_t offset, bool withResponse,
                                                                     ErrorHandler const& handler) {
  Write(false, handle, value, offset, withResponse, handler);
}

void DeviceAdapterC::Connection::Gattc::WriteDescriptorValueImpl(std::uint32_t handle, Bytes const& value,
                                                                 std::uint32_t offset, ErrorHandler const& handler) {
  // Descriptor writes always pass withResponse as true; Write does not use it for descriptors.
  Write(true, handle, value, offset, true, handler);
}

void DeviceAdapterC::Connection::Gattc::ConfirmCharacteristicValueNotifyImpl(std::uint32_t handle,
                                                                             ErrorHandler const& handler) {
  if (Refused(handler)) return;
  // No pending map is used: the driver call returns its result directly, and that result is posted
  // back. A closed link reports CantFindDevice.
  connection_.GetAdapter().PostToWorker(
      [ctx = connection_.GetWorkerCtx(), alive = connection_.GetCallbackToken(), handle, handler] {
        std::error_code result = DeviceError::CantFindDevice;
        if (alive.lock()) {
          auto const& t = *ctx->table;
          result = ToGattcError(t.gattc_char_value_notify_confirm ? t.gattc_char_value_notify_confirm(ctx->handle, handle)
                                                                  : 1);
        }
        asio::post(*ctx->mainContext, [handler, result] { handler(result); });
      });
}

// ---- synchronisation ----

void DeviceAdapterC::Connection::Gattc::SyncImpl(ErrorHandler const& handler) {
  if (Refused(handler)) return;
  // The waiter is queued first, so it is answered by whichever round finishes next. All waiters
  // get the same result.
  syncWaiters_.push_back(handler);
  // What a running build has read may predate this request: it is given up.
  build_.reset();
  // One discovery at a time: the driver cannot tell a late event of an
  // aborted discovery from one of its successor, so a request made while
  // one runs waits for it and then discovers again.
  if (discovering_) {
    // The running discovery's answer will start a fresh one instead of a build. The queued waiters
    // stay until that one ends.
    rediscover_ = true;
    return;
  }
  Discover();
}

void DeviceAdapterC::Connection::Gattc::Discover() {
  discovering_ = true;
  // The round is captured by the handler, so OnDbUpdated can tell a superseded discovery from the
  // current one.
  const std::uint64_t round = ++round_;
  Call(dbUpdates_, ErrorHandler([this, round](std::error_code const& error) { OnDbUpdated(round, error); }),
       [](ErrorHandler const& h, std::error_code const& e) { h(e); },
       [](QorvBt_t const& t, QorvBleConn_s* c, void* ctx) {
         return t.gattc_db_update ? t.gattc_db_update(c, &DbUpdateHandler, ctx) : 1;
       });
}

void DeviceAdapterC::Connection::Gattc::OnDbUpdated(std::uint64_t round, std::error_code const& error) {
  if (round != round_) return;  // ended by Abort
  discovering_ = false;
  // A request arrived during this discovery, so its result is discarded and discovery runs again.
  if (rediscover_) {
    rediscover_ = false;
    return Discover();
  }
  // A failed database update answers all waiters without touching the current profile.
  if (error) return FinishSync(error);
  // The new build becomes current before any getter is issued, so their answers pass the Current
  // check.
  build_ = std::make_shared<Build>();
  SyncServices(build_);
}

void DeviceAdapterC::Connection::Gattc::SyncServices(std::shared_ptr<Build> const& build) {
  // The primary service list is one outstanding step. Children are counted before this step's
  // StepDone. For example, with two services the count goes 1, then 3, then 2, so it cannot reach
  // zero early.
  ++build->outstanding;
  Call(primaryServices_,
       HandlesHandler([this, build](std::vector<std::uint32_t> const& handles, std::error_code const& error) {
         // Answers are ignored unless Current accepts this build, which covers builds dropped by
         // Abort, FinishSync or a newer Sync.
         if (!Current(build)) return;
         if (error) return FinishSync(error);
         // Passing false means a primary handle the driver does not know fails the whole sync.
         for (std::uint32_t handle : handles) SyncService(build, build->profile.GetRoot(), handle, false);
         StepDone(build);
       }),
       [](HandlesHandler const& h, std::error_code const& e) { h({}, e); },
       [](QorvBt_t const& t, QorvBleConn_s* c, void* ctx) {
         return t.gattc_primary_services_get ? t.gattc_primary_services_get(c, &PrimaryServicesHandler, ctx) : 1;
       });
}

template <typename Record>
void DeviceAdapterC::Connection::Gattc::Step(std::shared_ptr<Build> const& build,
                                             PendingMap<RecordHandler<Record>>& map, Slot slot,
                                             std::function<void(Record const*)> add) {
  // Counted before the call. Any nested Sync* calls made by add raise the count before this step's
  // StepDone lowers it.
  ++build->outstanding;
  Call(map,
       RecordHandler<Record>([this, build, add = std::move(add)](Record const* record, std::error_code const& error) {
         if (!Current(build)) return;
         if (error) return FinishSync(error);
         // Exceptions thrown by the profile model while adding a node end the round with
         // InternalFailure.
         try {
           add(record);
         } catch (std::exception const& e) {
           return ModelRefused(e);
         }
         // If add has already called FinishSync, the build is no longer current and StepDone does
         // nothing more.
         StepDone(build);
       }),
       [](RecordHandler<Record> const& h, std::error_code const& e) { h(nullptr, e); }, std::move(slot));
}

void DeviceAdapterC::Connection::Gattc::SyncService(std::shared_ptr<Build> const& build,
                                                    std::shared_ptr<gatt::Service> parent, std::uint32_t handle,
                                                    bool included) {
  Step<Service>(
      build, services_,
      [handle](QorvBt_t const& t, QorvBleConn_s* c, void* ctx) {
        return t.gattc_service_get ? t.gattc_service_get(c, handle, &ServiceRecordHandler, ctx) : 1;
      },
      [this, build, parent, handle, included](Service const* record) {
        // An unknown primary service fails the sync. An unknown included service is only logged
        // and skipped.
        if (!record || record->uuid.empty()) {
          if (!included) return FinishSync(GattcError::UnknownHandle);
          Log::Debug() << connection_.GetLogPrefix() << "GATT: included service [" << handle
                       << "] is not in the discovered database, left out" << std::endl;
          return;
        }
        // The node is added under this parent even when the service was expanded before, so every
        // includer links it.
        auto node = parent->AddService(record->handle, gatt::Uuid(record->uuid));
        // A service reached again is linked, not read again.
        if (!build->expanded.insert(record->handle).second) return;
        // Included services are followed with included set to true, so a missing one is tolerated.
        for (std::uint32_t h : record->included) SyncService(build, node, h, true);
        for (std::uint32_t h : record->characteristics) SyncCharacteristic(build, node, h);
      });
}

void DeviceAdapterC::Connection::Gattc::SyncCharacteristic(std::shared_ptr<Build> const& build,
                                                           std::shared_ptr<gatt::Service> service,
                                                           std::uint32_t handle) {
  Step<Characteristic>(
      build, characteristics_,
      [handle](QorvBt_t const& t, QorvBleConn_s* c, void* ctx) {
        return t.gattc_char_get ? t.gattc_char_get(c, handle, &CharRecordHandler, ctx) : 1;
      },
      [this, build, service](Characteristic const* record) {
        // Unlike included services, a characteristic the driver cannot return fails the whole
        // sync.
        if (!record || record->uuid.empty()) return FinishSync(GattcError::UnknownHandle);
        auto node = service->AddCharacteristic(record->handle, gatt::Uuid(record->uuid));
        // The properties were already converted from driver flags in CharRecordHandler.
        node->AddProperties(record->properties);
        for (std::uint32_t h : record->descriptors) SyncDescriptor(build, node, h);
      });
}

void DeviceAdapterC::Connection::Gattc::SyncDescriptor(std::shared_ptr<Build> const& build,
                                                       std::shared_ptr<gatt::Characteristic> characteristic,
                                                       std::uint32_t handle) {
  Step<Descriptor>(
      build, descriptors_,
      [handle](QorvBt_t const& t, QorvBleConn_s* c, void* ctx) {
        return t.gattc_desc_get ? t.gattc_desc_get(c, handle, &DescRecordHandler, ctx) : 1;
      },
      [this, characteristic](Descriptor const* record) {
        // A missing descriptor fails the sync like a missing characteristic.
        if (!record || record->uuid.empty()) return FinishSync(GattcError::UnknownHandle);
        characteristic->AddDescriptor(record->handle, gatt::Uuid(record->uuid));
      });
}

// Logs the model's message and fails the round with InternalFailure.
void DeviceAdapterC::Connection::Gattc::ModelRefused(std::exception const& e) {
  Log::Warn() << connection_.GetLogPrefix() << "GATT: " << e.what() << std::endl;
  FinishSync(GattcError::InternalFailure);
}

// The round finishes with success only when the last step is answered and the build is still
// current.
void DeviceAdapterC::Connection::Gattc::StepDone(std::shared_ptr<Build> const& build) {
  // A step that failed the round has dropped the build already.
  if (--build->outstanding == 0 && Current(build)) FinishSync({});
}

void DeviceAdapterC::Connection::Gattc::FinishSync(std::error_code const& error) {
  std::shared_ptr<Build> build = std::move(build_);
  build_.reset();
  // The profile is replaced only on success with a live build. On errors and aborts the previous
  // profile stays.
  if (!error && build) GetProfile() = std::move(build->profile);
  std::vector<ErrorHandler> waiters;
  // Waiters are swapped out first, so a handler that calls Sync again queues on a fresh list for
  // the next round.
  waiters.swap(syncWaiters_);
  for (auto const& waiter : waiters) waiter(error);
}

// ---- driver callbacks (stack threads, or the worker inside a slot call) ----

void DeviceAdapterC::Connection::Gattc::DbUpdateHandler(QorvBleConn_s* conn, QorvBleGattc_error_e result, void* ctx) {
  // The result is converted on the callback thread. DispatchToMain runs the body only while the
  // connection's callback token lives.
  const std::error_code error = ToGattcError(DriverEnumValue(result));
  DispatchToMain(conn, [token = FromContext(ctx), error](Connection& c) {
    if (ErrorHandler h = Of(c).dbUpdates_.Take(token)) h(error);
  });
}

void DeviceAdapterC::Connection::Gattc::PrimaryServicesHandler(QorvBleConn_s* conn,
                                                               QorvBleGattc_handle_list_t const* list, void* ctx) {
  std::vector<std::uint32_t> handles;
  // A null list is reported as success with no handles, which yields an empty profile.
  if (list) handles = CopyHandles(*list);
  DispatchToMain(conn, [token = FromContext(ctx), handles = std::move(handles)](Connection& c) {
    if (HandlesHandler h = Of(c).primaryServices_.Take(token)) h(handles, {});
  });
}

void DeviceAdapterC::Connection::Gattc::ServiceRecordHandler(QorvBleConn_s* conn,
                                                             QorvBleGattc_service_t const* service, void* ctx) {
  std::shared_ptr<Service> copy;
  if (service) {
    copy = std::make_shared<Service>();
    // A service is primary exactly when the driver's secondary flag is 0.
    copy->primary = service->secondary == 0;
    copy->handle = service->handle;
    // A null UUID leaves the string empty, which the builder treats as an unknown handle.
    if (service->uuid) copy->uuid = service->uuid;
    copy->includedBy = CopyHandles(service->included_by);
    copy->included = CopyHandles(service->included);
    copy->characteristics = CopyHandles(service->chars);
  }
  DispatchToMain(conn, [token = FromContext(ctx), copy](Connection& c) {
    if (ServiceHandler h = Of(c).services_.Take(token)) h(copy.get(), {});
  });
}

void DeviceAdapterC::Connection::Gattc::CharRecordHandler(QorvBleConn_s* conn, QorvBleGattc_char_t const* chr,
                                                          void* ctx) {
  std::shared_ptr<Characteristic> copy;
  if (chr) {
    copy = std::make_shared<Characteristic>();
    copy->handle = chr->handle;
    copy->service = chr->service;
    if (chr->uuid) copy->uuid = chr->uuid;
    // Driver property flags are converted with the GATT server's PropertiesOf, so both sides share
    // one mapping.
    copy->properties = DeviceAdapterC::Gatts::PropertiesOf(chr->properties);
    copy->descriptors = CopyHandles(chr->descs);
  }
  DispatchToMain(conn, [token = FromContext(ctx), copy](Connection& c) {
    if (CharacteristicHandler h = Of(c).characteristics_.Take(token)) h(copy.get(), {});
  });
}

void DeviceAdapterC::Connection::Gattc::DescRecordHandler(QorvBleConn_s* conn, QorvBleGattc_desc_t const* desc,
                                                          void* ctx) {
  std::shared_ptr<Descriptor> copy;
  if (desc) {
    copy = std::make_shared<Descriptor>();
    copy->handle = desc->handle;
    copy->characteristic = desc->chr;
    if (desc->uuid) copy->uuid = desc->uuid;
  }
  DispatchToMain(conn, [token = FromContext(ctx), copy](Connection& c) {
    if (DescriptorHandler h = Of(c).descriptors_.Take(token)) h(copy.get(), {});
  });
}

// The unnamed handle argument is not used. The token alone finds the waiting read.
void DeviceAdapterC::Connection::Gattc::ValueReadHandler(QorvBleConn_s* conn, std::uint32_t, QorvBleGattc_gatt_ecode_e status,
                                                         std::uint32_t offset, std::uint32_t length,
                                                         std::uint8_t const* data, void* ctx) {
  // Read and write statuses are GATT protocol codes, mapped by ToGattProtoError rather than
  // ToGattcError.
  const std::error_code error = ToGattProtoError(DriverEnumValue(status));
  DispatchToMain(conn, [token = FromContext(ctx), bytes = CopyBytes(length, data), offset, error](Connection& c) {
    if (ReadHandler h = Of(c).reads_.Take(token)) h(bytes, offset, error);
  });
}

void DeviceAdapterC::Connection::Gattc::ValueWriteHandler(QorvBleConn_s* conn, std::uint32_t,
                                                          QorvBleGattc_gatt_ecode_e status, void* ctx) {
  const std::error_code error = ToGattProtoError(DriverEnumValue(status));
  DispatchToMain(conn, [token = FromContext(ctx), error](Connection& c) {
    if (ErrorHandler h = Of(c).writes_.Take(token)) h(error);
  });
}

void DeviceAdapterC::Connection::Gattc::CharValueNotifyHandler(QorvBleConn_s* conn, std::uint32_t handle,
                                                               QorvBleGattc_notify_type_e type, std::uint32_t length,
                                                               std::uint8_t const* data) {
  // Notifications have no pending entry. They are forwarded on the main thread, flagged as
  // indications when the driver says so.
  const bool indication = DriverEnumValue(type) == QORV_BLE_GATTC_INDICATION;
  DispatchToMain(conn, [handle, bytes = CopyBytes(length, data), indication](Connection& c) {
    Of(c).NotifyCharacteristicValue(handle, bytes, indication);
  });
}

}  // namespace qorv::bt_drivers
