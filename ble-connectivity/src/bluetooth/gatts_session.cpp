/*
 * Implements a user's GATT server session on top of the interface's shared handle registry and the
 * device layer's GATT database. Most database calls first check the handle against the registry
 * with CheckHandle. They then forward to the device layer with a completion built from
 * MakeCompletion, which updates the registry, calls the user's handler and then reports the
 * changed handles to the other users. Registry records carry the id of the session that made or
 * adopted them, so completions that run after the session is gone still find its records. Static
 * services are adopted as a group on enable and given back on disable or on a failed enable. The
 * destructor refuses pending remote requests and undoes the session's services.
 */
#include "bluetooth/gatts_session.h"

#include <asio/post.hpp>

#include <limits>
#include <stdexcept>
#include <string>

#include "qorv/scoped_value_setter.h"
#include "qorv/tie.h"

namespace qorv {

using Interface = Bluetooth::Interface;
using Gatts = Interface::User::Gatts;
using AttributeType = Interface::GattsAttributeType;
using Handles = Gatts::Handles;
namespace gatt = bt_drivers::gatt;

namespace {

// One counter for every interface: a session id names its records.
std::uint32_t g_lastSessionId = 0;

// Advances the shared counter until it finds a nonzero id that no registry record carries. Zero is
// skipped; it is also what a record gets when its owner has no session. The loop gives up after
// 2^32-1 tries, one lap of the counter.
std::uint32_t GenerateSessionId(Interface const& interface) {
  auto const& registry = interface.GetGattsHandles();
  for (std::uint64_t tries = 0; tries < std::numeric_limits<std::uint32_t>::max(); ++tries) {
    std::uint32_t const candidate = ++g_lastSessionId;
    if (candidate == 0) continue;
    bool taken = false;
    for (auto const& [handle, record] : registry) {
      if (record.sessionId == candidate) {
        taken = true;
        break;
      }
    }
    if (!taken) return candidate;
  }
  throw std::runtime_error("Can't find new seesion ID for GATTS");
}

}  // namespace

// Takes the session id from the owner's current session, or 0 when there is no owner or it has no
// session. Callers that know the id overwrite it afterwards.
Interface::GattsHandleRecord::GattsHandleRecord(User* owner)
    : owner(owner), sessionId(owner && owner->GetGatts() ? owner->GetGatts()->GetSessionId() : 0) {}

// True only for a registered handle whose record is manageable. Unknown handles and adopted static
// services give false.
bool Interface::IsManagedGattsHandle(std::uint32_t handle) const {
  auto const it = gattsHandles_.find(handle);
  return it != gattsHandles_.end() && it->second.manageable;
}

// Null when the handle is unregistered, is registered with another type, or its owner was cleared,
// as the session destructor does for all its records.
Interface::GattsHandleRecord const* Interface::FindGattsHandleOwner(std::uint32_t handle,
                                                                  GattsAttributeType type) const {
  auto const it = gattsHandles_.find(handle);
  if (it == gattsHandles_.end() || it->second.type != type || it->second.owner == nullptr) return nullptr;
  return &it->second;
}

// What a completion of the device layer needs once the session may be gone:
// the user is alive while its lifetime token is.
struct Gatts::Completion {
  // Id of the session that started the call; registry records are matched against it, not against
  // the owner pointer.
  std::uint32_t sessionId;
  // Dereferenced only while UserAlive holds.
  User* owner;
  std::weak_ptr<Interface> interface;
  // The user's lifetime token: once it has expired, owner must not be used.
  std::weak_ptr<void> userLifetime;

  bool UserAlive() const { return !userLifetime.expired(); }
  // To the other users while the user lives, else to all.
  void Report(Handles const& handles) const {
    // While the user lives, the report goes through its session, so that session's own
    // subscription stays muted. Once the user is gone, every user of a still-living interface is
    // told.
    if (UserAlive()) {
      owner->GetGatts()->NotifyOthersOnGattsUpdated(handles);
    } else if (auto const iface = interface.lock()) {
      iface->NotifyGattsUpdated(handles);
    }
  }
};

// The id is chosen before subscribing. Every database change the interface reports is passed to
// the user's signal, except while muted_ is set by NotifyOthersOnGattsUpdated.
Gatts::Gatts(User& owner)
    : owner_(owner), interface_(owner.GetInterface()), sessionId_(GenerateSessionId(*interface_)) {
  databaseLink_ = interface_->NotifyOnGattsUpdated([this](Handles const& handles) {
    if (!muted_) owner_.gattsSignal_.Emit(handles);
  });
}

Gatts::~Gatts() {
  // Remote clients waiting for an answer are told the access is refused.
  auto const pending = std::move(pending_);
  pending_.clear();
  // pending_ is moved out and cleared before any answer is sent. A connection the interface no
  // longer knows is skipped without an answer.
  for (auto const& [connectionId, request] : pending) {
    auto* device = interface_->FindDeviceGatts(connectionId);
    if (device == nullptr) continue;
    auto const [handle, type] = request;
    // The answers are sent and not awaited.
    auto const ignore = [](std::error_code const&) {};
    using bt_drivers::error::GattProtoError;
    switch (type) {
      case RequestType::characteristicRead:
        device->RespondOnCharacteristicValueRead(handle, {}, GattProtoError::ReadNotPermitted, ignore);
        break;
      case RequestType::descriptorRead:
        device->RespondOnDescriptorValueRead(handle, {}, GattProtoError::ReadNotPermitted, ignore);
        break;
      case RequestType::characteristicWrite:
        device->RespondOnCharacteristicValueWrite(handle, GattProtoError::WriteNotPermitted, ignore);
        break;
      case RequestType::descriptorWrite:
        device->RespondOnDescriptorValueWrite(handle, GattProtoError::WriteNotPermitted, ignore);
        break;
    }
  }
  // The attributes: adopted services are disabled (their completion gives
  // the groups back), own primary services deleted with all they hold.
  std::vector<std::pair<std::uint32_t, bool>> calls;
  // Every record of this session loses its owner, so FindGattsHandleOwner stops returning it. Each
  // record keeps its session id, which CheckHandle and the completions below still match. Only
  // service records lead to calls: adopted ones are disabled and own primary ones deleted. Own
  // secondary services get no call of their own.
  for (auto& [handle, record] : interface_->GetGattsHandles()) {
    if (record.sessionId != sessionId_) continue;
    record.owner = nullptr;
    if (record.type != AttributeType::service) continue;
    if (!record.manageable) {
      calls.emplace_back(handle, false);
    } else if (record.primary) {
      calls.emplace_back(handle, true);
    }
  }
  // The calls are made after the walk, so they do not change the registry while it is being
  // iterated.
  for (auto const& [handle, remove] : calls) {
    if (remove) {
      DelService(handle, [](Handles const&, std::error_code const&) {});
    } else {
      EnableService(handle, false, [](bool, std::error_code const&) {});
    }
  }
}

// The completion copies everything later callbacks need, so they never touch this session. The
// user's lifetime token tells whether owner may still be used.
Gatts::Completion Gatts::MakeCompletion() const {
  return {sessionId_, &owner_, interface_, owner_.GetLifetimeToken()};
}

// muted_ is held true while the interface notifies, so the subscription made in the constructor
// skips this session's own user.
void Gatts::NotifyOthersOnGattsUpdated(Handles const& handles) {
  ScopedValueSetter<bool> mute(muted_, true);
  interface_->NotifyGattsUpdated(handles);
}

// For any, the handle is tried as a service, then as a characteristic, then as a descriptor, and
// the first hit wins. A descriptor whose characteristic is unknown gives null.
gatt::Service* Gatts::FindAttributeService(Interface& interface, std::uint32_t handle, AttributeType type) {
  auto& profile = interface.GetGatts().GetProfile();
  auto const asService = [&]() -> gatt::Service* { return profile.GetService(handle); };
  auto const asCharacteristic = [&]() -> gatt::Service* {
    auto* characteristic = profile.GetCharacteristic(handle);
    return characteristic ? characteristic->GetService() : nullptr;
  };
  auto const asDescriptor = [&]() -> gatt::Service* {
    auto* descriptor = profile.GetDescriptor(handle);
    return descriptor && descriptor->GetCharacteristic() ? descriptor->GetCharacteristic()->GetService() : nullptr;
  };
  switch (type) {
    case AttributeType::service: return asService();
    case AttributeType::characteristic: return asCharacteristic();
    case AttributeType::descriptor: return asDescriptor();
    case AttributeType::any:
      if (auto* found = asService()) return found;
      if (auto* found = asCharacteristic()) return found;
      return asDescriptor();
  }
  return nullptr;
}

// Registry records are checked first. Another session's record is refused as not manageable before
// its type is looked at. Example: a characteristic this session added, checked as a service, gives
// unknownHandle.
std::error_code Gatts::CheckHandle(std::uint32_t handle, AttributeType type, bool manage) const {
  auto const& registry = interface_->GetGattsHandles();
  auto const it = registry.find(handle);
  if (it != registry.end()) {
    auto const& record = it->second;
    if (record.sessionId != sessionId_) return BluetoothError::attributeNotManageable;
    if (manage && !record.manageable) return BluetoothError::attributeNotManageable;
    if (type != AttributeType::any && type != record.type) return BluetoothError::unknownHandle;
    return {};
  }
  // A static attribute: only while its service is disabled, never managed.
  auto const* service = FindAttributeService(*interface_, handle, type);
  if (service == nullptr) return BluetoothError::unknownHandle;
  // So a disabled static service that no session registered can be enabled (manage false) but
  // never deleted or extended. An enabled one that no session registered is refused.
  if (manage || service->IsEnabled()) return BluetoothError::attributeNotManageable;
  return {};
}

// Depth-first walk over included services and parents. group.insert reports whether a member is
// new, which keeps cycles from looping. The root is never added or walked; otherwise any services
// sharing the root as parent would join one group.
std::set<gatt::Service*> Gatts::CollectServiceGroup(Interface& interface, gatt::Service* service) {
  gatt::Service const* const root = interface.GetGatts().GetProfile().GetRoot().get();
  std::set<gatt::Service*> group{service};
  std::vector<gatt::Service*> unvisited{service};
  while (!unvisited.empty()) {
    gatt::Service* const next = unvisited.back();
    unvisited.pop_back();
    auto const visit = [&](gatt::Service* member) {
      if (member != root && group.insert(member).second) unvisited.push_back(member);
    };
    for (auto const& included : next->GetIncludedServices()) visit(included.get());
    for (auto* parent : next->GetParents()) visit(parent);
  }
  return group;
}

// Registers the whole group of the service holding the handle under this session. Services are
// recorded as not manageable, and as primary when the root is among their parents. Their
// characteristics and descriptors are recorded as manageable, so those pass CheckHandle's manage
// test. A handle already in the registry throws std::logic_error.
void Gatts::AdoptStaticService(std::uint32_t handle) {
  auto* const service = FindAttributeService(*interface_, handle, AttributeType::any);
  if (service == nullptr) throw std::runtime_error("Unknown GATT handle [" + std::to_string(handle) + "]");
  gatt::Service const* const root = interface_->GetGatts().GetProfile().GetRoot().get();
  auto& registry = interface_->GetGattsHandles();
  auto const insert = [&](std::uint32_t h, AttributeType type, bool primary, bool manageable, char const* duplicate) {
    // The record takes its session id from owner_'s current session.
    GattsHandleRecord record(&owner_);
    record.type = type;
    record.primary = primary;
    record.manageable = manageable;
    if (!registry.emplace(h, record).second) throw std::logic_error(duplicate);
  };
  for (auto* member : CollectServiceGroup(*interface_, service)) {
    insert(member->GetHandle(), AttributeType::service, member->GetParents().count(const_cast<gatt::Service*>(root)) > 0,
           false, "Duplicate service handle in static GATTS");
    for (auto const& [ch, characteristic] : member->GetCharacteristics()) {
      insert(ch, AttributeType::characteristic, false, true, "Duplicate characteristic handle in static GATTS");
      for (auto const& [dh, descriptor] : characteristic->GetDescriptors()) {
        insert(dh, AttributeType::descriptor, false, true, "Duplicate descriptor handle in static GATTS");
      }
    }
  }
}

// Only the group of the service concerned goes back: another adopted group
// may still be enabled, and given back it could be neither disabled nor
// adopted again by anyone. A group with an enable still in flight stays.
void Gatts::ReleaseStaticGroup(Interface& interface, std::uint32_t sessionId, std::uint32_t handle) {
  // erase removes only records of the given session, so another session's entries in the group
  // survive.
  auto& registry = interface.GetGattsHandles();
  auto const erase = [&](std::uint32_t h) {
    auto const it = registry.find(h);
    if (it != registry.end() && it->second.sessionId == sessionId) registry.erase(it);
  };
  auto* const service = interface.GetGatts().GetProfile().GetService(handle);
  // The service is gone from the database, so no group can be computed: only its own record is
  // dropped.
  if (service == nullptr) {
    erase(handle);
    return;
  }
  auto const group = CollectServiceGroup(interface, service);
  for (auto* member : group) {
    auto const it = registry.find(member->GetHandle());
    // Any member of this session with an enable still in flight keeps the whole group registered.
    if (it != registry.end() && it->second.sessionId == sessionId && it->second.enablesInFlight > 0) return;
  }
  for (auto* member : group) {
    for (auto const& [ch, characteristic] : member->GetCharacteristics()) {
      for (auto const& [dh, descriptor] : characteristic->GetDescriptors()) erase(dh);
      erase(ch);
    }
    auto const it = registry.find(member->GetHandle());
    // Service records are dropped only when not manageable, so a service this session made itself
    // stays registered even inside the group.
    if (it != registry.end() && it->second.sessionId == sessionId && !it->second.manageable) registry.erase(it);
  }
}

// The handler is wrapped with a link and posted to the io context. It therefore runs after the
// call returns, and not at all if the link is released first. The value and the error are copied
// into the posted task.
template <typename Value, typename Handler>
qorv::Link Gatts::Refuse(Handler const& handler, Value value, std::error_code const& error) {
  auto [wrapped, link] = LinkHandler(handler, false);
  asio::post(interface_->GetIoContext(), [wrapped = wrapped, value, error] { wrapped(value, error); });
  return link;
}

qorv::Link Gatts::AddService(Uuid const& uuid, bool enabled, bool primary, std::optional<std::uint32_t> parent,
                             HandleHandler const& handler) {
  if (!primary && !parent) throw std::runtime_error("Secondary service must have a parent");
  if (parent) {
    if (auto const ec = CheckHandle(*parent, AttributeType::service, true)) return Refuse(handler, 0u, ec);
  }
  auto [done, link] = LinkHandler(handler, false);
  Completion const ctx = MakeCompletion();
  // The new service is recorded when the call succeeded and it is either primary or its user is
  // alive. A secondary service finished after its user went gets no record. The record's owner is
  // null when the user is gone.
  auto complete = [ctx, primary, done = done](std::uint32_t h, std::error_code const& e) {
    auto const iface = ctx.interface.lock();
    bool report = false;
    std::uint32_t p = 0;
    if (!e && iface && (primary || ctx.UserAlive())) {
      bool const alive = ctx.UserAlive();
      GattsHandleRecord record(alive ? ctx.owner : nullptr);
      record.sessionId = ctx.sessionId;
      record.type = AttributeType::service;
      record.primary = primary;
      if (!iface->GetGattsHandles().emplace(h, record).second) {
        throw std::logic_error("Duplicate handle of BT service");
      }
      // p is the handle of the first parent in the set's order, and it is what gets reported as
      // changed.
      if (auto const* service = iface->GetGatts().GetProfile().GetService(h)) {
        auto const parents = service->GetParents();
        if (!parents.empty()) p = (*parents.begin())->GetHandle();
      }
      // The record is erased only if it still belongs to this session. The change then goes to
      // every user, since no user is left to mute.
      if (!alive && primary) {
        // Its user went while it was being made: nobody serves it.
        iface->GetGatts().DelService(h, [ctx, h, p](Handles const&, std::error_code const& de) {
          auto const alive = ctx.interface.lock();
          if (de || !alive) return;
          auto& registry = alive->GetGattsHandles();
          auto const it = registry.find(h);
          if (it == registry.end() || it->second.sessionId != ctx.sessionId) return;
          registry.erase(it);
          alive->NotifyGattsUpdated({p});
        });
      }
      report = true;
    }
    // The user's handler runs before the other users hear of the change.
    done(h, e);
    if (report) ctx.Report({p});
  };
  auto& device = interface_->GetGatts();
  if (parent) {
    device.AddService(uuid, enabled, primary, parent, complete);
  } else {
    device.AddService(uuid, enabled, complete);
  }
  return link;
}

// For a characteristic, the parent must be a manageable service of this session; for a descriptor,
// a manageable characteristic. An adopted static service is refused as a parent, but its
// characteristics accept descriptors.
qorv::Link Gatts::AddChild(AttributeType type, std::uint32_t parent,
                           std::function<qorv::Link(Device::Gatts&, Device::Gatts::HandleHandler const&)> call,
                           HandleHandler const& handler) {
  AttributeType const parentType =
      type == AttributeType::characteristic ? AttributeType::service : AttributeType::characteristic;
  if (auto const ec = CheckHandle(parent, parentType, true)) return Refuse(handler, 0u, ec);
  auto [done, link] = LinkHandler(handler, false);
  Completion const ctx = MakeCompletion();
  call(interface_->GetGatts(), [ctx, type, parent, done = done](std::uint32_t h, std::error_code const& e) {
    auto const iface = ctx.interface.lock();
    bool recorded = false;
    // Unlike AddService, a child finished after its user went is not recorded at all.
    if (!e && iface && ctx.UserAlive()) {
      GattsHandleRecord record(ctx.owner);
      record.sessionId = ctx.sessionId;
      record.type = type;
      if (!iface->GetGattsHandles().emplace(h, record).second) {
        throw std::logic_error(type == AttributeType::characteristic ? "Duplicate handle of BT characteristic"
                                                                     : "Duplicate handle of BT descriptor");
      }
      recorded = true;
    }
    done(h, e);
    // The parent's handle is reported, not the new one.
    if (recorded) ctx.Report({parent});
  });
  return link;
}

qorv::Link Gatts::AddCharacteristic(Uuid const& uuid, Properties const& properties, Permissions const& permissions,
                                    std::uint32_t service, HandleHandler const& handler) {
  return AddChild(
      AttributeType::characteristic, service,
      [=](Device::Gatts& device, Device::Gatts::HandleHandler const& complete) {
        return device.AddCharacteristic(uuid, properties, permissions, service, complete);
      },
      handler);
}

qorv::Link Gatts::AddDescriptor(Uuid const& uuid, Permissions const& permissions, std::uint32_t characteristic,
                                HandleHandler const& handler) {
  return AddChild(
      AttributeType::descriptor, characteristic,
      [=](Device::Gatts& device, Device::Gatts::HandleHandler const& complete) {
        return device.AddDescriptor(uuid, permissions, characteristic, complete);
      },
      handler);
}

// Both the included service and the parent must pass the manage check for this session. The
// registry is not changed, and both handles are reported.
qorv::Link Gatts::AddServiceReference(std::uint32_t handle, std::uint32_t parent, ErrorHandler const& handler) {
  std::error_code ec = CheckHandle(handle, AttributeType::service, true);
  if (!ec) ec = CheckHandle(parent, AttributeType::service, true);
  if (ec) {
    // Refuse needs a value, so an int-taking adapter drops the 0 and passes only the error to
    // handler.
    return Refuse(
        std::function<void(int, std::error_code const&)>([handler](int, std::error_code const& e) { handler(e); }),
        0, ec);
  }
  auto [done, link] = LinkHandler(handler, false);
  Completion const ctx = MakeCompletion();
  interface_->GetGatts().AddServiceReference(handle, parent, [ctx, handle, parent, done = done](std::error_code const& e) {
    done(e);
    if (!e) ctx.Report({handle, parent});
  });
  return link;
}

// Shared by the four deletions. It checks the handle with its type, plus the parent for a
// reference. The completion turns the device's removed handles into the changed set that is given
// to the handler and reported.
qorv::Link Gatts::Delete(AttributeType type, std::uint32_t handle, std::optional<std::uint32_t> parent,
                         std::function<qorv::Link(Device::Gatts&, Device::Gatts::RemovedHandler const&)> call,
                         HandlesHandler const& handler) {
  std::error_code ec = CheckHandle(handle, type, true);
  if (!ec && parent) ec = CheckHandle(*parent, AttributeType::service, true);
  if (ec) return Refuse(handler, Handles(), ec);
  auto [done, link] = LinkHandler(handler, false);
  Completion const ctx = MakeCompletion();
  bool const reference = parent.has_value();
  call(interface_->GetGatts(), [ctx, type, reference, done = done](Handles const& removed, std::error_code const& e) {
    Handles changed;
    auto const iface = ctx.interface.lock();
    if (!e && iface) {
      auto& registry = iface->GetGattsHandles();
      auto const& profile = iface->GetGatts().GetProfile();
      for (std::uint32_t const h : removed) {
        // For a whole-service deletion, handle 0 is passed on as changed without a registry
        // lookup.
        if (type == AttributeType::service && !reference && h == 0) {
          changed.insert(h);
          continue;
        }
        auto const it = registry.find(h);
        // Handles that are unregistered or belong to another session are left out of changed and
        // stay untouched in the registry.
        if (it == registry.end() || it->second.sessionId != ctx.sessionId) continue;
        auto const recordType = it->second.type;
        bool stays = false;
        // A record stays, and is reported as changed, when it held what was removed. For a service
        // deletion, that is a service still in the database; for a characteristic, its service;
        // for a descriptor, its characteristic. Every other record is erased.
        if (type == AttributeType::service) {
          stays = recordType == AttributeType::service && profile.GetService(h) != nullptr;
        } else if (type == AttributeType::characteristic) {
          stays = recordType == AttributeType::service;
        } else {
          stays = recordType == AttributeType::characteristic;
        }
        if (stays) {
          changed.insert(h);
        } else {
          registry.erase(it);
        }
      }
    }
    done(changed, e);
    // Reported even when changed is empty.
    if (!e) ctx.Report(changed);
  });
  return link;
}

qorv::Link Gatts::DelService(std::uint32_t handle, HandlesHandler const& handler) {
  return Delete(
      AttributeType::service, handle, std::nullopt,
      [handle](Device::Gatts& device, Device::Gatts::RemovedHandler const& complete) {
        return device.DelService(handle, complete);
      },
      handler);
}

// The parent is checked too, and the included service's record stays as long as the database still
// has that service.
qorv::Link Gatts::DelServiceReference(std::uint32_t handle, std::uint32_t parent, HandlesHandler const& handler) {
  return Delete(
      AttributeType::service, handle, parent,
      [handle, parent](Device::Gatts& device, Device::Gatts::RemovedHandler const& complete) {
        return device.DelServiceReference(handle, parent, complete);
      },
      handler);
}

qorv::Link Gatts::DelCharacteristic(std::uint32_t handle, HandlesHandler const& handler) {
  return Delete(
      AttributeType::characteristic, handle, std::nullopt,
      [handle](Device::Gatts& device, Device::Gatts::RemovedHandler const& complete) {
        return device.DelCharacteristic(handle, complete);
      },
      handler);
}

qorv::Link Gatts::DelDescriptor(std::uint32_t handle, HandlesHandler const& handler) {
  return Delete(
      AttributeType::descriptor, handle, std::nullopt,
      [handle](Device::Gatts& device, Device::Gatts::RemovedHandler const& complete) {
        return device.DelDescriptor(handle, complete);
      },
      handler);
}

// The check runs without manage, so a disabled static service with no record passes. Enabling such
// a service adopts its group first.
qorv::Link Gatts::EnableService(std::uint32_t handle, bool enable, EnableHandler const& handler) {
  if (auto const ec = CheckHandle(handle, AttributeType::service, false)) return Refuse(handler, false, ec);
  auto& registry = interface_->GetGattsHandles();
  if (enable) {
    if (registry.count(handle) == 0) AdoptStaticService(handle);
    // The count keeps ReleaseStaticGroup from giving the group back while this enable is
    // unanswered; disables are not counted.
    ++registry.at(handle).enablesInFlight;
  }
  auto [done, link] = LinkHandler(handler, false);
  Completion const ctx = MakeCompletion();
  interface_->GetGatts().EnableService(handle, enable, [ctx, handle, enable, done = done](bool changed,
                                                                                          std::error_code const& e) {
    if (auto const iface = ctx.interface.lock()) {
      auto& registry = iface->GetGattsHandles();
      auto const it = registry.find(handle);
      if (it != registry.end()) {
        // Decremented before the release check, so a failed enable does not block its own
        // give-back.
        if (enable && it->second.enablesInFlight > 0) --it->second.enablesInFlight;
        // Example: an enable succeeds, so giveBack is false and the group stays. A later disable
        // succeeds, so giveBack is true and the group is released, unless one of its members has
        // an enable in flight. Only adopted records are released this way; the session's own
        // services stay.
        bool const giveBack = enable ? static_cast<bool>(e) : !e;
        if (!it->second.manageable && giveBack) ReleaseStaticGroup(*iface, ctx.sessionId, handle);
      }
    }
    done(changed, e);
    // Reported only when the device says the state changed.
    if (!e && changed) ctx.Report({handle});
  });
  return link;
}

}  // namespace qorv
