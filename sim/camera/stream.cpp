// The camera's byte stream and its timing (see stream.h).
#include "sim/camera/stream.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "sim/common/clock.h"

namespace sim::camera {

const char* signal_name(Signal s) {
    switch (s) {
    case Signal::ByteReady: return "byte-ready";
    case Signal::LineReady: return "line-ready";
    case Signal::FrameStart: return "frame-start";
    }
    return "?";
}

const char* mode_name(Mode mode) { return mode == Mode::Lockstep ? "lockstep" : "timed"; }

void Timing::validate() const {
    auto bad = [](const std::string& what) { throw std::invalid_argument("camera timing: " + what); };
    if (clocks_per_byte == 0) bad("clocks_per_byte must be at least 1");
    if (strobe_half_clocks == 0) bad("strobe_half_clocks must be at least 1");
    if (strobe_half_clocks >= 2 * std::uint64_t(clocks_per_byte))
        bad("strobe_half_clocks must be shorter than a byte (2 x clocks_per_byte half periods)");
    // strobe_ticks is a time, a byte a number of clocks: a strobe that is a
    // byte long even at the slowest clock the camera answers at is never
    // right; one that is at the clock the firmware gives is reported then
    // (see Camera::on_problem).
    const std::uint64_t slowest_byte = std::uint64_t(clocks_per_byte) * kTicksPerSecond / std::uint64_t(kMinClockHz);
    if (strobe_ticks >= slowest_byte)
        bad("strobe_ticks " + std::to_string(strobe_ticks) + " must be shorter than a byte: " +
            std::to_string(slowest_byte) + " ticks (clocks_per_byte x 600) is a byte at the slowest camera clock, 1 MHz");
    if (line_blank_clocks == 0) bad("line_blank_clocks must be at least 1");
    if (frame_blank_clocks == 0) bad("frame_blank_clocks must be at least 1");
    if (frame_start_clocks == 0) bad("frame_start_clocks must be at least 1");
    // Positions count clocks from reset in 64 bits, up to frame 2^32.
    if (frame_clocks() > 0xFFFFFFFFull)
        bad("a frame of " + std::to_string(frame_clocks()) +
            " clocks (frame_blank_clocks + 94 x (line_blank_clocks + 256 x clocks_per_byte)) is longer than "
            "the model takes, 2^32 - 1 clocks");
    if (frame_start_clocks >= frame_clocks()) bad("frame_start_clocks must be shorter than a frame");
}

TimedStream::TimedStream(const Timing& timing, const signal::Waveform* clock) : timing_(timing), clock_(clock) {}

bool TimedStream::on_grid(Ticks t) const {
    if (!clock_) return false;
    if (grid_stamp_ == clock_->stamp() && t >= grid_.first && t < grid_.until) return true;
    if (!clock_->clock_grid(t, grid_)) {
        grid_stamp_ = 0;  // stamps start at 1
        return false;
    }
    grid_stamp_ = clock_->stamp();
    grid_last_ = grid_.rises + (grid_.until - 1 - grid_.first) / grid_.period;
    const Timing& tm = timing_;
    if (tm.strobe_ticks && tm.strobe_ticks >= std::uint64_t(tm.clocks_per_byte) * grid_.period && problem_cb_ &&
        grid_.period != overlong_period_) {
        overlong_period_ = grid_.period;
        problem_cb_(grid_.first, "strobe_ticks " + std::to_string(tm.strobe_ticks) + " is not shorter than a byte (" +
                                     std::to_string(std::uint64_t(tm.clocks_per_byte) * grid_.period) +
                                     " ticks at this camera clock): byte-ready stays high");
    }
    return true;
}

std::uint64_t TimedStream::position(Ticks t) const {
    if (on_grid(t)) return grid_.rises + (t - grid_.first) / grid_.period;
    return clock_ ? clock_->rising_edges_upto(t) : 0;
}

Ticks TimedStream::time_of_position(std::uint64_t p) const {
    if (p == 0) return 0;
    if (!clock_) return kNever;
    if (grid_stamp_ == clock_->stamp() && p >= grid_.rises && p <= grid_last_)
        return grid_.first + (p - grid_.rises) * grid_.period;
    return clock_->rising_edge_time(p);
}

TimedStream::Where TimedStream::where(std::uint64_t p) const {
    const Timing& tm = timing_;
    Where w{};
    WhereSpan& c = where_span_;
    if (p - c.p0 < c.len) {  // in the line (or blanking) found last
        const std::uint64_t d = p - c.p0;
        w.frame = c.frame;
        w.q = c.q0 + d;
        w.vblank = c.vblank;
        if (!w.vblank) {
            w.line = c.line;
            w.s = d;
            w.byte = d < tm.line_blank_clocks
                         ? 0
                         : std::uint32_t(std::min<std::uint64_t>(255, (d - tm.line_blank_clocks) / tm.clocks_per_byte));
        }
        return w;
    }
    const std::uint64_t F = tm.frame_clocks(), Tl = tm.line_clocks();
    w.frame = p / F;
    w.q = p % F;
    w.vblank = w.q < tm.frame_blank_clocks;
    if (!w.vblank) {
        const std::uint64_t r = w.q - tm.frame_blank_clocks;
        w.line = std::uint32_t(r / Tl);
        w.s = r % Tl;
        w.byte = w.s < tm.line_blank_clocks
                     ? 0
                     : std::uint32_t(std::min<std::uint64_t>(255, (w.s - tm.line_blank_clocks) / tm.clocks_per_byte));
        c = {p - w.s, Tl, w.frame, w.q - w.s, w.line, false};
    } else {
        c = {p - w.q, tm.frame_blank_clocks, w.frame, 0, 0, true};
    }
    return w;
}

std::uint64_t TimedStream::strobe_distance(const Where& w) const {
    const Timing& tm = timing_;
    if (w.vblank) return w.q;  // strobe 256 of the previous frame's last line, at q = 0
    const std::uint64_t H = tm.line_blank_clocks, k = tm.clocks_per_byte;
    if (w.s >= H + k) return (w.s - H) % k;
    return w.line >= 1 ? w.s : w.q;  // the line-ending strobe of the previous line (or of the frame)
}

std::uint64_t TimedStream::next_strobe(std::uint64_t p, const Where& w) const {
    const Timing& tm = timing_;
    const std::uint64_t H = tm.line_blank_clocks, k = tm.clocks_per_byte;
    if (w.vblank) return p - w.q + tm.frame_blank_clocks + H + k;
    if (w.s < H + k) return p - w.s + H + k;
    const std::uint64_t j = (w.s - H) / k;
    return p - w.s + H + (j + 1) * k;
}

TimedStream::At TimedStream::at(Ticks t) const {
    const std::uint64_t p = position(t);
    // position() has just found the grid if t is on one.
    const bool high = clock_ && (grid_stamp_ == clock_->stamp() && t >= grid_.first && t < grid_.until
                                     ? (t - grid_.first) % grid_.period < grid_.high
                                     : clock_->level_at(t));
    return At{p, where(p), high, t};
}

bool TimedStream::natural(Signal sig, const At& a) const {
    const Timing& tm = timing_;
    const Where& w = a.w;
    switch (sig) {
    case Signal::FrameStart:
        return w.q >= tm.frame_blank_clocks && w.q < std::uint64_t(tm.frame_blank_clocks) + tm.frame_start_clocks;
    case Signal::LineReady: return w.vblank ? w.q < tm.line_blank_clocks : w.s < tm.line_blank_clocks;
    case Signal::ByteReady: {
        const std::uint64_t d = strobe_distance(w);
        if (tm.strobe_ticks) {
            const Ticks start = time_of_position(a.p - d);
            return a.t < start + tm.strobe_ticks;
        }
        const std::uint64_t h = tm.strobe_half_clocks / 2;
        const bool half = tm.strobe_half_clocks % 2;
        return d < h || (d == h && half && a.clock_high);
    }
    }
    return false;
}

// With a strobe of whole clocks, at a time on the clock's grid: natural()
// and next_natural_change() by arithmetic on the position alone (every
// change is at a rising edge of the clock).
bool TimedStream::plain_byte_ready(Ticks t, Held& h) const {
    const Timing& tm = timing_;
    if (!on_grid(t)) return false;
    const std::uint64_t p = grid_.rises + (t - grid_.first) / grid_.period;
    const Where w = where(p);
    const std::uint64_t d = strobe_distance(w);
    h.from = t;
    h.level = d < tm.strobe_half_clocks / 2;
    h.next = time_of_position(h.level ? p - d + tm.strobe_half_clocks / 2 : next_strobe(p, w));
    return true;
}

Ticks TimedStream::next_natural_change(Signal sig, const At& a) const {
    const Timing& tm = timing_;
    const std::uint64_t p = a.p;
    const Where& w = a.w;
    const std::uint64_t V = tm.frame_blank_clocks, H = tm.line_blank_clocks, F = tm.frame_clocks();
    const std::uint64_t p0 = p - w.q;  // start of this frame
    switch (sig) {
    case Signal::FrameStart: {
        const std::uint64_t fall = std::min<std::uint64_t>(F, V + tm.frame_start_clocks);
        if (w.q >= V && w.q < fall) return time_of_position(p0 + fall);
        return time_of_position(w.q < V ? p0 + V : p0 + F + V);
    }
    case Signal::LineReady: {
        if (natural(sig, a)) {
            if (w.vblank) return time_of_position(H < V ? p0 + H : p0 + V + H);
            return time_of_position(p - w.s + H);
        }
        if (w.vblank) return time_of_position(p0 + V);
        return time_of_position(p - w.s + tm.line_clocks());
    }
    case Signal::ByteReady: {
        if (natural(sig, a)) {
            // The strobe that began at position c is high through positions
            // c .. c + h - 1, and with an odd number of half periods also
            // through the high phase of position c + h: it ends at the rising
            // edge of c + h, or at the falling edge after it. (Counted from
            // positions, not from the edges after c: at c = 0, before the
            // first rising edge, there is no edge to count from.)
            const std::uint64_t c = p - strobe_distance(w);
            if (tm.strobe_ticks) return time_of_position(c) + tm.strobe_ticks;
            const std::uint64_t h = tm.strobe_half_clocks / 2;
            Ticks e = time_of_position(c + h);
            if (tm.strobe_half_clocks % 2 && e != kNever) e = clock_->next_edge_after(e);
            return e;
        }
        return time_of_position(next_strobe(p, w));
    }
    }
    return 0;
}

Ticks TimedStream::next_data_change(Ticks t) const {
    const At a = at(t);
    const Ticks strobe = time_of_position(next_strobe(a.p, a.w));
    return std::min({strobe, next_natural_change(Signal::FrameStart, a), next_natural_change(Signal::LineReady, a)});
}

}  // namespace sim::camera
