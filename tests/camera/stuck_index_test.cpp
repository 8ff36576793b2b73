// The camera's index of stuck faults answers as a scan of the whole list
// would: which fault holds, which takes hold next, when one lets go.
#include <gtest/gtest.h>

#include <random>

#include "sim/camera/faults.h"

namespace sim::camera {
namespace {

using Entry = StuckIndex::Entry;

// The answers by a scan, as the camera found them before it had an index:
// of the entries reached and not let go, the one with the latest point
// (the later given of two at one point).
const Entry* scan_holding(const std::vector<Entry>& given, std::uint64_t p, Ticks t) {
    const Entry* best = nullptr;
    for (const Entry& e : given)
        if (e.point <= p && t < e.until && (!best || e.point >= best->point)) best = &e;
    return best;
}
std::uint64_t scan_next_point(const std::vector<Entry>& given, std::uint64_t p, Ticks t) {
    std::uint64_t next = ~0ull;
    for (const Entry& e : given)
        if (e.point > p && e.until > t) next = std::min(next, e.point);
    return next;
}
Ticks scan_release(const std::vector<Entry>& given, Ticks t) {
    Ticks r = kNever;
    for (const Entry& e : given)
        if (e.until > t) r = std::min(r, e.until);
    return r;
}

TEST(StuckIndex, AnswersAsAScanOfTheListWould) {
    std::mt19937_64 rng(7);
    for (const std::size_t n : {0u, 1u, 2u, 3u, 7u, 64u, 300u}) {
        SCOPED_TRACE(n);
        std::vector<Entry> given;
        for (std::size_t i = 0; i < n; ++i) {
            // Few distinct points and times, so that ties and let-go faults are common.
            const Ticks until = rng() % 4 == 0 ? kNever : Ticks(rng() % 50);
            given.push_back({rng() % 40, until, bool(rng() & 1)});
        }
        StuckIndex ix;
        ix.build(given);
        for (int q = 0; q < 2000; ++q) {
            const std::uint64_t p = rng() % 45;
            const Ticks t = Ticks(rng() % 55);
            const std::size_t reached = ix.reached(p);
            const Entry* want = scan_holding(given, p, t);
            const Entry* got = ix.holding(reached, t);
            ASSERT_EQ(want == nullptr, got == nullptr) << "p " << p << " t " << t;
            if (want) {
                ASSERT_EQ(got->point, want->point);
                ASSERT_EQ(got->level, want->level) << "p " << p << " t " << t;
                ASSERT_EQ(got->until, want->until);
            }
            const Entry* next = ix.next_from(reached, t);
            ASSERT_EQ(next ? next->point : ~0ull, scan_next_point(given, p, t));
            ASSERT_EQ(ix.next_release(t), scan_release(given, t));
        }
    }
}

}  // namespace
}  // namespace sim::camera
