// A one-line progress display on stderr while a run goes on:
//   "sim 0.123456 s  frames 3  52.1 M cycles/s  0.41x real time"
// redrawn in place ("\r", erase to end of line) at most every 100 ms of host
// time. Silent when the output is not a terminal or when quiet.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "../common/clock.h"

namespace sim::output {

class Progress {
public:
    struct Options {
        bool quiet = false;
        int fd = 2;
        // Draw whatever fd is (tests); default: only when fd is a terminal.
        bool force = false;
        std::chrono::milliseconds interval{100};
    };
    Progress();
    explicit Progress(Options options);
    ~Progress();  // finish()

    bool active() const { return active_; }

    // Cheap to call often: looks at the host clock, draws when due.
    void update(Ticks sim_time, std::uint64_t frames, std::uint64_t cycles);
    // Erases the line (once), so that the next output starts clean.
    void finish();

    // The text of the line (no control characters), for given rates.
    static std::string format(Ticks sim_time, std::uint64_t frames, double cycles_per_second,
                              double sim_seconds_per_second);

private:
    void draw(const std::string& line);
    Options options_;
    bool active_ = false, drawn_ = false;
    std::chrono::steady_clock::time_point start_, last_;
    Ticks start_sim_ = 0;
    std::uint64_t start_cycles_ = 0;
    bool started_ = false;
};

}  // namespace sim::output
