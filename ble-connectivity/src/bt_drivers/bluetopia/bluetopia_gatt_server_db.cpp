// Local attribute database.
#include "bt_drivers/bluetopia/bluetopia_gatt_server_db.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "bt_drivers/bluetopia/bluetopia_common.h"
#include "bt_drivers/bluetopia/bluetopia_gatt_uuid.h"

// One service's attribute table as handed to the stack: each entry of `entries` points into
// `service_uuid`, `includes`, `decls` or `values`, so those vectors must not reallocate once
// entries point into them, and the table lives as long as the service stays registered.
struct BluetopiaGattsDb_table {
    std::vector<BTS_GATT_Attribute_Entry_t> entries;
    BTS_GATT_UUID_Bytes_t service_uuid;
    std::vector<uint32_t> includes;
    std::vector<BTS_GATT_Characteristic_Declaration_t> decls;
    std::vector<BTS_GATT_Attribute_Value_t> values;
};

namespace {

const char kSrc[] = "bt_drivers/bluetopia/bluetopia_gatt_server_db.cpp";

// Handles run 1 to 65534. After 65534 the next candidate is 1, so 65535 is never handed out.
constexpr uint32_t kMaxHandle = 65534; // 65535 becomes 1

using Service = BluetopiaGattsDb_service;
using Char = BluetopiaGattsDb_char;
using Desc = BluetopiaGattsDb_desc;

// The magic tells a record made by BluetopiaGattsDb_init from any other pointer. Only a null
// pointer or a wrong magic fails.
bool Live(const BluetopiaGattsDb* db)
{
    return db && db->magic == BLUETOPIA_GATTS_DB_MAGIC;
}

// 0 ok, 2 stopped or bad record.
int Check(BluetopiaGattsDb* db)
{
    // Every public operation but resume, stop, deinit and lock starts here, so after stop the
    // database refuses work until resume.
    if (!Live(db)) return 2;
    if (db->stopped) {
        BT_ERR(db->log, "Failed due bad state");
        return 2;
    }
    return 0;
}

// A new handle: the last one plus 1 (65535 becomes 1), skipping handles
// still in use so that two objects never share one; 0 when all are taken.
uint32_t AssignHandle(BluetopiaGattsDb* db)
{
    // Scans at most 65534 candidates, one per usable handle. For example, with last_handle 65534
    // the first candidate is 1, then 2, and so on. `in_use.insert(...).second` is true only for a
    // handle not yet taken, and that handle becomes the new last_handle.
    uint32_t h = db->last_handle;
    for (uint32_t i = 0; i < kMaxHandle; ++i) {
        h = h >= kMaxHandle ? 1 : h + 1;
        if (db->in_use.insert(h).second) {
            db->last_handle = h;
            return h;
        }
    }
    BT_ERR(db->log, "Handle assign failed");
    return 0;
}

void ReleaseHandle(BluetopiaGattsDb* db, uint32_t h)
{
    // A handle lives in two maps: `in_use` for assignment and `owner` for lookup. Both must drop
    // it, or the handle could be reused while still resolving to a deleted object.
    db->in_use.erase(h);
    db->owner.erase(h);
}

Service* FindService(BluetopiaGattsDb* db, uint32_t handle)
{
    // `owner` maps every handle of a service, its characteristics and its descriptors to the
    // service. The handle check keeps a characteristic's or descriptor's handle from passing as
    // the service's own.
    auto it = db->owner.find(handle);
    if (it == db->owner.end() || it->second->handle != handle) return nullptr;
    return it->second;
}

// The two services of a reference: 15 when the service is unknown, 16 when
// the parent is.
int FindServiceAndParent(BluetopiaGattsDb* db, uint32_t service, uint32_t parent, Service** s, Service** p)
{
    *s = FindService(db, service);
    if (!*s) {
        BT_ERR(db->log, "Service not found with handle: %u", service);
        return 15;
    }
    *p = FindService(db, parent);
    if (!*p) {
        BT_ERR(db->log, "Service not found with handle: %u", parent);
        return 16;
    }
    return 0;
}

// Linear scan of one characteristic's descriptors; nullptr when none has `handle`.
Desc* FindDesc(Char* c, uint32_t handle)
{
    for (Desc* d : c->descs)
        if (d->handle == handle) return d;
    return nullptr;
}

template <typename T> void Erase(std::vector<T*>& v, T* x)
{
    // Removes every occurrence of `x`. The reference code rejects duplicates, so there is at most
    // one.
    v.erase(std::remove(v.begin(), v.end(), x), v.end());
}

template <typename T> bool Contains(const std::vector<T*>& v, const T* x)
{
    return std::find(v.begin(), v.end(), x) != v.end();
}

// Picks the stack's attribute kind by UUID width; any type other than 16 or 32 bits counts as 128.
uint32_t Kind(const BluetopiaUuid& u, uint32_t k16, uint32_t k128, uint32_t k32)
{
    return u.type == BLUETOPIA_UUID_16 ? k16 : u.type == BLUETOPIA_UUID_32 ? k32 : k128;
}

BTS_GATT_UUID_Bytes_t Bytes(const BluetopiaUuid& u)
{
    // Copies all 16 bytes of the parsed UUID whatever its width, and zeroes the rest of the
    // result.
    BTS_GATT_UUID_Bytes_t b{};
    std::copy(u.value, u.value + 16, b.b);
    return b;
}

void FreeTable(Service* s)
{
    // Also clears entry_count, so find_by_attr refuses every offset of a service without a table.
    delete s->table;
    s->table = nullptr;
    s->entry_count = 0;
}

// Builds the service's attribute table and stores each attribute's offset.
int BuildTable(BluetopiaGattsDb* db, Service* s)
{
    // Counts one service declaration, one include per registered child, and a declaration plus a
    // value per characteristic, plus one per descriptor. Example: one registered child and two
    // characteristics, the first with one descriptor, gives 1 + 1 + (2 + 1) + 2 = 7 entries.
    uint32_t count = 1;
    for (Service* c : s->children)
        if (c->registered) ++count;
    for (Char* c : s->chars) count += 2 + uint32_t(c->descs.size());
    auto* t = new (std::nothrow) BluetopiaGattsDb_table;
    if (!t) {
        BT_ERR(db->log, "Attribute table create failed");
        return 1;
    }
    int ret = 0;
    try {
        // These reserves are what keep the pointers taken with `back()` below valid. `includes`
        // and `values` get `count`, which is at least what they will hold, and `decls` exactly one
        // per characteristic, so no push_back reallocates.
        t->entries.reserve(count);
        t->includes.reserve(count);
        t->decls.reserve(s->chars.size());
        t->values.reserve(count);
        BluetopiaUuid u;
        // A UUID text that fails to parse leaves through the int catch with the parser's code.
        // Allocation failures land in the second catch as 1.
        if ((ret = BluetopiaUuid_from_text(s->uuid.c_str(), &u)) != 0) throw ret;
        t->service_uuid = Bytes(u);
        // Kind 0 builds a primary service declaration; any other kind builds a secondary one.
        uint32_t kind = s->kind == 0 ? Kind(u, BTS_GATT_AK_PRIMARY_SERVICE_16, BTS_GATT_AK_PRIMARY_SERVICE_128,
                                            BTS_GATT_AK_PRIMARY_SERVICE_32)
                                     : Kind(u, BTS_GATT_AK_SECONDARY_SERVICE_16, BTS_GATT_AK_SECONDARY_SERVICE_128,
                                            BTS_GATT_AK_SECONDARY_SERVICE_32);
        t->entries.push_back({1, kind, &t->service_uuid});
        // Unregistered children get no include entry. This is why a child's registration or
        // unregistration has its parents rebuilt: the include holds the child's stack service id.
        for (Service* c : s->children) {
            if (!c->registered) continue;
            t->includes.push_back(c->service_id);
            t->entries.push_back({1, BTS_GATT_AK_INCLUDE_DEFINITION, &t->includes.back()});
        }
        for (Char* c : s->chars) {
            if ((ret = BluetopiaUuid_from_text(c->uuid.c_str(), &u)) != 0) throw ret;
            t->decls.push_back({c->properties, Bytes(u)});
            t->entries.push_back({1,
                                  Kind(u, BTS_GATT_AK_CHARACTERISTIC_DECLARATION_16,
                                       BTS_GATT_AK_CHARACTERISTIC_DECLARATION_128,
                                       BTS_GATT_AK_CHARACTERISTIC_DECLARATION_32),
                                  &t->decls.back()});
            // Offsets follow table order. For the example above: 0 service, 1 include, 2 and 3 the
            // first characteristic's declaration and value (attr_offset 3), 4 its descriptor
            // (attr_offset 4), 5 and 6 the second characteristic (attr_offset 6).
            c->attr_offset = uint32_t(t->entries.size());
            t->values.push_back({Bytes(u), 0, nullptr});
            t->entries.push_back({c->permissions,
                                  Kind(u, BTS_GATT_AK_CHARACTERISTIC_VALUE_16, BTS_GATT_AK_CHARACTERISTIC_VALUE_128,
                                       BTS_GATT_AK_CHARACTERISTIC_VALUE_32),
                                  &t->values.back()});
            for (Desc* d : c->descs) {
                if ((ret = BluetopiaUuid_from_text(d->uuid.c_str(), &u)) != 0) throw ret;
                d->attr_offset = uint32_t(t->entries.size());
                t->values.push_back({Bytes(u), 0, nullptr});
                t->entries.push_back({d->permissions,
                                      Kind(u, BTS_GATT_AK_DESCRIPTOR_16, BTS_GATT_AK_DESCRIPTOR_128,
                                           BTS_GATT_AK_DESCRIPTOR_32),
                                      &t->values.back()});
            }
        }
    } catch (int code) {
        BT_ERR(db->log, "Attribute table create failed");
        delete t;
        return code;
    } catch (...) {
        BT_ERR(db->log, "Attribute table create failed");
        delete t;
        return 1;
    }
    s->table = t;
    s->entry_count = count;
    return 0;
}

int Register(BluetopiaGattsDb* db, Service* s);
int Unregister(BluetopiaGattsDb* db, Service* s, bool reregister_parents);

// Unregistered services stay as they are. A registered one is rebuilt from its current children,
// characteristics and descriptors. Unregistering with `false` also unregisters every ancestor, and
// Register then brings the enabled ones back with tables that include the new service id.
// Register's error wins over Unregister's.
int Reregister(BluetopiaGattsDb* db, Service* s)
{
    if (!s->registered) return 0;
    int ret = Unregister(db, s, false);
    int reg = Register(db, s);
    return reg != 0 ? reg : ret;
}

// Drops the id mapping and the registered flag, and notifies the change hook once per service
// taken off.
void UnregisterFromStack(BluetopiaGattsDb* db, Service* s)
{
    // The result is not judged: after a restart the old registrations are
    // gone with the old stack.
    if (!db->stack_gone) BTS_GATT_Un_Register_Service(db->stack_id, s->service_id);
    db->by_service_id.erase(s->service_id);
    s->registered = 0;
    if (db->hook) db->hook(db, db->hook_ctx);
}

// Registers `s` and then each of its parents, so their include entries carry the new service id. A
// parent that is registered is rebuilt; an enabled but unregistered one is registered, which in
// turn climbs to its own parents.
int Register(BluetopiaGattsDb* db, Service* s)
{
    if (s->registered) {
        BT_DEBUG(db->log, "[GATTSDB] Service already registered handle: %u", s->handle);
        return 0;
    }
    int ret = BuildTable(db, s);
    if (ret != 0) return ret;
    BTS_GATT_Handle_Range_t range{0, 0};
    // A positive result is the stack's service id. Zero or a negative error frees the table and
    // reports 1.
    int id = BluetopiaError_check(BTS_GATT_Register_Service(db->stack_id, BTS_GATT_REGISTER_FLAGS_LE, s->entry_count,
                                                            s->table->entries.data(), &range, db->event_cb,
                                                            db->event_ctx),
                                  "BluetopiaGattServerDb_service_register", __LINE__, db->err);
    if (id <= 0) {
        FreeTable(s);
        return 1;
    }
    s->service_id = unsigned(id);
    s->start = range.start;
    s->end = range.end;
    s->registered = 1;
    db->by_service_id[s->service_id] = s;
    if (db->hook) db->hook(db, db->hook_ctx);
    BT_DEBUG(db->log, "[GATTSDB] Service registered handle: %u(%u-%u), service id: %u", s->handle, unsigned(s->start),
             unsigned(s->end), s->service_id);
    // Iterates a copy of `parents`, so the loop does not rest on that list staying unchanged
    // through the nested registrations.
    for (Service* p : std::vector<Service*>(s->parents)) {
        int r = 0;
        if (p->registered) r = Reregister(db, p);
        else if (p->enabled) r = Register(db, p);
        // If any parent fails, `s` is taken back off the stack and disabled, so it stays out of
        // later registrations until enabled again. Parents already handled keep their new tables.
        if (r != 0) {
            UnregisterFromStack(db, s);
            s->enabled = 0;
            FreeTable(s);
            s->service_id = 0;
            return r;
        }
    }
    return 0;
}

int Unregister(BluetopiaGattsDb* db, Service* s, bool reregister_parents)
{
    if (!s->registered) {
        BT_DEBUG(db->log, "[GATTSDB] Service already unregistered handle: %u", s->handle);
        return 0;
    }
    UnregisterFromStack(db, s);
    BT_DEBUG(db->log, "[GATTSDB] Service unregistered handle: %u", s->handle);
    int result = 0;
    // With reregister_parents each parent is rebuilt without this service's include. Without it
    // the parents are only unregistered, so that the caller's next Register restores them. The
    // first error is kept, but all parents are still processed.
    for (Service* p : std::vector<Service*>(s->parents)) {
        int r = reregister_parents ? Reregister(db, p) : Unregister(db, p, false);
        if (r != 0 && result == 0) result = r;
    }
    FreeTable(s);
    s->service_id = 0;
    return result;
}

void DestroyChar(BluetopiaGattsDb* db, Char* c)
{
    // Releases the descriptors' handles before the characteristic's own. The characteristic must
    // already be out of its service's `chars` list, or the caller must clear the list, since `c`
    // is freed here.
    for (Desc* d : c->descs) {
        BT_DEBUG(db->log, "[GATTSDB] Descriptor destroyed handle: %u", d->handle);
        ReleaseHandle(db, d->handle);
        delete d;
    }
    BT_DEBUG(db->log, "[GATTSDB] Characteristics destroyed handle: %u", c->handle);
    ReleaseHandle(db, c->handle);
    delete c;
}

int Remove(BluetopiaGattsDb* db, Service* s, bool cascade)
{
    int result = 0;
    // Removing the service that holds gas_handle allows a new service with that UUID to be added
    // again.
    if (db->gas_handle == s->handle) db->gas_handle = 0;
    // An enabled service is unregistered with its parents rebuilt, so they drop its include before
    // the links are cut below.
    if (s->enabled) {
        s->enabled = 0;
        result = Unregister(db, s, true);
    }
    for (Service* p : s->parents) Erase(p->children, s);
    s->parents.clear();
    std::vector<Service*> children;
    // Swapping takes ownership of the child list, so the recursive Remove below does not modify
    // the vector being walked. With cascade, a secondary child (kind 1) left without any parent is
    // removed too; primary children and children still referenced elsewhere stay.
    children.swap(s->children);
    for (Service* c : children) {
        Erase(c->parents, s);
        if (cascade && c->kind == 1 && c->parents.empty()) {
            int r = Remove(db, c, true);
            if (r != 0 && result == 0) result = r;
        }
    }
    for (Char* c : s->chars) DestroyChar(db, c);
    s->chars.clear();
    BT_DEBUG(db->log, "[GATTSDB] Service destroyed handle: %u", s->handle);
    ReleaseHandle(db, s->handle);
    Erase(db->services, s);
    FreeTable(s);
    delete s;
    return result;
}

// Gives `n` (a characteristic or a descriptor, filled but for its handle
// and UUID) a handle, appends it to `list` of service `s` and registers the
// service again; a failure takes everything back and frees `n`.
template <typename Node> int AddNode(BluetopiaGattsDb* db, Service* s, std::vector<Node*>& list, const char* uuid, Node* n)
{
    // Handle 0 means every handle is taken, and `n` is freed.
    n->handle = AssignHandle(db);
    if (!n->handle) {
        delete n;
        return 1;
    }
    try {
        n->uuid = uuid;
        list.push_back(n);
        db->owner[n->handle] = s;
    } catch (...) {
        BT_ERR(db->log, "Malloc failed to get %d bytes", int(sizeof(Node)));
        Erase(list, n);
        ReleaseHandle(db, n->handle);
        delete n;
        return 1;
    }
    // After the node is in place the service is registered again, so its table gains the new
    // attribute. On failure the node comes out and a second Reregister tries to restore the
    // previous table; the result of that attempt is not reported.
    int r = Reregister(db, s);
    if (r != 0) {
        Erase(list, n);
        Reregister(db, s);
        ReleaseHandle(db, n->handle);
        delete n;
    }
    return r;
}

// Whether `target` is `from` or one of its ancestors.
bool ReachesUp(const Service* from, const Service* target)
{
    // Climbs every parent path. For example, with A a parent of B, ReachesUp(B, A) is true, so
    // making A a child of B is refused as circular.
    if (from == target) return true;
    for (const Service* p : from->parents)
        if (ReachesUp(p, target)) return true;
    return false;
}

// A handle list for a callback record; false when it cannot be built.
bool Fill(std::vector<uint32_t>& store, QorvBleGatts_handle_list_t& list)
{
    // The list points into `store`, so it is valid only while `store` lives, which here is the
    // duration of the callback.
    list.count = uint32_t(store.size());
    list.handles = store.empty() ? nullptr : store.data();
    return true;
}

template <typename T> std::vector<uint32_t> Handles(const std::vector<T*>& v)
{
    // Collects handles in list order; std::bad_alloc from here is caught by FillHandles.
    std::vector<uint32_t> out;
    out.reserve(v.size());
    for (const T* x : v) out.push_back(x->handle);
    return out;
}

// The handles of `v` into `out`; false, logged, when memory runs out.
template <typename T>
bool FillHandles(BluetopiaGattsDb* db, const std::vector<T*>& v, std::vector<uint32_t>& out, const char* what)
{
    try {
        out = Handles(v);
        return true;
    } catch (...) {
        BT_ERR(db->log, "Failed to fill %s handle list", what);
        return false;
    }
}

// The characteristic (and descriptor) named by `handle` with its service.
int Locate(BluetopiaGattsDb* db, uint32_t handle, Service** s, Char** c, Desc** d, int code)
{
    // Finds the owning service, then scans its characteristics for the handle as a characteristic
    // or as one of its descriptors. A service's own handle is in `owner` but matches nothing and
    // yields `code`; callers tell the cases apart through `d` and `owner.count`.
    auto it = db->owner.find(handle);
    if (it == db->owner.end()) {
        BT_ERR(db->log, "Service not found with handle: %u", handle);
        return code;
    }
    *s = it->second;
    *c = nullptr;
    *d = nullptr;
    for (Char* x : (*s)->chars) {
        if (x->handle == handle) {
            *c = x;
            return 0;
        }
        if (Desc* y = FindDesc(x, handle)) {
            *c = x;
            *d = y;
            return 0;
        }
    }
    return code;
}

} // namespace

int BluetopiaGattsDb_init(BluetopiaGattsDb** out, unsigned stack_id, QorvBle_log_cb log, BluetopiaError* err,
                          BluetopiaGattsDb_change_hook hook, void* hook_ctx, BTS_GATT_Server_Event_Callback_t event_cb,
                          void* event_ctx)
{
    // A null `out` fails with 1 before anything is allocated. Value-initialisation leaves the
    // maps, lists and flags empty before the explicit fields are set.
    if (!out) return 1;
    auto* db = new (std::nothrow) BluetopiaGattsDb();
    if (!db) {
        BT_ERR(log, "Malloc failed to get %d bytes", int(sizeof(BluetopiaGattsDb)));
        return 1;
    }
    db->magic = BLUETOPIA_GATTS_DB_MAGIC;
    db->stopped = 0;
    db->stack_id = stack_id;
    db->log = log;
    db->err = err;
    db->hook = hook;
    db->hook_ctx = hook_ctx;
    db->event_cb = event_cb;
    db->event_ctx = event_ctx;
    db->last_handle = 0;
    db->gas_handle = 0;
    *out = db;
    return 0;
}

int BluetopiaGattsDb_resume(BluetopiaGattsDb* db, unsigned stack_id)
{
    if (!Live(db)) return 2;
    // Handle numbering restarts at 1, and stopped and stack_gone are cleared for the new stack id.
    // Every service was already removed by stop.
    db->stack_id = stack_id;
    db->last_handle = 0;
    db->stack_gone = 0;
    db->stopped = 0;
    return 0;
}

int BluetopiaGattsDb_stop(BluetopiaGattsDb* db)
{
    if (!Live(db)) return 2;
    // Everything goes at once: nothing is registered again on the way (the
    // stack's GATT layer is being cleaned up, or gone with the stack).
    for (Service* s : db->services) {
        // Every service is taken off the stack and disabled first. Remove then finds nothing
        // registered or enabled, so no parent gets rebuilt while the tree is torn down. Remove
        // runs without cascade; the loop removes each service from the back until none is left.
        if (s->registered) UnregisterFromStack(db, s);
        s->enabled = 0;
    }
    while (!db->services.empty()) Remove(db, db->services.back(), false);
    // Clears the handle maps and gas_handle even where Remove already emptied them, then sets
    // stopped so Check refuses work.
    db->in_use.clear();
    db->owner.clear();
    db->by_service_id.clear();
    db->gas_handle = 0;
    db->stopped = 1;
    return 0;
}

int BluetopiaGattsDb_deinit(BluetopiaGattsDb* db)
{
    if (!db) return 1;
    if (!Live(db)) return 2;
    // stop runs only while services remain; an empty database is freed with result 0. The magic is
    // cleared before the record is freed.
    int result = db->services.empty() ? 0 : BluetopiaGattsDb_stop(db);
    db->magic = 0;
    delete db;
    return result;
}

int BluetopiaGattsDb_primary_services_get(BluetopiaGattsDb* db, QorvBle_s* ble, QorvBleGatts_primary_services_cb cb,
                                          void* ctx)
{
    if (int r = Check(db)) return r;
    if (!cb) return 0;
    std::vector<uint32_t> handles;
    try {
        // Only primary services (kind 0), in the order they were added. A null callback returns 0
        // without building the list.
        for (Service* s : db->services)
            if (s->kind == 0) handles.push_back(s->handle);
    } catch (...) {
        BT_ERR(db->log, "Failed to fill primary services handle list");
        return 1;
    }
    QorvBleGatts_handle_list_t list;
    Fill(handles, list);
    cb(ble, &list, ctx);
    return 0;
}

int BluetopiaGattsDb_service_add(BluetopiaGattsDb* db, uint32_t kind, const char* uuid, uint8_t enabled,
                                 uint32_t* handle)
{
    if (int r = Check(db)) return r;
    // A 16-bit UUID 0x1801 is always refused with 8. 0x1800 is refused only while a service with
    // it exists, as gas_handle records.
    if (BluetopiaUuid_is16(uuid, 0x1801) || (db->gas_handle && BluetopiaUuid_is16(uuid, 0x1800))) {
        BT_ERR(db->log, "Restricted service uuid: %s", uuid);
        return 8;
    }
    auto* s = new (std::nothrow) Service();
    if (!s) {
        BT_ERR(db->log, "Malloc failed to get %d bytes", int(sizeof(Service)));
        return 1;
    }
    try {
        s->uuid = uuid;
    } catch (...) {
        BT_ERR(db->log, "Malloc failed to get %d bytes", int(std::strlen(uuid) + 1));
        delete s;
        return 1;
    }
    s->kind = kind;
    // The handle and its owner entry come first. Register does not need them, but a failing
    // Register releases them again, so a refused service leaves no trace.
    s->handle = AssignHandle(db);
    if (!s->handle) {
        delete s;
        return 1;
    }
    db->owner[s->handle] = s;
    *handle = s->handle;
    s->enabled = enabled ? 1 : 0;
    if (s->enabled) {
        int r = Register(db, s);
        if (r != 0) {
            ReleaseHandle(db, s->handle);
            delete s;
            return r;
        }
    }
    // Recorded only after success, so a failed add does not block the next service with this UUID.
    if (BluetopiaUuid_is16(uuid, 0x1800)) db->gas_handle = s->handle;
    db->services.push_back(s);
    BT_DEBUG(db->log, "[GATTSDB] Service added uuid: %s, type: %s, enabled: %s, handle: %u(%u-%u), service id: %d", uuid,
             kind == 0 ? "primary" : "secondary", s->enabled ? "true" : "false", s->handle, unsigned(s->start),
             unsigned(s->end), int(s->service_id));
    return 0;
}

int BluetopiaGattsDb_service_ref_add(BluetopiaGattsDb* db, uint32_t service, uint32_t parent)
{
    if (int r = Check(db)) return r;
    Service* s = nullptr;
    Service* p = nullptr;
    // Error 15 means `service` is unknown and 16 means `parent` is, as FindServiceAndParent tells.
    if (int r = FindServiceAndParent(db, service, parent, &s, &p)) return r;
    if (ReachesUp(p, s)) {
        BT_ERR(db->log, "Circular reference detected when referencing from: %u, to %u", parent, service);
        return 17;
    }
    if (Contains(p->children, s)) {
        BT_ERR(db->log, "Duplicated reference detected when referencing from: %u, to %u", parent, service);
        return 19;
    }
    try {
        // The two links are added one at a time. If the second push fails, the first is undone, so
        // the references stay symmetric.
        p->children.push_back(s);
    } catch (...) {
        BT_ERR(db->log, "Child reference add failed");
        return 1;
    }
    try {
        s->parents.push_back(p);
    } catch (...) {
        Erase(p->children, s);
        BT_ERR(db->log, "Parent reference add failed");
        return 1;
    }
    // Only an enabled child changes the parent's table. The parent is rebuilt to include it, and
    // on failure both links are cut and the parent is rebuilt again without it.
    if (s->enabled) {
        int r = Reregister(db, p);
        if (r != 0) {
            Erase(p->children, s);
            Erase(s->parents, p);
            Reregister(db, p);
            return r;
        }
    }
    BT_DEBUG(db->log, "[GATTSDB] Service reference add handle: %u, parent_handle: %u", service, parent);
    return 0;
}

int BluetopiaGattsDb_included_service_add(BluetopiaGattsDb* db, uint32_t kind, const char* uuid, uint8_t enabled,
                                          uint32_t parent, uint32_t* handle)
{
    if (int r = Check(db)) return r;
    // Checked before taking the stack's database lock, so an unknown parent fails with 16 without
    // locking.
    if (!FindService(db, parent)) {
        BT_ERR(db->log, "Parent service not found with handle: %u", parent);
        return 16;
    }
    // Under the stack's database lock, the add and the reference are applied together. If the
    // reference fails, the new service is removed again.
    if (BluetopiaGattsDb_lock(db, 1) != 0) return 1;
    int result = BluetopiaGattsDb_service_add(db, kind, uuid, enabled, handle);
    if (result == 0) {
        result = BluetopiaGattsDb_service_ref_add(db, *handle, parent);
        if (result != 0) {
            if (Service* s = FindService(db, *handle)) Remove(db, s, true);
        }
    }
    int unlock = BluetopiaGattsDb_lock(db, 0);
    // The add's or reference's error comes first; otherwise the unlock's result.
    return result != 0 ? result : unlock;
}

int BluetopiaGattsDb_service_ref_remove(BluetopiaGattsDb* db, uint32_t service, uint32_t parent)
{
    if (int r = Check(db)) return r;
    Service* s = nullptr;
    Service* p = nullptr;
    if (int r = FindServiceAndParent(db, service, parent, &s, &p)) return r;
    if (!Contains(p->children, s)) {
        BT_ERR(db->log, "Previously created reference from: %u, to %u not found", parent, service);
        return 19;
    }
    // After unlinking, a secondary service (kind 1) with no parent left is removed with its
    // orphaned secondary children. `was_enabled` is read first because Remove frees `s`.
    Erase(p->children, s);
    Erase(s->parents, p);
    bool was_enabled = s->enabled;
    int result = 0;
    if (s->kind == 1 && s->parents.empty()) result = Remove(db, s, true);
    // Remove cannot rebuild `p`, since the link is already gone, so `p` is registered again here
    // to drop the include; the first error wins.
    if (was_enabled) {
        int r = Reregister(db, p);
        if (r != 0 && result == 0) result = r;
    }
    BT_DEBUG(db->log, "[GATTSDB] Service reference remove handle: %u, parent_handle: %u", service, parent);
    return result;
}

int BluetopiaGattsDb_service_remove(BluetopiaGattsDb* db, uint32_t service)
{
    if (int r = Check(db)) return r;
    Service* s = FindService(db, service);
    if (!s) {
        BT_ERR(db->log, "Service not found with handle: %u", service);
        return 15;
    }
    // Cascades: secondary children referenced only by this service go with it.
    return Remove(db, s, true);
}

int BluetopiaGattsDb_service_get(BluetopiaGattsDb* db, QorvBle_s* ble, uint32_t service, QorvBleGatts_service_cb cb,
                                 void* ctx)
{
    if (int r = Check(db)) return r;
    Service* s = FindService(db, service);
    if (!s) {
        BT_ERR(db->log, "Service not found with handle: %u", service);
        return 15;
    }
    if (!cb) return 0;
    std::vector<uint32_t> parents, children, chars;
    // The three handle lists are copied first. The record's pointers into them and into the UUID
    // string are valid only during the callback.
    if (!FillHandles(db, s->parents, parents, "parent service") ||
        !FillHandles(db, s->children, children, "child service") ||
        !FillHandles(db, s->chars, chars, "characteristics"))
        return 1;
    QorvBleGatts_service_t rec{};
    rec.kind = s->kind;
    rec.handle = s->handle;
    rec.uuid = s->uuid.c_str();
    rec.enabled = s->enabled;
    Fill(parents, rec.parents);
    Fill(children, rec.children);
    Fill(chars, rec.chars);
    cb(ble, &rec, ctx);
    return 0;
}

int BluetopiaGattsDb_service_enable(BluetopiaGattsDb* db, uint32_t service, bool enable)
{
    if (int r = Check(db)) return r;
    Service* s = FindService(db, service);
    if (!s) {
        BT_ERR(db->log, "Service not found with handle: %u", service);
        return 15;
    }
    // The flag is set before registering. When Register climbs to parents, an enabled parent that
    // is not registered gets registered along the way. Disabling rebuilds the parents without this
    // service.
    s->enabled = enable ? 1 : 0;
    return enable ? Register(db, s) : Unregister(db, s, true);
}

int BluetopiaGattsDb_char_add(BluetopiaGattsDb* db, const char* uuid, uint8_t properties, uint8_t permissions,
                              uint32_t service, uint32_t* handle)
{
    if (int r = Check(db)) return r;
    // An unknown service here is 16, not 15, because it plays the parent role for the new
    // characteristic.
    Service* s = FindService(db, service);
    if (!s) {
        BT_ERR(db->log, "Service not found with handle: %u", service);
        return 16;
    }
    auto* c = new (std::nothrow) Char();
    if (!c) {
        BT_ERR(db->log, "Malloc failed to get %d bytes", int(sizeof(Char)));
        return 1;
    }
    c->properties = properties;
    c->permissions = permissions;
    c->service = s;
    if (int r = AddNode(db, s, s->chars, uuid, c)) return r;
    *handle = c->handle;
    BT_DEBUG(db->log, "[GATTSDB] Characteristics added uuid: %s, properties: 0x%02x, permissions: 0x%02x, handle: %u",
             uuid, unsigned(properties), unsigned(permissions), c->handle);
    return 0;
}

int BluetopiaGattsDb_char_remove(BluetopiaGattsDb* db, uint32_t chr)
{
    if (int r = Check(db)) return r;
    Service* s;
    Char* c;
    Desc* d;
    // Locate succeeding with a descriptor, or failing on a handle that is only a service's, both
    // count as not a characteristic. The extra log is for handles Locate did not already log as
    // unknown.
    if (Locate(db, chr, &s, &c, &d, 15) != 0 || d) {
        if (db->owner.count(chr)) BT_ERR(db->log, "Characteristics not found with handle: %u", chr);
        return 15;
    }
    Erase(s->chars, c);
    DestroyChar(db, c);
    // The characteristic is gone even if re-registration fails; that failure is only returned.
    int r = Reregister(db, s);
    BT_DEBUG(db->log, "[GATTSDB] Characteristics remove handle: %u", chr);
    return r;
}

int BluetopiaGattsDb_char_get(BluetopiaGattsDb* db, QorvBle_s* ble, uint32_t chr, QorvBleGatts_char_cb cb, void* ctx)
{
    if (int r = Check(db)) return r;
    Service* s;
    Char* c;
    Desc* d;
    if (Locate(db, chr, &s, &c, &d, 15) != 0 || d) {
        if (db->owner.count(chr)) BT_ERR(db->log, "Characteristics not found with handle: %u", chr);
        return 15;
    }
    if (!cb) return 0;
    std::vector<uint32_t> descs;
    if (!FillHandles(db, c->descs, descs, "descriptor")) return 1;
    QorvBleGatts_char_t rec{};
    rec.handle = c->handle;
    rec.service = s->handle;
    rec.uuid = c->uuid.c_str();
    rec.properties = c->properties;
    rec.permissions = c->permissions;
    Fill(descs, rec.descs);
    cb(ble, &rec, ctx);
    return 0;
}

int BluetopiaGattsDb_desc_add(BluetopiaGattsDb* db, const char* uuid, uint8_t permissions, uint32_t chr,
                              uint32_t* handle)
{
    if (int r = Check(db)) return r;
    Service* s;
    Char* c;
    Desc* d;
    // The parent must be a characteristic: a descriptor's or service's handle is refused with 16.
    if (Locate(db, chr, &s, &c, &d, 16) != 0 || d) {
        if (db->owner.count(chr)) BT_ERR(db->log, "Characteristics not found with handle: %u", chr);
        return 16;
    }
    auto* n = new (std::nothrow) Desc();
    if (!n) {
        BT_ERR(db->log, "Malloc failed to get %d bytes", int(sizeof(Desc)));
        return 1;
    }
    n->permissions = permissions;
    n->chr = c;
    if (int r = AddNode(db, s, c->descs, uuid, n)) return r;
    *handle = n->handle;
    BT_DEBUG(db->log, "[GATTSDB] Descriptor added uuid: %s, permissions: 0x%02x, handle: %u", uuid,
             unsigned(permissions), n->handle);
    return 0;
}

int BluetopiaGattsDb_desc_remove(BluetopiaGattsDb* db, uint32_t desc)
{
    if (int r = Check(db)) return r;
    Service* s;
    Char* c;
    Desc* d;
    // Only a descriptor's handle passes. Its handle is released and it is freed before the service
    // is rebuilt without it.
    if (Locate(db, desc, &s, &c, &d, 15) != 0 || !d) {
        if (db->owner.count(desc)) BT_ERR(db->log, "Descriptor not found with handle: %u", desc);
        return 15;
    }
    Erase(c->descs, d);
    ReleaseHandle(db, d->handle);
    delete d;
    int r = Reregister(db, s);
    BT_DEBUG(db->log, "[GATTSDB] Descriptor remove handle: %u", desc);
    return r;
}

int BluetopiaGattsDb_desc_get(BluetopiaGattsDb* db, QorvBle_s* ble, uint32_t desc, QorvBleGatts_desc_cb cb, void* ctx)
{
    if (int r = Check(db)) return r;
    Service* s;
    Char* c;
    Desc* d;
    if (Locate(db, desc, &s, &c, &d, 15) != 0 || !d) {
        if (db->owner.count(desc)) BT_ERR(db->log, "Descriptor not found with handle: %u", desc);
        return 15;
    }
    if (!cb) return 0;
    QorvBleGatts_desc_t rec{};
    rec.handle = d->handle;
    rec.chr = c->handle;
    rec.uuid = d->uuid.c_str();
    rec.permissions = d->permissions;
    cb(ble, &rec, ctx);
    return 0;
}

bool BluetopiaGattsDb_is_descriptor(uint32_t kind)
{
    // True for descriptor entries of any UUID width; declarations and characteristic values are
    // false.
    return kind == BTS_GATT_AK_DESCRIPTOR_16 || kind == BTS_GATT_AK_DESCRIPTOR_128 || kind == BTS_GATT_AK_DESCRIPTOR_32;
}

int BluetopiaGattsDb_find_by_attr(BluetopiaGattsDb* db, unsigned service_id, uint32_t attr_offset,
                                  BluetopiaGattsDb_attr* out)
{
    if (int r = Check(db)) return r;
    // Maps the stack's (service id, table offset) back to a database handle. Only registered
    // services are in `by_service_id`.
    auto it = db->by_service_id.find(service_id);
    if (it == db->by_service_id.end() || !it->second->registered) {
        BT_ERR(db->log, "Service not found with service_id: %u", service_id);
        return 1;
    }
    Service* s = it->second;
    if (attr_offset >= s->entry_count) {
        BT_ERR(db->log, "Invalid attribute offset: %d, attribute count: %u", int(attr_offset), s->entry_count);
        return 1;
    }
    // Only characteristic values and descriptors have handles. An offset of a service declaration,
    // include or characteristic declaration (for example 0, 1 or 2 in the table above) is within
    // the count but gives 15.
    for (Char* c : s->chars) {
        uint32_t handle = 0;
        if (c->attr_offset == attr_offset) handle = c->handle;
        for (Desc* d : c->descs)
            if (d->attr_offset == attr_offset) handle = d->handle;
        if (handle) {
            *out = {s->table->entries[attr_offset].kind, s->service_id, attr_offset, handle, s->handle};
            return 0;
        }
    }
    return 15;
}

int BluetopiaGattsDb_find_by_handle(BluetopiaGattsDb* db, uint32_t handle, BluetopiaGattsDb_attr* out)
{
    if (int r = Check(db)) return r;
    Service* s;
    Char* c;
    Desc* d;
    // 15 for unknown handles and for a service's own handle. 19 when the service has no live
    // table, since its offsets mean nothing then.
    if (Locate(db, handle, &s, &c, &d, 15) != 0) return 15;
    if (!s->enabled || !s->registered) return 19;
    uint32_t offset = d ? d->attr_offset : c->attr_offset;
    *out = {s->table->entries[offset].kind, s->service_id, offset, handle, s->handle};
    return 0;
}

int BluetopiaGattsDb_lock(BluetopiaGattsDb* db, uint8_t lock)
{
    if (!Live(db)) return 1;
    // 1 takes the stack's database lock and 0 releases it. A negative checked result becomes 1.
    int ret = BluetopiaError_check(BTS_GATT_Database_Lock(db->stack_id, lock), "BluetopiaGattServerDb_lock", __LINE__,
                                   db->err);
    return ret < 0 ? 1 : 0;
}
