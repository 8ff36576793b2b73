// The I2C driver on the real image against the bus-level I2C model: what
// goes on the wires, the commands it writes, and the error bits it returns.
#include "fixture.h"

#include <algorithm>
#include <cmath>
#include <map>

namespace fwtest {
namespace {

using sim::signal::SlaveBehaviour;

struct TransferCase {
    const char* name;
    const char* fn;                               // I2C_Send1/2/3
    std::vector<std::uint32_t> args = {};         // slave, data...
    SlaveBehaviour camera = {};                   // how the camera at 0x3C answers
    bool camera_present = true;
    std::vector<std::uint32_t> commands = {};     // written to I2CMCS, in order
    std::vector<std::uint32_t> loaded = {};       // written to I2CMDR, in order
    std::uint32_t result = 0;
    std::vector<std::uint8_t> on_bus = {};        // data bytes of the transfer
    std::vector<bool> acks = {};
    bool address_ack = false;
};

SlaveBehaviour refuse(unsigned k) {
    SlaveBehaviour s;
    s.refusals.push_back({k, -1});
    return s;
}

const TransferCase kCases[] = {
    {.name = "Send2Acknowledged", .fn = "I2C_Send2", .args = {0x3C, 0x02, 0xC0}, .commands = {0x03, 0x05},
     .loaded = {0x02, 0xC0}, .on_bus = {0x02, 0xC0}, .acks = {true, true}, .address_ack = true},
    {.name = "Bit7OfTheAddressIsDropped", .fn = "I2C_Send2", .args = {0xBC, 0x02, 0xC0}, .commands = {0x03, 0x05},
     .loaded = {0x02, 0xC0}, .on_bus = {0x02, 0xC0}, .acks = {true, true}, .address_ack = true},
    {.name = "Send1IsOneCommand", .fn = "I2C_Send1", .args = {0x3C, 0x55}, .commands = {0x07},
     .loaded = {0x55}, .on_bus = {0x55}, .acks = {true}, .address_ack = true},
    {.name = "Send3Acknowledged", .fn = "I2C_Send3", .args = {0x3C, 0x1E, 0x48, 0x99}, .commands = {0x03, 0x01, 0x05},
     .loaded = {0x1E, 0x48, 0x99}, .on_bus = {0x1E, 0x48, 0x99}, .acks = {true, true, true}, .address_ack = true},
    {.name = "AbsentSlaveStopsAfterTheAddress", .fn = "I2C_Send2", .args = {0x3C, 0x02, 0xC0}, .camera_present = false,
     .commands = {0x03, 0x04}, .loaded = {0x02}, .result = 0x06, .address_ack = false},
    {.name = "Send3RefusedAtData2", .fn = "I2C_Send3", .args = {0x3C, 0x01, 0x02, 0x03}, .camera = refuse(2),
     .commands = {0x03, 0x01, 0x04}, .loaded = {0x01, 0x02}, .result = 0x0A, .on_bus = {0x01, 0x02},
     .acks = {true, false}, .address_ack = true},
    {.name = "RefusedLastByteNeedsNoExtraStop", .fn = "I2C_Send2", .args = {0x3C, 0x02, 0xC0}, .camera = refuse(2),
     .commands = {0x03, 0x05}, .loaded = {0x02, 0xC0}, .result = 0x0A, .on_bus = {0x02, 0xC0},
     .acks = {true, false}, .address_ack = true},
    {.name = "Send1Refused", .fn = "I2C_Send1", .args = {0x3C, 0x55}, .camera = refuse(1), .commands = {0x07},
     .loaded = {0x55}, .result = 0x0A, .on_bus = {0x55}, .acks = {false}, .address_ack = true},
};

class I2cTransfer : public testing::TestWithParam<TransferCase> {};

TEST_P(I2cTransfer, BusCommandsAndResult) {
    const TransferCase& c = GetParam();
    sim::BoardConfig config;
    config.camera_present = c.camera_present;
    config.camera_i2c = c.camera;
    Board b(config);
    b.clock_50mhz();
    ASSERT_TRUE(b.call("PWM1_Init", {1}).returned());  // the camera answers only while clocked
    ASSERT_TRUE(b.call("I2C_Init").returned());

    sim::Machine::CallResult r{};
    auto acc = b.accesses_during([&] {
        const auto& a = c.args;
        if (a.size() == 2) r = b.call(c.fn, {a[0], a[1]});
        if (a.size() == 3) r = b.call(c.fn, {a[0], a[1], a[2]});
        if (a.size() == 4) r = b.call(c.fn, {a[0], a[1], a[2], a[3]});
    });
    ASSERT_TRUE(r.returned()) << sim::to_string(r.reason);
    EXPECT_EQ(r.r0, c.result);
    EXPECT_EQ(r.r0 & ~0x0Eu, 0u) << "no result bit outside ERROR, ADRACK, DATACK";
    EXPECT_EQ(values(acc, addr::I2C_MCS, true), c.commands);
    EXPECT_EQ(values(acc, addr::I2C_MDR, true), c.loaded);
    EXPECT_EQ(values(acc, addr::I2C_MSA, true), std::vector<std::uint32_t>{0x78});

    // After the last command: its BUSY poll, and exactly one more read for
    // the result (after an early STOP: that one read only).
    std::size_t last_cmd = 0;
    for (std::size_t i = 0; i < acc.size(); ++i)
        if (acc[i].addr == addr::I2C_MCS && acc[i].write) last_cmd = i;
    std::vector<sim::Access> tail(acc.begin() + last_cmd + 1, acc.end());
    for (const auto& a : tail) EXPECT_TRUE(a.addr == addr::I2C_MCS && !a.write);
    ASSERT_FALSE(tail.empty());
    if (c.commands.back() == 0x04) {
        EXPECT_EQ(tail.size(), 1u) << "returns right after the STOP command";
    } else {
        ASSERT_GE(tail.size(), 3u);
        for (std::size_t i = 0; i + 2 < tail.size(); ++i) EXPECT_EQ(tail[i].value & 1, 1u) << "BUSY poll";
        EXPECT_EQ(tail[tail.size() - 2].value & 1, 0u) << "the poll ends on BUSY clear";
    }

    // Let a STOP still going out finish, then look at the wires.
    ASSERT_TRUE(b.call("Delay2", {2000}).returned());
    const auto& transfers = b.m.board().i2c_transfers();
    ASSERT_EQ(transfers.size(), 1u);
    const auto& t = transfers[0];
    EXPECT_EQ(t.address, 0x3C);
    EXPECT_FALSE(t.read);
    EXPECT_EQ(t.address_ack, c.address_ack);
    EXPECT_EQ(t.data, c.on_bus);
    EXPECT_EQ(t.ack, c.acks);
    EXPECT_TRUE(t.stop);
}

INSTANTIATE_TEST_SUITE_P(I2c, I2cTransfer, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(I2c, ASendWaitsForThePreviousStopToGoOut) {
    sim::BoardConfig config;
    config.camera_present = false;
    Board b(config);
    b.clock_50mhz();
    ASSERT_TRUE(b.call("I2C_Init").returned());
    ASSERT_EQ(b.call("I2C_Send2", {0x3C, 1, 2}).r0, 0x06u);  // returns while its STOP goes out
    auto acc = b.accesses_during([&] { ASSERT_TRUE(b.call("I2C_Send2", {0x3C, 1, 2}).returned()); });
    ASSERT_GE(acc.size(), 2u);
    EXPECT_EQ(acc[0].addr, addr::I2C_MCS);
    EXPECT_EQ(acc[0].value & 1, 1u) << "BUSY from the earlier STOP";
    std::size_t i = 0;
    while (acc[i].addr == addr::I2C_MCS && !acc[i].write && (acc[i].value & 1)) ++i;
    EXPECT_EQ(acc[i].addr, addr::I2C_MCS) << "a last poll sees BUSY clear";
    EXPECT_EQ(acc[i + 1].addr, addr::I2C_MSA) << "only then the address is written";
}

TEST(I2c, InitTwiceLeavesTheRegistersOfOnce) {
    auto registers = [](Board& b) {
        using namespace addr;
        return std::vector<std::uint32_t>{b.reg(RCGC1), b.reg(RCGC2), b.reg(GPIOB + AFSEL), b.reg(GPIOB + ODR),
                                          b.reg(GPIOB + DEN), b.reg(I2C_MCR), b.reg(I2C_MTPR), b.reg(GPIOB + DR8R),
                                          b.reg(GPIOB + PUR)};
    };
    Board once, twice;
    for (Board* b : {&once, &twice}) b->clock_50mhz();
    once.call("I2C_Init");
    twice.call("I2C_Init");
    const auto first = registers(twice);
    twice.call("I2C_Init");
    EXPECT_EQ(registers(once), registers(twice));
    EXPECT_EQ(first, registers(twice));
    EXPECT_EQ(registers(once)[5], 0x10u);
    EXPECT_EQ(registers(once)[6], 0x18u);
}

// I2C_Init hands PB2/PB3 to the I2C unit as open-drain pins (without ODR
// the pads drive SDA high against the camera's acknowledge) and leaves every
// bit it does not own alone, in port B and in the clock gates.
TEST(I2c, InitSetsOpenDrainAndLeavesEveryForeignBitAlone) {
    using namespace addr;
    Board b;
    b.clock_50mhz();
    ASSERT_TRUE(b.call("PWM1_Init", {1}).returned());  // port B clocked, PB0 set up, as in Camera_Init
    constexpr std::uint32_t kPins = (1u << 2) | (1u << 3);  // PB2, PB3
    // Foreign bits everywhere the driver shares a register.
    b.set_reg(RCGC1, b.reg(RCGC1) | 0x00010001);  // UART0, timer 0
    b.set_reg(RCGC2, b.reg(RCGC2) | 0x14);        // ports C and E
    b.set_reg(GPIOB + ODR, 0x30);
    b.set_reg(GPIOB + DEN, b.reg(GPIOB + DEN) | 0x40);
    const std::uint32_t before[] = {b.reg(RCGC1), b.reg(RCGC2), b.reg(GPIOB + AFSEL), b.reg(GPIOB + ODR),
                                    b.reg(GPIOB + DEN)};
    ASSERT_TRUE(b.call("I2C_Init").returned());
    const std::uint32_t after[] = {b.reg(RCGC1), b.reg(RCGC2), b.reg(GPIOB + AFSEL), b.reg(GPIOB + ODR),
                                   b.reg(GPIOB + DEN)};
    const std::uint32_t own[] = {sim::periph::Sysctl::RCGC1_I2C0, sim::periph::Sysctl::RCGC2_GPIOB, kPins, kPins, kPins};
    const char* names[] = {"RCGC1", "RCGC2", "GPIOB AFSEL", "GPIOB ODR", "GPIOB DEN"};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(after[i], before[i] | own[i]) << names[i];
    EXPECT_EQ(after[3] & kPins, kPins) << "PB2 and PB3 open drain";
    EXPECT_EQ(after[2] & 0x81, 0x81u) << "PB0's PWM and PB7's debug function stay";
    // And the camera's acknowledge gets through.
    EXPECT_EQ(b.call("I2C_Send2", {0x3C, 0x02, 0xC0}).r0, 0u);
}

// The set-up with one of its port B bits cleared again afterwards, as a
// firmware that forgot it: without AFSEL or DEN on PB0 the camera gets no
// clock (and answers nothing); on PB2 or PB3 the master never reaches the
// bus. Either way the send reports the address as not acknowledged.
struct ForgottenBit {
    const char* name;
    std::uint32_t reg, pin;  // the register and its port B bit cleared again
    bool reaches_bus;        // the master still reaches the bus (only the clock is gone)
};
void PrintTo(const ForgottenBit& c, std::ostream* os) { *os << c.name; }
const ForgottenBit kForgotten[] = {
    {.name = "PB0_AFSEL", .reg = addr::AFSEL, .pin = 1u << 0, .reaches_bus = true},
    {.name = "PB0_DEN", .reg = addr::DEN, .pin = 1u << 0, .reaches_bus = true},
    {.name = "PB2_AFSEL", .reg = addr::AFSEL, .pin = 1u << 2, .reaches_bus = false},
    {.name = "PB2_DEN", .reg = addr::DEN, .pin = 1u << 2, .reaches_bus = false},
    {.name = "PB3_AFSEL", .reg = addr::AFSEL, .pin = 1u << 3, .reaches_bus = false},
    {.name = "PB3_DEN", .reg = addr::DEN, .pin = 1u << 3, .reaches_bus = false},
};
class I2cPads : public testing::TestWithParam<ForgottenBit> {};
TEST_P(I2cPads, ABitLeftClearTakesTheClockOrTheBusAway) {
    const ForgottenBit& c = GetParam();
    Board b;
    b.clock_50mhz();
    ASSERT_TRUE(b.call("PWM1_Init", {1}).returned());
    ASSERT_TRUE(b.call("I2C_Init").returned());
    b.set_reg(addr::GPIOB + c.reg, b.reg(addr::GPIOB + c.reg) & ~c.pin);
    const sim::Ticks cleared = b.m.clock().now();
    EXPECT_EQ(b.call("I2C_Send2", {0x3C, 0x02, 0xC0}).r0, 0x06u);
    ASSERT_TRUE(b.call("Delay2", {2000}).returned());
    const bool clocked = b.m.board().camera_clock().next_edge_after(cleared) != sim::kNever;
    EXPECT_EQ(clocked, c.pin != 1u) << "PB0 runs unless its own bit is clear";
    const auto& transfers = b.m.board().i2c_transfers();
    ASSERT_EQ(transfers.size(), c.reaches_bus ? 1u : 0u);
    if (c.reaches_bus) {
        EXPECT_FALSE(transfers[0].address_ack) << "the unclocked camera does not answer";
    }
    EXPECT_TRUE(b.m.board().camera_register_writes().empty());
}
INSTANTIATE_TEST_SUITE_P(I2c, I2cPads, testing::ValuesIn(kForgotten),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(I2c, SclRunsAt100kHz) {
    Board b;
    b.clock_50mhz();
    ASSERT_TRUE(b.call("PWM1_Init", {1}).returned());
    ASSERT_TRUE(b.call("I2C_Init").returned());
    ASSERT_EQ(b.call("I2C_Send2", {0x3C, 0x02, 0xC0}).r0, 0u);
    // Periods between rising edges of SCL, in ns.
    std::map<long, int> periods;
    sim::Ticks last_rise = 0;
    bool scl = true;
    for (const auto& e : b.m.board().i2c_bus().events()) {
        if (e.scl && !scl) {
            if (last_rise) ++periods[std::lround(sim::ticks_to_seconds(e.time - last_rise) * 1e9)];
            last_rise = e.time;
        }
        scl = e.scl;
    }
    ASSERT_FALSE(periods.empty());
    auto most = std::max_element(periods.begin(), periods.end(),
                                 [](const auto& a, const auto& b) { return a.second < b.second; });
    EXPECT_EQ(most->first, 10'000) << "10 us per SCL period";
    EXPECT_GE(most->second, 24) << "three bytes of nine clocks, minus the gaps between bytes";
}

}  // namespace
}  // namespace fwtest
