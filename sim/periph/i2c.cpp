// The I2C0 master (see i2c.h). A command is laid out on the wires in full
// when it is written; BUSY and the status bits follow from the time.
#include "sim/periph/i2c.h"

namespace sim::periph {

// Turns each command written to MCS into a complete set of timed edges on SCL and SDA at the
// moment of the write, so nothing runs between register accesses. write32() hands the command to
// command(), whose send_ and receive_ steps move the cursor t_ forward and ask the bus for the
// slaves' answers on the way. The final t_ becomes both busy_until_ and ris_at_. Later reads
// compare their own time with these two: status() for BUSY, and advance(), which has to run before
// RIS is looked at or cleared.
const I2cMaster::Register I2cMaster::kRegisters[] = {
    {.offset = MSA, .name = "MSA", .field = &I2cMaster::msa_, .writable = 0xFF},
    {.offset = MCS, .name = "MCS", .writable = 0x0F},  // read: the status; written: a command
    {.offset = MDR, .name = "MDR", .field = &I2cMaster::mdr_, .writable = 0xFF},
    {.offset = MTPR, .name = "MTPR", .field = &I2cMaster::mtpr_, .reset = kMtprReset, .writable = 0x7F},
    {.offset = MIMR, .name = "MIMR", .field = &I2cMaster::mimr_, .writable = 0x01},
    {.offset = MRIS, .name = "MRIS", .writable = 0x00, .access = Access::ReadOnly},
    {.offset = MMIS, .name = "MMIS", .writable = 0x00, .access = Access::ReadOnly},
    {.offset = MICR, .name = "MICR", .writable = 0x01, .access = Access::WriteOnly},
    {.offset = MCR, .name = "MCR", .field = &I2cMaster::mcr_, .writable = MCR_LPBK | MCR_MFE | MCR_SFE},
};
// The slave's registers, after the master's window: mapped as unmodelled
// by the board, listed for their names.
const I2cMaster::Register I2cMaster::kSlaveRegisters[] = {
    {.offset = 0x800, .name = "SOAR", .model = Model::ReadsZero},
    {.offset = 0x804, .name = "SCSR", .model = Model::ReadsZero},
    {.offset = 0x808, .name = "SDR", .model = Model::ReadsZero},
    {.offset = 0x80C, .name = "SIMR", .model = Model::ReadsZero},
    {.offset = 0x810, .name = "SRIS", .model = Model::ReadsZero},
    {.offset = 0x814, .name = "SMIS", .model = Model::ReadsZero},
    {.offset = 0x818, .name = "SICR", .model = Model::ReadsZero},
};
// These stand below both arrays because they are built from them.
const RegisterTable<I2cMaster::Register> I2cMaster::kTable{kRegisters}, I2cMaster::kSlaveTable{kSlaveRegisters};

I2cMaster::I2cMaster(Clock& clock, Reports& reports, const Sysctl& sysctl, signal::I2cBus& bus)
    : RegisterDevice("I2C0 master", clock, reports), sysctl_(sysctl), bus_(bus) {
    reset();
}

// Registers with a field take their reset value from the table, so a new stored register needs
// only its row. State without a row is cleared by hand below.
void I2cMaster::reset() {
    for (const Register& r : kRegisters)
        if (r.field) this->*r.field = r.reset;
    errors_ = 0;
    holding_ = receiving_ = false;
    busy_until_ = bus_free_at_ = 0;
    ris_ = false;
    ris_at_ = kNever;
    cmd_has_byte_ = false;
    on_bus_ = scl_routed_ = sda_routed_ = false;
    SCL.reset();
    SDA.reset();
}

// With the reset TPR of 1 this is 2 x 2 = 4 system clocks, which makes an SCL period 40.
Ticks I2cMaster::tick_ticks() const { return Ticks(2) * (1 + (mtpr_ & 0x7F)) * sysctl_.system_ticks_per_cycle(); }

// Being const, this cannot latch RIS, so it also counts a command whose end has passed but which
// no register access has latched yet.
bool I2cMaster::interrupt() const { return (ris_ || ris_at_ <= now()) && (mimr_ & 1); }

void I2cMaster::advance(Ticks t) {
    if (ris_at_ <= t) {
        ris_ = true;
        ris_at_ = kNever;
    }
}

// An address that is not acknowledged reads 0x41 while the command runs, then 0x46 if the bus is
// still held, or 0x26 if the command had STOP.
std::uint32_t I2cMaster::status(Ticks t) const {
    const bool busy = t < busy_until_;
    std::uint32_t s = 0;
    if (busy) s |= BUSY;
    if (busy || holding_) s |= BUSBSY;
    if (!busy || !cmd_has_byte_) s |= errors_;
    if (!busy && !holding_) s |= IDLE;
    return s;
}

// Time alone changes only the status registers, and only when the running command ends. Under an
// endless stretch busy_until_ is itself kNever.
Ticks I2cMaster::next_change(std::uint32_t offset) {
    if (offset == MCS || offset == MRIS || offset == MMIS) return now() < busy_until_ ? busy_until_ : kNever;
    return kNever;
}

// Calls must come in time order, since each sets the levels from `at` on. A request that is
// already at the wanted level gets no new edge. A line that is not routed is passed to the bus as
// high, that is, let go.
void I2cMaster::put(Ticks at, bool scl, bool sda, bool sda_wire) {
    if (SCL.wave().level_at(at) != scl) SCL.set_from(at, signal::Shape::constant(scl));
    if (SDA.wave().level_at(at) != sda) SDA.set_from(at, signal::Shape::constant(sda));
    if (scl_routed_ || sda_routed_) bus_.drive(at, scl_routed_ ? scl : true, sda_routed_ ? sda_wire : true);
}

// The master requests high here, so a low result can only come from the slave's pull.
bool I2cMaster::ack_seen(bool slave_ack, Ticks t) const {
    if (!on_bus_) return false;
    return !SDA.pad()->resolve(true, slave_ack, t);
}

Ticks I2cMaster::stretch_seen(Ticks stretch, Ticks t) const {
    // Without a stretch nobody pulls SCL, so the pad is not asked.
    if (!on_bus_ || stretch == 0) return 0;
    return SCL.pad()->resolve(true, true, t) ? 0 : stretch;
}

std::uint8_t I2cMaster::data_seen(std::uint8_t data, Ticks t) const {
    if (!on_bus_) return 0xFF;
    // A slave sending 0xFF never pulls SDA low, so there is nothing for the pad to decide.
    if (data == 0xFF) return data;
    return SDA.pad()->resolve(true, true, t) ? 0xFF : data;
}

void I2cMaster::send_start() {
    // Bus idle, both lines high: SDA falls, SCL follows 4 ticks later.
    put(t_, true, false);
    if (on_bus_) bus_.start(t_);
    t_ += 4 * tick_;
    put(t_, false, false);
}

// SDA must rise while SCL is still low. Rising with SCL high would be a STOP.
void I2cMaster::send_repeated_start() {
    put(t_ + 3 * tick_, false, true);
    put(t_ + 6 * tick_, true, true);
    put(t_ + 8 * tick_, true, false);
    if (on_bus_) bus_.start(t_ + 8 * tick_);
    put(t_ + 10 * tick_, false, false);
    t_ += 10 * tick_;
}

void I2cMaster::send_stop() {
    // SDA is brought low during the low phase so that its rise at 10 ticks, with SCL high, forms
    // the STOP.
    put(t_ + 3 * tick_, false, false);
    put(t_ + 6 * tick_, true, false);
    put(t_ + 10 * tick_, true, true);
    t_ += 10 * tick_;
    if (on_bus_) bus_.stop(t_);
    // Cleared when the STOP is laid out, before it has happened in simulated time; status() keeps
    // BUSBSY set until then through BUSY.
    holding_ = false;
    bus_free_at_ = t_;
}

// Eight data bits, MSB first: SDA changes 3 ticks into each low phase,
// SCL rises at 6 ticks and falls at 10.
void I2cMaster::clock_bits(std::uint8_t bits, std::uint8_t wire) {
    for (int i = 7; i >= 0; --i) {
        // The two differ only when receiving: the master requests 1 for every bit while the wire
        // carries the slave's data.
        const bool b = (bits >> i) & 1, w = (wire >> i) & 1;
        put(t_ + 3 * tick_, false, b, w);
        put(t_ + 6 * tick_, true, b, w);
        put(t_ + 10 * tick_, false, b, w);
        t_ += 10 * tick_;
    }
}

// The acknowledge bit's clock, with SDA at `sda_wire` since 3 ticks into
// its low phase, stretched by the slaves; a stretch for ever ends all
// timing.
void I2cMaster::clock_ack(bool sda, bool sda_wire, Ticks stretch) {
    // Adding ticks to kNever would give a meaningless time, so no further edge is laid out and SCL
    // stays low. Callers must test t_ for kNever before laying out anything more.
    if (stretch == kNever) {
        t_ = kNever;
        return;
    }
    put(t_ + 6 * tick_ + stretch, true, sda, sda_wire);
    put(t_ + 10 * tick_ + stretch, false, sda, sda_wire);
    t_ += 10 * tick_ + stretch;
    if (on_bus_) bus_.byte_done(t_);
}

bool I2cMaster::send_byte(std::uint8_t byte, bool address) {
    clock_bits(byte, byte);
    const Ticks ack_time = t_ + 3 * tick_;
    signal::I2cBus::ByteResult r;
    if (on_bus_) r = address ? bus_.address(byte, ack_time) : bus_.write(byte, ack_time);
    // The slave pulls SDA low to acknowledge; the master lets go of it.
    const bool ack = ack_seen(r.ack, ack_time);
    // The slave acknowledged but the pad's high drive won, so the bus is told what the master
    // really saw.
    if (on_bus_ && ack != r.ack) bus_.overruled(address, ack, r.data);
    put(ack_time, false, true, !ack);
    clock_ack(true, !ack, stretch_seen(r.stretch, ack_time));
    return ack;
}

std::uint8_t I2cMaster::receive_byte(bool ack) {
    const Ticks first_bit = t_ + 3 * tick_;
    signal::I2cBus::ByteResult r;
    // The whole byte is fetched at the time of its first bit, and the master's coming acknowledge
    // is passed along with the request.
    if (on_bus_) r = bus_.read(ack, first_bit);
    // The master lets go of SDA for the slave's bits, then drives its acknowledge.
    const std::uint8_t data = data_seen(r.data, first_bit);
    if (on_bus_ && data != r.data) bus_.overruled(false, ack, data);
    clock_bits(0xFF, data);
    // Acknowledging means driving SDA low, hence the inversion.
    put(t_ + 3 * tick_, false, !ack);
    clock_ack(!ack, !ack, stretch_seen(r.stretch, t_));
    return data;
}

void I2cMaster::command(std::uint32_t cmd, Ticks t0) {
    if (t0 < busy_until_) {
        log(t0, Issue::BadCommand, "MCS written while BUSY (command dropped)");
        return;
    }
    if (!(mcr_ & MCR_MFE)) {
        log(t0, Issue::BadCommand, "MCS written with MFE clear (command dropped)");
        return;
    }
    const bool run = cmd & CMD_RUN, start = cmd & CMD_START, stop = cmd & CMD_STOP, ack = cmd & CMD_ACK;
    // Without RUN only a plain STOP passes: 0x04 goes on, while 0x06 (START and STOP) and 0x08
    // (ACK alone) are dropped.
    if (!run && !(stop && !start)) {
        log(t0, Issue::BadCommand, "MCS command " + hex(cmd, 2) + " (START without RUN, or nothing to do)");
        return;
    }
    if (!start && !holding_) {
        log(t0, Issue::BadCommand, std::string(run ? "RUN" : "STOP") + " without a transfer in progress (dropped)");
        return;
    }
    // Tick length and routing are sampled once, so later writes to MTPR or to the pads' registers
    // do not alter a command already laid out.
    tick_ = tick_ticks();
    t_ = t0;
    scl_routed_ = SCL.routed();
    sda_routed_ = SDA.routed();
    on_bus_ = scl_routed_ && sda_routed_;
    cmd_has_byte_ = run;
    if (run) errors_ = 0;
    // Overwriting ris_at_ loses no earlier completion: write32() has called advance(), and the
    // previous command ended by t0. If t_ is kNever, BUSY stays set and RIS does not follow.
    auto finish = [&] {
        busy_until_ = t_;
        ris_at_ = t_;
    };
    if (start) {
        if (holding_) send_repeated_start();
        else send_start();
        holding_ = true;
        // Kept for later RUN commands without START, which go on in the same direction whatever
        // MSA holds by then.
        receiving_ = msa_ & 1;
        const bool addr_ok = send_byte(std::uint8_t(msa_), true);
        if (t_ == kNever) return finish();
        if (!addr_ok) {
            errors_ = ERROR | ADRACK;
            if (stop) send_stop();
            return finish();
        }
    }
    if (run) {
        if (receiving_) {
            mdr_ = receive_byte(ack);
            if (t_ == kNever) return finish();
        } else {
            const bool ok = send_byte(std::uint8_t(mdr_), false);
            if (t_ == kNever) return finish();
            // No return here, unlike the address case: the STOP below is still sent if it was
            // asked for.
            if (!ok) errors_ = ERROR | DATACK;
        }
    }
    if (stop) send_stop();
    finish();
}

std::uint32_t I2cMaster::read32(std::uint32_t offset, Ticks t) {
    // Latches a completion due by t, so that MRIS and MMIS are right at the time of the read.
    advance(t);
    const Register* r = row_to_read(kTable.find(offset), offset, t);
    if (!r) return 0;
    if (r->field) return this->*r->field;
    switch (offset) {
    case MCS: return status(t);
    case MRIS: return ris_ ? 1 : 0;
    default: return (ris_ && (mimr_ & 1)) ? 1 : 0;  // MMIS
    }
}

void I2cMaster::write32(std::uint32_t offset, std::uint32_t value, std::uint32_t, Ticks t) {
    advance(t);
    const Register* r = row_to_write(kTable.find(offset), offset, value, t);
    if (!r) return;
    const std::uint32_t v = value & r->writable;
    // MCS and MICR have no field; their writes act only through the switch below.
    if (r->field) this->*r->field = v;
    // What a write does beyond being kept.
    switch (offset) {
    case MCS: command(v, t); return;
    case MTPR:
        if (v == 0) log(t, Issue::Config, "MTPR TPR 0");
        return;
    case MIMR:
        if (v) log(t, Issue::Unmodelled, "I2C master interrupt (no interrupt line wired)");
        return;
    case MICR:
        // Clears completions up to t only. A command still running keeps its ris_at_ and sets RIS
        // again when it ends.
        if (v & 1) ris_ = false;
        return;
    case MCR:
        if (v & MCR_LPBK) log(t, Issue::Unmodelled, "MCR LPBK (loop-back)");
        if (v & MCR_SFE) log(t, Issue::Unmodelled, "MCR SFE (slave function)");
        return;
    default: return;
    }
}

}  // namespace sim::periph
