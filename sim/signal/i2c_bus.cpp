// The I2C bus wires, their slaves and the transfer log (see i2c_bus.h).
#include "sim/signal/i2c_bus.h"

#include <algorithm>
#include <cstdio>

namespace sim::signal {

// ---- RecordingSlave ----

RecordingSlave::RecordingSlave(std::uint8_t address7, SlaveBehaviour behaviour, std::string name)
    : behaviour_(behaviour), address_(address7 & 0x7F), name_(std::move(name)) {
    // An empty name becomes one built from the masked address: address7 0xA1 is kept as 0x21 and
    // gives "slave 0x21".
    if (name_.empty()) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "slave 0x%02X", address_);
        name_ = buf;
    }
}

bool SlaveBehaviour::refuses(unsigned byte, int transfer) const {
    for (const Refusal& r : refusals)
        if (r.byte == byte && (r.transfer < 0 || r.transfer == transfer)) return true;
    return false;
}

// Overlapping entries do not add up: 100 ticks for every transfer and 250 for transfer 2, both at
// byte 1, give 250 in transfer 2 and 100 in the others.
Ticks SlaveBehaviour::stretch(unsigned byte, int transfer) const {
    Ticks longest = 0;
    for (const Stretch& s : stretches)
        if (s.byte == byte && (s.transfer < 0 || s.transfer == transfer)) longest = std::max(longest, s.ticks);
    return longest;
}

bool RecordingSlave::on_address(std::uint8_t address7, bool read, Ticks t) {
    // The bus does not announce a repeated START to its slaves, so the next address byte is where
    // a record still open gets its end; its stop flag stays false.
    if (in_transfer_ && !transfers_.empty()) transfers_.back().end = t;  // repeated START
    in_transfer_ = acked_ = false;
    if (!behaviour_.present || (address7 & 0x7F) != address_) return false;
    // Counted before any check, so transfer_count_ - 1 is the 0-based number of the current
    // transfer from here on. Addresses meant for others do not advance it.
    ++transfer_count_;
    in_transfer_ = true;
    I2cTransfer tr;
    tr.address = address_;
    tr.read = read;
    tr.start = tr.end = t;
    // A refused address is still recorded and leaves in_transfer_ true; only acked_ blocks the
    // data bytes.
    acked_ = !behaviour_.refuses(0, transfer_count_ - 1) && accepts(t);
    tr.address_ack = acked_;
    transfers_.push_back(std::move(tr));
    return acked_;
}

bool RecordingSlave::on_write(std::uint8_t byte, unsigned index, Ticks t) {
    // Without an acknowledged address, transfers_ may be empty or end in another transfer's
    // record, so nothing below may touch back().
    if (!acked_) return false;
    I2cTransfer& tr = transfers_.back();
    const bool ack = !behaviour_.refuses(index, transfer_count_ - 1) && accepts(t);
    tr.data.push_back(byte);
    tr.ack.push_back(ack);
    tr.end = t;
    if (ack) received(byte, index, t);
    return ack;
}

std::uint8_t RecordingSlave::supply(unsigned index, Ticks) {
    if (read_data_.empty()) return 0xFF;
    // index counts from 1 and sticks at the last byte: with {0x10, 0x20}, index 1 gives 0x10, and
    // 2, 3 and later give 0x20.
    return read_data_[std::min<std::size_t>(index - 1, read_data_.size() - 1)];
}

std::uint8_t RecordingSlave::on_read(unsigned index, Ticks t) {
    if (!acked_) return 0xFF;
    const std::uint8_t b = supply(index, t);
    I2cTransfer& tr = transfers_.back();
    tr.data.push_back(b);
    tr.ack.push_back(true);  // the master's acknowledge is not seen here
    tr.end = t;
    return b;
}

void RecordingSlave::on_stop(Ticks t) {
    if (!in_transfer_) return;
    transfers_.back().stop = true;
    transfers_.back().end = t;
    in_transfer_ = acked_ = false;
}

Ticks RecordingSlave::stretch(unsigned index, Ticks) {
    // Byte 0 may be stretched even when its acknowledge was refused; data bytes need an
    // acknowledged address.
    if (!in_transfer_ || (index > 0 && !acked_)) return 0;
    return behaviour_.stretch(index, transfer_count_ - 1);
}

// ---- I2cBus ----

I2cBus::I2cBus() = default;

void I2cBus::attach(I2cSlave* slave) {
    // A slave listed twice would see each byte twice. The bus keeps the bare pointer, so a slave
    // must be detached before it is destroyed.
    if (slave && std::find(slaves_.begin(), slaves_.end(), slave) == slaves_.end()) slaves_.push_back(slave);
}

void I2cBus::detach(I2cSlave* slave) {
    slaves_.erase(std::remove(slaves_.begin(), slaves_.end(), slave), slaves_.end());
    active_.erase(std::remove(active_.begin(), active_.end(), slave), active_.end());
}

// Attached slaves, the callback and the recording switch survive; an open transfer is dropped
// without a callback.
void I2cBus::clear() {
    active_.clear();
    scl_ = Waveform(true);
    sda_ = Waveform(true);
    events_.clear();
    transfers_.clear();
    current_.reset();
    byte_index_ = 0;
    scl_level_ = sda_level_ = true;
}

void I2cBus::drive(Ticks t, bool scl, bool sda) {
    if (scl == scl_level_ && sda == sda_level_) return;
    if (scl != scl_level_) scl_.set_from(t, Shape::constant(scl));
    if (sda != sda_level_) sda_.set_from(t, Shape::constant(sda));
    scl_level_ = scl;
    sda_level_ = sda;
    if (record_events_) events_.push_back({t, scl, sda});
}

void I2cBus::close(bool stop, Ticks end) {
    if (!current_) return;
    current_->stop = stop;
    current_->end = end;
    transfers_.push_back(std::move(*current_));
    // Moving from the optional leaves it engaged, so it is reset, and before the callback, which
    // then finds no open transfer.
    current_.reset();
    if (callback_) callback_(transfers_.back());
}

void I2cBus::start(Ticks t) {
    if (current_) close(false, t);
    current_ = I2cTransfer{};
    current_->start = current_->end = t;
    active_.clear();
    byte_index_ = 0;
}

I2cBus::ByteResult I2cBus::address(std::uint8_t byte, Ticks t) {
    ByteResult r;
    const std::uint8_t a7 = byte >> 1;
    const bool read = byte & 1;
    active_.clear();
    // Every slave is asked, even after one has answered, because on_address() is also where the
    // others end their previous transfer.
    for (I2cSlave* s : slaves_)
        if (s->on_address(a7, read, t)) active_.push_back(s);
    // Asked after on_address(), which sets the state stretch() relies on, and of all slaves, since
    // one that refused may still hold SCL.
    for (I2cSlave* s : slaves_) r.stretch = std::max(r.stretch, s->stretch(0, t));
    r.ack = !active_.empty();
    if (current_) {
        current_->address = a7;
        current_->read = read;
        current_->address_ack = r.ack;
    }
    byte_index_ = 0;
    return r;
}

I2cBus::ByteResult I2cBus::write(std::uint8_t byte, Ticks t) {
    ByteResult r;
    ++byte_index_;
    // No early exit: each active slave must receive the byte, and one acknowledge is enough to
    // pull SDA low.
    for (I2cSlave* s : active_)
        if (s->on_write(byte, byte_index_, t)) r.ack = true;
    for (I2cSlave* s : active_) r.stretch = std::max(r.stretch, s->stretch(byte_index_, t));
    if (current_) {
        current_->data.push_back(byte);
        current_->ack.push_back(r.ack);
    }
    return r;
}

I2cBus::ByteResult I2cBus::read(bool master_ack, Ticks t) {
    ByteResult r;
    ++byte_index_;
    std::uint8_t v = 0xFF;
    // Slaves sending 0xF0 and 0x3C together yield 0x30; with none active the byte stays 0xFF.
    for (I2cSlave* s : active_) v &= s->on_read(byte_index_, t);  // wired-AND
    for (I2cSlave* s : active_) r.stretch = std::max(r.stretch, s->stretch(byte_index_, t));
    r.data = v;
    r.ack = master_ack;
    if (current_) {
        current_->data.push_back(v);
        current_->ack.push_back(master_ack);
    }
    return r;
}

void I2cBus::byte_done(Ticks t) {
    if (current_) current_->end = t;
}

void I2cBus::stop(Ticks t) {
    // Goes beyond active_, since a slave that refused its address still has a record to finish.
    for (I2cSlave* s : slaves_) s->on_stop(t);
    active_.clear();
    close(true, t);
}

void I2cBus::overruled(bool address_byte, bool ack, std::uint8_t data) {
    if (!current_) return;
    if (address_byte) {
        current_->address_ack = ack;
    } else if (!current_->ack.empty()) {
        // When writing, the slave's acknowledge is replaced; when reading, the data is, as the
        // acknowledge there is the master's. The slaves' own records keep their original answer.
        if (!current_->read) current_->ack.back() = ack;
        else current_->data.back() = data;
    }
}

std::optional<I2cTransfer> I2cBus::open_transfer() const { return current_; }

std::uint8_t I2cBus::Wires::peek(std::uint8_t mask, Ticks t) const {
    std::uint8_t v = 0;
    if ((mask & 1) && bus_.scl_.level_at(t)) v |= 1;
    if ((mask & 2) && bus_.sda_.level_at(t)) v |= 2;
    return v;
}

Ticks I2cBus::Wires::next_change(std::uint8_t mask, Ticks t) const {
    // The earlier edge of the selected wires wins: SCL at 120 and SDA at 90 give 90 for mask 3,
    // 120 for mask 1.
    Ticks n = kNever;
    if (mask & 1) n = std::min(n, bus_.scl_.next_edge_after(t));
    if (mask & 2) n = std::min(n, bus_.sda_.next_edge_after(t));
    return n;
}

}  // namespace sim::signal
