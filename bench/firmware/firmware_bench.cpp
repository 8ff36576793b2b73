// bench-firmware: figures of the firmware's capture, from the simulator's
// cycle model (exact and repeatable, so every figure is one run).
//
//   build/bench-firmware [--elf build/tessmere.elf] [--no-sweep]
//
// 1. Sampling: one pass of the sampling loop with byte-ready already high
//    (lockstep camera), stepped instruction by instruction, and the
//    instructions of that pass with the cycles each one took.
// 2. Conversion: the cycles from the 256th sample's byte-ready poll to the
//    line-ready poll, and per pixel.
// 3. Timed camera, under the best and the worst timing bound (cycles.h),
//    each point one whole captured frame judged by the camera's fidelity
//    count. The board clocks the camera from PB0 at 12 CPU cycles per
//    camera clock, far too coarse to find the loop's limits, so the fine
//    grid re-programs the PWM from the harness after Camera_Init to a
//    2-cycle camera clock (PWM clock = system clock, LOAD 0: each level
//    lasts one CPU cycle). Then a byte period of k clocks is 2k CPU cycles
//    and a strobe of h half clocks is h CPU cycles; the blanking lengths are
//    scaled so that they last as many CPU cycles as at the default timing.
//    - the strobe window: the strobe widths (1-cycle grid) taken exactly
//      once over a whole frame at the board camera's byte period, 192;
//    - the byte periods captured exactly with the default strobe, on the
//      fine grid and at the board's own camera clock.
// 4. Frames per second at the default camera timing, from reset.
// 5. Stack high-water of main into Camera_Capture, flash and RAM use.
#include <capstone/capstone.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <thread>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/common/bench_util.h"
#include "sim/machine/machine.h"

namespace {

constexpr std::uint32_t kClockWord = 0x01C002C0;
constexpr std::uint32_t kRcc = 0x400FE060, kRccUsePwmDiv = 1u << 20, kPwm1Load = 0x40028090;
constexpr std::uint32_t kPA2 = 0x40004010, kPA3 = 0x40004020, kPA4 = 0x40004040, kPD = 0x400073FC;
constexpr double kCpuHz = 50e6;
constexpr unsigned kBoardCyclesPerClock = 12;

// Goals of the capture. The strobe window is the one that holds under both
// bounds at once: its widest strobe at least 2.5 times its narrowest, and
// its narrowest at most 4 cycles.
constexpr double kGoalCyclesPerPixel = 9.0, kGoalWindowRatio = 2.5;
constexpr unsigned kGoalNarrowest = 4, kGoalStackBytes = 40;
// The board camera's byte period: 16 camera clocks of 12 CPU cycles.
constexpr unsigned kBoardBytePeriod = 16 * kBoardCyclesPerClock;

using sim::core::Bound;
constexpr Bound kBounds[] = {Bound::Best, Bound::Worst};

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
    Rig(const std::string& elf, sim::BoardConfig config, Bound bound = Bound::Typical)
        : m({std::move(config), true, bound}) {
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

PassFigures sampling_and_conversion(const std::string& elf, Bound bound, bool listing) {
    sim::BoardConfig cfg;
    cfg.camera_mode = sim::camera::Mode::Lockstep;
    cfg.scene = noise(sim::camera::kFrameStreamBytes, 5);
    Rig r(elf, cfg, bound);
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
                       fmt::format("The usual pass of the sampling loop (sample {} to {}), byte-ready high, {} timing",
                                   modal_at, modal_at + 1, sim::core::bound_name(bound)));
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
    std::string cell() const {
        if (!returned) return "S";
        if (exact()) return "=";
        if (missed && multiple) return "X";
        return missed ? "M" : multiple ? "D" : "?";
    }
};

// One captured frame; half = 0: the board's own camera clock, else each
// level of PB0 lasts `half` CPU cycles.
// `phase`: cycles the core idles before the call, which moves the capture
// against the camera's timing.
Outcome timed_capture(const std::string& elf, const sim::camera::Timing& timing, unsigned half, Bound bound,
                      unsigned phase = 0) {
    sim::BoardConfig cfg;
    cfg.camera_mode = sim::camera::Mode::Timed;
    cfg.timing = timing;
    cfg.scene = noise(sim::camera::kFrameStreamBytes, 9);
    Rig r(elf, cfg, bound);
    if (half) r.camera_clock_half_cycles(half);
    r.m.clock().cycles += phase;
    Outcome o;
    o.returned = r.m.call("Camera_Capture", {}, 400'000'000).returned();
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
    std::string text() const {
        if (empty()) return "none";
        return gaps ? fmt::format("{} to {} ({} inexact inside)", lo, hi, gaps) : fmt::format("{} to {}", lo, hi);
    }
};

struct WindowFigures {
    Range strobe;              // CPU cycles, at the board camera's byte period
    Range period_fine;         // byte periods (CPU cycles) exact with the default strobe, fine grid
    Range period_board;        // clocks per byte exact at the board's camera clock, default strobe
    bool board_default_exact = false;  // the board camera's own timing
    std::string strobe_row, period_row;
};

// Runs every job on its own machine, spread over the host's cores.
std::vector<Outcome> run_all(const std::vector<std::function<Outcome()>>& jobs) {
    std::vector<Outcome> out(jobs.size());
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

Range range_of(const std::vector<Outcome>& row, const std::vector<unsigned>& at) {
    Range r;
    for (std::size_t i = 0; i < row.size(); ++i)
        if (row[i].exact()) {
            if (r.empty()) r.lo = at[i];
            r.hi = at[i];
        }
    for (std::size_t i = 0; i < row.size(); ++i)
        if (!r.empty() && at[i] > r.lo && at[i] < r.hi && !row[i].exact()) ++r.gaps;
    return r;
}

constexpr unsigned kMaxStrobe = 40;
// A strobe width counts as exact only if the frame is exact from each of
// this many starting phases (0 .. kPhases - 1 idle cycles before the call):
// where a look falls against a strobe depends on where the capture started,
// and one lucky start is not a window.
constexpr unsigned kPhases = 8;

// The default strobe of the camera model in CPU cycles at the board's clock
// (half clocks of 6 cycles).
unsigned default_strobe_cycles() { return sim::camera::Timing{}.strobe_half_clocks * kBoardCyclesPerClock / 2; }

WindowFigures windows(const std::string& elf, Bound bound) {
    WindowFigures f;
    std::vector<std::function<Outcome()>> jobs;
    std::vector<unsigned> strobes, periods;
    for (unsigned h = 1; h <= kMaxStrobe; ++h) {
        strobes.push_back(h);
        for (unsigned ph = 0; ph < kPhases; ++ph)
            jobs.push_back([&elf, h, bound, ph] { return timed_capture(elf, fine_timing(kBoardBytePeriod / 2, h), 1, bound, ph); });
    }
    const unsigned ds = default_strobe_cycles();
    for (unsigned k = ds / 2 + 1; k <= kBoardBytePeriod / 2; ++k) {
        periods.push_back(2 * k);
        jobs.push_back([&elf, k, ds, bound] { return timed_capture(elf, fine_timing(k, ds), 1, bound); });
    }
    std::vector<unsigned> board_k;  // the clocks per byte that the default strobe fits in
    for (unsigned k : {1u, 2u, 3u, 4u, 6u, 8u, 12u, 16u})
        if (sim::camera::Timing{}.strobe_half_clocks < 2 * k) board_k.push_back(k);
    for (unsigned k : board_k)
        jobs.push_back([&elf, k, bound] {
            sim::camera::Timing t;
            t.clocks_per_byte = k;
            return timed_capture(elf, t, 0, bound);
        });
    const std::vector<Outcome> all = run_all(jobs);
    // A strobe's outcome: the first inexact phase, else exact.
    std::vector<Outcome> so;
    for (std::size_t i = 0; i < strobes.size(); ++i) {
        Outcome o = all[i * kPhases];
        for (unsigned ph = 0; ph < kPhases; ++ph)
            if (!all[i * kPhases + ph].exact()) {
                o = all[i * kPhases + ph];
                break;
            }
        so.push_back(o);
    }
    const std::size_t ns = strobes.size() * kPhases;
    const std::vector<Outcome> po(all.begin() + long(ns), all.begin() + long(ns + periods.size()));
    const std::vector<Outcome> bo(all.begin() + long(ns + periods.size()), all.end());
    f.strobe = range_of(so, strobes);
    f.period_fine = range_of(po, periods);
    f.period_board = range_of(bo, board_k);
    f.board_default_exact = bo.back().exact();
    for (const auto& o : so) f.strobe_row += o.cell();
    for (const auto& o : po) f.period_row += o.cell();
    return f;
}

// Frames per second at the default timing, from reset: the time between the
// ends of two captures, and whether consecutive camera frames were taken.
struct FrameRate {
    double fps = 0, period_s = 0;
    bool every_frame = false, exact = false;
};
FrameRate frame_rate(const std::string& elf, Bound bound) {
    sim::BoardConfig cfg;
    cfg.camera_mode = sim::camera::Mode::Timed;
    sim::Machine m({cfg, true, bound});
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
    bool do_sweep = true;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--elf" && i + 1 < argc) elf = argv[++i];
        else if (a == "--no-sweep") do_sweep = false;
        else {
            std::fprintf(stderr, "usage: %s [--elf FILE] [--no-sweep]\n", argv[0]);
            return 2;
        }
    }
    try {
        std::printf("bench-firmware: %s\n", elf.c_str());
        const std::uint64_t capture = lockstep_capture_cycles(elf);
        const Memory mem = memory_use(elf);
        PassFigures pass[2];
        WindowFigures win[2];
        FrameRate fr[2];
        for (int b = 0; b < 2; ++b) {
            pass[b] = sampling_and_conversion(elf, kBounds[b], b == 1);
            fr[b] = frame_rate(elf, kBounds[b]);
            if (do_sweep) win[b] = windows(elf, kBounds[b]);
        }

        auto hist = [](const PassFigures& p) {
            std::string h;
            for (auto [c, n] : p.histogram) h += fmt::format("{}{} x{}", h.empty() ? "" : ", ", c, n);
            return h;
        };
        bench::Table t("Firmware figures (simulator cycle model, 50 MHz), under the best and the worst timing bound",
                       {"figure", "best", "worst", "goal", ""});
        t.row({"sampling pass, byte-ready high (cycles per sample)", fmt::format("{:.3f}", pass[0].mean_cycles),
               fmt::format("{:.3f}", pass[1].mean_cycles), "", ""});
        t.row({"  passes by length (cycles x passes)", hist(pass[0]), hist(pass[1]), "", ""});
        t.row({"  instructions per sample", fmt::format("{:.3f}", pass[0].mean_insns), fmt::format("{:.3f}", pass[1].mean_insns), "", ""});
        t.row({"conversion of one line (cycles)", fmt::format("{:.0f}", pass[0].conversion_cycles),
               fmt::format("{:.0f}", pass[1].conversion_cycles), "", ""});
        const double px0 = pass[0].conversion_cycles / 128, px1 = pass[1].conversion_cycles / 128;
        t.row({"  per pixel (cycles)", fmt::format("{:.2f}", px0), fmt::format("{:.2f}", px1),
               fmt::format("<= {}", kGoalCyclesPerPixel), bench::verdict(std::max(px0, px1) <= kGoalCyclesPerPixel)});
        t.row({"one line, inputs always ready (cycles)", fmt::format("{:.0f}", pass[0].line_cycles),
               fmt::format("{:.0f}", pass[1].line_cycles), "", ""});
        t.row({"one capture, inputs always ready (cycles, typical)", std::to_string(capture), "", "", ""});
        if (do_sweep) {
            t.row({fmt::format("strobe widths taken exactly once, byte period {}, {} start phases (cycles)", kBoardBytePeriod, kPhases),
                   win[0].strobe.text(), win[1].strobe.text(), "", ""});
            Range both{std::max(win[0].strobe.lo, win[1].strobe.lo), std::min(win[0].strobe.hi, win[1].strobe.hi), 0};
            if (win[0].strobe.empty() || win[1].strobe.empty() || both.lo > both.hi) both = Range{};
            const double ratio = both.empty() ? 0 : double(both.hi) / both.lo;
            t.row({"  window under both bounds (cycles)", both.text(), "", "", ""});
            t.row({"  widest / narrowest", fmt::format("{:.2f}", ratio), "", fmt::format(">= {}", kGoalWindowRatio),
                   bench::verdict(ratio >= kGoalWindowRatio)});
            t.row({"  narrowest (cycles)", both.empty() ? "none" : std::to_string(both.lo), "", fmt::format("<= {}", kGoalNarrowest),
                   bench::verdict(!both.empty() && both.lo <= kGoalNarrowest)});
            if (!both.empty())
                t.row({"  middle on a log scale (cycles)", fmt::format("{:.1f}", std::sqrt(double(both.lo) * both.hi)), "", "", ""});
            t.row({fmt::format("byte periods exact, strobe {} (cycles, fine grid)", default_strobe_cycles()),
                   win[0].period_fine.text(), win[1].period_fine.text(), "", ""});
            t.row({"byte periods exact at the board's camera clock (clocks per byte)", win[0].period_board.text(),
                   win[1].period_board.text(), "", ""});
            const bool board = win[0].board_default_exact && win[1].board_default_exact;
            t.row({fmt::format("board camera's timing exact ({} cycles a byte)", kBoardBytePeriod),
                   win[0].board_default_exact ? "yes" : "NO", win[1].board_default_exact ? "yes" : "NO", "yes",
                   bench::verdict(board)});
        }
        t.row({"frames per second, default camera timing", fmt::format("{:.3f}", fr[0].fps), fmt::format("{:.3f}", fr[1].fps), "", ""});
        t.row({"  every camera frame captured, all exact", fr[0].every_frame && fr[0].exact ? "yes" : "NO",
               fr[1].every_frame && fr[1].exact ? "yes" : "NO", "", ""});
        t.row({"stack, main into Camera_Capture (bytes)", std::to_string(mem.capture_stack), "",
               fmt::format("<= {}", kGoalStackBytes), bench::verdict(mem.capture_stack <= kGoalStackBytes)});
        t.row({"stack, deepest chain from main, whole run (bytes)", std::to_string(mem.whole_run_stack), "", "", ""});
        t.row({"flash (bytes)", fmt::format("{} of 65536", mem.flash), "", "", ""});
        t.row({"  Camera_Capture (bytes)", std::to_string(mem.capture_code), "", "", ""});
        t.row({"RAM, static storage and stack (bytes)", fmt::format("{} of 8192", mem.ram), "", "", ""});
        t.note(fmt::format("Stack figures count from main's entry stack pointer 0x{:08X} (4 below the top), main's own frame included.", mem.main_sp));
        t.note("Worst bound: P = 3 on every refill, the literal-load contention cycle, and one wait cycle on every "
               "peripheral transfer (that wait is the model's assumption: the manual leaves it to the chip).");
        if (do_sweep) {
            t.note(fmt::format("Strobe row, widths 1..{} (best):  {}", kMaxStrobe, win[0].strobe_row));
            t.note(fmt::format("Strobe row, widths 1..{} (worst): {}", kMaxStrobe, win[1].strobe_row));
            t.note("(= exact, M missed, D doubled, X both, S the capture never returned)");
        }
        t.print();
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench-firmware: %s\n", e.what());
        return 1;
    }
}
