// LE scanner.
#include "bt_drivers/bluetopia/bluetopia_gap_scan.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <unordered_map>

#include "bt_drivers/bluetopia/bluetopia_common.h"

namespace {

const char kSrc[] = "bt_drivers/bluetopia/bluetopia_gap_scan.cpp";

// Interval and window in the stack's 0.625 ms units; equal, so the radio listens all the time.
constexpr uint32_t kScanInterval = 118;
constexpr uint32_t kScanWindow = 118;
constexpr uint32_t kSweepMs = 9000;
constexpr uint64_t kForgetUs = 60ull * 1000 * 1000;
// Advertising data plus scan response of the longest extended advertisement;
// a peer that claims more keeps nothing.
constexpr uint32_t kMaxCollected = 2 * 1650;
// A device keeps a buffer this small between its reports, so that a crowd
// heard again and again costs no allocation per report; a larger one is
// let go with the report it held.
constexpr uint32_t kKeptCapacity = 256;

enum Stage : uint8_t { kNew = 0, kAdvHeld = 1, kRspAppended = 2 };

} // namespace

struct BluetopiaGapScn_device {
    BluetopiaGapScn_device* prev;
    BluetopiaGapScn_device* next;
    QorvBle_addr_t addr;
    QorvBleScn_phy_e phy;
    int8_t rssi;
    QorvBleScn_result_packet_type_e type;
    uint32_t len;
    uint32_t cap;
    uint8_t* data;
    uint8_t stage;
    uint8_t complete;     // extended: the advertising data's last fragment arrived
    uint8_t rsp_partial;  // extended: more scan response fragments follow
    uint8_t ready;
    uint64_t ts;
};

struct BluetopiaGapScn_index {
    std::unordered_map<uint64_t, BluetopiaGapScn_device*> map;
};

namespace {

bool Live(const BluetopiaGapScn* scn)
{
    return scn && scn->magic == BLUETOPIA_GAP_SCN_MAGIC;
}

uint64_t Key(const QorvBle_addr_t& a)
{
    uint64_t k = uint64_t(a.type) << 48;
    for (int i = 0; i < 6; ++i) k |= uint64_t(a.addr[i]) << (8 * (5 - i));
    return k;
}

void DropData(BluetopiaGapScn_device* d)
{
    std::free(d->data);
    d->data = nullptr;
    d->len = 0;
    d->cap = 0;
}

// Empties the collected data once reported.
void ClearData(BluetopiaGapScn_device* d)
{
    if (d->cap > kKeptCapacity) DropData(d);
    d->len = 0;
}

bool Append(BluetopiaGapScn_device* d, const uint8_t* data, uint32_t len)
{
    if (len == 0) return true;
    if (!data || d->len + len > kMaxCollected) {
        DropData(d);
        return false;
    }
    if (d->len + len > d->cap) {
        auto* p = static_cast<uint8_t*>(std::realloc(d->data, d->len + len));
        if (!p) {
            DropData(d);
            return false;
        }
        d->data = p;
        d->cap = d->len + len;
    }
    std::memcpy(d->data + d->len, data, len);
    d->len += len;
    return true;
}

void FreeDevices(BluetopiaGapScn* scn)
{
    while (scn->devices) {
        BluetopiaGapScn_device* d = scn->devices;
        scn->devices = d->next;
        DropData(d);
        delete d;
    }
    scn->index->map.clear();
}

void Remove(BluetopiaGapScn* scn, BluetopiaGapScn_device* d)
{
    if (d->prev) d->prev->next = d->next;
    else scn->devices = d->next;
    if (d->next) d->next->prev = d->prev;
    scn->index->map.erase(Key(d->addr));
    DropData(d);
    delete d;
}

BluetopiaGapScn_device* Find(BluetopiaGapScn* scn, const QorvBle_addr_t& addr)
{
    uint64_t key = Key(addr);
    auto it = scn->index->map.find(key);
    if (it != scn->index->map.end()) return it->second;
    auto* d = new (std::nothrow) BluetopiaGapScn_device();
    if (!d) return nullptr;
    try {
        scn->index->map.emplace(key, d);
    } catch (...) {
        delete d;
        return nullptr;
    }
    d->addr = addr;
    d->next = scn->devices;
    if (scn->devices) scn->devices->prev = d;
    scn->devices = d;
    return d;
}

// A legacy report; true when the device now has a complete advertisement.
bool UpdateLegacy(BluetopiaGapScn* scn, BluetopiaGapScn_device* d, const BTS_Adv_Report_t& r)
{
    if (r.rssi == BTS_RSSI_NOT_AVAILABLE) return false;
    d->rssi = r.rssi;
    d->phy = QORV_BLE_SCN_PHY_1M;
    bool ready = false;
    if (r.kind == BTS_SCAN_RSP) {
        if (d->stage == kAdvHeld) {
            d->stage = kRspAppended;
            ready = Append(d, r.data, r.data_length);
        }
    } else {
        d->type = r.kind <= BTS_ADV_NONCONN_IND ? QorvBleScn_result_packet_type_e(r.kind + 1)
                                                : QORV_BLE_SCN_PACKET_OTHER;
        d->stage = kAdvHeld;
        bool copied = true;
        if (d->len == 0) copied = Append(d, r.data, r.data_length);
        bool scannable = r.kind == BTS_ADV_IND || r.kind == BTS_ADV_SCAN_IND;
        // A passive scan sends no scan requests, so no scan response will come.
        ready = copied && (!scannable || !scn->active);
    }
    d->ts = BTS_Time_Stamp();
    return ready;
}

bool UpdateExtended(BluetopiaGapScn* scn, BluetopiaGapScn_device* d, const BTS_Ext_Adv_Report_t& r)
{
    if (r.primary_phy == BTS_LE_PHY_1M) d->phy = QORV_BLE_SCN_PHY_1M;
    else if (r.primary_phy == BTS_LE_PHY_CODED) d->phy = QORV_BLE_SCN_PHY_CODED;
    else return false; // 2M is no primary PHY
    if (r.rssi == BTS_RSSI_NOT_AVAILABLE) return false;
    d->rssi = r.rssi;
    bool conn = r.event_type & BTS_EXT_EVT_CONNECTABLE, scan = r.event_type & BTS_EXT_EVT_SCANNABLE;
    d->type = conn ? (scan ? QORV_BLE_SCN_PACKET_CONN_UNDIRECTED : QORV_BLE_SCN_PACKET_CONN_DIRECTED)
                   : (scan ? QORV_BLE_SCN_PACKET_SCAN_UNDIRECTED : QORV_BLE_SCN_PACKET_NONCONN);
    // A truncated fragment is the last one the controller will send.
    bool last = r.data_status != BTS_DATA_INCOMPLETE_MORE;
    bool ready = false;
    if (!(r.event_type & BTS_EXT_EVT_SCAN_RESPONSE)) {
        d->stage = kAdvHeld;
        d->rsp_partial = 0;
        bool ok = true;
        if (d->len == 0 || !d->complete) ok = Append(d, r.data, r.data_length);
        d->complete = last;
        if (!ok) {
            d->complete = 1;
            return false;
        }
        ready = last && (!scan || !scn->active);
    } else if (d->stage == kAdvHeld || (d->stage == kRspAppended && d->rsp_partial)) {
        d->stage = kRspAppended;
        d->rsp_partial = !last;
        if (!Append(d, r.data, r.data_length)) return false;
        ready = last;
    }
    d->ts = BTS_Time_Stamp();
    return ready;
}

void Report(BluetopiaGapScn* scn, BluetopiaGapScn_device* d)
{
    if (!scn->result_cb) return;
    QorvBleScn_result_t res;
    res.addr = d->addr;
    res.phy = d->phy;
    res.rssi = d->rssi;
    res.type = d->type;
    res.data_len = d->len;
    res.data = d->len ? d->data : nullptr;
    scn->result_cb(scn->ble, &res);
    ClearData(d);
    d->stage = kNew;
}

void OnEvent(unsigned int stack_id, const BTS_GAP_LE_Event_t* ev, void* param)
{
    auto* scn = static_cast<BluetopiaGapScn*>(param);
    if (!Live(scn) || !ev) return;
    pthread_mutex_lock(&scn->mutex);
    if (scn->stopped.load() || stack_id != scn->stack_id.load()) {
        pthread_mutex_unlock(&scn->mutex);
        return;
    }
    if (ev->type == BTS_ET_LE_ADVERTISING_REPORT && ev->data) {
        const auto* e = static_cast<const BTS_Adv_Report_Event_t*>(ev->data);
        for (uint32_t i = 0; i < e->count; ++i) {
            const BTS_Adv_Report_t& r = e->reports[i];
            BluetopiaGapScn_device* d = Find(scn, Bluetopia_addr_from_stack(r.address_type, &r.address));
            if (d && UpdateLegacy(scn, d, r)) Report(scn, d);
        }
    } else if (ev->type == BTS_ET_LE_EXTENDED_ADVERTISING_REPORT && ev->data) {
        const auto* e = static_cast<const BTS_Ext_Adv_Report_Event_t*>(ev->data);
        for (uint32_t i = 0; i < e->count; ++i) {
            const BTS_Ext_Adv_Report_t& r = e->reports[i];
            BluetopiaGapScn_device* d = Find(scn, Bluetopia_addr_from_stack(r.address_type, &r.address));
            if (d && UpdateExtended(scn, d, r)) Report(scn, d);
        }
    } else {
        BT_DEBUG(scn->log, "[GAP_SCN] Unhandled GAP LE event: %u", ev->type);
    }
    pthread_mutex_unlock(&scn->mutex);
}

void OnSweep(BluetopiaBsc_timer_t* timer, void* ctx)
{
    auto* scn = static_cast<BluetopiaGapScn*>(ctx);
    if (!Live(scn)) return;
    // Stack lock first, as everywhere: restarting the timer needs it.
    if (BluetopiaBsc_mutex_lock(scn->bsc, &scn->mutex) != 0) {
        BT_WARN(scn->log, "CB failed due bad state");
        return;
    }
    if (scn->sweep_timer != timer) {
        // Null: the scan stopped while this expiry waited for the lock.
        if (scn->sweep_timer)
            BT_ERR(scn->log, "Scan timer mismatch exp: %d, got: %d", int(reinterpret_cast<intptr_t>(scn->sweep_timer)),
                   int(reinterpret_cast<intptr_t>(timer)));
    } else if (scn->stopped.load()) {
        BT_WARN(scn->log, "CB failed due bad state");
    } else {
        uint64_t now = BTS_Time_Stamp();
        for (BluetopiaGapScn_device* d = scn->devices; d;) {
            BluetopiaGapScn_device* next = d->next;
            if (now > d->ts && now - d->ts > kForgetUs) Remove(scn, d);
            d = next;
        }
        scn->sweep_timer = BluetopiaBsc_start_timer(scn->bsc, kSweepMs, OnSweep, scn);
    }
    BluetopiaBsc_mutex_unlock(scn->bsc, &scn->mutex);
}

// Ends the scan procedure the running scan used; 0 or 1.
int StackStop(BluetopiaGapScn* scn, bool extended)
{
    unsigned id = scn->stack_id.load();
    int r = extended ? BTS_GAP_LE_Disable_Extended_Scan(id) : BTS_GAP_LE_Cancel_Scan(id);
    return BluetopiaError_check(r, "BluetopiaGapScn_scn_stop", __LINE__, scn->err) < 0 ? 1 : 0;
}

} // namespace

int BluetopiaGapScn_init(BluetopiaGapScn** out, BluetopiaBsc* bsc, BluetopiaHci* hci, unsigned stack_id,
                         QorvBle_log_cb log, BluetopiaError* err)
{
    if (!out) return 1;
    auto* scn = new (std::nothrow) BluetopiaGapScn;
    auto* index = new (std::nothrow) BluetopiaGapScn_index;
    if (!scn || !index) {
        BT_ERR(log, "Malloc failed to get %d bytes", int(sizeof(BluetopiaGapScn)));
        delete scn;
        delete index;
        return 1;
    }
    scn->magic = BLUETOPIA_GAP_SCN_MAGIC;
    scn->stopped.store(0);
    scn->stack_id.store(stack_id);
    scn->log = log;
    scn->err = err;
    scn->scanning = 0;
    scn->result_cb = nullptr;
    scn->devices = nullptr;
    scn->index = index;
    scn->bsc = bsc;
    scn->sweep_timer = nullptr;
    scn->ble = nullptr;
    scn->hci = hci;
    scn->active = 0;
    if (BluetopiaHci_le_features_get(hci, scn->le_features) != 0 ||
        Bluetopia_recursive_mutex_init(&scn->mutex, log) != 0) {
        scn->magic = 0;
        delete index;
        delete scn;
        return 1;
    }
    *out = scn;
    return 0;
}

int BluetopiaGapScn_deinit(BluetopiaGapScn* scn)
{
    if (!scn) return 1;
    if (!Live(scn)) return 2;
    FreeDevices(scn);
    pthread_mutex_destroy(&scn->mutex);
    delete scn->index;
    scn->magic = 0;
    delete scn;
    return 0;
}

int BluetopiaGapScn_stop(BluetopiaGapScn* scn)
{
    if (!Live(scn)) return 2;
    int result = 0;
    if (BluetopiaBsc_mutex_lock(scn->bsc, &scn->mutex) == 0) {
        if (scn->scanning) {
            result = StackStop(scn, BLUETOPIA_HCI_LE_EXT_ADV(scn->le_features));
            if (scn->sweep_timer) BluetopiaBsc_stop_timer(scn->bsc, scn->sweep_timer);
        }
        scn->stopped.store(1);
        BluetopiaBsc_mutex_unlock(scn->bsc, &scn->mutex);
    }
    // Whatever the stack said, the scan is over: the stack closes next.
    pthread_mutex_lock(&scn->mutex);
    FreeDevices(scn);
    scn->sweep_timer = nullptr;
    scn->scanning = 0;
    scn->stopped.store(1);
    pthread_mutex_unlock(&scn->mutex);
    return result;
}

int BluetopiaGapScn_resume(BluetopiaGapScn* scn, unsigned stack_id)
{
    if (!Live(scn)) return 2;
    pthread_mutex_lock(&scn->mutex);
    scn->stack_id.store(stack_id);
    scn->stopped.store(0);
    pthread_mutex_unlock(&scn->mutex);
    return 0;
}

int BluetopiaGapScn_scn_start(BluetopiaGapScn* scn, QorvBle_s* ble, const QorvBleScn_cfg_t* cfg)
{
    if (!Live(scn)) return 2;
    if (!cfg) {
        BT_ERR(scn->log, "Scan start failed config: NULL");
        return 4;
    }
    int ret = BluetopiaBsc_mutex_lock(scn->bsc, &scn->mutex);
    if (ret != 0) return ret;
    int result = 0;
    unsigned id = scn->stack_id.load();
    if (scn->stopped.load()) {
        BT_ERR(scn->log, "Scan start failed due bad state");
        result = 2;
    } else if (scn->scanning) {
        BT_ERR(scn->log, "Scan start failed due bad state");
        result = 7;
    } else {
        scn->result_cb = cfg->result_cb;
        scn->ble = ble;
        scn->active = cfg->active ? 1 : 0;
        BT_DEBUG(scn->log, "[GAP_SCN] Scan started, config->active_scan %d, config->phys %d", int(cfg->active),
                 int(cfg->phys));
        uint32_t type = cfg->active ? BTS_SCAN_ACTIVE : BTS_SCAN_PASSIVE;
        if (BLUETOPIA_HCI_LE_EXT_ADV(scn->le_features)) {
            BTS_Ext_Scan_Phy_t phys[2];
            uint32_t n = 0;
            if (cfg->phys & QORV_BLE_SCN_PHY_MASK_CODED)
                phys[n++] = BTS_Ext_Scan_Phy_t{BTS_LE_PHY_CODED, type, kScanInterval, kScanWindow};
            if (cfg->phys & QORV_BLE_SCN_PHY_MASK_1M)
                phys[n++] = BTS_Ext_Scan_Phy_t{BTS_LE_PHY_1M, type, kScanInterval, kScanWindow};
            int r = BluetopiaError_check(
                BTS_GAP_LE_Set_Extended_Scan_Parameters(id, BTS_ADDRESS_PUBLIC, BTS_FILTER_ACCEPT_ALL, n, phys),
                "BluetopiaGapScn_scn_start", __LINE__, scn->err);
            if (r >= 0)
                r = BluetopiaError_check(BTS_GAP_LE_Enable_Extended_Scan(id, 0, 0, 0, OnEvent, scn),
                                         "BluetopiaGapScn_scn_start", __LINE__, scn->err);
            if (r < 0) result = 1;
        } else if (cfg->phys != QORV_BLE_SCN_PHY_MASK_1M) {
            BT_ERR(scn->log, "Scan start failed due invalid config->phys %d", int(cfg->phys));
            result = 5;
        } else {
            int r = BluetopiaError_check(BTS_GAP_LE_Perform_Scan(id, type, kScanInterval, kScanWindow,
                                                                 BTS_ADDRESS_PUBLIC, BTS_FILTER_ACCEPT_ALL, 1,
                                                                 OnEvent, scn),
                                         "BluetopiaGapScn_scn_start", __LINE__, scn->err);
            if (r < 0) result = 1;
        }
        if (result == 0) {
            scn->scanning = 1;
            scn->sweep_timer = BluetopiaBsc_start_timer(scn->bsc, kSweepMs, OnSweep, scn);
        }
    }
    if (BluetopiaBsc_mutex_unlock(scn->bsc, &scn->mutex) != 0 && result == 0) result = 1;
    return result;
}

int BluetopiaGapScn_scn_stop(BluetopiaGapScn* scn)
{
    if (!Live(scn)) return 2;
    int ret = BluetopiaBsc_mutex_lock(scn->bsc, &scn->mutex);
    if (ret != 0) return ret;
    int result = 0;
    if (scn->stopped.load()) {
        BT_ERR(scn->log, "Scan stop failed due bad state");
        result = 2;
    } else if (!scn->scanning) {
        BT_ERR(scn->log, "Scan stop failed due bad state");
        result = 7;
    } else {
        result = StackStop(scn, BLUETOPIA_HCI_LE_EXT_ADV(scn->le_features));
        FreeDevices(scn);
        if (scn->sweep_timer) BluetopiaBsc_stop_timer(scn->bsc, scn->sweep_timer);
        scn->sweep_timer = nullptr;
        scn->scanning = 0;
        BT_DEBUG(scn->log, "[GAP_SCN] Scan stopped");
    }
    if (BluetopiaBsc_mutex_unlock(scn->bsc, &scn->mutex) != 0 && result == 0) result = 1;
    return result;
}
