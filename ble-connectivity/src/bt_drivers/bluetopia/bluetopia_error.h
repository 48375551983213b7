// Error policy: judges every host stack result and asks for a reset when the
// stack looks unusable.
#ifndef QORV_BT_DRIVERS_BLUETOPIA_ERROR_H
#define QORV_BT_DRIVERS_BLUETOPIA_ERROR_H

#include <atomic>
#include <cstdint>

#include "bt_drivers/bluetopia/bluetopia.h"

#define BLUETOPIA_ERROR_MAGIC 0xbad22222u

enum BluetopiaError_reason_e {
    BLUETOPIA_ERROR_STACK_CRITICAL_ERROR = 0,
    BLUETOPIA_ERROR_STACK_ERROR_COUNTER_DEPLETED = 1,
    BLUETOPIA_ERROR_STACK_CB_WAIT_TIMEOUT = 2,
    BLUETOPIA_ERROR_INTERNAL_OPERATION_FAILED = 3,
};

struct BluetopiaError;
// Gets the error module, the reason and the context given at init.
typedef void (*BluetopiaError_reset_cb)(BluetopiaError* err, int reason, void* ctx);

struct BluetopiaError {
    uint32_t magic;
    QorvBle_log_cb log;
    BluetopiaError_reset_cb reset_cb;
    void* reset_ctx;
    std::atomic<uint32_t> counter;
    std::atomic<uint64_t> last_ts;
};

int BluetopiaError_init(BluetopiaError** out, BluetopiaError_reset_cb reset_cb, void* ctx, QorvBle_log_cb log);
int BluetopiaError_deinit(BluetopiaError* err);
int BluetopiaError_check(int result, const char* func, int line, BluetopiaError* err);
int BluetopiaError_check_wl(int result, const char* func, int line, BluetopiaError* err, unsigned count,
                            const int* list);
int BluetopiaError_report(int reason, const char* func, int line, BluetopiaError* err);

const char* BluetopiaError_name(int code);
const char* BluetopiaError_hci_status_name(unsigned status);
const char* BluetopiaError_reason_name(int reason);
// Milliseconds of the driver's monotonic clock; 0 when it cannot be read.
uint64_t BluetopiaError_now_ms(void);

#define BT_CHECK(result, err) BluetopiaError_check((result), __func__, __LINE__, (err))

#endif
