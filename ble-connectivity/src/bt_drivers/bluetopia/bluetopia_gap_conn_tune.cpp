// Connection object: RSSI reads of an open link, with a few patient retries
// while the controller has no measurement yet; the requests deferred during
// the data length exchange; the link's parameter and PHY events.

#include "bt_drivers/bluetopia/bluetopia_bsc.h"
#include "bt_drivers/bluetopia/bluetopia_common.h"
#include "bt_drivers/bluetopia/bluetopia_gap_conn.h"
#include "bt_drivers/bluetopia/bluetopia_hci.h"

namespace {

const char kSrc[] = "bt_drivers/bluetopia/bluetopia_gap_conn_tune.cpp";

// A request gets at most three re-reads, each 100 ms after the last, while the controller answers
// BTS_RSSI_NOT_AVAILABLE. That makes at most four reads. The counter is refilled by each
// BluetopiaGapConn_rssi_update and by BluetopiaGapConn_tune_reset.
constexpr uint8_t kRssiRetries = 3;
constexpr uint32_t kRssiRetryMs = 100;
// The value that goes with every failed read, both in Read's output and in the callback from
// ReadAndReport.
constexpr int8_t kNoRssi = -127;
// These are the two disconnect codes listed for the handle query's error check. Read turns either
// one into 17 rather than the generic 1.
constexpr int kTolerated[] = {BTS_ERROR_DEVICE_NOT_CONNECTED, BTS_ERROR_DISCONNECT_IN_PROGRESS};

// Clearing the pointer after stopping matters because RetryTimeout compares the firing timer
// against it. With no timer this does nothing, so callers can invoke it unconditionally.
void StopRssiTimer(BluetopiaGapConn* gc)
{
    if (!gc->rssi_timer) return;
    BluetopiaBsc_stop_timer(gc->bsc, gc->rssi_timer);
    gc->rssi_timer = nullptr;
}

// Every link in the chain is checked because Release frees rec when the object goes back to the
// pool, and the rssi callback is optional.
void Report(BluetopiaGapConn* gc, int result, int8_t rssi)
{
    if (gc->rec && gc->rec->cbs && gc->rec->cbs->rssi) gc->rec->cbs->rssi(gc->rec->handle, uint32_t(result), rssi);
}

// Declared ahead because Read arms this timer, and the timer's path reaches Read again through
// ReadAndReport.
void RetryTimeout(BluetopiaBsc_timer_t* timer, void* ctx);

// One read: 0 with the value, 0 with `later` set when a retry was scheduled
// instead, else the slot code of the failing step.
int Read(BluetopiaGapConn* gc, int8_t* rssi, bool* later)
{
    *rssi = kNoRssi;
    *later = false;
    uint32_t type;
    BTS_BD_ADDR_t a;
    Bluetopia_addr_to_stack(&gc->peer, &type, &a);
    uint16_t handle = 0;
    // The handle is looked up from the peer address on every read, so a link that has just gone
    // away yields a disconnect code here rather than a stale handle.
    int r = BluetopiaError_check_wl(BTS_GAP_LE_Query_Connection_Handle(gc->stack_id.load(), &a, &handle),
                                    "BluetopiaGapConn_rssi_update", __LINE__, gc->err, 2, kTolerated);
    // A link that is gone or going reports 17. Any other negative check result becomes 1.
    if (r == BTS_ERROR_DEVICE_NOT_CONNECTED || r == BTS_ERROR_DISCONNECT_IN_PROGRESS) return 17;
    if (r < 0) return 1;
    int8_t value = kNoRssi;
    // A nonzero HCI result is passed on unchanged as the slot code.
    if (int hr = BluetopiaHci_rssi_get(gc->hci, handle, &value)) return hr;
    // Retries count down 3, 2, 1. A fourth NOT_AVAILABLE finds the counter at 0 and is reported as
    // the value itself. Any armed timer is stopped first, so at most one retry is ever pending.
    if (value == BTS_RSSI_NOT_AVAILABLE && gc->rssi_retries > 0) {
        --gc->rssi_retries;
        StopRssiTimer(gc);
        gc->rssi_timer = BluetopiaBsc_start_timer(gc->bsc, kRssiRetryMs, RetryTimeout, gc);
        // The counter has already been decremented when the timer fails to start, and the caller
        // gets 1.
        if (!gc->rssi_timer) return 1;
        *later = true;
        return 0;
    }
    *rssi = value;
    return 0;
}

// A read nobody waits on: every outcome goes to the callback.
void ReadAndReport(BluetopiaGapConn* gc)
{
    int8_t rssi;
    bool later;
    int r = Read(gc, &rssi, &later);
    // When `later` is set, the new timer owns the request and will report it. Otherwise the result
    // is reported, with kNoRssi for any failure code.
    if (!later) Report(gc, r, r == 0 ? rssi : kNoRssi);
}

void RetryTimeout(BluetopiaBsc_timer_t* timer, void* ctx)
{
    auto* gc = static_cast<BluetopiaGapConn*>(ctx);
    // The magic check stops a timer context whose object is no longer a connection from being
    // used.
    if (!gc || gc->magic != BLUETOPIA_GAP_CONN_MAGIC) return;
    if (BluetopiaBsc_mutex_lock(gc->bsc, gc->mutex) != 0) return;
    // A timer that is not the current one has been replaced or stopped. It is only logged, and
    // rssi_timer is left alone.
    if (timer != gc->rssi_timer) {
        BT_WARN(gc->log, "Unexpected timer ptr exp: %d, got: %d", int(reinterpret_cast<intptr_t>(gc->rssi_timer)),
                int(reinterpret_cast<intptr_t>(timer)));
    } else {
        // Cleared before reading, so that Read's StopRssiTimer cannot stop the timer that is
        // firing right now.
        gc->rssi_timer = nullptr;
        // If the link closed in the meantime, the retry ends with no report.
        if (BluetopiaGapConn_is_open(gc)) ReadAndReport(gc);
    }
    BluetopiaBsc_mutex_unlock(gc->bsc, gc->mutex);
}

} // namespace

int BluetopiaGapConn_rssi_update(BluetopiaGapConn* gc)
{
    if (!BluetopiaGapConn_is_open(gc)) return 17;
    gc->rssi_retries = kRssiRetries;
    // While the link waits in OPEN_WAITING, the read is only flagged. BluetopiaGapConn_tune_ready
    // performs it later, and the result arrives only through the callback.
    if (gc->state == BLUETOPIA_GAP_CONN_OPEN_WAITING) {
        gc->rssi_deferred = 1;
        return 0;
    }
    int8_t rssi;
    bool later;
    int r = Read(gc, &rssi, &later);
    // Failures of the first read go back to the caller, not to the callback; this differs from
    // ReadAndReport.
    if (r != 0) return r;
    if (!later) Report(gc, 0, rssi);
    return 0;
}

// Clears every per-link RSSI, PHY and parameter tuning flag and counter, and cancels any pending
// RSSI retry.
void BluetopiaGapConn_tune_reset(BluetopiaGapConn* gc)
{
    StopRssiTimer(gc);
    gc->rssi_deferred = 0;
    gc->rssi_retries = kRssiRetries;
    gc->phy_deferred = gc->phy_changing = gc->phy_retry = 0;
    gc->phy_collisions = 0;
    gc->params_pending = gc->params_updating = gc->params_retry = 0;
    gc->params_collisions = 0;
}

// Unlike tune_reset, only the RSSI timer and the deferred read are dropped; the PHY and parameter
// state is kept.
void BluetopiaGapConn_tune_stop(BluetopiaGapConn* gc)
{
    StopRssiTimer(gc);
    gc->rssi_deferred = 0;
}

void BluetopiaGapConn_tune_ready(BluetopiaGapConn* gc)
{
    // PHY work is released before the deferred RSSI read. The flag is cleared before reading so
    // the read runs only once.
    BluetopiaGapConn_phy_ready(gc);
    if (!gc->rssi_deferred) return;
    gc->rssi_deferred = 0;
    ReadAndReport(gc);
}

namespace {

// The event's record when it has the right size, and is for this open
// connection's peer.
template <typename T> const T* For(BluetopiaGapConn* gc, const BTS_GAP_LE_Event_t* ev, bool* handled)
{
    *handled = ev->size == sizeof(T);
    // `handled` depends only on the record size. A well-sized event for another peer, or one
    // arriving on a closed link, still counts as handled but is not dispatched.
    if (!*handled || !ev->data || !BluetopiaGapConn_is_open(gc) || !gc->rec) return nullptr;
    const T* d = static_cast<const T*>(ev->data);
    // The address is rebuilt as public type. The peer check is given only the address bytes.
    QorvBle_addr_t a = Bluetopia_addr_from_stack(BTS_ADDRESS_PUBLIC, &d->peer_address);
    return BluetopiaGapConn_is_peer(gc, a.addr) ? d : nullptr;
}

} // namespace

// Returns false for unknown types or wrongly sized records, and the pool then logs the event as
// unhandled.
bool BluetopiaGapConn_tune_event(BluetopiaGapConn* gc, const BTS_GAP_LE_Event_t* ev)
{
    bool handled = false;
    switch (ev->type) {
    case BTS_ET_LE_CONNECTION_PARAMETER_REQUEST:
        if (auto* d = For<BTS_Connection_Parameter_Request_t>(gc, ev, &handled)) BluetopiaGapConn_params_requested(gc, d);
        break;
    case BTS_ET_LE_CONNECTION_PARAMETER_UPDATE_RESPONSE:
        if (auto* d = For<BTS_Connection_Parameter_Update_Response_t>(gc, ev, &handled))
            BluetopiaGapConn_params_answered(gc, d);
        break;
    case BTS_ET_LE_CONNECTION_UPDATE_COMPLETE:
        if (auto* d = For<BTS_Connection_Update_Complete_t>(gc, ev, &handled)) BluetopiaGapConn_params_updated(gc, d);
        break;
    case BTS_ET_LE_PHY_UPDATE_COMPLETE:
        if (auto* d = For<BTS_PHY_Update_Complete_t>(gc, ev, &handled)) BluetopiaGapConn_phy_updated(gc, d);
        break;
    default: break;
    }
    return handled;
}
