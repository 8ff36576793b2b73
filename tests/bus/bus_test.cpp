// The address map: memory, bit-band aliases, device windows, gating,
// unmodelled windows, observers.
#include <gtest/gtest.h>

#include <map>

#include "sim/bus/bus.h"

namespace {

using sim::Bus;

// A device with a register file of 16 words that records its accesses.
struct RegFile : sim::Device {
    // Reading an offset not written before creates it with value 0.
    std::map<std::uint32_t, std::uint32_t> regs;
    std::vector<std::pair<std::uint32_t, bool>> log;  // (offset, write)
    std::vector<sim::AccessTime> when;                // of each access in log
    // Handed back for every offset by `next_change`, so a test can tell that the bus asked the
    // device.
    sim::Ticks change_at = 0;
    const char* name() const override { return "regfile"; }
    // Offsets from 0x40 on, past the sixteenth word, are refused before anything is logged. An
    // entry in `log` therefore means an access the device accepted.
    bool read(std::uint32_t off, unsigned, std::uint32_t& v, const sim::AccessTime& at) override {
        if (off >= 0x40) return false;
        log.push_back({off, false});
        when.push_back(at);
        v = regs[off];
        return true;
    }
    bool write(std::uint32_t off, unsigned, std::uint32_t v, const sim::AccessTime& at) override {
        if (off >= 0x40) return false;
        log.push_back({off, true});
        when.push_back(at);
        regs[off] = v;
        return true;
    }
    sim::Ticks next_change(std::uint32_t) override { return change_at; }
};

// RCGC2 bit 1 on or off, as the system control model keeps it.
struct Gates : sim::ClockGate {
    std::uint32_t rcgc2 = 0;
    void set(bool on) { rcgc2 = on ? 2u : 0u; }
    const std::uint32_t* gate_word(unsigned reg) const override { return reg == 2 ? &rcgc2 : nullptr; }
};

// One gated device window at 0x40005000, its gate being register 2, bit 1. The gate starts off, so
// a test that wants to reach the device calls `gates.set(true)` first. `seen` collects what the
// unfiltered observer is told.
struct BusTest : ::testing::Test {
    sim::Clock clock;
    Bus bus{clock};
    RegFile dev;
    Gates gates;
    std::vector<sim::Access> seen;
    void SetUp() override {
        bus.map(0x40005000, 0x1000, &dev, {2, 1});
        bus.set_clock_gate(&gates);
        bus.add_observer([this](const sim::Access& a) { seen.push_back(a); });
    }
};

// The word is stored as bytes 44 33 22 11, so the halfword at offset 0x11 is 33 22 in memory, read
// as 0x2233. 0x20001FFC is the last whole word of the 8 KB SRAM.
TEST_F(BusTest, MemoryIsLittleEndianAndBounded) {
    std::uint32_t v = 0;
    ASSERT_TRUE(bus.write(0x20000010, 4, 0x11223344));
    ASSERT_TRUE(bus.read(0x20000011, 2, v));
    EXPECT_EQ(v, 0x2233u);
    EXPECT_EQ(bus.sram[0x10], 0x44);
    EXPECT_TRUE(bus.read(0x20001FFC, 4, v));
    EXPECT_FALSE(bus.read(0x20001FFE, 4, v)) << "a word straddling the end of SRAM";
    EXPECT_FALSE(bus.read(0x20002000, 1, v));
    EXPECT_FALSE(bus.read(0x00010000, 4, v)) << "beyond the 64 KB of flash";
    EXPECT_FALSE(bus.read(0x60000000, 4, v));
    EXPECT_TRUE(seen.empty()) << "memory accesses are not peripheral accesses";
}

// A store to flash is no bus fault: it returns true, changes nothing, and two of them give a
// single report.
TEST_F(BusTest, FlashStoresAreDroppedAndReportedOnce) {
    bus.flash[8] = 0xAA;
    EXPECT_TRUE(bus.write(8, 1, 0x55));
    EXPECT_TRUE(bus.write(12, 4, 0x55));
    EXPECT_EQ(bus.flash[8], 0xAA);
    ASSERT_EQ(bus.reports().size(), 1u);
    EXPECT_NE(bus.reports()[0].find("flash"), std::string::npos);
}

// An alias word stands for one bit, at 0x22000000 + byte offset * 32 + bit * 4. Setting bit 6 of
// 0x0F gives 0x4F, and clearing bit 0 then gives 0x4E, with the neighbouring bits left alone.
TEST_F(BusTest, SramBitBandSetsAndClearsOneBit) {
    bus.sram[5] = 0x0F;
    std::uint32_t v;
    ASSERT_TRUE(bus.write(0x22000000 + 5 * 32 + 6 * 4, 4, 1));
    ASSERT_TRUE(bus.write(0x22000000 + 5 * 32 + 0 * 4, 4, 0));
    EXPECT_EQ(bus.sram[5], 0x4E);
    ASSERT_TRUE(bus.read(0x22000000 + 5 * 32 + 3 * 4, 4, v));
    EXPECT_EQ(v, 1u);
    ASSERT_TRUE(bus.read(0x22000000 + 5 * 32 + 4 * 4, 4, v));
    EXPECT_EQ(v, 0u);
    EXPECT_FALSE(bus.read(0x22000000 + 0x2000 * 32, 4, v)) << "alias of a byte beyond SRAM";
}

// Bit 9 of the word at 0x40005008 turns 0xF0 into 0x2F0. The device must see a read and then a
// write, both at offset 8: the alias reaches it as whole-word accesses, even though bit 9 lies in
// the second byte.
TEST_F(BusTest, PeripheralBitBandIsReadModifyWriteOfTheWord) {
    gates.set(true);
    dev.regs[0x8] = 0xF0;
    ASSERT_TRUE(bus.write(0x42000000 + (0x5008 * 32) + 9 * 4, 4, 1));
    EXPECT_EQ(dev.regs[0x8], 0x2F0u);
    ASSERT_EQ(dev.log.size(), 2u);
    EXPECT_EQ(dev.log[0], std::make_pair(0x8u, false));
    EXPECT_EQ(dev.log[1], std::make_pair(0x8u, true));
    std::uint32_t v;
    ASSERT_TRUE(bus.read(0x42000000 + (0x5008 * 32) + 4 * 4, 4, v));
    EXPECT_EQ(v, 1u);
}

// Three separate reasons give the same failed access. The empty log shows that a gated-off window
// is stopped before the device is called at all.
TEST_F(BusTest, GatedOffOrRefusedOrUnmappedIsABusFault) {
    std::uint32_t v;
    EXPECT_FALSE(bus.read(0x40005000, 4, v)) << "clock gated off";
    EXPECT_FALSE(bus.write(0x40005000, 4, 1));
    EXPECT_TRUE(dev.log.empty());
    gates.set(true);
    EXPECT_TRUE(bus.read(0x40005000, 4, v));
    EXPECT_FALSE(bus.read(0x40005040, 4, v)) << "the device refused";
    EXPECT_FALSE(bus.read(0x40006000, 4, v)) << "nothing mapped";
}

// The device and the observers get the access's own moment, not the
// clock's: the clock is already past it when the core makes the access.
TEST_F(BusTest, DeviceAndObserversSeeTheAccessTimeAndPc) {
    gates.set(true);
    clock.cycles = 10;
    // The fields are time, cycle and program counter. They differ from the clock's 10 cycles on
    // purpose, so a value taken from the clock would show.
    const sim::AccessTime write_at{400, 4, 0x1234}, read_at{700, 7, 0x1238};
    ASSERT_TRUE(bus.write(0x40005004, 4, 7, write_at));
    std::uint32_t v;
    ASSERT_TRUE(bus.read(0x40005004, 4, v, read_at));
    ASSERT_TRUE(bus.read(0x42000000 + 0x5004 * 32, 4, v, read_at));  // bit 0 through the alias
    // The alias read counts as one access for the observer as well, and carries the time it was
    // given.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_TRUE(seen[0].write);
    EXPECT_EQ(seen[0].addr, 0x40005004u);
    EXPECT_EQ(seen[0].value, 7u);
    EXPECT_EQ(seen[0].pc, 0x1234u);
    EXPECT_EQ(seen[0].time, 400u);
    EXPECT_FALSE(seen[1].write);
    EXPECT_EQ(seen[1].value, 7u);
    EXPECT_EQ(seen[1].pc, 0x1238u);
    EXPECT_EQ(seen[1].time, 700u);
    EXPECT_EQ(seen[2].time, 700u);
    ASSERT_EQ(dev.when.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        const sim::AccessTime& want = i == 0 ? write_at : read_at;
        EXPECT_EQ(dev.when[i].time, want.time) << i;
        EXPECT_EQ(dev.when[i].cycle, want.cycle) << i;
        EXPECT_EQ(dev.when[i].pc, want.pc) << i;
    }
    // Without a moment, an access is made now, by no instruction.
    ASSERT_TRUE(bus.read(0x40005004, 4, v));
    EXPECT_EQ(dev.when.back().time, clock.now());
    EXPECT_EQ(dev.when.back().pc, 0u);
}

// SRAM writes are far more frequent than device accesses, so observers hear of them only after
// `set_watch_memory(true)`.
TEST_F(BusTest, SramWatchReportsWritesOnlyWhenOn) {
    ASSERT_TRUE(bus.write(0x20000000, 4, 1));
    EXPECT_TRUE(seen.empty());
    bus.set_watch_memory(true);
    ASSERT_TRUE(bus.write(0x20000004, 2, 0xBEEF));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].addr, 0x20000004u);
    EXPECT_EQ(seen[0].size, 2);
}

TEST_F(BusTest, UnmodelledWindowReadsZeroAndIsReportedOnce) {
    bus.map_unmodelled(0x4000C000, 0x1000, "UART0");
    // Starts nonzero so that the 0 below must come from the bus.
    std::uint32_t v = 5;
    EXPECT_TRUE(bus.write(0x4000C000, 4, 9));
    EXPECT_TRUE(bus.read(0x4000C000, 4, v));
    EXPECT_EQ(v, 0u);
    // A write and a read were made, but the window is reported once, by its name.
    ASSERT_EQ(bus.reports().size(), 1u);
    EXPECT_NE(bus.reports()[0].find("UART0"), std::string::npos);
    EXPECT_EQ(bus.next_change(0x4000C000), sim::kNever);
}

// A wait loop uses this answer to skip time. Memory gives `kNever`, whereas an address with
// nothing behind it gives 0, which promises nothing about when it changes.
TEST_F(BusTest, NextChangeAsksTheDeviceAndMemoryNeverChanges) {
    gates.set(true);
    dev.change_at = 777;
    EXPECT_EQ(bus.next_change(0x40005010), 777u);
    EXPECT_EQ(bus.next_change(0x20000000), sim::kNever);
    EXPECT_EQ(bus.next_change(0x00000100), sim::kNever);
    EXPECT_EQ(bus.next_change(0x50000000), 0u) << "unknown";
}

// The new window starts inside the fixture's 0x40005000 to 0x40005FFF, so `map` must throw.
TEST_F(BusTest, OverlappingWindowsAreRejected) {
    RegFile other;
    EXPECT_THROW(bus.map(0x40005800, 0x1000, &other), std::invalid_argument);
}

// For a bit-band write the hook gets the address of the SRAM byte behind the alias: 0x22002020 is
// reported as 0x20000101.
TEST_F(BusTest, SramWriteHookSeesPlainAndBitBandWrites) {
    std::vector<std::uint32_t> hooked;
    bus.set_sram_write_hook([&](std::uint32_t a, unsigned) { hooked.push_back(a); });
    ASSERT_TRUE(bus.write(0x20000100, 4, 1));
    ASSERT_TRUE(bus.write(0x22000000 + 0x101 * 32, 4, 1));
    EXPECT_EQ(hooked, (std::vector<std::uint32_t>{0x20000100, 0x20000101}));
}

}  // namespace

// Two filtered observers join the fixture's unfiltered one. One peripheral write, one peripheral
// read and one SRAM write give each filter a single hit and the unfiltered observer three.
TEST_F(BusTest, ObserversSeeOnlyTheKindsTheyAskForAndOnlyWhileEnabled) {
    std::vector<sim::Access> reads, sram;
    const int r = bus.add_observer([&](const sim::Access& a) { reads.push_back(a); }, sim::kObservePeriphReads);
    bus.add_observer([&](const sim::Access& a) { sram.push_back(a); }, sim::kObserveSramWrites);
    // Needed besides the filter: without it no observer is told of SRAM writes.
    bus.set_watch_memory(true);
    gates.set(true);
    std::uint32_t v = 0;
    ASSERT_TRUE(bus.write(0x40005004, 4, 3));
    ASSERT_TRUE(bus.read(0x40005004, 4, v));
    ASSERT_TRUE(bus.write(0x20000008, 1, 9));
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_FALSE(reads[0].write);
    ASSERT_EQ(sram.size(), 1u);
    EXPECT_EQ(sram[0].addr, 0x20000008u);
    EXPECT_EQ(seen.size(), 3u) << "an observer added without a filter sees all three";
    EXPECT_TRUE(bus.sram_writes_observed());
    // The number from `add_observer` switches the observer off and on again without removing it.
    // The read made meanwhile is not delivered later, so the count goes from 1 to 2, not 3.
    bus.enable_observer(r, false);
    ASSERT_TRUE(bus.read(0x40005004, 4, v));
    EXPECT_EQ(reads.size(), 1u);
    bus.enable_observer(r, true);
    ASSERT_TRUE(bus.read(0x40005004, 4, v));
    EXPECT_EQ(reads.size(), 2u);
    // A number that was not handed out is an error, not ignored.
    EXPECT_THROW(bus.enable_observer(99, true), std::out_of_range);
}
