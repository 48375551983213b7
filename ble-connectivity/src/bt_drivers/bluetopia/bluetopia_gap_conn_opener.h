// Connection opener: hands the pool's connection objects to the stack.  One
// central attempt runs at a time, 10.2 s each, round robin until each one
// connects, fails or is closed; peripheral opens start at once.  It has no
// lock of its own: everything runs under the pool's mutex.
#ifndef QORV_BT_DRIVERS_BLUETOPIA_GAP_CONN_OPENER_H
#define QORV_BT_DRIVERS_BLUETOPIA_GAP_CONN_OPENER_H

#include <deque>

#include "bt_drivers/bluetopia/bluetopia_gap_conn.h"

#define BLUETOPIA_GAP_CONN_OPENER_MAGIC 0xb25a3b12u
#define BLUETOPIA_GAP_CONN_ATTEMPT_MS 10200u

struct BluetopiaGapConnOpener {
    uint32_t magic;
    uint8_t stopped;
    BluetopiaBsc* bsc;
    QorvBle_log_cb log;
    BluetopiaError* err;
    pthread_mutex_t* mutex;
    BluetopiaBsc_timer_t* timer;
    std::deque<BluetopiaGapConn*> queue;
    BluetopiaGapConn* current;
    uint8_t cancel_requested;
};

int BluetopiaGapConnOpener_init(BluetopiaGapConnOpener** out, BluetopiaBsc* bsc, pthread_mutex_t* mutex,
                                QorvBle_log_cb log, BluetopiaError* err);
void BluetopiaGapConnOpener_deinit(BluetopiaGapConnOpener* op);
void BluetopiaGapConnOpener_resume(BluetopiaGapConnOpener* op);
void BluetopiaGapConnOpener_stop(BluetopiaGapConnOpener* op);
int BluetopiaGapConnOpener_enqueue(BluetopiaGapConnOpener* op, BluetopiaGapConn* gc);
int BluetopiaGapConnOpener_remove(BluetopiaGapConnOpener* op, BluetopiaGapConn* gc);
bool BluetopiaGapConnOpener_contains(BluetopiaGapConnOpener* op, BluetopiaGapConn* gc);
void BluetopiaGapConnOpener_open_cb(BluetopiaGapConn* gc, void* ctx);
void BluetopiaGapConnOpener_close_cb(BluetopiaGapConn* gc, int reason, void* ctx);

#endif
