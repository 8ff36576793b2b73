// The camera's faults: each timing output can be stuck high or low from a
// point in the stream on, in both modes; a point is (frame, line, byte): in
// timed mode the moment the camera reaches it (line blanking start for
// byte 0, strobe j for byte j), in lockstep the moment the stream has
// handed out that many bytes. A fault may end at a time (`until`, or
// Camera::release_faults()): from then on the output follows the camera
// again. "No clock" is a board setting (the clock not connected).
//
// Here: the faults, their index by the point where they take hold, and the
// questions the camera asks of them at every poll (which fault holds now,
// where the next one takes hold, when one lets go). Each answer costs a
// binary search and a walk down a tree of `until` times, so a list of
// thousands of faults that have not fired costs about what one costs,
// where a scan of the list at every poll would cost its length
// (bench-faults measures it; bench/README.md).
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "sim/camera/stream.h"
#include "sim/common/clock.h"

namespace sim::camera {

struct StreamPoint {
    std::uint32_t frame = 0, line = 0, byte = 0;
};

struct StuckFault {
    Signal signal;
    bool level;
    StreamPoint from;
    // The fault lets go at this time (the input follows the camera again);
    // kNever: it holds for ever.
    Ticks until = kNever;

    // Frame-start stuck from the vertical blanking before frame n.
    static StuckFault frame_start_before(std::uint32_t frame, bool level) { return {Signal::FrameStart, level, {frame, 0, 0}}; }
    // Byte-ready stuck from sample k (the strobe that presents byte k) of line L.
    static StuckFault byte_ready_at(std::uint32_t frame, std::uint32_t line, std::uint32_t k, bool level) { return {Signal::ByteReady, level, {frame, line, k}}; }
    // Line-ready stuck from the end of line L (the blanking that follows it).
    static StuckFault line_ready_after(std::uint32_t frame, std::uint32_t line, bool level) { return {Signal::LineReady, level, {frame, line + 1, 0}}; }
};


// The stuck faults of one output in the order of the points where they
// take hold. A point is a number that grows along the stream: the camera's
// clock position in timed mode, the count of stream bytes in lockstep. Of
// the faults whose point has been reached, the one with the latest point
// that has not let go holds (the later of two at one point, as given).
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

// The faults of the camera's three timing outputs, indexed by their points
// for the mode and timing the camera runs with.
class StuckFaults {
public:
    StuckFaults(Mode mode, const Timing& timing) : mode_(mode), timing_(timing) {}
    // Throws std::invalid_argument for a point outside a frame.
    static void check(const std::vector<StuckFault>& faults);
    // Indexes the faults afresh (after their `until` changed).
    void index(const std::vector<StuckFault>& faults);

    // Where a fault takes hold: timed, the clock position it reaches;
    // lockstep, lockstep_point() of its stream point.
    std::uint64_t point(const StuckFault& f) const;
    // The lockstep stream at byte `index` of frame `frame` as a point: a
    // frame's last point (line 94, byte 0: after its last line) comes
    // before the next frame's first.
    static std::uint64_t lockstep_point(std::uint64_t frame, std::uint64_t index) {
        return frame * (kFrameStreamBytes + 1) + index;
    }

    bool none(Signal s) const { return index_[std::size_t(s)].empty(); }
    // The fault that holds output s at t, the camera being at `point`; null
    // if none.
    const StuckIndex::Entry* holding(Signal s, std::uint64_t point, Ticks t) const {
        const StuckIndex& ix = index_[std::size_t(s)];
        return ix.holding(ix.reached(point), t);
    }
    // The first fault of s that takes hold after `point` and still holds at
    // t; null if none.
    const StuckIndex::Entry* next_to_hold(Signal s, std::uint64_t point, Ticks t) const {
        const StuckIndex& ix = index_[std::size_t(s)];
        return ix.next_from(ix.reached(point), t);
    }
    // The earliest time after t at which a fault of s lets go (kNever: none).
    Ticks next_release(Signal s, Ticks t) const { return index_[std::size_t(s)].next_release(t); }

private:
    Mode mode_;
    Timing timing_;
    std::array<StuckIndex, kSignals> index_;
};

}  // namespace sim::camera
