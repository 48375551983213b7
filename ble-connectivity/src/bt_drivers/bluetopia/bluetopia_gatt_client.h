// GATT client: reads and writes of a peer's attribute values on our
// connections, the peer's notifications and indications, and a copy of the
// peer's database built by service discovery.  Owned by the GATT module.
#ifndef QORV_BT_DRIVERS_BLUETOPIA_GATT_CLIENT_H
#define QORV_BT_DRIVERS_BLUETOPIA_GATT_CLIENT_H

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "bt_drivers/bluetopia/bluetopia_bsc.h"
#include "bt_drivers/bluetopia/bluetopia_error.h"

#define BLUETOPIA_GATT_CLIENT_MAGIC 0xbaadf00du

struct BluetopiaGattClient_conn;
struct BluetopiaGattClient {
    uint32_t magic;
    std::atomic<uint8_t> stopped;
    BluetopiaBsc* bsc;
    std::atomic<unsigned> stack_id;
    QorvBle_log_cb log;
    BluetopiaError* err;
    pthread_mutex_t mutex;
    BluetopiaGattClient_conn* conns; // singly linked, in link order
    BluetopiaBsc_timer_t* retry_timer; // writes without response waiting for queue space
};

int BluetopiaGattClient_init(BluetopiaGattClient** out, BluetopiaBsc* bsc, unsigned stack_id, QorvBle_log_cb log,
                             BluetopiaError* err);
int BluetopiaGattClient_resume(BluetopiaGattClient* c, unsigned stack_id);
int BluetopiaGattClient_stop(BluetopiaGattClient* c);
int BluetopiaGattClient_deinit(BluetopiaGattClient* c);

// A connection with a GATT client record joins (conn_id and mtu: its GATT
// bearer's when it is already up, else 0 and 23) and leaves.  Requests
// pending at the unlink complete at once with an error.
int BluetopiaGattClient_connection_link(BluetopiaGattClient* c, QorvBleConn_s* conn, const uint8_t addr[6],
                                        const QorvBleGattc_cbs_t* cbs, uint32_t conn_id, uint16_t mtu);
int BluetopiaGattClient_connection_unlink(BluetopiaGattClient* c, QorvBleConn_s* conn, const uint8_t addr[6]);
// The GATT bearer of a linked connection, which the GATT module paired with
// it: its identifier and ATT MTU, at its connection and at each MTU update.
// Called by the GATT module under its mutex, so that a link and its
// bearer's event never cross.  Records are the connections', not the peer
// addresses': an older link of the same peer may not have left yet.
void BluetopiaGattClient_bearer(BluetopiaGattClient* c, QorvBleConn_s* conn, uint32_t conn_id, uint16_t mtu);
// The stack's GATT connection events: the peer's notifications and indications.
void BluetopiaGattClient_connection_event(BluetopiaGattClient* c, unsigned stack_id, const BTS_GATT_Event_t* event);

// Fills the GATT client slots 45 to 54 of a table.
void BluetopiaGattClient_fill_slots(QorvBt_t* bt);

#endif
