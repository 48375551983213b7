// GATT client: value reads and writes on a peer, its notifications and
// indications.  Discovery of the peer's database: bluetopia_gatt_client_db.cpp.
//
// Reads follow the ATT long-read procedure: a plain Read at offset 0 (Read
// Blob at any other offset), then Read Blob only while the value filled the
// response, so short attributes of peers that refuse Read Blob read fine.
// A connection runs one read and one prepared write sequence at a time; the
// others wait in order, so two long operations never interleave.
#include "bt_drivers/bluetopia/bluetopia_gatt_client_impl.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace {

const char kSrc[] = "bt_drivers/bluetopia/bluetopia_gatt_client.cpp";

// Upper bound on the bytes a read gathers when the caller passes a max_len of 0. For example,
// max_len 0 gives a limit of 512, while max_len 40 stops gathering at 40 bytes.
constexpr uint32_t kMaxValueLen = 512;
// Delay before writes without response that met a full stack queue are tried again.
constexpr uint32_t kRetryMs = 250;

using Conn = BluetopiaGattClient_conn;
using Op = BluetopiaGattClient_op;

// A null client, or one whose magic was cleared by a failed init or by deinit, is refused before
// any field is used.
bool Live(const BluetopiaGattClient* c)
{
    return c && c->magic == BLUETOPIA_GATT_CLIENT_MAGIC;
}

// Passed with the client as its parameter to every request that expects an answer, so that the
// stack's responses and errors all come back through one handler.
void ClientEvent(unsigned int stack_id, const BTS_GATT_Event_t* event, void* param);

void CompleteRead(const Conn* cc, const Op& op, QorvBleGattc_gatt_ecode_e status, uint32_t offset, uint32_t len,
                  const uint8_t* data)
{
    if (op.read_cb) op.read_cb(cc->conn, op.handle, status, offset, len, data, op.ctx);
}

void CompleteWrite(const Conn* cc, const Op& op, QorvBleGattc_gatt_ecode_e status)
{
    if (op.write_cb) op.write_cb(cc->conn, op.handle, status, op.ctx);
}

// Reports failure only; the operation's kind is told by which callback it carries, and a failed
// read hands back no data.
void Complete(const Conn* cc, const Op& op, QorvBleGattc_gatt_ecode_e status)
{
    if (op.read_cb) CompleteRead(cc, op, status, 0, 0, nullptr);
    else CompleteWrite(cc, op, status);
}

// ---- reads -------------------------------------------------------------------

// Sends the next request of the read at the head of the queue: positive
// transaction identifier, or the stack's refusal.
int SendRead(BluetopiaGattClient* c, Conn* cc, Op& op, const char* func)
{
    // The next byte offset to ask for is the start offset plus the bytes gathered so far. For
    // example, offset 0 with 22 bytes held gives 22 and a Read Blob, while only the first request
    // of a read at offset 0 uses a plain Read.
    uint32_t at = op.offset + uint32_t(op.data.size());
    int r = at == 0 ? BTS_GATT_Read_Value_Request(c->stack_id.load(), cc->conn_id, uint16_t(op.handle), ClientEvent, c)
                    : BTS_GATT_Read_Long_Value_Request(c->stack_id.load(), cc->conn_id, uint16_t(op.handle),
                                                       uint16_t(at), ClientEvent, c);
    // A positive result is the transaction identifier. A trans_id of 0 marks an operation as not
    // yet sent, which Kick relies on; on refusal trans_id keeps its 0.
    r = BluetopiaError_check(r, func, __LINE__, c->err);
    if (r < 1) BT_ERR(c->log, "Transaction id error %d", r);
    else op.trans_id = uint32_t(r);
    return r;
}

int SendWriteChunk(BluetopiaGattClient* c, Conn* cc, Op& op, const char* func);

// Starts the operations that wait at the head of the read and the prepared
// write queues; one that the stack refuses completes with status 14.
void Kick(BluetopiaGattClient* c, Conn* cc, const char* func)
{
    // Only a head with trans_id 0 is unsent; one already in flight is left alone. A refused head
    // is failed and the next one tried, until one is accepted or the queue is empty.
    while (!cc->reads.empty() && cc->reads.front().trans_id == 0) {
        if (SendRead(c, cc, cc->reads.front(), func) >= 1) break;
        // The operation is moved out and popped before its callback, so a read queued from inside
        // the callback sees the queue without it; the mutex is recursive, so such a call
        // re-enters.
        Op op = std::move(cc->reads.front());
        cc->reads.pop_front();
        Complete(cc, op, QORV_BLE_GATT_ECODE_UNLIKELY);
    }
    // The prepared write queue runs independently, so one read and one prepared write sequence can
    // be in flight on a connection at the same time.
    while (!cc->long_writes.empty() && cc->long_writes.front().trans_id == 0) {
        if (SendWriteChunk(c, cc, cc->long_writes.front(), func) >= 1) break;
        Op op = std::move(cc->long_writes.front());
        cc->long_writes.pop_front();
        Complete(cc, op, QORV_BLE_GATT_ECODE_UNLIKELY);
    }
}

// A read response of `len` bytes for the read at the head of the queue.
void ReadResponse(BluetopiaGattClient* c, Conn* cc, uint32_t len, const uint8_t* value)
{
    // The caller has already matched the response's transaction to this head.
    Op& op = cc->reads.front();
    // Bytes beyond the limit are dropped. For example, with limit 512, 500 bytes held and a
    // 22-byte response, 12 are kept, the data reaches 512, and no further request is made.
    uint32_t want = op.limit - uint32_t(op.data.size());
    uint32_t take = std::min(len, want);
    bool ok = true;
    try {
        // A failed allocation is caught here and ends the read with an insufficient resources
        // status instead of leaving it half filled.
        if (take) op.data.insert(op.data.end(), value, value + take);
    } catch (...) {
        BT_ERR(c->log, "Alloc fail");
        ok = false;
    }
    // A response that filled the PDU may have more behind it.
    bool more = ok && len >= uint32_t(cc->mtu - 1) && op.data.size() < op.limit;
    // For example, MTU 23 allows 22 value bytes per response: 22 bytes asks again at the new
    // offset, while 21 or fewer ends the read. A later MTU change from BluetopiaGattClient_bearer
    // applies from the next response on.
    if (more) {
        // Cleared so that the follow-up gets its own transaction identifier; on refusal the read
        // falls through and ends below.
        op.trans_id = 0;
        if (SendRead(c, cc, op, "BluetopiaGatt_Client_Read_Long_Response_complete") >= 1) return;
    }
    Op done = std::move(op);
    cc->reads.pop_front();
    // An allocation failure gives insufficient resources, a refused follow-up gives status
    // UNLIKELY with no partial data, and otherwise success with the start offset and every byte
    // gathered (null data when none).
    if (!ok) CompleteRead(cc, done, QORV_BLE_GATT_ECODE_INSUFFICIENT_RESOURCES, 0, 0, nullptr);
    else if (more) CompleteRead(cc, done, QORV_BLE_GATT_ECODE_UNLIKELY, 0, 0, nullptr);
    else
        CompleteRead(cc, done, QORV_BLE_GATT_ECODE_SUCCESS, done.offset, uint32_t(done.data.size()),
                     done.data.empty() ? nullptr : done.data.data());
    // The next waiting read, if any, is sent now that the head is gone.
    Kick(c, cc, "BluetopiaGatt_Client_Read_Long_Response_complete");
}

// ---- writes ------------------------------------------------------------------

// The next chunk of a prepared write sequence (at least one, even for an
// empty value), or its execute once every chunk is prepared.
int SendWriteChunk(BluetopiaGattClient* c, Conn* cc, Op& op, const char* func)
{
    int r;
    // A prepare is sent while bytes remain, and at least once even for an empty value, so a
    // zero-length value still sends one empty prepare before the execute.
    if (op.sent < op.data.size() || !op.prepared) {
        // The Prepare Write header takes 5 bytes. For example, at MTU 23 a 40-byte value at offset
        // 0 goes as 18 bytes at 0, 18 at 18 and 4 at 36, then the execute.
        uint32_t n = std::min<uint32_t>(uint32_t(cc->mtu - 5), uint32_t(op.data.size() - op.sent));
        r = BTS_GATT_Prepare_Write_Request(c->stack_id.load(), cc->conn_id, uint16_t(op.handle), uint16_t(n),
                                           uint16_t(op.offset + op.sent), op.data.data() + op.sent, ClientEvent, c);
        // Remembered so that sent advances only when the peer answers this prepare.
        op.chunk = n;
    } else {
        r = BTS_GATT_Execute_Write_Request(c->stack_id.load(), cc->conn_id, 1, ClientEvent, c);
        // Marks that the next response for this operation is the execute's, which ends it in
        // PrepareResponse.
        op.executing = true;
    }
    r = BluetopiaError_check(r, func, __LINE__, c->err);
    if (r < 1) BT_ERR(c->log, "Transaction id error %d", r);
    else op.trans_id = uint32_t(r);
    return r;
}

void PrepareResponse(BluetopiaGattClient* c, Conn* cc)
{
    const char* func = "BluetopiaGatt_Client_Prepare_Write_Response_complete";
    Op& op = cc->long_writes.front();
    QorvBleGattc_gatt_ecode_e status = QORV_BLE_GATT_ECODE_SUCCESS;
    // A prepare's answer advances the sequence and sends the next chunk or the execute; an
    // execute's answer ends the operation with success.
    if (!op.executing) {
        op.sent += op.chunk;
        op.prepared = true;
        op.trans_id = 0;
        // A refused next step ends the whole sequence with status UNLIKELY.
        if (SendWriteChunk(c, cc, op, func) >= 1) return;
        status = QORV_BLE_GATT_ECODE_UNLIKELY;
    }
    Op done = std::move(op);
    cc->long_writes.pop_front();
    CompleteWrite(cc, done, status);
    Kick(c, cc, func);
}

// Tries a write without response once: true when it is settled (taken or
// failed, callback made), false when the queue is full and it waits.
bool TryCommand(BluetopiaGattClient* c, Conn* cc, const Op& op, const char* func)
{
    // A single PDU with no transaction identifier and no answer from the peer, so its callback is
    // made as soon as the stack takes it.
    int r = BTS_GATT_Write_Without_Response_Request(c->stack_id.load(), cc->conn_id, uint16_t(op.handle),
                                                    uint16_t(op.data.size()), op.data.data());
    // A full stack queue leaves the command queued and untold, to be tried again by the timer.
    if (r == BTS_ERROR_INSUFFICIENT_BUFFER_SPACE) return false;
    if (r < 0) BluetopiaError_check(r, func, __LINE__, c->err);
    // Any other negative result is logged and reported as a failure; zero or more counts as taken.
    CompleteWrite(cc, op, r >= 0 ? QORV_BLE_GATT_ECODE_SUCCESS : QORV_BLE_GATT_ECODE_UNLIKELY);
    return true;
}

void RetryTimer(BluetopiaBsc_timer_t* timer, void* ctx);

void StartRetry(BluetopiaGattClient* c)
{
    // Only one timer per client; while it is armed, further waiting writes add nothing.
    if (c->retry_timer) return; // one timer serves every waiting write
    // If the timer cannot start, retry_timer stays null, and the next write without response that
    // must wait tries to arm it again.
    c->retry_timer = BluetopiaBsc_start_timer(c->bsc, kRetryMs, RetryTimer, c);
    if (!c->retry_timer) BT_ERR(c->log, "Write retry timer start failed");
}

void RetryTimer(BluetopiaBsc_timer_t* timer, void* ctx)
{
    auto* c = static_cast<BluetopiaGattClient*>(ctx);
    if (!Live(c)) return;
    if (BluetopiaBsc_mutex_lock(c->bsc, &c->mutex) != 0) return;
    // A firing that is not the armed timer, such as one stopped by BluetopiaGattClient_stop,
    // changes nothing.
    if (timer != c->retry_timer) {
        BT_ERR(c->log, "Timer mismatch exp: %p, got: %p", static_cast<void*>(c->retry_timer),
               static_cast<void*>(timer));
    } else if (c->stopped.load()) {
        BT_ERR(c->log, "CB failed due bad state");
    } else {
        // Cleared before the retries so that StartRetry below can arm a fresh timer.
        c->retry_timer = nullptr;
        bool waiting = false;
        // Each connection is drained from its head until a command meets a full queue; the other
        // connections are still tried.
        for (Conn* cc = c->conns; cc; cc = cc->next) {
            while (!cc->commands.empty()) {
                if (!TryCommand(c, cc, cc->commands.front(), "WRITE_NO_RESPONSE_TIMER")) {
                    waiting = true;
                    break; // later commands keep their order behind it
                }
                cc->commands.pop_front();
            }
        }
        if (waiting) StartRetry(c);
    }
    BluetopiaBsc_mutex_unlock(c->bsc, &c->mutex);
}

// ---- events ------------------------------------------------------------------

QorvBleGattc_gatt_ecode_e MapError(uint32_t type, uint8_t code)
{
    // Errors that are not ATT errors map to OTHER. ATT codes 0x01 to 0x13 are cast one to one, and
    // 0xFC to 0xFF become 20 to 23, so 0xFD gives 21. Any other code, including 0, gives OTHER.
    if (type != BTS_GATT_CLIENT_ERROR_TYPE_ATT) return QORV_BLE_GATT_ECODE_OTHER;
    if (code >= 0x01 && code <= 0x13) return QorvBleGattc_gatt_ecode_e(code);
    if (code >= 0xFC) return QorvBleGattc_gatt_ecode_e(20 + (code - 0xFC));
    return QORV_BLE_GATT_ECODE_OTHER;
}

// Completes and removes the operation of `list` whose request carries
// `trans`; true when there was one.
template <typename List> bool Fail(BluetopiaGattClient* c, Conn* cc, List& list, uint32_t trans,
                                   QorvBleGattc_gatt_ecode_e status)
{
    // The whole list is searched, not just its head, because writes with response can have several
    // requests in flight. Only the first match ends, and Kick then starts the next head if that
    // one was freed.
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (it->trans_id != trans) continue;
        Op op = std::move(*it);
        list.erase(it);
        Complete(cc, op, status);
        Kick(c, cc, "BluetopiaGattClient_value_read");
        return true;
    }
    return false;
}

void ClientEvent(unsigned int stack_id, const BTS_GATT_Event_t* ev, void* param)
{
    auto* c = static_cast<BluetopiaGattClient*>(param);
    // Events without data, or tagged with another stack identifier (such as one from before a
    // resume), are dropped before taking the lock.
    if (!Live(c) || !ev || !ev->data || stack_id != c->stack_id.load()) return;
    // The next request of a chain is a stack call: the stack lock comes
    // first, as on the callers' side, or the two would wait for each other.
    if (BluetopiaBsc_mutex_lock(c->bsc, &c->mutex) != 0) {
        BT_ERR(c->log, "Mutex lock failed with ret: %d", 1);
        return;
    }
    // The layout is chosen by event type and size; an event matching neither layout keeps conn_id
    // 0, which BluetopiaGattClient_find_id never matches, so it is only warned about.
    uint32_t conn_id = 0, trans = 0;
    if (ev->type == BTS_GATT_CLIENT_ERROR_RESPONSE && ev->size == sizeof(BTS_GATT_Client_Error_Data_t)) {
        auto* d = static_cast<const BTS_GATT_Client_Error_Data_t*>(ev->data);
        conn_id = d->conn_id;
        trans = d->trans_id;
    } else if (ev->size == sizeof(BTS_GATT_Client_Value_Data_t)) {
        auto* d = static_cast<const BTS_GATT_Client_Value_Data_t*>(ev->data);
        conn_id = d->conn_id;
        trans = d->trans_id;
    }
    Conn* cc = BluetopiaGattClient_find_id(c, conn_id);
    if (!cc) {
        BT_WARN(c->log, "Can't found client_entry");
    } else if (ev->type == BTS_GATT_CLIENT_ERROR_RESPONSE) {
        auto* d = static_cast<const BTS_GATT_Client_Error_Data_t*>(ev->data);
        const uint8_t* a = cc->addr;
        BT_ERR(c->log,
               "conn_id:%d trans_id:%d mac:%02X:%02X:%02X:%02X:%02X:%02X ErrorType:%d RequestOpCode:%d "
               "RequestHandle:%d ErrorCode:%d",
               int(d->conn_id), int(d->trans_id), a[0], a[1], a[2], a[3], a[4], a[5], int(d->error_type),
               int(d->request_opcode), int(d->request_handle), int(d->error_code));
        // The queues are tried in the order reads, writes, then prepared writes; the first
        // operation carrying the transaction takes the error.
        QorvBleGattc_gatt_ecode_e status = MapError(d->error_type, d->error_code);
        // A failed request ends its whole operation, chunks not yet sent included.
        if (!Fail(c, cc, cc->reads, trans, status) && !Fail(c, cc, cc->writes, trans, status))
            Fail(c, cc, cc->long_writes, trans, status);
    } else {
        auto* d = static_cast<const BTS_GATT_Client_Value_Data_t*>(ev->data);
        switch (ev->type) {
        case BTS_GATT_CLIENT_READ_RESPONSE:
        case BTS_GATT_CLIENT_READ_LONG_RESPONSE:
            // Only the head of reads can be in flight, so only it is compared.
            if (!cc->reads.empty() && cc->reads.front().trans_id == trans) ReadResponse(c, cc, d->length, d->value);
            else BT_ERR(c->log, "No mapping transid found expected %d", int(trans));
            break;
        case BTS_GATT_CLIENT_WRITE_RESPONSE:
            // A response with no matching write is ignored without a log.
            for (auto it = cc->writes.begin(); it != cc->writes.end(); ++it) {
                if (it->trans_id != trans) continue;
                Op op = std::move(*it);
                cc->writes.erase(it);
                CompleteWrite(cc, op, QORV_BLE_GATT_ECODE_SUCCESS);
                break;
            }
            break;
        case BTS_GATT_CLIENT_PREPARE_WRITE_RESPONSE:
        case BTS_GATT_CLIENT_EXECUTE_WRITE_RESPONSE:
            // Prepare and execute answers share one path; PrepareResponse tells them apart by the
            // executing flag.
            if (!cc->long_writes.empty() && cc->long_writes.front().trans_id == trans) PrepareResponse(c, cc);
            else BT_ERR(c->log, "No mapping transid found expected %d", int(trans));
            break;
        // Notifications and indications arrive instead through
        // BluetopiaGattClient_connection_event.
        default: break;
        }
    }
    BluetopiaBsc_mutex_unlock(c->bsc, &c->mutex);
}

// ---- operations --------------------------------------------------------------

// The common start of an operation: the locks, the state and the record.
// 0 with the locks held and `*out` set; otherwise the code, no lock held.
int Enter(BluetopiaGattClient* c, QorvBleConn_s* conn, Conn** out, const char* bad_state)
{
    // Returns 1 for a null client or a failed lock, 10 for a wrong magic, and 9 when stopped or
    // when the connection has no record.
    if (!c) return 1;
    if (!Live(c)) return 10;
    if (BluetopiaBsc_mutex_lock(c->bsc, &c->mutex) != 0) return 1;
    if (c->stopped.load()) {
        if (bad_state) BT_ERR(c->log, "%s", bad_state);
        BluetopiaBsc_mutex_unlock(c->bsc, &c->mutex);
        return 9;
    }
    *out = BluetopiaGattClient_find(c, conn);
    if (!*out) {
        BT_WARN(c->log, "Can't found client_entry");
        BluetopiaBsc_mutex_unlock(c->bsc, &c->mutex);
        return 9;
    }
    return 0;
}

// A read joins the tail of its connection's queue. It is sent here only when it is the sole entry;
// otherwise Kick sends it once the reads ahead of it finish.
int Read(BluetopiaGattClient* c, QorvBleConn_s* conn, uint32_t handle, uint32_t offset, uint32_t max_len,
         QorvBleGattc_value_read_cb cb, void* ctx, const char* bad_state)
{
    if (!cb) return 1;
    Conn* cc = nullptr;
    int ret = Enter(c, conn, &cc, bad_state);
    if (ret != 0) return ret;
    Op op;
    op.handle = handle;
    op.offset = offset;
    // A max_len of 0 means the 512-byte bound.
    op.limit = max_len ? max_len : kMaxValueLen;
    op.read_cb = cb;
    op.ctx = ctx;
    ret = 0;
    try {
        cc->reads.push_back(std::move(op));
    } catch (...) {
        BT_ERR(c->log, "Alloc fail");
        ret = 1;
    }
    // When the stack refuses the first request, the read is removed and 1 returned with no
    // callback; being the sole entry, the back is also the head.
    if (ret == 0 && cc->reads.size() == 1 && SendRead(c, cc, cc->reads.front(), "BluetopiaGattClient_value_read") < 1) {
        cc->reads.pop_back();
        ret = 1;
    }
    BluetopiaBsc_mutex_unlock(c->bsc, &c->mutex);
    return ret;
}

int Write(BluetopiaGattClient* c, QorvBleConn_s* conn, uint32_t handle, bool with_rsp, uint32_t offset, uint32_t len,
          const uint8_t* data, QorvBleGattc_value_write_cb cb, void* ctx, const char* bad_state)
{
    // Null data is accepted only with a length of 0.
    if (!cb || (!data && len)) return 1;
    Conn* cc = nullptr;
    int ret = Enter(c, conn, &cc, bad_state);
    if (ret != 0) return ret;
    Op op;
    op.handle = handle;
    op.offset = offset;
    op.write_cb = cb;
    op.ctx = ctx;
    const char* func = "BluetopiaGattClient_value_write";
    try {
        if (len) op.data.assign(data, data + len);
        // One request is enough at offset 0 when the value fits after the 3-byte Write header. For
        // example, MTU 23 allows 20 bytes; 21 bytes, or any offset, takes the prepared path.
        bool single = offset == 0 && len <= uint32_t(cc->mtu - 3);
        if (single && !with_rsp) {
            cc->commands.push_back(std::move(op));
            // Behind others that wait for queue space it waits too, in order.
            if (cc->commands.size() == 1 && TryCommand(c, cc, cc->commands.front(), func)) cc->commands.pop_front();
            else StartRetry(c);
        } else if (single) {
            // Writes with response go out at once, beside others in flight, and are kept under
            // their transaction identifier. A refusal returns 1 with no callback and discards the
            // operation.
            int r = BluetopiaError_check(BTS_GATT_Write_Request(c->stack_id.load(), cc->conn_id, uint16_t(handle),
                                                                uint16_t(len), op.data.data(), ClientEvent, c),
                                         func, __LINE__, c->err);
            if (r < 1) {
                BT_ERR(c->log, "Transaction id error %d", r);
                ret = 1;
            } else {
                op.trans_id = uint32_t(r);
                cc->writes.push_back(std::move(op));
            }
        } else {
            // Longer than one request, or at an offset: prepared chunks and
            // an execute, whatever the response flag says.
            cc->long_writes.push_back(std::move(op));
            // Sent only as the sole entry, as for reads; a first refusal returns 1 with no
            // callback.
            if (cc->long_writes.size() == 1 && SendWriteChunk(c, cc, cc->long_writes.front(), func) < 1) {
                cc->long_writes.pop_back();
                ret = 1;
            }
        }
    } catch (...) {
        BT_ERR(c->log, "Alloc fail");
        ret = 1;
    }
    BluetopiaBsc_mutex_unlock(c->bsc, &c->mutex);
    return ret;
}

// Every pending indication of the handle is confirmed, with the transaction identifier stored when
// it arrived. One the stack refuses stays for a later call. The result is 1 when none was
// confirmed, including when none was pending for that handle.
int Confirm(BluetopiaGattClient* c, QorvBleConn_s* conn, uint32_t handle)
{
    Conn* cc = nullptr;
    int ret = Enter(c, conn, &cc, "Char value notify confirm failed due bad state");
    if (ret != 0) return ret;
    bool any = false;
    for (auto it = cc->indications.begin(); it != cc->indications.end();) {
        if (it->first != handle) {
            ++it;
            continue;
        }
        int r = BluetopiaError_check(BTS_GATT_Handle_Value_Confirmation(c->stack_id.load(), cc->conn_id, it->second),
                                     "BluetopiaGattClient_char_value_notify_confirm", __LINE__, c->err);
        if (r == 0) {
            any = true;
            it = cc->indications.erase(it);
        } else {
            ++it;
        }
    }
    BluetopiaBsc_mutex_unlock(c->bsc, &c->mutex);
    return any ? 0 : 1;
}

} // namespace

// Linear search by connection handle; the caller holds the client's mutex.
Conn* BluetopiaGattClient_find(BluetopiaGattClient* c, QorvBleConn_s* conn)
{
    for (Conn* cc = c->conns; cc; cc = cc->next)
        if (cc->conn == conn) return cc;
    return nullptr;
}

// A conn_id of 0 never matches, so events that carry none find no record.
Conn* BluetopiaGattClient_find_id(BluetopiaGattClient* c, uint32_t conn_id)
{
    if (conn_id == 0) return nullptr;
    for (Conn* cc = c->conns; cc; cc = cc->next)
        if (cc->conn_id == conn_id) return cc;
    return nullptr;
}

int BluetopiaGattClient_init(BluetopiaGattClient** out, BluetopiaBsc* bsc, unsigned stack_id, QorvBle_log_cb log,
                             BluetopiaError* err)
{
    if (!out) return 1;
    auto* c = new (std::nothrow) BluetopiaGattClient();
    if (!c) {
        BT_ERR(log, "Malloc failed to get %d bytes", int(sizeof(BluetopiaGattClient)));
        return 1;
    }
    c->magic = BLUETOPIA_GATT_CLIENT_MAGIC;
    c->stopped.store(0);
    c->bsc = bsc;
    c->stack_id.store(stack_id);
    c->log = log;
    c->err = err;
    c->conns = nullptr;
    c->retry_timer = nullptr;
    // Recursive so that callbacks made under the mutex can start new operations on the same
    // client, re-entering the lock.
    if (Bluetopia_recursive_mutex_init(&c->mutex, log) != 0) {
        c->magic = 0;
        delete c;
        return 1;
    }
    *out = c;
    return 0;
}

// Only the stack identifier and the stopped flag change; records dropped by stop stay gone, and
// events tagged with the old identifier are ignored from now on.
int BluetopiaGattClient_resume(BluetopiaGattClient* c, unsigned stack_id)
{
    if (!c) return 1;
    if (!Live(c)) return 10;
    c->stack_id.store(stack_id);
    c->stopped.store(0);
    return 0;
}

// Drops a record; its pending operations complete with an error when
// `tell` (the connection closed), silently otherwise.
static void DropConn(BluetopiaGattClient* c, Conn* cc, bool tell)
{
    // Unlinks the record from the singly linked list; it is freed either way.
    Conn** p = &c->conns;
    while (*p && *p != cc) p = &(*p)->next;
    if (*p) *p = cc->next;
    // Every pending read, write, prepared write and queued command is failed with OTHER in that
    // order, and then a pending discovery with failure, all before the record is freed.
    if (tell) {
        auto fail = [cc](const auto& list) {
            for (const Op& op : list) Complete(cc, op, QORV_BLE_GATT_ECODE_OTHER);
        };
        fail(cc->reads);
        fail(cc->writes);
        fail(cc->long_writes);
        fail(cc->commands);
        if (cc->db_cb) cc->db_cb(cc->conn, QORV_BLE_GATTC_FAILURE, cc->db_ctx);
    }
    delete cc;
}

// Records are dropped with no callbacks, the retry timer is stopped, and the client is marked
// stopped so that new operations and links get 9. The result is 1 when the timer cannot be
// stopped, but the state is cleared regardless.
int BluetopiaGattClient_stop(BluetopiaGattClient* c)
{
    if (!c) return 1;
    if (!Live(c)) return 10;
    int result = 0;
    pthread_mutex_lock(&c->mutex);
    while (c->conns) DropConn(c, c->conns, false);
    if (c->retry_timer && BluetopiaBsc_stop_timer(c->bsc, c->retry_timer) != 0) result = 1;
    c->retry_timer = nullptr;
    c->stopped.store(1);
    pthread_mutex_unlock(&c->mutex);
    return result;
}

// Drops any remaining records silently and frees the client even when the mutex cannot be
// destroyed, which then returns 1.
int BluetopiaGattClient_deinit(BluetopiaGattClient* c)
{
    if (!c) return 1;
    if (!Live(c)) return 10;
    while (c->conns) DropConn(c, c->conns, false);
    int ret = pthread_mutex_destroy(&c->mutex);
    if (ret != 0) BT_ERR(c->log, "Mutex destroy failed with ret: %d", ret);
    c->magic = 0;
    delete c;
    return ret != 0 ? 1 : 0;
}

// The record is allocated before taking the lock and appended at the tail; only the notify
// callback is kept from cbs.
int BluetopiaGattClient_connection_link(BluetopiaGattClient* c, QorvBleConn_s* conn, const uint8_t addr[6],
                                        const QorvBleGattc_cbs_t* cbs, uint32_t conn_id, uint16_t mtu)
{
    if (!c || !conn || !addr || !cbs) return 1;
    if (!Live(c)) return 10;
    auto* cc = new (std::nothrow) Conn();
    if (!cc) {
        BT_ERR(c->log, "Malloc failed to get %d bytes", int(sizeof(Conn)));
        return 1;
    }
    cc->conn = conn;
    std::memcpy(cc->addr, addr, 6);
    cc->notify = cbs->notify;
    cc->conn_id = conn_id;
    // An MTU under the ATT minimum is raised to 23, so a link made with MTU 0, before any is
    // known, uses 23.
    cc->mtu = mtu >= 23 ? mtu : 23;
    pthread_mutex_lock(&c->mutex);
    if (c->stopped.load()) {
        BT_ERR(c->log, "Connection link failed due bad state");
        pthread_mutex_unlock(&c->mutex);
        delete cc;
        return 9;
    }
    Conn** p = &c->conns;
    while (*p) p = &(*p)->next;
    *p = cc;
    pthread_mutex_unlock(&c->mutex);
    return 0;
}

int BluetopiaGattClient_connection_unlink(BluetopiaGattClient* c, QorvBleConn_s* conn, const uint8_t addr[6])
{
    if (!c || !addr) return 1;
    if (!Live(c)) return 10;
    pthread_mutex_lock(&c->mutex);
    // By the connection: a record of an older link of the same peer may
    // still be here.
    Conn* cc = BluetopiaGattClient_find(c, conn);
    int ret = 0;
    if (!cc) {
        BT_ERR(c->log, "Connection not found conn: %d, mac:%02X:%02X:%02X:%02X:%02X:%02X", conn ? 1 : 0, addr[0],
               addr[1], addr[2], addr[3], addr[4], addr[5]);
        ret = 1;
    } else {
        // The owner hears at once that what it waits for will not come.
        DropConn(c, cc, true);
    }
    pthread_mutex_unlock(&c->mutex);
    return ret;
}

// Updates the record of the connection with the bearer's identifier. An MTU under 23 keeps the
// earlier value, and a larger one sizes every later request, including the next chunk of a
// sequence in flight. Without a record nothing happens.
void BluetopiaGattClient_bearer(BluetopiaGattClient* c, QorvBleConn_s* conn, uint32_t conn_id, uint16_t mtu)
{
    if (!Live(c) || pthread_mutex_lock(&c->mutex) != 0) return;
    if (Conn* cc = BluetopiaGattClient_find(c, conn)) {
        cc->conn_id = conn_id;
        if (mtu >= 23) cc->mtu = mtu;
    }
    pthread_mutex_unlock(&c->mutex);
}

// Only notifications and indications with the expected layout are handled. An indication's handle
// and transaction are stored for Confirm; if storing fails, the notify callback still runs, but
// that indication cannot be confirmed.
void BluetopiaGattClient_connection_event(BluetopiaGattClient* c, unsigned stack_id, const BTS_GATT_Event_t* ev)
{
    if (!Live(c) || !ev || !ev->data || stack_id != c->stack_id.load()) return;
    if (pthread_mutex_lock(&c->mutex) != 0) return;
    switch (ev->type) {
    case BTS_GATT_CET_SERVER_NOTIFICATION:
    case BTS_GATT_CET_SERVER_INDICATION:
        if (ev->size == sizeof(BTS_GATT_Server_Value_Data_t)) {
            auto* d = static_cast<const BTS_GATT_Server_Value_Data_t*>(ev->data);
            Conn* cc = BluetopiaGattClient_find_id(c, d->conn_id);
            if (!cc) break;
            bool indication = ev->type == BTS_GATT_CET_SERVER_INDICATION;
            if (indication) {
                try {
                    cc->indications.emplace_back(d->handle, d->trans_id);
                } catch (...) {
                    BT_ERR(c->log, "Alloc fail");
                }
            }
            if (cc->notify)
                cc->notify(cc->conn, d->handle, indication ? QORV_BLE_GATTC_INDICATION
                                                           : QORV_BLE_GATTC_NOTIFICATION,
                           d->length, d->value);
        }
        break;
    default: break;
    }
    pthread_mutex_unlock(&c->mutex);
}

// ---- slots 50 to 54 ------------------------------------------------------------

namespace {

// Capabilities are copied once at static initialisation; every slot checks its limits against this
// copy.
const QorvBle_caps_gattc_t kCaps = BluetopiaBt_get().caps.gattc;

// Resolves connection to GATT module to client. A 2 from the module lookup passes through as 2,
// any other failure becomes 1, then the client lookup's 0 or 2 is returned.
int Resolve(QorvBleConn_s* conn, BluetopiaGattClient** out)
{
    BluetopiaGatt* g = nullptr;
    int ret = Bluetopia_gatt_of_connection(conn, &g);
    if (ret != 0) return ret == 2 ? 2 : 1;
    return BluetopiaGatt_client_get(g, out);
}

int SlotRead(QorvBleConn_s* conn, uint32_t handle, uint32_t offset, uint32_t max_len, QorvBleGattc_value_read_cb cb,
             void* ctx, uint32_t limit, const char* bad_state)
{
    if (!conn) return 3;
    // For example, with a limit of 512, offset 512 is accepted and 513 returns 5.
    if (offset > limit) return 5;
    BluetopiaGattClient* c = nullptr;
    int ret = Resolve(conn, &c);
    if (ret != 0) return ret;
    return Read(c, conn, handle, offset, max_len, cb, ctx, bad_state);
}

int CharRead(QorvBleConn_s* conn, uint32_t handle, uint32_t offset, uint32_t max_len, QorvBleGattc_value_read_cb cb,
             void* ctx)
{
    // With no bad-state text, a read on a stopped client returns 9 without a log.
    return SlotRead(conn, handle, offset, max_len, cb, ctx, kCaps.max_char_len, nullptr);
}

int DescRead(QorvBleConn_s* conn, uint32_t handle, uint32_t offset, uint32_t max_len, QorvBleGattc_value_read_cb cb,
             void* ctx)
{
    return SlotRead(conn, handle, offset, max_len, cb, ctx, kCaps.max_desc_len, "Desc value read failed due bad state");
}

int SlotWrite(QorvBleConn_s* conn, uint32_t handle, bool with_rsp, uint32_t offset, uint32_t len,
              const uint8_t* data, QorvBleGattc_value_write_cb cb, void* ctx, bool offset_ok, uint32_t limit,
              const char* bad_state)
{
    if (!conn) return 3;
    if (offset && !offset_ok) return 5;
    if (offset > limit) return 5;
    // Summed in 64 bits so that a huge len cannot wrap past the check. For example, with limit
    // 512, offset 500 and len 20 gives 520 and returns 7.
    if (uint64_t(offset) + len > limit) return 7;
    // A null buffer with a length returns 4 here, before the client is looked up.
    if (!data && len) return 4;
    BluetopiaGattClient* c = nullptr;
    int ret = Resolve(conn, &c);
    if (ret != 0) return ret;
    return Write(c, conn, handle, with_rsp, offset, len, data, cb, ctx, bad_state);
}

int CharWrite(QorvBleConn_s* conn, uint32_t handle, uint8_t with_rsp, uint32_t offset, uint32_t len,
              const uint8_t* data, QorvBleGattc_value_write_cb cb, void* ctx)
{
    // Checked only with a connection, so a null connection still gets 3 from SlotWrite.
    if (conn && !with_rsp && !kCaps.write_no_rsp) return 6;
    return SlotWrite(conn, handle, with_rsp != 0, offset, len, data, cb, ctx, kCaps.char_write_offset,
                     kCaps.max_char_len, "Char value write failed due bad state");
}

int DescWrite(QorvBleConn_s* conn, uint32_t handle, uint32_t offset, uint32_t len, const uint8_t* data,
              QorvBleGattc_value_write_cb cb, void* ctx)
{
    // Descriptor writes always ask for a response.
    return SlotWrite(conn, handle, true, offset, len, data, cb, ctx, kCaps.desc_write_offset, kCaps.max_desc_len,
                     "Desc value write failed due bad state");
}

int NotifyConfirm(QorvBleConn_s* conn, uint32_t handle)
{
    if (!conn) return 3;
    BluetopiaGattClient* c = nullptr;
    int ret = Resolve(conn, &c);
    if (ret != 0) return ret;
    return Confirm(c, conn, handle);
}

} // namespace

// Installs the five value slots, then the discovery slots.
void BluetopiaGattClient_fill_slots(QorvBt_t* bt)
{
    bt->gattc_char_value_read = CharRead;
    bt->gattc_desc_value_read = DescRead;
    bt->gattc_char_value_write = CharWrite;
    bt->gattc_desc_value_write = DescWrite;
    bt->gattc_char_value_notify_confirm = NotifyConfirm;
    BluetopiaGattClient_fill_db_slots(bt);
}
