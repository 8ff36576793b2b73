// The memory watch: over full runs the firmware writes only its own RAM
// and its stack keeps room for an exception frame; stray writes and a
// stack that outgrows its 256 bytes are caught.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "sim/checks/memory_watch.h"
#include "sim/runner/runner.h"

namespace {

const std::string kFirmware = std::string(TESSMERE_BUILD_DIR) + "/tessmere.elf";
constexpr std::uint32_t kExceptionFrame = 32;
// The firmware's stack, as its linker script lays it out.
constexpr std::uint32_t kStackBase = 0x20001884, kStackTop = 0x20001984;

TEST(MemoryWatch, FullRunsStayInTheirOwnRam) {
    for (auto mode : {sim::camera::Mode::Timed, sim::camera::Mode::Lockstep}) {
        SCOPED_TRACE(sim::camera::mode_name(mode));
        sim::RunOptions o;
        o.firmware = kFirmware;
        o.mode = mode;
        o.frames = 4;
        o.quiet = true;
        std::ostringstream out;
        const auto r = sim::run(o, out);
        ASSERT_EQ(r.stop_reason, "frames");
        const auto& w = r.summary["memory_watch"];
        EXPECT_EQ(w["stray_writes"], 0);
        EXPECT_TRUE(w["first"].is_null());
        EXPECT_EQ(w["stack_overflow"], false);
        const std::uint32_t hw = w["stack_high_water"];
        EXPECT_GT(hw, 0u);
        EXPECT_LE(hw + kExceptionFrame, kStackTop - kStackBase) << "no room for an exception frame";
        // The painted stack agrees with the writes that were seen.
        EXPECT_EQ(hw, r.summary["stack_high_water"].get<std::uint32_t>());
    }
}

sim::Machine& loaded(sim::Machine& m) {
    m.load(kFirmware);
    return m;
}

// The firmware with a few instructions of the harness's own in SRAM.
struct Watched {
    sim::Machine m;
    sim::checks::MemoryWatch watch{loaded(m)};  // watches what the image's profile owns
    Watched() { EXPECT_TRUE(m.boot()); }
    void run_code(std::initializer_list<std::uint16_t> code, std::uint32_t sp) {
        std::vector<std::uint8_t> bytes;
        for (auto h : code) bytes.push_back(std::uint8_t(h)), bytes.push_back(std::uint8_t(h >> 8));
        bytes.push_back(0x00), bytes.push_back(0xBE);  // bkpt #0
        m.write_memory(kCode, bytes);
        m.cpu().set_reg(13, sp);
        m.cpu().set_reg(15, kCode);
        EXPECT_EQ(m.run(1000), sim::StopReason::BkptInstruction);
    }
    static constexpr std::uint32_t kCode = 0x20001C00;
};

TEST(MemoryWatch, CatchesAStrayWrite) {
    Watched w;
    ASSERT_EQ(w.watch.stray_writes(), 0u) << "the run-time's start-up writes only its own RAM";
    // r1 = 0x20001B00; str r0, [r1]; strb r0, [r1, #4]
    w.m.cpu().set_reg(1, 0x20001B00);
    w.run_code({0x6008, 0x7108}, kStackTop - 8);
    EXPECT_EQ(w.watch.stray_writes(), 2u);
    ASSERT_TRUE(w.watch.first_stray());
    EXPECT_EQ(w.watch.first_stray()->addr, 0x20001B00u);
    EXPECT_EQ(w.watch.first_stray()->size, 4u);
    EXPECT_EQ(w.watch.first_stray()->pc, Watched::kCode);
    EXPECT_FALSE(w.watch.stack_overflow());
}

TEST(MemoryWatch, WritesIntoItsOwnRamAreNotStray) {
    Watched w;
    for (std::uint32_t a : {0x20000000u, 0x2000177Cu, 0x20001780u, 0x20001880u, 0x20001984u, 0x20001994u}) {
        SCOPED_TRACE(a);
        w.m.cpu().set_reg(1, a);
        w.run_code({0x6008}, kStackTop - 8);  // str r0, [r1]
    }
    EXPECT_EQ(w.watch.stray_writes(), 0u);
    w.m.cpu().set_reg(1, 0x20001998);  // just past the run-time's data
    w.run_code({0x6008}, kStackTop - 8);
    EXPECT_EQ(w.watch.stray_writes(), 1u);
}

TEST(MemoryWatch, CatchesAStackThatOutgrowsItsSpace) {
    Watched w;
    w.run_code({0xB4FF, 0xBCFF}, kStackBase + 16);  // push {r0-r7}; pop {r0-r7}: 16 bytes too deep
    EXPECT_TRUE(w.watch.stack_overflow());
    EXPECT_EQ(w.watch.stack_high_water(), kStackTop - kStackBase + 16);
    EXPECT_EQ(w.watch.stray_writes(), 0u) << "an overflow is reported as such, not as stray writes";
}

// The window the core tests inline before it asks quiet() never says quiet
// where quiet() would not: for writes of every size all over the owned RAM
// and around the stack, at stack pointers from the lowest seen up, also
// after a deeper stack pointer moved the lowest down.
TEST(MemoryWatch, TheInlineWindowClaimsNoMoreThanTheQuietTest) {
    Watched w;
    const sim::SramQuietWindow* window = w.m.bus().sram_write_quiet_window();
    ASSERT_NE(window, nullptr);
    auto check = [&](const char* when) {
        SCOPED_TRACE(when);
        ASSERT_LT(window->lo, window->hi) << "a window is known";
        unsigned claimed = 0;
        for (std::uint32_t sp = window->sp_floor; sp < kStackTop; sp += 4) {
            w.m.cpu().set_reg(13, sp);
            for (std::uint32_t a = sim::kSramBase; a < kStackTop + 32; a += 2)
                for (unsigned n : {1u, 2u, 4u})
                    if (window->holds(a, n, sp)) {
                        ++claimed;
                        EXPECT_TRUE(sim::checks::MemoryWatch::quiet(&w.watch, a, n)) << std::hex << a << " " << n << " sp " << sp;
                    }
        }
        EXPECT_GT(claimed, 0u);
    };
    // A write made twice (the first at a new lowest SP is seen by the watch,
    // the second is quiet) puts its owned range into the window; then every
    // write the window claims is checked.
    auto write_twice = [&](std::uint32_t addr, std::uint32_t sp, const char* what) {
        w.m.cpu().set_reg(1, addr);
        w.run_code({0x6008}, sp);  // str r0, [r1]
        w.m.cpu().set_reg(1, addr);
        w.run_code({0x6008}, sp);
        EXPECT_TRUE(window->holds(addr, 4, sp)) << what << ": the window holds the quiet write";
        check(what);
    };
    // Deep in the stack's own space, far below SP: the stack's range,
    // clipped below the lowest SP's reach.
    write_twice(kStackBase + 4, kStackTop - 8, "the stack's range");
    write_twice(0x20001780, kStackTop - 8, "another owned range (tempLine)");
    w.run_code({0xB4FF, 0xBCFF}, kStackTop - 48);  // push {r0-r7}; pop {r0-r7}: the lowest SP moves down
    check("a window of before, after a deeper stack pointer");
    write_twice(kStackBase + 4, kStackTop - 48, "the stack's range at the deeper stack pointer");
    EXPECT_EQ(w.watch.stray_writes(), 0u);
}

TEST(MemoryWatch, OffMeansTheBusSeesNoSramWrite) {
    sim::Machine m;
    m.load(kFirmware);
    unsigned sram_writes = 0;
    m.bus().add_observer([&](const sim::Access& a) { sram_writes += a.write && a.addr - sim::kSramBase < sim::kSramSize; });
    ASSERT_TRUE(m.boot());
    EXPECT_EQ(sram_writes, 0u);
    EXPECT_FALSE(m.bus().watch_memory());
}

}  // namespace
