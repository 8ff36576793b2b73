// The simulated board as the Python module offers it: a Machine with the
// firmware loaded, its board described by settings that may change between
// runs (scene, faults, camera timing), and runs that stop at a target: a
// number of frames, a symbol, a time, a cycle count, or wherever the core
// stops by itself.
//
//   python::ScriptMachine m("build/tessmere.elf");
//   m.set_scene({"pattern:bars"});
//   m.run({.frames = 1});
//   auto frame = m.machine().frame_buffer();
//
// Settings rebuild the board, so they are taken only while the board is at
// reset (nothing has run or been written since the last reset()); after
// that they throw SettingsError until reset() is called.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/common/clock.h"
#include "sim/machine/machine.h"

namespace sim::python {

// A setting changed after the board has run.
struct SettingsError : std::logic_error {
    using std::logic_error::logic_error;
};
// The board asked for anything while it runs (in another thread).
struct BusyError : std::logic_error {
    using std::logic_error::logic_error;
};

// Where a run stops: the first of these that is reached. No target at all
// runs until the core stops by itself (it settles, locks up, exits) or the
// timeout passes.
struct RunTarget {
    std::optional<unsigned> frames;         // this many more frames captured
    std::optional<std::uint32_t> address;   // about to execute this address
    std::optional<Ticks> time;              // simulated time reached (from reset)
    std::optional<std::uint64_t> cycles;    // this many more cycles run
    Ticks timeout = 10 * kTicksPerSecond;   // simulated time from the start of the run
};

struct Stop {
    // "frames", "symbol", "time", "cycles", "timeout", or how the core
    // stopped by itself: "settled", "lockup", "exited", "bkpt-instruction",
    // ..., spelt as the command line's summary spells them (sim::stop_name)
    std::string reason;
    std::string detail;  // one line for people
    std::uint32_t pc = 0;
    std::string function;  // the function the pc lies in, or ""
};

class ScriptMachine {
public:
    // Loads the image (throws elf::Error) onto a board in timed mode with
    // the default scene, and resets.
    explicit ScriptMachine(std::string firmware, bool skip = true);

    // Settings (throw SettingsError unless the board is at reset, and what
    // the board or the fault grammar throws for a bad value).
    void set_scene(const std::vector<std::uint8_t>& stream, std::string description,
                   std::vector<std::string> names = {});
    void set_mode(camera::Mode mode);
    void add_fault(const std::string& description);  // the --fault grammar
    void clear_faults();
    void set_camera_timing(const std::string& description);  // "clocks_per_byte=2,..."
    void set_camera_present(bool present);
    void set_timing(core::Bound bound);  // which end of the core's cycle ranges
    // Wait cycles of each peripheral transfer, 0 to core::kMaxPeripheralWait
    // (std::invalid_argument otherwise); nullopt: the bound's own.
    void set_peripheral_wait(std::optional<unsigned> wait);
    unsigned peripheral_wait() const { return machine_->cpu().peripheral_wait(); }
    // The interpreter or the translator (std::invalid_argument where it is not built).
    void set_engine(Cpu::Engine engine);
    Cpu::Engine engine() const { return config_.engine; }

    const BoardConfig& board_config() const { return config_.board; }
    core::Bound timing() const { return config_.timing; }
    const std::string& scene_description() const { return scene_description_; }
    const std::vector<std::string>& faults() const { return faults_; }

    // Power-on reset of the board with the current settings.
    void reset();
    // reset(), then the run-time start-up up to main; false if main was
    // not reached.
    bool boot();
    bool at_reset() const { return at_reset_; }

    // Runs to the target. `between_slices` is called every few million
    // cycles (the module checks for Ctrl-C there); an exception from it
    // ends the run and propagates.
    Stop run(const RunTarget& target, const std::function<void()>& between_slices = {});
    // One instruction (or one exception entry).
    Stop step();
    // A function of the image called as Machine::call does; busy as run() is.
    Machine::CallResult call(const std::string& function, const std::vector<std::uint32_t>& args,
                             std::uint64_t max_cycles, const std::function<void()>& between_slices = {});

    // Frames captured since reset (the firmware's return from Camera_Capture).
    unsigned frames() const {
        check_idle();
        return frames_;
    }

    // Direct access for reads, and writes that mark the board as run.
    // While run() runs (the module lets other threads go on meanwhile),
    // these and every other call but the settings' getters throw BusyError.
    Machine& machine() {
        check_idle();
        return *machine_;
    }
    void touched() {
        check_idle();
        at_reset_ = false;
    }
    bool running() const { return running_; }

private:
    void check_idle() const;
    void check_at_reset(const char* what) const;
    void rebuild();
    Stop stop_here(std::string reason, std::string detail);

    std::string firmware_;
    MachineConfig config_;
    std::string scene_description_ = "pattern:testcard";
    std::vector<std::string> faults_;
    std::unique_ptr<Machine> machine_;
    elf::Image image_;
    std::optional<std::uint32_t> frame_end_;  // the firmware profile's: the capture has returned
    unsigned frames_ = 0;
    bool at_reset_ = true;
    std::atomic<bool> running_{false};
};

}  // namespace sim::python
