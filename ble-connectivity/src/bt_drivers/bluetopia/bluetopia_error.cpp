// Error policy of the driver.
#include "bt_drivers/bluetopia/bluetopia_error.h"

#include <unistd.h>

#include <cstdlib>
#include <new>

#include "bt_drivers/bluetopia/bluetopia_common.h"

namespace {

const char kSrc[] = "bt_drivers/bluetopia/bluetopia_error.cpp";

// Number of non-critical errors counted within one window that triggers a reset.
// BluetopiaError_check compares the count it just produced against it, so the third such error
// asks for a reset.
constexpr uint32_t kResetCount = 3;
// Quiet period in milliseconds after which a non-zero counter is cleared. Errors at 0 s, 10 s and
// 20 s reach a count of 3 and ask for a reset, while errors at 0 s and 40 s count 1 and then 1
// again.
constexpr uint64_t kCounterWindowMs = 30000;

// Pairs a host stack result code with its symbolic name for log messages.
struct CodeName {
    int code;
    const char* name;
};

// Searched linearly by BluetopiaError_name. A code absent from it and outside the -500 to -569 HCI
// range prints as "unknown".
const CodeName kNames[] = {
    {-1, "BTPS_ERROR_INVALID_PARAMETER"},
    {-2, "BTPS_ERROR_INVALID_BLUETOOTH_STACK_ID"},
    {-3, "BTPS_ERROR_STACK_INITIALIZATION_ERROR"},
    {-4, "BTPS_ERROR_HCI_INITIALIZATION_ERROR"},
    {-5, "BTPS_ERROR_GAP_INITIALIZATION_ERROR"},
    {-7, "BTPS_ERROR_L2CAP_INITIALIZATION_ERROR"},
    {-13, "BTPS_ERROR_DEBUG_CALLBACK_ALREADY_INSTALLED"},
    {-14, "BTPS_ERROR_HCI_DRIVER_ERROR"},
    {-15, "BTPS_ERROR_DEVICE_RESET_ERROR"},
    {-16, "BTPS_ERROR_HCI_RESPONSE_ERROR"},
    {-17, "BTPS_ERROR_HCI_TIMEOUT_ERROR"},
    {-18, "BTPS_ERROR_UNSUPPORTED_HCI_VERSION"},
    {-20, "BTPS_ERROR_UNKNOWN_HCI_BUFFER_SIZE"},
    {-21, "BTPS_ERROR_UNABLE_TO_REGISTER_EVENT_CALLBACK"},
    {-22, "BTPS_ERROR_UNABLE_TO_REGISTER_ACL_CALLBACK"},
    {-26, "BTPS_ERROR_L2CAP_NOT_INITIALIZED"},
    {-35, "BTPS_ERROR_ADDING_IDENTIFIER_INFORMATION"},
    {-36, "BTPS_ERROR_INVALID_CONNECTION_STATE"},
    {-37, "BTPS_ERROR_CHANNEL_NOT_IN_OPEN_STATE"},
    {-38, "BTPS_ERROR_INVALID_CID"},
    {-40, "BTPS_ERROR_MEMORY_ALLOCATION_ERROR"},
    {-41, "BTPS_ERROR_NEGOTIATED_MTU_EXCEEDED"},
    {-56, "BTPS_ERROR_GAP_NOT_INITIALIZED"},
    {-57, "BTPS_ERROR_DEVICE_HCI_ERROR"},
    {-59, "BTPS_ERROR_ADDING_CALLBACK_INFORMATION"},
    {-60, "BTPS_ERROR_DELETING_CALLBACK_INFORMATION"},
    {-61, "BTPS_ERROR_NO_CALLBACK_REGISTERED"},
    {-64, "BTPS_ERROR_INTERNAL_ERROR"},
    {-65, "BTPS_ERROR_INSUFFICIENT_BUFFER_SPACE"},
    {-66, "BTPS_ERROR_INSUFFICIENT_RESOURCES"},
    {-98, "BTPS_ERROR_DEVICE_NOT_CONNECTED"},
    {-99, "BTPS_ERROR_ACTION_NOT_ALLOWED"},
    {-101, "BTPS_ERROR_VS_HCI_ERROR"},
    {-103, "BTPS_ERROR_FEATURE_NOT_AVAILABLE"},
    {-104, "BTPS_ERROR_LOCAL_CONTROLLER_DOES_NOT_SUPPORT_LE"},
    {-105, "BTPS_ERROR_SCAN_ACTIVE"},
    {-107, "BTPS_ERROR_INVALID_DEVICE_ROLE_MODE"},
    {-108, "BTPS_ERROR_DEVICE_IS_SLAVE"},
    {-110, "BTPS_ERROR_READ_REMOTE_FEATURES_OUTSTANDING"},
    {-111, "BTPS_ERROR_CREATE_CONNECTION_OUTSTANDING"},
    {-112, "BTPS_ERROR_INVALID_CONNECTION_PARAMETERS"},
    {-115, "BTPS_ERROR_INVALID_RANDOM_ADDRESS"},
    {-116, "BTPS_ERROR_RANDOM_ADDRESS_IN_USE"},
    {-117, "BTPS_ERROR_PAIRING_ACTIVE"},
    {-118, "BTPS_ERROR_PAIRING_NOT_ACTIVE"},
    {-119, "BTPS_ERROR_INVALID_STATE"},
    {-120, "BTPS_ERROR_FEATURE_NOT_CURRENTLY_ACTIVE"},
    {-121, "BTPS_ERROR_CONNECTION_UPDATE_PROCEDURE_OUTSTANDING"},
    {-122, "BTPS_ERROR_RESOLVING_LIST_IN_USE"},
    {-123, "BTPS_ERROR_SECURE_CONNECTIONS_NOT_SUPPORTED"},
    {-124, "BTPS_ERROR_LE_SC_KEY_GENERATION_IN_PROGRESS"},
    {-125, "BTPS_ERROR_LE_SC_INVALID_PUBLIC_KEY"},
    {-1000, "BTGATT_ERROR_INVALID_PARAMETER"},
    {-1001, "BTGATT_ERROR_NOT_INITIALIZED"},
    {-1002, "BTGATT_ERROR_CONTEXT_ALREADY_EXISTS"},
    {-1004, "BTGATT_ERROR_INVALID_BLUETOOTH_STACK_ID"},
    {-1005, "BTGATT_ERROR_INSUFFICIENT_RESOURCES"},
    {-1006, "BTGATT_ERROR_INVALID_RESPONSE"},
    {-1007, "BTGATT_ERROR_INVALID_OPERATION"},
    {-1008, "BTGATT_ERROR_INVALID_HANDLE_VALUE"},
    {-1009, "BTGATT_ERROR_INVALID_CONNECTION_ID"},
    {-1010, "BTGATT_ERROR_OUTSTANDING_REQUEST_EXISTS"},
    {-1011, "BTGATT_ERROR_INVALID_SERVICE_TABLE_FORMAT"},
    {-1012, "BTGATT_ERROR_INVALID_TRANSACTION_ID"},
    {-1013, "BTGATT_ERROR_INSUFFICIENT_HANDLES"},
    {-1014, "BTGATT_ERROR_INVALID_OPERATION_REMOTE_DATABASE_OUT_OF_SYNC"},
};

// Result codes that request a reset at once instead of going through the counter. Each one is also
// listed in kNames, so its log line shows a name.
const int kCritical[] = {-2,   -3,   -4,   -5,   -7,   -13,  -14,  -15,  -18,  -20,   -26,   -56,   -57,  -64,
                         -101, -103, -104, -107, -108, -110, -111, -120, -121, -122, -123, -1001, -1002, -1004};

// Error codes 0x00..0x45 of the Bluetooth Core Specification; null: reserved.
const char* const kHciStatus[] = {
    "HCI_STATUS_CODE_SUCCESS",
    "HCI_STATUS_CODE_UNKNOWN_HCI_COMMAND",
    "HCI_STATUS_CODE_UNKNOWN_CONNECTION_IDENTIFIER",
    "HCI_STATUS_CODE_HARDWARE_FAILURE",
    "HCI_STATUS_CODE_PAGE_TIMEOUT",
    "HCI_STATUS_CODE_AUTHENTICATION_FAILURE",
    "HCI_STATUS_CODE_PIN_OR_KEY_MISSING",
    "HCI_STATUS_CODE_MEMORY_CAPACITY_EXCEEDED",
    "HCI_STATUS_CODE_CONNECTION_TIMEOUT",
    "HCI_STATUS_CODE_CONNECTION_LIMIT_EXCEEDED",
    "HCI_STATUS_CODE_SYNCHRONOUS_CONNECTION_LIMIT_TO_A_DEVICE_EXCEEDED",
    "HCI_STATUS_CODE_CONNECTION_ALREADY_EXISTS",
    "HCI_STATUS_CODE_COMMAND_DISALLOWED",
    "HCI_STATUS_CODE_CONNECTION_REJECTED_DUE_TO_LIMITED_RESOURCES",
    "HCI_STATUS_CODE_CONNECTION_REJECTED_DUE_TO_SECURITY_REASONS",
    "HCI_STATUS_CODE_CONNECTION_REJECTED_DUE_TO_UNACCEPTABLE_BD_ADDR",
    "HCI_STATUS_CODE_CONNECTION_ACCEPT_TIMEOUT_EXCEEDED",
    "HCI_STATUS_CODE_UNSUPPORTED_FEATURE_OR_PARAMETER_VALUE",
    "HCI_STATUS_CODE_INVALID_HCI_COMMAND_PARAMETERS",
    "HCI_STATUS_CODE_REMOTE_USER_TERMINATED_CONNECTION",
    "HCI_STATUS_CODE_REMOTE_DEVICE_TERMINATED_CONNECTION_DUE_TO_LOW_RESOURCES",
    "HCI_STATUS_CODE_REMOTE_DEVICE_TERMINATED_CONNECTION_DUE_TO_POWER_OFF",
    "HCI_STATUS_CODE_CONNECTION_TERMINATED_BY_LOCAL_HOST",
    "HCI_STATUS_CODE_REPEATED_ATTEMPTS",
    "HCI_STATUS_CODE_PAIRING_NOT_ALLOWED",
    "HCI_STATUS_CODE_UNKNOWN_LMP_PDU",
    "HCI_STATUS_CODE_UNSUPPORTED_REMOTE_FEATURE",
    "HCI_STATUS_CODE_SCO_OFFSET_REJECTED",
    "HCI_STATUS_CODE_SCO_INTERVAL_REJECTED",
    "HCI_STATUS_CODE_SCO_AIR_MODE_REJECTED",
    "HCI_STATUS_CODE_INVALID_LMP_PARAMETERS",
    "HCI_STATUS_CODE_UNSPECIFIED_ERROR",
    "HCI_STATUS_CODE_UNSUPPORTED_LMP_PARAMETER_VALUE",
    "HCI_STATUS_CODE_ROLE_CHANGE_NOT_ALLOWED",
    "HCI_STATUS_CODE_LMP_RESPONSE_TIMEOUT",
    "HCI_STATUS_CODE_LMP_ERROR_TRANSACTION_COLLISION",
    "HCI_STATUS_CODE_LMP_PDU_NOT_ALLOWED",
    "HCI_STATUS_CODE_ENCRYPTION_MODE_NOT_ACCEPTABLE",
    "HCI_STATUS_CODE_LINK_KEY_CANNOT_BE_CHANGED",
    "HCI_STATUS_CODE_REQUESTED_QOS_NOT_SUPPORTED",
    "HCI_STATUS_CODE_INSTANT_PASSED",
    "HCI_STATUS_CODE_PAIRING_WITH_UNIT_KEY_NOT_SUPPORTED",
    "HCI_STATUS_CODE_DIFFERENT_TRANSACTION_COLLISION",
    nullptr,
    "HCI_STATUS_CODE_QOS_UNACCEPTABLE_PARAMETER",
    "HCI_STATUS_CODE_QOS_REJECTED",
    "HCI_STATUS_CODE_CHANNEL_CLASSIFICATION_NOT_SUPPORTED",
    "HCI_STATUS_CODE_INSUFFICIENT_SECURITY",
    "HCI_STATUS_CODE_PARAMETER_OUT_OF_MANDATORY_RANGE",
    nullptr,
    "HCI_STATUS_CODE_ROLE_SWITCH_PENDING",
    nullptr,
    "HCI_STATUS_CODE_RESERVED_SLOT_VIOLATION",
    "HCI_STATUS_CODE_ROLE_SWITCH_FAILED",
    "HCI_STATUS_CODE_EXTENDED_INQUIRY_RESPONSE_TOO_LARGE",
    "HCI_STATUS_CODE_SECURE_SIMPLE_PAIRING_NOT_SUPPORTED_BY_HOST",
    "HCI_STATUS_CODE_HOST_BUSY_PAIRING",
    "HCI_STATUS_CODE_CONNECTION_REJECTED_DUE_TO_NO_SUITABLE_CHANNEL_FOUND",
    "HCI_STATUS_CODE_CONTROLLER_BUSY",
    "HCI_STATUS_CODE_UNACCEPTABLE_CONNECTION_PARAMETERS",
    "HCI_STATUS_CODE_ADVERTISING_TIMEOUT",
    "HCI_STATUS_CODE_CONNECTION_TERMINATED_DUE_TO_MIC_FAILURE",
    "HCI_STATUS_CODE_CONNECTION_FAILED_TO_BE_ESTABLISHED",
    "HCI_STATUS_CODE_MAC_CONNECTION_FAILED",
    "HCI_STATUS_CODE_COARSE_CLOCK_ADJUSTMENT_REJECTED_BUT_WILL_TRY_TO_ADJUST_USING_CLOCK_DRAGGING",
    "HCI_STATUS_CODE_TYPE0_SUBMAP_NOT_DEFINED",
    "HCI_STATUS_CODE_UNKNOWN_ADVERTISING_IDENTIFIER",
    "HCI_STATUS_CODE_LIMIT_REACHED",
    "HCI_STATUS_CODE_OPERATION_CANCELLED_BY_HOST",
    "HCI_STATUS_CODE_PACKET_TOO_LONG",
};
// Keeps the table exactly 0x46 entries long, so the index equals the status code for 0x00 through
// 0x45. BluetopiaError_hci_status_name and the -500 range of BluetopiaError_name depend on this.
static_assert(sizeof kHciStatus / sizeof kHciStatus[0] == 0x46, "HCI status table");

// A record is live only while the magic written by init is in place. The check and report calls
// treat a non-live record as absent: they do nothing and return their input.
bool Live(const BluetopiaError* err)
{
    return err && err->magic == BLUETOPIA_ERROR_MAGIC;
}

// Linear scan of kCritical. Any negative code not listed here goes through the error counter
// instead.
bool Critical(int code)
{
    for (int c : kCritical)
        if (c == code) return true;
    return false;
}

// Clears the counter before calling back, so the errors that led to this reset do not count toward
// the next one. With no callback registered, the reset is only this counter clear.
void RequestReset(BluetopiaError* err, int reason)
{
    err->counter.store(0);
    if (err->reset_cb) err->reset_cb(err, reason, err->reset_ctx);
}

} // namespace

// Time source for the counter window in BluetopiaError_check.
uint64_t BluetopiaError_now_ms(void)
{
    return BTS_Clock_Ms();
}

const char* BluetopiaError_hci_status_name(unsigned status)
{
    // Out-of-range statuses and the reserved null slots both give "unknown". For example, 0x2B
    // lands on a null slot.
    if (status >= sizeof kHciStatus / sizeof kHciStatus[0] || !kHciStatus[status]) return "unknown";
    return kHciStatus[status];
}

const char* BluetopiaError_name(int code)
{
    for (const auto& n : kNames)
        if (n.code == code) return n.name;
    // Codes -500 down to -569 carry an HCI status as their distance below -500. For example, -503
    // gives status 3, HCI_STATUS_CODE_HARDWARE_FAILURE.
    if (code <= -500 && code >= -569) return BluetopiaError_hci_status_name(unsigned(-500 - code));
    return "unknown";
}

const char* BluetopiaError_reason_name(int reason)
{
    switch (reason) {
    case BLUETOPIA_ERROR_STACK_CRITICAL_ERROR: return "BLUETOPIA_ERROR_STACK_CRITICAL_ERROR";
    case BLUETOPIA_ERROR_STACK_ERROR_COUNTER_DEPLETED: return "BLUETOPIA_ERROR_STACK_ERROR_COUNTER_DEPLETED";
    case BLUETOPIA_ERROR_STACK_CB_WAIT_TIMEOUT: return "BLUETOPIA_ERROR_STACK_CB_WAIT_TIMEOUT";
    case BLUETOPIA_ERROR_INTERNAL_OPERATION_FAILED: return "BLUETOPIA_ERROR_INTERNAL_OPERATION_FAILED";
    // Any value outside the reason enum logs as "unexpected", including a value passed to
    // BluetopiaError_report that is not one of the reasons.
    default: return "unexpected";
    }
}

int BluetopiaError_init(BluetopiaError** out, BluetopiaError_reset_cb reset_cb, void* ctx, QorvBle_log_cb log)
{
    if (!out) return 1;
    // Fails with 1 before anything is allocated when sysconf reports zero or negative support for
    // a monotonic clock.
    long clk = ::sysconf(_SC_MONOTONIC_CLOCK);
    if (clk <= 0) {
        BT_ERR(log, "Missing support for MONOTONIC_CLOCK: %d", int(clk));
        return 1;
    }
    // nothrow new makes an allocation failure return 1 instead of throwing. *out is written only
    // on success.
    auto* err = new (std::nothrow) BluetopiaError;
    if (!err) return 1;
    err->magic = BLUETOPIA_ERROR_MAGIC;
    err->log = log;
    err->reset_cb = reset_cb;
    err->reset_ctx = ctx;
    // Counter and timestamp start at zero, so the first error never takes the window-clear path,
    // which needs a non-zero counter.
    err->counter.store(0);
    err->last_ts.store(0);
    *out = err;
    return 0;
}

int BluetopiaError_deinit(BluetopiaError* err)
{
    if (!err) return 1;
    // Returns 1 for null and 2 for a record without the magic, and leaves such a record untouched.
    // The magic is cleared before delete, so the record no longer passes Live.
    if (err->magic != BLUETOPIA_ERROR_MAGIC) return 2;
    err->magic = 0;
    delete err;
    return 0;
}

int BluetopiaError_check(int result, const char* func, int line, BluetopiaError* err)
{
    // Non-negative results, and calls without a live module, pass straight through without
    // logging. Every path returns result unchanged, so a caller can wrap a stack call and still
    // test its value.
    if (result >= 0 || !Live(err)) return result;
    QorvBle_log_cb log = err->log;
    // Critical codes bypass both the counter and its timestamp, and request a reset every time
    // they occur.
    if (Critical(result)) {
        BT_ERR(log, "[%s-%d] Stack critical error [%s-%d]", func, line, BluetopiaError_name(result), result);
        RequestReset(err, BLUETOPIA_ERROR_STACK_CRITICAL_ERROR);
        return result;
    }
    // This load serves only the log line and the window test. The increment below starts from a
    // fresh load, because the counter may have been cleared in between.
    uint32_t counter = err->counter.load();
    BT_ERR(log, "[%s-%d] Stack error [%s-%d], counter: %d", func, line, BluetopiaError_name(result), result,
           int(counter));
    uint64_t now = BluetopiaError_now_ms();
    uint64_t last = err->last_ts.load();
    // The now > last test skips the clear when the clock reads 0 or lags the stored timestamp. In
    // that case the unsigned subtraction would wrap to a huge value and pass the window test.
    if (counter != 0 && now > last && now - last > kCounterWindowMs) {
        err->counter.store(0);
        BT_WARN(log, "Stack error counter cleared due timeout. Last ts: %llu, current ts: %llu",
                (unsigned long long)last, (unsigned long long)now);
    }
    err->last_ts.store(now);
    uint32_t prev = err->counter.load();
    // Atomic increment: when compare_exchange_weak fails it reloads prev, so on exit prev + 1 is
    // exactly the value this call stored.
    while (!err->counter.compare_exchange_weak(prev, prev + 1)) {
    }
    // Compares the count this call produced rather than a new load. With concurrent callers, more
    // than one may see a value at or above kResetCount before the reset zeroes it, and each of
    // them then requests a reset.
    if (prev + 1 >= kResetCount) RequestReset(err, BLUETOPIA_ERROR_STACK_ERROR_COUNTER_DEPLETED);
    return result;
}

int BluetopiaError_check_wl(int result, const char* func, int line, BluetopiaError* err, unsigned count,
                            const int* list)
{
    // A negative result found in list, even a critical one, is logged at debug level only and
    // touches neither the counter nor the timestamp. A null list, a zero count or an unlisted code
    // falls through to BluetopiaError_check.
    if (result < 0 && Live(err) && list) {
        for (unsigned i = 0; i < count; ++i) {
            if (list[i] == result) {
                BT_DEBUG(err->log, "[ERR] [%s-%d] Stack error white listed [%s-%d]", func, line,
                         BluetopiaError_name(result), result);
                return result;
            }
        }
    }
    return BluetopiaError_check(result, func, line, err);
}

int BluetopiaError_report(int reason, const char* func, int line, BluetopiaError* err)
{
    // Unlike BluetopiaError_check, this always requests a reset with the given reason and never
    // uses the error window. The reason comes back unchanged, and nothing happens without a live
    // module.
    if (!Live(err)) return reason;
    BT_ERR(err->log, "[%s-%d] Handled error [%s-%d]", func, line, BluetopiaError_reason_name(reason), reason);
    RequestReset(err, reason);
    return reason;
}
