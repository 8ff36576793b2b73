// What the GDB server needs of the machine it debugs.
//
// The server speaks the remote serial protocol on one side and calls this
// interface on the other; the simulator implements it over its core and
// bus, the tests over a fake. Everything is in gdb's terms: registers by
// gdb's register number (see `reg` below), addresses as the core sees them.
//
// Threads: every call except request_halt() comes from the thread that runs
// Server::serve_one(). request_halt() may come from any thread (the server
// calls it from its socket watcher when gdb sends Ctrl-C while resume() is
// running); it only sets a flag, which resume() must poll.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sim::gdb {

// gdb's numbers for the Cortex-M registers, as the target description
// declares them. 16-24 are the old FPA registers, which an M-profile core
// does not have; they are skipped in the 'g' packet.
namespace reg {
inline constexpr unsigned r0 = 0, r12 = 12, sp = 13, lr = 14, pc = 15;
inline constexpr unsigned xpsr = 25;
inline constexpr unsigned msp = 26, psp = 27, primask = 28, basepri = 29, faultmask = 30, control = 31;
}  // namespace reg

// The registers of the 'g' packet, in its order: 23 words, 92 bytes.
inline constexpr std::array<unsigned, 23> kGRegisters = {
    0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15,
    reg::xpsr, reg::msp, reg::psp, reg::primask, reg::basepri, reg::faultmask, reg::control};

inline constexpr bool is_register(unsigned regno) {
    for (unsigned r : kGRegisters)
        if (r == regno) return true;
    return false;
}

enum class ResumeMode : std::uint8_t { Continue, Step };

enum class BreakKind : std::uint8_t { Software, Hardware };
enum class WatchKind : std::uint8_t { Write, Read, Access };

enum class StopKind : std::uint8_t {
    Breakpoint,   // pc reached a breakpoint set with set_breakpoint(); `breakpoint` says which kind
    Watchpoint,   // an access hit a watchpoint; `data_addr` and `watch` say where and how.
                  // Best stopped before the accessing instruction takes effect, pc still
                  // at it: gdb treats ARM watchpoints as taken before the access, steps that
                  // instruction itself with the watchpoint out, and then shows old and new
                  // value. A stop after it works too, but gdb then stops one instruction late.
    Step,         // the single step of ResumeMode::Step is done
    Interrupted,  // resume() saw halt_requested()
    Exited,       // the program ended (e.g. a semihosting exit); `exit_code`
    Trap,         // the core stopped by itself: a BKPT in the program, a lockup, a fault it
                  // cannot take...; reported to gdb as `signal`
};

// Signal numbers as gdb's remote protocol has them.
namespace sig {
inline constexpr int kInt = 2, kIll = 4, kTrap = 5, kBus = 10, kSegv = 11;
}

struct StopReason {
    StopKind kind = StopKind::Step;
    BreakKind breakpoint = BreakKind::Software;  // Breakpoint
    WatchKind watch = WatchKind::Write;          // Watchpoint
    std::uint32_t data_addr = 0;                 // Watchpoint: the address accessed
    int exit_code = 0;                           // Exited
    int signal = sig::kTrap;                     // Trap
    // A line for gdb's console, sent before the stop is reported (why the
    // target stopped, when gdb's own words would not say).
    std::string message;
    // The target's run is over (Exited): once gdb has been told, the
    // session ends (SessionEnd::Ended) and the simulator finishes its run.
    bool ends_session = false;
};

class Target {
public:
    virtual ~Target() = default;

    // Registers by gdb number (reg::..., is_register()). false: no such
    // register, or it cannot be read/written now. sp must read the same as
    // msp or psp, whichever is in use (gdb 13 compares them to tell which
    // stack it is on, and warns when neither matches).
    virtual bool read_register(unsigned regno, std::uint32_t& value) = 0;
    virtual bool write_register(unsigned regno, std::uint32_t value) = 0;

    // Memory as the debugger sees it. false when any byte of the range is
    // unmapped (nothing is written then). len is at most a few KB.
    virtual bool read_memory(std::uint32_t addr, std::uint8_t* out, std::size_t len) = 0;
    virtual bool write_memory(std::uint32_t addr, const std::uint8_t* data, std::size_t len) = 0;

    // Runs from the current pc until something stops the core, and says
    // what. A Continue must poll halt_requested() often enough to answer a
    // Ctrl-C promptly (say every few thousand instructions) and stop with
    // StopKind::Interrupted when it is set, also when it was already set on
    // entry. A Step executes one instruction (a breakpoint at the current pc
    // does not stop it).
    virtual StopReason resume(ResumeMode mode) = 0;

    // Breakpoints at a code address; `length` is gdb's kind (2 or 4 bytes
    // of Thumb code). false: cannot (e.g. no hardware comparator free).
    // Setting one twice, or clearing one that is not set, is not an error.
    virtual bool set_breakpoint(BreakKind kind, std::uint32_t addr, std::uint32_t length) = 0;
    virtual bool clear_breakpoint(BreakKind kind, std::uint32_t addr, std::uint32_t length) = 0;

    // Watchpoints on [addr, addr + length).
    virtual bool set_watchpoint(WatchKind kind, std::uint32_t addr, std::uint32_t length) = 0;
    virtual bool clear_watchpoint(WatchKind kind, std::uint32_t addr, std::uint32_t length) = 0;

    // The debugger ends the session. kill(): gdb wants the program gone;
    // detach(): gdb leaves it, with every breakpoint and watchpoint already
    // cleared by the server. What the simulator does next is its choice.
    virtual void kill() = 0;
    virtual void detach() = 0;

    // `monitor reset`: back to the reset state, halted. false: not offered
    // now, for the reason reset_refusal() gives.
    virtual bool reset() { return false; }
    virtual std::string reset_refusal() const { return "reset is not offered by this target"; }

    // `monitor COMMAND` for the commands the server does not know itself
    // (reset, halt, help): the text for gdb's console, or nullopt when the
    // target does not know it either. It may run the target (the server
    // watches for Ctrl-C meanwhile, as during resume()); registers gdb has
    // read before are then stale until gdb flushes its cache.
    virtual std::optional<std::string> monitor(std::string_view command) {
        (void)command;
        return std::nullopt;
    }
    // Lines for `monitor help` about those commands ("" for none).
    virtual std::string monitor_help() const { return ""; }

    // The halt flag: set from any thread, polled by resume(), cleared by the
    // server once the stop has been reported.
    void request_halt() { halt_.store(true, std::memory_order_relaxed); }
    bool halt_requested() const { return halt_.load(std::memory_order_relaxed); }
    void clear_halt() { halt_.store(false, std::memory_order_relaxed); }

private:
    std::atomic<bool> halt_{false};
};

}  // namespace sim::gdb
