/*
 * Keeps entries ordered by the earliest (due_us, seq) using one first-in first-out lane per
 * interval plus an overflow heap. push appends an entry to its interval's lane when the entry
 * falls strictly after the lane's tail; otherwise the entry goes to others_. Each non-empty lane
 * keeps a copy of its front in the heads_ heap. top and pop use TopIsHead to choose between the
 * front of heads_ and the front of others_. Popping a head puts the lane's next front into heads_.
 */
#include "adv_schedule.h"

#include <algorithm>

namespace bluetopia_sim {

namespace {

bool Before(const AdvertiserSchedule::Entry& a, const AdvertiserSchedule::Entry& b)
{
    // Ties on due_us fall back to seq: two entries due at 5000 come out with the lower seq first.
    return a.due_us != b.due_us ? a.due_us < b.due_us : a.seq < b.seq;
}

// std::push_heap and friends build a max-heap: "later" is "less".
struct LaterEntry {
    bool operator()(const AdvertiserSchedule::Entry& a, const AdvertiserSchedule::Entry& b) const
    {
        return Before(b, a);
    }
};

} // namespace

bool AdvertiserSchedule::TopIsHead() const
{
    if (others_.empty()) return true;
    if (heads_.empty()) return false;
    // If a head and an others_ entry have identical (due_us, seq), Before is false, so the others_
    // entry is taken first.
    return Before(heads_.front().e, others_.front());
}

const AdvertiserSchedule::Entry& AdvertiserSchedule::top() const
{
    return TopIsHead() ? heads_.front().e : others_.front();
}

void AdvertiserSchedule::pop()
{
    const auto later = [](const Head& a, const Head& b) { return Before(b.e, a.e); };
    if (!TopIsHead()) {
        std::pop_heap(others_.begin(), others_.end(), LaterEntry());
        others_.pop_back();
        return;
    }
    std::pop_heap(heads_.begin(), heads_.end(), later);
    const uint32_t lane = heads_.back().lane;
    heads_.pop_back();
    std::deque<Entry>& q = lanes_[lane];
    q.pop_front();
    if (!q.empty()) {
        heads_.push_back(Head{q.front(), lane});
        std::push_heap(heads_.begin(), heads_.end(), later);
    }
}

void AdvertiserSchedule::push(const Entry& e, uint32_t interval_ms)
{
    // A new interval gets lanes_.size() as its index before emplace_back grows lanes_, so the
    // first interval seen gets lane 0.
    auto [it, added] = lane_of_.try_emplace(interval_ms, uint32_t(lanes_.size()));
    if (added) lanes_.emplace_back();
    std::deque<Entry>& q = lanes_[it->second];
    if (q.empty()) {
        q.push_back(e);
        heads_.push_back(Head{e, it->second});
        std::push_heap(heads_.begin(), heads_.end(), [](const Head& a, const Head& b) { return Before(b.e, a.e); });
    } else if (Before(q.back(), e)) {
        q.push_back(e);
    } else {
        others_.push_back(e);
        std::push_heap(others_.begin(), others_.end(), LaterEntry());
    }
}

void AdvertiserSchedule::clear()
{
    lanes_.clear();
    lane_of_.clear();
    heads_.clear();
    others_.clear();
}

} // namespace bluetopia_sim
