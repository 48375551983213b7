// The GATT calls of the host stack interface: the GATT layer, registered
// service tables and the server's responses to the virtual phones.
#include <algorithm>
#include <cstring>

#include "call.h"

using namespace bluetopia_sim::call;
using bluetopia_sim::GattAttribute;
using bluetopia_sim::PhoneEvent;
using bluetopia_sim::SimGattPending;
using bluetopia_sim::SimGattService;
using bluetopia_sim::SimGattStack;

namespace {

// UUID length of an attribute kind: 2, 4 or 16 bytes; 0 for an include.
size_t UuidLength(uint32_t kind)
{
    // Kinds not listed here, the 128-bit ones among them, fall to the default of 16 bytes.
    switch (kind) {
    case BTS_GATT_AK_PRIMARY_SERVICE_16:
    case BTS_GATT_AK_SECONDARY_SERVICE_16:
    case BTS_GATT_AK_CHARACTERISTIC_DECLARATION_16:
    case BTS_GATT_AK_CHARACTERISTIC_VALUE_16:
    case BTS_GATT_AK_DESCRIPTOR_16: return 2;
    case BTS_GATT_AK_PRIMARY_SERVICE_32:
    case BTS_GATT_AK_SECONDARY_SERVICE_32:
    case BTS_GATT_AK_CHARACTERISTIC_DECLARATION_32:
    case BTS_GATT_AK_CHARACTERISTIC_VALUE_32:
    case BTS_GATT_AK_DESCRIPTOR_32: return 4;
    case BTS_GATT_AK_INCLUDE_DEFINITION: return 0;
    default: return 16;
    }
}

bool IsServiceDeclaration(uint32_t kind)
{
    // Every kind numbered at or below SECONDARY_SERVICE_128 counts as a service declaration, plus
    // the two 32-bit service kinds.
    return kind <= BTS_GATT_AK_SECONDARY_SERVICE_128 || kind == BTS_GATT_AK_PRIMARY_SERVICE_32 ||
           kind == BTS_GATT_AK_SECONDARY_SERVICE_32;
}

bool DecodeEntry(const BTS_GATT_Attribute_Entry_t& e, GattAttribute& a)
{
    // Kinds numbered past DESCRIPTOR_32 and entries with no value pointer are rejected.
    if (e.kind > BTS_GATT_AK_DESCRIPTOR_32 || !e.value) return false;
    a.flags = e.flags;
    a.kind = e.kind;
    size_t n = UuidLength(e.kind);
    const uint8_t* uuid = nullptr;
    if (IsServiceDeclaration(e.kind)) {
        uuid = static_cast<const BTS_GATT_UUID_Bytes_t*>(e.value)->b;
    } else if (e.kind == BTS_GATT_AK_INCLUDE_DEFINITION) {
        // Includes carry a service id, not a UUID, so `uuid` stays null and a.uuid stays empty.
        std::memcpy(&a.included_service, e.value, sizeof a.included_service);
    } else if (e.kind == BTS_GATT_AK_CHARACTERISTIC_DECLARATION_16 ||
               e.kind == BTS_GATT_AK_CHARACTERISTIC_DECLARATION_128 ||
               e.kind == BTS_GATT_AK_CHARACTERISTIC_DECLARATION_32) {
        auto* d = static_cast<const BTS_GATT_Characteristic_Declaration_t*>(e.value);
        a.properties = d->properties;
        uuid = d->uuid.b;
    } else {
        auto* v = static_cast<const BTS_GATT_Attribute_Value_t*>(e.value);
        // Any entry that carries an initial value makes the whole registration fail.
        if (v->length != 0) return false; // the stack keeps no values
        uuid = v->uuid.b;
    }
    if (uuid) a.uuid.assign(uuid, uuid + n);
    return true;
}

// First free ATT range of `n` handles: after the last placed table if it
// fits there, else the lowest gap.
bool PlaceTable(SimGattStack& g, uint32_t n, uint16_t& start)
{
    auto fits = [&](uint32_t s) {
        // Handle 0 is not a valid ATT handle, and the range must end at or below 0xFFFF: for
        // example, n=5 at s=0xFFFC would end at 0x10000 and is refused.
        if (s == 0 || s + n - 1 > 0xFFFF) return false;
        for (const auto& [id, sv] : g.services)
            if (!(s + n - 1 < sv.start || s > sv.end)) return false;
        return true;
    };
    // next_att is tried first, then handle 1, then the slot just past each placed table in
    // ascending order. Sorting starts at index 2 so that these first two keep their order.
    std::vector<uint32_t> candidates{g.next_att, 1};
    // Example: with tables at 1-5 and 10-20, next_att=21 and n=4, start 21 is taken and next_att
    // becomes 25. If 21 failed, the search would try 1, then 6 and 21.
    for (const auto& [id, sv] : g.services) candidates.push_back(uint32_t(sv.end) + 1);
    std::sort(candidates.begin() + 2, candidates.end());
    for (uint32_t s : candidates) {
        if (fits(s)) {
            start = uint16_t(s);
            // Wraps to 1 once the range reaches the top. For example, s=0xFFF0 with n=16 gives
            // s+n=0x10000, so next_att becomes 1.
            g.next_att = uint16_t(s + n > 0xFFFF ? 1 : s + n);
            return true;
        }
    }
    return false;
}

// Returns null in both failure cases. If `c` already failed, its result is left as is; an unknown
// stack sets INVALID_STATE.
SimGattStack* Gatt(Call& c, unsigned stack_id)
{
    if (!c.ok()) return nullptr;
    SimGattStack* g = I().GattStack(stack_id);
    if (!g) c.set(BTS_ERROR_INVALID_STATE);
    return g;
}

// Takes the phone request of `trans_id`, or null.
bool TakePending(SimGattStack& g, uint32_t trans_id, SimGattPending& out)
{
    auto it = g.pending.find(trans_id);
    if (it == g.pending.end()) return false;
    // The entry is moved out and erased, so the caller now owns the request and it cannot be
    // answered twice.
    out = std::move(it->second);
    g.pending.erase(it);
    return true;
}

uint16_t MtuOf(uint32_t phone)
{
    auto it = I().gatt.phones.find(phone);
    // A phone that is not known counts as having the default ATT MTU of 23.
    return it == I().gatt.phones.end() ? 23 : it->second.mtu;
}

} // namespace

extern "C" {

int BTS_GATT_Initialize(unsigned int stack_id, uint32_t flags, BTS_GATT_Connection_Event_Callback_t cb, void* param)
{
    Call c("BTS_GATT_Initialize", stack_id, Args(stack_id, flags));
    if (!c.ok()) return c.result();
    if (!cb || !(flags & BTS_GATT_INITIALIZE_FLAGS_SUPPORT_LE)) return c.set(BTS_ERROR_INVALID_PARAMETER);
    if (I().GattStack(stack_id)) return c.set(-1002); // context already exists
    SimGattStack& g = I().gatt.stacks[stack_id];
    g.state.initialized = true;
    g.state.flags = flags;
    g.cb = cb;
    g.param = param;
    return 0;
}

int BTS_GATT_Cleanup(unsigned int stack_id)
{
    Call c("BTS_GATT_Cleanup", stack_id, Args(stack_id));
    if (!Gatt(c, stack_id)) return c.result();
    I().GattStackClosedLocked(stack_id);
    return 0;
}

int BTS_GATT_Set_Queuing_Parameters(unsigned int stack_id, uint32_t max_queued, uint32_t threshold,
                                    uint32_t discard_oldest)
{
    Call c("BTS_GATT_Set_Queuing_Parameters", stack_id, Args(stack_id, max_queued, threshold, discard_oldest));
    SimGattStack* g = Gatt(c, stack_id);
    if (!g) return c.result();
    if (threshold > max_queued) return c.set(BTS_ERROR_INVALID_PARAMETER);
    g->state.max_queued = max_queued;
    g->state.threshold = threshold;
    g->state.discard_oldest = discard_oldest;
    return 0;
}

int BTS_GATT_Register_Service(unsigned int stack_id, uint8_t flags, uint32_t count,
                              const BTS_GATT_Attribute_Entry_t* table, BTS_GATT_Handle_Range_t* range,
                              BTS_GATT_Server_Event_Callback_t cb, void* param)
{
    Call c("BTS_GATT_Register_Service", stack_id, Args(stack_id, unsigned(flags), count));
    SimGattStack* g = Gatt(c, stack_id);
    if (!g) return c.result();
    // A table longer than 0xFFFF entries could not fit the 16-bit handle space.
    if (!table || !range || !cb || count == 0 || count > 0xFFFF || !(flags & BTS_GATT_REGISTER_FLAGS_LE))
        return c.set(BTS_ERROR_INVALID_PARAMETER);
    SimGattService sv;
    sv.attributes.resize(count);
    for (uint32_t i = 0; i < count; ++i) {
        // Entry 0 must be a service declaration and no later entry may be one, so each table holds
        // exactly one service.
        if (!DecodeEntry(table[i], sv.attributes[i]) || IsServiceDeclaration(table[i].kind) != (i == 0))
            return c.set(BTS_ERROR_INVALID_PARAMETER);
        // An include names the id of a service already registered on this stack, not a handle.
        if (table[i].kind == BTS_GATT_AK_INCLUDE_DEFINITION && !g->services.count(sv.attributes[i].included_service))
            return c.set(BTS_ERROR_INVALID_PARAMETER);
    }
    // Handles are assigned only after the whole table decoded, so a rejected table leaves next_att
    // and the services map unchanged.
    if (!PlaceTable(*g, count, sv.start)) return c.set(BTS_ERROR_INSUFFICIENT_RESOURCES);
    sv.end = uint16_t(sv.start + count - 1);
    // Handles run in table order. For example, start 30 with count 4 gives handles 30 to 33 and
    // end 33.
    for (uint32_t i = 0; i < count; ++i) sv.attributes[i].handle = uint16_t(sv.start + i);
    sv.id = g->next_service_id++;
    sv.cb = cb;
    sv.param = param;
    range->start = sv.start;
    range->end = sv.end;
    c.add_args(", range=" + std::to_string(sv.start) + "-" + std::to_string(sv.end));
    g->services[sv.id] = std::move(sv);
    return c.set(int(g->next_service_id - 1));
}

int BTS_GATT_Un_Register_Service(unsigned int stack_id, unsigned int service_id)
{
    Call c("BTS_GATT_Un_Register_Service", stack_id, Args(stack_id, service_id));
    SimGattStack* g = Gatt(c, stack_id);
    if (!g) return c.result();
    if (!g->services.erase(service_id)) return c.set(BTS_ERROR_INVALID_PARAMETER);
    return 0;
}

int BTS_GATT_Database_Lock(unsigned int stack_id, uint32_t lock)
{
    Call c("BTS_GATT_Database_Lock", stack_id, Args(stack_id, lock));
    SimGattStack* g = Gatt(c, stack_id);
    if (!g) return c.result();
    // Every call is counted, including an unlock refused below.
    ++g->state.database_lock_calls;
    if (lock) {
        ++g->state.database_locks;
    } else {
        // Locks nest: each lock needs its own unlock, and an unlock with none outstanding is
        // refused.
        if (g->state.database_locks == 0) return c.set(BTS_ERROR_INVALID_STATE);
        --g->state.database_locks;
    }
    return 0;
}

int BTS_GATT_Read_Response(unsigned int stack_id, uint32_t trans_id, uint32_t length, const uint8_t* value)
{
    Call c("BTS_GATT_Read_Response", stack_id, Args(stack_id, trans_id, length));
    SimGattStack* g = Gatt(c, stack_id);
    if (!g) return c.result();
    if (length && !value) return c.set(BTS_ERROR_INVALID_PARAMETER);
    auto it = g->pending.find(trans_id);
    // A transaction of another kind stays pending, so the matching response call can still answer
    // it.
    if (it == g->pending.end() || it->second.op != SimGattPending::Op::Read)
        return c.set(BTS_ERROR_INVALID_PARAMETER);
    SimGattPending p = std::move(it->second);
    g->pending.erase(it);
    PhoneEvent ev;
    ev.kind = PhoneEvent::Kind::ReadResponse;
    ev.handle = p.handle;
    // One read response carries at most MTU - 1 bytes.
    size_t n = std::min<size_t>(length, size_t(MtuOf(p.phone) - 1));
    // A zero length sends a read response with an empty value.
    if (n) ev.value.assign(value, value + n);
    I().PhoneEventLocked(p.phone, std::move(ev));
    return 0;
}

int BTS_GATT_Write_Response(unsigned int stack_id, uint32_t trans_id)
{
    Call c("BTS_GATT_Write_Response", stack_id, Args(stack_id, trans_id));
    SimGattStack* g = Gatt(c, stack_id);
    if (!g) return c.result();
    SimGattPending p;
    if (!TakePending(*g, trans_id, p)) return c.set(BTS_ERROR_INVALID_PARAMETER);
    PhoneEvent ev;
    ev.handle = p.handle;
    // Read, Execute and Service Changed requests cannot be answered here.
    switch (p.op) {
    case SimGattPending::Op::Write: ev.kind = PhoneEvent::Kind::WriteResponse; break;
    case SimGattPending::Op::Prepare:
        ev.kind = PhoneEvent::Kind::PrepareWriteResponse;
        // Prepare responses echo the queued value and offset back to the phone.
        ev.value = p.value;
        ev.offset = p.offset;
        break;
    // A write command is consumed with no event.
    case SimGattPending::Op::WriteCommand: return 0; // nothing goes on the air
    // The taken request is put back so the right response call can still answer it.
    default: g->pending[trans_id] = std::move(p); return c.set(BTS_ERROR_INVALID_PARAMETER);
    }
    I().PhoneEventLocked(p.phone, std::move(ev));
    return 0;
}

int BTS_GATT_Execute_Write_Response(unsigned int stack_id, uint32_t trans_id)
{
    Call c("BTS_GATT_Execute_Write_Response", stack_id, Args(stack_id, trans_id));
    SimGattStack* g = Gatt(c, stack_id);
    if (!g) return c.result();
    auto it = g->pending.find(trans_id);
    if (it == g->pending.end() || it->second.op != SimGattPending::Op::Execute)
        return c.set(BTS_ERROR_INVALID_PARAMETER);
    // The phone id is copied before the erase, which would otherwise leave the iterator dangling.
    uint32_t phone = it->second.phone;
    g->pending.erase(it);
    PhoneEvent ev;
    ev.kind = PhoneEvent::Kind::ExecuteWriteResponse;
    I().PhoneEventLocked(phone, std::move(ev));
    // The stack confirms the finished execution to the server.
    auto ph = I().gatt.phones.find(phone);
    // The phone gets its response either way; the server is told only when the phone still exists
    // and a service is registered.
    if (ph == I().gatt.phones.end() || g->services.empty()) return 0;
    BTS_GATT_Execute_Write_Confirmation_Data_t d{};
    d.conn_id = ph->second.conn_id;
    d.trans_id = trans_id;
    d.conn_type = BTS_GATT_CONNECTION_TYPE_LE;
    // The stack address holds the phone's address bytes in reverse order: b[0] is address[5].
    for (int i = 0; i < 6; ++i) d.address.b[i] = ph->second.address[size_t(5 - i)];
    // The confirmation goes to the callback of the first entry in the services map.
    unsigned service = g->services.begin()->first;
    // The outer lambda looks the stack and service up again when the event is dispatched and
    // returns an empty function to drop it if either is gone. Otherwise it returns the call that
    // runs the callback with its own copy of `d`.
    I().QueueEventLocked(stack_id, [stack_id, service, d]() -> std::function<void()> {
        SimGattStack* gs = I().GattStack(stack_id);
        if (!gs || !gs->services.count(service)) return {};
        auto cb = gs->services[service].cb;
        void* param = gs->services[service].param;
        return [stack_id, cb, param, d] {
            BTS_GATT_Event_t ev{BTS_GATT_SET_EXECUTE_WRITE_CONFIRMATION, sizeof d, &d};
            cb(stack_id, &ev, param);
        };
    });
    return 0;
}

int BTS_GATT_Error_Response(unsigned int stack_id, uint32_t trans_id, uint32_t attr_offset, uint8_t error)
{
    Call c("BTS_GATT_Error_Response", stack_id, Args(stack_id, trans_id, attr_offset, unsigned(error)));
    SimGattStack* g = Gatt(c, stack_id);
    if (!g) return c.result();
    SimGattPending p;
    if (!TakePending(*g, trans_id, p)) return c.set(BTS_ERROR_INVALID_PARAMETER);
    // A write command expects no answer, so an error for it only consumes the transaction.
    if (p.op == SimGattPending::Op::WriteCommand) return 0;
    PhoneEvent ev;
    // Any other pending kind, reads and executes included, gets an ATT error response.
    ev.kind = PhoneEvent::Kind::ErrorResponse;
    ev.handle = p.handle;
    ev.error = error;
    I().PhoneEventLocked(p.phone, std::move(ev));
    return 0;
}

int BTS_GATT_Service_Changed_CCCD_Read_Response(unsigned int stack_id, uint32_t trans_id, uint16_t cccd)
{
    Call c("BTS_GATT_Service_Changed_CCCD_Read_Response", stack_id, Args(stack_id, trans_id, cccd));
    SimGattStack* g = Gatt(c, stack_id);
    if (!g) return c.result();
    auto it = g->pending.find(trans_id);
    if (it == g->pending.end() || it->second.op != SimGattPending::Op::ServiceChangedRead)
        return c.set(BTS_ERROR_INVALID_PARAMETER);
    PhoneEvent ev;
    ev.kind = PhoneEvent::Kind::ServiceChangedConfig;
    // Little-endian: cccd 0x0002 is sent as {0x02, 0x00}.
    ev.value = {uint8_t(cccd), uint8_t(cccd >> 8)};
    I().PhoneEventLocked(it->second.phone, std::move(ev));
    // Erased only after the event is built, because `it` still supplies the phone id.
    g->pending.erase(it);
    return 0;
}

int BTS_GATT_Service_Changed_Indication(unsigned int stack_id, uint32_t conn_id, uint16_t start, uint16_t end)
{
    Call c("BTS_GATT_Service_Changed_Indication", stack_id, Args(stack_id, conn_id, start, end));
    SimGattStack* g = Gatt(c, stack_id);
    if (!g) return c.result();
    // Handle 0 and reversed ranges are refused.
    if (start == 0 || start > end) return c.set(BTS_ERROR_INVALID_PARAMETER);
    for (auto& [id, p] : I().gatt.phones) {
        // Only the first connected phone on this connection receives the indication.
        if (p.stack_id != stack_id || p.conn_id != conn_id || !p.connected) continue;
        uint32_t trans = g->next_trans++;
        // The transaction waits in both lists until the phone confirms it.
        p.unconfirmed.push_back(trans);
        p.service_changed.push_back(trans);
        PhoneEvent ev;
        ev.kind = PhoneEvent::Kind::ServiceChanged;
        // Start then end, each little-endian: start 1 and end 0x0105 give {01, 00, 05, 01}.
        ev.value = {uint8_t(start), uint8_t(start >> 8), uint8_t(end), uint8_t(end >> 8)};
        I().PhoneEventLocked(id, std::move(ev));
        return c.set(int(trans));
    }
    // No connected phone on `conn_id` also counts as a bad parameter.
    return c.set(BTS_ERROR_INVALID_PARAMETER);
}

} // extern "C"

namespace {

// Both pointers point into the simulator's maps and hold only while they are not changed.
struct ValueTarget {
    bluetopia_sim::SimPhone* phone = nullptr;
    const GattAttribute* attr = nullptr;
};

// The phone on connection `conn_id` and the value entry of a registered service.
int FindValue(Call& c, SimGattStack& g, unsigned service_id, uint32_t conn_id, uint32_t attr_offset, ValueTarget& t)
{
    auto sv = g.services.find(service_id);
    // `attr_offset` is an index into the registered table, not an ATT handle.
    if (sv == g.services.end() || attr_offset >= sv->second.attributes.size()) return c.set(BTS_ERROR_INVALID_PARAMETER);
    t.attr = &sv->second.attributes[attr_offset];
    uint32_t k = t.attr->kind;
    // Only characteristic value entries can be notified or indicated.
    if (k != BTS_GATT_AK_CHARACTERISTIC_VALUE_16 && k != BTS_GATT_AK_CHARACTERISTIC_VALUE_128 &&
        k != BTS_GATT_AK_CHARACTERISTIC_VALUE_32)
        return c.set(BTS_ERROR_INVALID_PARAMETER);
    // No break: the last connected phone with this conn_id wins.
    for (auto& [id, p] : I().gatt.phones)
        if (p.connected && p.conn_id == conn_id) t.phone = &p;
    if (!t.phone) return c.set(-98); // device not connected
    return 0;
}

int SendValue(const char* op, unsigned int stack_id, unsigned int service_id, uint32_t conn_id, uint32_t attr_offset,
              uint32_t length, const uint8_t* value, bool indicate)
{
    Call c(op, stack_id, Args(stack_id, service_id, conn_id, attr_offset, length));
    SimGattStack* g = Gatt(c, stack_id);
    if (!g) return c.result();
    if (length && !value) return c.set(BTS_ERROR_INVALID_PARAMETER);
    ValueTarget t;
    if (FindValue(c, *g, service_id, conn_id, attr_offset, t) < 0) return c.result();
    // An indication needs room on the link as a notification does.
    if (t.phone->queued_notifications >= I().ctrl.gatt_queue_depth) {
        // Marks the phone as having turned a sender away for lack of room.
        t.phone->room_wanted = true;
        return c.set(BTS_ERROR_INSUFFICIENT_BUFFER_SPACE);
    }
    PhoneEvent ev;
    ev.kind = indicate ? PhoneEvent::Kind::Indication : PhoneEvent::Kind::Notification;
    ev.handle = t.attr->handle;
    // An ATT notification or indication header takes 3 bytes, so at MTU 23 at most 20 bytes go.
    size_t n = std::min<size_t>(length, size_t(t.phone->mtu - 3));
    if (n) ev.value.assign(value, value + n);
    if (!indicate) {
        ++t.phone->queued_notifications;
        // A phone with a pace queues notifications on `air` instead of getting them at once.
        if (t.phone->pace_us) t.phone->air.push_back(std::move(ev));
        else I().PhoneEventLocked(t.phone->id, std::move(ev));
        return 0;
    }
    // Notifications return 0, while an indication returns its transaction id, which stays in
    // `unconfirmed` until confirmed.
    uint32_t trans = g->next_trans++;
    t.phone->unconfirmed.push_back(trans);
    I().PhoneEventLocked(t.phone->id, std::move(ev));
    return c.set(int(trans));
}

} // namespace

extern "C" {

int BTS_GATT_Handle_Value_Notification(unsigned int stack_id, unsigned int service_id, uint32_t conn_id,
                                       uint32_t attr_offset, uint32_t length, const uint8_t* value)
{
    return SendValue("BTS_GATT_Handle_Value_Notification", stack_id, service_id, conn_id, attr_offset, length, value,
                     false);
}

int BTS_GATT_Handle_Value_Indication(unsigned int stack_id, unsigned int service_id, uint32_t conn_id,
                                     uint32_t attr_offset, uint32_t length, const uint8_t* value)
{
    return SendValue("BTS_GATT_Handle_Value_Indication", stack_id, service_id, conn_id, attr_offset, length, value,
                     true);
}

} // extern "C"
