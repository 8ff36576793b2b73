// A GPIO port (see gpio.h).
#include "sim/periph/gpio.h"

#include <algorithm>
#include <stdexcept>

namespace sim::periph {

namespace {
constexpr std::uint8_t kPeriphId[12] = {0x00, 0x00, 0x00, 0x00, 0x61, 0x00, 0x18, 0x01, 0x0D, 0xF0, 0x05, 0xB1};
// The identification bytes sit one per 32-bit word from here to 0xFFC, so read32() indexes the
// table with (offset - kIdBase) / 4: 0xFFC gives 0x2C / 4 = 11, the last entry.
constexpr std::uint32_t kIdBase = 0xFD0;
}  // namespace

// Every register but DATA (0x000-0x3FC) and the identification bytes.
// Writable bits are the port's pins in each of them.
const GpioPort::Register GpioPort::kRegisters[] = {
    {.offset = DIR, .name = "DIR", .field = &GpioPort::dir_, .effect = WriteEffect::Pad},
    {.offset = IS, .name = "IS", .field = &GpioPort::is_, .model = Model::Stored},
    {.offset = IBE, .name = "IBE", .field = &GpioPort::ibe_, .model = Model::Stored},
    {.offset = IEV, .name = "IEV", .field = &GpioPort::iev_, .model = Model::Stored},
    {.offset = IM, .name = "IM", .field = &GpioPort::im_, .model = Model::Stored},
    {.offset = GPIORIS, .name = "RIS", .access = Access::ReadOnly, .model = Model::ReadsZero},
    {.offset = MIS, .name = "MIS", .access = Access::ReadOnly, .model = Model::ReadsZero},
    {.offset = ICR, .name = "ICR", .access = Access::WriteOnly, .model = Model::ReadsZero},
    {.offset = AFSEL, .name = "AFSEL", .field = &GpioPort::afsel_, .effect = WriteEffect::Pad},
    {.offset = DR2R, .name = "DR2R", .field = &GpioPort::dr2r_, .reset = 0xFF, .effect = WriteEffect::DriveStrength},
    {.offset = DR4R, .name = "DR4R", .field = &GpioPort::dr4r_, .effect = WriteEffect::DriveStrength},
    {.offset = DR8R, .name = "DR8R", .field = &GpioPort::dr8r_, .effect = WriteEffect::DriveStrength},
    {.offset = ODR, .name = "ODR", .field = &GpioPort::odr_, .effect = WriteEffect::Pad},
    {.offset = PUR, .name = "PUR", .field = &GpioPort::pur_, .effect = WriteEffect::Pull},
    {.offset = PDR, .name = "PDR", .field = &GpioPort::pdr_, .effect = WriteEffect::Pull},
    {.offset = SLR, .name = "SLR", .field = &GpioPort::slr_},
    {.offset = DEN, .name = "DEN", .field = &GpioPort::den_, .effect = WriteEffect::Pad},
};
const RegisterTable<GpioPort::Register> GpioPort::kTable{kRegisters};

// Bit n stands for pin n. The mask limits every register write, the DATA reads and the wiring. A
// letter without a case gets 0xFF, so the check of the letter is left to the constructor.
std::uint8_t GpioPort::pins_of(char port) {
    switch (port) {
    case 'A': return 0x3F;  // PA0-PA5
    case 'E': return 0x03;  // PE0-PE1
    default: return 0xFF;
    }
}

// reset() takes only afsel and den from here. DR2R gets the same value by another way: the table's
// 0xFF cut to the pins, which is 0x3F for port A.
GpioPort::ResetValues GpioPort::reset_values_of(char port) {
    ResetValues r;
    r.dr2r = pins_of(port);
    if (port == 'B') r.afsel = r.den = 0x80;  // PB7: TRST
    if (port == 'C') r.afsel = r.den = 0x0F;  // PC0-PC3: TCK/SWCLK, TMS/SWDIO, TDI, TDO/SWO
    return r;
}

// Each pad holds a pointer back to the port, and connect() hands out the address of a pad and a
// callback that captures `this`, so a port must stay at one address once it is wired.
GpioPort::GpioPort(char port, Clock& clock, Reports& reports)
    : RegisterDevice(std::string("GPIO") + port, clock, reports),
      port_(port),
      pins_(pins_of(port)),
      reset_(reset_values_of(port)) {
    base_of(port);  // validates the letter
    for (unsigned p = 0; p < 8; ++p) {
        pads_[p].port = this;
        pads_[p].pin = p;
    }
    reset();
}

// Puts registers and pad timelines back but keeps the wiring: functions, outside sources and
// listeners stay, and the listeners are not called. The timelines and the saved drive modes are
// cleared together because update_drive() skips a pin whose mode equals the saved one.
void GpioPort::reset() {
    data_ = 0;
    for (const Register& r : kRegisters)
        if (r.field) this->*r.field = r.reset & pins_;
    // ORed in after the loop, which has just overwritten these two fields with the table's values;
    // on port B both end as 0x80.
    afsel_ |= reset_.afsel;
    den_ |= reset_.den;
    for (auto& d : drives_) d = signal::Waveform(false);
    for (auto& m : drive_modes_) m = DriveMode{};
}

// The port keeps a bare pointer to the function, which must therefore outlive its use here. Wiring
// the same function again does nothing; a second function on the pin throws.
void GpioPort::connect(unsigned pin, signal::FunctionSignal& function) {
    if (pin > 7 || !((pins_ >> pin) & 1)) throw std::invalid_argument(std::string(name()) + std::string(": no pin ") + std::to_string(pin));
    if (functions_[pin] == &function) return;  // wired already
    if (functions_[pin]) throw std::invalid_argument(std::string(name()) + std::string(" pin ") + std::to_string(pin) + " has a function already");
    functions_[pin] = &function;
    function_pins_ |= std::uint8_t(1u << pin);
    // drive_pins_ holds the pins that have a function and no outside line. Whatever changes either
    // mask must keep it so, since update_drive() uses functions_[pin] without a null check.
    if (!((outside_pins_ >> pin) & 1)) drive_pins_ |= std::uint8_t(1u << pin);
    function.attach(&pads_[pin], [this, pin](Ticks t) { update_drive(pin, t); });
}

// Every check that can throw comes before the first change of a mask or group, so a refused line
// leaves the wiring as it was.
void GpioPort::connect(unsigned pin, const signal::OutputLine& line) {
    if (pin > 7 || !((pins_ >> pin) & 1)) throw std::invalid_argument(std::string(name()) + std::string(": no pin ") + std::to_string(pin));
    if (!line.source || line.line > 7) throw std::invalid_argument(std::string(name()) + ": bad line " + line.name);
    if ((outside_pins_ >> pin) & 1)
        throw std::invalid_argument(std::string(name()) + std::string(" pin ") + std::to_string(pin) + " is driven already (" + line.name + ")");
    const std::uint8_t left = std::uint8_t(line.line > pin ? line.line - pin : 0);
    const std::uint8_t right = std::uint8_t(pin > line.line ? pin - line.line : 0);
    // The lines of a source that keep their spacing on the pads are read
    // together; a source wired at two spacings is read once per spacing,
    // which only a source whose lines do not read as one allows.
    Outside* group = nullptr;
    bool apart = false;
    for (unsigned i = 0; i < outside_count_; ++i) {
        if (outside_[i].source != line.source) continue;
        if (outside_[i].left == left && outside_[i].right == right) group = &outside_[i];
        else apart = true;
    }
    if (apart && !group && !line.source->lines_read_apart())
        throw std::invalid_argument(std::string(name()) + ": the lines of one source must keep their order and spacing (" + line.name + ")");
    if (!group) {
        if (outside_count_ == outside_.size()) throw std::invalid_argument(std::string(name()) + ": too many outside sources");
        group = &outside_[outside_count_++];
        *group = Outside{line.source, 0, left, right};
    }
    group->pins |= std::uint8_t(1u << pin);
    outside_pins_ |= std::uint8_t(1u << pin);
    drive_pins_ &= std::uint8_t(~(1u << pin));
}

// Drops all groups of the source, whatever their spacing, by moving the kept ones down in place; n
// never passes i, so no entry is overwritten before it is read. The masks are then rebuilt from
// what is left, which gives pins with a function back to drive_pins_.
void GpioPort::disconnect(const signal::LineSource* source) {
    unsigned n = 0;
    for (unsigned i = 0; i < outside_count_; ++i)
        if (outside_[i].source != source) outside_[n++] = outside_[i];
    outside_count_ = n;
    outside_pins_ = 0;
    for (unsigned i = 0; i < n; ++i) outside_pins_ |= outside_[i].pins;
    drive_pins_ = std::uint8_t(function_pins_ & ~outside_pins_);
}

// Replaces all outside wiring, including lines added by connect(); null just removes it. driven()
// is sampled here, so a later change of that mask has no effect until the next call. Both shifts
// are 0: line n is pin n.
void GpioPort::set_inputs(PortInputs* inputs) {
    outside_count_ = 0;
    outside_pins_ = 0;
    if (inputs && (inputs->driven() & pins_)) {
        outside_[outside_count_++] = Outside{inputs, std::uint8_t(inputs->driven() & pins_), 0, 0};
        outside_pins_ = std::uint8_t(inputs->driven() & pins_);
    }
    drive_pins_ = std::uint8_t(function_pins_ & ~outside_pins_);
}

bool GpioPort::alt_function(unsigned pin) const { return ((afsel_ & den_) >> pin) & 1; }
bool GpioPort::drives_output(unsigned pin) const { return ((dir_ & den_ & ~afsel_) >> pin) & 1; }

// An open-drain pad is high only if the function requests it and nothing outside pulls it low. A
// push-pull pad follows the request, and each call that finds it high against an outside low logs
// the contention.
bool GpioPort::Pad::resolve(bool request, bool pulled_low, Ticks t) const {
    if (port->open_drain(pin)) return request && !pulled_low;
    if (request && pulled_low) {
        const std::string pad = std::string("P") + port->port() + std::to_string(pin);
        port->reports().log(port->name(), Issue::Contention,
                            pad + " driven high push-pull (ODR clear) while pulled low outside: the pad's driver wins", t);
    }
    return request;
}

// The shared constant is static so that the returned reference stays valid for pins the port does
// not drive and for numbers above 7.
const signal::Waveform& GpioPort::drive(unsigned pin) const {
    static const signal::Waveform kLow(false);
    return pin < 8 && ((drive_pins_ >> pin) & 1) ? drives_[pin] : kLow;
}

// Works out what should drive the pad and touches the timeline only when that differs from the
// saved mode. The stamp is part of the mode so that a new waveform of the function counts as a
// change even while the pin stays with it.
void GpioPort::update_drive(unsigned pin, Ticks t) {
    if (!((drive_pins_ >> pin) & 1)) return;
    DriveMode m;
    if (alt_function(pin)) {
        m.function = true;
        m.stamp = functions_[pin]->wave().stamp();
    } else {
        m.level = drives_output(pin) && ((data_ >> pin) & 1);
    }
    if (m == drive_modes_[pin]) return;
    drive_modes_[pin] = m;
    signal::Shape shape = m.function ? functions_[pin]->wave().shape_from(t) : signal::Shape::constant(m.level);
    // A constant where the pad already holds the same constant is no change
    // (and no segment, which would only lengthen the pad's timeline).
    const bool still = shape.prefix.empty() && shape.periodic_start == kNever;
    if (still && drives_[pin].next_edge_after(t) == kNever && drives_[pin].level_at(t) == shape.level) return;
    drives_[pin].set_from(t, std::move(shape));
}

// The pads are brought up to date before the listeners run, so a listener that calls drive() sees
// the new state. d &= d - 1 drops the lowest set bit: 0x0A visits pins 1 and 3.
void GpioPort::changed(Ticks t) {
    for (unsigned d = drive_pins_; d; d &= d - 1) update_drive(unsigned(__builtin_ctz(d)), t);
    for (auto& l : listeners_) l(t);
}

// The earliest change among the sources wired to these pins, or kNever if none is. A 0 from a
// source ends the search at once, as nothing can be smaller, and next_change() passes it on
// likewise.
Ticks GpioPort::outside_next_change(std::uint8_t pins, Ticks t) const {
    Ticks next = kNever;
    for (unsigned i = 0; i < outside_count_; ++i) {
        const Outside& o = outside_[i];
        const std::uint8_t p = pins & o.pins;
        if (!p) continue;
        const Ticks n = o.source->next_change(std::uint8_t((unsigned(p) << o.left) >> o.right), t);
        if (n == 0) return 0;
        next = std::min(next, n);
    }
    return next;
}

// Pins with DEN clear read 0. With DEN 0x0F, DIR 0x03, DATA 0x01, PUR 0x04, AFSEL and ODR 0 and
// nothing wired outside, mask 0xFF gives 0x01 from the latch and 0x04 from the pull-up: 0x05.
std::uint8_t GpioPort::levels(std::uint8_t mask, Ticks t, bool guest_read) {
    const std::uint8_t m = mask & pins_ & den_;
    if (!(m & (afsel_ | dir_))) {  // inputs only (the camera's pins): the outside level, or the pull-up
        const std::uint8_t driven = m & outside_pins_;
        std::uint8_t v = std::uint8_t(m & ~driven & pur_);
        if (driven) v |= outside_levels(driven, t, guest_read);
        return v;
    }
    // Pins handed to a function: the net's level (outside lines), or the
    // function's own signal where nothing outside is wired.
    const std::uint8_t af = m & afsel_;
    std::uint8_t v = 0;
    for (unsigned own = af & ~outside_pins_ & function_pins_; own; own &= own - 1) {
        const unsigned p = unsigned(__builtin_ctz(own));
        if (functions_[p]->wave().level_at(t)) v |= std::uint8_t(1u << p);
    }
    const std::uint8_t out = m & ~afsel_ & dir_;
    const std::uint8_t released = out & odr_ & data_;  // open drain, latched 1: the pad floats
    v |= out & data_ & ~released;
    // A released open-drain pin is treated as an input, so the outside line or the pull-up decides
    // its level. A push-pull output reads back its latch even where an outside line is wired.
    const std::uint8_t in = std::uint8_t((m & ~afsel_ & ~dir_) | released);
    const std::uint8_t driven = std::uint8_t((in | af) & outside_pins_);
    if (driven) v |= outside_levels(driven, t, guest_read);
    v |= in & ~driven & pur_;
    return v;
}

// The cast is needed because levels() is not const; guest_read is false, as this is not an access
// by the guest.
bool GpioPort::pad_level(unsigned pin, Ticks t) const {
    return (const_cast<GpioPort*>(this)->levels(std::uint8_t(1u << pin), t, false) >> pin) & 1;
}

// Says when a DATA read at this offset may next change without a register write. It sorts the pins
// with the same masks as levels(), and the two must be kept in step: a pin whose level comes from
// a source missed here would seem constant.
Ticks GpioPort::next_change(std::uint32_t offset) {
    if (offset >= DATA_END) return kNever;
    const Ticks t = now();
    const std::uint8_t m = std::uint8_t((offset >> 2) & pins_ & den_);
    const std::uint8_t af = m & afsel_;
    Ticks next = kNever;
    for (unsigned own = af & ~outside_pins_ & function_pins_; own; own &= own - 1)
        next = std::min(next, functions_[unsigned(__builtin_ctz(own))]->wave().next_edge_after(t));
    const std::uint8_t out = m & ~afsel_ & dir_;
    const std::uint8_t in = std::uint8_t((m & ~afsel_ & ~dir_) | (out & odr_ & data_));
    const std::uint8_t driven = std::uint8_t((in | af) & outside_pins_);
    if (driven) {
        const Ticks n = outside_next_change(driven, t);
        if (n == 0) return 0;
        next = std::min(next, n);
    }
    return next;
}

// Gives the stored value without logging; for DATA that is the output latch, not the pads. Unknown
// offsets and rows without a field give 0.
std::uint32_t GpioPort::reg(std::uint32_t offset) const {
    if (offset < DATA_END) return data_;
    const Register* r = kTable.find(offset);
    return r && r->field ? this->*r->field : 0;
}

// DATA gives the latch here, whereas debug32() gives the pad levels; all other offsets go through
// read32() with whatever it logs.
std::uint32_t GpioPort::peek32(std::uint32_t offset, Ticks t) {
    if (offset < DATA_END) return data_;
    return read32(offset, t);
}

std::uint32_t GpioPort::debug32(std::uint32_t offset, Ticks t) {
    if (offset < DATA_END) return levels(std::uint8_t(offset >> 2), t, false);
    return read32(offset, t);
}

// Address bits 9 to 2 are the pin mask of a DATA read: offset 0x010 reads pin 2 alone, 0x3FC all
// eight. The identification range is tested before the lookup because kRegisters has no rows for
// it.
std::uint32_t GpioPort::read32(std::uint32_t offset, Ticks t) {
    if (offset < DATA_END) return levels(std::uint8_t(offset >> 2), t, true);
    if (offset >= kIdBase && offset <= 0xFFC) return kPeriphId[(offset - kIdBase) / 4];
    const Register* r = row_to_read(kTable.find(offset), offset, t);
    if (!r) return 0;
    if (r->model == Model::Stored) log(t, Issue::Unmodelled, r->name);
    // Needs a row with a field, so row_to_read() has to return null for RIS, MIS and ICR.
    return this->*r->field;
}

void GpioPort::write32(std::uint32_t offset, std::uint32_t value, std::uint32_t lanes, Ticks t) {
    if (offset < DATA_END) {
        const std::uint8_t m = std::uint8_t((offset >> 2) & lanes & pins_);
        if ((offset >> 2) & ~pins_ & 0xFF) log(t, Issue::ReservedBits, "DATA mask selects pins the port does not have");
        // Only pins selected by both the address and the lanes change: at offset 0x014 the mask is
        // 0x05, so writing 0xFF over 0xF0 gives 0xF5 on a full port.
        data_ = std::uint8_t((data_ & ~m) | (value & m));
        changed(t);
        return;
    }
    const Register* r = kTable.find(offset);
    if (!r) {
        log(t, offset >= kIdBase && offset <= 0xFFC ? Issue::ReadOnly : Issue::UnknownRegister,
            offset >= kIdBase ? std::string("PeriphID/PCellID") : "write at " + hex(offset, 3));
        return;
    }
    if (r->access == Access::ReadOnly) {
        log(t, Issue::ReadOnly, r->name);
        return;
    }
    if (r->field) check_reserved(t, r->name, value, pins_);
    if (r->model != Model::Modelled) log(t, Issue::Unmodelled, r->name);
    if (!r->field) return;
    const std::uint8_t v = std::uint8_t(value & pins_);
    // Bits for pins the port lacks were reported above and are cut off here. The loop below then
    // clears the new bits in the rival registers: with DR2R at 0xFF, writing 0x03 to DR8R leaves
    // DR2R at 0xFC. Zero bits clear nothing there.
    this->*r->field = v;
    // Setting a bit of one drive register clears it in the other two; PUR
    // and PDR exclude each other.
    if (r->effect == WriteEffect::DriveStrength || r->effect == WriteEffect::Pull)
        for (const Register& o : kRegisters)
            if (o.effect == r->effect && &o != r) this->*o.field &= std::uint8_t(~v);
    // Pulls count because they set the level of an undriven input. Drive strength and SLR play no
    // part in levels() or update_drive(), so they notify nobody.
    if (r->effect == WriteEffect::Pad || r->effect == WriteEffect::Pull) changed(t);
}

}  // namespace sim::periph
