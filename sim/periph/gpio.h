// A GPIO port of the LM3S811 (ports A-E, 0x40004000, 0x40005000,
// 0x40006000, 0x40007000, 0x40024000): eight pads (fewer on ports A and E),
// each an input, an output, or handed to a peripheral by GPIOAFSEL.
//
// Pins: A: PA0-PA5, B: PB0-PB7, C: PC0-PC7, D: PD0-PD7, E: PE0-PE1; bits
// of pins that the package does not have are reserved (read 0, writes are
// logged and dropped).
//
// Registers (offsets from the port base):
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
// Pad level, as a read of DATA sees it:
//   - DEN clear: 0 (the chip's input buffer is off: the pin reads 0).
//   - AFSEL set: the level of the peripheral function attached to the pin
//     (PB0 = PWM2, PB2/PB3 = I2C0 SCL/SDA), or 0 if none is attached.
//   - DIR set (output): the output latch; with ODR set, a latched 1 lets
//     go of the pad and the pad shows the outside level, or 1 with PUR.
//   - input: the outside level from the board if the pin is driven; if
//     not, 1 with PUR, 0 with PDR, and 0 when floating (an assumption:
//     a floating CMOS input is undefined on the chip).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/periph/register_device.h"

namespace sim::periph {

// What drives a port's pins from outside the chip (the board).
class PortInputs {
public:
    virtual ~PortInputs() = default;
    // Pins that something outside drives (the others float).
    virtual std::uint8_t driven() const = 0;
    // Levels of the pins in `mask` (a subset of driven()) for a guest read of
    // DATA at time t. The read is the access: a model may react to it (the
    // lockstep camera hands out the next byte).
    virtual std::uint8_t read(std::uint8_t mask, Ticks t) = 0;
    // The same levels without side effects (traces, pad queries).
    virtual std::uint8_t peek(std::uint8_t mask, Ticks t) const = 0;
    // Earliest time > t at which a read of `mask` could give another value;
    // kNever if never without a guest write; 0 if unknown or if reading
    // itself changes it.
    virtual Ticks next_change(std::uint8_t mask, Ticks t) const { (void)mask; (void)t; return 0; }
};

// A peripheral function of a pin (its AFSEL setting hands the pad to it).
class PinFunction {
public:
    virtual ~PinFunction() = default;
    virtual bool level_at(unsigned pin, Ticks t) const = 0;
    virtual Ticks next_edge_after(unsigned pin, Ticks t) const = 0;
};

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

    // Board side.
    void set_inputs(PortInputs* inputs) { inputs_ = inputs; }
    void set_function(unsigned pin, PinFunction* function);
    // Called after any write that may change a pad (DATA, DIR, AFSEL, DEN,
    // ODR, PUR, PDR), with the time of the write.
    void on_change(std::function<void(Ticks)> listener) { listeners_.push_back(std::move(listener)); }

    // Pad state, without side effects.
    bool pad_level(unsigned pin, Ticks t) const;
    bool alt_function(unsigned pin) const;   // AFSEL and DEN set
    bool drives_output(unsigned pin) const;  // DIR and DEN set, AFSEL clear
    std::uint8_t latch() const { return data_; }

    // Register values by offset (DIR, AFSEL, ...), for tests and traces.
    std::uint32_t reg(std::uint32_t offset) const;

protected:
    std::uint32_t read32(std::uint32_t offset) override;
    void write32(std::uint32_t offset, std::uint32_t value, std::uint32_t lanes) override;
    std::uint32_t peek32(std::uint32_t offset) override;

private:
    static std::uint32_t data_read(Device& d, std::uint32_t offset) {
        auto& g = static_cast<GpioPort&>(d);
        return g.levels(std::uint8_t(offset >> 2), g.now(), true);
    }
    std::uint8_t levels(std::uint8_t mask, Ticks t, bool guest_read);
    void changed();

    char port_;
    std::uint8_t pins_;
    ResetValues reset_;
    std::uint8_t data_ = 0, dir_ = 0, afsel_ = 0, dr2r_ = 0, dr4r_ = 0, dr8r_ = 0, odr_ = 0,
                 pur_ = 0, pdr_ = 0, slr_ = 0, den_ = 0;
    std::uint8_t is_ = 0, ibe_ = 0, iev_ = 0, im_ = 0;
    PortInputs* inputs_ = nullptr;
    std::array<PinFunction*, 8> functions_{};
    std::vector<std::function<void(Ticks)>> listeners_;
};

}  // namespace sim::periph
