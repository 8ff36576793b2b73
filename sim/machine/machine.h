// The simulated board as one object: the clock, the bus, the Cortex-M3
// core and the board's devices, with the firmware image loaded. This is
// what the command line runs and what the firmware tests drive.
//
//   sim::Machine m({.board = {.camera_mode = sim::camera::Mode::Lockstep}});
//   m.load("build/tessmere.elf");
//   m.boot();                                    // reset, run to main
//   auto r = m.call("function", {1, 2, 3});       // call a function of the image by name
//   m.profile().frame_buffer, m.frame_buffer()   // what the firmware profile found
//
// SRAM is painted with kPaint at reset (real SRAM comes up with noise, not
// zeros), which shows what the run-time zero-fills and lets the stack's
// high-water mark be read off the painted stack.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/board/board.h"
#include "sim/bus/bus.h"
#include "sim/common/clock.h"
#include "sim/core/cpu.h"
#include "sim/elf/elf_image.h"
#include "sim/machine/firmware_profile.h"

namespace sim {

struct MachineConfig {
    BoardConfig board;
    bool skip = true;  // skip ahead over provable waits (changes nothing observable)
    // Which end of the manual's ranged cycle costs the core takes.
    core::Bound timing = core::Bound::Typical;
    // Wait cycles of each peripheral transfer; not given: the bound's own.
    std::optional<unsigned> peripheral_wait = std::nullopt;
    // The interpreter or the translator (same answers; Cpu::set_engine).
    Cpu::Engine engine = Cpu::kDefaultEngine;
};

class Machine {
public:
    static constexpr std::uint8_t kPaint = 0xA5;
    // The return address of harness calls: an unused flash address at which
    // the run stops before anything is executed there.
    static constexpr std::uint32_t kReturnAddress = 0x0000FFF0;

    explicit Machine(MachineConfig config = {});
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    // Loads the image (throws elf::Error) and resets.
    void load(const std::string& elf_path);
    void load(elf::Image image);

    // Power-on reset of everything: clock, devices, SRAM paint, core.
    void reset();
    // reset(), then run the run-time start-up up to the first instruction of
    // main. Returns false if main was not reached within max_cycles.
    bool boot(std::uint64_t max_cycles = 1'000'000);

    // Runs for at most max_cycles; stops early for any stop of the core.
    StopReason run(std::uint64_t max_cycles);

    struct CallResult {
        StopReason reason;     // StopAddress when the function returned
        std::uint32_t r0;      // its result
        std::uint64_t cycles;  // cycles from the call to the return (or stop)
        bool returned() const { return reason == StopReason::StopAddress; }
    };
    // Calls a function of the image by its symbol with up to four register
    // arguments, from the current state (the stack pointer as it is, or the
    // top of the stack if it lies outside SRAM), and runs until it returns
    // or the core stops otherwise. With `between_slices`, the run goes in
    // slices of about a million cycles with a call of it between them (a
    // caller that waits looks for Ctrl-C there); an exception from it ends
    // the call and propagates.
    CallResult call(std::string_view function, std::initializer_list<std::uint32_t> args = {},
                    std::uint64_t max_cycles = 2'000'000'000, const std::function<void()>& between_slices = {});

    std::uint32_t symbol(std::string_view name) const;  // address; throws elf::Error
    const elf::Image& image() const { return image_; }
    // The firmware's buffers, stack and entry points, read at load().
    const FirmwareProfile& profile() const { return profile_; }

    // Memory as the debugger sees it. Throws std::out_of_range if unmapped.
    std::vector<std::uint8_t> read_memory(std::uint32_t addr, std::uint32_t len);
    std::uint32_t read_word(std::uint32_t addr);
    void write_memory(std::uint32_t addr, std::span<const std::uint8_t> bytes);
    // The frame buffer as it stands; throws std::logic_error for an image
    // without one (see profile().has_frames()).
    std::vector<std::uint8_t> frame_buffer();

    // Deepest stack use so far, from the painted stack (bytes below the
    // top); 0 for an image whose stack is not known.
    std::uint32_t stack_high_water();

    // Every peripheral access while recording is on.
    void record_accesses(bool on) {
        recording_ = on;
        bus_.enable_observer(recorder_, on);
    }
    const std::vector<Access>& accesses() const { return accesses_; }
    void clear_accesses() { accesses_.clear(); }

    Clock& clock() { return clock_; }
    Bus& bus() { return bus_; }
    Board& board() { return board_; }
    Cpu& cpu() { return cpu_; }
    const MachineConfig& config() const { return config_; }
    double sim_time_s() const { return ticks_to_seconds(clock_.now()); }

private:
    MachineConfig config_;
    Clock clock_;
    Bus bus_;
    Board board_;
    Cpu cpu_;
    elf::Image image_;
    FirmwareProfile profile_;
    bool recording_ = false;
    int recorder_ = -1;  // the bus observer id of the recorder
    std::vector<Access> accesses_;
};

}  // namespace sim
