// The camera's control port: an I2C slave at 7-bit address 0x3C with a
// register file of 256 registers.
//
// The first data byte of a write transfer sets the register pointer; each
// further byte is written to the register at the pointer, and the pointer
// then moves on by one (auto-increment, wrapping at 0xFF). A read transfer
// returns registers from the pointer on, auto-incrementing. The registers
// reset to 0 and mean nothing to the model: writes are recorded with their
// time, not acted on. The port acknowledges only while its clock runs: the
// clock's rate at the acknowledge must lie in [kMinClockHz, kMaxClockHz] =
// [1 MHz, 30 MHz] (a camera whose clock is stopped or out of range does
// not answer). The SlaveBehaviour knobs make it absent, refuse its address
// or data byte k, or stretch SCL.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "sim/camera/stream.h"
#include "sim/common/clock.h"
#include "sim/signal/i2c_bus.h"
#include "sim/signal/waveform.h"

namespace sim::camera {

inline constexpr std::uint8_t kAddress = 0x3C;

// A register write through the control port.
struct RegisterWrite {
    Ticks time;
    std::uint8_t reg, value;
    bool operator==(const RegisterWrite&) const = default;
};

// The I2C side of the camera.
class ControlPort final : public signal::RecordingSlave {
public:
    ControlPort(const signal::Waveform* clock, signal::SlaveBehaviour behaviour = {});
    const std::array<std::uint8_t, 256>& registers() const { return regs_; }
    const std::vector<RegisterWrite>& writes() const { return writes_; }
    std::uint8_t pointer() const { return pointer_; }
    void set_clock(const signal::Waveform* clock) { clock_ = clock; }

protected:
    std::uint8_t supply(unsigned index, Ticks t) override;
    void received(std::uint8_t byte, unsigned index, Ticks t) override;
    bool accepts(Ticks t) const override;

private:
    const signal::Waveform* clock_;
    std::array<std::uint8_t, 256> regs_{};
    std::vector<RegisterWrite> writes_;
    std::uint8_t pointer_ = 0;
};

}  // namespace sim::camera
