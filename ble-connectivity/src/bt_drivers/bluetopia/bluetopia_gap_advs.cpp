// Advertiser pool and advertising sets.
#include "bt_drivers/bluetopia/bluetopia_gap_advs.h"

#include <new>

#include "bt_drivers/bluetopia/bluetopia_common.h"
#include "bt_drivers/bluetopia/bluetopia_gap_conns.h"
#include "bt_drivers/bluetopia/bluetopia_error.h"

namespace {

const char kSrc[] = "bt_drivers/bluetopia/bluetopia_gap_advs.cpp";
constexpr unsigned kMaxHandle = 239;
// A disable the stack refuses because the set no longer advertises: a peer
// connected and the controller ended the set, and its event is on the way.
constexpr int kDisableTolerated[] = {BTS_ERROR_INVALID_STATE};

const char* Bool(bool b)
{
    return b ? "true" : "false";
}

bool Live(const BluetopiaGapAdvs* advs)
{
    return advs && advs->magic == BLUETOPIA_GAP_ADVS_MAGIC;
}

bool ExtAdv(const BluetopiaGapAdv* set)
{
    return BLUETOPIA_HCI_LE_EXT_ADV(set->le_features);
}

// ---- one advertising set ----------------------------------------------------

int RemoveSet(BluetopiaGapAdv* set, const char* mismatch)
{
    // Hands an extended set back to the controller. The stack reports how many sets it removed,
    // and any count other than exactly one is logged with the caller's text and returns 1, the
    // same as a stack error.
    uint32_t removed = 0;
    if (BluetopiaError_check(BTS_GAP_LE_Remove_Advertising_Set(set->stack_id.load(), set->handle, &removed),
                             "BluetopiaGapAdv_adv_stop", __LINE__, set->err) < 0)
        return 1;
    if (removed != 1) {
        BT_ERR(set->log, "%s exp: 1, got: %u", mismatch, unsigned(removed));
        return 1;
    }
    return 0;
}

int WriteData(BluetopiaGapAdv* set, const std::optional<std::vector<uint8_t>>& buf, bool scan_rsp)
{
    unsigned id = set->stack_id.load();
    // A missing buffer and an empty one both write length 0 with a null pointer. A 3-byte buffer
    // writes length 3 from the vector's own storage.
    uint32_t len = buf ? uint32_t(buf->size()) : 0;
    const uint8_t* bytes = buf && !buf->empty() ? buf->data() : nullptr;
    int r;
    // Extended sets are written by handle as one complete fragment. Legacy writes take no handle
    // and go to the controller's single legacy advertiser.
    if (!set->legacy)
        r = scan_rsp ? BTS_GAP_LE_Set_Extended_Scan_Response_Data(id, set->handle, BTS_ADV_DATA_OP_COMPLETE, len, bytes)
                     : BTS_GAP_LE_Set_Extended_Advertising_Data(id, set->handle, BTS_ADV_DATA_OP_COMPLETE, len, bytes);
    else
        r = scan_rsp ? BTS_GAP_LE_Set_Scan_Response_Data(id, len, bytes) : BTS_GAP_LE_Set_Advertising_Data(id, len, bytes);
    return BluetopiaError_check(r, "BluetopiaGapAdv_data_set", __LINE__, set->err) < 0 ? 1 : 0;
}

int AdvDataSet(BluetopiaGapAdv* set, const BluetopiaGapAdvs_data& data)
{
    if (WriteData(set, data.adv, false) != 0) return 1;
    // Scan response data is written only for scannable sets; for the others the rsp buffer is
    // ignored.
    if (set->scannable && WriteData(set, data.rsp, true) != 0) return 1;
    return 0;
}

// Scannable extended advertising carries its data in the scan response only.
int CheckScannableExtended(BluetopiaGapAdv* set, const BluetopiaGapAdvs_data& data)
{
    // Legacy and non-scannable sets pass. A scannable extended set must have primary data that is
    // missing or empty (else 12), and a scan response that is not empty (else 16).
    if (set->legacy || !set->scannable) return 0;
    if (data.adv && !data.adv->empty()) {
        BT_ERR(set->log, "Extended advertising with primary and secondary data is not allowed");
        return 12;
    }
    if (data.rsp && data.rsp->empty()) {
        BT_ERR(set->log, "Scannable extended advertising does not allow 0 len scan response data");
        return 16;
    }
    return 0;
}

int AdvSetup(BluetopiaGapAdv* set, const QorvBleAdv_params_t* p, const BluetopiaGapAdvs_data& data,
             QorvBleConn_s* conn)
{
    if (set->state != BLUETOPIA_GAP_ADV_IDLE) {
        BT_ERR(set->log, "Invalid state: %u", unsigned(set->state));
        return 18;
    }
    set->conn = conn;
    // Scannable follows from whether a scan response buffer exists at all, even an empty one, so
    // the data stored before the start decides the advertising kind.
    set->scannable = data.rsp.has_value();
    // Legacy is chosen only on the 1M phy, and a connectable start is legacy only if it is also
    // scannable. So 1M non-connectable is legacy, 1M connectable without a scan response is
    // extended, and the coded phy is always extended.
    set->legacy = p->phy == QORV_BLE_ADV_PHY_1M && (!conn || set->scannable);
    int ret = CheckScannableExtended(set, data);
    if (ret != 0) return ret;
    // Reached only on the coded phy, where a connectable and scannable start cannot fall back to
    // legacy.
    if (!set->legacy && conn && set->scannable) {
        BT_ERR(set->log, "Connectable and scannable extended advertising is not allowed");
        return 11;
    }
    // The floor follows the controller's feature bits, not whether this set is legacy, so a legacy
    // start on a controller with extended advertising also gets the floor of 20.
    unsigned min_interval = ExtAdv(set) ? 20 : 100;
    if (p->interval < min_interval) {
        BT_ERR(set->log, "Too small interval value: %u, min: %u", unsigned(p->interval), min_interval);
        return 10;
    }
    // The range is the requested interval minus and plus 10, clamped below to the floor and above
    // to 10240. With extended support, 25 gives 20 to 35, 160 gives 150 to 170, and 10235 gives
    // 10225 to 10240.
    uint32_t interval_min = p->interval >= 10 + min_interval ? p->interval - 10u : min_interval;
    uint32_t interval_max = p->interval > 10230 ? 10240u : p->interval + 10u;
    uint32_t own_type = p->random_addr ? BTS_ADDRESS_RANDOM : BTS_ADDRESS_PUBLIC;
    uint32_t phy = p->phy == QORV_BLE_ADV_PHY_CODED ? BTS_LE_PHY_CODED : BTS_LE_PHY_1M;
    unsigned id = set->stack_id.load();
    int8_t selected = 0;
    // Extended parameters go to the controller now, bound to the handle. selected receives the tx
    // power the controller picked, which the setup log prints next to the requested one.
    if (!set->legacy) {
        BTS_Ext_Adv_Params_t ep{};
        ep.properties = uint16_t((conn ? BTS_ADV_PROP_CONNECTABLE : 0) | (set->scannable ? BTS_ADV_PROP_SCANNABLE : 0));
        ep.interval_min = interval_min;
        ep.interval_max = interval_max;
        ep.channel_map = uint8_t(p->channel_map);
        ep.own_address_type = own_type;
        ep.tx_power = p->tx_power;
        ep.primary_phy = ep.secondary_phy = phy;
        if (BluetopiaError_check(BTS_GAP_LE_Set_Extended_Advertising_Parameters(id, set->handle, &ep, &selected),
                                 "BluetopiaGapAdv_adv_setup", __LINE__, set->err) < 0)
            return 1;
    } else {
        if (p->phy != QORV_BLE_ADV_PHY_1M) {
            BT_ERR(set->log, "Invalid advertising phy: %d", int(p->phy));
            return 7;
        }
        if (conn && !set->scannable) {
            BT_ERR(set->log, "Invalid connectable: %s and scannable: %s combination", Bool(conn), Bool(set->scannable));
            return 12;
        }
        // Legacy parameters are only stored here, because the legacy enable call in AdvStart takes
        // them.
        set->legacy_params.kind = conn ? BTS_ADV_IND : (set->scannable ? BTS_ADV_SCAN_IND : BTS_ADV_NONCONN_IND);
        set->legacy_params.interval_min = interval_min;
        set->legacy_params.interval_max = interval_max;
        set->legacy_params.channel_map = uint8_t(p->channel_map);
        set->legacy_params.own_address_type = own_type;
    }
    ret = 0;
    // A random address is set either for the whole legacy advertiser or for this extended handle.
    // Without one the set advertises from the public address.
    if (p->random_addr) {
        uint32_t t;
        BTS_BD_ADDR_t a;
        Bluetopia_addr_to_stack(p->random_addr, &t, &a);
        int r = set->legacy ? BTS_GAP_LE_Set_Random_Address(id, &a)
                            : BTS_GAP_LE_Set_Extended_Advertising_Random_Address(id, set->handle, &a);
        if (BluetopiaError_check(r, "BluetopiaGapAdv_adv_setup", __LINE__, set->err) < 0) ret = 1;
    }
    if (ret == 0) ret = AdvDataSet(set, data);
    // After a failed address or data step, an extended set whose parameters were already accepted
    // is removed again. A removal error is only logged, and the earlier code is returned. The
    // state stays IDLE, and the caller clears conn.
    if (ret != 0) {
        if (!set->legacy) {
            uint32_t removed = 0;
            if (BluetopiaError_check(BTS_GAP_LE_Remove_Advertising_Set(id, set->handle, &removed),
                                     "BluetopiaGapAdv_adv_setup", __LINE__, set->err) >= 0 &&
                removed != 1)
                BT_ERR(set->log, "Removed_set_count mismatch exp: 1, got: %u", unsigned(removed));
        }
        return ret;
    }
    // Only a fully set up set reaches SET_UP, the one state AdvStart accepts.
    set->state = BLUETOPIA_GAP_ADV_SET_UP;
    const QorvBle_addr_t* a = p->random_addr ? p->random_addr : &set->public_addr;
    BT_DEBUG(set->log,
             "[GAP_ADV] [adv_handle:%u] Advertiser setup addr: %02X:%02X:%02X:%02X:%02X:%02X(%u), pwr: %d(%d), "
             "phy: %s, ch: %u, int: %u, conn: %s, scn: %s, legacy: %s",
             unsigned(set->handle), a->addr[0], a->addr[1], a->addr[2], a->addr[3], a->addr[4], a->addr[5],
             unsigned(a->type), int(selected), int(p->tx_power), p->phy == QORV_BLE_ADV_PHY_CODED ? "CODED" : "1M",
             unsigned(p->channel_map), unsigned(p->interval), Bool(conn), Bool(set->scannable), Bool(set->legacy));
    return 0;
}

// Declared ahead of AdvStart, which registers it as the stack's event callback.
void OnEvent(unsigned stack_id, const BTS_GAP_LE_Event_t* event, void* param);

int AdvStart(BluetopiaGapAdv* set, void* param)
{
    if (set->state != BLUETOPIA_GAP_ADV_SET_UP) {
        BT_ERR(set->log, "Invalid state: %u", unsigned(set->state));
        return 18;
    }
    unsigned id = set->stack_id.load();
    // param is handed back to OnEvent on every event, so callers pass the pool here.
    int r = set->legacy ? BTS_GAP_LE_Advertising_Enable(id, &set->legacy_params, OnEvent, param)
                        : BTS_GAP_LE_Enable_Extended_Advertising(id, set->handle, 0, 0, OnEvent, param);
    if (BluetopiaError_check(r, "BluetopiaGapAdv_adv_start", __LINE__, set->err) < 0) return 1;
    // ADVERTISING is the state that Terminated and the legacy connection-complete lookup require.
    set->state = BLUETOPIA_GAP_ADV_ADVERTISING;
    BT_DEBUG(set->log, "[GAP_ADV] [adv_handle:%u] Advertiser started", unsigned(set->handle));
    return 0;
}

int AdvStop(BluetopiaGapAdv* set)
{
    // Stopping an idle set only warns and returns 0, so a second stop is harmless.
    if (set->state == BLUETOPIA_GAP_ADV_IDLE) {
        BT_WARN(set->log, "Invalid state: %u", unsigned(set->state));
        return 0;
    }
    unsigned id = set->stack_id.load();
    int result = 0;
    // Only an advertising set needs a disable. A set that is only SET_UP goes straight to removal.
    if (set->state == BLUETOPIA_GAP_ADV_ADVERTISING) {
        int r = set->legacy ? BTS_GAP_LE_Advertising_Disable(id) : BTS_GAP_LE_Disable_Extended_Advertising(id, set->handle);
        r = BluetopiaError_check_wl(r, "BluetopiaGapAdv_adv_stop", __LINE__, set->err, 1, kDisableTolerated);
        // The tolerated code comes back from the check unchanged, which is why it is compared here
        // rather than treated as a failure.
        if (r == BTS_ERROR_INVALID_STATE) {
            // Ended by a peer's connection: what is left is to remove the
            // set, and to know its end when the event comes.
            if (set->legacy) ++set->legacy_ends_unheard;
            else ++set->ends_unheard;
            BT_DEBUG(set->log, "[GAP_ADV] [adv_handle:%u] Advertiser already ended by a connection",
                     unsigned(set->handle));
        } else if (r < 0) {
            result = 1;
        }
    }
    // The extended set is removed only when the disable succeeded or was tolerated. The state and
    // conn are then reset whatever the result, so the set returns to the pool in every case.
    if (result == 0 && !set->legacy && RemoveSet(set, "Stop failed removed_set_count mismatch") != 0) result = 1;
    set->state = BLUETOPIA_GAP_ADV_IDLE;
    set->conn = nullptr;
    BT_DEBUG(set->log, "[GAP_ADV] [adv_handle:%u] Advertiser stopped", unsigned(set->handle));
    return result;
}

// Data update of a set that is set up or advertising.
int AdvDataUpdate(BluetopiaGapAdv* set, const BluetopiaGapAdvs_data& data)
{
    if (set->state == BLUETOPIA_GAP_ADV_IDLE) {
        BT_ERR(set->log, "Invalid state: %u", unsigned(set->state));
        return 18;
    }
    // The kind is fixed at setup. Adding or dropping the scan response buffer on a set that is set
    // up or advertising returns 12 instead of reconfiguring.
    if (bool(set->scannable) != data.rsp.has_value()) {
        BT_ERR(set->log, "Advertising type change for already started advertising is not allowed. Scannable: %s",
               Bool(set->scannable));
        return 12;
    }
    int ret = CheckScannableExtended(set, data);
    if (ret != 0) return ret;
    return AdvDataSet(set, data);
}

// ---- the pool ---------------------------------------------------------------

BluetopiaGapAdvs_entry* HolderOf(BluetopiaGapAdvs* advs, const BluetopiaGapAdv* set)
{
    // Linear search over the advertisers. Returns null when no advertiser holds the set, for
    // example after its advertiser stopped.
    for (auto* e : advs->advertisers)
        if (e->set == set) return e;
    return nullptr;
}

// A set's advertising ended: by a peer that connected (status 0), which
// ends the advertiser's hold on the set, or otherwise, which starts it again.
void Terminated(BluetopiaGapAdvs* advs, BluetopiaGapAdv* set, const QorvBle_addr_t& peer, uint8_t status)
{
    // Only an advertising set can end. An end for an idle or merely set up set is logged and
    // dropped.
    if (set->state != BLUETOPIA_GAP_ADV_ADVERTISING) {
        BT_WARN(advs->log, "[adv_handle:%u] Not running advertiser terminated: %u", unsigned(set->handle),
                unsigned(set->state));
        return;
    }
    BluetopiaGapAdvs_entry* holder = HolderOf(advs, set);
    // On a non-zero status the set goes back to SET_UP and is restarted, with the pool as event
    // param, only while an advertiser still holds it. A failed restart is reported to the error
    // module, and the set stays SET_UP.
    if (status != 0) {
        set->state = BLUETOPIA_GAP_ADV_SET_UP;
        if (holder && AdvStart(set, advs) != 0)
            BluetopiaError_report(BLUETOPIA_ERROR_INTERNAL_OPERATION_FAILED, "BluetopiaGapAdvs_advertising_terminated",
                                  __LINE__, advs->err);
        return;
    }
    // Read before conn is cleared below, so the peer address can still be handed to the waiting
    // connection.
    QorvBleConn_s* conn = set->conn;
    // The controller ended the set; an extended one is given back to it.
    if (!set->legacy) RemoveSet(set, "Terminated failed removed_set_count mismatch");
    set->state = BLUETOPIA_GAP_ADV_IDLE;
    set->conn = nullptr;
    // The holder lets go of the set only once the connection accepted the peer address.
    if (conn && BluetopiaGapConns_peer_addr_set(conn, &peer) == 0 && holder) holder->set = nullptr;
}

void Dispatch(BluetopiaGapAdvs* advs, const BTS_GAP_LE_Event_t* event)
{
    // The size and null checks guard the cast of event->data. An event of this type that fails
    // them is only forwarded to the connection pool.
    if (event->type == BTS_ET_LE_ADVERTISING_SET_TERMINATED &&
        event->size == sizeof(BTS_Advertising_Set_Terminated_t) && event->data) {
        auto* d = static_cast<const BTS_Advertising_Set_Terminated_t*>(event->data);
        QorvBle_addr_t peer = Bluetopia_addr_from_stack(d->peer_address_type, &d->peer_address);
        BT_DEBUG(advs->log,
                 "[GAP_ADVS] [adv_handle:%u] Evt advertising set terminated status: [%s-%d], addr: "
                 "%02X:%02X:%02X:%02X:%02X:%02X(%u), adv events: %u",
                 unsigned(d->adv_handle), BluetopiaError_hci_status_name(d->status), int(d->status), peer.addr[0],
                 peer.addr[1], peer.addr[2], peer.addr[3], peer.addr[4], peer.addr[5], unsigned(peer.type),
                 unsigned(d->completed_events));
        BluetopiaGapAdv* set = nullptr;
        // Handles are unique within sets, so at most one extended set matches.
        for (auto* s : advs->sets)
            if (!s->legacy && s->handle == d->adv_handle) set = s;
        if (!set) {
            // Also a set that was legacy for its next start: its end was counted.
            for (auto* s : advs->sets)
                if (s->handle == d->adv_handle && s->ends_unheard && d->status == 0) set = s;
            // An unknown handle returns here, without forwarding the event to the connection pool.
            if (!set) {
                BT_WARN(advs->log, "Advertiser not found handle: %u", unsigned(d->adv_handle));
                return;
            }
        }
        // Only a successful end is matched against the counted ends. A non-zero status always goes
        // to Terminated.
        if (d->status == 0 && set->ends_unheard) {
            // The end of an advertising already stopped; the set may be
            // advertising again since, and is left alone.
            --set->ends_unheard;
            BT_DEBUG(advs->log, "[GAP_ADVS] [adv_handle:%u] End of a stopped advertiser", unsigned(set->handle));
        } else {
            Terminated(advs, set, peer, d->status);
        }
    } else if (event->type == BTS_ET_LE_CONNECTION_COMPLETE && event->size == sizeof(BTS_Connection_Complete_t) &&
               event->data) {
        auto* d = static_cast<const BTS_Connection_Complete_t*>(event->data);
        QorvBle_addr_t peer = Bluetopia_addr_from_stack(d->peer_address_type, &d->peer_address);
        // Legacy advertising ends with the Connection Complete alone (also on
        // a controller with extended advertising, which reports the end of
        // its extended sets by their own event).
        BluetopiaGapAdv* set = nullptr;
        BluetopiaGapAdv* stopped_set = nullptr;
        // Both scans keep the last match in handle order. set is an advertising legacy set with a
        // connection object; stopped_set is a set with counted legacy ends.
        for (auto* s : advs->sets) {
            if (s->legacy && s->conn && s->state == BLUETOPIA_GAP_ADV_ADVERTISING) set = s;
            if (s->legacy_ends_unheard) stopped_set = s;
        }
        // A counted legacy end takes precedence: this peripheral connection is taken as the end of
        // the stopped advertising, so a set advertising since then is not terminated by it.
        if (!d->central && d->status == 0 && stopped_set) {
            // The end of a legacy advertising already stopped.
            --stopped_set->legacy_ends_unheard;
            BT_DEBUG(advs->log, "[GAP_ADVS] [adv_handle:%u] Connection of a stopped advertiser",
                     unsigned(stopped_set->handle));
            set = nullptr;
        }
        // Central connections and unmatched ones are only logged. Returning here also skips the
        // forwarding to the connection pool at the end of this function.
        if (d->central || !set) {
            BT_DEBUG(advs->log,
                     "[GAP_ADVS] [%02X:%02X:%02X:%02X:%02X:%02X(%u)] Evt connection complete status: [%s-%d], master: %s",
                     peer.addr[0], peer.addr[1], peer.addr[2], peer.addr[3], peer.addr[4], peer.addr[5],
                     unsigned(peer.type), BluetopiaError_hci_status_name(d->status), int(d->status),
                     d->central ? "true" : "false");
            return;
        }
        BT_DEBUG(advs->log,
                 "[GAP_ADVS] [adv_handle:%u] Evt advertising set terminated on connection complete status: [%s-%d], "
                 "addr: %02X:%02X:%02X:%02X:%02X:%02X(%u)",
                 unsigned(set->handle), BluetopiaError_hci_status_name(d->status), int(d->status), peer.addr[0],
                 peer.addr[1], peer.addr[2], peer.addr[3], peer.addr[4], peer.addr[5], unsigned(peer.type));
        // A status of 0 hands the peer to the waiting connection; any other status restarts the
        // legacy advertising.
        Terminated(advs, set, peer, d->status);
    }
    // Other event types, and the events matched above, go on to the connection pool while one is
    // attached.
    if (advs->conns) BluetopiaGapConns_event(advs->conns, event);
}

void OnEvent(unsigned stack_id, const BTS_GAP_LE_Event_t* event, void* param)
{
    // param is the pool pointer given at enable. A pool whose magic was cleared is rejected before
    // any lock is taken.
    auto* advs = static_cast<BluetopiaGapAdvs*>(param);
    if (!Live(advs) || !event) return;
    // The stack lock first: the connection events go on to the pool, whose
    // slots take the stack lock before their mutex.
    if (BluetopiaBsc_mutex_lock(advs->bsc, &advs->mutex) != 0) return;
    // Events from a stack id other than the current one are logged and dropped. All events are
    // also dropped while the pool is stopped.
    if (stack_id != advs->stack_id.load())
        BT_ERR(advs->log, "Evt: %d failed. Unexpected stack id exp: %u, got: %u", int(event->type),
               advs->stack_id.load(), stack_id);
    else if (!advs->stopped.load())
        Dispatch(advs, event);
    BluetopiaBsc_mutex_unlock(advs->bsc, &advs->mutex);
}

// The entry of an advertiser handle, or the slot's code with its log line.
int CheckEntry(BluetopiaGapAdvs* advs, QorvBleAdv_s* adv, BluetopiaGapAdvs_entry** out)
{
    // adv->entry is the back link set by create. Its magic tells a live entry from one that
    // destroy cleared.
    auto* e = adv ? static_cast<BluetopiaGapAdvs_entry*>(adv->entry) : nullptr;
    if (!e) {
        BT_ERR(advs->log, "Advertiser entry: NULL");
        return 18;
    }
    if (e->magic != BLUETOPIA_GAP_ADVS_ENTRY_MAGIC) {
        BT_ERR(advs->log, "Advertiser entry magic failed exp: 0x%08x, got: 0x%08x", BLUETOPIA_GAP_ADVS_ENTRY_MAGIC,
               e->magic);
        return 18;
    }
    *out = e;
    return 0;
}

// Stack lock and pool mutex for the operations that need a running pool.
int Enter(BluetopiaGapAdvs* advs)
{
    // On success the caller holds both locks and must return through Leave. Returns 2 for a dead
    // or stopped pool and 1 when locking fails.
    if (!Live(advs)) return 2;
    if (BluetopiaBsc_mutex_lock(advs->bsc, &advs->mutex) != 0) return 1;
    if (advs->stopped.load()) {
        BT_ERR(advs->log, "Failed due bad state");
        BluetopiaBsc_mutex_unlock(advs->bsc, &advs->mutex);
        return 2;
    }
    return 0;
}

int Leave(BluetopiaGapAdvs* advs, int result)
{
    // An unlock failure turns success into 1 but never replaces an earlier error code.
    if (BluetopiaBsc_mutex_unlock(advs->bsc, &advs->mutex) != 0 && result == 0) result = 1;
    return result;
}

// Create and destroy also run while the pool is stopped, without the stack lock.
bool EnterAny(BluetopiaGapAdvs* advs)
{
    // On a stopped pool, only the pool mutex is taken and kept, and false is returned. stopped is
    // read again under the mutex because resume clears it under that same mutex. On a running pool
    // the stack lock is tried, falling back to the pool mutex alone.
    if (advs->stopped.load()) {
        pthread_mutex_lock(&advs->mutex);
        if (advs->stopped.load()) return false;
        pthread_mutex_unlock(&advs->mutex);
    }
    if (BluetopiaBsc_mutex_lock(advs->bsc, &advs->mutex) == 0) return true;
    pthread_mutex_lock(&advs->mutex);
    return false;
}

// The flag from EnterAny decides which lock is released, so the two calls must always be paired
// with the same value.
void LeaveAny(BluetopiaGapAdvs* advs, bool stack_locked)
{
    if (stack_locked)
        BluetopiaBsc_mutex_unlock(advs->bsc, &advs->mutex);
    else
        pthread_mutex_unlock(&advs->mutex);
}

int StopLocked(BluetopiaGapAdvs_entry* e)
{
    // The set goes back to the pool even when AdvStop fails, so the advertiser can start again.
    if (!e->set) return 0;
    int ret = AdvStop(e->set);
    e->set = nullptr;
    return ret;
}

bool CopyBuf(const QorvBle_buf_t* in, std::optional<std::vector<uint8_t>>* out, QorvBle_log_cb log)
{
    // A null buffer leaves the optional missing. A null data pointer copies an empty vector
    // whatever len says; data with len 4 copies 4 bytes.
    if (!in) return true;
    try {
        out->emplace(in->data, in->data + (in->data ? in->len : 0));
    } catch (const std::bad_alloc&) {
        BT_ERR(log, "Malloc failed to get %d bytes", int(in->len));
        return false;
    }
    return true;
}

} // namespace

int BluetopiaGapAdvs_init(BluetopiaGapAdvs** out, BluetopiaBsc* bsc, BluetopiaHci* hci,
                          const QorvBle_addr_t* public_addr, unsigned stack_id, QorvBle_log_cb log, BluetopiaError* err)
{
    // public_addr is copied into every set and shown in the setup log when no random address is
    // used.
    if (!out || !public_addr) return 1;
    auto* advs = new (std::nothrow) BluetopiaGapAdvs();
    if (!advs) {
        BT_ERR(log, "Malloc failed to get %d bytes", int(sizeof(BluetopiaGapAdvs)));
        return 1;
    }
    advs->magic = BLUETOPIA_GAP_ADVS_MAGIC;
    advs->stopped.store(0);
    advs->bsc = bsc;
    advs->hci = hci;
    advs->stack_id.store(stack_id);
    advs->log = log;
    advs->err = err;
    // Starts at 1, so a controller without extended advertising gets exactly one set, handle 0,
    // which only legacy starts can use.
    uint32_t count = 1;
    // Failures before any set exists free the pool directly. The mutex may not be initialised yet,
    // so deinit is not used here.
    if (BluetopiaHci_le_features_get(hci, advs->le_features) != 0 ||
        Bluetopia_recursive_mutex_init(&advs->mutex, log) != 0) {
        advs->magic = 0;
        delete advs;
        return 1;
    }
    if (BLUETOPIA_HCI_LE_EXT_ADV(advs->le_features) &&
        BluetopiaError_check(BTS_GAP_LE_Query_Number_Of_Advertising_Sets(stack_id, &count), "BluetopiaGapAdvs_init",
                             __LINE__, err) < 0)
        goto fail;
    BT_DEBUG(log, "[GAP_ADVS] Maximum advertisers: %u", unsigned(count));
    // Later failures go through deinit, which frees the sets made so far and destroys the mutex.
    for (uint32_t h = 0; h < count; ++h) {
        if (h > kMaxHandle) {
            BT_ERR(log, "Handle not in range max: %u, got: %u", kMaxHandle, unsigned(h));
            goto fail;
        }
        auto* set = new (std::nothrow) BluetopiaGapAdv;
        if (!set) {
            BT_ERR(log, "Malloc failed to get %d bytes", int(sizeof(BluetopiaGapAdv)));
            goto fail;
        }
        set->magic = BLUETOPIA_GAP_ADV_MAGIC;
        set->stopped.store(0);
        set->hci = hci;
        // Each set keeps its own copy of the feature bits and stack id, so the set-level functions
        // need no pool pointer.
        std::copy(advs->le_features, advs->le_features + 8, set->le_features);
        set->stack_id.store(stack_id);
        set->log = log;
        set->err = err;
        set->public_addr = *public_addr;
        set->handle = uint8_t(h);
        set->state = BLUETOPIA_GAP_ADV_IDLE;
        set->scannable = set->legacy = 0;
        set->conn = nullptr;
        set->legacy_params = BTS_Adv_Params_t{};
        set->ends_unheard = set->legacy_ends_unheard = 0;
        advs->sets.push_back(set);
    }
    *out = advs;
    return 0;
fail:
    BluetopiaGapAdvs_deinit(advs);
    return 1;
}

int BluetopiaGapAdvs_deinit(BluetopiaGapAdvs* advs)
{
    if (!advs) return 1;
    if (!Live(advs)) return 2;
    // The callers' QorvBleAdv_s handles are freed here too, so every handle from create is invalid
    // after deinit.
    for (auto* e : advs->advertisers) {
        e->magic = 0;
        delete e->handle;
        delete e;
    }
    for (auto* s : advs->sets) {
        s->magic = 0;
        delete s;
    }
    pthread_mutex_destroy(&advs->mutex);
    advs->magic = 0;
    delete advs;
    return 0;
}

int BluetopiaGapAdvs_stop(BluetopiaGapAdvs* advs)
{
    if (!Live(advs)) return 2;
    int result = 0;
    // First pass, under the stack lock: the advertisers' sets, then any sets still not idle, are
    // stopped in the stack. Any failure makes the result 1.
    if (BluetopiaBsc_mutex_lock(advs->bsc, &advs->mutex) == 0) {
        for (auto* e : advs->advertisers)
            if (e->set && StopLocked(e) != 0) result = 1;
        for (auto* s : advs->sets) {
            if (s->state != BLUETOPIA_GAP_ADV_IDLE && AdvStop(s) != 0) result = 1;
            s->stopped.store(1);
        }
        advs->stopped.store(1);
        BluetopiaBsc_mutex_unlock(advs->bsc, &advs->mutex);
    }
    // Whatever the stack said, every set is back: the stack closes next.
    pthread_mutex_lock(&advs->mutex);
    // Runs under the pool mutex alone, so the reset also happens when the stack lock could not be
    // taken.
    for (auto* e : advs->advertisers) e->set = nullptr;
    for (auto* s : advs->sets) {
        s->state = BLUETOPIA_GAP_ADV_IDLE;
        s->conn = nullptr;
        // The closing stack's events are not delivered any more.
        s->ends_unheard = s->legacy_ends_unheard = 0;
    }
    // Stored again because the first pass does not run if the stack lock fails.
    advs->stopped.store(1);
    pthread_mutex_unlock(&advs->mutex);
    return result;
}

int BluetopiaGapAdvs_resume(BluetopiaGapAdvs* advs, unsigned stack_id)
{
    if (!Live(advs)) return 2;
    // Uses the same mutex that EnterAny rechecks stopped under, so create and destroy see either
    // the old stack id and stopped flag or the new ones.
    pthread_mutex_lock(&advs->mutex);
    for (auto* s : advs->sets) {
        s->stack_id.store(stack_id);
        s->stopped.store(0);
    }
    advs->stack_id.store(stack_id);
    advs->stopped.store(0);
    pthread_mutex_unlock(&advs->mutex);
    return 0;
}

QorvBleAdv_s* BluetopiaGapAdvs_create(BluetopiaGapAdvs* advs, QorvBle_s* ble)
{
    if (!Live(advs)) return nullptr;
    // The caller's handle and its entry are linked both ways. ble is kept for ble_of. This also
    // works on a stopped pool.
    auto* handle = new (std::nothrow) QorvBleAdv_s;
    auto* e = new (std::nothrow) BluetopiaGapAdvs_entry;
    if (!handle || !e) {
        BT_ERR(advs->log, "Malloc failed to get %d bytes", int(sizeof(BluetopiaGapAdvs_entry)));
        delete handle;
        delete e;
        return nullptr;
    }
    e->magic = BLUETOPIA_GAP_ADVS_ENTRY_MAGIC;
    e->ble = ble;
    e->handle = handle;
    e->set = nullptr;
    handle->entry = e;
    bool stack_locked = EnterAny(advs);
    try {
        // push_back may throw. If it does, both objects are freed and null is returned after the
        // lock is released.
        advs->advertisers.push_back(e);
    } catch (const std::bad_alloc&) {
        LeaveAny(advs, stack_locked);
        BT_ERR(advs->log, "Malloc failed to get %d bytes", int(sizeof(void*)));
        delete handle;
        delete e;
        return nullptr;
    }
    LeaveAny(advs, stack_locked);
    BT_DEBUG(advs->log, "[GAP_ADVS] Advertiser created");
    return handle;
}

int BluetopiaGapAdvs_destroy(BluetopiaGapAdvs* advs, QorvBleAdv_s* adv)
{
    if (!Live(advs)) return 2;
    bool stack_locked = EnterAny(advs);
    BluetopiaGapAdvs_entry* e = nullptr;
    int ret = CheckEntry(advs, adv, &e);
    if (ret == 0) {
        // On a running pool, a connection still waiting for a peer is closed before its set is
        // stopped. On a stopped pool, stop has already reset every set, so only the entry is
        // removed.
        if (!advs->stopped.load() && e->set && e->set->conn && e->set->state != BLUETOPIA_GAP_ADV_IDLE)
            BluetopiaGapConns_close(e->set->conn, false, false);
        if (!advs->stopped.load()) StopLocked(e);
        BT_DEBUG(advs->log, "[GAP_ADVS] Advertiser destroyed");
        for (auto it = advs->advertisers.begin(); it != advs->advertisers.end(); ++it)
            if (*it == e) {
                advs->advertisers.erase(it);
                break;
            }
        e->magic = 0;
        delete e->handle;
        delete e;
    }
    LeaveAny(advs, stack_locked);
    return ret;
}

int BluetopiaGapAdvs_start(BluetopiaGapAdvs* advs, QorvBleAdv_s* adv, const QorvBleAdv_params_t* params,
                           QorvBleConn_s* conn)
{
    int ret = Enter(advs);
    if (ret != 0) return ret;
    BluetopiaGapAdvs_entry* e = nullptr;
    if ((ret = CheckEntry(advs, adv, &e)) != 0) return Leave(advs, ret);
    if (e->set) {
        BT_ERR(advs->log, "Advertiser already open");
        return Leave(advs, 18);
    }
    BluetopiaGapAdv* set = nullptr;
    // Sets are kept in ascending handle order, so this takes the idle set with the lowest handle.
    // Returns 17 when all sets are in use.
    for (auto* s : advs->sets)
        if (s->state == BLUETOPIA_GAP_ADV_IDLE) {
            set = s;
            break;
        }
    if (!set) {
        BT_ERR(advs->log, "Out of advertisers");
        return Leave(advs, 17);
    }
    // Linked before setup. A failed setup returns the set to IDLE and unlinks it.
    e->set = set;
    // Setup uses the data stored by data_set, so data must be set before the start. With no scan
    // response stored, the advertising is not scannable.
    if ((ret = AdvSetup(set, params, e->data, conn)) != 0) {
        set->state = BLUETOPIA_GAP_ADV_IDLE;
        set->conn = nullptr;
        e->set = nullptr;
        return Leave(advs, ret);
    }
    if (conn) {
        // The connection object starts the advertising once it is ready to
        // accept a peer.
        QorvBleConn_phy_e phy = params->phy == QORV_BLE_ADV_PHY_CODED ? QORV_BLE_CONN_PHY_CODED : QORV_BLE_CONN_PHY_1M;
        ret = BluetopiaGapConns_accept(conn, adv, phy);
        // accept's codes are mapped to this call's own: 0, 1 and 2 pass, 9 becomes 5, 10 becomes
        // 6, 17 and 18 swap, and anything else becomes 1.
        switch (ret) {
        case 0:
        case 1:
        case 2: break;
        case 9: ret = 5; break;
        case 10: ret = 6; break;
        case 17: ret = 18; break;
        case 18: ret = 17; break;
        default: ret = 1; break;
        }
    } else {
        ret = AdvStart(set, advs);
    }
    // Any failure stops the set and returns it to the pool.
    if (ret != 0) StopLocked(e);
    return Leave(advs, ret);
}

int BluetopiaGapAdvs_data_set(BluetopiaGapAdvs* advs, QorvBleAdv_s* adv, const QorvBleAdv_data_t* data)
{
    int ret = Enter(advs);
    if (ret != 0) return ret;
    BluetopiaGapAdvs_entry* e = nullptr;
    if ((ret = CheckEntry(advs, adv, &e)) != 0) return Leave(advs, ret);
    BluetopiaGapAdvs_data copy;
    // A null data pointer leaves both buffers missing, which clears the stored data. On a running
    // scannable set that same update then fails the kind check with 12.
    if (data && (!CopyBuf(data->adv, &copy.adv, advs->log) || !CopyBuf(data->rsp, &copy.rsp, advs->log)))
        return Leave(advs, 1);
    // The stored data changes only when the running set took the new data (or
    // no set runs): a refused update leaves the advertiser as it was.
    if (e->set) ret = AdvDataUpdate(e->set, copy);
    if (ret == 0) e->data = std::move(copy);
    return Leave(advs, ret);
}

int BluetopiaGapAdvs_stop_adv(BluetopiaGapAdvs* advs, QorvBleAdv_s* adv)
{
    int ret = Enter(advs);
    if (ret != 0) return ret;
    BluetopiaGapAdvs_entry* e = nullptr;
    if ((ret = CheckEntry(advs, adv, &e)) != 0) return Leave(advs, ret);
    if (!e->set) BT_DEBUG(advs->log, "[GAP_ADVS] Advertiser already stopped");
    // A peripheral connection still waiting for a peer is given up.
    if (e->set && e->set->conn && e->set->state != BLUETOPIA_GAP_ADV_IDLE)
        BluetopiaGapConns_close(e->set->conn, false, true);
    // StopLocked returns 0 when no set is held, so stopping an unstarted advertiser only logs.
    return Leave(advs, StopLocked(e));
}

int BluetopiaGapAdvs_stop_for_conn(BluetopiaGapAdvs* advs, QorvBleAdv_s* adv)
{
    int ret = Enter(advs);
    if (ret != 0) return ret;
    // The connection's record may outlive its advertiser: only a handle of
    // this pool is looked into.
    for (BluetopiaGapAdvs_entry* e : advs->advertisers)
        if (e->handle == adv) return Leave(advs, StopLocked(e));
    BT_DEBUG(advs->log, "[GAP_ADVS] Advertiser already destroyed");
    return Leave(advs, 0);
}

int BluetopiaGapAdvs_set_handle_of(QorvBleAdv_s* adv, uint8_t* handle)
{
    auto* e = adv ? static_cast<BluetopiaGapAdvs_entry*>(adv->entry) : nullptr;
    // Reads the entry without either lock and without checking the pool.
    if (!e || e->magic != BLUETOPIA_GAP_ADVS_ENTRY_MAGIC || !e->set) return 18;
    *handle = e->set->handle;
    return 0;
}

int BluetopiaGapAdvs_restart(BluetopiaGapAdvs* advs, QorvBleAdv_s* adv)
{
    int ret = Enter(advs);
    if (ret != 0) return ret;
    BluetopiaGapAdvs_entry* e = nullptr;
    if ((ret = CheckEntry(advs, adv, &e)) != 0) return Leave(advs, ret);
    // AdvStart also requires SET_UP, so restarting a set that is already advertising returns 18.
    if (!e->set) {
        BT_ERR(advs->log, "Invalid state gap_adv: NULL");
        return Leave(advs, 18);
    }
    return Leave(advs, AdvStart(e->set, advs));
}

QorvBle_s* BluetopiaGapAdvs_ble_of(QorvBleAdv_s* adv)
{
    auto* e = adv ? static_cast<BluetopiaGapAdvs_entry*>(adv->entry) : nullptr;
    // Null for a null handle or for an entry whose magic destroy cleared.
    return e && e->magic == BLUETOPIA_GAP_ADVS_ENTRY_MAGIC ? e->ble : nullptr;
}
