// Advertiser pool: callers' advertisers borrow one of the controller's
// advertising sets while they are started.  Part of the GAP module.
#ifndef QORV_BT_DRIVERS_BLUETOPIA_GAP_ADVS_H
#define QORV_BT_DRIVERS_BLUETOPIA_GAP_ADVS_H

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <vector>

#include "bt_drivers/bluetopia/bluetopia_bsc.h"
#include "bt_drivers/bluetopia/bluetopia_hci.h"

struct BluetopiaGapConns;

#define BLUETOPIA_GAP_ADVS_MAGIC 0xfadedeadu
#define BLUETOPIA_GAP_ADVS_ENTRY_MAGIC 0xd14d7db1u
#define BLUETOPIA_GAP_ADV_MAGIC 0x2a22e0ecu

enum BluetopiaGapAdv_state_e {
    BLUETOPIA_GAP_ADV_IDLE = 0,
    BLUETOPIA_GAP_ADV_SET_UP = 1,
    BLUETOPIA_GAP_ADV_ADVERTISING = 2,
};

// One advertising set of the controller.
struct BluetopiaGapAdv {
    uint32_t magic;
    std::atomic<uint8_t> stopped;
    BluetopiaHci* hci;
    uint8_t le_features[8];
    std::atomic<unsigned> stack_id;
    QorvBle_log_cb log;
    BluetopiaError* err;
    QorvBle_addr_t public_addr;
    uint8_t handle;
    uint8_t state;
    uint8_t scannable;
    uint8_t legacy;
    QorvBleConn_s* conn;
    BTS_Adv_Params_t legacy_params; // kept for the start
    // Ends of this set by a connecting peer that a stop met before their
    // event came (the stack refused the disable: the set had ended): the
    // event that still comes belongs to that advertising, not to a later
    // start of the set. Extended: Advertising Set Terminated events of this
    // handle; legacy: peripheral Connection Complete events.
    uint32_t ends_unheard;
    uint32_t legacy_ends_unheard;
};

// The data an advertiser keeps; a missing buffer stays missing.
struct BluetopiaGapAdvs_data {
    std::optional<std::vector<uint8_t>> adv, rsp;
};

struct BluetopiaGapAdvs_entry {
    uint32_t magic;
    QorvBle_s* ble;
    QorvBleAdv_s* handle;
    BluetopiaGapAdv* set; // lent while started
    BluetopiaGapAdvs_data data;
};

struct BluetopiaGapAdvs {
    uint32_t magic;
    std::atomic<uint8_t> stopped;
    BluetopiaBsc* bsc;
    BluetopiaHci* hci;
    uint8_t le_features[8];
    std::atomic<unsigned> stack_id;
    QorvBle_log_cb log;
    BluetopiaError* err;
    pthread_mutex_t mutex;
    std::vector<BluetopiaGapAdvs_entry*> advertisers; // creation order
    std::vector<BluetopiaGapAdv*> sets;               // ascending handles
    BluetopiaGapConns* conns; // takes the connections made through advertising
};

int BluetopiaGapAdvs_init(BluetopiaGapAdvs** out, BluetopiaBsc* bsc, BluetopiaHci* hci,
                          const QorvBle_addr_t* public_addr, unsigned stack_id, QorvBle_log_cb log,
                          BluetopiaError* err);
int BluetopiaGapAdvs_deinit(BluetopiaGapAdvs* advs);
int BluetopiaGapAdvs_stop(BluetopiaGapAdvs* advs);
int BluetopiaGapAdvs_resume(BluetopiaGapAdvs* advs, unsigned stack_id);

// Slots 5 to 9 after their argument checks.
QorvBleAdv_s* BluetopiaGapAdvs_create(BluetopiaGapAdvs* advs, QorvBle_s* ble);
int BluetopiaGapAdvs_destroy(BluetopiaGapAdvs* advs, QorvBleAdv_s* adv);
int BluetopiaGapAdvs_start(BluetopiaGapAdvs* advs, QorvBleAdv_s* adv, const QorvBleAdv_params_t* params,
                           QorvBleConn_s* conn);
int BluetopiaGapAdvs_data_set(BluetopiaGapAdvs* advs, QorvBleAdv_s* adv, const QorvBleAdv_data_t* data);
int BluetopiaGapAdvs_stop_adv(BluetopiaGapAdvs* advs, QorvBleAdv_s* adv);
// Starts the advertiser's set again with the pool's event callback.
int BluetopiaGapAdvs_restart(BluetopiaGapAdvs* advs, QorvBleAdv_s* adv);
// For the connection pool: the set number a started advertiser holds (0, or
// 18 when it holds none), and a stop that does not close its connection.
int BluetopiaGapAdvs_set_handle_of(QorvBleAdv_s* adv, uint8_t* handle);
int BluetopiaGapAdvs_stop_for_conn(BluetopiaGapAdvs* advs, QorvBleAdv_s* adv);
// The device handle an advertiser was created for, or null.
QorvBle_s* BluetopiaGapAdvs_ble_of(QorvBleAdv_s* adv);

#endif
