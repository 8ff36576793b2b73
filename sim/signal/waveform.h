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
#include <cstddef>
#include <vector>

#include "sim/common/clock.h"

namespace sim::signal {

struct Edge {
    Ticks time;
    bool level;  // the level from `time` on
    bool operator==(const Edge&) const = default;
};

// What a signal does from some moment S on (S is given to set_from).
// The level at S is `level`; then come the prefix edges (times > S) and,
// from periodic_start on, the pattern repeated every `period` ticks. The
// periodic part may have begun before S (a clock that keeps its phase
// across a reconfiguration): occurrences at times <= S are ignored, and
// `level` must then agree with the pattern at S. After the periodic part
// has begun the pattern alone decides the level.
struct Shape {
    bool level = false;
    std::vector<Edge> prefix;       // increasing times, > S and < periodic_start
    Ticks periodic_start = kNever;  // kNever: no periodic part
    Ticks period = 0;               // > 0 when periodic
    // Offsets in [0, period), increasing; each edge's level is the level
    // from that offset on. The level entering a repetition is the last
    // edge's level, and it must be the level the prefix leaves.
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
    // The time of the n-th rising edge since time 0 (n >= 1), or kNever.
    Ticks rising_edge_time(std::uint64_t n) const;
    // Every edge with from < time <= to, appended to out (at most `limit`);
    // returns false if the limit cut the list short.
    bool edges_between(Ticks from, Ticks to, std::vector<Edge>& out,
                       std::size_t limit = SIZE_MAX) const;

    // Where the signal is a plain clock: in the periodic part of a segment
    // whose pattern is one rise and one fall, from its rising edge `first`
    // (the `rises`-th since time 0) up to `until` (the segment's end), a
    // rising edge comes every `period` ticks and the level stays high for
    // `high` ticks after each. For counting rising edges with arithmetic.
    struct ClockGrid {
        Ticks first = kNever, until = 0, period = 0, high = 0;
        std::uint64_t rises = 0;
    };
    // The grid that holds t (first <= t < until), or false where t is not
    // on one (before the first rise of a periodic part, in a prefix, in a
    // segment that is not a plain clock).
    bool clock_grid(Ticks t, ClockGrid& grid) const;

    // The rate of the periodic part of the segment that holds t (0 if the
    // segment has none).
    double frequency_at(Ticks t) const;
    // One span per segment, merged where neighbours have the same rate and
    // duty; spans that start after `until` are left out, and the last span
    // ends at `until` (kNever: open).
    std::vector<Span> spans(Ticks until = kNever) const;

    // What the signal does from t on, as a Shape (t at or after the start of
    // the last segment): another waveform may follow this one from t.
    Shape shape_from(Ticks t) const;

    std::size_t segments() const { return segs_.size(); }

    // Bounds the memory of a signal that is reconfigured for ever (a
    // firmware rewriting its PWM in a loop): once it holds more than
    // kForgetAbove segments, those that ended at or before t are dropped,
    // all but the newest kKeepSegments. Their rates stay in spans() (up to
    // kMaxPastSpans spans; spans_forgotten() counts any beyond). Questions
    // must then be about times >= t. A signal with few segments (every
    // ordinary run) is left exactly as it was.
    static constexpr std::size_t kForgetAbove = 4096, kKeepSegments = 1024, kMaxPastSpans = 4096;
    void forget_before(Ticks t);
    std::size_t spans_forgotten() const { return spans_forgotten_; }
    // A stamp that changes with every set_from() (unique across all
    // waveforms, so a copy or a fresh waveform never repeats one): what a
    // model computed from the signal holds while the stamp is the same.
    std::uint64_t stamp() const { return stamp_; }

private:
    struct Segment {
        Ticks start = 0;
        bool level = false;       // at start
        int start_edge = 0;       // +1 rising, -1 falling edge at start (from the level before), 0 none
        std::vector<Edge> prefix;
        std::vector<Ticks> prefix_rises;  // times of the prefix's rising edges
        Ticks pstart = kNever, period = 0;
        std::vector<Edge> pattern;
        std::vector<Ticks> pattern_rises; // offsets of the pattern's rising edges
        std::uint64_t rises_before = 0;   // rising edges of all earlier segments
        std::uint64_t pattern_rises_at_start = 0;  // pattern occurrences at times <= start, if pstart <= start
        double hz = 0, duty = 0;
    };
    std::size_t find(Ticks t) const;  // the segment holding t
    Ticks end_of(std::size_t i) const;
    static bool seg_level(const Segment& s, Ticks t);
    static bool pattern_level(const Segment& s, Ticks t);
    static Ticks seg_next_edge(const Segment& s, Ticks t);  // > t, ignoring the segment's end
    static std::uint64_t pattern_occ(const Segment& s, Ticks t);  // rising occurrences in [pstart, t]
    static std::uint64_t seg_rises(const Segment& s, Ticks t);  // in (start, t], plus a rising start edge
    static Ticks seg_nth_rise(const Segment& s, std::uint64_t n);  // n-th counted by seg_rises
    static std::uint64_t next_stamp();
    bool initial_;
    std::uint64_t stamp_;
    std::vector<Segment> segs_;
    std::vector<Span> past_;  // of the segments forgotten, merged as spans() merges
    std::size_t spans_forgotten_ = 0;
};

}  // namespace sim::signal
