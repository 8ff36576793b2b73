// What the live view costs a run that nobody watches: the default timed run
// of the firmware, 200 frames, with --serve (no page open) and without, run
// alternately; median wall times and their ratio. The goal: within 2 %.
#include <fmt/format.h>

#include <cstdio>
#include <sstream>
#include <string>

#include "bench/common/bench_util.h"
#include "sim/runner/runner.h"

// Runs the simulator through one lambda that differs only in whether serving is on, so both sides
// share the same firmware and frame count. One untimed pair first checks that serving leaves the
// simulated outcome unchanged; the timed pairs then feed two lists, whose medians make the table.
// The exit status reports that check, not the speed.
int main(int argc, char** argv) {
    std::string elf = "build/tessmere.elf";
    int runs = 7;
    unsigned frames = 200;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // An option given last without its value fails this test and falls through to the usage
        // message and status 2.
        if (a == "--elf" && i + 1 < argc) elf = argv[++i];
        else if (a == "--runs" && i + 1 < argc) runs = std::stoi(argv[++i]);
        else if (a == "--frames" && i + 1 < argc) frames = unsigned(std::stoul(argv[++i]));
        else {
            std::fprintf(stderr, "usage: bench-view [--elf build/tessmere.elf] [--runs 7] [--frames 200]\n");
            return 2;
        }
    }
    auto one = [&](bool serve) {
        sim::RunOptions o;
        o.firmware = elf;
        o.frames = frames;
        o.quiet = true;
        if (serve) o.serve_port = 0;
        o.serve_linger = false;
        std::ostringstream sink;
        return sim::run(o, sink);
    };
    const auto plain_result = one(false), served_result = one(true);
    const bool same = plain_result.frame == served_result.frame && plain_result.cycles == served_result.cycles;

    std::vector<double> plain, served;
    for (int i = 0; i < runs; ++i) {
        // Taking one sample of each kind per pass spreads slow drift in the machine's speed over
        // both lists.
        plain.push_back(bench::time_runs([&] { one(false); }, 1, 0).median);
        served.push_back(bench::time_runs([&] { one(true); }, 1, 0).median);
    }
    std::sort(plain.begin(), plain.end());
    std::sort(served.begin(), served.end());
    // Needs the sorted lists: with 7 runs, index 3 is the fourth smallest time.
    const double a = plain[plain.size() / 2], b = served[served.size() / 2];
    bench::Table t(fmt::format("The live view with no page open (default timed run, {} frames, median of {}, "
                               "alternating; --serve includes opening and closing its server)",
                               frames, runs),
                   {"run", "wall s", "ratio"});
    t.row({"without --serve", fmt::format("{:.3f}", a), "1.000"});
    t.row({"--serve, no page", fmt::format("{:.3f}", b), fmt::format("{:.3f}", b / a)});
    t.note(fmt::format("same frame and cycles with and without: {}", same ? "yes" : "NO"));
    // Tests the unrounded ratio, so 1.0204 prints as 1.020 above and still counts as missed.
    t.note(fmt::format("goal: within 2 %: {}", b / a <= 1.02 ? "met" : "missed"));
    t.print();
    return same ? 0 : 1;
}
