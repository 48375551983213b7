// GATT server requests and responses.
#include "bt_drivers/bluetopia/bluetopia_gatt_server.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "bt_drivers/bluetopia/bluetopia_common.h"
#include "bt_drivers/bluetopia/bluetopia_gatt_generic_access_service.h"
#include "bt_drivers/bluetopia/bluetopia_gatt_pairing.h"

namespace {

const char kSrc[] = "bt_drivers/bluetopia/bluetopia_gatt_server.cpp";

using Conn = BluetopiaGattServer_conn;

// ATT error codes written into error responses; Prepare, OnWrite, OnExecute and the signed write
// case each pick one of these, while slot statuses are turned into codes by
// BluetopiaGattServer_att_error.
constexpr uint8_t kAttInvalidHandle = 0x01;
constexpr uint8_t kAttRequestNotSupported = 0x06;
constexpr uint8_t kAttPrepareQueueFull = 0x09;
constexpr uint8_t kAttUnlikely = 0x0E;
constexpr uint8_t kAttInsufficientResources = 0x11;
constexpr uint8_t kAttBusy = 0xFE; // a transaction is already open on the link

// Beside its bytes, a waiting value costs its record here and what its
// caller keeps until the completion (in vedirevo the device layer's pending
// callback and the API's open request: near 1 KiB together); counting them
// bounds a client notifying single bytes as surely as one notifying whole
// MTUs, and bounds the daemon's memory, not only ours.
constexpr size_t kWaitingRecordCost = 1024;

// The charge of one waiting value against BLUETOPIA_GATT_SERVER_MAX_WAITING_BYTES; a 20-byte
// notification costs 1044. Adding and taking both use this function, so waiting_bytes returns to
// its earlier value once a value leaves its queue.
size_t WaitingCost(size_t len)
{
    return len + kWaitingRecordCost;
}

#define ADDR_FMT "[%02X:%02X:%02X:%02X:%02X:%02X]"
#define ADDR_ARGS(a) (a)[0], (a)[1], (a)[2], (a)[3], (a)[4], (a)[5]

// The magic is set by init and cleared just before the object is deleted; every public entry point
// returns early, mostly with 2, when it does not match.
bool Live(const BluetopiaGattServer* s)
{
    return s && s->magic == BLUETOPIA_GATT_SERVER_MAGIC;
}

// The stack's address bytes are reversed here so that they compare with the records' addresses,
// which are kept most significant byte first.
void FromStack(const BTS_BD_ADDR_t& in, uint8_t out[6])
{
    for (int i = 0; i < 6; ++i) out[i] = in.b[5 - i];
}

// A slot's record: a linked connection whose bearer is up.
Conn* FindByConn(BluetopiaGattServer* s, QorvBleConn_s* conn)
{
    // A linked record whose bearer has ended is not returned, so slots calling on such a
    // connection get 18.
    Conn* c = bluetopia_gatt_pairing::ByConn(s->conns, conn);
    return c && c->connected ? c : nullptr;
}

// A request's record: the bearer it came on, linked when `linked`.
Conn* FindByConnId(BluetopiaGattServer* s, uint32_t conn_id, bool linked)
{
    // With `linked` false, any record of a live bearer matches, which lets generic access requests
    // be answered before the connection layer links the peer; the execute write path passes true.
    Conn* c = bluetopia_gatt_pairing::ByConnId(s->conns, conn_id);
    return c && (c->linked || !linked) ? c : nullptr;
}

// The record is appended, which keeps `conns` oldest first for the newest-first scans in ForLink
// and ForBearer. It is not yet linked or connected; the caller sets whichever half it has.
Conn* Create(BluetopiaGattServer* s, const uint8_t addr[6])
{
    auto* c = new (std::nothrow) Conn();
    if (!c) {
        BT_ERR(s->log, "Failed to create connection");
        return nullptr;
    }
    try {
        s->conns.push_back(c);
    } catch (...) {
        delete c;
        BT_ERR(s->log, "Failed to create connection");
        return nullptr;
    }
    c->magic = BLUETOPIA_GATT_SERVER_CONN_MAGIC;
    std::memcpy(c->addr, addr, 6);
    // exec_idle starts at 1 so that the first execute write request can start an execution.
    c->exec_idle = 1;
    return c;
}

void Free(BluetopiaGattServer* s, Conn* c)
{
    // The record leaves `conns` before it is deleted; callers that walk `conns` while freeing must
    // not hold iterators into it.
    s->conns.erase(std::remove(s->conns.begin(), s->conns.end(), c), s->conns.end());
    c->magic = 0;
    delete c;
}

// Takes the first waiting notification or indication off its queue.
template <typename Q> typename Q::value_type TakeWaiting(Conn* c, Q& q)
{
    // The front is moved out before the pop, and the counter and the full flag are updated before
    // any completion callback runs.
    typename Q::value_type first = std::move(q.front());
    q.pop_front();
    c->waiting_bytes -= WaitingCost(first.value.size());
    // Taking one value clears the flag, so the next refusal is logged again.
    c->waiting_full = 0;
    return first;
}

// Whether one more value of `len` bytes may wait for the peer; a refusal is
// logged once until the peer takes something.
bool MayWait(BluetopiaGattServer* s, Conn* c, uint32_t len)
{
    // Example: with 3000 bytes already charged, a 20-byte value asks whether 4044 fits under the
    // limit.
    if (c->waiting_bytes + WaitingCost(len) <= BLUETOPIA_GATT_SERVER_MAX_WAITING_BYTES)
        return true;
    if (!c->waiting_full) {
        BT_WARN(s->log, ADDR_FMT " Notification queue full: %u bytes wait for the peer", ADDR_ARGS(c->addr),
                unsigned(c->waiting_bytes));
        c->waiting_full = 1;
    }
    return false;
}

// The stack reported the peer's GATT bearer (to the services and to the GATT
// module, so possibly twice).
void BearerUp(BluetopiaGattServer* s, const uint8_t addr[6], uint32_t conn_id)
{
    // ForBearer collects stale records in its own vector before `drop` frees them, because Free
    // erases from `conns`. A repeated report for the same connection identifier returns the record
    // that the first report set up.
    Conn* c = bluetopia_gatt_pairing::ForBearer(s->conns, addr, conn_id, [s](Conn* stale) { Free(s, stale); });
    // With no record to take, the new one is unlinked until connection_link pairs it through
    // ForLink, or until BearerDown frees it.
    if (!c) c = Create(s, addr);
    if (!c) return;
    // These are set after the pairing, so ByConnId finds this record on the second report of the
    // same bearer.
    c->connected = 1;
    c->conn_id = conn_id;
}

// The bearer ended: a record no connection holds goes with it; a linked one
// stays until the connection layer unlinks it.
void BearerDown(BluetopiaGattServer* s, uint32_t conn_id)
{
    // Only connected records are found, so a second report of the same end does nothing.
    Conn* c = bluetopia_gatt_pairing::ByConnId(s->conns, conn_id);
    if (!c) return;
    c->connected = 0;
    // No room comes on an ended bearer; the connection layer completes
    // what waited on the link.
    for (const auto& n : c->notifications) c->waiting_bytes -= WaitingCost(n.value.size());
    // Only notifications are dropped here; queued indications stay on the record until it is
    // freed.
    c->notifications.clear();
    // A linked record stays with connected 0, so FindByConn no longer returns it to slots and
    // ForBearer can hand it to the peer's next bearer.
    if (!c->linked) Free(s, c);
}

unsigned StackId(BluetopiaGattServer* s)
{
    // stack_id is atomic because BluetopiaGattServer_resume stores a new one while events may read
    // it.
    return s->stack_id.load();
}

int ErrorResponse(BluetopiaGattServer* s, uint32_t trans_id, uint32_t attr_offset, uint8_t code)
{
    // The result of BluetopiaError_check is returned, and callers treat a negative value as a
    // failed response.
    return BluetopiaError_check(BTS_GATT_Error_Response(StackId(s), trans_id, attr_offset, code),
                                "BluetopiaGattServer_error_response", __LINE__, s->err);
}

int WriteResponse(BluetopiaGattServer* s, uint32_t trans_id)
{
    return BluetopiaError_check(BTS_GATT_Write_Response(StackId(s), trans_id), "BluetopiaGattServer_write_response",
                                __LINE__, s->err);
}

int ExecuteResponse(BluetopiaGattServer* s, uint32_t trans_id)
{
    return BluetopiaError_check(BTS_GATT_Execute_Write_Response(StackId(s), trans_id),
                                "BluetopiaGattServer_execute_write_response", __LINE__, s->err);
}

bool IsServed(uint32_t kind)
{
    // Only characteristic values and descriptors, at each of the three UUID widths, open a
    // transaction; every other kind of attribute is answered with an invalid handle error.
    switch (kind) {
    case BTS_GATT_AK_CHARACTERISTIC_VALUE_16:
    case BTS_GATT_AK_CHARACTERISTIC_VALUE_128:
    case BTS_GATT_AK_CHARACTERISTIC_VALUE_32:
    case BTS_GATT_AK_DESCRIPTOR_16:
    case BTS_GATT_AK_DESCRIPTOR_128:
    case BTS_GATT_AK_DESCRIPTOR_32: return true;
    default: return false;
    }
}

bool OfGas(BluetopiaGattServer* s, const BluetopiaGattsDb_attr& a)
{
    // gas is null when no generic access service is configured, and after stop or a failed resume.
    return s->gas && a.service_handle == s->gas->service;
}

// Opens a transaction on the peer's record; false (answered with an ATT
// error) when it cannot start.  The generic access service is answered on a
// peer the connection layer has not linked yet; everything else needs the
// caller's connection.
bool Prepare(BluetopiaGattServer* s, Conn* c, const uint8_t addr[6], unsigned service_id, uint32_t trans_id,
             uint32_t attr_offset)
{
    // No record holds this bearer, so there is no place to keep the transaction.
    if (!c) {
        ErrorResponse(s, trans_id, attr_offset, kAttUnlikely);
        return false;
    }
    // A record holds one transaction at a time; busy is cleared by the response paths, the write
    // paths that answer on their own, and the execute write confirmation.
    if (c->busy) {
        BT_ERR(s->log, ADDR_FMT " Transaction already in progress", ADDR_ARGS(addr));
        ErrorResponse(s, trans_id, attr_offset, kAttBusy);
        return false;
    }
    BluetopiaGattsDb_attr a;
    // The attribute is found by the service id and attribute offset that the stack reported.
    if (BluetopiaGattsDb_find_by_attr(s->db, service_id, attr_offset, &a) != 0) {
        BT_ERR(s->log, ADDR_FMT " Attribute not found", ADDR_ARGS(addr));
        ErrorResponse(s, trans_id, attr_offset, kAttInvalidHandle);
        return false;
    }
    if (!IsServed(a.kind)) {
        BT_ERR(s->log, ADDR_FMT " Invalid attribute type: %u", ADDR_ARGS(addr), a.kind);
        ErrorResponse(s, trans_id, attr_offset, kAttInvalidHandle);
        return false;
    }
    // An unlinked peer can reach only the generic access service, because nothing else has a
    // connection to pass the request to.
    if (!c->linked && !OfGas(s, a)) {
        ErrorResponse(s, trans_id, attr_offset, kAttUnlikely);
        return false;
    }
    // Slot responses find this transaction through attr.handle (SlotTransaction) and answer the
    // stack with trans_id and attr.attr_offset.
    c->attr = a;
    c->trans_id = trans_id;
    c->busy = 1;
    return true;
}

void PassRead(BluetopiaGattServer* s, Conn* c, uint32_t offset)
{
    // The generic access service gets the request first; a nonzero return means it took it, and
    // the callbacks are skipped.
    if (OfGas(s, c->attr) && BluetopiaGas_read_request(s->gas, c, c->attr.handle, offset)) return;
    // Callbacks take the connection, so an unlinked record passes nothing on.
    if (!c->conn) return;
    if (BluetopiaGattsDb_is_descriptor(c->attr.kind)) {
        if (s->cbs.desc_read) s->cbs.desc_read(c->conn, c->attr.handle, offset);
    } else if (s->cbs.char_read) {
        s->cbs.char_read(c->conn, c->attr.handle, offset);
    }
}

void PassWrite(BluetopiaGattServer* s, Conn* c, bool rsp_needed, uint32_t offset, uint32_t len, const uint8_t* value)
{
    if (OfGas(s, c->attr) && BluetopiaGas_write_request(s->gas, c, c->attr.handle, rsp_needed ? 1u : 0u)) return;
    if (!c->conn) return;
    if (BluetopiaGattsDb_is_descriptor(c->attr.kind)) {
        if (s->cbs.desc_write) s->cbs.desc_write(c->conn, c->attr.handle, offset, len, value);
    } else if (s->cbs.char_write) {
        s->cbs.char_write(c->conn, c->attr.handle, rsp_needed, offset, len, value);
    }
}

// The first queued prepared write becomes the open transaction and goes to
// the write callback; false when it could not start.
bool ExecuteNext(BluetopiaGattServer* s, Conn* c)
{
    // The write leaves the queue before Prepare, so one that Prepare refuses, and answers with an
    // error under its own trans_id, is gone, and the caller's loop moves on to the next write.
    BluetopiaGattServer_prepared w = std::move(c->prepared.front());
    c->prepared.pop_front();
    if (!Prepare(s, c, c->addr, w.service_id, w.trans_id, w.attr_offset)) return false;
    // An empty value is passed as a null pointer, with a length of 0.
    PassWrite(s, c, true, w.value_offset, uint32_t(w.value.size()), w.value.empty() ? nullptr : w.value.data());
    return true;
}

void OnWrite(BluetopiaGattServer* s, const BTS_GATT_Write_Request_Data_t& w)
{
    uint8_t addr[6];
    FromStack(w.address, addr);
    // Linking is not required, so writes to the generic access service work before the connection
    // layer links the peer.
    Conn* c = FindByConnId(s, w.conn_id, false);
    if (!Prepare(s, c, addr, w.service_id, w.trans_id, w.attr_offset)) return;
    if (!(w.flags & BTS_GATT_WRITE_FLAG_PREPARE)) {
        // The stack is answered and the transaction closed before the callback, which gets
        // rsp_needed false, so no slot response is expected for this write.
        if (w.flags & BTS_GATT_WRITE_FLAG_NO_RESPONSE) {
            WriteResponse(s, w.trans_id);
            c->busy = 0;
            PassWrite(s, c, false, w.value_offset, w.length, w.value);
        } else {
            PassWrite(s, c, true, w.value_offset, w.length, w.value);
        }
        return;
    }
    // Part of a long write: a write is queued while the writes already
    // queued do not exceed "maxPreparedWrites", so the queue ends one past
    // that number; the next one is refused with "prepare queue full".
    if (c->prepared.size() > s->max_prepared_writes) {
        BT_ERR(s->log, ADDR_FMT " Prepared write queue full", ADDR_ARGS(addr));
        ErrorResponse(s, w.trans_id, w.attr_offset, kAttPrepareQueueFull);
    } else {
        try {
            c->prepared.push_back(BluetopiaGattServer_prepared{
                w.service_id, w.attr_offset, w.trans_id, w.value_offset,
                std::vector<uint8_t>(w.value, w.value + (w.value ? w.length : 0))});
            WriteResponse(s, w.trans_id);
        } catch (...) {
            BT_ERR(s->log, "Malloc failed to get %d bytes", int(w.length));
            ErrorResponse(s, w.trans_id, w.attr_offset, kAttInsufficientResources);
        }
    }
    // A prepared write closes its transaction here, whether it was queued or refused; the callback
    // sees it only at execution.
    c->busy = 0;
}

void OnExecute(BluetopiaGattServer* s, const BTS_GATT_Execute_Write_Request_Data_t& e)
{
    uint8_t addr[6];
    FromStack(e.address, addr);
    // Only a linked record can execute, since the queued writes go to the connection's write
    // callback.
    Conn* c = FindByConnId(s, e.conn_id, true);
    if (!c) {
        BT_WARN(s->log, ADDR_FMT " Connection not found", ADDR_ARGS(addr));
        ErrorResponse(s, e.trans_id, 0, kAttUnlikely);
        return;
    }
    // While an execution runs, a repeated request is ignored; the execute response is sent when
    // the last queued write has been answered.
    if (c->exec_in_progress) return;
    // exec_idle is restored only by the execute write confirmation event or by a refusal during
    // execution, so until then a request is answered with the previous execution's transaction id.
    if (!c->exec_idle) {
        ExecuteResponse(s, c->exec_trans_id);
        return;
    }
    c->exec_trans_id = e.trans_id;
    if (e.cancel) {
        // ATT answers a cancelled execution too.
        c->prepared.clear();
        ExecuteResponse(s, e.trans_id);
        return;
    }
    // Each ExecuteNext takes one write. Example: with queue [A, B] and A's attribute missing, A is
    // answered with invalid handle and dropped, and B is opened.
    while (!c->prepared.empty()) {
        if (ExecuteNext(s, c)) {
            c->exec_idle = 0;
            c->exec_in_progress = 1;
            return;
        }
    }
    // The queue is empty, or every write in it was refused, so the execution is answered at once
    // and exec_idle stays 1.
    ExecuteResponse(s, e.trans_id);
}

} // namespace

namespace {

// 0 sent, 1 failed, or BTS_ERROR_INSUFFICIENT_BUFFER_SPACE.
int SendNotification(BluetopiaGattServer* s, Conn* c, const BluetopiaGattsDb_attr& a, uint32_t len,
                     const uint8_t* data)
{
    int r = BTS_GATT_Handle_Value_Notification(StackId(s), a.service_id, c->conn_id, a.attr_offset, len, data);
    // Lack of room is returned unchanged so that callers can keep the value waiting; every other
    // result collapses to 0 or 1.
    if (r == BTS_ERROR_INSUFFICIENT_BUFFER_SPACE) return r;
    return BluetopiaError_check(r, "BluetopiaGattServer_char_value_notification_send", __LINE__, s->err) < 0 ? 1 : 0;
}

// The stack has room again: the waiting notifications go in order until it
// refuses one more, which waits for the next room.
void SendWaitingNotifications(BluetopiaGattServer* s, Conn* c)
{
    // The loop stops at the first refusal for lack of room and leaves that value at the front, so
    // the order the values were given in holds.
    while (!c->notifications.empty()) {
        BluetopiaGattServer_notification& n = c->notifications.front();
        BluetopiaGattsDb_attr a;
        // The handle is looked up again at send time; when the attribute is no longer in the
        // database, the value completes with result 21 without being sent.
        int r = BluetopiaGattsDb_find_by_handle(s->db, n.handle, &a);
        uint32_t result = 21;
        if (r == 0) {
            r = SendNotification(s, c, a, uint32_t(n.value.size()), n.value.empty() ? nullptr : n.value.data());
            if (r == BTS_ERROR_INSUFFICIENT_BUFFER_SPACE) return;
            // A send that failed for any reason other than room completes with 1, and the queue
            // moves on.
            result = r == 0 ? 0 : 1;
        }
        // The value leaves its queue, and its cost leaves the counter, before its callback runs.
        BluetopiaGattServer_notification done = TakeWaiting(c, c->notifications);
        if (done.cb) done.cb(c->conn, done.handle, result, done.ctx);
    }
}

void OnQueueRoom(BluetopiaGattServer* s, const BTS_GATT_Queue_Room_Data_t& d)
{
    Conn* c = FindByConnId(s, d.conn_id, false);
    // Room on a bearer whose record is gone or down is ignored.
    if (!c || !c->connected) return;
    // While a Service Changed indication is due, queued indications hold back, but notifications
    // still go.
    if (!c->sc_due) BluetopiaGattServer_indications_send(s, c);
    SendWaitingNotifications(s, c);
}

} // namespace

void BluetopiaGattServer_indications_send(BluetopiaGattServer* s, Conn* c)
{
    // Only the front indication is ever in flight; a nonzero trans_id marks it as waiting for the
    // peer's confirmation, and nothing behind it goes until then.
    while (!c->indications.empty()) {
        BluetopiaGattServer_indication& ind = c->indications.front();
        if (ind.trans_id) return; // in flight
        BluetopiaGattsDb_attr a;
        int r = BluetopiaGattsDb_find_by_handle(s->db, ind.handle, &a);
        int id = -1;
        if (r == 0) {
            // The stack returns a positive transaction id when it accepts the indication; that id
            // is matched later in OnConfirmation.
            id = BTS_GATT_Handle_Value_Indication(StackId(s), a.service_id, c->conn_id, a.attr_offset,
                                                  uint32_t(ind.value.size()),
                                                  ind.value.empty() ? nullptr : ind.value.data());
            if (id == BTS_ERROR_INSUFFICIENT_BUFFER_SPACE) return; // goes at the stack's room
            id = BluetopiaError_check(id, "BluetopiaGattServer_indication_send", __LINE__, s->err);
        }
        if (id > 0) {
            ind.trans_id = uint32_t(id);
            return;
        }
        // An indication that was not sent completes now, with 1 when its attribute was found and
        // 21 when it was not, and the next one is tried.
        BluetopiaGattServer_indication done = TakeWaiting(c, c->indications);
        if (done.cb) done.cb(c->conn, done.handle, r == 0 ? 1u : 21u, done.ctx);
    }
}

namespace {

void OnConfirmation(BluetopiaGattServer* s, const BTS_GATT_Confirmation_Data_t& d)
{
    uint8_t addr[6];
    FromStack(d.address, addr);
    Conn* c = FindByConnId(s, d.conn_id, false);
    if (!c) {
        BT_WARN(s->log, ADDR_FMT " Connection not found", ADDR_ARGS(addr));
        return;
    }
    // Only an in-flight front indication can be confirmed; the front is removed even when the
    // trans_id does not match.
    if (!c->indications.empty() && c->indications.front().trans_id) {
        BluetopiaGattServer_indication done = TakeWaiting(c, c->indications);
        uint32_t result = 1;
        // Result 0 needs a matching trans_id, status 0 and the handle still in the database; a
        // missing handle gives 21, and anything else gives 1.
        if (done.trans_id == d.trans_id && d.status == 0) {
            BluetopiaGattsDb_attr a;
            result = BluetopiaGattsDb_find_by_handle(s->db, done.handle, &a) == 0 ? 0 : 21;
        }
        if (done.cb) done.cb(c->conn, done.handle, result, done.ctx);
    }
    // A due Service Changed goes first; while it waits for its
    // confirmation nothing else is sent.
    if (!BluetopiaGattServer_service_changed_after_confirmation(s, c)) BluetopiaGattServer_indications_send(s, c);
}

template <typename T> const T* Data(const BTS_GATT_Event_t* ev)
{
    // An event whose size does not match the struct, or whose data is null, is dropped without
    // logging.
    return ev->size == sizeof(T) && ev->data ? static_cast<const T*>(ev->data) : nullptr;
}

void Dispatch(BluetopiaGattServer* s, const BTS_GATT_Event_t* ev)
{
    uint8_t addr[6];
    switch (ev->type) {
    // The same bearer is also reported through BluetopiaGattServer_connection_event; BearerUp
    // pairs both reports to one record.
    case BTS_GATT_SET_CONNECTION:
        if (auto* d = Data<BTS_GATT_Server_Connection_Data_t>(ev)) {
            FromStack(d->address, addr);
            BearerUp(s, addr, d->conn_id);
        }
        break;
    case BTS_GATT_SET_DISCONNECTION:
        if (auto* d = Data<BTS_GATT_Server_Disconnection_Data_t>(ev)) BearerDown(s, d->conn_id);
        break;
    case BTS_GATT_SET_READ_REQUEST:
        if (auto* d = Data<BTS_GATT_Read_Request_Data_t>(ev)) {
            FromStack(d->address, addr);
            Conn* c = FindByConnId(s, d->conn_id, false);
            // The transaction stays open until a slot answers through
            // BluetopiaGattServer_attr_value_read_rsp_send.
            if (Prepare(s, c, addr, d->service_id, d->trans_id, d->attr_offset)) PassRead(s, c, d->value_offset);
        }
        break;
    case BTS_GATT_SET_WRITE_REQUEST:
        if (auto* d = Data<BTS_GATT_Write_Request_Data_t>(ev)) OnWrite(s, *d);
        break;
    case BTS_GATT_SET_SIGNED_WRITE:
        if (auto* d = Data<BTS_GATT_Signed_Write_Data_t>(ev)) {
            FromStack(d->address, addr);
            BT_ERR(s->log,
                   ADDR_FMT " Signed write requests are not supported conn_id: %d, conn_type: %d, trans_id: %u, "
                            "service_id: %u, attr_offset: %u, attr_val_len: %u",
                   ADDR_ARGS(addr), int(d->conn_id), int(d->conn_type), d->trans_id, d->service_id, d->attr_offset,
                   d->length);
            // A signed write opens no transaction; it is refused at once.
            ErrorResponse(s, d->trans_id, d->attr_offset, kAttRequestNotSupported);
        }
        break;
    case BTS_GATT_SET_EXECUTE_WRITE_REQUEST:
        if (auto* d = Data<BTS_GATT_Execute_Write_Request_Data_t>(ev)) OnExecute(s, *d);
        break;
    case BTS_GATT_SET_EXECUTE_WRITE_CONFIRMATION:
        if (auto* d = Data<BTS_GATT_Execute_Write_Confirmation_Data_t>(ev)) {
            FromStack(d->address, addr);
            Conn* c = FindByConnId(s, d->conn_id, false);
            if (!c) {
                BT_WARN(s->log, ADDR_FMT " Connection not found", ADDR_ARGS(addr));
                break;
            }
            if (d->status != 0) BT_ERR(s->log, ADDR_FMT " Execute write completed with error", ADDR_ARGS(addr));
            // The confirmation closes the execution: leftover queued writes go, exec_idle lets the
            // next execute request start, and busy is cleared.
            c->prepared.clear();
            c->exec_idle = 1;
            c->busy = 0;
        }
        break;
    case BTS_GATT_SET_CONFIRMATION:
        if (auto* d = Data<BTS_GATT_Confirmation_Data_t>(ev)) OnConfirmation(s, *d);
        break;
    default: break;
    }
}

void DbChanged(BluetopiaGattsDb* db, void* ctx)
{
    auto* s = static_cast<BluetopiaGattServer*>(ctx);
    // Both the context and the database pointer must match before the flag is set; otherwise a
    // warning is logged, with no log callback when the context is not live.
    if (!Live(s) || s->db != db) {
        QorvBle_log_cb log = Live(s) ? s->log : nullptr;
        BT_WARN(log, "Unexpected gatts_db ptr exp: %d, got: %d",
                int(reinterpret_cast<intptr_t>(Live(s) ? s->db : nullptr)), int(reinterpret_cast<intptr_t>(db)));
        return;
    }
    // db_changed is cleared again by init, resume and stop.
    s->db_changed = 1;
}

// Stack events, restarts and the connection hooks answer the peer or touch
// registrations with the mutex held, so they take the stack's lock first,
// as every slot does: the two orders never meet.  A stack that is gone has
// nothing more to say: its events are dropped.
int Lock(BluetopiaGattServer* s, unsigned stack_id)
{
    // The stack's lock is taken before the mutex. When the mutex fails, the stack's lock is
    // released, so the caller holds both or neither; 1 means it holds nothing.
    if (BTS_Lock(stack_id) < 0) return 1;
    int ret = pthread_mutex_lock(&s->mutex);
    if (ret != 0) {
        BT_ERR(s->log, "Mutex lock failed with ret: %d", ret);
        BTS_Unlock(stack_id);
        return 1;
    }
    return 0;
}

void Unlock(BluetopiaGattServer* s, unsigned stack_id)
{
    // Released in the reverse order of Lock.
    int ret = pthread_mutex_unlock(&s->mutex);
    if (ret != 0) BT_ERR(s->log, "Mutex unlock failed with ret: %d", ret);
    BTS_Unlock(stack_id);
}

// A slot's record and open transaction for `handle`; 0, 18 or 19.
int SlotTransaction(BluetopiaGattServer* s, QorvBleConn_s* conn, uint32_t handle, Conn** out)
{
    // 18 means no linked record has a live bearer; 19 means the record has no open transaction on
    // this handle.
    Conn* c = FindByConn(s, conn);
    if (!c) {
        BT_ERR(s->log, "Connection not found conn: %d", int(reinterpret_cast<intptr_t>(conn)));
        return 18;
    }
    if (!c->busy || c->attr.handle != handle) {
        BT_ERR(s->log, "Ongoing transaction not found busy: %s, handle: %u, transaction handle: %u",
               c->busy ? "true" : "false", handle, c->attr.handle);
        return 19;
    }
    *out = c;
    return 0;
}

} // namespace

uint8_t BluetopiaGattServer_att_error(uint32_t status)
{
    // Statuses 0 to 19 pass unchanged and 20 to 23 map to 0xFC through 0xFF, so 21 becomes 0xFD;
    // 24 and above become kAttUnlikely.
    if (status <= 19) return uint8_t(status);
    if (status <= 23) return uint8_t(0xFC + (status - 20));
    return kAttUnlikely;
}

int BluetopiaGattServer_init(BluetopiaGattServer** out, BluetopiaBsc* bsc, unsigned stack_id,
                             const QorvBleGatts_cbs_t* cbs, const BluetopiaCfg* cfg, QorvBle_log_cb log,
                             BluetopiaError* err)
{
    // A null `cbs` leaves every callback empty, and the callers check each callback before calling
    // it.
    if (!out || !cfg) return 1;
    auto* s = new (std::nothrow) BluetopiaGattServer();
    if (!s) {
        BT_ERR(log, "Malloc failed to get %d bytes", int(sizeof(BluetopiaGattServer)));
        return 1;
    }
    s->magic = BLUETOPIA_GATT_SERVER_MAGIC;
    s->stopped.store(0);
    s->bsc = bsc;
    s->stack_id.store(stack_id);
    s->log = log;
    s->err = err;
    if (cbs) s->cbs = *cbs;
    s->max_prepared_writes = cfg->max_prepared_writes;
    s->gas_cfg = cfg->gas;
    // Each later failure undoes the earlier steps in reverse order before deleting.
    if (Bluetopia_recursive_mutex_init(&s->mutex, log) != 0) {
        s->magic = 0;
        delete s;
        return 1;
    }
    // The database gets this server as the context both for change notices (DbChanged) and for
    // stack events (BluetopiaGattServer_event).
    if (BluetopiaGattsDb_init(&s->db, stack_id, log, err, DbChanged, s, BluetopiaGattServer_event, s) != 0) {
        pthread_mutex_destroy(&s->mutex);
        s->magic = 0;
        delete s;
        return 1;
    }
    // The database starts as after every restart: the generic access
    // service when one is configured.
    if (s->gas_cfg && BluetopiaGas_create(&s->gas, s, s->gas_cfg, log, s) != 0) {
        BluetopiaGattsDb_deinit(s->db);
        pthread_mutex_destroy(&s->mutex);
        s->magic = 0;
        delete s;
        return 1;
    }
    // The flag is cleared after setup, so DbChanged calls made while the database was being built
    // do not count.
    s->db_changed = 0;
    *out = s;
    return 0;
}

int BluetopiaGattServer_resume(BluetopiaGattServer* s, unsigned stack_id)
{
    if (!Live(s)) return 2;
    // The lock is taken on the new stack's id, and that id is stored before the database resumes,
    // so events from the new stack pass the id check in BluetopiaGattServer_event.
    if (Lock(s, stack_id) != 0) return 1;
    s->stack_id.store(stack_id);
    int result = BluetopiaGattsDb_resume(s->db, stack_id);
    // When the generic access service cannot be re-created, the database is stopped again and the
    // server stays stopped.
    if (result == 0 && s->gas_cfg && BluetopiaGas_create(&s->gas, s, s->gas_cfg, s->log, s) != 0) {
        s->gas = nullptr;
        BluetopiaGattsDb_stop(s->db);
        result = 1;
    }
    s->db_changed = 0;
    // stopped is cleared only on success, so until then slots keep getting 2 from
    // BluetopiaGattServer_lock.
    if (result == 0) s->stopped.store(0);
    Unlock(s, stack_id);
    return result;
}

int BluetopiaGattServer_stop(BluetopiaGattServer* s)
{
    if (!Live(s)) return 2;
    unsigned id = StackId(s);
    // A failed BTS_Lock is taken to mean the stack is gone; stop then goes on under the mutex
    // alone.
    bool alive = BTS_Lock(id) == 0;
    int ret = pthread_mutex_lock(&s->mutex);
    if (ret != 0) {
        BT_ERR(s->log, "Mutex lock failed with ret: %d", ret);
        if (alive) BTS_Unlock(id);
        return 1;
    }
    // Without the stack's lock (it died) nothing here may call the stack: a
    // slot that took the lock before may be waiting for our mutex.
    s->db->stack_gone = alive ? 0 : 1;
    BluetopiaGas_destroy(s->gas);
    s->gas = nullptr;
    while (!s->conns.empty()) Free(s, s->conns.back());
    int result = BluetopiaGattsDb_stop(s->db);
    s->db_changed = 0;
    // Once this is set, BluetopiaGattServer_event and BluetopiaGattServer_connection_event
    // dispatch nothing, and BluetopiaGattServer_lock refuses, until a successful resume.
    s->stopped.store(1);
    if ((ret = pthread_mutex_unlock(&s->mutex)) != 0) BT_ERR(s->log, "Mutex unlock failed with ret: %d", ret);
    if (alive) BTS_Unlock(id);
    return result;
}

int BluetopiaGattServer_deinit(BluetopiaGattServer* s)
{
    // Null gives 1 and a non-matching magic gives 2; deinit itself takes no lock.
    if (!s) return 1;
    if (!Live(s)) return 2;
    int result = 0;
    BluetopiaGas_destroy(s->gas);
    s->gas = nullptr;
    while (!s->conns.empty()) Free(s, s->conns.back());
    int ret = pthread_mutex_destroy(&s->mutex);
    if (ret != 0) {
        BT_ERR(s->log, "Mutex destroy failed with ret: %d", ret);
        result = 1;
    }
    if (BluetopiaGattsDb_deinit(s->db) != 0) result = 1;
    // The magic is cleared before the delete, so Live no longer matches this object.
    s->magic = 0;
    delete s;
    return result;
}

int BluetopiaGattServer_connection_link(BluetopiaGattServer* s, QorvBleConn_s* conn, const uint8_t addr[6])
{
    if (!Live(s)) return 2;
    unsigned id = StackId(s);
    if (Lock(s, id) != 0) return 1;
    // A connection takes its own record on a repeated link, else the newest unlinked record of a
    // live bearer from its peer; otherwise a new record is made, and BearerUp pairs it later
    // through ForBearer.
    Conn* c = bluetopia_gatt_pairing::ForLink(s->conns, conn, addr);
    if (!c) c = Create(s, addr);
    int result = 1;
    if (c) {
        c->conn = conn;
        c->linked = 1;
        result = 0;
    }
    Unlock(s, id);
    return result;
}

int BluetopiaGattServer_connection_unlink(BluetopiaGattServer* s, QorvBleConn_s* conn, const uint8_t addr[6])
{
    if (!Live(s)) return 2;
    unsigned id = StackId(s);
    if (Lock(s, id) != 0) return 1;
    // Only the connection is matched; the address serves only the log.
    Conn* c = bluetopia_gatt_pairing::ByConn(s->conns, conn);
    int result = 0;
    if (!c) {
        BT_ERR(s->log, "Connection not found conn: %d, mac: " ADDR_FMT, int(reinterpret_cast<intptr_t>(conn)),
               ADDR_ARGS(addr));
        // An unknown connection gives 18, and nothing is freed.
        result = 18;
    } else {
        // Queued indications go without their callbacks; the connection
        // layer completes what waited on the link.
        Free(s, c);
    }
    Unlock(s, id);
    return result;
}

void BluetopiaGattServer_event(unsigned int stack_id, const BTS_GATT_Event_t* event, void* param)
{
    auto* s = static_cast<BluetopiaGattServer*>(param);
    if (!Live(s) || !event) return;
    // The id is checked before locking and again under the lock, because resume may store a new id
    // in between.
    if (stack_id != StackId(s)) {
        BT_ERR(s->log, "Evt: %d failed due unexpected stack id exp: %u, got: %u", int(event->type), StackId(s),
               stack_id);
        return;
    }
    if (Lock(s, stack_id) != 0) return;
    // Events that arrive while stopped are taken under the locks and dropped.
    if (!s->stopped.load() && stack_id == StackId(s)) Dispatch(s, event);
    Unlock(s, stack_id);
}

void BluetopiaGattServer_connection_event(BluetopiaGattServer* s, const BTS_GATT_Event_t* event)
{
    if (!Live(s) || !event) return;
    unsigned id = StackId(s);
    if (Lock(s, id) != 0) return;
    // The peer's GATT bearer is heard here even before any service has been
    // registered to hear of it.
    const bool live = !s->stopped.load();
    // Bearer ends and stack room arrive here as well; every other connection event goes to the
    // Service Changed handling.
    if (live && event->type == BTS_GATT_CET_DEVICE_CONNECTION) {
        if (auto* d = Data<BTS_GATT_Device_Connection_Data_t>(event)) {
            uint8_t addr[6];
            FromStack(d->address, addr);
            BearerUp(s, addr, d->conn_id);
        }
    } else if (live && event->type == BTS_GATT_CET_DEVICE_DISCONNECTION) {
        if (auto* d = Data<BTS_GATT_Device_Disconnection_Data_t>(event)) BearerDown(s, d->conn_id);
    } else if (live && event->type == BTS_GATT_CET_QUEUE_ROOM) {
        if (auto* d = Data<BTS_GATT_Queue_Room_Data_t>(event)) OnQueueRoom(s, *d);
    } else if (live) {
        BluetopiaGattServer_service_changed_event(s, event);
    }
    Unlock(s, id);
}

int BluetopiaGattServer_lock(BluetopiaGattServer* s)
{
    if (!Live(s)) return 2;
    // A slot's entry point takes the mutex through the bsc; when the server is stopped, the mutex
    // is released and 2 is returned.
    int ret = BluetopiaBsc_mutex_lock(s->bsc, &s->mutex);
    if (ret != 0) return ret;
    if (s->stopped.load()) {
        BT_ERR(s->log, "Failed due bad state");
        BluetopiaBsc_mutex_unlock(s->bsc, &s->mutex);
        return 2;
    }
    return 0;
}

int BluetopiaGattServer_unlock(BluetopiaGattServer* s)
{
    if (!Live(s)) return 2;
    // BluetopiaGattServer_service_changed_release runs before the mutex is given up, on every
    // unlock a slot makes.
    BluetopiaGattServer_service_changed_release(s);
    return BluetopiaBsc_mutex_unlock(s->bsc, &s->mutex);
}

int BluetopiaGattServer_rec_read_rsp(BluetopiaGattServer* s, Conn* c, uint32_t status, uint32_t len,
                                     const uint8_t* data)
{
    // A nonzero status becomes an ATT error through BluetopiaGattServer_att_error; status 0 sends
    // the value.
    int ret = status != 0 ? ErrorResponse(s, c->trans_id, c->attr.attr_offset, BluetopiaGattServer_att_error(status))
                          : BluetopiaError_check(BTS_GATT_Read_Response(StackId(s), c->trans_id, len, data),
                                                 "BluetopiaGattServer_read_response", __LINE__, s->err);
    // When the response cannot be sent, the transaction stays busy and 1 is returned.
    if (ret < 0) return 1;
    c->busy = 0;
    return 0;
}

int BluetopiaGattServer_rec_write_rsp(BluetopiaGattServer* s, Conn* c, uint32_t status)
{
    if (status != 0) {
        // During an execution the queued write's own request was answered
        // when it was queued: the refusal answers the peer's execute write
        // request, and no completion of the execution follows it.
        uint32_t trans_id = c->exec_in_progress ? c->exec_trans_id : c->trans_id;
        if (ErrorResponse(s, trans_id, c->attr.attr_offset, BluetopiaGattServer_att_error(status)) < 0) return 1;
        c->busy = 0;
        if (c->exec_in_progress) {
            c->exec_in_progress = 0;
            c->exec_idle = 1;
            c->prepared.clear();
        }
        return 0;
    }
    // A plain write needs only its own write response.
    if (!c->exec_in_progress) {
        if (WriteResponse(s, c->trans_id) < 0) return 1;
        c->busy = 0;
        return 0;
    }
    // During an execution, each answered write opens the next queued one. The execute response is
    // sent, under the saved exec_trans_id, only once the queue is empty, and exec_idle stays 0
    // until the confirmation event.
    c->busy = 0;
    while (!c->prepared.empty())
        if (ExecuteNext(s, c)) return 0;
    // When the execute response fails, exec_in_progress stays set and 1 is returned.
    if (ExecuteResponse(s, c->exec_trans_id) < 0) return 1;
    c->exec_in_progress = 0;
    return 0;
}

int BluetopiaGattServer_attr_value_read_rsp_send(BluetopiaGattServer* s, QorvBleConn_s* conn, uint32_t handle,
                                                 uint32_t status, uint32_t len, const uint8_t* data)
{
    int ret = BluetopiaGattServer_lock(s);
    if (ret != 0) return ret;
    Conn* c = nullptr;
    // The read response goes only to a transaction open on the same handle for this connection.
    ret = SlotTransaction(s, conn, handle, &c);
    if (ret == 0) ret = BluetopiaGattServer_rec_read_rsp(s, c, status, len, data);
    BluetopiaGattServer_unlock(s);
    return ret;
}

int BluetopiaGattServer_attr_value_write_rsp_send(BluetopiaGattServer* s, QorvBleConn_s* conn, uint32_t handle,
                                                  uint32_t status)
{
    int ret = BluetopiaGattServer_lock(s);
    if (ret != 0) return ret;
    Conn* c = nullptr;
    // The write response goes only to a transaction open on the same handle for this connection.
    ret = SlotTransaction(s, conn, handle, &c);
    if (ret == 0) ret = BluetopiaGattServer_rec_write_rsp(s, c, status);
    BluetopiaGattServer_unlock(s);
    return ret;
}

int BluetopiaGattServer_char_value_notification_send(BluetopiaGattServer* s, QorvBleConn_s* conn, uint32_t handle,
                                                     uint32_t len, const uint8_t* data, uint8_t indicate,
                                                     QorvBleGatts_notify_cb cb, void* ctx)
{
    int ret = BluetopiaGattServer_lock(s);
    if (ret != 0) return ret;
    // The connection's record must be linked and have a live bearer; otherwise the call returns
    // 18.
    Conn* c = FindByConn(s, conn);
    BluetopiaGattsDb_attr a;
    if (!c) {
        BT_ERR(s->log, "Connection not found conn: %d", int(reinterpret_cast<intptr_t>(conn)));
        ret = 18;
    } else if ((ret = BluetopiaGattsDb_find_by_handle(s->db, handle, &a)) != 0) {
        BT_ERR(s->log, "Attribute not found with handle: %u", handle);
    } else if (indicate) {
        // An indication is held until the peer confirms it, so it counts
        // from the start.
        if (!MayWait(s, c, len)) {
            // 20 is returned when the value's cost would pass the waiting limit.
            ret = 20;
        } else {
            try {
                c->indications.push_back(BluetopiaGattServer_indication{
                    handle, 0, std::vector<uint8_t>(data, data + (data ? len : 0)), cb, ctx});
                c->waiting_bytes += WaitingCost(len);
            } catch (...) {
                BT_ERR(s->log, "Malloc failed to get %d bytes", int(len));
                ret = 1;
            }
        }
        // Only an indication that is alone in its queue, with no Service Changed due, is sent now;
        // any other waits for the front's confirmation or for the stack's room.
        if (ret == 0 && c->indications.size() == 1 && !c->sc_due) {
            int id = BTS_GATT_Handle_Value_Indication(StackId(s), a.service_id, c->conn_id, a.attr_offset, len, data);
            if (id > 0) {
                c->indications.back().trans_id = uint32_t(id);
            } else if (id != BTS_ERROR_INSUFFICIENT_BUFFER_SPACE) {
                // (Refused for lack of room it stays first and goes at the stack's room.)
                BluetopiaError_check(id, "BluetopiaGattServer_char_value_notification_send", __LINE__, s->err);
                // With exactly one indication queued, the back is the one just pushed, so the send
                // failure removes it and restores the counter.
                c->indications.pop_back();
                c->waiting_bytes -= WaitingCost(len);
                ret = 1;
            }
        }
    } else {
        // Behind waiting ones a notification waits too, so the peer gets
        // them in the order they were given.
        int r = c->notifications.empty() ? SendNotification(s, c, a, len, data) : BTS_ERROR_INSUFFICIENT_BUFFER_SPACE;
        // A notification that cannot go now and would pass the waiting limit is refused with 20,
        // and its callback is not called.
        if (r == BTS_ERROR_INSUFFICIENT_BUFFER_SPACE && !MayWait(s, c, len)) {
            ret = 20;
        } else if (r == BTS_ERROR_INSUFFICIENT_BUFFER_SPACE) {
            try {
                c->notifications.push_back(BluetopiaGattServer_notification{
                    handle, std::vector<uint8_t>(data, data + (data ? len : 0)), cb, ctx});
                c->waiting_bytes += WaitingCost(len);
            } catch (...) {
                BT_ERR(s->log, "Malloc failed to get %d bytes", int(len));
                ret = 1;
            }
        } else if (r != 0) {
            ret = 1;
        } else if (cb) {
            // A notification sent at once completes before this call returns, with result 0.
            cb(conn, handle, 0, ctx);
        }
    }
    BluetopiaGattServer_unlock(s);
    return ret;
}
