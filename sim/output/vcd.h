// Value Change Dump (IEEE 1364) of 1-bit signals and of buses made of
// them, as read by sigrok-cli, PulseView and GTKWave without any hint.
//
// Time: the simulator's ticks are 1/600 us (5/3 ns), which is not a whole
// number of any VCD unit (1, 10 or 100 s, ms, us, ns, ps, fs). By default
// the dump takes the coarsest unit in which every edge it holds is exact
// (a run at 50 MHz from a phase that is a multiple of 3 ticks: 10 ns). When
// no unit is exact (an edge at a tick that is not a multiple of 3: the
// board's 6 MHz start-up is 100 ticks a cycle, so a real run's edges after
// the switch to the PLL usually are), it takes 1 ns and rounds each edge to
// the nearest: at most 1/3 ns off, and each time still names its tick
// (round(ns x 3/5) gives it back). A coarse unit keeps sigrok's sample rate
// (one sample per unit) sane: 1 ps made it sample at 1 THz. A unit may also
// be forced (VcdOptions::timescale); edges it cannot hold exactly are
// rounded to the nearest, and ones that fall on one time share its stamp.
// The file's $comment says which it is.
//
// The file is written as the run goes: the changes, stamped in ticks, to a
// temporary file beside the destination; finish() picks the unit, writes
// the header and the stamps in that unit to a second temporary file and
// renames it into place. A writer destroyed without finish() leaves no
// file. Signals are fixed at construction. A time window keeps only the
// changes from FROM to TO (the levels at FROM are dumped as the initial
// values; its ends are not edges: FROM is rounded down, the closing stamp
// up); a pin selection keeps only the named signals.
//
// Buses (e.g. PD[7:0] of PD7..PD0) are VCD vectors: GTKWave and newer
// sigrok read them, but libsigrok 0.5's VCD input stops at the first
// multi-bit value, so a caller adds them only when asked.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "../common/clock.h"
#include "atomic_file.h"

namespace sim::output {

struct TimeWindow {
    Ticks from = 0;
    Ticks to = kNever;  // inclusive
    bool contains(Ticks t) const { return t >= from && t <= to; }
};

// "1.5ms", "250us", "40ns", "2s", "0", "1200t" (ticks); exact decimal
// arithmetic, rounded to the nearest tick. Throws Error.
Ticks parse_time(std::string_view text);
// "FROM:TO" with either side empty: "1ms:3ms", ":2ms", "500us:". Throws Error.
TimeWindow parse_time_window(std::string_view text);
// "PB0,PB2-PB3,PD0-PD7" -> {"PB0","PB2","PB3","PD0",...,"PD7"}. A range is
// a name with a trailing number, dash, the same name with another number.
std::vector<std::string> parse_pin_list(std::string_view text);

// A VCD time unit, 10^exponent seconds (-15 = 1 fs ... 2 = 100 s).
struct Timescale {
    int exponent = -9;
    std::string text() const;  // "10 ns"
    bool operator==(const Timescale&) const = default;
};
// "1ns", "10 ns", "100ps", "1s", ... (1, 10 or 100 of s, ms, us, ns, ps,
// fs). Throws Error.
Timescale parse_timescale(std::string_view text);
// The coarsest unit in which every multiple of `gcd` ticks is exact, or
// nothing (gcd not a multiple of 3 ticks). gcd 0 (no edges): nothing.
std::optional<Timescale> exact_timescale(Ticks gcd);
// A time in ticks in a unit, rounded to the nearest (half up).
std::uint64_t ticks_in(Ticks t, Timescale unit);

struct VcdSignal {
    std::string name;      // no white space, e.g. "PB2"
    bool initial = false;  // the level before the first change
};

// A bus of some of the signals, most significant first (e.g. "PD[7:0]"
// of PD7..PD0). It is dumped when all its members are selected.
struct VcdBus {
    std::string name;
    std::vector<std::string> members;
};

// "1G", "100M", "64k", "5000": a size in bytes (k, M, G are 1024-based).
// Throws Error.
std::uint64_t parse_byte_size(std::string_view text);

struct VcdOptions {
    // The dump stops (cut_short()) at the first time stamp that could take
    // the file past this size: the header, every stamp in the file's unit
    // and the end are counted at their longest, so the file never holds
    // more; it then ends with a comment that says so.
    std::uint64_t max_bytes = std::uint64_t(1) << 30;
    TimeWindow window;
    std::vector<std::string> pins;  // empty: all signals
    std::string scope = "board";    // the $scope module name
    std::optional<Timescale> timescale;  // empty: the coarsest exact one, else 1 ns
    std::vector<VcdBus> buses;
};

class VcdWriter {
public:
    // Throws Error for a bad path, a bad or repeated signal name, or a
    // selected pin that is not among the signals.
    VcdWriter(std::string path, std::vector<VcdSignal> signals, VcdOptions options = {})
        : VcdWriter(std::move(path), std::move(signals), std::move(options), true) {}
    ~VcdWriter();
    // The same checks without a file, for a run's plan to refuse bad
    // options (a size limit too small for the header) before it starts.
    static void check(const std::string& path, std::vector<VcdSignal> signals, const VcdOptions& options) {
        VcdWriter(path, std::move(signals), options, false);
    }
    VcdWriter(const VcdWriter&) = delete;
    VcdWriter& operator=(const VcdWriter&) = delete;

    // The index of a signal by name, for change().
    std::optional<std::size_t> index(std::string_view name) const;

    // A signal's level from `time` on. Times must not decrease from one
    // call to the next (std::logic_error otherwise). A change to the level
    // the signal already has is dropped; so are changes of unselected
    // signals and changes outside the window.
    void change(std::size_t signal, Ticks time, bool level);

    // Ends the dump at `end` (clipped to the window) and renames the file
    // into place. Throws Error.
    void finish(Ticks end);

    std::uint64_t changes_written() const { return written_; }
    // The size limit was reached: no change from cut_time() on was written.
    bool cut_short() const { return cut_; }
    Ticks cut_time() const { return cut_time_; }
    std::uint64_t bytes_written() const { return bytes_ + buffer_.size(); }
    // Whether the pin selection keeps the signal (others need no changes).
    bool selected(std::size_t signal) const { return signal < selected_.size() && selected_[signal]; }
    const VcdOptions& options() const { return options_; }
    // The destination is a device, a FIFO or standard output (see AtomicFile).
    bool in_place() const { return file_->in_place(); }
    // After finish(): the unit of the file, and whether every edge is exact in it.
    Timescale timescale() const { return unit_; }
    bool exact() const { return exact_; }

private:
    VcdWriter(std::string path, std::vector<VcdSignal> signals, VcdOptions options, bool open);
    struct Bus {
        std::string name, id;
        std::vector<std::size_t> members;  // most significant first
        bool dirty = false;
    };
    void begin_dump();
    void stamp(Ticks t);
    void put(std::string_view text);
    void put_value(std::size_t signal, bool level);
    void put_bus(const Bus& bus);
    void put_dirty_buses();
    void flush();
    std::string header_for(Timescale unit, bool exact) const;
    std::uint64_t stamp_bytes(Ticks t) const;
    // The file's size so far, were it finished now (stamps at their longest).
    std::uint64_t file_bytes() const { return fixed_bytes_ + bytes_written() - stamps_in_body_ + stamps_bytes_; }
    void convert_body(AtomicFile& out);
    std::string buffer_;
    std::unique_ptr<AtomicFile> file_, body_;
    std::vector<VcdSignal> signals_;
    std::vector<bool> level_, selected_;
    std::vector<std::string> ids_;
    std::vector<Bus> buses_;
    std::vector<std::vector<std::size_t>> buses_of_;  // per signal: its buses
    VcdOptions options_;
    bool started_ = false, finished_ = false;
    Ticks last_time_ = 0, last_stamp_ = kNever, closing_ = kNever;
    Ticks edge_gcd_ = 0;  // of every edge's time
    Timescale unit_;
    bool exact_ = false;
    std::uint64_t written_ = 0;
    std::uint64_t bytes_ = 0;  // flushed to the body
    // For the size limit: the longest header, what finish() may add, the
    // most one stamp's changes take, and the stamps as the body holds them
    // (in ticks) and as the file may (stamp_bytes()).
    std::uint64_t fixed_bytes_ = 0, tail_bytes_ = 0, stamp_max_ = 0, stamps_in_body_ = 0, stamps_bytes_ = 0;
    bool cut_ = false;
    Ticks cut_time_ = kNever;
};

}  // namespace sim::output
