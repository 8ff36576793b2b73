// The board's pins: every pad of the chip that carries a signal between the
// chip and the devices on the board, one row each (kPins). The wiring
// (Board::wire), the pins' names, levels and changes, the waveform's pins
// and GTKWave groups, the live view's pins, the fault matrix's polls and
// the help texts all take them from here, so that moving a signal to
// another pad is one row. (The firmware says the same pads in its own
// source: a board with a signal moved needs firmware that reads it there.)
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

// What a pin carries, by role (its pad is its row's). The order is the
// rows' order: kPins[n].pin == BoardPin(n).
enum class BoardPin : std::uint8_t {
    CameraClock, Scl, Sda, ByteReady, LineReady, FrameStart, D0, D1, D2, D3, D4, D5, D6, D7,
};

// A pad of the chip: its GPIO port and bit.
struct Pad {
    char port;     // 'A'..'E'
    unsigned bit;  // 0..7
    constexpr std::uint8_t mask() const { return std::uint8_t(1u << bit); }
    constexpr bool operator==(const Pad&) const = default;
};

// The waveform's groups (the GTKWave file shows them in this order).
enum class PinGroup : std::uint8_t { I2c, CameraClock, CameraStrobes, CameraData };
inline constexpr PinGroup kPinGroups[] = {PinGroup::I2c, PinGroup::CameraClock, PinGroup::CameraStrobes,
                                          PinGroup::CameraData};

// Who drives a pin's level.
enum class PinDriver : std::uint8_t {
    Chip,       // a function of the chip (PWM2) drives the pad; a device on the board listens
    Camera,     // a camera output; the chip reads the pad as an input
    OpenDrain,  // a wire of the I2C bus: the chip's master and the camera each pull it low
};

struct PinRow {
    BoardPin pin;
    Pad pad;
    const char* signal;  // what it carries, as help texts and waveform groups say it
    PinGroup group;
    PinDriver driver;
    bool default_waveform;  // dumped when --vcd-pins is not given
};

// The board's wiring, pad by pad. The chip fixes where its functions come
// out (PWM2 on PB0, I2C0's SCL and SDA on PB2 and PB3); the camera's
// outputs may go to any input pads.
inline constexpr PinRow kPins[] = {
    // pin                  pad       signal          group                    driver                waveform
    {BoardPin::CameraClock, {'B', 0}, "camera clock", PinGroup::CameraClock,   PinDriver::Chip,      false},
    {BoardPin::Scl,         {'B', 2}, "SCL",          PinGroup::I2c,           PinDriver::OpenDrain, true},
    {BoardPin::Sda,         {'B', 3}, "SDA",          PinGroup::I2c,           PinDriver::OpenDrain, true},
    {BoardPin::ByteReady,   {'A', 2}, "byte-ready",   PinGroup::CameraStrobes, PinDriver::Camera,    true},
    {BoardPin::LineReady,   {'A', 3}, "line-ready",   PinGroup::CameraStrobes, PinDriver::Camera,    true},
    {BoardPin::FrameStart,  {'A', 4}, "frame-start",  PinGroup::CameraStrobes, PinDriver::Camera,    true},
    {BoardPin::D0,          {'D', 0}, "D0",           PinGroup::CameraData,    PinDriver::Camera,    true},
    {BoardPin::D1,          {'D', 1}, "D1",           PinGroup::CameraData,    PinDriver::Camera,    true},
    {BoardPin::D2,          {'D', 2}, "D2",           PinGroup::CameraData,    PinDriver::Camera,    true},
    {BoardPin::D3,          {'D', 3}, "D3",           PinGroup::CameraData,    PinDriver::Camera,    true},
    {BoardPin::D4,          {'D', 4}, "D4",           PinGroup::CameraData,    PinDriver::Camera,    true},
    {BoardPin::D5,          {'D', 5}, "D5",           PinGroup::CameraData,    PinDriver::Camera,    true},
    {BoardPin::D6,          {'D', 6}, "D6",           PinGroup::CameraData,    PinDriver::Camera,    true},
    {BoardPin::D7,          {'D', 7}, "D7",           PinGroup::CameraData,    PinDriver::Camera,    true},
};
inline constexpr std::size_t kPinCount = std::size(kPins);

// Every pin, in the rows' order (the waveform's order of signals).
inline constexpr auto kAllBoardPins = [] {
    std::array<BoardPin, kPinCount> a{};
    for (std::size_t i = 0; i < kPinCount; ++i) a[i] = kPins[i].pin;
    return a;
}();

constexpr const PinRow& pin_row(BoardPin pin) { return kPins[unsigned(pin)]; }
constexpr Pad pad_of(BoardPin pin) { return pin_row(pin).pad; }
// The data bus's line n (D0-D7), and the pin's line of the bus.
constexpr BoardPin data_pin(unsigned n) { return BoardPin(unsigned(BoardPin::D0) + (n & 7)); }
constexpr bool is_data_pin(BoardPin pin) { return pin >= BoardPin::D0; }
constexpr unsigned data_line(BoardPin pin) { return unsigned(pin) - unsigned(BoardPin::D0); }

// The pad's name, "PA4": the pin's name in waveforms, traces and texts.
const char* pin_name(BoardPin pin);
std::string pad_name(Pad pad);

// The pin on the pad of that name ("PA4"), if the board wires one there.
std::optional<BoardPin> pin_named(std::string_view name);
// The pins of a group, in the rows' order; the pins dumped when
// --vcd-pins is not given.
std::vector<BoardPin> pins_in(PinGroup group);
std::vector<BoardPin> default_waveform_pins();
// A list of pins as --vcd-pins takes it: runs of three or more pads of
// one port in a row as a range ("PB2,PB3,PA2-PA4").
std::string pin_list_text(const std::vector<BoardPin>& pins);
std::string pad_list_text(const std::vector<Pad>& pads);

// The data bus: its pins most significant first, and its name as a vector.
// A bus on consecutive pads of one port is named by them ("PD[7:0]"),
// any other by `otherwise` (the data bus: "D[7:0]").
std::vector<BoardPin> data_bus_msb_first();
std::string data_bus_name();
std::string bus_name(const std::vector<Pad>& lsb_first, const char* otherwise);

// A group's title in the GTKWave file: "I2C: PB2 SCL, PB3 SDA",
// "Camera clock: PB0", "Camera data: PD[7:0]".
std::string group_title(PinGroup group);

}  // namespace sim
