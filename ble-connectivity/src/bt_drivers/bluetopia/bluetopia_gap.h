// GAP module: the controller's public address, the scanner, the advertiser
// pool and the connection pool, started and stopped together.
#ifndef QORV_BT_DRIVERS_BLUETOPIA_GAP_H
#define QORV_BT_DRIVERS_BLUETOPIA_GAP_H

#include "bt_drivers/bluetopia/bluetopia_gap_advs.h"
#include "bt_drivers/bluetopia/bluetopia_gap_conns.h"
#include "bt_drivers/bluetopia/bluetopia_gap_scan.h"

#define BLUETOPIA_GAP_MAGIC 0xfeedfaceu

struct BluetopiaGap {
    uint32_t magic;
    std::atomic<uint8_t> stopped;
    unsigned stack_id;
    QorvBle_log_cb log;
    BluetopiaError* err;
    BluetopiaGapScn* scn;
    BluetopiaGapAdvs* advs;
    BluetopiaGapConns* conns;
};

int BluetopiaGap_init(BluetopiaGap** out, BluetopiaBsc* bsc, BluetopiaHci* hci, BluetopiaGatt* gatt, unsigned stack_id,
                      QorvBle_log_cb log, BluetopiaError* err);
int BluetopiaGap_resume(BluetopiaGap* gap, unsigned stack_id);
int BluetopiaGap_stop(BluetopiaGap* gap);
int BluetopiaGap_deinit(BluetopiaGap* gap);
int BluetopiaGap_local_addr_get(BluetopiaGap* gap, QorvBle_addr_t* addr);
// Slot resolution: 0, or 2 for a wrong magic.
int BluetopiaGap_scn_get(BluetopiaGap* gap, BluetopiaGapScn** scn);
int BluetopiaGap_advs_get(BluetopiaGap* gap, BluetopiaGapAdvs** advs);
int BluetopiaGap_conns_get(BluetopiaGap* gap, BluetopiaGapConns** conns);

#endif
