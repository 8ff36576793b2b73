// The run options as the option table makes them: each is a command-line
// option and a scenario key that fill the same field, a later option
// replaces an earlier one, times take their units, and the plan's
// "only with" checks cover every option that needs another.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "sim/cli/run_command.h"
#include "sim/scenario/scenario.h"

namespace {

namespace fs = std::filesystem;
using sim::OptionKind;
using sim::RunOption;
using sim::RunOptions;

// Parses the given arguments as though typed after "tessmere-sim run fw.elf" and returns the
// options they fill. RunCommand has to be made before app.parse, since it puts its options into
// app. Whatever the parsing throws passes through to the caller, which the tests of refused values
// rely on.
RunOptions parse(std::vector<std::string> args) {
    CLI::App app;
    const sim::cli::RunCommand run(app);
    args.insert(args.begin(), {"tessmere-sim", "run", "fw.elf"});
    // argv points into the strings of args, so args must not change from here until the parse is
    // done.
    std::vector<const char*> argv;
    for (const auto& a : args) argv.push_back(a.c_str());
    app.parse(int(argv.size()), const_cast<char**>(argv.data()));
    return run.options();
}

// A value of each option unlike its default; the options whose value is
// checked as it is read (a scene is loaded, a fault parsed) get one of theirs.
std::string sample(const RunOption& row) {
    static const std::map<std::string_view, std::string> own = {
        {"scene", "pattern:bars"}, {"scene-raw", "/nowhere/frames.raw"},
        {"fault", "pll-never-locks"}, {"camera-timing", "clocks_per_byte=20"}};
    if (const auto it = own.find(row.name); it != own.end()) return it->second;
    // The texts are spelled as row.show prints them, because the tests compare the shown value
    // with the sample itself.
    switch (row.kind) {
    case OptionKind::Count: return "3";
    case OptionKind::Port: return "4242";
    case OptionKind::Seconds: return "0.25";
    case OptionKind::Factor: return "0.5";
    case OptionKind::Choice: {  // the first choice that is not the default
        // Each turn starts from fresh defaults and sets choice i, until given() sees a difference:
        // if choice 0 is the default, choice 1 is returned. The loop has no bound of its own, so a
        // Choice row needs a choice besides its default.
        for (std::size_t i = 0;; ++i) {
            RunOptions o;
            row.set(o, {.text = {}, .whole = i});
            if (row.given(o)) return row.show(o);
        }
    }
    // Flags land here too, but their callers drop the text.
    default: return "some-text";
    }
}

// Writes the value as TOML: counts, ports and factors bare, everything else quoted. Seconds are
// quoted as well, so the key carries the same text as the command line.
std::string toml_value(const RunOption& row, const std::string& value) {
    if (row.kind == OptionKind::Flag) return "true";
    if (row.kind == OptionKind::Count || row.kind == OptionKind::Port || row.kind == OptionKind::Factor) return value;
    return "\"" + value + "\"";
}

TEST(RunOptions, EachIsACommandLineOptionAndAScenarioKeyFillingTheSameField) {
    const fs::path scenario = fs::path(testing::TempDir()) / ("run-option-" + std::to_string(getpid()) + ".toml");
    const RunOptions defaults;
    for (const RunOption& row : sim::run_options()) {
        SCOPED_TRACE(std::string(row.name));
        const std::string value = sample(row);
        std::vector<std::string> args = {"--" + std::string(row.name)};
        if (row.kind != OptionKind::Flag) args.push_back(value);
        const RunOptions cli = parse(args);
        // The temporary stream closes at the end of this statement, so the file is complete before
        // apply reads it. Opening it truncates, which leaves one key per row.
        std::ofstream(scenario) << row.name << " = " << toml_value(row, value) << "\n";
        RunOptions keyed;
        ASSERT_NO_THROW(sim::scenario::apply(scenario.string(), keyed));
        EXPECT_TRUE(row.given(cli));
        EXPECT_EQ(row.show(cli), row.kind == OptionKind::Flag ? "true" : value);
        for (const RunOption& other : sim::run_options()) {
            EXPECT_EQ(other.show(keyed), other.show(cli)) << "--" << other.name;
            // Catches an option that writes into another's field. Rows are told apart by address,
            // so run_options() must yield the same table on each call.
            if (&other != &row) EXPECT_EQ(other.show(cli), other.show(defaults)) << "--" << other.name << " changed too";
        }
    }
    fs::remove(scenario);
}

// -q and --quiet are one flag, so giving both must neither fail nor switch it off again.
TEST(RunOptions, ALaterOptionReplacesAnEarlierOneAndListsKeepEach) {
    const RunOptions o = parse({"--frames", "5", "--mode", "lockstep", "--vcd", "a.vcd", "-q", "--fault", "pll-never-locks",
                                "--frames", "2", "--mode", "timed", "--vcd", "b.vcd", "--quiet", "--fault", "camera-absent"});
    EXPECT_EQ(o.frames, 2u);
    EXPECT_EQ(o.mode, sim::camera::Mode::Timed);
    EXPECT_EQ(o.vcd, "b.vcd");
    EXPECT_TRUE(o.quiet);
    EXPECT_EQ(o.fault, (std::vector<std::string>{"pll-never-locks", "camera-absent"}));
}

TEST(RunOptions, TimesTakeSecondsOrAUnit) {
    const std::pair<const char*, double> good[] = {{"0.5", 0.5}, {"2", 2.0}, {"2s", 2.0}, {"150ms", 0.15},
                                                   {"40us", 40e-6}, {"2500ns", 2.5e-6}};
    for (const auto& [text, seconds] : good) {
        SCOPED_TRACE(text);
        const RunOptions o = parse({"--max-time", text});
        ASSERT_TRUE(o.max_time);
        // The tolerance is relative, as scaling 150 by a unit need not give exactly the double
        // 0.15.
        EXPECT_NEAR(*o.max_time, seconds, seconds * 1e-12);
    }
    for (const char* bad : {"2 s", "fast", "forever", "1h", ""}) {
        SCOPED_TRACE(bad);
        try {
            parse({"--max-time", bad});
            ADD_FAILURE() << "accepted";
        } catch (const sim::InputError& e) {
            // rfind from position 0 can match only at the start, so this tests for a prefix.
            EXPECT_EQ(std::string(e.what()).rfind("--max-time: ", 0), 0u) << e.what();
        }
    }
}

// Parsing accepts the lone option; check_option_needs is the step that must refuse it, then accept
// it once the needed option is set.
TEST(RunOptions, EachOptionThatNeedsAnotherIsRefusedWithoutIt) {
    unsigned needing = 0;
    for (const RunOption& row : sim::run_options()) {
        if (row.needs.empty()) continue;
        SCOPED_TRACE(std::string(row.name));
        ++needing;
        std::vector<std::string> args = {"--" + std::string(row.name)};
        if (row.kind != OptionKind::Flag) args.push_back(sample(row));
        RunOptions o = parse(args);
        try {
            sim::check_option_needs(o);
            ADD_FAILURE() << "accepted";
        } catch (const sim::InputError& e) {
            EXPECT_EQ(std::string(e.what()), "--" + std::string(row.name) + ": only with --" + std::string(row.needs));
        }
        // Flag, text and whole number are all filled in, so one value serves whatever kind the
        // needed option is.
        sim::find_run_option(row.needs)->set(o, {.flag = true, .text = "x", .whole = 1});
        EXPECT_NO_THROW(sim::check_option_needs(o));
    }
    // Without this the test would pass even if no row named a need.
    EXPECT_GE(needing, 2u);
}

}  // namespace
