// Value Change Dump (IEEE 1364) of 1-bit signals, as read by sigrok-cli,
// PulseView and GTKWave.
//
// Time: the simulator's ticks (1/600 MHz = 1.6667 ns) are not a whole
// number of any VCD unit, so the dump uses a `1 ps` timescale and writes
// each time as round(ticks x 5000 / 3) ps. Every multiple of 3 ticks is
// exact (a 50 MHz cycle is 12 ticks = 20000 ps); others are within 0.5 ps.
// For sigrok, whose VCD input turns the timescale into a 1 THz sample
// rate, pass `-I vcd:downsample=1000` (1 ns samples) or more.
//
// The file is written as the run goes (streaming, to a temporary file in
// the destination's folder) and renamed into place by finish(); a writer
// destroyed without finish() leaves no file. Signals are fixed at
// construction. A time window keeps only the changes from FROM to TO
// (the levels at FROM are dumped as the initial values); a pin selection
// keeps only the named signals.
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

// Picoseconds of the VCD file for a time in ticks.
std::uint64_t ticks_to_ps(Ticks t);

struct VcdSignal {
    std::string name;      // no white space, e.g. "PB2"
    bool initial = false;  // the level before the first change
};

struct VcdOptions {
    TimeWindow window;
    std::vector<std::string> pins;  // empty: all signals
    std::string scope = "board";    // the $scope module name
};

class VcdWriter {
public:
    // Throws Error for a bad path, a bad or repeated signal name, or a
    // selected pin that is not among the signals.
    VcdWriter(std::string path, std::vector<VcdSignal> signals, VcdOptions options = {});
    ~VcdWriter();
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

private:
    void begin_dump();
    void stamp(Ticks t);
    void put(std::string_view text);
    void put_value(std::size_t signal, bool level);
    void flush();
    std::string buffer_;
    std::unique_ptr<AtomicFile> file_;
    std::vector<VcdSignal> signals_;
    std::vector<bool> level_, selected_;
    std::vector<std::string> ids_;
    VcdOptions options_;
    bool started_ = false, finished_ = false;
    Ticks last_time_ = 0, last_stamp_ = kNever;
    std::uint64_t written_ = 0;
};

}  // namespace sim::output
