/*
 * Implements the non-virtual front of the abstract Bluetooth device classes. Each asynchronous
 * public operation wraps its completion callback through Tied and calls the matching protected
 * pure-virtual Impl before it returns. Each On/Notify registration connects a handler to a private
 * signal. A concrete driver reports events back through the protected SetState, SetMtu and Notify
 * helpers, which update the cached values the getters return and then emit. The Connection and
 * Advertiser state setters also keep an opened or started flag, and for Connection that flag
 * decides whether MTU, PHY and parameter signals are emitted at all.
 */
#include "bt_drivers/device.h"

#include "qorv/tie.h"

#include <utility>

namespace qorv::bt_drivers {
namespace {

// Ties `handler` to the link handed back to the caller and gives the tied
// callable to the implementation; nothing else is checked here.
template <typename... A, typename Call>
qorv::Link Tied(std::function<void(A...)> const& handler, Call&& call) {
  // A... is deduced from the std::function parameter, so every caller passes one of the handler
  // aliases rather than a bare lambda. WrapHandler yields three parts: the callable that replaces
  // handler, a token, and the link that the caller keeps.
  auto [wrapped, token, link] = qorv::linkhandlerdetail::WrapHandler(handler, false);
  // call runs synchronously, before the link is returned, so the Impl is invoked inside the public
  // method. The [&] captures in the callers refer to that method's own arguments, so an Impl that
  // needs an argument after it returns has to keep its own copy.
  call(qorv::TieHandler(std::move(wrapped), token));
  return link;
}

}  // namespace

// ---- Device ----

Device::Device() = default;
Device::~Device() = default;

// Handlers see only real changes, because SetState drops a repeated value before emitting.
qorv::Link Device::NotifyOnStateChange(std::function<void(State)> const& handler) {
  return stateSignal_.Connect(handler);
}

// Fires once per EmitScanResult call; scan results are neither stored nor deduplicated.
qorv::Link Device::NotifyOnScanResult(std::function<void(ScanResult const&)> const& handler) {
  return scanResultSignal_.Connect(handler);
}

// Only this is captured because no argument besides the handler is forwarded; the pattern matches
// the other argument-free wrappers.
qorv::Link Device::GetAddress(AddressHandler const& handler) const {
  return Tied(handler, [this](AddressHandler const& h) { GetAddressImpl(h); });
}

qorv::Link Device::Reset(ErrorHandler const& handler) {
  return Tied(handler, [this](ErrorHandler const& h) { ResetImpl(h); });
}

// phys and active are captured by reference and stay valid only while StartScanImpl runs inside
// this call.
qorv::Link Device::StartScan(std::set<Phy> const& phys, bool active, ErrorHandler const& handler) {
  return Tied(handler, [&](ErrorHandler const& h) { StartScanImpl(phys, active, h); });
}

qorv::Link Device::StopScan(ErrorHandler const& handler) {
  return Tied(handler, [this](ErrorHandler const& h) { StopScanImpl(h); });
}

// state_ is written before Emit so a handler calling GetState sees the new value. For example,
// Disabled to Enabled emits Enabled once, and a second SetState(Enabled) emits nothing.
void Device::SetState(State state) {
  if (state == state_) return;
  state_ = state;
  stateSignal_.Emit(state);
}

// No cached copy and no duplicate check: every call reaches every connected handler.
void Device::EmitScanResult(ScanResult const& result) { scanResultSignal_.Emit(result); }

// ---- Device::Connection ----

Device::Connection::Connection() = default;
Device::Connection::~Connection() = default;

qorv::Link Device::Connection::OnStateChanged(std::function<void(State)> const& handler) {
  return stateSignal_.Connect(handler);
}
qorv::Link Device::Connection::OnMtuChanged(std::function<void(std::uint16_t)> const& handler) {
  return mtuSignal_.Connect(handler);
}
qorv::Link Device::Connection::OnPhyChanged(std::function<void(Phy)> const& handler) {
  return phySignal_.Connect(handler);
}
qorv::Link Device::Connection::OnParamsChanged(ParamsSignalHandler const& handler) {
  return paramsSignal_.Connect(handler);
}

// peer and phy go to ConnectImpl by reference, valid for the duration of that call only.
qorv::Link Device::Connection::Connect(Address const& peer, Phy phy, ErrorHandler const& handler) {
  return Tied(handler, [&](ErrorHandler const& h) { ConnectImpl(peer, phy, h); });
}
// Listen is served by AcceptImpl, the one public method whose Impl carries a different name; the
// advertiser is passed on by reference.
qorv::Link Device::Connection::Listen(Advertiser& advertiser, ErrorHandler const& handler) {
  return Tied(handler, [&](ErrorHandler const& h) { AcceptImpl(advertiser, h); });
}
qorv::Link Device::Connection::Close(ErrorHandler const& handler) {
  return Tied(handler, [this](ErrorHandler const& h) { CloseImpl(h); });
}
qorv::Link Device::Connection::GetAddress(AddressHandler const& handler) const {
  return Tied(handler, [this](AddressHandler const& h) { GetAddressImpl(h); });
}
qorv::Link Device::Connection::GetRssi(RssiHandler const& handler) const {
  return Tied(handler, [this](RssiHandler const& h) { GetRssiImpl(h); });
}
qorv::Link Device::Connection::SetPhy(Phy phy, ErrorHandler const& handler) {
  return Tied(handler, [&](ErrorHandler const& h) { SetPhyImpl(phy, h); });
}
qorv::Link Device::Connection::GetPhy(PhyHandler const& handler) const {
  return Tied(handler, [this](PhyHandler const& h) { GetPhyImpl(h); });
}
// Nothing here checks the four values against each other or any range; for example minInterval
// greater than maxInterval reaches SetParamsImpl unchanged.
qorv::Link Device::Connection::SetParams(std::uint16_t minInterval, std::uint16_t maxInterval,
                                         std::uint16_t latency, std::uint16_t timeout,
                                         ErrorHandler const& handler) {
  return Tied(handler, [&](ErrorHandler const& h) {
    SetParamsImpl(minInterval, maxInterval, latency, timeout, h);
  });
}
qorv::Link Device::Connection::GetParams(ParamsHandler const& handler) const {
  return Tied(handler, [this](ParamsHandler const& h) { GetParamsImpl(h); });
}
qorv::Link Device::Connection::SetLatency(bool enable, ErrorHandler const& handler) {
  return Tied(handler, [&](ErrorHandler const& h) { SetLatencyImpl(enable, h); });
}
qorv::Link Device::Connection::GetLatency(LatencyHandler const& handler) {
  return Tied(handler, [this](LatencyHandler const& h) { GetLatencyImpl(h); });
}

// Opened sets opened_ and Closed clears it before the emit, so a state handler already sees
// IsOpened() agree. Closing and Opening leave the flag as it was, so Opened to Closing keeps
// IsOpened() true and the MTU, PHY and params signals keep firing until Closed.
void Device::Connection::SetState(State state) {
  if (state == state_) return;
  state_ = state;
  if (state == State::Opened) opened_ = true;
  if (state == State::Closed) opened_ = false;
  stateSignal_.Emit(state);
}

// mtu_ is updated even when not opened, but the signal fires only while opened. Because an equal
// value returns early, an MTU stored before Opened is not announced later: SetMtu(247) during
// Opening stores 247 silently, and SetMtu(247) after Opened then emits nothing.
void Device::Connection::SetMtu(std::uint16_t mtu) {
  if (mtu == mtu_) return;
  mtu_ = mtu;
  if (opened_) mtuSignal_.Emit(mtu);
}

// Unlike SetMtu, no value is stored and repeats are not filtered: each call while opened emits,
// each call while not opened is dropped.
void Device::Connection::NotifyPhy(Phy phy) {
  if (opened_) phySignal_.Emit(phy);
}

// Same gating as NotifyPhy; the four values reach handlers in the order minInterval, maxInterval,
// latency, timeout.
void Device::Connection::NotifyParams(std::uint16_t minInterval, std::uint16_t maxInterval,
                                      std::uint16_t latency, std::uint16_t timeout) {
  if (opened_) paramsSignal_.Emit(minInterval, maxInterval, latency, timeout);
}

// ---- Device::Advertiser ----

Device::Advertiser::Advertiser() = default;
Device::Advertiser::~Advertiser() = default;

qorv::Link Device::Advertiser::OnStateChanged(std::function<void(State)> const& handler) {
  return stateSignal_.Connect(handler);
}
// A non-null pointer to the caller's connection is what separates this overload from
// Start(handler) inside StartImpl.
qorv::Link Device::Advertiser::Start(Connection& connection, ErrorHandler const& handler) {
  return Tied(handler, [&](ErrorHandler const& h) { StartImpl(&connection, h); });
}
// nullptr tells StartImpl that no connection is attached.
qorv::Link Device::Advertiser::Start(ErrorHandler const& handler) {
  return Tied(handler, [this](ErrorHandler const& h) { StartImpl(nullptr, h); });
}
qorv::Link Device::Advertiser::Stop(ErrorHandler const& handler) {
  return Tied(handler, [this](ErrorHandler const& h) { StopImpl(h); });
}
// nullptr for the scan response means none was supplied, which is distinct from passing an empty
// vector to the other overload.
qorv::Link Device::Advertiser::SetData(Bytes const& advData, ErrorHandler const& handler) {
  return Tied(handler, [&](ErrorHandler const& h) { SetDataImpl(advData, nullptr, h); });
}
qorv::Link Device::Advertiser::SetData(Bytes const& advData, Bytes const& scanResponse,
                                       ErrorHandler const& handler) {
  // &scanResponse points at the caller's argument and is valid only while SetDataImpl runs.
  return Tied(handler, [&](ErrorHandler const& h) { SetDataImpl(advData, &scanResponse, h); });
}

// Same pattern as Connection::SetState: Started sets and Stopped clears started_ before the emit,
// and Starting or Stopping leave the flag unchanged.
void Device::Advertiser::SetState(State state) {
  if (state == state_) return;
  state_ = state;
  if (state == State::Started) started_ = true;
  if (state == State::Stopped) started_ = false;
  stateSignal_.Emit(state);
}

// ---- Device::Gatts ----

Device::Gatts::Gatts() = default;
Device::Gatts::~Gatts() = default;

qorv::Link Device::Gatts::AddService(gatt::Uuid const& uuid, bool enabled, HandleHandler const& handler) {
  // Forwards as a primary service with no parent through the full overload, so it goes through
  // Tied only once.
  return AddService(uuid, enabled, true, std::nullopt, handler);
}
qorv::Link Device::Gatts::AddService(gatt::Uuid const& uuid, bool enabled, bool primary,
                                     std::optional<std::uint32_t> parent, HandleHandler const& handler) {
  return Tied(handler, [&](HandleHandler const& h) { AddServiceImpl(uuid, enabled, primary, parent, h); });
}
// The handler receives a set of handles, which lets one deletion report several at once.
qorv::Link Device::Gatts::DelService(std::uint32_t handle, RemovedHandler const& handler) {
  return Tied(handler, [&](RemovedHandler const& h) { DelServiceImpl(handle, h); });
}
qorv::Link Device::Gatts::AddServiceReference(std::uint32_t included, std::uint32_t parent,
                                              ErrorHandler const& handler) {
  return Tied(handler, [&](ErrorHandler const& h) { AddServiceReferenceImpl(included, parent, h); });
}
qorv::Link Device::Gatts::DelServiceReference(std::uint32_t included, std::uint32_t parent,
                                              RemovedHandler const& handler) {
  return Tied(handler, [&](RemovedHandler const& h) { DelServiceReferenceImpl(included, parent, h); });
}
qorv::Link Device::Gatts::EnableService(std::uint32_t handle, bool enable, EnableHandler const& handler) {
  return Tied(handler, [&](EnableHandler const& h) { EnableServiceImpl(handle, enable, h); });
}
qorv::Link Device::Gatts::AddCharacteristic(gatt::Uuid const& uuid,
                                            gatt::Characteristic::Properties const& properties,
                                            gatt::AttributePermissions const& permissions,
                                            std::uint32_t service, HandleHandler const& handler) {
  return Tied(handler, [&](HandleHandler const& h) {
    AddCharacteristicImpl(uuid, properties, permissions, service, h);
  });
}
qorv::Link Device::Gatts::DelCharacteristic(std::uint32_t handle, RemovedHandler const& handler) {
  return Tied(handler, [&](RemovedHandler const& h) { DelCharacteristicImpl(handle, h); });
}
qorv::Link Device::Gatts::AddDescriptor(gatt::Uuid const& uuid, gatt::AttributePermissions const& permissions,
                                        std::uint32_t characteristic, HandleHandler const& handler) {
  return Tied(handler,
              [&](HandleHandler const& h) { AddDescriptorImpl(uuid, permissions, characteristic, h); });
}
qorv::Link Device::Gatts::DelDescriptor(std::uint32_t handle, RemovedHandler const& handler) {
  return Tied(handler, [&](RemovedHandler const& h) { DelDescriptorImpl(handle, h); });
}

// ---- Device::Connection::Gattc ----

Device::Connection::Gattc::Gattc() = default;
Device::Connection::Gattc::~Gattc() = default;

// Like every wrapper, only the callback is tied; releasing the link does not cancel SyncImpl.
qorv::Link Device::Connection::Gattc::Sync(ErrorHandler const& handler) {
  return Tied(handler, [this](ErrorHandler const& h) { SyncImpl(h); });
}
// offset and maxLength are forwarded as given; ReadHandler passes an offset back alongside the
// bytes.
qorv::Link Device::Connection::Gattc::ReadCharacteristicValue(std::uint32_t handle, std::uint32_t offset,
                                                              std::uint32_t maxLength,
                                                              ReadHandler const& handler) {
  return Tied(handler,
              [&](ReadHandler const& h) { ReadCharacteristicValueImpl(handle, offset, maxLength, h); });
}
qorv::Link Device::Connection::Gattc::ReadDescriptorValue(std::uint32_t handle, std::uint32_t offset,
                                                          std::uint32_t maxLength, ReadHandler const& handler) {
  return Tied(handler, [&](ReadHandler const& h) { ReadDescriptorValueImpl(handle, offset, maxLength, h); });
}
// withResponse travels only on characteristic writes; WriteDescriptorValue has no such flag.
qorv::Link Device::Connection::Gattc::WriteCharacteristicValue(std::uint32_t handle, Bytes const& value,
                                                               std::uint32_t offset, bool withResponse,
                                                               ErrorHandler const& handler) {
  return Tied(handler, [&](ErrorHandler const& h) {
    WriteCharacteristicValueImpl(handle, value, offset, withResponse, h);
  });
}
qorv::Link Device::Connection::Gattc::WriteDescriptorValue(std::uint32_t handle, Bytes const& value,
                                                           std::uint32_t offset, ErrorHandler const& handler) {
  return Tied(handler, [&](ErrorHandler const& h) { WriteDescriptorValueImpl(handle, value, offset, h); });
}
qorv::Link Device::Connection::Gattc::ConfirmCharacteristicValueNotify(std::uint32_t handle,
                                                                       ErrorHandler const& handler) {
  return Tied(handler, [&](ErrorHandler const& h) { ConfirmCharacteristicValueNotifyImpl(handle, h); });
}
// Handlers receive handle, value and the indication flag for each NotifyCharacteristicValue call.
qorv::Link Device::Connection::Gattc::OnCharacteristicValueNotify(NotifyHandler const& handler) {
  return notifySignal_.Connect(handler);
}
// Unlike the Connection signals, this emit is not gated by any opened flag; every call from the
// driver is delivered.
void Device::Connection::Gattc::NotifyCharacteristicValue(std::uint32_t handle, Bytes const& value,
                                                          bool indication) {
  notifySignal_.Emit(handle, value, indication);
}

// ---- Device::Connection::Gatts ----

Device::Connection::Gatts::Gatts() = default;
Device::Connection::Gatts::~Gatts() = default;

// The handler type here is Connection::Gatts::NotifyHandler, which carries a uint32 and an
// error_code, not Gattc's three-argument one.
qorv::Link Device::Connection::Gatts::SendNotifyOnCharacteristicValueChange(std::uint32_t handle,
                                                                            bool indicate, Bytes const& value,
                                                                            NotifyHandler const& handler) {
  return Tied(handler, [&](NotifyHandler const& h) {
    SendNotifyOnCharacteristicValueChangeImpl(handle, indicate, value, h);
  });
}
// status is the result sent back to the peer together with value; the ErrorHandler later reports
// how this respond operation itself ended.
qorv::Link Device::Connection::Gatts::RespondOnCharacteristicValueRead(std::uint32_t handle, Bytes const& value,
                                                                       std::error_code const& status,
                                                                       ErrorHandler const& handler) {
  return Tied(handler,
              [&](ErrorHandler const& h) { RespondOnCharacteristicValueReadImpl(handle, value, status, h); });
}
qorv::Link Device::Connection::Gatts::RespondOnDescriptorValueRead(std::uint32_t handle, Bytes const& value,
                                                                   std::error_code const& status,
                                                                   ErrorHandler const& handler) {
  return Tied(handler,
              [&](ErrorHandler const& h) { RespondOnDescriptorValueReadImpl(handle, value, status, h); });
}
// Write answers carry only a status and no value.
qorv::Link Device::Connection::Gatts::RespondOnCharacteristicValueWrite(std::uint32_t handle,
                                                                        std::error_code const& status,
                                                                        ErrorHandler const& handler) {
  return Tied(handler,
              [&](ErrorHandler const& h) { RespondOnCharacteristicValueWriteImpl(handle, status, h); });
}
qorv::Link Device::Connection::Gatts::RespondOnDescriptorValueWrite(std::uint32_t handle,
                                                                    std::error_code const& status,
                                                                    ErrorHandler const& handler) {
  return Tied(handler, [&](ErrorHandler const& h) { RespondOnDescriptorValueWriteImpl(handle, status, h); });
}

qorv::Link Device::Connection::Gatts::OnCharacteristicValueRead(ReadRequestHandler const& handler) {
  return charReadSignal_.Connect(handler);
}
qorv::Link Device::Connection::Gatts::OnDescriptorValueRead(ReadRequestHandler const& handler) {
  return descReadSignal_.Connect(handler);
}
qorv::Link Device::Connection::Gatts::OnCharacteristicValueWrite(CharWriteRequestHandler const& handler) {
  return charWriteSignal_.Connect(handler);
}
qorv::Link Device::Connection::Gatts::OnDescriptorValueWrite(DescWriteRequestHandler const& handler) {
  return descWriteSignal_.Connect(handler);
}

// These four Notify helpers emit unconditionally, with no opened check and no stored state.
void Device::Connection::Gatts::NotifyCharacteristicValueRead(std::uint32_t handle, std::uint32_t offset) {
  charReadSignal_.Emit(handle, offset);
}
void Device::Connection::Gatts::NotifyDescriptorValueRead(std::uint32_t handle, std::uint32_t offset) {
  descReadSignal_.Emit(handle, offset);
}
// responseNeeded is passed through as the driver gives it; descriptor writes carry no such flag.
void Device::Connection::Gatts::NotifyCharacteristicValueWrite(std::uint32_t handle, Bytes const& value,
                                                               std::uint32_t offset, bool responseNeeded) {
  charWriteSignal_.Emit(handle, value, offset, responseNeeded);
}
void Device::Connection::Gatts::NotifyDescriptorValueWrite(std::uint32_t handle, Bytes const& value,
                                                           std::uint32_t offset) {
  descWriteSignal_.Emit(handle, value, offset);
}

}  // namespace qorv::bt_drivers
