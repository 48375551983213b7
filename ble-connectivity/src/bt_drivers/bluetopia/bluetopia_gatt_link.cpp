// GATT module: the link between an LE connection and its peer's GATT bearer.
// A connection is "opened" for its owner only once both exist; the bearer may
// come before or after the link.
#include <algorithm>
#include <cstring>
#include <new>

#include "bt_drivers/bluetopia/bluetopia_common.h"
#include "bt_drivers/bluetopia/bluetopia_gatt.h"
#include "bt_drivers/bluetopia/bluetopia_gatt_pairing.h"

namespace {

const char kSrc[] = "bt_drivers/bluetopia/bluetopia_gatt_link.cpp";

// The smallest ATT MTU; a reported MTU below it is ignored.
constexpr uint16_t kDefaultMtu = 23;

// Makes a new record with the default MTU and adds it to g->conns before its fields are set. If
// the list cannot grow, the record is deleted and null is returned.
BluetopiaGatt_conn* Create(BluetopiaGatt* g, const uint8_t addr[6])
{
    auto* c = new (std::nothrow) BluetopiaGatt_conn();
    if (!c) {
        BT_ERR(g->log, "Malloc failed to get %d bytes", int(sizeof(BluetopiaGatt_conn)));
        return nullptr;
    }
    try {
        g->conns.push_back(c);
    } catch (...) {
        delete c;
        BT_ERR(g->log, "Malloc failed to get %d bytes", int(sizeof(void*)));
        return nullptr;
    }
    c->magic = BLUETOPIA_GATT_CONN_MAGIC;
    std::memcpy(c->addr, addr, 6);
    c->mtu = kDefaultMtu;
    return c;
}

void Free(BluetopiaGatt* g, BluetopiaGatt_conn* c)
{
    g->conns.erase(std::remove(g->conns.begin(), g->conns.end(), c), g->conns.end());
    c->magic = 0;
    delete c;
}

void FromStack(const BTS_BD_ADDR_t& in, uint8_t out[6])
{
    // The stack holds the address in reverse byte order: out[0] takes in.b[5], and out[5] takes
    // in.b[0].
    for (int i = 0; i < 6; ++i) out[i] = in.b[5 - i];
}

bool Due(BluetopiaGatt_hook_call* call, void (*fn)(void*, BluetopiaGatt*, const uint8_t*, uint16_t),
         const BluetopiaGatt_conn* c)
{
    // Copies the hook and the record's context, MTU and address into call, so the hook can run
    // after the mutex is released without reading the record again. Returns false when no hook is
    // set.
    if (!fn) return false;
    call->fn = fn;
    call->ctx = c->ctx;
    call->mtu = c->mtu;
    std::memcpy(call->addr, c->addr, 6);
    return true;
}

// A new ATT MTU of a connection's bearer: kept, given to the GATT client,
// and told to the link's owner when it changed.
bool MtuChanged(BluetopiaGatt* g, BluetopiaGatt_conn* c, uint16_t mtu, BluetopiaGatt_hook_call* call)
{
    // Example: at 23, an update to 185 is stored and passed on; a second 185, or a 20, changes
    // nothing. The client hears of a change even when the connection has no owner link.
    if (mtu < kDefaultMtu || mtu == c->mtu) return false;
    c->mtu = mtu;
    if (c->client_linked) BluetopiaGattClient_bearer(g->client, c->conn, c->conn_id, c->mtu);
    if (!c->linked) return false;
    if (!c->hooks.mtu_changed) {
        BT_WARN(g->log, "[%02X:%02X:%02X:%02X:%02X:%02X] mtu_updated_cb: NULL", c->addr[0], c->addr[1], c->addr[2],
                c->addr[3], c->addr[4], c->addr[5]);
        return false;
    }
    return Due(call, c->hooks.mtu_changed, c);
}

// Returns the payload only when it is present and its size matches T exactly; otherwise returns
// null, and the event is ignored.
template <typename T> const T* Data(const BTS_GATT_Event_t* ev)
{
    return ev->size == sizeof(T) && ev->data ? static_cast<const T*>(ev->data) : nullptr;
}

} // namespace

// Returns 2 for a missing or unrecognized module and 1 for null arguments; otherwise it returns
// the lock's or the server link's result.
int BluetopiaGatt_link(BluetopiaGatt* g, QorvBleConn_s* conn, const uint8_t addr[6],
                       const BluetopiaGatt_link_hooks* hooks, void* ctx, const QorvBleGattc_cbs_t* gattc)
{
    if (!g || g->magic != BLUETOPIA_GATT_MAGIC) return 2;
    if (!addr || !hooks) return 1;
    int ret = BluetopiaBsc_mutex_lock(g->bsc, &g->mutex);
    if (ret != 0) return ret;
    // An existing record that ForLink picks is reused, for instance one a bearer created first;
    // otherwise a new record is made.
    BluetopiaGatt_conn* c = bluetopia_gatt_pairing::ForLink(g->conns, conn, addr);
    if (!c) c = Create(g, addr);
    if (!c) {
        BluetopiaBsc_mutex_unlock(g->bsc, &g->mutex);
        return 1;
    }
    c->conn = conn;
    c->hooks = *hooks;
    c->ctx = ctx;
    c->linked = 1;
    // The server side is linked once per record. If that fails, the link is undone, and the record
    // is freed unless a bearer is up.
    if (!c->server_linked) {
        ret = BluetopiaGattServer_connection_link(g->server, conn, addr);
        if (ret != 0) {
            BT_ERR(g->log, "Gatts connection link failed with exit code: %d", ret);
            c->linked = 0;
            if (!c->connected) Free(g, c);
            BluetopiaBsc_mutex_unlock(g->bsc, &g->mutex);
            return ret;
        }
        c->server_linked = 1;
    }
    // The client side is optional: with no client callbacks nothing is linked, and a failure is
    // only logged, so the link still succeeds. Before a bearer exists, the client gets conn_id 0.
    if (gattc && !c->client_linked) {
        ret = BluetopiaGattClient_connection_link(g->client, conn, addr, gattc, c->connected ? c->conn_id : 0,
                                                  c->mtu);
        if (ret != 0) BT_ERR(g->log, "Gattc connection link failed with exit code: %d", ret);
        else c->client_linked = 1;
    }
    BT_DEBUG(g->log, "[GATT] [%02X:%02X:%02X:%02X:%02X:%02X] Connection linked, gatt connected: %s", addr[0], addr[1],
             addr[2], addr[3], addr[4], addr[5], c->connected ? "true" : "false");
    BluetopiaGatt_hook_call call{};
    // The connected hook runs only when the bearer is already up, and only after the mutex is
    // released, from the snapshot in call.
    bool due = c->connected && Due(&call, c->hooks.connected, c);
    BluetopiaBsc_mutex_unlock(g->bsc, &g->mutex);
    if (due) call.fn(call.ctx, g, call.addr, call.mtu);
    return 0;
}

int BluetopiaGatt_unlink(BluetopiaGatt* g, QorvBleConn_s* conn, const uint8_t addr[6])
{
    if (!g || g->magic != BLUETOPIA_GATT_MAGIC) return 2;
    if (!addr) return 1;
    int ret = BluetopiaBsc_mutex_lock(g->bsc, &g->mutex);
    if (ret != 0) return ret;
    BluetopiaGatt_conn* c = bluetopia_gatt_pairing::ByConn(g->conns, conn);
    int result = 0;
    if (!c) {
        BT_ERR(g->log, "Connection not found conn: %d, mac: [%02X:%02X:%02X:%02X:%02X:%02X]",
               int(reinterpret_cast<intptr_t>(conn)), addr[0], addr[1], addr[2], addr[3], addr[4], addr[5]);
        result = 1;
    } else if (c->magic != BLUETOPIA_GATT_CONN_MAGIC) {
        BT_ERR(g->log, "Connection magic failed");
        result = 1;
    } else {
        // Only the server's unlink result is returned; the client's result is not checked.
        if (c->server_linked) result = BluetopiaGattServer_connection_unlink(g->server, conn, addr);
        if (c->client_linked) BluetopiaGattClient_connection_unlink(g->client, conn, addr);
        // The bearer, if it is still up, ends with the link; nothing more is
        // told about it.
        Free(g, c);
    }
    BluetopiaBsc_mutex_unlock(g->bsc, &g->mutex);
    return result;
}

bool BluetopiaGatt_link_event(BluetopiaGatt* g, const BTS_GATT_Event_t* ev, BluetopiaGatt_hook_call* call)
{
    switch (ev->type) {
    case BTS_GATT_CET_DEVICE_CONNECTION:
        if (auto* d = Data<BTS_GATT_Device_Connection_Data_t>(ev)) {
            uint8_t addr[6];
            FromStack(d->address, addr);
            BluetopiaGatt_conn* c =
                bluetopia_gatt_pairing::ForBearer(g->conns, addr, d->conn_id, [g](BluetopiaGatt_conn* stale) {
                    Free(g, stale);
                });
            if (!c) c = Create(g, addr);
            if (!c) return false;
            c->connected = 1;
            c->conn_id = d->conn_id;
            if (d->mtu >= kDefaultMtu) c->mtu = d->mtu;
            if (c->client_linked) BluetopiaGattClient_bearer(g->client, c->conn, c->conn_id, c->mtu);
            // With no owner link yet, the record waits; its connected hook runs later from
            // BluetopiaGatt_link.
            if (!c->linked) return false;
            // Our own exchange, on bearers that come to a linked connection
            // (a bearer that came first is left at what it brought).
            call->exchange = 1;
            call->conn_id = c->conn_id;
            return Due(call, c->hooks.connected, c);
        }
        break;
    case BTS_GATT_CET_MTU_UPDATE:
        if (auto* d = Data<BTS_GATT_MTU_Update_Data_t>(ev)) {
            BluetopiaGatt_conn* c = bluetopia_gatt_pairing::ByConnId(g->conns, d->conn_id);
            return c && MtuChanged(g, c, d->mtu, call);
        }
        break;
    case BTS_GATT_CET_DEVICE_DISCONNECTION:
        if (auto* d = Data<BTS_GATT_Device_Disconnection_Data_t>(ev)) {
            BluetopiaGatt_conn* c = bluetopia_gatt_pairing::ByConnId(g->conns, d->conn_id);
            if (!c) return false;
            c->connected = 0;
            c->mtu = kDefaultMtu;
            // The client's requests have no bearer to go on until a new one comes.
            if (c->client_linked) BluetopiaGattClient_bearer(g->client, c->conn, 0, kDefaultMtu);
            // An unlinked record is freed. A linked one stays, at the default MTU, until a new
            // bearer or the unlink arrives.
            if (!c->linked) Free(g, c);
        }
        break;
    default: break;
    }
    return false;
}

bool BluetopiaGatt_link_exchanged(BluetopiaGatt* g, uint32_t conn_id, uint16_t mtu, BluetopiaGatt_hook_call* call)
{
    // The result of the exchange requested for a linked bearer takes the same path as a peer's MTU
    // update.
    BluetopiaGatt_conn* c = bluetopia_gatt_pairing::ByConnId(g->conns, conn_id);
    return c && MtuChanged(g, c, mtu, call);
}

void BluetopiaGatt_links_clear(BluetopiaGatt* g)
{
    // Deletes every record without unlinking the server or client and without calling any hook.
    for (auto* c : g->conns) {
        c->magic = 0;
        delete c;
    }
    g->conns.clear();
}
