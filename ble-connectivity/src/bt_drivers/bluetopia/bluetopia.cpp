// The driver as a whole: create, destroy, the reset thread, status, and the
// operations table with its argument checks.
#include "bt_drivers/bluetopia/bluetopia.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <new>

#include "bt_drivers/bluetopia/bluetopia_bsc.h"
#include "bt_drivers/bluetopia/bluetopia_common.h"
#include "bt_drivers/bluetopia/bluetopia_config.h"
#include "bt_drivers/bluetopia/bluetopia_error.h"
#include "bt_drivers/bluetopia/bluetopia_gap.h"
#include "bt_drivers/bluetopia/bluetopia_gatt.h"
#include "bt_drivers/bluetopia/bluetopia_hci.h"

namespace {

const char kSrc[] = "bt_drivers/bluetopia/bluetopia.cpp";

// Tag written into every live context and compared by Resolve and ResetFromError; both the
// failed-create path and SlotDestroy set it to 0 before the context is deleted.
constexpr uint32_t kCtxMagic = 0xbaddcafe;
// After a failed reset attempt, the reset thread waits this long, counted from the failure, before
// it retries by itself.
constexpr uint32_t kRetrySeconds = 30;
// Pause between stopping the modules and resuming them in each reset attempt.
constexpr uint32_t kResetSleepMs = 300;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Sanitizers need far more stack than the thread's own work.
constexpr size_t kResetStack = 1u << 20;
#else
// 18432 bytes, that is 18 KiB, for the reset thread; StartResetThread applies it.
constexpr size_t kResetStack = 18432;
#endif

// Copied into every table by BluetopiaBt_get and read by the slot checks below: scn.phys 3 admits
// the 1M and coded masks, scn.passive 1 lets passive scans through, adv.phys 3 admits both
// advertising PHYs, and adv.max_tx_power caps tx_power at 20 dBm.
constexpr QorvBle_caps_t kCaps = {
    {3, 1, 1, 1, 1, 1},
    {3, 1, 1, 1, 20},
    {3, 1},
    {7, 517, 1, 1, 1, 0, 0, 0},
    {512, 512, 1, 1},
    {512, 512, 1, 1, 1},
};

// Per-device state behind QorvBle_s::ctx. SlotCreate value-initialises it, so every module pointer
// starts null, which Teardown relies on when create fails part way.
struct Ctx {
    uint32_t magic;
    // Back pointer handed to status_cb, so callbacks receive the caller's own handle.
    QorvBle_s* handle;
    QorvBle_log_cb log;
    QorvBle_status_cb status_cb;
    // Holds a QorvBle_status_e as int; atomic because SlotStatusGet reads it on caller threads
    // while the reset thread writes it.
    std::atomic<int> status;
    // Local address read once in SlotCreate; SlotAddrGet returns this copy.
    QorvBle_addr_t addr;
    // Joinable reset thread, joined by SlotDestroy or by StartResetThread's own cleanup.
    pthread_t reset_thread;
    // 1 while the reset thread can take a request; ResetFromError drops error reports while it is
    // 0, that is until create finishes and during each reset attempt.
    std::atomic<uint8_t> ready;
    // Created recursive by InitSync; it guards trigger and exit and is the mutex paired with
    // reset_cond.
    pthread_mutex_t reset_mutex;
    // Its clock is CLOCK_MONOTONIC, set in InitSync, and TimedWait's absolute deadline must be
    // read from that same clock.
    pthread_cond_t reset_cond;
    // Guarded by reset_mutex.
    uint8_t trigger;
    // Set by SlotDestroy, or by StartResetThread's cleanup, to end the reset thread; it wins over
    // trigger when both are set.
    uint8_t exit;
    // Plain mutex guarding reset_requested, taken by SlotReset and by the reset thread when a
    // resume succeeds.
    pthread_mutex_t request_mutex;
    // Guarded by request_mutex. Kept apart from the two flags above: the
    // compiler may read neighbouring bytes together, and these are written
    // under another lock.
    uint8_t reset_requested;
    // Module objects owned by the context, created in SlotCreate in the order cfg, err, bsc, hci,
    // gatt, gap and released in reverse by Teardown or SlotDestroy.
    BluetopiaBsc* bsc;
    BluetopiaHci* hci;
    BluetopiaGap* gap;
    BluetopiaGatt* gatt;
    BluetopiaCfg* cfg;
    BluetopiaError* err;
};

// Null for a null handle, a null ctx or a context whose magic is not kCtxMagic; callers turn that
// into code 2, and SlotAdvCreate turns it into a null advertiser.
Ctx* Resolve(QorvBle_s* ble)
{
    if (!ble) return nullptr;
    auto* ctx = static_cast<Ctx*>(ble->ctx);
    return ctx && ctx->magic == kCtxMagic ? ctx : nullptr;
}

// Stores first and then calls status_cb on the calling thread, so a callback that calls
// ble_status_get already sees the new value.
void SetStatus(Ctx* ctx, QorvBle_status_e s)
{
    ctx->status.store(int(s));
    if (ctx->status_cb) ctx->status_cb(ctx->handle, s);
}

// Sets trigger and wakes the reset thread.
void Trigger(Ctx* ctx)
{
    // If the lock fails, the flag is not set and the reset thread is not woken.
    int ret = pthread_mutex_lock(&ctx->reset_mutex);
    if (ret != 0) {
        BT_ERR(ctx->log, "Mutex lock failed with ret: %d", ret);
        return;
    }
    // Setting the flag under the mutex before signalling means a thread that is not waiting yet
    // still sees it when it re-checks its loop condition, so the wake-up cannot be lost.
    ctx->trigger = 1;
    ret = pthread_cond_signal(&ctx->reset_cond);
    if (ret != 0) BT_ERR(ctx->log, "Condition signal failed with ret: %d", ret);
    ret = pthread_mutex_unlock(&ctx->reset_mutex);
    if (ret != 0) BT_ERR(ctx->log, "Mutex unlock failed with ret: %d", ret);
}

// Error-module callback registered in SlotCreate with ctx as param; it requests a reset only if
// param is a live context that owns this error module.
void ResetFromError(BluetopiaError* err, int reason, void* param)
{
    auto* ctx = static_cast<Ctx*>(param);
    if (!ctx || ctx->magic != kCtxMagic || ctx->err != err) {
        QorvBle_log_cb log = ctx ? ctx->log : nullptr;
        BT_ERR(log, "Unexpected err ptr exp: %d, got: %d", int(reinterpret_cast<intptr_t>(ctx ? ctx->err : nullptr)),
               int(reinterpret_cast<intptr_t>(err)));
        return;
    }
    // A report that arrives while ready is 0 is dropped, not queued, so errors raised by the stop
    // and resume of a reset in progress do not start another reset.
    if (!ctx->ready.load()) {
        BT_INFO(ctx->log, "[BTPIA] Reset requested from error: [%s-%d], ignored, not ready",
                BluetopiaError_reason_name(reason), reason);
        return;
    }
    BT_INFO(ctx->log, "[BTPIA] Reset requested from error: [%s-%d]", BluetopiaError_reason_name(reason), reason);
    Trigger(ctx);
}

// Stops gap, gatt, hci and bsc, the reverse of ResumeAll's order, and goes on past failures; the
// result is the code of the last module that failed, or 0.
int StopAll(Ctx* ctx)
{
    int result = 0, ret;
    if ((ret = BluetopiaGap_stop(ctx->gap)) != 0) {
        BT_ERR(ctx->log, "Gap stop failed with exit code: %d", ret);
        result = ret;
    }
    if ((ret = BluetopiaGatt_stop(ctx->gatt)) != 0) {
        BT_ERR(ctx->log, "Gatt stop failed with exit code: %d", ret);
        result = ret;
    }
    if ((ret = BluetopiaHci_stop(ctx->hci)) != 0) {
        BT_ERR(ctx->log, "Hci stop failed with exit code: %d", ret);
        result = ret;
    }
    if ((ret = BluetopiaBsc_stop(ctx->bsc)) != 0) {
        BT_ERR(ctx->log, "Bsc stop failed with exit code: %d", ret);
        result = ret;
    }
    BT_INFO(ctx->log, "[BTPIA] Stopped");
    return result;
}

// Resumes bsc with the configuration, then hci, gatt and gap on the stack id that bsc reports.
// When a step fails, the modules already resumed are stopped in reverse and 1 is returned instead
// of the module's code.
int ResumeAll(Ctx* ctx)
{
    if (BluetopiaBsc_resume(ctx->bsc, ctx->cfg) != 0) return 1;
    unsigned id = BluetopiaBsc_stack_id(ctx->bsc);
    if (BluetopiaHci_resume(ctx->hci, id) != 0) {
        BluetopiaBsc_stop(ctx->bsc);
        return 1;
    }
    if (BluetopiaGatt_resume(ctx->gatt, id) != 0) {
        BluetopiaHci_stop(ctx->hci);
        BluetopiaBsc_stop(ctx->bsc);
        return 1;
    }
    if (BluetopiaGap_resume(ctx->gap, id) != 0) {
        BluetopiaGatt_stop(ctx->gatt);
        BluetopiaHci_stop(ctx->hci);
        BluetopiaBsc_stop(ctx->bsc);
        return 1;
    }
    return 0;
}

void SleepMs(uint32_t ms)
{
    BTS_Clock_Sleep_Ms(ms);
}

// Waits on the reset condition for at most `ms`; the caller re-checks its flags.
void TimedWait(Ctx* ctx, uint64_t ms)
{
    struct timespec ts;
    // Must read CLOCK_MONOTONIC, the clock reset_cond was given in InitSync, because
    // pthread_cond_timedwait takes an absolute time on that clock.
    int ret = clock_gettime(CLOCK_MONOTONIC, &ts);
    if (ret != 0) {
        BT_ERR(ctx->log, "Clock gettime failed with ret: %d", ret);
        // Without a clock reading the wait cannot be bounded, so a reset attempt is forced at once
        // instead; the caller holds reset_mutex, which guards trigger.
        ctx->trigger = 1;
        return;
    }
    ts.tv_sec += time_t(ms / 1000);
    ts.tv_nsec += long(ms % 1000) * 1000000L;
    // Carries the nanoseconds into seconds: 10 s + 800,000,000 ns plus ms 1500 gives 11 s +
    // 1,300,000,000 ns, stored as 12 s + 300,000,000 ns.
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec += 1;
        ts.tv_nsec -= 1000000000L;
    }
    ret = pthread_cond_timedwait(&ctx->reset_cond, &ctx->reset_mutex, &ts);
    if (ret != 0 && ret != ETIMEDOUT) BT_ERR(ctx->log, "Condition wait failed with ret: %d", ret);
}

// Sleeps until trigger or exit is set; while a failed reset waits for its retry, it also wakes at
// the deadline by itself. Each pass reads the flags under reset_mutex, then stops, sleeps and
// resumes with the mutex released, so Trigger and SlotDestroy are not blocked for the length of a
// reset.
void* ResetThread(void* param)
{
    auto* ctx = static_cast<Ctx*>(param);
    BT_INFO(ctx->log, "[BTPIA] Reset thread started");
    bool retry = false, last = false;
    uint64_t deadline = 0;
    while (!last) {
        pthread_mutex_lock(&ctx->reset_mutex);
        // Both flags are re-checked after every wake, which covers spurious wake-ups and signals
        // sent before the wait began.
        while (!ctx->trigger && !ctx->exit) {
            if (!retry) {
                int ret = pthread_cond_wait(&ctx->reset_cond, &ctx->reset_mutex);
                if (ret != 0) BT_ERR(ctx->log, "Condition wait failed with ret: %d", ret);
                continue;
            }
            uint64_t now = BTS_Clock_Ms();
            // The retry deadline has passed, so the thread acts as if a reset were triggered. A
            // failure at 5,000 ms sets the deadline to 35,000 ms, and the first check at or after
            // that starts the next attempt.
            if (now >= deadline) {
                ctx->trigger = 1;
                break;
            }
            // Waits in pieces sized by BTS_Clock_Wait_Slice_Ms and reads the clock again after
            // each, so the deadline is judged by BTS_Clock_Ms and not by the condition variable's
            // timeout.
            TimedWait(ctx, BTS_Clock_Wait_Slice_Ms(deadline - now));
        }
        bool reset = false;
        // exit is checked first, so a destroy request ends the thread even when a reset is also
        // pending; ready goes to 0 in both branches.
        if (ctx->exit) {
            ctx->exit = 0;
            ctx->ready.store(0);
            last = true;
        } else if (ctx->trigger) {
            ctx->trigger = 0;
            ctx->ready.store(0);
            reset = true;
        }
        pthread_mutex_unlock(&ctx->reset_mutex);
        if (!reset) continue;

        BT_INFO(ctx->log, "[BTPIA] Reseting");
        // Modules are stopped only while the status is running; after a failed attempt the status
        // is already not running and ResumeAll has undone its partial work.
        if (ctx->status.load() == QORV_BLE_STATUS_RUNNING) {
            StopAll(ctx);
            SetStatus(ctx, QORV_BLE_STATUS_NOT_RUNNING);
        }
        SleepMs(kResetSleepMs);
        int ret = ResumeAll(ctx);
        if (ret == 0) {
            BT_INFO(ctx->log, "[BTPIA] Resumed");
            // Status and reset_requested change together under request_mutex, so a SlotReset call
            // that races with completion is either ignored before the flag clears or starts a new
            // reset after it.
            int m = pthread_mutex_lock(&ctx->request_mutex);
            if (m == 0) {
                SetStatus(ctx, QORV_BLE_STATUS_RUNNING);
                ctx->reset_requested = 0;
                pthread_mutex_unlock(&ctx->request_mutex);
                BT_INFO(ctx->log, "[BTPIA] Reset complete");
                retry = false;
            } else {
                BT_ERR(ctx->log, "Mutex lock failed with ret: %d", m);
                ret = 1;
            }
        }
        // reset_requested stays 1 on failure, so SlotReset calls are ignored until a later attempt
        // succeeds; in the meantime the thread retries by itself.
        if (ret != 0) {
            // The next attempt counts from the failure, not from the next wait.
            deadline = BTS_Clock_Ms() + uint64_t(kRetrySeconds) * 1000;
            BT_ERR(ctx->log, "Bluetopia reboot failed with ret: %d, next reboot attempt after %ds", ret,
                   int(kRetrySeconds));
            retry = true;
        }
        // ready returns to 1 after every attempt, successful or not, so an error report can
        // trigger the next attempt before the retry deadline.
        ctx->ready.store(1);
    }
    BT_INFO(ctx->log, "[BTPIA] Reset thread exit");
    return nullptr;
}

// Releases what SlotCreate built before it failed, in reverse order and skipping null pointers;
// only bsc is stopped before its deinit.
void Teardown(Ctx* ctx)
{
    if (ctx->gap) BluetopiaGap_deinit(ctx->gap);
    if (ctx->gatt) BluetopiaGatt_deinit(ctx->gatt);
    if (ctx->hci) BluetopiaHci_deinit(ctx->hci);
    if (ctx->bsc) {
        BluetopiaBsc_stop(ctx->bsc);
        BluetopiaBsc_deinit(ctx->bsc);
    }
    if (ctx->err) BluetopiaError_deinit(ctx->err);
    if (ctx->cfg) BluetopiaCfg_destroy(ctx->cfg);
}

// Creates request_mutex, the recursive reset_mutex and a monotonic reset_cond. If a later step
// fails it destroys what it already made and returns 1.
int InitSync(Ctx* ctx)
{
    int ret = pthread_mutex_init(&ctx->request_mutex, nullptr);
    if (ret != 0) {
        BT_ERR(ctx->log, "Mutex init failed with ret: %d", ret);
        return 1;
    }
    if (Bluetopia_recursive_mutex_init(&ctx->reset_mutex, ctx->log) != 0) {
        pthread_mutex_destroy(&ctx->request_mutex);
        return 1;
    }
    pthread_condattr_t attr;
    if ((ret = pthread_condattr_init(&attr)) != 0) {
        BT_ERR(ctx->log, "Conditional attr init failed with ret: %d", ret);
        goto fail;
    }
    if ((ret = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC)) != 0) {
        BT_ERR(ctx->log, "Conditional attr set clock failed with ret: %d", ret);
        pthread_condattr_destroy(&attr);
        goto fail;
    }
    if ((ret = pthread_cond_init(&ctx->reset_cond, &attr)) != 0) {
        BT_ERR(ctx->log, "Condition init failed with ret: %d", ret);
        pthread_condattr_destroy(&attr);
        goto fail;
    }
    if ((ret = pthread_condattr_destroy(&attr)) != 0) {
        BT_ERR(ctx->log, "Conditional attr destory failed with ret: %d", ret);
        pthread_cond_destroy(&ctx->reset_cond);
        goto fail;
    }
    return 0;
fail:
    pthread_mutex_destroy(&ctx->reset_mutex);
    pthread_mutex_destroy(&ctx->request_mutex);
    return 1;
}

// Undoes InitSync; SlotCreate uses it only when the reset thread could not start.
void DestroySync(Ctx* ctx)
{
    pthread_cond_destroy(&ctx->reset_cond);
    pthread_mutex_destroy(&ctx->reset_mutex);
    pthread_mutex_destroy(&ctx->request_mutex);
}

// Starts the joinable reset thread with kResetStack bytes of stack and returns 0 or 1.
int StartResetThread(Ctx* ctx)
{
    pthread_attr_t attr;
    int ret = pthread_attr_init(&attr);
    if (ret != 0) {
        BT_ERR(ctx->log, "Thread attr init failed with ret: %d", ret);
        return 1;
    }
    int result = 0;
    if ((ret = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_JOINABLE)) != 0) {
        BT_ERR(ctx->log, "Thread attr set detach state failed with ret: %d", ret);
        result = 1;
    } else if ((ret = pthread_attr_setstacksize(&attr, kResetStack)) != 0) {
        BT_ERR(ctx->log, "Thread attr set stack size failed with ret: %d", ret);
        result = 1;
    } else if ((ret = pthread_create(&ctx->reset_thread, &attr, ResetThread, ctx)) != 0) {
        BT_ERR(ctx->log, "Thread create failed with ret: %d", ret);
        result = 1;
    }
    bool started = result == 0;
    if ((ret = pthread_attr_destroy(&attr)) != 0) {
        BT_ERR(ctx->log, "Thread attr destory failed with ret: %d", ret);
        // The thread is running but the call reports failure, so the thread is told to exit and
        // joined here; no thread then uses the sync objects the caller goes on to destroy.
        if (started) {
            pthread_mutex_lock(&ctx->reset_mutex);
            ctx->exit = 1;
            pthread_cond_signal(&ctx->reset_cond);
            pthread_mutex_unlock(&ctx->reset_mutex);
            pthread_join(ctx->reset_thread, nullptr);
        }
        result = 1;
    }
    return result;
}

// ---- slots -----------------------------------------------------------------

QorvBle_s* SlotCreate(const QorvBle_cfg_t* cfg)
{
    // Slot 0: a null create record gives a null handle and allocates nothing.
    if (!cfg) return nullptr;
    QorvBle_log_cb log = cfg->log_cb;
    auto* handle = new (std::nothrow) QorvBle_s;
    auto* ctx = new (std::nothrow) Ctx();
    if (!handle || !ctx) {
        BT_ERR(log, "Malloc failed to get %d bytes", int(sizeof(Ctx)));
        delete handle;
        delete ctx;
        return nullptr;
    }
    handle->ctx = ctx;
    handle->user_ctx = cfg->user_ctx;
    // TimedWait and reset_cond rely on CLOCK_MONOTONIC, so create fails when sysconf reports it as
    // missing (0 or less).
    long clk = ::sysconf(_SC_MONOTONIC_CLOCK);
    int ret;
    if (clk <= 0) {
        BT_ERR(log, "Missing support for MONOTONIC_CLOCK: %d", int(clk));
        goto fail;
    }
    ctx->magic = kCtxMagic;
    ctx->handle = handle;
    ctx->log = log;
    ctx->status_cb = cfg->status_cb;
    ctx->status.store(QORV_BLE_STATUS_NOT_RUNNING);
    ctx->ready.store(0);
    if (!(ctx->cfg = BluetopiaCfg_parse(cfg->cfg, log))) goto fail;
    // ResetFromError receives ctx as its parameter, and ready stays 0 until the end of create, so
    // reports raised during the steps below are ignored.
    if (BluetopiaError_init(&ctx->err, ResetFromError, ctx, log) != 0) goto fail;
    if (BluetopiaBsc_init(&ctx->bsc, ctx->cfg, log, ctx->err) != 0) goto fail;
    // hci, gatt and gap are all bound to the stack id that bsc reports, so bsc must be initialised
    // before them.
    if (BluetopiaHci_init(&ctx->hci, BluetopiaBsc_stack_id(ctx->bsc), ctx->cfg->tx_path, ctx->cfg->rx_path, log,
                          ctx->err) != 0)
        goto fail;
    if ((ret = BluetopiaGatt_init(&ctx->gatt, ctx->bsc, BluetopiaBsc_stack_id(ctx->bsc), cfg->gatts_cbs, ctx->cfg, log,
                                  ctx->err)) != 0) {
        BT_ERR(log, "Gatt init failed with exit code: %d", ret);
        goto fail;
    }
    if (BluetopiaGap_init(&ctx->gap, ctx->bsc, ctx->hci, ctx->gatt, BluetopiaBsc_stack_id(ctx->bsc), log, ctx->err) != 0)
        goto fail;
    if ((ret = BluetopiaGap_local_addr_get(ctx->gap, &ctx->addr)) != 0) goto fail;
    ctx->trigger = ctx->exit = 0;
    ctx->reset_requested = 0;
    if (InitSync(ctx) != 0) goto fail;
    if (StartResetThread(ctx) != 0) {
        DestroySync(ctx);
        goto fail;
    }
    // ready is set only after the reset thread runs, so no error report can trigger a reset before
    // the thread exists.
    ctx->ready.store(1);
    // status_cb fires with running before the caller gets the handle back; the callback receives
    // the same pointer.
    SetStatus(ctx, QORV_BLE_STATUS_RUNNING);
    BT_INFO(log, "[BTPIA] Initialised. Chip local address: %02X:%02X:%02X:%02X:%02X:%02X(%u)", ctx->addr.addr[0],
            ctx->addr.addr[1], ctx->addr.addr[2], ctx->addr.addr[3], ctx->addr.addr[4], ctx->addr.addr[5],
            unsigned(ctx->addr.type));
    return handle;
fail:
    // Teardown copes with a partly built context because unset module pointers are still null.
    Teardown(ctx);
    ctx->magic = 0;
    delete ctx;
    delete handle;
    return nullptr;
}

int SlotDestroy(QorvBle_s* ble)
{
    // Slot 1: code 3 for a null handle, 2 for a handle that does not resolve, otherwise 0 or the
    // last failure. Teardown goes on past errors.
    if (!ble) return 3;
    Ctx* ctx = Resolve(ble);
    if (!ctx) return 2;
    QorvBle_log_cb log = ctx->log;
    int result = 0, ret;
    BT_INFO(log, "[BTPIA] Deinit requested");
    if ((ret = pthread_mutex_lock(&ctx->reset_mutex)) != 0) {
        BT_ERR(log, "Mutex lock failed with ret: %d", ret);
        result = 1;
    } else {
        // The reset thread is stopped and joined before any module is touched, so no reset runs at
        // the same time as the stop and deinit calls below.
        ctx->exit = 1;
        if ((ret = pthread_cond_signal(&ctx->reset_cond)) != 0) {
            BT_ERR(log, "Condition signal failed with ret: %d", ret);
            result = 1;
        }
        if ((ret = pthread_mutex_unlock(&ctx->reset_mutex)) != 0) {
            BT_ERR(log, "Mutex unlock failed with ret: %d", ret);
            result = 1;
        }
    }
    if ((ret = pthread_join(ctx->reset_thread, nullptr)) != 0) {
        BT_ERR(log, "Thread join failed with ret: %d", ret);
        result = 1;
    }
    BT_INFO(log, "[BTPIA] Reset thread joined");
    if ((ret = pthread_cond_destroy(&ctx->reset_cond)) != 0) {
        BT_ERR(log, "Condition destory failed with ret: %d", ret);
        result = 1;
    }
    if ((ret = pthread_mutex_destroy(&ctx->reset_mutex)) != 0) {
        BT_ERR(log, "Mutex destory failed with ret: %d", ret);
        result = 1;
    }
    if ((ret = pthread_mutex_destroy(&ctx->request_mutex)) != 0) {
        BT_ERR(log, "Mutex destroy failed with ret: %d", ret);
        result = 1;
    }
    // Cleared before the modules are stopped, so error reports raised while stopping fail the
    // magic check in ResetFromError and never reach the destroyed mutex and condition.
    ctx->magic = 0;
    if (ctx->status.load() == QORV_BLE_STATUS_RUNNING) {
        if ((ret = StopAll(ctx)) != 0) result = ret;
    }
    if ((ret = BluetopiaGap_deinit(ctx->gap)) != 0) {
        BT_ERR(log, "Gap deinit failed with exit code: %d", ret);
        result = ret;
    }
    if ((ret = BluetopiaGatt_deinit(ctx->gatt)) != 0) {
        BT_ERR(log, "Gatt deinit failed with exit code: %d", ret);
        result = ret;
    }
    if ((ret = BluetopiaHci_deinit(ctx->hci)) != 0) {
        BT_ERR(log, "Hci deinit failed with exit code: %d", ret);
        result = ret;
    }
    if ((ret = BluetopiaBsc_deinit(ctx->bsc)) != 0) {
        BT_ERR(log, "Bsc deinit failed with exit code: %d", ret);
        result = ret;
    }
    if ((ret = BluetopiaError_deinit(ctx->err)) != 0) {
        BT_ERR(log, "Error deinit failed with exit code: %d", ret);
        result = ret;
    }
    if ((ret = BluetopiaCfg_destroy(ctx->cfg)) != 0) {
        BT_ERR(log, "Cfg destroy failed with exit code: %d", ret);
        result = ret;
    }
    BT_INFO(log, "[BTPIA] Deinitialised");
    delete ctx;
    // Zeroes the handle before freeing it, so the freed block no longer holds the context pointer.
    std::memset(ble, 0, sizeof *ble);
    delete ble;
    return result;
}

// Slot 2: asks the reset thread for a reset and returns without waiting. It also returns 0 when a
// reset is already requested, and then does nothing more.
int SlotReset(QorvBle_s* ble)
{
    if (!ble) return 3;
    Ctx* ctx = Resolve(ble);
    if (!ctx) return 2;
    int ret = pthread_mutex_lock(&ctx->request_mutex);
    if (ret != 0) {
        BT_ERR(ctx->log, "Mutex lock failed with ret: %d", ret);
        return 1;
    }
    // Test and set happen under one lock, so when two calls race only one of them triggers; the
    // reset thread clears the flag after a successful resume.
    uint8_t was = ctx->reset_requested;
    ctx->reset_requested = 1;
    pthread_mutex_unlock(&ctx->request_mutex);
    if (was) {
        BT_INFO(ctx->log, "[BTPIA] Reset request ignored already in progress");
        return 0;
    }
    BT_INFO(ctx->log, "[BTPIA] Reset requested");
    Trigger(ctx);
    return 0;
}

int SlotAddrGet(QorvBle_s* ble, QorvBle_addr_t* addr)
{
    // Checks run in this order: null handle 3, null output 4, then a handle that does not resolve
    // 2.
    if (!ble) return 3;
    if (!addr) return 4;
    Ctx* ctx = Resolve(ble);
    if (!ctx) return 2;
    *addr = ctx->addr;
    return 0;
}

int SlotStatusGet(QorvBle_s* ble, QorvBle_status_e* status)
{
    if (!ble) return 3;
    // Slot 4 gives 5 for a null output, where slot 3 gives 4.
    if (!status) return 5;
    Ctx* ctx = Resolve(ble);
    if (!ctx) return 2;
    *status = QorvBle_status_e(ctx->status.load());
    return 0;
}

// Resolution codes are clamped: 0, 1 and 2 stay, anything else is 1.
int ResolveScanner(QorvBle_s* ble, BluetopiaGapScn** scn)
{
    // Module codes 0, 1 and 2 pass through unchanged; a module code of 17 becomes 1.
    Ctx* ctx = Resolve(ble);
    if (!ctx) return 2;
    int ret = BluetopiaGap_scn_get(ctx->gap, scn);
    return ret <= 2 ? ret : 1;
}

int SlotScanStart(QorvBle_s* ble, const QorvBleScn_cfg_t* cfg)
{
    if (!ble) return 3;
    if (!cfg) return 4;
    // The mask must be non-empty and inside kCaps.scn.phys (3): 0x1 and 0x3 pass, while 0 or 0x4
    // give 5.
    if (cfg->phys == 0 || (cfg->phys & ~kCaps.scn.phys)) return 5;
    // kCaps sets passive to 1, so the current block never produces code 6.
    if (!cfg->active && !kCaps.scn.passive) return 6;
    BluetopiaGapScn* scn = nullptr;
    int ret = ResolveScanner(ble, &scn);
    if (ret != 0) return ret;
    // The device handle is passed on so that results reach result_cb with it.
    return BluetopiaGapScn_scn_start(scn, ble, cfg);
}

int SlotScanStop(QorvBle_s* ble)
{
    if (!ble) return 3;
    BluetopiaGapScn* scn = nullptr;
    int ret = ResolveScanner(ble, &scn);
    if (ret != 0) return ret;
    return BluetopiaGapScn_scn_stop(scn);
}

// ---- advertising slots ---------------------------------------------------------

// The pool of a device handle: 0, 2 for a wrong magic, 1 otherwise.
int ResolveAdvs(QorvBle_s* ble, BluetopiaGapAdvs** advs)
{
    // Same clamping as ResolveScanner, applied to the advertiser pool's code.
    Ctx* ctx = Resolve(ble);
    if (!ctx) return 2;
    int ret = BluetopiaGap_advs_get(ctx->gap, advs);
    return ret <= 2 ? ret : 1;
}

int ResolveAdvertiser(QorvBleAdv_s* adv, BluetopiaGapAdvs** advs)
{
    // Maps the advertiser back to its device handle; an advertiser with no device gives 2.
    QorvBle_s* ble = BluetopiaGapAdvs_ble_of(adv);
    return ble ? ResolveAdvs(ble, advs) : 2;
}

// Random advertising address: static (top bits 11) always, non-resolvable
// private (00) only without a connection; neither its 46 low bits all zero
// nor all one.
bool RandomAddressOk(const QorvBle_addr_t* a, bool connectable)
{
    // Top two bits of the most significant byte: 0x40 gives 1, and 0xC5 gives 3.
    unsigned top = a->addr[0] >> 6;
    if (top == 1 || top == 2 || (top == 0 && connectable)) return false;
    uint8_t b[6];
    std::memcpy(b, a->addr, 6);
    // Masking the top bits leaves the 46 random bits, so C0:00:00:00:00:00 masks to all zero and
    // is refused.
    b[0] &= 0x3F;
    static const uint8_t zero[6] = {0, 0, 0, 0, 0, 0};
    static const uint8_t ones[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    if (std::memcmp(b, zero, 6) == 0) return false;
    // With the top bits forced to 1, the all-ones compare tests only the 46 low bits, so
    // 3F:FF:FF:FF:FF:FF without a connection is refused just like FF:FF:FF:FF:FF:FF.
    b[0] |= 0xC0;
    return std::memcmp(b, ones, 6) != 0;
}

QorvBleAdv_s* SlotAdvCreate(QorvBle_s* ble)
{
    BluetopiaGapAdvs* advs = nullptr;
    // A null device or a missing pool gives a null advertiser instead of a code.
    if (!ble || ResolveAdvs(ble, &advs) != 0) return nullptr;
    return BluetopiaGapAdvs_create(advs, ble);
}

int SlotAdvDestroy(QorvBleAdv_s* adv)
{
    if (!adv) return 3;
    BluetopiaGapAdvs* advs = nullptr;
    int ret = ResolveAdvertiser(adv, &advs);
    return ret != 0 ? ret : BluetopiaGapAdvs_destroy(advs, adv);
}

int SlotAdvStart(QorvBleAdv_s* adv, const QorvBleAdv_params_t* params, QorvBleConn_s* conn)
{
    // Parameters are checked before the advertiser, so a null advertiser with bad parameters
    // reports the parameter code, not 3.
    if (!params) return 4;
    if (params->random_addr) {
        if (params->random_addr->type != QORV_BLE_ADDR_TYPE_RANDOM) return 6;
        // A non-null conn counts as connectable, which refuses non-resolvable addresses (top bits
        // 00).
        if (!RandomAddressOk(params->random_addr, conn != nullptr)) return 5;
    }
    // Callers hand in any u32 here: read it as such, not as the enum.
    uint32_t phy;
    std::memcpy(&phy, &params->phy, sizeof phy);
    // Only 0 (1M) and 1 (coded) pass, and only when kCaps.adv.phys has that bit; a value of 5
    // gives 7.
    if (phy >= 2 || !(kCaps.adv.phys & (1u << phy))) return 7;
    // One bit each for channels 37, 38 and 39: 1..7 pass, while 0 or 8 give 8.
    if (params->channel_map == 0 || params->channel_map > 7) return 8;
    // A value above kCaps.adv.max_tx_power (20 dBm), or exactly -128, gives 9.
    if (params->tx_power > kCaps.adv.max_tx_power || params->tx_power == -128) return 9;
    if (params->interval < 20 || params->interval > 10240) return 10;
    if (conn && !kCaps.adv.conn_adv) return 11;
    if (!adv) return 3;
    BluetopiaGapAdvs* advs = nullptr;
    int ret = ResolveAdvertiser(adv, &advs);
    return ret != 0 ? ret : BluetopiaGapAdvs_start(advs, adv, params, conn);
}

int SlotAdvDataSet(QorvBleAdv_s* adv, const QorvBleAdv_data_t* data)
{
    // A null data record goes straight to the module; each buffer is checked only when it is
    // present.
    if (data) {
        if (data->rsp && !kCaps.adv.scan_adv) return 12;
        // 31 bytes is the most accepted. A zero length with a null data pointer passes; a non-zero
        // length with a null pointer does not.
        if (data->adv && data->adv->len > 31) return 14;
        if (data->adv && data->adv->len && !data->adv->data) return 13;
        if (data->rsp && data->rsp->len > 31) return 16;
        if (data->rsp && data->rsp->len && !data->rsp->data) return 15;
    }
    if (!adv) return 3;
    BluetopiaGapAdvs* advs = nullptr;
    int ret = ResolveAdvertiser(adv, &advs);
    return ret != 0 ? ret : BluetopiaGapAdvs_data_set(advs, adv, data);
}

int SlotAdvStop(QorvBleAdv_s* adv)
{
    if (!adv) return 3;
    BluetopiaGapAdvs* advs = nullptr;
    int ret = ResolveAdvertiser(adv, &advs);
    return ret != 0 ? ret : BluetopiaGapAdvs_stop_adv(advs, adv);
}

} // namespace

// Lets other modules reach a device's GATT module; 2 when the handle does not resolve or gatt is
// unset.
int Bluetopia_gatt_of_device(QorvBle_s* ble, BluetopiaGatt** gatt)
{
    Ctx* ctx = Resolve(ble);
    if (!ctx || !ctx->gatt) return 2;
    *gatt = ctx->gatt;
    return 0;
}

int Bluetopia_gatt_of_connection(QorvBleConn_s* conn, BluetopiaGatt** gatt)
{
    QorvBle_s* ble = nullptr;
    int ret = BluetopiaGapConns_device_get(conn, &ble);
    // A device_get code of 17 becomes 2, and any other failure becomes 1.
    if (ret != 0) return ret == 17 ? 2 : 1;
    return Bluetopia_gatt_of_device(ble, gatt);
}

// 2 when the handle does not resolve or gap is unset; otherwise the gap module's own code.
int Bluetopia_conns_of_device(QorvBle_s* ble, BluetopiaGapConns** conns)
{
    Ctx* ctx = Resolve(ble);
    if (!ctx || !ctx->gap) return 2;
    return BluetopiaGap_conns_get(ctx->gap, conns);
}

// Folds the stack's address kinds into public, random or none, and reverses the bytes: stack b =
// {0x01, 0x02, 0x03, 0x04, 0x05, 0x06} becomes 06:05:04:03:02:01 in this API's order.
QorvBle_addr_t Bluetopia_addr_from_stack(uint32_t stack_type, const BTS_BD_ADDR_t* addr)
{
    QorvBle_addr_t a;
    switch (stack_type) {
    case BTS_ADDRESS_PUBLIC:
    case BTS_ADDRESS_PUBLIC_IDENTITY: a.type = QORV_BLE_ADDR_TYPE_PUBLIC; break;
    case BTS_ADDRESS_RANDOM:
    case BTS_ADDRESS_RANDOM_IDENTITY:
    case BTS_ADDRESS_RANDOM_RESOLVABLE:
    case BTS_ADDRESS_RANDOM_NON_RESOLVABLE: a.type = QORV_BLE_ADDR_TYPE_RANDOM; break;
    default: a.type = QORV_BLE_ADDR_TYPE_NONE; break;
    }
    for (int i = 0; i < 6; ++i) a.addr[i] = addr->b[5 - i];
    return a;
}

void Bluetopia_addr_to_stack(const QorvBle_addr_t* addr, uint32_t* stack_type, BTS_BD_ADDR_t* out)
{
    // Inverse of Bluetopia_addr_from_stack, except that every random address goes back as
    // BTS_ADDRESS_RANDOM, so an identity, resolvable or non-resolvable kind read from the stack is
    // not restored.
    switch (addr->type) {
    case QORV_BLE_ADDR_TYPE_PUBLIC: *stack_type = BTS_ADDRESS_PUBLIC; break;
    case QORV_BLE_ADDR_TYPE_RANDOM: *stack_type = BTS_ADDRESS_RANDOM; break;
    default: *stack_type = BTS_ADDRESS_NONE; break;
    }
    for (int i = 0; i < 6; ++i) out->b[i] = addr->addr[5 - i];
}

extern "C" QorvBt_t BluetopiaBt_get(void)
{
    QorvBt_t bt;
    // Starting from an all-zero table keeps null every slot that no call fills, slots 22 and 23
    // included; the connection and GATT server modules fill their own slots last.
    std::memset(&bt, 0, sizeof bt);
    bt.caps = kCaps;
    bt.ble_create = SlotCreate;
    bt.ble_destroy = SlotDestroy;
    bt.ble_reset = SlotReset;
    bt.ble_addr_get = SlotAddrGet;
    bt.ble_status_get = SlotStatusGet;
    bt.adv_create = SlotAdvCreate;
    bt.adv_destroy = SlotAdvDestroy;
    bt.adv_start = SlotAdvStart;
    bt.adv_data_set = SlotAdvDataSet;
    bt.adv_stop = SlotAdvStop;
    bt.scn_start = SlotScanStart;
    bt.scn_stop = SlotScanStop;
    BluetopiaGapConns_fill_slots(&bt);
    BluetopiaGatt_fill_server_slots(&bt);
    return bt;
}

extern "C" int QorvBt_slot_filled(const QorvBt_t* bt, unsigned slot)
{
    // A null table or a slot above 54 gives 0.
    if (!bt || slot >= QORV_BT_SLOT_COUNT) return 0;
    void (*slots[QORV_BT_SLOT_COUNT])(void);
    // Holds only when the 55 pointers follow caps with nothing after them, so slot n is the n-th
    // pointer counted from ble_create.
    static_assert(sizeof slots == sizeof(QorvBt_t) - offsetof(QorvBt_t, ble_create), "slot layout");
    // Copies the pointers into an array of one generic function-pointer type: slot 10 reads
    // scn_start, and slot 22 reads the always-null slot22_empty.
    std::memcpy(slots, reinterpret_cast<const char*>(bt) + offsetof(QorvBt_t, ble_create), sizeof slots);
    return slots[slot] != nullptr;
}
