// GATT client: the copy of a peer's database, built by the stack's service
// discovery (one event per primary service, then a completion), and the
// getters that hand it out record by record.
#include <cstring>

#include "bt_drivers/bluetopia/bluetopia_gatt_client_impl.h"
#include "bt_drivers/bluetopia/bluetopia_gatt_uuid.h"

namespace {

const char kSrc[] = "bt_drivers/bluetopia/bluetopia_gatt_client_db.cpp";

using Conn = BluetopiaGattClient_conn;
using Service = BluetopiaGattClient_service;
using Char = BluetopiaGattClient_char;
using Desc = BluetopiaGattClient_desc;

// A client pointer is used only when it is non-null and still carries the client magic; the stack
// hands it back untyped, so this check comes before any field is read.
bool Live(const BluetopiaGattClient* c)
{
    return c && c->magic == BLUETOPIA_GATT_CLIENT_MAGIC;
}

// Converts a stack UUID to text in a buffer with room for 36 characters and a terminator. Returns
// false, leaving out untouched, when conversion fails; the string assignment can throw, so callers
// run it inside a try block.
bool Text(const BTS_GATT_UUID_t& u, std::string& out)
{
    char buf[37];
    if (!BluetopiaUuid_to_text(u.b, u.length, buf)) return false;
    out = buf;
    return true;
}

// Totals the records of the whole copy; the counts are only logged when discovery completes.
void Count(const Conn* cc, size_t& services, size_t& chars, size_t& descs)
{
    services = chars = descs = 0;
    for (const Service& s : cc->db) {
        ++services;
        for (const Char& ch : s.char_nodes) {
            ++chars;
            descs += ch.desc_nodes.size();
        }
    }
}

// Appends one primary service, with its includes, characteristics and descriptors, from a single
// discovery event. A UUID that cannot be converted is thrown as std::bad_alloc so it lands in the
// same catch as a failed allocation. An include's UUID is the exception: it is kept empty, which
// later stops AddIncludedOnly from making a record for it.
void AddService(BluetopiaGattClient* c, Conn* cc, const BTS_GATT_Discovery_Service_Data_t& d)
{
    try {
        cc->db.emplace_back();
        Service& s = cc->db.back();
        s.rec.secondary = 0;
        s.rec.handle = d.handle;
        if (!Text(d.uuid, s.uuid)) throw std::bad_alloc();
        // included and included_uuids grow together, so index i of one matches index i of the
        // other.
        for (uint32_t i = 0; i < d.include_count; ++i) {
            std::string uuid;
            if (!Text(d.includes[i].uuid, uuid)) uuid.clear();
            s.included.push_back(d.includes[i].handle);
            s.included_uuids.push_back(uuid);
        }
        // Includers discovered no later than this service, itself included.
        for (const Service& other : cc->db)
            for (uint32_t h : other.included)
                if (h == s.rec.handle) {
                    s.included_by.push_back(other.rec.handle);
                    break;
                }
        for (uint32_t i = 0; i < d.characteristic_count; ++i) {
            const BTS_GATT_Discovered_Characteristic_t& dc = d.characteristics[i];
            s.char_nodes.emplace_back();
            Char& ch = s.char_nodes.back();
            ch.rec.handle = dc.handle;
            ch.rec.service = d.handle;
            ch.rec.properties = dc.properties;
            if (!Text(dc.uuid, ch.uuid)) throw std::bad_alloc();
            s.chars.push_back(dc.handle);
            for (uint32_t k = 0; k < dc.descriptor_count; ++k) {
                ch.desc_nodes.emplace_back();
                Desc& de = ch.desc_nodes.back();
                de.rec.handle = dc.descriptors[k].handle;
                de.rec.chr = dc.handle;
                if (!Text(dc.descriptors[k].uuid, de.uuid)) throw std::bad_alloc();
                ch.descs.push_back(de.rec.handle);
            }
        }
    } catch (...) {
        BT_ERR(c->log, "Alloc fail");
        cc->alloc_fail = true;
    }
    // alloc_fail stays set until DbUpdate starts a new discovery, so after one failure every later
    // service event of that discovery also empties the copy, and completion reports failure.
    if (cc->alloc_fail) {
        BT_ERR(c->log, "Querydb alloc fail, clean database");
        cc->db.clear();
    }
}

// Discovery reports primary services only; a service reached only through
// an include (a secondary service) gets a record of its own, with the handle
// and UUID of the include and no characteristics, so that the copy names
// every service it links to.
void AddIncludedOnly(BluetopiaGattClient* c, Conn* cc)
{
    try {
        // Collects handles that some service includes but that are in neither the copy nor this
        // list. Example: service 0x0001 includes 0x0040 with a UUID and no discovered service has
        // handle 0x0040, so one secondary record 0x0040 is added with included_by {0x0001}.
        std::vector<std::pair<uint32_t, std::string>> missing;
        for (const Service& s : cc->db)
            for (size_t i = 0; i < s.included.size(); ++i) {
                const uint32_t h = s.included[i];
                bool known = false;
                for (const Service& other : cc->db) known = known || other.rec.handle == h;
                for (const auto& m : missing) known = known || m.first == h;
                if (!known && !s.included_uuids[i].empty()) missing.emplace_back(h, s.included_uuids[i]);
            }
        for (const auto& m : missing) {
            Service n;
            n.rec.secondary = 1;
            n.rec.handle = m.first;
            n.uuid = m.second;
            // This runs only after every primary service is in, so included_by here names every
            // includer in the copy.
            for (const Service& other : cc->db)
                for (uint32_t h : other.included)
                    if (h == m.first) {
                        n.included_by.push_back(other.rec.handle);
                        break;
                    }
            cc->db.push_back(std::move(n));
        }
    } catch (...) {
        BT_ERR(c->log, "Alloc fail");
        cc->alloc_fail = true;
        cc->db.clear();
    }
}

void DiscoveryEvent(unsigned int stack_id, const BTS_GATT_Event_t* ev, void* param)
{
    auto* c = static_cast<BluetopiaGattClient*>(param);
    // Events for a stack instance other than the current stack_id are dropped, as are events that
    // arrive when the mutex cannot be taken.
    if (!Live(c) || !ev || !ev->data || stack_id != c->stack_id.load()) return;
    if (pthread_mutex_lock(&c->mutex) != 0) return;
    // A payload is used only when its size matches the expected structure exactly. Service events
    // are stored only while a discovery requested through DbUpdate is pending, that is while db_cb
    // is set.
    if (ev->type == BTS_GATT_DISCOVERY_SERVICE && ev->size == sizeof(BTS_GATT_Discovery_Service_Data_t)) {
        auto* d = static_cast<const BTS_GATT_Discovery_Service_Data_t*>(ev->data);
        Conn* cc = BluetopiaGattClient_find_id(c, d->conn_id);
        if (!cc) BT_WARN(c->log, "Can't found client_entry");
        else if (cc->db_cb) AddService(c, cc, *d);
    } else if (ev->type == BTS_GATT_DISCOVERY_COMPLETE && ev->size == sizeof(BTS_GATT_Discovery_Complete_Data_t)) {
        auto* d = static_cast<const BTS_GATT_Discovery_Complete_Data_t*>(ev->data);
        Conn* cc = BluetopiaGattClient_find_id(c, d->conn_id);
        if (cc && cc->db_cb) {
            // A discovery the stack ended early has no whole database to give.
            bool failed = cc->alloc_fail || d->status != 0;
            if (d->status != 0) {
                BT_ERR(c->log, "DB discovery ended with status: %d", int(d->status));
                cc->db.clear();
            } else if (!failed) {
                // Secondary records are added only to a copy that is otherwise complete; a failure
                // while adding them still reports failure.
                AddIncludedOnly(c, cc);
                failed = cc->alloc_fail;
            }
            size_t ns, nc, nd;
            Count(cc, ns, nc, nd);
            const uint8_t* a = cc->addr;
            BT_DEBUG(c->log,
                     "[GATTC] [%02X:%02X:%02X:%02X:%02X:%02X] DB discovered services: %zu, characteristics: %zu, "
                     "descriptors: %zu",
                     a[0], a[1], a[2], a[3], a[4], a[5], ns, nc, nd);
            // The request is cleared before its callback runs, so a later completion finds no
            // db_cb and nothing is reported twice. The callback runs with the client mutex held.
            QorvBleGattc_db_update_cb cb = cc->db_cb;
            void* ctx = cc->db_ctx;
            cc->db_cb = nullptr;
            cc->db_ctx = nullptr;
            cb(cc->conn, failed ? QORV_BLE_GATTC_FAILURE : QORV_BLE_GATTC_SUCCESS, ctx);
        }
    }
    pthread_mutex_unlock(&c->mutex);
}

int Resolve(QorvBleConn_s* conn, BluetopiaGattClient** out)
{
    BluetopiaGatt* g = nullptr;
    int ret = Bluetopia_gatt_of_connection(conn, &g);
    // A lookup result of 2 passes through; any other failure becomes 1.
    if (ret != 0) return ret == 2 ? 2 : 1;
    return BluetopiaGatt_client_get(g, out);
}

// Returns 3 for a null connection, and 1 for a missing callback or a failing lock or stack call.
// Returns 9 when the client is stopped or the connection has no client record.
int DbUpdate(QorvBleConn_s* conn, QorvBleGattc_db_update_cb cb, void* ctx)
{
    if (!conn) return 3;
    BluetopiaGattClient* c = nullptr;
    int ret = Resolve(conn, &c);
    if (ret != 0) return ret;
    if (!cb) return 1;
    if (BluetopiaBsc_mutex_lock(c->bsc, &c->mutex) != 0) return 1;
    Conn* cc = nullptr;
    if (c->stopped.load()) {
        BT_ERR(c->log, "DB update failed due bad state");
        ret = 9;
    } else if (!(cc = BluetopiaGattClient_find(c, conn))) {
        BT_WARN(c->log, "Can't found client_entry");
        ret = 9;
    } else {
        const char* func = "BluetopiaGattClient_database_update";
        // A discovery still pending is first stopped in the stack. If that fails, the old request
        // stays and nothing new starts; otherwise its callback hears ABORTED.
        if (cc->db_cb) {
            if (BluetopiaError_check(BTS_GATT_Stop_Service_Discovery(c->stack_id.load(), cc->conn_id), func, __LINE__,
                                     c->err) < 0) {
                BluetopiaBsc_mutex_unlock(c->bsc, &c->mutex);
                return 1;
            }
            QorvBleGattc_db_update_cb old = cc->db_cb;
            void* old_ctx = cc->db_ctx;
            cc->db_cb = nullptr;
            old(conn, QORV_BLE_GATTC_ABORTED, old_ctx);
        }
        cc->db.clear();
        cc->alloc_fail = false;
        if (BluetopiaError_check(BTS_GATT_Start_Service_Discovery(c->stack_id.load(), cc->conn_id, 0, nullptr,
                                                                  DiscoveryEvent, c),
                                 func, __LINE__, c->err) < 0) {
            ret = 1;
        } else {
            // The callback is stored only after the stack accepted the start, and the client mutex
            // is still held. After a failed start db_cb stays null, so any discovery events are
            // ignored.
            cc->db_cb = cb;
            cc->db_ctx = ctx;
        }
    }
    BluetopiaBsc_mutex_unlock(c->bsc, &c->mutex);
    return ret;
}

// Getters: the module's mutex only; `fn` runs with the record found.
template <typename Fn> int Get(QorvBleConn_s* conn, bool has_cb, const char* bad_state, Fn fn)
{
    if (!conn) return 3;
    BluetopiaGattClient* c = nullptr;
    int ret = Resolve(conn, &c);
    if (ret != 0) return ret;
    if (!has_cb) return 1;
    if (int r = pthread_mutex_lock(&c->mutex)) {
        BT_ERR(c->log, "Mutex lock failed with ret: %d", r);
        return 1;
    }
    Conn* cc = nullptr;
    if (c->stopped.load()) {
        BT_ERR(c->log, "%s", bad_state);
        ret = 9;
    } else if (!(cc = BluetopiaGattClient_find(c, conn))) {
        BT_WARN(c->log, "Can't found client_entry");
        ret = 9;
    } else {
        ret = fn(c, cc);
    }
    // An unlock failure turns the result into 1 even though fn, and so the caller's callback, has
    // already run.
    if (int r = pthread_mutex_unlock(&c->mutex)) {
        BT_ERR(c->log, "Mutex unlock failed with ret: %d", r);
        return 1;
    }
    return ret;
}

// A view of the vector, with a null pointer when it is empty. It stays valid only while the vector
// is left unchanged.
QorvBleGattc_handle_list_t List(std::vector<uint32_t>& v)
{
    return QorvBleGattc_handle_list_t{uint32_t(v.size()), v.empty() ? nullptr : v.data()};
}

int PrimaryServicesGet(QorvBleConn_s* conn, QorvBleGattc_primary_services_cb cb, void* ctx)
{
    // Only primary services are listed; secondary records from AddIncludedOnly are skipped. The
    // list is local, so it is valid only during the callback. On an allocation failure the
    // callback is not called and 1 is returned.
    return Get(conn, cb != nullptr, "Primary services get failed due bad state", [&](BluetopiaGattClient* c, Conn* cc) {
        std::vector<uint32_t> handles;
        try {
            for (const Service& s : cc->db)
                if (!s.rec.secondary) handles.push_back(s.rec.handle);
        } catch (...) {
            BT_ERR(c->log, "Alloc fail");
            return 1;
        }
        QorvBleGattc_handle_list_t list = List(handles);
        cb(conn, &list, ctx);
        return 0;
    });
}

int ServiceGet(QorvBleConn_s* conn, uint32_t handle, QorvBleGattc_service_cb cb, void* ctx)
{
    return Get(conn, cb != nullptr, "Service get failed due bad state", [&](BluetopiaGattClient*, Conn* cc) {
        for (Service& s : cc->db) {
            if (s.rec.handle != handle) continue;
            // The record's text and list pointers are set afresh on each get and point into the
            // copy itself. They stay valid until a new discovery or a failure clears the copy.
            s.rec.uuid = s.uuid.c_str();
            s.rec.included_by = List(s.included_by);
            s.rec.included = List(s.included);
            s.rec.chars = List(s.chars);
            cb(conn, &s.rec, ctx);
            return 0;
        }
        // An unknown handle still calls the callback, with null, and the result is 0.
        cb(conn, nullptr, ctx);
        return 0;
    });
}

int CharGet(QorvBleConn_s* conn, uint32_t handle, QorvBleGattc_char_cb cb, void* ctx)
{
    return Get(conn, cb != nullptr, "Char get failed due bad state", [&](BluetopiaGattClient*, Conn* cc) {
        for (Service& s : cc->db)
            for (Char& ch : s.char_nodes) {
                // Characteristic handles are searched across every service, and the first match is
                // handed out.
                if (ch.rec.handle != handle) continue;
                ch.rec.uuid = ch.uuid.c_str();
                ch.rec.descs = List(ch.descs);
                cb(conn, &ch.rec, ctx);
                return 0;
            }
        cb(conn, nullptr, ctx);
        return 0;
    });
}

int DescGet(QorvBleConn_s* conn, uint32_t handle, QorvBleGattc_desc_cb cb, void* ctx)
{
    return Get(conn, cb != nullptr, "Desc get failed due bad state", [&](BluetopiaGattClient*, Conn* cc) {
        for (Service& s : cc->db)
            for (Char& ch : s.char_nodes)
                for (Desc& d : ch.desc_nodes) {
                    if (d.rec.handle != handle) continue;
                    d.rec.uuid = d.uuid.c_str();
                    cb(conn, &d.rec, ctx);
                    return 0;
                }
        cb(conn, nullptr, ctx);
        return 0;
    });
}

} // namespace

void BluetopiaGattClient_fill_db_slots(QorvBt_t* bt)
{
    // Installs the five database entry points into the driver table.
    bt->gattc_db_update = DbUpdate;
    bt->gattc_primary_services_get = PrimaryServicesGet;
    bt->gattc_service_get = ServiceGet;
    bt->gattc_char_get = CharGet;
    bt->gattc_desc_get = DescGet;
}
