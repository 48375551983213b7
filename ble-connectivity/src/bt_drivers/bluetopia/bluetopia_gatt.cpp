// GATT module.
#include "bt_drivers/bluetopia/bluetopia_gatt.h"

#include <new>

#include "bt_drivers/bluetopia/bluetopia_common.h"
#include "bt_drivers/bluetopia/bluetopia_gatt_uuid.h"

namespace {

const char kSrc[] = "bt_drivers/bluetopia/bluetopia_gatt.cpp";

// Offered on every new bearer: the largest ATT MTU the driver takes.
const uint16_t kExchangeMtu = BluetopiaBt_get().caps.conn.max_mtu;

// True only for a non-null pointer whose magic matches; init sets the magic, and both deinit and
// the init failure path zero it before deleting the object.
bool Live(const BluetopiaGatt* g)
{
    return g && g->magic == BLUETOPIA_GATT_MAGIC;
}

// 0, 1, 2 stay; any other module code becomes 1.
int Clamp(int code)
{
    // Codes 0 through 3 pass unchanged; negative codes and anything above 3 become 1, e.g. 5 gives
    // 1 and -2 gives 1.
    return code >= 0 && code <= 3 ? code : 1;
}

// Yields the payload typed as T only when the event's declared size equals sizeof(T) and data is
// non-null, otherwise null; callers still check the event type, since two payload types could
// share a size.
template <typename T> const T* EventData(const BTS_GATT_Event_t* ev)
{
    return ev->size == sizeof(T) && ev->data ? static_cast<const T*>(ev->data) : nullptr;
}

// True, after logging, when the event carries a stack id other than the one stored in g, so
// callbacks from an earlier stack instance are dropped before they touch any state.
bool ForeignStack(const BluetopiaGatt* g, unsigned stack_id, const BTS_GATT_Event_t* event)
{
    if (stack_id == g->stack_id.load()) return false;
    BT_ERR(g->log, "Evt: %d failed due unexpected stack id exp: %u, got: %u", int(event->type), g->stack_id.load(),
           stack_id);
    return true;
}

void LogEvent(const BluetopiaGatt* g, const BTS_GATT_Event_t* event)
{
    // Each branch needs both the payload size and the event type to match; an event matching none
    // of them is not logged. Addresses print from b[5] down to b[0].
    if (auto* d = EventData<BTS_GATT_Device_Connection_Data_t>(event);
        d && event->type == BTS_GATT_CET_DEVICE_CONNECTION) {
        const uint8_t* a = d->address.b;
        BT_DEBUG(g->log, "[GATT] [%02X:%02X:%02X:%02X:%02X:%02X] Evt device connection conn_id: %d, conn_type: %d, mtu: %d",
                 a[5], a[4], a[3], a[2], a[1], a[0], int(d->conn_id), int(d->conn_type), int(d->mtu));
    } else if (auto* d = EventData<BTS_GATT_Device_Disconnection_Data_t>(event);
               d && event->type == BTS_GATT_CET_DEVICE_DISCONNECTION) {
        const uint8_t* a = d->address.b;
        BT_DEBUG(g->log,
                 "[GATT] [%02X:%02X:%02X:%02X:%02X:%02X] Evt device disconnection conn_id: %d, conn_type: %d, "
                 "hash_valid: %s",
                 a[5], a[4], a[3], a[2], a[1], a[0], int(d->conn_id), int(d->conn_type),
                 d->hash_valid ? "true" : "false");
    } else if (auto* d = EventData<BTS_GATT_MTU_Update_Data_t>(event); d && event->type == BTS_GATT_CET_MTU_UPDATE) {
        const uint8_t* a = d->address.b;
        BT_DEBUG(g->log, "[GATT] [%02X:%02X:%02X:%02X:%02X:%02X] Evt device mtu update conn_id: %d, conn_type: %d, mtu: %d",
                 a[5], a[4], a[3], a[2], a[1], a[0], int(d->conn_id), int(d->conn_type), int(d->mtu));
    }
}

// The peer's answer to our ATT MTU exchange (stack thread).
void ExchangeResponse(unsigned int stack_id, const BTS_GATT_Event_t* event, void* param)
{
    auto* g = static_cast<BluetopiaGatt*>(param);
    if (!Live(g) || !event || ForeignStack(g, stack_id, event)) return;
    // Both stay zero unless the response branch fills them; the error and unexpected branches
    // return before the mutex is taken.
    uint32_t conn_id = 0;
    uint16_t mtu = 0;
    if (auto* d = EventData<BTS_GATT_Client_Exchange_MTU_Data_t>(event);
        d && event->type == BTS_GATT_CLIENT_EXCHANGE_MTU_RESPONSE) {
        const uint8_t* a = d->address.b;
        BT_DEBUG(g->log,
                 "[GATT] [%02X:%02X:%02X:%02X:%02X:%02X] Evt client mtu update response conn_id: %d, xfer_id: %d, "
                 "conn_type: %d, mtu: %d",
                 a[5], a[4], a[3], a[2], a[1], a[0], int(d->conn_id), int(d->trans_id), int(d->conn_type),
                 int(d->mtu));
        conn_id = d->conn_id;
        mtu = d->mtu;
    } else if (auto* e = EventData<BTS_GATT_Client_Error_Data_t>(event);
               e && event->type == BTS_GATT_CLIENT_ERROR_RESPONSE) {
        // The bearer stays at the MTU it has.
        BT_ERR(g->log, "[GATT] Mtu exchange failed conn_id: %d, xfer_id: %d, error_type: %d, att_error: 0x%02X",
               int(e->conn_id), int(e->trans_id), int(e->error_type), unsigned(e->error_code));
        return;
    } else {
        BT_WARN(g->log, "[GATT] Unexpected mtu exchange evt: %d", int(event->type));
        return;
    }
    // The mutex is held only while deciding whether the hook is due; if locking fails the answer
    // is dropped.
    if (BluetopiaBsc_mutex_lock(g->bsc, &g->mutex) != 0) return;
    BluetopiaGatt_hook_call call{};
    // Short-circuit order matters: BluetopiaGatt_link_exchanged runs, and may fill `call`, only
    // while the module is running on the stack id that delivered the answer.
    bool due = !g->stopped.load() && stack_id == g->stack_id.load() &&
               BluetopiaGatt_link_exchanged(g, conn_id, mtu, &call);
    BluetopiaBsc_mutex_unlock(g->bsc, &g->mutex);
    // The hook is called after the unlock, so it runs without the module's mutex held.
    if (due) call.fn(call.ctx, g, call.addr, call.mtu);
}

// Offers the largest ATT MTU the driver takes to the peer of a new bearer.
// A peer may leave before we ask: that is no fault of the stack.
void RequestExchange(BluetopiaGatt* g, unsigned stack_id, uint32_t conn_id)
{
    static const int kGone[] = {BTS_ERROR_DEVICE_NOT_CONNECTED};
    // The answer later arrives in ExchangeResponse on the stack thread with g as its param;
    // nothing is returned here, so a refused request leaves the bearer at the MTU it has.
    BluetopiaError_check_wl(BTS_GATT_Exchange_MTU_Request(stack_id, conn_id, kExchangeMtu, ExchangeResponse, g),
                            "BluetopiaGatt_connection_event_device_connection", __LINE__, g->err, 1, kGone);
}

void ConnectionEvent(unsigned int stack_id, const BTS_GATT_Event_t* event, void* param)
{
    auto* g = static_cast<BluetopiaGatt*>(param);
    if (!Live(g) || !event || ForeignStack(g, stack_id, event)) return;
    // Logging and the server's notice happen even while the module is stopped; only the owner hook
    // and the MTU request are gated by the stopped and stack-id tests.
    LogEvent(g, event);
    // The server hears of a bearer before the link's owner does: an owner
    // told "opened" may notify at once.
    BluetopiaGattServer_connection_event(g->server, event);
    // If the lock fails, the owner hook and the MTU request are skipped, but the client below
    // still receives the event.
    if (BluetopiaBsc_mutex_lock(g->bsc, &g->mutex) == 0) {
        BluetopiaGatt_hook_call call{};
        bool due = !g->stopped.load() && stack_id == g->stack_id.load() && BluetopiaGatt_link_event(g, event, &call);
        BluetopiaBsc_mutex_unlock(g->bsc, &g->mutex);
        if (due) call.fn(call.ctx, g, call.addr, call.mtu);
        // `call` starts zeroed, so when the stopped or stack-id test short-circuits, exchange
        // stays 0 and no request is sent; otherwise the request follows the owner hook, outside
        // the mutex.
        if (call.exchange) RequestExchange(g, stack_id, call.conn_id);
    }
    // Handed on after the module's own work, without its mutex.
    BluetopiaGattClient_connection_event(g->client, stack_id, event);
}

int StackInit(BluetopiaGatt* g, unsigned stack_id, const char* func)
{
    // Registers ConnectionEvent with g as its param; if the queuing step below fails, GATT is
    // cleaned up again so the stack is left uninitialized.
    if (BluetopiaError_check(BTS_GATT_Initialize(stack_id, BTS_GATT_INITIALIZE_FLAGS_SUPPORT_LE, ConnectionEvent, g),
                             func, __LINE__, g->err) < 0)
        return 1;
    // The second limit is one below the first, e.g. 8 gives 8 and 7; a zero maximum gives 0 and 0
    // rather than wrapping max - 1 around to 0xFFFFFFFF.
    uint32_t max = g->max_queued_packets;
    if (BluetopiaError_check(BTS_GATT_Set_Queuing_Parameters(stack_id, max, max ? max - 1 : 0, 0), func, __LINE__,
                             g->err) < 0) {
        BTS_GATT_Cleanup(stack_id);
        return 1;
    }
    return 0;
}

} // namespace

int BluetopiaGatt_init(BluetopiaGatt** out, BluetopiaBsc* bsc, unsigned stack_id, const QorvBleGatts_cbs_t* cbs,
                       const BluetopiaCfg* cfg, QorvBle_log_cb log, BluetopiaError* err)
{
    if (!out || !cfg) return 1;
    auto* g = new (std::nothrow) BluetopiaGatt();
    if (!g) {
        BT_ERR(log, "Malloc failed to get %d bytes", int(sizeof(BluetopiaGatt)));
        return 1;
    }
    g->magic = BLUETOPIA_GATT_MAGIC;
    g->stopped.store(0);
    g->bsc = bsc;
    g->stack_id.store(stack_id);
    g->log = log;
    g->err = err;
    g->max_queued_packets = cfg->max_queued_packets;
    // A null callback table only clears this flag; the server below is still created, with cbs
    // passed as given.
    g->server_enabled = cbs ? 1 : 0;
    // Each later failure undoes the earlier steps in reverse order (client, then server, then
    // mutex, then stack GATT) before the shared fail label deletes g.
    if (StackInit(g, stack_id, "BluetopiaGatt_init") != 0) goto fail;
    if (Bluetopia_recursive_mutex_init(&g->mutex, log) != 0) {
        BTS_GATT_Cleanup(stack_id);
        goto fail;
    }
    if (int ret = BluetopiaGattServer_init(&g->server, bsc, stack_id, cbs, cfg, log, err)) {
        BT_ERR(log, "Gatts init failed with exit code: %d", ret);
        BTS_GATT_Cleanup(stack_id);
        pthread_mutex_destroy(&g->mutex);
        goto fail;
    }
    if (int ret = BluetopiaGattClient_init(&g->client, bsc, stack_id, log, err)) {
        BT_ERR(log, "Gattc init failed with exit code: %d", ret);
        BluetopiaGattServer_deinit(g->server);
        BTS_GATT_Cleanup(stack_id);
        pthread_mutex_destroy(&g->mutex);
        goto fail;
    }
    *out = g;
    return 0;
fail:
    g->magic = 0;
    delete g;
    return 1;
}

int BluetopiaGatt_resume(BluetopiaGatt* g, unsigned stack_id)
{
    if (!Live(g)) return 2;
    // The new id is stored before StackInit so that ForeignStack accepts events from the new stack
    // as soon as ConnectionEvent is registered with it.
    g->stack_id.store(stack_id);
    // On this failure stopped stays set, so hooks remain off, while the stored stack id has
    // already changed.
    if (StackInit(g, stack_id, "BluetopiaGatt_resume") != 0) return 1;
    int ret = BluetopiaGattServer_resume(g->server, stack_id);
    if (ret != 0) {
        BTS_GATT_Cleanup(stack_id);
        // Server codes pass through Clamp; the client's resume result is not checked, and stopped
        // is cleared only once server and client have resumed.
        return Clamp(ret);
    }
    BluetopiaGattClient_resume(g->client, stack_id);
    g->stopped.store(0);
    return 0;
}

int BluetopiaGatt_stop(BluetopiaGatt* g)
{
    if (!Live(g)) return 2;
    int cleanup = 0;
    unsigned id = g->stack_id.load();
    // GATT cleanup is attempted only when the stack lock was taken; the server, client and links
    // are stopped and cleared either way.
    bool locked = BTS_Lock(id) == 0;
    if (locked && BluetopiaError_check(BTS_GATT_Cleanup(id), "BluetopiaGatt_stop", __LINE__, g->err) < 0) cleanup = 1;
    int server = BluetopiaGattServer_stop(g->server);
    int client = BluetopiaGattClient_stop(g->client);
    // Links are cleared under the module's mutex, the same one the event callbacks hold while they
    // update links.
    pthread_mutex_lock(&g->mutex);
    BluetopiaGatt_links_clear(g);
    pthread_mutex_unlock(&g->mutex);
    g->stopped.store(1);
    if (locked) BTS_Unlock(id);
    // Errors rank server first (clamped), then client as 1, then the cleanup result; stopped is
    // already set whichever step failed.
    if (server != 0) return Clamp(server);
    if (client != 0) return 1;
    return cleanup;
}

int BluetopiaGatt_deinit(BluetopiaGatt* g)
{
    if (!g) return 1;
    if (!Live(g)) return 2;
    int result = 0;
    // The first failure decides the result: a server code after Clamp, otherwise 1 from the client
    // or the mutex; g is deleted even when a step fails.
    int ret = BluetopiaGattServer_deinit(g->server);
    if (ret != 0) result = Clamp(ret);
    if (BluetopiaGattClient_deinit(g->client) != 0 && result == 0) result = 1;
    BluetopiaGatt_links_clear(g);
    if (pthread_mutex_destroy(&g->mutex) != 0 && result == 0) result = 1;
    g->magic = 0;
    delete g;
    return result;
}

int BluetopiaGatt_client_get(BluetopiaGatt* g, BluetopiaGattClient** client)
{
    // Gives 2 unless both the module and its client carry their magic; *client is written only on
    // success.
    if (!Live(g) || !client || !g->client || g->client->magic != BLUETOPIA_GATT_CLIENT_MAGIC) return 2;
    *client = g->client;
    return 0;
}

int BluetopiaGatt_server_get(BluetopiaGatt* g, BluetopiaGattServer** server)
{
    // Gives 2 unless both the module and its server carry their magic; *server is written only on
    // success.
    if (!Live(g) || !server || !g->server || g->server->magic != BLUETOPIA_GATT_SERVER_MAGIC) return 2;
    *server = g->server;
    return 0;
}

// ---- GATT server slots -------------------------------------------------------
// Each checks its arguments in the table's order, then a null handle, then
// resolves the server, whose result it passes on.

namespace {

// Copied once at static initialization from the driver's capabilities; the slot checks below read
// their length limits and service_enable from it.
const QorvBle_caps_gatts_t kGattsCaps = BluetopiaBt_get().caps.gatts;

bool ValidUuid(const char* uuid)
{
    BluetopiaUuid u;
    // Only whether the text parses counts; the parsed value is discarded.
    return BluetopiaUuid_from_text(uuid, &u) == 0;
}

int Server(QorvBle_s* ble, BluetopiaGattServer** server)
{
    BluetopiaGatt* g = nullptr;
    int ret = Bluetopia_gatt_of_device(ble, &g);
    // Lookup codes 1 and 2 pass unchanged and any other nonzero code becomes 1; on success the
    // result is that of BluetopiaGatt_server_get, 0 or 2.
    if (ret != 0) return ret <= 2 ? ret : 1;
    return BluetopiaGatt_server_get(g, server);
}

int ConnServer(QorvBleConn_s* conn, BluetopiaGattServer** server)
{
    BluetopiaGatt* g = nullptr;
    int ret = Bluetopia_gatt_of_connection(conn, &g);
    // Same mapping as Server, but the module is found from the connection rather than the device.
    if (ret != 0) return ret <= 2 ? ret : 1;
    return BluetopiaGatt_server_get(g, server);
}

// Runs `op` on the database under the stack lock and the server's mutex.
template <typename Op> int OnDb(QorvBle_s* ble, Op op)
{
    BluetopiaGattServer* s = nullptr;
    int ret = Server(ble, &s);
    if (ret != 0) return ret;
    // A failed lock returns its code without running op; once locked, unlock follows op whatever
    // op returns, and op's own code is the result.
    if ((ret = BluetopiaGattServer_lock(s)) != 0) return ret;
    ret = op(s->db);
    BluetopiaGattServer_unlock(s);
    return ret;
}

int PrimaryServicesGet(QorvBle_s* ble, QorvBleGatts_primary_services_cb cb, void* ctx)
{
    if (!ble) return 3;
    return OnDb(ble, [&](BluetopiaGattsDb* db) { return BluetopiaGattsDb_primary_services_get(db, ble, cb, ctx); });
}

int ServiceArgs(const char* uuid, uint8_t enabled, uint32_t* handle)
{
    // Checks run in this fixed order, so a null uuid with a null handle gives 5, not 7; a disabled
    // service is refused with 9 only when the capabilities lack service_enable.
    if (!uuid) return 5;
    if (!ValidUuid(uuid)) return 8;
    if (!enabled && !kGattsCaps.service_enable) return 9;
    if (!handle) return 7;
    return 0;
}

int ServiceAdd(QorvBle_s* ble, const char* uuid, uint8_t enabled, uint32_t* handle)
{
    if (int r = ServiceArgs(uuid, enabled, handle)) return r;
    if (!ble) return 3;
    return OnDb(ble, [&](BluetopiaGattsDb* db) { return BluetopiaGattsDb_service_add(db, 0, uuid, enabled, handle); });
}

int IncludedServiceAdd(QorvBle_s* ble, uint32_t kind, const char* uuid, uint8_t enabled, uint32_t parent,
                       uint32_t* handle)
{
    // Only kinds 0 and 1 pass, and this check comes before the shared ones, so kind 2 with a null
    // uuid gives 10.
    if (kind > 1) return 10;
    if (int r = ServiceArgs(uuid, enabled, handle)) return r;
    if (!ble) return 3;
    return OnDb(ble, [&](BluetopiaGattsDb* db) {
        return BluetopiaGattsDb_included_service_add(db, kind, uuid, enabled, parent, handle);
    });
}

int ServiceRefAdd(QorvBle_s* ble, uint32_t service, uint32_t parent)
{
    // A service referring to itself is refused before ble is checked, e.g. service 4 with parent 4
    // gives 15 even when ble is null.
    if (service == parent) return 15;
    if (!ble) return 3;
    return OnDb(ble, [&](BluetopiaGattsDb* db) { return BluetopiaGattsDb_service_ref_add(db, service, parent); });
}

int ServiceRefRemove(QorvBle_s* ble, uint32_t service, uint32_t parent)
{
    if (service == parent) return 15;
    if (!ble) return 3;
    return OnDb(ble, [&](BluetopiaGattsDb* db) { return BluetopiaGattsDb_service_ref_remove(db, service, parent); });
}

int ServiceRemove(QorvBle_s* ble, uint32_t service)
{
    if (!ble) return 3;
    return OnDb(ble, [&](BluetopiaGattsDb* db) { return BluetopiaGattsDb_service_remove(db, service); });
}

int ServiceGet(QorvBle_s* ble, uint32_t service, QorvBleGatts_service_cb cb, void* ctx)
{
    if (!ble) return 3;
    return OnDb(ble, [&](BluetopiaGattsDb* db) { return BluetopiaGattsDb_service_get(db, ble, service, cb, ctx); });
}

int ServiceEnable(QorvBle_s* ble, uint32_t service)
{
    if (!ble) return 3;
    return OnDb(ble, [&](BluetopiaGattsDb* db) { return BluetopiaGattsDb_service_enable(db, service, true); });
}

int ServiceDisable(QorvBle_s* ble, uint32_t service)
{
    if (!ble) return 3;
    return OnDb(ble, [&](BluetopiaGattsDb* db) { return BluetopiaGattsDb_service_enable(db, service, false); });
}

int CharAdd(QorvBle_s* ble, const char* uuid, uint8_t properties, uint8_t permissions, uint32_t service,
            uint32_t* handle)
{
    if (!uuid) return 5;
    if (!ValidUuid(uuid)) return 8;
    // Properties need at least one bit; permissions may use only the low two bits, so 0 to 3 pass
    // and 4 gives 12.
    if (properties == 0) return 11;
    if (permissions & ~3u) return 12;
    if (!handle) return 7;
    if (!ble) return 3;
    return OnDb(ble, [&](BluetopiaGattsDb* db) {
        return BluetopiaGattsDb_char_add(db, uuid, properties, permissions, service, handle);
    });
}

int CharRemove(QorvBle_s* ble, uint32_t chr)
{
    if (!ble) return 3;
    return OnDb(ble, [&](BluetopiaGattsDb* db) { return BluetopiaGattsDb_char_remove(db, chr); });
}

int CharGet(QorvBle_s* ble, uint32_t chr, QorvBleGatts_char_cb cb, void* ctx)
{
    if (!ble) return 3;
    return OnDb(ble, [&](BluetopiaGattsDb* db) { return BluetopiaGattsDb_char_get(db, ble, chr, cb, ctx); });
}

int DescAdd(QorvBle_s* ble, const char* uuid, uint8_t permissions, uint32_t chr, uint32_t* handle)
{
    if (!uuid) return 5;
    if (!ValidUuid(uuid)) return 8;
    // Unlike a characteristic's, a descriptor's permissions must also be nonzero: 1, 2 or 3 pass,
    // while 0 and 4 give 12.
    if (permissions == 0 || (permissions & ~3u)) return 12;
    if (!handle) return 7;
    if (!ble) return 3;
    return OnDb(ble, [&](BluetopiaGattsDb* db) { return BluetopiaGattsDb_desc_add(db, uuid, permissions, chr, handle); });
}

int DescRemove(QorvBle_s* ble, uint32_t desc)
{
    if (!ble) return 3;
    return OnDb(ble, [&](BluetopiaGattsDb* db) { return BluetopiaGattsDb_desc_remove(db, desc); });
}

int DescGet(QorvBle_s* ble, uint32_t desc, QorvBleGatts_desc_cb cb, void* ctx)
{
    if (!ble) return 3;
    return OnDb(ble, [&](BluetopiaGattsDb* db) { return BluetopiaGattsDb_desc_get(db, ble, desc, cb, ctx); });
}

int Notify(QorvBleConn_s* conn, uint32_t handle, uint32_t len, const uint8_t* data, uint8_t indicate,
           QorvBleGatts_notify_cb cb, void* ctx)
{
    // Length is checked before the data pointer, so a zero-length notification may carry null
    // data.
    if (len > kGattsCaps.max_char_len) return 13;
    if (!data && len) return 6;
    if (!conn) return 4;
    BluetopiaGattServer* s = nullptr;
    int ret = ConnServer(conn, &s);
    if (ret != 0) return ret;
    // Notifications and the responses below find the server through the connection and call it
    // directly, without going through OnDb.
    return BluetopiaGattServer_char_value_notification_send(s, conn, handle, len, data, indicate, cb, ctx);
}

int ReadRsp(QorvBleConn_s* conn, uint32_t handle, uint32_t status, uint32_t len, const uint8_t* data, uint32_t limit)
{
    // Status 0 through 24 passes and 25 or above gives 14; the length is then checked against the
    // caller's limit before the data pointer.
    if (status > 24) return 14;
    if (len > limit) return 13;
    if (!data && len) return 6;
    if (!conn) return 4;
    BluetopiaGattServer* s = nullptr;
    int ret = ConnServer(conn, &s);
    if (ret != 0) return ret;
    return BluetopiaGattServer_attr_value_read_rsp_send(s, conn, handle, status, len, data);
}

int CharReadRsp(QorvBleConn_s* conn, uint32_t handle, uint32_t status, uint32_t len, const uint8_t* data)
{
    // Characteristic and descriptor read responses differ only in the length limit passed on.
    return ReadRsp(conn, handle, status, len, data, kGattsCaps.max_char_len);
}

int DescReadRsp(QorvBleConn_s* conn, uint32_t handle, uint32_t status, uint32_t len, const uint8_t* data)
{
    return ReadRsp(conn, handle, status, len, data, kGattsCaps.max_desc_len);
}

int WriteRsp(QorvBleConn_s* conn, uint32_t handle, uint32_t status)
{
    if (status > 24) return 14;
    if (!conn) return 4;
    BluetopiaGattServer* s = nullptr;
    int ret = ConnServer(conn, &s);
    if (ret != 0) return ret;
    return BluetopiaGattServer_attr_value_write_rsp_send(s, conn, handle, status);
}

} // namespace

void BluetopiaGatt_fill_server_slots(QorvBt_t* bt)
{
    bt->gatts_primary_services_get = PrimaryServicesGet;
    bt->gatts_service_add = ServiceAdd;
    bt->gatts_included_service_add = IncludedServiceAdd;
    bt->gatts_service_ref_add = ServiceRefAdd;
    bt->gatts_service_ref_remove = ServiceRefRemove;
    bt->gatts_service_remove = ServiceRemove;
    bt->gatts_service_get = ServiceGet;
    bt->gatts_service_enable = ServiceEnable;
    bt->gatts_service_disable = ServiceDisable;
    bt->gatts_char_add = CharAdd;
    bt->gatts_char_remove = CharRemove;
    bt->gatts_char_get = CharGet;
    bt->gatts_desc_add = DescAdd;
    bt->gatts_desc_remove = DescRemove;
    bt->gatts_desc_get = DescGet;
    bt->gatts_char_value_notify = Notify;
    bt->gatts_char_value_read_rsp = CharReadRsp;
    bt->gatts_desc_value_read_rsp = DescReadRsp;
    bt->gatts_char_value_write_rsp = WriteRsp;
    // Both write responses share WriteRsp, since a write response carries no data whose length
    // would need a separate limit.
    bt->gatts_desc_value_write_rsp = WriteRsp;
    // Client slots are filled last, by the client module, once every server slot is set.
    BluetopiaGattClient_fill_slots(bt);
}
