/*
 * Shows a run's progress by overwriting one terminal line. The constructor decides once whether
 * the display is active. The first active update() only records host time, simulated time and
 * cycles as the baseline; later calls, once the interval has passed, send averages since that
 * baseline through format() to draw(). draw() sets drawn_, which tells finish() that there is a
 * line to erase.
 */
#include "progress.h"

#include <fmt/format.h>
#include <unistd.h>

namespace sim::output {

Progress::Progress() : Progress(Options{}) {}

Progress::Progress(Options options) : options_(options) {
    active_ = !options_.quiet && (options_.force || ::isatty(options_.fd));
}

Progress::~Progress() { finish(); }

std::string Progress::format(Ticks sim_time, std::uint64_t frames, double cycles_per_second,
                             double sim_seconds_per_second) {
    return fmt::format("sim {:.6f} s  frames {}  {:.1f} M cycles/s  {:.2f}x real time", ticks_to_seconds(sim_time), frames,
                       cycles_per_second / 1e6, sim_seconds_per_second);
}

void Progress::draw(const std::string& line) {
    const std::string text = "\r" + line + "\x1b[K";
    [[maybe_unused]] const auto n = ::write(options_.fd, text.data(), text.size());
    drawn_ = true;
}

void Progress::update(Ticks sim_time, std::uint64_t frames, std::uint64_t cycles) {
    if (!active_) return;
    const auto now = std::chrono::steady_clock::now();
    if (!started_) {
        started_ = true;
        start_ = last_ = now;
        start_sim_ = sim_time;
        start_cycles_ = cycles;
        // Nothing is drawn yet: a rate needs two points in time.
        return;
    }
    if (now - last_ < options_.interval) return;
    last_ = now;
    const double host = std::chrono::duration<double>(now - start_).count();
    const double cps = host > 0 ? double(cycles - start_cycles_) / host : 0.0;
    const double speed = host > 0 ? ticks_to_seconds(sim_time - start_sim_) / host : 0.0;
    draw(format(sim_time, frames, cps, speed));
}

void Progress::finish() {
    if (!drawn_) return;
    drawn_ = false;
    // sizeof counts the terminating NUL, which must not be sent.
    static constexpr char kErase[] = "\r\x1b[K";
    [[maybe_unused]] const auto n = ::write(options_.fd, kErase, sizeof kErase - 1);
}

}  // namespace sim::output
