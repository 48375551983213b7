// LE scanner: one scan at a time, advertisements joined with their scan
// responses, devices aged out by a sweep timer.
#ifndef QORV_BT_DRIVERS_BLUETOPIA_GAP_SCAN_H
#define QORV_BT_DRIVERS_BLUETOPIA_GAP_SCAN_H

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "bt_drivers/bluetopia/bluetopia_bsc.h"
#include "bt_drivers/bluetopia/bluetopia_hci.h"

#define BLUETOPIA_GAP_SCN_MAGIC 0x5ca1ab1eu

struct BluetopiaGapScn_devices;

struct BluetopiaGapScn {
    uint32_t magic;
    std::atomic<uint8_t> stopped;
    std::atomic<unsigned> stack_id;
    QorvBle_log_cb log;
    BluetopiaError* err;
    uint8_t scanning;
    QorvBleScn_result_cb result_cb;
    BluetopiaGapScn_devices* devices; // heard devices, found by address at the same cost for any crowd
    BluetopiaBsc* bsc;
    BluetopiaBsc_timer_t* sweep_timer;
    pthread_mutex_t mutex;
    QorvBle_s* ble;
    BluetopiaHci* hci;
    uint8_t le_features[8];
    uint8_t active; // of the running scan
};

int BluetopiaGapScn_init(BluetopiaGapScn** out, BluetopiaBsc* bsc, BluetopiaHci* hci, unsigned stack_id,
                         QorvBle_log_cb log, BluetopiaError* err);
int BluetopiaGapScn_deinit(BluetopiaGapScn* scn);
int BluetopiaGapScn_stop(BluetopiaGapScn* scn);
int BluetopiaGapScn_resume(BluetopiaGapScn* scn, unsigned stack_id);

int BluetopiaGapScn_scn_start(BluetopiaGapScn* scn, QorvBle_s* ble, const QorvBleScn_cfg_t* cfg);
int BluetopiaGapScn_scn_stop(BluetopiaGapScn* scn);

#endif
