// The board: address map and gating, the wiring of the pin table's pads
// to the camera and the bus, the run-summary accessors, pin histories.
#include <gtest/gtest.h>

#include "sim/board/board.h"
#include "sim/bus/bus.h"

namespace sim {
namespace {

using signal::Edge;
using periph::GpioPort, periph::I2cMaster, periph::Pwm, periph::Sysctl;

// Addresses from the models' own register maps.
constexpr std::uint32_t sys(std::uint32_t reg) { return Sysctl::kBase + reg; }
constexpr std::uint32_t i2c(std::uint32_t reg) { return I2cMaster::kBase + reg; }
constexpr std::uint32_t pwm(std::uint32_t reg) { return Pwm::kBase + reg; }
// `base_of` turns a port letter into the base of its register block, so tests name a port as the
// pin table does.
constexpr std::uint32_t gpio(char port, std::uint32_t reg) { return GpioPort::base_of(port) + reg; }
// The data register is address-masked: address bits 9:2 select the pins an access touches, hence
// the shift by two. Pins 0xFF give offset 0x3FC, the whole port; bit 4 alone, mask 0x10, gives
// offset 0x40, and a read there returns 0x10 or 0 whatever the other pins do.
constexpr std::uint32_t data(char port, std::uint32_t pins) { return GpioPort::base_of(port) + (pins << 2); }
constexpr std::uint32_t kClockWord = 0x01C002C0;  // what main asks SysCtlClockSet for: 50 MHz from the PLL
constexpr std::uint32_t kPB0 = 1u << 0, kPB2 = 1u << 2, kPB3 = 1u << 3, kPD0_PD7 = 0xFF;
// The camera's strobes where the pin table puts them (on one port).
constexpr char kStrobePort = pad_of(BoardPin::FrameStart).port;
// Because the address carries the strobe's own mask, a read of `kFrameStart` is either 0 or
// `kFrameStartHigh`, with no masking needed in the tests.
constexpr std::uint32_t kFrameStart = data(kStrobePort, pad_of(BoardPin::FrameStart).mask()),
                        kFrameStartHigh = pad_of(BoardPin::FrameStart).mask(),
                        kStrobes = pad_of(BoardPin::ByteReady).mask() | pad_of(BoardPin::LineReady).mask() |
                                   pad_of(BoardPin::FrameStart).mask();
// `kStrobes` merges three masks for use on one port's registers. If the pin table moved a strobe
// to another port, those bits would configure the wrong pads, so the build stops here instead.
static_assert(pad_of(BoardPin::ByteReady).port == kStrobePort && pad_of(BoardPin::LineReady).port == kStrobePort);
// The MCS bits that tell a failed send. An address nobody acknowledges shows as ERROR with ADRACK,
// the 0x06 expected in the tables below; 0 means every byte was acknowledged.
constexpr std::uint32_t kErrorBits = I2cMaster::ERROR | I2cMaster::ADRACK | I2cMaster::DATACK;

// A board on its own clock and bus, plus the register sequences a firmware would run on it.
// Members are built in declaration order: the clock comes first because both board and bus take
// it, and the constructor body maps the board once the bus exists. No instructions run here, so
// time moves only where a method changes `clock.cycles`.
struct BoardBench {
    Clock clock;
    Board board;
    Bus bus{clock};
    explicit BoardBench(BoardConfig cfg = {}) : board(clock, std::move(cfg)) { board.map(bus); }

    // A refused read marks the test as failed but does not end it, since the fatal gtest macros
    // cannot be used in a function that returns a value. Use `bus.read` directly where a fault is
    // the expected outcome.
    std::uint32_t rd(std::uint32_t a) {
        std::uint32_t v = 0;
        EXPECT_TRUE(bus.read(a, 4, v)) << std::hex << a;
        return v;
    }
    void wr(std::uint32_t a, std::uint32_t v) { EXPECT_TRUE(bus.write(a, 4, v)) << std::hex << a; }
    // Read-modify-write, made as two bus accesses. It can add bits but not clear them, which is
    // why bits held back by `withheld` stay clear through repeated set-up calls.
    void set(std::uint32_t a, std::uint32_t bits) { wr(a, rd(a) | bits); }
    // Jumps the cycle counter straight to the first cycle that is not before `t`. Ticks are finer
    // than cycles (600 ticks to the microsecond, 12 to a cycle at 50 MHz), so the clock may land
    // slightly past `t`.
    void run_until(Ticks t) { clock.cycles = clock.cycle_at_or_after(t); }
    // Polls BUSY, skipping from one possible change of MCS to the next rather than cycle by cycle.
    // A `kNever` while still busy would mean an endless wait, so it fails the test; that assertion
    // leaves this method alone, and the caller carries on.
    void wait_i2c() {
        while (rd(i2c(I2cMaster::MCS)) & I2cMaster::BUSY) {
            const Ticks n = bus.next_change(i2c(I2cMaster::MCS));
            ASSERT_NE(n, kNever);
            run_until(n);
        }
    }

    // What the firmware's main and Camera_Init do, as bus accesses.
    void clock_50mhz() {
        // Start from the reset value, so that the sequence does not depend on what an earlier
        // write left in RCC.
        wr(sys(Sysctl::RCC), Sysctl::kRccReset);
        // Clears a lock flag that may already be set. This has to come before the PLL is powered
        // up, or the wait below could end on the old flag.
        wr(sys(Sysctl::MISC), Sysctl::RIS_PLLLRIS);
        // Clearing PWRDN and OEN powers the PLL and enables its output; the loop then skips ahead
        // until the lock flag appears.
        wr(sys(Sysctl::RCC), Sysctl::kRccReset & ~(Sysctl::RCC_PWRDN | Sysctl::RCC_OEN));
        while (!(rd(sys(Sysctl::RIS)) & Sysctl::RIS_PLLLRIS)) run_until(bus.next_change(sys(Sysctl::RIS)));
        // The switch to the PLL comes after the lock. The PWM divider field keeps its reset value
        // here, and `pwm1_init` clears it later.
        wr(sys(Sysctl::RCC), kClockWord | (Sysctl::kRccReset & Sysctl::RCC_PWMDIV));
    }
    // Sets up the camera's clock on PB0, with `period` as the generator's load value.
    // `camera_init` calls it twice; the second call stops the running generator before reloading
    // it, which gives the short gap between the two clock rates.
    void pwm1_init(std::uint16_t period) {
        set(sys(Sysctl::RCGC0), Sysctl::RCGC0_PWM);
        set(sys(Sysctl::RCGC2), Sysctl::RCGC2_GPIOB);
        // The value is not used. The read puts a bus access between turning the port's clock on
        // and first touching the port, which the chip needs to let the clock take effect.
        rd(sys(Sysctl::RCGC2));
        set(gpio('B', GpioPort::AFSEL), kPB0 & ~withheld.afsel);
        set(gpio('B', GpioPort::DEN), kPB0 & ~withheld.den);
        set(gpio('B', GpioPort::DR8R), kPB0);
        set(sys(Sysctl::RCC), Sysctl::RCC_USEPWMDIV);
        // With the divider in use and its field at zero, the PWM unit runs at half the system
        // clock: 25 MHz from 50 MHz.
        wr(sys(Sysctl::RCC), rd(sys(Sysctl::RCC)) & ~Sysctl::RCC_PWMDIV);
        // The generator is off while its action and load value change, and is enabled again as the
        // last step but one, before the output itself.
        wr(pwm(Pwm::GEN1 + Pwm::G_CTL), 0);
        wr(pwm(Pwm::GEN1 + Pwm::G_GENA), Pwm::Invert);  // invert at zero
        // The counter runs from `period` down to zero, `period` + 1 PWM clocks, and the output
        // flips once per pass, so a full output cycle takes two passes. At 25 MHz a load of 1
        // gives 25 / 4 = 6.25 MHz and a load of 2 gives 25 / 6 = 4.1667 MHz.
        wr(pwm(Pwm::GEN1 + Pwm::G_LOAD), period);
        set(pwm(Pwm::GEN1 + Pwm::G_CTL), Pwm::CTL_ENABLE);
        set(pwm(Pwm::ENABLE), Pwm::ENABLE_PWM2);
    }
    // Hands PB2 (SCL) and PB3 (SDA) to the I2C master as open-drain pads. It needs the 50 MHz
    // clock in place, because the bus speed is derived from the system clock.
    void i2c_init() {
        set(sys(Sysctl::RCGC1), Sysctl::RCGC1_I2C0);
        set(sys(Sysctl::RCGC2), Sysctl::RCGC2_GPIOB);
        rd(sys(Sysctl::RCGC2));
        set(gpio('B', GpioPort::AFSEL), (kPB2 | kPB3) & ~withheld.afsel);
        set(gpio('B', GpioPort::ODR), (kPB2 | kPB3) & ~withheld.odr);
        set(gpio('B', GpioPort::DEN), (kPB2 | kPB3) & ~withheld.den);
        wr(i2c(I2cMaster::MCR), I2cMaster::MCR_MFE);
        // The SCL period is 2 * (1 + 0x18) * 10 system clocks, which is 500 cycles or 10 us at 50
        // MHz: a 100 kHz bus.
        wr(i2c(I2cMaster::MTPR), 0x18);
    }
    // Sends two bytes to a slave as two master commands and returns the error bits, 0 on success.
    // The first command covers START, address and `a`; the second covers `b` and STOP.
    std::uint32_t send2(std::uint8_t slave, std::uint8_t a, std::uint8_t b) {
        wait_i2c();
        // The seven-bit address sits above the direction bit, which stays 0 for a write: 0x3C
        // becomes 0x78.
        wr(i2c(I2cMaster::MSA), std::uint32_t(slave) << 1);
        wr(i2c(I2cMaster::MDR), a);
        // The write to MCS starts the transfer, so address and data must be in place before it.
        // Without STOP in the command the master keeps the bus for the second byte.
        wr(i2c(I2cMaster::MCS), I2cMaster::CMD_START | I2cMaster::CMD_RUN);
        wait_i2c();
        if (rd(i2c(I2cMaster::MCS)) & kErrorBits) {
            // After an error the master still holds the bus, so a bare STOP releases it and `b` is
            // not sent. This is also what closes the transfer in the log when nobody answers.
            wr(i2c(I2cMaster::MCS), I2cMaster::CMD_STOP);
            return rd(i2c(I2cMaster::MCS)) & kErrorBits;
        }
        wr(i2c(I2cMaster::MDR), b);
        // STOP goes with the last byte, so the bus is released as soon as that byte is done.
        wr(i2c(I2cMaster::MCS), I2cMaster::CMD_RUN | I2cMaster::CMD_STOP);
        wait_i2c();
        return rd(i2c(I2cMaster::MCS)) & kErrorBits;
    }
    // The order matters: the camera answers on the bus only when it has a clock, so PB0 is started
    // before the first send. Ports A and D are clocked at the top, and port B inside `pwm1_init`.
    // `clock_50mhz` must have run before, as the delays and both bus rates count on 50 MHz.
    void camera_init() {
        set(sys(Sysctl::RCGC2), Sysctl::RCGC2_GPIOA | Sysctl::RCGC2_GPIOD);
        pwm1_init(1);
        // At 50 MHz 200 cycles are 4 us, and the 4000 further down are 80 us.
        clock.cycles += 200;
        i2c_init();
        // All of port D becomes input. The read has no effect on the value, but keeps the access
        // pair of a read-modify-write.
        wr(gpio('D', GpioPort::DIR), rd(gpio('D', GpioPort::DIR)) & 0);
        set(gpio('D', GpioPort::DEN), kPD0_PD7);
        // Unlike port D, this clears the strobes' direction bits alone and leaves the port's other
        // pins as they were.
        wr(gpio(kStrobePort, GpioPort::DIR), rd(gpio(kStrobePort, GpioPort::DIR)) & ~kStrobes);
        set(gpio(kStrobePort, GpioPort::DEN), kStrobes);
        clock.cycles += 4000;
        // The three sends go on even if one fails, so `results` gets three entries in each run.
        results.push_back(send2(0x3C, 0x02, 0xC0));
        clock.cycles += 200;
        results.push_back(send2(0x3C, 0x03, 0x22));
        clock.cycles += 200;
        results.push_back(send2(0x3C, 0x1E, 0x48));
        // The slower clock is set after the last send has finished, so all three register writes
        // run at the faster rate.
        pwm1_init(2);
        clock.cycles += 4000;
    }
    // What each `send2` of `camera_init` returned, in order. Nothing empties it, and tests compare
    // the whole vector, so they call `camera_init` once per bench.
    std::vector<std::uint32_t> results;
    // Port B bits that the set-up leaves clear (a firmware that forgot them).
    struct {
        // Fill these in before `camera_init`: the set-up reads them as it goes, and a bit already
        // set in a register is not taken back.
        std::uint32_t afsel = 0, den = 0, odr = 0;
    } withheld;
};

// Reads each gated window before and after its own clock bit is set. The bits pile up from one row
// to the next, so a window tied to an earlier row's bit would answer too soon and fail the first
// check.
TEST(BoardMap, GatedWindowsFaultUntilTheirClockIsOnAndTheRestIsMapped) {
    BoardBench b;
    std::uint32_t v;
    EXPECT_TRUE(b.bus.read(sys(Sysctl::RCC), 4, v));  // system control: always clocked
    EXPECT_EQ(v, Sysctl::kRccReset);
    struct Gated {
        std::uint32_t addr, rcgc, bit;
    } gated[] = {
        {gpio('A', GpioPort::DIR), sys(Sysctl::RCGC2), Sysctl::RCGC2_GPIOA},
        {gpio('B', GpioPort::DIR), sys(Sysctl::RCGC2), Sysctl::RCGC2_GPIOB},
        {gpio('C', GpioPort::DIR), sys(Sysctl::RCGC2), Sysctl::RCGC2_GPIOC},
        {gpio('D', GpioPort::DIR), sys(Sysctl::RCGC2), Sysctl::RCGC2_GPIOD},
        {gpio('E', GpioPort::DIR), sys(Sysctl::RCGC2), Sysctl::RCGC2_GPIOE},
        {i2c(I2cMaster::MCR), sys(Sysctl::RCGC1), Sysctl::RCGC1_I2C0},
        {pwm(Pwm::ENABLE), sys(Sysctl::RCGC0), Sysctl::RCGC0_PWM},
    };
    for (const auto& g : gated) {
        SCOPED_TRACE(testing::Message() << std::hex << g.addr);
        // Direct bus reads, because `rd` would count the expected fault as a failure.
        EXPECT_FALSE(b.bus.read(g.addr, 4, v));
        b.set(g.rcgc, g.bit);
        EXPECT_TRUE(b.bus.read(g.addr, 4, v));
    }
    // Windows without a model must still answer, with zero, so that firmware touching those
    // peripherals does not fault.
    for (std::uint32_t a : {0x40000000u, 0x40008000u, 0x4000C000u, 0x4000D000u, 0x40020800u, 0x4002C000u,
                            0x40030000u, 0x40031000u, 0x40032000u, 0x40038000u, 0x4003C000u, 0x400FD000u}) {
        EXPECT_TRUE(b.bus.read(a, 4, v)) << std::hex << a;
        EXPECT_EQ(v, 0u);
    }
    EXPECT_FALSE(b.bus.read(0x40040000, 4, v));  // nothing there
    // The debug pins' reset values are visible through the bus.
    EXPECT_EQ(b.rd(gpio('B', GpioPort::AFSEL)), 0x80u);
    // Bits 0 to 3, PC0 to PC3. Both of these reads rely on the loop above having turned on the
    // clocks of ports B and C.
    EXPECT_EQ(b.rd(gpio('C', GpioPort::AFSEL)), 0x0Fu);
}

// Runs the whole set-up with a working camera, then checks each accessor of the run summary
// against the others: transfers, decoded register writes, clock stretches, camera position and
// parameters.
TEST(BoardRun, CameraSetUpSequenceGivesTheSummary) {
    BoardConfig cfg;
    cfg.camera_mode = camera::Mode::Timed;
    BoardBench b(cfg);
    b.clock_50mhz();
    std::vector<signal::I2cTransfer> live;
    // Registered before any transfer, so the callback must deliver as many as the board's own log
    // ends up with.
    b.board.on_i2c_transfer([&](const signal::I2cTransfer& t) { live.push_back(t); });
    b.camera_init();
    EXPECT_EQ(b.results, (std::vector<std::uint32_t>{0, 0, 0}));

    const auto& tr = b.board.i2c_transfers();
    ASSERT_EQ(tr.size(), 3u);
    EXPECT_EQ(live.size(), 3u);
    const std::uint8_t expect[3][2] = {{0x02, 0xC0}, {0x03, 0x22}, {0x1E, 0x48}};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(tr[i].address, 0x3C);
        EXPECT_TRUE(tr[i].address_ack);
        EXPECT_EQ(tr[i].data, (std::vector<std::uint8_t>{expect[i][0], expect[i][1]}));
        EXPECT_TRUE(tr[i].stop);
        // A transfer is three bytes of nine clocks, 27 * 10 us = 270 us, with the other 14 us
        // spent outside those clocks. An address byte alone, in the failing cases further down,
        // takes 90 + 14 = 104 us.
        EXPECT_NEAR(ticks_to_seconds(tr[i].end - tr[i].start), 284e-6, 1e-6);
    }
    const auto writes = b.board.camera_register_writes();
    ASSERT_EQ(writes.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(writes[i].reg, expect[i][0]);
        EXPECT_EQ(writes[i].value, expect[i][1]);
    }
    // PB0: off, 6.25 MHz through the three transfers, a short stop, 4.1667 MHz.
    const auto spans = b.board.camera_clock_stretches(b.clock.now());
    // Stretches with no clock have `hz` 0 and are left out. Exactly two must remain, so the fast
    // clock may not break up during the transfers.
    std::vector<double> rates;
    for (const auto& s : spans)
        if (s.hz > 0) rates.push_back(s.hz);
    ASSERT_EQ(rates.size(), 2u);
    EXPECT_DOUBLE_EQ(rates[0], 6.25e6);
    // The true rate is 25 MHz / 6 = 4166666.7 Hz, about 3.3 Hz from the rounded figure, so 5 Hz is
    // just enough tolerance.
    EXPECT_NEAR(rates[1], 4.16667e6, 5);
    Ticks fast_end = 0;
    for (const auto& s : spans)
        if (s.hz == 6.25e6) fast_end = s.end;
    // The fast clock must last at least until the third transfer ends, otherwise the camera would
    // lose its clock while being written to.
    EXPECT_GE(fast_end, tr[2].end);
    // The camera's clock counts the edges: its frame started during set-up.
    EXPECT_GT(b.board.camera()->position(b.clock.now()), 1000u);
    const auto params = b.board.parameters();
    bool found = false;
    // A parameter missing from the list leaves `found` false, so absence and a wrong value fail
    // alike. Values are compared as text.
    for (const auto& p : params)
        if (p.name == "camera.clocks_per_byte") found = p.value == "16" && p.default_value == "16";
    EXPECT_TRUE(found);
}

// The two ways a camera can be silent on the bus. Both must look the same to the firmware.
struct AbsentCase {
    const char* name;
    bool present = true, clock_connected = true;
};
class BoardCameraAbsent : public ::testing::TestWithParam<AbsentCase> {};
const AbsentCase kAbsent[] = {
    {.name = "no_camera", .present = false, .clock_connected = true},
    {.name = "camera_without_clock", .present = true, .clock_connected = false},
};
// Each attempt stops after the unacknowledged address, so it is logged as a transfer but yields no
// register write. The sends do not depend on each other, hence three entries with the same error.
TEST_P(BoardCameraAbsent, SetUpStillMakesThreeAttempts) {
    BoardConfig cfg;
    cfg.camera_present = GetParam().present;
    cfg.camera_clock_connected = GetParam().clock_connected;
    cfg.camera_mode = camera::Mode::Timed;
    BoardBench b(cfg);
    b.clock_50mhz();
    b.camera_init();
    EXPECT_EQ(b.results, (std::vector<std::uint32_t>{0x06, 0x06, 0x06}));
    EXPECT_EQ(b.board.i2c_transfers().size(), 3u);
    EXPECT_TRUE(b.board.camera_register_writes().empty());
    EXPECT_EQ(b.rd(kFrameStart), 0u);                  // frame-start low
    // With no future change, code that waits for this strobe has no moment to skip ahead to.
    EXPECT_EQ(b.bus.next_change(kFrameStart), kNever); // and it never rises
}
INSTANTIATE_TEST_SUITE_P(Camera, BoardCameraAbsent, ::testing::ValuesIn(kAbsent),
                         [](const auto& info) { return std::string(info.param.name); });

// A function reaches its pad only with the pad's AFSEL and DEN bits set:
// without them PB0 gives the camera no clock (so it answers nothing), and
// PB2 or PB3 keep the master off the bus (no transfer, its wire still),
// while the master itself goes through the motions.
struct RoutingCase {
    // Becomes the suffix of the generated test's name, so it must be unique in the table and made
    // of letters, digits and underscores.
    const char* name;
    std::uint32_t afsel_clear = 0, den_clear = 0;  // pads left out of AFSEL, of DEN
    bool clock = true;        // the camera gets its clock
    bool transfers = true;    // the bus log has the three transfers
    bool scl_moves = true, sda_moves = true;
    std::uint32_t result = 0;  // of each of the three sends
};
class BoardRouting : public ::testing::TestWithParam<RoutingCase> {};
const RoutingCase kRouting[] = {
    {.name = "all_set", .result = 0x00},
    {.name = "pb0_afsel_clear", .afsel_clear = kPB0, .clock = false, .result = 0x06},
    {.name = "pb0_den_clear", .den_clear = kPB0, .clock = false, .result = 0x06},
    {.name = "pb2_afsel_clear", .afsel_clear = kPB2, .transfers = false, .scl_moves = false, .result = 0x06},
    {.name = "pb2_den_clear", .den_clear = kPB2, .transfers = false, .scl_moves = false, .result = 0x06},
    {.name = "pb3_afsel_clear", .afsel_clear = kPB3, .transfers = false, .sda_moves = false, .result = 0x06},
    {.name = "pb3_den_clear", .den_clear = kPB3, .transfers = false, .sda_moves = false, .result = 0x06},
};
// Leaves one pad out of one register per row and follows the effect along the path: clock to the
// camera, levels on the wires, transfers in the log, result seen by the firmware.
TEST_P(BoardRouting, NoClockAndNoBusWithoutAfselAndDen) {
    const RoutingCase& c = GetParam();
    BoardConfig cfg;
    cfg.camera_mode = camera::Mode::Timed;
    BoardBench b(cfg);
    // Set ahead of `camera_init`, which reads these masks while it configures port B.
    b.withheld.afsel = c.afsel_clear;
    b.withheld.den = c.den_clear;
    b.clock_50mhz();
    b.camera_init();
    const Ticks end = b.clock.now();
    EXPECT_EQ(b.results, (std::vector<std::uint32_t>(3, c.result)));
    bool clocked = false;
    // One running stretch is enough to count as clocked; the time before the set-up is always a
    // stopped stretch.
    for (const auto& s : b.board.camera_clock_stretches(end)) clocked |= s.hz > 0;
    EXPECT_EQ(clocked, c.clock);
    // The camera's position counts the clock edges it received, so it stays at zero exactly when
    // PB0 is not connected.
    EXPECT_EQ(b.board.camera()->position(end) > 0, c.clock);
    EXPECT_EQ(b.board.i2c_transfers().size(), c.transfers ? 3u : 0u);
    // These look at the wires rather than the master. With PB2 off, SDA still moves while SCL
    // stands still, and the other way round with PB3, yet neither makes a logged transfer.
    EXPECT_EQ(b.board.i2c_bus().scl().next_edge_after(0) != kNever, c.scl_moves);
    EXPECT_EQ(b.board.i2c_bus().sda().next_edge_after(0) != kNever, c.sda_moves);
    // The master drove its requests either way.
    std::vector<signal::Edge> requests;
    // This is the master's own SCL output, ahead of the pad, so it moves even where the wire does
    // not.
    b.board.i2c().SCL.wave().edges_between(0, end, requests);
    // Three sends, nine clocks for each address byte and two edges per clock: 3 * 2 * 9 = 54
    // edges.
    EXPECT_GE(requests.size(), 3u * 2 * 9) << "at least the nine SCL clocks of three address bytes";
}
INSTANTIATE_TEST_SUITE_P(Pads, BoardRouting, ::testing::ValuesIn(kRouting),
                         [](const auto& info) { return std::string(info.param.name); });

// I2C lines are open drain only with ODR set. A pad driven push-pull high
// while a slave pulls the line low is contention, reported by port B; the
// pad's driver wins, and the transfer goes as the wire shows: an
// acknowledge that does not get through, a stretch that does not hold.
struct DriveCase {
    // In the table, 284 us is a full transfer, 384 us adds a 100 us stretch, and 104 us is an
    // address byte that got no acknowledge. A lost stretch brings the length back to 284 us
    // although the camera asked for it.
    const char* name;
    std::uint32_t odr_clear = 0;  // pads left out of ODR (driven push-pull)
    bool camera_present = true;
    int stretch_byte = -1;        // the byte the camera stretches the clock at; -1: none
    bool contention = false;      // port B reports contention
    std::uint32_t result = 0;     // of each of the three sends
    bool address_ack = false;     // in the transfer log
    double transfer_us = 0;       // each transfer's length
};
class BoardOpenDrain : public ::testing::TestWithParam<DriveCase> {};
const DriveCase kDrives[] = {
    {.name = "open_drain", .contention = false, .result = 0x00, .address_ack = true, .transfer_us = 284},
    {.name = "open_drain_stretched", .stretch_byte = 1, .contention = false, .result = 0x00, .address_ack = true,
     .transfer_us = 384},
    {.name = "sda_push_pull", .odr_clear = kPB3, .contention = true, .result = 0x06, .address_ack = false,
     .transfer_us = 104},
    {.name = "sda_push_pull_nobody_answers", .odr_clear = kPB3, .camera_present = false, .contention = false,
     .result = 0x06, .address_ack = false, .transfer_us = 104},
    {.name = "scl_push_pull_stretch_lost", .odr_clear = kPB2, .stretch_byte = 1, .contention = true, .result = 0x00,
     .address_ack = true, .transfer_us = 284},
};
// Push-pull SDA holds the line high in the acknowledge slot, so the master reads a missing
// acknowledge even though the camera pulls low. With no camera there is nobody to pull against,
// and the same 0x06 comes without contention.
TEST_P(BoardOpenDrain, PushPullAgainstASlaveIsContentionAndThePadWins) {
    const DriveCase& c = GetParam();
    BoardConfig cfg;
    cfg.camera_mode = camera::Mode::Timed;
    cfg.camera_present = c.camera_present;
    // Durations are in ticks, 600 to the microsecond, so 600 * 100 is 100 us. The check on -1
    // comes before the cast, which would otherwise turn it into a huge byte number.
    if (c.stretch_byte >= 0) cfg.camera_i2c.stretches.push_back({unsigned(c.stretch_byte), 600 * 100, -1});  // 100 us
    BoardBench b(cfg);
    b.withheld.odr = c.odr_clear;
    b.clock_50mhz();
    b.camera_init();
    EXPECT_EQ(b.results, (std::vector<std::uint32_t>(3, c.result)));
    // Whether there was contention matters here, not how often: each clash may add a report. Every
    // one of them must name port B and the pad that was left push-pull.
    std::size_t contention = 0;
    for (const auto& r : b.board.device_reports())
        if (r.issue == periph::Issue::Contention) {
            ++contention;
            EXPECT_EQ(r.device, "GPIOB");
            EXPECT_NE(r.what.find(c.odr_clear == kPB2 ? "PB2" : "PB3"), std::string::npos) << r.what;
        }
    EXPECT_EQ(contention > 0, c.contention);
    const auto& tr = b.board.i2c_transfers();
    // The master goes through three transfers in every row, acknowledged or not, so the log's size
    // does not tell the cases apart.
    ASSERT_EQ(tr.size(), 3u);
    for (const auto& t : tr) {
        EXPECT_EQ(t.address_ack, c.address_ack);
        EXPECT_NEAR(ticks_to_seconds(t.end - t.start) * 1e6, c.transfer_us, 1);
    }
    // A register write needs both data bytes to arrive, which takes an acknowledged address.
    EXPECT_EQ(b.board.camera_register_writes().size(), c.address_ack ? 3u : 0u);
}
INSTANTIATE_TEST_SUITE_P(Pads, BoardOpenDrain, ::testing::ValuesIn(kDrives),
                         [](const auto& info) { return std::string(info.param.name); });

// Checks the two ways of asking about a pin against each other. Starting from the level at `from`,
// each edge must flip it, `pin_level` must give the new level at the edge's tick and the old one a
// tick earlier. A missing, doubled or misplaced edge breaks the chain.
TEST(BoardPins, ChangesAgreeWithLevelsOnEveryPin) {
    BoardConfig cfg;
    cfg.camera_mode = camera::Mode::Timed;
    BoardBench b(cfg);
    b.clock_50mhz();
    b.camera_init();
    const Ticks from = 0, to = b.clock.now() + 600 * 2000;  // into the first line of frame 0
    for (BoardPin pin : kAllBoardPins) {
        SCOPED_TRACE(pin_name(pin));
        std::vector<signal::Edge> edges;
        b.board.pin_changes(pin, from, to, edges);
        bool level = b.board.pin_level(pin, from);
        for (const signal::Edge& e : edges) {
            EXPECT_NE(e.level, level) << e.time;
            EXPECT_EQ(b.board.pin_level(pin, e.time), e.level);
            EXPECT_EQ(b.board.pin_level(pin, e.time - 1), level);
            level = e.level;
        }
        // The window is chosen so that every pin moves in it; a pin without edges would pass the
        // loop above unchecked.
        EXPECT_FALSE(edges.empty());
    }
}

// The wiring puts each pin on its row's pad: the pad, as the port sees it,
// has the level the board gives the pin, at every change of the pin.
TEST(BoardPins, EachPadCarriesItsRowsPin) {
    // The window ends 2 ms after the clock's present time, so both the board and the port are
    // asked for levels the run has not reached yet.
    BoardConfig cfg;
    cfg.camera_mode = camera::Mode::Timed;
    BoardBench b(cfg);
    b.clock_50mhz();
    b.camera_init();
    const Ticks to = b.clock.now() + 600 * 2000;
    for (const PinRow& row : kPins) {
        SCOPED_TRACE(pin_name(row.pin));
        const GpioPort& port = b.board.gpio(row.pad.port);
        std::vector<signal::Edge> edges;
        b.board.pin_changes(row.pin, 0, to, edges);
        // Fatal, since a pin with no changes would leave the pad comparison with nothing to
        // compare.
        ASSERT_FALSE(edges.empty());
        for (const signal::Edge& e : edges) {
            EXPECT_EQ(port.pad_level(row.pad.bit, e.time), e.level) << e.time;
            EXPECT_EQ(port.pad_level(row.pad.bit, e.time - 1), !e.level) << e.time;
        }
    }
}

// Here `camera_init` is not called and PB0 gives no clock, yet two reads of frame-start see it low
// and then high. The levels in such a run exist only as they were read, so they must be recorded
// to be asked for afterwards.
TEST(BoardPins, LockstepHistoryIsKeptWhenAsked) {
    BoardConfig cfg;
    cfg.record_pin_history = true;
    // 0x81 has bits 0 and 7 set, so D0 is expected to rise while D1 stays low whichever byte of
    // the scene is read.
    cfg.scene.assign(camera::kFrameStreamBytes, 0x81);
    BoardBench b(cfg);
    b.set(sys(Sysctl::RCGC2), Sysctl::RCGC2_GPIOA | Sysctl::RCGC2_GPIOD);
    b.wr(gpio('D', GpioPort::DEN), kPD0_PD7);
    b.wr(gpio(kStrobePort, GpioPort::DEN), kStrobes);
    // The gaps give the reads distinct times, so that an edge can be matched to the read that
    // caused it.
    b.clock.cycles += 10;
    EXPECT_EQ(b.rd(kFrameStart), 0u);
    b.clock.cycles += 10;
    EXPECT_EQ(b.rd(kFrameStart), kFrameStartHigh);
    b.clock.cycles += 10;
    // Taken before the read without moving the clock, so D0's edge must carry exactly this time.
    const Ticks t_data = b.clock.now();
    EXPECT_EQ(b.rd(data('D', kPD0_PD7)), 0x81u);
    std::vector<signal::Edge> pa4, pd0, pd1;
    // `kNever - 1` is the last real moment, so this asks for the whole history.
    b.board.pin_changes(BoardPin::FrameStart, 0, kNever - 1, pa4);
    b.board.pin_changes(BoardPin::D0, 0, kNever - 1, pd0);
    b.board.pin_changes(BoardPin::D1, 0, kNever - 1, pd1);
    ASSERT_EQ(pa4.size(), 1u);
    EXPECT_TRUE(pa4[0].level);
    ASSERT_EQ(pd0.size(), 1u);
    EXPECT_EQ(pd0[0].time, t_data);
    EXPECT_TRUE(pd1.empty());
    EXPECT_TRUE(b.board.pin_level(BoardPin::ByteReady, 0));  // byte-ready reads high in lockstep
}

// A scene of the wrong length must be refused by the constructor, before a run can start with it.
// The second half fills logs and reports, resets, and expects them empty again.
TEST(BoardConfigCheck, BadSceneFailsAtConstructionAndResetClearsTheRun) {
    Clock clock;
    BoardConfig bad;
    bad.scene.resize(1000);
    EXPECT_THROW(Board(clock, bad), std::invalid_argument);

    BoardBench b;
    b.clock_50mhz();
    b.camera_init();
    // Makes sure there is something for the reset to clear.
    ASSERT_EQ(b.board.i2c_transfers().size(), 3u);
    std::uint32_t v;
    // Whether this read succeeds is not checked; it is made for the report it leaves behind.
    b.bus.read(sys(0x1F0), 4, v);  // no register: reported
    EXPECT_FALSE(b.board.device_reports().empty());
    // The clock goes back first, so the board restarts with time already at its beginning.
    b.clock.reset();
    b.board.reset();
    EXPECT_TRUE(b.board.i2c_transfers().empty());
    EXPECT_TRUE(b.board.camera_register_writes().empty());
    EXPECT_TRUE(b.board.device_reports().empty());
    EXPECT_EQ(b.rd(sys(Sysctl::RCC)), Sysctl::kRccReset);
    // The list is not empty after a reset: one stretch covers the run so far, in place of the
    // several left by the set-up.
    EXPECT_EQ(b.board.camera_clock_stretches().size(), 1u);
}

}  // namespace
}  // namespace sim
