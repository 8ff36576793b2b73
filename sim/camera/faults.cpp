// The camera's faults (see faults.h).
#include "sim/camera/faults.h"

#include <stdexcept>

namespace sim::camera {

// Turns stream points into single growing numbers, so that the index can order the faults of each
// output. check() guards the range that point() counts on, and index() sorts faults by output.
void StuckFaults::check(const std::vector<StuckFault>& faults) {
    for (const auto& f : faults)
        if (f.from.line > kLines || f.from.byte >= kLineBytes)
            throw std::invalid_argument("camera fault: stream point out of range");
}

void StuckFaults::index(const std::vector<StuckFault>& faults) {
    std::array<std::vector<StuckIndex::Entry>, kSignals> by_signal;
    for (const auto& f : faults) by_signal[std::size_t(f.signal)].push_back({point(f), f.until, f.level});
    for (std::size_t s = 0; s < by_signal.size(); ++s) index_[s].build(std::move(by_signal[s]));
}

std::uint64_t StuckFaults::point(const StuckFault& f) const {
    if (mode_ == Mode::Lockstep) return lockstep_point(f.from.frame, std::uint64_t(f.from.line) * kLineBytes + f.from.byte);
    const std::uint64_t p0 = std::uint64_t(f.from.frame) * timing_.frame_clocks();
    if (f.signal == Signal::FrameStart) return p0;  // the vertical blanking before the frame
    std::uint64_t p = p0 + timing_.frame_blank_clocks + std::uint64_t(f.from.line) * timing_.line_clocks();
    if (f.from.byte > 0) p += timing_.line_blank_clocks + std::uint64_t(f.from.byte) * timing_.clocks_per_byte;
    return p;
}

}  // namespace sim::camera
