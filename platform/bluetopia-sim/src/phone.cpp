// Virtual phones: GATT clients that read and write our local database over
// the simulated stack, and the GATT inspection of the test API.
#include <algorithm>
#include <cstring>
#include <utility>

#include "sim_impl.h"

namespace bluetopia_sim {

namespace {

// Simulates phones acting as GATT clients of the simulated stack's registered services, and lets
// tests inspect those services. Each public Sim method takes the impl mutex and looks the phone up
// in gatt.phones. It then either answers the phone directly (declaration reads, bad handles) or
// queues events through QueueEventLocked to the stack's connection callback or to the service
// callbacks. Requests that need an answer get a transaction id from next_trans and an entry in the
// stack's pending map, and disconnection purges those entries. Phone-side events collect in the
// phone's events list, where PhoneEvents drains them, a sink from StreamPhoneEvents takes them, or
// WaitPhoneEvents waits for them. Methods named Locked expect the mutex to be held already.
constexpr uint8_t kAttInvalidHandle = 0x01;
constexpr uint8_t kAttInvalidOffset = 0x07;

// Reverses the six bytes, so element 5 of the Address becomes r.b[0] and element 0 becomes r.b[5].
BTS_BD_ADDR_t ToAir(const Address& a)
{
    BTS_BD_ADDR_t r;
    for (int i = 0; i < 6; ++i) r.b[i] = a[size_t(5 - i)];
    return r;
}

// Only the three characteristic value kinds and the three descriptor kinds are served by a
// service. Every other kind, including any not listed, is treated as stack-owned and answered
// without a callback.
bool IsDeclaration(uint32_t kind)
{
    switch (kind) {
    case BTS_GATT_AK_CHARACTERISTIC_VALUE_16:
    case BTS_GATT_AK_CHARACTERISTIC_VALUE_128:
    case BTS_GATT_AK_CHARACTERISTIC_VALUE_32:
    case BTS_GATT_AK_DESCRIPTOR_16:
    case BTS_GATT_AK_DESCRIPTOR_128:
    case BTS_GATT_AK_DESCRIPTOR_32: return false;
    default: return true;
    }
}

// The value a stack serves for a declaration, as ATT defines it.
std::vector<uint8_t> DeclarationValue(const SimGattStack& g, const GattAttribute& a)
{
    std::vector<uint8_t> v;
    // An include's value is the included service's start and end handles, each low byte first, so
    // start 0x0010 and end 0x0015 give 10 00 15 00. The UUID follows only when it is 16 bits. If
    // the included service is not registered, the value is empty.
    if (a.kind == BTS_GATT_AK_INCLUDE_DEFINITION) {
        auto it = g.services.find(a.included_service);
        if (it == g.services.end()) return v;
        const SimGattService& inc = it->second;
        v = {uint8_t(inc.start), uint8_t(inc.start >> 8), uint8_t(inc.end), uint8_t(inc.end >> 8)};
        // attributes[0] of the included table is taken as its service declaration, so its UUID is
        // the service UUID.
        if (inc.attributes[0].uuid.size() == 2) v.insert(v.end(), inc.attributes[0].uuid.begin(), inc.attributes[0].uuid.end());
        return v;
    }
    // A characteristic declaration's value is the properties byte, then the value handle low byte
    // first, then the UUID appended below. For example, handle 0x0020 with properties 0x02 gives
    // 02 21 00 followed by the UUID. For a service declaration, v is still empty here, so its
    // value is just the UUID.
    if (a.kind == BTS_GATT_AK_CHARACTERISTIC_DECLARATION_16 || a.kind == BTS_GATT_AK_CHARACTERISTIC_DECLARATION_128 ||
        a.kind == BTS_GATT_AK_CHARACTERISTIC_DECLARATION_32) {
        uint16_t value_handle = uint16_t(a.handle + 1);
        v = {a.properties, uint8_t(value_handle), uint8_t(value_handle >> 8)};
    }
    v.insert(v.end(), a.uuid.begin(), a.uuid.end());
    return v;
}

} // namespace

// ---- Impl -------------------------------------------------------------------

SimGattStack* Sim::Impl::GattStack(unsigned stack_id)
{
    // Returns null both for a stack that is not live and for one without GATT state, so callers
    // need only one check.
    if (!Live(stack_id)) return nullptr;
    auto it = gatt.stacks.find(stack_id);
    return it == gatt.stacks.end() ? nullptr : &it->second;
}

// Walks the GATT stacks from the highest id down and returns the first one whose 1-based slot in
// stacks is open. It returns 0 when none is open. Public methods take stack_id 0 to mean this
// stack.
unsigned Sim::Impl::GattStackId() const
{
    for (auto it = gatt.stacks.rbegin(); it != gatt.stacks.rend(); ++it) {
        unsigned id = it->first;
        if (id >= 1 && id <= stacks.size() && stacks[id - 1].state.open) return id;
    }
    return 0;
}

// Phones on the closed stack are only marked disconnected, and no disconnection events are queued
// for them. Waiters on cv are woken so they can re-check their condition.
void Sim::Impl::GattStackClosedLocked(unsigned stack_id)
{
    gatt.stacks.erase(stack_id);
    for (auto& [id, p] : gatt.phones)
        if (p.stack_id == stack_id) p.connected = false;
    cv.notify_all();
}

// An unknown phone id drops the event silently.
void Sim::Impl::PhoneEventLocked(uint32_t phone, PhoneEvent ev)
{
    auto it = gatt.phones.find(phone);
    if (it == gatt.phones.end()) return;
    it->second.events.push_back(std::move(ev));
    PhoneEventsAddedLocked(it->second);
}

// Without a sink, events stay in p.events for PhoneEvents or WaitPhoneEvents, and waiters are
// woken. With a sink, the whole batch is handed over and cleared, so the sink sees each event
// once.
void Sim::Impl::PhoneEventsAddedLocked(SimPhone& p)
{
    if (!p.sink) {
        cv.notify_all();
        return;
    }
    // Skips calling the sink with an empty batch, for example when StreamPhoneEvents installs a
    // sink and nothing is backlogged.
    if (p.events.empty()) return;
    p.sink(p.events);
    p.events.clear();
    // As at PhoneEvents: an unpaced phone has taken what it received.
    if (!p.pace_us) {
        // Clearing the count lets PhoneRoomLocked pass its depth check and report queue room.
        p.queued_notifications = 0;
        PhoneRoomLocked(p);
    }
}

// ---- Sim: GATT inspection ----------------------------------------------------

std::vector<GattService> Sim::GattServices(unsigned stack_id) const
{
    std::lock_guard<std::mutex> lk(impl_->mu);
    auto& m = *impl_;
    // 0 picks the highest open GATT stack, as GattStackId defines it.
    if (stack_id == 0) stack_id = m.GattStackId();
    std::vector<GattService> out;
    auto it = m.gatt.stacks.find(stack_id);
    if (it == m.gatt.stacks.end()) return out;
    for (const auto& [id, sv] : it->second.services) out.push_back(GattService{sv.id, sv.start, sv.end, sv.attributes});
    // services is keyed by service id, not by handle, so the copy is sorted by start handle to
    // present the database in handle order.
    std::sort(out.begin(), out.end(), [](const GattService& a, const GattService& b) { return a.start < b.start; });
    return out;
}

GattStackState Sim::GattState(unsigned stack_id) const
{
    std::lock_guard<std::mutex> lk(impl_->mu);
    auto& m = *impl_;
    if (stack_id == 0) stack_id = m.GattStackId();
    auto it = m.gatt.stacks.find(stack_id);
    // A missing stack yields a default-constructed state rather than an error.
    return it == m.gatt.stacks.end() ? GattStackState{} : it->second.state;
}

// ---- Sim: phones ---------------------------------------------------------------

namespace {

// Delivers event `type` with record `d` to every distinct callback of the
// stack's registered services.
template <typename D> void ToServices(Sim::Impl& m, unsigned stack_id, uint32_t type, const D& d)
{
    // Services that share a callback and param get one event between them rather than one each.
    // The seen list removes duplicates in the order they are first met.
    SimGattStack* g = m.GattStack(stack_id);
    if (!g) return;
    std::vector<std::pair<BTS_GATT_Server_Event_Callback_t, void*>> seen;
    for (const auto& [id, sv] : g->services) {
        auto key = std::make_pair(sv.cb, sv.param);
        if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
        seen.push_back(key);
        m.QueueEventLocked(stack_id, [stack_id, key, type, d]() -> std::function<void()> {
            return [stack_id, key, type, d] {
                // d is captured by value, so &d points into the closure's own copy and stays valid
                // for the whole callback.
                BTS_GATT_Event_t ev{type, sizeof d, &d};
                key.first(stack_id, &ev, key.second);
            };
        });
    }
}

// Unlike ToServices, the callback and param are read inside the factory rather than now. A stack
// that is gone by then yields an empty function. Capturing &m requires the Impl to outlive the
// queued event.
template <typename D> void ToConnectionCallback(Sim::Impl& m, unsigned stack_id, uint32_t type, const D& d)
{
    m.QueueEventLocked(stack_id, [&m, stack_id, type, d]() -> std::function<void()> {
        SimGattStack* g = m.GattStack(stack_id);
        if (!g) return {};
        auto cb = g->cb;
        void* param = g->param;
        return [stack_id, cb, param, type, d] {
            BTS_GATT_Event_t ev{type, sizeof d, &d};
            cb(stack_id, &ev, param);
        };
    });
}

// One request to the service holding `handle`, delivered with data that
// owns its value until the callback returns.
struct Target {
    // g null means the stack is gone. g set with sv and attr null means the handle lies in no
    // registered service.
    SimGattStack* g = nullptr;
    SimGattService* sv = nullptr;
    const GattAttribute* attr = nullptr;
};

// Linear scan over the services. The attribute index is handle minus start, so start 0x0010 and
// handle 0x0013 pick attributes[3]. This relies on each service's attributes holding one entry per
// handle from start to end.
Target Find(Sim::Impl& m, const SimPhone& p, uint16_t handle)
{
    Target t;
    t.g = m.GattStack(p.stack_id);
    if (!t.g) return t;
    for (auto& [id, sv] : t.g->services) {
        if (handle >= sv.start && handle <= sv.end) {
            t.sv = &sv;
            t.attr = &sv.attributes[size_t(handle - sv.start)];
            break;
        }
    }
    return t;
}

// keep owns the memory behind data and is captured in both lambdas, so data stays valid until the
// callback returns. The service is looked up again in the factory, so one unregistered in the
// meantime gets no event.
void Deliver(Sim::Impl& m, unsigned stack_id, unsigned service, uint32_t type, std::shared_ptr<void> keep,
             const void* data, uint32_t size)
{
    m.QueueEventLocked(stack_id, [&m, stack_id, service, type, keep, data, size]() -> std::function<void()> {
        SimGattStack* g = m.GattStack(stack_id);
        if (!g || !g->services.count(service)) return {};
        // operator[] cannot insert here because count was checked just above.
        auto cb = g->services[service].cb;
        void* param = g->services[service].param;
        return [stack_id, cb, param, type, keep, data, size] {
            BTS_GATT_Event_t ev{type, size, data};
            cb(stack_id, &ev, param);
        };
    });
}

} // namespace

// Phone ids and connection ids come from separate counters, so the two need not match.
uint32_t Sim::Impl::NewPhoneLocked(unsigned stack_id, const Address& address, uint32_t address_type, uint16_t mtu,
                                   bool starts_exchange, uint8_t exchange_error)
{
    SimPhone p;
    p.id = gatt.next_phone++;
    p.address = address;
    p.address_type = address_type;
    p.stack_id = stack_id;
    p.conn_id = gatt.next_conn_id++;
    // A peer that starts its own exchange has its bearer at its MTU from the
    // start; another one stays at the ATT minimum until we ask.
    p.own_mtu = mtu;
    // For example, mtu 185 gives a bearer of 185 when the peer starts the exchange, and 23
    // otherwise. own_mtu keeps 185 either way.
    p.mtu = starts_exchange ? std::max<uint16_t>(mtu, 23) : 23;
    p.exchange_error = exchange_error;
    // The map holds a copy, so later changes must go through gatt.phones, not through p.
    gatt.phones[p.id] = p;
    return p.id;
}

void Sim::Impl::PhoneGattConnectLocked(SimPhone& p)
{
    // Connecting twice sends nothing the second time.
    if (p.connected) return;
    p.connected = true;
    BTS_GATT_Device_Connection_Data_t dc{};
    dc.conn_id = p.conn_id;
    dc.conn_type = BTS_GATT_CONNECTION_TYPE_LE;
    dc.address_type = p.address_type;
    dc.address = ToAir(p.address);
    dc.mtu = p.mtu;
    // The device connection goes to the stack callback before the server connection reaches each
    // distinct service callback, in that queue order.
    ToConnectionCallback(*this, p.stack_id, BTS_GATT_CET_DEVICE_CONNECTION, dc);
    BTS_GATT_Server_Connection_Data_t sc{};
    sc.conn_id = p.conn_id;
    sc.conn_type = BTS_GATT_CONNECTION_TYPE_LE;
    sc.address_type = p.address_type;
    sc.address = ToAir(p.address);
    sc.mtu = p.mtu;
    ToServices(*this, p.stack_id, BTS_GATT_SET_CONNECTION, sc);
}

void Sim::Impl::PhoneRoomLocked(SimPhone& p)
{
    // Room is reported at most once per request, because room_wanted is cleared. It is reported
    // only when not held, while connected, and with fewer queued notifications than
    // gatt_queue_depth.
    if (hold_queue_room || !p.room_wanted || !p.connected || p.queued_notifications >= ctrl.gatt_queue_depth) return;
    p.room_wanted = false;
    BTS_GATT_Queue_Room_Data_t d{p.conn_id, BTS_GATT_CONNECTION_TYPE_LE, ToAir(p.address)};
    ToConnectionCallback(*this, p.stack_id, BTS_GATT_CET_QUEUE_ROOM, d);
}

// Each deadline is the previous one plus pace_us rather than now plus pace_us, so ticks keep a
// fixed cadence. For example, due 1000 with pace 500 gives 1500, then 2000. The captured
// generation makes a timer stale once PacePhone or disconnection bumps it.
void Sim::Impl::SchedulePaceLocked(SimPhone& p)
{
    Timer t;
    uint32_t id = p.id;
    uint32_t generation = p.pace_generation;
    t.internal = [this, id, generation] {
        auto it = gatt.phones.find(id);
        if (it == gatt.phones.end()) return;
        SimPhone& ph = it->second;
        if (!ph.connected || ph.pace_us == 0 || ph.pace_generation != generation) return;
        // Each tick moves at most pace_count events from air to events, counting each one off
        // queued_notifications. It then delivers them, may report room, and schedules the next
        // tick.
        for (uint32_t n = 0; n < ph.pace_count && !ph.air.empty(); ++n) {
            ph.events.push_back(std::move(ph.air.front()));
            ph.air.pop_front();
            --ph.queued_notifications;
        }
        PhoneEventsAddedLocked(ph);
        PhoneRoomLocked(ph);
        SchedulePaceLocked(ph);
    };
    p.pace_due_us += p.pace_us;
    // In manual mode the tick goes on the ordinary timer list. Otherwise it goes on radio_ticks
    // with a sequence number from next_seq.
    if (manual.load()) {
        AddTimerLocked(p.pace_due_us, std::move(t));
        return;
    }
    t.seq = next_seq++;
    // Earliest is decided before inserting, against the current first key, so an equal deadline
    // does not count as sooner.
    const bool earliest = radio_ticks.empty() || p.pace_due_us < radio_ticks.begin()->first;
    radio_ticks.emplace(p.pace_due_us, std::move(t));
    // An idle event thread waits for the earliest tick: this one is sooner.
    if (earliest && event_idle) EventNotifyLocked(false);
}

void Sim::Impl::PhoneGattDisconnectLocked(SimPhone& p)
{
    if (!p.connected) return;
    p.connected = false;
    p.air.clear();
    p.queued_notifications = 0;
    p.room_wanted = false;
    // Bumping the generation makes any pacing timer still queued return without acting.
    ++p.pace_generation;
    if (SimGattStack* g = GattStack(p.stack_id)) {
        // Drops this phone's outstanding transactions, so a late answer from a service finds no
        // pending entry.
        for (auto t = g->pending.begin(); t != g->pending.end();) {
            if (t->second.phone == p.id) t = g->pending.erase(t);
            else ++t;
        }
    }
    p.unconfirmed.clear();
    if (hold_gatt_disconnection) {
        // The copy is replayed with connected forced true so it gets past the guard at the top and
        // sends the events. The live phone, already marked disconnected, is not touched again.
        SimPhone ended = p;
        held_gatt_disconnection.push_back([this, ended]() mutable {
            ended.connected = true;
            PhoneGattDisconnectLocked(ended);
        });
        return;
    }
    // Teardown goes to the stack callback first, then to each distinct service callback, mirroring
    // the connect order.
    BTS_GATT_Device_Disconnection_Data_t dd{};
    dd.conn_id = p.conn_id;
    dd.conn_type = BTS_GATT_CONNECTION_TYPE_LE;
    dd.address_type = p.address_type;
    dd.address = ToAir(p.address);
    ToConnectionCallback(*this, p.stack_id, BTS_GATT_CET_DEVICE_DISCONNECTION, dd);
    BTS_GATT_Server_Disconnection_Data_t sd{};
    sd.conn_id = p.conn_id;
    sd.conn_type = BTS_GATT_CONNECTION_TYPE_LE;
    sd.address_type = p.address_type;
    sd.address = ToAir(p.address);
    ToServices(*this, p.stack_id, BTS_GATT_SET_DISCONNECTION, sd);
}

uint32_t Sim::PhoneConnectGatt(const Address& address, uint32_t address_type, uint16_t mtu)
{
    std::lock_guard<std::mutex> lk(impl_->mu);
    auto& m = *impl_;
    unsigned stack_id = m.GattStackId();
    // Returns 0 when no GATT stack is open or mtu is under the ATT minimum of 23. Otherwise the
    // phone is connected at once, without an LE link.
    if (!stack_id || mtu < 23) return 0;
    uint32_t id = m.NewPhoneLocked(stack_id, address, address_type, mtu);
    m.PhoneGattConnectLocked(m.gatt.phones[id]);
    return id;
}

void Sim::PhoneDisconnect(uint32_t phone)
{
    std::lock_guard<std::mutex> lk(impl_->mu);
    auto& m = *impl_;
    auto it = m.gatt.phones.find(phone);
    // An unknown phone is ignored. A known one stays in gatt.phones after disconnecting.
    if (it == m.gatt.phones.end()) return;
    // A phone on an LE link takes the link down with it.
    if (it->second.link) m.EndLinkLocked(it->second.link, BTS_HCI_REMOTE_USER_TERMINATED, false);
    else m.PhoneGattDisconnectLocked(it->second);
}

void Sim::HoldGattDisconnection(bool hold)
{
    std::lock_guard<std::mutex> lk(impl_->mu);
    auto& m = *impl_;
    m.hold_gatt_disconnection = hold;
    // Releasing the hold replays the held reports in the order they were held. Swapping first
    // empties the list before any replay runs.
    if (hold) return;
    std::vector<std::function<void()>> held;
    held.swap(m.held_gatt_disconnection);
    for (auto& report : held) report();
}

bool Sim::PhoneAttachGatt(uint32_t phone)
{
    std::lock_guard<std::mutex> lk(impl_->mu);
    auto& m = *impl_;
    auto it = m.gatt.phones.find(phone);
    // Only attaches a phone that has a link, is not already GATT-connected, and whose stack has
    // GATT state.
    if (it == m.gatt.phones.end() || !it->second.link || it->second.connected || !m.GattStack(it->second.stack_id))
        return false;
    m.PhoneGattConnectLocked(it->second);
    return true;
}

bool Sim::PhoneExchangeMtu(uint32_t phone, uint16_t mtu)
{
    std::lock_guard<std::mutex> lk(impl_->mu);
    auto& m = *impl_;
    auto it = m.gatt.phones.find(phone);
    if (it == m.gatt.phones.end() || !it->second.connected) return false;
    SimPhone& p = it->second;
    // Both sides take the smaller of the two; ours is the largest ATT allows.
    // The stack reports a faulty peer's offer below the ATT minimum as it
    // came, while the bearer itself cannot go below 23.
    p.own_mtu = mtu;
    // For example, an offer of 600 sets a bearer of 517 and reports 517. An offer of 10 sets a
    // bearer of 23 but reports 10.
    p.mtu = std::max<uint16_t>(std::min<uint16_t>(mtu, 517), 23);
    BTS_GATT_MTU_Update_Data_t d{};
    d.conn_id = p.conn_id;
    d.conn_type = BTS_GATT_CONNECTION_TYPE_LE;
    d.address = ToAir(p.address);
    d.mtu = std::min<uint16_t>(mtu, 517);
    ToConnectionCallback(m, p.stack_id, BTS_GATT_CET_MTU_UPDATE, d);
    return true;
}

bool Sim::PhoneRead(uint32_t phone, uint16_t handle, uint16_t offset)
{
    std::lock_guard<std::mutex> lk(impl_->mu);
    auto& m = *impl_;
    auto it = m.gatt.phones.find(phone);
    // Returns false only for an unknown or disconnected phone or a missing stack. A bad handle
    // still returns true, with an Invalid Handle error queued to the phone.
    if (it == m.gatt.phones.end() || !it->second.connected) return false;
    SimPhone& p = it->second;
    Target t = Find(m, p, handle);
    if (!t.g) return false;
    PhoneEvent ev;
    ev.handle = handle;
    if (!t.attr) {
        ev.kind = PhoneEvent::Kind::ErrorResponse;
        ev.error = kAttInvalidHandle;
        m.PhoneEventLocked(phone, std::move(ev));
        return true;
    }
    if (IsDeclaration(t.attr->kind)) {
        std::vector<uint8_t> v = DeclarationValue(*t.g, *t.attr);
        // An offset equal to the value length is accepted and gives an empty read. Only an offset
        // past the end gets Invalid Offset.
        if (offset > v.size()) {
            ev.kind = PhoneEvent::Kind::ErrorResponse;
            ev.error = kAttInvalidOffset;
        } else {
            ev.kind = PhoneEvent::Kind::ReadResponse;
            // At most mtu - 1 bytes are returned. With mtu 23 and a 30-byte value, offset 0 gives
            // 22 bytes and offset 22 gives the last 8.
            ev.value.assign(v.begin() + offset, v.begin() + std::min<size_t>(v.size(), offset + size_t(p.mtu - 1)));
        }
        m.PhoneEventLocked(phone, std::move(ev));
        return true;
    }
    uint32_t trans = t.g->next_trans++;
    // The pending entry records phone, handle and offset, so the service's answer can be matched
    // to this read by its transaction id.
    t.g->pending[trans] = SimGattPending{phone, SimGattPending::Op::Read, handle, {}, offset};
    auto d = std::make_shared<BTS_GATT_Read_Request_Data_t>();
    d->conn_id = p.conn_id;
    d->trans_id = trans;
    d->conn_type = BTS_GATT_CONNECTION_TYPE_LE;
    d->address = ToAir(p.address);
    d->service_id = t.sv->id;
    // attr_offset is the attribute's index within its service, not the handle.
    d->attr_offset = uint32_t(handle - t.sv->start);
    d->value_offset = offset;
    Deliver(m, p.stack_id, t.sv->id, BTS_GATT_SET_READ_REQUEST, d, d.get(), sizeof *d);
    return true;
}

bool Sim::PhoneWrite(uint32_t phone, uint16_t handle, const std::vector<uint8_t>& value, WriteKind kind,
                     uint16_t offset)
{
    std::lock_guard<std::mutex> lk(impl_->mu);
    auto& m = *impl_;
    auto it = m.gatt.phones.find(phone);
    if (it == m.gatt.phones.end() || !it->second.connected) return false;
    SimPhone& p = it->second;
    Target t = Find(m, p, handle);
    if (!t.g) return false;
    if (!t.attr || IsDeclaration(t.attr->kind)) {
        // Declarations are the stack's own and never writable.
        if (kind != WriteKind::Command) {
            PhoneEvent ev;
            ev.kind = PhoneEvent::Kind::ErrorResponse;
            ev.handle = handle;
            ev.error = t.attr ? 0x03 : kAttInvalidHandle;
            m.PhoneEventLocked(phone, std::move(ev));
        }
        return true;
    }
    uint32_t trans = t.g->next_trans++;
    using Op = SimGattPending::Op;
    // Any kind other than Request, Command and Prepare is treated as Signed.
    Op op = kind == WriteKind::Request   ? Op::Write
            : kind == WriteKind::Command ? Op::WriteCommand
            : kind == WriteKind::Prepare ? Op::Prepare
                                         : Op::Signed;
    t.g->pending[trans] = SimGattPending{phone, op, handle, value, offset};
    // Keeps the value bytes and both request records in one shared allocation, so bytes, &o->w and
    // &o->s stay valid until the callback returns.
    struct Owned {
        std::vector<uint8_t> value;
        BTS_GATT_Write_Request_Data_t w{};
        BTS_GATT_Signed_Write_Data_t s{};
    };
    auto o = std::make_shared<Owned>();
    o->value = value;
    // An empty value is passed as a null pointer with length 0.
    const uint8_t* bytes = o->value.empty() ? nullptr : o->value.data();
    if (kind == WriteKind::Signed) {
        o->s = BTS_GATT_Signed_Write_Data_t{p.conn_id, trans, BTS_GATT_CONNECTION_TYPE_LE, ToAir(p.address), t.sv->id,
                                            uint32_t(handle - t.sv->start), uint32_t(o->value.size()), bytes};
        Deliver(m, p.stack_id, t.sv->id, BTS_GATT_SET_SIGNED_WRITE, o, &o->s, sizeof o->s);
        return true;
    }
    // A plain write request carries no flags. A command and a prepare each carry their own flag,
    // and the offset is passed for all three.
    uint32_t flags = kind == WriteKind::Command   ? BTS_GATT_WRITE_FLAG_NO_RESPONSE
                     : kind == WriteKind::Prepare ? BTS_GATT_WRITE_FLAG_PREPARE
                                                  : 0;
    o->w = BTS_GATT_Write_Request_Data_t{p.conn_id, trans, BTS_GATT_CONNECTION_TYPE_LE, ToAir(p.address), t.sv->id,
                                         uint32_t(handle - t.sv->start), offset, flags, uint32_t(o->value.size()),
                                         bytes};
    Deliver(m, p.stack_id, t.sv->id, BTS_GATT_SET_WRITE_REQUEST, o, &o->w, sizeof o->w);
    return true;
}

bool Sim::PhoneExecute(uint32_t phone, bool cancel)
{
    std::lock_guard<std::mutex> lk(impl_->mu);
    auto& m = *impl_;
    auto it = m.gatt.phones.find(phone);
    if (it == m.gatt.phones.end() || !it->second.connected) return false;
    SimPhone& p = it->second;
    SimGattStack* g = m.GattStack(p.stack_id);
    // An execute needs at least one registered service, because it is delivered to the first entry
    // of services rather than per handle.
    if (!g || g->services.empty()) return false;
    uint32_t trans = g->next_trans++;
    g->pending[trans] = SimGattPending{phone, SimGattPending::Op::Execute, 0, {}, 0};
    auto d = std::make_shared<BTS_GATT_Execute_Write_Request_Data_t>();
    *d = BTS_GATT_Execute_Write_Request_Data_t{p.conn_id, trans, BTS_GATT_CONNECTION_TYPE_LE, ToAir(p.address),
                                               uint8_t(cancel ? 1 : 0)};
    Deliver(m, p.stack_id, g->services.begin()->first, BTS_GATT_SET_EXECUTE_WRITE_REQUEST, d, d.get(), sizeof *d);
    return true;
}

std::vector<PhoneEvent> Sim::PhoneEvents(uint32_t phone)
{
    std::lock_guard<std::mutex> lk(impl_->mu);
    auto it = impl_->gatt.phones.find(phone);
    if (it == impl_->gatt.phones.end()) return {};
    SimPhone& p = it->second;
    // Draining an unpaced phone counts its notifications as taken, which may report queue room. A
    // paced phone's count falls only as its ticks move events.
    if (!p.pace_us) {
        p.queued_notifications = 0;
        impl_->PhoneRoomLocked(p);
    }
    return std::exchange(p.events, {});
}

// A count of 0 turns pacing off whatever the interval, so (1000, 0) leaves the phone unpaced.
// Bumping the generation cancels any earlier tick chain.
bool Sim::PacePhone(uint32_t phone, uint32_t interval_us, uint32_t count)
{
    std::lock_guard<std::mutex> lk(impl_->mu);
    auto& m = *impl_;
    auto it = m.gatt.phones.find(phone);
    if (it == m.gatt.phones.end() || !it->second.connected) return false;
    SimPhone& p = it->second;
    ++p.pace_generation;
    p.pace_us = count ? interval_us : 0;
    p.pace_count = count;
    if (p.pace_us) {
        // The first tick falls one interval after now, because SchedulePaceLocked adds pace_us
        // before queuing.
        p.pace_due_us = m.NowUs();
        m.SchedulePaceLocked(p);
        return true;
    }
    // Back to taking everything at each PhoneEvents: what was on the air arrives.
    for (auto& ev : p.air) p.events.push_back(std::move(ev));
    p.air.clear();
    m.PhoneEventsAddedLocked(p);
    return true;
}

bool Sim::StreamPhoneEvents(uint32_t phone, PhoneEventSink sink)
{
    std::lock_guard<std::mutex> lk(impl_->mu);
    auto it = impl_->gatt.phones.find(phone);
    if (it == impl_->gatt.phones.end()) return false;
    it->second.sink = std::move(sink);
    impl_->PhoneEventsAddedLocked(it->second);
    return true;
}

void Sim::HoldQueueRoom(bool hold)
{
    std::lock_guard<std::mutex> lk(impl_->mu);
    auto& m = *impl_;
    m.hold_queue_room = hold;
    if (hold) return;
    // Releasing the hold retries queue room for every phone. Each one is still checked for
    // room_wanted, connection and depth.
    for (auto& entry : m.gatt.phones) m.PhoneRoomLocked(entry.second);
}

size_t Sim::PhoneQueuedNotifications(uint32_t phone) const
{
    std::lock_guard<std::mutex> lk(impl_->mu);
    auto it = impl_->gatt.phones.find(phone);
    return it == impl_->gatt.phones.end() ? 0 : it->second.queued_notifications;
}

bool Sim::PhoneConfirm(uint32_t phone, uint32_t status)
{
    std::lock_guard<std::mutex> lk(impl_->mu);
    auto& m = *impl_;
    auto it = m.gatt.phones.find(phone);
    // Confirmations answer indications oldest first. With nothing unconfirmed, the call fails.
    if (it == m.gatt.phones.end() || !it->second.connected || it->second.unconfirmed.empty()) return false;
    SimPhone& p = it->second;
    uint32_t trans = p.unconfirmed.front();
    p.unconfirmed.erase(p.unconfirmed.begin());
    auto sc = std::find(p.service_changed.begin(), p.service_changed.end(), trans);
    // A transaction listed as a service-changed indication is confirmed to the stack callback with
    // the given status. Any other goes to every distinct service callback.
    if (sc != p.service_changed.end()) {
        p.service_changed.erase(sc);
        BTS_GATT_Service_Changed_Confirmation_Data_t d{p.conn_id, BTS_GATT_CONNECTION_TYPE_LE, ToAir(p.address),
                                                       status};
        ToConnectionCallback(m, p.stack_id, BTS_GATT_CET_SERVICE_CHANGED_CONFIRMATION, d);
        return true;
    }
    BTS_GATT_Confirmation_Data_t d{p.conn_id, trans, BTS_GATT_CONNECTION_TYPE_LE, ToAir(p.address), status};
    ToServices(m, p.stack_id, BTS_GATT_SET_CONFIRMATION, d);
    return true;
}

bool Sim::PhoneSubscribeServiceChanged(uint32_t phone, uint16_t cccd)
{
    std::lock_guard<std::mutex> lk(impl_->mu);
    auto& m = *impl_;
    auto it = m.gatt.phones.find(phone);
    if (it == m.gatt.phones.end() || !it->second.connected || !m.GattStack(it->second.stack_id)) return false;
    SimPhone& p = it->second;
    // Only forwards the written cccd value to the stack. Nothing is recorded on the phone.
    BTS_GATT_Service_Changed_CCCD_Update_Data_t d{p.conn_id, BTS_GATT_CONNECTION_TYPE_LE, ToAir(p.address), cccd};
    ToConnectionCallback(m, p.stack_id, BTS_GATT_CET_SERVICE_CHANGED_CCCD_UPDATE, d);
    return true;
}

bool Sim::PhoneReadServiceChanged(uint32_t phone)
{
    std::lock_guard<std::mutex> lk(impl_->mu);
    auto& m = *impl_;
    auto it = m.gatt.phones.find(phone);
    if (it == m.gatt.phones.end() || !it->second.connected) return false;
    SimPhone& p = it->second;
    SimGattStack* g = m.GattStack(p.stack_id);
    if (!g) return false;
    uint32_t trans = g->next_trans++;
    // Handle 0 marks that this read is answered by the stack rather than by a service.
    g->pending[trans] = SimGattPending{phone, SimGattPending::Op::ServiceChangedRead, 0, {}, 0};
    BTS_GATT_Service_Changed_Read_Data_t d{p.conn_id, trans, BTS_GATT_CONNECTION_TYPE_LE, ToAir(p.address)};
    ToConnectionCallback(m, p.stack_id, BTS_GATT_CET_SERVICE_CHANGED_READ_REQUEST, d);
    return true;
}

namespace {

// primary is written only when the kind is a service declaration.
bool IsService(uint32_t kind, bool& primary)
{
    switch (kind) {
    case BTS_GATT_AK_PRIMARY_SERVICE_16:
    case BTS_GATT_AK_PRIMARY_SERVICE_128:
    case BTS_GATT_AK_PRIMARY_SERVICE_32: primary = true; return true;
    case BTS_GATT_AK_SECONDARY_SERVICE_16:
    case BTS_GATT_AK_SECONDARY_SERVICE_128:
    case BTS_GATT_AK_SECONDARY_SERVICE_32: primary = false; return true;
    default: return false;
    }
}

bool IsCharacteristicDeclaration(uint32_t kind)
{
    return kind == BTS_GATT_AK_CHARACTERISTIC_DECLARATION_16 || kind == BTS_GATT_AK_CHARACTERISTIC_DECLARATION_128 ||
           kind == BTS_GATT_AK_CHARACTERISTIC_DECLARATION_32;
}

bool IsDescriptor(uint32_t kind)
{
    return kind == BTS_GATT_AK_DESCRIPTOR_16 || kind == BTS_GATT_AK_DESCRIPTOR_128 || kind == BTS_GATT_AK_DESCRIPTOR_32;
}

} // namespace

// Returns nullopt for an unknown or disconnected phone or a missing stack. Otherwise it builds the
// database as a client's discovery would see it, walking the tables in handle order.
std::optional<std::vector<PhoneService>> Sim::PhoneDiscover(uint32_t phone) const
{
    std::lock_guard<std::mutex> lk(impl_->mu);
    auto& m = *impl_;
    auto it = m.gatt.phones.find(phone);
    if (it == m.gatt.phones.end() || !it->second.connected) return std::nullopt;
    SimGattStack* g = m.GattStack(it->second.stack_id);
    if (!g) return std::nullopt;
    std::vector<const SimGattService*> tables;
    for (const auto& [id, sv] : g->services) tables.push_back(&sv);
    std::sort(tables.begin(), tables.end(),
              [](const SimGattService* a, const SimGattService* b) { return a->start < b->start; });
    std::vector<PhoneService> found;
    // A table may hold several services: each declaration opens a group
    // that ends where the next one starts or the table ends.
    for (const SimGattService* sv : tables) {
        for (const GattAttribute& a : sv->attributes) {
            bool primary = true;
            if (IsService(a.kind, primary)) {
                // An end of 0 marks the group still open, and a new declaration closes it one
                // handle earlier. For example, in a table 0x0001 to 0x0010 with declarations at 1
                // and 8, the groups are 1 to 7 and 8 to 0x10.
                if (!found.empty() && found.back().end == 0) found.back().end = uint16_t(a.handle - 1);
                PhoneService s;
                s.start = a.handle;
                s.primary = primary;
                s.uuid = a.uuid;
                found.push_back(std::move(s));
                continue;
            }
            // Attributes before any service declaration belong to no group and are skipped.
            if (found.empty()) continue;
            PhoneService& s = found.back();
            if (a.kind == BTS_GATT_AK_INCLUDE_DEFINITION) {
                auto inc = g->services.find(a.included_service);
                // An include is recorded by the included service's start handle. One naming an
                // unregistered service is dropped.
                if (inc != g->services.end()) s.includes.push_back(inc->second.start);
            } else if (IsCharacteristicDeclaration(a.kind)) {
                PhoneCharacteristic c;
                c.declaration = a.handle;
                c.value = uint16_t(a.handle + 1);
                c.properties = a.properties;
                c.uuid = a.uuid;
                s.characteristics.push_back(std::move(c));
            } else if (IsDescriptor(a.kind) && !s.characteristics.empty()) {
                s.characteristics.back().descriptors.push_back(PhoneDescriptor{a.handle, a.uuid});
            }
        }
        // The last group still open closes at the end of its table.
        if (!found.empty() && found.back().end == 0) found.back().end = sv->end;
    }
    return found;
}

bool Sim::WaitPhoneEvents(uint32_t phone, size_t count, int ms)
{
    std::unique_lock<std::mutex> lk(impl_->mu);
    // Returns true once the phone has at least count events waiting in events, and false on
    // timeout or for an unknown phone. Events handed to a sink are cleared and do not count.
    return impl_->cv.wait_for(lk, std::chrono::milliseconds(ms), [&] {
        auto it = impl_->gatt.phones.find(phone);
        return it != impl_->gatt.phones.end() && it->second.events.size() >= count;
    });
}

} // namespace bluetopia_sim
