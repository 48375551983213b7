// Connection object: the owner's connection parameters and the stack's
// reports of new ones.
#include "bt_drivers/bluetopia/bluetopia_common.h"
#include "bt_drivers/bluetopia/bluetopia_gap_conn.h"

namespace {

const char kSrc[] = "bt_drivers/bluetopia/bluetopia_gap_conn_params.cpp";

constexpr uint16_t kMinInterval = 6; // 7.5 ms
constexpr uint16_t kMaxInterval = 3200;
constexpr uint16_t kMaxLatency = 499;
constexpr uint16_t kMinTimeout = 10, kMaxTimeout = 3200;
constexpr int kTolerated[] = {BTS_ERROR_DEVICE_NOT_CONNECTED, BTS_ERROR_DISCONNECT_IN_PROGRESS};

#define MAC_FMT "%02X:%02X:%02X:%02X:%02X:%02X"
#define MAC_ARGS(a) (a)[0], (a)[1], (a)[2], (a)[3], (a)[4], (a)[5]

uint16_t Clamp(uint16_t v, uint16_t lo, uint16_t hi)
{
    return v < lo ? lo : v > hi ? hi : v;
}

// Brings requested parameters into the legal ranges, giving up latency, then
// interval, where the supervision timeout cannot cover them.
QorvBleConn_params_t Legal(QorvBleConn_params_t p)
{
    p.max_interval = Clamp(p.max_interval, kMinInterval, kMaxInterval);
    p.min_interval = Clamp(p.min_interval, kMinInterval, kMaxInterval);
    if (p.min_interval > p.max_interval) p.min_interval = p.max_interval;
    if (p.latency > kMaxLatency) p.latency = kMaxLatency;
    p.timeout = Clamp(p.timeout, kMinTimeout, kMaxTimeout);
    while ((1u + p.latency) * p.max_interval >= 4u * p.timeout) {
        if (p.timeout < kMaxTimeout) {
            ++p.timeout;
        } else if (p.latency > 0) {
            --p.latency;
        } else {
            --p.max_interval;
            if (p.min_interval > p.max_interval) p.min_interval = p.max_interval;
        }
    }
    return p;
}

int Request(BluetopiaGapConn* gc)
{
    const QorvBleConn_params_t& p = gc->requested_params;
    // Milliseconds for the stack, fractions dropped; it rounds back up.
    BTS_Connection_Params_t ms{uint32_t(p.min_interval) * 5 / 4, uint32_t(p.max_interval) * 5 / 4, p.latency,
                               uint32_t(p.timeout) * 10, 0, 0x9FFF};
    uint32_t type;
    BTS_BD_ADDR_t a;
    Bluetopia_addr_to_stack(&gc->peer, &type, &a);
    int r = BluetopiaError_check_wl(BTS_GAP_LE_Connection_Update(gc->stack_id.load(), &a, &ms),
                                    "BluetopiaGapConn_params_change", __LINE__, gc->err, 2, kTolerated);
    if (r == BTS_ERROR_DEVICE_NOT_CONNECTED || r == BTS_ERROR_DISCONNECT_IN_PROGRESS) return 17;
    if (r < 0) return 1;
    gc->params_pending = 1;
    return 0;
}

} // namespace

bool BluetopiaGapConn_params_valid(const QorvBleConn_params_t* p)
{
    return p->max_interval >= kMinInterval && p->max_interval <= kMaxInterval && p->min_interval >= kMinInterval &&
           p->min_interval <= p->max_interval && p->latency <= kMaxLatency && p->timeout >= kMinTimeout &&
           p->timeout <= kMaxTimeout && (1u + p->latency) * p->max_interval < 4u * p->timeout;
}

int BluetopiaGapConn_params_change(BluetopiaGapConn* gc, const QorvBleConn_params_t* params)
{
    if (!BluetopiaGapConn_is_open(gc)) return 17;
    gc->requested_params = Legal(*params);
    if (gc->params_pending) {
        gc->params_retry = 1;
        return 0;
    }
    return Request(gc);
}

void BluetopiaGapConn_params_updated(BluetopiaGapConn* gc, const BTS_Connection_Update_Complete_t* d)
{
    BT_DEBUG(gc->log,
             "[GAP_CONN] [" MAC_FMT "] Evt connection parameters updated status: [%s-%d], int: %d, latency: %d, "
             "timeout: %d",
             MAC_ARGS(gc->peer.addr), BluetopiaError_hci_status_name(d->status), int(d->status), int(d->interval),
             int(d->latency), int(d->supervision_timeout));
    // Our request is answered by this event too, whoever asked for the
    // update: otherwise a central's request, which the controller completes
    // with this event alone, would hold every later one back for good.
    gc->params_pending = 0;
    if (d->status == 0) {
        QorvBleConn_params_t now{d->interval, d->interval, d->latency, d->supervision_timeout};
        if (!BluetopiaGapConn_params_valid(&now)) {
            BT_ERR(gc->log, "[" MAC_FMT "] Failed invalid params", MAC_ARGS(gc->peer.addr));
        } else if (now.max_interval != gc->current_params.max_interval ||
                   now.min_interval != gc->current_params.min_interval || now.latency != gc->current_params.latency ||
                   now.timeout != gc->current_params.timeout) {
            gc->current_params = now;
            if (gc->rec->cbs && gc->rec->cbs->params_changed) gc->rec->cbs->params_changed(gc->rec->handle, now);
        }
    } else {
        BT_WARN(gc->log, "[" MAC_FMT "] Parameters change failed", MAC_ARGS(gc->peer.addr));
    }
    if (gc->params_retry) {
        gc->params_retry = 0;
        Request(gc);
    }
}
