// The camera device: its rooms composed, the lockstep data path, the
// timed outputs with their faults, and the answers to the bus and the pins
// (see camera.h).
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
      timed_(config_.timing, clock),
      control_(clock, config_.i2c),
      faults_(config_.mode, config_.timing),
      ledger_(config_.listed_frames, config_.scene.size() / kFrameStreamBytes) {
    config_.timing.validate();
    // An empty scene passes this test and selects the computed pattern in stream_byte(). A partial
    // last frame must not pass, because stream_byte() indexes the scene without a bounds check.
    if (config_.scene.size() % kFrameStreamBytes != 0)
        throw std::invalid_argument("camera scene: " + std::to_string(config_.scene.size()) +
                                    " bytes is not a whole number of " + std::to_string(kFrameStreamBytes) +
                                    "-byte frames");
    StuckFaults::check(config_.faults);
    faults_.index(config_.faults);
    // Decided once. A configuration that lists faults stays on the general path of refresh_held()
    // even after release_faults(), which shortens the faults but keeps them in the list.
    plain_byte_ready_ = config_.faults.empty() && timed_.whole_clock_strobe();
    if (config_.mode == Mode::Lockstep) {  // byte-ready and line-ready read high
        history_.set_start_level(output_of(Signal::ByteReady), true);
        history_.set_start_level(output_of(Signal::LineReady), true);
    }
}

// Only shortens: with t = 800 a fault lasting until 1000 now ends at 800, while one that ended at
// 500 keeps its 500. The index and the kept levels were worked out from the old end times, so both
// are renewed.
void Camera::release_faults(Ticks t) {
    for (auto& f : config_.faults) f.until = std::min(f.until, t);
    faults_.index(config_.faults);
    forget_held();
}

void Camera::set_clock(const signal::Waveform* clock) {
    timed_.set_clock(clock);
    control_.set_clock(clock);
    forget_held();
}

std::uint8_t Camera::stream_byte(std::uint64_t frame, unsigned line, unsigned byte) const {
    if (config_.scene.empty()) return std::uint8_t(byte + line);
    // The count of frames read is part of the key, so that the ledger is asked again when that
    // count moves on within the same camera frame.
    if (frame != scene_frame_ || ledger_.frames_read() != scene_reads_) {  // found once per camera frame
        scene_frame_ = frame;
        scene_reads_ = ledger_.frames_read();
        scene_offset_ = std::size_t(scene_frame_of(frame)) * kFrameStreamBytes;
    }
    return config_.scene[scene_offset_ + std::size_t(line) * kLineBytes + byte];
}

std::uint32_t Camera::scene_frame_of(std::uint64_t frame) const { return ledger_.scene_of(frame); }

// In lockstep t plays no part: the point follows from the stream's frame and index, however much
// time passes between reads.
std::uint64_t Camera::current_point(Ticks t) const {
    if (config_.mode == Mode::Timed) return timed_.position(t);
    return StuckFaults::lockstep_point(ls_.frame, ls_.index);
}

// Sets level only when it returns true; on false the caller must supply the natural level itself.
// The first test spares a signal without faults the work of finding the position.
bool Camera::stuck(Signal s, Ticks t, bool& level) const {
    if (faults_.none(s)) return false;
    const StuckIndex::Entry* e = faults_.holding(s, current_point(t), t);
    if (!e) return false;
    level = e->level;
    return true;
}

const Camera::Held& Camera::refresh_held(Signal s, Ticks t) const {
    Held& h = held_[std::size_t(s)];
    const std::uint64_t stamp = timed_.stamp();
    // A kept answer covers from up to but not including next: kept for 100 to 140, it serves 139
    // but not 140 or 99. A next of 0 matches no time, so an unknown change is worked out afresh on
    // each call.
    if (t >= h.from && t < h.next && h.stamp == stamp) {
#ifdef CAMERA_HELD_CHECK  // a build that checks each kept answer against a fresh one (slow)
        const At a2 = timed_.at(t);
        bool lv2;
        const bool st2 = stuck(s, t, lv2);
        if (!st2) lv2 = timed_.natural(s, a2);
        Ticks n2 = timed_next_change(s, t, a2, st2);
        // A kept change time may be earlier than the fresh one, which costs only a recalculation.
        // A later one would hide a change.
        if (lv2 != h.level || (n2 != 0 && n2 < h.next)) {
            std::fprintf(stderr, "camera: kept %s level %d until %llu, afresh %d until %llu at %llu\n", signal_name(s),
                         h.level, (unsigned long long)h.next, lv2, (unsigned long long)n2, (unsigned long long)t);
            std::abort();
        }
#endif
        return h;
    }
    // Byte-ready without faults: the stream's arithmetic in the common case.
    if (s == Signal::ByteReady && plain_byte_ready_ && timed_.plain_byte_ready(t, h)) {
        // Only the stamp is left to set after the shortcut. Had it declined, the general path
        // below would overwrite all four fields.
        h.stamp = stamp;
#ifdef CAMERA_HELD_CHECK  // the arithmetic against the general path
        const At a2 = timed_.at(t);
        const bool lv2 = timed_.natural(s, a2);
        const Ticks n2 = timed_next_change(s, t, a2, false);
        if (lv2 != h.level || n2 != h.next) {
            std::fprintf(stderr, "camera: plain byte-ready %d until %llu, general %d until %llu at %llu\n", h.level,
                         (unsigned long long)h.next, lv2, (unsigned long long)n2, (unsigned long long)t);
            std::abort();
        }
#endif
        return h;
    }
    const At a = timed_.at(t);
    bool lv;
    const bool is_stuck = stuck(s, t, lv);
    if (!is_stuck) lv = timed_.natural(s, a);
    h.from = t;
    h.next = timed_next_change(s, t, a, is_stuck);  // > t, or 0 (unknown: holds for no time)
    h.stamp = stamp;
    h.level = lv;
    return h;
}

// Timed answers already include the faults. In lockstep a free frame-start shows the level of its
// last read, so asking here does not move it on.
bool Camera::level(Signal s, Ticks t) const {
    if (config_.mode == Mode::Timed) return held(s, t).level;
    bool lv;
    if (stuck(s, t, lv)) return lv;
    return s == Signal::FrameStart ? ls_.frame_start_level : true;
}

bool Camera::frame_start(Ticks t) const { return level(Signal::FrameStart, t); }
bool Camera::byte_ready(Ticks t) const { return level(Signal::ByteReady, t); }
bool Camera::line_ready(Ticks t) const { return level(Signal::LineReady, t); }

std::uint8_t Camera::data(Ticks t) const {
    if (config_.mode == Mode::Lockstep) return ls_.last_byte;
    const Where w = timed_.where(timed_.position(t));
    return w.vblank ? 0 : stream_byte(w.frame, w.line, w.byte);
}

Ticks Camera::next_change(Signal s, Ticks t) const {
    if (config_.mode == Mode::Timed) return held(s, t).next;
    // A fault that lets go later is a change at that time.
    const Ticks release = faults_.next_release(s, t);
    bool lv;
    if (stuck(s, t, lv)) return release;
    return s == Signal::FrameStart ? 0 : release;  // frame-start changes on each read
}

// The earliest of a fault letting go, the signal's own change and a fault taking hold. While
// stuck, the signal's own change is left out: with release at 900, natural change at 700 and
// another fault at 850, the answer is 850. A 0 from any of them wins the minimum and means
// unknown.
Ticks Camera::timed_next_change(Signal s, Ticks t, const At& a, bool is_stuck) const {
    Ticks next = std::min(faults_.next_release(s, t), is_stuck ? kNever : timed_.next_natural_change(s, a));
    // The next fault to take hold (its point is past the position now).
    if (const StuckIndex::Entry* e = faults_.next_to_hold(s, a.p, t)) next = std::min(next, timed_.time_of_position(e->point));
    return next;
}

// ---- reads ----

bool Camera::lockstep_read_frame_start(Ticks t) {
    bool lv;
    // While frame-start is stuck, the stream's own read is not made, so its state does not advance
    // behind the fault.
    if (!stuck(Signal::FrameStart, t, lv)) lv = ls_.read_frame_start();
    ls_.frame_start_level = lv;
    history_.note(output_of(Signal::FrameStart), t, lv);
    return lv;
}

std::uint8_t Camera::lockstep_read_data(std::uint8_t mask, Ticks t) {
    const unsigned line = ls_.line(), byte = ls_.byte();
    const std::uint8_t b = stream_byte(ls_.frame, line, byte);
    // The flag says that the mask hid no set bit. For b = 0x35 and mask 0x0F it is false and the
    // reader gets 0x05; for b = 0x05 it is true. This must come before handed(), while frame, line
    // and byte still describe this byte.
    take(ls_.frame, line, byte, (b & ~mask) == 0, b, b & mask, t);
    ls_.handed(b);
    // All eight data pins are noted, whatever the mask, since the mask limits what the reader sees
    // and not what the camera drives.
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
        // The mask is tested first, so that a read of the other lines does not count as a read of
        // frame-start.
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

// An empty mask gives kNever. One signal answering 0 makes the whole answer 0, as a free
// frame-start does in lockstep.
Ticks Camera::TimingLines::next_change(std::uint8_t mask, Ticks t) const {
    Ticks n = kNever;
    for (Signal s : {Signal::ByteReady, Signal::LineReady, Signal::FrameStart})
        if (mask & signal_bit(s)) n = std::min(n, c_.next_change(s, t));
    return n;
}

// In timed mode the moment alone picks the byte, so two reads within one byte return the same data
// and both go to take(). A read in vertical blanking is recorded as stray and gives 0.
std::uint8_t Camera::DataLines::read(std::uint8_t mask, Ticks t) {
    Camera& c = c_;
    if (c.config_.mode == Mode::Lockstep) return c.lockstep_read_data(mask, t);
    const Where w = c.timed_.where(c.timed_.position(t));
    if (w.vblank) {
        c.stray(t, 0);
        return 0;
    }
    const std::uint8_t b = c.stream_byte(w.frame, w.line, w.byte);
    c.take(w.frame, w.line, w.byte, (b & ~mask) == 0, b, b & mask, t);
    return b & mask;
}

// Goes through data(), so neither take() nor stray() hears of it and the lockstep stream stays
// where it is.
std::uint8_t Camera::DataLines::peek(std::uint8_t mask, Ticks t) const { return c_.data(t) & mask; }

// The mask is ignored: the answer is for the whole bus, and the change may fall on a line the
// caller did not ask about.
Ticks Camera::DataLines::next_change(std::uint8_t, Ticks t) const { return c_.next_data_change(t); }

// ---- fidelity ----

Fidelity Camera::fidelity(Ticks now) const {
    // Timed, frame f is complete once position(now) >= (f + 1) x frame.
    return ledger_.summary(config_.mode == Mode::Lockstep ? ls_.frame : timed_.position(now) / config_.timing.frame_clocks());
}

// ---- pin changes ----

void Camera::forget_history_before(Ticks t) { history_.forget_before(t); }

bool Camera::pin_level(unsigned output, Ticks t) const {
    if (output >= kOutputs) return false;
    // Lockstep state holds only the present, so an earlier t can be answered only from the
    // history. When that is not recording, the current levels are given whatever t is.
    if (config_.mode == Mode::Lockstep && history_.recording()) return history_.level(output, t);
    if (output < kDataOutputs) return (data(t) >> output) & 1;
    return level(Signal(output - kDataOutputs), t);
}

// Appends the edges after from, up to and including to; the level at from is only the starting
// point for comparison.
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
        // An answer of 0 would otherwise leave t where it is and the loop would not end. Without a
        // clock there is no next edge to try, so the search stops.
        if (n <= t) n = timed_.clock() ? timed_.clock()->next_edge_after(t) : kNever;  // not known: look at the next edge
        // kNever is tested by itself so that the loop also ends when to is kNever.
        if (n == kNever || n > to) break;
        // n is only a possible change. When the data goes from 0x10 to 0x30, output 5 gets an edge
        // and output 4 does not.
        const bool l = pin_level(output, n);
        if (l != last) out.push_back({n, l});
        last = l;
        t = n;
    }
}

}  // namespace sim::camera
