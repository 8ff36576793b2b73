// The signal timeline against a tick-by-tick reconstruction.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "sim/signal/waveform.h"

namespace sim::periph {
namespace {

// A reference: the level at every tick, evaluated straight from the shapes.
struct Reference {
    bool initial;
    std::vector<std::pair<Ticks, signal::Shape>> shapes;

    bool level(Ticks t) const {
        const signal::Shape* sh = nullptr;
        Ticks start = 0;
        for (const auto& [s, shape] : shapes)
            if (s <= t) {
                sh = &shape;
                start = s;
            }
        if (!sh) return initial;
        if (sh->periodic_start != kNever && t >= sh->periodic_start) {
            const Ticks off = (t - sh->periodic_start) % sh->period;
            bool lv = sh->pattern.back().level;
            for (const signal::Edge& e : sh->pattern)
                if (e.time <= off) lv = e.level;
            return lv;
        }
        bool lv = sh->level;
        for (const signal::Edge& e : sh->prefix)
            if (e.time > start && e.time <= t) lv = e.level;
        return lv;
    }
};

signal::Shape square(Ticks pstart, Ticks period, Ticks high, bool start_level) {
    signal::Shape s;
    s.level = start_level;
    s.periodic_start = pstart;
    s.period = period;
    s.pattern = {{0, true}, {high, false}};
    return s;
}

TEST(Waveform, AgreesWithTickByTickReference) {
    signal::Waveform w(false);
    Reference ref{false, {}};
    auto add = [&](Ticks at, signal::Shape s) {
        w.set_from(at, s);
        for (auto it = ref.shapes.begin(); it != ref.shapes.end();)
            it = it->first >= at ? ref.shapes.erase(it) : it + 1;
        ref.shapes.push_back({at, s});
    };
    // A clock with a transient, a clock continued in phase from before its
    // segment, a replaced segment, a constant stretch and an odd duty.
    signal::Shape a = square(20, 10, 5, false);
    a.prefix = {{12, true}, {15, false}};
    add(5, a);
    add(47, square(20, 10, 5, false));  // continues the same phase: low at 47
    add(63, signal::Shape::constant(true));
    add(63, signal::Shape::constant(false));   // replaces the segment at the same time
    signal::Shape b = square(80, 7, 2, false);
    add(71, b);
    add(120, signal::Shape::constant(true));
    const Ticks N = 160;

    std::vector<bool> lv(N);
    std::vector<Ticks> rises;
    for (Ticks t = 0; t < N; ++t) {
        lv[t] = ref.level(t);
        if (lv[t] && !(t == 0 ? ref.initial : lv[t - 1])) rises.push_back(t);
    }
    for (Ticks t = 0; t + 1 < N; ++t) {
        SCOPED_TRACE(t);
        ASSERT_EQ(w.level_at(t), lv[t]);
        std::uint64_t upto = 0;
        while (upto < rises.size() && rises[upto] <= t) ++upto;
        ASSERT_EQ(w.rising_edges_upto(t), upto);
        Ticks next = kNever;
        for (Ticks u = t + 1; u < N; ++u)
            if (lv[u] != lv[u - 1]) {
                next = u;
                break;
            }
        if (next != kNever) {
            ASSERT_EQ(w.next_edge_after(t), next);
        }
        if (upto + 2 <= rises.size()) {
            ASSERT_EQ(w.nth_rising_edge_after(t, 2), rises[upto + 1]);
        }
    }
    for (std::size_t n = 0; n < rises.size(); ++n) EXPECT_EQ(w.rising_edge_time(n + 1), rises[n]);

    // The clock's grid: in the periodic parts from their first rise counted
    // in the segment (20, 50: the continued phase's first rise after 47, 80)
    // to the segment's end; the arithmetic on it gives the same counts,
    // times and levels.
    for (Ticks t = 0; t + 1 < N; ++t) {
        SCOPED_TRACE(t);
        signal::Waveform::ClockGrid g;
        const bool on = w.clock_grid(t, g);
        EXPECT_EQ(on, (t >= 20 && t < 47) || (t >= 50 && t < 63) || (t >= 80 && t < 120));
        if (!on) continue;
        ASSERT_LE(g.first, t);
        ASSERT_LT(t, g.until);
        EXPECT_EQ(g.rises + (t - g.first) / g.period, w.rising_edges_upto(t));
        EXPECT_EQ((t - g.first) % g.period < g.high, lv[t]);
        ASSERT_GE(g.rises, 1u);
        EXPECT_EQ(rises[g.rises - 1], g.first);
    }
    // After the last segment began the signal is constant: no further edges.
    EXPECT_EQ(w.next_edge_after(130), kNever);
    EXPECT_EQ(w.rising_edge_time(rises.size() + 1), kNever);

    std::vector<signal::Edge> edges;
    ASSERT_TRUE(w.edges_between(0, N - 1, edges));
    std::vector<signal::Edge> expect;
    for (Ticks t = 1; t < N; ++t)
        if (lv[t] != lv[t - 1]) expect.push_back({t, lv[t]});
    EXPECT_EQ(edges, expect);
}

TEST(Waveform, SpansMergeSegmentsOfTheSameRate) {
    signal::Waveform w(false);
    w.set_from(100, square(100, 96, 48, true));  // starts with a rising edge at 100
    w.set_from(1000, square(100, 96, 48, w.level_at(1000)));  // a restart at the same rate
    w.set_from(2000, signal::Shape::constant(false));
    w.set_from(2100, square(2100, 144, 72, true));
    const auto spans = w.spans(10'000);
    ASSERT_EQ(spans.size(), 4u);
    EXPECT_EQ(spans[0], (signal::Span{0, 100, 0, 0}));
    EXPECT_EQ(spans[1].start, 100u);
    EXPECT_EQ(spans[1].end, 2000u);
    EXPECT_DOUBLE_EQ(spans[1].hz, 6.25e6);
    EXPECT_DOUBLE_EQ(spans[1].duty, 0.5);
    EXPECT_EQ(spans[2], (signal::Span{2000, 2100, 0, 0}));
    EXPECT_NEAR(spans[3].hz, 4.1667e6, 50);
    EXPECT_EQ(spans[3].end, 10'000u);
    EXPECT_DOUBLE_EQ(w.frequency_at(5000), spans[3].hz);
    EXPECT_EQ(w.frequency_at(2050), 0);
}

TEST(Waveform, ForgettingOldSegmentsKeepsLaterAnswersAndTheSpans) {
    // A clock restarted every 100 ticks for ever (a firmware rewriting its
    // PWM in a loop); `same_rate` keeps one rate, else it alternates two.
    for (const bool same_rate : {true, false}) {
        SCOPED_TRACE(same_rate ? "same rate" : "two rates");
        signal::Waveform w(false);
        const std::size_t n = signal::Waveform::kForgetAbove + 1000;
        for (std::size_t i = 1; i <= n; ++i) {
            const Ticks at = 100 * i, period = same_rate || i % 2 ? 10 : 20;
            w.set_from(at, square(at, period, period / 2, true));
            if (i == 1000) {  // below the threshold nothing is dropped
                w.forget_before(at);
                ASSERT_EQ(w.segments(), 1001u);
            }
        }
        const signal::Waveform all = w;
        const Ticks cut = 100 * (n - 2000) + 50;
        w.forget_before(cut);
        EXPECT_LE(w.segments(), 2001u);
        EXPECT_GE(w.segments(), signal::Waveform::kKeepSegments);
        for (Ticks t = cut; t < 100 * (n + 2); t += 7) {
            ASSERT_EQ(w.level_at(t), all.level_at(t)) << t;
            ASSERT_EQ(w.next_edge_after(t), all.next_edge_after(t)) << t;
            ASSERT_EQ(w.rising_edges_upto(t), all.rising_edges_upto(t)) << t;
            ASSERT_EQ(w.nth_rising_edge_after(t, 3), all.nth_rising_edge_after(t, 3)) << t;
        }
        if (same_rate) {
            EXPECT_EQ(w.spans(100 * n + 500), all.spans(100 * n + 500));
            EXPECT_EQ(w.spans_forgotten(), 0u);
        } else {
            // Beyond kMaxPastSpans the dropped spans are counted, not kept.
            const auto spans = w.spans();
            const auto kept = all.spans();
            ASSERT_EQ(spans.size() + w.spans_forgotten(), kept.size());
            EXPECT_TRUE(std::equal(spans.begin(), spans.begin() + signal::Waveform::kMaxPastSpans, kept.begin()));
            EXPECT_TRUE(std::equal(spans.rbegin(), spans.rbegin() + 1000, kept.rbegin()));
        }
    }
}

TEST(Waveform, RejectsTimeGoingBackAndPatternsThatDoNotFit) {
    signal::Waveform w(false);
    w.set_from(50, signal::Shape::constant(true));
    EXPECT_THROW(w.set_from(40, signal::Shape::constant(false)), std::logic_error);
    signal::Shape bad = square(100, 10, 5, true);  // pattern enters low, prefix leaves high
    EXPECT_THROW(w.set_from(60, bad), std::logic_error);
    signal::Shape wrong_level = square(0, 10, 5, false);  // at 62 the pattern is high
    EXPECT_THROW(w.set_from(62, wrong_level), std::logic_error);
}

}  // namespace
}  // namespace sim::periph
