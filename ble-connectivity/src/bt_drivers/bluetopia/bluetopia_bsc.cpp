// Stack access module.
#include "bt_drivers/bluetopia/bluetopia_bsc.h"

#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "bt_drivers/bluetopia/bluetopia_common.h"

namespace {

// Source path that the BT_ERR and BT_WARN macros print in every fault line of this module.
const char kSrc[] = "bt_drivers/bluetopia/bluetopia_bsc.cpp";

// A module counts as live only while its magic word is set. Init sets the word, and deinit and the
// failed-init paths clear it before delete, so public calls given a null pointer or a cleared word
// return early.
bool Live(const BluetopiaBsc* bsc)
{
    return bsc && bsc->magic == BLUETOPIA_BSC_MAGIC;
}

// Turns a wait status from std::system into a shell-style code. A normal exit gives its exit code,
// and a signal or a stop gives 128 plus the signal number, so death by signal 9 gives 137. Any
// other status is returned unchanged.
int DecodeStatus(int status)
{
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    if (WIFSTOPPED(status)) return 128 + WSTOPSIG(status);
    return status;
}

// Removes e from the doubly linked timer list. When e has no prev it is the head, so the head
// moves to e->next. Afterwards e's own links are cleared.
void Unlink(BluetopiaBsc* bsc, BluetopiaBsc_timer_entry* e)
{
    if (e->prev) e->prev->next = e->next;
    else bsc->timers = e->next;
    if (e->next) e->next->prev = e->prev;
    e->prev = e->next = nullptr;
}

// Frees the owner's handle together with the entry, so the pointer that start_timer returned no
// longer refers to anything after this.
void FreeEntry(BluetopiaBsc_timer_entry* e)
{
    delete e->handle;
    delete e;
}

// Stack timer callback that start_timer registers with the module as param. It ignores calls for a
// module that is not live, or for a stack id other than the one the last Open stored. Under the
// mutex it finds the entry by its timer id and unlinks it; when stop or stop_timer has already
// removed the entry, nothing runs.
void OnTimer(unsigned int stack_id, unsigned int timer_id, void* param)
{
    auto* bsc = static_cast<BluetopiaBsc*>(param);
    if (!Live(bsc) || stack_id != bsc->stack_id.load()) return;
    pthread_mutex_lock(&bsc->mutex);
    // Stop empties the list before it sets this flag, so a late expiry here only logs.
    if (bsc->stopped.load()) {
        pthread_mutex_unlock(&bsc->mutex);
        BT_WARN(bsc->log, "CB failed due bad state");
        return;
    }
    BluetopiaBsc_timer_entry* e = bsc->timers;
    while (e && e->timer_id != timer_id) e = e->next;
    if (e) Unlink(bsc, e);
    pthread_mutex_unlock(&bsc->mutex);
    if (!e) return;
    // The callback runs without our mutex: it may take the stack lock to start
    // its next timer, and the stack lock always comes first.
    e->cb(e->handle, e->ctx);
    // The entry was unlinked before the callback ran, so a stop_timer called from inside the
    // callback does not find it and cannot free it; the entry is freed only here.
    FreeEntry(e);
}

// Brings the stack up on cfg's transport, treating a result of zero or less as failure. On failure
// it runs the configured recovery command once through the shell and retries the initialise a
// single time. On success it stores the stack id and, when a log path is set, turns on HCI logging
// to that file. If the log cannot be turned on, the stack is shut down again and the id reset to
// 0. Returns 0 or 1.
int Open(BluetopiaBsc* bsc, const BluetopiaCfg* cfg, const char* func)
{
    int ret = BluetopiaError_check(BTS_Initialize(&cfg->transport), func, __LINE__, bsc->err);
    if (ret <= 0) {
        if (!cfg->recovery_cmd) {
            BT_WARN(bsc->log, "Recovery cmd: NULL");
            return 1;
        }
        BT_INFO(bsc->log, "[BSC] Recovery execute cmd: %s", cfg->recovery_cmd);
        int status = std::system(cfg->recovery_cmd);
        BT_INFO(bsc->log, "[BSC] Recovery execute completed with result code: %d", DecodeStatus(status));
        ret = BluetopiaError_check(BTS_Initialize(&cfg->transport), func, __LINE__, bsc->err);
        if (ret <= 0) return 1;
    }
    bsc->stack_id.store(unsigned(ret));
    // A log_id of 0 means no HCI log is on; stop checks it before turning the log off.
    bsc->log_id = 0;
    if (cfg->hci_log_path) {
        int log_id = BluetopiaError_check(BTS_HCI_Log_On(unsigned(ret), BTS_HCI_LOG_KIND_FILE, 1, cfg->hci_log_path),
                                          func, __LINE__, bsc->err);
        if (log_id < 0) {
            BTS_Shutdown(unsigned(ret));
            bsc->stack_id.store(0);
            return 1;
        }
        bsc->log_id = unsigned(log_id);
    }
    return 0;
}

} // namespace

// The attribute object is destroyed on every path. If that destroy fails after the mutex was
// created, the mutex is destroyed too, so a return of 1 never leaves a live mutex behind.
int Bluetopia_recursive_mutex_init(pthread_mutex_t* m, QorvBle_log_cb log)
{
    pthread_mutexattr_t attr;
    int ret = pthread_mutexattr_init(&attr);
    if (ret != 0) {
        BT_ERR(log, "Mutex attribute init failed with ret: %d", ret);
        return 1;
    }
    int result = 0;
    ret = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    if (ret != 0) {
        BT_ERR(log, "Mutex type set failed with ret: %d", ret);
        result = 1;
    } else if ((ret = pthread_mutex_init(m, &attr)) != 0) {
        BT_ERR(log, "Mutex create failed with ret: %d", ret);
        result = 1;
    }
    ret = pthread_mutexattr_destroy(&attr);
    if (ret != 0) {
        BT_ERR(log, "Mutex attribute destroy failed with ret: %d", ret);
        if (result == 0) pthread_mutex_destroy(m);
        result = 1;
    }
    return result;
}

// Writes *out only on success. Each failure undoes the earlier steps in reverse order: it destroys
// the mutex, clears the magic word and frees the memory. Returns 0 or 1.
int BluetopiaBsc_init(BluetopiaBsc** out, const BluetopiaCfg* cfg, QorvBle_log_cb log, BluetopiaError* err)
{
    if (!out || !cfg) return 1;
    auto* bsc = new (std::nothrow) BluetopiaBsc;
    if (!bsc) {
        BT_ERR(log, "Malloc failed to get %d bytes", int(sizeof(BluetopiaBsc)));
        return 1;
    }
    bsc->magic = BLUETOPIA_BSC_MAGIC;
    bsc->stopped.store(0);
    bsc->stack_id.store(0);
    bsc->log_id = 0;
    bsc->log = log;
    bsc->err = err;
    bsc->timers = nullptr;
    if (Bluetopia_recursive_mutex_init(&bsc->mutex, log) != 0) {
        bsc->magic = 0;
        delete bsc;
        return 1;
    }
    if (Open(bsc, cfg, "BluetopiaBsc_init") != 0) {
        pthread_mutex_destroy(&bsc->mutex);
        bsc->magic = 0;
        delete bsc;
        return 1;
    }
    *out = bsc;
    return 0;
}

// Reopens the stack of a stopped module, possibly with a different cfg. The stopped flag is
// cleared only after Open succeeds, so after a failed resume the lock call keeps returning 2.
int BluetopiaBsc_resume(BluetopiaBsc* bsc, const BluetopiaCfg* cfg)
{
    if (!Live(bsc) || !cfg) return 1;
    if (Open(bsc, cfg, "BluetopiaBsc_resume") != 0) return 1;
    bsc->stopped.store(0);
    return 0;
}

// Returns 2 for a module that is not live, 1 if any timer stop or the unlock failed, and 0
// otherwise. It first tries the stack lock so the timers can also be stopped in the stack. When
// that lock fails, for example because stopped is already set, the entries are only freed.
int BluetopiaBsc_stop(BluetopiaBsc* bsc)
{
    if (!Live(bsc)) return 2;
    int result = 0;
    int ret = BluetopiaBsc_mutex_lock(bsc, &bsc->mutex);
    if (ret == 0) {
        while (bsc->timers) {
            BluetopiaBsc_timer_entry* e = bsc->timers;
            int r = BluetopiaError_check(BTS_Stop_Timer(bsc->stack_id.load(), e->timer_id), __func__, __LINE__,
                                         bsc->err);
            if (r < 0) result = 1;
            Unlink(bsc, e);
            FreeEntry(e);
        }
        // The flag is set while both locks are still held, so any timer callback that takes the
        // mutex afterwards sees it and does nothing.
        bsc->stopped.store(1);
        if (BluetopiaBsc_mutex_unlock(bsc, &bsc->mutex) != 0) result = 1;
    } else {
        // The stack is already gone (killed): drop the timers without it.
        pthread_mutex_lock(&bsc->mutex);
        while (bsc->timers) {
            BluetopiaBsc_timer_entry* e = bsc->timers;
            Unlink(bsc, e);
            FreeEntry(e);
        }
        bsc->stopped.store(1);
        pthread_mutex_unlock(&bsc->mutex);
    }
    // The stack id is read but not cleared, and a later resume overwrites it; until then
    // BluetopiaBsc_stack_id returns 0 because stopped is set.
    unsigned id = bsc->stack_id.load();
    if (bsc->log_id) {
        BTS_HCI_Log_Off(id, bsc->log_id);
        bsc->log_id = 0;
    }
    BTS_Shutdown(id);
    return result;
}

// Frees the remaining entries and the module without taking a lock or calling the stack. Returns 1
// for null, 2 when the module is not live, and 0 otherwise.
int BluetopiaBsc_deinit(BluetopiaBsc* bsc)
{
    if (!bsc) return 1;
    if (!Live(bsc)) return 2;
    while (bsc->timers) {
        BluetopiaBsc_timer_entry* e = bsc->timers;
        Unlink(bsc, e);
        FreeEntry(e);
    }
    pthread_mutex_destroy(&bsc->mutex);
    bsc->magic = 0;
    delete bsc;
    return 0;
}

// Returns 0 with the stack lock and then module_mutex held. Returns 2 when the module is stopped
// and 1 on any other failure, and in both cases it holds neither lock.
int BluetopiaBsc_mutex_lock(BluetopiaBsc* bsc, pthread_mutex_t* module_mutex)
{
    if (!Live(bsc) || !module_mutex) return 1;
    if (bsc->stopped.load()) {
        BT_ERR(bsc->log, "Failed due bad state");
        return 2;
    }
    int ret = BTS_Lock(bsc->stack_id.load());
    if (ret < 0) {
        // Stop may have shut the stack down between the first check and BTS_Lock. An invalid id
        // seen together with stopped is therefore reported as bad state, not as a stack error.
        if (ret == BTS_ERROR_INVALID_BLUETOOTH_STACK_ID && bsc->stopped.load()) {
            BT_ERR(bsc->log, "Failed due bad state");
            return 2;
        }
        BluetopiaError_check(ret, "BluetopiaBsc_mutex_lock", __LINE__, bsc->err);
        return 1;
    }
    ret = pthread_mutex_lock(module_mutex);
    if (ret != 0) {
        BT_ERR(bsc->log, "Mutex lock failed with ret: %d", ret);
        // Releases the stack lock taken just above, so a failed call holds nothing.
        BTS_Unlock(bsc->stack_id.load());
        return 1;
    }
    return 0;
}

// Releases the locks in the reverse order of mutex_lock. The stack unlock is attempted even when
// the mutex unlock fails. Stopped is not checked here, so a holder can still release after a stop.
int BluetopiaBsc_mutex_unlock(BluetopiaBsc* bsc, pthread_mutex_t* module_mutex)
{
    if (!Live(bsc) || !module_mutex) return 1;
    int result = 0;
    int ret = pthread_mutex_unlock(module_mutex);
    if (ret != 0) {
        BT_ERR(bsc->log, "Mutex unlock failed with ret: %d", ret);
        result = 1;
    }
    BTS_Unlock(bsc->stack_id.load());
    return result;
}

BluetopiaBsc_timer_t* BluetopiaBsc_start_timer(BluetopiaBsc* bsc, uint32_t ms, BluetopiaBsc_timer_cb cb, void* ctx)
{
    // Handle and entry are allocated before any lock is taken and point at each other, which lets
    // stop_timer reach the entry from the handle alone.
    if (ms == 0 || !Live(bsc) || !cb) return nullptr;
    auto* handle = new (std::nothrow) BluetopiaBsc_timer_t;
    auto* e = new (std::nothrow) BluetopiaBsc_timer_entry;
    if (!handle || !e) {
        // The size logged belongs to the allocation that failed: when handle exists, it was the
        // entry.
        BT_ERR(bsc->log, "Malloc failed to get %d bytes",
               int(handle ? sizeof(BluetopiaBsc_timer_entry) : sizeof(BluetopiaBsc_timer_t)));
        delete handle;
        delete e;
        return nullptr;
    }
    handle->entry = e;
    *e = BluetopiaBsc_timer_entry{nullptr, nullptr, handle, 0, cb, ctx};
    if (BluetopiaBsc_mutex_lock(bsc, &bsc->mutex) != 0) {
        // Frees the handle too, because e->handle is already set.
        FreeEntry(e);
        return nullptr;
    }
    if (bsc->stopped.load()) {
        BT_ERR(bsc->log, "Start timer failed due bad state");
        BluetopiaBsc_mutex_unlock(bsc, &bsc->mutex);
        FreeEntry(e);
        return nullptr;
    }
    unsigned id = bsc->stack_id.load();
    int ret = BluetopiaError_check(BTS_Start_Timer(id, ms, OnTimer, bsc), "BluetopiaBsc_start_timer", __LINE__,
                                   bsc->err);
    // A timer id of zero or less counts as failure.
    if (ret <= 0) {
        BluetopiaBsc_mutex_unlock(bsc, &bsc->mutex);
        FreeEntry(e);
        return nullptr;
    }
    e->timer_id = unsigned(ret);
    // New entries go on the head of the list, under both locks.
    e->next = bsc->timers;
    if (bsc->timers) bsc->timers->prev = e;
    bsc->timers = e;
    // If unlocking fails, the timer just started is stopped and unlinked again under the mutex
    // alone, so the caller never gets a handle.
    if (BluetopiaBsc_mutex_unlock(bsc, &bsc->mutex) != 0) {
        BTS_Stop_Timer(id, e->timer_id);
        pthread_mutex_lock(&bsc->mutex);
        Unlink(bsc, e);
        pthread_mutex_unlock(&bsc->mutex);
        FreeEntry(e);
        return nullptr;
    }
    return handle;
}

// Returns 2 when the module is not live or is stopped, whatever mutex_lock returned when locking
// fails, 1 for a null or empty handle or a failed stack stop, and 0 otherwise. The entry is
// searched for in the list and not used directly, so a handle whose timer has already expired is
// not touched.
int BluetopiaBsc_stop_timer(BluetopiaBsc* bsc, BluetopiaBsc_timer_t* timer)
{
    if (!Live(bsc)) return 2;
    int ret = BluetopiaBsc_mutex_lock(bsc, &bsc->mutex);
    if (ret != 0) return ret;
    if (bsc->stopped.load()) {
        BT_ERR(bsc->log, "Stop timer failed due bad state");
        BluetopiaBsc_mutex_unlock(bsc, &bsc->mutex);
        return 2;
    }
    if (!timer || !timer->entry) {
        BluetopiaBsc_mutex_unlock(bsc, &bsc->mutex);
        return 1;
    }
    BluetopiaBsc_timer_entry* e = bsc->timers;
    while (e && e != timer->entry) e = e->next;
    int result = 0;
    if (e) {
        if (BluetopiaError_check(BTS_Stop_Timer(bsc->stack_id.load(), e->timer_id), "BluetopiaBsc_stop_timer",
                                 __LINE__, bsc->err) < 0)
            result = 1;
        Unlink(bsc, e);
        FreeEntry(e);
    }
    // Not in the list: it is firing right now and its expiry frees it.
    if (BluetopiaBsc_mutex_unlock(bsc, &bsc->mutex) != 0) result = 1;
    return result;
}

unsigned BluetopiaBsc_stack_id(const BluetopiaBsc* bsc)
{
    // Other modules get 0 here between stop and resume, even though the stored id is kept.
    if (!Live(bsc) || bsc->stopped.load()) return 0;
    return bsc->stack_id.load();
}
