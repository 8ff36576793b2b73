// The stuck faults of one camera output in the order of the points where
// they take hold, for the questions the camera asks at every poll: which
// fault holds now, where the next one takes hold, when one lets go. Each
// answer costs a binary search and a walk down a tree of `until` times, so
// a list of thousands of faults that have not fired costs about what one
// costs, where a scan of the list at every poll would cost its length
// (bench-faults measures it; bench/README.md).
//
// A point is a number that grows along the stream: the camera's clock
// position in timed mode, the count of stream bytes in lockstep. Of the
// faults whose point has been reached, the one with the latest point that
// has not let go holds (the later of two at one point, as given).
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "sim/common/clock.h"

namespace sim::camera {

class StuckIndex {
public:
    struct Entry {
        std::uint64_t point;
        Ticks until;
        bool level;
    };

    // Entries in any order; kept sorted by point (stably: among entries at
    // one point, the later given stays later).
    void build(std::vector<Entry> entries) {
        std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.point < b.point; });
        entries_ = std::move(entries);
        size_ = 1;
        while (size_ < entries_.size()) size_ *= 2;
        latest_.assign(2 * size_, 0);  // 0: no entry (every until is a time after 0 or kNever)
        for (std::size_t i = 0; i < entries_.size(); ++i) latest_[size_ + i] = entries_[i].until;
        for (std::size_t n = size_ - 1; n >= 1; --n) latest_[n] = std::max(latest_[2 * n], latest_[2 * n + 1]);
        releases_.clear();
        for (const Entry& e : entries_) releases_.push_back(e.until);
        std::sort(releases_.begin(), releases_.end());
    }
    bool empty() const { return entries_.empty(); }
    const std::vector<Entry>& entries() const { return entries_; }

    // How many entries have their point at or before p (the first ones).
    std::size_t reached(std::uint64_t p) const {
        return std::size_t(std::upper_bound(entries_.begin(), entries_.end(), p,
                                            [](std::uint64_t v, const Entry& e) { return v < e.point; }) -
                           entries_.begin());
    }
    // Of the first n entries, the last that still holds at t (until > t); null if none.
    const Entry* holding(std::size_t n, Ticks t) const {
        const std::size_t i = last_before(1, 0, size_, n, t);
        return i == kNone ? nullptr : &entries_[i];
    }
    // From entry n on, the first that still holds at t; null if none.
    const Entry* next_from(std::size_t n, Ticks t) const {
        const std::size_t i = first_from(1, 0, size_, n, t);
        return i == kNone ? nullptr : &entries_[i];
    }
    // The earliest time after t at which an entry lets go (kNever: none).
    Ticks next_release(Ticks t) const {
        const auto it = std::upper_bound(releases_.begin(), releases_.end(), t);
        return it == releases_.end() ? kNever : *it;
    }

private:
    static constexpr std::size_t kNone = ~std::size_t(0);
    // The tree: latest_[node] is the latest `until` below node, which
    // covers the entries [lo, hi).
    std::size_t last_before(std::size_t node, std::size_t lo, std::size_t hi, std::size_t n, Ticks t) const {
        if (lo >= n || latest_[node] <= t) return kNone;
        if (hi - lo == 1) return lo;
        const std::size_t mid = (lo + hi) / 2;
        const std::size_t r = last_before(2 * node + 1, mid, hi, n, t);
        return r != kNone ? r : last_before(2 * node, lo, mid, n, t);
    }
    std::size_t first_from(std::size_t node, std::size_t lo, std::size_t hi, std::size_t n, Ticks t) const {
        if (hi <= n || latest_[node] <= t) return kNone;
        if (hi - lo == 1) return lo;
        const std::size_t mid = (lo + hi) / 2;
        const std::size_t l = first_from(2 * node, lo, mid, n, t);
        return l != kNone ? l : first_from(2 * node + 1, mid, hi, n, t);
    }

    std::vector<Entry> entries_;
    std::vector<Ticks> latest_;
    std::vector<Ticks> releases_;  // every until, sorted
    std::size_t size_ = 1;
};

}  // namespace sim::camera
