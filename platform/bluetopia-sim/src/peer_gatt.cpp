// The GATT client calls of the host stack interface, answered by the GATT
// server of the virtual peripheral at the other end of the connection.
#include <algorithm>
#include <cstring>
#include <memory>

#include "call.h"

using namespace bluetopia_sim::call;
using bluetopia_sim::PeerCharacteristic;
using bluetopia_sim::PeerDescriptor;
using bluetopia_sim::PeerService;
using bluetopia_sim::SimGattStack;
using PeerGattState = bluetopia_sim::Sim::Impl::PeerGattState;

namespace {

// ATT error codes that the simulated peripheral server answers with: invalid handle, invalid
// offset and invalid attribute value length.
constexpr uint8_t kAttInvalidHandle = 0x01;
constexpr uint8_t kAttInvalidOffset = 0x07;
constexpr uint8_t kAttInvalidLength = 0x0D;

// ATT request opcodes, reported back in error responses so the client can tell which request
// failed.
constexpr uint8_t kOpExchangeMtu = 0x02, kOpRead = 0x0A, kOpReadBlob = 0x0C, kOpWrite = 0x12, kOpPrepare = 0x16, kOpExecute = 0x18;

// The GATT server of the peripheral at the other end of GATT connection `conn_id`.
struct Peer {
    // The peripheral id; 0 is never stored here, since FindPeer skips links without a peripheral.
    uint32_t id = 0;
    // Points into peer_gatt, which operator[] creates on first use.
    PeerGattState* p = nullptr;
    // The phone's negotiated MTU, taken from the phone record at lookup time.
    uint16_t mtu = 23;
};

// Goes through the connected phone on `conn_id` to the link that joins that phone to a peripheral.
// A connection to a plain phone, with no peripheral link, finds no peer.
bool FindPeer(unsigned stack_id, uint32_t conn_id, Peer& out)
{
    auto& m = I();
    for (auto& [phone_id, ph] : m.gatt.phones) {
        if (ph.stack_id != stack_id || ph.conn_id != conn_id || !ph.connected) continue;
        for (auto& [h, l] : m.links) {
            if (l.info.phone != phone_id || !l.info.peripheral) continue;
            out = Peer{l.info.peripheral, &m.peer_gatt[l.info.peripheral], ph.mtu};
            return true;
        }
    }
    return false;
}

// Searches characteristic values and descriptors only. Service and characteristic declaration
// handles are not found and read as an invalid handle. The pointer stays valid only until the
// database is replaced.
std::vector<uint8_t>* ValueOf(PeerGattState& p, uint16_t handle)
{
    for (auto& s : p.db)
        for (auto& c : s.characteristics) {
            if (c.handle == handle) return &c.value;
            for (auto& d : c.descriptors)
                if (d.handle == handle) return &d.value;
        }
    return nullptr;
}

// `type` selects which of `error` and `value` the callback gets; `bytes` owns the value storage.
struct Reply {
    uint32_t type = 0;
    BTS_GATT_Client_Error_Data_t error{};
    BTS_GATT_Client_Value_Data_t value{};
    std::vector<uint8_t> bytes;
};

// The shared_ptr keeps the Reply alive until the queued callback has run.
void Deliver(unsigned stack_id, std::shared_ptr<Reply> r, BTS_GATT_Client_Event_Callback_t cb, void* param)
{
    I().QueueEventLocked(stack_id, [r, cb, param, stack_id]() -> std::function<void()> {
        return [r, cb, param, stack_id] {
            if (r->type == BTS_GATT_CLIENT_ERROR_RESPONSE) {
                BTS_GATT_Event_t ev{r->type, sizeof r->error, &r->error};
                cb(stack_id, &ev, param);
            } else {
                // The pointer into `bytes` is set just before the callback, so it refers to the
                // Reply's own storage.
                r->value.value = r->bytes.empty() ? nullptr : r->bytes.data();
                r->value.length = uint32_t(r->bytes.size());
                BTS_GATT_Event_t ev{r->type, sizeof r->value, &r->value};
                cb(stack_id, &ev, param);
            }
        };
    });
}

// The answer of the peripheral's server to one request: an ATT error, or a
// response of `type` with `bytes`.
int Answer(Call& c, unsigned stack_id, uint32_t peer, uint32_t conn_id, uint8_t opcode, uint16_t handle, uint16_t offset,
           uint8_t att_error, uint32_t type, std::vector<uint8_t> bytes, BTS_GATT_Client_Event_Callback_t cb,
           void* param)
{
    // Not null: every caller has passed Start, which checks the stack.
    SimGattStack* g = I().GattStack(stack_id);
    // The transaction id is used even when the peer stays silent, so ids keep advancing.
    uint32_t trans = g->next_trans++;
    auto r = std::make_shared<Reply>();
    if (att_error) {
        r->type = BTS_GATT_CLIENT_ERROR_RESPONSE;
        r->error = BTS_GATT_Client_Error_Data_t{conn_id, trans, BTS_GATT_CLIENT_ERROR_TYPE_ATT, opcode, handle,
                                                att_error};
    } else {
        r->type = type;
        r->value = BTS_GATT_Client_Value_Data_t{conn_id, trans, handle, offset, 0, nullptr};
        r->bytes = std::move(bytes);
    }
    // A silent peer leaves the request unanswered, while the caller still gets its transaction id.
    if (!I().peer_gatt[peer].silent) Deliver(stack_id, r, cb, param);
    return c.set(int(trans));
}

// Common checks of a request: the stack, the callback and the peer.
// Gives false (with the call's result set) when the request cannot go.
bool Start(Call& c, unsigned stack_id, uint32_t conn_id, bool need_cb, BTS_GATT_Client_Event_Callback_t cb, Peer& peer)
{
    // A call that already failed keeps its result.
    if (!c.ok()) return false;
    if (!I().GattStack(stack_id) || (need_cb && !cb)) {
        c.set(BTS_ERROR_INVALID_PARAMETER);
        return false;
    }
    if (!FindPeer(stack_id, conn_id, peer)) {
        c.set(-98); // device not connected
        return false;
    }
    return true;
}

// An injected error applies only from its start offset on. With from_offset 10, a read at 0
// succeeds and a blob read at 22 fails.
uint8_t InjectedError(uint32_t peer, uint16_t handle, uint16_t offset)
{
    auto& st = I().peer_gatt[peer];
    auto it = st.errors.find(handle);
    return it != st.errors.end() && offset >= it->second.from_offset ? it->second.code : 0;
}

// Example: for a 30-byte value with offset 22 and max 22, bytes 22 to 29 come back, which is 8
// bytes. An offset at or past the end gives nothing.
std::vector<uint8_t> Slice(const std::vector<uint8_t>& v, size_t offset, size_t max)
{
    if (offset >= v.size()) return {};
    return std::vector<uint8_t>(v.begin() + long(offset), v.begin() + long(std::min(v.size(), offset + max)));
}

int Read(const char* op, unsigned stack_id, uint32_t conn_id, uint16_t handle, uint16_t offset, bool blob,
         BTS_GATT_Client_Event_Callback_t cb, void* param)
{
    Call c(op, stack_id, Args(stack_id, conn_id, handle, offset));
    Peer peer;
    if (!Start(c, stack_id, conn_id, true, cb, peer)) return c.result();
    uint8_t opcode = blob ? kOpReadBlob : kOpRead;
    const std::vector<uint8_t>* v = ValueOf(*peer.p, handle);
    uint8_t err = !v ? kAttInvalidHandle : InjectedError(peer.id, handle, offset);
    // An offset equal to the length is allowed and reads empty; only an offset past the end is an
    // error.
    if (!err && v && offset > v->size()) err = kAttInvalidOffset;
    // A read response holds MTU-1 bytes, so at MTU 23 each read returns up to 22.
    std::vector<uint8_t> bytes = v && !err ? Slice(*v, offset, size_t(peer.mtu - 1)) : std::vector<uint8_t>{};
    return Answer(c, stack_id, peer.id, conn_id, opcode, handle, offset, err,
                  blob ? BTS_GATT_CLIENT_READ_LONG_RESPONSE : BTS_GATT_CLIENT_READ_RESPONSE, std::move(bytes), cb,
                  param);
}

// Copies at most 16 bytes and records the length used; an empty input leaves a zeroed UUID of
// length 0.
void ToStackUuid(const std::vector<uint8_t>& in, BTS_GATT_UUID_t& out)
{
    out = BTS_GATT_UUID_t{};
    out.length = uint8_t(std::min<size_t>(in.size(), 16));
    std::memcpy(out.b, in.data(), out.length);
}

// One discovery service event and the storage its pointers refer to.
struct ServiceEvent {
    BTS_GATT_Discovery_Service_Data_t data{};
    std::vector<BTS_GATT_Discovered_Include_t> includes;
    std::vector<BTS_GATT_Discovered_Characteristic_t> chars;
    std::vector<std::vector<BTS_GATT_Discovered_Descriptor_t>> descs;
};

std::shared_ptr<ServiceEvent> MakeServiceEvent(const PeerGattState& p, const PeerService& s, uint32_t conn_id)
{
    auto e = std::make_shared<ServiceEvent>();
    e->data.conn_id = conn_id;
    e->data.handle = s.handle;
    e->data.end_handle = s.end;
    ToStackUuid(s.uuid, e->data.uuid);
    for (uint16_t inc : s.includes) {
        BTS_GATT_Discovered_Include_t d{};
        d.handle = inc;
        for (const auto& other : p.db)
            if (other.handle == inc) ToStackUuid(other.uuid, d.uuid);
        e->includes.push_back(d);
    }
    e->descs.resize(s.characteristics.size());
    for (size_t i = 0; i < s.characteristics.size(); ++i) {
        const PeerCharacteristic& ch = s.characteristics[i];
        for (const PeerDescriptor& d : ch.descriptors) {
            BTS_GATT_Discovered_Descriptor_t dd{};
            dd.handle = d.handle;
            ToStackUuid(d.uuid, dd.uuid);
            e->descs[i].push_back(dd);
        }
        BTS_GATT_Discovered_Characteristic_t cd{};
        cd.handle = ch.handle;
        cd.properties = ch.properties;
        ToStackUuid(ch.uuid, cd.uuid);
        cd.descriptor_count = uint32_t(e->descs[i].size());
        cd.descriptors = e->descs[i].empty() ? nullptr : e->descs[i].data();
        e->chars.push_back(cd);
    }
    // The array pointers are taken only after all push_backs, since a push may reallocate
    // `includes` or `chars`.
    e->data.include_count = uint32_t(e->includes.size());
    e->data.includes = e->includes.empty() ? nullptr : e->includes.data();
    e->data.characteristic_count = uint32_t(e->chars.size());
    e->data.characteristics = e->chars.empty() ? nullptr : e->chars.data();
    return e;
}

} // namespace

extern "C" {

int BTS_GATT_Read_Value_Request(unsigned int stack_id, uint32_t conn_id, uint16_t handle,
                                BTS_GATT_Client_Event_Callback_t cb, void* param)
{
    // A plain read always starts at offset 0.
    return Read("BTS_GATT_Read_Value_Request", stack_id, conn_id, handle, 0, false, cb, param);
}

int BTS_GATT_Read_Long_Value_Request(unsigned int stack_id, uint32_t conn_id, uint16_t handle, uint16_t offset,
                                     BTS_GATT_Client_Event_Callback_t cb, void* param)
{
    return Read("BTS_GATT_Read_Long_Value_Request", stack_id, conn_id, handle, offset, true, cb, param);
}

int BTS_GATT_Write_Request(unsigned int stack_id, uint32_t conn_id, uint16_t handle, uint16_t length,
                           const uint8_t* value, BTS_GATT_Client_Event_Callback_t cb, void* param)
{
    Call c("BTS_GATT_Write_Request", stack_id, Args(stack_id, conn_id, handle, length));
    Peer peer;
    if (!Start(c, stack_id, conn_id, true, cb, peer)) return c.result();
    if (length && !value) return c.set(BTS_ERROR_INVALID_PARAMETER);
    std::vector<uint8_t>* v = ValueOf(*peer.p, handle);
    uint8_t err = !v ? kAttInvalidHandle : InjectedError(peer.id, handle, 0);
    // The write payload is limited to MTU-3, which is 20 bytes at MTU 23.
    if (!err && length > peer.mtu - 3) err = kAttInvalidLength;
    // A write replaces the whole value, so its length becomes `length`.
    if (!err) v->assign(value, value + length);
    return Answer(c, stack_id, peer.id, conn_id, kOpWrite, handle, 0, err, BTS_GATT_CLIENT_WRITE_RESPONSE, {}, cb, param);
}

int BTS_GATT_Write_Without_Response_Request(unsigned int stack_id, uint32_t conn_id, uint16_t handle,
                                            uint16_t length, const uint8_t* value)
{
    Call c("BTS_GATT_Write_Without_Response_Request", stack_id, Args(stack_id, conn_id, handle, length));
    Peer peer;
    if (!Start(c, stack_id, conn_id, false, nullptr, peer)) return c.result();
    if (length && !value) return c.set(BTS_ERROR_INVALID_PARAMETER);
    // A command gets no answer: what the server refuses is simply lost.
    std::vector<uint8_t>* v = ValueOf(*peer.p, handle);
    // Returns `length` even when the server dropped the command.
    if (v && !InjectedError(peer.id, handle, 0) && length <= peer.mtu - 3) v->assign(value, value + length);
    return c.set(int(length));
}

int BTS_GATT_Prepare_Write_Request(unsigned int stack_id, uint32_t conn_id, uint16_t handle, uint16_t length,
                                   uint16_t offset, const uint8_t* value, BTS_GATT_Client_Event_Callback_t cb,
                                   void* param)
{
    Call c("BTS_GATT_Prepare_Write_Request", stack_id, Args(stack_id, conn_id, handle, length, offset));
    Peer peer;
    if (!Start(c, stack_id, conn_id, true, cb, peer)) return c.result();
    if (length && !value) return c.set(BTS_ERROR_INVALID_PARAMETER);
    std::vector<uint8_t>* v = ValueOf(*peer.p, handle);
    uint8_t err = !v ? kAttInvalidHandle : InjectedError(peer.id, handle, offset);
    // A prepare write also carries a 2-byte offset, so the limit is MTU-5, which is 18 bytes at
    // MTU 23.
    if (!err && length > peer.mtu - 5) err = kAttInvalidLength;
    std::vector<uint8_t> bytes;
    if (!err) {
        bytes.assign(value, value + length);
        // Queued per peripheral, not per connection, until an execute request applies or discards
        // it.
        I().peer_gatt[peer.id].prepared.push_back({handle, offset, bytes});
    }
    return Answer(c, stack_id, peer.id, conn_id, kOpPrepare, handle, offset, err, BTS_GATT_CLIENT_PREPARE_WRITE_RESPONSE,
                  std::move(bytes), cb, param);
}

int BTS_GATT_Execute_Write_Request(unsigned int stack_id, uint32_t conn_id, uint8_t execute,
                                   BTS_GATT_Client_Event_Callback_t cb, void* param)
{
    Call c("BTS_GATT_Execute_Write_Request", stack_id, Args(stack_id, conn_id, int(execute)));
    Peer peer;
    if (!Start(c, stack_id, conn_id, true, cb, peer)) return c.result();
    auto& st = *peer.p;
    uint8_t err = 0;
    uint16_t err_handle = 0;
    // A zero `execute` cancels: the queue is cleared without applying anything.
    if (execute) {
        // Offsets are checked at execution, as ATT servers do.
        for (const auto& w : st.prepared) {
            std::vector<uint8_t>* v = ValueOf(*peer.p, w.handle);
            // The walk stops at the first bad offset; writes earlier in the queue stay applied.
            if (!v || w.offset > v->size()) {
                err = kAttInvalidOffset;
                err_handle = w.handle;
                break;
            }
            // A write may extend the value: 4 bytes at offset 4 with 3 new bytes gives a value of
            // 7 bytes.
            if (v->size() < size_t(w.offset) + w.value.size()) v->resize(size_t(w.offset) + w.value.size());
            std::copy(w.value.begin(), w.value.end(), v->begin() + w.offset);
        }
    }
    // The queue is emptied on success, on error and on cancel alike.
    st.prepared.clear();
    // On success the error handle is 0 and is not reported.
    return Answer(c, stack_id, peer.id, conn_id, kOpExecute, err_handle, 0, err, BTS_GATT_CLIENT_EXECUTE_WRITE_RESPONSE, {},
                  cb, param);
}

int BTS_GATT_Exchange_MTU_Request(unsigned int stack_id, uint32_t conn_id, uint16_t mtu,
                                  BTS_GATT_Client_Event_Callback_t cb, void* param)
{
    Call c("BTS_GATT_Exchange_MTU_Request", stack_id, Args(stack_id, conn_id, mtu));
    if (!c.ok()) return c.result();
    auto& m = I();
    SimGattStack* g = m.GattStack(stack_id);
    // The requested MTU must lie between the ATT minimum of 23 and 517.
    if (!g || !cb || mtu < 23 || mtu > 517) return c.set(BTS_ERROR_INVALID_PARAMETER);
    // Any peer answers: a peripheral's server as well as a phone.
    bluetopia_sim::SimPhone* ph = nullptr;
    // The last connected phone matching the stack and connection wins.
    for (auto& [id, p] : m.gatt.phones)
        if (p.stack_id == stack_id && p.conn_id == conn_id && p.connected) ph = &p;
    if (!ph) return c.set(BTS_ERROR_DEVICE_NOT_CONNECTED);
    uint32_t trans = g->next_trans++;
    uint32_t peripheral = 0;
    for (auto& [h, l] : m.links)
        if (l.info.phone == ph->id) peripheral = l.info.peripheral;
    // A silent peripheral uses up the transaction id and never answers.
    if (peripheral && m.peer_gatt[peripheral].silent) return c.set(int(trans));
    struct Answer {
        uint32_t type;
        BTS_GATT_Client_Error_Data_t error;
        BTS_GATT_Client_Exchange_MTU_Data_t done;
    };
    auto a = std::make_shared<Answer>();
    // An injected exchange error is reported as an ATT error against the MTU exchange opcode.
    if (ph->exchange_error) {
        a->type = BTS_GATT_CLIENT_ERROR_RESPONSE;
        a->error = BTS_GATT_Client_Error_Data_t{conn_id, trans, BTS_GATT_CLIENT_ERROR_TYPE_ATT, kOpExchangeMtu, 0,
                                                ph->exchange_error};
    } else {
        // Both sides take the smaller of the two offers; a faulty peer's
        // answer below the ATT minimum comes as it is.
        const uint16_t taken = std::min(mtu, ph->own_mtu);
        // Example: we offer 247 and the peer's own is 185, so both use 185; a peer offering 20 is
        // reported as 20 while the link keeps 23.
        ph->mtu = std::max<uint16_t>(23, taken);
        a->type = BTS_GATT_CLIENT_EXCHANGE_MTU_RESPONSE;
        a->done = BTS_GATT_Client_Exchange_MTU_Data_t{conn_id, trans, BTS_GATT_CONNECTION_TYPE_LE,
                                                      ToStack(ph->address), taken};
    }
    m.QueueEventLocked(stack_id, [a, cb, param, stack_id]() -> std::function<void()> {
        return [a, cb, param, stack_id] {
            BTS_GATT_Event_t ev = a->type == BTS_GATT_CLIENT_ERROR_RESPONSE
                                      ? BTS_GATT_Event_t{a->type, sizeof a->error, &a->error}
                                      : BTS_GATT_Event_t{a->type, sizeof a->done, &a->done};
            cb(stack_id, &ev, param);
        };
    });
    return c.set(int(trans));
}

int BTS_GATT_Handle_Value_Confirmation(unsigned int stack_id, uint32_t conn_id, uint32_t trans_id)
{
    Call c("BTS_GATT_Handle_Value_Confirmation", stack_id, Args(stack_id, conn_id, trans_id));
    Peer peer;
    if (!Start(c, stack_id, conn_id, false, nullptr, peer)) return c.result();
    auto& st = *peer.p;
    // Only transaction ids recorded by PeerNotify for an indication can be confirmed, and each
    // only once.
    auto it = std::find(st.indications.begin(), st.indications.end(), trans_id);
    if (it == st.indications.end()) return c.set(BTS_ERROR_INVALID_PARAMETER);
    st.indications.erase(it);
    // The count is read back through PeerConfirmations.
    ++st.confirmations;
    return 0;
}

int BTS_GATT_Start_Service_Discovery(unsigned int stack_id, uint32_t conn_id, uint32_t uuid_count,
                                     const BTS_GATT_UUID_t* uuids, BTS_GATT_Discovery_Callback_t cb, void* param)
{
    Call c("BTS_GATT_Start_Service_Discovery", stack_id, Args(stack_id, conn_id, uuid_count));
    Peer peer;
    if (!Start(c, stack_id, conn_id, true, cb, peer)) return c.result();
    if (uuid_count && !uuids) return c.set(BTS_ERROR_INVALID_PARAMETER);
    // Discovery ends early (status 1) at a service whose declaration carries
    // an injected error, as a peer failing a Read By Group Type would.
    if (peer.p->silent) return 0;
    // Events of a discovery that was stopped or restarted are not delivered.
    uint32_t gen = ++peer.p->discovery;
    uint32_t peer_id = peer.id;
    auto current = [peer_id, gen] { return I().peer_gatt[peer_id].discovery == gen; };
    uint32_t status = 0;
    for (const PeerService& s : peer.p->db) {
        // Only primary services are reported; secondaries appear only as includes.
        if (s.secondary) continue;
        // Services before the failing one have already been queued and are still delivered.
        if (InjectedError(peer.id, s.handle, 0)) {
            status = 1;
            break;
        }
        auto e = MakeServiceEvent(*peer.p, s, conn_id);
        I().QueueEventLocked(stack_id, [e, cb, param, stack_id, current]() -> std::function<void()> {
            if (!current()) return {};
            return [e, cb, param, stack_id] {
                BTS_GATT_Event_t ev{BTS_GATT_DISCOVERY_SERVICE, sizeof e->data, &e->data};
                cb(stack_id, &ev, param);
            };
        });
    }
    // The completion event is always queued after the services, with status 0 or 1.
    auto done = std::make_shared<BTS_GATT_Discovery_Complete_Data_t>(BTS_GATT_Discovery_Complete_Data_t{conn_id, status});
    I().QueueEventLocked(stack_id, [done, cb, param, stack_id, current]() -> std::function<void()> {
        if (!current()) return {};
        return [done, cb, param, stack_id] {
            BTS_GATT_Event_t ev{BTS_GATT_DISCOVERY_COMPLETE, sizeof *done, done.get()};
            cb(stack_id, &ev, param);
        };
    });
    return 0;
}

int BTS_GATT_Stop_Service_Discovery(unsigned int stack_id, uint32_t conn_id)
{
    Call c("BTS_GATT_Stop_Service_Discovery", stack_id, Args(stack_id, conn_id));
    Peer peer;
    if (!Start(c, stack_id, conn_id, false, nullptr, peer)) return c.result();
    // Raising the generation drops every queued event of the running discovery.
    ++peer.p->discovery;
    return 0;
}

} // extern "C"

namespace bluetopia_sim {

void Sim::SetPeerAttError(uint32_t peripheral, uint16_t handle, uint8_t code, uint16_t from_offset)
{
    std::lock_guard<std::mutex> lk(impl_->mu);
    auto& errors = impl_->peer_gatt[peripheral].errors;
    // A code of 0 removes the error on that handle.
    if (code) errors[handle] = {code, from_offset};
    else errors.erase(handle);
}

void Sim::SetPeerDatabase(uint32_t peripheral, const std::vector<PeerService>& services)
{
    std::lock_guard<std::mutex> lk(impl_->mu);
    // The database is replaced as a whole; pointers from ValueOf into the old one are no longer
    // valid.
    impl_->peer_gatt[peripheral].db = services;
}

std::vector<uint8_t> Sim::PeerValue(uint32_t peripheral, uint16_t handle) const
{
    std::lock_guard<std::mutex> lk(impl_->mu);
    auto it = impl_->peer_gatt.find(peripheral);
    if (it == impl_->peer_gatt.end()) return {};
    const std::vector<uint8_t>* v = ValueOf(it->second, handle);
    return v ? *v : std::vector<uint8_t>{};
}

bool Sim::PeerNotify(uint32_t peripheral, uint16_t handle, const std::vector<uint8_t>& value, bool indicate)
{
    // stack_mu is taken before mu, because the queued event is built while both are held.
    std::lock_guard<std::recursive_mutex> sl(impl_->stack_mu);
    std::unique_lock<std::mutex> lk(impl_->mu);
    Impl& m = *impl_;
    // Only the first link of this peripheral is used. If its phone is missing or disconnected, the
    // call fails without trying other links.
    for (auto& [h, l] : m.links) {
        if (l.info.peripheral != peripheral) continue;
        auto ph = m.gatt.phones.find(l.info.phone);
        SimGattStack* g = m.GattStack(l.stack_id);
        if (ph == m.gatt.phones.end() || !ph->second.connected || !g) return false;
        auto d = std::make_shared<BTS_GATT_Server_Value_Data_t>();
        auto bytes = std::make_shared<std::vector<uint8_t>>(
            value.begin(), value.begin() + long(std::min<size_t>(value.size(), size_t(ph->second.mtu - 3))));
        d->conn_id = ph->second.conn_id;
        // The event names the peripheral's address, not the phone's.
        d->address = call::ToStack(m.peripherals[peripheral].address);
        d->handle = handle;
        d->length = uint32_t(bytes->size());
        if (indicate) {
            // The indication's transaction id comes from the stack's counter and is recorded for
            // BTS_GATT_Handle_Value_Confirmation.
            d->trans_id = g->next_trans++;
            m.peer_gatt[peripheral].indications.push_back(d->trans_id);
        }
        unsigned stack_id = l.stack_id;
        uint32_t type = indicate ? BTS_GATT_CET_SERVER_INDICATION : BTS_GATT_CET_SERVER_NOTIFICATION;
        // At dispatch the stack is looked up again, and its connection callback receives the
        // event; the event is dropped if the stack is gone.
        m.QueueEventLocked(stack_id, [&m, stack_id, type, d, bytes]() -> std::function<void()> {
            SimGattStack* gs = m.GattStack(stack_id);
            if (!gs) return {};
            auto cb = gs->cb;
            void* param = gs->param;
            return [stack_id, type, d, bytes, cb, param] {
                // The value pointer is set just before the call, so it refers to the shared
                // `bytes` that the closure keeps alive.
                d->value = bytes->empty() ? nullptr : bytes->data();
                BTS_GATT_Event_t ev{type, sizeof *d, d.get()};
                cb(stack_id, &ev, param);
            };
        });
        return true;
    }
    return false;
}

void Sim::SetPeerSilent(uint32_t peripheral, bool silent)
{
    std::lock_guard<std::mutex> lk(impl_->mu);
    impl_->peer_gatt[peripheral].silent = silent;
}

unsigned Sim::PeerConfirmations(uint32_t peripheral) const
{
    std::lock_guard<std::mutex> lk(impl_->mu);
    auto it = impl_->peer_gatt.find(peripheral);
    // An unknown peripheral has 0 confirmations.
    return it == impl_->peer_gatt.end() ? 0 : it->second.confirmations;
}

} // namespace bluetopia_sim
