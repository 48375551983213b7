// GATT module: the driver's link to the stack's GATT layer.  Initialises it
// and its packet queuing, owns the GATT server (and later the GATT client),
// and hands the stack's GATT connection events on.
#ifndef QORV_BT_DRIVERS_BLUETOPIA_GATT_H
#define QORV_BT_DRIVERS_BLUETOPIA_GATT_H

#include <pthread.h>

#include <atomic>

#include "bt_drivers/bluetopia/bluetopia_gatt_server.h"

#define BLUETOPIA_GATT_MAGIC 0xd00d2badu

struct BluetopiaGatt {
    uint32_t magic;
    std::atomic<uint8_t> stopped;
    BluetopiaBsc* bsc;
    std::atomic<unsigned> stack_id;
    QorvBle_log_cb log;
    BluetopiaError* err;
    uint32_t max_queued_packets;
    BluetopiaGattServer* server;
    uint8_t server_enabled; // request callbacks were given
    pthread_mutex_t mutex;
};

int BluetopiaGatt_init(BluetopiaGatt** out, BluetopiaBsc* bsc, unsigned stack_id, const QorvBleGatts_cbs_t* cbs,
                       const BluetopiaCfg* cfg, QorvBle_log_cb log, BluetopiaError* err);
int BluetopiaGatt_resume(BluetopiaGatt* gatt, unsigned stack_id);
int BluetopiaGatt_stop(BluetopiaGatt* gatt);
int BluetopiaGatt_deinit(BluetopiaGatt* gatt);
// Slot resolution of the GATT server: 0, or 2 for a wrong magic.
int BluetopiaGatt_server_get(BluetopiaGatt* gatt, BluetopiaGattServer** server);



// Resolutions the GATT slots need from the driver as a whole: the GATT
// module of a device handle and of a connection handle; 0, 1 or 2.
int Bluetopia_gatt_of_device(QorvBle_s* ble, BluetopiaGatt** gatt);
int Bluetopia_gatt_of_connection(QorvBleConn_s* conn, BluetopiaGatt** gatt);

// Fills the GATT server slots 25 to 44 of a table.
void BluetopiaGatt_fill_server_slots(QorvBt_t* bt);
#endif
