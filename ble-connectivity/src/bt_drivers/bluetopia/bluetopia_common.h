// Shared helpers of the driver modules: log lines, address conversion,
// recursive mutexes.  Internal to the driver.
#ifndef QORV_BT_DRIVERS_BLUETOPIA_COMMON_H
#define QORV_BT_DRIVERS_BLUETOPIA_COMMON_H

#include <pthread.h>

#include "bt_drivers/bluetopia/bluetopia.h"
#include "btstack/btstack.h"

// A fault line names its source file under bt_drivers/bluetopia/ and line;
// each module defines kSrc.  Informational lines carry a tag in their text.
#define BT_LOG_AT(cb, level, fmt, ...)                                                                          \
    do {                                                                                                         \
        if (cb) (cb)((level), "bluetopia: [%s-%d] " fmt, kSrc, __LINE__, ##__VA_ARGS__);                         \
    } while (0)
#define BT_ERR(cb, fmt, ...) BT_LOG_AT(cb, 1, fmt, ##__VA_ARGS__)
#define BT_WARN(cb, fmt, ...) BT_LOG_AT(cb, 2, fmt, ##__VA_ARGS__)
#define BT_TAG(cb, level, fmt, ...)                                                                             \
    do {                                                                                                         \
        if (cb) (cb)((level), "bluetopia: " fmt, ##__VA_ARGS__);                                                 \
    } while (0)
#define BT_INFO(cb, fmt, ...) BT_TAG(cb, 3, fmt, ##__VA_ARGS__)
#define BT_DEBUG(cb, fmt, ...) BT_TAG(cb, 4, fmt, ##__VA_ARGS__)

// Stack addresses are least significant byte first; ours most significant first.
QorvBle_addr_t Bluetopia_addr_from_stack(uint32_t stack_type, const BTS_BD_ADDR_t* addr);
void Bluetopia_addr_to_stack(const QorvBle_addr_t* addr, uint32_t* stack_type, BTS_BD_ADDR_t* out);

// Creates a recursive mutex, logging each failing call; 0 or 1.
int Bluetopia_recursive_mutex_init(pthread_mutex_t* m, QorvBle_log_cb log);

#endif
