// Pacing a run to a multiple of real time (--realtime[=X]), so that a page
// of the live view shows it at a speed a person can follow: after each
// slice the run waits until the wall clock has caught up with its simulated
// time divided by X. A run that falls behind (a slow host, a large X) is
// not hurried: it simply goes as fast as it can.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

namespace sim {

// The pace of a run that has a page of its live view open and was given no
// --realtime: real time, the speed of the board itself.
inline constexpr double kViewRealtime = 1.0;

class Pace {
public:
    // Waits until `sim_s` simulated seconds have passed, at `factor` times
    // real time, since the first call after a restart (factor 0: never
    // waits). `give_up` is looked at every few tens of milliseconds.
    void keep(double sim_s, double factor, const std::function<bool()>& give_up) {
        if (factor <= 0) {
            started_ = false;
            return;
        }
        const auto now = std::chrono::steady_clock::now();
        if (!started_ || factor != factor_) {
            started_ = true;
            factor_ = factor;
            wall0_ = now;
            sim0_ = sim_s;
            return;
        }
        const auto due = wall0_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                      std::chrono::duration<double>((sim_s - sim0_) / factor));
        while (std::chrono::steady_clock::now() < due && !give_up())
            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
                due - std::chrono::steady_clock::now(), std::chrono::milliseconds(40)));
    }
    // The next keep() starts a new reckoning (after a pause).
    void restart() { started_ = false; }

private:
    bool started_ = false;
    double factor_ = 0, sim0_ = 0;
    std::chrono::steady_clock::time_point wall0_;
};

}  // namespace sim
