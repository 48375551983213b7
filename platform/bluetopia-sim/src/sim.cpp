// The simulated host stack's core: clock, timers, event delivery, virtual
// radio and the in-process test API.
#include <cstdlib>
#include <cstring>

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

// One report waiting for delivery; owns its data until the callback.
struct PendingReport {
    bool extended = false;
    BTS_Adv_Report_t legacy{};
    BTS_Ext_Adv_Report_t ext{};
    std::vector<uint8_t> data;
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

int Sim::Impl::Injected(const std::string& op)
{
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

void Sim::Impl::Record(const std::string& op, std::string args, int result)
{
    // Bounded so that a long run under the real clock cannot grow without end.
    if (trace.size() >= 100000) trace.erase(trace.begin(), trace.begin() + 50000);
    trace.push_back(TraceEntry{op, std::move(args), result});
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
    timer_thread = std::thread([this] { TimerLoop(); });
    event_thread = std::thread([this] { EventLoop(); });
    timer_tid = timer_thread.get_id();
    event_tid = event_thread.get_id();
}

void Sim::Impl::StopThreadsIfIdle(std::unique_lock<std::mutex>& lk)
{
    if (open_count > 0 || !threads_run) return;
    threads_run = false;
    cv.notify_all();
    event_cv.notify_all();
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
    event_cv.notify_one();
}

void Sim::Impl::TimerLoop()
{
    std::unique_lock<std::mutex> lk(mu);
    while (threads_run) {
        // Events queued here wait for the event thread until mu is let go.
        WakeEventThreadLocked();
        if (manual.load()) {
            if (!advancing) {
                timer_cv.wait(lk);
                continue;
            }
            if (timers.empty() || timers.begin()->first > advance_target_us) {
                manual_now_us.store(std::max(manual_now_us.load(), advance_target_us));
                advancing = false;
                advance_cv.notify_all();
                continue;
            }
            if (timers.begin()->first > manual_now_us.load()) manual_now_us.store(timers.begin()->first);
        } else {
            if (timers.empty()) {
                timer_cv.wait(lk);
                continue;
            }
            uint64_t due = timers.begin()->first, now = NowUs();
            if (due > now) {
                timer_cv.wait_for(lk, std::chrono::microseconds(due - now));
                continue;
            }
        }
        Timer t = timers.begin()->second;
        uint64_t due = timers.begin()->first;
        timers.erase(timers.begin());
        if (t.stack_id == 0) {
            auto a = advertisers.find(t.advertiser);
            if (a != advertisers.end() && a->second.interval_ms > 0) {
                EmitLocked(a->second);
                // A real-clock timer thread that fell behind must not catch up
                // by emitting back to back: it would keep the state mutex from
                // the event thread for as long as it stays behind.
                ScheduleAdvertiser(t.advertiser, manual.load() ? due : std::max(due, NowUs()));
            }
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
        // Under the manual clock a timer's consequences land before time moves
        // on; timers due at the same moment share one wait.  Under the real
        // clock a timer thread that has fallen behind never waits, so it lets
        // the event thread catch up before the backlog grows without bound.
        if (manual.load() ? timers.empty() || timers.begin()->first > due : events.size() >= kEventBacklog)
            DrainLocked(lk);
    }
}

void Sim::Impl::EventLoop()
{
    std::unique_lock<std::mutex> lk(mu);
    while (threads_run || !events.empty()) {
        if (events.empty()) {
            if (!threads_run) break;
            event_idle = true;
            event_cv.wait(lk);
            event_idle = false;
            continue;
        }
        auto fn = std::move(events.front());
        events.pop_front();
        event_busy = true;
        fn(); // takes care of unlocking around the callback
        event_busy = false;
        event_cb_stack = 0;
        // Callers wait for an empty queue or for a stack's callbacks to end;
        // nobody needs to hear of each event in between.
        if (events.empty() || callback_waiters > 0) cv.notify_all();
    }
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
        for (auto it = timers.begin(); it != timers.end() && it->first <= target_us;) {
            if (it->second.stack_id == 0) {
                moved.push_back(it->second.advertiser);
                it = timers.erase(it);
            } else {
                ++it;
            }
        }
        for (auto id : moved) ScheduleAdvertiser(id, target_us);
        return;
    }
    advance_cv.wait(lk, [&] { return !advancing; });
    advancing = true;
    advance_target_us = std::max(target_us, manual_now_us.load());
    timer_cv.notify_one();
    advance_cv.wait(lk, [&] { return !advancing || !threads_run; });
    if (!threads_run) {
        advancing = false;
        advance_cv.notify_all();
        manual_now_us.store(std::max(manual_now_us.load(), target_us));
    }
    DrainLocked(lk);
}

void Sim::Impl::QueueEventLocked(unsigned stack_id, std::function<std::function<void()>()> prepare)
{
    events.push_back([this, stack_id, prepare = std::move(prepare)] {
        if (!Live(stack_id)) return;
        std::function<void()> call = prepare();
        if (!call) return;
        event_cb_stack = stack_id;
        mu.unlock();
        // Some stacks call back holding their own lock, others not; the
        // driver must be right with both.  The stack lock comes before mu.
        const bool locked = deliver_locked.load();
        if (locked) stack_mu.lock();
        call();
        if (locked) stack_mu.unlock();
        mu.lock();
    });
    // The timer thread queues a whole crowd's reports at once: waking the
    // event thread at the first would only have it wait for mu.
    if (std::this_thread::get_id() != timer_tid) WakeEventThreadLocked();
}

void Sim::Impl::ScheduleAdvertiser(uint32_t id, uint64_t from_us)
{
    auto a = advertisers.find(id);
    if (a == advertisers.end() || a->second.interval_ms == 0) return;
    Timer t;
    t.advertiser = id;
    timers.emplace(from_us + uint64_t(a->second.interval_ms) * 1000, t);
    timer_cv.notify_one();
}

void Sim::Impl::EmitLocked(const Advertiser& a, Sim::Packets packets)
{
    bool adv_on_air = packets != Sim::Packets::ScanResponseOnly;
    bool rsp_on_air = packets != Sim::Packets::AdvertisementOnly;
    for (Stack& s : stacks) {
        if (!s.state.open || !s.state.scan.enabled || !s.scan_cb) continue;
        std::vector<PendingReport> reports;
        const ScanState& scan = s.state.scan;
        bool active = false;
        if (!scan.extended) {
            if (a.kind == AdvKind::Extended) continue; // legacy scanners hear no extended PDUs
            active = scan.scan_type == BTS_SCAN_ACTIVE;
            PendingReport r;
            r.legacy.kind = static_cast<uint32_t>(a.kind);
            r.legacy.address_type = a.address_type;
            r.legacy.address = ToAir(a.address);
            r.legacy.rssi = a.rssi;
            r.data = a.adv_data;
            if (adv_on_air) reports.push_back(r);
            if (rsp_on_air && active && Scannable(a)) {
                r.legacy.kind = BTS_SCAN_RSP;
                r.data = a.scan_rsp;
                reports.push_back(r);
            }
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
            PendingReport r;
            r.extended = true;
            r.ext.address_type = a.address_type;
            r.ext.address = ToAir(a.address);
            r.ext.primary_phy = phy;
            r.ext.secondary_phy = a.kind == AdvKind::Extended ? a.secondary_phy : uint32_t(BTS_LE_PHY_NONE);
            r.ext.sid = a.kind == AdvKind::Extended ? a.sid : 0xFF;
            r.ext.tx_power = 127;
            r.ext.rssi = a.rssi;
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
                    PendingReport f = r;
                    f.ext.data_status = last ? BTS_DATA_COMPLETE : BTS_DATA_INCOMPLETE_MORE;
                    f.ext.event_type = uint16_t(evt | (f.ext.data_status << BTS_EXT_EVT_DATA_STATUS_SHIFT));
                    f.data.assign(data.begin() + long(off), data.begin() + long(off + n));
                    reports.push_back(std::move(f));
                    off += n;
                } while (off < data.size());
            };
            if (adv_on_air) fragments(a.adv_data, bits);
            if (rsp_on_air && active && Scannable(a)) fragments(a.scan_rsp, uint16_t(bits | BTS_EXT_EVT_SCAN_RESPONSE));
        }
        unsigned id = s.state.stack_id;
        uint64_t gen = s.scan_generation;
        for (auto& r : reports) {
            QueueEventLocked(id, [this, id, gen, r = std::move(r)]() mutable -> std::function<void()> {
                Stack* st = Live(id);
                if (!st || st->scan_generation != gen || !st->scan_cb) return {};
                return [id, cb = st->scan_cb, param = st->scan_param, r = std::move(r)]() mutable {
                    // Event data lives in a buffer of its own, poisoned after
                    // the callback so that a retained pointer shows.
                    size_t n = r.data.size();
                    auto* buf = static_cast<uint8_t*>(std::malloc(n ? n : 1));
                    if (n) std::memcpy(buf, r.data.data(), n);
                    BTS_GAP_LE_Event_t ev{};
                    BTS_Adv_Report_Event_t le{};
                    BTS_Ext_Adv_Report_Event_t xe{};
                    if (r.extended) OneReportEvent(BTS_ET_LE_EXTENDED_ADVERTISING_REPORT, r.ext, xe, ev, buf, n);
                    else OneReportEvent(BTS_ET_LE_ADVERTISING_REPORT, r.legacy, le, ev, buf, n);
                    cb(id, &ev, param);
                    std::memset(buf, kPoison, n ? n : 1);
                    std::memset(&r.ext, kPoison, sizeof r.ext);
                    std::memset(&r.legacy, kPoison, sizeof r.legacy);
                    std::free(buf);
                };
            });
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
    m.advertisers.clear();
    m.timers.clear();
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
    m.held_gatt_disconnection.clear();
    m.legacy_random_address.reset();
    m.manual.store(false);
    m.deliver_locked.store(false);
    m.advancing = false;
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
    uint32_t id = impl_->next_advertiser++;
    impl_->advertisers[id] = a;
    impl_->ScheduleAdvertiser(id, impl_->NowUs());
    return id;
}

void Sim::UpdateAdvertiser(uint32_t id, const Advertiser& a)
{
    std::lock_guard<std::mutex> lk(impl_->mu);
    auto it = impl_->advertisers.find(id);
    if (it == impl_->advertisers.end()) return;
    bool was_periodic = it->second.interval_ms > 0;
    it->second = a;
    if (!was_periodic) impl_->ScheduleAdvertiser(id, impl_->NowUs());
}

void Sim::RemoveAdvertiser(uint32_t id)
{
    std::lock_guard<std::mutex> lk(impl_->mu);
    impl_->advertisers.erase(id);
}

void Sim::Emit(uint32_t id, Packets packets)
{
    std::unique_lock<std::mutex> lk(impl_->mu);
    auto it = impl_->advertisers.find(id);
    if (it == impl_->advertisers.end()) return;
    impl_->EmitLocked(it->second, packets);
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
    return impl_->trace;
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
