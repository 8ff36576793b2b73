// The camera's byte stream and its timing: the shape of a frame (94 lines
// of 256 bytes), the two modes of its data path, and the lengths of a
// byte, a strobe, a line and a frame in camera clocks (see camera.h for
// what they mean on the wires).
#pragma once

#include <cstddef>
#include <cstdint>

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

}  // namespace sim::camera
