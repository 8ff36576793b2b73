// The translating engine against the interpreter: random programs (a loop
// of random instructions, forward branches, IT blocks and loads and stores
// of SRAM, under SysTick interrupts whose handler records where each was
// taken) run under both engines in the same slices of cycles, under each
// timing bound; registers, flags, cycles, instruction counts and SRAM (the
// record of every interrupt's boundary among it) must be the same after
// every slice. Skipped where the translator is not built.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "harness.h"
#include "sim/bus/device.h"
#include "sim/core/core.h"
#include "sim/core/jit/engine.h"

namespace {

using coretest::Machine;
using coretest::Program;

// Instruction patterns, most significant bit first: d n m t registers
// (3 bits: r0-r7; 4 bits: r0-r10, r12), o and i random, S the flag bit.
// kMem: a load or store; its base is set to SRAM just before (and kIndex:
// its index to a small value).
enum : unsigned { kMem = 1, kIndex = 2 };
struct Pattern {
    const char* bits;
    unsigned flags;
};
const Pattern kPatterns[] = {
    // 16-bit data processing: shifts, add/sub, immediates, the ALU group, high registers, extends.
    {"000 00 iiiii mmm ddd", 0}, {"000 01 iiiii mmm ddd", 0}, {"000 10 iiiii mmm ddd", 0},
    {"000 11 0 0 mmm nnn ddd", 0}, {"000 11 0 1 mmm nnn ddd", 0}, {"000 11 1 0 iii nnn ddd", 0},
    {"000 11 1 1 iii nnn ddd", 0}, {"001 00 ddd iiiiiiii", 0}, {"001 01 nnn iiiiiiii", 0},
    {"001 10 ddd iiiiiiii", 0}, {"001 11 ddd iiiiiiii", 0}, {"010000 oooo mmm ddd", 0},
    {"010001 00 0 mmmm ddd", 0}, {"010001 10 0 mmmm ddd", 0}, {"1011 0010 oo mmm ddd", 0},
    {"1011 1010 0o mmm ddd", 0},
    // 16-bit loads and stores: register offset, immediate offset, halfwords, literals, LDM/STM.
    {"0101 ooo mmm nnn ttt", kMem | kIndex}, {"011 oo iiiii nnn ttt", kMem}, {"1000 o iiiii nnn ttt", kMem},
    {"01001 ttt iiiiiiii", 0}, {"11000 nnn oooooooo", kMem}, {"11001 nnn oooooooo", kMem},
    // 32-bit data processing: shifted registers, modified immediates, MOVW/MOVT, rotated extends,
    // multiplies, divides.
    {"1110 101 oooo S nnnn | 0 iii dddd ii oo mmmm", 0}, {"11110 i 0 oooo S nnnn | 0 iii dddd iiiiiiii", 0},
    {"11110 i 1 0010 0 iiii | 0 iii dddd iiiiiiii", 0}, {"11110 i 1 0110 0 iiii | 0 iii dddd iiiiiiii", 0},
    {"11111 010 0 o 0 o 1111 | 1111 dddd 10 ii mmmm", 0}, {"11111 0110 000 nnnn | tttt dddd 000 o mmmm", 0}, {"11111 0111 0 o 1 nnnn | 1111 dddd 1111 mmmm", 0},
    // 32-bit loads and stores: 12-bit offsets, pre- and post-indexed with writeback, register offsets.
    {"11111 00 o 1 oo 1 nnnn | tttt 00 iiiiiiiiii", kMem}, {"11111 000 1 oo 0 nnnn | tttt 00 iiiiiiiiii", kMem},
    {"11111 00 o 0 oo 1 nnnn | tttt 1 ooo iiiiiiii", kMem}, {"11111 000 0 oo 0 nnnn | tttt 1 ooo iiiiiiii", kMem},
    {"11111 00 o 0 oo 1 nnnn | tttt 000000 ii mmmm", kMem | kIndex},
    {"11111 000 0 oo 0 nnnn | tttt 000000 ii mmmm", kMem | kIndex},
};

constexpr std::uint32_t kRing = 0x20000400;  // the handler's record: a count, then (return address, r11) pairs
constexpr std::uint32_t kData = 0x20000800;  // what loads and stores reach

void movw_movt(std::vector<std::uint16_t>& out, unsigned rd, std::uint32_t v) {
    for (std::uint16_t base : {std::uint16_t(0xF240), std::uint16_t(0xF2C0)}) {
        const std::uint32_t imm = base == 0xF240 ? (v & 0xFFFF) : (v >> 16);
        out.push_back(std::uint16_t(base | ((imm >> 11) & 1) << 10 | (imm >> 12)));
        out.push_back(std::uint16_t(((imm >> 8) & 7) << 12 | rd << 8 | (imm & 0xFF)));
    }
}

// One instruction from a pattern, with the set-up of its address registers;
// false when the decoder does not take it or it is one this test leaves out.
bool instruction(const Pattern& p, std::mt19937& rng, sim::Bus& probe, std::vector<std::uint16_t>& out) {
    std::string bits;
    for (const char* c = p.bits; *c; ++c)
        if (*c != ' ' && *c != '|') bits.push_back(*c);
    const unsigned len = unsigned(bits.size());
    std::uint32_t enc = 0;
    int regs[128];
    for (int& r : regs) r = -1;
    for (unsigned i = 0; i < len;) {
        const char c = bits[i];
        unsigned w = 1;
        while (i + w < len && bits[i + w] == c && c != '0' && c != '1') ++w;
        const unsigned pos = len - i - w;
        std::uint32_t v;
        if (c == '0' || c == '1') v = unsigned(c - '0');
        else if (std::strchr("dnmt", c) && w == 4) {
            if (regs[int(c)] < 0) { static const int kPick[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 12}; regs[int(c)] = kPick[rng() % 12]; }
            v = unsigned(regs[int(c)]);
        } else if (std::strchr("dnmt", c) && w == 3) {
            if (regs[int(c)] < 0) regs[int(c)] = int(rng() % 8);
            v = unsigned(regs[int(c)]) & 7;
        } else v = rng() & ((1u << w) - 1);
        enc |= v << pos;
        i += w;
    }
    const std::uint16_t hw[2] = {std::uint16_t(len == 32 ? enc >> 16 : enc), std::uint16_t(enc)};
    std::memcpy(&probe.flash[0x100], hw, len / 8);
    sim::core::Decoded d;
    if (sim::core::decode_for_test(probe, 0x100, d) < 0) return false;
    const std::string name = sim::core::encoding_name(d);
    for (const char* banned : {"to PC", "BX", "BLX", "(SP", "hint", "NOP", "YIELD", "WF", "SEV"})
        if (name.find(banned) != std::string::npos) return false;
    if (d.rd >= 13 && !(name.find("CMP") != std::string::npos || name.find("TST") != std::string::npos ||
                        name.find("CMN") != std::string::npos || name.find("TEQ") != std::string::npos || name.find("LDM") != std::string::npos ||
                        name.find("STM") != std::string::npos))
        return false;
    if (d.rd == 11 || ((name.find("LDM") != std::string::npos || name.find("STM") != std::string::npos) && (d.imm & 0xE800))) return false;
    if (p.flags & kMem) {
        if (d.rn >= 13 || d.rn == 11 || ((p.flags & kIndex) && d.rm == d.rn)) return false;
        movw_movt(out, d.rn, kData + (rng() % 0x100) * 4);
        if (p.flags & kIndex) movw_movt(out, d.rm, rng() % 64);
    }
    out.insert(out.end(), hw, hw + len / 16);
    return true;
}

struct Built {
    Program prog;
    unsigned body = 0;  // random instructions in the loop
};

// The program: registers at random, SysTick every `reload` + 1 cycles, a
// loop of random instructions counted down in r11, bkpt #0.
Built program(std::mt19937& rng, sim::Bus& probe, unsigned iterations) {
    std::vector<std::uint16_t> code;  // from 0x100
    constexpr std::uint32_t kCode = 0x100, kHandler = 0x80;
    for (unsigned r = 0; r <= 12; ++r)
        if (r != 11) movw_movt(code, r, std::uint32_t(rng()));
    movw_movt(code, 11, iterations);
    movw_movt(code, 0, 0xE000E010);
    movw_movt(code, 1, 80 + rng() % 400);
    code.insert(code.end(), {0x6041, 0x6081, 0x2107, 0x6001});  // str r1,[r0,#4]; str r1,[r0,#8]; movs r1,#7; str r1,[r0]
    movw_movt(code, 0, std::uint32_t(rng()));
    movw_movt(code, 1, std::uint32_t(rng()));
    const std::size_t loop = code.size();
    // The body: chunks, some of them forward branches over the next ones.
    struct Chunk {
        std::vector<std::uint16_t> hw;
        int skip = 0;  // a branch over this many chunks after it
        std::uint16_t branch = 0;
    };
    std::vector<Chunk> chunks;
    const unsigned n = 20 + rng() % 60;
    Built b;
    while (chunks.size() < n) {
        Chunk c;
        const unsigned kind = rng() % 16;
        if (kind == 0) {  // B<cond> forward
            c.branch = std::uint16_t(0xD000 | (rng() % 14) << 8);
            c.skip = 1 + int(rng() % 3);
        } else if (kind == 1) {  // CBZ/CBNZ forward
            c.branch = std::uint16_t(0xB100 | (rng() & 1) << 11 | (rng() % 8));
            c.skip = 1 + int(rng() % 3);
        } else if (kind == 2 || kind == 3) {  // IT with one to four instructions of data processing (or a literal load)
            const unsigned n = 1 + rng() % 4;
            const unsigned mask = ((rng() & 7) << (5 - n) | 1u << (4 - n)) & 0xF;
            std::vector<std::uint16_t> in;
            bool ok = true;
            for (unsigned k = 0; k < n && ok; ++k) {
                const Pattern* p;
                do p = &kPatterns[rng() % std::size(kPatterns)];
                while (p->flags);
                ok = instruction(*p, rng, probe, in);
            }
            if (!ok) continue;
            c.hw = {std::uint16_t(0xBF00 | (rng() % 14) << 4 | mask)};
            c.hw.insert(c.hw.end(), in.begin(), in.end());
        } else if (!instruction(kPatterns[rng() % std::size(kPatterns)], rng, probe, c.hw)) {
            continue;
        }
        ++b.body;
        chunks.push_back(std::move(c));
    }
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        Chunk& c = chunks[i];
        if (!c.skip) continue;
        std::size_t bytes = 0;
        for (std::size_t k = i + 1; k <= i + std::size_t(c.skip) && k < chunks.size(); ++k) bytes += 2 * (chunks[k].hw.size() + (chunks[k].skip ? 1 : 0));
        if (bytes == 0) {  // nothing behind it to branch over: movs r0, r0
            c.hw = {0x0000};
            continue;
        }
        const unsigned imm = unsigned(bytes - 2) / 2;
        if ((c.branch & 0xF000) == 0xD000) c.hw = {std::uint16_t(c.branch | (imm & 0xFF))};
        else c.hw = {std::uint16_t(c.branch | (imm & 0x20) << 4 | (imm & 0x1F) << 3)};
    }
    for (auto& c : chunks) code.insert(code.end(), c.hw.begin(), c.hw.end());
    // subs.w r11, r11, #1; bne.w loop; bkpt #0
    code.insert(code.end(), {0xF1BB, 0x0B01});
    const std::int32_t off = std::int32_t(2 * loop) - std::int32_t(2 * code.size() + 4);
    const std::uint32_t u = std::uint32_t(off);
    code.push_back(std::uint16_t(0xF000 | ((u >> 31) & 1) << 10 | 1u << 6 | ((u >> 12) & 0x3F)));
    code.push_back(std::uint16_t(0x8000 | ((u >> 18) & 1) << 13 | ((u >> 19) & 1) << 11 | ((u >> 1) & 0x7FF)));
    code.push_back(0xBE00);
    // The SysTick handler: the count at kRing goes up by 8 (mod 256); the
    // stacked return address and r11 go into the ring.
    std::vector<std::uint16_t> handler;
    movw_movt(handler, 1, kRing);
    handler.insert(handler.end(), {0x6808, 0x3008, 0x0600, 0x0E00, 0x6008, 0x180B, 0x9A06, 0x605A, 0x465A, 0x609A, 0x4770});
    Program& p = b.prog;
    p.flash.assign(kCode + 2 * code.size(), 0);
    const std::uint32_t vectors[16] = {0x20002000, kCode | 1, kHandler + 0x40 + 1, kHandler + 0x40 + 1};
    std::memcpy(p.flash.data(), vectors, sizeof vectors);
    for (unsigned v = 4; v < 15; ++v) {
        const std::uint32_t fault = kHandler + 0x40 + 1;
        std::memcpy(&p.flash[4 * v], &fault, 4);
    }
    const std::uint32_t systick = kHandler | 1;
    std::memcpy(&p.flash[4 * 15], &systick, 4);
    std::memcpy(&p.flash[kHandler], handler.data(), 2 * handler.size());
    const std::uint16_t bkpt1 = 0xBE01;  // any other exception: stop
    std::memcpy(&p.flash[kHandler + 0x40], &bkpt1, 2);
    std::memcpy(&p.flash[kCode], code.data(), 2 * code.size());
    return b;
}

TEST(JitDifferential, RandomProgramsUnderInterruptsMatchTheInterpreter) {
    if (!sim::Cpu::jit_available()) GTEST_SKIP() << "no translator on this host";
    const char* fixed = std::getenv("CORE_TEST_SEED");
    const unsigned seed = fixed ? unsigned(std::strtoul(fixed, nullptr, 0)) : std::random_device{}();
    std::printf("[ jit      ] random programs, seed %u (CORE_TEST_SEED=%u repeats it)\n", seed, seed);
    std::mt19937 rng(seed);
    sim::Clock probe_clock;
    sim::Bus probe(probe_clock);
    constexpr int kPrograms = 400;
    std::uint64_t instructions = 0, interrupts = 0, translated = 0, faulted = 0;
    int mismatches = 0;
    const sim::core::Bound bounds[] = {sim::core::Bound::Best, sim::core::Bound::Typical, sim::core::Bound::Worst};
    for (int k = 0; k < kPrograms && mismatches < 3; ++k) {
        const Built b = program(rng, probe, 100 + rng() % 400);
        Machine interp, jit;
        for (Machine* m : {&interp, &jit}) {
            m->cpu.set_timing(bounds[k % 3]);
            m->load(b.prog);
        }
        ASSERT_TRUE(jit.cpu.set_engine(sim::Cpu::Engine::Jit));
        // The same slices for both: runs end at every kind of boundary.
        for (int slice = 0; slice < 200; ++slice) {
            const std::uint64_t cycles = 1 + rng() % (slice % 4 == 0 ? 50 : 20000);
            const auto wi = interp.run(cycles), wj = jit.run(cycles);
            const bool last = wi != sim::StopReason::CycleLimit;
            const coretest::EndState si = coretest::end_state(interp, wi, last), sj = coretest::end_state(jit, wj, last);
            if (!(si == sj)) {
                ++mismatches;
                ADD_FAILURE() << "program " << k << " (seed " << seed << "), slice " << slice << ": interpreter "
                              << testing::PrintToString(si) << "; jit " << testing::PrintToString(sj)
                              << (si.sram != sj.sram ? "; SRAM differs" : "");
                break;
            }
            if (last) break;
        }
        // Then on to the end in one run.
        if (interp.cpu.last_stop().reason == sim::StopReason::CycleLimit) {
            const auto wi = interp.run(100'000'000), wj = jit.run(100'000'000);
            const coretest::EndState si = coretest::end_state(interp, wi, true), sj = coretest::end_state(jit, wj, true);
            if (!(si == sj)) {
                ++mismatches;
                ADD_FAILURE() << "program " << k << " (seed " << seed << "), to the end: interpreter " << testing::PrintToString(si)
                              << "; jit " << testing::PrintToString(sj) << (si.sram != sj.sram ? "; SRAM differs" : "");
            }
        }
        EXPECT_EQ(interp.cpu.last_stop().reason, sim::StopReason::BkptInstruction) << "program " << k << " did not run to its end: pc 0x" << std::hex << interp.r(15) << ", exception " << std::dec
            << interp.cpu.exception_number() << ", r11 " << interp.r(11);
        faulted += interp.cpu.exception_number() != 0;
        instructions += interp.cpu.instructions();
        interrupts += interp.word(kRing) / 8;  // mod 32: a lower bound
        translated += jit.cpu.internals().jit->blocks();
    }
    std::printf("[ jit      ] %d programs (%llu ended in a fault handler), %llu instructions under each engine, %llu blocks "
                "translated, %d mismatching\n",
                kPrograms, (unsigned long long)faulted, (unsigned long long)instructions, (unsigned long long)translated, mismatches);
    EXPECT_GT(translated, 0u);
    EXPECT_GT(interrupts, 0u);
}

// A device that throws on its n-th read (as an output that fails throws
// out of the observer a read calls).
class ThrowingDevice : public sim::Device {
public:
    explicit ThrowingDevice(int n) : left_(n) {}
    const char* name() const override { return "throwing"; }
    bool read(std::uint32_t, unsigned, std::uint32_t& value, const sim::AccessTime&) override {
        if (--left_ == 0) throw std::runtime_error("device failed");
        value = std::uint32_t(left_);
        return true;
    }
    bool write(std::uint32_t, unsigned, std::uint32_t, const sim::AccessTime&) override { return true; }

private:
    int left_;
};

// An exception out of an executor a block calls passes out of run() as it
// does from the interpreter, with the same state behind it.
TEST(JitDifferential, AnExceptionFromADeviceLeavesRunAsFromTheInterpreter) {
    if (!sim::Cpu::jit_available()) GTEST_SKIP() << "no translator on this host";
    const std::string body = R"(
_start:
    ldr r4, =0x40001000
    movs r0, #0
1:  adds r0, r0, #3
    ldr r1, [r4]
    eors r0, r1
    b 1b
)";
    coretest::EndState states[2];
    for (int k = 0; k < 2; ++k) {
        Machine m(body);
        ThrowingDevice dev(500);
        m.bus.map(0x40001000, 0x1000, &dev);
        if (k) {
            ASSERT_TRUE(m.cpu.set_engine(sim::Cpu::Engine::Jit));
        }
        EXPECT_THROW(m.run(1'000'000), std::runtime_error);
        states[k] = coretest::end_state(m, sim::StopReason::CycleLimit, true);
        if (k) {
            EXPECT_GT(m.cpu.internals().jit->blocks(), 0u);
        }
    }
    EXPECT_EQ(states[0], states[1]);
}

}  // namespace
