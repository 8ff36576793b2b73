// The Tessmere board: an LM3S811's system control, GPIO ports A-E, PWM unit
// and I2C0 master, the I2C bus with the camera's control port on it, and
// the camera's data path. Every connection is made by Board::wire from the
// pin table (pins.h), pad by pad:
//   camera clock   pwm.PWM2 (the pad's function)   -> camera clock input
//   SCL / SDA      i2c.SCL / i2c.SDA (functions)   <-> bus SCL / SDA (camera at 0x3C)
//   D0-D7          <- camera data
//   byte-ready / line-ready / frame-start  <- the camera's timing outputs
// A function reaches its pad only as the port's AFSEL, DEN and ODR say, so
// firmware that leaves them clear gets no clock and no bus, as on the
// board. The rest of the LM3S811's peripheral windows are mapped as
// unmodelled.
//
// The Board owns the devices; map() puts them on a Bus:
//   GPIO A 0x40004000, B 0x40005000, C 0x40006000, D 0x40007000,
//   E 0x40024000 (gated by RCGC2 bits 0-4); I2C0 master 0x40020000 (0x800,
//   RCGC1 bit 12); PWM 0x40028000 (RCGC0 bit 20); system control 0x400FE000
//   (always clocked; it is also the bus's ClockGate). Unmodelled: watchdog
//   0x40000000, SSI0 0x40008000, UART0 0x4000C000, UART1 0x4000D000,
//   I2C0 slave 0x40020800 (0x800), QEI0 0x4002C000, timers 0-2
//   0x40030000-0x40032000, ADC 0x40038000, analog comparator 0x4003C000,
//   flash control 0x400FD000. (The LM3S811 has no hibernation module.)
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/board/pins.h"
#include "sim/camera/camera.h"
#include "sim/common/clock.h"
#include "sim/periph/gpio.h"
#include "sim/periph/i2c.h"
#include "sim/signal/i2c_bus.h"
#include "sim/periph/pwm.h"
#include "sim/periph/report.h"
#include "sim/periph/sysctl.h"
#include "sim/signal/waveform.h"

namespace sim {

class Bus;

struct BoardConfig {
    camera::Mode camera_mode = camera::Mode::Lockstep;
    bool camera_present = true;            // false: no camera on the board at all
    bool camera_clock_connected = true;    // false: the camera gets no clock (fault case)
    std::vector<std::uint8_t> scene;       // whole frames of 24064 bytes; empty: the built-in ramp
    std::vector<std::string> scene_names;  // a name per scene frame, for reports (may be empty)
    camera::Timing timing;                 // timed mode
    std::vector<camera::StuckFault> camera_faults;
    signal::SlaveBehaviour camera_i2c;     // absent, refuse address/byte k, stretch
    bool pll_never_locks = false;
    bool record_pin_history = false;       // lockstep camera pins, for a VCD
};

// A model parameter for the run summary.
struct Parameter {
    std::string name;   // "camera.clocks_per_byte"
    std::string value;  // as set
    std::string default_value;
    std::string unit;   // "camera clocks", "ticks", ""
};

class Board {
public:
    // Throws std::invalid_argument for a bad configuration (scene size,
    // timing).
    Board(Clock& clock, BoardConfig config = {});
    ~Board();
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    // Maps every window on the bus and makes system control its clock gate.
    void map(Bus& bus);
    // Every device back to its reset state; the run's records (transfers,
    // stretches, register writes, fidelity, reports) are cleared. Reset the
    // Clock first: system control sets its rate back to 6 MHz from now on.
    void reset();

    const BoardConfig& config() const { return config_; }
    Clock& clock() { return clock_; }

    periph::Sysctl& sysctl() { return *sysctl_; }
    periph::GpioPort& gpio(char port);  // 'A'..'E'
    periph::Pwm& pwm() { return *pwm_; }
    periph::I2cMaster& i2c() { return *i2c_; }
    signal::I2cBus& i2c_bus() { return bus_i2c_; }
    camera::Camera* camera() { return camera_.get(); }  // null when absent
    periph::Reports& reports() { return reports_; }
    // Further slaves (test doubles); the board does not own them.
    void attach_i2c_slave(signal::I2cSlave* slave) { bus_i2c_.attach(slave); }

    // --- run summary ---
    const std::vector<signal::I2cTransfer>& i2c_transfers() const { return bus_i2c_.transfers(); }
    std::optional<signal::I2cTransfer> i2c_open_transfer() const { return bus_i2c_.open_transfer(); }
    void on_i2c_transfer(std::function<void(const signal::I2cTransfer&)> cb) { bus_i2c_.on_transfer(std::move(cb)); }
    // The camera clock's pad: its stretches, each with its rate and duty,
    // and its level over time (what clocks the camera).
    std::vector<signal::Span> camera_clock_stretches(Ticks until = kNever) const { return camera_clock().spans(until); }
    const signal::Waveform& camera_clock() const;
    std::vector<camera::RegisterWrite> camera_register_writes() const;
    camera::Fidelity fidelity() const;
    std::vector<Parameter> parameters() const;
    const std::vector<periph::Report>& device_reports() const { return reports_.all(); }

    // --- pins ---
    bool pin_level(BoardPin pin, Ticks t) const;
    // Changes of a pin in (from, to], appended in time order.
    void pin_changes(BoardPin pin, Ticks from, Ticks to, std::vector<signal::Edge>& out) const;
    // The pins' histories (the lockstep camera's, the PWM's, the pads',
    // the I2C master's and wires') are dropped up to t, so that memory stays flat over a long
    // run: call it behind whatever still asks about the past (a waveform
    // writer), or at the present without one. Later pin questions must be
    // about times >= t.
    void forget_pin_history_before(Ticks t);
    // Stops (or starts) the lockstep camera's pin history, e.g. past the
    // end of a waveform's window.
    void set_record_pin_history(bool on);

private:
    void wire();
    void make_camera();
    Clock& clock_;
    BoardConfig config_;
    periph::Reports reports_;
    signal::I2cBus bus_i2c_;
    std::unique_ptr<periph::Sysctl> sysctl_;
    std::unique_ptr<periph::GpioPort> gpio_[5];
    std::unique_ptr<periph::Pwm> pwm_;
    std::unique_ptr<periph::I2cMaster> i2c_;
    std::unique_ptr<camera::Camera> camera_;
};

}  // namespace sim
