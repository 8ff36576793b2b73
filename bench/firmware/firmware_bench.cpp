// bench-firmware: figures of the firmware's capture, from the simulator's
// cycle model (exact and repeatable, so every figure is one run).
//
//   build/bench-firmware [--elf build/tessmere.elf] [--no-sweep] [--png FILE | --no-png]
//
// Every figure is taken under the best and the worst timing bound
// (cycles.h) and at each peripheral bus wait from 0 to 3 cycles a transfer:
// the manual leaves the wait to the chip, the model assumes 1 under the
// worst bound by default, and this family's successor documents APB GPIO
// changing every two clocks, so a claim is only as good as the waits it
// holds at.
//
// 1. Sampling: one pass of the sampling loop with byte-ready already high
//    (lockstep camera), stepped instruction by instruction, and the
//    instructions of that pass with the cycles each one took.
// 2. Conversion: the cycles from the 256th sample's byte-ready poll to the
//    line-ready poll, per byte of Camera_Picture and per pixel.
// 3. Timed camera, each point one whole captured frame judged by the
//    camera's fidelity count. The board clocks the camera from PB0 at 12
//    CPU cycles per camera clock, far too coarse to find the loop's limits,
//    so the fine grid re-programs the PWM from the harness after
//    Camera_Init to a 2-cycle camera clock (PWM clock = system clock, LOAD
//    0: each level lasts one CPU cycle). Then a byte period of k clocks is
//    2k CPU cycles and a strobe of h half clocks is h CPU cycles; the
//    blanking lengths are scaled so that they last as many CPU cycles as at
//    the default timing.
//    - the strobe window: the strobe widths (1-cycle grid) taken exactly
//      once over a whole frame at the board camera's byte period, 192, from
//      each of kPhases starting phases; a width is in the window only if
//      every phase takes it exactly once. The grid of every width and phase
//      is drawn in a PNG (matplotlib, bench/firmware/plot_strobe_window.py);
//    - the fastest byte: the shortest byte period captured exactly with the
//      default strobe from every phase, on the fine grid; and the byte
//      periods exact at the board's own camera clock;
//    - the board camera's own timing, from every phase, at each wait the
//      model allows: the range of waits over which "exact" holds.
// 4. Frames per second at the default camera timing, from reset.
// 5. Stack high-water of main into Camera_Capture, flash and RAM use.
#include <capstone/capstone.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/common/bench_util.h"
#include "sim/machine/machine.h"

namespace {

constexpr std::uint32_t kClockWord = 0x01C002C0;
constexpr std::uint32_t kRcc = 0x400FE060, kRccUsePwmDiv = 1u << 20, kPwm1Load = 0x40028090;
constexpr std::uint32_t kPA2 = 0x40004010, kPA3 = 0x40004020, kPA4 = 0x40004040, kPD = 0x400073FC;
constexpr unsigned kBoardCyclesPerClock = 12;

// Goals of the capture. The strobe window is the one that holds under both
// bounds and at every wait from 0 to kWaits - 1 at once: its widest strobe
// at least 2.5 times its narrowest, and its narrowest at most 4 cycles.
constexpr double kGoalCyclesPerPixel = 9.0, kGoalWindowRatio = 2.5;
constexpr unsigned kGoalNarrowest = 4, kGoalStackBytes = 40;
// The board camera's byte period: 16 camera clocks of 12 CPU cycles.
constexpr unsigned kBoardBytePeriod = 16 * kBoardCyclesPerClock;

using sim::core::Bound;

// A core bound with a bus wait: one column of the figures.
struct Setting {
    Bound bound;
    unsigned wait;
    std::string name() const { return fmt::format("{} w{}", sim::core::bound_name(bound), wait); }
};
// The waits every claim is checked at: 0 to 3 cycles a peripheral transfer.
constexpr unsigned kWaits = 4;
std::vector<Setting> all_settings() {
    std::vector<Setting> v;
    for (Bound b : {Bound::Best, Bound::Worst})
        for (unsigned w = 0; w < kWaits; ++w) v.push_back({b, w});
    return v;
}

std::vector<std::uint8_t> noise(std::size_t n, std::uint32_t seed) {
    std::vector<std::uint8_t> v(n);
    for (auto& b : v) {
        seed = seed * 1664525u + 1013904223u;
        b = std::uint8_t(seed >> 24);
    }
    return v;
}

// The board with the image booted, the 50 MHz clock set and the camera
// brought up, as main leaves it before its first capture.
struct Rig {
    sim::Machine m;
    Rig(const std::string& elf, sim::BoardConfig config, Bound bound = Bound::Typical,
        std::optional<unsigned> wait = std::nullopt)
        : m({std::move(config), true, bound, wait}) {
        m.load(elf);
        if (!m.boot()) throw std::runtime_error(elf + ": the image does not reach main");
        expect_return("SysCtlClockSet", m.call("SysCtlClockSet", {kClockWord}));
        expect_return("Camera_Init", m.call("Camera_Init"));
    }
    void expect_return(const char* fn, const sim::Machine::CallResult& r) {
        if (!r.returned()) throw std::runtime_error(fmt::format("{} did not return ({})", fn, sim::to_string(r.reason)));
    }
    void write_word(std::uint32_t addr, std::uint32_t v) {
        const std::uint8_t b[4] = {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)};
        m.write_memory(addr, b);
    }
    // Camera clock from the harness: PWM clock = system clock and each level
    // of PB0 `half` cycles long.
    void camera_clock_half_cycles(unsigned half) {
        write_word(kRcc, m.read_word(kRcc) & ~kRccUsePwmDiv);
        write_word(kPwm1Load, half - 1);
    }
};

// Runs every job on its own machine, spread over the host's cores.
template <class T>
std::vector<T> run_all(const std::vector<std::function<T()>>& jobs) {
    std::vector<T> out(jobs.size());
    std::atomic<std::size_t> next{0};
    const unsigned n = std::max(1u, std::thread::hardware_concurrency());
    std::vector<std::future<void>> workers;
    for (unsigned w = 0; w < n; ++w)
        workers.push_back(std::async(std::launch::async, [&] {
            for (std::size_t i; (i = next++) < jobs.size();) out[i] = jobs[i]();
        }));
    for (auto& w : workers) w.get();
    return out;
}

// ---------------------------------------------------------------------------
// 1 + 2: the sampling pass and the conversion, stepped
// ---------------------------------------------------------------------------

enum Kind : std::uint8_t { kNone, kData, kByteReady, kLineReady, kFrameStart };

struct Step {
    std::uint32_t pc;
    std::uint64_t cycle;  // at the start of the instruction
    Kind kind;            // the peripheral read it made
};

std::vector<Step> step_capture(Rig& r, unsigned lines) {
    auto& cpu = r.m.cpu();
    cpu.set_reg(14, sim::Machine::kReturnAddress | 1);
    cpu.set_reg(15, r.m.symbol("Camera_Capture"));
    r.m.clear_accesses();
    r.m.record_accesses(true);
    std::vector<Step> steps;
    unsigned data = 0;
    while (cpu.pc() != sim::Machine::kReturnAddress && data <= lines * 256u && steps.size() < 2'000'000) {
        const std::size_t before = r.m.accesses().size();
        Step s{cpu.pc(), r.m.clock().cycles, kNone};
        if (cpu.step() != sim::StopReason::Step) throw std::runtime_error("the capture stopped while stepped: " + cpu.last_stop().message);
        for (std::size_t i = before; i < r.m.accesses().size(); ++i) {
            const auto& a = r.m.accesses()[i];
            if (a.write) continue;
            if (a.addr == kPD) s.kind = kData;
            else if (a.addr == kPA2) s.kind = kByteReady;
            else if (a.addr == kPA3) s.kind = kLineReady;
            else if (a.addr == kPA4) s.kind = kFrameStart;
        }
        if (s.kind == kData) ++data;
        steps.push_back(s);
    }
    r.m.record_accesses(false);
    return steps;
}

class Disassembler {
public:
    Disassembler() {
        if (cs_open(CS_ARCH_ARM, cs_mode(CS_MODE_THUMB | CS_MODE_MCLASS), &h_) != CS_ERR_OK) h_ = 0;
    }
    ~Disassembler() {
        if (h_) cs_close(&h_);
    }
    std::string text(sim::Machine& m, std::uint32_t pc) {
        if (!h_) return "?";
        const auto bytes = m.read_memory(pc, 4);
        cs_insn* insn = nullptr;
        const std::size_t n = cs_disasm(h_, bytes.data(), bytes.size(), pc, 1, &insn);
        std::string s = n ? fmt::format("{} {}", insn[0].mnemonic, insn[0].op_str) : "?";
        if (n) cs_free(insn, n);
        return s;
    }

private:
    csh h_ = 0;
};

struct PassFigures {
    double mean_cycles = 0, mean_insns = 0;
    unsigned min_cycles = 0, max_cycles = 0;
    std::map<unsigned, unsigned> histogram;  // cycles -> passes
    double conversion_cycles = 0;
    double line_cycles = 0;  // first sample of line 0 to first sample of line 1
};

void print_pass_listing(sim::Machine& m, const std::vector<Step>& steps, std::size_t from, std::size_t to,
                        const std::string& title) {
    Disassembler dis;
    bench::Table t(title, {"address", "instruction", "cycles", "reads"});
    for (std::size_t i = from; i < to; ++i) {
        const char* what = steps[i].kind == kData ? "camera data" : steps[i].kind == kByteReady ? "byte-ready" : "";
        t.row({fmt::format("0x{:08X}", steps[i].pc), dis.text(m, steps[i].pc),
               std::to_string(steps[i + 1].cycle - steps[i].cycle), what});
    }
    t.print();
}

PassFigures sampling_and_conversion(const std::string& elf, Setting st, bool listing) {
    sim::BoardConfig cfg;
    cfg.camera_mode = sim::camera::Mode::Lockstep;
    cfg.scene = noise(sim::camera::kFrameStreamBytes, 5);
    Rig r(elf, cfg, st.bound, st.wait);
    const auto steps = step_capture(r, 1);
    std::vector<std::size_t> d;
    for (std::size_t i = 0; i < steps.size(); ++i)
        if (steps[i].kind == kData) d.push_back(i);
    if (d.size() < 257) throw std::runtime_error("fewer than 257 samples stepped");

    PassFigures f;
    f.min_cycles = ~0u;
    std::size_t modal_at = 0, max_at = 0;
    for (unsigned k = 0; k + 1 < 256; ++k) {
        const auto c = unsigned(steps[d[k + 1]].cycle - steps[d[k]].cycle);
        f.histogram[c]++;
        if (c < f.min_cycles) f.min_cycles = c;
        if (c > f.max_cycles) f.max_cycles = c, max_at = k;
    }
    f.mean_cycles = double(steps[d[255]].cycle - steps[d[0]].cycle) / 255.0;
    f.mean_insns = double(d[255] - d[0]) / 255.0;
    const unsigned modal = std::max_element(f.histogram.begin(), f.histogram.end(),
                                            [](auto& a, auto& b) { return a.second < b.second; })->first;
    for (unsigned k = 0; k + 1 < 256; ++k)
        if (steps[d[k + 1]].cycle - steps[d[k]].cycle == modal) {
            modal_at = k;
            break;
        }

    // The conversion: from the byte-ready poll that ends the 256th sample's
    // wait to the first line-ready poll.
    std::size_t br = d[255] + 1;
    while (steps[br].kind != kByteReady) ++br;
    std::size_t lr = br + 1;
    while (steps[lr].kind != kLineReady) ++lr;
    f.conversion_cycles = double(steps[lr].cycle - steps[br].cycle);
    f.line_cycles = double(steps[d[256]].cycle - steps[d[0]].cycle);

    if (!listing) return f;
    print_pass_listing(r.m, steps, d[modal_at], d[modal_at + 1],
                       fmt::format("The usual pass of the sampling loop (sample {} to {}), byte-ready high, {} timing, "
                                   "{} wait cycle(s) a peripheral transfer",
                                   modal_at, modal_at + 1, sim::core::bound_name(st.bound), st.wait));
    if (f.max_cycles != modal)
        print_pass_listing(r.m, steps, d[max_at], d[max_at + 1],
                           fmt::format("The longest pass (sample {} to {})", max_at, max_at + 1));
    return f;
}

// Cycles of one whole capture with every input ready at once (lockstep): the
// firmware's own floor for a frame.
std::uint64_t lockstep_capture_cycles(const std::string& elf) {
    sim::BoardConfig cfg;
    cfg.camera_mode = sim::camera::Mode::Lockstep;
    Rig r(elf, cfg);
    const auto res = r.m.call("Camera_Capture");
    r.expect_return("Camera_Capture", res);
    return res.cycles;
}

// ---------------------------------------------------------------------------
// 3: the timed camera
// ---------------------------------------------------------------------------

struct Outcome {
    bool returned = false;
    std::uint64_t once = 0, multiple = 0, missed = 0, stray = 0, mismatches = 0;
    bool exact() const { return returned && once == sim::camera::kFrameStreamBytes && multiple == 0 && missed == 0 && stray == 0 && mismatches == 0; }
    // One character: = exact, M missed, D doubled, X both, S stuck (never returned), ? other.
    char cell() const {
        if (!returned) return 'S';
        if (exact()) return '=';
        if (missed && multiple) return 'X';
        return missed ? 'M' : multiple ? 'D' : '?';
    }
};

// A capture that has not returned after this many cycles (8 s at 50 MHz,
// some 77 frames) waits for bytes it will never see.
constexpr std::uint64_t kCaptureLimitCycles = 400'000'000;

// One captured frame; half = 0: the board's own camera clock, else each
// level of PB0 lasts `half` CPU cycles.
// `phase`: cycles the core idles before the call, which moves the capture
// against the camera's timing.
Outcome timed_capture(const std::string& elf, const sim::camera::Timing& timing, unsigned half, Setting st,
                      unsigned phase = 0) {
    sim::BoardConfig cfg;
    cfg.camera_mode = sim::camera::Mode::Timed;
    cfg.timing = timing;
    cfg.scene = noise(sim::camera::kFrameStreamBytes, 9);
    Rig r(elf, cfg, st.bound, st.wait);
    if (half) r.camera_clock_half_cycles(half);
    r.m.clock().cycles += phase;
    Outcome o;
    o.returned = r.m.call("Camera_Capture", {}, kCaptureLimitCycles).returned();
    const auto fid = r.m.board().fidelity();
    o.once = fid.once;
    o.multiple = fid.multiple;
    o.missed = fid.missed;
    o.stray = fid.stray_reads;
    o.mismatches = fid.mismatches;
    if (fid.frames.size() != 1) o.missed += 1;  // a capture must fall on one frame
    return o;
}

// Timing for a camera clock of 2 CPU cycles with the default blanking
// lengths kept in CPU cycles.
sim::camera::Timing fine_timing(unsigned clocks_per_byte, unsigned strobe_half_clocks) {
    const sim::camera::Timing def;
    const unsigned scale = kBoardCyclesPerClock / 2;
    sim::camera::Timing t;
    t.clocks_per_byte = clocks_per_byte;
    t.strobe_half_clocks = strobe_half_clocks;
    t.line_blank_clocks = def.line_blank_clocks * scale;
    t.frame_blank_clocks = def.frame_blank_clocks * scale;
    t.frame_start_clocks = def.frame_start_clocks * scale;
    return t;
}

// The exact cells of a row of outcomes as [lo, hi] with no gap; `gaps`
// counts inexact cells inside it.
struct Range {
    unsigned lo = 0, hi = 0, gaps = 0;
    bool empty() const { return hi == 0; }
    double ratio() const { return empty() ? 0 : double(hi) / lo; }
    std::string text() const {
        if (empty()) return "none";
        return gaps ? fmt::format("{} to {} ({} inexact inside)", lo, hi, gaps) : fmt::format("{} to {}", lo, hi);
    }
};
// The widths two windows have in common.
Range both(const Range& a, const Range& b) {
    if (a.empty() || b.empty() || std::max(a.lo, b.lo) > std::min(a.hi, b.hi)) return Range{};
    return {std::max(a.lo, b.lo), std::min(a.hi, b.hi), 0};
}

Range range_of(const std::vector<bool>& exact, const std::vector<unsigned>& at) {
    Range r;
    for (std::size_t i = 0; i < exact.size(); ++i)
        if (exact[i]) {
            if (r.empty()) r.lo = at[i];
            r.hi = at[i];
        }
    for (std::size_t i = 0; i < exact.size(); ++i)
        if (!r.empty() && at[i] > r.lo && at[i] < r.hi && !exact[i]) ++r.gaps;
    return r;
}

constexpr unsigned kMaxStrobe = 40;
// A strobe width counts as exact only if the frame is exact from each of
// this many starting phases (0 .. kPhases - 1 idle cycles before the call):
// where a look falls against a strobe depends on where the capture started,
// and one lucky start is not a window. 16 phases cover every offset
// against the frame-start wait's poll (at most 10 cycles a pass at a wait
// of 3) and the camera clock's two cycles on the fine grid.
constexpr unsigned kPhases = 16;

// The default strobe of the camera model in CPU cycles at the board's clock
// (half clocks of 6 cycles).
unsigned default_strobe_cycles() { return sim::camera::Timing{}.strobe_half_clocks * kBoardCyclesPerClock / 2; }

struct WindowFigures {
    std::vector<std::string> grid;  // per phase: one cell per width 1..kMaxStrobe
    Range strobe;                   // CPU cycles, at the board camera's byte period, every phase exact
    Range some_phase;               // the widths that at least one phase takes exactly
    unsigned fastest_byte = 0;      // CPU cycles: the shortest byte period exact with the default strobe, every phase
    Range period_board;             // clocks per byte exact at the board's camera clock, default strobe
    bool board_default_exact = false;  // the board camera's own timing, every phase
    std::string strobe_row;         // per width: the first inexact phase's cell, else =
};

// The board camera's own timing from every phase: one job per phase.
std::vector<std::function<Outcome()>> board_timing_jobs(const std::string& elf, Setting st) {
    std::vector<std::function<Outcome()>> jobs;
    for (unsigned ph = 0; ph < kPhases; ++ph)
        jobs.push_back([&elf, st, ph] { return timed_capture(elf, sim::camera::Timing{}, 0, st, ph); });
    return jobs;
}
bool all_exact(const std::vector<Outcome>& v, std::size_t from, std::size_t n) {
    return std::all_of(v.begin() + long(from), v.begin() + long(from + n), [](const Outcome& o) { return o.exact(); });
}

std::vector<WindowFigures> windows(const std::string& elf, const std::vector<Setting>& settings) {
    const unsigned ds = default_strobe_cycles();
    std::vector<unsigned> strobes, periods, board_k;
    for (unsigned h = 1; h <= kMaxStrobe; ++h) strobes.push_back(h);
    for (unsigned k = ds / 2 + 1; k <= kBoardBytePeriod / 2; ++k) periods.push_back(2 * k);
    for (unsigned k : {1u, 2u, 3u, 4u, 5u, 6u, 8u, 12u, 16u})  // the clocks per byte that the default strobe fits in
        if (sim::camera::Timing{}.strobe_half_clocks < 2 * k) board_k.push_back(k);

    // One batch: every setting's strobes x phases, periods at phase 0,
    // board clocks per byte, the board timing from every phase.
    std::vector<std::function<Outcome()>> jobs;
    for (const Setting st : settings) {
        for (unsigned h : strobes)
            for (unsigned ph = 0; ph < kPhases; ++ph)
                jobs.push_back([&elf, h, st, ph] { return timed_capture(elf, fine_timing(kBoardBytePeriod / 2, h), 1, st, ph); });
        for (unsigned p : periods)
            jobs.push_back([&elf, p, ds, st] { return timed_capture(elf, fine_timing(p / 2, ds), 1, st); });
        for (unsigned k : board_k)
            jobs.push_back([&elf, k, st] {
                sim::camera::Timing t;
                t.clocks_per_byte = k;
                return timed_capture(elf, t, 0, st);
            });
        for (auto& j : board_timing_jobs(elf, st)) jobs.push_back(std::move(j));
    }
    const std::vector<Outcome> all = run_all(jobs);

    std::vector<WindowFigures> out(settings.size());
    std::vector<unsigned> candidate(settings.size());  // the fastest period exact from phase 0
    std::size_t at = 0;
    for (std::size_t si = 0; si < settings.size(); ++si) {
        WindowFigures& f = out[si];
        f.grid.assign(kPhases, std::string(strobes.size(), ' '));
        std::vector<bool> exact, some;
        for (std::size_t i = 0; i < strobes.size(); ++i) {
            char first_bad = '=';
            bool any = false;
            for (unsigned ph = 0; ph < kPhases; ++ph) {
                const Outcome& o = all[at++];
                f.grid[ph][i] = o.cell();
                if (first_bad == '=' && !o.exact()) first_bad = o.cell();
                any = any || o.exact();
            }
            f.strobe_row += first_bad;
            exact.push_back(first_bad == '=');
            some.push_back(any);
        }
        f.strobe = range_of(exact, strobes);
        f.some_phase = range_of(some, strobes);
        std::vector<bool> pe;
        for (std::size_t i = 0; i < periods.size(); ++i) pe.push_back(all[at++].exact());
        candidate[si] = range_of(pe, periods).lo;
        std::vector<bool> be;
        for (std::size_t i = 0; i < board_k.size(); ++i) be.push_back(all[at++].exact());
        f.period_board = range_of(be, board_k);
        f.board_default_exact = all_exact(all, at, kPhases);
        at += kPhases;
    }

    // The fastest byte from every phase: from the fastest exact at phase 0
    // on, the first period that every phase takes exactly.
    for (std::size_t si = 0; si < settings.size(); ++si) {
        for (unsigned p = candidate[si]; p && p <= kBoardBytePeriod; p += 2) {
            std::vector<std::function<Outcome()>> ph_jobs;
            for (unsigned ph = 0; ph < kPhases; ++ph)
                ph_jobs.push_back([&elf, p, ds, st = settings[si], ph] { return timed_capture(elf, fine_timing(p / 2, ds), 1, st, ph); });
            const auto r = run_all(ph_jobs);
            if (all_exact(r, 0, r.size())) {
                out[si].fastest_byte = p;
                break;
            }
        }
    }
    return out;
}

// The waits, 0 to the model's most, at which the board camera's own timing
// is captured exactly from every phase under `bound`.
std::vector<bool> exact_by_wait(const std::string& elf, Bound bound) {
    std::vector<std::function<Outcome()>> jobs;
    for (unsigned w = 0; w <= sim::core::kMaxPeripheralWait; ++w)
        for (auto& j : board_timing_jobs(elf, {bound, w})) jobs.push_back(std::move(j));
    const auto all = run_all(jobs);
    std::vector<bool> v;
    for (unsigned w = 0; w <= sim::core::kMaxPeripheralWait; ++w) v.push_back(all_exact(all, w * kPhases, kPhases));
    return v;
}
// "0 to 5", or the waits one by one when they have a gap.
std::string waits_text(const std::vector<bool>& ok) {
    std::vector<unsigned> w;
    for (unsigned i = 0; i < ok.size(); ++i)
        if (ok[i]) w.push_back(i);
    if (w.empty()) return "none";
    if (w.back() - w.front() + 1 == w.size()) return w.size() == 1 ? std::to_string(w[0]) : fmt::format("{} to {}", w.front(), w.back());
    std::string s;
    for (unsigned x : w) s += (s.empty() ? "" : ", ") + std::to_string(x);
    return s;
}

// Frames per second at the default timing, from reset: the time between the
// ends of two captures, and whether consecutive camera frames were taken.
struct FrameRate {
    double fps = 0, period_s = 0;
    bool every_frame = false, exact = false;
};
FrameRate frame_rate(const std::string& elf, Setting st) {
    sim::BoardConfig cfg;
    cfg.camera_mode = sim::camera::Mode::Timed;
    sim::Machine m({cfg, true, st.bound, st.wait});
    m.load(elf);
    const std::uint32_t end = m.symbol("EnableInterrupts");
    m.cpu().add_stop_address(end);
    std::vector<double> t;
    for (int i = 0; i < 4; ++i) {
        if (m.run(200'000'000) != sim::StopReason::StopAddress) return FrameRate{};  // a capture that never ends
        t.push_back(m.sim_time_s());
    }
    FrameRate f;
    f.period_s = (t[3] - t[1]) / 2;
    f.fps = 1 / f.period_s;
    const auto fid = m.board().fidelity();
    f.every_frame = fid.frames.size() >= 4;
    for (std::size_t i = 1; i < fid.frames.size(); ++i)
        if (fid.frames[i].frame != fid.frames[i - 1].frame + 1) f.every_frame = false;
    f.exact = fid.multiple == 0 && fid.missed == 0 && fid.once == 4 * sim::camera::kFrameStreamBytes;
    return f;
}

// ---------------------------------------------------------------------------
// The picture: strobe width against starting phase, one panel per setting
// ---------------------------------------------------------------------------

// Writes the grid as JSON beside the picture and has the plotting script
// (Debian's python3 with matplotlib) draw it; the script writes the PNG
// under a temporary name and renames it. Returns false, having said why,
// when there is no picture.
bool write_picture(const std::string& png, const std::vector<Setting>& settings, const std::vector<WindowFigures>& win,
                   const Range& window_all) {
    nlohmann::json j;
    j["byte_period"] = kBoardBytePeriod;
    j["phases"] = kPhases;
    j["max_strobe"] = kMaxStrobe;
    j["default_strobe"] = default_strobe_cycles();
    j["capture_limit_s"] = double(kCaptureLimitCycles) / 50e6;
    j["window_all"] = window_all.empty() ? nlohmann::json(nullptr) : nlohmann::json{window_all.lo, window_all.hi};
    for (std::size_t i = 0; i < settings.size(); ++i)
        j["panels"].push_back({{"bound", sim::core::bound_name(settings[i].bound)},
                               {"wait", settings[i].wait},
                               {"window", win[i].strobe.empty() ? nlohmann::json(nullptr)
                                                                : nlohmann::json{win[i].strobe.lo, win[i].strobe.hi}},
                               {"grid", win[i].grid}});
    const std::string data = png + ".json";
    {
        std::ofstream f(data);
        f << j.dump(1) << "\n";
        if (!f) {
            std::fprintf(stderr, "bench-firmware: %s: cannot write the picture's data\n", data.c_str());
            return false;
        }
    }
    const std::string script = std::string(TESSMERE_SOURCE_DIR) + "/bench/firmware/plot_strobe_window.py";
    const std::string cmd = fmt::format("/usr/bin/python3 '{}' '{}' '{}'", script, data, png);
    const int rc = std::system(cmd.c_str());
    if (rc != 0) {
        std::fprintf(stderr, "bench-firmware: no picture: %s failed (python3-matplotlib is installed by tools/setup.sh)\n",
                     script.c_str());
        return false;
    }
    std::filesystem::remove(data);
    return true;
}

// ---------------------------------------------------------------------------
// 5: stack, flash and RAM
// ---------------------------------------------------------------------------

struct Memory {
    unsigned capture_stack = 0;  // below main's entry SP, main's frame included
    unsigned whole_run_stack = 0;  // the same, with main's other calls
    std::uint32_t main_sp = 0;
    unsigned flash = 0, ram = 0, capture_code = 0;
};

Memory memory_use(const std::string& elf) {
    Memory mem;
    sim::BoardConfig cfg;
    cfg.camera_mode = sim::camera::Mode::Lockstep;
    sim::Machine m({cfg});
    m.load(elf);
    if (!m.boot()) throw std::runtime_error("the image does not reach main");
    mem.main_sp = m.cpu().reg(13);
    const std::uint32_t capture = *m.profile().capture_entry, end = *m.profile().frame_end;
    const sim::MemoryRange stack = *m.profile().stack;
    m.cpu().add_stop_address(capture);
    if (m.run(100'000'000) != sim::StopReason::StopAddress) throw std::runtime_error("main does not reach Camera_Capture");
    m.cpu().remove_stop_address(capture);
    // Paint what lies below the stack pointer again, so that the capture's
    // own use shows alone (with main's frame above it).
    const std::uint32_t sp = m.cpu().reg(13);
    const unsigned before_capture = m.stack_high_water();
    m.write_memory(stack.base, std::vector<std::uint8_t>(sp - stack.base, sim::Machine::kPaint));
    m.cpu().add_stop_address(end);
    if (m.run(100'000'000) != sim::StopReason::StopAddress) throw std::runtime_error("the capture does not return");
    mem.capture_stack = m.stack_high_water() - (stack.end() - mem.main_sp);
    mem.whole_run_stack = std::max(before_capture, m.stack_high_water()) - (stack.end() - mem.main_sp);

    for (const auto& s : m.image().segments) {
        if (s.addr < sim::kFlashSize) mem.flash += s.filesz;
        if (s.vaddr - sim::kSramBase < sim::kSramSize) mem.ram += unsigned(s.bytes.size());
    }
    mem.capture_code = m.image().symbol("Camera_Capture").size;
    return mem;
}

}  // namespace

int main(int argc, char** argv) {
    std::string elf = std::string(TESSMERE_BUILD_DIR) + "/tessmere.elf";
    std::string png = std::string(TESSMERE_BUILD_DIR) + "/strobe-window.png";
    bool do_sweep = true, do_png = true;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--elf" && i + 1 < argc) elf = argv[++i];
        else if (a == "--png" && i + 1 < argc) png = argv[++i];
        else if (a == "--no-png") do_png = false;
        else if (a == "--no-sweep") do_sweep = false;
        else {
            std::fprintf(stderr,
                         "usage: %s [--elf FILE] [--no-sweep] [--png FILE | --no-png]\n"
                         "  --png FILE  the strobe window picture (default build/strobe-window.png)\n",
                         argv[0]);
            return 2;
        }
    }
    try {
        std::printf("bench-firmware: %s\n", elf.c_str());
        const std::vector<Setting> settings = all_settings();
        const std::size_t n = settings.size();
        const std::uint64_t capture = lockstep_capture_cycles(elf);
        const Memory mem = memory_use(elf);
        std::vector<PassFigures> pass(n);
        std::vector<FrameRate> fr;
        {
            std::vector<std::function<FrameRate()>> jobs;
            for (const Setting st : settings) jobs.push_back([&elf, st] { return frame_rate(elf, st); });
            fr = run_all(jobs);
        }
        for (std::size_t i = 0; i < n; ++i)
            pass[i] = sampling_and_conversion(elf, settings[i], settings[i].bound == Bound::Worst && settings[i].wait == 1);
        std::vector<WindowFigures> win;
        std::vector<bool> exact_waits[2];
        if (do_sweep) {
            win = windows(elf, settings);
            exact_waits[0] = exact_by_wait(elf, Bound::Best);
            exact_waits[1] = exact_by_wait(elf, Bound::Worst);
        }

        auto header = [&](const char* first) {
            std::vector<std::string> h{first};
            for (const auto& st : settings) h.push_back(st.name());
            h.push_back("goal");
            h.push_back("");
            return h;
        };
        auto cells = [&](const std::string& figure, const std::function<std::string(std::size_t)>& f,
                         std::string goal = "", std::string verdict = "") {
            std::vector<std::string> r{figure};
            for (std::size_t i = 0; i < n; ++i) r.push_back(f(i));
            r.push_back(std::move(goal));
            r.push_back(std::move(verdict));
            return r;
        };
        bench::Table t("Firmware figures (simulator cycle model, 50 MHz), under the best and the worst timing bound, "
                       "at 0 to 3 wait cycles a peripheral transfer (w0..w3)",
                       header("figure"));
        t.row(cells("sampling pass, byte-ready high (cycles per sample)", [&](std::size_t i) { return fmt::format("{:.1f}", pass[i].mean_cycles); }));
        t.row(cells("  instructions per sample", [&](std::size_t i) { return fmt::format("{:.1f}", pass[i].mean_insns); }));
        t.row(cells("conversion of one line (cycles)", [&](std::size_t i) { return fmt::format("{:.0f}", pass[i].conversion_cycles); }));
        t.row(cells("  per byte of Camera_Picture (cycles)", [&](std::size_t i) { return fmt::format("{:.2f}", pass[i].conversion_cycles / 64); }));
        double worst_px = 0;
        for (const auto& p : pass) worst_px = std::max(worst_px, p.conversion_cycles / 128);
        t.row(cells("  per pixel (cycles)", [&](std::size_t i) { return fmt::format("{:.2f}", pass[i].conversion_cycles / 128); },
                    fmt::format("<= {}", kGoalCyclesPerPixel), bench::verdict(worst_px <= kGoalCyclesPerPixel)));
        t.row(cells("one line, inputs always ready (cycles)", [&](std::size_t i) { return fmt::format("{:.0f}", pass[i].line_cycles); }));
        if (do_sweep) {
            t.row(cells(fmt::format("strobe window: widths exact from all {} phases, byte period {} (cycles)", kPhases, kBoardBytePeriod),
                        [&](std::size_t i) { return win[i].strobe.text(); }));
            t.row(cells("  widest / narrowest", [&](std::size_t i) { return fmt::format("{:.2f}", win[i].strobe.ratio()); }));
            t.row(cells("  widths exact from some phase (cycles)", [&](std::size_t i) { return win[i].some_phase.text(); }));
            t.row(cells(fmt::format("fastest byte, strobe {}, all phases (cycles)", default_strobe_cycles()),
                        [&](std::size_t i) { return win[i].fastest_byte ? std::to_string(win[i].fastest_byte) : "none"; }));
            t.row(cells("byte periods exact at the board's camera clock (clocks per byte)",
                        [&](std::size_t i) { return win[i].period_board.text(); }));
            bool board = true;
            for (const auto& w : win) board = board && w.board_default_exact;
            t.row(cells(fmt::format("board camera's timing exact ({} cycles a byte), all phases", kBoardBytePeriod),
                        [&](std::size_t i) { return win[i].board_default_exact ? "yes" : "NO"; }, "yes", bench::verdict(board)));
        }
        t.row(cells("frames per second, default camera timing", [&](std::size_t i) { return fmt::format("{:.3f}", fr[i].fps); }));
        t.row(cells("  every camera frame captured, all exact",
                    [&](std::size_t i) { return fr[i].every_frame && fr[i].exact ? "yes" : "NO"; }));
        t.note(fmt::format("One capture with every input ready (lockstep, typical bound): {} cycles.", capture));
        t.note("Worst bound: every cycle range of the core at its top (P = 3 on every refill, the literal-load "
               "contention cycle, CPSID/CPSIE 2, ...). The peripheral wait is the "
               "model's assumption (the manual leaves it to the chip): by default 0 under best, 1 under worst; this "
               "family's successor documents APB GPIO changing every two clocks.");
        if (do_sweep) {
            for (std::size_t i = 0; i < n; ++i)
                t.note(fmt::format("Strobe row, widths 1..{} ({}): {}", kMaxStrobe, settings[i].name(), win[i].strobe_row));
            t.note("(= exact from every phase; else the first inexact phase's: M missed, D doubled, X both, S the capture never returned)");
        }
        t.print();

        bool picture_ok = true;
        if (do_sweep) {
            // The claims that hold under both bounds, at each wait and at all of them.
            std::vector<Range> at_wait(kWaits);
            std::vector<unsigned> fastest(kWaits);
            std::vector<bool> exact(kWaits);
            Range all_waits{1, kMaxStrobe, 0};
            unsigned fastest_all = 0;
            for (unsigned w = 0; w < kWaits; ++w) {
                const WindowFigures &b = win[w], &x = win[kWaits + w];
                at_wait[w] = both(b.strobe, x.strobe);
                all_waits = both(all_waits, at_wait[w]);
                fastest[w] = b.fastest_byte && x.fastest_byte ? std::max(b.fastest_byte, x.fastest_byte) : 0;
                fastest_all = w == 0 ? fastest[w] : fastest[w] && fastest_all ? std::max(fastest_all, fastest[w]) : 0;
                exact[w] = b.board_default_exact && x.board_default_exact;
            }
            std::vector<std::string> h{"claim, under both bounds"};
            for (unsigned w = 0; w < kWaits; ++w) h.push_back(fmt::format("wait {}", w));
            h.push_back(fmt::format("waits 0-{}", kWaits - 1));
            h.push_back("goal");
            h.push_back("");
            bench::Table c("The capture's claims at each peripheral wait and over all of them", h);
            auto crow = [&](const std::string& figure, const std::function<std::string(const Range&)>& f,
                            std::string goal = "", std::string verdict = "") {
                std::vector<std::string> r{figure};
                for (unsigned w = 0; w < kWaits; ++w) r.push_back(f(at_wait[w]));
                r.push_back(f(all_waits));
                r.push_back(std::move(goal));
                r.push_back(std::move(verdict));
                c.row(r);
            };
            crow("strobe window (cycles)", [](const Range& r) { return r.text(); });
            crow("  widest / narrowest", [](const Range& r) { return fmt::format("{:.2f}", r.ratio()); },
                 fmt::format(">= {}", kGoalWindowRatio), bench::verdict(all_waits.ratio() >= kGoalWindowRatio));
            crow("  narrowest (cycles)", [](const Range& r) { return r.empty() ? "none" : std::to_string(r.lo); },
                 fmt::format("<= {}", kGoalNarrowest), bench::verdict(!all_waits.empty() && all_waits.lo <= kGoalNarrowest));
            crow("  middle on a log scale (cycles)",
                 [](const Range& r) { return r.empty() ? "none" : fmt::format("{:.1f}", std::sqrt(double(r.lo) * r.hi)); });
            const unsigned ds = default_strobe_cycles();
            crow(fmt::format("  default strobe ({}) inside", ds),
                 [ds](const Range& r) { return !r.empty() && r.lo <= ds && ds <= r.hi ? "yes" : "NO"; }, "yes",
                 bench::verdict(!all_waits.empty() && all_waits.lo <= ds && ds <= all_waits.hi));
            std::vector<std::string> fb{"fastest byte, default strobe (cycles)"};
            for (unsigned w = 0; w < kWaits; ++w) fb.push_back(fastest[w] ? std::to_string(fastest[w]) : "none");
            fb.push_back(fastest_all ? std::to_string(fastest_all) : "none");
            c.row(fb);
            std::vector<std::string> ex{"board camera's timing exact, all phases"};
            for (unsigned w = 0; w < kWaits; ++w) ex.push_back(exact[w] ? "yes" : "NO");
            ex.push_back(std::all_of(exact.begin(), exact.end(), [](bool e) { return e; }) ? "yes" : "NO");
            c.row(ex);
            c.note(fmt::format("Board camera's timing exact from all phases at waits (0 to {} tried): {} under best, {} under worst.",
                               sim::core::kMaxPeripheralWait, waits_text(exact_waits[0]), waits_text(exact_waits[1])));
            c.print();
            if (do_png) {
                picture_ok = write_picture(png, settings, win, all_waits);
                if (picture_ok) std::printf("\nstrobe window picture: %s\n", png.c_str());
            }
        }

        bench::Table mt("Stack, flash and RAM", {"figure", "bytes", "goal", ""});
        mt.row({"stack, main into Camera_Capture", std::to_string(mem.capture_stack), fmt::format("<= {}", kGoalStackBytes),
                bench::verdict(mem.capture_stack <= kGoalStackBytes)});
        mt.row({"stack, deepest chain from main, whole run", std::to_string(mem.whole_run_stack), "", ""});
        mt.row({"flash", fmt::format("{} of 65536", mem.flash), "", ""});
        mt.row({"  Camera_Capture", std::to_string(mem.capture_code), "", ""});
        mt.row({"RAM, static storage and stack", fmt::format("{} of 8192", mem.ram), "", ""});
        mt.note(fmt::format("Stack figures count from main's entry stack pointer 0x{:08X} (4 below the top), main's own frame included.", mem.main_sp));
        mt.print();
        return picture_ok ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench-firmware: %s\n", e.what());
        return 1;
    }
}
