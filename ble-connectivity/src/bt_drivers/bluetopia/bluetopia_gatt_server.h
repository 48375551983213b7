// GATT server: serves the local attribute database to connected peers.
// Every read and write of a value or descriptor becomes a transaction handed
// to the caller's request callbacks and answered later through slots 41 to
// 44; long writes are queued and executed one by one; notifications and
// indications go out through slot 40, one indication in flight per peer.
// A notification or indication the stack's full queue refuses waits in
// order and goes when the stack reports room: the caller's callback tells
// when it is sent (an indication's, when it is confirmed).  What waits for
// one peer is bounded (BLUETOPIA_GATT_SERVER_MAX_WAITING_BYTES): past it slot
// 40 refuses with 20, keeps what waits, and takes more once the peer reads.
#ifndef QORV_BT_DRIVERS_BLUETOPIA_GATT_SERVER_H
#define QORV_BT_DRIVERS_BLUETOPIA_GATT_SERVER_H

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "bt_drivers/bluetopia/bluetopia_bsc.h"
#include "bt_drivers/bluetopia/bluetopia_config.h"
#include "bt_drivers/bluetopia/bluetopia_gatt_server_db.h"

#define BLUETOPIA_GATT_SERVER_MAGIC 0x1badb002u
#define BLUETOPIA_GATT_SERVER_CONN_MAGIC 0xeb21904du

// Bytes of notifications and indications one connection may hold waiting for
// its peer, each value counted with 1 KiB more for what it holds on its way.
// A client that notifies faster than the phone reads would otherwise grow
// the daemon without end; the setup link, one notification in flight at a
// time, stays far below.
#define BLUETOPIA_GATT_SERVER_MAX_WAITING_BYTES (256u * 1024u)

struct BluetopiaGas;

struct BluetopiaGattServer_prepared {
    unsigned service_id;
    uint32_t attr_offset;
    uint32_t trans_id;
    uint32_t value_offset;
    std::vector<uint8_t> value;
};

struct BluetopiaGattServer_indication {
    uint32_t handle;
    uint32_t trans_id; // the stack's, once sent
    std::vector<uint8_t> value;
    QorvBleGatts_notify_cb cb;
    void* ctx;
};

// A notification the stack had no room for, sent when it has.
struct BluetopiaGattServer_notification {
    uint32_t handle;
    std::vector<uint8_t> value;
    QorvBleGatts_notify_cb cb;
    void* ctx;
};

// One per connection, from its link or its GATT bearer, whichever comes
// first (paired as bluetopia_gatt_pairing.h tells): slots find it by the
// connection, the stack's events by the bearer's identifier.
struct BluetopiaGattServer_conn {
    uint32_t magic;
    uint8_t addr[6]; // most significant first
    QorvBleConn_s* conn;
    uint32_t conn_id; // the stack's
    uint8_t linked;
    uint8_t connected;
    uint16_t sc_cccd;
    uint8_t sc_due;
    uint8_t busy;
    BluetopiaGattsDb_attr attr; // of the open transaction
    uint32_t trans_id;
    uint8_t exec_in_progress;
    uint8_t exec_idle;
    uint32_t exec_trans_id; // of the execute write request being served
    std::deque<BluetopiaGattServer_prepared> prepared;
    std::deque<BluetopiaGattServer_indication> indications;
    std::deque<BluetopiaGattServer_notification> notifications; // waiting for room, in order
    size_t waiting_bytes; // of `indications` and `notifications`, as BLUETOPIA_GATT_SERVER_MAX_WAITING_BYTES counts
    uint8_t waiting_full; // refused one since the peer last took one (logged once)
};

struct BluetopiaGattServer {
    uint32_t magic;
    std::atomic<uint8_t> stopped;
    BluetopiaBsc* bsc;
    std::atomic<unsigned> stack_id;
    QorvBle_log_cb log;
    BluetopiaError* err;
    QorvBleGatts_cbs_t cbs;
    uint32_t max_prepared_writes;
    pthread_mutex_t mutex;
    uint8_t db_changed;
    BluetopiaGattsDb* db;
    const BluetopiaCfg_gas_t* gas_cfg;
    BluetopiaGas* gas;
    std::vector<BluetopiaGattServer_conn*> conns;
};

int BluetopiaGattServer_init(BluetopiaGattServer** out, BluetopiaBsc* bsc, unsigned stack_id,
                             const QorvBleGatts_cbs_t* cbs, const BluetopiaCfg* cfg, QorvBle_log_cb log,
                             BluetopiaError* err);
int BluetopiaGattServer_resume(BluetopiaGattServer* server, unsigned stack_id);
int BluetopiaGattServer_stop(BluetopiaGattServer* server);
int BluetopiaGattServer_deinit(BluetopiaGattServer* server);

// Connection hooks of the GATT module.
int BluetopiaGattServer_connection_link(BluetopiaGattServer* server, QorvBleConn_s* conn, const uint8_t addr[6]);
int BluetopiaGattServer_connection_unlink(BluetopiaGattServer* server, QorvBleConn_s* conn, const uint8_t addr[6]);

// Stack events: the request events of every registered service, and the
// GATT connection events the GATT module hands on.
void BluetopiaGattServer_event(unsigned int stack_id, const BTS_GATT_Event_t* event, void* param);
void BluetopiaGattServer_connection_event(BluetopiaGattServer* server, const BTS_GATT_Event_t* event);

// Slots: the database (25 to 39) under the stack lock and the server mutex,
// and the per-connection operations (40 to 44).
int BluetopiaGattServer_lock(BluetopiaGattServer* server);
int BluetopiaGattServer_unlock(BluetopiaGattServer* server);
int BluetopiaGattServer_char_value_notification_send(BluetopiaGattServer* server, QorvBleConn_s* conn,
                                                     uint32_t handle, uint32_t len, const uint8_t* data,
                                                     uint8_t indicate, QorvBleGatts_notify_cb cb, void* ctx);
int BluetopiaGattServer_attr_value_read_rsp_send(BluetopiaGattServer* server, QorvBleConn_s* conn, uint32_t handle,
                                                 uint32_t status, uint32_t len, const uint8_t* data);
int BluetopiaGattServer_attr_value_write_rsp_send(BluetopiaGattServer* server, QorvBleConn_s* conn, uint32_t handle,
                                                  uint32_t status);

// For the generic access service: answers the open transaction of `rec`.
int BluetopiaGattServer_rec_read_rsp(BluetopiaGattServer* server, BluetopiaGattServer_conn* rec, uint32_t status,
                                     uint32_t len, const uint8_t* data);
int BluetopiaGattServer_rec_write_rsp(BluetopiaGattServer* server, BluetopiaGattServer_conn* rec, uint32_t status);

// Sends the queued indications in order until the stack takes one; those
// it refuses complete with their error, except for lack of room: then the
// first waits for the stack's room.
void BluetopiaGattServer_indications_send(BluetopiaGattServer* server, BluetopiaGattServer_conn* rec);

// Service Changed (sc_due: 1 due, 2 sent and not yet confirmed).  At the
// release of the server's mutex after the database changed; after a value
// confirmation (true while a Service Changed waits for its own); and the
// stack's events about the peers' configurations and confirmations.
void BluetopiaGattServer_service_changed_release(BluetopiaGattServer* server);
bool BluetopiaGattServer_service_changed_after_confirmation(BluetopiaGattServer* server, BluetopiaGattServer_conn* rec);
void BluetopiaGattServer_service_changed_event(BluetopiaGattServer* server, const BTS_GATT_Event_t* event);

// ATT error code of a driver GATT status 0..24.
uint8_t BluetopiaGattServer_att_error(uint32_t status);

#endif
