// The camera's byte stream and its timing (see stream.h).
#include "sim/camera/stream.h"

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

}  // namespace sim::camera
