// Traces of a run, each behind its own switch: instructions as they retire
// (disassembled with capstone), peripheral and core register accesses (with
// the register's name), exception entries and returns, and I2C transfers.
// Each line carries the simulated time and the PC it belongs to:
//
//       2154.1333 us  0x000001a4  insn  4b04        ldr r3, [pc, #0x10]
//       2154.1500 us  0x000001a6  mmio  W4 0x40020000 I2C0.MSA <- 0x00000078
//       2437.2000 us  0x00000310  exc   enter 15 SysTick, handler 0x000002c0
//       2438.3933 us  0x000001b2  i2c   START 78 02 C0 STOP, from 2154.1333 us
//
// A time window keeps only the lines inside it (as the VCD's does). Off,
// a trace costs nothing: no observer is attached and the core runs as
// ever. The instruction trace single-steps the core inside the window
// (and runs freely outside it); the others observe a free run.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "sim/core/cpu.h"
#include "sim/output/atomic_file.h"
#include "sim/output/vcd.h"  // TimeWindow

namespace sim {
class Machine;
}

namespace sim::trace {

enum Category : unsigned { kInsn = 1, kMmio = 2, kExc = 4, kI2c = 8, kAll = 15 };

struct Options {
    unsigned categories = 0;  // Category bits; 0: no trace
    std::string file;         // "": the run's output stream
    output::TimeWindow window;
    std::uint64_t max_bytes = std::uint64_t(1) << 30;  // the trace stops (between two lines) at this size
};

// The last line of a trace cut at its size limit; a limit must leave room
// for it (the file, this line included, never passes the limit).
inline constexpr std::string_view kCutLine = "# the trace stops here: it reached its size limit\n";

// "insn,mmio,exc,i2c[,FILE]": any of the categories (or "all"), and last a
// file name that is not one of them. Throws output::Error.
Options parse(std::string_view spec);
// {"insn", "mmio", ...} of Category bits.
std::vector<std::string> category_names(unsigned categories);

class Disassembler;

class Tracer {
public:
    // Attaches to the machine's bus, core and I2C bus (detached again when
    // destroyed). With a file, the lines go to a temporary file that
    // finish() renames into place. Throws output::Error for the file.
    Tracer(Machine& machine, Options options, std::ostream& out);
    ~Tracer();
    Tracer(const Tracer&) = delete;
    Tracer& operator=(const Tracer&) = delete;

    // Machine::run() with the instruction trace: inside the window the core
    // goes one instruction at a time, and a stop address ends the run as it
    // does there (StopAddress).
    StopReason run(std::uint64_t max_cycles);

    // The transfers not seen yet, then the file renamed into place (if any).
    void finish();

    std::uint64_t lines() const { return lines_; }
    // The size limit was reached: nothing from cut_time() on is traced.
    bool cut_short() const { return cut_; }
    Ticks cut_time() const { return cut_time_; }
    const Options& options() const { return o_; }

private:
    void line(Ticks t, std::uint32_t pc, std::string_view category, std::string_view text);
    void flush_pending_insn();
    // Lines for the I2C transfers completed so far, with the pc of the device
    // access during which they were seen.
    void check_transfers(std::uint32_t pc);
    void flush();
    Machine& m_;
    Options o_;
    std::ostream& out_;
    std::unique_ptr<output::AtomicFile> file_;
    std::unique_ptr<Disassembler> disasm_;
    std::string buffer_;
    int observer_ = -1;
    std::size_t transfers_seen_ = 0;
    std::uint64_t lines_ = 0;
    struct Pending {
        bool valid = false;
        std::uint32_t pc = 0;
        Ticks time = 0;
        std::uint64_t icount = 0;
    } pending_;
    bool finished_ = false;
    std::uint32_t last_access_pc_ = 0;  // of the last device access observed
    bool skip_was_on_ = false;  // skipping ahead is off while instructions are traced
    std::uint64_t bytes_ = 0;
    bool cut_ = false;
    Ticks cut_time_ = kNever;
};

}  // namespace sim::trace
