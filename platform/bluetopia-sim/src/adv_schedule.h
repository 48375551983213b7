// When each virtual advertiser sends next.
#ifndef BLUETOPIA_SIM_ADV_SCHEDULE_H
#define BLUETOPIA_SIM_ADV_SCHEDULE_H

#include <cstdint>
#include <deque>
#include <unordered_map>
#include <vector>

namespace bluetopia_sim {

// Entries come out earliest (due, seq) first.  An advertiser is scheduled
// again an interval after the moment it sent, so the entries of one
// interval arrive in order: each interval has a first-in first-out lane,
// and only the lanes' heads are kept in a heap.  A send then costs the same
// in a crowd of ten thousand as in one of ten, where a heap of every
// advertiser would walk its depth, through memory out of the cache, on each.
// An entry that arrives out of its lane's order (a clock set back, an
// advertiser scheduled from an earlier moment) waits in a heap of its own.
class AdvertiserSchedule {
public:
    struct Entry {
        uint64_t due_us;
        uint64_t seq;
        uint32_t slot;
        uint32_t generation;
    };

    bool empty() const { return heads_.empty() && others_.empty(); }
    // The earliest entry; the schedule must not be empty.
    const Entry& top() const;
    void pop();
    void push(const Entry& e, uint32_t interval_ms);
    void clear();

private:
    struct Head {
        Entry e;
        uint32_t lane;
    };
    bool TopIsHead() const;

    std::vector<std::deque<Entry>> lanes_;
    std::unordered_map<uint32_t, uint32_t> lane_of_; // interval -> lane
    std::vector<Head> heads_;                        // heap of the non-empty lanes' fronts
    std::vector<Entry> others_;                      // heap
};

} // namespace bluetopia_sim

#endif
