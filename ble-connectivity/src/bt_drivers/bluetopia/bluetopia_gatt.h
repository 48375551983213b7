// GATT module: the driver's link to the stack's GATT layer.  Initialises it
// and its packet queuing, owns the GATT server (and later the GATT client),
// and hands the stack's GATT connection events on.
#ifndef QORV_BT_DRIVERS_BLUETOPIA_GATT_H
#define QORV_BT_DRIVERS_BLUETOPIA_GATT_H

#include <pthread.h>

#include <atomic>
#include <vector>

#include "bt_drivers/bluetopia/bluetopia_gatt_client.h"
#include "bt_drivers/bluetopia/bluetopia_gatt_server.h"

#define BLUETOPIA_GATT_MAGIC 0xd00d2badu
#define BLUETOPIA_GATT_CONN_MAGIC 0xbaadf00du

struct BluetopiaGatt;
// What a linked connection hears of its peer's GATT bearer: that it exists
// (at the link when it already did) and changes of its ATT MTU.
struct BluetopiaGatt_link_hooks {
    void (*connected)(void* ctx, BluetopiaGatt* gatt, const uint8_t addr[6], uint16_t mtu);
    void (*mtu_changed)(void* ctx, BluetopiaGatt* gatt, const uint8_t addr[6], uint16_t mtu);
};

// One per connection, from its GATT bearer or its link, whichever comes
// first (paired as bluetopia_gatt_pairing.h tells).
struct BluetopiaGatt_conn {
    uint32_t magic;
    uint8_t addr[6]; // most significant first
    QorvBleConn_s* conn; // while linked
    BluetopiaGatt_link_hooks hooks;
    void* ctx;
    uint16_t mtu; // 23 until the stack reports one
    uint32_t conn_id; // the stack's GATT connection identifier while connected
    uint8_t linked;
    uint8_t connected; // the stack's GATT bearer exists
    uint8_t server_linked;
    uint8_t client_linked;
};

struct BluetopiaGatt {
    uint32_t magic;
    std::atomic<uint8_t> stopped;
    BluetopiaBsc* bsc;
    std::atomic<unsigned> stack_id;
    QorvBle_log_cb log;
    BluetopiaError* err;
    uint32_t max_queued_packets;
    BluetopiaGattServer* server;
    BluetopiaGattClient* client;
    uint8_t server_enabled; // request callbacks were given
    pthread_mutex_t mutex;
    std::vector<BluetopiaGatt_conn*> conns;
};

int BluetopiaGatt_init(BluetopiaGatt** out, BluetopiaBsc* bsc, unsigned stack_id, const QorvBleGatts_cbs_t* cbs,
                       const BluetopiaCfg* cfg, QorvBle_log_cb log, BluetopiaError* err);
int BluetopiaGatt_resume(BluetopiaGatt* gatt, unsigned stack_id);
int BluetopiaGatt_stop(BluetopiaGatt* gatt);
int BluetopiaGatt_deinit(BluetopiaGatt* gatt);
// Slot resolution of the GATT server: 0, or 2 for a wrong magic.
int BluetopiaGatt_server_get(BluetopiaGatt* gatt, BluetopiaGattServer** server);
// Slot resolution of the GATT client: 0, or 2 for a wrong magic.
int BluetopiaGatt_client_get(BluetopiaGatt* gatt, BluetopiaGattClient** client);



// Links an open LE connection to the peer's GATT bearer and to the GATT
// server (and to the GATT client when `gattc` is given); `hooks` run under
// the stack lock, without the module's mutex.  0, 1, 2, or the server's code.
int BluetopiaGatt_link(BluetopiaGatt* gatt, QorvBleConn_s* conn, const uint8_t addr[6],
                       const BluetopiaGatt_link_hooks* hooks, void* ctx, const QorvBleGattc_cbs_t* gattc = nullptr);
int BluetopiaGatt_unlink(BluetopiaGatt* gatt, QorvBleConn_s* conn, const uint8_t addr[6]);
// A hook call that is due; made once the module's mutex is released, so
// that the module never waits for the connection pool's mutex.
struct BluetopiaGatt_hook_call {
    void (*fn)(void* ctx, BluetopiaGatt* gatt, const uint8_t addr[6], uint16_t mtu);
    void* ctx;
    uint8_t addr[6];
    uint16_t mtu;
    // A bearer that came to a linked connection: our ATT MTU exchange is
    // asked for on it once the module's mutex is released.
    uint8_t exchange;
    uint32_t conn_id;
};
// The stack's GATT connection events for the links (under the module's
// locks); true when `call` is to be made.  `call->exchange` may be set
// either way.
bool BluetopiaGatt_link_event(BluetopiaGatt* gatt, const BTS_GATT_Event_t* event, BluetopiaGatt_hook_call* call);
// The peer's answer to our ATT MTU exchange (under the module's locks): true
// when `call` is to be made.
bool BluetopiaGatt_link_exchanged(BluetopiaGatt* gatt, uint32_t conn_id, uint16_t mtu, BluetopiaGatt_hook_call* call);
// Drops every link: the stack and its GATT bearers are going.
void BluetopiaGatt_links_clear(BluetopiaGatt* gatt);

// Resolutions the GATT slots need from the driver as a whole: the GATT
// module of a device handle and of a connection handle; 0, 1 or 2.
int Bluetopia_gatt_of_device(QorvBle_s* ble, BluetopiaGatt** gatt);
int Bluetopia_gatt_of_connection(QorvBleConn_s* conn, BluetopiaGatt** gatt);

// Fills the GATT server slots 25 to 44 of a table.
void BluetopiaGatt_fill_server_slots(QorvBt_t* bt);
#endif
