// A debugger's reads and writes (gdb, Python, the live view) go around the
// board's accounting: the camera's stream and fidelity counts, the memory
// watch, the bus observers and the device reports stay as the firmware
// alone left them. Writes are checked whole before a byte is written.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/checks/memory_watch.h"
#include "sim/machine/machine.h"

namespace {

const std::string kFirmware = std::string(TESSMERE_BUILD_DIR) + "/tessmere.elf";
constexpr std::uint32_t kPortDData = 0x400073FC;   // PD0-PD7, every pin in the mask: the camera's bus
constexpr std::uint32_t kPortAData = 0x4000407C;   // PA0-PA4: byte-ready, line-ready, frame-start
constexpr std::uint32_t kI2cStatus = 0x40020004;   // I2CMCS
constexpr std::uint32_t kSysTickCsr = 0xE000E010;
constexpr std::uint32_t kUnowned = 0x20001B00;     // SRAM the firmware does not own
constexpr std::uint32_t kUnownedAlias = 0x22000000 + (kUnowned - 0x20000000) * 32;  // its bit 0

struct Board {
    sim::Machine m;
    sim::checks::MemoryWatch watch;
    explicit Board(sim::camera::Mode mode)
        : m({.board = {.camera_mode = mode}}), watch((m.load(kFirmware), m)) {
        EXPECT_TRUE(m.boot());
        // Past the first capture: the camera has been read from.
        m.cpu().add_stop_address(*m.profile().frame_end);
        EXPECT_EQ(m.run(400'000'000), sim::StopReason::StopAddress);
        m.record_accesses(true);
    }
    // Everything the run records that a debugger's access could disturb.
    std::string records() {
        const auto f = m.board().fidelity();
        std::string s = "reads " + std::to_string(f.total_reads) + " stray " + std::to_string(f.stray_reads) +
                        " once " + std::to_string(f.once) + " missed " + std::to_string(f.missed) + " reports " +
                        std::to_string(m.board().device_reports().size()) + " bus " +
                        std::to_string(m.bus().reports().size()) + " accesses " + std::to_string(m.accesses().size()) +
                        " watch " + std::to_string(watch.stray_writes());
        return s;
    }
};

TEST(DebugAccess, ReadsLeaveTheCameraAndTheRecordsAlone) {
    const std::pair<std::uint32_t, std::uint32_t> reads[] = {
        {kPortDData, 4}, {kPortDData, 1}, {kPortAData, 4}, {0x40007000, 0x400}, {kI2cStatus, 4},
        {0x40020000, 0x30}, {0x400FE000, 0x80}, {0x40028000, 0x100}, {0x42000000 + 0x73FC * 32, 32},
        {0x4000C000, 8},  // UART0: not modelled, its first access would be reported
        {0x40020034, 4},  // no register there: a firmware read would be reported
    };
    for (auto mode : {sim::camera::Mode::Lockstep, sim::camera::Mode::Timed}) {
        SCOPED_TRACE(sim::camera::mode_name(mode));
        Board b(mode);
        const std::string before = b.records();
        for (const auto& [addr, len] : reads) {
            SCOPED_TRACE(addr);
            for (int i = 0; i < 1000; ++i) ASSERT_EQ(b.m.read_memory(addr, len).size(), len);
        }
        EXPECT_EQ(b.records(), before);
        // A debug read answers what the pins show: the byte the camera
        // presents (lockstep: the last one handed out).
        const std::uint32_t presented = b.m.board().camera()->data(b.m.clock().now());
        EXPECT_EQ(b.m.read_word(kPortDData), presented);

        // The capture goes on as if nobody had looked: every byte of the
        // next frame taken once.
        b.m.record_accesses(false);
        ASSERT_EQ(b.m.run(400'000'000), sim::StopReason::StopAddress);
        const auto f = b.m.board().fidelity();
        EXPECT_GE(f.frames.size(), 2u);
        EXPECT_EQ(f.stray_reads, 0u);
        EXPECT_TRUE(f.exact()) << "missed " << f.missed << " multiple " << f.multiple;
    }
}

TEST(DebugAccess, WritesAreNotTheFirmwaresForTheWatch) {
    Board b(sim::camera::Mode::Lockstep);
    const std::string before = b.records();
    b.m.write_memory(kUnowned, std::vector<std::uint8_t>{1, 2, 3, 4});
    b.m.write_memory(kUnownedAlias + 4, std::vector<std::uint8_t>{1, 0, 0, 0});
    EXPECT_EQ(b.m.read_memory(kUnowned, 4), (std::vector<std::uint8_t>{3, 2, 3, 4}));
    EXPECT_EQ(b.records(), before);
}

// A write that does not fit where it is aimed is refused whole.
TEST(DebugAccess, WritesAreCheckedWholeFirst) {
    Board b(sim::camera::Mode::Lockstep);
    const std::pair<std::uint32_t, std::size_t> bad[] = {
        {0, 70000},                 // past the end of flash
        {0x0000FFFE, 4},            // across it
        {0x20001FFE, 4},            // across the end of SRAM
        {0xFFFFFFFE, 4},            // past the top of the address space
    };
    for (const auto& [addr, len] : bad) {
        SCOPED_TRACE(addr);
        const std::uint32_t first = addr >= 0xFFFFFFF0u ? 0x20001FFC : addr;  // what is there to keep
        const std::uint32_t keep = addr == 0 ? 0x10000 : 2;
        const auto was = b.m.read_memory(first, keep);
        EXPECT_THROW(b.m.write_memory(addr, std::vector<std::uint8_t>(len, 0x5A)), std::out_of_range);
        EXPECT_EQ(b.m.read_memory(first, keep), was);
    }
}

// SYST_CSR's COUNTFLAG clears when the program reads it; a debugger's read leaves it.
TEST(DebugAccess, SysTickCountFlagSurvivesADebugRead) {
    Board b(sim::camera::Mode::Lockstep);
    b.m.write_memory(0xE000E014, std::vector<std::uint8_t>{100, 0, 0, 0});  // LOAD
    b.m.write_memory(kSysTickCsr, std::vector<std::uint8_t>{1, 0, 0, 0});   // ENABLE
    b.m.run(1000);
    const std::uint32_t count_flag = 1u << 16;
    EXPECT_TRUE(b.m.read_word(kSysTickCsr) & count_flag);
    EXPECT_TRUE(b.m.read_word(kSysTickCsr) & count_flag);
    std::uint32_t v = 0;
    ASSERT_TRUE(b.m.bus().read(kSysTickCsr, 4, v));  // as the firmware reads it
    EXPECT_TRUE(v & count_flag);
    EXPECT_FALSE(b.m.read_word(kSysTickCsr) & count_flag);
}

}  // namespace
