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

// Parameters the stack reports (intervals in 1.25 ms units, timeout in
// 10 ms units), each failing check logged.  The shortest interval the core
// specification allows, 7.5 ms (6 units), is legal.
bool Check(BluetopiaGapConn* gc, const QorvBleConn_params_t& p)
{
    if (p.max_interval < kMinInterval || p.max_interval > kMaxInterval) {
        BT_ERR(gc->log, "Invalid interval max value gap val: %u, val: %u", unsigned(p.max_interval),
               unsigned(p.max_interval));
        return false;
    }
    if (p.min_interval < kMinInterval || p.min_interval > p.max_interval) {
        BT_ERR(gc->log, "Invalid interval min value gap val: %u, val: %u", unsigned(p.min_interval),
               unsigned(p.min_interval));
        return false;
    }
    if (p.latency > kMaxLatency) {
        BT_ERR(gc->log, "Invalid latency value gap val: %u, val: %u", unsigned(p.latency), unsigned(p.latency));
        return false;
    }
    // The timeout must also outlast the longest gap the latency allows.
    if (p.timeout < kMinTimeout || p.timeout > kMaxTimeout ||
        (1u + p.latency) * p.max_interval >= 4u * p.timeout) {
        BT_ERR(gc->log, "Invalid timeout value gap val: %u, val: %u", unsigned(p.timeout), unsigned(p.timeout));
        return false;
    }
    return true;
}

bool Collision(uint8_t status)
{
    return status == BTS_HCI_LL_PROCEDURE_COLLISION || status == BTS_HCI_DIFFERENT_TRANSACTION_COLLISION;
}

// Once no procedure of ours or of the peer's is in progress, a request
// that had to wait is sent.
void RetryIfIdle(BluetopiaGapConn* gc)
{
    if (gc->params_pending || gc->params_updating || !gc->params_retry) return;
    gc->params_retry = 0;
    if (Request(gc) != 0) BT_WARN(gc->log, "[" MAC_FMT "] Parameters change failed", MAC_ARGS(gc->peer.addr));
}

int Reply(BluetopiaGapConn* gc, bool accept, const BTS_Connection_Parameter_Request_t* d)
{
    uint32_t type;
    BTS_BD_ADDR_t a;
    Bluetopia_addr_to_stack(&gc->peer, &type, &a);
    BTS_Connection_Values_t v{d->interval_min, d->interval_max, d->latency, d->supervision_timeout};
    return BluetopiaError_check_wl(
        BTS_GAP_LE_Connection_Parameter_Request_Reply(gc->stack_id.load(), &a, accept ? 1 : 0, &v, 0, 0x9FFF),
        "BluetopiaGapConn_event", __LINE__, gc->err, 2, kTolerated);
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
    if (gc->params_pending || gc->params_updating) {
        gc->params_retry = 1;
        return 0;
    }
    return Request(gc);
}

int BluetopiaGapConn_params_get(BluetopiaGapConn* gc, QorvBleConn_params_t* params)
{
    if (!BluetopiaGapConn_is_open(gc)) return 17;
    uint32_t type;
    BTS_BD_ADDR_t a;
    Bluetopia_addr_to_stack(&gc->peer, &type, &a);
    uint16_t interval = 0, latency = 0, timeout = 0;
    int r = BluetopiaError_check_wl(
        BTS_GAP_LE_Query_Connection_Parameters(gc->stack_id.load(), &a, &interval, &latency, &timeout),
        "BluetopiaGapConn_params_get", __LINE__, gc->err, 2, kTolerated);
    if (r == BTS_ERROR_DEVICE_NOT_CONNECTED || r == BTS_ERROR_DISCONNECT_IN_PROGRESS) return 17;
    if (r < 0) return 1;
    QorvBleConn_params_t now{interval, interval, latency, timeout};
    if (!Check(gc, now)) return 1;
    gc->current_params = now;
    *params = now;
    return 0;
}

void BluetopiaGapConn_params_requested(BluetopiaGapConn* gc, const BTS_Connection_Parameter_Request_t* d)
{
    BT_DEBUG(gc->log,
             "[GAP_CONN] [" MAC_FMT "] Evt connection parameters update request int min: %d, int max: %d, "
             "latency: %d, timeout: %d",
             MAC_ARGS(gc->peer.addr), int(d->interval_min), int(d->interval_max), int(d->latency),
             int(d->supervision_timeout));
    QorvBleConn_params_t asked{d->interval_max, d->interval_min, d->latency, d->supervision_timeout};
    if (!Check(gc, asked)) {
        Reply(gc, false, d);
        return;
    }
    gc->requested_params = asked;
    if (gc->params_pending || gc->params_updating) {
        // A peer left without an answer drops the link when its procedure
        // times out: refuse now, and ask for its values once ours is done.
        gc->params_retry = 1;
        Reply(gc, false, d);
        return;
    }
    if (Reply(gc, true, d) >= 0) gc->params_updating = 1;
}

void BluetopiaGapConn_params_answered(BluetopiaGapConn* gc, const BTS_Connection_Parameter_Update_Response_t* d)
{
    BT_DEBUG(gc->log, "[GAP_CONN] [" MAC_FMT "] Evt connection parameters update response accepted: %s",
             MAC_ARGS(gc->peer.addr), d->accepted ? "true" : "false");
    gc->params_pending = 0;
    RetryIfIdle(gc);
}

void BluetopiaGapConn_params_updated(BluetopiaGapConn* gc, const BTS_Connection_Update_Complete_t* d)
{
    BT_DEBUG(gc->log,
             "[GAP_CONN] [" MAC_FMT "] Evt connection parameters updated status: [%s-%d], int: %d, latency: %d, "
             "timeout: %d",
             MAC_ARGS(gc->peer.addr), BluetopiaError_hci_status_name(d->status), int(d->status), int(d->interval),
             int(d->latency), int(d->supervision_timeout));
    gc->params_updating = 0;
    // Our request is answered by this event too, whoever asked for the
    // update: otherwise a central's request, which the controller completes
    // with this event alone, would hold every later one back for good, and
    // those would be reported sent without ever reaching the stack.
    gc->params_pending = 0;
    if (!Collision(d->status)) gc->params_collisions = 0;
    switch (d->status) {
    case 0: {
        QorvBleConn_params_t now{d->interval, d->interval, d->latency, d->supervision_timeout};
        if (!Check(gc, now)) {
            BT_ERR(gc->log, "[" MAC_FMT "] Failed invalid params", MAC_ARGS(gc->peer.addr));
            return;
        }
        if (now.max_interval != gc->current_params.max_interval ||
            now.min_interval != gc->current_params.min_interval || now.latency != gc->current_params.latency ||
            now.timeout != gc->current_params.timeout) {
            gc->current_params = now;
            if (gc->rec && gc->rec->cbs && gc->rec->cbs->params_changed)
                gc->rec->cbs->params_changed(gc->rec->handle, now);
        }
        break;
    }
    case BTS_HCI_REMOTE_USER_TERMINATED:
    case BTS_HCI_LOCAL_HOST_TERMINATED:
    case 0x21: // role change not allowed
        return;
    case BTS_HCI_LL_PROCEDURE_COLLISION:
    case BTS_HCI_DIFFERENT_TRANSACTION_COLLISION:
        if (BluetopiaGapConn_collided(&gc->params_collisions, &gc->params_retry))
            BT_WARN(gc->log, "[" MAC_FMT "] Parameters change failed due too long transaction collision",
                    MAC_ARGS(gc->peer.addr));
        break;
    case 0x10: // connection accept timeout
    case 0x20: // unsupported LL parameter value
    case BTS_HCI_UNSUPPORTED_REMOTE_FEATURE:
    case BTS_HCI_UNACCEPTABLE_CONNECTION_PARAMETERS:
        BT_WARN(gc->log, "[" MAC_FMT "] Parameters change failed", MAC_ARGS(gc->peer.addr));
        break;
    default:
        BT_WARN(gc->log, "Failed unexpected status: [%s-%d]", BluetopiaError_hci_status_name(d->status),
                int(d->status));
        break;
    }
    RetryIfIdle(gc);
}
