// The I2C0 master of the LM3S811 (0x40020000), at bus level: it computes
// the timing of each command from MTPR and the system clock and lays the
// command out on the board's I2cBus through its two pads.
//
// Signals: out: SCL and SDA, the master's drive requests (low: pull the
// line low; high: let go). The board wires them to PB2 and PB3. Their pads
// decide what reaches the bus, as the pads' settings stand when a command
// is written:
//   - both pads routed (AFSEL and DEN set): the command goes onto the bus
//     wires and the slaves answer;
//   - a pad not routed: nothing of that line reaches the bus. The slaves
//     see no clock or no data, so none of them answers: the master reads
//     its own released SDA (the address is not acknowledged, a received
//     byte is 0xFF) and no slave stretches SCL. The routed line, if one is,
//     still shows the master's drive on its wire.
//   - open drain (ODR set) is how I2C works: a slave pulling a line low
//     (acknowledge, data bits, stretching) wins over a released line. With
//     ODR clear the pad drives its high requests: against a slave's pull
//     that is contention, reported by the port, and the pad's driver wins
//     (the model's choice: on the board the outcome depends on the drive
//     strengths), so the master sees no acknowledge, reads 1 bits and sees
//     no stretch.
// No interrupt line is wired (MRIS/MMIS are kept for reads).
//
// Registers (offsets from 0x40020000; declared once, in kRegisters):
//   MSA  0x00  7:1 SA (slave address), 0 R/S (1 = receive)
//   MCS  0x04  written: 0 RUN, 1 START, 2 STOP, 3 ACK (bits 31:4 reserved)
//              read:    0 BUSY, 1 ERROR, 2 ADRACK, 3 DATACK, 4 ARBLST,
//                       5 IDLE, 6 BUSBSY
//   MDR  0x08  7:0 data (the byte to send; after a receive, the byte read)
//   MTPR 0x0C  6:0 TPR, reset 0x01
//   MIMR 0x10  0 IM;  MRIS 0x14 0 RIS (read-only);  MMIS 0x18 0 MIS
//   (read-only);  MICR 0x1C 0 IC (write 1 clears RIS; write-only)
//   MCR  0x20  0 LPBK (loop-back), 4 MFE (master), 5 SFE (slave):
//              MFE modelled; LPBK and SFE known, not modelled
//
// Commands (MCS written while the master is not BUSY; others are dropped
// and logged):
//   START+RUN (+STOP) from idle, or as a repeated START while the master
//     holds the bus: START, the address byte from MSA, then (if the address
//     was acknowledged) one data byte: MDR's when transmitting, a received
//     one (acknowledged if ACK is set) when receiving; with STOP, a STOP.
//   RUN (+STOP) while the master holds the bus: the next byte (+ STOP).
//   STOP alone while the master holds the bus: a STOP.
//   Anything else (RUN without a transfer, a command with MFE clear):
//     dropped, logged as Issue::BadCommand.
//   A byte or address that is not acknowledged ends the command there
//   with ERROR and DATACK or ADRACK; if the command had STOP the STOP
//   still goes out, otherwise the master holds the bus (BUSBSY) until it
//   is told to STOP.
//
// Timing: a TPR tick is 2 x (1 + TPR) system clocks, taken at the moment
// the command is written; an SCL period is 10 ticks, 6 low and 4 high.
//   START from idle: SDA falls at once, SCL falls 4 ticks later (4 ticks).
//   Repeated START: SDA rises 3 ticks into a low phase, SCL rises at 6, SDA
//     falls at 8, SCL falls at 10 (1 period).
//   Byte: 9 periods (8 bits, MSB first, and the acknowledge); SDA changes 3
//     ticks into each low phase. A slave's stretch lengthens the low phase
//     before the acknowledge clock; for ever means BUSY never clears.
//   STOP: SDA low 3 ticks into a low phase, SCL rises at 6, SDA rises at 10
//     (1 period).
// BUSY is set from the command's write until its last edge; reads compute
// it from the time. ERROR/ADRACK/DATACK give the outcome of the last command
// that sent or received a byte: such a command clears them when it is
// written, and they read 0 while it is BUSY; a STOP alone keeps them, also
// while it goes out, so the status read right after a STOP that follows an
// error still shows the error (an assumption about the chip).
// IDLE: not BUSY and not holding the bus.
// BUSBSY: from the START until the STOP is complete (or for ever under an
// endless stretch). ARBLST never sets: the master is alone on the bus.
// MRIS.RIS sets when each command finishes.
#pragma once

#include <cstdint>
#include <span>

#include "sim/signal/i2c_bus.h"
#include "sim/signal/lines.h"
#include "sim/periph/register_device.h"
#include "sim/periph/sysctl.h"

namespace sim::periph {

class I2cMaster final : public RegisterDevice {
public:
    static constexpr std::uint32_t kBase = 0x40020000, kWindow = 0x800;
    static constexpr std::uint32_t MSA = 0x00, MCS = 0x04, MDR = 0x08, MTPR = 0x0C, MIMR = 0x10,
                                   MRIS = 0x14, MMIS = 0x18, MICR = 0x1C, MCR = 0x20;
    // MCS as written.
    static constexpr std::uint32_t CMD_RUN = 0x01, CMD_START = 0x02, CMD_STOP = 0x04, CMD_ACK = 0x08;
    // MCS as read.
    static constexpr std::uint32_t BUSY = 0x01, ERROR = 0x02, ADRACK = 0x04, DATACK = 0x08,
                                   ARBLST = 0x10, IDLE = 0x20, BUSBSY = 0x40;
    static constexpr std::uint32_t MCR_LPBK = 0x01, MCR_MFE = 0x10, MCR_SFE = 0x20;
    static constexpr std::uint32_t kMtprReset = 0x01;

    I2cMaster(Clock& clock, Reports& reports, const Sysctl& sysctl, signal::I2cBus& bus);

    void reset() override;

    // The drive requests, for the board to wire to pads (idle: let go).
    signal::FunctionSignal SCL{"SCL", true}, SDA{"SDA", true};
    // See signal::Waveform::forget_before.
    void forget_before(Ticks t) {
        SCL.forget_before(t);
        SDA.forget_before(t);
    }
    Ticks next_change(std::uint32_t offset) override;

    // The end of the command in progress (kNever under an endless stretch;
    // <= now() when idle).
    Ticks busy_until() const { return busy_until_; }
    // One TPR tick and one SCL period in ticks, at the current system clock.
    Ticks tick_ticks() const;
    Ticks scl_period_ticks() const { return 10 * tick_ticks(); }
    bool interrupt() const;  // MMIS

protected:
    std::uint32_t read32(std::uint32_t offset, Ticks t) override;
    void write32(std::uint32_t offset, std::uint32_t value, std::uint32_t lanes, Ticks t) override;

public:
    // The register map, one row per register (i2c.cpp); public so that the
    // register trace names registers from it. The block's slave registers
    // (from kWindow on), which the board maps as unmodelled, have a table
    // of their own, for their names.
    using Register = sim::Register<std::uint32_t I2cMaster::*>;
    static const RegisterTable<Register>& registers() { return kTable; }
    static const RegisterTable<Register>& slave_registers() { return kSlaveTable; }

private:
    static const Register kRegisters[], kSlaveRegisters[];
    static const RegisterTable<Register> kTable, kSlaveTable;
    std::uint32_t status(Ticks t) const;
    void advance(Ticks t);  // latches RIS once the running command has ended (by t)
    void command(std::uint32_t cmd, Ticks t0);  // written at t0
    // Bit-level layout of a command; each step moves t_ (the time cursor)
    // on. SCL is low at t_ between steps.
    // The master asks for scl/sda from `at` on; the wires show scl/sda, or
    // sda_wire where a slave's answer decides SDA.
    void put(Ticks at, bool scl, bool sda) { put(at, scl, sda, sda); }
    void put(Ticks at, bool scl, bool sda, bool sda_wire);
    // What a slave's answer leaves on the wires (see the pads above).
    bool ack_seen(bool slave_ack, Ticks t) const;
    Ticks stretch_seen(Ticks stretch, Ticks t) const;
    std::uint8_t data_seen(std::uint8_t data, Ticks t) const;
    bool send_byte(std::uint8_t byte, bool address);  // false: not acknowledged
    std::uint8_t receive_byte(bool ack);
    // Eight data bits, MSB first: the master asks for `bits`, the wire
    // shows `wire`.
    void clock_bits(std::uint8_t bits, std::uint8_t wire);
    // The acknowledge bit's clock: the master asks for `sda`, the wire
    // shows `sda_wire`.
    void clock_ack(bool sda, bool sda_wire, Ticks stretch);
    void send_start();
    void send_repeated_start();
    void send_stop();

    const Sysctl& sysctl_;
    signal::I2cBus& bus_;
    bool on_bus_ = false;            // the command in progress reaches the slaves
    bool scl_routed_ = false, sda_routed_ = false;
    std::uint32_t msa_ = 0, mdr_ = 0, mtpr_ = kMtprReset, mimr_ = 0, mcr_ = 0;
    std::uint32_t errors_ = 0;       // outcome of the last command
    bool holding_ = false;           // between START and STOP
    bool receiving_ = false;         // the transfer in progress reads
    Ticks busy_until_ = 0;
    Ticks bus_free_at_ = 0;          // end of the STOP (BUSBSY clears)
    bool ris_ = false;               // latched, see ris_at_
    Ticks ris_at_ = kNever;          // when the running command will set RIS
    bool cmd_has_byte_ = false;      // the running command sends or receives a byte
    Ticks tick_ = 0, t_ = 0;         // tick length and time cursor while a command is laid out
};

}  // namespace sim::periph
