// The I2C0 master and the bus: transfer shapes, errors, timing, wires.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "tests/common/rig.h"

namespace sim::periph::test {
namespace {

// These tests drive the I2C master through its registers as firmware would and compare the status,
// the BUSY times and the wire-level record with expected values. Most of them set up a rig, attach
// a recording slave and call send, which issues one command per byte and leans on wait_idle to
// move the simulated clock to the next status change. The parameterised table covers transfer
// shapes and failures, and the later tests look at single bits, register status, clock scaling,
// receiving and slave settings. The I2C registers must be initialised before the first command,
// and the slave attached before the transfer that addresses it.
struct SendResult {
    std::vector<std::uint32_t> commands;
    std::vector<Ticks> busy;       // how long each command kept BUSY set
    // Error bits of the status (mask 0x0E) after the last command. It keeps its initial 0 when
    // stuck is set, so check stuck first.
    std::uint32_t result = 0;
    bool stuck = false;            // BUSY never cleared
};

// Waits while BUSY is set, skipping to the time the status changes.
bool wait_idle(Rig& r, std::vector<Ticks>* busy, Ticks since) {
    // The clock moves only inside this loop, so a kNever answer means BUSY can never clear.
    // Returning false then ends the wait instead of looping for ever, and no duration is recorded
    // for that command.
    while (rd(r.i2c, I2cMaster::MCS) & I2cMaster::BUSY) {
        const Ticks n = r.i2c.next_change(I2cMaster::MCS);
        if (n == kNever) return false;
        run_until(r.clock, n);
    }
    if (busy) busy->push_back(r.clock.now() - since);
    return true;
}

// The firmware's I2C_Send1/2/3: one transfer, an error test before each
// byte but the last, STOP after an error.
SendResult send(Rig& r, std::uint8_t slave, std::vector<std::uint8_t> data) {
    SendResult s;
    // An earlier transfer that ended in an error returns while its STOP is still going out. A
    // command written while BUSY is dropped, so that STOP has to finish first.
    wait_idle(r, nullptr, 0);
    // The address sits in bits 7 to 1 and a clear bit 0 selects transmit: 0x3C becomes 0x78.
    wr(r.i2c, I2cMaster::MSA, (slave << 1) & 0xFE);
    for (std::size_t k = 0; k < data.size(); ++k) {
        // The data register is loaded before the command, because the command is what starts the
        // byte.
        wr(r.i2c, I2cMaster::MDR, data[k]);
        const bool first = k == 0, last = k + 1 == data.size();
        // Bit 0 is RUN, bit 1 START and bit 2 STOP. Three bytes give 0x03, 0x01, 0x05; a single
        // byte is both first and last and gives 0x07.
        const std::uint32_t cmd = first ? (last ? 0x07 : 0x03) : (last ? 0x05 : 0x01);
        wr(r.i2c, I2cMaster::MCS, cmd);
        s.commands.push_back(cmd);
        // Taken before the two cycles below, so they count towards the BUSY time.
        const Ticks t = r.clock.now();
        run_cycles(r.clock, 2);
        if (!wait_idle(r, &s.busy, t)) {
            s.stuck = true;
            return s;
        }
        // The last byte is left out because its command already carries the STOP. After an earlier
        // error the bus stays held until a separate STOP is written.
        if (!last && (rd(r.i2c, I2cMaster::MCS) & 0x0E)) {
            wr(r.i2c, I2cMaster::MCS, 0x04);
            s.commands.push_back(0x04);
            // Read without waiting for the STOP: the error bits remain readable while it goes out.
            s.result = rd(r.i2c, I2cMaster::MCS) & 0x0E;
            return s;
        }
    }
    s.result = rd(r.i2c, I2cMaster::MCS) & 0x0E;
    return s;
}

constexpr Ticks us = 600;  // one TPR tick at TPR 0x18 and 50 MHz is 1 us

struct TransferCase {
    const char* name;
    signal::SlaveBehaviour slave = {};    // present and acknowledging by default
    std::vector<std::uint8_t> data = {};  // what the firmware sends
    std::vector<std::uint32_t> commands = {};
    std::uint32_t result = 0;             // MCS error bits after the transfer
    std::vector<Ticks> busy = {};         // per command (the STOP after an error not waited for)
    bool address_ack = false;
    std::vector<std::uint8_t> sent = {};  // data bytes on the wires
    std::vector<bool> acks = {};
    bool stuck = false;                   // BUSY never clears
};

signal::SlaveBehaviour absent() { signal::SlaveBehaviour b; b.present = false; return b; }
signal::SlaveBehaviour refuses(unsigned k, int transfer = -1) { signal::SlaveBehaviour b; b.refusals.push_back({k, transfer}); return b; }
signal::SlaveBehaviour refuses_address() { return refuses(0); }
signal::SlaveBehaviour stretches(unsigned k, Ticks t) { signal::SlaveBehaviour b; b.stretches.push_back({k, t, -1}); return b; }

const TransferCase kTransfers[] = {
    {.name = "send2_acknowledged", .data = {0x02, 0xC0}, .commands = {0x03, 0x05},
     .busy = {184 * us, 100 * us}, .address_ack = true, .sent = {0x02, 0xC0}, .acks = {true, true}},
    {.name = "send1_acknowledged", .data = {0x5A}, .commands = {0x07},
     .busy = {194 * us}, .address_ack = true, .sent = {0x5A}, .acks = {true}},
    {.name = "send3_acknowledged", .data = {1, 2, 3}, .commands = {0x03, 0x01, 0x05},
     .busy = {184 * us, 90 * us, 100 * us}, .address_ack = true, .sent = {1, 2, 3}, .acks = {true, true, true}},
    {.name = "absent_slave", .slave = absent(), .data = {0x02, 0xC0}, .commands = {0x03, 0x04}, .result = 0x06,
     .busy = {94 * us}, .address_ack = false},
    {.name = "address_refused", .slave = refuses_address(), .data = {0x02, 0xC0}, .commands = {0x03, 0x04},
     .result = 0x06, .busy = {94 * us}, .address_ack = false},
    {.name = "absent_slave_send1", .slave = absent(), .data = {0x02}, .commands = {0x07}, .result = 0x06,
     .busy = {104 * us}, .address_ack = false},
    {.name = "first_byte_refused", .slave = refuses(1), .data = {0x02, 0xC0}, .commands = {0x03, 0x04},
     .result = 0x0A, .busy = {184 * us}, .address_ack = true, .sent = {0x02}, .acks = {false}},
    {.name = "last_byte_refused", .slave = refuses(2), .data = {0x02, 0xC0}, .commands = {0x03, 0x05},
     .result = 0x0A, .busy = {184 * us, 100 * us}, .address_ack = true, .sent = {0x02, 0xC0}, .acks = {true, false}},
    {.name = "send3_second_refused", .slave = refuses(2), .data = {1, 2, 3}, .commands = {0x03, 0x01, 0x04},
     .result = 0x0A, .busy = {184 * us, 90 * us}, .address_ack = true, .sent = {1, 2}, .acks = {true, false}},
    {.name = "stretch_at_first_byte", .slave = stretches(1, 50 * us), .data = {0x02, 0xC0}, .commands = {0x03, 0x05},
     .busy = {234 * us, 100 * us}, .address_ack = true, .sent = {0x02, 0xC0}, .acks = {true, true}},
    {.name = "stretch_at_address", .slave = stretches(0, 7 * us), .data = {0x02, 0xC0}, .commands = {0x03, 0x05},
     .busy = {191 * us, 100 * us}, .address_ack = true, .sent = {0x02, 0xC0}, .acks = {true, true}},
    {.name = "stretch_for_ever", .slave = stretches(1, kNever), .data = {0x02, 0xC0}, .commands = {0x03},
     .busy = {}, .address_ack = true, .sent = {0x02}, .acks = {true}, .stuck = true},
};

class I2cTransfers : public ::testing::TestWithParam<TransferCase> {};

TEST_P(I2cTransfers, CommandsStatusTimingAndLog) {
    const TransferCase& c = GetParam();
    Rig r;
    r.i2c_init();
    signal::RecordingSlave slave(0x3C, c.slave);
    r.bus.attach(&slave);
    std::vector<signal::I2cTransfer> seen;
    // Registered before the send, since the callback runs when a transfer closes.
    r.bus.on_transfer([&](const signal::I2cTransfer& t) { seen.push_back(t); });

    const SendResult s = send(r, 0x3C, c.data);
    EXPECT_EQ(s.commands, c.commands);
    EXPECT_EQ(s.stuck, c.stuck);
    if (!c.stuck) {
        EXPECT_EQ(s.result, c.result);
    }
    EXPECT_EQ(s.busy, c.busy);

    std::optional<signal::I2cTransfer> tr;
    // A clock held for ever never reaches a STOP, so the transfer is absent from the closed list
    // and has to be taken from the bus as still open.
    if (c.stuck) {
        EXPECT_TRUE(r.bus.transfers().empty());
        EXPECT_EQ(r.i2c.next_change(I2cMaster::MCS), kNever);
        tr = r.bus.open_transfer();
    } else {
        ASSERT_EQ(r.bus.transfers().size(), 1u);
        tr = r.bus.transfers()[0];
        EXPECT_TRUE(tr->stop);
        ASSERT_EQ(seen.size(), 1u);  // the callback saw it as it closed
        // After an error the log already holds the transfer while its STOP is under way, so the
        // idle state can be checked only after this wait.
        wait_idle(r, nullptr, 0);
        EXPECT_EQ(rd(r.i2c, I2cMaster::MCS) & (I2cMaster::IDLE | I2cMaster::BUSBSY), I2cMaster::IDLE);
    }
    ASSERT_TRUE(tr);
    EXPECT_EQ(tr->address, 0x3C);
    EXPECT_FALSE(tr->read);
    EXPECT_EQ(tr->address_ack, c.address_ack);
    EXPECT_EQ(tr->data, c.sent);
    EXPECT_EQ(tr->ack, c.acks);
    // A slave that refuses its address still records the attempt, with address_ack false; an
    // absent one records nothing.
    if (c.slave.present) {
        ASSERT_EQ(slave.transfers().size(), 1u);
        EXPECT_EQ(slave.transfers()[0].data, c.sent);
        EXPECT_EQ(slave.transfers()[0].address_ack, c.address_ack);
    } else {
        EXPECT_TRUE(slave.transfers().empty());
    }
}
INSTANTIATE_TEST_SUITE_P(Shapes, I2cTransfers, ::testing::ValuesIn(kTransfers),
                         [](const auto& info) { return std::string(info.param.name); });

// The bits on the wires: sample SDA at each rise of SCL.
TEST(I2cWires, BytesStartStopAndHundredKilohertzFromBitEvents) {
    Rig r;
    r.i2c_init();
    signal::RecordingSlave slave(0x3C);
    r.bus.attach(&slave);
    const SendResult s = send(r, 0x3C, {0x02, 0xC0});
    ASSERT_EQ(s.result, 0u);
    const auto& ev = r.bus.events();
    ASSERT_FALSE(ev.empty());
    // START: SDA falls while SCL is high; STOP: SDA rises while SCL is high.
    EXPECT_TRUE(ev.front().scl && !ev.front().sda);
    EXPECT_TRUE(ev.back().scl && ev.back().sda);
    // Both wires idle high, so the START's fall of SDA is not taken for a clock rise.
    bool scl = true, sda = true;
    std::vector<int> bits;
    std::vector<Ticks> rises;
    for (const signal::BitEvent& e : ev) {
        if (e.scl && !scl) {
            bits.push_back(e.sda);
            rises.push_back(e.time);
        } else if (scl && e.scl && e.sda != sda && &e != &ev.front() && &e != &ev.back()) {
            ADD_FAILURE() << "SDA changed while SCL was high at " << e.time;
        }
        scl = e.scl;
        sda = e.sda;
    }
    // 27 clocks plus the one that the STOP raises.
    ASSERT_EQ(bits.size(), 28u);
    // Each byte takes nine bits, most significant first, with the acknowledge in the ninth: byte 1
    // is bits 9 to 16 and its acknowledge is bit 17.
    auto byte_at = [&](int k) {
        int v = 0;
        for (int i = 0; i < 8; ++i) v = (v << 1) | bits[9 * k + i];
        return v;
    };
    EXPECT_EQ(byte_at(0), 0x78);
    EXPECT_EQ(byte_at(1), 0x02);
    EXPECT_EQ(byte_at(2), 0xC0);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(bits[9 * k + 8], 0) << "acknowledge " << k;
    // Stops before index 27, the rise that belongs to the STOP, whose spacing is not checked here.
    for (std::size_t i = 1; i < 27; ++i) EXPECT_EQ(rises[i] - rises[i - 1], 10 * us) << i;  // 100 kHz
    EXPECT_EQ(r.i2c.scl_period_ticks(), 10 * us);
    // A RUN command: one byte, nine SCL periods.
    EXPECT_EQ(s.busy[1], 9 * r.i2c.scl_period_ticks() + 10 * us);  // RUN+STOP: the byte and the STOP
    // The pads of PB2/PB3 show the wires, and the waveforms agree with the events.
    for (const signal::BitEvent& e : ev) {
        EXPECT_EQ(r.bus.scl().level_at(e.time), e.scl);
        EXPECT_EQ(r.bus.sda().level_at(e.time), e.sda);
    }
}

// Three bytes are needed to get a bare RUN: the first command also carries START and address, the
// last one the STOP. The middle one lasts 9 * 10 us = 90 us.
TEST(I2cWires, RunAloneKeepsBusyForNineSclPeriods) {
    Rig r;
    r.i2c_init();
    signal::RecordingSlave slave(0x3C);
    r.bus.attach(&slave);
    const SendResult s = send(r, 0x3C, {1, 2, 3});
    ASSERT_EQ(s.commands[1], 0x01u);
    EXPECT_EQ(s.busy[1], 9 * r.i2c.scl_period_ticks());
}

TEST(I2cStatus, BusHeldAfterAnErrorUntilStop) {
    Rig r;
    r.i2c_init();
    EXPECT_EQ(rd(r.i2c, I2cMaster::MCS), I2cMaster::IDLE);
    wr(r.i2c, I2cMaster::MSA, 0x50 << 1);
    wr(r.i2c, I2cMaster::MCS, 0x03);  // nobody at 0x50
    EXPECT_EQ(rd(r.i2c, I2cMaster::MCS), I2cMaster::BUSY | I2cMaster::BUSBSY);
    wr(r.i2c, I2cMaster::MCS, 0x05);  // written while BUSY: dropped
    EXPECT_EQ(r.reports.count(Issue::BadCommand), 1u);
    // The raw interrupt flag stays clear while the command runs and is set once it ends, even in
    // an error.
    EXPECT_EQ(rd(r.i2c, I2cMaster::MRIS), 0u);
    run_until(r.clock, r.i2c.next_change(I2cMaster::MCS));
    EXPECT_EQ(rd(r.i2c, I2cMaster::MCS), I2cMaster::ERROR | I2cMaster::ADRACK | I2cMaster::BUSBSY);
    EXPECT_EQ(rd(r.i2c, I2cMaster::MRIS), 1u);
    wr(r.i2c, I2cMaster::MICR, 1);
    EXPECT_EQ(rd(r.i2c, I2cMaster::MRIS), 0u);
    // 10,000 cycles are 200 us at 50 MHz, twenty SCL periods, so the bus is not released by time
    // alone.
    run_cycles(r.clock, 10'000);
    EXPECT_EQ(rd(r.i2c, I2cMaster::MCS) & I2cMaster::BUSBSY, I2cMaster::BUSBSY);  // still held
    wr(r.i2c, I2cMaster::MCS, 0x04);
    // The error stays readable while the STOP goes out and after it.
    EXPECT_EQ(rd(r.i2c, I2cMaster::MCS), I2cMaster::BUSY | I2cMaster::BUSBSY | I2cMaster::ERROR | I2cMaster::ADRACK);
    run_until(r.clock, r.i2c.next_change(I2cMaster::MCS));
    EXPECT_EQ(rd(r.i2c, I2cMaster::MCS), I2cMaster::IDLE | I2cMaster::ERROR | I2cMaster::ADRACK);
    // RUN without a transfer in progress, or with the master off, is refused.
    wr(r.i2c, I2cMaster::MCS, 0x01);
    wr(r.i2c, I2cMaster::MCR, 0);
    wr(r.i2c, I2cMaster::MCS, 0x03);
    // One dropped command from above plus the two just refused. Neither refusal adds to the
    // transfer log, which still holds one entry.
    EXPECT_EQ(r.reports.count(Issue::BadCommand), 3u);
    EXPECT_EQ(r.bus.transfers().size(), 1u);
}

TEST(I2cStatus, TimingScalesWithTprAndTheSystemClock) {
    Rig r(false);  // 6 MHz
    r.i2c_init();
    // A tick is 2 * (TPR + 1) system cycles and SCL takes ten ticks. With TPR 24 that is 500
    // cycles, each 100 ticks long at 6 MHz; TPR 1 below gives a tick of 4 cycles.
    EXPECT_EQ(r.i2c.scl_period_ticks(), Ticks(2 * 25 * 10 * 100));  // 500 cycles of 6 MHz
    wr(r.i2c, I2cMaster::MTPR, 0x01);
    EXPECT_EQ(r.i2c.tick_ticks(), Ticks(4 * 100));
}

TEST(I2cReceive, MasterReadsAByteFromTheSlave) {
    Rig r;
    r.i2c_init();
    signal::RecordingSlave slave(0x21);
    slave.set_read_data({0x5A});
    r.bus.attach(&slave);
    // Bit 0 set selects receive.
    wr(r.i2c, I2cMaster::MSA, (0x21 << 1) | 1);
    wr(r.i2c, I2cMaster::MCS, 0x07);
    wait_idle(r, nullptr, 0);
    EXPECT_EQ(rd(r.i2c, I2cMaster::MCS) & 0x0E, 0u);
    EXPECT_EQ(rd(r.i2c, I2cMaster::MDR), 0x5Au);
    ASSERT_EQ(r.bus.transfers().size(), 1u);
    EXPECT_TRUE(r.bus.transfers()[0].read);
    EXPECT_EQ(r.bus.transfers()[0].data, std::vector<std::uint8_t>{0x5A});
    // The master's own refusal of the final byte ends the read and is not an error, so the status
    // bits above stay clear.
    EXPECT_EQ(r.bus.transfers()[0].ack, std::vector<bool>{false});  // no ACK bit: the last byte
}

TEST(I2cSlave, OnlyTransferKnobAppliesToThatTransferAlone) {
    Rig r;
    r.i2c_init();
    signal::RecordingSlave slave(0x3C, refuses(1, 1));
    r.bus.attach(&slave);
    EXPECT_EQ(send(r, 0x3C, {1, 2}).result, 0u);
    EXPECT_EQ(send(r, 0x3C, {1, 2}).result, 0x0Au);
    EXPECT_EQ(send(r, 0x3C, {1, 2}).result, 0u);
    EXPECT_EQ(slave.transfers().size(), 3u);
}

// Refusals and stretches add up, each on its own transfers: a refusal of
// byte 1 in transfer 0, of byte 2 in transfer 2, of the address in every
// transfer from none, a stretch of the address byte in transfer 1.
TEST(I2cSlave, FaultsOnDifferentTransfersAllApply) {
    Rig r;
    r.i2c_init();
    signal::SlaveBehaviour b;
    b.refusals = {{1, 0}, {2, 2}};
    b.stretches = {{0, 100 * us, 1}};
    signal::RecordingSlave slave(0x3C, b);
    r.bus.attach(&slave);
    const std::uint32_t refused_data = 0x0A;
    EXPECT_EQ(send(r, 0x3C, {1, 2}).result, refused_data);
    const SendResult stretched = send(r, 0x3C, {1, 2});
    EXPECT_EQ(stretched.result, 0u);
    EXPECT_EQ(send(r, 0x3C, {1, 2}).result, refused_data);
    const SendResult plain = send(r, 0x3C, {1, 2});
    EXPECT_EQ(plain.result, 0u);
    ASSERT_FALSE(stretched.busy.empty());
    EXPECT_EQ(stretched.busy[0], plain.busy[0] + 100 * us);
    ASSERT_EQ(slave.transfers().size(), 4u);
    EXPECT_EQ(slave.transfers()[0].ack, (std::vector<bool>{false}));
    EXPECT_EQ(slave.transfers()[2].ack, (std::vector<bool>{true, false}));
}

}  // namespace
}  // namespace sim::periph::test
