// Internal state of the simulated host stack, shared by the C interface, the
// test API and the control socket.
#ifndef BLUETOPIA_SIM_SIM_IMPL_H
#define BLUETOPIA_SIM_SIM_IMPL_H

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "adv_schedule.h"
#include "bluetopia_sim/sim.h"
#include "sim_gatt.h"
#include "trace.h"

namespace bluetopia_sim {

class ControlServer;

// A scan report waiting for delivery.  Its data vector keeps its capacity
// while the slot holding it is reused, so a steady stream of reports
// allocates nothing.
struct PendingReport {
    bool extended = false;
    BTS_Adv_Report_t legacy{};
    BTS_Ext_Adv_Report_t ext{};
    std::vector<uint8_t> data;
};

// One queued event.  Scan reports, the bulk of the traffic, are carried in
// place; everything else is a prepare function (see QueueEventLocked).
struct QueuedEvent {
    unsigned stack_id = 0;
    std::function<std::function<void()>()> prepare; // empty: `report`
    uint64_t scan_generation = 0;                   // of the stack when the report was sent
    PendingReport report;
};

// FIFO of events over slots that are reused rather than freed.
class EventQueue {
public:
    bool empty() const { return size_ == 0; }
    size_t size() const { return size_; }
    QueuedEvent& front() { return slots_[head_]; }
    // The slot for a new event at the back; its report data keeps whatever
    // the slot held, to be overwritten.
    QueuedEvent& push_back();
    // Drops the front event, which the caller has taken what it needs from.
    void pop_front();
    void clear();

private:
    std::vector<QueuedEvent> slots_; // a ring: size is a power of two or 0
    size_t head_ = 0, size_ = 0;
};

struct Sim::Impl {
    struct Timer {
        unsigned id = 0;
        unsigned stack_id = 0; // 0: internal (an advertiser's interval)
        BTS_Timer_Callback_t cb = nullptr;
        void* param = nullptr;
        uint64_t seq = 0; // orders timers and advertisers due at the same time
        // The simulation's own timer (stack_id 0): runs on the timer thread
        // with mu held.
        std::function<void()> internal;
    };
    struct Stack {
        StackState state;
        unsigned log_id = 0;
        BTS_GAP_LE_Event_Callback_t scan_cb = nullptr;
        void* scan_param = nullptr;
        uint64_t scan_generation = 0; // bumps on every enable/disable
        // Advertising (adv_stack.cpp): the legacy advertiser and extended sets.
        bool legacy_adv_set_up = false;
        LocalAdvSet legacy_adv;
        std::map<uint8_t, LocalAdvSet> ext_adv;
        // Where each set's events go (extended sets by handle, legacy: -1).
        std::map<int, std::pair<BTS_GAP_LE_Event_Callback_t, void*>> adv_cb;
    };
    // Connections (conn_stack.cpp).
    struct Link {
        unsigned stack_id = 0;
        LinkInfo info;
        uint32_t peer_address_type = 0;
        BTS_GAP_LE_Event_Callback_t cb = nullptr;
        void* param = nullptr;
        int8_t rssi = -60;        // what an RSSI read of the link gives
        int rssi_unavailable = 0; // reads before it that give 127
        std::deque<uint8_t> phy_statuses, params_statuses; // scripted outcomes
        BTS_Connection_Values_t asked{}; // the peer's parameter request waiting for our reply
        bool asking = false;
        // A phone's PHYs (BTS_LE_PHY_MASK_*); a peripheral's come from its LE features.
        uint32_t phone_phys = BTS_LE_PHY_MASK_1M | BTS_LE_PHY_MASK_2M | BTS_LE_PHY_MASK_CODED;
    };
    struct Initiation {
        Address peer{};
        uint32_t peer_address_type = 0;
        BTS_GAP_LE_Event_Callback_t cb = nullptr;
        void* param = nullptr;
        uint8_t phy = BTS_LINK_PHY_1M; // of the link it makes
    };

    // BTS_Lock: excludes every other stack call, re-entrant for its holder.
    std::recursive_mutex stack_mu;
    // Everything below; never held while a driver callback runs.
    mutable std::mutex mu;
    // One condition per kind of waiter, so that a queued event wakes the event
    // thread alone and a scan report costs no wake-up of the timer thread or
    // of a caller waiting for the queue to drain.
    std::condition_variable cv;         // callers: drained, callbacks done, phone events
    std::condition_variable advance_cv; // callers of AdvanceTo: the clock got there
    // The event thread waits on a word of its own, not on a condition: a
    // thread woken from a condition takes its mutex back marked as wanted,
    // so its next unlock is a system call with nobody to wake, once per
    // radio tick here.  Changed and read under mu; see EventWait.
    std::atomic<uint32_t> event_word{0}; // the event thread: an event queued, or stop
    std::condition_variable timer_cv;   // the timer thread: timers, clock or advance changed, or stop

    Controller ctrl;
    std::map<std::string, std::pair<int, int>> failures; // op -> (result, count)
    std::vector<TraceRecord> trace; // made text by Sim::Trace
    std::optional<Transport> last_transport;
    std::vector<Stack> stacks; // stack id = index + 1
    unsigned init_count = 0;
    // Virtual advertisers live in slots, found by id through a hash, so that
    // the schedule reaches one without a tree walk however large the crowd.
    struct AdvertiserSlot {
        uint32_t id = 0;         // 0: free
        uint32_t generation = 0; // bumps when the slot is freed
        Advertiser adv;
    };
    std::vector<AdvertiserSlot> adv_slots;
    std::vector<uint32_t> free_adv_slots;
    std::unordered_map<uint32_t, uint32_t> adv_slot_of; // id -> slot
    uint32_t next_advertiser = 1;
    // When each advertiser sends next.  An entry whose slot was freed since
    // is dropped when it comes up.
    using AdvertiserDue = AdvertiserSchedule::Entry;
    AdvertiserSchedule adv_schedule;

    std::multimap<uint64_t, Timer> timers; // the stacks' timers by due time (us)
    // The paced phones' radio under the real clock: the event thread takes
    // their notifications off the air itself and delivers the room that
    // makes at once, one wake-up per connection interval as a controller's
    // event costs the host, where the timer thread would hand each one over.
    // Under the manual clock they are internal timers like the others.
    std::multimap<uint64_t, Timer> radio_ticks;
    unsigned next_timer_id = 1;
    uint64_t next_seq = 0; // equal due times run in the order they were set

    std::atomic<bool> manual{false};
    std::atomic<bool> deliver_locked{false}; // callbacks run holding stack_mu
    std::atomic<uint64_t> manual_now_us{0};
    std::atomic<int64_t> real_offset_us{0};
    bool advancing = false;     // an AdvanceTo runs
    bool timer_advances = false; // ... and the timer thread moves the clock for it
    uint64_t advance_target_us = 0;
    // Whoever moves the manual clock waits for a moment's events to be
    // delivered; meanwhile the event thread may move it on through moments
    // that only advertisers fill, instead of handing back and forth.
    bool stepper_draining = false;

    int open_count = 0;
    bool threads_run = false;
    // Counts the starts of the two threads. A stop lets go of mu while it
    // joins them, and another stack's initialisation may start the next pair
    // meanwhile: threads of an older start end on their own then, instead of
    // finding threads_run set again and running on beside the new ones.
    uint64_t threads_epoch = 0;
    std::thread timer_thread, event_thread;
    std::thread::id timer_tid, event_tid;
    EventQueue events;
    bool event_busy = false;
    bool event_idle = false;       // the event thread waits on event_word
    unsigned callback_waiters = 0; // callers in WaitCallbacksDone
    unsigned event_cb_stack = 0, timer_cb_stack = 0;

    SimGatt gatt;
    std::map<uint16_t, Link> links; // by connection handle
    uint16_t next_conn_handle = 1;
    std::map<unsigned, Initiation> initiating; // by stack identifier
    std::map<uint32_t, Peripheral> peripherals;
    // What a peripheral's GATT server keeps besides its database.
    struct PeerGattState {
        struct Error {
            uint8_t code = 0;
            uint16_t from_offset = 0;
        };
        std::map<uint16_t, Error> errors; // by handle
        struct Prepared {
            uint16_t handle, offset;
            std::vector<uint8_t> value;
        };
        std::vector<Prepared> prepared;
        std::vector<uint32_t> indications; // waiting for our confirmation
        unsigned confirmations = 0;
        bool silent = false;
        uint32_t discovery = 0; // generation: a stop or a new start ends the running one
        std::vector<PeerService> db;
    };
    std::map<uint32_t, PeerGattState> peer_gatt; // by peripheral
    uint32_t next_peripheral = 1;
    int suppress_disconnection = 0;
    bool hold_data_length = false;
    std::vector<uint16_t> held_data_length; // links whose Data Length Change waits
    bool hold_gatt_disconnection = false;
    bool hold_queue_room = false;
    std::vector<std::function<void()>> held_gatt_disconnection; // each queues one bearer's end
    std::optional<Address> legacy_random_address; // the controller's, for legacy advertising

    std::unique_ptr<ControlServer> control;
    std::mutex control_mu;

    uint64_t NowUs() const;
    bool OnSimThread() const;

    // Call bookkeeping; `lk` holds mu.
    int Injected(const char* op);
    Stack* Live(unsigned stack_id);
    void Record(const char* op, TraceArgs args, int result);

    void StartThreadsLocked(std::unique_lock<std::mutex>& lk);
    void StopThreadsIfIdle(std::unique_lock<std::mutex>& lk);
    void CloseStackLocked(Stack& s);
    void WaitCallbacksDone(std::unique_lock<std::mutex>& lk, unsigned stack_id);
    void TimerLoop(uint64_t epoch);
    void EventLoop(uint64_t epoch);
    void DrainLocked(std::unique_lock<std::mutex>& lk);
    void WakeEventThreadLocked();
    // Wakes one (or every) thread in EventWait; with mu held.
    void EventNotifyLocked(bool all);
    // Waits for EventNotifyLocked, or `timeout_us` when not negative: mu is
    // let go meanwhile and held again at the return.
    void EventWait(std::unique_lock<std::mutex>& lk, int64_t timeout_us);
    void AdvanceTo(uint64_t target_us);
    // Schedule; callers hold mu.
    enum class Due { Nothing, Timer, Advertiser };
    Due NextDueLocked(uint64_t& due_us) const;
    void AddTimerLocked(uint64_t due_us, Timer t);
    Advertiser* FindAdvertiserLocked(uint32_t id);
    void ScheduleAdvertiser(uint32_t id, uint64_t from_us);
    void ScheduleSlotLocked(uint32_t slot, uint64_t from_us);
    // The advertiser at the head of the schedule sends and is scheduled
    // again an interval after `from_us`.
    void RunDueAdvertiserLocked(uint64_t from_us);
    // Under the manual clock during an advance: moves the clock to the next
    // moment if only advertisers are due at it, and has them send.
    bool StepAdvertisersLocked();
    void DrainMomentLocked(std::unique_lock<std::mutex>& lk);
    // Queues what the scanning stacks hear of `a`; the caller wakes the
    // event thread (a drain does).
    void EmitLocked(const Advertiser& a, Sim::Packets packets = Sim::Packets::All);

    // Event hand-off: `prepare` runs on the event thread with mu held and
    // gives the callback call to make (empty: nothing, e.g. the stack is
    // gone); that call runs with mu released and counts as a callback of
    // `stack_id` for BTS_Shutdown.  Callers hold mu.
    void QueueEventLocked(unsigned stack_id, std::function<std::function<void()>()> prepare);

    // The newest open stack, or null.
    const Stack* NewestOpenLocked() const;

    // GATT (sim_gatt.cpp).
    void GattStackClosedLocked(unsigned stack_id);
    SimGattStack* GattStack(unsigned stack_id);
    // The newest open stack whose GATT layer is initialised, or 0.
    unsigned GattStackId() const;
    void PhoneEventLocked(uint32_t phone, PhoneEvent ev);
    // After events were added to `p.events`: wakes their waiters, or hands
    // them to the phone's sink.
    void PhoneEventsAddedLocked(SimPhone& p);
    // A GATT bearer for `address` on `stack_id` (phone.cpp): gives the phone.
    uint32_t NewPhoneLocked(unsigned stack_id, const Address& address, uint32_t address_type, uint16_t mtu,
                            bool starts_exchange = true, uint8_t exchange_error = 0);
    void PhoneGattConnectLocked(SimPhone& p);
    void PhoneGattDisconnectLocked(SimPhone& p);
    // Tells the stack of a refused notification that `p`'s link has room again.
    void PhoneRoomLocked(SimPhone& p);
    // A paced phone's next take off the air.
    void SchedulePaceLocked(SimPhone& p);
    // Connections (conn_stack.cpp).
    void LinkEventLocked(const Link& l, uint32_t type, std::shared_ptr<void> data, uint32_t size);
    void CompleteInitiationLocked(unsigned stack_id, uint32_t peripheral);
    void EndLinkLocked(uint16_t conn_handle, uint8_t reason, bool to_phone);
    void ConnStackClosedLocked(unsigned stack_id);
};

// JSON-lines control socket; see control.h.
class ControlServer {
public:
    static std::unique_ptr<ControlServer> Start(Sim& sim, const std::string& path);
    ~ControlServer();
    ControlServer(Sim& sim, const std::string& path, int fd);

    // The sending end of one client's "phone_stream": lines are written by
    // the threads that make the phone's events, straight into the socket
    // while it takes them; what it does not take waits here for the
    // control thread, woken to send it once the socket has room.
    struct EventStream {
        std::mutex mu;
        int fd = -1;          // -1 once the stream ended
        std::string pending;  // not taken by the socket yet
        bool broken = false;  // a write failed or the client fell too far behind
    };

private:
    struct Client {
        int fd;
        std::string in;
        uint32_t phone = 0;
        std::shared_ptr<EventStream> stream;
    };
    void Run();
    std::string StartStream(Client& c, const std::string& line);
    void EndStream(Client& c);
    void Wake();
    Sim& sim_;
    std::string path_;
    int listen_fd_;
    int wake_[2];
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Names the calling thread (at most 15 characters) for profiles.
void NameThisThread(const char* name);

// One request line in, one reply line out (both without the newline).
std::string HandleControlLine(Sim& sim, const std::string& line);

} // namespace bluetopia_sim

#endif
