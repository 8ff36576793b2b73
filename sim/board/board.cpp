// The Tessmere board: devices, wiring, summary accessors (see board.h).
#include "sim/board/board.h"

#include <stdexcept>

namespace sim {

using namespace periph;

const char* pin_name(BoardPin pin) {
    static const char* const names[] = {"PB0", "PB2", "PB3", "PA2", "PA3", "PA4", "PD0",
                                        "PD1", "PD2", "PD3", "PD4", "PD5", "PD6", "PD7"};
    return names[unsigned(pin)];
}

// PB2/PB3 and the bus wires: the pads show the wires' levels, whether the
// pins are handed to the I2C unit (AFSEL) or read as plain inputs.
struct Board::I2cPins final : PinFunction, PortInputs {
    explicit I2cPins(signal::I2cBus& b) : bus(b) {}
    signal::I2cBus& bus;
    const signal::Waveform* wire(unsigned pin) const { return pin == 2 ? &bus.scl() : pin == 3 ? &bus.sda() : nullptr; }
    bool level_at(unsigned pin, Ticks t) const override { return wire(pin) && wire(pin)->level_at(t); }
    Ticks next_edge_after(unsigned pin, Ticks t) const override { return wire(pin) ? wire(pin)->next_edge_after(t) : kNever; }
    std::uint8_t driven() const override { return 0x0C; }
    std::uint8_t read(std::uint8_t mask, Ticks t) override { return peek(mask, t); }
    std::uint8_t peek(std::uint8_t mask, Ticks t) const override {
        std::uint8_t v = 0;
        if ((mask & 0x04) && bus.scl().level_at(t)) v |= 0x04;
        if ((mask & 0x08) && bus.sda().level_at(t)) v |= 0x08;
        return v;
    }
    Ticks next_change(std::uint8_t mask, Ticks t) const override {
        Ticks n = kNever;
        if (mask & 0x04) n = std::min(n, bus.scl().next_edge_after(t));
        if (mask & 0x08) n = std::min(n, bus.sda().next_edge_after(t));
        return n;
    }
};

Board::Board(Clock& clock, BoardConfig config) : clock_(clock), config_(std::move(config)) {
    config_.timing.validate();
    sysctl_ = std::make_unique<Sysctl>(clock_, reports_);
    sysctl_->set_pll_never_locks(config_.pll_never_locks);
    for (int i = 0; i < 5; ++i) gpio_[i] = std::make_unique<GpioPort>(char('A' + i), clock_, reports_);
    pwm_ = std::make_unique<Pwm>(clock_, reports_, *sysctl_, gpio_[1].get());
    i2c_ = std::make_unique<I2cMaster>(clock_, reports_, *sysctl_, bus_i2c_);
    i2c_pins_ = std::make_unique<I2cPins>(bus_i2c_);
    gpio_[1]->set_function(2, i2c_pins_.get());
    gpio_[1]->set_function(3, i2c_pins_.get());
    gpio_[1]->set_inputs(i2c_pins_.get());
    wire();
}

Board::~Board() = default;

void Board::wire() {
    if (camera_) bus_i2c_.detach(&camera_->control());
    camera_.reset();
    gpio_[0]->set_inputs(nullptr);
    gpio_[3]->set_inputs(nullptr);
    if (!config_.camera_present) return;
    camera::Camera::Config cc;
    cc.mode = config_.camera_mode;
    cc.timing = config_.timing;
    cc.scene = config_.scene;
    cc.faults = config_.camera_faults;
    cc.i2c = config_.camera_i2c;
    camera_ = std::make_unique<camera::Camera>(std::move(cc), config_.camera_clock_connected ? &pwm_->pb0() : nullptr);
    camera_->set_record_history(config_.record_pin_history);
    gpio_[0]->set_inputs(&camera_->port_a());
    gpio_[3]->set_inputs(&camera_->port_d());
    bus_i2c_.attach(&camera_->control());
}

void Board::reset() {
    reports_.clear();
    sysctl_->reset();
    for (auto& g : gpio_) g->reset();
    pwm_->reset();
    i2c_->reset();
    bus_i2c_.clear();
    wire();
}

GpioPort& Board::gpio(char port) {
    if (port < 'A' || port > 'E') throw std::invalid_argument(std::string("no GPIO port ") + port);
    return *gpio_[port - 'A'];
}

std::vector<camera::RegisterWrite> Board::camera_register_writes() const {
    return camera_ ? camera_->control().writes() : std::vector<camera::RegisterWrite>{};
}

camera::Fidelity Board::fidelity() const { return camera_ ? camera_->fidelity(clock_.now()) : camera::Fidelity{}; }

std::vector<Parameter> Board::parameters() const {
    const camera::Timing d;
    const camera::Timing& t = config_.timing;
    auto num = [](auto v) { return std::to_string(v); };
    std::vector<Parameter> p = {
        {"camera.mode", camera::mode_name(config_.camera_mode), "lockstep", ""},
        {"camera.present", config_.camera_present ? "true" : "false", "true", ""},
        {"camera.clock_connected", config_.camera_clock_connected ? "true" : "false", "true", ""},
        {"camera.address", "0x3C", "0x3C", "7-bit I2C address"},
        {"camera.clock_range_hz", "1000000-30000000", "1000000-30000000", "Hz (acknowledges only inside)"},
        {"camera.clocks_per_byte", num(t.clocks_per_byte), num(d.clocks_per_byte), "camera clocks"},
        {"camera.strobe_half_clocks", num(t.strobe_half_clocks), num(d.strobe_half_clocks), "camera half clocks"},
        {"camera.line_blank_clocks", num(t.line_blank_clocks), num(d.line_blank_clocks), "camera clocks"},
        {"camera.frame_blank_clocks", num(t.frame_blank_clocks), num(d.frame_blank_clocks), "camera clocks"},
        {"camera.frame_start_clocks", num(t.frame_start_clocks), num(d.frame_start_clocks), "camera clocks"},
        {"camera.line_clocks", num(t.line_clocks()), num(d.line_clocks()), "camera clocks"},
        {"camera.frame_clocks", num(t.frame_clocks()), num(d.frame_clocks()), "camera clocks"},
        {"camera.faults", num(config_.camera_faults.size()), "0", ""},
        {"camera.scene_frames", num(config_.scene.size() / camera::kFrameStreamBytes), "0", "frames (0: built-in ramp)"},
        {"sysctl.pll_lock_time", num(Sysctl::kPllLockTime), num(Sysctl::kPllLockTime), "ticks (0.5 ms)"},
        {"sysctl.pll_never_locks", config_.pll_never_locks ? "true" : "false", "false", ""},
        {"sysctl.main_oscillator_hz", "6000000", "6000000", "Hz"},
        {"sysctl.internal_oscillator_hz", "15000000", "15000000", "Hz"},
    };
    return p;
}

bool Board::pin_level(BoardPin pin, Ticks t) const {
    switch (pin) {
    case BoardPin::PB0: return pwm_->pb0().level_at(t);
    case BoardPin::PB2: return bus_i2c_.scl().level_at(t);
    case BoardPin::PB3: return bus_i2c_.sda().level_at(t);
    case BoardPin::PA2: return camera_ && camera_->pin_level(8, t);
    case BoardPin::PA3: return camera_ && camera_->pin_level(9, t);
    case BoardPin::PA4: return camera_ && camera_->pin_level(10, t);
    default: return camera_ && camera_->pin_level(unsigned(pin) - unsigned(BoardPin::PD0), t);
    }
}

void Board::forget_pin_history_before(Ticks t) {
    if (camera_) camera_->forget_history_before(t);
    pwm_->forget_before(t);
    bus_i2c_.forget_wires_before(t);
}

void Board::set_record_pin_history(bool on) {
    config_.record_pin_history = on;
    if (camera_) camera_->set_record_history(on);
}

void Board::pin_changes(BoardPin pin, Ticks from, Ticks to, std::vector<signal::Edge>& out) const {
    switch (pin) {
    case BoardPin::PB0: pwm_->pb0().edges_between(from, to, out); return;
    case BoardPin::PB2: bus_i2c_.scl().edges_between(from, to, out); return;
    case BoardPin::PB3: bus_i2c_.sda().edges_between(from, to, out); return;
    case BoardPin::PA2: if (camera_) camera_->changes(8, from, to, out); return;
    case BoardPin::PA3: if (camera_) camera_->changes(9, from, to, out); return;
    case BoardPin::PA4: if (camera_) camera_->changes(10, from, to, out); return;
    default: if (camera_) camera_->changes(unsigned(pin) - unsigned(BoardPin::PD0), from, to, out); return;
    }
}

}  // namespace sim
