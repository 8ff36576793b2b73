// The plan: every bad option, input or output is an InputError that names
// it, raised before anything runs, and nothing is written.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "sim/runner/plan.h"

namespace {

namespace fs = std::filesystem;
const std::string kFirmware = std::string(TESSMERE_BUILD_DIR) + "/tessmere.elf";

// Each row makes one mistake: set spoils options that already hold a firmware and a scene, so the
// error that comes back belongs to that mistake.
struct Case {
    const char* name;
    std::function<void(sim::RunOptions&, const fs::path& dir)> set;
    const char* message;  // a part of the error's message
};

TEST(Plan, RefusesEachBadOptionInputAndOutputBeforeTheRun) {
    // The process id in the name keeps test processes that run side by side out of each other's
    // folder. The folder has to be empty at the start, since every case ends by checking that it
    // still is.
    const fs::path dir = fs::path(testing::TempDir()) / ("tessmere-plan-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const Case cases[] = {
        {"no frames", [](auto& o, auto&) { o.frames = 0; }, "--frames: must be at least 1"},
        {"no time", [](auto& o, auto&) { o.max_time = -1; }, "--max-time"},
        {"window without waveform", [](auto& o, auto&) { o.vcd_window = "1ms:2ms"; }, "--vcd-window: only with --vcd"},
        {"keep without gdb", [](auto& o, auto&) { o.gdb_keep = true; }, "--gdb-keep: only with --gdb"},
        {"a pattern that is not %d", [](auto& o, auto& d) { o.out_png = (d / "a-%s.png").string(); }, "a-%s.png"},
        {"an empty name", [](auto& o, auto&) { o.out_png = ""; }, "--out-png: the file name is empty"},
        {"an empty summary name", [](auto& o, auto&) { o.json = ""; }, "--json: the file name is empty"},
        {"a missing folder", [](auto& o, auto& d) { o.json = (d / "no/s.json").string(); }, "does not exist"},
        {"two outputs, one file",
         [](auto& o, auto& d) { o.json = (d / "x.raw").string(), o.out_raw = (d / "x.raw").string(); },
         "name the same file"},
        {"the firmware as an output", [](auto& o, auto&) { o.out_raw = kFirmware; }, "is the firmware"},
        {"a folder as an output", [](auto& o, auto& d) { o.vcd = d.string(); }, "is a folder"},
        {"an unknown pin", [](auto& o, auto& d) { o.vcd = (d / "w.vcd").string(), o.vcd_pins = "PB9"; }, "PB9"},
        {"a transfer past int", [](auto& o, auto&) { o.fault = {"i2c-refuse-address,transfer=2147483648"}; },
         "transfer 2147483648 is out of range"},
        {"a byte past int", [](auto& o, auto&) { o.fault = {"scl-low=4294967295:1ms"}; },
         "byte 4294967295 is out of range"},
        {"no such firmware", [](auto& o, auto& d) { o.firmware = (d / "none.elf").string(); }, "none.elf"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::RunOptions o;
        o.firmware = kFirmware;
        o.scene = "pattern:bars";
        c.set(o, dir);
        try {
            sim::make_plan(o);
            // ADD_FAILURE records the failure and goes on. FAIL would leave the test at once and
            // skip the remaining rows and the removal of the folder.
            ADD_FAILURE() << "accepted";
        } catch (const sim::InputError& e) {
            // Only InputError is caught, so an exception of another type fails the test instead of
            // passing for a refusal.
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
        EXPECT_TRUE(fs::is_empty(dir)) << "nothing written";
    }
    fs::remove_all(dir);
}

TEST(Plan, TheTimeLimitFollowsTheFramesAskedFor) {
    struct Limit {
        std::optional<unsigned> frames;
        std::optional<double> max_time;
        double seconds;
    };
    // With no max-time the frame count decides: no count or 5 frames give 10 seconds, 100 frames
    // give 100, which fits one second a frame with a floor of 10. A max-time that was given wins,
    // so 100 frames with 0.5 stay at 0.5 seconds.
    for (const Limit& l : {Limit{{}, {}, 10}, Limit{5, {}, 10}, Limit{100, {}, 100}, Limit{100, 0.5, 0.5}}) {
        sim::RunOptions o;
        o.firmware = kFirmware;
        o.frames = l.frames;
        o.max_time = l.max_time;
        const sim::RunPlan p = sim::make_plan(o);
        EXPECT_DOUBLE_EQ(p.time_limit_s, l.seconds);
        EXPECT_EQ(p.time_limit, sim::Ticks(l.seconds * sim::kTicksPerSecond));
        // frames_asked tells a count that was given from a default one, so it has to be false when
        // the option was left empty.
        EXPECT_EQ(p.frames_asked, l.frames.has_value());
    }
}

// The waveform's pins come from the board's pin table: by default its
// rows marked for the waveform, in its order; the data bus as its pins
// most significant first; a pin it lacks is refused.
TEST(Plan, TheWaveformsPinsAreThePinTables) {
    const fs::path dir = fs::path(testing::TempDir()) / ("tessmere-plan-pins-" + std::to_string(getpid()));
    fs::create_directories(dir);
    sim::RunOptions o;
    o.firmware = kFirmware;
    o.vcd = (dir / "w.vcd").string();
    o.vcd_bus = true;
    const sim::RunPlan p = sim::make_plan(o);
    ASSERT_TRUE(p.vcd);
    std::vector<std::string> wanted, bus;
    for (const sim::PinRow& r : sim::kPins)
        if (r.default_waveform) wanted.push_back(sim::pin_name(r.pin));
    EXPECT_EQ(p.vcd->pins, wanted);
    for (unsigned n = 8; n-- > 0;) bus.push_back(sim::pin_name(sim::data_pin(n)));
    ASSERT_EQ(p.vcd->buses.size(), 1u);
    EXPECT_EQ(p.vcd->buses[0].members, bus);
    EXPECT_EQ(p.vcd->buses[0].name, sim::data_bus_name());
    // Every pin of the table may be asked for by name; nothing else.
    for (const sim::PinRow& r : sim::kPins) {
        o.vcd_pins = sim::pin_name(r.pin);
        EXPECT_EQ(sim::make_plan(o).vcd->pins, std::vector<std::string>{sim::pin_name(r.pin)});
    }
    o.vcd_pins = "PC4";
    EXPECT_THROW(sim::make_plan(o), sim::InputError);
    fs::remove_all(dir);
}

}  // namespace
