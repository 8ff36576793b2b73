// Two runs of tessmere-sim with the same inputs write byte-identical
// frames, summaries and waveforms, with skipping ahead and without; and
// neither skipping nor the engine (interpreter or translator) changes any
// of them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "sim/board/pins.h"
#include "sim/faults/faults.h"
#include "sim/scene/scene.h"
#include "sim/runner/runner.h"

namespace {

namespace fs = std::filesystem;
const std::string kFirmware = std::string(TESSMERE_BUILD_DIR) + "/tessmere.elf";

struct Setup {
    std::string name;
    sim::camera::Mode mode;
    const char* fault;  // "" for none
    // Not given: the set-up runs under each of the three bounds.
    std::optional<sim::core::Bound> timing = std::nullopt;
    std::optional<unsigned> peripheral_wait = std::nullopt;  // the bound's own when not given
};

void PrintTo(const Setup& s, std::ostream* os) { *os << s.name; }

const Setup kSetups[] = {
    {.name = "timed", .mode = sim::camera::Mode::Timed, .fault = ""},
    {.name = "lockstep", .mode = sim::camera::Mode::Lockstep, .fault = ""},
    // Bytes taken many times and missed: what is captured depends on the
    // exact cycle of every poll.
    {.name = "timed_byte_ready_stuck_high", .mode = sim::camera::Mode::Timed, .fault = "byte-ready=high@1:5:17"},
    {.name = "timed_slow_strobe", .mode = sim::camera::Mode::Timed, .fault = ""},
    // Edges between two edges of the clock: a strobe of 100 ticks, and a
    // stuck byte-ready let go 30 ticks after a rising edge of PB0.
    {.name = "timed_fine_strobe_let_go", .mode = sim::camera::Mode::Timed,
     .fault = "byte-ready=low@1:5:17,until=150000.5717us"},
    // Every poll's data phase waits on the bus: skipping must find the
    // cycle each wait's read sees its input change with the waits counted.
    {.name = "timed_best_two_waits", .mode = sim::camera::Mode::Timed, .fault = "", .timing = sim::core::Bound::Best,
     .peripheral_wait = 2},
    {.name = "timed_worst_three_waits", .mode = sim::camera::Mode::Timed, .fault = "byte-ready=high@1:5:17",
     .timing = sim::core::Bound::Worst, .peripheral_wait = 3},
};

// Each set-up without a bound of its own under best, typical and worst.
std::vector<Setup> under_every_bound() {
    std::vector<Setup> all;
    for (const Setup& s : kSetups) {
        if (s.timing) {
            all.push_back(s);
            continue;
        }
        for (auto b : {sim::core::Bound::Best, sim::core::Bound::Typical, sim::core::Bound::Worst}) {
            Setup t = s;
            t.timing = b;
            t.name += std::string("_") + sim::core::bound_name(b);
            all.push_back(t);
        }
    }
    return all;
}

std::vector<char> bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class Scratch {
public:
    Scratch() : dir_(fs::path(testing::TempDir()) / ("tessmere-determinism-" + std::to_string(getpid()))) {
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    ~Scratch() { fs::remove_all(dir_); }
    fs::path dir(const std::string& name) const {
        fs::create_directories(dir_ / name);
        return dir_ / name;
    }

private:
    fs::path dir_;
};

struct Outputs {
    std::vector<std::vector<char>> files;  // frames, raw, summary, waveform
    nlohmann::json summary;                // without the list of output paths
};

Outputs run_once(const Setup& s, bool skip, const fs::path& dir, sim::Cpu::Engine engine = sim::Cpu::Engine::Interp) {
    sim::RunOptions o;
    o.engine = engine;
    o.firmware = kFirmware;
    o.mode = s.mode;
    o.frames = 2;
    o.skip = skip;
    o.timing = *s.timing;
    o.peripheral_wait = s.peripheral_wait;
    o.quiet = true;
    // A sequence: which scene a frame shows depends on which frames were read.
    o.scene = "bars, checker";
    o.board.scene = sim::scene::pattern("bars");
    const auto checker = sim::scene::pattern("checker");
    o.board.scene.insert(o.board.scene.end(), checker.begin(), checker.end());
    o.board.scene_names = {"pattern:bars", "pattern:checker"};
    if (*s.fault) sim::faults::apply(o.board, s.fault);
    if (s.name.rfind("timed_slow_strobe", 0) == 0) sim::faults::apply_timing(o.board.timing, "clocks_per_byte=24,strobe_half_clocks=40");
    if (s.name.rfind("timed_fine_strobe_let_go", 0) == 0) sim::faults::apply_timing(o.board.timing, "strobe_ticks=100");
    o.out_png = (dir / "frame-%03d.png").string();
    o.out_raw = (dir / "frame.raw").string();
    o.json = (dir / "summary.json").string();
    o.vcd = (dir / "pins.vcd").string();
    o.vcd_pins = sim::pin_list_text(sim::default_waveform_pins());  // every pin but the fast clock
    std::ostringstream out;
    const sim::RunResult r = sim::run(o, out);
    EXPECT_EQ(r.stop_reason, "frames");
    Outputs res;
    for (const char* f : {"frame-001.png", "frame-002.png", "frame.raw", "pins.vcd"}) {
        res.files.push_back(bytes(dir / f));
        EXPECT_FALSE(res.files.back().empty()) << f;
    }
    res.summary = nlohmann::json::parse(bytes(dir / "summary.json"));
    res.summary.erase("outputs");
    return res;
}

class Determinism : public testing::TestWithParam<Setup> {};

// Each setup four times: twice skipping ahead over waits, twice executing
// every instruction; and where the translator is built, once more each way
// under it. Same inputs give the same bytes, and skipping and the
// translator are exact (frames, waveforms and summaries, cycle and
// instruction counts included, are those of the interpreter executing
// every instruction).
TEST_P(Determinism, SameInputsSameBytesWithAndWithoutSkippingUnderEitherEngine) {
    Scratch scratch;
    const Outputs skip_a = run_once(GetParam(), true, scratch.dir("skip-a"));
    const Outputs skip_b = run_once(GetParam(), true, scratch.dir("skip-b"));
    const Outputs exec_a = run_once(GetParam(), false, scratch.dir("exec-a"));
    const Outputs exec_b = run_once(GetParam(), false, scratch.dir("exec-b"));
    const std::pair<const Outputs*, const Outputs*> pairs[] = {{&skip_a, &skip_b}, {&exec_a, &exec_b}, {&skip_a, &exec_a}};
    const char* names[] = {"two runs skipping", "two runs executing every wait", "skipping against executing"};
    for (int k = 0; k < 3; ++k) {
        SCOPED_TRACE(names[k]);
        const auto& [x, y] = pairs[k];
        for (std::size_t i = 0; i < x->files.size(); ++i) EXPECT_TRUE(x->files[i] == y->files[i]) << "output " << i;
        EXPECT_EQ(x->summary, y->summary);
    }
    // The translating engine gives the interpreter's bytes, skipping and
    // executing every wait; the summary says which engine ran.
    if (sim::Cpu::jit_available()) {
        for (const bool skip : {true, false}) {
            SCOPED_TRACE(skip ? "jit against the interpreter, skipping" : "jit against the interpreter, executing every wait");
            const Outputs& interp = skip ? skip_a : exec_a;
            Outputs jit = run_once(GetParam(), skip, scratch.dir(skip ? "jit-skip" : "jit-exec"), sim::Cpu::Engine::Jit);
            for (std::size_t i = 0; i < interp.files.size(); ++i) EXPECT_TRUE(interp.files[i] == jit.files[i]) << "output " << i;
            EXPECT_EQ(interp.summary.value("engine", ""), "interp");
            EXPECT_EQ(jit.summary.value("engine", ""), "jit");
            jit.summary["engine"] = "interp";
            EXPECT_EQ(interp.summary, jit.summary);
        }
    }
    // The summary files themselves differ only in the folder names of "outputs".
    EXPECT_EQ(bytes(scratch.dir("skip-a") / "summary.json").size(), bytes(scratch.dir("skip-b") / "summary.json").size());
}

INSTANTIATE_TEST_SUITE_P(Setups, Determinism, testing::ValuesIn(under_every_bound()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
