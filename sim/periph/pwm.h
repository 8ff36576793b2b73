// The PWM unit of the LM3S811 (0x40028000): three generators, each a 16-bit
// counter with two comparators driving two outputs through action
// registers. Generator 1 is modelled; its signal A is PWM2 (the board
// wires it to PB0, where it reaches the pad while PB0's AFSEL and DEN bits
// are set). Its signal B (PWM3) is computed but not an output.
//
// Signals: out: PWM2, signal A after PWMENABLE bit 2 and PWMINVERT bit 2
// (low while the output is disabled); in: the PWM clock and the RCGC0 gate
// from system control.
//
// Registers (offsets from 0x40028000; declared once, in kRegisters):
//   CTL 0x000 (GlobalSync0-2: known, not modelled), SYNC 0x004 (not
//   modelled), ENABLE 0x008 (bits 0-5 PWM0-5 output enables; bit 2
//   modelled), INVERT 0x00C (bit 2 modelled: PWM2 inverted at the pin),
//   FAULT 0x010, INTEN 0x014, RIS 0x018, ISC 0x01C, STATUS 0x020: known,
//   not modelled.
//   Generator 1 at 0x080: CTL +0x00 (0 ENABLE, 1 MODE, 2 DEBUG, 3 LOADUPD,
//   4 CMPAUPD, 5 CMPBUPD), INTEN +0x04, RIS +0x08, ISC +0x0C (interrupts:
//   not modelled), LOAD +0x10, COUNT +0x14 (read-only), CMPA +0x18,
//   CMPB +0x1C, GENA +0x20, GENB +0x24, DBCTL +0x28, DBRISE +0x2C,
//   DBFALL +0x30 (dead-band: not modelled). Generators 0 (0x040) and 2
//   (0x0C0): registers stored, not modelled, logged once.
//
// Counting (one step per PWM clock):
//   MODE 0, down: LOAD, LOAD-1, ..., 0, LOAD, ...: a period of LOAD + 1 clocks.
//   MODE 1, up/down: 0, 1, ..., LOAD, LOAD-1, ..., 1, 0, ...: 2 x LOAD clocks.
// Events, when the counter takes a value: zero, load (counter = LOAD),
// comparator A/B up and down. GENA/GENB bits: 1:0 zero, 3:2 load, 5:4
// cmpA up, 7:6 cmpA down, 9:8 cmpB up, 11:10 cmpB down; each 0 none,
// 1 invert, 2 drive low, 3 drive high. When several events with actions
// fall on the same clock, the first of zero, load, cmpA, cmpB that has an
// action wins (assumption).
//
// Assumptions where the datasheet leaves the model to choose:
//   - Reset: counter 0, both signals low.
//   - CTL.ENABLE clear stops the counter where it is and holds both
//     signals; setting it again resumes from there, the first step one PWM
//     clock after the write. No event fires at the moment of enabling.
//   - While the generator runs, LOAD/CMPA/CMPB writes take effect when the
//     counter next reaches zero (LOADUPD/CMPxUPD = 0). With the update bits
//     set the chip waits for a global sync as well: not modelled (logged,
//     treated as 0). While it is stopped, writes take effect at once.
//   - A PWM clock change (system clock, RCC PWMDIV/USEPWMDIV, RCGC0 gate)
//     restarts the clock phase at the moment of the change.
//   - RCGC0 bit 20 clear stops the counter like CTL.ENABLE clear.
//   - PWMENABLE bit 2 clear: PWM2 drives its pin low.
//   - LOAD = 0 in down mode: the counter stays at 0 and each clock is both
//     a zero and a load event. In up/down mode LOAD 0 stops the signals.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "sim/periph/register_device.h"
#include "sim/periph/sysctl.h"
#include "sim/signal/lines.h"
#include "sim/signal/waveform.h"

namespace sim::periph {

class Pwm final : public RegisterDevice {
public:
    static constexpr std::uint32_t kBase = 0x40028000;
    static constexpr std::uint32_t CTL = 0x000, SYNC = 0x004, ENABLE = 0x008, INVERT = 0x00C,
                                   FAULT = 0x010, INTEN = 0x014, RIS = 0x018, ISC = 0x01C,
                                   STATUS = 0x020;
    static constexpr std::uint32_t GEN1 = 0x080;  // generator 1 block
    static constexpr std::uint32_t G_CTL = 0x00, G_INTEN = 0x04, G_RIS = 0x08, G_ISC = 0x0C,
                                   G_LOAD = 0x10, G_COUNT = 0x14, G_CMPA = 0x18, G_CMPB = 0x1C,
                                   G_GENA = 0x20, G_GENB = 0x24, G_DBCTL = 0x28,
                                   G_DBRISE = 0x2C, G_DBFALL = 0x30;
    static constexpr std::uint32_t CTL_ENABLE = 1u << 0, CTL_MODE = 1u << 1,
                                   CTL_DEBUG = 1u << 2, CTL_LOADUPD = 1u << 3,
                                   CTL_CMPAUPD = 1u << 4, CTL_CMPBUPD = 1u << 5;
    static constexpr std::uint32_t ENABLE_PWM2 = 1u << 2;
    enum Action : std::uint8_t { None = 0, Invert = 1, Low = 2, High = 3 };

    Pwm(Clock& clock, Reports& reports, Sysctl& sysctl);

    void reset() override;
    Ticks next_change(std::uint32_t offset) override;

    // The PWM2 output, for the board to wire to a pad.
    signal::FunctionSignal PWM2{"PWM2"};
    // See signal::Waveform::forget_before (nothing changes in an ordinary run).
    void forget_before(Ticks t) {
        pwm2_.forget_before(t);
        pwm3_.forget_before(t);
        PWM2.forget_before(t);
    }

    // Recomputes the outputs from now on; called by register writes and by
    // the sysctl listener the constructor installs.
    void update(Ticks t);

    // Generator 1 state, for tests.
    std::uint32_t count_at(Ticks t) const;
    bool signal_a_at(Ticks t) const;
    bool signal_b_at(Ticks t) const;

protected:
    std::uint32_t read32(std::uint32_t offset, Ticks t) override;
    void write32(std::uint32_t offset, std::uint32_t value, std::uint32_t lanes, Ticks t) override;

public:
    // The register map, one row per register (pwm.cpp); public so that the
    // register trace names registers from it.
    using Register = sim::Register<std::uint32_t Pwm::*>;
    static const RegisterTable<Register>& registers() { return kTable; }

private:
    static const Register kRegisters[];
    static const RegisterTable<Register> kTable;
    // Generators 0 and 2: known, stored, not modelled.
    static bool other_generator(std::uint32_t offset) {
        return (offset >= 0x040 && offset < 0x074) || (offset >= 0x0C0 && offset < 0x0F4);
    }
    std::uint32_t& other_gen(std::uint32_t offset) { return other_gen_[offset < 0x080 ? 0 : 1][(offset & 0x3F) / 4]; }
    struct Params {
        std::uint32_t load = 0, cmpa = 0, cmpb = 0, gena = 0, genb = 0;
        bool updown = false;
    };
    // The generator from a moment on: its state at `origin` (a PWM clock
    // edge, or the moment it was started) and what it counts with.
    struct Run {
        Ticks origin = 0;
        Ticks clock = 0;          // ticks per PWM clock; 0 = stopped
        std::uint32_t count = 0;
        bool up = false;          // up/down mode: the next step counts up
        bool a = false, b = false;  // signal levels at origin
        Params now, next;         // in effect; from the next zero on
    };
    struct Event {
        std::uint64_t step;  // steps after origin (transient) or offset in the period
        std::uint8_t act_a, act_b;
    };
    struct Plan {
        std::uint64_t first_zero = 0;  // step of the first zero; 0: never
        std::vector<Event> transient;  // steps 1 .. first_zero - 1
        std::uint64_t period = 0;      // steps, with `next` in effect
        std::vector<Event> cycle;      // offsets 0 .. period - 1 (0 = the zero)
    };
    static Plan plan(const Run& run);
    static void actions(const Params& p, std::uint32_t v, bool up, std::uint8_t& a, std::uint8_t& b);
    // Counter value and direction after k steps.
    static void count_after(const Run& run, const Plan& pl, std::uint64_t k, std::uint32_t& value, bool& up);
    signal::Shape signal_shape(bool signal_a, Ticks from) const;
    bool running() const;
    void restart(Ticks t);    // the generator's settings or clock changed at t
    void update_output(Ticks t);

    Sysctl& sysctl_;
    std::uint32_t ctl_ = 0, enable_ = 0, invert_ = 0, fault_ = 0, inten_ = 0;
    std::uint32_t gctl_ = 0, ginten_ = 0, load_ = 0, cmpa_ = 0, cmpb_ = 0, gena_ = 0,
                  genb_ = 0, dbctl_ = 0, dbrise_ = 0, dbfall_ = 0;
    std::uint32_t other_gen_[2][16] = {};
    Run run_;
    Plan plan_;
    std::uint64_t run_version_ = 0;
    Ticks last_clock_ = 0;
    signal::Waveform pwm2_, pwm3_;  // the generator's signals A and B (before ENABLE/INVERT)
    struct OutputMode {
        int kind = -1;  // 0 constant, 1 PWM2, 2 PWM2 inverted
        bool level = false;
        std::uint64_t version = 0;
        bool operator==(const OutputMode&) const = default;
    } out_mode_;
};

}  // namespace sim::periph
