// The camera's control port (see control_port.h).
#include "sim/camera/control_port.h"

namespace sim::camera {

// Plays a register file that only stores and records bytes; the pointer outlives a transfer, so a
// write of the pointer byte alone chooses where the next read starts.
ControlPort::ControlPort(const signal::Waveform* clock, signal::SlaveBehaviour behaviour)
    : signal::RecordingSlave(kAddress, behaviour, "camera"), clock_(clock) {}

bool ControlPort::accepts(Ticks t) const {
    if (!clock_) return false;
    const double hz = clock_->frequency_at(t);
    return hz >= kMinClockHz && hz <= kMaxClockHz;
}

void ControlPort::received(std::uint8_t byte, unsigned index, Ticks t) {
    if (index == 1) {
        pointer_ = byte;
        return;
    }
    regs_[pointer_] = byte;
    writes_.push_back({t, pointer_, byte});
    // The 8-bit pointer wraps by itself, which keeps it inside the 256 registers.
    ++pointer_;
}

std::uint8_t ControlPort::supply(unsigned, Ticks) { return regs_[pointer_++]; }

}  // namespace sim::camera
