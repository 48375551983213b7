// Connection pool.
#include "bt_drivers/bluetopia/bluetopia_gap_conns.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "bt_drivers/bluetopia/bluetopia_common.h"

namespace {

const char kSrc[] = "bt_drivers/bluetopia/bluetopia_gap_conns.cpp";

#define MAC_FMT "%02X:%02X:%02X:%02X:%02X:%02X"
#define MAC_ARGS(a) (a)[0], (a)[1], (a)[2], (a)[3], (a)[4], (a)[5]

// deinit zeroes the magic before deleting, so this check fails for a pool being torn down.
bool Live(const BluetopiaGapConns* p)
{
    return p && p->magic == BLUETOPIA_GAP_CONNS_MAGIC;
}

const char* PhyName(QorvBleConn_phy_e phy)
{
    return phy == QORV_BLE_CONN_PHY_1M ? "1M" : "CODED";
}

// The entry of a handle, with its log lines; 0 or 17.
int CheckEntry(QorvBleConn_s* conn, BluetopiaGapConns_entry** out)
{
    // The entry is reached through the caller's handle. A bad magic is logged only when the pool
    // it names is still live, and both cases return 17.
    auto* e = conn ? static_cast<BluetopiaGapConns_entry*>(conn->entry) : nullptr;
    if (!e) return 17;
    if (e->magic != BLUETOPIA_GAP_CONN_ENTRY_MAGIC) {
        if (Live(e->pool))
            BT_ERR(e->pool->log, "qorv_conn_entry magic failed exp: 0x%08x, got: 0x%08x",
                   BLUETOPIA_GAP_CONN_ENTRY_MAGIC, e->magic);
        return 17;
    }
    if (!Live(e->pool)) return 17;
    *out = e;
    return 0;
}

// Stack lock and the pool's mutex for an operation that needs a running pool.
int Enter(BluetopiaGapConns* p)
{
    // The stack lock is taken through bsc on the pool's mutex. A stopped pool is refused with 2,
    // after the lock has been released again.
    int ret = BluetopiaBsc_mutex_lock(p->bsc, &p->mutex);
    if (ret != 0) return ret;
    if (p->stopped.load()) {
        BT_ERR(p->log, "Failed due bad state");
        BluetopiaBsc_mutex_unlock(p->bsc, &p->mutex);
        return 2;
    }
    return 0;
}

int Leave(BluetopiaGapConns* p, int ret)
{
    // An unlock failure replaces only a success; an earlier error code is kept.
    if (BluetopiaBsc_mutex_unlock(p->bsc, &p->mutex) != 0 && ret == 0) return 1;
    return ret;
}

// The pool's locks whatever its state: create and destroy work while the
// driver restarts, when the stack lock cannot be had.
bool EnterAny(BluetopiaGapConns* p)
{
    // The return value tells LeaveAny which unlock matches. When the pool is stopped, or the stack
    // lock fails, only the plain recursive mutex is taken.
    if (!p->stopped.load() && BluetopiaBsc_mutex_lock(p->bsc, &p->mutex) == 0) return true;
    pthread_mutex_lock(&p->mutex);
    return false;
}

void LeaveAny(BluetopiaGapConns* p, bool stack_locked)
{
    if (stack_locked) BluetopiaBsc_mutex_unlock(p->bsc, &p->mutex);
    else pthread_mutex_unlock(&p->mutex);
}

// Linear scan over the entries. Bind gives each entry a distinct object, so the first match is the
// only one.
BluetopiaGapConns_entry* EntryOf(BluetopiaGapConns* p, const BluetopiaGapConn* gc)
{
    for (auto* e : p->entries)
        if (e->gc == gc) return e;
    return nullptr;
}

// The object goes back to the pool: its open record is freed.
void Release(BluetopiaGapConns* p, BluetopiaGapConn* gc)
{
    // The entry is unbound and the open record deleted. The object becomes free for Bind again
    // once it is idle and CLOSED.
    if (BluetopiaGapConns_entry* e = EntryOf(p, gc)) e->gc = nullptr;
    delete gc->rec;
    gc->rec = nullptr;
}

void ClosedHook(BluetopiaGapConn* gc, int reason, void* ctx)
{
    // The hook reached through the open record when the connection object closes. Its context is
    // the pool.
    auto* p = static_cast<BluetopiaGapConns*>(ctx);
    if (!Live(p)) return;
    // A central open the opener will try again keeps its object.
    if (reason != BLUETOPIA_GAP_CONN_OPEN_FAILED && BluetopiaGapConnOpener_contains(p->opener, gc)) return;
    // Every other close, including a failed open the opener gave up on, unbinds the entry and
    // frees the record.
    Release(p, gc);
}

// The peer address of an entry's connection, for the duplicate check.
const QorvBle_addr_t* PeerOf(const BluetopiaGapConn* gc)
{
    // An open link reports its actual peer, and a pending central open reports the address it
    // asked for. A pending peripheral has none yet, so the duplicate check skips it.
    if (BluetopiaGapConn_is_open(gc)) return &gc->peer;
    if (gc->rec && gc->rec->central) return &gc->rec->peer;
    return nullptr;
}

// Steps shared by the central and peripheral opens: a free object, the open
// record and the opener.
int Bind(BluetopiaGapConns* p, BluetopiaGapConns_entry* e, const BluetopiaGapConn_rec& rec)
{
    BluetopiaGapConn* gc = nullptr;
    // Takes the first of the 16 objects that is both idle and CLOSED.
    for (auto* c : p->conns)
        if (BluetopiaGapConn_idle(c) && c->state == BLUETOPIA_GAP_CONN_CLOSED) {
            gc = c;
            break;
        }
    if (!gc) {
        BT_ERR(p->log, "Free connection not found out of connections");
        // 18 when all 16 objects are in use.
        return 18;
    }
    // A non-1M PHY needs the extended-advertising feature plus that PHY's LE feature bit: bit 8
    // (byte 1, 0x01) for 2M, bit 11 (byte 1, 0x08) for coded. All-zero features from a failed
    // query refuse every non-1M open with 11.
    if (rec.phy != QORV_BLE_CONN_PHY_1M) {
        bool ext = BLUETOPIA_HCI_LE_EXT_ADV(p->le_features);
        bool phy_ok = rec.phy == QORV_BLE_CONN_PHY_2M      ? (p->le_features[1] & 0x01) != 0
                      : rec.phy == QORV_BLE_CONN_PHY_CODED ? (p->le_features[1] & 0x08) != 0
                                                           : true;
        if (!ext || !phy_ok) {
            BT_ERR(p->log, "Unsupported phy. Requested phy: %s", PhyName(rec.phy));
            return 11;
        }
    }
    // The record is copied into the object, and Release frees it.
    gc->rec = new (std::nothrow) BluetopiaGapConn_rec(rec);
    if (!gc->rec) {
        BT_ERR(p->log, "Malloc failed to get %d bytes", int(sizeof(BluetopiaGapConn_rec)));
        return 1;
    }
    // The entry is bound before enqueueing so that a close hook run during the enqueue can unbind
    // it. The `e->gc == gc` test then keeps a failed enqueue from releasing twice.
    e->gc = gc;
    int ret = BluetopiaGapConnOpener_enqueue(p->opener, gc);
    if (ret != 0 && e->gc == gc) Release(p, gc);
    return ret;
}

// The peer address in an event record of the right size, else null.
template <typename T> const BTS_BD_ADDR_t* PeerIn(const BTS_GAP_LE_Event_t* ev)
{
    // The size check guards the cast. A mismatched size gives null, which the caller logs as
    // unhandled.
    return ev->size == sizeof(T) ? &static_cast<const T*>(ev->data)->peer_address : nullptr;
}

// Links prefer 1M or coded where the controller has coded PHY, and the
// longest data length where it has the extension.  Stack calls: never under
// the pool's mutex (the stack lock comes first).
int ApplyDefaults(unsigned id, const uint8_t features[8], BluetopiaError* err)
{
    // In the HCI PHY bitmask, 5 is the 1M bit (1) plus the coded bit (4), for both TX and RX. It
    // is set only when feature bit 11 (coded) is present.
    if ((features[1] & 0x08) &&
        BluetopiaError_check(BTS_GAP_LE_Set_Default_PHY(id, 5, 5), "BluetopiaGapConns_init", __LINE__, err) < 0)
        return 1;
    // 251 octets and 17040 µs are the largest TX octets and time the core specification allows.
    // They are set only when feature bit 5 (data length extension) is present.
    if ((features[0] & 0x20) &&
        BluetopiaError_check(BTS_GAP_LE_Set_Default_Data_Length(id, 251, 17040), "BluetopiaGapConns_init", __LINE__,
                             err) < 0)
        return 1;
    return 0;
}

} // namespace

int BluetopiaGapConns_init(BluetopiaGapConns** out, BluetopiaBsc* bsc, BluetopiaHci* hci, BluetopiaGapAdvs* advs,
                           BluetopiaGatt* gatt, unsigned stack_id, QorvBle_log_cb log, BluetopiaError* err)
{
    if (!out) return 1;
    // `new ()` value-initializes the pool, so the opener and the object pointers are still null if
    // deinit runs after a partial init.
    auto* p = new (std::nothrow) BluetopiaGapConns();
    if (!p) {
        BT_ERR(log, "Malloc failed to get %d bytes", int(sizeof(BluetopiaGapConns)));
        return 1;
    }
    p->magic = BLUETOPIA_GAP_CONNS_MAGIC;
    p->bsc = bsc;
    p->hci = hci;
    // A failed feature query leaves all optional features off: no default PHY or data length, and
    // only 1M opens.
    if (BluetopiaHci_le_features_get(hci, p->le_features) != 0) std::memset(p->le_features, 0, 8);
    p->advs = advs;
    p->gatt = gatt;
    p->stack_id.store(stack_id);
    p->log = log;
    p->err = err;
    // The mutex must exist before deinit, which destroys it, can be used. This early failure
    // therefore deletes the pool directly.
    if (Bluetopia_recursive_mutex_init(&p->mutex, log) != 0) {
        p->magic = 0;
        delete p;
        return 1;
    }
    // Defaults come first, then the opener, then the 16 objects in order. The first failure stops
    // the chain, and everything goes through deinit.
    bool ok = ApplyDefaults(stack_id, p->le_features, err) == 0 && BluetopiaGapConnOpener_init(&p->opener, bsc, &p->mutex, log, err) == 0;
    for (int i = 0; ok && i < BLUETOPIA_GAP_CONNS_COUNT; ++i)
        ok = BluetopiaGapConn_init(&p->conns[i], bsc, hci, advs, gatt, stack_id, &p->mutex, log, err) == 0;
    if (!ok) {
        BluetopiaGapConns_deinit(p);
        return 1;
    }
    *out = p;
    return 0;
}

// Stack calls are made before taking the mutex, following the lock order. Only the plain mutex is
// used, because Enter refuses a stopped pool.
int BluetopiaGapConns_resume(BluetopiaGapConns* p, unsigned stack_id)
{
    if (!p) return 1;
    if (!Live(p)) return 17;
    uint8_t features[8];
    if (BluetopiaHci_le_features_get(p->hci, features) != 0) std::memset(features, 0, 8);
    int ret = ApplyDefaults(stack_id, features, p->err);
    pthread_mutex_lock(&p->mutex);
    // The new stack id and features are stored even when the defaults failed. The pool then stays
    // stopped and the error is returned.
    p->stack_id.store(stack_id);
    std::memcpy(p->le_features, features, 8);
    if (ret == 0) {
        BluetopiaGapConnOpener_resume(p->opener);
        for (auto* gc : p->conns) BluetopiaGapConn_resume(gc, stack_id);
        p->stopped.store(0);
    }
    pthread_mutex_unlock(&p->mutex);
    return ret;
}

// Takes the stack lock when it can, otherwise just the recursive mutex. Open links are closed only
// when the stack lock is held.
int BluetopiaGapConns_stop(BluetopiaGapConns* p)
{
    if (!p) return 1;
    if (!Live(p)) return 17;
    bool locked = BluetopiaBsc_mutex_lock(p->bsc, &p->mutex) == 0;
    if (!locked) pthread_mutex_lock(&p->mutex);
    BluetopiaGapConnOpener_stop(p->opener);
    for (auto* e : p->entries) {
        if (!e->gc) continue;
        // No callback: the owner learns of the restart from the driver status.
        if (locked && BluetopiaGapConn_is_open(e->gc)) BluetopiaGapConn_close(e->gc);
        // Every bound object is released whatever its state, so all entries come out unbound.
        Release(p, e->gc);
    }
    for (auto* gc : p->conns) BluetopiaGapConn_stop(gc);
    // Set last, after the opener and objects are stopped. From here Enter refuses and events are
    // dropped.
    p->stopped.store(1);
    LeaveAny(p, locked);
    return 0;
}

// Frees every entry together with the handle create returned, so no handle from this pool may be
// used afterwards.
int BluetopiaGapConns_deinit(BluetopiaGapConns* p)
{
    if (!p) return 1;
    if (!Live(p)) return 17;
    for (auto* e : p->entries) {
        e->magic = 0;
        delete e->handle;
        delete e;
    }
    p->entries.clear();
    for (auto*& gc : p->conns) {
        BluetopiaGapConn_deinit(gc);
        gc = nullptr;
    }
    BluetopiaGapConnOpener_deinit(p->opener);
    pthread_mutex_destroy(&p->mutex);
    p->magic = 0;
    delete p;
    return 0;
}

// Runs whether or not the pool is stopped, because EnterAny falls back to the plain mutex.
QorvBleConn_s* BluetopiaGapConns_create(BluetopiaGapConns* p, QorvBle_s* ble, const QorvBleConn_cbs_t* cbs)
{
    if (!Live(p) || !cbs) return nullptr;
    bool locked = EnterAny(p);
    auto* handle = new (std::nothrow) QorvBleConn_s;
    auto* e = handle ? new (std::nothrow) BluetopiaGapConns_entry() : nullptr;
    if (e) {
        try {
            // push_back may throw when the vector grows. The entry is then discarded and the
            // allocation failure path below runs.
            p->entries.push_back(e);
        } catch (...) {
            delete e;
            e = nullptr;
        }
    }
    if (!e) {
        BT_ERR(p->log, "Malloc failed to get %d bytes", handle ? 64 : 8);
        delete handle;
        LeaveAny(p, locked);
        return nullptr;
    }
    e->magic = BLUETOPIA_GAP_CONN_ENTRY_MAGIC;
    e->pool = p;
    // The stack id at the time of creation; later resumes do not change it.
    e->stack_id = p->stack_id.load();
    e->ble = ble;
    e->handle = handle;
    e->cbs = *cbs;
    // The GATT client callbacks are copied into the entry and the pointer redirected to that copy,
    // so the caller's struct need not outlive this call.
    if (cbs->gattc) {
        e->gattc = *cbs->gattc;
        e->cbs.gattc = &e->gattc;
    }
    handle->entry = e;
    handle->user_ctx = cbs->user_ctx;
    BT_DEBUG(p->log, "[GAP_CONNS] Connection created");
    LeaveAny(p, locked);
    return handle;
}

namespace {

// Stops the advertising a peripheral connection still waits on. The
// advertisers' slots call into the pool while holding their own mutex, so
// their mutex is never taken under the pool's: the advertiser is looked up
// under the pool's mutex and stopped after letting go of it. A phone that
// connects in between finds the connection opening, and the close that
// follows closes the link instead. Once a phone has connected, the set has
// stopped and may be gone already: it is left alone.
int StopWaitingAdvertiser(BluetopiaGapConns* p, BluetopiaGapConns_entry* e)
{
    QorvBleAdv_s* adv = nullptr;
    if (Enter(p) == 0) {
        BluetopiaGapConn* gc = e->gc;
        // The advertiser is read under the pool's mutex, because the object may be rebound or
        // released concurrently.
        if (gc && BluetopiaGapConn_waits_for_peer(gc)) adv = gc->rec->adv;
        Leave(p, 0);
    }
    return adv ? BluetopiaGapAdvs_stop_for_conn(p->advs, adv) : 0;
}

}  // namespace

// Advertising is stopped before Enter, following the lock order. A pending open is dequeued
// (central) or cancelled (peripheral), and the first nonzero code among these steps is returned.
int BluetopiaGapConns_close(QorvBleConn_s* conn, bool stop_adv, bool call_closed)
{
    BluetopiaGapConns_entry* e = nullptr;
    if (int r = CheckEntry(conn, &e)) return r;
    BluetopiaGapConns* p = e->pool;
    const int adv_result = stop_adv ? StopWaitingAdvertiser(p, e) : 0;
    if (int r = Enter(p)) return r;
    BluetopiaGapConn* gc = e->gc;
    // Closing an unbound or idle instance succeeds with 0, so a repeated close is harmless.
    if (!gc || BluetopiaGapConn_idle(gc)) {
        BT_DEBUG(p->log, "[GAP_CONNS] Connection already closed");
        return Leave(p, 0);
    }
    BluetopiaGapConn_rec* rec = gc->rec;
    if (const QorvBle_addr_t* a = PeerOf(gc))
        BT_DEBUG(p->log, "[GAP_CONNS] [" MAC_FMT "(%u)] Connection close requested", MAC_ARGS(a->addr),
                 unsigned(a->type));
    // An open link returns the result of its close here, and the object is not released in this
    // call.
    if (BluetopiaGapConn_is_open(gc)) return Leave(p, BluetopiaGapConn_close(gc));
    int result = adv_result;
    if (!rec->central)
        BT_DEBUG(p->log, "[GAP_CONNS] [adv_handle:%u] Connection close requested", unsigned(rec->adv_handle));
    if (BluetopiaGapConnOpener_contains(p->opener, gc)) {
        int r = BluetopiaGapConnOpener_remove(p->opener, gc);
        if (r != 0 && result == 0) result = r;
    } else if (!rec->central) {
        int r = BluetopiaGapConn_open_cancel(gc);
        if (r != 0 && result == 0) result = r;
    }
    // The closed callback runs with the pool's mutex held.
    if (call_closed && e->cbs.closed) e->cbs.closed(e->handle);
    // Rechecked because the dequeue, cancel or callback may already have released the object.
    if (e->gc == gc) Release(p, gc);
    return Leave(p, result);
}

// The advertiser is skipped when the pool is stopped. The entry is freed even if the close below
// cannot run.
int BluetopiaGapConns_destroy(QorvBleConn_s* conn)
{
    BluetopiaGapConns_entry* e = nullptr;
    if (int r = CheckEntry(conn, &e)) return r;
    BluetopiaGapConns* p = e->pool;
    if (!p->stopped.load()) StopWaitingAdvertiser(p, e);
    bool locked = EnterAny(p);
    BluetopiaGapConn* gc = e->gc;
    if (gc && gc->rec && gc->rec->central)
        BT_DEBUG(p->log, "[GAP_CONNS] [" MAC_FMT "(%u)] Connection destroyed", MAC_ARGS(gc->rec->peer.addr),
                 unsigned(gc->rec->peer.type));
    else if (gc && gc->rec && BluetopiaGapConn_is_open(gc))
        BT_DEBUG(p->log, "[GAP_CONNS] [" MAC_FMT "(%u)] Connection destroyed", MAC_ARGS(gc->peer.addr),
                 unsigned(gc->peer.type));
    else if (gc && gc->rec)
        BT_DEBUG(p->log, "[GAP_CONNS] [adv_handle:%u] Connection destroyed", unsigned(gc->rec->adv_handle));
    else
        BT_DEBUG(p->log, "[GAP_CONNS] [unknown] Connection destroyed");
    // The close uses no advertiser stop and no callback. It re-enters the pool's mutex, which the
    // recursive mutex allows.
    if (locked && !p->stopped.load()) BluetopiaGapConns_close(conn, false, false);
    if (e->gc) Release(p, e->gc);
    p->entries.erase(std::remove(p->entries.begin(), p->entries.end(), e), p->entries.end());
    e->magic = 0;
    delete e->handle;
    delete e;
    LeaveAny(p, locked);
    return 0;
}

// Checks only the entry's magic and takes no lock; the pool's state is not consulted.
int BluetopiaGapConns_device_get(QorvBleConn_s* conn, QorvBle_s** ble)
{
    auto* e = conn ? static_cast<BluetopiaGapConns_entry*>(conn->entry) : nullptr;
    if (!e) return 1;
    if (e->magic != BLUETOPIA_GAP_CONN_ENTRY_MAGIC) return 17;
    *ble = e->ble;
    return 0;
}

namespace {

// Open and accept: the entry, the pool's locks, and an instance that is not
// open or opening yet; then `bind` under the locks.
template <typename Bind> int OpenWith(QorvBleConn_s* conn, Bind bind)
{
    BluetopiaGapConns_entry* e = nullptr;
    if (int r = CheckEntry(conn, &e)) return r;
    BluetopiaGapConns* p = e->pool;
    if (int r = Enter(p)) return r;
    // A bound but idle object does not block; the new bind replaces it.
    if (e->gc && !BluetopiaGapConn_idle(e->gc)) {
        BT_ERR(p->log, "Connection already open or opening");
        return Leave(p, 17);
    }
    return Leave(p, bind(p, e));
}

} // namespace

int BluetopiaGapConns_open(QorvBleConn_s* conn, const QorvBle_addr_t* peer, QorvBleConn_phy_e phy)
{
    return OpenWith(conn, [&](BluetopiaGapConns* p, BluetopiaGapConns_entry* e) {
        // The peer is compared on the 6 address bytes only, not the type. A match with any other
        // bound, non-idle entry gives 19.
        for (auto* other : p->entries) {
            if (other == e || !other->gc || BluetopiaGapConn_idle(other->gc)) continue;
            const QorvBle_addr_t* a = PeerOf(other->gc);
            if (a && std::memcmp(a->addr, peer->addr, 6) == 0) {
                BT_ERR(p->log, "[" MAC_FMT "(%u)] Connection already open to same", MAC_ARGS(peer->addr),
                       unsigned(peer->type));
                return 19;
            }
        }
        BT_DEBUG(p->log, "[GAP_CONNS] [" MAC_FMT "(%u)] Master connection open requested phy: %s",
                 MAC_ARGS(peer->addr), unsigned(peer->type), PhyName(phy));
        return Bind(p, e, BluetopiaGapConn_rec{e->handle, 1, *peer, nullptr, 0, phy, &e->cbs, ClosedHook, p});
    });
}

int BluetopiaGapConns_accept(QorvBleConn_s* conn, QorvBleAdv_s* adv, QorvBleConn_phy_e phy)
{
    return OpenWith(conn, [&](BluetopiaGapConns* p, BluetopiaGapConns_entry* e) {
        uint8_t handle = 0;
        // The advertiser's set handle is resolved first, and its error is returned unchanged.
        if (int r = BluetopiaGapAdvs_set_handle_of(adv, &handle)) return r;
        // A peripheral record starts with an empty peer. peer_addr_set fills it once a phone
        // connects.
        return Bind(p, e, BluetopiaGapConn_rec{e->handle, 0, QorvBle_addr_t{}, adv, handle, phy, &e->cbs, ClosedHook, p});
    });
}

// Slots 17 and 19 to 21, and the advertisers' peer address: the entry's
// connection object, under the locks.
template <typename Op> int OnConn(QorvBleConn_s* conn, Op op)
{
    BluetopiaGapConns_entry* e = nullptr;
    if (int r = CheckEntry(conn, &e)) return r;
    BluetopiaGapConns* p = e->pool;
    if (int r = Enter(p)) return r;
    // The instance must be bound and hold an open record; otherwise 17.
    if (!e->gc || !e->gc->rec) {
        BT_ERR(p->log, "Invalid state gap_conn: NULL");
        return Leave(p, 17);
    }
    return Leave(p, op(p, e->gc));
}

int BluetopiaGapConns_peer_addr_set(QorvBleConn_s* conn, const QorvBle_addr_t* addr)
{
    return OnConn(conn, [&](BluetopiaGapConns*, BluetopiaGapConn* gc) {
        // Both the record and the live peer field are set, so addr_get and event matching see the
        // same address.
        gc->rec->peer = *addr;
        gc->peer = *addr;
        return 0;
    });
}

int BluetopiaGapConns_addr_get(QorvBleConn_s* conn, QorvBle_addr_t* addr)
{
    return OnConn(conn, [&](BluetopiaGapConns* p, BluetopiaGapConn* gc) {
        // A central reports the requested peer even before it opens. A peripheral reports its peer
        // only once open.
        if (gc->rec->central) {
            *addr = gc->rec->peer;
            return 0;
        }
        if (!BluetopiaGapConn_is_open(gc)) {
            BT_ERR(p->log, "Invalid state slave connection not open");
            return 17;
        }
        *addr = gc->peer;
        return 0;
    });
}

int BluetopiaGapConns_phy_set(QorvBleConn_s* conn, QorvBleConn_phy_e phy)
{
    return OnConn(conn, [&](BluetopiaGapConns*, BluetopiaGapConn* gc) { return BluetopiaGapConn_phy_change(gc, phy); });
}

int BluetopiaGapConns_phy_get(QorvBleConn_s* conn, QorvBleConn_phy_e* phy)
{
    return OnConn(conn, [&](BluetopiaGapConns*, BluetopiaGapConn* gc) { return BluetopiaGapConn_phy_get(gc, phy); });
}

int BluetopiaGapConns_params_get(QorvBleConn_s* conn, QorvBleConn_params_t* params)
{
    return OnConn(conn, [&](BluetopiaGapConns*, BluetopiaGapConn* gc) {
        return BluetopiaGapConn_params_get(gc, params);
    });
}

int BluetopiaGapConns_rssi_update(QorvBleConn_s* conn)
{
    return OnConn(conn, [&](BluetopiaGapConns*, BluetopiaGapConn* gc) { return BluetopiaGapConn_rssi_update(gc); });
}

int BluetopiaGapConns_params_set(QorvBleConn_s* conn, const QorvBleConn_params_t* params)
{
    return OnConn(conn, [&](BluetopiaGapConns*, BluetopiaGapConn* gc) {
        return BluetopiaGapConn_params_change(gc, params);
    });
}

void BluetopiaGapConns_event(BluetopiaGapConns* p, const BTS_GAP_LE_Event_t* ev)
{
    if (!Live(p) || !ev || !ev->data) return;
    const BTS_BD_ADDR_t* a = nullptr;
    switch (ev->type) {
    // Only these event types carry a peer to route by. Other types, or a record of the wrong size,
    // are logged as unhandled.
    case BTS_ET_LE_CONNECTION_COMPLETE: a = PeerIn<BTS_Connection_Complete_t>(ev); break;
    case BTS_ET_LE_DISCONNECTION_COMPLETE: a = PeerIn<BTS_Disconnection_Complete_t>(ev); break;
    case BTS_ET_LE_ADVERTISING_SET_TERMINATED: a = PeerIn<BTS_Advertising_Set_Terminated_t>(ev); break;
    case BTS_ET_LE_DATA_LENGTH_CHANGE: a = PeerIn<BTS_Data_Length_Change_t>(ev); break;
    case BTS_ET_LE_CONNECTION_UPDATE_COMPLETE: a = PeerIn<BTS_Connection_Update_Complete_t>(ev); break;
    case BTS_ET_LE_CONNECTION_PARAMETER_REQUEST: a = PeerIn<BTS_Connection_Parameter_Request_t>(ev); break;
    case BTS_ET_LE_CONNECTION_PARAMETER_UPDATE_RESPONSE:
        a = PeerIn<BTS_Connection_Parameter_Update_Response_t>(ev);
        break;
    case BTS_ET_LE_PHY_UPDATE_COMPLETE: a = PeerIn<BTS_PHY_Update_Complete_t>(ev); break;
    default: break;
    }
    if (!a) {
        BT_WARN(p->log, "Unhandled GAP LE event: %u", unsigned(ev->type));
        return;
    }
    QorvBle_addr_t addr = Bluetopia_addr_from_stack(BTS_ADDRESS_PUBLIC, a);
    // The address is built as public type, and matching uses only its 6 bytes. A failed stack lock
    // drops the event without a log.
    if (BluetopiaBsc_mutex_lock(p->bsc, &p->mutex) != 0) return;
    BluetopiaGapConn* target = nullptr;
    // A stopped pool matches nothing, so every event is logged as finding no connection.
    if (!p->stopped.load())
        for (auto* gc : p->conns) {
            const uint8_t* m = BluetopiaGapConn_match_addr(gc);
            // The first object whose match address equals the event's peer gets the event.
            if (m && std::memcmp(m, addr.addr, 6) == 0) {
                target = gc;
                break;
            }
        }
    if (!target)
        BT_WARN(p->log, "[" MAC_FMT "] Event matching connection not found", MAC_ARGS(addr.addr));
    else if (!BluetopiaGapConn_event(target, ev))
        BT_WARN(p->log, "Unhandled GAP LE event: %u", unsigned(ev->type));
    BluetopiaBsc_mutex_unlock(p->bsc, &p->mutex);
}
