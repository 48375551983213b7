// LE scanner.
#include "bt_drivers/bluetopia/bluetopia_gap_scan.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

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

// Room for a legacy advertisement and its scan response inside the record;
// longer data goes to a buffer of its own.
constexpr uint32_t kRoom = 72;

} // namespace

// One heard device: a record of two cache lines, data included, so that a
// report touches the device's memory once.
struct BluetopiaGapScn_device {
    uint64_t key;
    uint64_t ts;
    uint8_t* heap; // the collected data once it outgrew `room`
    uint32_t len;
    uint32_t cap; // of `heap`; 0 while the data sits in `room`
    QorvBle_addr_t addr;
    QorvBleScn_phy_e phy;
    QorvBleScn_result_packet_type_e type;
    int8_t rssi;
    uint8_t stage;
    uint8_t complete;    // extended: the advertising data's last fragment arrived
    uint8_t rsp_partial; // extended: more scan response fragments follow
    uint8_t room[kRoom];
};
static_assert(sizeof(BluetopiaGapScn_device) == 128, "a device record is two cache lines");

// The records sit side by side in the order they were first heard, found
// through a flat open-addressing index of 4-byte slots (8 bits of the hash,
// 24 of the position): a report from any crowd costs one probe of an index
// small enough to stay in cache, and its record.
struct BluetopiaGapScn_devices {
    std::vector<BluetopiaGapScn_device> list;
    std::vector<uint32_t> slots; // tag << 24 | (position + 1); 0 is empty
    size_t mask = 0;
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

// Beyond this many devices at once the scanner hears no new ones until the
// sweep forgets some.
constexpr size_t kMaxDevices = (1u << 24) - 2;

uint32_t Hash(uint64_t key)
{
    return uint32_t((key * 0x9E3779B97F4A7C15ull) >> 32);
}

// The slot's tag: the hash's top bits, while its low bits pick the home slot.
uint32_t Tag(uint32_t hash)
{
    return hash & 0xFF000000u;
}

uint32_t Position(uint32_t slot)
{
    return (slot & 0x00FFFFFFu) - 1;
}

uint8_t* Data(BluetopiaGapScn_device* d)
{
    return d->cap ? d->heap : d->room;
}

void DropData(BluetopiaGapScn_device* d)
{
    std::free(d->heap);
    d->heap = nullptr;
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
    uint32_t need = d->len + len;
    if (need > (d->cap ? d->cap : kRoom)) {
        uint8_t* p;
        if (d->cap) {
            p = static_cast<uint8_t*>(std::realloc(d->heap, need));
        } else {
            p = static_cast<uint8_t*>(std::malloc(need));
            if (p) std::memcpy(p, d->room, d->len);
        }
        if (!p) {
            DropData(d);
            return false;
        }
        d->heap = p;
        d->cap = need;
    }
    std::memcpy(Data(d) + d->len, data, len);
    d->len = need;
    return true;
}

// The slot that holds `key`, or the empty slot where it belongs.
size_t SlotOf(const BluetopiaGapScn_devices& t, uint64_t key)
{
    uint32_t h = Hash(key);
    for (size_t i = h & t.mask;; i = (i + 1) & t.mask) {
        uint32_t s = t.slots[i];
        if (!s) return i;
        if ((s & 0xFF000000u) == Tag(h) && t.list[Position(s)].key == key) return i;
    }
}

void Rehash(BluetopiaGapScn_devices& t, size_t size)
{
    std::vector<uint32_t> slots(size, 0);
    size_t mask = size - 1;
    for (size_t pos = 0; pos < t.list.size(); ++pos) {
        uint32_t h = Hash(t.list[pos].key);
        size_t i = h & mask;
        while (slots[i]) i = (i + 1) & mask;
        slots[i] = Tag(h) | uint32_t(pos + 1);
    }
    t.slots.swap(slots);
    t.mask = mask;
}

// Empties slot `hole` and moves the entries behind it back, so that no
// probe ever stops early at it.
void EraseSlot(BluetopiaGapScn_devices& t, size_t hole)
{
    for (size_t j = (hole + 1) & t.mask; t.slots[j]; j = (j + 1) & t.mask) {
        size_t home = Hash(t.list[Position(t.slots[j])].key) & t.mask;
        if (((j - home) & t.mask) >= ((j - hole) & t.mask)) {
            t.slots[hole] = t.slots[j];
            hole = j;
        }
    }
    t.slots[hole] = 0;
}

void FreeDevices(BluetopiaGapScn* scn)
{
    BluetopiaGapScn_devices& t = *scn->devices;
    for (BluetopiaGapScn_device& d : t.list) DropData(&d);
    // A stopped scan keeps no memory of its crowd.
    std::vector<BluetopiaGapScn_device>().swap(t.list);
    std::vector<uint32_t>().swap(t.slots);
    t.mask = 0;
}

// Removes the device at `pos`; the last record takes its place.
void Remove(BluetopiaGapScn* scn, size_t pos)
{
    BluetopiaGapScn_devices& t = *scn->devices;
    DropData(&t.list[pos]);
    EraseSlot(t, SlotOf(t, t.list[pos].key));
    size_t last = t.list.size() - 1;
    if (pos != last) {
        t.list[pos] = t.list[last];
        size_t i = SlotOf(t, t.list[pos].key);
        t.slots[i] = (t.slots[i] & 0xFF000000u) | uint32_t(pos + 1);
    }
    t.list.pop_back();
}

// The device's position, recorded on first hearing; -1 when out of memory.
long Find(BluetopiaGapScn* scn, const QorvBle_addr_t& addr)
{
    BluetopiaGapScn_devices& t = *scn->devices;
    uint64_t key = Key(addr);
    if (!t.slots.empty()) {
        uint32_t s = t.slots[SlotOf(t, key)];
        if (s) return long(Position(s));
    }
    if (t.list.size() >= kMaxDevices) return -1;
    try {
        // At most half full, so probes stay short.
        if ((t.list.size() + 1) * 2 > t.slots.size()) Rehash(t, std::max<size_t>(64, t.slots.size() * 2));
        BluetopiaGapScn_device d{};
        d.key = key;
        d.addr = addr;
        t.list.push_back(d);
    } catch (...) {
        return -1;
    }
    size_t pos = t.list.size() - 1;
    t.slots[SlotOf(t, key)] = Tag(Hash(key)) | uint32_t(pos + 1);
    return long(pos);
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

void Report(BluetopiaGapScn* scn, size_t pos)
{
    if (!scn->result_cb) return;
    BluetopiaGapScn_devices& t = *scn->devices;
    BluetopiaGapScn_device* d = &t.list[pos];
    uint64_t key = d->key;
    QorvBleScn_result_t res;
    res.addr = d->addr;
    res.phy = d->phy;
    res.rssi = d->rssi;
    res.type = d->type;
    res.data_len = d->len;
    res.data = d->len ? Data(d) : nullptr;
    scn->result_cb(scn->ble, &res);
    // The callback may have stopped the scan, which forgets every device.
    if (pos >= t.list.size() || t.list[pos].key != key) return;
    d = &t.list[pos];
    ClearData(d);
    d->stage = kNew;
}

// One report of either kind for the device heard at `addr`.
template <typename R, typename Update>
void Heard(BluetopiaGapScn* scn, const R& r, Update update)
{
    long pos = Find(scn, Bluetopia_addr_from_stack(r.address_type, &r.address));
    if (pos >= 0 && update(scn, &scn->devices->list[size_t(pos)], r)) Report(scn, size_t(pos));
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
            Heard(scn, e->reports[i], UpdateLegacy);
        }
    } else if (ev->type == BTS_ET_LE_EXTENDED_ADVERTISING_REPORT && ev->data) {
        const auto* e = static_cast<const BTS_Ext_Adv_Report_Event_t*>(ev->data);
        for (uint32_t i = 0; i < e->count; ++i) {
            Heard(scn, e->reports[i], UpdateExtended);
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
        // From the back, so that the record moved into a freed place was
        // already looked at.
        std::vector<BluetopiaGapScn_device>& list = scn->devices->list;
        for (size_t pos = list.size(); pos-- > 0;) {
            if (now > list[pos].ts && now - list[pos].ts > kForgetUs) Remove(scn, pos);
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
    auto* devices = new (std::nothrow) BluetopiaGapScn_devices;
    if (!scn || !devices) {
        BT_ERR(log, "Malloc failed to get %d bytes", int(sizeof(BluetopiaGapScn)));
        delete scn;
        delete devices;
        return 1;
    }
    scn->magic = BLUETOPIA_GAP_SCN_MAGIC;
    scn->stopped.store(0);
    scn->stack_id.store(stack_id);
    scn->log = log;
    scn->err = err;
    scn->scanning = 0;
    scn->result_cb = nullptr;
    scn->devices = devices;
    scn->bsc = bsc;
    scn->sweep_timer = nullptr;
    scn->ble = nullptr;
    scn->hci = hci;
    scn->active = 0;
    if (BluetopiaHci_le_features_get(hci, scn->le_features) != 0 ||
        Bluetopia_recursive_mutex_init(&scn->mutex, log) != 0) {
        scn->magic = 0;
        delete devices;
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
    delete scn->devices;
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
