// GPIO: reset values, address-masked data, pads, inputs from the board.
#include <gtest/gtest.h>

#include "tests/common/rig.h"
#include "sim/bus/bus.h"

namespace sim::periph::test {
namespace {

struct PortReset {
    char port;
    std::uint32_t afsel, den, dr2r;
};
class GpioReset : public ::testing::TestWithParam<PortReset> {};
const PortReset kResets[] = {
    {'A', 0x00, 0x00, 0x3F}, {'B', 0x80, 0x80, 0xFF}, {'C', 0x0F, 0x0F, 0xFF},
    {'D', 0x00, 0x00, 0xFF}, {'E', 0x00, 0x00, 0x03},
};
TEST_P(GpioReset, DebugPinsAndDriveStrengthAfterReset) {
    Clock clock;
    Reports reports;
    GpioPort g(GetParam().port, clock, reports);
    EXPECT_EQ(rd(g, GpioPort::AFSEL), GetParam().afsel);
    EXPECT_EQ(rd(g, GpioPort::DEN), GetParam().den);
    EXPECT_EQ(rd(g, GpioPort::DR2R), GetParam().dr2r);
    for (std::uint32_t off : {GpioPort::DIR, GpioPort::DR4R, GpioPort::DR8R, GpioPort::ODR, GpioPort::PUR,
                              GpioPort::PDR, GpioPort::SLR, GpioPort::IM})
        EXPECT_EQ(rd(g, off), 0u) << off;
    EXPECT_EQ(rd(g, 0x3FC), 0u);
    EXPECT_EQ(rd(g, 0xFE0), 0x61u);  // PeriphID0
    EXPECT_EQ(rd(g, 0xFFC), 0xB1u);  // PCellID3
}
INSTANTIATE_TEST_SUITE_P(Ports, GpioReset, ::testing::ValuesIn(kResets),
                         [](const auto& info) { return std::string(1, info.param.port); });

// A board side that records each read it is asked for.
struct FakeInputs : PortInputs {
    std::uint8_t drive = 0xF0, levels = 0xA0;
    int reads = 0;
    std::uint8_t last_mask = 0;
    Ticks last_time = 0;
    Ticks change = kNever;
    std::uint8_t driven() const override { return drive; }
    std::uint8_t read(std::uint8_t mask, Ticks t) override {
        ++reads;
        last_mask = mask;
        last_time = t;
        return levels & mask;
    }
    std::uint8_t peek(std::uint8_t mask, Ticks) const override { return levels & mask; }
    Ticks next_change(std::uint8_t, Ticks) const override { return change; }
};

struct GpioBench : ::testing::Test {
    Clock clock;
    Reports reports;
    GpioPort g{'D', clock, reports};
    FakeInputs in;
    void SetUp() override { g.set_inputs(&in); }
};

TEST_F(GpioBench, MaskedWritesChangeOnlyTheSelectedPins) {
    wr(g, GpioPort::DIR, 0x0F);
    wr(g, GpioPort::DEN, 0xFF);
    wr(g, 0x3FC, 0x05);                // all pins
    wr(g, 0x03 << 2, 0xFF);            // PD0 and PD1 only
    EXPECT_EQ(g.latch(), 0x07);
    EXPECT_EQ(rd(g, 0x0F << 2), 0x07u);  // outputs read their latch
    EXPECT_EQ(rd(g, 0x02 << 2), 0x02u);  // one pin, in its own bit position
    EXPECT_EQ(rd(g, 0x01 << 2), 0x01u);
    EXPECT_EQ(rd(g, 0), 0u);             // mask 0 reads nothing
}

TEST_F(GpioBench, InputsComeFromTheBoardOnlyForEnabledInputPinsInTheMask) {
    wr(g, GpioPort::DEN, 0x7F);  // PD7 without its input buffer
    EXPECT_EQ(rd(g, 0x3FC), 0x20u);      // PD5 high; PD7 high outside but reads 0 without DEN
    EXPECT_EQ(in.reads, 1);
    EXPECT_EQ(in.last_mask, 0x70);       // driven, enabled inputs only
    EXPECT_EQ(rd(g, 0x0F << 2), 0u);     // no driven pin selected: no read reaches the board
    EXPECT_EQ(in.reads, 1);
    in.change = 12345;
    EXPECT_EQ(g.next_change(0x3FC), 12345u);
    EXPECT_EQ(g.next_change(0x0F << 2), kNever);
    EXPECT_EQ(g.pad_level(5, 0), true);
    EXPECT_EQ(in.reads, 1);  // pad queries have no side effect
}

// A read of DATA asks the board for the levels at the time of the access
// (its data phase), not at the clock's present time, on the bus's direct
// word path and on the general one (a byte) alike.
TEST_F(GpioBench, InputsAreReadAtTheAccessTime) {
    Bus bus(clock);
    bus.map(GpioPort::base_of('D'), 0x1000, &g);
    wr(g, GpioPort::DEN, 0xFF);
    clock.cycles = 500;
    for (const unsigned size : {4u, 1u}) {
        const AccessTime at{4000 + size, 40, 0x2000};
        std::uint32_t v = 0;
        ASSERT_TRUE(bus.read(GpioPort::base_of('D') + 0x3FC, size, v, at));
        EXPECT_EQ(v, 0xA0u) << size;
        EXPECT_EQ(in.last_time, at.time) << size;
    }
}

// A source's lines wired at two spacings (lines 0 and 1 on pins 2 and 3,
// line 2 on pin 5): the port reads each group of pads apart, each read
// asking only for its own lines, if the source allows it; one whose lines
// read as one is refused at the wiring.
TEST(GpioLines, ASourceAtTwoSpacingsIsReadInGroupsOrRefused) {
    struct Apart : FakeInputs {
        bool apart = true;
        std::vector<std::uint8_t> masks;
        std::uint8_t read(std::uint8_t mask, Ticks t) override {
            masks.push_back(mask);
            return FakeInputs::read(mask, t);
        }
        bool lines_read_apart() const override { return apart; }
    };
    for (const bool apart : {true, false}) {
        SCOPED_TRACE(apart);
        Clock clock;
        Reports reports;
        GpioPort a('A', clock, reports);
        Apart src;
        src.apart = apart;
        src.drive = 0x07;
        src.levels = 0x05;  // lines 0 and 2 high
        a.connect(2, signal::OutputLine{&src, 0, "l0"});
        a.connect(3, signal::OutputLine{&src, 1, "l1"});
        if (!apart) {
            EXPECT_THROW(a.connect(5, signal::OutputLine{&src, 2, "l2"}), std::invalid_argument);
            continue;
        }
        a.connect(5, signal::OutputLine{&src, 2, "l2"});
        wr(a, GpioPort::DEN, 0x2C);
        EXPECT_EQ(rd(a, 0x2C << 2), 0x24u);  // pins 2 and 5 high
        EXPECT_EQ(src.masks, (std::vector<std::uint8_t>{0x03, 0x04}));
        EXPECT_EQ(rd(a, 0x20 << 2), 0x20u);  // pin 5 alone: line 2 alone
        EXPECT_EQ(src.masks.back(), 0x04);
        EXPECT_FALSE(a.pad_level(3, 0));
    }
}

TEST_F(GpioBench, FloatingInputsReadTheirPullAndZeroWithout) {
    wr(g, GpioPort::DEN, 0x0F);
    wr(g, GpioPort::PUR, 0x03);
    wr(g, GpioPort::PDR, 0x06);  // takes PD1 from the pull-up
    EXPECT_EQ(rd(g, GpioPort::PUR), 0x01u);
    EXPECT_EQ(rd(g, 0x0F << 2), 0x01u);
}

TEST_F(GpioBench, DriveStrengthsExcludeEachOther) {
    wr(g, GpioPort::DR8R, 0x01);
    EXPECT_EQ(rd(g, GpioPort::DR2R), 0xFEu);
    wr(g, GpioPort::DR4R, 0x03);
    EXPECT_EQ(rd(g, GpioPort::DR8R), 0x00u);
    EXPECT_EQ(rd(g, GpioPort::DR2R), 0xFCu);
}

TEST_F(GpioBench, ChangesAreAnnouncedAndMissingPinsAreReserved) {
    int changes = 0;
    g.on_change([&](Ticks) { ++changes; });
    wr(g, GpioPort::AFSEL, 0x01);
    wr(g, GpioPort::SLR, 0x01);  // no effect on a pad
    wr(g, 0x3FC, 0x01);
    EXPECT_EQ(changes, 2);
    Clock c;
    GpioPort a('A', c, reports);
    wr(a, GpioPort::DIR, 0xFF);
    EXPECT_EQ(rd(a, GpioPort::DIR), 0x3Fu);  // PA6, PA7 do not exist
    EXPECT_EQ(reports.count(Issue::ReservedBits), 1u);
    EXPECT_THROW(GpioPort('F', c, reports), std::invalid_argument);
}

TEST_F(GpioBench, OpenDrainOutputLetsTheOutsideLevelThrough) {
    in.drive = 0x01;
    in.levels = 0x00;
    g.set_inputs(&in);  // the port takes the driven pins when the inputs are connected
    wr(g, GpioPort::DEN, 0x01);
    wr(g, GpioPort::DIR, 0x01);
    wr(g, GpioPort::ODR, 0x01);
    wr(g, 0x3FC, 0x01);
    EXPECT_EQ(rd(g, 0x3FC), 0x00u);  // released, held low outside
    in.levels = 0x01;
    EXPECT_EQ(rd(g, 0x3FC), 0x01u);
    wr(g, 0x3FC, 0x00);
    EXPECT_EQ(rd(g, 0x3FC), 0x00u);  // driven low
}

}  // namespace
}  // namespace sim::periph::test
