/*
 * Keeps one simulated board behind a set of settings and advances it in bounded slices. A setting
 * changes config_, and rebuild() then makes a new Machine from it and from the image loaded once
 * in the constructor; run() drives that Machine and counts frames by stopping at the firmware's
 * frame end. Two shared states rule the order of calls. at_reset_ is cleared by whatever runs the
 * core and set again by reset() or rebuild(), and the atomic running_ is held through run() and
 * call(), so that a second thread gets BusyError.
 */
#include "sim/python/script_machine.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

#include "sim/elf/elf_image.h"
#include "sim/faults/faults.h"
#include "sim/scene/scene.h"

namespace sim::python {

namespace {

// Cycles run between two calls of between_slices: well under a millisecond
// of host time, so that the caller's own clock decides how often it looks.
constexpr std::uint64_t kSlice = 200'000;

constexpr const char* kBusy = "the machine is running (in another thread): wait for its run to end";

// The machine marked as running for one run or call, the mark taken off
// however it ends; BusyError if it was running already.
struct Running {
    // The exchange tests and sets the flag in one atomic step, so of two threads starting together
    // just one gets through. When it throws, the object was never constructed and its destructor
    // does not run, which leaves the other run's mark in place.
    explicit Running(std::atomic<bool>& flag) : flag(flag) {
        if (flag.exchange(true)) throw BusyError(kBusy);
    }
    ~Running() { flag = false; }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
    std::atomic<bool>& flag;
};

// Stop addresses set for one run, removed however the run ends.
struct StopAddresses {
    Cpu& cpu;
    std::vector<std::uint32_t> added;
    void add(std::uint32_t a) {
        // The frame end and the run's target may be the same address; it is then set once and
        // removed once.
        if (std::find(added.begin(), added.end(), a) != added.end()) return;
        cpu.add_stop_address(a);
        added.push_back(a);
    }
    ~StopAddresses() {
        for (auto a : added) cpu.remove_stop_address(a);
    }
};

}  // namespace

ScriptMachine::ScriptMachine(std::string firmware, bool skip) : firmware_(std::move(firmware)) {
    config_.skip = skip;
    config_.board.camera_mode = camera::Mode::Timed;
    config_.board.scene = scene::default_scene();
    config_.board.scene_names = {scene_description_};
    // The image is kept because each rebuild() loads it again into a new Machine. If its profile
    // names no frame end, frame_end_ stays empty and run() counts no frames.
    image_ = elf::load(firmware_);
    frame_end_ = read_profile(image_).frame_end;
    rebuild();
}

void ScriptMachine::check_idle() const {
    if (running_) throw BusyError(kBusy);
}

void ScriptMachine::check_at_reset(const char* what) const {
    check_idle();
    if (!at_reset_)
        throw SettingsError(std::string(what) +
                            " can change only while the board is at reset: call reset() first, then set it");
}

// The old Machine is destroyed here, so a reference taken from machine() must not be used after a
// setting has changed; reset() keeps the same object.
void ScriptMachine::rebuild() {
    // Built aside first: a setting the board refuses leaves the old board as it was.
    auto fresh = std::make_unique<Machine>(config_);
    fresh->load(image_);
    machine_ = std::move(fresh);
    frames_ = 0;
    at_reset_ = true;
}

void ScriptMachine::set_scene(const std::vector<std::uint8_t>& stream, std::string description,
                              std::vector<std::string> names) {
    check_at_reset("the scene");
    // The copy brings back both scene fields if rebuild() throws. The description is taken over
    // only after that, so it keeps matching the scene on the board.
    const MachineConfig before = config_;
    config_.board.scene = stream;
    config_.board.scene_names = std::move(names);
    try {
        rebuild();
    } catch (...) {
        config_ = before;
        throw;
    }
    scene_description_ = std::move(description);
}

void ScriptMachine::set_mode(camera::Mode mode) {
    check_at_reset("the camera mode");
    config_.board.camera_mode = mode;
    rebuild();
}

void ScriptMachine::add_fault(const std::string& description) {
    check_at_reset("the faults");
    // Copied before apply(), so the configuration returns to its old state whether apply() or
    // rebuild() throws. The description joins faults_ last, which keeps a refused fault out of the
    // list.
    const MachineConfig before = config_;
    try {
        faults::apply(config_.board, description);
        rebuild();
    } catch (...) {
        config_ = before;
        throw;
    }
    faults_.push_back(description);
}

void ScriptMachine::clear_faults() {
    check_at_reset("the faults");
    // Every field a fault description may set goes back to the board's default.
    const BoardConfig plain;
    BoardConfig& b = config_.board;
    b.camera_present = plain.camera_present;
    b.camera_clock_connected = plain.camera_clock_connected;
    b.camera_faults = plain.camera_faults;
    b.camera_i2c = plain.camera_i2c;
    b.pll_never_locks = plain.pll_never_locks;
    faults_.clear();
    rebuild();
}

void ScriptMachine::set_camera_timing(const std::string& description) {
    check_at_reset("the camera timing");
    const MachineConfig before = config_;
    try {
        faults::apply_timing(config_.board.timing, description);
        rebuild();
    } catch (...) {
        config_ = before;
        throw;
    }
}

void ScriptMachine::set_camera_present(bool present) {
    check_at_reset("the camera");
    config_.board.camera_present = present;
    rebuild();
}

void ScriptMachine::set_timing(core::Bound bound) {
    check_at_reset("the timing bound");
    config_.timing = bound;
    rebuild();
}

void ScriptMachine::set_engine(Cpu::Engine engine) {
    check_at_reset("the engine");
    // Tested before config_ is touched, so a refusal leaves the settings and the board alone.
    if (engine == Cpu::Engine::Jit && !Cpu::jit_available())
        throw std::invalid_argument("engine 'jit': this build has no translator (x86-64 hosts only); use 'interp'");
    config_.engine = engine;
    rebuild();
}

void ScriptMachine::set_peripheral_wait(std::optional<unsigned> wait) {
    check_at_reset("the peripheral wait");
    if (wait && *wait > core::kMaxPeripheralWait)
        throw std::invalid_argument("peripheral_wait " + std::to_string(*wait) + ": 0 to " +
                                    std::to_string(core::kMaxPeripheralWait) + " wait cycles, or None for the bound's own");
    config_.peripheral_wait = wait;
    rebuild();
}

void ScriptMachine::reset() {
    check_idle();
    machine_->reset();
    frames_ = 0;
    at_reset_ = true;
}

bool ScriptMachine::boot() {
    check_idle();
    frames_ = 0;
    // Cleared before the boot, so one that throws or stops short of main still counts as run, and
    // settings wait for reset().
    at_reset_ = false;
    return machine_->boot();  // resets first
}

Stop ScriptMachine::stop_here(std::string reason, std::string detail) {
    const std::uint32_t pc = machine_->cpu().pc();
    return {std::move(reason), std::move(detail), pc, machine_->image().function_at(pc)};
}

Stop ScriptMachine::run(const RunTarget& target, const std::function<void()>& between_slices) {
    // Declared before the stop addresses and so destroyed after them: they are gone from the cpu
    // before another thread can start a run.
    const Running running(running_);
    at_reset_ = false;
    Machine& m = *machine_;
    Clock& clock = m.clock();
    const Ticks started = clock.now();
    // Saturates at kNever where the sum would pass it. The bound below is the earlier of the
    // timeout and the target time, so one limit serves to cut the slices.
    const Ticks timeout_at = target.timeout >= kNever - started ? kNever : started + target.timeout;
    const Ticks bound = std::min(timeout_at, target.time.value_or(kNever));
    // Goals are absolute: with 2 frames captured already and 3 more asked for, frames_goal is 5.
    const std::uint64_t cycles_goal = target.cycles ? clock.cycles + *target.cycles : 0;
    const unsigned frames_goal = target.frames ? frames_ + *target.frames : 0;

    StopAddresses stops{m.cpu(), {}};
    if (frame_end_) stops.add(*frame_end_);
    if (target.address) stops.add(*target.address);

    for (;;) {
        // The tests come before the slice, so a target already met, such as 0 cycles, returns
        // without executing anything. When several are met at once, the first in this order names
        // the stop.
        const Ticks now = clock.now();
        if (target.frames && frames_ >= frames_goal) return stop_here("frames", std::to_string(frames_) + " frames since reset");
        if (target.time && now >= *target.time) return stop_here("time", "the time was reached");
        if (now >= timeout_at) return stop_here("timeout", "the run's timeout passed before its target");
        if (target.cycles && clock.cycles >= cycles_goal) return stop_here("cycles", "the cycles were run");

        std::uint64_t budget = kSlice;
        // The minimum of 1 keeps a slice from being empty while the time is still short of the
        // bound. The cycle subtraction cannot wrap, as the test above has returned once the goal
        // is reached. With 500'000 cycles asked for, the budgets are 200'000, 200'000 and 100'000
        // if each slice uses its own in full.
        if (bound != kNever) budget = std::min(budget, std::max<std::uint64_t>(clock.cycle_at_or_after(bound) - clock.cycles, 1));
        if (target.cycles) budget = std::min(budget, cycles_goal - clock.cycles);
        const StopReason why = m.run(budget);
        if (why == StopReason::CycleLimit) {
            if (between_slices) between_slices();
            continue;
        }
        if (why == StopReason::StopAddress) {
            const std::uint32_t pc = m.cpu().pc();
            // Counted before the target is compared, so a run to the frame end itself includes
            // that frame, and stops as "symbol" even if the frame goal is met too.
            if (frame_end_ && pc == *frame_end_) ++frames_;
            if (target.address && pc == *target.address) return stop_here("symbol", "the address was reached");
            continue;
        }
        return stop_here(stop_name(why), m.cpu().last_stop().message);
    }
}

Stop ScriptMachine::step() {
    check_idle();
    at_reset_ = false;
    const StopReason why = machine_->cpu().step();
    return stop_here(stop_name(why), machine_->cpu().last_stop().message);
}

Machine::CallResult ScriptMachine::call(const std::string& function, const std::vector<std::uint32_t>& a,
                                        std::uint64_t max_cycles, const std::function<void()>& between_slices) {
    if (a.size() > 4) throw std::invalid_argument("call: at most four register arguments");
    const Running running(running_);
    at_reset_ = false;
    Machine& m = *machine_;
    const std::uint32_t x[4] = {a.size() > 0 ? a[0] : 0, a.size() > 1 ? a[1] : 0, a.size() > 2 ? a[2] : 0,
                                a.size() > 3 ? a[3] : 0};
    // A braced list has its length fixed at compile time, so each number of arguments needs a case
    // of its own. Arguments not given are left out of the call, not passed as zeros.
    switch (a.size()) {
    case 0: return m.call(function, {}, max_cycles, between_slices);
    case 1: return m.call(function, {x[0]}, max_cycles, between_slices);
    case 2: return m.call(function, {x[0], x[1]}, max_cycles, between_slices);
    case 3: return m.call(function, {x[0], x[1], x[2]}, max_cycles, between_slices);
    default: return m.call(function, {x[0], x[1], x[2], x[3]}, max_cycles, between_slices);
    }
}

}  // namespace sim::python
