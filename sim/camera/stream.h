// The camera's byte stream and its timing: the shape of a frame (94 lines
// of 256 bytes), the numbering of its outputs, the two modes of its data
// path, the lengths of a byte, a strobe, a line and a frame in camera
// clocks, and the timed stream on the clock (TimedStream).
//
// The timed stream: the camera runs from the rising edges of its clock
// input. With no clock nothing moves: no data, frame-start never rises.
// Position p = the number of rising edges of the clock since reset; every
// length is in camera clocks (rising edges):
//     frame  = V + 94 x line               (V = frame_blank_clocks)
//     line   = H + 256 x k                 (H = line_blank_clocks, k = clocks_per_byte)
//   In frame f, starting at p0 = f x frame:
//     [p0, p0 + V)             vertical blanking: bus 0x00; line-ready high
//                              for its first H clocks (the blanking after the
//                              previous frame's last line), low after
//     line L (0..93) starts at s = p0 + V + L x line:
//       [s, s + H)             line blanking: line-ready high; the bus holds
//                              byte 0 of the line
//       s + H + j x k          (j = 1..256) byte-ready strobe j; strobe j
//                              puts byte j on the bus (strobe 256 ends the
//                              line and coincides with the next blanking)
//     frame-start rises at p0 + V (the start of line 0's blanking) and stays
//     high for frame_start_clocks.
//   A strobe lasts strobe_half_clocks half periods of the clock (or
//   strobe_ticks ticks, for widths finer than that), starting
//   with the high phase of the clock whose rising edge starts it (default 2:
//   byte-ready is high for the whole clock that starts it).
//
// Default timing and why (camera clock 12.5 MHz / 3 = 4.1667 MHz, 240 ns;
// at 50 MHz, 12 CPU cycles per camera clock). The camera's real timing is
// not known; these are the model's choices, and the firmware's capture
// (Camera_Capture's comments) states the strobe widths it takes exactly
// once, which the default strobe must lie inside:
//   k = 16 clocks per byte = 3.84 us = 192 CPU cycles, many times the
//     capture's pass from one sample to the next, so no byte is missed.
//   strobe = 2 half periods = 240 ns = 12 CPU cycles. byte-ready is polled
//     as a level: a strobe is taken exactly once if some poll falls inside
//     it and the first poll after the sample falls after it. bench-firmware
//     measures the widths for which that holds, under both timing bounds
//     and at each peripheral wait; bench/README.md has the figures and
//     where this default sits among them.
//   H = 512 clocks = 122.9 us = 6144 CPU cycles of line blanking, longer
//     than the conversion of a line (it runs after the line's last sample,
//     and takes about a thousand cycles), so the line-end wait finds
//     line-ready high before the blanking ends, and the first sample of the
//     next line (taken without a look at byte-ready) finds byte 0.
//   V = 1024 clocks = 245.8 us: the capture ends within its first H clocks
//     and is back polling frame-start (low) well before the next rise.
//   frame_start_clocks = 64 (15.4 us).
//   A line is 4608 clocks (1.106 ms), a frame 434176 clocks (104.2 ms,
//   9.6 frames/s).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "sim/common/clock.h"
#include "sim/signal/waveform.h"

namespace sim::camera {

inline constexpr unsigned kLines = 94;
inline constexpr unsigned kLineBytes = 256;
inline constexpr std::size_t kFrameStreamBytes = std::size_t(kLines) * kLineBytes;  // 24064
// The camera's clock range: it answers and keeps its timing inside it.
inline constexpr double kMinClockHz = 1e6, kMaxClockHz = 30e6;

// The camera's outputs, one numbering: the data bus D0-D7 are outputs 0-7
// (line n of data_lines()), the timing outputs follow as 8 + their Signal,
// whose number is also their line of timing_lines() (bit 1 << n of a mask)
// and their index wherever the camera keeps something per timing output.
enum class Signal : std::uint8_t { ByteReady, LineReady, FrameStart };
inline constexpr unsigned kSignals = 3;
const char* signal_name(Signal s);
constexpr std::uint8_t signal_bit(Signal s) { return std::uint8_t(1u << unsigned(s)); }
inline constexpr unsigned kDataOutputs = 8, kOutputs = kDataOutputs + kSignals;
constexpr unsigned output_of(Signal s) { return kDataOutputs + unsigned(s); }

enum class Mode : std::uint8_t { Lockstep, Timed };
const char* mode_name(Mode mode);

struct Timing {  // in camera clocks
    std::uint32_t clocks_per_byte = 16;
    std::uint32_t strobe_half_clocks = 2;
    // A strobe of this many ticks of the simulation clock from the rising
    // edge that starts it instead (0: strobe_half_clocks), for widths finer
    // than a half clock; it must end before the next byte's strobe.
    std::uint32_t strobe_ticks = 0;
    std::uint32_t line_blank_clocks = 512;
    std::uint32_t frame_blank_clocks = 1024;
    std::uint32_t frame_start_clocks = 64;

    std::uint64_t line_clocks() const { return line_blank_clocks + std::uint64_t(kLineBytes) * clocks_per_byte; }
    std::uint64_t frame_clocks() const { return frame_blank_clocks + kLines * line_clocks(); }
    // Throws std::invalid_argument naming the bad field.
    void validate() const;
};

// The lockstep stream: nothing depends on time. Each read of the data bus
// hands out the next byte, and frame-start's reads alternate low and high
// (see camera.h for what the capture makes of that).
struct LockstepStream {
    std::uint64_t frame = 0;
    std::uint64_t index = 0;             // next byte within the frame
    bool frame_start_next_high = false;
    bool frame_start_level = false;      // what frame-start read last
    std::uint8_t last_byte = 0;          // what the data bus read last

    unsigned line() const { return unsigned(index / kLineBytes); }
    unsigned byte() const { return unsigned(index % kLineBytes); }
    // Byte b was handed out: on to the next, the next frame's first after
    // a frame's last.
    void handed(std::uint8_t b) {
        if (++index == kFrameStreamBytes) {
            ++frame;
            index = 0;
        }
        last_byte = b;
    }
    // A read of frame-start that no fault holds: the next level of the
    // alternation. A high read in mid-frame is a frame-start edge, on to
    // the next frame; at a frame boundary the stream stays.
    bool read_frame_start() {
        const bool level = frame_start_next_high;
        frame_start_next_high = !level;
        if (level && index != 0) {
            ++frame;
            index = 0;
        }
        return level;
    }
};

// The timed camera's stream on its clock. Positions count the rising
// edges of the clock since reset; their times come by arithmetic on the
// clock's grid where the waveform has one, else from the waveform. A
// position falls in a frame, a line and a byte (Where); the timing outputs
// have their levels there as the stream makes them, without faults
// (natural), and change next at times found the same way.
class TimedStream {
public:
    // Where a position falls.
    struct Where {
        std::uint64_t frame;
        bool vblank;          // in the vertical blanking
        std::uint32_t line;   // valid when !vblank
        std::uint32_t byte;   // byte on the bus, valid when !vblank
        std::uint64_t q;      // position within the frame
        std::uint64_t s;      // position within the line, valid when !vblank
    };
    // A level and its next change, kept for the stretch [from, next) over
    // which it holds while the clock's waveform keeps its stamp.
    struct Held {
        Ticks from = 1, next = 0;  // empty
        std::uint64_t stamp = 0;
        bool level = false;
    };
    // The clock at a time: position, where it falls, the clock's level.
    struct At {
        std::uint64_t p;
        Where w;
        bool clock_high;
        Ticks t;
    };

    // clock may be null (no clock: nothing moves).
    TimedStream(const Timing& timing, const signal::Waveform* clock);
    const Timing& timing() const { return timing_; }
    const signal::Waveform* clock() const { return clock_; }
    void set_clock(const signal::Waveform* clock) { clock_ = clock; }
    // Changes whenever the clock's waveform does (0: no clock).
    std::uint64_t stamp() const { return clock_ ? clock_->stamp() : 0; }
    // A setting the stream takes but cannot follow at the clock it is given
    // (a strobe_ticks as long as a byte at that rate), once per clock rate.
    void on_problem(std::function<void(Ticks, const std::string&)> callback) { problem_cb_ = std::move(callback); }

    std::uint64_t position(Ticks t) const;  // rising edges of the clock up to t
    // The time at which the position reaches p (its p-th rising edge);
    // 0 for p = 0, kNever if the clock will not get there.
    Ticks time_of_position(std::uint64_t p) const;
    Where where(std::uint64_t p) const;
    At at(Ticks t) const;

    // An output's level without faults, and when it changes next (0: not
    // known, ask again at the next edge of the clock).
    bool natural(Signal s, const At& a) const;
    Ticks next_natural_change(Signal s, const At& a) const;
    // A strobe of whole clocks (not strobe_ticks, an even number of half
    // clocks): the case plain_byte_ready() takes.
    bool whole_clock_strobe() const { return !timing_.strobe_ticks && timing_.strobe_half_clocks % 2 == 0; }
    // With a whole-clock strobe: byte-ready's level and next change (from t
    // on, into h; its stamp is the caller's) by arithmetic alone; false, h
    // untouched, when t is not on the clock's grid.
    bool plain_byte_ready(Ticks t, Held& h) const;
    // The next time the data bus may change.
    Ticks next_data_change(Ticks t) const;

private:
    std::uint64_t strobe_distance(const Where& w) const;  // clocks since the latest strobe began
    std::uint64_t next_strobe(std::uint64_t p, const Where& w) const;
    // The clock's grid (Waveform::clock_grid) last found, while its stamp
    // holds: positions and their times by arithmetic instead of a search
    // of the waveform. grid_last_ is the last position on it.
    bool on_grid(Ticks t) const;

    Timing timing_;
    const signal::Waveform* clock_;
    std::function<void(Ticks, const std::string&)> problem_cb_;
    mutable Ticks overlong_period_ = 0;  // the clock period last reported for it
    mutable signal::Waveform::ClockGrid grid_{};
    mutable std::uint64_t grid_stamp_ = 0, grid_last_ = 0;
    // The line (or vertical blanking) where() found last: positions inside
    // it need no division by the frame and line lengths.
    struct WhereSpan {
        std::uint64_t p0 = 1, len = 0;  // positions [p0, p0 + len)
        std::uint64_t frame = 0, q0 = 0;
        std::uint32_t line = 0;
        bool vblank = false;
    };
    mutable WhereSpan where_span_;
};

}  // namespace sim::camera
