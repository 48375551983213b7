// Generic access service (0x1800): the device name and the appearance from
// the driver configuration, answered by the driver itself.
#ifndef QORV_BT_DRIVERS_BLUETOPIA_GATT_GENERIC_ACCESS_SERVICE_H
#define QORV_BT_DRIVERS_BLUETOPIA_GATT_GENERIC_ACCESS_SERVICE_H

#include <cstdint>

#include "bt_drivers/bluetopia/bluetopia_gatt_server.h"

struct BluetopiaGas {
    QorvBle_log_cb log;
    void* ctx;
    BluetopiaGattServer* server;
    uint32_t service;
    uint32_t name_handle;
    char* name;
    uint32_t appearance_handle;
    uint16_t appearance;
};

// Under the stack lock and the server mutex; 0 or 1.
int BluetopiaGas_create(BluetopiaGas** out, BluetopiaGattServer* server, const BluetopiaCfg_gas_t* cfg,
                        QorvBle_log_cb log, void* ctx);
void BluetopiaGas_destroy(BluetopiaGas* gas);
// True when the request was the service's and is answered.
bool BluetopiaGas_read_request(BluetopiaGas* gas, BluetopiaGattServer_conn* rec, uint32_t handle, uint32_t offset);
bool BluetopiaGas_write_request(BluetopiaGas* gas, BluetopiaGattServer_conn* rec, uint32_t handle, uint32_t flags);
// Whether a UUID text names the generic attribute service 0x1801.
bool BluetopiaGas_is_generic_attribute(const char* uuid);

#endif
