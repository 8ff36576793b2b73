// A GPIO port of the LM3S811 (ports A-E, 0x40004000, 0x40005000,
// 0x40006000, 0x40007000, 0x40024000): eight pads (fewer on ports A and E),
// each an input, an output, or handed to a peripheral by GPIOAFSEL.
//
// Pins: A: PA0-PA5, B: PB0-PB7, C: PC0-PC7, D: PD0-PD7, E: PE0-PE1; bits
// of pins that the package does not have are reserved (read 0, writes are
// logged and dropped).
//
// Registers (offsets from the port base; declared once, in kRegisters):
//   DATA  0x000-0x3FC  address-masked: bits 9:2 of the offset select the
//                      pins; a read returns their pad levels (in their own
//                      bit positions, 0 elsewhere), a write changes the
//                      output latch of the selected pins only
//   DIR 0x400, AFSEL 0x420, DR2R 0x500, DR4R 0x504, DR8R 0x508, ODR 0x50C,
//   PUR 0x510, PDR 0x514, SLR 0x518, DEN 0x51C: implemented; setting a bit of
//                      one drive register clears it in the other two, and
//                      PUR/PDR exclude each other, as on the chip
//   IS 0x404, IBE 0x408, IEV 0x40C, IM 0x410, ICR 0x41C: interrupts, known
//                      but not modelled (stored, logged once); RIS 0x414
//                      and MIS 0x418 read 0
//   PeriphID/PCellID 0xFD0-0xFFC: the PrimeCell identification bytes
//   Reset: everything 0 except DR2R = 0xFF and the debug pins, whose AFSEL
//   and DEN bits are 1: PB7 (TRST) and PC0-PC3 (JTAG/SWD).
//
// The port owns its pads. The board wires each pad (see sim/board):
//   - a peripheral's FunctionSignal, the pad's alternate function
//     (connect(pin, FunctionSignal&)): it reaches the pad only while the
//     pin's AFSEL and DEN bits are set; with ODR set it is open drain (a
//     high request lets go of the pad);
//   - OutputLines of devices on the board that drive the pad from outside
//     (connect(pin, OutputLine)).
// A pad with a function and nothing outside (PB0) has a drive waveform:
// the function's signal while routed, the output latch while the pin is a
// digital output, low otherwise (nothing drives it: an assumption that
// suits the camera's clock input, which has no pull).
//
// Pad level, as a read of DATA sees it:
//   - DEN clear: 0 (the chip's input buffer is off: the pin reads 0).
//   - AFSEL set: the level on the pad's net: the outside lines' level if
//     something outside is wired (PB2/PB3: the I2C bus wires, which carry
//     the function's drive as well), else the function's signal; 0 if
//     neither is wired.
//   - DIR set (output): the output latch; with ODR set, a latched 1 lets
//     go of the pad and the pad shows the outside level, or 1 with PUR.
//   - input: the outside level if the pin is driven; if not, 1 with PUR,
//     0 with PDR, and 0 when floating (an assumption: a floating CMOS
//     input is undefined on the chip).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/periph/register_device.h"
#include "sim/signal/lines.h"
#include "sim/signal/waveform.h"

namespace sim::periph {

// What drives a port's pins from outside the chip (the board), in the
// port's own pin numbering (line n on pin n): test doubles, set_inputs().
using PortInputs = signal::LineSource;

class GpioPort final : public RegisterDevice {
public:
    static constexpr std::uint32_t DATA_END = 0x400, DIR = 0x400, IS = 0x404, IBE = 0x408,
                                   IEV = 0x40C, IM = 0x410, GPIORIS = 0x414, MIS = 0x418,
                                   ICR = 0x41C, AFSEL = 0x420, DR2R = 0x500, DR4R = 0x504,
                                   DR8R = 0x508, ODR = 0x50C, PUR = 0x510, PDR = 0x514,
                                   SLR = 0x518, DEN = 0x51C;

    struct ResetValues {
        std::uint8_t afsel = 0, den = 0, dr2r = 0xFF;
    };
    // Per port: base address, pins present, reset values.
    static constexpr std::uint32_t base_of(char port) {
        switch (port) {
        case 'A': return 0x40004000;
        case 'B': return 0x40005000;
        case 'C': return 0x40006000;
        case 'D': return 0x40007000;
        case 'E': return 0x40024000;
        }
        throw std::invalid_argument(std::string("GPIO port ") + port + " does not exist");
    }
    static std::uint8_t pins_of(char port);
    static ResetValues reset_values_of(char port);

    // port: 'A'..'E'; throws std::invalid_argument otherwise.
    GpioPort(char port, Clock& clock, Reports& reports);

    void reset() override;
    Ticks next_change(std::uint32_t offset) override;
    // DATA word reads go straight to the pad levels.
    FastRead fast_read() override { return {&GpioPort::data_read, DATA_END}; }

    char port() const { return port_; }
    std::uint8_t pins() const { return pins_; }

    // Board side: the wiring of a pad.
    // The pin's alternate function; throws std::invalid_argument if the pin
    // has one already.
    void connect(unsigned pin, signal::FunctionSignal& function);
    // A line of a device on the board drives the pin. The lines of one
    // source on one port must keep their order and spacing (line - pin the
    // same for all); throws std::invalid_argument otherwise, or if the pin
    // is driven already.
    void connect(unsigned pin, const signal::OutputLine& line);
    // Every line of `source` off this port's pins.
    void disconnect(const signal::LineSource* source);
    // Replaces everything outside: `inputs` drives the pins its driven()
    // says at this call, line n on pin n (null: nothing outside).
    void set_inputs(PortInputs* inputs);
    // Called after any write that may change a pad (DATA, DIR, AFSEL, DEN,
    // ODR, PUR, PDR), with the time of the write.
    void on_change(std::function<void(Ticks)> listener) { listeners_.push_back(std::move(listener)); }

    // Pad state, without side effects.
    bool pad_level(unsigned pin, Ticks t) const;
    bool alt_function(unsigned pin) const;   // AFSEL and DEN set
    bool drives_output(unsigned pin) const;  // DIR and DEN set, AFSEL clear
    bool open_drain(unsigned pin) const { return (odr_ >> pin) & 1; }
    std::uint8_t latch() const { return data_; }
    // What the chip drives onto a pad that has a function and nothing
    // outside (see above); a constant low for any other pad.
    const signal::Waveform& drive(unsigned pin) const;
    // See signal::Waveform::forget_before (nothing changes in an ordinary run).
    void forget_before(Ticks t) {
        for (auto& d : drives_) d.forget_before(t);
    }

    // Register values by offset (DIR, AFSEL, ...), for tests and traces.
    std::uint32_t reg(std::uint32_t offset) const;

protected:
    std::uint32_t read32(std::uint32_t offset, Ticks t) override;
    void write32(std::uint32_t offset, std::uint32_t value, std::uint32_t lanes, Ticks t) override;
    std::uint32_t peek32(std::uint32_t offset, Ticks t) override;
    // DATA: the pins' levels as the camera presents them, not taken by a read.
    std::uint32_t debug32(std::uint32_t offset, Ticks t) override;

private:
    // The bus's direct read of DATA. Inputs that nothing outside drives
    // are answered here (their pull-ups, which only a write changes), inputs
    // driven from outside by input_levels(); pins with a function or an
    // output take levels(). Only the first are known to be stable.
    static std::uint32_t data_read(Device& d, std::uint32_t offset, Ticks t, Ticks& stable_until) {
        auto& g = static_cast<GpioPort&>(d);
        const std::uint8_t m = std::uint8_t(offset >> 2) & g.pins_ & g.den_;
        stable_until = 0;
        if (m & (g.afsel_ | g.dir_)) return g.levels(m, t, true);
        const std::uint8_t driven = m & g.outside_pins_;
        if (driven) return g.input_levels(m, driven, t);
        stable_until = kNever;
        return m & g.pur_;
    }
    // Levels of inputs `m` of which `driven` are driven from outside, for a guest read.
    [[gnu::noinline]] std::uint8_t input_levels(std::uint8_t m, std::uint8_t driven, Ticks t) {
        return std::uint8_t((m & ~driven & pur_) | outside_levels(driven, t, true));
    }

public:
    // The port's register map, one row per register (gpio.cpp); public so
    // that the register trace names registers from it. A row's reset value
    // is within the port's pins (AFSEL and DEN add the debug pins); what a
    // write changes beyond the register is its effect.
    enum class WriteEffect : std::uint8_t { None, Pad, DriveStrength, Pull };
    using Register = sim::Register<std::uint8_t GpioPort::*, WriteEffect>;
    static const RegisterTable<Register>& registers() { return kTable; }

private:
    static const Register kRegisters[];
    static const RegisterTable<Register> kTable;

    std::uint8_t levels(std::uint8_t mask, Ticks t, bool guest_read);
    // The levels that the outside lines give `pins` (all of them driven from outside).
    std::uint8_t outside_levels(std::uint8_t pins, Ticks t, bool guest_read) const {
        if (outside_count_ == 1) return outside_[0].levels(pins, t, guest_read);  // one source: all of `pins`
        std::uint8_t v = 0;
        for (const Outside* o = outside_.data(), *end = o + outside_count_; o != end; ++o)
            if (pins & o->pins) v |= o->levels(pins & o->pins, t, guest_read);
        return v;
    }
    Ticks outside_next_change(std::uint8_t pins, Ticks t) const;
    void changed(Ticks t);
    void update_drive(unsigned pin, Ticks t);

    // A pad as its function sees it.
    struct Pad final : signal::PadView {
        const GpioPort* port = nullptr;
        unsigned pin = 0;
        bool routed() const override { return port->alt_function(pin); }
        bool open_drain() const override { return port->open_drain(pin); }
        bool resolve(bool request, bool pulled_low, Ticks t) const override;
    };
    // The pins one source drives: its line = pin << left >> right.
    struct Outside {
        signal::LineSource* source = nullptr;
        std::uint8_t pins = 0;
        std::uint8_t left = 0, right = 0;
        // The levels of `p` (a subset of pins).
        std::uint8_t levels(unsigned p, Ticks t, bool guest_read) const {
            const std::uint8_t lines = std::uint8_t((p << left) >> right);
            const unsigned got = guest_read ? source->read(lines, t) : source->peek(lines, t);
            return std::uint8_t(((got & lines) << right) >> left);
        }
    };
    struct DriveMode {
        bool function = false;    // the function's signal (else a constant)
        bool level = false;       // the constant
        std::uint64_t stamp = 0;  // the function's waveform it follows
        bool operator==(const DriveMode&) const = default;
    };

    char port_;
    std::uint8_t pins_;
    ResetValues reset_;
    std::uint8_t data_ = 0, dir_ = 0, afsel_ = 0, dr2r_ = 0, dr4r_ = 0, dr8r_ = 0, odr_ = 0,
                 pur_ = 0, pdr_ = 0, slr_ = 0, den_ = 0;
    std::uint8_t is_ = 0, ibe_ = 0, iev_ = 0, im_ = 0;
    std::array<Pad, 8> pads_{};
    std::array<signal::FunctionSignal*, 8> functions_{};
    std::uint8_t function_pins_ = 0;  // pins with a function
    std::uint8_t drive_pins_ = 0;     // pins with a function and nothing outside
    std::array<signal::Waveform, 8> drives_{signal::Waveform(false), signal::Waveform(false), signal::Waveform(false),
                                            signal::Waveform(false), signal::Waveform(false), signal::Waveform(false),
                                            signal::Waveform(false), signal::Waveform(false)};
    std::array<DriveMode, 8> drive_modes_{};
    std::array<Outside, 4> outside_{};
    unsigned outside_count_ = 0;
    std::uint8_t outside_pins_ = 0;   // pins driven from outside
    std::vector<std::function<void(Ticks)>> listeners_;
};

}  // namespace sim::periph
