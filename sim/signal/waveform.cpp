// A one-bit signal as a timeline of segments (see waveform.h).
#include "sim/signal/waveform.h"

#include <algorithm>
#include <atomic>
#include <stdexcept>

namespace sim::signal {

// The atomic add returns the old count, so the first stamp is 1 and each later call gets a larger
// one. Relaxed order is enough because only uniqueness matters: no other data is published through
// the counter.
std::uint64_t Waveform::next_stamp() {
    static std::atomic<std::uint64_t> counter{0};
    return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

// The segment at 0 means the timeline is never empty, which find() and the uses of segs_.back()
// rely on. Its start_edge stays 0, so a signal that begins high has no rising edge at time 0.
Waveform::Waveform(bool initial) : initial_(initial), stamp_(next_stamp()) {
    Segment s;
    s.start = 0;
    s.level = initial;
    s.duty = initial ? 1 : 0;
    segs_.push_back(std::move(s));
}

// Picks the last segment that starts at or before t: with starts 0, 100 and 250, t = 99 gives 0
// and t = 100 gives 1. A t before the first segment, possible once old ones are dropped, falls
// back to index 0.
std::size_t Waveform::find(Ticks t) const {
    auto it = std::upper_bound(segs_.begin(), segs_.end(), t,
                               [](Ticks v, const Segment& s) { return v < s.start; });
    return it == segs_.begin() ? 0 : std::size_t(it - segs_.begin()) - 1;
}

// The end is exclusive: a tick equal to it belongs to the next segment.
Ticks Waveform::end_of(std::size_t i) const { return i + 1 < segs_.size() ? segs_[i + 1].start : kNever; }

// Needs t >= pstart and a pattern with edges. An offset before the first edge still has the level
// the previous repetition ended with: with period 10, high at 3 and low at 7, offset 1 is low, 3
// is high and 8 is low.
bool Waveform::pattern_level(const Segment& s, Ticks t) {
    const Ticks off = (t - s.pstart) % s.period;
    auto it = std::upper_bound(s.pattern.begin(), s.pattern.end(), off,
                               [](Ticks v, const Edge& e) { return v < e.time; });
    return it == s.pattern.begin() ? s.pattern.back().level : std::prev(it)->level;
}

bool Waveform::seg_level(const Segment& s, Ticks t) {
    if (s.pstart != kNever && t >= s.pstart) return pattern_level(s, t);
    auto it = std::upper_bound(s.prefix.begin(), s.prefix.end(), t,
                               [](Ticks v, const Edge& e) { return v < e.time; });
    return it == s.prefix.begin() ? s.level : std::prev(it)->level;
}

Ticks Waveform::seg_next_edge(const Segment& s, Ticks t) {
    auto it = std::upper_bound(s.prefix.begin(), s.prefix.end(), t,
                               [](Ticks v, const Edge& e) { return v < e.time; });
    if (it != s.prefix.end()) return it->time;
    if (s.pstart == kNever) return kNever;
    // The first repetition starts at pstart itself, so its first edge lies at that edge's offset
    // from there.
    if (t < s.pstart) return s.pstart + s.pattern.front().time;
    const Ticks off = (t - s.pstart) % s.period;
    const Ticks base = t - off;
    auto pt = std::upper_bound(s.pattern.begin(), s.pattern.end(), off,
                               [](Ticks v, const Edge& e) { return v < e.time; });
    if (pt != s.pattern.end()) return base + pt->time;
    // Compares by subtraction because the sum on the next line could overflow. In the ordinary
    // case, pstart 100, period 10, edges at 3 and 7 and t = 108 give base 100 and the next edge at
    // 113.
    if (base > kNever - s.period - s.pattern.front().time) return kNever;
    return base + s.period + s.pattern.front().time;
}

// Whole periods contribute all their rises and the remainder adds those at or before its offset.
// With pstart 100, period 10 and a rise at 3, t = 125 gives 2 whole periods plus 1: the rises at
// 103, 113 and 123.
std::uint64_t Waveform::pattern_occ(const Segment& s, Ticks t) {
    if (s.pstart == kNever || t < s.pstart || s.pattern_rises.empty()) return 0;
    const Ticks d = t - s.pstart;
    const std::uint64_t n = d / s.period;
    const Ticks off = d % s.period;
    return n * s.pattern_rises.size() +
           std::uint64_t(std::upper_bound(s.pattern_rises.begin(), s.pattern_rises.end(), off) -
                         s.pattern_rises.begin());
}

std::uint64_t Waveform::seg_rises(const Segment& s, Ticks t) {
    std::uint64_t n = s.start_edge > 0 ? 1 : 0;
    n += std::uint64_t(std::upper_bound(s.prefix_rises.begin(), s.prefix_rises.end(), t) -
                       s.prefix_rises.begin());
    if (s.pstart != kNever && t >= s.pstart) {
        n += pattern_occ(s, t);
        // A pattern older than the segment also counts rises from before it, which are taken off
        // here. If the segment starts at 110 in the example of pattern_occ(), the rise at 103 goes
        // and t = 125 gives 2. This needs t >= s.start, or more could be subtracted than was
        // added.
        if (s.pstart <= s.start) n -= s.pattern_rises_at_start;
    }
    return n;
}

// Inverts seg_rises() by using up n in the same order: start edge, prefix, pattern. The result may
// lie past the segment's end, so the caller has to compare it with end_of().
Ticks Waveform::seg_nth_rise(const Segment& s, std::uint64_t n) {
    if (n == 0) return kNever;
    if (s.start_edge > 0) {
        if (n == 1) return s.start;
        --n;
    }
    if (n <= s.prefix_rises.size()) return s.prefix_rises[n - 1];
    n -= s.prefix_rises.size();
    if (s.pstart == kNever || s.pattern_rises.empty()) return kNever;
    // Puts back the occurrences seg_rises() leaves out, to index from pstart. With pstart 100,
    // period 10, a rise at 3 and a start at 110, n = 1 becomes m = 2, so k = 1 and the time is
    // 113.
    const std::uint64_t m = n + (s.pstart <= s.start ? s.pattern_rises_at_start : 0);
    const std::uint64_t k = (m - 1) / s.pattern_rises.size();
    const std::uint64_t r = (m - 1) % s.pattern_rises.size();
    if (k > (kNever - s.pstart) / s.period - 1) return kNever;
    return s.pstart + k * s.period + s.pattern_rises[r];
}

Shape Waveform::shape_from(Ticks t) const {
    const Segment& s = segs_.back();
    if (t < s.start) throw std::logic_error("Waveform::shape_from: before the last segment");
    Shape sh;
    sh.level = seg_level(s, t);
    for (const Edge& e : s.prefix)
        if (e.time > t) sh.prefix.push_back(e);
    if (s.pstart != kNever) {
        // The old origin is kept even when it lies before t, so a waveform that takes this shape
        // at t continues in the same phase. The level set above then agrees with the pattern, as
        // set_from() demands.
        sh.periodic_start = s.pstart;
        sh.period = s.period;
        sh.pattern = s.pattern;
    }
    return sh;
}

void Waveform::set_from(Ticks start, Shape shape) {
    if (start < segs_.back().start) throw std::logic_error("Waveform::set_from: time goes backwards");
    stamp_ = next_stamp();
    // A second change at the same tick replaces the first. Removing it before the level is read
    // means the edge is judged against the signal before that tick, not against the replaced
    // setting.
    if (start == segs_.back().start) segs_.pop_back();
    // The list is empty only when the segment at the very beginning was replaced, and then the
    // constructor's level counts as the one before. Otherwise start is greater than the last
    // start, so start - 1 still lies in that segment.
    const bool before = segs_.empty() ? initial_ : seg_level(segs_.back(), start - 1);

    Segment s;
    s.start = start;
    s.level = shape.level;
    s.start_edge = shape.level == before ? 0 : (shape.level ? 1 : -1);

    bool lv = shape.level;
    for (const Edge& e : shape.prefix) {
        if (e.time <= start) throw std::logic_error("Waveform::set_from: prefix edge not after the start");
        if (!s.prefix.empty() && e.time <= s.prefix.back().time)
            throw std::logic_error("Waveform::set_from: prefix not increasing");
        // An edge that repeats the current level is no change. Dropping it leaves the prefix
        // alternating, so each high edge kept is a true rise.
        if (e.level == lv) continue;
        lv = e.level;
        s.prefix.push_back(e);
        if (e.level) s.prefix_rises.push_back(e.time);
    }
    if (shape.periodic_start != kNever && shape.period > 0 && !shape.pattern.empty()) {
        // Repetitions wrap round, so the first edge is compared with the last one's level. In low
        // at 2, high at 5, low at 8, the edge at 2 changes nothing and is dropped.
        bool prev = shape.pattern.back().level;
        for (std::size_t i = 0; i < shape.pattern.size(); ++i) {
            const Edge& e = shape.pattern[i];
            if (e.time >= shape.period || (i > 0 && e.time <= shape.pattern[i - 1].time))
                throw std::logic_error("Waveform::set_from: bad pattern offsets");
            if (e.level == prev) continue;
            prev = e.level;
            s.pattern.push_back(e);
        }
        // A pattern with a single level loses all its edges above, and the segment then has no
        // periodic part.
        if (!s.pattern.empty()) {
            s.pstart = shape.periodic_start;
            s.period = shape.period;
            for (const Edge& e : s.pattern)
                if (e.level) s.pattern_rises.push_back(e.time);
            if (!s.prefix.empty() && s.prefix.back().time >= s.pstart)
                throw std::logic_error("Waveform::set_from: prefix runs into the periodic part");
            // While the pattern is still ahead, the level it is entered with must be the one the
            // prefix leaves, or its first edge might not be a change.
            if (s.pstart > start) {
                if (s.pattern.back().level != lv)
                    throw std::logic_error("Waveform::set_from: pattern does not continue the prefix");
            } else {
                if (!s.prefix.empty()) throw std::logic_error("Waveform::set_from: prefix inside the periodic part");
                if (pattern_level(s, start) != shape.level)
                    throw std::logic_error("Waveform::set_from: level disagrees with the pattern");
                // Includes an occurrence exactly at start. If that is a real change, start_edge
                // counts it, so it must not be counted again from the pattern.
                s.pattern_rises_at_start = pattern_occ(s, start);
            }
            s.hz = double(s.pattern_rises.size()) * double(kTicksPerSecond) / double(s.period);
            Ticks high = 0;
            for (std::size_t i = 0; i < s.pattern.size(); ++i) {
                const Ticks from = s.pattern[i].time;
                // The last edge holds until the first edge of the next repetition. With period 10,
                // low at 3 and high at 7, the high time is 13 - 7 = 6 and the duty 0.6.
                const Ticks to = i + 1 < s.pattern.size() ? s.pattern[i + 1].time : s.period + s.pattern[0].time;
                if (s.pattern[i].level) high += to - from;
            }
            s.duty = double(high) / double(s.period);
        }
    }
    if (s.pstart == kNever) s.duty = lv ? 1 : 0;

    // Counts only to start - 1, because what the previous segment said from start on no longer
    // holds. These running totals let rising_edge_time() search the segments by binary search.
    s.rises_before = segs_.empty() ? 0 : segs_.back().rises_before + seg_rises(segs_.back(), start - 1);
    segs_.push_back(std::move(s));
}

bool Waveform::level_at(Ticks t) const { return seg_level(segs_[find(t)], t); }

Ticks Waveform::next_edge_after(Ticks t) const {
    std::size_t i = find(t);
    Ticks e = seg_next_edge(segs_[i], t);
    // Strictly less: an edge that falls on the boundary was overridden by the next segment, whose
    // start_edge tells whether anything changes there.
    if (e < end_of(i)) return e;
    for (std::size_t j = i + 1; j < segs_.size(); ++j) {
        if (segs_[j].start_edge != 0) return segs_[j].start;
        e = seg_next_edge(segs_[j], segs_[j].start);
        if (e < end_of(j)) return e;
    }
    return kNever;
}

std::uint64_t Waveform::rising_edges_upto(Ticks t) const {
    const Segment& s = segs_[find(t)];
    return s.rises_before + seg_rises(s, t);
}

Ticks Waveform::rising_edge_time(std::uint64_t n) const {
    if (n == 0) return kNever;
    // The last segment whose earlier segments hold fewer than n rising edges.
    auto it = std::lower_bound(segs_.begin(), segs_.end(), n,
                               [](const Segment& s, std::uint64_t v) { return s.rises_before < v; });
    if (it == segs_.begin()) return kNever;  // among the forgotten segments
    const std::size_t i = std::size_t(it - segs_.begin()) - 1;
    const Ticks r = seg_nth_rise(segs_[i], n - segs_[i].rises_before);
    return r < end_of(i) ? r : kNever;
}

// Works through counts from time 0: if 5 rises have come by t, the second one after t is the 7th
// overall.
Ticks Waveform::nth_rising_edge_after(Ticks t, std::uint64_t n) const {
    if (n == 0) return kNever;
    return rising_edge_time(rising_edges_upto(t) + n);
}

bool Waveform::edges_between(Ticks from, Ticks to, std::vector<Edge>& out, std::size_t limit) const {
    std::size_t n = 0;
    for (Ticks t = from;;) {
        const Ticks e = next_edge_after(t);
        if (e == kNever || e > to) return true;
        // The limit is tested only when one more edge is known to exist, so a window with exactly
        // `limit` edges still returns true.
        if (n++ == limit) return false;
        out.push_back({e, level_at(e)});
        t = e;
    }
}

bool Waveform::clock_grid(Ticks t, ClockGrid& g) const {
    const std::size_t i = find(t);
    const Segment& s = segs_[i];
    if (s.pstart == kNever || s.pattern.size() != 2 || s.pattern_rises.size() != 1) return false;
    // The first rise of the periodic part counted in this segment: pattern
    // occurrences at or before the segment's start belong to earlier ones.
    const Ticks r = s.pattern_rises[0];
    Ticks first = s.pstart + r;
    if (s.pstart <= s.start) {
        const Ticks k = (s.start - s.pstart) / s.period;  // occurrences at or before start: those of k' <= k at most
        first = s.pstart + k * s.period + r;
        // A rise at or before the start is not on the grid, even one at the start itself. With
        // pstart 100, period 10, offset 3 and start 115, k is 1 and 113 is too early, so first
        // becomes 123.
        if (first <= s.start) first += s.period;
    }
    const Ticks until = end_of(i);
    if (t < first || first >= until) return false;
    const Ticks fall = s.pattern[0].level ? s.pattern[1].time : s.pattern[0].time;
    g.first = first;
    g.until = until;
    g.period = s.period;
    // Adding a period before the modulo handles a fall whose offset is below the rise's: rise 7,
    // fall 3, period 10 gives 6.
    g.high = (fall + s.period - r) % s.period;
    g.rises = s.rises_before + seg_rises(s, first);
    return true;
}

double Waveform::frequency_at(Ticks t) const { return segs_[find(t)].hz; }

void Waveform::forget_before(Ticks t) {
    if (segs_.size() <= kForgetAbove) return;
    // The segment that holds t is never dropped, nor are the newest kKeepSegments. The size test
    // above keeps the subtraction from wrapping.
    const std::size_t drop = std::min(find(t), segs_.size() - kKeepSegments);
    for (std::size_t i = 0; i < drop; ++i) {
        const Segment& s = segs_[i];
        if (!past_.empty() && past_.back().hz == s.hz && past_.back().duty == s.duty) {
            past_.back().end = end_of(i);
        } else if (past_.size() < kMaxPastSpans) {
            past_.push_back({s.start, end_of(i), s.hz, s.duty});
        } else {
            ++spans_forgotten_;
        }
    }
    // The segments left keep their rises_before, so edge numbers still count from time 0.
    segs_.erase(segs_.begin(), segs_.begin() + std::ptrdiff_t(drop));
}

std::vector<Span> Waveform::spans(Ticks until) const {
    std::vector<Span> out;
    for (const Span& p : past_) {
        if (until != kNever && p.start > until) break;
        out.push_back(p);
    }
    for (std::size_t i = 0; i < segs_.size(); ++i) {
        const Segment& s = segs_[i];
        if (until != kNever && s.start > until) break;
        const Ticks end = end_of(i);
        // The first live segment can also extend the last remembered span, so a cut made by
        // forget_before() does not show as a split.
        if (!out.empty() && out.back().hz == s.hz && out.back().duty == s.duty) {
            out.back().end = end;
            continue;
        }
        out.push_back({s.start, end, s.hz, s.duty});
    }
    // The loops admit spans by their start alone, so the last one may reach past `until` and is
    // clipped.
    if (until != kNever && !out.empty()) out.back().end = std::min(out.back().end, until);
    return out;
}

}  // namespace sim::signal
