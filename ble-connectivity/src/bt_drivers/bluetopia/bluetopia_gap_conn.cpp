// Connection object: the LE connection state machine.
#include "bt_drivers/bluetopia/bluetopia_gap_conn.h"

#include <cstring>
#include <new>

#include "bt_drivers/bluetopia/bluetopia_common.h"

namespace {

const char kSrc[] = "bt_drivers/bluetopia/bluetopia_gap_conn.cpp";

constexpr uint32_t kEventTimeoutMs = 30000;
constexpr uint8_t kStatusUnknownConnection = 0x02;
constexpr uint8_t kStatusConnectionCancelled = 0x0B; // "connection already exists" as some controllers report a cancel
// Stack results of a disconnect that mean the link is already going.
constexpr int kDisconnectTolerated[] = {BTS_ERROR_DEVICE_NOT_CONNECTED, BTS_ERROR_DISCONNECT_IN_PROGRESS};
constexpr int kCancelTolerated[] = {BTS_ERROR_NO_CONNECTION_PENDING};
// A new link's parameters: 15 ms interval, latency 5, 2.56 s supervision.
constexpr BTS_Connection_Params_t kCreateParams = {15, 15, 5, 2560, 0, 0x9FFF};
constexpr uint32_t kCreateScan = 118;
const QorvBleConn_params_t kDefaultParams = {12, 12, 5, 256};

#define MAC_FMT "%02X:%02X:%02X:%02X:%02X:%02X"
#define MAC_ARGS(a) (a)[0], (a)[1], (a)[2], (a)[3], (a)[4], (a)[5]

bool Live(const BluetopiaGapConn* gc)
{
    return gc && gc->magic == BLUETOPIA_GAP_CONN_MAGIC;
}

const char* PhyName(QorvBleConn_phy_e phy)
{
    return BluetopiaGapConn_phy_name(phy);
}

bool IsOpen(uint32_t state)
{
    return state == BLUETOPIA_GAP_CONN_OPEN_WAITING || state == BLUETOPIA_GAP_CONN_OPEN;
}

bool DataLengthExtension(const BluetopiaGapConn* gc)
{
    uint8_t f[8];
    if (BluetopiaHci_le_features_get(gc->hci, f) != 0) std::memcpy(f, gc->le_features, 8);
    return (f[0] & 0x20) != 0;
}

// Logs the wrong-state line in the form that names the connection best.
void LogWrongState(BluetopiaGapConn* gc, const char* what)
{
    // A peripheral record still waiting for a phone has no peer address yet, so the line names its
    // advertising handle instead.
    if (BluetopiaGapConn_waits_for_peer(gc)) {
        BT_ERR(gc->log, "[adv_handle:%u] %s due wrong state: %u", unsigned(gc->rec->adv_handle), what,
               unsigned(gc->state));
    } else if (gc->rec || gc->central) {
        // An open link, or one with no record, is named by the peer the stack reported; otherwise
        // the record's own address is used. For a central open, that is the address it asked for.
        const QorvBle_addr_t& a = IsOpen(gc->state) || !gc->rec ? gc->peer : gc->rec->peer;
        BT_ERR(gc->log, "[" MAC_FMT "(%u)] %s due wrong state: %u", MAC_ARGS(a.addr), unsigned(a.type), what,
               unsigned(gc->state));
    } else {
        BT_ERR(gc->log, "[unknown] %s due wrong state: %u", what, unsigned(gc->state));
    }
}

void StopEventTimer(BluetopiaGapConn* gc)
{
    // With no timer pending this does nothing, so callers may stop unconditionally.
    if (!gc->event_timer) return;
    BluetopiaBsc_stop_timer(gc->bsc, gc->event_timer);
    gc->event_timer = nullptr;
}

void EventTimeout(BluetopiaBsc_timer_t* timer, void* ctx)
{
    auto* gc = static_cast<BluetopiaGapConn*>(ctx);
    // The object must still carry its magic. Deinit clears it, and stop leaves the state closed.
    if (!Live(gc)) return;
    // The stack lock first, as everywhere: the expiry meets events and slots.
    if (BluetopiaBsc_mutex_lock(gc->bsc, gc->mutex) != 0) return;
    // Only the timer this object last started counts. The expiry of a timer that was since
    // replaced is logged and otherwise ignored.
    if (timer != gc->event_timer) {
        BT_WARN(gc->log, "Unexpected timer ptr exp: %d, got: %d", int(reinterpret_cast<intptr_t>(gc->event_timer)),
                int(reinterpret_cast<intptr_t>(timer)));
    } else {
        // The timeout is reported through the error module, and the connection state is left as it
        // is.
        gc->event_timer = nullptr;
        BluetopiaError_report(BLUETOPIA_ERROR_STACK_CB_WAIT_TIMEOUT, "BluetopiaGapConn_event_timeout_timer_cb",
                              __LINE__, gc->err);
    }
    BluetopiaBsc_mutex_unlock(gc->bsc, gc->mutex);
}

int StartEventTimer(BluetopiaGapConn* gc)
{
    // Any earlier timer is stopped first, so at most one wait runs per connection. Returns 1 when
    // the timer could not start.
    StopEventTimer(gc);
    gc->event_timer = BluetopiaBsc_start_timer(gc->bsc, kEventTimeoutMs, EventTimeout, gc);
    return gc->event_timer ? 0 : 1;
}

int Disconnect(BluetopiaGapConn* gc, const char* func)
{
    uint32_t type;
    BTS_BD_ADDR_t a;
    Bluetopia_addr_to_stack(&gc->peer, &type, &a);
    // The two stack results in the tolerance list mean the link is already down or going down.
    // They count as success here: the Disconnection Complete event still ends the wait.
    int r = BluetopiaError_check_wl(BTS_GAP_LE_Disconnect(gc->stack_id.load(), &a), func, __LINE__, gc->err, 2,
                                    kDisconnectTolerated);
    // Returns 0 on success or a tolerated result, and 1 on any other negative stack result.
    return r < 0 && r != BTS_ERROR_DEVICE_NOT_CONNECTED && r != BTS_ERROR_DISCONNECT_IN_PROGRESS ? 1 : 0;
}

// Extended create connection: the initiating PHYs the requested PHY needs.
uint32_t InitiatingPhys(QorvBleConn_phy_e phy, BTS_Ext_Connection_Phy_t out[3])
{
    // The out array must hold 3 entries. For example, a requested 2M gives n = 2, with 1M and 2M
    // entries that share the create scan and link parameters.
    uint32_t phys[3], n = 0;
    switch (phy) {
    case QORV_BLE_CONN_PHY_UNKNOWN:
        phys[n++] = BTS_LE_PHY_1M;
        phys[n++] = BTS_LE_PHY_2M;
        phys[n++] = BTS_LE_PHY_CODED;
        break;
    case QORV_BLE_CONN_PHY_2M:
        phys[n++] = BTS_LE_PHY_1M;
        phys[n++] = BTS_LE_PHY_2M;
        break;
    case QORV_BLE_CONN_PHY_CODED: phys[n++] = BTS_LE_PHY_CODED; break;
    default: phys[n++] = BTS_LE_PHY_1M; break;
    }
    for (uint32_t i = 0; i < n; ++i) out[i] = BTS_Ext_Connection_Phy_t{phys[i], kCreateScan, kCreateScan, kCreateParams};
    return n;
}

int StackOpen(BluetopiaGapConn* gc)
{
    // The pool attaches the record before opening. Without one, nothing is sent and the state is
    // unchanged.
    BluetopiaGapConn_rec* rec = gc->rec;
    if (!rec) {
        BT_ERR(gc->log, "qorv_conn: NULL");
        return 1;
    }
    unsigned id = gc->stack_id.load();
    if (rec->central) {
        uint32_t type;
        BTS_BD_ADDR_t a;
        Bluetopia_addr_to_stack(&rec->peer, &type, &a);
        int r;
        // An extended create connection is used only when the cached local features show extended
        // advertising. Otherwise the legacy create is used, and it can only initiate on 1M.
        if (BLUETOPIA_HCI_LE_EXT_ADV(gc->le_features)) {
            BTS_Ext_Connection_Phy_t phys[3];
            uint32_t n = InitiatingPhys(rec->phy, phys);
            r = BTS_GAP_LE_Extended_Create_Connection(id, BTS_FILTER_ACCEPT_ALL, BTS_ADDRESS_PUBLIC, type, &a, n, phys,
                                                      BluetopiaGapConn_stack_event, gc);
        } else {
            if (rec->phy != QORV_BLE_CONN_PHY_1M) {
                BT_ERR(gc->log, "[" MAC_FMT "(%u)] Connection opening support only 1M as initiating phy. Requested phy: %s",
                       MAC_ARGS(rec->peer.addr), unsigned(rec->peer.type), PhyName(rec->phy));
                // Returns 11 and leaves the state alone, so the caller still sees the connection
                // closed.
                return 11;
            }
            r = BTS_GAP_LE_Create_Connection(id, kCreateScan, kCreateScan, BTS_FILTER_ACCEPT_ALL, type, &a,
                                             BTS_ADDRESS_PUBLIC, &kCreateParams, BluetopiaGapConn_stack_event, gc);
        }
        if (BluetopiaError_check(r, "BluetopiaGapConn_open", __LINE__, gc->err) < 0) return 1;
    } else {
        // A peripheral open only restarts the record's advertising set. Its link comes up through
        // an Advertising Set Terminated event, not a Connection Complete.
        int r = BluetopiaGapAdvs_restart(gc->advs, rec->adv);
        if (r != 0) return r;
    }
    // These values are set only after the stack accepted the request. Each link starts from the
    // record's PHY and the default parameters, with earlier tuning requests cleared.
    gc->requested_phy = gc->current_phy = gc->reported_phy = rec->phy;
    gc->requested_params = gc->current_params = kDefaultParams;
    BluetopiaGapConn_tune_reset(gc);
    gc->central = rec->central;
    gc->peer = rec->peer;
    gc->opened_reported = 0;
    // Every later event handler keys on this state. Connection Complete and Set Terminated are
    // accepted only while OPENING.
    gc->state = BLUETOPIA_GAP_CONN_OPENING;
    if (rec->central)
        BT_DEBUG(gc->log, "[GAP_CONN] [" MAC_FMT "(%u)] Connection open send to stack phy: %s",
                 MAC_ARGS(rec->peer.addr), unsigned(rec->peer.type), PhyName(rec->phy));
    else
        BT_DEBUG(gc->log, "[GAP_CONN] [adv_handle:%u] Connection open send to stack phy: %s",
                 unsigned(rec->adv_handle), PhyName(rec->phy));
    return 0;
}

// The end of a connection, told in order to the owner (when asked), the
// opener and the pool; the pool may release the object on the way.
void Closed(BluetopiaGapConn* gc, int reason, bool tell_owner)
{
    // The state is CLOSED before any callback runs, so a callback that opens again finds the
    // object free.
    gc->state = BLUETOPIA_GAP_CONN_CLOSED;
    BluetopiaGapConn_tune_stop(gc);
    gc->opened_reported = 0;
    BluetopiaGapConn_rec* rec = gc->rec;
    // The hook and its context are copied now, because the callbacks below may release the record.
    BluetopiaGapConn_close_cb hook = rec ? rec->closed_hook : nullptr;
    void* hook_ctx = rec ? rec->hook_ctx : nullptr;
    if (tell_owner) {
        if (!rec) BT_WARN(gc->log, "Evt connection close failed qorv_conn: NULL");
        else if (rec->cbs && rec->cbs->closed) rec->cbs->closed(rec->handle);
    }
    // The opener hears of the end even when the owner was not told, for example after a cancel.
    if (gc->close_cb) gc->close_cb(gc, reason, gc->cb_ctx);
    else BT_WARN(gc->log, "close_cb: NULL");
    // The owner may have destroyed its instance in its callback, which
    // released this object already.
    if (!rec || gc->rec != rec) return;
    if (hook) hook(gc, reason, hook_ctx);
    else BT_WARN(gc->log, "close_cb: NULL");
}

void GattConnected(void* ctx, BluetopiaGatt* gatt, const uint8_t addr[6], uint16_t mtu);
void GattMtuChanged(void* ctx, BluetopiaGatt* gatt, const uint8_t addr[6], uint16_t mtu);
// The GATT module calls these back with this connection as the context, once the link has been
// handed to it by Up.
const BluetopiaGatt_link_hooks kGattHooks = {GattConnected, GattMtuChanged};

// The hook's origin: this connection's GATT module and peer (under the
// pool's locks).
bool FromOwnGatt(BluetopiaGapConn* gc, BluetopiaGatt* gatt, const uint8_t addr[6])
{
    // The pointers are printed truncated to int, for logging only.
    if (gatt != gc->gatt) {
        BT_ERR(gc->log, "Failed due gatt ptr mismatch exp: %d, got: %d", int(reinterpret_cast<intptr_t>(gc->gatt)),
               int(reinterpret_cast<intptr_t>(gatt)));
        return false;
    }
    return BluetopiaGapConn_is_peer(gc, addr);
}

void GattConnected(void* ctx, BluetopiaGatt* gatt, const uint8_t addr[6], uint16_t mtu)
{
    auto* gc = static_cast<BluetopiaGapConn*>(ctx);
    if (!Live(gc) || BluetopiaBsc_mutex_lock(gc->bsc, gc->mutex) != 0) return;
    // The opened_reported flag makes "opened" reach the owner at most once per link. It is cleared
    // again whenever the link opens or closes.
    if (FromOwnGatt(gc, gatt, addr) && IsOpen(gc->state) && gc->rec && !gc->opened_reported && !gc->stopped.load()) {
        gc->opened_reported = 1;
        BT_DEBUG(gc->log, "[GAP_CONN] [" MAC_FMT "] Connection opened mtu: %u", MAC_ARGS(addr),
                 unsigned(mtu));
        if (gc->rec->cbs && gc->rec->cbs->opened) gc->rec->cbs->opened(gc->rec->handle, mtu);
        else BT_WARN(gc->log, "Connection opened callback: NULL");
        // The owner may have closed the link in its callback.
        if (IsOpen(gc->state)) BluetopiaGapConn_phy_report(gc);
    }
    BluetopiaBsc_mutex_unlock(gc->bsc, gc->mutex);
}

void GattMtuChanged(void* ctx, BluetopiaGatt* gatt, const uint8_t addr[6], uint16_t mtu)
{
    auto* gc = static_cast<BluetopiaGapConn*>(ctx);
    if (!Live(gc) || BluetopiaBsc_mutex_lock(gc->bsc, gc->mutex) != 0) return;
    // An MTU change is forwarded only after "opened" was reported, so the owner never sees it
    // first.
    if (FromOwnGatt(gc, gatt, addr) && IsOpen(gc->state) && gc->rec && gc->opened_reported && !gc->stopped.load()) {
        if (gc->rec->cbs && gc->rec->cbs->mtu_changed) gc->rec->cbs->mtu_changed(gc->rec->handle, mtu);
        else BT_WARN(gc->log, "Connection mtu changed callback: NULL");
    }
    BluetopiaBsc_mutex_unlock(gc->bsc, gc->mutex);
}

// The connection is up (Connection Complete or a set ended by a peer):
// link it to the GATT module, ask for the PHY it should run on and tell the
// opener.
void Up(BluetopiaGapConn* gc, const char* what, bool set_ended)
{
    if (!gc->rec) {
        BT_ERR(gc->log, "[" MAC_FMT "] Evt %s failed qorv_conn: NULL", MAC_ARGS(gc->peer.addr), what);
        return;
    }
    // Linking is keyed by the owner's handle and the peer address now stored in gc->peer. The
    // owner's GATT client callbacks, if any, are passed along.
    int r = BluetopiaGatt_link(gc->gatt, gc->rec->handle, gc->peer.addr, &kGattHooks, gc,
                               gc->rec->cbs ? gc->rec->cbs->gattc : nullptr);
    if (r != 0) {
        // On failure the connection stays in its open state and the opener is not told. The error
        // module records the failure.
        BluetopiaError_report(BLUETOPIA_ERROR_INTERNAL_OPERATION_FAILED, "BluetopiaGapConn_event", __LINE__, gc->err);
        return;
    }
    // Linking may have told the owner "opened" already, and it may have
    // closed the link from there.
    if (IsOpen(gc->state)) BluetopiaGapConn_phy_link_up(gc, set_ended);
    // The opener is told even when the owner closed the link from inside linking; it then also
    // receives the close.
    if (gc->open_cb) gc->open_cb(gc, gc->cb_ctx);
    else BT_WARN(gc->log, "open_cb: NULL");
}

template <typename T> const T* Data(const BTS_GAP_LE_Event_t* ev, bool* handled)
{
    *handled = ev->size == sizeof(T);
    // handled reflects only the size check. An event of the right size but with null data counts
    // as handled, while a wrong size makes the caller warn that the event was unhandled.
    return *handled && ev->data ? static_cast<const T*>(ev->data) : nullptr;
}

bool Failed(uint8_t status)
{
    // These two statuses mean the open did not complete, for example because it was cancelled.
    // Every other non-zero status is logged and ignored by OnConnectionComplete.
    return status == kStatusUnknownConnection || status == kStatusConnectionCancelled;
}

// A link we no longer want (its open was cancelled or a new one waits) is
// disconnected; a refusal leaves the stack unusable for us.
void DropLink(BluetopiaGapConn* gc)
{
    // A refused disconnect is reported as an internal failure. The state is still moved on by the
    // caller.
    if (Disconnect(gc, "BluetopiaGapConn_event") != 0)
        BluetopiaError_report(BLUETOPIA_ERROR_INTERNAL_OPERATION_FAILED, "BluetopiaGapConn_event", __LINE__, gc->err);
}

// The close completed and an open waits: send it now.
void Reopen(BluetopiaGapConn* gc, const QorvBle_addr_t& peer, const char* evt)
{
    // StackOpen leaves the state untouched when it fails, so it is cleared first. On success
    // StackOpen moves it to OPENING.
    gc->state = BLUETOPIA_GAP_CONN_CLOSED;
    if (StackOpen(gc) != 0) Closed(gc, BLUETOPIA_GAP_CONN_OPEN_FAILED, true);
    else BT_DEBUG(gc->log, "[GAP_CONN] [" MAC_FMT "] Connection open from %s evt", MAC_ARGS(peer.addr), evt);
}

// The data length exchange is over (or will not happen): the link is fully
// open, and what waited for that runs now, whichever event brought it.
void Ready(BluetopiaGapConn* gc)
{
    // Both the Data Length Change and the remote features path can end the wait. This guard lets
    // tune_ready run once per link.
    if (gc->state != BLUETOPIA_GAP_CONN_OPEN_WAITING) return;
    gc->state = BLUETOPIA_GAP_CONN_OPEN;
    BluetopiaGapConn_tune_ready(gc);
}

int ReadRemoteFeatures(BluetopiaGapConn* gc)
{
    uint32_t type;
    BTS_BD_ADDR_t a;
    Bluetopia_addr_to_stack(&gc->peer, &type, &a);
    int r = BluetopiaError_check_wl(BTS_GAP_LE_Read_Remote_Features(gc->stack_id.load(), &a),
                                    "BluetopiaGapConn_event", __LINE__, gc->err, 2, kDisconnectTolerated);
    // This uses the same tolerated results and return convention as Disconnect.
    return r < 0 && r != BTS_ERROR_DEVICE_NOT_CONNECTED && r != BTS_ERROR_DISCONNECT_IN_PROGRESS ? 1 : 0;
}

// Whether a link event names this connection's peer; logs the mismatch.
bool FromOwnPeer(BluetopiaGapConn* gc, const BTS_BD_ADDR_t& peer_address)
{
    // The address type is forced to public, because only the six address bytes are compared.
    QorvBle_addr_t a = Bluetopia_addr_from_stack(BTS_ADDRESS_PUBLIC, &peer_address);
    return BluetopiaGapConn_is_peer(gc, a.addr);
}

void OnRemoteFeatures(BluetopiaGapConn* gc, const BTS_Remote_Features_Complete_t& d)
{
    const uint8_t* f = d.le_features;
    BT_DEBUG(gc->log,
             "[GAP_CONN] [" MAC_FMT "] Evt remote features result status: [%s-%d], LE supported features: "
             "[0x%02x][0x%02x][0x%02x][0x%02x][0x%02x][0x%02x][0x%02x][0x%02x]",
             MAC_ARGS(gc->peer.addr), BluetopiaError_hci_status_name(d.status), int(d.status), f[7], f[6], f[5], f[4],
             f[3], f[2], f[1], f[0]);
    // Statuses 0, 0x13, 0x16 and 0x1A go on; any other is only logged.
    if (d.status != 0 && d.status != 0x13 && d.status != 0x16 && d.status != 0x1A) {
        BT_WARN(gc->log, "Failed unexpected status: [%s-%d]", BluetopiaError_hci_status_name(d.status), int(d.status));
        return;
    }
    // The features matter only while the link still waits for the data length exchange.
    if (gc->state != BLUETOPIA_GAP_CONN_OPEN_WAITING) return;
    // A peer with the extension sends its Data Length Change; 0x1A: it does not
    // support the read, so nothing more is coming.
    if (d.status != 0x1A && (f[0] & 0x20)) return;
    Ready(gc);
}

void OnConnectionComplete(BluetopiaGapConn* gc, const BTS_Connection_Complete_t& d)
{
    QorvBle_addr_t peer = Bluetopia_addr_from_stack(d.peer_address_type, &d.peer_address);
    BT_DEBUG(gc->log,
             "[GAP_CONN] [" MAC_FMT "(%u)] Evt connection complete status: [%s-%d], master: %s, int min: %d, "
             "int max: %d, timeout: %d, latency: %d",
             MAC_ARGS(peer.addr), unsigned(peer.type), BluetopiaError_hci_status_name(d.status), int(d.status),
             d.central ? "true" : "false", int(d.interval), int(d.interval), int(d.supervision_timeout),
             int(d.latency));
    // A failure status outside Failed leaves the state untouched, so the open or cancel keeps
    // waiting, with the event timer if one runs.
    if (d.status != 0 && !Failed(d.status)) {
        BT_WARN(gc->log, "Failed unexpected status: [%s-%d]", BluetopiaError_hci_status_name(d.status), int(d.status));
        return;
    }
    switch (gc->state) {
    case BLUETOPIA_GAP_CONN_OPENING:
        if (d.status == 0) {
            // OPEN_WAITING is used only when our own controller supports the length extension,
            // read live or from the cache.
            gc->state = DataLengthExtension(gc) ? BLUETOPIA_GAP_CONN_OPEN_WAITING : BLUETOPIA_GAP_CONN_OPEN;
            gc->peer = peer;
            // Whether the peer will change the data length: until we know, the link waits in state 2.
            if (gc->state == BLUETOPIA_GAP_CONN_OPEN_WAITING && d.central && ReadRemoteFeatures(gc) != 0) {
                BluetopiaError_report(BLUETOPIA_ERROR_INTERNAL_OPERATION_FAILED, "BluetopiaGapConn_event", __LINE__,
                                      gc->err);
                // When the features read is refused, Up is skipped and the opener is not told.
                return;
            }
            // The stack reports one interval, so it fills both the minimum and the maximum.
            gc->current_params = QorvBleConn_params_t{d.interval, d.interval, d.latency, d.supervision_timeout};
            Up(gc, "connection complete", false);
        } else {
            BT_DEBUG(gc->log, "[GAP_CONN] [" MAC_FMT "] Connection did not open", MAC_ARGS(peer.addr));
            Closed(gc, BLUETOPIA_GAP_CONN_OPEN_FAILED, true);
        }
        break;
    case BLUETOPIA_GAP_CONN_CLOSING:
        if (d.status == 0) {
            gc->peer = peer;
            // A cancel was sent but the link came up anyway. It is disconnected, and its
            // Disconnection Complete finishes the cancel.
            DropLink(gc);
            gc->state = BLUETOPIA_GAP_CONN_CLOSING_UNWANTED;
            BT_DEBUG(gc->log, "[GAP_CONN] [" MAC_FMT "] Connection open while cancelling",
                     MAC_ARGS(peer.addr));
        } else {
            StopEventTimer(gc);
            BT_DEBUG(gc->log, "[GAP_CONN] [" MAC_FMT "] Connection cancel complete", MAC_ARGS(peer.addr));
            // The owner is not told, because it never heard "opened"; only the opener and the pool
            // learn of the cancel.
            Closed(gc, BLUETOPIA_GAP_CONN_CANCELLED, false);
        }
        break;
    case BLUETOPIA_GAP_CONN_REOPEN:
        if (d.status == 0) {
            gc->peer = peer;
            // The state stays REOPEN, so the Disconnection Complete of this unwanted link sends
            // the waiting open.
            DropLink(gc);
            BT_DEBUG(gc->log,
                     "[GAP_CONN] [" MAC_FMT "] Connection open while disconnecting and waiting new connect",
                     MAC_ARGS(peer.addr));
        } else {
            StopEventTimer(gc);
            // The cancel is complete and nothing is connected, so the waiting open goes out at
            // once.
            Reopen(gc, peer, "connection complete");
        }
        break;
    default: BT_ERR(gc->log, "Failed unexpected state: %u", unsigned(gc->state)); break;
    }
}

void OnDisconnectionComplete(BluetopiaGapConn* gc, const BTS_Disconnection_Complete_t& d)
{
    QorvBle_addr_t peer = Bluetopia_addr_from_stack(d.peer_address_type, &d.peer_address);
    BT_DEBUG(gc->log, "[GAP_CONN] [" MAC_FMT "(%u)] Evt disconnection complete status: [%s-%d], reason: [%s-%d]",
             MAC_ARGS(peer.addr), unsigned(peer.type), BluetopiaError_hci_status_name(d.status), int(d.status),
             BluetopiaError_hci_status_name(d.reason), int(d.reason));
    if (d.status != 0) {
        BT_WARN(gc->log, "Failed unexpected status: [%s-%d]", BluetopiaError_hci_status_name(d.status), int(d.status));
        return;
    }
    // Any disconnection ends the close or cancel wait, whatever the state.
    StopEventTimer(gc);
    switch (gc->state) {
    case BLUETOPIA_GAP_CONN_OPEN_WAITING:
    case BLUETOPIA_GAP_CONN_OPEN:
        BT_DEBUG(gc->log, "[GAP_CONN] [" MAC_FMT "] Connection unlink from gatt", MAC_ARGS(peer.addr));
        // The open states were linked to GATT by Up, so they are unlinked here before the close is
        // reported.
        if (gc->rec) BluetopiaGatt_unlink(gc->gatt, gc->rec->handle, gc->peer.addr);
        Closed(gc, BLUETOPIA_GAP_CONN_DISCONNECTED, true);
        break;
    // This is a close asked for by the owner, so the owner is told.
    case BLUETOPIA_GAP_CONN_CLOSING: Closed(gc, BLUETOPIA_GAP_CONN_DISCONNECTED, true); break;
    case BLUETOPIA_GAP_CONN_CLOSING_UNWANTED:
        BT_DEBUG(gc->log, "[GAP_CONN] [" MAC_FMT "] Connection cancel complete from disconnect event",
                 MAC_ARGS(peer.addr));
        Closed(gc, BLUETOPIA_GAP_CONN_CANCELLED, false);
        break;
    case BLUETOPIA_GAP_CONN_REOPEN: Reopen(gc, peer, "disconnection complete"); break;
    default: BT_ERR(gc->log, "Failed unexpected state: %u", unsigned(gc->state)); break;
    }
}

void OnSetTerminated(BluetopiaGapConn* gc, const BTS_Advertising_Set_Terminated_t& d)
{
    QorvBle_addr_t peer = Bluetopia_addr_from_stack(d.peer_address_type, &d.peer_address);
    BT_DEBUG(gc->log,
             "[GAP_CONN] [" MAC_FMT "(%u)] Evt advertising set terminated status: [%s-%d], adv_handle:%u, "
             "adv events: %u",
             MAC_ARGS(peer.addr), unsigned(peer.type), BluetopiaError_hci_status_name(d.status), int(d.status),
             unsigned(d.adv_handle), unsigned(d.completed_events));
    if (d.status != 0) {
        BT_WARN(gc->log, "Failed unexpected status: [%s-%d]", BluetopiaError_hci_status_name(d.status), int(d.status));
        return;
    }
    // Only a peripheral open waiting for its advertising set accepts this event.
    if (gc->state != BLUETOPIA_GAP_CONN_OPENING) {
        BT_ERR(gc->log, "Failed unexpected state: %u", unsigned(gc->state));
        return;
    }
    // There is no data-length wait on this path: the link goes straight to OPEN.
    gc->state = BLUETOPIA_GAP_CONN_OPEN;
    gc->peer = peer;
    Up(gc, "advertising set terminated", true);
}

} // namespace

int BluetopiaGapConn_init(BluetopiaGapConn** out, BluetopiaBsc* bsc, BluetopiaHci* hci, BluetopiaGapAdvs* advs,
                          BluetopiaGatt* gatt, unsigned stack_id, pthread_mutex_t* mutex, QorvBle_log_cb log,
                          BluetopiaError* err)
{
    // Only out and mutex are checked. The other modules are stored as given.
    if (!out || !mutex) return 1;
    auto* gc = new (std::nothrow) BluetopiaGapConn();
    if (!gc) {
        BT_ERR(log, "Malloc failed to get %d bytes", int(sizeof(BluetopiaGapConn)));
        return 1;
    }
    gc->magic = BLUETOPIA_GAP_CONN_MAGIC;
    gc->bsc = bsc;
    gc->hci = hci;
    // When the controller's features cannot be read, the cache is zero. That means no extended
    // advertising, so only the legacy 1M create is used.
    if (BluetopiaHci_le_features_get(hci, gc->le_features) != 0) std::memset(gc->le_features, 0, 8);
    gc->advs = advs;
    gc->gatt = gatt;
    gc->stack_id.store(stack_id);
    gc->log = log;
    gc->err = err;
    gc->mutex = mutex;
    // A new object is free. The pool attaches a record before calling open.
    gc->state = BLUETOPIA_GAP_CONN_CLOSED;
    *out = gc;
    return 0;
}

void BluetopiaGapConn_deinit(BluetopiaGapConn* gc)
{
    // The record is freed with the object. The magic is cleared before the delete, so Live rejects
    // the pointer from then on.
    if (!Live(gc)) return;
    BluetopiaGapConn_tune_stop(gc);
    delete gc->rec;
    gc->magic = 0;
    delete gc;
}

void BluetopiaGapConn_stop(BluetopiaGapConn* gc)
{
    if (!Live(gc)) return;
    // Stop drops the current link's record, callbacks and timers without calling anyone back. The
    // stopped flag then makes every public call and stack callback refuse until resume.
    StopEventTimer(gc);
    BluetopiaGapConn_tune_stop(gc);
    delete gc->rec;
    gc->rec = nullptr;
    std::memset(&gc->peer, 0, sizeof gc->peer);
    gc->state = BLUETOPIA_GAP_CONN_CLOSED;
    gc->opened_reported = 0;
    gc->open_cb = nullptr;
    gc->close_cb = nullptr;
    gc->cb_ctx = nullptr;
    gc->stopped.store(1);
}

void BluetopiaGapConn_resume(BluetopiaGapConn* gc, unsigned stack_id)
{
    if (!Live(gc)) return;
    // Events from the old stack instance carry the old id, so stack_event logs and drops them.
    gc->stack_id.store(stack_id);
    // The features are read again for the resumed controller.
    if (BluetopiaHci_le_features_get(gc->hci, gc->le_features) != 0) std::memset(gc->le_features, 0, 8);
    gc->stopped.store(0);
}

int BluetopiaGapConn_open(BluetopiaGapConn* gc, BluetopiaGapConn_open_cb open_cb, BluetopiaGapConn_close_cb close_cb,
                          void* ctx)
{
    if (!gc) return 1;
    // Null returns 1, an object without its magic returns 17, and a stopped object returns 2.
    if (!Live(gc)) return 17;
    if (gc->stopped.load()) {
        BT_ERR(gc->log, "Failed due bad state");
        return 2;
    }
    // The opener's callbacks are stored before the state check, so a deferred open keeps them for
    // the Closed or Up that follows.
    gc->open_cb = open_cb;
    gc->close_cb = close_cb;
    gc->cb_ctx = ctx;
    switch (gc->state) {
    case BLUETOPIA_GAP_CONN_CLOSING:
        // The close in progress must finish first. Its completion event calls Reopen instead of
        // Closed.
        gc->state = BLUETOPIA_GAP_CONN_REOPEN;
        return 0;
    case BLUETOPIA_GAP_CONN_REOPEN: return 0;
    case BLUETOPIA_GAP_CONN_CLOSED: return StackOpen(gc);
    default: LogWrongState(gc, "Connection open failed"); return 17;
    }
}

int BluetopiaGapConn_open_cancel(BluetopiaGapConn* gc)
{
    if (!gc) return 1;
    if (!Live(gc)) return 17;
    if (gc->stopped.load()) {
        BT_ERR(gc->log, "Failed due bad state");
        return 2;
    }
    // A central open is cancelled at the stack. CLOSING then waits, under the event timer, for the
    // Connection Complete that ends it.
    if (gc->state == BLUETOPIA_GAP_CONN_OPENING && gc->central) {
        int r = BluetopiaError_check_wl(BTS_GAP_LE_Cancel_Create_Connection(gc->stack_id.load()),
                                        "BluetopiaGapConn_open_cancel", __LINE__, gc->err, 1, kCancelTolerated);
        // NO_CONNECTION_PENDING is tolerated: the open already completed, and its Connection
        // Complete will come in CLOSING.
        if (r < 0 && r != BTS_ERROR_NO_CONNECTION_PENDING) return 1;
        gc->state = BLUETOPIA_GAP_CONN_CLOSING;
        return StartEventTimer(gc);
    }
    if (gc->state == BLUETOPIA_GAP_CONN_OPENING) {
        // A peripheral open has nothing pending at the stack, so it is cleared at once with no
        // callbacks.
        gc->state = BLUETOPIA_GAP_CONN_CLOSED;
        return 0;
    }
    if (gc->state == BLUETOPIA_GAP_CONN_REOPEN) {
        // The close that was already in progress finishes as a plain close, and the deferred open
        // is dropped.
        gc->state = BLUETOPIA_GAP_CONN_CLOSING;
        return 0;
    }
    LogWrongState(gc, "Connection open cancel failed");
    return 17;
}

int BluetopiaGapConn_close(BluetopiaGapConn* gc)
{
    if (!gc) return 1;
    if (!Live(gc)) return 17;
    if (gc->stopped.load()) {
        BT_ERR(gc->log, "Failed due bad state");
        return 2;
    }
    if (!IsOpen(gc->state)) {
        LogWrongState(gc, "Connection close failed");
        return 17;
    }
    // If the disconnect is refused, nothing changes and the link stays open.
    if (Disconnect(gc, "BluetopiaGapConn_close") != 0) return 1;
    gc->state = BLUETOPIA_GAP_CONN_CLOSING;
    gc->opened_reported = 0;
    // The GATT unlink and the timer can each make the result 1 even though the disconnect was
    // sent. The state is CLOSING either way.
    int result = gc->rec ? BluetopiaGatt_unlink(gc->gatt, gc->rec->handle, gc->peer.addr) : 1;
    if (StartEventTimer(gc) != 0) result = 1;
    return result;
}

bool BluetopiaGapConn_event(BluetopiaGapConn* gc, const BTS_GAP_LE_Event_t* ev)
{
    bool handled = false;
    switch (ev->type) {
    case BTS_ET_LE_CONNECTION_COMPLETE:
        if (auto* d = Data<BTS_Connection_Complete_t>(ev, &handled)) OnConnectionComplete(gc, *d);
        break;
    case BTS_ET_LE_DISCONNECTION_COMPLETE:
        if (auto* d = Data<BTS_Disconnection_Complete_t>(ev, &handled)) OnDisconnectionComplete(gc, *d);
        break;
    case BTS_ET_LE_ADVERTISING_SET_TERMINATED:
        if (auto* d = Data<BTS_Advertising_Set_Terminated_t>(ev, &handled)) OnSetTerminated(gc, *d);
        break;
    case BTS_ET_LE_DATA_LENGTH_CHANGE:
        if (auto* d = Data<BTS_Data_Length_Change_t>(ev, &handled)) {
            // A Data Length Change ends the open wait only for an open link with a record and our
            // own peer.
            if (!IsOpen(gc->state) || !gc->rec || !FromOwnPeer(gc, d->peer_address)) break;
            BT_DEBUG(gc->log,
                     "[GAP_CONN] [" MAC_FMT "] Evt data length change  MaxTxOctets: %d, MaxTxTime: %d, "
                     "MaxRxOctets: %d, MaxRxTime: %d",
                     MAC_ARGS(gc->peer.addr), int(d->max_tx_octets), int(d->max_tx_time), int(d->max_rx_octets),
                     int(d->max_rx_time));
            Ready(gc);
        }
        break;
    case BTS_ET_LE_REMOTE_FEATURES_COMPLETE:
        if (auto* d = Data<BTS_Remote_Features_Complete_t>(ev, &handled)) {
            if (!IsOpen(gc->state) || !gc->rec || !FromOwnPeer(gc, d->peer_address)) break;
            OnRemoteFeatures(gc, *d);
        }
        break;
    // Any other event is offered to the tuning code, which decides whether it counts as handled.
    default: handled = BluetopiaGapConn_tune_event(gc, ev); break;
    }
    return handled;
}

void BluetopiaGapConn_stack_event(unsigned int stack_id, const BTS_GAP_LE_Event_t* event, void* param)
{
    auto* gc = static_cast<BluetopiaGapConn*>(param);
    if (!Live(gc) || !event) return;
    // All stack events run under the shared mutex, the same one the GATT hooks and the timer take.
    if (BluetopiaBsc_mutex_lock(gc->bsc, gc->mutex) != 0) return;
    if (stack_id != gc->stack_id.load()) {
        BT_ERR(gc->log, "Evt: %d failed. Unexpected stack id exp: %u, got: %u", int(event->type), gc->stack_id.load(),
               stack_id);
    } else if (!gc->stopped.load() && !BluetopiaGapConn_event(gc, event)) {
        BT_WARN(gc->log, "Unhandled GAP LE event: %u", unsigned(event->type));
    }
    BluetopiaBsc_mutex_unlock(gc->bsc, gc->mutex);
}

bool BluetopiaGapConn_idle(const BluetopiaGapConn* gc)
{
    // Idle means no open record is attached, whatever the state says.
    return !gc->rec;
}

bool BluetopiaGapConn_is_peer(BluetopiaGapConn* gc, const uint8_t addr[6])
{
    // The comparison covers all six address bytes, and the address type is ignored.
    if (std::memcmp(addr, gc->peer.addr, 6) == 0) return true;
    BT_ERR(gc->log, "Failed due mac mismatch exp: " MAC_FMT ", got: " MAC_FMT, MAC_ARGS(gc->peer.addr),
           MAC_ARGS(addr));
    return false;
}

bool BluetopiaGapConn_waits_for_peer(const BluetopiaGapConn* gc)
{
    // This relies on CLOSED and OPENING being 0 and 1 in the state enum.
    return gc->rec && !gc->rec->central && gc->state <= BLUETOPIA_GAP_CONN_OPENING;
}

bool BluetopiaGapConn_is_open(const BluetopiaGapConn* gc)
{
    return IsOpen(gc->state);
}

const uint8_t* BluetopiaGapConn_match_addr(const BluetopiaGapConn* gc)
{
    // Once a link exists, events carry the reported peer. Before that, the record's address is
    // used, or null when there is no record.
    switch (gc->state) {
    case BLUETOPIA_GAP_CONN_OPEN_WAITING:
    case BLUETOPIA_GAP_CONN_OPEN:
    case BLUETOPIA_GAP_CONN_CLOSING:
    case BLUETOPIA_GAP_CONN_REOPEN: return gc->peer.addr;
    default: return gc->rec ? gc->rec->peer.addr : nullptr;
    }
}
