// The Tessmere board: devices, wiring, summary accessors (see board.h).
#include "sim/board/board.h"

#include <stdexcept>

namespace sim {

using namespace periph;

namespace {

// A camera output of a pin the camera drives (see camera::Signal).
unsigned camera_output(BoardPin pin) {
    // Any pin without a case of its own is taken for a data line, so callers must deal with
    // CameraClock, Scl and Sda first, as pin_level and pin_changes do.
    switch (pin) {
    case BoardPin::ByteReady: return camera::output_of(camera::Signal::ByteReady);
    case BoardPin::LineReady: return camera::output_of(camera::Signal::LineReady);
    case BoardPin::FrameStart: return camera::output_of(camera::Signal::FrameStart);
    default: return data_line(pin);
    }
}

}  // namespace

// The body reads config_ and not config, which has been moved from. The timing is validated before
// any device is built. Sysctl comes before the PWM and I2C devices because both take a reference
// to it, and wire() comes last because it connects outputs of devices that must already exist.
Board::Board(Clock& clock, BoardConfig config) : clock_(clock), config_(std::move(config)) {
    config_.timing.validate();
    sysctl_ = std::make_unique<Sysctl>(clock_, reports_);
    sysctl_->set_pll_never_locks(config_.pll_never_locks);
    // Index 0 is port A and index 4 is port E; gpio() and camera_clock() find a port by
    // subtracting 'A' from its letter.
    for (int i = 0; i < 5; ++i) gpio_[i] = std::make_unique<GpioPort>(char('A' + i), clock_, reports_);
    pwm_ = std::make_unique<Pwm>(clock_, reports_, *sysctl_);
    i2c_ = std::make_unique<I2cMaster>(clock_, reports_, *sysctl_, bus_i2c_);
    wire();
}

Board::~Board() = default;

// Replaces the camera with a new one built from config_. With camera_present false, camera_ stays
// null, and the methods that use it test for that.
void Board::make_camera() {
    // The bus is given a pointer into the camera, so it must be detached before the camera is
    // destroyed.
    if (camera_) bus_i2c_.detach(&camera_->control());
    camera_.reset();
    if (!config_.camera_present) return;
    camera::Camera::Config cc;
    cc.mode = config_.camera_mode;
    cc.timing = config_.timing;
    cc.scene = config_.scene;
    cc.faults = config_.camera_faults;
    cc.i2c = config_.camera_i2c;
    camera_ = std::make_unique<camera::Camera>(std::move(cc), nullptr);
    // Taken from config_, so a setting changed at run time also applies to the camera that the
    // next reset builds.
    camera_->set_record_history(config_.record_pin_history);
    camera_->on_problem([this](Ticks t, const std::string& what) { reports_.log("camera", periph::Issue::Config, what, t); });
    bus_i2c_.attach(&camera_->control());
}

// The board's wiring, the only place where devices meet pads: each pin of
// the table gets what it carries on its row's pad.
void Board::wire() {
    // The camera is made first because the loop connects the pads to its outputs. Each reset makes
    // a new one, so the ports' earlier inputs are dropped before anything is connected again.
    make_camera();
    for (auto& g : gpio_) g->set_inputs(nullptr);  // what was outside before
    camera::Camera* cam = camera_.get();
    for (const PinRow& row : kPins) {
        GpioPort& port = gpio(row.pad.port);
        const unsigned bit = row.pad.bit;
        switch (row.pin) {
        case BoardPin::CameraClock:
            port.connect(bit, pwm_->PWM2);
            // The camera is clocked from what the pad drives, not from the PWM output directly, so
            // the port stands between the two. With camera_clock_connected false the pad still
            // carries PWM2, but the camera is given no clock.
            if (cam && config_.camera_clock_connected) cam->set_clock(&port.drive(bit));
            break;
        case BoardPin::Scl:
            // Both I2C pads get two connections: the master's own signal and the bus wire it
            // shares with the camera.
            port.connect(bit, i2c_->SCL);
            port.connect(bit, bus_i2c_.scl_line());
            break;
        case BoardPin::Sda:
            port.connect(bit, i2c_->SDA);
            port.connect(bit, bus_i2c_.sda_line());
            break;
        case BoardPin::ByteReady: if (cam) port.connect(bit, cam->out(camera::Signal::ByteReady)); break;
        case BoardPin::LineReady: if (cam) port.connect(bit, cam->out(camera::Signal::LineReady)); break;
        case BoardPin::FrameStart: if (cam) port.connect(bit, cam->out(camera::Signal::FrameStart)); break;
        // A pin added to kPins without a case above would be wired as a camera data line.
        default: if (cam) port.connect(bit, cam->data_out(data_line(row.pin))); break;
        }
    }
}

const signal::Waveform& Board::camera_clock() const {
    const Pad pad = pad_of(BoardPin::CameraClock);
    return gpio_[pad.port - 'A']->drive(pad.bit);
}

// Reports are cleared first, so whatever the steps below log is kept. wire() runs last, on devices
// already reset, and builds a new camera, so register writes and frames seen before the reset are
// gone. config_ is kept.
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
    // Only capital letters A to E pass: 'C' gives index 2, while 'F' and 'a' throw.
    if (port < 'A' || port > 'E') throw std::invalid_argument(std::string("no GPIO port ") + port);
    return *gpio_[port - 'A'];
}

std::vector<camera::RegisterWrite> Board::camera_register_writes() const {
    return camera_ ? camera_->control().writes() : std::vector<camera::RegisterWrite>{};
}

camera::Fidelity Board::fidelity() const {
    if (!camera_) return {};
    camera::Fidelity f = camera_->fidelity(clock_.now());
    // A scene number past the end of scene_names leaves the frame's name as the camera gave it:
    // with two names, scenes 0 and 1 are named and scene 2 is not.
    for (auto& fr : f.frames)
        if (fr.scene < config_.scene_names.size()) fr.scene_name = config_.scene_names[fr.scene];
    return f;
}

std::vector<Parameter> Board::parameters() const {
    // A default-constructed Timing supplies the default column, so the timing rows show the value
    // in use beside the default and follow any change to Timing's defaults.
    const camera::Timing d;
    const camera::Timing& t = config_.timing;
    auto num = [](auto v) { return std::to_string(v); };
    // Each row holds a name, the value in use, the default, and a unit or note. The scene_frames
    // row uses integer division, so a partial last frame is not counted.
    std::vector<Parameter> p = {
        {"camera.mode", camera::mode_name(config_.camera_mode), "lockstep", ""},
        {"camera.present", config_.camera_present ? "true" : "false", "true", ""},
        {"camera.clock_connected", config_.camera_clock_connected ? "true" : "false", "true", ""},
        {"camera.address", "0x3C", "0x3C", "7-bit I2C address"},
        {"camera.clock_range_hz", "1000000-30000000", "1000000-30000000", "Hz (acknowledges only inside)"},
        {"camera.clocks_per_byte", num(t.clocks_per_byte), num(d.clocks_per_byte), "camera clocks"},
        {"camera.strobe_half_clocks", num(t.strobe_half_clocks), num(d.strobe_half_clocks), "camera half clocks"},
        {"camera.strobe_ticks", num(t.strobe_ticks), num(d.strobe_ticks), "ticks of 1/600 us, a clock of 600 MHz (0: the half clocks)"},
        {"camera.strobe_default_reason", "12 CPU cycles at 50 MHz", "12 CPU cycles at 50 MHz",
         "the default strobe (2 half clocks) lies inside the widths the capture takes exactly once under both "
         "timing bounds at every peripheral wait from 0 to 3 (10 to 28 cycles; 8 to 28 at the default waits), "
         "2 cycles above the lower edge at a wait of 3 (bench-firmware)"},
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
    case BoardPin::CameraClock: return camera_clock().level_at(t);
    case BoardPin::Scl: return bus_i2c_.scl().level_at(t);
    case BoardPin::Sda: return bus_i2c_.sda().level_at(t);
    // Without a camera, its pins read as low.
    default: return camera_ && camera_->pin_level(camera_output(pin), t);
    }
}

// Pin history is spread over the camera, the PWM, the I2C master, the ports and the bus wires, so
// each is trimmed to the same time. Afterwards, do not ask pin_level or pin_changes about times
// before t.
void Board::forget_pin_history_before(Ticks t) {
    if (camera_) camera_->forget_history_before(t);
    pwm_->forget_before(t);
    i2c_->forget_before(t);
    for (auto& g : gpio_) g->forget_before(t);
    bus_i2c_.forget_wires_before(t);
}

void Board::set_record_pin_history(bool on) {
    // Stored even when no camera exists, because make_camera reads it when it builds the next one.
    config_.record_pin_history = on;
    if (camera_) camera_->set_record_history(on);
}

// Picks the source of each pin just as pin_level does, and the two must stay in step so that
// levels and edges agree. Without a camera, out is left untouched for the camera's pins.
void Board::pin_changes(BoardPin pin, Ticks from, Ticks to, std::vector<signal::Edge>& out) const {
    switch (pin) {
    case BoardPin::CameraClock: camera_clock().edges_between(from, to, out); return;
    case BoardPin::Scl: bus_i2c_.scl().edges_between(from, to, out); return;
    case BoardPin::Sda: bus_i2c_.sda().edges_between(from, to, out); return;
    default: if (camera_) camera_->changes(camera_output(pin), from, to, out); return;
    }
}

}  // namespace sim
