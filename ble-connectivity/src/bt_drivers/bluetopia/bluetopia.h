/*
 * Bluetopia driver: the one entry point of the controller daemon's radio road.
 *
 * BluetopiaBt_get() returns, by value, the operations table QorvBt_t: a fixed
 * capability block followed by 55 operation slots.  Every slot checks its
 * arguments, returns a small integer code (0 success, 1 failure, 2 bad state or
 * stopped module, 3..16 argument errors fixed per slot, 17+ module codes) and
 * never throws.  Callbacks come on the host stack's threads or on the driver's
 * reset thread; any buffer or record handed to a callback is valid only during
 * that call.
 *
 * Slots of a family whose module is not built yet are null, so the device
 * layer sees that family as unsupported (it derives its capabilities from the
 * block and from which slots are filled).  Slots 22 and 23 are always null.
 */
#ifndef QORV_BT_DRIVERS_BLUETOPIA_BLUETOPIA_H
#define QORV_BT_DRIVERS_BLUETOPIA_BLUETOPIA_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- common records ---------------------------------------------------- */

/* level: 1 error, 2 warning, 3 info, 4 debug; printf format and arguments. */
typedef void (*QorvBle_log_cb)(int level, const char* fmt, ...);

typedef enum QorvBle_addr_type_e {
    QORV_BLE_ADDR_TYPE_NONE = 0,
    QORV_BLE_ADDR_TYPE_PUBLIC = 1,
    QORV_BLE_ADDR_TYPE_RANDOM = 2,
} QorvBle_addr_type_e;

/* Address bytes most significant first, the order in which they print. */
typedef struct QorvBle_addr_t {
    QorvBle_addr_type_e type;
    uint8_t addr[6];
} QorvBle_addr_t;

/* 1 is accepted by the device layer but never reported by this driver. */
typedef enum QorvBle_status_e {
    QORV_BLE_STATUS_RUNNING = 0,
    QORV_BLE_STATUS_DISABLED = 1,
    QORV_BLE_STATUS_NOT_RUNNING = 2,
} QorvBle_status_e;

typedef struct QorvBle_buf_t {
    uint32_t len;
    const uint8_t* data;
} QorvBle_buf_t;

/* ---- capability block -------------------------------------------------- */

typedef struct QorvBle_caps_dev_t {
    uint32_t addr_types; /* bit 0 public, bit 1 random */
    uint8_t adv;
    uint8_t scan;
    uint8_t conn;
    uint8_t gatt_server;
    uint8_t gatt_client;
} QorvBle_caps_dev_t;

typedef struct QorvBle_caps_adv_t {
    uint32_t phys; /* bit 0 1M, bit 1 coded */
    uint8_t conn_adv;
    uint8_t scan_adv;
    uint8_t ext_adv;
    int8_t max_tx_power; /* dBm */
} QorvBle_caps_adv_t;

typedef struct QorvBle_caps_scn_t {
    uint32_t phys; /* bit 0 1M, bit 1 coded */
    uint8_t passive;
} QorvBle_caps_scn_t;

typedef struct QorvBle_caps_conn_t {
    uint32_t phys; /* bit 0 1M, bit 1 2M, bit 2 coded */
    uint16_t max_mtu;
    uint8_t cent_params_change;
    uint8_t peri_params_change;
    uint8_t cent_phy_change;
    uint8_t peri_phy_change;
    uint8_t latency_change;
    uint8_t duplicate_addr;
} QorvBle_caps_conn_t;

typedef struct QorvBle_caps_gatts_t {
    uint32_t max_char_len;
    uint32_t max_desc_len;
    uint8_t dynamic_db;
    uint8_t service_enable;
} QorvBle_caps_gatts_t;

typedef struct QorvBle_caps_gattc_t {
    uint32_t max_char_len;
    uint32_t max_desc_len;
    uint8_t write_no_rsp;
    uint8_t char_write_offset;
    uint8_t desc_write_offset;
} QorvBle_caps_gattc_t;

typedef struct QorvBle_caps_t {
    QorvBle_caps_dev_t dev;
    QorvBle_caps_adv_t adv;
    QorvBle_caps_scn_t scn;
    QorvBle_caps_conn_t conn;
    QorvBle_caps_gatts_t gatts;
    QorvBle_caps_gattc_t gattc;
} QorvBle_caps_t;

/* ---- handles ----------------------------------------------------------- */

/* Device handle: the driver context and the create record's user context. */
typedef struct QorvBle_s {
    void* ctx;
    void* user_ctx;
} QorvBle_s;

/* Advertiser handle: one word pointing to the driver's advertiser entry. */
typedef struct QorvBleAdv_s {
    void* entry;
} QorvBleAdv_s;

/* Connection handle: the driver's entry and the callback record's user context. */
typedef struct QorvBleConn_s {
    void* entry;
    void* user_ctx;
} QorvBleConn_s;

typedef void (*QorvBle_status_cb)(QorvBle_s* ble, QorvBle_status_e status);

/* ---- GATT server request callbacks (create record) --------------------- */

typedef void (*QorvBleGatts_char_read_cb)(QorvBleConn_s* conn, uint32_t handle, uint32_t offset);
typedef void (*QorvBleGatts_desc_read_cb)(QorvBleConn_s* conn, uint32_t handle, uint32_t offset);
typedef void (*QorvBleGatts_char_write_cb)(QorvBleConn_s* conn, uint32_t handle, bool rsp_needed,
                                           uint32_t offset, uint32_t len, const uint8_t* value);
typedef void (*QorvBleGatts_desc_write_cb)(QorvBleConn_s* conn, uint32_t handle, uint32_t offset,
                                           uint32_t len, const uint8_t* value);

typedef struct QorvBleGatts_cbs_t {
    QorvBleGatts_char_read_cb char_read;
    QorvBleGatts_desc_read_cb desc_read;
    QorvBleGatts_char_write_cb char_write;
    QorvBleGatts_desc_write_cb desc_write;
} QorvBleGatts_cbs_t;

/* Create record of slot 0; the driver copies what it keeps. */
typedef struct QorvBle_cfg_t {
    QorvBle_log_cb log_cb;
    QorvBle_status_cb status_cb;
    const QorvBleGatts_cbs_t* gatts_cbs; /* null: requests are not served */
    const char* cfg;                     /* driver configuration, JSON text */
    void* user_ctx;
} QorvBle_cfg_t;

/* ---- scanning (slots 10, 11) ------------------------------------------- */

/* PHY of a result; the scan parameters carry a mask of 1 << phy. */
typedef enum QorvBleScn_phy_e {
    QORV_BLE_SCN_PHY_1M = 0,
    QORV_BLE_SCN_PHY_CODED = 1,
} QorvBleScn_phy_e;

#define QORV_BLE_SCN_PHY_MASK_1M 0x1u
#define QORV_BLE_SCN_PHY_MASK_CODED 0x2u

typedef enum QorvBleScn_result_packet_type_e {
    QORV_BLE_SCN_PACKET_OTHER = 0,
    QORV_BLE_SCN_PACKET_CONN_UNDIRECTED = 1,
    QORV_BLE_SCN_PACKET_CONN_DIRECTED = 2,
    QORV_BLE_SCN_PACKET_SCAN_UNDIRECTED = 3,
    QORV_BLE_SCN_PACKET_NONCONN = 4,
} QorvBleScn_result_packet_type_e;

/* One complete advertisement: advertising data followed by scan response data. */
typedef struct QorvBleScn_result_t {
    QorvBle_addr_t addr;
    QorvBleScn_phy_e phy; /* always 1M for legacy scanning */
    int8_t rssi;          /* dBm */
    QorvBleScn_result_packet_type_e type;
    uint32_t data_len;
    const uint8_t* data;
} QorvBleScn_result_t;

typedef void (*QorvBleScn_result_cb)(QorvBle_s* ble, const QorvBleScn_result_t* result);

typedef struct QorvBleScn_cfg_t {
    QorvBleScn_result_cb result_cb;
    uint32_t phys;   /* QORV_BLE_SCN_PHY_MASK_* */
    uint32_t active; /* non-zero: active scanning with scan requests */
} QorvBleScn_cfg_t;

/* ---- advertising (slots 5..9) ------------------------------------------ */

typedef enum QorvBleAdv_phy_e {
    QORV_BLE_ADV_PHY_1M = 0,
    QORV_BLE_ADV_PHY_CODED = 1,
} QorvBleAdv_phy_e;

typedef struct QorvBleAdv_params_t {
    const QorvBle_addr_t* random_addr; /* null: the controller's public address */
    QorvBleAdv_phy_e phy;
    uint32_t channel_map; /* channels 37, 38, 39: 1..7 */
    int8_t tx_power;      /* dBm */
    uint16_t interval;    /* ms, 20..10240 */
} QorvBleAdv_params_t;

typedef struct QorvBleAdv_data_t {
    const QorvBle_buf_t* adv; /* null: none */
    const QorvBle_buf_t* rsp; /* null: none */
} QorvBleAdv_data_t;

/* ---- connections (slots 12..24) ---------------------------------------- */

typedef enum QorvBleConn_phy_e {
    QORV_BLE_CONN_PHY_UNKNOWN = 0,
    QORV_BLE_CONN_PHY_1M = 1,
    QORV_BLE_CONN_PHY_2M = 2,
    QORV_BLE_CONN_PHY_CODED = 3,
} QorvBleConn_phy_e;

typedef struct QorvBleConn_params_t {
    uint16_t max_interval; /* 1.25 ms units */
    uint16_t min_interval; /* 1.25 ms units */
    uint16_t latency;      /* connection events */
    uint16_t timeout;      /* 10 ms units */
} QorvBleConn_params_t;

typedef enum QorvBleGattc_notify_type_e {
    QORV_BLE_GATTC_NOTIFICATION = 0,
    QORV_BLE_GATTC_INDICATION = 1,
} QorvBleGattc_notify_type_e;

typedef void (*QorvBleGattc_notify_cb)(QorvBleConn_s* conn, uint32_t handle, QorvBleGattc_notify_type_e type,
                                       uint32_t len, const uint8_t* data);

/* A connection's GATT client record: one word, the notification callback. */
typedef struct QorvBleGattc_cbs_t {
    QorvBleGattc_notify_cb notify;
} QorvBleGattc_cbs_t;

typedef struct QorvBleConn_cbs_t {
    void (*opened)(QorvBleConn_s* conn, uint16_t mtu);
    void (*closed)(QorvBleConn_s* conn);
    void (*mtu_changed)(QorvBleConn_s* conn, uint16_t mtu);
    void (*phy_changed)(QorvBleConn_s* conn, QorvBleConn_phy_e phy);
    void (*params_changed)(QorvBleConn_s* conn, QorvBleConn_params_t params);
    void (*rssi)(QorvBleConn_s* conn, uint32_t result, int8_t rssi);
    const QorvBleGattc_cbs_t* gattc; /* null: no GATT client on this connection */
    void* user_ctx;
} QorvBleConn_cbs_t;

/* ---- GATT server database (slots 25..44) ------------------------------- */

typedef struct QorvBleGatts_handle_list_t {
    uint32_t count;
    uint32_t* handles;
} QorvBleGatts_handle_list_t;

typedef struct QorvBleGatts_service_t {
    uint32_t kind; /* 0 primary, 1 secondary */
    uint32_t handle;
    const char* uuid;
    uint8_t enabled;
    QorvBleGatts_handle_list_t parents;
    QorvBleGatts_handle_list_t children;
    QorvBleGatts_handle_list_t chars;
} QorvBleGatts_service_t;

typedef struct QorvBleGatts_char_t {
    uint32_t handle;
    uint32_t service;
    const char* uuid;
    uint8_t properties;
    uint8_t permissions; /* bit 0 readable, bit 1 writable */
    QorvBleGatts_handle_list_t descs;
} QorvBleGatts_char_t;

typedef struct QorvBleGatts_desc_t {
    uint32_t handle;
    uint32_t chr;
    const char* uuid;
    uint8_t permissions;
} QorvBleGatts_desc_t;

typedef void (*QorvBleGatts_primary_services_cb)(QorvBle_s* ble, const QorvBleGatts_handle_list_t* list, void* ctx);
typedef void (*QorvBleGatts_service_cb)(QorvBle_s* ble, const QorvBleGatts_service_t* service, void* ctx);
typedef void (*QorvBleGatts_char_cb)(QorvBle_s* ble, const QorvBleGatts_char_t* chr, void* ctx);
typedef void (*QorvBleGatts_desc_cb)(QorvBle_s* ble, const QorvBleGatts_desc_t* desc, void* ctx);
typedef void (*QorvBleGatts_notify_cb)(QorvBleConn_s* conn, uint32_t handle, uint32_t result, void* ctx);

/* ---- GATT client (slots 45..54) ---------------------------------------- */

/* 0 success, 1..19 ATT 0x01..0x13, 20..23 ATT 0xFC..0xFF, 24 any other. */
typedef enum QorvBleGattc_gatt_ecode_e {
    QORV_BLE_GATT_ECODE_SUCCESS = 0,
    QORV_BLE_GATT_ECODE_UNLIKELY = 14,
    QORV_BLE_GATT_ECODE_INSUFFICIENT_RESOURCES = 17,
    QORV_BLE_GATT_ECODE_OTHER = 24,
} QorvBleGattc_gatt_ecode_e;

typedef enum QorvBleGattc_error_e {
    QORV_BLE_GATTC_SUCCESS = 0,
    QORV_BLE_GATTC_FAILURE = 1,
    QORV_BLE_GATTC_BAD_STATE = 9,
    QORV_BLE_GATTC_BAD_MAGIC = 10,
    QORV_BLE_GATTC_ABORTED = 11,
} QorvBleGattc_error_e;

typedef struct QorvBleGattc_handle_list_t {
    uint32_t count;
    uint32_t* handles;
} QorvBleGattc_handle_list_t;

typedef struct QorvBleGattc_service_t {
    uint32_t secondary;
    uint32_t handle;
    const char* uuid;
    QorvBleGattc_handle_list_t included_by;
    QorvBleGattc_handle_list_t included;
    QorvBleGattc_handle_list_t chars;
} QorvBleGattc_service_t;

typedef struct QorvBleGattc_char_t {
    uint32_t handle;
    uint32_t service;
    const char* uuid;
    uint8_t properties;
    QorvBleGattc_handle_list_t descs;
} QorvBleGattc_char_t;

typedef struct QorvBleGattc_desc_t {
    uint32_t handle;
    uint32_t chr;
    const char* uuid;
} QorvBleGattc_desc_t;

typedef void (*QorvBleGattc_db_update_cb)(QorvBleConn_s* conn, QorvBleGattc_error_e result, void* ctx);
typedef void (*QorvBleGattc_primary_services_cb)(QorvBleConn_s* conn, const QorvBleGattc_handle_list_t* list,
                                                 void* ctx);
typedef void (*QorvBleGattc_service_cb)(QorvBleConn_s* conn, const QorvBleGattc_service_t* service, void* ctx);
typedef void (*QorvBleGattc_char_cb)(QorvBleConn_s* conn, const QorvBleGattc_char_t* chr, void* ctx);
typedef void (*QorvBleGattc_desc_cb)(QorvBleConn_s* conn, const QorvBleGattc_desc_t* desc, void* ctx);
typedef void (*QorvBleGattc_value_read_cb)(QorvBleConn_s* conn, uint32_t handle, QorvBleGattc_gatt_ecode_e status,
                                           uint32_t offset, uint32_t len, const uint8_t* data, void* ctx);
typedef void (*QorvBleGattc_value_write_cb)(QorvBleConn_s* conn, uint32_t handle, QorvBleGattc_gatt_ecode_e status,
                                            void* ctx);

/* ---- the operations table ---------------------------------------------- */

typedef struct QorvBt_t {
    QorvBle_caps_t caps;

    /* 0..4 device */
    QorvBle_s* (*ble_create)(const QorvBle_cfg_t* cfg);
    int (*ble_destroy)(QorvBle_s* ble);
    int (*ble_reset)(QorvBle_s* ble);
    int (*ble_addr_get)(QorvBle_s* ble, QorvBle_addr_t* addr);
    int (*ble_status_get)(QorvBle_s* ble, QorvBle_status_e* status);
    /* 5..9 advertising */
    QorvBleAdv_s* (*adv_create)(QorvBle_s* ble);
    int (*adv_destroy)(QorvBleAdv_s* adv);
    int (*adv_start)(QorvBleAdv_s* adv, const QorvBleAdv_params_t* params, QorvBleConn_s* conn);
    int (*adv_data_set)(QorvBleAdv_s* adv, const QorvBleAdv_data_t* data);
    int (*adv_stop)(QorvBleAdv_s* adv);
    /* 10, 11 scanning */
    int (*scn_start)(QorvBle_s* ble, const QorvBleScn_cfg_t* cfg);
    int (*scn_stop)(QorvBle_s* ble);
    /* 12..24 connections */
    QorvBleConn_s* (*conn_create)(QorvBle_s* ble, const QorvBleConn_cbs_t* cbs);
    int (*conn_destroy)(QorvBleConn_s* conn);
    int (*conn_device_get)(QorvBleConn_s* conn, QorvBle_s** ble);
    int (*conn_open)(QorvBleConn_s* conn, const QorvBle_addr_t* peer, QorvBleConn_phy_e phy);
    int (*conn_close)(QorvBleConn_s* conn);
    int (*conn_addr_get)(QorvBleConn_s* conn, QorvBle_addr_t* addr);
    int (*conn_phy_set)(QorvBleConn_s* conn, QorvBleConn_phy_e phy);
    int (*conn_phy_get)(QorvBleConn_s* conn, QorvBleConn_phy_e* phy);
    int (*conn_params_set)(QorvBleConn_s* conn, QorvBleConn_params_t params);
    int (*conn_params_get)(QorvBleConn_s* conn, QorvBleConn_params_t* params);
    void (*slot22_empty)(void);
    void (*slot23_empty)(void);
    int (*conn_rssi_request)(QorvBleConn_s* conn);
    /* 25..44 GATT server */
    int (*gatts_primary_services_get)(QorvBle_s* ble, QorvBleGatts_primary_services_cb cb, void* ctx);
    int (*gatts_service_add)(QorvBle_s* ble, const char* uuid, uint8_t enabled, uint32_t* handle);
    int (*gatts_included_service_add)(QorvBle_s* ble, uint32_t kind, const char* uuid, uint8_t enabled,
                                      uint32_t parent, uint32_t* handle);
    int (*gatts_service_ref_add)(QorvBle_s* ble, uint32_t service, uint32_t parent);
    int (*gatts_service_ref_remove)(QorvBle_s* ble, uint32_t service, uint32_t parent);
    int (*gatts_service_remove)(QorvBle_s* ble, uint32_t service);
    int (*gatts_service_get)(QorvBle_s* ble, uint32_t service, QorvBleGatts_service_cb cb, void* ctx);
    int (*gatts_service_enable)(QorvBle_s* ble, uint32_t service);
    int (*gatts_service_disable)(QorvBle_s* ble, uint32_t service);
    int (*gatts_char_add)(QorvBle_s* ble, const char* uuid, uint8_t properties, uint8_t permissions,
                          uint32_t service, uint32_t* handle);
    int (*gatts_char_remove)(QorvBle_s* ble, uint32_t chr);
    int (*gatts_char_get)(QorvBle_s* ble, uint32_t chr, QorvBleGatts_char_cb cb, void* ctx);
    int (*gatts_desc_add)(QorvBle_s* ble, const char* uuid, uint8_t permissions, uint32_t chr, uint32_t* handle);
    int (*gatts_desc_remove)(QorvBle_s* ble, uint32_t desc);
    int (*gatts_desc_get)(QorvBle_s* ble, uint32_t desc, QorvBleGatts_desc_cb cb, void* ctx);
    int (*gatts_char_value_notify)(QorvBleConn_s* conn, uint32_t handle, uint32_t len, const uint8_t* data,
                                   uint8_t indicate, QorvBleGatts_notify_cb cb, void* ctx);
    int (*gatts_char_value_read_rsp)(QorvBleConn_s* conn, uint32_t handle, uint32_t status, uint32_t len,
                                     const uint8_t* data);
    int (*gatts_desc_value_read_rsp)(QorvBleConn_s* conn, uint32_t handle, uint32_t status, uint32_t len,
                                     const uint8_t* data);
    int (*gatts_char_value_write_rsp)(QorvBleConn_s* conn, uint32_t handle, uint32_t status);
    int (*gatts_desc_value_write_rsp)(QorvBleConn_s* conn, uint32_t handle, uint32_t status);
    /* 45..54 GATT client */
    int (*gattc_db_update)(QorvBleConn_s* conn, QorvBleGattc_db_update_cb cb, void* ctx);
    int (*gattc_primary_services_get)(QorvBleConn_s* conn, QorvBleGattc_primary_services_cb cb, void* ctx);
    int (*gattc_service_get)(QorvBleConn_s* conn, uint32_t service, QorvBleGattc_service_cb cb, void* ctx);
    int (*gattc_char_get)(QorvBleConn_s* conn, uint32_t chr, QorvBleGattc_char_cb cb, void* ctx);
    int (*gattc_desc_get)(QorvBleConn_s* conn, uint32_t desc, QorvBleGattc_desc_cb cb, void* ctx);
    int (*gattc_char_value_read)(QorvBleConn_s* conn, uint32_t handle, uint32_t offset, uint32_t max_len,
                                 QorvBleGattc_value_read_cb cb, void* ctx);
    int (*gattc_desc_value_read)(QorvBleConn_s* conn, uint32_t handle, uint32_t offset, uint32_t max_len,
                                 QorvBleGattc_value_read_cb cb, void* ctx);
    int (*gattc_char_value_write)(QorvBleConn_s* conn, uint32_t handle, uint8_t with_rsp, uint32_t offset,
                                  uint32_t len, const uint8_t* data, QorvBleGattc_value_write_cb cb, void* ctx);
    int (*gattc_desc_value_write)(QorvBleConn_s* conn, uint32_t handle, uint32_t offset, uint32_t len,
                                  const uint8_t* data, QorvBleGattc_value_write_cb cb, void* ctx);
    int (*gattc_char_value_notify_confirm)(QorvBleConn_s* conn, uint32_t handle);
} QorvBt_t;

#define QORV_BT_SLOT_COUNT 55

/* The driver's whole operations table, the same on every call. */
QorvBt_t BluetopiaBt_get(void);

/* Whether operation slot `slot` (0..54) of `bt` is filled; 0 for a slot out of range. */
int QorvBt_slot_filled(const QorvBt_t* bt, unsigned slot);

#ifdef __cplusplus
}
#endif

#endif
