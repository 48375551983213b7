// Connection object: runs one LE connection from the moment it is handed to
// the stack until the stack reports it ended, and tells the owner, the opener
// and the pool how it went.  Part of the GAP module; every operation runs
// under the stack lock and the pool's mutex.
#ifndef QORV_BT_DRIVERS_BLUETOPIA_GAP_CONN_H
#define QORV_BT_DRIVERS_BLUETOPIA_GAP_CONN_H

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "bt_drivers/bluetopia/bluetopia_bsc.h"
#include "bt_drivers/bluetopia/bluetopia_gap_advs.h"
#include "bt_drivers/bluetopia/bluetopia_gatt.h"
#include "bt_drivers/bluetopia/bluetopia_hci.h"

#define BLUETOPIA_GAP_CONN_MAGIC 0xccccccccu

enum BluetopiaGapConn_state_e {
    BLUETOPIA_GAP_CONN_CLOSED = 0,
    BLUETOPIA_GAP_CONN_OPENING = 1,
    BLUETOPIA_GAP_CONN_OPEN_WAITING = 2, // connected, the data length exchange still expected
    BLUETOPIA_GAP_CONN_OPEN = 3,
    BLUETOPIA_GAP_CONN_CLOSING = 4,
    BLUETOPIA_GAP_CONN_CLOSING_UNWANTED = 5, // a cancelled open completed anyway
    BLUETOPIA_GAP_CONN_REOPEN = 6,           // an open waits for the close to complete
};

enum BluetopiaGapConn_reason_e {
    BLUETOPIA_GAP_CONN_CANCELLED = 0,
    BLUETOPIA_GAP_CONN_DISCONNECTED = 1,
    BLUETOPIA_GAP_CONN_OPEN_FAILED = 2,
};

struct BluetopiaGapConn;
typedef void (*BluetopiaGapConn_open_cb)(BluetopiaGapConn* gc, void* ctx);
typedef void (*BluetopiaGapConn_close_cb)(BluetopiaGapConn* gc, int reason, void* ctx);

// The open record a pool open attaches to a connection object.
struct BluetopiaGapConn_rec {
    QorvBleConn_s* handle;
    uint8_t central;
    QorvBle_addr_t peer; // central: the open's address; peripheral: zero until known
    QorvBleAdv_s* adv;   // peripheral
    uint8_t adv_handle;  // peripheral
    QorvBleConn_phy_e phy;
    const QorvBleConn_cbs_t* cbs;
    BluetopiaGapConn_close_cb closed_hook;
    void* hook_ctx;
};

struct BluetopiaGapConn {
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
    pthread_mutex_t* mutex; // the pool's
    uint8_t central;
    QorvBle_addr_t peer; // most significant first
    uint32_t state;
    BluetopiaGapConn_open_cb open_cb;
    BluetopiaGapConn_close_cb close_cb;
    void* cb_ctx;
    uint8_t phy_deferred;    // asked for before the data length exchange ended
    uint8_t phy_changing;    // our PHY update waits for its completion
    uint8_t phy_retry;       // change again when it completes
    uint32_t phy_collisions; // LL collisions in a row
    QorvBleConn_phy_e requested_phy, current_phy;
    QorvBleConn_phy_e reported_phy; // the PHY the owner knows of
    QorvBleConn_params_t requested_params, current_params;
    uint8_t params_pending;  // our update request waits for the peer's answer
    uint8_t params_updating; // a peer's request we accepted waits for its completion
    uint8_t params_retry;    // request again when the procedure in progress ends
    uint32_t params_collisions;
    BluetopiaBsc_timer_t* event_timer;
    uint8_t rssi_deferred;            // asked for before the data length exchange ended
    uint8_t rssi_retries;             // reads left that may still give "not available"
    BluetopiaBsc_timer_t* rssi_timer; // the next of those reads
    uint8_t opened_reported; // the owner heard "opened"
    BluetopiaGapConn_rec* rec;
};

int BluetopiaGapConn_init(BluetopiaGapConn** out, BluetopiaBsc* bsc, BluetopiaHci* hci, BluetopiaGapAdvs* advs,
                          BluetopiaGatt* gatt, unsigned stack_id, pthread_mutex_t* mutex, QorvBle_log_cb log,
                          BluetopiaError* err);
void BluetopiaGapConn_deinit(BluetopiaGapConn* gc);
void BluetopiaGapConn_stop(BluetopiaGapConn* gc);
void BluetopiaGapConn_resume(BluetopiaGapConn* gc, unsigned stack_id);

int BluetopiaGapConn_open(BluetopiaGapConn* gc, BluetopiaGapConn_open_cb open_cb, BluetopiaGapConn_close_cb close_cb,
                          void* ctx);
int BluetopiaGapConn_open_cancel(BluetopiaGapConn* gc);
int BluetopiaGapConn_close(BluetopiaGapConn* gc);
// An LE event for this connection (from its own callback or the pool's
// router); false when it is not one the connection handles.
bool BluetopiaGapConn_event(BluetopiaGapConn* gc, const BTS_GAP_LE_Event_t* event);
// The stack callback given with a central create connection.
void BluetopiaGapConn_stack_event(unsigned int stack_id, const BTS_GAP_LE_Event_t* event, void* param);

// Connection parameters (1.25 ms intervals, 10 ms timeout): whether they are
// legal (7.5 ms to 4 s intervals, latency below 500, 100 ms to 32 s timeout
// long enough for the latency); the owner's request of an open connection;
// the stack's report of new parameters.
bool BluetopiaGapConn_params_valid(const QorvBleConn_params_t* params);
int BluetopiaGapConn_params_change(BluetopiaGapConn* gc, const QorvBleConn_params_t* params);
int BluetopiaGapConn_params_get(BluetopiaGapConn* gc, QorvBleConn_params_t* params);
void BluetopiaGapConn_params_updated(BluetopiaGapConn* gc, const BTS_Connection_Update_Complete_t* d);
void BluetopiaGapConn_params_requested(BluetopiaGapConn* gc, const BTS_Connection_Parameter_Request_t* d);
void BluetopiaGapConn_params_answered(BluetopiaGapConn* gc, const BTS_Connection_Parameter_Update_Response_t* d);

// PHY of an open connection: the owner's change (slot 18, central links
// only) and read (slot 19), and the stack's report of an update.  A change
// asked for before the data length exchange ended runs when it has.
int BluetopiaGapConn_phy_change(BluetopiaGapConn* gc, QorvBleConn_phy_e phy);
int BluetopiaGapConn_phy_get(BluetopiaGapConn* gc, QorvBleConn_phy_e* phy);
void BluetopiaGapConn_phy_updated(BluetopiaGapConn* gc, const BTS_PHY_Update_Complete_t* d);
// Runs a change deferred during the data length exchange.
void BluetopiaGapConn_phy_ready(BluetopiaGapConn* gc);
// The change a link asks for as it comes up: at its Connection Complete a
// central on a controller with coded PHY keeps the PHY it was opened on;
// when a phone's connection ended our advertising set, the link is offered
// every PHY the controller has.
void BluetopiaGapConn_phy_link_up(BluetopiaGapConn* gc, bool set_ended);
// Tells the owner the link's PHY once it has heard "opened" and when it
// differs from what it was last told.
void BluetopiaGapConn_phy_report(BluetopiaGapConn* gc);
// "1M", "2M", "CODED", "UNKNOWN" or "UNEXPECTED", as log lines print them.
const char* BluetopiaGapConn_phy_name(QorvBleConn_phy_e phy);
// Every PHY the controller supports as a stack mask (1M always).
uint32_t BluetopiaGapConn_phy_mask_all(const BluetopiaGapConn* gc);
// Sends a PHY change with `mask` for both directions (or notes a retry while
// one is in progress): 0, 11 (no PHY but 1M), 17 (tolerated stack refusal), 1.
int BluetopiaGapConn_phy_send(BluetopiaGapConn* gc, uint32_t mask);
// Counts an LL collision of a procedure: below 20 in a row its retry flag
// is set; the twentieth clears the count and the flag and gives true (the
// caller warns that it gives up).
bool BluetopiaGapConn_collided(uint32_t* collisions, uint8_t* retry);
// The tuning events of an open connection (parameters and PHY); false
// when the event is not one of them or has the wrong size.
bool BluetopiaGapConn_tune_event(BluetopiaGapConn* gc, const BTS_GAP_LE_Event_t* ev);

// RSSI of an open connection, reported through the owner's rssi callback;
// deferred until the data length exchange has ended.  Tune_reset clears the
// requests of a previous link; Tune_stop drops a pending retry; Tune_ready
// runs what was deferred, once the connection is fully open.
int BluetopiaGapConn_rssi_update(BluetopiaGapConn* gc);
void BluetopiaGapConn_tune_reset(BluetopiaGapConn* gc);
void BluetopiaGapConn_tune_stop(BluetopiaGapConn* gc);
void BluetopiaGapConn_tune_ready(BluetopiaGapConn* gc);

bool BluetopiaGapConn_idle(const BluetopiaGapConn* gc);
bool BluetopiaGapConn_is_open(const BluetopiaGapConn* gc);
// A peripheral connection whose advertiser still waits for a phone.
bool BluetopiaGapConn_waits_for_peer(const BluetopiaGapConn* gc);
// Whether an event's peer address is this connection's peer; logs the
// mismatch.
bool BluetopiaGapConn_is_peer(BluetopiaGapConn* gc, const uint8_t addr[6]);
// The address events of this connection carry, by state.
const uint8_t* BluetopiaGapConn_match_addr(const BluetopiaGapConn* gc);

#endif
