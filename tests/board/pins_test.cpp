// The board's pin table: each pad and name once, every group known and
// used, names that find their pins; the lists and bus names made from pads.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "sim/board/pins.h"
#include "sim/periph/gpio.h"

namespace sim {
namespace {

// Goes over every row once. `insert` returns false in `second` for a value already in the set,
// which is how duplicate pads, names and signals are caught.
TEST(PinTable, EachPadAndNameOnceEveryGroupKnownAndUsed) {
    std::set<std::pair<char, unsigned>> pads;
    std::set<std::string> names, signals;
    std::set<PinGroup> used;
    const std::set<PinGroup> known(std::begin(kPinGroups), std::end(kPinGroups));
    for (const PinRow& r : kPins) {
        const std::string name = pin_name(r.pin);
        SCOPED_TRACE(name);
        EXPECT_TRUE(pads.insert({r.pad.port, r.pad.bit}).second) << "a pad wired twice";
        EXPECT_TRUE(names.insert(name).second);
        EXPECT_TRUE(signals.insert(r.signal).second) << r.signal;
        // The shift binds tighter than the `&`: the port's pin mask is moved down by the pad's bit
        // number and its lowest bit tested.
        EXPECT_TRUE(periph::GpioPort::pins_of(r.pad.port) >> r.pad.bit & 1) << "not a pad of the chip";
        EXPECT_EQ(name, pad_name(r.pad));
        // Name to pin and back must agree, so a name from a report can be used to look the pin up.
        EXPECT_EQ(pin_named(name), r.pin);
        EXPECT_TRUE(known.count(r.group)) << "a group the waveform does not know";
        used.insert(r.group);
    }
    EXPECT_EQ(used, known) << "a group without pins";
    // PC5 has no row, so the lookup gives an empty result.
    EXPECT_EQ(pin_named("PC5"), std::nullopt);
    // The data bus is eight lines of one group, in order.
    for (unsigned n = 0; n < 8; ++n) {
        EXPECT_EQ(data_line(data_pin(n)), n);
        EXPECT_EQ(pin_row(data_pin(n)).group, PinGroup::CameraData);
    }
    EXPECT_EQ(pins_in(PinGroup::CameraData).size(), 8u);
}

// A list shortens three or more consecutive pads of one port to a range, but writes two as a pair,
// and keeps the given order. A bus name needs consecutive rising bits on one port; otherwise the
// second argument is used, here "bus".
TEST(PinTable, ListsAndBusNamesFollowThePads) {
    struct Case {
        std::vector<Pad> pads;
        std::string list, bus;
    };
    const Case cases[] = {
        {.pads = {{'A', 2}, {'A', 3}, {'A', 4}}, .list = "PA2-PA4", .bus = "PA[4:2]"},
        {.pads = {{'B', 2}, {'B', 3}}, .list = "PB2,PB3", .bus = "PB[3:2]"},
        {.pads = {{'A', 2}, {'A', 3}, {'A', 5}}, .list = "PA2,PA3,PA5", .bus = "bus"},
        {.pads = {{'A', 4}, {'A', 3}, {'A', 2}}, .list = "PA4,PA3,PA2", .bus = "bus"},
        {.pads = {{'B', 2}, {'B', 3}, {'A', 2}, {'A', 3}, {'A', 4}}, .list = "PB2,PB3,PA2-PA4", .bus = "bus"},
        {.pads = {{'D', 0}, {'D', 1}, {'D', 2}, {'D', 3}, {'D', 4}, {'D', 5}, {'D', 6}, {'D', 7}},
         .list = "PD0-PD7", .bus = "PD[7:0]"},
        {.pads = {{'D', 0}, {'D', 1}, {'E', 2}, {'D', 3}}, .list = "PD0,PD1,PE2,PD3", .bus = "bus"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.list);
        EXPECT_EQ(pad_list_text(c.pads), c.list);
        EXPECT_EQ(bus_name(c.pads, "bus"), c.bus);
    }
}

}  // namespace
}  // namespace sim
