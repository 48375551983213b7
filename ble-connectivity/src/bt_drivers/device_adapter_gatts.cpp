/*
 * Keeps the adapter's local GATT database and its model in step, and reads the driver's copy back
 * into the model. Each change checks the model on the main thread, runs the driver slot on the
 * worker through Change, and only after the driver accepts applies the same change to the model.
 * Driver reads go through StartRead, which files the handler under a numbered ticket in one of
 * four tables; the static On* handlers copy the driver's record and Deliver hands it back on the
 * main thread. Sync rebuilds the whole profile into mirror_ and swaps it in only on success.
 */
#include "bt_drivers/device_adapter_gatts.h"

#include "qorv/log.h"
#include "qorv/tie.h"

#include <asio.hpp>

#include <exception>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace qorv::bt_drivers {
namespace {

using error::ConnectionError;
using error::DeviceError;
using error::GattsError;

std::string Text(gatt::Uuid const& uuid) { return gatt::Uuid::ToString(uuid, false); }

// Empty when the list, its count or its handle array is missing, so a zero count with a null array
// is not an error.
std::vector<std::uint32_t> ListOf(QorvBleGatts_handle_list_t const* list) {
  if (!list || !list->count || !list->handles) return {};
  return std::vector<std::uint32_t>(list->handles, list->handles + list->count);
}

std::vector<std::uint32_t> ListOf(QorvBleGatts_handle_list_t const& list) { return ListOf(&list); }

std::uintptr_t TicketOf(void* ctx) { return reinterpret_cast<std::uintptr_t>(ctx); }

// A driver without a GATT server leaves these slots empty: the database is
// then not served ("service not enabled").
constexpr int kNotServed = 19;

// A missing slot counts as result 19, which ToGattsError maps to GattsError::InappropriateState.
template <typename F, typename... A>
int CallSlot(F slot, A... args) {
  return slot ? slot(args...) : kNotServed;
}

}  // namespace

// Several driver results share one code, for example 15 and 16 both give UnknownHandle. Any value
// outside 0 to 21 is logged and becomes InternalFailure.
std::error_code ToGattsError(int result) {
  switch (result) {
    case 0: return {};
    case 1: case 3: case 4: case 5: case 6: case 7: case 8: case 9: case 10: case 11: case 12: case 14:
      return GattsError::InternalFailure;
    case 2: return DeviceError::InappropriateState;
    case 13: return GattsError::BadValueSize;
    case 15: case 16: return GattsError::UnknownHandle;
    case 17: return GattsError::CircularReference;
    case 18: return ConnectionError::InappropriateState;
    case 19: return GattsError::InappropriateState;
    case 20: return DeviceError::InsufficientResources;
    case 21: return GattsError::Aborted;
    default:
      Log::Error() << "DeviceAdapterC got unknown GATTS error [" << result << "]" << std::endl;
      return GattsError::InternalFailure;
  }
}

// Each property's enum value is the index of its bit, so properties with values 1 and 3 give 0x0A.
// A value above 7 does not fit the byte and is logged and skipped.
std::uint8_t DeviceAdapterC::Gatts::PropertyBits(gatt::Characteristic::Properties const& properties) {
  std::uint8_t bits = 0;
  for (auto p : properties) {
    const auto value = static_cast<std::uint32_t>(p);
    if (value > 7) {
      Log::Error() << "Unknown CharacteristicProperty [" << value << "]" << std::endl;
      continue;
    }
    bits = static_cast<std::uint8_t>(bits | (1u << value));
  }
  return bits;
}

// Read sets 0x01 and Write sets 0x02; any other permission is logged and adds no bit.
std::uint8_t DeviceAdapterC::Gatts::PermissionBits(gatt::AttributePermissions const& permissions) {
  std::uint8_t bits = 0;
  for (auto p : permissions) {
    switch (p) {
      case gatt::AttributePermission::Read: bits |= 0x01; break;
      case gatt::AttributePermission::Write: bits |= 0x02; break;
      default:
        Log::Error() << "Unknown AttributePermission [" << static_cast<std::uint32_t>(p) << "]" << std::endl;
    }
  }
  return bits;
}

// The inverse of PropertyBits: bit i becomes the property with enum value i, so 0x0A gives the
// values 1 and 3.
gatt::Characteristic::Properties DeviceAdapterC::Gatts::PropertiesOf(std::uint8_t bits) {
  gatt::Characteristic::Properties properties;
  for (std::uint32_t i = 0; i < 8; ++i) {
    if (bits & (1u << i)) properties.insert(static_cast<gatt::Characteristic::Property>(i));
  }
  return properties;
}

// ---- life cycle ----

DeviceAdapterC::Gatts::Gatts(DeviceAdapterC& adapter)
    : logName_(adapter.GetLogPrefix() + "GATTS: "),
      adapter_(adapter),
      mainContext_(adapter.mainContext_),
      waiting_(std::make_unique<qorv::Signal<void, std::error_code const&>>()),
      operationToken_(std::make_shared<int>(0)),
      completionToken_(std::make_shared<int>(0)) {
  // Worker steps queued before a change of the device state find their copy
  // of the operation token expired and leave the driver alone.
  stateLink_ = adapter_.NotifyOnStateChange([this](State) { operationToken_ = std::make_shared<int>(0); });
}

DeviceAdapterC::Gatts::~Gatts() { Abort(GattsError::Aborted); }

// ---- the nine changes ----

template <typename R>
void DeviceAdapterC::Gatts::Refuse(std::function<void(R, std::error_code const&)> handler, R neutral,
                                   std::error_code error) {
  // Answers without touching the driver; posting keeps the handler from running inside the call
  // that was refused.
  asio::post(*mainContext_, [handler = std::move(handler), neutral = std::move(neutral), error] { handler(neutral, error); });
}

template <typename R>
void DeviceAdapterC::Gatts::Change(std::function<int(QorvBle_s*, std::uint32_t&)> call,
                                   std::function<R(std::uint32_t)> apply,
                                   std::function<std::string(std::uint32_t)> failure,
                                   std::function<void(R, std::error_code const&)> handler, R neutral, bool add) {
  // The operation token is replaced on every device state change, so a step queued before one
  // finds its copy expired; the completion token is captured separately for the main-thread half.
  std::weak_ptr<void> operation = operationToken_, completion = completionToken_;
  adapter_.PostToWorker([this, operation, completion, call = std::move(call), apply = std::move(apply),
                         failure = std::move(failure), handler = std::move(handler), neutral = std::move(neutral),
                         add]() mutable {
    // The result when the operation token has expired: the driver is not called and the handler
    // gets DeviceError::InappropriateState.
    std::error_code result = DeviceError::InappropriateState;
    std::uint32_t handle = 0;
    if (operation.lock()) result = ToGattsError(call(adapter_.GetDriverHandle(), handle));
    asio::post(*mainContext_, [this, completion, result, handle, apply = std::move(apply), failure = std::move(failure),
                               handler = std::move(handler), neutral = std::move(neutral), add] {
      R onError = neutral;
      // An add reports the handle the driver wrote even on failure; every other change reports its
      // neutral value.
      if constexpr (std::is_same_v<R, std::uint32_t>) {
        if (add) onError = handle;
      }
      // A driver error, or an expired completion token, answers with the driver's result and
      // leaves the model untouched.
      if (!completion.lock() || result) {
        handler(onError, result);
        return;
      }
      R value = neutral;
      try {
        // The model changes only after the driver accepted the change, and only on the main
        // thread.
        value = apply(handle);
      } catch (std::exception const& e) {
        // The driver holds the change; the restart and the resync after it
        // bring the model back in step.
        Log::Error() << logName_ << failure(handle) << "]: " << e.what() << std::endl;
        adapter_.Reset();
        handler(onError, GattsError::InternalFailure);
        return;
      }
      handler(value, std::error_code());
    });
  });
}

// Collects the handles a removal of `service` touches. It starts from every service below it, then
// drops any that a parent outside the removal still holds, repeating until nothing changes,
// because dropping one service makes its own children held.
Device::Handles DeviceAdapterC::Gatts::RemovalSet(gatt::Service& service) const {
  std::set<gatt::Service*> doomed;
  for (auto const& s : service.GetAllIncludedServices()) doomed.insert(s.get());
  // A descendant that another living parent still holds survives.
  for (bool changed = true; changed;) {
    changed = false;
    for (auto it = doomed.begin(); it != doomed.end();) {
      bool held = false;
      for (gatt::Service* parent : (*it)->GetParents()) {
        if (parent != &service && !doomed.count(parent)) held = true;
      }
      if (held) {
        it = doomed.erase(it);
        changed = true;
      } else {
        ++it;
      }
    }
  }
  doomed.insert(&service);
  Handles set;
  // Besides the removed services with their characteristics and descriptors, the set holds the
  // parents of `service` and the direct children of each removed service, survivors included, such
  // as B in the example above.
  for (gatt::Service* parent : service.GetParents()) set.insert(parent->GetHandle());
  for (gatt::Service* s : doomed) {
    set.insert(s->GetHandle());
    for (auto const& [handle, child] : s->GetServices()) set.insert(handle);
    for (auto const& [handle, characteristic] : s->GetCharacteristics()) {
      set.insert(handle);
      for (auto const& [descHandle, descriptor] : characteristic->GetDescriptors()) set.insert(descHandle);
    }
  }
  return set;
}

void DeviceAdapterC::Gatts::AddServiceImpl(gatt::Uuid const& uuid, bool enabled, bool primary,
                                           std::optional<std::uint32_t> parent, HandleHandler const& handler) {
  // A parent handle must name a service in the model; without a parent the service goes under the
  // root.
  if (parent && !GetProfile().GetService(*parent)) {
    Refuse<std::uint32_t>(handler, 0, GattsError::UnknownHandle);
    return;
  }
  const std::string text = Text(uuid);
  Change<std::uint32_t>(
      [this, text, enabled, primary, parent](QorvBle_s* ble, std::uint32_t& out) {
        auto const& t = adapter_.GetTable();
        // An included service goes through gatts_included_service_add with 0 for primary and 1
        // otherwise; a top-level one uses gatts_service_add, which takes no primary flag.
        if (parent) {
          return CallSlot(t.gatts_included_service_add, ble, primary ? 0 : 1, text.c_str(), enabled, *parent, &out);
        }
        return CallSlot(t.gatts_service_add, ble, text.c_str(), enabled, &out);
      },
      [this, uuid, enabled, parent](std::uint32_t handle) {
        // The parent is looked up again because the model may have changed while the driver call
        // ran on the worker.
        gatt::Service* p = parent ? GetProfile().GetService(*parent) : GetProfile().GetRoot().get();
        if (!p) throw std::logic_error("Unknown handle");
        p->AddService(handle, uuid)->SetEnabled(enabled);
        return handle;
      },
      [parent](std::uint32_t) { return "GATTS sync failure: Can't add service [" + std::to_string(parent.value_or(0)); },
      handler, 0u, true);
}

void DeviceAdapterC::Gatts::DelServiceImpl(std::uint32_t handle, RemovedHandler const& handler) {
  if (!GetProfile().GetService(handle)) {
    Refuse<Handles>(handler, {}, GattsError::UnknownHandle);
    return;
  }
  Change<Handles>(
      [this, handle](QorvBle_s* ble, std::uint32_t&) { return CallSlot(adapter_.GetTable().gatts_service_remove, ble, handle); },
      [this, handle](std::uint32_t) {
        gatt::Service* s = GetProfile().GetService(handle);
        if (!s) throw std::logic_error("Unknown handle");
        // RemovalSet reads the parent links, so it runs before DelService cuts them; the service
        // is then unlinked from every parent it has.
        Handles set = RemovalSet(*s);
        for (gatt::Service* parent : s->GetParents()) parent->DelService(handle);
        return set;
      },
      [handle](std::uint32_t) { return "GATTS sync failure: Can't remove service  [" + std::to_string(handle); },
      handler, Handles{}, false);
}

void DeviceAdapterC::Gatts::AddServiceReferenceImpl(std::uint32_t included, std::uint32_t parent,
                                                    ErrorHandler const& handler) {
  std::function<void(int, std::error_code const&)> done = [handler](int, std::error_code const& ec) { handler(ec); };
  gatt::Service* s = GetProfile().GetService(included);
  gatt::Service* p = GetProfile().GetService(parent);
  // Both handles must be in the model, and the parent must not be among the included service's
  // descendants, since the new link would close a loop.
  if (!s || !p) {
    Refuse<int>(done, 0, GattsError::UnknownHandle);
    return;
  }
  for (auto const& descendant : s->GetAllIncludedServices()) {
    if (descendant.get() == p) {
      Refuse<int>(done, 0, GattsError::CircularReference);
      return;
    }
  }
  Change<int>(
      [this, included, parent](QorvBle_s* ble, std::uint32_t&) {
        return CallSlot(adapter_.GetTable().gatts_service_ref_add, ble, included, parent);
      },
      [this, included, parent](std::uint32_t) {
        gatt::Service* s = GetProfile().GetService(included);
        gatt::Service* p = GetProfile().GetService(parent);
        if (!s || !p) throw std::logic_error("Unknown handle");
        // The parent gets an entry under the included service's own handle and UUID.
        p->AddService(included, s->GetUuid());
        return 0;
      },
      [included, parent](std::uint32_t) {
        return "GATTS sync failure: Can't add service ref [" + std::to_string(parent) + "->" + std::to_string(included);
      },
      done, 0, false);
}

void DeviceAdapterC::Gatts::DelServiceReferenceImpl(std::uint32_t included, std::uint32_t parent,
                                                    RemovedHandler const& handler) {
  gatt::Service* s = GetProfile().GetService(included);
  gatt::Service* p = GetProfile().GetService(parent);
  if (!s || !p) {
    Refuse<Handles>(handler, {}, GattsError::UnknownHandle);
    return;
  }
  // The parent must include the service directly; a deeper descendant gives UnknownReference.
  if (!p->GetServices().count(included)) {
    Refuse<Handles>(handler, {}, GattsError::UnknownReference);
    return;
  }
  Change<Handles>(
      [this, included, parent](QorvBle_s* ble, std::uint32_t&) {
        return CallSlot(adapter_.GetTable().gatts_service_ref_remove, ble, included, parent);
      },
      [this, included, parent](std::uint32_t) {
        gatt::Service* s = GetProfile().GetService(included);
        gatt::Service* p = GetProfile().GetService(parent);
        if (!s || !p) throw std::logic_error("Unknown handle");
        // Cutting the last parent link removes the whole included service, so the set comes from
        // RemovalSet; while another parent still holds it, only the two handles of the link are
        // touched.
        Handles set = s->GetParents().size() < 2 ? RemovalSet(*s) : Handles{included, parent};
        p->DelService(included);
        return set;
      },
      [included, parent](std::uint32_t) {
        return "GATTS sync failure: Can't remove service ref [" + std::to_string(parent) + "->" +
               std::to_string(included);
      },
      handler, Handles{}, false);
}

void DeviceAdapterC::Gatts::EnableServiceImpl(std::uint32_t handle, bool enable, EnableHandler const& handler) {
  if (!GetProfile().GetService(handle)) {
    Refuse<bool>(handler, false, GattsError::UnknownHandle);
    return;
  }
  Change<bool>(
      [this, handle, enable](QorvBle_s* ble, std::uint32_t&) {
        auto const& t = adapter_.GetTable();
        // The driver is called even when the service already is in the asked state.
        return enable ? CallSlot(t.gatts_service_enable, ble, handle) : CallSlot(t.gatts_service_disable, ble, handle);
      },
      [this, handle, enable](std::uint32_t) {
        gatt::Service* s = GetProfile().GetService(handle);
        if (!s) throw std::logic_error("Unknown handle");
        // The answer is whether the state changed: enabling an enabled service gives false with no
        // error.
        const bool changed = s->IsEnabled() != enable;
        s->SetEnabled(enable);
        return changed;
      },
      [handle, enable](std::uint32_t) {
        return std::string("GATTS sync failure: Can't ") + (enable ? "enable" : "disable") + " service [" +
               std::to_string(handle);
      },
      handler, false, false);
}

void DeviceAdapterC::Gatts::AddCharacteristicImpl(gatt::Uuid const& uuid,
                                                  gatt::Characteristic::Properties const& properties,
                                                  gatt::AttributePermissions const& permissions,
                                                  std::uint32_t service, HandleHandler const& handler) {
  if (!GetProfile().GetService(service)) {
    Refuse<std::uint32_t>(handler, 0, GattsError::UnknownHandle);
    return;
  }
  const std::string text = Text(uuid);
  // The property and permission sets become driver bits here, on the main thread; the model
  // receives the sets as given.
  const std::uint8_t props = PropertyBits(properties), perms = PermissionBits(permissions);
  Change<std::uint32_t>(
      [this, text, props, perms, service](QorvBle_s* ble, std::uint32_t& out) {
        return CallSlot(adapter_.GetTable().gatts_char_add, ble, text.c_str(), props, perms, service, &out);
      },
      [this, uuid, properties, permissions, service](std::uint32_t handle) {
        gatt::Service* s = GetProfile().GetService(service);
        if (!s) throw std::logic_error("Unknown handle");
        auto c = s->AddCharacteristic(handle, uuid);
        c->AddProperties(properties);
        c->AddPermissions(permissions);
        return handle;
      },
      [service](std::uint32_t handle) {
        return "GATTS sync failure: Can't add characteristic [" + std::to_string(handle) + "] to service [" +
               std::to_string(service);
      },
      handler, 0u, true);
}

void DeviceAdapterC::Gatts::DelCharacteristicImpl(std::uint32_t handle, RemovedHandler const& handler) {
  if (!GetProfile().GetCharacteristic(handle)) {
    Refuse<Handles>(handler, {}, GattsError::UnknownHandle);
    return;
  }
  Change<Handles>(
      [this, handle](QorvBle_s* ble, std::uint32_t&) { return CallSlot(adapter_.GetTable().gatts_char_remove, ble, handle); },
      [this, handle](std::uint32_t) {
        gatt::Characteristic* c = GetProfile().GetCharacteristic(handle);
        if (!c) throw std::logic_error("Unknown handle");
        // The touched handles are the characteristic, its service and each of its descriptors,
        // collected before the characteristic is removed.
        Handles set{handle, c->GetService()->GetHandle()};
        for (auto const& [descHandle, descriptor] : c->GetDescriptors()) set.insert(descHandle);
        c->GetService()->DelCharacteristic(handle);
        return set;
      },
      [handle](std::uint32_t) { return "GATTS sync failure: Can't remove characteristic [" + std::to_string(handle); },
      handler, Handles{}, false);
}

void DeviceAdapterC::Gatts::AddDescriptorImpl(gatt::Uuid const& uuid, gatt::AttributePermissions const& permissions,
                                              std::uint32_t characteristic, HandleHandler const& handler) {
  if (!GetProfile().GetCharacteristic(characteristic)) {
    Refuse<std::uint32_t>(handler, 0, GattsError::UnknownHandle);
    return;
  }
  const std::string text = Text(uuid);
  const std::uint8_t perms = PermissionBits(permissions);
  Change<std::uint32_t>(
      [this, text, perms, characteristic](QorvBle_s* ble, std::uint32_t& out) {
        return CallSlot(adapter_.GetTable().gatts_desc_add, ble, text.c_str(), perms, characteristic, &out);
      },
      [this, uuid, permissions, characteristic](std::uint32_t handle) {
        gatt::Characteristic* c = GetProfile().GetCharacteristic(characteristic);
        if (!c) throw std::logic_error("Unknown handle");
        c->AddDescriptor(handle, uuid)->AddPermissions(permissions);
        return handle;
      },
      [characteristic](std::uint32_t handle) {
        return "GATTS sync failure: Can't add descriptor [" + std::to_string(handle) + "] to characteristic [" +
               std::to_string(characteristic);
      },
      handler, 0u, true);
}

void DeviceAdapterC::Gatts::DelDescriptorImpl(std::uint32_t handle, RemovedHandler const& handler) {
  if (!GetProfile().GetDescriptor(handle)) {
    Refuse<Handles>(handler, {}, GattsError::UnknownHandle);
    return;
  }
  Change<Handles>(
      [this, handle](QorvBle_s* ble, std::uint32_t&) { return CallSlot(adapter_.GetTable().gatts_desc_remove, ble, handle); },
      [this, handle](std::uint32_t) {
        gatt::Descriptor* d = GetProfile().GetDescriptor(handle);
        if (!d) throw std::logic_error("Unknown handle");
        // The touched handles are the descriptor and its characteristic.
        Handles set{d->GetCharacteristic()->GetHandle(), handle};
        d->GetCharacteristic()->DelDescriptor(handle);
        return set;
      },
      [handle](std::uint32_t) { return "GATTS sync failure: Can't remove descriptor [" + std::to_string(handle); },
      handler, Handles{}, false);
}

// ---- driver reads ----

template <typename View>
void DeviceAdapterC::Gatts::StartRead(ReadTable<View>& table, ReadHandler<View> handler,
                                      std::function<int(QorvBle_s*, void*)> slot) {
  // A counter, not the handler's address: a late answer to a read that was
  // aborted must not find a newer read that reuses the freed memory.
  const std::uintptr_t ticket = ++lastTicket_;
  // The handler is filed before the worker step, so an Abort in between still finds and answers
  // it.
  table.emplace(ticket, std::make_shared<ReadHandler<View>>(std::move(handler)));
  std::weak_ptr<void> operation = operationToken_;
  adapter_.PostToWorker([this, &table, ticket, operation, slot = std::move(slot)] {
    if (!operation.lock()) return;  // Abort completes the read
    const int result = slot(adapter_.GetDriverHandle(), reinterpret_cast<void*>(ticket));
    // Result 0 means the driver took the read; the answer then arrives through the matching On*
    // handler with this ticket as context.
    if (result == 0) return;
    const std::error_code error = ToGattsError(result);
    // A refused slot call answers with an empty view, unless a state change since then already
    // replaced the token.
    asio::post(*mainContext_, [this, &table, ticket, operation, error] {
      if (operation.lock()) Deliver(table, ticket, View{}, error);
    });
  });
}

template <typename View>
void DeviceAdapterC::Gatts::Deliver(ReadTable<View>& table, std::uintptr_t ticket, View const& view,
                                    std::error_code const& error) {
  // An unknown ticket, already answered or taken by AbortTable, is ignored; the entry is erased
  // before its handler runs.
  auto it = table.find(ticket);
  if (it == table.end()) return;
  auto handler = std::move(it->second);
  table.erase(it);
  (*handler)(view, error);
}

template <typename View>
void DeviceAdapterC::Gatts::AbortTable(ReadTable<View>& table, std::error_code const& error) {
  // The table is emptied before any handler runs, so reads started from a handler are not answered
  // with this error.
  ReadTable<View> taken;
  taken.swap(table);
  for (auto& [ticket, handler] : taken) (*handler)(View{}, error);
}

void DeviceAdapterC::Gatts::OnPrimaryServices(QorvBle_s* ble, QorvBleGatts_handle_list_t const* list, void* ctx) {
  // The handle list is copied on the calling thread; a null list arrives as an empty list with no
  // error.
  DispatchToMain(ble, [ticket = TicketOf(ctx), view = ListOf(list)](DeviceAdapterC& adapter) {
    adapter.gatts_->Deliver(adapter.gatts_->listReads_, ticket, view, std::error_code());
  });
}

void DeviceAdapterC::Gatts::OnService(QorvBle_s* ble, QorvBleGatts_service_t const* service, void* ctx) {
  // A null record is not dispatched; its read then stays in the table until Abort answers it.
  if (!service) return;
  Service view;
  // Kind 0 marks a primary service, and a null UUID becomes an empty string.
  view.primary = service->kind == 0;
  view.handle = service->handle;
  view.uuid = service->uuid ? service->uuid : "";
  view.enabled = service->enabled != 0;
  view.parents = ListOf(service->parents);
  view.children = ListOf(service->children);
  view.characteristics = ListOf(service->chars);
  DispatchToMain(ble, [ticket = TicketOf(ctx), view = std::move(view)](DeviceAdapterC& adapter) {
    adapter.gatts_->Deliver(adapter.gatts_->serviceReads_, ticket, view, std::error_code());
  });
}

void DeviceAdapterC::Gatts::OnCharacteristic(QorvBle_s* ble, QorvBleGatts_char_t const* characteristic, void* ctx) {
  if (!characteristic) return;
  Characteristic view;
  view.handle = characteristic->handle;
  view.service = characteristic->service;
  view.uuid = characteristic->uuid ? characteristic->uuid : "";
  view.properties = PropertiesOf(characteristic->properties);
  view.descriptors = ListOf(characteristic->descs);
  DispatchToMain(ble, [ticket = TicketOf(ctx), view = std::move(view)](DeviceAdapterC& adapter) {
    adapter.gatts_->Deliver(adapter.gatts_->characteristicReads_, ticket, view, std::error_code());
  });
}

void DeviceAdapterC::Gatts::OnDescriptor(QorvBle_s* ble, QorvBleGatts_desc_t const* descriptor, void* ctx) {
  if (!descriptor) return;
  Descriptor view;
  view.handle = descriptor->handle;
  view.characteristic = descriptor->chr;
  view.uuid = descriptor->uuid ? descriptor->uuid : "";
  DispatchToMain(ble, [ticket = TicketOf(ctx), view = std::move(view)](DeviceAdapterC& adapter) {
    adapter.gatts_->Deliver(adapter.gatts_->descriptorReads_, ticket, view, std::error_code());
  });
}

// ---- resync ----

qorv::Link DeviceAdapterC::Gatts::Sync(std::function<void(std::error_code const&)> const& handler) {
  auto lifetime = adapter_.GetLifetimeToken();
  // With the adapter gone the caller still gets a link and a posted CantFindDevice, and no read
  // starts.
  if (lifetime.expired()) {
    auto [callback, link] = qorv::LinkHandler(handler, true);
    asio::post(*mainContext_, [callback = std::move(callback)] { callback(DeviceError::CantFindDevice); });
    return link;
  }
  // A new sync token expires the previous round's, so that round's outstanding callbacks return
  // early and the reads restart from scratch, while the new caller joins the waiting signal.
  syncToken_ = std::make_shared<int>(0);
  qorv::Link link = waiting_->Connect(handler);
  // A running round's waiter is reused and given an empty error code; otherwise a new waiter is
  // tied to FinishSync and the adapter's lifetime.
  std::shared_ptr<SyncWaiter> waiter = running_.lock();
  if (waiter) {
    waiter->SetResult(std::error_code());
  } else {
    waiter = SyncWaiter::Create(qorv::TieMember(&Gatts::FinishSync, this, lifetime), std::error_code());
    running_ = waiter;
  }
  // The model is rebuilt into mirror_ from an empty profile; the public profile stays as it is
  // until FinishSync.
  mirror_ = gatt::Profile();
  std::weak_ptr<void> token = syncToken_;
  StartRead<ListView>(
      listReads_,
      [this, waiter, token](ListView const& list, std::error_code const& error) {
        if (token.expired()) return;
        if (error) {
          FailSync(waiter, error);
          return;
        }
        // Each primary service becomes its own posted step under the mirror's root; every step and
        // read of the round holds `waiter`.
        for (std::uint32_t handle : list) {
          PostSyncStep([this, handle, waiter] { SyncService(*mirror_.GetRoot(), handle, waiter); });
        }
      },
      [this](QorvBle_s* ble, void* ctx) {
        return CallSlot(adapter_.GetTable().gatts_primary_services_get, ble, &Gatts::OnPrimaryServices, ctx);
      });
  return link;
}

void DeviceAdapterC::Gatts::PostSyncStep(std::function<void()> task) {
  asio::post(*mainContext_, qorv::TieHandler(std::move(task), syncToken_));
}

void DeviceAdapterC::Gatts::SyncService(gatt::Service& parent, std::uint32_t handle, std::shared_ptr<SyncWaiter> waiter) {
  std::weak_ptr<void> token = syncToken_;
  gatt::Service* parentPtr = &parent;
  StartRead<Service>(
      serviceReads_,
      [this, parentPtr, waiter, token](Service const& view, std::error_code const& error) {
        if (token.expired()) return;
        if (error) {
          FailSync(waiter, error);
          return;
        }
        try {
          const gatt::Uuid uuid(view.uuid);
          // A service several parents include is read once per parent; the
          // later visits only add the parent link.
          const bool known = mirror_.GetService(view.handle) != nullptr;
          auto service = parentPtr->AddService(view.handle, uuid);
          if (known) return;
          service->SetEnabled(view.enabled);
          gatt::Service* s = service.get();
          // Children and characteristics are posted as separate steps holding raw pointers into
          // mirror_, each step tied to the round's sync token.
          for (std::uint32_t child : view.children) {
            PostSyncStep([this, s, child, waiter] { SyncService(*s, child, waiter); });
          }
          for (std::uint32_t characteristic : view.characteristics) {
            PostSyncStep([this, s, characteristic, waiter] { SyncCharacteristic(*s, characteristic, waiter); });
          }
        } catch (std::exception const& e) {
          // Any exception the model throws in this step ends the whole round with InternalFailure,
          // and the mirror is not published.
          Log::Warn() << logName_ << e.what() << std::endl;
          FailSync(waiter, GattsError::InternalFailure);
        }
      },
      [this, handle](QorvBle_s* ble, void* ctx) {
        return CallSlot(adapter_.GetTable().gatts_service_get, ble, handle, &Gatts::OnService, ctx);
      });
}

void DeviceAdapterC::Gatts::SyncCharacteristic(gatt::Service& service, std::uint32_t handle,
                                               std::shared_ptr<SyncWaiter> waiter) {
  std::weak_ptr<void> token = syncToken_;
  gatt::Service* servicePtr = &service;
  StartRead<Characteristic>(
      characteristicReads_,
      [this, servicePtr, waiter, token](Characteristic const& view, std::error_code const& error) {
        if (token.expired()) return;
        if (error) {
          FailSync(waiter, error);
          return;
        }
        try {
          // The model receives the properties decoded from the driver's bits, so only property
          // values 0 to 7 appear here.
          auto characteristic = servicePtr->AddCharacteristic(view.handle, gatt::Uuid(view.uuid));
          characteristic->AddProperties(view.properties);
          gatt::Characteristic* c = characteristic.get();
          for (std::uint32_t descriptor : view.descriptors) {
            PostSyncStep([this, c, descriptor, waiter] { SyncDescriptor(*c, descriptor, waiter); });
          }
        } catch (std::exception const& e) {
          Log::Warn() << logName_ << e.what() << std::endl;
          FailSync(waiter, GattsError::InternalFailure);
        }
      },
      [this, handle](QorvBle_s* ble, void* ctx) {
        return CallSlot(adapter_.GetTable().gatts_char_get, ble, handle, &Gatts::OnCharacteristic, ctx);
      });
}

void DeviceAdapterC::Gatts::SyncDescriptor(gatt::Characteristic& characteristic, std::uint32_t handle,
                                           std::shared_ptr<SyncWaiter> waiter) {
  std::weak_ptr<void> token = syncToken_;
  gatt::Characteristic* characteristicPtr = &characteristic;
  StartRead<Descriptor>(
      descriptorReads_,
      [this, characteristicPtr, waiter, token](Descriptor const& view, std::error_code const& error) {
        if (token.expired()) return;
        if (error) {
          FailSync(waiter, error);
          return;
        }
        try {
          characteristicPtr->AddDescriptor(view.handle, gatt::Uuid(view.uuid));
        } catch (std::exception const& e) {
          Log::Warn() << logName_ << e.what() << std::endl;
          FailSync(waiter, GattsError::InternalFailure);
        }
      },
      [this, handle](QorvBle_s* ble, void* ctx) {
        return CallSlot(adapter_.GetTable().gatts_desc_get, ble, handle, &Gatts::OnDescriptor, ctx);
      });
}

void DeviceAdapterC::Gatts::FailSync(std::shared_ptr<SyncWaiter> const& waiter, std::error_code const& error) {
  // Resetting the token first stops every outstanding read callback of the round, so one error
  // ends the round once.
  syncToken_.reset();
  if (waiter) waiter->SetResult(error);
  FinishSync(error);
}

void DeviceAdapterC::Gatts::FinishSync(std::error_code const& error) {
  // Only success replaces the public profile, all at once; on error the half-built mirror stays
  // until the next Sync clears it.
  if (!error) {
    GetProfile() = std::move(mirror_);
    mirror_ = gatt::Profile();
  }
  // The signal is swapped for a fresh one before emitting, so a callback that calls Sync again
  // waits for the next round instead of getting this result.
  auto callers = std::exchange(waiting_, std::make_unique<qorv::Signal<void, std::error_code const&>>());
  callers->Emit(error);
}

void DeviceAdapterC::Gatts::Abort(std::error_code const& error) {
  // The sync's own reads are among those answered here; the first of them fails the round through
  // its callback, and later ones find the token reset and return.
  AbortTable(listReads_, error);
  AbortTable(serviceReads_, error);
  AbortTable(characteristicReads_, error);
  AbortTable(descriptorReads_, error);
  // running_ may have expired; FailSync still ends the round and emits the error to whoever waits.
  FailSync(running_.lock(), error);
}

}  // namespace qorv::bt_drivers
