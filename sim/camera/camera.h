// The camera module on the board: an I2C slave at 7-bit address 0x3C with a
// register file (its control port), and a byte-stream source on an 8-bit
// parallel bus with three timing outputs.
//
// Signals (the board wires them to pads, sim/board/pins.h): in: clock,
// XCLK. out: data (D0-D7), byte-ready, line-ready, frame-start; SCL/SDA on
// the I2C bus.
//
// The stream: a frame is 94 lines of 256 bytes (128 pixels of 5:6:5, upper
// byte first), taken from the scene: the scene holds one or more frames of
// 24064 bytes, a sequence shown in turn. The camera is a bench camera in
// front of a sequence that moves on once a frame of the picture shown has
// been taken: camera frame f shows scene frame k modulo their number, k
// being the number of earlier frames that the data bus was read in. So the
// n-th frame the firmware reads (from 0) shows scene frame n, whatever
// passed before (frame 0 of the timed camera goes by while the firmware
// starts up) and whatever frames it skips; a frame that goes by unread
// shows the scene the next read frame will show.
//
// Frame numbers are the camera's own, one numbering for the faults
// (StreamPoint::frame), the fidelity (FrameFidelity::frame) and the
// samples: timed, frame f is the one that starts at position f x frame
// (frame 0 from the clock's first rising edge on); lockstep, the stream
// numbers its frames from 0 by their first byte read or edge.
//
// Data path, two modes:
//
// Lockstep (default): nothing depends on time.
//   - byte-ready and line-ready read high.
//   - Each read of the data bus (its port's DATA with any of D0-D7 in the
//     mask, on digitally enabled input pins) returns the next byte of the
//     stream; after the 24064th byte of a frame the stream moves to the
//     next frame.
//   - frame-start: its reads alternate low, high, low, high, ...,
//     starting low. A read that returns high is the frame-start edge: if
//     the current frame has been partly read, the stream moves to the start
//     of the next frame (the rest of the partial frame counts as missed);
//     at a frame boundary it stays. So the capture's "wait while high, then
//     wait while low" always takes two or three reads and each capture
//     starts at byte 0 of a fresh frame and reads it exactly once.
//   Frames are numbered from 0 by their first byte read or edge.
//
// Timed: the camera runs from the rising edges of its clock input; the
//   positions, the frame, line and byte edges and the default timing are
//   in stream.h.
//
// Fidelity: every data-bus read is entered in the fidelity ledger against
// the byte the camera was presenting at that moment. Faults (both modes):
// each timing output can be stuck high or low from a point in the stream
// on.
//
// The Camera composes its rooms and answers the bus and the pins:
//   control_port.h  the I2C side: its registers, and the clock rates it answers at
//   stream.h        the byte stream and its timing: the frame's shape, the
//                   outputs' numbering, the timing in camera clocks, positions
//                   on the clock and its grid, byte, line and frame edges
//   faults.h        the stuck outputs, their index, what a poll asks of them
//   fidelity.h      the fidelity ledger: bytes taken once, twice or missed per
//                   line and frame, the scene each frame saw
//   history.h       the lockstep history of the outputs' changes
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sim/camera/control_port.h"
#include "sim/camera/faults.h"
#include "sim/camera/fidelity.h"
#include "sim/camera/history.h"
#include "sim/camera/stream.h"
#include "sim/common/clock.h"
#include "sim/signal/lines.h"
#include "sim/signal/i2c_bus.h"
#include "sim/signal/waveform.h"

namespace sim::camera {

class Camera {
public:
    struct Config {
        Mode mode = Mode::Lockstep;
        Timing timing;
        std::vector<std::uint8_t> scene;  // empty: the built-in ramp (byte j of line L = (j + L) & 0xFF)
        std::vector<StuckFault> faults;
        signal::SlaveBehaviour i2c;       // knobs of the control port
        std::size_t listed_frames = Fidelity::kListedFrames;  // see Fidelity::frames
    };

    // clock: the waveform of the pad that clocks the camera (may be null:
    // no clock). Throws
    // std::invalid_argument for a scene whose size is not a whole number of
    // frames, or bad timing.
    Camera(Config config, const signal::Waveform* clock);

    ControlPort& control() { return control_; }
    const ControlPort& control() const { return control_; }
    const Config& config() const { return config_; }
    // Every stuck fault lets go at time t at the latest (a fault that is
    // cleared while the firmware waits on it: the capture goes on).
    void release_faults(Ticks t);
    void set_clock(const signal::Waveform* clock);

    // The outputs, for the board to wire to pads: the timing outputs are
    // lines of one source (see Signal), the data bus lines 0-7 of another.
    signal::OutputLine out(Signal s) { return {&timing_lines_, unsigned(s), signal_name(s)}; }
    signal::OutputLine data_out(unsigned bit) { return {&data_lines_, bit & 7, "data"}; }
    signal::LineSource& timing_lines() { return timing_lines_; }
    signal::LineSource& data_lines() { return data_lines_; }

    // Levels at a time, without side effects (in lockstep: the current
    // levels, whatever t).
    bool frame_start(Ticks t) const;
    bool byte_ready(Ticks t) const;
    bool line_ready(Ticks t) const;
    std::uint8_t data(Ticks t) const;

    // The changes of an output (see Signal: 0-7 = D0-D7, then
    // output_of(signal)) in (from, to]. Timed mode: each at its own tick (a
    // strobe of strobe_ticks or a fault's `until` may fall between two
    // edges of the clock). Lockstep: from the history kept when
    // set_record_history(true) was set before the run.
    void changes(unsigned output, Ticks from, Ticks to, std::vector<signal::Edge>& out) const;
    bool pin_level(unsigned output, Ticks t) const;
    void set_record_history(bool on) { history_.set_recording(on); }
    // Lockstep: drops the history of changes at times <= t (their levels
    // are kept as the level before what is left), so that a long run holds
    // only what its waveform has not written yet. Later questions must be
    // about times >= t.
    void forget_history_before(Ticks t);

    // Counts up to `now`: a frame is complete once the camera has sent all
    // of it (timed: its last clock has passed; lockstep: the stream has
    // moved past it). A frame in progress counts misses only up to its
    // last byte read.
    Fidelity fidelity(Ticks now) const;
    void on_sample(std::function<void(const Sample&)> callback) { sample_cb_ = std::move(callback); }
    // A setting the camera takes but cannot follow at the clock it is given
    // (a strobe_ticks as long as a byte at that rate), once per clock rate.
    void on_problem(std::function<void(Ticks, const std::string&)> callback) { timed_.on_problem(std::move(callback)); }

    // The stream byte for (frame, line, byte).
    std::uint8_t stream_byte(std::uint64_t frame, unsigned line, unsigned byte) const;
    // The scene frame that camera frame `frame` shows (see the stream above;
    // for a frame still to come, as far as the reads so far decide it).
    std::uint32_t scene_frame_of(std::uint64_t frame) const;

    // Timed-mode helpers (public for tests and traces).
    std::uint64_t position(Ticks t) const { return timed_.position(t); }  // rising edges of the clock up to t
    // The time at which the position reaches p (its p-th rising edge);
    // 0 for p = 0, kNever if the clock will not get there.
    Ticks time_of_position(std::uint64_t p) const { return timed_.time_of_position(p); }

private:
    friend class TimingLines;
    friend class DataLines;
    class TimingLines final : public signal::LineSource {
    public:
        explicit TimingLines(Camera& c) : c_(c) {}
        std::uint8_t driven() const override { return (1u << kSignals) - 1; }
        std::uint8_t read(std::uint8_t mask, Ticks t) override;
        std::uint8_t peek(std::uint8_t mask, Ticks t) const override;
        Ticks next_change(std::uint8_t mask, Ticks t) const override;
        bool lines_read_apart() const override { return true; }  // each output's read acts on it alone
    private:
        Camera& c_;
    };
    class DataLines final : public signal::LineSource {
    public:
        explicit DataLines(Camera& c) : c_(c) {}
        std::uint8_t driven() const override { return 0xFF; }
        std::uint8_t read(std::uint8_t mask, Ticks t) override;
        std::uint8_t peek(std::uint8_t mask, Ticks t) const override;
        Ticks next_change(std::uint8_t mask, Ticks t) const override;
    private:
        Camera& c_;
    };

    using Where = TimedStream::Where;
    using At = TimedStream::At;
    bool stuck(Signal s, Ticks t, bool& level) const;
    std::uint64_t current_point(Ticks t) const;  // where the camera is at t, measured as StuckFaults::point()
    bool level(Signal s, Ticks t) const;   // with faults
    Ticks next_change(Signal s, Ticks t) const;  // with faults
    Ticks timed_next_change(Signal s, Ticks t, const At& a, bool is_stuck) const;  // timed mode, afresh
    // Timed mode: a signal's level and next change, kept for the stretch
    // [from, next) over which the level holds, so that the polls between
    // two changes cost a comparison. Valid while the clock's waveform and
    // the faults are the ones it was computed from.
    using Held = TimedStream::Held;
    const Held& held(Signal s, Ticks t) const {
#ifndef CAMERA_HELD_CHECK  // that build checks every kept answer in refresh_held()
        const Held& h = held_[std::size_t(s)];
        if (t >= h.from && t < h.next && h.stamp == timed_.stamp()) return h;
#endif
        return refresh_held(s, t);
    }
    const Held& refresh_held(Signal s, Ticks t) const;  // the kept answer, or a fresh one
    bool plain_byte_ready(Ticks t, Held& h) const;  // held()'s recompute in the common case
    void forget_held() const { held_.fill(Held{}); }
    mutable std::array<Held, kSignals> held_{};
    bool plain_byte_ready_ = false;  // no faults and a whole-clock strobe: byte-ready by the stream's arithmetic
    Ticks next_data_change(Ticks t) const {
        return config_.mode == Mode::Lockstep ? 0 : timed_.next_data_change(t);  // lockstep: each read takes the next byte
    }
    mutable std::uint64_t scene_frame_ = ~0ull;  // stream_byte(): the frame last asked for
    mutable std::size_t scene_reads_ = 0;        // ... with this many frames read
    mutable std::size_t scene_offset_ = 0;       // and where the scene holds it
    // A data-bus read, into the ledger and the sample log (inline: every
    // read of the bus passes here).
    void take(std::uint64_t frame, unsigned line, unsigned byte, bool match, std::uint8_t presented, std::uint8_t got,
              Ticks t) {
        ledger_.take(frame, line, byte, match);
        if (sample_cb_) sample_cb_(Sample{t, std::int64_t(frame), std::int32_t(line), std::int32_t(byte), presented, got});
    }
    void stray(Ticks t, std::uint8_t got) {
        ledger_.stray();
        if (sample_cb_) sample_cb_(Sample{t, -1, -1, -1, 0, got});
    }
    std::uint8_t lockstep_read_data(std::uint8_t mask, Ticks t);
    bool lockstep_read_frame_start(Ticks t);

    Config config_;
    TimedStream timed_;  // the stream on the clock (timed mode)
    ControlPort control_;
    // The faults of each output by the point where they take hold, built
    // from config_.faults.
    StuckFaults faults_;
    TimingLines timing_lines_{*this};
    DataLines data_lines_{*this};

    LockstepStream ls_;  // the stream in lockstep mode

    FidelityLedger ledger_;

    std::function<void(const Sample&)> sample_cb_;
    LockstepHistory history_{kOutputs};
};

}  // namespace sim::camera
