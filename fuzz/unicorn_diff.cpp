// Differential fuzzing of the core against Unicorn (QEMU's Cortex-M3 as a
// library): random streams of plain instructions run on both from the same
// registers, flags and SRAM; after each stream r0-r14, N Z C V Q and all of
// SRAM must agree.
//
//   unicorn_diff [--instructions N] [--seed S] [--per-stream K]
//
// Instructions are drawn encoding by encoding from our decoder's encoding
// table (every row equally often), with random operand bits, and kept when
// our decoder takes them for that row. Left out, because Unicorn cannot be
// compared there (no M-profile exceptions; its code hook does not fire in a
// failed IT block) or because they leave the stream: branches and anything
// that writes the PC, IT, exception-raising and system instructions (SVC,
// BKPT, UDF, CPS, MSR, MRS, WFI/WFE/SEV, hints), exclusive accesses, SP
// arithmetic, and operands in r13/r15 other than the base of a load or
// store (SP: PUSH/POP and the 16-bit SP-relative forms, none of which can
// leave SP unaligned; PC: literal loads). A load or
// store with another base register gets that register set
// to an SRAM address first (and its index register to a small value), so
// every access lands in SRAM. The seed is printed first, and a mismatch
// prints the stream, so any run replays with --seed.
#include <unicorn/unicorn.h>

#include "tests/common/unicorn_reference.h"

#include <array>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "sim/bus/bus.h"
#include "sim/common/clock.h"
#include "sim/core/core.h"
#include "sim/core/cpu.h"

namespace {

using reference::kFlagMask;
constexpr std::uint32_t kCode = 0x2000;          // in flash
constexpr std::uint32_t kStackStart = 0x20001000;

using reference::State;
using reference::diff;

using reference::Reference;

class Ours {
public:
    sim::Clock clock;
    sim::Bus bus{clock};
    sim::Cpu cpu{bus, clock};
    void write_code(std::uint32_t addr, const std::vector<std::uint8_t>& code) {
        cpu.write_memory(addr, code.data(), std::uint32_t(code.size()));
    }
    bool run(const State& s, std::uint32_t end, State& out) {
        cpu.reset();
        std::copy(s.sram.begin(), s.sram.end(), bus.sram.begin());
        for (unsigned i = 0; i < 15; ++i) cpu.set_reg(i, s.r[i]);
        cpu.set_special(sim::SpecialReg::XPSR, (s.flags & kFlagMask) | (1u << 24));
        cpu.set_reg(15, kCode);
        const auto why = cpu.run(100000);
        for (unsigned i = 0; i < 15; ++i) out.r[i] = cpu.reg(i);
        out.flags = cpu.xpsr() & kFlagMask;
        std::copy(bus.sram.begin(), bus.sram.end(), out.sram.begin());
        return why == sim::StopReason::BkptInstruction && cpu.pc() == end;
    }
};

bool has(const char* name, const char* part) { return std::strstr(name, part) != nullptr; }

// movw/movt rd, #v
void load_constant(std::vector<std::uint16_t>& out, unsigned rd, std::uint32_t v) {
    auto enc = [&](std::uint16_t base, std::uint32_t imm16) {
        out.push_back(std::uint16_t(base | ((imm16 >> 11) & 1) << 10 | (imm16 >> 12)));
        out.push_back(std::uint16_t(((imm16 >> 8) & 7) << 12 | rd << 8 | (imm16 & 0xFF)));
    };
    enc(0xF240, v & 0xFFFF);
    enc(0xF2C0, v >> 16);
}

class Generator {
public:
    explicit Generator(std::uint64_t seed) : rng_(seed) {
        for (const auto& row : sim::core::encoding_table()) {
            const char* n = row.name;
            bool banned = false;
            for (const char* b : {"BX", "BLX", "to PC", "B T", "BL ", "CBZ", "CBNZ", "TB", "IT", "SVC", "BKPT", "UDF",
                                  "WF", "SEV", "CPS", "MSR", "MRS", "(SP plus", "(SP minus", "oprocessor", "EX",
                                  "hint", "NOP", "YIELD", "DBG"})
                banned |= has(n, b);
            rows_.push_back({row, banned});
        }
        probe_.flash.fill(0);
    }

    // One instruction, with the set-up of its address registers. False if
    // the random encoding is not one to compare.
    bool next(std::vector<std::uint16_t>& out, std::string& what) {
        const auto& [row, banned] = rows_[rng_() % rows_.size()];
        if (banned) return false;
        const std::uint32_t raw = row.match | (std::uint32_t(rng_()) & ~row.mask);
        const std::uint16_t hw[2] = {std::uint16_t(row.len == 4 ? raw >> 16 : raw), std::uint16_t(raw)};
        std::memcpy(&probe_.flash[0x100], hw, row.len);
        sim::core::Decoded d;
        const int i = sim::core::decode_for_test(probe_, 0x100, d);
        if (i < 0 || std::strcmp(sim::core::encoding_table()[std::size_t(i)].name, row.name) != 0) return false;
        const char* n = row.name;
        const bool mem = has(n, "LDR") || has(n, "STR") || has(n, "LDM") || has(n, "STM") || has(n, "PUSH") ||
                         has(n, "POP") || has(n, "PLD") || has(n, "PLI");
        const bool stack = has(n, "PUSH") || has(n, "POP");
        const bool literal = has(n, "literal");
        const bool compare = has(n, "TST") || has(n, "TEQ") || has(n, "CMP") || has(n, "CMN");
        // Registers: r0-r12 only, but for SP as the base of a load or store,
        // PC as the base of a literal load, and rd = PC where it means a compare.
        if (d.rd >= 13 && !(compare && d.rd == 15)) return false;
        const bool sp_base = mem && d.rn == 13 && (stack || row.len == 2) && !has(n, "(register)");
        if (d.rn >= 13 && !sp_base && !(literal && d.rn == 15)) return false;
        if (d.rm >= 13 || d.ra >= 13) return false;
        if (mem && (has(n, "LDM") || has(n, "POP")) && (d.imm & 0x8000)) return false;  // loads the PC
        if (mem && (has(n, "LDM") || has(n, "STM") || stack) && (d.imm & 0x2000)) return false;  // SP in the list
        std::vector<std::uint16_t> code;
        if (mem && !stack && !literal && d.rn != 13) {
            const bool indexed = has(n, "(register)");
            if (indexed && d.rm == d.rn) return false;
            load_constant(code, d.rn, 0x20000800 + std::uint32_t(rng_() % 0x100) * 4);
            if (indexed) load_constant(code, d.rm, std::uint32_t(rng_() % 64));
        }
        if (row.len == 4) code.push_back(std::uint16_t(raw >> 16));
        code.push_back(std::uint16_t(raw));
        out.insert(out.end(), code.begin(), code.end());
        char buf[160];
        std::snprintf(buf, sizeof buf, "%-40s %0*X", n, int(row.len * 2), raw);
        what = buf;
        return true;
    }

    std::mt19937_64& rng() { return rng_; }
    std::size_t comparable_rows() const {
        std::set<std::string> names;
        for (const auto& e : rows_)
            if (!e.banned) names.insert(e.row.name);
        return names.size();
    }

private:
    struct Entry {
        sim::core::EncodingInfo row;
        bool banned;
    };
    std::mt19937_64 rng_;
    std::vector<Entry> rows_;
    sim::Clock probe_clock_;
    sim::Bus probe_{probe_clock_};
};

State random_state(std::mt19937_64& rng) {
    State s;
    static const std::uint32_t edge[] = {0, 1, 2, 31, 32, 33, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0xFFFFFFFE, 0xFFFF,
                                         0x8000, 0x12345678};
    for (int i = 0; i < 13; ++i) s.r[i] = rng() % 3 ? std::uint32_t(rng()) : edge[rng() % (sizeof edge / 4)];
    s.r[13] = kStackStart;
    s.r[14] = 0x12345679;
    s.flags = std::uint32_t(rng()) & kFlagMask;
    for (auto& b : s.sram) b = std::uint8_t(rng());
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    std::uint64_t total = 1'000'000, seed = std::random_device{}() | std::uint64_t(std::random_device{}()) << 32;
    unsigned per_stream = 12;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::uint64_t {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "unicorn_diff: %s needs a value\n", a.c_str());
                std::exit(2);
            }
            char* end = nullptr;
            const std::uint64_t v = std::strtoull(argv[++i], &end, 0);
            if (!end || *end) {
                std::fprintf(stderr, "unicorn_diff: %s: '%s' is not a number\n", a.c_str(), argv[i]);
                std::exit(2);
            }
            return v;
        };
        if (a == "--instructions") total = value();
        else if (a == "--seed") seed = value();
        else if (a == "--per-stream") per_stream = unsigned(value());
        else {
            std::fprintf(stderr, "usage: unicorn_diff [--instructions N] [--seed S] [--per-stream K]\n");
            return 2;
        }
    }
    if (per_stream == 0 || per_stream > 64) {
        std::fprintf(stderr, "unicorn_diff: --per-stream must be 1 to 64\n");
        return 2;
    }
    std::printf("unicorn_diff: seed %" PRIu64 " (replay with --seed %" PRIu64 ")\n", seed, seed);
    std::fflush(stdout);

    const auto t0 = std::chrono::steady_clock::now();
    Generator gen(seed);
    std::unique_ptr<Reference> reference;
    try {
        reference = std::make_unique<Reference>();
    } catch (const std::runtime_error&) {
        std::fprintf(stderr, "unicorn_diff: cannot open Unicorn\n");
        return 2;
    }
    Reference& ref = *reference;
    Ours ours;
    std::uint64_t instructions = 0, streams = 0, mismatches = 0, tried = 0;
    std::set<std::string> encodings;
    while (instructions < total) {
        std::vector<std::uint16_t> code;
        std::vector<std::string> listing;
        for (unsigned k = 0; k < per_stream;) {
            std::string what;
            ++tried;
            if (!gen.next(code, what)) continue;
            listing.push_back(what);
            encodings.insert(what.substr(0, what.find("  ")));
            ++k;
        }
        code.push_back(0xBE00);  // bkpt #0 ends the stream
        const std::uint32_t end = kCode + std::uint32_t(code.size() - 1) * 2;
        std::vector<std::uint8_t> bytes(code.size() * 2 + 64, 0);
        std::memcpy(bytes.data(), code.data(), code.size() * 2);
        ref.write_code(kCode, bytes.data(), bytes.size());
        ours.write_code(kCode, bytes);
        const State in = random_state(gen.rng());
        State a, b;
        const bool ok_a = ours.run(in, end, a), ok_b = ref.run(in, kCode, end, b);
        const std::string d = diff(a, b);
        instructions += per_stream;
        ++streams;
        if (!ok_a || !ok_b || !d.empty()) {
            ++mismatches;
            std::printf("MISMATCH in stream %" PRIu64 " (seed %" PRIu64 ")%s%s\n%s", streams, seed,
                        ok_a ? "" : (" ours stopped: " + ours.cpu.last_stop().message).c_str(),
                        ok_b ? "" : " unicorn did not reach the end", d.c_str());
            for (const auto& l : listing) std::printf("    %s\n", l.c_str());
            if (mismatches >= 10) break;
        }
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("unicorn_diff: %" PRIu64 " instructions in %" PRIu64 " streams, %" PRIu64
                " mismatches, %.1f s (%.0f instructions/s; %zu of the table's %zu comparable encodings, %" PRIu64 " drawn)\n",
                instructions, streams, mismatches, s, double(instructions) / s, encodings.size(), gen.comparable_rows(), tried);
    return mismatches ? 1 : 0;
}
