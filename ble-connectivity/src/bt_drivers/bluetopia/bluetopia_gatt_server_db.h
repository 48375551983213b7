// Local attribute database: the services, references, characteristics and
// descriptors that callers build through slots 25 to 39, each named by a
// driver handle.  A service is known to the stack only while it is enabled
// and registered; any change below a registered service registers it, and
// its enabled ancestors, again.  No lock of its own: used under the stack
// lock and the GATT server's mutex.
#ifndef QORV_BT_DRIVERS_BLUETOPIA_GATT_SERVER_DB_H
#define QORV_BT_DRIVERS_BLUETOPIA_GATT_SERVER_DB_H

#include <cstdint>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "bt_drivers/bluetopia/bluetopia_error.h"
#include "btstack/btstack.h"

#define BLUETOPIA_GATTS_DB_MAGIC 0x54d3671bu

struct BluetopiaGattsDb;
struct BluetopiaGattsDb_service;

// Called whenever a service is registered or unregistered.
typedef void (*BluetopiaGattsDb_change_hook)(BluetopiaGattsDb* db, void* ctx);

struct BluetopiaGattsDb_desc {
    uint32_t handle;
    uint32_t attr_offset;
    std::string uuid;
    uint8_t permissions;
    struct BluetopiaGattsDb_char* chr;
};

struct BluetopiaGattsDb_char {
    uint32_t handle;
    uint32_t attr_offset;
    std::string uuid;
    uint8_t properties;
    uint8_t permissions;
    BluetopiaGattsDb_service* service;
    std::vector<BluetopiaGattsDb_desc*> descs;
};

struct BluetopiaGattsDb_table; // the attribute table while registered

struct BluetopiaGattsDb_service {
    uint8_t enabled;
    uint8_t registered;
    uint32_t handle;
    unsigned service_id;
    uint32_t kind; // 0 primary, 1 secondary
    std::string uuid;
    uint32_t entry_count;
    BluetopiaGattsDb_table* table;
    uint16_t start, end;
    std::vector<BluetopiaGattsDb_service*> parents;
    std::vector<BluetopiaGattsDb_service*> children;
    std::vector<BluetopiaGattsDb_char*> chars;
    BTS_GATT_Server_Event_Callback_t cb;
    void* cb_ctx;
};

// What a server request or a notification resolves to.
struct BluetopiaGattsDb_attr {
    uint32_t kind;       // BTS_GATT_Attribute_Kind_t of its entry
    unsigned service_id; // the stack's
    uint32_t attr_offset;
    uint32_t handle;         // the driver's
    uint32_t service_handle; // the driver handle of the service holding it
};

struct BluetopiaGattsDb {
    uint32_t magic;
    uint8_t stopped;
    uint8_t stack_gone; // the stack died: unregistration does not call it
    unsigned stack_id;
    QorvBle_log_cb log;
    BluetopiaError* err;
    BluetopiaGattsDb_change_hook hook;
    void* hook_ctx;
    BTS_GATT_Server_Event_Callback_t event_cb; // the server's, given to every registration
    void* event_ctx;
    uint32_t last_handle;
    uint32_t gas_handle;
    std::set<uint32_t> in_use;
    std::vector<BluetopiaGattsDb_service*> services;
    // Handle -> owning service, for every handle in use.
    std::unordered_map<uint32_t, BluetopiaGattsDb_service*> owner;
    std::unordered_map<unsigned, BluetopiaGattsDb_service*> by_service_id;
};

int BluetopiaGattsDb_init(BluetopiaGattsDb** out, unsigned stack_id, QorvBle_log_cb log, BluetopiaError* err,
                          BluetopiaGattsDb_change_hook hook, void* hook_ctx, BTS_GATT_Server_Event_Callback_t event_cb,
                          void* event_ctx);
int BluetopiaGattsDb_resume(BluetopiaGattsDb* db, unsigned stack_id);
int BluetopiaGattsDb_stop(BluetopiaGattsDb* db);
int BluetopiaGattsDb_deinit(BluetopiaGattsDb* db);

// Slots 25 to 39 (their argument checks are done by the slot).
int BluetopiaGattsDb_primary_services_get(BluetopiaGattsDb* db, QorvBle_s* ble, QorvBleGatts_primary_services_cb cb,
                                          void* ctx);
int BluetopiaGattsDb_service_add(BluetopiaGattsDb* db, uint32_t kind, const char* uuid, uint8_t enabled,
                                 uint32_t* handle);
int BluetopiaGattsDb_included_service_add(BluetopiaGattsDb* db, uint32_t kind, const char* uuid, uint8_t enabled,
                                          uint32_t parent, uint32_t* handle);
int BluetopiaGattsDb_service_ref_add(BluetopiaGattsDb* db, uint32_t service, uint32_t parent);
int BluetopiaGattsDb_service_ref_remove(BluetopiaGattsDb* db, uint32_t service, uint32_t parent);
int BluetopiaGattsDb_service_remove(BluetopiaGattsDb* db, uint32_t service);
int BluetopiaGattsDb_service_get(BluetopiaGattsDb* db, QorvBle_s* ble, uint32_t service, QorvBleGatts_service_cb cb,
                                 void* ctx);
int BluetopiaGattsDb_service_enable(BluetopiaGattsDb* db, uint32_t service, bool enable);
int BluetopiaGattsDb_char_add(BluetopiaGattsDb* db, const char* uuid, uint8_t properties, uint8_t permissions,
                              uint32_t service, uint32_t* handle);
int BluetopiaGattsDb_char_remove(BluetopiaGattsDb* db, uint32_t chr);
int BluetopiaGattsDb_char_get(BluetopiaGattsDb* db, QorvBle_s* ble, uint32_t chr, QorvBleGatts_char_cb cb, void* ctx);
int BluetopiaGattsDb_desc_add(BluetopiaGattsDb* db, const char* uuid, uint8_t permissions, uint32_t chr,
                              uint32_t* handle);
int BluetopiaGattsDb_desc_remove(BluetopiaGattsDb* db, uint32_t desc);
int BluetopiaGattsDb_desc_get(BluetopiaGattsDb* db, QorvBle_s* ble, uint32_t desc, QorvBleGatts_desc_cb cb, void* ctx);

// Lookups for the server.
int BluetopiaGattsDb_find_by_attr(BluetopiaGattsDb* db, unsigned service_id, uint32_t attr_offset,
                                  BluetopiaGattsDb_attr* out);
int BluetopiaGattsDb_find_by_handle(BluetopiaGattsDb* db, uint32_t handle, BluetopiaGattsDb_attr* out);
// Whether an entry kind is a descriptor's.
bool BluetopiaGattsDb_is_descriptor(uint32_t kind);
// The stack's database lock (1) or unlock (0); 0 or 1.
int BluetopiaGattsDb_lock(BluetopiaGattsDb* db, uint8_t lock);

#endif
