// Connection pool: the LE connections of one driver.  Callers' connection
// instances (slot 12) are cheap and outlive restarts; an open binds one to
// one of 16 connection objects, as central (slot 15, through the opener) or
// as peripheral (connectable advertising, slot 7).  Part of the GAP module.
#ifndef QORV_BT_DRIVERS_BLUETOPIA_GAP_CONNS_H
#define QORV_BT_DRIVERS_BLUETOPIA_GAP_CONNS_H

#include <vector>

#include "bt_drivers/bluetopia/bluetopia_gap_conn.h"
#include "bt_drivers/bluetopia/bluetopia_gap_conn_opener.h"

#define BLUETOPIA_GAP_CONNS_MAGIC 0xc00010ffu
#define BLUETOPIA_GAP_CONN_ENTRY_MAGIC 0xbaaaaaadu
#define BLUETOPIA_GAP_CONNS_COUNT 16

struct BluetopiaGapConns;

// One per connection handle.
struct BluetopiaGapConns_entry {
    uint32_t magic;
    BluetopiaGapConns* pool;
    unsigned stack_id; // at create
    QorvBle_s* ble;
    QorvBleConn_s* handle;
    QorvBleConn_cbs_t cbs;
    QorvBleGattc_cbs_t gattc; // cbs.gattc points here when given
    BluetopiaGapConn* gc;     // while open or opening
};

struct BluetopiaGapConns {
    uint32_t magic;
    std::atomic<uint8_t> stopped;
    BluetopiaBsc* bsc;
    BluetopiaHci* hci;
    uint8_t le_features[8];
    BluetopiaGapAdvs* advs;
    BluetopiaGatt* gatt;
    std::atomic<unsigned> stack_id;
    QorvBle_log_cb log;
    BluetopiaError* err;
    pthread_mutex_t mutex; // recursive; shared with the connection objects and the opener
    std::vector<BluetopiaGapConns_entry*> entries;
    BluetopiaGapConn* conns[BLUETOPIA_GAP_CONNS_COUNT];
    BluetopiaGapConnOpener* opener;
};

int BluetopiaGapConns_init(BluetopiaGapConns** out, BluetopiaBsc* bsc, BluetopiaHci* hci, BluetopiaGapAdvs* advs,
                           BluetopiaGatt* gatt, unsigned stack_id, QorvBle_log_cb log, BluetopiaError* err);
int BluetopiaGapConns_resume(BluetopiaGapConns* pool, unsigned stack_id);
int BluetopiaGapConns_stop(BluetopiaGapConns* pool);
int BluetopiaGapConns_deinit(BluetopiaGapConns* pool);

// Slots 12 to 21 and 24 after their argument checks.
QorvBleConn_s* BluetopiaGapConns_create(BluetopiaGapConns* pool, QorvBle_s* ble, const QorvBleConn_cbs_t* cbs);
int BluetopiaGapConns_destroy(QorvBleConn_s* conn);
int BluetopiaGapConns_device_get(QorvBleConn_s* conn, QorvBle_s** ble);
int BluetopiaGapConns_open(QorvBleConn_s* conn, const QorvBle_addr_t* peer, QorvBleConn_phy_e phy);
int BluetopiaGapConns_close(QorvBleConn_s* conn, bool stop_adv, bool call_closed);
int BluetopiaGapConns_addr_get(QorvBleConn_s* conn, QorvBle_addr_t* addr);
int BluetopiaGapConns_phy_set(QorvBleConn_s* conn, QorvBleConn_phy_e phy);
int BluetopiaGapConns_phy_get(QorvBleConn_s* conn, QorvBleConn_phy_e* phy);
int BluetopiaGapConns_params_get(QorvBleConn_s* conn, QorvBleConn_params_t* params);
int BluetopiaGapConns_rssi_update(QorvBleConn_s* conn);
int BluetopiaGapConns_params_set(QorvBleConn_s* conn, const QorvBleConn_params_t* params);

// For the advertisers: a connectable start, the peer of a connection made
// through advertising, and the LE events of those connections.
int BluetopiaGapConns_accept(QorvBleConn_s* conn, QorvBleAdv_s* adv, QorvBleConn_phy_e phy);
int BluetopiaGapConns_peer_addr_set(QorvBleConn_s* conn, const QorvBle_addr_t* addr);
void BluetopiaGapConns_event(BluetopiaGapConns* pool, const BTS_GAP_LE_Event_t* event);

// The device handle's pool for the connection slots: 0, or 1/2 (resolution).
int Bluetopia_conns_of_device(QorvBle_s* ble, BluetopiaGapConns** pool);
// Fills the connection slots of a table.
void BluetopiaGapConns_fill_slots(QorvBt_t* bt);

#endif
