// The named signals that the board wires to the chip's pads.
//
//   LineSource      a device on the board that drives some lines (the
//                   camera's outputs, the I2C bus wires); a GPIO port reads
//                   them through the pads they are wired to.
//   OutputLine      one line of a source, by name: camera.byte_ready, ...
//   FunctionSignal  a peripheral's signal towards its pad (PWM2, the I2C
//                   master's SCL and SDA drive requests). The GPIO port
//                   that carries it decides, from AFSEL, DEN and ODR,
//                   whether and how it reaches the pad; the peripheral asks
//                   through the PadView the port attaches to it.
// No device reaches into another or into a port's registers: the board's
// wiring table connects these, pad by pad.
#pragma once

#include <cstdint>
#include <functional>

#include "sim/common/clock.h"
#include "sim/signal/waveform.h"

namespace sim::signal {

// Lines driven from outside the chip. Line n is bit n of a mask.
class LineSource {
public:
    virtual ~LineSource() = default;
    // The lines this source drives (the others float).
    virtual std::uint8_t driven() const = 0;
    // Levels of the lines in `mask` (a subset of driven()) for a guest read
    // at time t. The read is the access: a model may react to it (the
    // lockstep camera hands out the next byte).
    virtual std::uint8_t read(std::uint8_t mask, Ticks t) = 0;
    // The same levels without side effects (traces, pad queries).
    virtual std::uint8_t peek(std::uint8_t mask, Ticks t) const = 0;
    // Earliest time > t at which a read of `mask` could give another value;
    // kNever if never without a guest write; 0 if unknown or if reading
    // itself changes it.
    virtual Ticks next_change(std::uint8_t mask, Ticks t) const { (void)mask; (void)t; return 0; }
    // Whether a read may take the lines apart (a port whose pads hold them
    // at two spacings reads each group in turn, in the order they were
    // wired): true when a read of some lines acts on those lines only.
    virtual bool lines_read_apart() const { return false; }
};

struct OutputLine {
    LineSource* source = nullptr;
    unsigned line = 0;
    const char* name = "";
};

// The pad a function signal is wired to, as the peripheral sees it.
class PadView {
public:
    virtual ~PadView() = default;
    // The function's signal reaches the pad (AFSEL and DEN set).
    virtual bool routed() const = 0;
    // A request for high lets go of the pad (ODR set) instead of driving it.
    virtual bool open_drain() const = 0;
    // The line's level when the function asks for `request` while something
    // outside pulls the line low (`pulled_low`). Open drain: high only if
    // both let go. Push-pull: the pad's driver decides; driving high against
    // a pull to low is contention, which the port reports.
    virtual bool resolve(bool request, bool pulled_low, Ticks t) const = 0;
};

class FunctionSignal {
public:
    explicit FunctionSignal(const char* name, bool idle = false) : name_(name), idle_(idle), wave_(idle) {}
    FunctionSignal(const FunctionSignal&) = delete;
    FunctionSignal& operator=(const FunctionSignal&) = delete;

    const char* name() const { return name_; }
    // What the peripheral drives (or, for an open-drain line, requests) over time.
    const Waveform& wave() const { return wave_; }
    void set_from(Ticks t, Shape shape) {
        wave_.set_from(t, std::move(shape));
        if (listener_) listener_(t);
    }
    void reset() { wave_ = Waveform(idle_); }
    // See Waveform::forget_before.
    void forget_before(Ticks t) { wave_.forget_before(t); }

    // Port side: the pad that carries the signal, and what to call when the
    // signal is revised.
    void attach(const PadView* pad, std::function<void(Ticks)> listener) {
        pad_ = pad;
        listener_ = std::move(listener);
    }
    const PadView* pad() const { return pad_; }
    bool routed() const { return pad_ && pad_->routed(); }

private:
    const char* name_;
    bool idle_;
    Waveform wave_;
    const PadView* pad_ = nullptr;
    std::function<void(Ticks)> listener_;
};

}  // namespace sim::signal
