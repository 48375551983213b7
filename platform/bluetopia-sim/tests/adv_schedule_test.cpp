// The advertisers' schedule gives its entries in (due, seq) order whatever
// order they were pushed in.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <tuple>
#include <vector>

#include "../src/adv_schedule.h"

namespace {

using bluetopia_sim::AdvertiserSchedule;
using Entry = AdvertiserSchedule::Entry;

std::vector<std::pair<uint64_t, uint64_t>> Drain(AdvertiserSchedule& s)
{
    std::vector<std::pair<uint64_t, uint64_t>> out;
    while (!s.empty()) {
        out.emplace_back(s.top().due_us, s.top().seq);
        s.pop();
    }
    return out;
}

TEST(AdvertiserScheduleTest, GivesEntriesInDueThenSequenceOrder)
{
    struct Push {
        uint64_t due;
        uint32_t interval;
    };
    // Each row: pushes in order (seq = position); the schedule must give them
    // sorted by (due, seq).
    const std::vector<std::vector<Push>> rows = {
        {},
        {{30, 10}, {40, 10}, {50, 10}},          // one interval, in order
        {{30, 10}, {30, 10}, {30, 10}},          // one moment: by sequence
        {{50, 10}, {20, 10}, {60, 10}, {20, 10}}, // behind its lane's tail
        {{100, 100}, {10, 10}, {20, 10}, {100, 10}, {50, 50}, {100, 100}},
        {{5, 1}, {5, 2}, {5, 3}, {4, 4}, {4, 1}, {6, 2}}, // ties across lanes
    };
    for (size_t r = 0; r < rows.size(); ++r) {
        AdvertiserSchedule s;
        std::vector<std::pair<uint64_t, uint64_t>> want;
        for (size_t i = 0; i < rows[r].size(); ++i) {
            s.push(Entry{rows[r][i].due, i, uint32_t(i), 0}, rows[r][i].interval);
            want.emplace_back(rows[r][i].due, i);
        }
        std::sort(want.begin(), want.end());
        EXPECT_EQ(Drain(s), want) << "row " << r;
    }
}

// Pops and pushes interleaved as the simulation does them (each popped
// advertiser pushed again an interval on), with now and then an entry from
// an earlier moment, checked against a plain sorted list.
TEST(AdvertiserScheduleTest, InterleavedPopsAndPushesMatchASortedList)
{
    std::mt19937 rng(7);
    const uint32_t intervals[] = {10, 20, 35, 1000};
    AdvertiserSchedule s;
    std::vector<std::tuple<uint64_t, uint64_t, uint32_t>> model; // due, seq, interval
    uint64_t seq = 0;
    for (uint32_t slot = 0; slot < 50; ++slot) {
        const uint32_t iv = intervals[rng() % 4];
        s.push(Entry{iv, seq, slot, 0}, iv);
        model.emplace_back(iv, seq++, iv);
    }
    for (int step = 0; step < 5000; ++step) {
        ASSERT_FALSE(s.empty());
        auto first = std::min_element(model.begin(), model.end());
        const auto [due, want_seq, iv] = *first;
        ASSERT_EQ(s.top().due_us, due) << "step " << step;
        ASSERT_EQ(s.top().seq, want_seq) << "step " << step;
        s.pop();
        model.erase(first);
        const uint64_t from = rng() % 16 == 0 && due > 5 ? due - 5 : due;
        s.push(Entry{from + iv, seq, 0, 0}, iv);
        model.emplace_back(from + iv, seq++, iv);
    }
}

} // namespace
