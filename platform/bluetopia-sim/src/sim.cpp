// The simulated host stack's core: clock, timers, event delivery, virtual
// radio and the in-process test API.
#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#if defined(__has_include)
#if __has_include(<sanitizer/asan_interface.h>)
#include <sanitizer/asan_interface.h>
#endif
#endif
#ifndef ASAN_POISON_MEMORY_REGION
#define ASAN_POISON_MEMORY_REGION(addr, size) ((void)(addr), (void)(size))
#define ASAN_UNPOISON_MEMORY_REGION(addr, size) ((void)(addr), (void)(size))
#endif

#include "sim_impl.h"

namespace bluetopia_sim {

namespace {

int64_t RealUs()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

constexpr uint8_t kPoison = 0xA5;
// Largest data fragment of one extended report.
constexpr size_t kExtFragment = 229;
// Events the timer thread may queue before it waits for the event thread.
constexpr size_t kEventBacklog = 1024;
// Reports of one moment queued before they are delivered (see
// StepAdvertisersLocked).
constexpr size_t kMomentBatch = 64;

BTS_BD_ADDR_t ToAir(const Address& a)
{
    BTS_BD_ADDR_t r;
    for (int i = 0; i < 6; ++i) r.b[i] = a[5 - i];
    return r;
}

uint16_t LegacyExtBits(AdvKind k)
{
    switch (k) {
    case AdvKind::AdvInd: return BTS_EXT_EVT_LEGACY | BTS_EXT_EVT_CONNECTABLE | BTS_EXT_EVT_SCANNABLE;
    case AdvKind::AdvDirectInd: return BTS_EXT_EVT_LEGACY | BTS_EXT_EVT_CONNECTABLE | BTS_EXT_EVT_DIRECTED;
    case AdvKind::AdvScanInd: return BTS_EXT_EVT_LEGACY | BTS_EXT_EVT_SCANNABLE;
    default: return BTS_EXT_EVT_LEGACY;
    }
}

bool Scannable(const Advertiser& a)
{
    if (a.kind == AdvKind::Extended) return a.scannable;
    return a.kind == AdvKind::AdvInd || a.kind == AdvKind::AdvScanInd;
}

// Where the event thread puts a report's data for the callback.  It is
// reused, but between callbacks it reads as poison and, under
// AddressSanitizer, as unaddressable, so a retained pointer shows as it
// would with a buffer of its own freed after each callback.
class ReportBuffer {
public:
    ReportBuffer() = default;
    ReportBuffer(const ReportBuffer&) = delete;
    ReportBuffer& operator=(const ReportBuffer&) = delete;
    ~ReportBuffer()
    {
        ASAN_UNPOISON_MEMORY_REGION(buf_, cap_);
        std::free(buf_);
    }
    // Room for `n` bytes, addressable until Done; null if out of memory.
    uint8_t* Take(const std::vector<uint8_t>& data)
    {
        size_t n = data.size();
        if (n > cap_ || !buf_) {
            ASAN_UNPOISON_MEMORY_REGION(buf_, cap_);
            std::free(buf_);
            cap_ = std::max<size_t>(n, 256);
            buf_ = static_cast<uint8_t*>(std::malloc(cap_));
            if (!buf_) {
                cap_ = 0;
                return nullptr;
            }
            std::memset(buf_, kPoison, cap_);
            ASAN_POISON_MEMORY_REGION(buf_, cap_);
        }
        ASAN_UNPOISON_MEMORY_REGION(buf_, n ? n : 1);
        if (n) std::memcpy(buf_, data.data(), n);
        used_ = n ? n : 1;
        return buf_;
    }
    void Done()
    {
        std::memset(buf_, kPoison, used_);
        ASAN_POISON_MEMORY_REGION(buf_, used_);
    }

private:
    uint8_t* buf_ = nullptr;
    size_t cap_ = 0, used_ = 0;
};

// Points `ev` at a one-report event `list` holding `report` with data `buf`.
template <typename Report, typename List>
void OneReportEvent(uint32_t type, Report& report, List& list, BTS_GAP_LE_Event_t& ev, uint8_t* buf, size_t n)
{
    report.data_length = uint32_t(n);
    report.data = n ? buf : nullptr;
    list.count = 1;
    list.reports = &report;
    ev.type = type;
    ev.size = sizeof list;
    ev.data = &list;
}

} // namespace

// The simulation's threads run inside the program under test: their names
// tell a profile (or top -H) which CPU is the stack's and which the program's.
void NameThisThread(const char* name)
{
    pthread_setname_np(pthread_self(), name);
}

// ---- Impl ------------------------------------------------------------------

uint64_t Sim::Impl::NowUs() const
{
    if (manual.load()) return manual_now_us.load();
    return static_cast<uint64_t>(RealUs() - real_offset_us.load());
}

bool Sim::Impl::OnSimThread() const
{
    auto self = std::this_thread::get_id();
    return self == timer_tid || self == event_tid;
}

int Sim::Impl::Injected(const char* op)
{
    if (failures.empty()) return 0;
    auto it = failures.find(op);
    if (it == failures.end() || it->second.second == 0) return 0;
    if (it->second.second > 0) --it->second.second;
    return it->second.first;
}

Sim::Impl::Stack* Sim::Impl::Live(unsigned stack_id)
{
    if (stack_id == 0 || stack_id > stacks.size()) return nullptr;
    Stack& s = stacks[stack_id - 1];
    return s.state.open ? &s : nullptr;
}

void Sim::Impl::Record(const char* op, TraceArgs args, int result)
{
    // Bounded so that a long run under the real clock cannot grow without end.
    if (trace.size() >= 100000) trace.erase(trace.begin(), trace.begin() + 50000);
    trace.push_back(TraceRecord{op, std::move(args), result});
}

void Sim::Impl::StartThreadsLocked(std::unique_lock<std::mutex>& lk)
{
    (void)lk;
    if (threads_run) return;
    // A previous run's threads may still be finishing.
    if (timer_thread.joinable() || event_thread.joinable()) {
        std::thread t = std::move(timer_thread), e = std::move(event_thread);
        lk.unlock();
        if (t.joinable()) t.join();
        if (e.joinable()) e.join();
        lk.lock();
        if (threads_run) return;
    }
    threads_run = true;
    const uint64_t epoch = ++threads_epoch;
    timer_thread = std::thread([this, epoch] { TimerLoop(epoch); });
    event_thread = std::thread([this, epoch] { EventLoop(epoch); });
    timer_tid = timer_thread.get_id();
    event_tid = event_thread.get_id();
    // Threads of an older start may still wait here (their stop is joining
    // them): they must not take the one wake-up meant for the new ones.
    EventNotifyLocked(true);
    timer_cv.notify_all();
}

void Sim::Impl::StopThreadsIfIdle(std::unique_lock<std::mutex>& lk)
{
    if (open_count > 0 || !threads_run) return;
    threads_run = false;
    cv.notify_all();
    EventNotifyLocked(true);
    timer_cv.notify_all();
    advance_cv.notify_all();
    if (OnSimThread()) {
        // Cannot join ourselves; the next start joins them.
        return;
    }
    std::thread t = std::move(timer_thread), e = std::move(event_thread);
    lk.unlock();
    if (t.joinable()) t.join();
    if (e.joinable()) e.join();
    lk.lock();
    if (!threads_run) {
        timer_tid = std::thread::id();
        event_tid = std::thread::id();
        events.clear();
    }
}

void Sim::Impl::CloseStackLocked(Stack& s)
{
    if (!s.state.open) return;
    s.state.open = false;
    s.state.scan.enabled = false;
    s.scan_cb = nullptr;
    ++s.scan_generation;
    for (auto it = timers.begin(); it != timers.end();) {
        if (it->second.stack_id == s.state.stack_id) it = timers.erase(it);
        else ++it;
    }
    s.state.timers = 0;
    ConnStackClosedLocked(s.state.stack_id);
    GattStackClosedLocked(s.state.stack_id);
    --open_count;
    cv.notify_all();
}

void Sim::Impl::WaitCallbacksDone(std::unique_lock<std::mutex>& lk, unsigned stack_id)
{
    auto self = std::this_thread::get_id();
    ++callback_waiters;
    cv.wait(lk, [&] {
        bool ev = event_cb_stack != stack_id || self == event_tid;
        bool tm = timer_cb_stack != stack_id || self == timer_tid;
        return ev && tm;
    });
    --callback_waiters;
}

void Sim::Impl::WakeEventThreadLocked()
{
    if (!event_idle || events.empty()) return;
    event_idle = false; // once is enough
    EventNotifyLocked(false);
}

void Sim::Impl::EventNotifyLocked(bool all)
{
    event_word.fetch_add(1, std::memory_order_relaxed);
    syscall(SYS_futex, &event_word, FUTEX_WAKE_PRIVATE, all ? INT_MAX : 1, nullptr, nullptr, 0);
}

void Sim::Impl::EventWait(std::unique_lock<std::mutex>& lk, int64_t timeout_us)
{
    // A wake-up after the unlock changes the word, and the wait then
    // returns at once: none is lost.
    const uint32_t seen = event_word.load(std::memory_order_relaxed);
    timespec ts{};
    if (timeout_us >= 0) {
        ts.tv_sec = time_t(timeout_us / 1000000);
        ts.tv_nsec = long(timeout_us % 1000000) * 1000;
    }
    lk.unlock();
    syscall(SYS_futex, &event_word, FUTEX_WAIT_PRIVATE, seen, timeout_us >= 0 ? &ts : nullptr, nullptr, 0);
    lk.lock();
}

// ---- schedule ---------------------------------------------------------------

Sim::Impl::Due Sim::Impl::NextDueLocked(uint64_t& due_us) const
{
    const bool timer = !timers.empty(), adv = !adv_schedule.empty();
    if (!timer && !adv) return Due::Nothing;
    if (timer && adv) {
        const auto& t = *timers.begin();
        const AdvertiserDue& a = adv_schedule.top();
        if (t.first != a.due_us ? t.first < a.due_us : t.second.seq < a.seq) {
            due_us = t.first;
            return Due::Timer;
        }
        due_us = a.due_us;
        return Due::Advertiser;
    }
    due_us = timer ? timers.begin()->first : adv_schedule.top().due_us;
    return timer ? Due::Timer : Due::Advertiser;
}

void Sim::Impl::AddTimerLocked(uint64_t due_us, Timer t)
{
    t.seq = next_seq++;
    timers.emplace(due_us, t);
    // The timer thread only waits on the schedule under the real clock.
    if (!manual.load()) timer_cv.notify_one();
}

Advertiser* Sim::Impl::FindAdvertiserLocked(uint32_t id)
{
    auto it = adv_slot_of.find(id);
    return it == adv_slot_of.end() ? nullptr : &adv_slots[it->second].adv;
}

void Sim::Impl::ScheduleAdvertiser(uint32_t id, uint64_t from_us)
{
    auto it = adv_slot_of.find(id);
    if (it != adv_slot_of.end()) ScheduleSlotLocked(it->second, from_us);
}

void Sim::Impl::ScheduleSlotLocked(uint32_t slot, uint64_t from_us)
{
    const AdvertiserSlot& s = adv_slots[slot];
    if (s.id == 0 || s.adv.interval_ms == 0) return;
    adv_schedule.push(AdvertiserDue{from_us + uint64_t(s.adv.interval_ms) * 1000, next_seq++, slot, s.generation},
                      s.adv.interval_ms);
    if (!manual.load() && std::this_thread::get_id() != timer_tid) timer_cv.notify_one();
}

void Sim::Impl::RunDueAdvertiserLocked(uint64_t from_us)
{
    const AdvertiserDue d = adv_schedule.top();
    adv_schedule.pop();
    const AdvertiserSlot& s = adv_slots[d.slot];
    // Removed (or removed and the slot reused) since, or made silent.
    if (s.generation != d.generation || s.id == 0 || s.adv.interval_ms == 0) return;
    EmitLocked(s.adv);
    ScheduleSlotLocked(d.slot, from_us);
}

bool Sim::Impl::StepAdvertisersLocked()
{
    if (!manual.load() || !advancing) return false;
    uint64_t due = 0;
    if (NextDueLocked(due) != Due::Advertiser || due > advance_target_us) return false;
    // A stack timer due at the same moment stops the step: it is the timer
    // thread's to run, once the events queued so far are delivered.
    if (due > manual_now_us.load()) manual_now_us.store(due);
    // A crowd's moment goes out in batches, each delivered before the next
    // is queued: the queue stays small enough to sit in the cache instead
    // of growing to the whole crowd.  The advertisers left stay due at this
    // moment, so time still moves on only once all of them have sent.
    uint64_t next = 0;
    do {
        RunDueAdvertiserLocked(due);
    } while (events.size() < kMomentBatch && NextDueLocked(next) == Due::Advertiser && next == due);
    return true;
}

void Sim::Impl::DrainMomentLocked(std::unique_lock<std::mutex>& lk)
{
    stepper_draining = true;
    DrainLocked(lk);
    stepper_draining = false;
}

// ---- threads ----------------------------------------------------------------

void Sim::Impl::TimerLoop(uint64_t epoch)
{
    NameThisThread("bts-timer");
    std::unique_lock<std::mutex> lk(mu);
    while (threads_run && threads_epoch == epoch) {
        // Events queued here wait for the event thread until mu is let go.
        WakeEventThreadLocked();
        uint64_t due = 0;
        const Due next = NextDueLocked(due);
        if (manual.load()) {
            if (!advancing || !timer_advances) {
                timer_cv.wait(lk);
                continue;
            }
            if (next == Due::Nothing || due > advance_target_us) {
                manual_now_us.store(std::max(manual_now_us.load(), advance_target_us));
                advancing = false;
                timer_advances = false;
                advance_cv.notify_all();
                continue;
            }
            if (due > manual_now_us.load()) manual_now_us.store(due);
        } else {
            if (next == Due::Nothing) {
                timer_cv.wait(lk);
                continue;
            }
            uint64_t now = NowUs();
            if (due > now) {
                timer_cv.wait_for(lk, std::chrono::microseconds(due - now));
                continue;
            }
        }
        if (next == Due::Advertiser) {
            // A real-clock timer thread that fell behind must not catch up
            // by emitting back to back: it would keep the state mutex from
            // the event thread for as long as it stays behind.
            RunDueAdvertiserLocked(manual.load() ? due : std::max(due, NowUs()));
        } else {
            Timer t = timers.begin()->second;
            timers.erase(timers.begin());
            if (t.internal) {
                t.internal();
            } else if (Stack* s = Live(t.stack_id)) {
                if (s->state.timers > 0) --s->state.timers;
                timer_cb_stack = t.stack_id;
                WakeEventThreadLocked();
                lk.unlock();
                t.cb(t.stack_id, t.id, t.param);
                lk.lock();
                timer_cb_stack = 0;
                cv.notify_all();
            }
        }
        // Under the manual clock a timer's consequences land before time moves
        // on; timers due at the same moment share one wait.  Under the real
        // clock a timer thread that has fallen behind never waits, so it lets
        // the event thread catch up before the backlog grows without bound.
        if (manual.load()) {
            uint64_t after = 0;
            if (NextDueLocked(after) == Due::Nothing || after > due) DrainMomentLocked(lk);
        } else if (events.size() >= kEventBacklog) {
            DrainLocked(lk);
        }
    }
}

void Sim::Impl::EventLoop(uint64_t epoch)
{
    NameThisThread("bts-event");
    ReportBuffer buffer;
    PendingReport report; // swapped with the queue's slot, so neither allocates
    std::unique_lock<std::mutex> lk(mu);
    bool owe_notify = false;
    // The queue left by an older start is the newer event thread's to deliver.
    while (threads_epoch == epoch && (threads_run || !events.empty())) {
        if (events.empty()) {
            if (!threads_run) break;
            // With the queue delivered, the clock may move on to the next
            // moment here rather than in a thread that must be woken for it.
            if (stepper_draining && StepAdvertisersLocked()) {
                owe_notify = true;
                continue;
            }
            if (owe_notify) {
                owe_notify = false;
                cv.notify_all();
            }
            if (!radio_ticks.empty() && !manual.load()) {
                const uint64_t due = radio_ticks.begin()->first, now = NowUs();
                if (due <= now) {
                    // What it takes off the air is delivered next, from here.
                    Timer t = std::move(radio_ticks.begin()->second);
                    radio_ticks.erase(radio_ticks.begin());
                    t.internal();
                    continue;
                }
                event_idle = true;
                EventWait(lk, int64_t(due - now));
            } else {
                event_idle = true;
                EventWait(lk, -1);
            }
            if (threads_epoch != epoch) break;
            event_idle = false;
            continue;
        }
        QueuedEvent& ev = events.front();
        const unsigned stack_id = ev.stack_id;
        event_busy = true;
        if (ev.prepare) {
            auto prepare = std::move(ev.prepare);
            ev.prepare = nullptr;
            events.pop_front();
            std::function<void()> call = Live(stack_id) ? prepare() : std::function<void()>();
            if (call) {
                event_cb_stack = stack_id;
                mu.unlock();
                // Some stacks call back holding their own lock, others not;
                // the driver must be right with both.  The stack lock comes
                // before mu.
                const bool locked = deliver_locked.load();
                if (locked) stack_mu.lock();
                call();
                if (locked) stack_mu.unlock();
                call = nullptr;
                mu.lock();
            }
        } else {
            const uint64_t gen = ev.scan_generation;
            std::swap(report, ev.report);
            events.pop_front();
            Stack* st = Live(stack_id);
            if (st && st->scan_generation == gen && st->scan_cb) {
                auto cb = st->scan_cb;
                void* param = st->scan_param;
                event_cb_stack = stack_id;
                mu.unlock();
                // Event data lives in a buffer of its own for the callback
                // and is poisoned after it, so that a retained pointer shows.
                uint8_t* buf = buffer.Take(report.data);
                if (buf) {
                    size_t n = report.data.size();
                    BTS_GAP_LE_Event_t le_ev{};
                    BTS_Adv_Report_Event_t le{};
                    BTS_Ext_Adv_Report_Event_t xe{};
                    if (report.extended)
                        OneReportEvent(BTS_ET_LE_EXTENDED_ADVERTISING_REPORT, report.ext, xe, le_ev, buf, n);
                    else
                        OneReportEvent(BTS_ET_LE_ADVERTISING_REPORT, report.legacy, le, le_ev, buf, n);
                    const bool locked = deliver_locked.load();
                    if (locked) stack_mu.lock();
                    cb(stack_id, &le_ev, param);
                    if (locked) stack_mu.unlock();
                    buffer.Done();
                    std::memset(&report.ext, kPoison, sizeof report.ext);
                    std::memset(&report.legacy, kPoison, sizeof report.legacy);
                }
                mu.lock();
            }
        }
        event_busy = false;
        event_cb_stack = 0;
        // Callers wait for an empty queue or for a stack's callbacks to end;
        // nobody needs to hear of each event in between.  With the queue
        // empty the clock may move on first (see above).
        if (callback_waiters > 0) {
            cv.notify_all();
        } else if (events.empty()) {
            owe_notify = true;
        }
    }
    cv.notify_all();
}

void Sim::Impl::DrainLocked(std::unique_lock<std::mutex>& lk)
{
    if (std::this_thread::get_id() == event_tid || !threads_run) return;
    WakeEventThreadLocked();
    cv.wait(lk, [&] { return (events.empty() && !event_busy) || !threads_run; });
}

void Sim::Impl::AdvanceTo(uint64_t target_us)
{
    std::unique_lock<std::mutex> lk(mu);
    if (!threads_run || OnSimThread()) {
        // Nothing can hear the advertisers; move their schedules along.
        manual_now_us.store(std::max(manual_now_us.load(), target_us));
        std::vector<uint32_t> moved;
        while (!adv_schedule.empty() && adv_schedule.top().due_us <= target_us) {
            const AdvertiserDue d = adv_schedule.top();
            adv_schedule.pop();
            if (adv_slots[d.slot].generation == d.generation) moved.push_back(d.slot);
        }
        for (auto slot : moved) ScheduleSlotLocked(slot, target_us);
        return;
    }
    advance_cv.wait(lk, [&] { return !advancing; });
    advancing = true;
    advance_target_us = std::max(target_us, manual_now_us.load());
    // Moments that only advertisers fill need no other thread than the
    // event thread: this one moves the clock through them and waits for
    // their delivery, and the event thread carries on while it can.  The
    // timer thread takes over at the first stack timer, whose callback must
    // run there.
    for (;;) {
        uint64_t due = 0;
        const Due next = threads_run ? NextDueLocked(due) : Due::Nothing;
        if (next == Due::Timer && due <= advance_target_us) break;
        if (next == Due::Nothing || due > advance_target_us) {
            manual_now_us.store(std::max(manual_now_us.load(), advance_target_us));
            advancing = false;
            advance_cv.notify_all();
            if (!threads_run) manual_now_us.store(std::max(manual_now_us.load(), target_us));
            DrainLocked(lk);
            return;
        }
        StepAdvertisersLocked();
        DrainMomentLocked(lk);
    }
    timer_advances = true;
    timer_cv.notify_one();
    advance_cv.wait(lk, [&] { return !advancing || !threads_run; });
    if (!threads_run) {
        advancing = false;
        timer_advances = false;
        advance_cv.notify_all();
        manual_now_us.store(std::max(manual_now_us.load(), target_us));
    }
    DrainLocked(lk);
}

// ---- events -----------------------------------------------------------------

QueuedEvent& EventQueue::push_back()
{
    if (size_ == slots_.size()) {
        // Grow in place: the ring's order is rebuilt from the head.
        std::vector<QueuedEvent> bigger(slots_.empty() ? 64 : slots_.size() * 2);
        for (size_t i = 0; i < size_; ++i) bigger[i] = std::move(slots_[(head_ + i) & (slots_.size() - 1)]);
        slots_ = std::move(bigger);
        head_ = 0;
    }
    return slots_[(head_ + size_++) & (slots_.size() - 1)];
}

void EventQueue::pop_front()
{
    slots_[head_].prepare = nullptr;
    head_ = (head_ + 1) & (slots_.size() - 1);
    --size_;
}

void EventQueue::clear()
{
    while (size_ > 0) pop_front();
    head_ = 0;
}

void Sim::Impl::QueueEventLocked(unsigned stack_id, std::function<std::function<void()>()> prepare)
{
    QueuedEvent& ev = events.push_back();
    ev.stack_id = stack_id;
    ev.prepare = std::move(prepare);
    // The timer thread queues a whole moment's events at once: waking the
    // event thread at the first would only have it wait for mu.
    if (std::this_thread::get_id() != timer_tid) WakeEventThreadLocked();
}

void Sim::Impl::EmitLocked(const Advertiser& a, Sim::Packets packets)
{
    bool adv_on_air = packets != Sim::Packets::ScanResponseOnly;
    bool rsp_on_air = packets != Sim::Packets::AdvertisementOnly;
    for (Stack& s : stacks) {
        if (!s.state.open || !s.state.scan.enabled || !s.scan_cb) continue;
        const ScanState& scan = s.state.scan;
        // A report queued for this stack; the caller fills it in.
        auto queue = [&]() -> PendingReport& {
            QueuedEvent& ev = events.push_back();
            ev.stack_id = s.state.stack_id;
            ev.scan_generation = s.scan_generation;
            return ev.report;
        };
        bool active = false;
        if (!scan.extended) {
            if (a.kind == AdvKind::Extended) continue; // legacy scanners hear no extended PDUs
            active = scan.scan_type == BTS_SCAN_ACTIVE;
            auto legacy = [&](uint32_t kind, const std::vector<uint8_t>& data) {
                PendingReport& r = queue();
                r.extended = false;
                r.legacy = BTS_Adv_Report_t{};
                r.legacy.kind = kind;
                r.legacy.address_type = a.address_type;
                r.legacy.address = ToAir(a.address);
                r.legacy.rssi = a.rssi;
                r.data.assign(data.begin(), data.end());
            };
            if (adv_on_air) legacy(static_cast<uint32_t>(a.kind), a.adv_data);
            if (rsp_on_air && active && Scannable(a)) legacy(BTS_SCAN_RSP, a.scan_rsp);
        } else {
            uint32_t phy = a.kind == AdvKind::Extended ? a.primary_phy : uint32_t(BTS_LE_PHY_1M);
            bool heard = phy == BTS_LE_PHY_2M; // a faulty report the driver must reject
            for (const auto& p : scan.ext_phys) {
                if (p.phy == phy) {
                    heard = true;
                    active = p.scan_type == BTS_SCAN_ACTIVE;
                }
            }
            if (!heard) continue;
            BTS_Ext_Adv_Report_t base{};
            base.address_type = a.address_type;
            base.address = ToAir(a.address);
            base.primary_phy = phy;
            base.secondary_phy = a.kind == AdvKind::Extended ? a.secondary_phy : uint32_t(BTS_LE_PHY_NONE);
            base.sid = a.kind == AdvKind::Extended ? a.sid : 0xFF;
            base.tx_power = 127;
            base.rssi = a.rssi;
            uint16_t bits = a.kind == AdvKind::Extended
                                ? uint16_t((a.connectable ? BTS_EXT_EVT_CONNECTABLE : 0) |
                                           (a.scannable ? BTS_EXT_EVT_SCANNABLE : 0))
                                : LegacyExtBits(a.kind);
            auto fragments = [&](const std::vector<uint8_t>& data, uint16_t evt) {
                size_t off = 0;
                do {
                    size_t n = a.kind == AdvKind::Extended ? std::min(kExtFragment, data.size() - off)
                                                           : data.size();
                    bool last = off + n >= data.size();
                    PendingReport& r = queue();
                    r.extended = true;
                    r.ext = base;
                    r.ext.data_status = last ? BTS_DATA_COMPLETE : BTS_DATA_INCOMPLETE_MORE;
                    r.ext.event_type = uint16_t(evt | (r.ext.data_status << BTS_EXT_EVT_DATA_STATUS_SHIFT));
                    r.data.assign(data.begin() + long(off), data.begin() + long(off + n));
                    off += n;
                } while (off < data.size());
            };
            if (adv_on_air) fragments(a.adv_data, bits);
            if (rsp_on_air && active && Scannable(a)) fragments(a.scan_rsp, uint16_t(bits | BTS_EXT_EVT_SCAN_RESPONSE));
        }
    }
}

// ---- Sim -------------------------------------------------------------------

Sim& Sim::Get()
{
    // Never destroyed: the stack may be called during static destruction.
    static Sim* sim = [] {
        auto* s = new Sim;
        if (const char* path = std::getenv("BLUETOPIA_SIM_CONTROL"); path && *path) s->StartControl(path);
        return s;
    }();
    return *sim;
}

namespace {
// A program driven from outside needs the control socket before it touches
// the stack, so it opens when the program starts.
[[maybe_unused]] const bool kControlAtStart = [] {
    const char* path = std::getenv("BLUETOPIA_SIM_CONTROL");
    if (path && *path) Sim::Get();
    return true;
}();
} // namespace

Sim::Sim() : impl_(new Impl)
{
    impl_->real_offset_us.store(RealUs());
}

Sim::~Sim() = default;

void Sim::Reset()
{
    std::unique_lock<std::mutex> lk(impl_->mu);
    auto& m = *impl_;
    for (auto& s : m.stacks) m.CloseStackLocked(s);
    m.StopThreadsIfIdle(lk);
    m.ctrl = Controller{};
    m.failures.clear();
    m.trace.clear();
    m.last_transport.reset();
    m.stacks.clear();
    m.init_count = 0;
    m.adv_slots.clear();
    m.free_adv_slots.clear();
    m.adv_slot_of.clear();
    m.adv_schedule.clear();
    m.timers.clear();
    m.radio_ticks.clear();
    m.gatt = SimGatt{};
    m.links.clear();
    m.next_conn_handle = 1;
    m.initiating.clear();
    m.peripherals.clear();
    m.peer_gatt.clear();
    m.next_peripheral = 1;
    m.suppress_disconnection = 0;
    m.hold_data_length = false;
    m.held_data_length.clear();
    m.hold_gatt_disconnection = false;
    m.hold_queue_room = false;
    m.held_gatt_disconnection.clear();
    m.legacy_random_address.reset();
    m.manual.store(false);
    m.deliver_locked.store(false);
    m.advancing = false;
    m.timer_advances = false;
}

void Sim::SetController(const Controller& c)
{
    std::lock_guard<std::mutex> lk(impl_->mu);
    impl_->ctrl = c;
}

Controller Sim::GetController() const
{
    std::lock_guard<std::mutex> lk(impl_->mu);
    return impl_->ctrl;
}

void Sim::FailNext(const std::string& op, int result, int count)
{
    std::lock_guard<std::mutex> lk(impl_->mu);
    impl_->failures[op] = {result, count};
}

void Sim::ClearFailures()
{
    std::lock_guard<std::mutex> lk(impl_->mu);
    impl_->failures.clear();
}

void Sim::Kill()
{
    std::unique_lock<std::mutex> lk(impl_->mu);
    for (auto& s : impl_->stacks) {
        if (!s.state.open) continue;
        impl_->CloseStackLocked(s);
        impl_->WaitCallbacksDone(lk, s.state.stack_id);
    }
    impl_->StopThreadsIfIdle(lk);
}

void Sim::UseManualClock(bool manual)
{
    std::lock_guard<std::mutex> lk(impl_->mu);
    auto& m = *impl_;
    if (manual == m.manual.load()) return;
    if (manual) {
        m.manual_now_us.store(m.NowUs());
        m.manual.store(true);
        // From now on Advance moves the phones' radio with the other timers.
        for (auto& [due, t] : m.radio_ticks) m.AddTimerLocked(due, std::move(t));
        m.radio_ticks.clear();
    } else {
        m.real_offset_us.store(RealUs() - int64_t(m.manual_now_us.load()));
        m.manual.store(false);
    }
    m.timer_cv.notify_one();
}

void Sim::DeliverEventsLocked(bool locked)
{
    impl_->deliver_locked.store(locked);
}

void Sim::Advance(uint64_t ms)
{
    if (!impl_->manual.load()) return;
    impl_->AdvanceTo(impl_->NowUs() + ms * 1000);
}

uint64_t Sim::NowMs() const
{
    return impl_->NowUs() / 1000;
}

uint32_t Sim::AddAdvertiser(const Advertiser& a)
{
    std::lock_guard<std::mutex> lk(impl_->mu);
    auto& m = *impl_;
    uint32_t id = m.next_advertiser++;
    uint32_t slot;
    if (!m.free_adv_slots.empty()) {
        slot = m.free_adv_slots.back();
        m.free_adv_slots.pop_back();
    } else {
        slot = uint32_t(m.adv_slots.size());
        m.adv_slots.emplace_back();
    }
    m.adv_slots[slot].id = id;
    m.adv_slots[slot].adv = a;
    m.adv_slot_of.emplace(id, slot);
    m.ScheduleSlotLocked(slot, m.NowUs());
    return id;
}

void Sim::UpdateAdvertiser(uint32_t id, const Advertiser& a)
{
    std::lock_guard<std::mutex> lk(impl_->mu);
    Advertiser* adv = impl_->FindAdvertiserLocked(id);
    if (!adv) return;
    bool was_periodic = adv->interval_ms > 0;
    *adv = a;
    if (!was_periodic) impl_->ScheduleAdvertiser(id, impl_->NowUs());
}

void Sim::RemoveAdvertiser(uint32_t id)
{
    std::lock_guard<std::mutex> lk(impl_->mu);
    auto& m = *impl_;
    auto it = m.adv_slot_of.find(id);
    if (it == m.adv_slot_of.end()) return;
    Impl::AdvertiserSlot& s = m.adv_slots[it->second];
    s.id = 0;
    ++s.generation; // its place in the schedule lapses
    s.adv = Advertiser{};
    m.free_adv_slots.push_back(it->second);
    m.adv_slot_of.erase(it);
}

void Sim::Emit(uint32_t id, Packets packets)
{
    std::unique_lock<std::mutex> lk(impl_->mu);
    Advertiser* adv = impl_->FindAdvertiserLocked(id);
    if (!adv) return;
    impl_->EmitLocked(*adv, packets);
    impl_->DrainLocked(lk);
}

void Sim::Drain()
{
    std::unique_lock<std::mutex> lk(impl_->mu);
    impl_->DrainLocked(lk);
}

std::vector<TraceEntry> Sim::Trace() const
{
    std::lock_guard<std::mutex> lk(impl_->mu);
    std::vector<TraceEntry> out;
    out.reserve(impl_->trace.size());
    for (const TraceRecord& r : impl_->trace) out.push_back(TraceEntry{r.op, r.args.Text(), r.result});
    return out;
}

void Sim::ClearTrace()
{
    std::lock_guard<std::mutex> lk(impl_->mu);
    impl_->trace.clear();
}

std::optional<Transport> Sim::LastTransport() const
{
    std::lock_guard<std::mutex> lk(impl_->mu);
    return impl_->last_transport;
}

std::vector<StackState> Sim::Stacks() const
{
    std::lock_guard<std::mutex> lk(impl_->mu);
    std::vector<StackState> r;
    for (const auto& s : impl_->stacks) r.push_back(s.state);
    return r;
}

unsigned Sim::InitializeCount() const
{
    std::lock_guard<std::mutex> lk(impl_->mu);
    return impl_->init_count;
}

bool Sim::StartControl(const std::string& path)
{
    std::lock_guard<std::mutex> lk(impl_->control_mu);
    impl_->control.reset();
    impl_->control = ControlServer::Start(*this, path);
    return impl_->control != nullptr;
}

void Sim::StopControl()
{
    std::lock_guard<std::mutex> lk(impl_->control_mu);
    impl_->control.reset();
}

} // namespace bluetopia_sim
