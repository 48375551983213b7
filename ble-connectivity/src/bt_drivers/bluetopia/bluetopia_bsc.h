// Stack access: opens and closes the host stack (with the recovery command),
// the HCI log, the lock order stack lock -> module mutex, and one-shot timers.
#ifndef QORV_BT_DRIVERS_BLUETOPIA_BSC_H
#define QORV_BT_DRIVERS_BLUETOPIA_BSC_H

#include <pthread.h>

#include <atomic>

#include "bt_drivers/bluetopia/bluetopia_config.h"
#include "bt_drivers/bluetopia/bluetopia_error.h"

#define BLUETOPIA_BSC_MAGIC 0xebebebebu

struct BluetopiaBsc_timer_entry;
// The word a timer's owner keeps; valid until the timer fired or was stopped.
struct BluetopiaBsc_timer_t {
    BluetopiaBsc_timer_entry* entry;
};
typedef void (*BluetopiaBsc_timer_cb)(BluetopiaBsc_timer_t* timer, void* ctx);

struct BluetopiaBsc_timer_entry {
    BluetopiaBsc_timer_entry* prev;
    BluetopiaBsc_timer_entry* next;
    BluetopiaBsc_timer_t* handle;
    unsigned timer_id;
    BluetopiaBsc_timer_cb cb;
    void* ctx;
};

struct BluetopiaBsc {
    uint32_t magic;
    std::atomic<uint8_t> stopped;
    std::atomic<unsigned> stack_id;
    unsigned log_id;
    QorvBle_log_cb log;
    BluetopiaError* err;
    pthread_mutex_t mutex;
    BluetopiaBsc_timer_entry* timers; // newest first
};

int BluetopiaBsc_init(BluetopiaBsc** out, const BluetopiaCfg* cfg, QorvBle_log_cb log, BluetopiaError* err);
int BluetopiaBsc_resume(BluetopiaBsc* bsc, const BluetopiaCfg* cfg);
int BluetopiaBsc_stop(BluetopiaBsc* bsc);
int BluetopiaBsc_deinit(BluetopiaBsc* bsc);

// The only way into the stack: the stack lock, then the module's mutex.
int BluetopiaBsc_mutex_lock(BluetopiaBsc* bsc, pthread_mutex_t* module_mutex);
int BluetopiaBsc_mutex_unlock(BluetopiaBsc* bsc, pthread_mutex_t* module_mutex);

BluetopiaBsc_timer_t* BluetopiaBsc_start_timer(BluetopiaBsc* bsc, uint32_t ms, BluetopiaBsc_timer_cb cb, void* ctx);
int BluetopiaBsc_stop_timer(BluetopiaBsc* bsc, BluetopiaBsc_timer_t* timer);

// 0 when stopped or not a stack access module.
unsigned BluetopiaBsc_stack_id(const BluetopiaBsc* bsc);

#endif
