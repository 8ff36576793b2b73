// The board's pin table's names and lists (see pins.h).
#include "sim/board/pins.h"

namespace sim {

namespace {

// Derives names, lists and titles from the kPins table. A compile-time check ties the row order to
// the BoardPin values, since pin_row indexes the table by them. Pin names are built once at
// compile time; the group and default lists filter the table in row order, and the text functions
// join names into ranges, a bus name or a group title. Nothing here changes state, so calls may
// come in any order.
constexpr bool rows_in_order() {
    for (std::size_t i = 0; i < kPinCount; ++i)
        if (kPins[i].pin != BoardPin(i)) return false;
    return true;
}
static_assert(rows_in_order(), "kPins: row n is the pin BoardPin(n)");

// The names, made once from the pads: "P" port bit.
struct Name {
    char text[4];
};
// Static storage, so the pointer that pin_name returns stays valid. Four chars are enough because
// a bit is 0 to 7, a single digit before the end mark.
constexpr auto kNames = [] {
    std::array<Name, kPinCount> a{};
    for (std::size_t i = 0; i < kPinCount; ++i) a[i] = {{'P', kPins[i].pad.port, char('0' + kPins[i].pad.bit), 0}};
    return a;
}();

const char* group_label(PinGroup group) {
    switch (group) {
    case PinGroup::I2c: return "I2C";
    case PinGroup::CameraClock: return "Camera clock";
    case PinGroup::CameraStrobes: return "Camera strobes";
    case PinGroup::CameraData: return "Camera data";
    }
    return "?";
}

}  // namespace

const char* pin_name(BoardPin pin) { return kNames[unsigned(pin)].text; }

std::string pad_name(Pad pad) { return {'P', pad.port, char('0' + pad.bit)}; }

// The match is exact, case included: "PA4" gives FrameStart, while "pa4" and the unwired "PA5"
// give nullopt.
std::optional<BoardPin> pin_named(std::string_view name) {
    for (const PinRow& r : kPins)
        if (name == pin_name(r.pin)) return r.pin;
    return std::nullopt;
}

std::vector<BoardPin> pins_in(PinGroup group) {
    std::vector<BoardPin> pins;
    for (const PinRow& r : kPins)
        if (r.group == group) pins.push_back(r.pin);
    return pins;
}

std::vector<BoardPin> default_waveform_pins() {
    std::vector<BoardPin> pins;
    for (const PinRow& r : kPins)
        if (r.default_waveform) pins.push_back(r.pin);
    return pins;
}

// Keeps the caller's order and does not sort: PD7 down to PD0 makes no range, because a run needs
// rising bits.
std::string pad_list_text(const std::vector<Pad>& pads) {
    std::string text;
    for (std::size_t i = 0; i < pads.size();) {
        // The run of pads of one port, each the bit after the one before.
        std::size_t end = i + 1;
        while (end < pads.size() && pads[end].port == pads[i].port && pads[end].bit == pads[end - 1].bit + 1) ++end;
        if (!text.empty()) text += ',';
        if (end - i >= 3) {
            text.append(pad_name(pads[i])).append(1, '-').append(pad_name(pads[end - 1]));
        } else {
            for (std::size_t k = i; k < end; ++k) text.append(k > i ? "," : "").append(pad_name(pads[k]));
        }
        i = end;
    }
    return text;
}

std::string pin_list_text(const std::vector<BoardPin>& pins) {
    std::vector<Pad> pads;
    for (BoardPin p : pins) pads.push_back(pad_of(p));
    return pad_list_text(pads);
}

std::string bus_name(const std::vector<Pad>& lsb_first, const char* otherwise) {
    const Pad lo = lsb_first.empty() ? Pad{} : lsb_first[0];
    // Pad n must lie n bits above the first, on the same port. PD0 to PD7 pass, and 0 + 8 - 1 then
    // gives the 7 in "PD[7:0]".
    for (std::size_t n = 0; n < lsb_first.size(); ++n)
        if (lsb_first[n] != Pad{lo.port, lo.bit + unsigned(n)}) return std::string(otherwise);
    std::string name = {'P', lo.port, '['};
    return name.append(std::to_string(lo.bit + lsb_first.size() - 1)).append(1, ':').append(std::to_string(lo.bit)).append(1, ']');
}

std::vector<BoardPin> data_bus_msb_first() {
    std::vector<BoardPin> pins;
    // The test comes before the decrement takes effect, so the body sees 7 down to 0 although n is
    // unsigned.
    for (unsigned n = 8; n-- > 0;) pins.push_back(data_pin(n));
    return pins;
}

std::string data_bus_name() {
    std::vector<Pad> pads;
    for (unsigned n = 0; n < 8; ++n) pads.push_back(pad_of(data_pin(n)));
    return bus_name(pads, "D[7:0]");
}

std::string group_title(PinGroup group) {
    std::string title = group_label(group);
    title.append(": ");
    const std::vector<BoardPin> pins = pins_in(group);
    if (group == PinGroup::CameraData) return title.append(data_bus_name());
    // A lone pin goes without its signal, which the group's label already tells.
    if (pins.size() == 1) return title.append(pin_name(pins[0]));
    for (std::size_t i = 0; i < pins.size(); ++i)
        title.append(i ? ", " : "").append(pin_name(pins[i])).append(1, ' ').append(pin_row(pins[i]).signal);
    return title;
}

}  // namespace sim
