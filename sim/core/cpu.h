// The Cortex-M3 core of the simulated board: an ARMv7-M Thumb-2 executor with
// the M-profile exception model, a minimal System Control Space (SCB, NVIC,
// SysTick) and the run control that the harness and the gdb server need.
//
// The core knows nothing of the board: it reaches memory and devices only
// through the Bus, and counts time only in Clock::cycles. It maps its own
// System Control Space (0xE000E000, 4 KB) on the bus when constructed.
//
// Usage:
//     sim::Clock clock; sim::Bus bus(clock);
//     sim::Cpu cpu(bus, clock);
//     ...load bus.flash...
//     cpu.reset();
//     sim::StopReason why = cpu.run(1'000'000);
//
// After writing bus.flash or bus.sram directly (not through Bus::write or the
// core), call invalidate_code() (reset() does it too), because the core
// keeps each instruction decoded.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "../bus/bus.h"
#include "../common/clock.h"
#include "cycles.h"

namespace sim {

namespace core { struct Core; }

enum class StopReason : std::uint8_t {
    CycleLimit,       // run(max_cycles) used its cycles
    Halted,           // request_halt() (Ctrl-C from the debugger)
    Step,             // step() executed one instruction (or took one exception)
    Breakpoint,       // about to execute an address set with add_breakpoint()
    StopAddress,      // about to execute an address set with add_stop_address()
    Watchpoint,       // an instruction made a watched access (it has completed)
    BkptInstruction,  // BKPT #imm (other than the semihosting call)
    Exited,           // semihosting SYS_EXIT / SYS_EXIT_EXTENDED: see exit_code()
    Trap,             // a branch to itself that nothing can leave: see trap_exception()
    PollSettled,      // a poll loop whose inputs can no longer change
    Sleeping,         // WFI/WFE with no interrupt that could ever wake the core
    Lockup,           // a fault while in HardFault or NMI
    ResetRequested,   // the program wrote SYSRESETREQ to AIRCR
};
// The one spelling of each reason, in lower case with hyphens: "cycle-limit",
// "bkpt-instruction", "reset-requested", ...
const char* to_string(StopReason reason);
// How a run names a stop of the core, wherever it is reported (the summary's
// stop_reason, the terminal's report, tessmere.Stop.reason): to_string(),
// with the three ways of waiting for ever (Trap, PollSettled, Sleeping) as
// "settled".
const char* stop_name(StopReason reason);

enum class WatchKind : std::uint8_t { Read = 1, Write = 2, Access = 3 };

// Details of the last stop.
struct StopInfo {
    StopReason reason = StopReason::CycleLimit;
    std::uint32_t pc = 0;             // address of the next instruction to execute
    int exception = 0;                // IPSR at the stop (Trap: the exception it sits in)
    std::uint32_t watch_addr = 0;     // Watchpoint: the address of the access
    bool watch_write = false;         // Watchpoint: it was a write
    std::uint32_t bkpt_imm = 0;       // BkptInstruction: the immediate
    int exit_code = 0;                // Exited: the program's exit status
    std::string message;              // one human-readable line
};

// Special registers by name, for get/set.
enum class SpecialReg : std::uint8_t { XPSR, MSP, PSP, PRIMASK, BASEPRI, FAULTMASK, CONTROL };

class Cpu {
public:
    Cpu(Bus& bus, Clock& clock);
    ~Cpu();
    Cpu(const Cpu&) = delete;
    Cpu& operator=(const Cpu&) = delete;

    // Reset: registers, exception state, System Control Space, decode cache;
    // SP from word 0 and PC from word 1 of the vector table. The Clock and the
    // instruction count are left alone (the machine resets those).
    void reset();

    // Runs until at least max_cycles more cycles have passed (stopping at the
    // first instruction boundary at or past that), or until another stop.
    // A breakpoint or stop address at the PC it starts from does not stop it
    // again: it executes that instruction first.
    StopReason run(std::uint64_t max_cycles);
    // Executes exactly one instruction (or one exception entry), ignoring
    // breakpoints at the current PC. Returns Step, or the reason the
    // instruction stopped the core (Exited, Lockup, Sleeping, ...).
    StopReason step();
    const StopInfo& last_stop() const;

    // Registers. reg(13) is the SP in use, reg(15) the address of the next
    // instruction. set_reg(15, a) sets the PC (bit 0 ignored).
    std::uint32_t reg(unsigned n) const;
    void set_reg(unsigned n, std::uint32_t value);
    std::uint32_t special(SpecialReg r) const;
    void set_special(SpecialReg r, std::uint32_t value);
    std::uint32_t pc() const { return reg(15); }
    std::uint32_t xpsr() const { return special(SpecialReg::XPSR); }
    std::uint32_t primask() const { return special(SpecialReg::PRIMASK); }

    // Run control.
    void add_breakpoint(std::uint32_t addr);
    void remove_breakpoint(std::uint32_t addr);
    void clear_breakpoints();
    void add_stop_address(std::uint32_t addr);
    void remove_stop_address(std::uint32_t addr);
    void clear_stop_addresses();
    void add_watchpoint(std::uint32_t addr, std::uint32_t len, WatchKind kind);
    void remove_watchpoint(std::uint32_t addr, std::uint32_t len, WatchKind kind);
    void clear_watchpoints();
    // Thread-safe: the running core stops soon after (Halted).
    void request_halt();
    std::atomic<bool>& halt_flag();

    // Settled detection (on by default) and skipping ahead (off by default).
    // With skip on, poll loops and chains of identical looks (a wait written
    // out without a loop) whose inputs change only at a known time, and
    // counted delay loops, are jumped over exactly: cycles, instruction
    // count, registers and pc are what running them would give. A single
    // step() skips nothing.
    void set_skip(bool on);
    bool skip() const;

    // Which end of the manual's ranged costs the core takes (cycles.h):
    // typical by default. Takes effect for what is decoded from then on (the
    // decode cache is dropped).
    void set_timing(core::Bound bound);
    core::Bound timing() const;
    // Wait cycles of every peripheral transfer (0 to core::kMaxPeripheralWait,
    // else std::invalid_argument); nullopt, the default: the bound's own
    // (cycles.h). It holds across set_timing.
    void set_peripheral_wait(std::optional<unsigned> wait);
    unsigned peripheral_wait() const;
    void set_settle_detection(bool on);
    std::uint64_t skipped_cycles() const;  // cycles jumped over since reset

    // The engine: the interpreter (the reference), or the translator
    // (core/jit/), which gives the same answers faster where it is built
    // (x86-64 hosts), and is the runs' default there (kDefaultEngine; a Cpu
    // itself starts with the interpreter). set_engine(Jit) returns false,
    // and leaves the interpreter, where it is not built.
    enum class Engine { Interp, Jit };
#ifdef SIM_HAVE_JIT
    static constexpr Engine kDefaultEngine = Engine::Jit;
#else
    static constexpr Engine kDefaultEngine = Engine::Interp;
#endif
    static bool jit_available();
    bool set_engine(Engine engine);
    Engine engine() const;

    // State.
    int exception_number() const;   // IPSR: 0 in thread mode
    bool exception_active(int n) const;
    bool exception_pending(int n) const;
    std::uint64_t instructions() const;  // instructions executed since construction
    bool locked_up() const;
    bool sleeping() const;  // stopped inside WFI/WFE
    int exit_code() const;

    // Interrupt lines from the board: pend device interrupt irq (0..43).
    void set_irq_pending(unsigned irq);

    // Memory as the debugger sees it (Bus::debug_read/debug_write): no
    // side effects on the devices or the run's records; flash is writable
    // here; a write is checked whole and writes all of it or nothing.
    // Writes keep the decode cache right.
    bool read_memory(std::uint32_t addr, void* data, std::uint32_t len);
    bool write_memory(std::uint32_t addr, const void* data, std::uint32_t len);
    void invalidate_code();
    void invalidate_code(std::uint32_t addr, std::uint32_t len);

    // Semihosting SYS_WRITEC / SYS_WRITE0 / SYS_WRITE output (default: stdout).
    void set_semihost_output(std::function<void(std::string_view)> out);

    // Called at each exception entry (entry: `from` is the return address,
    // `to` the handler) and return (`from` is the returning instruction, `to`
    // the address returned to), for traces. Empty (the default): nothing.
    using ExceptionObserver = std::function<void(int number, bool entry, std::uint32_t from, std::uint32_t to)>;
    void set_exception_observer(ExceptionObserver observer);
    bool has_stop_address(std::uint32_t addr) const;

    core::Core& internals() { return *core_; }

private:
    std::unique_ptr<core::Core> core_;
};

}  // namespace sim
