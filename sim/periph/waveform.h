// A one-bit signal over simulated time, kept as a timeline of segments so
// that nothing has to tick: a clock output, the two wires of the I2C bus.
//
// Each segment starts at a moment of change (a register write, a clock
// switch, an I2C command) and holds until the next one. Within it the
// signal is a short list of explicit edges (the prefix) and then, if it is
// periodic, a pattern of edges that repeats with a fixed period for ever.
// Appending a segment at time T discards whatever the previous one said
// about times >= T, so the model can describe the future as it is
// configured now and revise it when the configuration changes.
//
// Questions are answered arithmetically, in O(log segments + log pattern):
// level at a time, next edge after a time, rising edges up to a time, the
// n-th rising edge after a time, the edges in a window (for a VCD), and the
// rate and duty of each segment (for the run summary).
#pragma once

#include <cstdint>
#include <vector>

#include "sim/common/clock.h"

namespace sim::periph {

struct Edge {
    Ticks time;
    bool level;  // the level from `time` on
    bool operator==(const Edge&) const = default;
};

// What a signal does from some moment on.
struct Shape {
    bool level = false;         // the level at the start of the shape
    std::vector<Edge> prefix;   // absolute times, increasing, before periodic_start
    Ticks periodic_start = kNever;  // kNever: no periodic part
    Ticks period = 0;               // > 0 when periodic
    // Offsets in [0, period) from periodic_start + k * period, increasing;
    // the level entering each repetition is the level the prefix leaves, and
    // the pattern must return to it.
    std::vector<Edge> pattern;

    static Shape constant(bool level) { return Shape{level, {}, kNever, 0, {}}; }
};

// A stretch of the signal with one rate, for summaries.
struct Span {
    Ticks start = 0;
    Ticks end = kNever;   // kNever: still running
    double hz = 0;        // rising edges per second in the periodic part; 0 if none
    double duty = 0;      // fraction of the period spent high (the level when constant)
    bool operator==(const Span&) const = default;
};

class Waveform {
public:
    explicit Waveform(bool initial = false);

    // From `start` on the signal follows `shape`. `start` must not be before
    // the start of the last segment (std::logic_error otherwise). If the
    // shape's level differs from the level just before `start`, that is an
    // edge at `start`.
    void set_from(Ticks start, Shape shape);

    bool level_at(Ticks t) const;                  // after every edge at times <= t
    Ticks next_edge_after(Ticks t) const;          // first edge time > t, or kNever
    std::uint64_t rising_edges_upto(Ticks t) const;  // rising edges at times <= t
    // The time of the n-th rising edge at a time > t (n >= 1), or kNever.
    Ticks nth_rising_edge_after(Ticks t, std::uint64_t n) const;
    // Every edge with from < time <= to, appended to out (at most `limit`);
    // returns false if the limit cut the list short.
    bool edges_between(Ticks from, Ticks to, std::vector<Edge>& out,
                       std::size_t limit = SIZE_MAX) const;

    // The rate of the periodic part of the segment that holds t (0 if t is in
    // a constant stretch, or before the periodic part has begun with fewer
    // than two rising edges in the prefix).
    double frequency_at(Ticks t) const;
    // One span per segment, merged where neighbours have the same rate and
    // duty; spans that lie wholly after `until` are left out and the last
    // one is open (end = kNever).
    std::vector<Span> spans(Ticks until = kNever) const;

    std::size_t segments() const { return segs_.size(); }

private:
    struct Segment {
        Ticks start;
        bool level;            // level at start (after an edge at start, if any)
        std::vector<Edge> prefix;
        Ticks pstart, period;  // pstart = kNever: none
        std::vector<Edge> pattern;
        std::uint64_t rises_per_period = 0;
        std::uint64_t rises_before = 0;  // rising edges of all earlier segments
        std::uint64_t prefix_rises = 0;
        bool level_entering_pattern = false;
    };
    std::size_t find(Ticks t) const;  // segment holding t
    Ticks end_of(std::size_t i) const;
    static bool seg_level(const Segment& s, Ticks t);
    static Ticks seg_next_edge(const Segment& s, Ticks t, Ticks end);
    static std::uint64_t seg_rises_upto(const Segment& s, Ticks t);  // in the segment, times <= t
    std::vector<Segment> segs_;
};

}  // namespace sim::periph
