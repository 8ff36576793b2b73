// bench-sim: how fast the board simulator runs, side by side with QEMU and
// Unicorn on the same programs, in one run and one table.
//
//   build/bench-sim [--elf build/tessmere.elf] [--images DIR] [--runs N]
//                   [--pin CPU] [--only WORKLOAD | --why | --explain]
//
// A goal the table finds missed gets a line under its row with the reason
// in this run's figures (ns a guest instruction here and in the other
// engine, and what the goal needs).
// --why runs a short slice of each workload in a child bench-sim
// (--why-slice) under valgrind --tool=callgrind and prints the host
// instructions per guest instruction, split by where they are spent
// (executors, dispatch, memory/bus, devices/camera, settle/poll): exact
// counts, the same under any load, where wall times are not. --explain
// prints the table with that split under each missed goal's reason, and
// the --why table after it.
// --only runs one workload in tessmere-sim alone, N times, and prints its
// line: the thing to put under a profiler (perf record, valgrind
// --tool=callgrind). Workloads: timed, lockstep, poll, wait, and the
// CPU-bound images by name (list, matrix, state, crc, convert).
// --pin CPU keeps this process and every emulator it starts on one CPU.
//
// Workloads:
//  1. The default run of tessmere-sim, ten frames in timed mode and forty
//     in lockstep mode: in this process (run(), what the command line calls;
//     in timed mode also without the memory watch) and as the command line
//     itself (process start-up included); simulated time against wall time.
//  2. CPU-bound images of our own (bench/sim/images), each a fixed amount
//     of work ending in a semihosting exit, together the kind of code an
//     embedded program runs: a linked list walked and reversed (pointer
//     chasing), an 8 x 8 integer matrix multiply, a table-driven tokenizer,
//     a table-driven CRC-32 and the capture's gray conversion in C. Each
//     runs in tessmere-sim (a Machine, cycles counted as always), in QEMU's
//     lm3s811evb (a process; its start-up, measured with an image that
//     exits at once, is taken off), in Unicorn without hooks, and in
//     Unicorn with a per-instruction code hook that adds each instruction's
//     cycles (the usual way to get cycles out of a CPU library). Their
//     results (bench_result, the exit status) must agree.
//  3. MMIO-bound: the poll image (bench/sim/images/poll.cpp: ten million
//     reads of PA4, three instructions a pass) in tessmere-sim with skipping
//     ahead and settle detection off, and in QEMU; and, in tessmere-sim, the
//     firmware's own frame-start wait on a board without a camera, run for
//     the same number of instructions.
// Wall times are the best of N runs (the machine may be shared); the median
// is shown beside it. MIPS is guest instructions per wall second (tessmere-
// sim's own count, for every engine).
#include <capstone/capstone.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>
#include <sched.h>
#ifdef TESSMERE_BENCH_UNICORN
#include <unicorn/unicorn.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "bench/common/bench_util.h"
#include "bench/sim/callgrind_split.h"
#include "sim/elf/elf_image.h"
#include "sim/machine/machine.h"
#include "sim/runner/runner.h"
#ifdef SIM_HAVE_JIT
#include "sim/core/jit/engine.h"
#endif

extern char** environ;

namespace {

constexpr double kCpuHz = 50e6;

// Goals: real-time factors of the default run (30x timed over 10 frames,
// 10x in lockstep over 40); the poll at least 5x faster than QEMU; every
// CPU-bound image at least half of QEMU's speed (QEMU translates to host
// code and counts no cycles) and at least 10x faster than Unicorn with a
// cycle-counting hook.
constexpr double kGoalRealTimeTimed = 30, kGoalRealTimeLockstep = 10, kGoalVsQemuPoll = 5, kGoalVsQemuCpu = 2,
                 kGoalVsUnicornHook = 10;
// The default run's frames: a lockstep frame takes less simulated time, so
// its run is longer to weigh start-up the same.
constexpr int kTimedFrames = 10, kLockstepFrames = 40;
constexpr int default_frames(sim::camera::Mode mode) {
    return mode == sim::camera::Mode::Timed ? kTimedFrames : kLockstepFrames;
}
constexpr int default_frames(const std::string_view& mode) {
    return mode == "timed" ? kTimedFrames : kLockstepFrames;
}
const char* const kCpuImages[] = {"list", "matrix", "state", "crc", "convert"};

std::string fmt_s(double s) { return s >= 1 ? fmt::format("{:.3f} s", s) : fmt::format("{:.1f} ms", s * 1e3); }
std::string times(const bench::WallTime& t) { return fmt::format("{} ({})", fmt_s(t.best), fmt_s(t.median)); }

// ---------------------------------------------------------------------------
// tessmere-sim
// ---------------------------------------------------------------------------

// The engine tessmere-sim runs with (--engine; the table runs its rows under both).
sim::Cpu::Engine g_engine = sim::Cpu::kDefaultEngine;

struct DefaultRun {
    bench::WallTime wall;
    double sim_s = 0;
    std::uint64_t cycles = 0, instructions = 0, skipped_cycles = 0;
    bool exact = false;
};

DefaultRun default_run(const std::string& elf, sim::camera::Mode mode, int runs, bool watch_memory = true) {
    sim::RunOptions o;
    o.firmware = elf;
    o.mode = mode;
    o.watch_memory = watch_memory;
    o.engine = g_engine;
    o.frames = default_frames(mode);
    o.quiet = true;
    DefaultRun d;
    std::ostringstream sink;
    d.wall = bench::time_runs([&] {
        sink.str("");
        const sim::RunResult r = sim::run(o, sink);
        d.sim_s = r.sim_time_s;
        d.cycles = r.cycles;
        d.skipped_cycles = r.skipped_cycles;
        d.instructions = r.summary.value("instructions", std::uint64_t(0));
        d.exact = r.summary["fidelity"].value("exact", false);
        if (r.frames != *o.frames)
            throw std::runtime_error(fmt::format("the default run did not capture {} frames: {}", *o.frames, r.stop_detail));
    }, runs);
    return d;
}

struct ImageRun {
    bench::WallTime wall;
    std::uint64_t instructions = 0, cycles = 0;
    int status = -1;
    std::uint32_t result = 0;  // bench_result, where the image has one
};

ImageRun machine_run(const std::string& image, sim::MachineConfig config, bool settle, int runs) {
    config.engine = g_engine;
    sim::Machine m(std::move(config));
    m.load(image);
    m.cpu().set_settle_detection(settle);
    ImageRun r;
    std::uint64_t insns0 = 0, cycles0 = 0;
    r.wall = bench::time_runs(
        [&] {
            m.reset();
            insns0 = m.cpu().instructions();
            cycles0 = m.clock().cycles;
            const auto why = m.run(~0ull >> 1);
            if (why != sim::StopReason::Exited) throw std::runtime_error(image + ": " + m.cpu().last_stop().message);
        },
        runs);
    r.instructions = m.cpu().instructions() - insns0;
    r.cycles = m.clock().cycles - cycles0;
    r.status = m.cpu().exit_code();
    if (const auto* s = m.image().find("bench_result")) r.result = m.read_word(s->address());
    return r;
}

// The firmware on a board without a camera, skipping and settling off.
std::unique_ptr<sim::Machine> firmware_without_camera(const std::string& elf) {
    sim::BoardConfig board;
    board.camera_present = false;
    board.camera_mode = sim::camera::Mode::Timed;
    auto m = std::make_unique<sim::Machine>(sim::MachineConfig{board, false});
    m->load(elf);
    m->cpu().set_settle_detection(false);
    return m;
}

// From reset into the frame-start wait (the capture's entry, then a few
// instructions on), untimed.
void run_into_frame_start_wait(sim::Machine& m) {
    const std::uint32_t capture = m.symbol("Camera_Capture");
    m.reset();
    m.cpu().add_stop_address(capture);
    m.run(100'000'000);
    m.cpu().remove_stop_address(capture);
    m.run(100);
}

// The firmware in its frame-start wait, run for about `instructions`
// instructions.
ImageRun firmware_wait(const std::string& elf, std::uint64_t instructions, int runs) {
    auto machine = firmware_without_camera(elf);
    sim::Machine& m = *machine;
    ImageRun r;
    std::uint64_t insns0 = 0, cycles0 = 0;
    // One pass of the wait is a load (2), a compare (1) and a taken branch
    // (2): 5 cycles for 3 instructions.
    const std::uint64_t cycles = instructions * 5 / 3;
    // From reset to the wait untimed, then the wait itself timed.
    std::vector<double> t;
    for (int i = 0; i < runs; ++i) {
        run_into_frame_start_wait(m);
        insns0 = m.cpu().instructions();
        cycles0 = m.clock().cycles;
        const auto a = std::chrono::steady_clock::now();
        m.run(cycles);
        t.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count());
    }
    std::sort(t.begin(), t.end());
    r.wall = {t.front(), t[t.size() / 2], runs};
    r.instructions = m.cpu().instructions() - insns0;
    r.cycles = m.clock().cycles - cycles0;
    const std::uint32_t pc = m.cpu().pc();
    const auto& sym = m.image().symbol("Camera_Capture");
    if (pc < sym.address() || pc >= sym.address() + sym.size) throw std::runtime_error("the firmware left its frame-start wait");
    return r;
}

// ---------------------------------------------------------------------------
// QEMU
// ---------------------------------------------------------------------------

// Starts a program (found on PATH unless the name holds a '/') with no
// input and its output (stdout and stderr) written to `out`, /dev/null by
// default; returns its pid.
pid_t spawn(std::vector<std::string> args, const std::string& out = "/dev/null") {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid;
    const int e = posix_spawnp(&pid, args[0].c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (e != 0) throw std::runtime_error("cannot start " + args[0] + ": " + std::string(std::strerror(e)));
    return pid;
}

// Waits for a program started by spawn(); returns its exit status (-1 if
// it did not exit normally).
int wait_for(pid_t pid, const std::string& name) {
    int st = 0;
    if (waitpid(pid, &st, 0) < 0) throw std::runtime_error("waitpid on " + name + " failed");
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

int spawn_wait(std::vector<std::string> args) {
    const std::string name = args[0];
    return wait_for(spawn(std::move(args)), name);
}

// QEMU on the image, to its semihosting exit.
int qemu_once(const std::string& image) {
    return spawn_wait({"qemu-system-arm", "-M", "lm3s811evb", "-semihosting", "-nographic", "-monitor", "none", "-serial",
                       "null", "-kernel", image});
}

// The command line itself, as a user runs it (process start-up included).
bench::WallTime cli_run(const std::string& cli, const std::string& elf, const char* mode, const std::string& engine, int runs) {
    return bench::time_runs(
        [&] {
            if (spawn_wait({cli, "run", elf, "--mode", mode, "--frames", std::to_string(default_frames(std::string_view(mode))), "--engine", engine, "-q"}) != 0)
                throw std::runtime_error(cli + " run failed");
        },
        runs);
}

struct QemuRun {
    bench::WallTime wall;  // the whole process
    int status = -1;
};
QemuRun qemu_run(const std::string& image, int runs) {
    QemuRun q;
    q.wall = bench::time_runs([&] { q.status = qemu_once(image); }, runs);
    return q;
}

// ---------------------------------------------------------------------------
// Unicorn
// ---------------------------------------------------------------------------

#ifdef TESSMERE_BENCH_UNICORN
// Cycles of each instruction of the image, by its class, after the core's
// table (cycles.h): loads 2, stores 1-2, LDM/STM/PUSH/POP 1+N, branches 2
// (taken), multiply-accumulate 2, divides ~6, everything else 1. Good
// enough to stand for the work a cycle-counting hook does.
std::vector<std::uint8_t> cycle_table(const sim::elf::Image& img) {
    std::vector<std::uint8_t> flash(sim::kFlashSize, 0xFF);
    img.place(0, flash);
    std::vector<std::uint8_t> cost(sim::kFlashSize / 2, 1);
    csh h;
    if (cs_open(CS_ARCH_ARM, cs_mode(CS_MODE_THUMB | CS_MODE_MCLASS), &h) != CS_ERR_OK) return cost;
    cs_option(h, CS_OPT_DETAIL, CS_OPT_ON);
    for (const auto& seg : img.segments) {
        if (seg.addr >= sim::kFlashSize || !(seg.flags & 1)) continue;
        cs_insn* insn = nullptr;
        const std::size_t n = cs_disasm(h, flash.data() + seg.addr, seg.filesz, seg.addr, 0, &insn);
        for (std::size_t i = 0; i < n; ++i) {
            const std::string m = insn[i].mnemonic;
            unsigned c = 1;
            if (m.rfind("ldm", 0) == 0 || m.rfind("stm", 0) == 0 || m == "push" || m == "pop")
                c = 1 + insn[i].detail->arm.op_count;
            else if (m.rfind("ldr", 0) == 0) c = 2;
            else if (m.rfind("str", 0) == 0) c = insn[i].detail->arm.op_count > 2 ? 2 : 1;
            else if (m[0] == 'b' && m != "bic" && m != "bics" && m != "bfi" && m != "bfc") c = 2;
            else if (m.rfind("cb", 0) == 0 || m.rfind("tb", 0) == 0) c = 2;
            else if (m == "mla" || m == "mls") c = 2;
            else if (m == "sdiv" || m == "udiv") c = 6;
            cost[insn[i].address >> 1] = std::uint8_t(c);
        }
        cs_free(insn, n);
    }
    cs_close(&h);
    return cost;
}

struct UnicornRun {
    bench::WallTime wall;
    std::uint64_t hooked_instructions = 0, cycles = 0;
    int status = -1;
    std::uint32_t result = 0;
};

UnicornRun unicorn_run(const std::string& image, bool hook, int runs) {
    const sim::elf::Image img = sim::elf::load(image);
    std::vector<std::uint8_t> flash(sim::kFlashSize, 0xFF);
    img.place(0, flash);
    const std::vector<std::uint8_t> cost = cycle_table(img);
    std::uint32_t sp, reset;
    std::memcpy(&sp, &flash[0], 4);
    std::memcpy(&reset, &flash[4], 4);
    const auto* result_sym = img.find("bench_result");

    struct State {
        uc_engine* uc;
        const std::uint8_t* cost;
        std::uint64_t insns = 0, cycles = 0;
        int status = -1;
    };
    UnicornRun u;
    std::vector<double> t;
    for (int rep = 0; rep < runs; ++rep) {
        State s{};
        s.cost = cost.data();
        if (uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &s.uc) != UC_ERR_OK) throw std::runtime_error("uc_open failed");
        uc_ctl_set_cpu_model(s.uc, UC_CPU_ARM_CORTEX_M3);
        uc_mem_map(s.uc, 0, sim::kFlashSize, UC_PROT_READ | UC_PROT_EXEC);
        uc_mem_map(s.uc, sim::kSramBase, sim::kSramSize, UC_PROT_ALL);
        uc_mem_write(s.uc, 0, flash.data(), flash.size());
        uc_reg_write(s.uc, UC_ARM_REG_SP, &sp);
        uc_hook hi, hc;
        // Semihosting: BKPT 0xAB reaches the host as interrupt 7.
        uc_hook_add(s.uc, &hi, UC_HOOK_INTR,
                    reinterpret_cast<void*>(+[](uc_engine* uc, std::uint32_t intno, void* user) {
                        auto* st = static_cast<State*>(user);
                        std::uint32_t r0 = 0, r1 = 0;
                        uc_reg_read(uc, UC_ARM_REG_R0, &r0);
                        uc_reg_read(uc, UC_ARM_REG_R1, &r1);
                        if (intno == 7 && r0 == 0x20) {
                            std::uint32_t block[2] = {};
                            uc_mem_read(uc, r1, block, sizeof block);
                            st->status = block[0] == 0x20026 ? int(block[1]) : 1;
                        } else if (intno == 7 && r0 == 0x18) {
                            st->status = r1 == 0x20026 ? 0 : 1;
                        }
                        uc_emu_stop(uc);
                    }),
                    &s, 1, 0);
        if (hook)
            uc_hook_add(s.uc, &hc, UC_HOOK_CODE,
                        reinterpret_cast<void*>(+[](uc_engine*, std::uint64_t addr, std::uint32_t, void* user) {
                            auto* st = static_cast<State*>(user);
                            ++st->insns;
                            st->cycles += st->cost[(addr & (sim::kFlashSize - 1)) >> 1];
                        }),
                        &s, 1, 0);
        const auto a = std::chrono::steady_clock::now();
        const uc_err e = uc_emu_start(s.uc, reset | 1, 0xFFFFFFFF, 0, 0);
        t.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count());
        if (e != UC_ERR_OK) throw std::runtime_error(std::string("Unicorn: ") + uc_strerror(e));
        u.hooked_instructions = s.insns;
        u.cycles = s.cycles;
        u.status = s.status;
        if (result_sym) uc_mem_read(s.uc, result_sym->address(), &u.result, 4);
        uc_close(s.uc);
    }
    std::sort(t.begin(), t.end());
    u.wall = {t.front(), t[t.size() / 2], runs};
    return u;
}
#endif

std::string ratio(double x) { return fmt::format("{:.2f}x", x); }

sim::MachineConfig poll_config() {
    sim::MachineConfig c;
    c.board.camera_present = false;
    c.skip = false;
    return c;
}

bool is_cpu_image(const std::string& name) {
    for (const char* n : kCpuImages)
        if (name == n) return true;
    return false;
}

// --jit-block NAME: the longest block the translator made of a CPU-bound
// image in its first 3 M cycles, guest instructions and host code side by
// side (capstone).
int show_jit_block(const std::string& name, const std::string& images) {
#ifdef SIM_HAVE_JIT
    sim::MachineConfig config;
    config.engine = sim::Cpu::Engine::Jit;
    sim::Machine m(config);
    m.load(images + "/" + name + ".elf");
    m.reset();
    m.run(3'000'000);
    const auto& jit = *m.cpu().internals().jit;
    const sim::core::jit::Block* best = nullptr;
    for (std::size_t i = 0; i < jit.blocks(); ++i)
        if (!best || jit.block(i).insns > best->insns) best = &jit.block(i);
    if (!best) {
        std::fprintf(stderr, "bench-sim: --jit-block %s: no block translated\n", name.c_str());
        return 1;
    }
    csh arm, x86;
    if (cs_open(CS_ARCH_ARM, cs_mode(CS_MODE_THUMB | CS_MODE_MCLASS), &arm) != CS_ERR_OK || cs_open(CS_ARCH_X86, CS_MODE_64, &x86) != CS_ERR_OK)
        return 1;
    std::vector<std::uint8_t> guest(best->insns * 4 + 4);
    m.cpu().read_memory(best->start, guest.data(), std::uint32_t(guest.size()));
    cs_insn* in = nullptr;
    const std::size_t n = cs_disasm(arm, guest.data(), guest.size(), best->start, best->insns, &in);
    std::printf("%s: block at 0x%08X, %u guest instructions, %zu bytes of x86-64 code (of %zu blocks)\n", name.c_str(), best->start,
                best->insns, best->size, jit.blocks());
    for (std::size_t i = 0; i < n; ++i) std::printf("  %08llX  %-8s %s\n", (unsigned long long)in[i].address, in[i].mnemonic, in[i].op_str);
    cs_free(in, n);
    const std::size_t h = cs_disasm(x86, best->bytes, best->size, 0, 0, &in);
    std::printf("host code:\n");
    for (std::size_t i = 0; i < h; ++i) std::printf("  %4llx  %-6s %s\n", (unsigned long long)in[i].address, in[i].mnemonic, in[i].op_str);
    cs_free(in, h);
    cs_close(&arm);
    cs_close(&x86);
    return 0;
#else
    std::fprintf(stderr, "bench-sim: --jit-block %s: this build has no translator\n", name.c_str());
    return 2;
#endif
}

int run_only(const std::string& what, const std::string& elf, const std::string& images, int runs) {
    double best = 0;
    std::uint64_t n = 0;
    if (what == "timed" || what == "lockstep") {
        const DefaultRun d = default_run(elf, what == "timed" ? sim::camera::Mode::Timed : sim::camera::Mode::Lockstep, runs);
        best = d.wall.best, n = d.instructions;
        std::printf("%s: %.3f s simulated, %.1fx real time, %.1f%% of the cycles skipped ahead\n", what.c_str(), d.sim_s,
                    d.sim_s / best, 100.0 * double(d.skipped_cycles) / double(d.cycles));
    } else if (is_cpu_image(what) || what == "poll") {
        const std::string image = images + "/" + what + ".elf";
        const ImageRun r = what == "poll" ? machine_run(image, poll_config(), false, runs) : machine_run(image, {}, true, runs);
        best = r.wall.best, n = r.instructions;
    } else if (what == "wait") {
        const ImageRun r = firmware_wait(elf, 30'000'000, runs);
        best = r.wall.best, n = r.instructions;
    } else {
        std::fprintf(stderr, "bench-sim: --only %s: not a workload (timed, lockstep, poll, wait, list, matrix, state, crc, convert)\n",
                     what.c_str());
        return 2;
    }
    std::printf("%s: %llu instructions, best %s, %.0f MIPS\n", what.c_str(), (unsigned long long)n, fmt_s(best).c_str(),
                double(n) / best / 1e6);
    return 0;
}


// ---------------------------------------------------------------------------
// --why: host instructions per guest instruction, counted by callgrind
// ---------------------------------------------------------------------------

// Each workload's slice is run in a child bench-sim (--why-slice) under
// valgrind --tool=callgrind, which collects only inside measured_slice():
// set-up, loading and the reset are not counted. Callgrind counts the host
// instructions exactly, so the figure is the same under any load.
constexpr std::uint64_t kSliceCycles = 3'000'000;  // CPU-bound images, poll, wait
const char* const kWhyWorkloads[] = {"timed", "lockstep", "list", "matrix", "state", "crc", "convert", "poll", "wait"};

[[gnu::noinline]] void measured_slice(const std::function<void()>& fn) { fn(); }

// The child's side: runs NAME's slice as the table runs that workload and
// writes "instructions cycles" to `out`.
int why_slice(const std::string& name, const std::string& elf, const std::string& images, const std::string& out) {
    std::uint64_t insns = 0, cycles = 0;
    if (name == "timed" || name == "lockstep") {
        sim::RunOptions o;
        o.firmware = elf;
        o.mode = name == "timed" ? sim::camera::Mode::Timed : sim::camera::Mode::Lockstep;
        o.frames = default_frames(o.mode);  // the table's own run
        o.quiet = true;
        std::ostringstream sink;
        sim::RunResult r;
        measured_slice([&] { r = sim::run(o, sink); });
        insns = r.summary.value("instructions", std::uint64_t(0));
        cycles = r.cycles;
    } else if (is_cpu_image(name) || name == "poll") {
        const bool poll = name == "poll";
        sim::Machine m(poll ? poll_config() : sim::MachineConfig{});
        m.load(images + "/" + name + ".elf");
        m.cpu().set_settle_detection(!poll);
        m.reset();
        measured_slice([&] { m.run(kSliceCycles); });
        insns = m.cpu().instructions();
        cycles = m.clock().cycles;
    } else if (name == "wait") {
        auto machine = firmware_without_camera(elf);
        sim::Machine& m = *machine;
        run_into_frame_start_wait(m);
        const std::uint64_t i0 = m.cpu().instructions(), c0 = m.clock().cycles;
        measured_slice([&] { m.run(kSliceCycles); });
        insns = m.cpu().instructions() - i0;
        cycles = m.clock().cycles - c0;
    } else {
        std::fprintf(stderr, "bench-sim: --why-slice %s: not a workload\n", name.c_str());
        return 2;
    }
    std::ofstream f(out);
    f << insns << ' ' << cycles << '\n';
    return f ? 0 : 1;
}

bool on_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "");
    for (std::string d; std::getline(dirs, d, ':');)
        if (!d.empty() && access((d + "/" + program).c_str(), X_OK) == 0) return true;
    return false;
}

std::string read_file(const std::string& path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

struct WhyResult {
    std::string name;
    std::uint64_t instructions = 0, cycles = 0;
    bench::callgrind::Profile profile;
    std::vector<bench::callgrind::Part> parts;
    std::vector<bench::callgrind::FunctionCost> top;  // costliest first, by short name
    double per(std::uint64_t host) const { return double(host) / double(instructions); }
};

bool is_default_run(const std::string& name) { return name == "timed" || name == "lockstep"; }

// Runs every workload's slice under callgrind and reads the counts back;
// nothing (after saying why) if valgrind is not there.
std::optional<std::vector<WhyResult>> measure_why(const std::string& elf, const std::string& images, double& seconds) {
    for (const char* tool : {"valgrind", "callgrind_annotate"})
        if (!on_path(tool)) {
            std::fprintf(stderr,
                         "bench-sim: --why needs %s (valgrind's callgrind counts the host instructions), which is not on "
                         "PATH: install the Debian package valgrind (tools/setup.sh lists it)\n",
                         tool);
            return std::nullopt;
        }
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string tmpl = (std::filesystem::temp_directory_path() / "bench-sim-why.XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("cannot make a temporary directory: " + std::string(std::strerror(errno)));
    const std::filesystem::path dir = tmpl;
    struct Child {
        std::string name;
        pid_t pid;
    };
    // All slices at once: each is one process, and callgrind's counts do
    // not depend on what else runs.
    std::fprintf(stderr, "bench-sim --why: %zu workloads under callgrind (a few seconds)...\n", std::size(kWhyWorkloads));
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<Child> children;
    for (const char* name : kWhyWorkloads) {
        const std::string base = (dir / name).string();
        std::vector<std::string> args;
        for (const std::string& a :
             {std::string("valgrind"), std::string("--tool=callgrind"), "--callgrind-out-file=" + base + ".cg",
              std::string("--collect-atstart=no"), std::string("--toggle-collect=*measured_slice*"), self,
              std::string("--why-slice"), std::string(name), base + ".txt", std::string("--elf"), elf, std::string("--images"),
              images})
            args.push_back(a);
        children.push_back({name, spawn(args, base + ".log")});
    }
    std::string failed;
    for (const auto& c : children)
        if (wait_for(c.pid, "valgrind") != 0) failed += fmt::format("{}:\n{}\n", c.name, read_file((dir / (c.name + ".log")).string()));
    if (!failed.empty()) {
        std::filesystem::remove_all(dir);
        throw std::runtime_error("a slice under callgrind failed:\n" + failed);
    }

    std::vector<WhyResult> results;
    for (const char* name : kWhyWorkloads) {
        const std::string base = (dir / name).string();
        if (wait_for(spawn({"callgrind_annotate", "--inclusive=no", "--threshold=100", "--auto=no", base + ".cg"}, base + ".ann"),
                     "callgrind_annotate") != 0)
            throw std::runtime_error(std::string("callgrind_annotate failed on the slice of ") + name);
        std::ifstream ann(base + ".ann");
        const bench::callgrind::Profile p = bench::callgrind::parse_annotate(ann);
        std::uint64_t insns = 0, cycles = 0;
        std::ifstream(base + ".txt") >> insns >> cycles;
        if (insns == 0) throw std::runtime_error(std::string("the slice of ") + name + " ran no instructions");
        WhyResult w{name, insns, cycles, p, bench::callgrind::split(p), {}};
        // The instances of one template together.
        for (const auto& f : p.functions) {
            const std::string n = bench::callgrind::short_name(f.name);
            auto it = std::find_if(w.top.begin(), w.top.end(), [&](const auto& x) { return x.name == n; });
            if (it == w.top.end()) w.top.push_back({n, f.self});
            else it->self += f.self;
        }
        std::sort(w.top.begin(), w.top.end(), [](const auto& x, const auto& y) { return x.self > y.self; });
        results.push_back(std::move(w));
    }
    std::filesystem::remove_all(dir);
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return results;
}

// One line: the figure and its split, for under a missed goal's row.
std::string why_line(const WhyResult& w) {
    std::string line = fmt::format("callgrind: {:.1f} host instructions a guest instruction:", w.per(w.profile.total));
    for (std::size_t i = 0; i < w.parts.size(); ++i)
        line += fmt::format("{} {} {:.1f}", i ? "," : "", w.parts[i].name, w.per(w.parts[i].cost));
    line += fmt::format("; most: {} {:.1f}", w.top.empty() ? "" : w.top[0].name, w.top.empty() ? 0.0 : w.per(w.top[0].self));
    return line;
}

void print_why(const std::vector<WhyResult>& results, double seconds) {
    std::vector<std::string> header = {"workload", "slice", "guest instructions", "host instructions", "per guest instr."};
    for (const auto& n : bench::callgrind::part_names()) header.push_back(n);
    bench::Table t("Host instructions per guest instruction (callgrind's count of host instructions, exact and "
                   "independent of the load; only inside the slice)",
                   header);
    for (const WhyResult& w : results) {
        const double per = w.per(w.profile.total);
        const bool poll = w.name == "poll" || w.name == "wait";
        std::vector<std::string> row = {
            w.name,
            is_default_run(w.name) ? fmt::format("run(), {} frames, {:.1f} ms simulated", default_frames(std::string_view(w.name)), double(w.cycles) / kCpuHz * 1e3)
                                   : fmt::format("{} cycles", w.cycles),
            std::to_string(w.instructions), std::to_string(w.profile.total),
            poll ? fmt::format("{:.1f} ({:.0f} a pass)", per, per * 3) : fmt::format("{:.1f}", per)};
        for (const auto& part : w.parts) row.push_back(fmt::format("{:.1f}", w.per(part.cost)));
        t.row(row);
        std::string line;
        if (is_default_run(w.name))
            line = fmt::format("{:.2f} M host instructions per simulated ms; ",
                               double(w.profile.total) / (double(w.cycles) / kCpuHz * 1e3) / 1e6);
        line += "most: ";
        for (std::size_t i = 0; i < std::min<std::size_t>(3, w.top.size()); ++i)
            line += fmt::format("{}{} {:.1f}", i ? ", " : "", w.top[i].name, w.per(w.top[i].self));
        t.line(line);
    }
    t.note("Figures are host instructions per guest instruction (for poll and wait also per pass of 3 instructions), split "
           "by the function they are spent in (its own count; inlined code counts in the function it is inlined into).");
    t.note("executors: the free functions of sim::core (executors, ALU helpers); dispatch: Core::run, the fast loop, "
           "exec_one; memory/bus: read_slow, write_slow, the bus, the memory watch; devices/camera: the peripherals, board, "
           "signals and camera; settle/poll: settle detection, poll and chain bookkeeping.");
    t.note("Slices: timed, lockstep: the whole of run(), as the table times it (loading and start-up included); the images: the first cycles from reset, settle detection on; poll, wait: skip and settle off; wait "
           "starts at the firmware's frame-start wait.");
    t.note("The goals these stand for: timed, lockstep: the default run's real-time factor; list..convert: half of QEMU's "
           "speed and 10x Unicorn's hook; poll: 5x QEMU's poll.");
    t.note(fmt::format("{:.0f} s under callgrind", seconds));
    t.print();
}

int run_why(const std::string& elf, const std::string& images) {
    double seconds = 0;
    const auto results = measure_why(elf, images, seconds);
    if (!results) return 1;
    print_why(*results, seconds);
    return 0;
}
}  // namespace

int main(int argc, char** argv) {
    std::string elf = std::string(TESSMERE_BUILD_DIR) + "/tessmere.elf";
    std::string images = BENCH_IMAGE_DIR;
    int runs = 5, pin = -1;
    std::string only, slice, slice_out, jit_block;
    bool why = false, explain = false;
    const char* usage =
        "usage: %s [--elf FILE] [--images DIR] [--runs N] [--pin CPU] [--engine E]\n"
        "          [--only WORKLOAD | --why | --explain | --jit-block IMAGE]\n"
        "  (no option)   the table: every workload in tessmere-sim, QEMU and Unicorn, goals met or MISSED;\n"
        "                a missed goal gets a line with its reason from this run's figures\n"
        "  --only W      one workload in tessmere-sim alone, N times (to put under a profiler)\n"
        "  --why         host instructions per guest instruction of each workload, counted by valgrind's\n"
        "                callgrind on a short slice, split into executors, dispatch, memory/bus,\n"
        "                devices/camera, settle/poll (needs valgrind; a few seconds)\n"
        "  --explain     the table, with --why's split under each missed goal, and --why's table after it\n"
        "  --pin CPU     this process and every emulator it starts on one CPU\n"
        "  --engine E    interp or jit: the engine of --only and --why (default: jit where built)\n"
        "  --jit-block W the longest translated block of a CPU-bound image, guest and host code\n"
        "  WORKLOAD: timed, lockstep, poll, wait, list, matrix, state, crc, convert\n";
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--only" && i + 1 < argc) only = argv[++i];
        else if (a == "--elf" && i + 1 < argc) elf = argv[++i];
        else if (a == "--images" && i + 1 < argc) images = argv[++i];
        else if (a == "--runs" && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
        else if (a == "--pin" && i + 1 < argc) pin = std::atoi(argv[++i]);
        else if (a == "--engine" && i + 1 < argc) {
            const std::string e = argv[++i];
            if (e != "interp" && e != "jit") {
                std::fprintf(stderr, "bench-sim: --engine %s: interp or jit\n", e.c_str());
                return 2;
            }
            g_engine = e == "jit" ? sim::Cpu::Engine::Jit : sim::Cpu::Engine::Interp;
        } else if (a == "--jit-block" && i + 1 < argc) jit_block = argv[++i];
        else if (a == "--why") why = true;
        else if (a == "--explain") explain = true;
        else if (a == "--why-slice" && i + 2 < argc) slice = argv[++i], slice_out = argv[++i];  // --why's child
        else if (a == "--help" || a == "-h") {
            std::printf(usage, argv[0]);
            return 0;
        } else {
            std::fprintf(stderr, usage, argv[0]);
            return 2;
        }
    }
    if (int(why) + int(explain) + int(!only.empty()) > 1) {
        std::fprintf(stderr, "bench-sim: --only, --why and --explain do not go together\n");
        return 2;
    }
    if (pin >= 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(pin, &set);
        if (sched_setaffinity(0, sizeof set, &set) != 0) {
            std::fprintf(stderr, "bench-sim: --pin %d: %s\n", pin, std::strerror(errno));
            return 2;
        }
    }
    std::vector<std::string> files = {elf, images + "/poll.elf", images + "/empty.elf"};
    for (const char* n : kCpuImages) files.push_back(images + "/" + n + ".elf");
    for (const auto& f : files)
        if (!std::filesystem::exists(f)) {
            std::fprintf(stderr, "bench-sim: %s: no such file (build the firmware and the bench images first)\n", f.c_str());
            return 2;
        }
    try {
        if (!slice.empty()) return why_slice(slice, elf, images, slice_out);
        if (why) return run_why(elf, images);
        if (!only.empty()) return run_only(only, elf, images, runs);
        if (!jit_block.empty()) return show_jit_block(jit_block, images);
        std::printf("bench-sim: %s, images in %s, best (median) of %d runs%s\n", elf.c_str(), images.c_str(), runs,
                    pin >= 0 ? fmt::format(", pinned to CPU {}", pin).c_str() : "");
        // tessmere-sim's rows under each engine it has (the interpreter, and
        // the translator where it is built); QEMU's and Unicorn's rows
        // compare with the default engine.
        std::vector<sim::Cpu::Engine> engines = {sim::Cpu::Engine::Interp};
        if (sim::Cpu::jit_available()) engines.push_back(sim::Cpu::Engine::Jit);
        const auto engine_name = [](sim::Cpu::Engine e) { return std::string(e == sim::Cpu::Engine::Jit ? "jit" : "interp"); };
        bench::Table t("Simulator speed", {"workload", "engine", "instructions", "wall best (median)", "MIPS",
                                            "sim MHz", "figure", "goal", ""});
        auto mips = [](std::uint64_t n, double s) { return fmt::format("{:.0f}", double(n) / s / 1e6); };
        auto mhz = [](std::uint64_t c, double s) { return fmt::format("{:.0f}", double(c) / s / 1e6); };
        // --explain: the callgrind split first (seconds), for under the
        // missed goals' rows.
        std::vector<WhyResult> why_results;
        double why_seconds = 0;
        if (explain) {
            auto r = measure_why(elf, images, why_seconds);
            if (!r) return 1;
            why_results = std::move(*r);
        }
        int missed = 0;
        auto check = [&missed](bool met) {
            missed += met ? 0 : 1;
            return bench::verdict(met);
        };
        // Under a missed goal's row: why, in this run's own figures.
        const char* const see_why = explain ? "" : "; bench-sim --why gives the host-instruction split";
        auto ns_per = [](double s, std::uint64_t n) { return s / double(n) * 1e9; };
        // The reason, and with --explain the workload's callgrind split.
        auto missed_line = [&](const std::string& workload, const std::string& reason) {
            t.line(reason);
            for (const WhyResult& w : why_results)
                if (w.name == workload) t.line(why_line(w));
        };

        // 1. The default run, in this process and as the command line.
        const std::string cli = (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "tessmere-sim").string();
        std::vector<std::pair<sim::camera::Mode, sim::Cpu::Engine>> default_runs;
        for (auto mode : {sim::camera::Mode::Timed, sim::camera::Mode::Lockstep})
            for (const sim::Cpu::Engine engine : engines) default_runs.emplace_back(mode, engine);
        for (const auto& [mode, engine] : default_runs) {
            g_engine = engine;
            const std::string en = engine_name(engine);
            const bool first = engine == engines.front();
            const DefaultRun d = default_run(elf, mode, runs);
            const double rt = d.sim_s / d.wall.best;
            const bool timed = mode == sim::camera::Mode::Timed;
            const double goal = timed ? kGoalRealTimeTimed : kGoalRealTimeLockstep;
            t.row({first ? fmt::format("default run, {}, {} frames ({:.3f} s simulated{})", sim::camera::mode_name(mode), default_frames(mode),
                                       d.sim_s, d.exact ? ", exact" : timed ? ", NOT exact" : "")
                         : std::string(),
                   fmt::format("tessmere-sim {}, run()", en), std::to_string(d.instructions), times(d.wall), mips(d.instructions, d.wall.best),
                   mhz(d.cycles, d.wall.best), fmt::format("{:.1f}x real time", rt), fmt::format(">= {:.0f}x", goal),
                   check(rt >= goal)});
            if (rt < goal)
                missed_line(sim::camera::mode_name(mode), fmt::format("missed: {:.1f} ns a guest instruction ({:.1f}% of the cycles skipped ahead) make {:.0f} "
                                   "simulated MHz; {:.0f}x real time needs {:.0f}{}",
                                   ns_per(d.wall.best, d.instructions), 100.0 * double(d.skipped_cycles) / double(d.cycles),
                                   double(d.cycles) / d.wall.best / 1e6, goal, goal * kCpuHz / 1e6, see_why));
            if (first)
                t.note(fmt::format("default run, {}: {:.1f}% of the cycles skipped ahead over waits", sim::camera::mode_name(mode),
                                   100.0 * double(d.skipped_cycles) / double(d.cycles)));
            if (timed) {
                // The memory watch (on by default: stray writes, stack depth)
                // sees every SRAM write.
                const DefaultRun n = default_run(elf, mode, runs, false);
                t.row({"", fmt::format("tessmere-sim {}, run(), no memory watch", en), "", times(n.wall), mips(n.instructions, n.wall.best),
                       mhz(n.cycles, n.wall.best), fmt::format("{:.1f}x real time", n.sim_s / n.wall.best), "", ""});
            }
            if (std::filesystem::exists(cli)) {
                const bench::WallTime w = cli_run(cli, elf, sim::camera::mode_name(mode), en, runs);
                t.row({"", fmt::format("tessmere-sim {} command line", en), "", times(w), "", mhz(d.cycles, w.best),
                       fmt::format("{:.1f}x real time", d.sim_s / w.best), "", ""});
            }
        }

        g_engine = sim::Cpu::kDefaultEngine;

        // 2. CPU-bound images.
        const QemuRun q0 = qemu_run(images + "/empty.elf", runs);
        t.note(fmt::format("QEMU start-up (an image that exits at once): {}, taken off every QEMU time", fmt_s(q0.wall.best)));
        for (const char* name : kCpuImages) {
            const std::string image = images + "/" + name + ".elf";
            const QemuRun qc = qemu_run(image, runs);
            const double qemu_cpu = std::max(qc.wall.best - q0.wall.best, 1e-6);
            // Under each engine; the rows after compare with the default one.
            ImageRun sc, interp;
            for (const sim::Cpu::Engine engine : engines) {
                g_engine = engine;
                const ImageRun e = machine_run(image, {}, true, runs);
                const bool first = engine == engines.front();
                if (engine == sim::Cpu::kDefaultEngine) sc = e;
                if (first) interp = e;
                // The engines must agree to the cycle.
                if (e.cycles != interp.cycles || e.instructions != interp.instructions || e.result != interp.result) {
                    ++missed;
                    t.note(fmt::format("{}: the engines DISAGREE: cycles {} / {}, instructions {} / {}", name, interp.cycles,
                                       e.cycles, interp.instructions, e.instructions));
                }
                const double vs_qemu = qemu_cpu / e.wall.best;  // our speed as a share of QEMU's
                t.row({first ? fmt::format("CPU-bound image ({})", name) : std::string(),
                       fmt::format("tessmere-sim {}", engine_name(engine)), std::to_string(e.instructions), times(e.wall),
                       mips(e.instructions, e.wall.best), mhz(e.cycles, e.wall.best),
                       fmt::format("{} of QEMU's speed", ratio(vs_qemu)), fmt::format(">= {:.2f}x", 1 / kGoalVsQemuCpu),
                       check(e.wall.best <= kGoalVsQemuCpu * qemu_cpu)});
                if (e.wall.best > kGoalVsQemuCpu * qemu_cpu)
                    missed_line(name, fmt::format("missed: {:.2f} ns a guest instruction here, {:.2f} in QEMU (which translates to host code); "
                                       "half of its speed needs <= {:.2f}{}",
                                       ns_per(e.wall.best, e.instructions), ns_per(qemu_cpu, e.instructions),
                                       kGoalVsQemuCpu * ns_per(qemu_cpu, e.instructions), see_why));
            }
            g_engine = sim::Cpu::kDefaultEngine;
            t.row({"", "QEMU (less start-up)", "", fmt_s(qemu_cpu), mips(sc.instructions, qemu_cpu), "",
                   fmt::format("process {}", fmt_s(qc.wall.best)), "", ""});
            std::string agree_note = fmt::format("{}: exit status {} (tessmere-sim) {} (QEMU)", name, sc.status, qc.status);
            bool agree = sc.status == qc.status;
#ifdef TESSMERE_BENCH_UNICORN
            const UnicornRun u0 = unicorn_run(image, false, runs), u1 = unicorn_run(image, true, runs);
            t.row({"", "Unicorn, no hook", "", times(u0.wall), mips(sc.instructions, u0.wall.best), "",
                   fmt::format("{} tessmere-sim {}'s time", ratio(u0.wall.best / sc.wall.best), engine_name(sim::Cpu::kDefaultEngine)), "", ""});
            t.row({"", "Unicorn, cycle-counting code hook", std::to_string(u1.hooked_instructions), times(u1.wall),
                   mips(u1.hooked_instructions, u1.wall.best), mhz(u1.cycles, u1.wall.best),
                   fmt::format("{} tessmere-sim {}'s time", ratio(u1.wall.best / sc.wall.best), engine_name(sim::Cpu::kDefaultEngine)),
                   fmt::format(">= {:.0f}x", kGoalVsUnicornHook), check(u1.wall.best >= kGoalVsUnicornHook * sc.wall.best)});
            if (u1.wall.best < kGoalVsUnicornHook * sc.wall.best)
                missed_line(name, fmt::format("missed: {:.2f} ns a guest instruction here, {:.2f} in Unicorn with its hook; {:.0f}x needs <= {:.2f}{}",
                                   ns_per(sc.wall.best, sc.instructions), ns_per(u1.wall.best, sc.instructions), kGoalVsUnicornHook,
                                   ns_per(u1.wall.best, sc.instructions) / kGoalVsUnicornHook, see_why));
            agree_note += fmt::format(" {} / {} (Unicorn); result 0x{:08X} (tessmere-sim) 0x{:08X} (Unicorn)", u0.status,
                                      u1.status, sc.result, u1.result);
            agree = agree && sc.status == u0.status && sc.status == u1.status && sc.result == u1.result;
            // Unicorn's code hook does not see IT instructions (QEMU folds
            // them into the instructions they make conditional).
            if (u1.hooked_instructions != sc.instructions)
                agree_note += fmt::format("; {} IT instructions not hooked", sc.instructions - u1.hooked_instructions);
#endif
            if (!agree) ++missed;
            t.note(agree_note + (agree ? "" : "  DISAGREE"));
        }
#ifndef TESSMERE_BENCH_UNICORN
        t.note("Unicorn: not built (libunicorn-dev not found)");
#endif

        // 3. MMIO-bound.
        const QemuRun qp = qemu_run(images + "/poll.elf", runs);
        const double qemu_poll = std::max(qp.wall.best - q0.wall.best, 1e-6);
        ImageRun sp;
        for (const sim::Cpu::Engine engine : engines) {
            g_engine = engine;
            const ImageRun e = machine_run(images + "/poll.elf", poll_config(), false, runs);
            if (engine == sim::Cpu::kDefaultEngine) sp = e;
            const double ns_sim = e.wall.best / double(e.instructions) * 3e9, ns_qemu = qemu_poll / double(e.instructions) * 3e9;
            t.row({engine == engines.front() ? "MMIO poll image (PA4), skip and settle off" : "",
                   fmt::format("tessmere-sim {}", engine_name(engine)), std::to_string(e.instructions), times(e.wall),
                   mips(e.instructions, e.wall.best), mhz(e.cycles, e.wall.best),
                   fmt::format("{} faster than QEMU", ratio(qemu_poll / e.wall.best)), fmt::format(">= {:.0f}x", kGoalVsQemuPoll),
                   check(qemu_poll >= kGoalVsQemuPoll * e.wall.best)});
            if (qemu_poll < kGoalVsQemuPoll * e.wall.best)
                missed_line("poll", fmt::format("missed: {:.1f} ns a pass here, {:.1f} in QEMU; {:.0f}x needs <= {:.1f}{}", ns_sim, ns_qemu,
                                   kGoalVsQemuPoll, ns_qemu / kGoalVsQemuPoll, see_why));
        }
        g_engine = sim::Cpu::kDefaultEngine;
        const ImageRun fw = firmware_wait(elf, sp.instructions, runs);
        const double ns_sim = sp.wall.best / double(sp.instructions) * 3e9, ns_qemu = qemu_poll / double(sp.instructions) * 3e9;
        t.row({"", "QEMU (less start-up)", "", fmt_s(qemu_poll), mips(sp.instructions, qemu_poll), "",
               fmt::format("{:.1f} ns a pass (ours {:.1f})", ns_qemu, ns_sim), "", ""});
        t.row({"firmware frame-start wait, no camera, skip and settle off", "tessmere-sim", std::to_string(fw.instructions),
               times(fw.wall), mips(fw.instructions, fw.wall.best), mhz(fw.cycles, fw.wall.best),
               fmt::format("{} faster than QEMU's poll", ratio(qemu_poll / fw.wall.best * double(fw.instructions) / double(sp.instructions))),
               "", ""});
        t.note(fmt::format("At {:.0f} MHz the default run is real time at {:.0f} simulated MHz; a poll pass is 3 instructions.",
                           kCpuHz / 1e6, kCpuHz / 1e6));
        t.note(fmt::format("goals: {}", missed ? fmt::format("{} missed or disagreeing", missed) : "all met"));
        t.print();
        if (explain) print_why(why_results, why_seconds);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench-sim: %s\n", e.what());
        return 1;
    }
}
