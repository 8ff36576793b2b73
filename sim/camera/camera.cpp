// The camera: control port, byte stream, lockstep and timed data paths,
// capture fidelity (see camera.h).
#include "sim/camera/camera.h"

#include <algorithm>
#include <stdexcept>
#ifdef CAMERA_HELD_CHECK
#include <cstdio>
#include <cstdlib>
#endif

namespace sim::camera {

using signal::Edge;

// ---- camera ----

Camera::Camera(Config config, const signal::Waveform* clock)
    : config_(std::move(config)),
      clock_(clock),
      control_(clock, config_.i2c),
      faults_(config_.mode, config_.timing),
      ledger_(config_.listed_frames, config_.scene.size() / kFrameStreamBytes) {
    config_.timing.validate();
    if (config_.scene.size() % kFrameStreamBytes != 0)
        throw std::invalid_argument("camera scene: " + std::to_string(config_.scene.size()) +
                                    " bytes is not a whole number of " + std::to_string(kFrameStreamBytes) +
                                    "-byte frames");
    StuckFaults::check(config_.faults);
    faults_.index(config_.faults);
    if (config_.mode == Mode::Lockstep) {  // byte-ready and line-ready read high
        history_.set_start_level(output_of(Signal::ByteReady), true);
        history_.set_start_level(output_of(Signal::LineReady), true);
    }
}

void Camera::release_faults(Ticks t) {
    for (auto& f : config_.faults) f.until = std::min(f.until, t);
    faults_.index(config_.faults);
    forget_held();
}

void Camera::set_clock(const signal::Waveform* clock) {
    clock_ = clock;
    control_.set_clock(clock);
    forget_held();
}

std::uint8_t Camera::stream_byte(std::uint64_t frame, unsigned line, unsigned byte) const {
    if (config_.scene.empty()) return std::uint8_t(byte + line);
    if (frame != scene_frame_ || ledger_.frames_read() != scene_reads_) {  // found once per camera frame
        scene_frame_ = frame;
        scene_reads_ = ledger_.frames_read();
        scene_offset_ = std::size_t(scene_frame_of(frame)) * kFrameStreamBytes;
    }
    return config_.scene[scene_offset_ + std::size_t(line) * kLineBytes + byte];
}

std::uint32_t Camera::scene_frame_of(std::uint64_t frame) const { return ledger_.scene_of(frame); }
bool Camera::on_grid(Ticks t) const {
    if (!clock_) return false;
    if (grid_stamp_ == clock_->stamp() && t >= grid_.first && t < grid_.until) return true;
    if (!clock_->clock_grid(t, grid_)) {
        grid_stamp_ = 0;  // stamps start at 1
        return false;
    }
    grid_stamp_ = clock_->stamp();
    grid_last_ = grid_.rises + (grid_.until - 1 - grid_.first) / grid_.period;
    const Timing& tm = config_.timing;
    if (tm.strobe_ticks && tm.strobe_ticks >= std::uint64_t(tm.clocks_per_byte) * grid_.period && problem_cb_ &&
        grid_.period != overlong_period_) {
        overlong_period_ = grid_.period;
        problem_cb_(grid_.first, "strobe_ticks " + std::to_string(tm.strobe_ticks) + " is not shorter than a byte (" +
                                     std::to_string(std::uint64_t(tm.clocks_per_byte) * grid_.period) +
                                     " ticks at this camera clock): byte-ready stays high");
    }
    return true;
}

std::uint64_t Camera::position(Ticks t) const {
    if (on_grid(t)) return grid_.rises + (t - grid_.first) / grid_.period;
    return clock_ ? clock_->rising_edges_upto(t) : 0;
}

Ticks Camera::time_of_position(std::uint64_t p) const {
    if (p == 0) return 0;
    if (!clock_) return kNever;
    if (grid_stamp_ == clock_->stamp() && p >= grid_.rises && p <= grid_last_)
        return grid_.first + (p - grid_.rises) * grid_.period;
    return clock_->rising_edge_time(p);
}

Camera::Where Camera::where(std::uint64_t p) const {
    const Timing& tm = config_.timing;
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

std::uint64_t Camera::strobe_distance(const Where& w) const {
    const Timing& tm = config_.timing;
    if (w.vblank) return w.q;  // strobe 256 of the previous frame's last line, at q = 0
    const std::uint64_t H = tm.line_blank_clocks, k = tm.clocks_per_byte;
    if (w.s >= H + k) return (w.s - H) % k;
    return w.line >= 1 ? w.s : w.q;  // the line-ending strobe of the previous line (or of the frame)
}

std::uint64_t Camera::next_strobe(std::uint64_t p, const Where& w) const {
    const Timing& tm = config_.timing;
    const std::uint64_t H = tm.line_blank_clocks, k = tm.clocks_per_byte;
    if (w.vblank) return p - w.q + tm.frame_blank_clocks + H + k;
    if (w.s < H + k) return p - w.s + H + k;
    const std::uint64_t j = (w.s - H) / k;
    return p - w.s + H + (j + 1) * k;
}

Camera::At Camera::at(Ticks t) const {
    const std::uint64_t p = position(t);
    // position() has just found the grid if t is on one.
    const bool high = clock_ && (grid_stamp_ == clock_->stamp() && t >= grid_.first && t < grid_.until
                                     ? (t - grid_.first) % grid_.period < grid_.high
                                     : clock_->level_at(t));
    return At{p, where(p), high, t};
}

bool Camera::natural(Signal sig, const At& a) const {
    const Timing& tm = config_.timing;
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

std::uint64_t Camera::current_point(Ticks t) const {
    if (config_.mode == Mode::Timed) return position(t);
    return StuckFaults::lockstep_point(ls_frame_, ls_index_);
}

bool Camera::stuck(Signal s, Ticks t, bool& level) const {
    if (faults_.none(s)) return false;
    const StuckIndex::Entry* e = faults_.holding(s, current_point(t), t);
    if (!e) return false;
    level = e->level;
    return true;
}

const Camera::Held& Camera::refresh_held(Signal s, Ticks t) const {
    Held& h = held_[std::size_t(s)];
    const std::uint64_t stamp = clock_ ? clock_->stamp() : 0;
    if (t >= h.from && t < h.next && h.stamp == stamp) {
#ifdef CAMERA_HELD_CHECK  // a build that checks each kept answer against a fresh one (slow)
        const At a2 = at(t);
        bool lv2;
        const bool st2 = stuck(s, t, lv2);
        if (!st2) lv2 = natural(s, a2);
        Ticks n2 = timed_next_change(s, t, a2, st2);
        if (lv2 != h.level || (n2 != 0 && n2 < h.next)) {
            std::fprintf(stderr, "camera: kept %s level %d until %llu, afresh %d until %llu at %llu\n", signal_name(s),
                         h.level, (unsigned long long)h.next, lv2, (unsigned long long)n2, (unsigned long long)t);
            std::abort();
        }
#endif
        return h;
    }
    if (s == Signal::ByteReady && plain_byte_ready(t, h)) {
        h.stamp = stamp;
#ifdef CAMERA_HELD_CHECK  // the arithmetic against the general path
        const At a2 = at(t);
        const bool lv2 = natural(s, a2);
        const Ticks n2 = timed_next_change(s, t, a2, false);
        if (lv2 != h.level || n2 != h.next) {
            std::fprintf(stderr, "camera: plain byte-ready %d until %llu, general %d until %llu at %llu\n", h.level,
                         (unsigned long long)h.next, lv2, (unsigned long long)n2, (unsigned long long)t);
            std::abort();
        }
#endif
        return h;
    }
    const At a = at(t);
    bool lv;
    const bool is_stuck = stuck(s, t, lv);
    if (!is_stuck) lv = natural(s, a);
    h.from = t;
    h.next = timed_next_change(s, t, a, is_stuck);  // > t, or 0 (unknown: holds for no time)
    h.stamp = stamp;
    h.level = lv;
    return h;
}

// Byte-ready without faults, with a strobe of whole clocks, at a time on
// the clock's grid: natural() and next_natural_change() by arithmetic on
// the position alone (every change is at a rising edge of the clock).
bool Camera::plain_byte_ready(Ticks t, Held& h) const {
    const Timing& tm = config_.timing;
    if (!config_.faults.empty() || tm.strobe_ticks || tm.strobe_half_clocks % 2 || !on_grid(t)) return false;
    const std::uint64_t p = grid_.rises + (t - grid_.first) / grid_.period;
    const Where w = where(p);
    const std::uint64_t d = strobe_distance(w);
    h.from = t;
    h.level = d < tm.strobe_half_clocks / 2;
    h.next = time_of_position(h.level ? p - d + tm.strobe_half_clocks / 2 : next_strobe(p, w));
    return true;
}

bool Camera::level(Signal s, Ticks t) const {
    if (config_.mode == Mode::Timed) return held(s, t).level;
    bool lv;
    if (stuck(s, t, lv)) return lv;
    return s == Signal::FrameStart ? ls_fs_level_ : true;
}

bool Camera::frame_start(Ticks t) const { return level(Signal::FrameStart, t); }
bool Camera::byte_ready(Ticks t) const { return level(Signal::ByteReady, t); }
bool Camera::line_ready(Ticks t) const { return level(Signal::LineReady, t); }

std::uint8_t Camera::data(Ticks t) const {
    if (config_.mode == Mode::Lockstep) return ls_last_byte_;
    const Where w = where(position(t));
    return w.vblank ? 0 : stream_byte(w.frame, w.line, w.byte);
}

Ticks Camera::next_natural_change(Signal sig, const At& a) const {
    const Timing& tm = config_.timing;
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

Ticks Camera::next_change(Signal s, Ticks t) const {
    if (config_.mode == Mode::Timed) return held(s, t).next;
    // A fault that lets go later is a change at that time.
    const Ticks release = faults_.next_release(s, t);
    bool lv;
    if (stuck(s, t, lv)) return release;
    return s == Signal::FrameStart ? 0 : release;  // frame-start changes on each read
}

Ticks Camera::timed_next_change(Signal s, Ticks t, const At& a, bool is_stuck) const {
    Ticks next = std::min(faults_.next_release(s, t), is_stuck ? kNever : next_natural_change(s, a));
    // The next fault to take hold (its point is past the position now).
    if (const StuckIndex::Entry* e = faults_.next_to_hold(s, a.p, t)) next = std::min(next, time_of_position(e->point));
    return next;
}

Ticks Camera::next_data_change(Ticks t) const {
    if (config_.mode == Mode::Lockstep) return 0;  // each read takes the next byte
    const At a = at(t);
    const Ticks strobe = time_of_position(next_strobe(a.p, a.w));
    return std::min({strobe, next_natural_change(Signal::FrameStart, a), next_natural_change(Signal::LineReady, a)});
}

// ---- reads ----

bool Camera::lockstep_read_frame_start(Ticks t) {
    bool lv;
    if (!stuck(Signal::FrameStart, t, lv)) {
        lv = ls_fs_next_high_;
        ls_fs_next_high_ = !lv;
        if (lv && ls_index_ != 0) {  // a frame-start edge in mid-frame: on to the next frame
            ++ls_frame_;
            ls_index_ = 0;
        }
    }
    ls_fs_level_ = lv;
    history_.note(output_of(Signal::FrameStart), t, lv);
    return lv;
}

std::uint8_t Camera::lockstep_read_data(std::uint8_t mask, Ticks t) {
    const unsigned line = unsigned(ls_index_ / kLineBytes), byte = unsigned(ls_index_ % kLineBytes);
    const std::uint8_t b = stream_byte(ls_frame_, line, byte);
    take(ls_frame_, line, byte, (b & ~mask) == 0, b, b & mask, t);
    ++ls_handed_;
    if (++ls_index_ == kFrameStreamBytes) {
        ++ls_frame_;
        ls_index_ = 0;
    }
    ls_last_byte_ = b;
    for (unsigned i = 0; i < 8; ++i) history_.note(i, t, (b >> i) & 1);
    return b & mask;
}

std::uint8_t Camera::TimingLines::read(std::uint8_t mask, Ticks t) {
    Camera& c = c_;
    std::uint8_t v = 0;
    if (c.config_.mode == Mode::Lockstep) {
        for (Signal s : {Signal::ByteReady, Signal::LineReady}) {
            if (!(mask & signal_bit(s))) continue;
            if (c.level(s, t)) v |= signal_bit(s);
            c.history_.note(output_of(s), t, v & signal_bit(s));
        }
        if ((mask & signal_bit(Signal::FrameStart)) && c.lockstep_read_frame_start(t)) v |= signal_bit(Signal::FrameStart);
        return v;
    }
    return peek(mask, t);
}

std::uint8_t Camera::TimingLines::peek(std::uint8_t mask, Ticks t) const {
    std::uint8_t v = 0;
    if (c_.config_.mode == Mode::Timed) {  // level() in timed mode, without its detour
        for (Signal s : {Signal::ByteReady, Signal::LineReady, Signal::FrameStart})
            if ((mask & signal_bit(s)) && c_.held(s, t).level) v |= signal_bit(s);
        return v;
    }
    for (Signal s : {Signal::ByteReady, Signal::LineReady, Signal::FrameStart})
        if ((mask & signal_bit(s)) && c_.level(s, t)) v |= signal_bit(s);
    return v;
}

Ticks Camera::TimingLines::next_change(std::uint8_t mask, Ticks t) const {
    Ticks n = kNever;
    for (Signal s : {Signal::ByteReady, Signal::LineReady, Signal::FrameStart})
        if (mask & signal_bit(s)) n = std::min(n, c_.next_change(s, t));
    return n;
}

std::uint8_t Camera::DataLines::read(std::uint8_t mask, Ticks t) {
    Camera& c = c_;
    if (c.config_.mode == Mode::Lockstep) return c.lockstep_read_data(mask, t);
    const Where w = c.where(c.position(t));
    if (w.vblank) {
        c.stray(t, 0);
        return 0;
    }
    const std::uint8_t b = c.stream_byte(w.frame, w.line, w.byte);
    c.take(w.frame, w.line, w.byte, (b & ~mask) == 0, b, b & mask, t);
    return b & mask;
}

std::uint8_t Camera::DataLines::peek(std::uint8_t mask, Ticks t) const { return c_.data(t) & mask; }

Ticks Camera::DataLines::next_change(std::uint8_t, Ticks t) const { return c_.next_data_change(t); }

// ---- fidelity ----

Fidelity Camera::fidelity(Ticks now) const {
    // Timed, frame f is complete once position(now) >= (f + 1) x frame.
    return ledger_.summary(config_.mode == Mode::Lockstep ? ls_frame_ : position(now) / config_.timing.frame_clocks());
}

// ---- pin changes ----

void Camera::forget_history_before(Ticks t) { history_.forget_before(t); }

bool Camera::pin_level(unsigned output, Ticks t) const {
    if (output >= kOutputs) return false;
    if (config_.mode == Mode::Lockstep && history_.recording()) return history_.level(output, t);
    if (output < kDataOutputs) return (data(t) >> output) & 1;
    return level(Signal(output - kDataOutputs), t);
}

void Camera::changes(unsigned output, Ticks from, Ticks to, std::vector<signal::Edge>& out) const {
    if (output >= kOutputs) return;
    if (config_.mode == Mode::Lockstep) {
        history_.changes(output, from, to, out);
        return;
    }
    // Timed: from one possible change to the next, each at its own tick. A
    // strobe of strobe_ticks, or a fault that lets go, changes between two
    // edges of the clock; the data bus and the other timing levels change
    // on rising edges only.
    bool last = pin_level(output, from);
    for (Ticks t = from;;) {
        Ticks n = output < kDataOutputs ? next_data_change(t) : next_change(Signal(output - kDataOutputs), t);
        if (n <= t) n = clock_ ? clock_->next_edge_after(t) : kNever;  // not known: look at the next edge
        if (n == kNever || n > to) break;
        const bool l = pin_level(output, n);
        if (l != last) out.push_back({n, l});
        last = l;
        t = n;
    }
}

}  // namespace sim::camera
