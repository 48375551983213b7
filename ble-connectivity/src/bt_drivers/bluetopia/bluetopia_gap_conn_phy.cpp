// Connection object: the PHY of an open link.  Our changes are one at a
// time: a request while one is in progress is sent when it completes, and
// LL collisions are retried up to a limit.
#include "bt_drivers/bluetopia/bluetopia_common.h"
#include "bt_drivers/bluetopia/bluetopia_gap_conn.h"

namespace {

const char kSrc[] = "bt_drivers/bluetopia/bluetopia_gap_conn_phy.cpp";

constexpr uint32_t kMaxCollisions = 20;
constexpr int kTolerated[] = {BTS_ERROR_DEVICE_NOT_CONNECTED, BTS_ERROR_DISCONNECT_IN_PROGRESS};

#define MAC_FMT "%02X:%02X:%02X:%02X:%02X:%02X"
#define MAC_ARGS(a) (a)[0], (a)[1], (a)[2], (a)[3], (a)[4], (a)[5]

// Both tests read the peer's feature bytes. With neither set, only 1M is used and the PHY calls
// skip the stack.
bool Supports2M(const BluetopiaGapConn* gc)
{
    return (gc->le_features[1] & 0x01) != 0;
}

bool SupportsCoded(const BluetopiaGapConn* gc)
{
    return (gc->le_features[1] & 0x08) != 0;
}

// Coded asks for both coded masks; 1M, unknown or any other value gives the 1M mask.
uint32_t MaskOf(QorvBleConn_phy_e phy)
{
    switch (phy) {
    case QORV_BLE_CONN_PHY_2M: return BTS_LE_PHY_MASK_2M;
    case QORV_BLE_CONN_PHY_CODED: return BTS_LE_PHY_MASK_CODED | BTS_LE_PHY_MASK_CODED_S8;
    default: return BTS_LE_PHY_MASK_1M;
    }
}

const char* LinkPhyName(uint8_t v)
{
    // Adding 1 converts a stack link value to QorvBleConn_phy_e, the same conversion that phy_get
    // and phy_updated use. Values above CODED give "UNEXPECTED".
    return v <= BTS_LINK_PHY_CODED ? BluetopiaGapConn_phy_name(QorvBleConn_phy_e(v + 1)) : "UNEXPECTED";
}

// Our side of a link: what we receive as central, what we send as
// peripheral.
uint8_t OwnSide(const BluetopiaGapConn* gc, uint8_t tx, uint8_t rx)
{
    return gc->central ? rx : tx;
}

void LogDiffering(BluetopiaGapConn* gc, uint8_t tx, uint8_t rx)
{
    if (tx != rx)
        BT_DEBUG(gc->log, "[GAP_CONN] [" MAC_FMT "] PHY tx: %u(%s) and rx: %u(%s) value differ",
                 MAC_ARGS(gc->peer.addr), unsigned(tx), LinkPhyName(tx), unsigned(rx), LinkPhyName(rx));
}

} // namespace

const char* BluetopiaGapConn_phy_name(QorvBleConn_phy_e phy)
{
    switch (phy) {
    case QORV_BLE_CONN_PHY_UNKNOWN: return "UNKNOWN";
    case QORV_BLE_CONN_PHY_1M: return "1M";
    case QORV_BLE_CONN_PHY_2M: return "2M";
    case QORV_BLE_CONN_PHY_CODED: return "CODED";
    }
    return "UNEXPECTED";
}

// 1M is always offered, plus each PHY the peer supports.
uint32_t BluetopiaGapConn_phy_mask_all(const BluetopiaGapConn* gc)
{
    return BTS_LE_PHY_MASK_1M | (Supports2M(gc) ? MaskOf(QORV_BLE_CONN_PHY_2M) : 0u) |
           (SupportsCoded(gc) ? MaskOf(QORV_BLE_CONN_PHY_CODED) : 0u);
}

// Keeps one change in flight. While one runs, only the retry flag is set, and on completion the
// stored request is sent, not this mask. While deferred it returns 0 and phy_ready sends later.
// Without 2M or coded support, a 1M mask counts as done and anything else returns 11. Returns 17
// when the link is gone, and on success stays busy until phy_updated.
int BluetopiaGapConn_phy_send(BluetopiaGapConn* gc, uint32_t mask)
{
    if (gc->phy_changing) {
        gc->phy_retry = 1;
        return 0;
    }
    if (gc->phy_deferred) return 0;
    if (!Supports2M(gc) && !SupportsCoded(gc)) {
        if (mask == BTS_LE_PHY_MASK_1M) return 0;
        BT_ERR(gc->log, "[" MAC_FMT "] Phy change is not unsupported. Requested phy: %s", MAC_ARGS(gc->peer.addr),
               BluetopiaGapConn_phy_name(gc->requested_phy));
        return 11;
    }
    uint32_t type;
    BTS_BD_ADDR_t a;
    Bluetopia_addr_to_stack(&gc->peer, &type, &a);
    int r = BluetopiaError_check_wl(BTS_GAP_LE_Set_PHY(gc->stack_id.load(), &a, mask, mask),
                                    "BluetopiaGapConn_phy_change", __LINE__, gc->err, 2, kTolerated);
    if (r == BTS_ERROR_DEVICE_NOT_CONNECTED || r == BTS_ERROR_DISCONNECT_IN_PROGRESS) return 17;
    if (r < 0) return 1;
    gc->phy_changing = 1;
    return 0;
}

// Returns 11 for a PHY the peer lacks and 20 as peripheral. Each call overwrites requested_phy, so
// the latest request wins, whether deferred or retried.
int BluetopiaGapConn_phy_change(BluetopiaGapConn* gc, QorvBleConn_phy_e phy)
{
    if (!BluetopiaGapConn_is_open(gc)) return 17;
    if ((phy == QORV_BLE_CONN_PHY_2M && !Supports2M(gc)) || (phy == QORV_BLE_CONN_PHY_CODED && !SupportsCoded(gc))) {
        BT_ERR(gc->log, "[" MAC_FMT "] Unsupported phy. Requested phy: %s", MAC_ARGS(gc->peer.addr),
               BluetopiaGapConn_phy_name(phy));
        return 11;
    }
    if (!gc->central) {
        BT_ERR(gc->log, "[" MAC_FMT "] Changing phy for peripheral role connections is not permitted",
               MAC_ARGS(gc->peer.addr));
        return 20;
    }
    gc->requested_phy = phy;
    // While the open is still waiting, the request is held until phy_ready.
    if (gc->state == BLUETOPIA_GAP_CONN_OPEN_WAITING) {
        gc->phy_deferred = 1;
        return 0;
    }
    return BluetopiaGapConn_phy_send(gc, MaskOf(phy));
}

int BluetopiaGapConn_phy_get(BluetopiaGapConn* gc, QorvBleConn_phy_e* phy)
{
    if (!BluetopiaGapConn_is_open(gc)) return 17;
    // Without 2M or coded support, the cached current_phy is returned without asking the stack.
    if (Supports2M(gc) || SupportsCoded(gc)) {
        uint32_t type;
        BTS_BD_ADDR_t a;
        Bluetopia_addr_to_stack(&gc->peer, &type, &a);
        uint8_t tx = 0, rx = 0;
        int r = BluetopiaError_check_wl(BTS_GAP_LE_Read_PHY(gc->stack_id.load(), &a, &tx, &rx),
                                        "BluetopiaGapConn_phy_get", __LINE__, gc->err, 2, kTolerated);
        if (r == BTS_ERROR_DEVICE_NOT_CONNECTED || r == BTS_ERROR_DISCONNECT_IN_PROGRESS) return 17;
        if (r < 0) return 1;
        if (tx > BTS_LINK_PHY_CODED || rx > BTS_LINK_PHY_CODED) {
            BT_ERR(gc->log, "[" MAC_FMT "] Invalid PHY value tx_phy: %d, rx_phy: %d", MAC_ARGS(gc->peer.addr),
                   int(tx), int(rx));
            return 1;
        }
        LogDiffering(gc, tx, rx);
        gc->current_phy = QorvBleConn_phy_e(OwnSide(gc, tx, rx) + 1);
        // The caller gets the answer: no callback with it later.
        if (gc->opened_reported) gc->reported_phy = gc->current_phy;
    }
    *phy = gc->current_phy;
    return 0;
}

void BluetopiaGapConn_phy_updated(BluetopiaGapConn* gc, const BTS_PHY_Update_Complete_t* d)
{
    BT_DEBUG(gc->log,
             "[GAP_CONN] [" MAC_FMT "] Evt connection phy update status: [%s-%d], tx_phy: %d(%s), rx_phy: %d(%s)",
             MAC_ARGS(gc->peer.addr), BluetopiaError_hci_status_name(d->status), int(d->status), int(d->tx_phy),
             LinkPhyName(d->tx_phy), int(d->rx_phy), LinkPhyName(d->rx_phy));
    // Cleared on every status, so the retry below can be sent.
    gc->phy_changing = 0;
    const bool collision =
        d->status == BTS_HCI_LL_PROCEDURE_COLLISION || d->status == BTS_HCI_DIFFERENT_TRANSACTION_COLLISION;
    // Only a non-collision resets the count, so back-to-back collisions accumulate toward the
    // limit.
    if (!collision) gc->phy_collisions = 0;
    switch (d->status) {
    case 0: {
        if (d->tx_phy > BTS_LINK_PHY_CODED || d->rx_phy > BTS_LINK_PHY_CODED) {
            BT_ERR(gc->log, "Failed invalid PHY value tx_phy: %d, rx_phy: %d", int(d->tx_phy), int(d->rx_phy));
            // Returns before the retry step, leaving phy_retry as it was.
            return;
        }
        LogDiffering(gc, d->tx_phy, d->rx_phy);
        gc->current_phy = QorvBleConn_phy_e(OwnSide(gc, d->tx_phy, d->rx_phy) + 1);
        BluetopiaGapConn_phy_report(gc);
        break;
    }
    case BTS_HCI_LL_PROCEDURE_COLLISION:
    case BTS_HCI_DIFFERENT_TRANSACTION_COLLISION:
        if (BluetopiaGapConn_collided(&gc->phy_collisions, &gc->phy_retry))
            BT_WARN(gc->log, "[" MAC_FMT "] Phy change failed due too long transaction collision",
                    MAC_ARGS(gc->peer.addr));
        break;
    // The peer cannot change PHY, so any queued retry is dropped.
    case BTS_HCI_UNSUPPORTED_REMOTE_FEATURE: gc->phy_retry = 0; return;
    case BTS_HCI_REMOTE_USER_TERMINATED:
    // The link is ending: return with phy_retry untouched.
    case BTS_HCI_LOCAL_HOST_TERMINATED: return;
    default:
        gc->phy_retry = 0;
        BT_WARN(gc->log, "Failed unexpected status: [%s-%d]", BluetopiaError_hci_status_name(d->status),
                int(d->status));
        break;
    }
    // A central resends its requested PHY; a peripheral offers every supported PHY.
    if (gc->phy_retry) {
        gc->phy_retry = 0;
        BluetopiaGapConn_phy_send(gc, gc->central ? MaskOf(gc->requested_phy) : BluetopiaGapConn_phy_mask_all(gc));
    }
}

// Counts consecutive collisions. Counts 1 to 19 set retry and return false; the 20th resets the
// count, clears retry and returns true so the caller logs. The params code calls it with its own
// counter and flag.
bool BluetopiaGapConn_collided(uint32_t* collisions, uint8_t* retry)
{
    if (++*collisions < kMaxCollisions) {
        *retry = 1;
        return false;
    }
    *collisions = 0;
    *retry = 0;
    return true;
}

// Sends the request deferred while the open was waiting, using the latest requested_phy.
void BluetopiaGapConn_phy_ready(BluetopiaGapConn* gc)
{
    if (!gc->phy_deferred) return;
    gc->phy_deferred = 0;
    BluetopiaGapConn_phy_send(gc, MaskOf(gc->requested_phy));
}

// When set_ended holds, every supported PHY is offered. Otherwise only a central whose peer
// supports coded sends its requested PHY.
void BluetopiaGapConn_phy_link_up(BluetopiaGapConn* gc, bool set_ended)
{
    if (set_ended) {
        if (Supports2M(gc) || SupportsCoded(gc)) BluetopiaGapConn_phy_send(gc, BluetopiaGapConn_phy_mask_all(gc));
    } else if (gc->central && SupportsCoded(gc)) {
        BluetopiaGapConn_phy_send(gc, MaskOf(gc->requested_phy));
    }
}

void BluetopiaGapConn_phy_report(BluetopiaGapConn* gc)
{
    // An update can complete before the GATT bearer exists; the owner, which
    // knows nothing of the link until "opened", hears of it then.
    if (!gc->opened_reported || !gc->rec || gc->current_phy == gc->reported_phy) return;
    // Recorded before the callback, so the same PHY is never reported twice.
    gc->reported_phy = gc->current_phy;
    if (gc->rec->cbs && gc->rec->cbs->phy_changed) gc->rec->cbs->phy_changed(gc->rec->handle, gc->current_phy);
}
