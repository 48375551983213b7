// Connection opener.
#include "bt_drivers/bluetopia/bluetopia_gap_conn_opener.h"

#include <algorithm>
#include <new>

#include "bt_drivers/bluetopia/bluetopia_common.h"

namespace {

const char kSrc[] = "bt_drivers/bluetopia/bluetopia_gap_conn_opener.cpp";

// Validates the opener before use. It returns 1 for null, 17 when the magic no longer matches
// (deinit clears it), and 2, with a log, when running is asked for after stop. Lifecycle calls
// pass false so they still work while stopped.
int Check(const BluetopiaGapConnOpener* op, bool running)
{
    if (!op) return 1;
    if (op->magic != BLUETOPIA_GAP_CONN_OPENER_MAGIC) return 17;
    if (running && op->stopped) {
        BT_ERR(op->log, "Failed due bad state");
        return 2;
    }
    return 0;
}

// A connection can be handed to the stack only when it is not idle and is closed or at or past
// closing in the state order. An open or opening one is skipped but stays queued.
bool Eligible(const BluetopiaGapConn* gc)
{
    return !BluetopiaGapConn_idle(gc) &&
           (gc->state == BLUETOPIA_GAP_CONN_CLOSED || gc->state >= BLUETOPIA_GAP_CONN_CLOSING);
}

// A connection without a record counts as a peripheral.
bool IsCentral(const BluetopiaGapConn* gc)
{
    return gc->rec && gc->rec->central;
}

// Erases every copy of gc, so a connection enqueued twice leaves nothing behind. Does nothing if
// gc is absent.
void Drop(BluetopiaGapConnOpener* op, BluetopiaGapConn* gc)
{
    op->queue.erase(std::remove(op->queue.begin(), op->queue.end(), gc), op->queue.end());
}

// Clearing the pointer is what lets TimerCb tell a stale expiry from the current one.
void StopTimer(BluetopiaGapConnOpener* op)
{
    if (!op->timer) return;
    BluetopiaBsc_stop_timer(op->bsc, op->timer);
    op->timer = nullptr;
}

void TimerCb(BluetopiaBsc_timer_t* timer, void* ctx);

// Opens the first eligible peripheral in queue order, with no timer and no waiting on central
// attempts. The erase comes just before returning, so the loop never advances an invalidated
// iterator. Returns 0 when none is eligible.
int StartPeripheral(BluetopiaGapConnOpener* op)
{
    for (auto* gc : op->queue) {
        if (IsCentral(gc) || !Eligible(gc)) continue;
        Drop(op, gc);
        return BluetopiaGapConn_open(gc, BluetopiaGapConnOpener_open_cb, BluetopiaGapConnOpener_close_cb, op);
    }
    return 0;
}

bool CentralWaiting(const BluetopiaGapConnOpener* op)
{
    return std::any_of(op->queue.begin(), op->queue.end(),
                       [](const BluetopiaGapConn* gc) { return IsCentral(gc) && Eligible(gc); });
}

// The next central attempt, round robin from the current object.
int StartCentral(BluetopiaGapConnOpener* op)
{
    StopTimer(op);
    BluetopiaGapConn* choice = nullptr;
    // The search runs after current first, then wraps to the front. For example, with queue
    // [A,B,C], all central and eligible, current B picks C, and current C picks A. If current is
    // no longer queued, the search starts at the front.
    auto cur = std::find(op->queue.begin(), op->queue.end(), op->current);
    if (cur != op->queue.end())
        for (auto it = cur + 1; it != op->queue.end() && !choice; ++it)
            if (IsCentral(*it) && Eligible(*it)) choice = *it;
    for (auto it = op->queue.begin(); it != op->queue.end() && !choice; ++it)
        if (IsCentral(*it) && Eligible(*it)) choice = *it;
    op->current = choice;
    op->cancel_requested = 0;
    if (!choice) return 0;
    // The timer starts before the open, so the attempt is cancelled after 10200 ms. Without a
    // timer the attempt fails with 1.
    op->timer = BluetopiaBsc_start_timer(op->bsc, BLUETOPIA_GAP_CONN_ATTEMPT_MS, TimerCb, op);
    int ret = op->timer ? BluetopiaGapConn_open(choice, BluetopiaGapConnOpener_open_cb,
                                                BluetopiaGapConnOpener_close_cb, op)
                        : 1;
    // A failed choice leaves the queue, so the next pass cannot pick it again.
    if (ret != 0) {
        StopTimer(op);
        Drop(op, choice);
        op->current = nullptr;
    }
    return ret;
}

// Sends at most one cancel per attempt; the flag is cleared when an attempt starts or ends.
// Returns 0 when no attempt runs.
int CancelCurrent(BluetopiaGapConnOpener* op)
{
    if (!op->current || op->cancel_requested) return 0;
    int ret = BluetopiaGapConn_open_cancel(op->current);
    if (ret == 0) op->cancel_requested = 1;
    return ret;
}

// Only reports an internal failure with the caller's name and line; it starts nothing.
void Restart(BluetopiaGapConnOpener* op, const char* func, int line)
{
    BluetopiaError_report(BLUETOPIA_ERROR_INTERNAL_OPERATION_FAILED, func, line, op->err);
}

void TimerCb(BluetopiaBsc_timer_t* timer, void* ctx)
{
    auto* op = static_cast<BluetopiaGapConnOpener*>(ctx);
    if (!op || op->magic != BLUETOPIA_GAP_CONN_OPENER_MAGIC) return;
    // The stack lock before the pool's mutex, as every other path takes them:
    // the cancel below is a stack call.
    if (BluetopiaBsc_mutex_lock(op->bsc, op->mutex) != 0) return;
    if (op->stopped) {
        BT_WARN(op->log, "Failed due bad state");
    } else if (timer != op->timer) {
        BT_WARN(op->log, "Unexpected timer ptr exp: %d, got: %d", int(reinterpret_cast<intptr_t>(op->timer)),
                int(reinterpret_cast<intptr_t>(timer)));
    } else {
        // Cleared first, so a later StopTimer does not stop a timer that has already fired.
        op->timer = nullptr;
        if (CancelCurrent(op) != 0) Restart(op, "BluetopiaGapConnOpener_timer_cb", __LINE__);
    }
    BluetopiaBsc_mutex_unlock(op->bsc, op->mutex);
}

} // namespace

// Returns 1 for a null out or mutex, or a failed allocation. Value-initialisation leaves the
// timer, current, the flags and the queue empty.
int BluetopiaGapConnOpener_init(BluetopiaGapConnOpener** out, BluetopiaBsc* bsc, pthread_mutex_t* mutex,
                                QorvBle_log_cb log, BluetopiaError* err)
{
    if (!out || !mutex) return 1;
    auto* op = new (std::nothrow) BluetopiaGapConnOpener();
    if (!op) {
        BT_ERR(log, "Malloc failed to get %d bytes", int(sizeof(BluetopiaGapConnOpener)));
        return 1;
    }
    op->magic = BLUETOPIA_GAP_CONN_OPENER_MAGIC;
    op->bsc = bsc;
    op->log = log;
    op->err = err;
    op->mutex = mutex;
    *out = op;
    return 0;
}

void BluetopiaGapConnOpener_deinit(BluetopiaGapConnOpener* op)
{
    if (Check(op, false) != 0) return;
    op->magic = 0;
    delete op;
}

void BluetopiaGapConnOpener_resume(BluetopiaGapConnOpener* op)
{
    if (Check(op, false) == 0) op->stopped = 0;
}

// Forgets queued connections without closing them; enqueue, remove and contains return 2 until
// resume.
void BluetopiaGapConnOpener_stop(BluetopiaGapConnOpener* op)
{
    if (Check(op, false) != 0) return;
    StopTimer(op);
    op->current = nullptr;
    op->cancel_requested = 0;
    op->queue.clear();
    op->stopped = 1;
}

int BluetopiaGapConnOpener_enqueue(BluetopiaGapConnOpener* op, BluetopiaGapConn* gc)
{
    if (int r = Check(op, true)) return r;
    try {
        op->queue.push_back(gc);
    } catch (...) {
        BT_ERR(op->log, "Malloc failed to get %d bytes", 12);
        return 1;
    }
    // A peripheral enqueue opens the first eligible peripheral, which need not be gc.
    if (!IsCentral(gc)) return StartPeripheral(op);
    if (op->current) return 0;
    return StartCentral(op);
}

int BluetopiaGapConnOpener_remove(BluetopiaGapConnOpener* op, BluetopiaGapConn* gc)
{
    if (int r = Check(op, true)) return r;
    if (std::find(op->queue.begin(), op->queue.end(), gc) == op->queue.end()) return 17;
    int ret = 0;
    // The current connection stays set until its close callback ends the attempt; the cancel's
    // result is returned even though gc is dropped.
    if (gc == op->current) ret = CancelCurrent(op);
    Drop(op, gc);
    return ret;
}

bool BluetopiaGapConnOpener_contains(BluetopiaGapConnOpener* op, BluetopiaGapConn* gc)
{
    if (Check(op, true) != 0) return false;
    return std::find(op->queue.begin(), op->queue.end(), gc) != op->queue.end();
}

void BluetopiaGapConnOpener_open_cb(BluetopiaGapConn* gc, void* ctx)
{
    auto* op = static_cast<BluetopiaGapConnOpener*>(ctx);
    // Peripheral opens are ignored: they left the queue when they started.
    if (Check(op, true) != 0 || !IsCentral(gc)) return;
    if (gc != op->current) {
        BT_WARN(op->log, "Unexpected gap_conn ptr exp: %d, got: %d", int(reinterpret_cast<intptr_t>(op->current)),
                int(reinterpret_cast<intptr_t>(gc)));
        return;
    }
    op->current = nullptr;
    op->cancel_requested = 0;
    Drop(op, gc);
    // The attempt timer is left to run out: without a current attempt it
    // does nothing.
    if (CentralWaiting(op) && StartCentral(op) != 0) Restart(op, "BluetopiaGapConnOpener_open_cb", __LINE__);
}

void BluetopiaGapConnOpener_close_cb(BluetopiaGapConn* gc, int reason, void* ctx)
{
    auto* op = static_cast<BluetopiaGapConnOpener*>(ctx);
    if (Check(op, true) != 0) return;
    // On OPEN_FAILED the connection leaves the queue and the search restarts from the front.
    // Otherwise it stays queued and the round robin moves past it. Peripherals start only if the
    // central start succeeded.
    if (gc == op->current) {
        op->cancel_requested = 0;
        if (reason == BLUETOPIA_GAP_CONN_OPEN_FAILED) {
            Drop(op, gc);
            op->current = nullptr;
        }
        if (StartCentral(op) != 0) Restart(op, "BluetopiaGapConnOpener_close_cb", __LINE__);
        else if (StartPeripheral(op) != 0) Restart(op, "BluetopiaGapConnOpener_close_cb", __LINE__);
        return;
    }
    if (std::find(op->queue.begin(), op->queue.end(), gc) == op->queue.end()) return;
    if (reason == BLUETOPIA_GAP_CONN_OPEN_FAILED) Drop(op, gc);
    // Starts a central attempt only when none is running.
    if (CentralWaiting(op) && !op->current && StartCentral(op) != 0)
        Restart(op, "BluetopiaGapConnOpener_close_cb", __LINE__);
    if (StartPeripheral(op) != 0) Restart(op, "BluetopiaGapConnOpener_close_cb", __LINE__);
}
