// The board: address map and gating, wiring of PB0/PB2/PB3/PA/PD to the
// camera and the bus, the run-summary accessors, pin histories.
#include <gtest/gtest.h>

#include "sim/board/board.h"
#include "sim/bus/bus.h"

namespace sim {
namespace {

using signal::Edge;

// Drives a whole simulated board through bus reads and writes, in the order firmware would make
// them, and checks what the board recorded. The bench owns one clock that the board and the bus
// share, and simulated time moves only where a test or helper advances it. clock_50mhz comes
// before camera_init, because the expected PB0 rates and I2C durations depend on the clock it
// selects. camera_init then collects the error bits of its three transfers in results, which the
// tests compare with the board's logs of transfers, register writes and pin edges.
struct BoardBench {
    // Must stay the first member: members are built in declaration order, and both board and bus
    // take this clock when they are constructed.
    Clock clock;
    Board board;
    Bus bus{clock};
    explicit BoardBench(BoardConfig cfg = {}) : board(clock, std::move(cfg)) { board.map(bus); }

    std::uint32_t rd(std::uint32_t a) {
        std::uint32_t v = 0;
        // A refused access is a non-fatal failure, so the test carries on. Tests that expect a
        // refusal call bus.read directly instead.
        EXPECT_TRUE(bus.read(a, 4, v)) << std::hex << a;
        return v;
    }
    void wr(std::uint32_t a, std::uint32_t v) { EXPECT_TRUE(bus.write(a, 4, v)) << std::hex << a; }
    // This is a read followed by a write, so the window's clock must already be on or both
    // accesses fail the test.
    void set(std::uint32_t a, std::uint32_t bits) { wr(a, rd(a) | bits); }
    void run_until(Ticks t) { clock.cycles = clock.cycle_at_or_after(t); }
    // Polls the busy bit but jumps straight to the next status change instead of stepping cycles.
    // If no change is due, the assertion fails and leaves this helper, so a stuck bus cannot loop
    // for ever.
    void wait_i2c() {
        while (rd(0x40020004) & 1) {
            const Ticks n = bus.next_change(0x40020004);
            ASSERT_NE(n, kNever);
            run_until(n);
        }
    }

    // What the firmware's main and Camera_Init do, as bus accesses.
    void clock_50mhz() {
        wr(0x400FE060, 0x078E3AC0);
        wr(0x400FE058, 0x40);
        // Only bits 12 and 13 change here. The loop below then skips to the moment bit 6 of
        // 0x400FE050 sets, and the final write must not come before that.
        wr(0x400FE060, 0x078E3AC0 & ~0x3000u);
        while (!(rd(0x400FE050) & 0x40)) run_until(bus.next_change(0x400FE050));
        // Bits 17 to 19 are carried over from the reset value: 0x01C002C0 | 0x000E0000 =
        // 0x01CE02C0. pwm1_init clears that field later.
        wr(0x400FE060, 0x01C002C0 | (0x078E3AC0 & (7u << 17)));
    }
    // Called twice by camera_init with different periods, so it has to work on a generator that is
    // already running.
    void pwm1_init(std::uint16_t period) {
        set(0x400FE100, 1u << 20);
        set(0x400FE108, 0x02);
        rd(0x400FE108);
        set(0x40005420, 0x01);
        set(0x4000551C, 0x01);
        set(0x40005508, 0x01);
        set(0x400FE060, 1u << 20);
        wr(0x400FE060, rd(0x400FE060) & ~(7u << 17));
        // Stops the generator before the new period goes in, which is why PB0 shows a short stop
        // between its two rates.
        wr(0x40028080, 0);
        wr(0x400280A0, 0x01);
        wr(0x40028090, period);
        set(0x40028080, 1);
        set(0x40028008, 0x04);
    }
    void i2c_init() {
        set(0x400FE104, 0x1000);
        set(0x400FE108, 0x02);
        rd(0x400FE108);
        set(0x40005420, 0x0C);
        set(0x4000550C, 0x0C);
        set(0x4000551C, 0x0C);
        wr(0x40020020, 0x10);
        wr(0x4002000C, 0x18);
    }
    // Returns the MCS error bits, 0 when both bytes were acknowledged. Shifting the address leaves
    // bit 0 clear, which means a write: 0x3C goes out as 0x78.
    std::uint32_t send2(std::uint8_t slave, std::uint8_t a, std::uint8_t b) {
        wait_i2c();
        wr(0x40020000, std::uint32_t(slave) << 1);
        wr(0x40020008, a);
        wr(0x40020004, 0x03);
        wait_i2c();
        // After a failed first command the bus stays held until a STOP is written, so 0x04 goes
        // out before returning. The error bits stay readable after it, and b is never sent.
        if (rd(0x40020004) & 0x0E) {
            wr(0x40020004, 0x04);
            return rd(0x40020004) & 0x0E;
        }
        wr(0x40020008, b);
        wr(0x40020004, 0x05);
        wait_i2c();
        return rd(0x40020004) & 0x0E;
    }
    void camera_init() {
        set(0x400FE108, 0x09);
        // PB0 has to run before the transfers, since a camera without its clock acknowledges
        // nothing.
        pwm1_init(1);
        clock.cycles += 200;
        i2c_init();
        // The mask of 0 makes the whole port inputs whatever was read; the read is kept only as a
        // bus access.
        wr(0x40007400, rd(0x40007400) & 0);
        set(0x4000751C, 0xFF);
        wr(0x40004400, rd(0x40004400) & ~0x1Cu);
        set(0x4000451C, 0x1C);
        clock.cycles += 4000;
        results.push_back(send2(0x3C, 0x02, 0xC0));
        clock.cycles += 200;
        results.push_back(send2(0x3C, 0x03, 0x22));
        clock.cycles += 200;
        results.push_back(send2(0x3C, 0x1E, 0x48));
        pwm1_init(2);
        clock.cycles += 4000;
    }
    std::vector<std::uint32_t> results;
};

TEST(BoardMap, GatedWindowsFaultUntilTheirClockIsOnAndTheRestIsMapped) {
    BoardBench b;
    std::uint32_t v;
    EXPECT_TRUE(b.bus.read(0x400FE060, 4, v));  // system control: always clocked
    EXPECT_EQ(v, 0x078E3AC0u);
    struct Gated {
        std::uint32_t addr, rcgc, bit;
    } gated[] = {
        {0x40004400, 0x400FE108, 0}, {0x40005400, 0x400FE108, 1}, {0x40006400, 0x400FE108, 2},
        {0x40007400, 0x400FE108, 3}, {0x40024400, 0x400FE108, 4}, {0x40020020, 0x400FE104, 12},
        {0x40028008, 0x400FE100, 20},
    };
    // Clocks turned on here stay on, so a later window that opened on an earlier one's bit would
    // fail its first read. The port reads at the end of the test also rely on these clocks.
    for (const auto& g : gated) {
        SCOPED_TRACE(testing::Message() << std::hex << g.addr);
        EXPECT_FALSE(b.bus.read(g.addr, 4, v));
        b.set(g.rcgc, 1u << g.bit);
        EXPECT_TRUE(b.bus.read(g.addr, 4, v));
    }
    for (std::uint32_t a : {0x40000000u, 0x40008000u, 0x4000C000u, 0x4000D000u, 0x40020800u, 0x4002C000u,
                            0x40030000u, 0x40031000u, 0x40032000u, 0x40038000u, 0x4003C000u, 0x400FD000u}) {
        EXPECT_TRUE(b.bus.read(a, 4, v)) << std::hex << a;
        EXPECT_EQ(v, 0u);
    }
    EXPECT_FALSE(b.bus.read(0x40040000, 4, v));  // nothing there
    // The debug pins' reset values are visible through the bus.
    EXPECT_EQ(b.rd(0x40005420), 0x80u);
    EXPECT_EQ(b.rd(0x40006420), 0x0Fu);
}

TEST(BoardRun, CameraSetUpSequenceGivesTheSummary) {
    BoardConfig cfg;
    cfg.camera_mode = camera::Mode::Timed;
    BoardBench b(cfg);
    b.clock_50mhz();
    std::vector<signal::I2cTransfer> live;
    // Registered before camera_init so that the callback sees the same three transfers as the log.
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
        // START with the address and first byte takes 184 us and the last byte with its STOP 100
        // us, 284 us together.
        EXPECT_NEAR(ticks_to_seconds(tr[i].end - tr[i].start), 284e-6, 1e-6);
    }
    const auto writes = b.board.camera_register_writes();
    ASSERT_EQ(writes.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(writes[i].reg, expect[i][0]);
        EXPECT_EQ(writes[i].value, expect[i][1]);
    }
    // PB0: off, 6.25 MHz through the three transfers, a short stop, 4.1667 MHz.
    const auto spans = b.board.pb0_stretches(b.clock.now());
    // Stopped stretches have a rate of 0 and are left out. The remaining rates fit 25 MHz / (2 *
    // (period + 1)): period 1 gives 6.25 MHz, period 2 gives 4.1667 MHz.
    std::vector<double> rates;
    for (const auto& s : spans)
        if (s.hz > 0) rates.push_back(s.hz);
    ASSERT_EQ(rates.size(), 2u);
    EXPECT_DOUBLE_EQ(rates[0], 6.25e6);
    EXPECT_NEAR(rates[1], 4.16667e6, 5);
    Ticks fast_end = 0;
    for (const auto& s : spans)
        if (s.hz == 6.25e6) fast_end = s.end;
    // The rate may change only after the third transfer has ended. If no stretch matched, fast_end
    // is still 0 and this fails.
    EXPECT_GE(fast_end, tr[2].end);
    // The camera's clock counts the edges: its frame started during set-up.
    EXPECT_GT(b.board.camera()->position(b.clock.now()), 1000u);
    const auto params = b.board.parameters();
    bool found = false;
    for (const auto& p : params)
        if (p.name == "camera.clocks_per_byte") found = p.value == "16" && p.default_value == "16";
    EXPECT_TRUE(found);
}

struct AbsentCase {
    const char* name;
    bool present, clock_connected;
};
class BoardCameraAbsent : public ::testing::TestWithParam<AbsentCase> {};
const AbsentCase kAbsent[] = {{"no_camera", false, true}, {"camera_without_clock", true, false}};
TEST_P(BoardCameraAbsent, SetUpStillMakesThreeAttempts) {
    BoardConfig cfg;
    cfg.camera_present = GetParam().present;
    cfg.camera_clock_connected = GetParam().clock_connected;
    cfg.camera_mode = camera::Mode::Timed;
    BoardBench b(cfg);
    b.clock_50mhz();
    b.camera_init();
    // 0x06 is the error bit plus the address-not-acknowledged bit; each attempt stops after its
    // address byte, yet is still logged as a transfer.
    EXPECT_EQ(b.results, (std::vector<std::uint32_t>{0x06, 0x06, 0x06}));
    EXPECT_EQ(b.board.i2c_transfers().size(), 3u);
    EXPECT_TRUE(b.board.camera_register_writes().empty());
    // Address bits 2 to 9 select the pins: offset 0x40 is 0x10 << 2, so this reads PA4 alone.
    EXPECT_EQ(b.rd(0x40004040), 0u);                       // frame-start low
    EXPECT_EQ(b.bus.next_change(0x40004040), kNever);      // and it never rises
}
INSTANTIATE_TEST_SUITE_P(Camera, BoardCameraAbsent, ::testing::ValuesIn(kAbsent),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BoardPins, ChangesAgreeWithLevelsOnEveryPin) {
    BoardConfig cfg;
    cfg.camera_mode = camera::Mode::Timed;
    BoardBench b(cfg);
    b.clock_50mhz();
    b.camera_init();
    // There are 600 ticks in a microsecond, so this adds 2 ms. The window must be long enough for
    // every pin to change at least once, as the last check in the loop requires.
    const Ticks from = 0, to = b.clock.now() + 600 * 2000;  // into the first line of frame 0
    for (BoardPin pin : kAllBoardPins) {
        SCOPED_TRACE(pin_name(pin));
        std::vector<signal::Edge> edges;
        b.board.pin_changes(pin, from, to, edges);
        bool level = b.board.pin_level(pin, from);
        for (const signal::Edge& e : edges) {
            // An edge that repeats the current level is an error. The new level holds from the
            // edge's own tick, and the tick before still has the old one.
            EXPECT_NE(e.level, level) << e.time;
            EXPECT_EQ(b.board.pin_level(pin, e.time), e.level);
            EXPECT_EQ(b.board.pin_level(pin, e.time - 1), level);
            level = e.level;
        }
        EXPECT_FALSE(edges.empty());
    }
}

TEST(BoardPins, LockstepHistoryIsKeptWhenAsked) {
    BoardConfig cfg;
    cfg.record_pin_history = true;
    // 0x81 has bit 0 set and bit 1 clear, so PD0 must show one edge and PD1 none.
    cfg.scene.assign(camera::kFrameStreamBytes, 0x81);
    BoardBench b(cfg);
    b.set(0x400FE108, 0x09);
    b.wr(0x4000751C, 0xFF);
    b.wr(0x4000451C, 0x1C);
    // Time moves between the reads so that each has its own time, which lets the PD0 edge be tied
    // to the data read.
    b.clock.cycles += 10;
    EXPECT_EQ(b.rd(0x40004040), 0u);
    b.clock.cycles += 10;
    EXPECT_EQ(b.rd(0x40004040), 0x10u);
    b.clock.cycles += 10;
    const Ticks t_data = b.clock.now();
    EXPECT_EQ(b.rd(0x400073FC), 0x81u);
    std::vector<signal::Edge> pa4, pd0, pd1;
    b.board.pin_changes(BoardPin::PA4, 0, kNever - 1, pa4);
    b.board.pin_changes(BoardPin::PD0, 0, kNever - 1, pd0);
    b.board.pin_changes(BoardPin::PD1, 0, kNever - 1, pd1);
    ASSERT_EQ(pa4.size(), 1u);
    EXPECT_TRUE(pa4[0].level);
    ASSERT_EQ(pd0.size(), 1u);
    // The edge carries the time of the read that fetched the byte.
    EXPECT_EQ(pd0[0].time, t_data);
    EXPECT_TRUE(pd1.empty());
    EXPECT_TRUE(b.board.pin_level(BoardPin::PA2, 0));  // byte-ready reads high in lockstep
}

TEST(BoardConfigCheck, BadSceneFailsAtConstructionAndResetClearsTheRun) {
    Clock clock;
    BoardConfig bad;
    bad.scene.resize(1000);
    EXPECT_THROW(Board(clock, bad), std::invalid_argument);

    BoardBench b;
    b.clock_50mhz();
    b.camera_init();
    ASSERT_EQ(b.board.i2c_transfers().size(), 3u);
    std::uint32_t v;
    // The return value is ignored because only the report matters here.
    b.bus.read(0x400FE1F0, 4, v);  // no register: reported
    EXPECT_FALSE(b.board.device_reports().empty());
    // The clock is not reset by the bench or by the test's board call alone, so both are reset,
    // clock first.
    b.clock.reset();
    b.board.reset();
    EXPECT_TRUE(b.board.i2c_transfers().empty());
    EXPECT_TRUE(b.board.camera_register_writes().empty());
    EXPECT_TRUE(b.board.device_reports().empty());
    EXPECT_EQ(b.rd(0x400FE060), 0x078E3AC0u);
    // With PB0 untouched since the reset, its history is a single stretch.
    EXPECT_EQ(b.board.pb0_stretches().size(), 1u);
}

}  // namespace
}  // namespace sim
