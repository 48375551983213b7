// The host stack interface implemented by the simulation.
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <sstream>

#include "call.h"
#include "sim_impl.h"

using namespace bluetopia_sim::call;

namespace {

// scan_generation changes on every enable and disable, so a generation captured under an earlier
// scan no longer matches.
void EnableScan(Impl::Stack& s, bool extended, BTS_GAP_LE_Event_Callback_t cb, void* param)
{
    s.state.scan.enabled = true;
    s.state.scan.extended = extended;
    s.scan_cb = cb;
    s.scan_param = param;
    ++s.scan_generation;
}

// Ends the scan of the procedure asked for: legacy or extended.
int DisableScan(Call& c, bool extended)
{
    auto& s = c.stack();
    // A legacy cancel cannot end an extended scan, and an extended disable cannot end a legacy
    // one; both return INVALID_STATE.
    if (!s.state.scan.enabled || s.state.scan.extended != extended) return c.set(BTS_ERROR_INVALID_STATE);
    s.state.scan.enabled = false;
    // Only the callback is cleared; scan_param keeps its old value until the next enable
    // overwrites it.
    s.scan_cb = nullptr;
    ++s.scan_generation;
    return 0;
}

// A null C string becomes nullopt; any other string is copied, so the caller's buffer need not
// outlive the call.
std::optional<std::string> Opt(const char* s)
{
    if (!s) return std::nullopt;
    return std::string(s);
}

} // namespace

extern "C" {

int BTS_Initialize(const BTS_Transport_t* t)
{
    Call c("BTS_Initialize", Call::kNoStack,
           t ? Args("kind=" + std::to_string(t->kind), "size=" + std::to_string(t->size)) : Args("null"));
    Impl& m = I();
    ++m.init_count;
    // The transport is recorded and init_count bumped before the Call is checked, so even a
    // refused or invalid call updates last_transport.
    if (t) {
        bluetopia_sim::Transport tr;
        tr.kind = t->kind;
        tr.size = t->size;
        switch (t->kind) {
        case BTS_TRANSPORT_UART:
            tr.port = t->u.uart.port;
            tr.baud_rate = t->u.uart.baud_rate;
            tr.protocol = t->u.uart.protocol;
            tr.init_delay = t->u.uart.init_delay;
            tr.device_name = Opt(t->u.uart.device_name);
            tr.flags = t->u.uart.flags;
            break;
        case BTS_TRANSPORT_USB:
            tr.driver_type = t->u.usb.driver_type;
            tr.init_delay = t->u.usb.init_delay;
            tr.flags = t->u.usb.flags;
            break;
        case BTS_TRANSPORT_TTY:
            tr.flags = t->u.tty.flags;
            tr.init_delay = t->u.tty.init_delay;
            tr.hci_name = Opt(t->u.tty.hci_name);
            tr.acl_name = Opt(t->u.tty.acl_name);
            tr.sco_name = Opt(t->u.tty.sco_name);
            break;
        }
        m.last_transport = tr;
    }
    if (!c.ok()) return c.result();
    // The table is indexed by kind in the order UART, USB, TTY. The kind bound test before the
    // lookup short-circuits, so the index stays in range.
    static const uint32_t sizes[] = {sizeof(BTS_Uart_Transport_t), sizeof(BTS_Usb_Transport_t),
                                     sizeof(BTS_Tty_Transport_t)};
    if (!t || t->kind > BTS_TRANSPORT_TTY || t->size != sizes[t->kind] ||
        (t->kind == BTS_TRANSPORT_TTY && !t->u.tty.hci_name))
        return c.set(BTS_ERROR_INVALID_PARAMETER);
    // Stack ids are the 1-based position in stacks; stacks only grow here, so an id is never
    // handed out twice.
    Impl::Stack& s = m.stacks.emplace_back();
    s.state.stack_id = unsigned(m.stacks.size());
    s.state.open = true;
    unsigned id = s.state.stack_id;
    ++m.open_count;
    m.StartThreadsLocked(c.lock());
    // On success the new stack id itself is the positive return value.
    return c.set(int(id));
}

int BTS_Shutdown(unsigned int stack_id)
{
    unsigned closed = 0;
    int r;
    {
        // The Call lives in its own block, so the lock it holds (see c.lock()) is released before
        // mu is taken again below.
        Call c("BTS_Shutdown", stack_id, Args(stack_id));
        if (c.ok()) {
            // Shutting down with a log on also drops the stack's log path.
            if (c.stack().log_id) c.stack().state.hci_log_path.reset();
            I().CloseStackLocked(c.stack());
            closed = stack_id;
        }
        // The result is read before the Call is destroyed at the end of the block.
        r = c.result();
    }
    if (closed) {
        // No callback of this stack runs once shutdown returns; the caller
        // must not hold the stack lock here, callbacks may be waiting for it.
        std::unique_lock<std::mutex> lk(I().mu);
        I().WaitCallbacksDone(lk, closed);
        I().StopThreadsIfIdle(lk);
    }
    return r;
}

int BTS_Lock(unsigned int stack_id)
{
    Impl& m = I();
    {
        std::lock_guard<std::mutex> lk(m.mu);
        // The stack is checked under mu first. mu is then released before stack_mu is taken, so a
        // caller blocked on stack_mu does not hold mu while it waits.
        int r = m.Injected("BTS_Lock");
        if (r == 0 && !m.Live(stack_id)) r = BTS_ERROR_INVALID_BLUETOOTH_STACK_ID;
        if (r < 0) {
            m.Record("BTS_Lock", Args(stack_id), r);
            return r;
        }
    }
    m.stack_mu.lock();
    // Rechecked once stack_mu is held, because the stack may have been shut down during the wait;
    // in that case stack_mu is given back. A successful lock is not recorded.
    std::lock_guard<std::mutex> lk(m.mu);
    if (!m.Live(stack_id)) {
        m.stack_mu.unlock();
        m.Record("BTS_Lock", Args(stack_id), BTS_ERROR_INVALID_BLUETOOTH_STACK_ID);
        return BTS_ERROR_INVALID_BLUETOOTH_STACK_ID;
    }
    return 0;
}

void BTS_Unlock(unsigned int stack_id)
{
    (void)stack_id;
    // stack_id is ignored: every stack shares one stack_mu, so each call must pair with a
    // successful BTS_Lock.
    I().stack_mu.unlock();
}

int BTS_Start_Timer(unsigned int stack_id, uint32_t ms, BTS_Timer_Callback_t cb, void* param)
{
    Call c("BTS_Start_Timer", stack_id, Args(stack_id, ms));
    if (!c.ok()) return c.result();
    if (ms == 0 || !cb) return c.set(BTS_ERROR_INVALID_PARAMETER);
    Impl& m = I();
    Impl::Timer t;
    t.id = m.next_timer_id++;
    // Ids wrap past the top of unsigned range and skip 0, so a timer id is never 0.
    if (m.next_timer_id == 0) m.next_timer_id = 1;
    t.stack_id = stack_id;
    t.cb = cb;
    t.param = param;
    // The deadline is in microseconds: a 250 ms timer started at 1000000 is due at 1250000.
    m.AddTimerLocked(m.NowUs() + uint64_t(ms) * 1000, t);
    ++c.stack().state.timers;
    return c.set(int(t.id));
}

int BTS_Stop_Timer(unsigned int stack_id, unsigned int timer_id)
{
    Call c("BTS_Stop_Timer", stack_id, Args(stack_id, timer_id));
    if (!c.ok()) return c.result();
    Impl& m = I();
    // Linear search across every stack's timers; a match must belong to this stack, so another
    // stack's id is not found.
    for (auto it = m.timers.begin(); it != m.timers.end(); ++it) {
        if (it->second.stack_id == stack_id && it->second.id == timer_id) {
            m.timers.erase(it);
            if (c.stack().state.timers > 0) --c.stack().state.timers;
            return c.set(0);
        }
    }
    // Already fired: its callback is on its way or done.
    return c.set(0);
}

int BTS_HCI_Log_On(unsigned int stack_id, uint32_t kind, uint32_t flags, const char* path)
{
    Call c("BTS_HCI_Log_On", stack_id, Args(stack_id, kind, flags, Str(path)));
    if (!c.ok()) return c.result();
    if (kind != BTS_HCI_LOG_KIND_FILE || !path) return c.set(BTS_ERROR_INVALID_PARAMETER);
    // The file is opened in append mode only to check the path and write a header; it is closed
    // again, and only the path is kept.
    FILE* f = std::fopen(path, "a");
    if (!f) return c.set(BTS_ERROR_INVALID_PARAMETER);
    std::fputs("# simulated HCI log\n", f);
    std::fclose(f);
    c.stack().state.hci_log_path = path;
    // The log id is always 1, so a second Log_On replaces the path rather than adding a log.
    c.stack().log_id = 1;
    return c.set(1);
}

int BTS_HCI_Log_Off(unsigned int stack_id, unsigned int log_id)
{
    Call c("BTS_HCI_Log_Off", stack_id, Args(stack_id, log_id));
    if (!c.ok()) return c.result();
    // Id 0, or an id other than the current one, is refused; a second Log_Off with id 1 fails
    // because log_id is then 0.
    if (log_id == 0 || c.stack().log_id != log_id) return c.set(BTS_ERROR_INVALID_PARAMETER);
    c.stack().log_id = 0;
    c.stack().state.hci_log_path.reset();
    return c.set(0);
}

uint64_t BTS_Time_Stamp(void)
{
    return I().NowUs();
}

uint64_t BTS_Elapsed_Us(uint64_t stamp)
{
    uint64_t now = I().NowUs();
    // A stamp from the future gives 0 rather than wrapping around.
    return now > stamp ? now - stamp : 0;
}

uint64_t BTS_Clock_Ms(void)
{
    return I().NowUs() / 1000;
}

void BTS_Clock_Sleep_Ms(uint32_t ms)
{
    Impl& m = I();
    if (m.manual.load()) {
        // Under the manual clock a sleep moves time on by itself.
        m.AdvanceTo(m.NowUs() + uint64_t(ms) * 1000);
        return;
    }
    struct timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    // Builds an absolute deadline: 1500 ms adds 1 s and 500000000 ns, and a total of 1.2e9 ns
    // carries into one more second.
    ts.tv_sec += ms / 1000;
    ts.tv_nsec += long(ms % 1000) * 1000000L;
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec += 1;
        ts.tv_nsec -= 1000000000L;
    }
    // clock_nanosleep returns the error code itself. Retrying on EINTR against the same absolute
    // deadline adds no drift; any other error ends the sleep.
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

uint64_t BTS_Clock_Wait_Slice_Ms(uint64_t remaining_ms)
{
    // Under the manual clock waits go in slices of at most 5 ms: 12 remaining gives 5, 3 gives 3.
    if (I().manual.load()) return remaining_ms < 5 ? remaining_ms : 5;
    return remaining_ms;
}

int BTS_HCI_Read_Local_Version(unsigned int stack_id, uint8_t* status, uint8_t* hci_version)
{
    Call c("BTS_HCI_Read_Local_Version", stack_id, Args(stack_id));
    if (!c.ok()) return c.result();
    if (!status || !hci_version) return c.set(BTS_ERROR_INVALID_PARAMETER);
    *status = I().ctrl.version_status;
    *hci_version = I().ctrl.hci_version;
    return 0;
}

int BTS_HCI_LE_Read_Local_Supported_Features(unsigned int stack_id, uint8_t* status, uint8_t features[8])
{
    Call c("BTS_HCI_LE_Read_Local_Supported_Features", stack_id, Args(stack_id));
    if (!c.ok()) return c.result();
    if (!status || !features) return c.set(BTS_ERROR_INVALID_PARAMETER);
    *status = I().ctrl.features_status;
    for (int i = 0; i < 8; ++i) features[i] = I().ctrl.le_features[size_t(i)];
    return 0;
}

int BTS_HCI_LE_Write_RF_Path_Compensation(unsigned int stack_id, int16_t tx, int16_t rx, uint8_t* status)
{
    Call c("BTS_HCI_LE_Write_RF_Path_Compensation", stack_id, Args(stack_id, tx, rx));
    if (!c.ok()) return c.result();
    if (!status) return c.set(BTS_ERROR_INVALID_PARAMETER);
    *status = I().ctrl.rf_compensation_status;
    // The values are stored and the write counted even when the configured status is nonzero.
    c.stack().state.rf_tx = tx;
    c.stack().state.rf_rx = rx;
    ++c.stack().state.rf_writes;
    return 0;
}

int BTS_HCI_Read_RSSI(unsigned int stack_id, uint16_t handle, uint8_t* status, uint16_t* handle_out, int8_t* rssi)
{
    Call c("BTS_HCI_Read_RSSI", stack_id, Args(stack_id, handle));
    if (!c.ok()) return c.result();
    if (!status || !handle_out || !rssi) return c.set(BTS_ERROR_INVALID_PARAMETER);
    auto& links = I().links;
    auto it = links.find(handle);
    *handle_out = handle;
    // A link that belongs to another stack is treated the same as a missing one.
    if (it == links.end() || it->second.stack_id != stack_id) {
        *status = 0x02; // unknown connection identifier
        *rssi = 127;
        return 0;
    }
    *status = 0;
    // rssi_unavailable counts down: set to 2, the next two reads give BTS_RSSI_NOT_AVAILABLE and
    // the third gives the stored RSSI.
    if (it->second.rssi_unavailable > 0) {
        --it->second.rssi_unavailable;
        *rssi = BTS_RSSI_NOT_AVAILABLE;
    } else {
        *rssi = it->second.rssi;
    }
    return 0;
}

int BTS_GAP_LE_Query_Local_Address(unsigned int stack_id, BTS_BD_ADDR_t* addr)
{
    Call c("BTS_GAP_LE_Query_Local_Address", stack_id, Args(stack_id));
    if (!c.ok()) return c.result();
    if (!addr) return c.set(BTS_ERROR_INVALID_PARAMETER);
    // Bytes are copied in reverse order: addr->b[0] takes public_address[5].
    for (int i = 0; i < 6; ++i) addr->b[i] = I().ctrl.public_address[size_t(5 - i)];
    return 0;
}

int BTS_GAP_LE_Perform_Scan(unsigned int stack_id, uint32_t scan_type, uint32_t interval, uint32_t window,
                            uint32_t own_address_type, uint32_t filter_policy, uint32_t filter_duplicates,
                            BTS_GAP_LE_Event_Callback_t cb, void* param)
{
    Call c("BTS_GAP_LE_Perform_Scan", stack_id,
           Args(stack_id, scan_type, interval, window, own_address_type, filter_policy, filter_duplicates));
    if (!c.ok()) return c.result();
    auto& s = c.stack();
    // A running scan is reported before any parameter is checked, so a busy stack returns
    // SCAN_ACTIVE even for bad arguments.
    if (s.state.scan.enabled) return c.set(BTS_ERROR_SCAN_ACTIVE);
    // The window must not exceed the interval, and both must be at least 4.
    if (!cb || scan_type > 1 || interval < 4 || window < 4 || window > interval)
        return c.set(BTS_ERROR_INVALID_PARAMETER);
    auto& sc = s.state.scan;
    sc.scan_type = scan_type;
    sc.interval = interval;
    sc.window = window;
    sc.own_address_type = own_address_type;
    sc.filter_policy = filter_policy;
    sc.filter_duplicates = filter_duplicates;
    EnableScan(s, false, cb, param);
    return 0;
}

int BTS_GAP_LE_Cancel_Scan(unsigned int stack_id)
{
    Call c("BTS_GAP_LE_Cancel_Scan", stack_id, Args(stack_id));
    if (!c.ok()) return c.result();
    return DisableScan(c, false);
}

int BTS_GAP_LE_Set_Extended_Scan_Parameters(unsigned int stack_id, uint32_t own_address_type, uint32_t filter_policy,
                                            uint32_t count, const BTS_Ext_Scan_Phy_t* phys)
{
    TraceArgs args(stack_id, own_address_type, filter_policy, count);
    // The trace shows at most two entries, the most the call accepts.
    for (uint32_t i = 0; phys && i < count && i < 2; ++i)
        args.Add("{phy=" + std::to_string(phys[i].phy) + " type=" + std::to_string(phys[i].scan_type) +
                             " interval=" + std::to_string(phys[i].interval) +
                             " window=" + std::to_string(phys[i].window) + "}");
    Call c("BTS_GAP_LE_Set_Extended_Scan_Parameters", stack_id, std::move(args));
    if (!c.ok()) return c.result();
    // The same feature test as ExtendedSupported in the advertising code.
    if (!(I().ctrl.le_features[1] & 0x10)) return c.set(BTS_ERROR_FEATURE_NOT_AVAILABLE);
    auto& s = c.stack();
    if (s.state.scan.enabled) return c.set(BTS_ERROR_SCAN_ACTIVE);
    if (!phys || count == 0 || count > 2) return c.set(BTS_ERROR_INVALID_PARAMETER);
    for (uint32_t i = 0; i < count; ++i)
        if ((phys[i].phy != BTS_LE_PHY_1M && phys[i].phy != BTS_LE_PHY_CODED) || phys[i].scan_type > 1)
            return c.set(BTS_ERROR_INVALID_PARAMETER);
    // The PHY list is kept after a scan ends, so Enable_Extended_Scan can be called again without
    // setting parameters anew.
    s.state.scan.ext_phys.assign(phys, phys + count);
    s.state.scan.own_address_type = own_address_type;
    s.state.scan.filter_policy = filter_policy;
    return 0;
}

int BTS_GAP_LE_Enable_Extended_Scan(unsigned int stack_id, uint32_t filter_duplicates, uint32_t duration,
                                    uint32_t period, BTS_GAP_LE_Event_Callback_t cb, void* param)
{
    Call c("BTS_GAP_LE_Enable_Extended_Scan", stack_id, Args(stack_id, filter_duplicates, duration, period));
    if (!c.ok()) return c.result();
    auto& s = c.stack();
    if (s.state.scan.enabled) return c.set(BTS_ERROR_SCAN_ACTIVE);
    // Set_Extended_Scan_Parameters must have succeeded at least once on this stack, or ext_phys is
    // empty.
    if (!cb || s.state.scan.ext_phys.empty()) return c.set(BTS_ERROR_INVALID_PARAMETER);
    // Duration and period are only traced; nothing here stores them.
    s.state.scan.filter_duplicates = filter_duplicates;
    EnableScan(s, true, cb, param);
    return 0;
}

int BTS_GAP_LE_Disable_Extended_Scan(unsigned int stack_id)
{
    Call c("BTS_GAP_LE_Disable_Extended_Scan", stack_id, Args(stack_id));
    if (!c.ok()) return c.result();
    return DisableScan(c, true);
}

} // extern "C"
