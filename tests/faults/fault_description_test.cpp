// Fault descriptions as the command line takes them, stuck inputs that let
// go at a time, and the fault options of tessmere-sim.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>

#include "sim/checks/matrix.h"
#include "sim/faults/faults.h"
#include "sim/runner/runner.h"

namespace {

using sim::BoardConfig;
using sim::camera::Signal;

// Turns textual fault and camera-timing descriptions into board settings and checks both the
// settings and their effect on a run. Descriptions go through faults::apply, which adds to a
// BoardConfig and throws an Error for text it can't take or that contradicts an earlier fault. The
// run tests put such a board into RunOptions, start the simulator in-process and compare stop
// reasons, frame counts and times. The command-line tests start the built tessmere-sim through a
// shell and look at its exit code and printed text. Both need the firmware to be built first.
const std::string kBuild = TESSMERE_BUILD_DIR;
// Built from kBuild at start-up, so it has to stay below it: globals in one source file are
// initialised in the order they are defined.
const std::string kFirmware = kBuild + "/tessmere.elf";

struct Good {
    // One description and a predicate over the board it should produce. A predicate is used
    // because the settings have different shapes: flags, lists, and answers that depend on byte
    // and transfer.
    const char* desc;
    std::function<bool(const BoardConfig&)> holds;
};

TEST(FaultDescription, EachDescriptionSetsItsKnob) {
    // refuses() and stretch() take the byte first and then the transfer, with the address as byte
    // 0. So "i2c-refuse-byte=2,transfer=1" is refuses(2, 1), and a description without a transfer
    // must hold for an arbitrary one such as 5.
    const Good cases[] = {
        {"camera-absent", [](const BoardConfig& b) { return !b.camera_present; }},
        {"no-camera-clock", [](const BoardConfig& b) { return !b.camera_clock_connected; }},
        {"pll-never-locks", [](const BoardConfig& b) { return b.pll_never_locks; }},
        {"i2c-refuse-address", [](const BoardConfig& b) { return b.camera_i2c.refuses(0, 5); }},
        {"i2c-refuse-byte=2,transfer=1",
         [](const BoardConfig& b) { return b.camera_i2c.refuses(2, 1) && !b.camera_i2c.refuses(2, 0); }},
        {"scl-low=0:2ms", [](const BoardConfig& b) { return b.camera_i2c.stretch(0, 3) == 2 * sim::microseconds(1000); }},
        {"scl-low=1:forever", [](const BoardConfig& b) { return b.camera_i2c.stretch(1, 0) == sim::kNever; }},
        {"frame-start=high@3",
         [](const BoardConfig& b) {
             // at(0) throws if the description added no fault, where plain indexing would read
             // past an empty list. Without an until option the level is held for good, stored as
             // kNever.
             const auto& f = b.camera_faults.at(0);
             return f.signal == Signal::FrameStart && f.level && f.from.frame == 3 && f.until == sim::kNever;
         }},
        {"byte-ready=low@1:10:100,until=1.5ms",
         [](const BoardConfig& b) {
             // Times are kept in ticks, 600 to the microsecond, so 1.5 ms is 1500 * 600 = 900'000.
             const auto& f = b.camera_faults.at(0);
             return f.signal == Signal::ByteReady && !f.level && f.from.frame == 1 && f.from.line == 10 &&
                    f.from.byte == 100 && f.until == 900'000;
         }},
        {"line-ready=low@0:93",
         [](const BoardConfig& b) {
             const auto& f = b.camera_faults.at(0);
             return f.signal == Signal::LineReady && f.from.line == 94 && f.from.byte == 0;  // after the last line
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.desc);
        // A new board for each case keeps at(0) pointing at the fault just applied.
        BoardConfig b;
        sim::faults::apply(b, c.desc);
        EXPECT_TRUE(c.holds(b));
    }
}

TEST(FaultDescription, BadDescriptionsNameThemselvesAndTheProblem) {
    const std::pair<const char*, const char*> cases[] = {
        {"camera-gone", "unknown fault"},
        {"camera-absent=1", "takes no value"},
        {"i2c-refuse-byte=0", "count from 1"},
        {"i2c-refuse-byte=x", "not a whole number"},
        {"scl-low=0", "BYTE:TIME"},
        {"scl-low=0:2", "s, ms, us or ns"},
        {"scl-low=0:0ms", "no time"},
        {"byte-ready=lo@0:1:1", "high or low"},
        {"byte-ready=low@0:1", "FRAME:LINE:SAMPLE"},
        {"byte-ready=low@0:94:1", "past the last line"},
        {"byte-ready=low@0:1:0", "without a look at byte-ready"},
        {"byte-ready=low@0:1:256", "out of range"},
        {"line-ready=low@0:94", "past the last line"},
        {"frame-start=low", "LEVEL@POINT"},
        {"frame-start=low@1,until=soon", "soon"},
        {"frame-start=low@1,when=1ms", "unknown option"},
        {"camera-absent,until=1ms", "stuck inputs only"},
        {"frame-start=low@1,transfer=0", "I2C faults only"},
        {"frame-start=low@4294967297", "out of range"},
        {"i2c-refuse-byte=99999999999", "out of range"},
        {"i2c-refuse-byte=1,transfer=1,transfer=2", "option transfer is given twice"},
        {"frame-start=low@1,until=1ms,until=2ms", "option until is given twice"},
    };
    for (const auto& [desc, problem] : cases) {
        SCOPED_TRACE(desc);
        BoardConfig b;
        try {
            sim::faults::apply(b, desc);
            // ADD_FAILURE records the failure and goes on, so one wrongly accepted description
            // doesn't hide the cases after it; FAIL would leave the test.
            ADD_FAILURE() << "accepted";
        } catch (const sim::faults::Error& e) {
            const std::string m = e.what();
            // The message has to quote the whole description, so that someone who gave several
            // faults can tell which was refused.
            EXPECT_NE(m.find(desc), std::string::npos) << m;
            EXPECT_NE(m.find(problem), std::string::npos) << m;
        }
    }
}

// Faults add up: each of a list applies, on the transfers it names.
TEST(FaultDescription, FaultsCombine) {
    BoardConfig b;
    // The list has overlaps that must be accepted. "scl-low=0:1ms" covers the transfer named
    // earlier with the same time, and byte-ready gets the same level at the same point twice, once
    // with an end and once without.
    for (const char* d : {"i2c-refuse-byte=1", "i2c-refuse-byte=2", "scl-low=0:1ms,transfer=0", "scl-low=1:2ms",
                          "i2c-refuse-address,transfer=3", "scl-low=0:1ms", "byte-ready=low@1:2:3",
                          "byte-ready=high@1:2:4", "byte-ready=low@1:2:3,until=5ms"})
        sim::faults::apply(b, d);
    const auto& i = b.camera_i2c;
    // Without a transfer option the refusal holds on each transfer; 0 and 7 are sampled. The
    // second fault must add to the first, not replace it.
    EXPECT_TRUE(i.refuses(1, 0) && i.refuses(1, 7) && i.refuses(2, 0) && i.refuses(2, 7));
    EXPECT_TRUE(i.refuses(0, 3));
    // Byte 0 is the address, refused on transfer 3 alone, so the neighbouring transfer has to be
    // left untouched.
    EXPECT_FALSE(i.refuses(0, 2));
    // Two faults cover this byte of transfer 0, each for 1 ms, and the answer is still 1 ms: equal
    // stretches don't add up.
    EXPECT_EQ(i.stretch(0, 0), sim::microseconds(1000));
    EXPECT_EQ(i.stretch(0, 4), sim::microseconds(1000));
    EXPECT_EQ(i.stretch(1, 9), 2 * sim::microseconds(1000));
    // Three byte-ready descriptions give three entries; the pair at 1:2:3 is not merged, because
    // their end times differ.
    EXPECT_EQ(b.camera_faults.size(), 3u);
}

// Two faults that would take the same place with different effects are
// refused; the message names both.
TEST(FaultDescription, ContradictingFaultsAreRefusedNamingBoth) {
    // The last description of each list is the one to be refused, and the second member is the
    // earlier one it clashes with. A fault without a transfer overlaps one that names a transfer,
    // in whichever order they come.
    const std::pair<std::vector<const char*>, const char*> cases[] = {
        {{"scl-low=0:1ms", "scl-low=0:2ms"}, "scl-low=0:1ms"},
        {{"scl-low=2:1ms,transfer=1", "scl-low=2:forever"}, "scl-low=2:1ms,transfer=1"},
        {{"scl-low=1:forever", "scl-low=1:500us,transfer=4"}, "scl-low=1:forever"},
        {{"frame-start=high@2", "frame-start=low@2"}, "frame-start=high@2"},
        {{"byte-ready=low@0:5:9,until=2ms", "byte-ready=high@0:5:9"}, "byte-ready=low@0:5:9,until=2ms"},
        {{"line-ready=high@1:93", "line-ready=low@1:93"}, "line-ready=high@1:93"},
    };
    for (const auto& [descs, earlier] : cases) {
        SCOPED_TRACE(descs.back());
        BoardConfig b;
        // Applies everything but the last, outside the try block, so an early refusal fails the
        // test and isn't taken for the expected one.
        for (std::size_t k = 0; k + 1 < descs.size(); ++k) sim::faults::apply(b, descs[k]);
        try {
            sim::faults::apply(b, descs.back());
            ADD_FAILURE() << "accepted";
        } catch (const sim::faults::Error& e) {
            const std::string m = e.what();
            EXPECT_NE(m.find(descs.back()), std::string::npos) << m;
            // The quotes make the match exact: "scl-low=2:1ms" alone would not pass for the
            // description that goes on with ",transfer=1".
            EXPECT_NE(m.find(std::string("'") + earlier + "'"), std::string::npos) << m;
        }
    }
    // A stretch on other transfers, or the same one again, is no contradiction.
    BoardConfig b;
    // These calls share one board. Transfers 0 and 1 may have different times for the same byte,
    // and the third call repeats the second word for word.
    EXPECT_NO_THROW(sim::faults::apply(b, "scl-low=0:1ms,transfer=0"));
    EXPECT_NO_THROW(sim::faults::apply(b, "scl-low=0:2ms,transfer=1"));
    EXPECT_NO_THROW(sim::faults::apply(b, "scl-low=0:2ms,transfer=1"));
}

TEST(FaultDescription, CameraTiming) {
    sim::camera::Timing t;
    // Both strobe values are the longest that fit a byte of 2 clocks: 3 of its 4 half clocks, and
    // 1199 of the 1200 ticks the check counts for it.
    sim::faults::apply_timing(t, "clocks_per_byte=2,strobe_half_clocks=3,line_blank_clocks=64,strobe_ticks=1199");
    EXPECT_EQ(t.clocks_per_byte, 2u);
    EXPECT_EQ(t.strobe_half_clocks, 3u);
    EXPECT_EQ(t.line_blank_clocks, 64u);
    EXPECT_EQ(t.strobe_ticks, 1199u);
}

// Every parameter is checked, and against the others: a strobe shorter
// than a byte whether given in half clocks or in ticks, a frame the model's
// positions can count.
TEST(FaultDescription, CameraTimingRangesCheckedTogether) {
    // The limits come from other parameters as well as from the number itself. Four half clocks
    // fill a byte of 2 clocks completely and are refused. 4294967295 still fits in 32 bits and
    // fails for being longer than a byte, while 4294967296 doesn't fit and fails as out of range.
    const std::pair<const char*, const char*> cases[] = {
        {"clocks_per_byte=0", "clocks_per_byte must be at least 1"},
        {"clocks_per_byte=2,strobe_half_clocks=4", "strobe_half_clocks must be shorter than a byte"},
        {"clocks_per_byte=2,strobe_ticks=1200", "strobe_ticks 1200 must be shorter than a byte"},
        {"strobe_ticks=4294967295", "must be shorter than a byte"},
        {"strobe_ticks=4294967296", "out of range"},
        {"strobe_ticks=0", "strobe_ticks must be at least 1"},
        {"clocks_per_byte=4294967295", "longer than the model takes"},
        {"frame_start_clocks=4294967295", "frame_start_clocks must be shorter than a frame"},
        {"line_blank_clocks=0", "line_blank_clocks must be at least 1"},
        {"clocks_per_byte=2,clocks_per_byte=3", "given twice"},
        {"speed=3", "unknown field"},
        {"clocks_per_byte", "must be name=value"},
        {"clocks_per_byte=-1", "not a whole number"},
    };
    for (const auto& [desc, problem] : cases) {
        SCOPED_TRACE(desc);
        // A new Timing gives each case the default values for what it leaves out, so
        // "strobe_ticks=4294967295" is measured against the default byte length.
        sim::camera::Timing u;
        try {
            sim::faults::apply_timing(u, desc);
            ADD_FAILURE() << "accepted";
        } catch (const sim::faults::Error& e) {
            EXPECT_NE(std::string(e.what()).find(problem), std::string::npos) << e.what();
        }
    }
}

TEST(FaultDescription, Durations) {
    EXPECT_EQ(sim::faults::parse_duration("1s"), sim::kTicksPerSecond);
    EXPECT_EQ(sim::faults::parse_duration("250us"), sim::microseconds(250));
    EXPECT_EQ(sim::faults::parse_duration("0.5ms"), sim::microseconds(500));
    // A tenth of a microsecond is 60 ticks, so units finer than a microsecond convert exactly here
    // and are not rounded to whole microseconds.
    EXPECT_EQ(sim::faults::parse_duration("100ns"), 60u);
    EXPECT_EQ(sim::faults::parse_duration("forever"), sim::kNever);
    // "nanms" is listed because common number parsers accept "nan" as a value, and it would slip
    // through a check that only compares with zero.
    for (const char* bad : {"", "ms", "-1ms", "1 ms", "1h", "nanms"}) EXPECT_THROW(sim::faults::parse_duration(bad), sim::faults::Error) << bad;
}

// A quiet run of the firmware in `mode` for `frames` captures.
sim::RunOptions quiet_run(sim::camera::Mode mode, unsigned frames) {
    sim::RunOptions o;
    o.firmware = kFirmware;
    o.mode = mode;
    o.frames = frames;
    o.quiet = true;
    return o;
}

// A stuck input holds the capture in its wait; with until= it lets go, and
// the capture goes on: in both camera modes.
TEST(StuckInput, HoldsUntilItLetsGo) {
    for (auto mode : {sim::camera::Mode::Timed, sim::camera::Mode::Lockstep}) {
        for (const char* desc : {"byte-ready=low@2:10:100", "line-ready=low@2:40", "frame-start=high@2"}) {
            SCOPED_TRACE(std::string(sim::camera::mode_name(mode)) + " " + desc);
            std::ostringstream out;
            // Four frames are asked for so that the fault, placed in camera frame 2, is reached in
            // both modes with captures still left to do.
            sim::RunOptions o = quiet_run(mode, 4);
            sim::faults::apply(o.board, desc);
            const auto stuck = sim::run(o, out);
            EXPECT_EQ(stuck.stop_reason, "settled");
            EXPECT_EQ(stuck.summary["pc_function"], "Camera_Capture");
            // PRIMASK is 1 while interrupts are masked, so the processor is inside the critical
            // section and no interrupt handler can end the wait.
            EXPECT_EQ(stuck.summary["primask"], 1);
            // Capture n takes camera frame n when timed (frame 0 goes by during
            // the set-up), frame n - 1 in lockstep (frames count from the first read).
            EXPECT_EQ(stuck.frames, mode == sim::camera::Mode::Timed ? 1u : 2u);

            // Clears the fault of the first run. Otherwise the one without an end would still be
            // on the board next to the one that lets go.
            o.board = {};
            sim::faults::apply(o.board, std::string(desc) + ",until=400ms");
            const auto freed = sim::run(o, out);
            EXPECT_EQ(freed.stop_reason, "frames");
            EXPECT_EQ(freed.frames, 4u);
            // The fourth frame must come after the release at 400 ms, which shows that the input
            // really was held until then.
            EXPECT_GT(freed.sim_time_s, 0.4);
        }
    }
}

// Faults that never fire change nothing: a run with one stuck input that
// lets go, and the same with a thousand more far past the run's end on
// every output, end alike to the cycle.
TEST(StuckInput, FaultsThatNeverFireChangeNothing) {
    for (auto mode : {sim::camera::Mode::Timed, sim::camera::Mode::Lockstep}) {
        SCOPED_TRACE(sim::camera::mode_name(mode));
        std::ostringstream out;
        sim::RunOptions o = quiet_run(mode, 3);
        // This fault does fire, in frame 1, so the two runs compared below include a wait and its
        // release, not just undisturbed captures.
        sim::faults::apply(o.board, "line-ready=low@1:40,until=300ms");
        const auto one = sim::run(o, out);
        // The added faults start at frames 1000 to 1999, far beyond the three frames captured,
        // with three for each number: one on each camera signal.
        for (unsigned f = 0; f < 1000; ++f) {
            const std::string at = std::to_string(1000 + f);
            sim::faults::apply(o.board, "byte-ready=high@" + at + ":3:4");
            sim::faults::apply(o.board, "line-ready=high@" + at + ":7,until=10s");
            sim::faults::apply(o.board, "frame-start=low@" + at);
        }
        // The same options are used again with the longer fault list, so the extra faults are the
        // only difference between the two runs.
        const auto many = sim::run(o, out);
        EXPECT_EQ(one.stop_reason, "frames");
        // Ending later than 300 ms shows that the first fault held the capture until its release.
        EXPECT_GT(one.sim_time_s, 0.3);
        for (const char* key : {"stop_reason", "frames", "cycles", "fidelity", "frame"})
            EXPECT_EQ(many.summary[key], one.summary[key]) << key;
    }
}

// Runs a command through popen, returns its output as one string and puts its exit code in status.
// Standard error is redirected into the same pipe, so tests can search for error messages too.
std::string shell(const std::string& cmd, int& status) {
    std::string out;
    FILE* p = popen((cmd + " 2>&1").c_str(), "r");
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    // pclose waits for the command to finish and returns a wait status, not the exit code: on
    // Linux an exit with 2 arrives as 0x200. The pipe has to be drained first, since closing it
    // early could cut off a command that is still writing.
    status = WEXITSTATUS(pclose(p));
    return out;
}

TEST(FaultCli, RunTakesFaultsAndRejectsBadOnes) {
    const std::string sim = kBuild + "/tessmere-sim";
    int status = 0;
    std::string out = shell(sim + " run " + kFirmware + " --fault camera-absent --frames 1", status);
    // Exit code 1 means the run took place but stopped short; the refused options below give 2, so
    // scripts can tell the two apart.
    EXPECT_EQ(status, 1) << "short of the frames asked for: " << out;
    EXPECT_NE(out.find("stopped: settled"), std::string::npos) << out;
    EXPECT_NE(out.find("after 0 of 1 frames"), std::string::npos) << out;
    EXPECT_NE(out.find("Camera_Capture"), std::string::npos) << out;

    out = shell(sim + " run " + kFirmware + " --fault byte-ready=sideways@0:1:1", status);
    EXPECT_EQ(status, 2);
    EXPECT_NE(out.find("byte-ready=sideways@0:1:1"), std::string::npos) << out;
    out = shell(sim + " run " + kFirmware + " --camera-timing clocks_per_byte=0", status);
    EXPECT_EQ(status, 2);
    EXPECT_NE(out.find("clocks_per_byte"), std::string::npos) << out;
    out = shell(sim + " run " + kFirmware + " --camera-timing strobe_ticks=4294967295", status);
    EXPECT_EQ(status, 2);
    EXPECT_NE(out.find("strobe_ticks 4294967295 must be shorter than a byte"), std::string::npos) << out;
    out = shell(sim + " run " + kFirmware + " --fault frame-start=low@4294967297", status);
    EXPECT_EQ(status, 2);
    // The number must appear in full. Had it been cut to 32 bits on the way in, the option would
    // have been accepted as frame 1.
    EXPECT_NE(out.find("frame 4294967297 is out of range"), std::string::npos) << out;
}

// A strobe_ticks that is a byte long at the clock the firmware gives the
// camera (16 clocks of 144 ticks at 4.17 MHz) is taken, and said in the
// device reports: byte-ready never falls between bytes.
TEST(FaultCli, AStrobeAsLongAsAByteAtTheRunningClockIsReported) {
    const std::string sim = kBuild + "/tessmere-sim run " + kFirmware + " -q --frames 1 --json -";
    int status = 0;
    // The check on the option counts 600 ticks to a clock, so a byte of 16 clocks is 9600 ticks
    // there and 2304 passes. Only at the running clock of 144 ticks is it a whole byte: 16 * 144 =
    // 2304.
    const std::string whole = shell(sim + " --camera-timing strobe_ticks=2304", status);
    EXPECT_NE(whole.find("strobe_ticks 2304 is not shorter than a byte (2304 ticks at this camera clock)"),
              std::string::npos) << whole;
    // One tick less is the longest strobe that still falls between bytes, so the report must not
    // appear.
    const std::string shorter = shell(sim + " --camera-timing strobe_ticks=2303", status);
    EXPECT_EQ(shorter.find("is not shorter than a byte"), std::string::npos) << shorter;
}

// Faults on different transfers and bytes all reach the bus; two that
// contradict each other stop the command before the run, naming both.
TEST(FaultCli, FaultsCombineOrAreRefused) {
    const std::string sim = kBuild + "/tessmere-sim run " + kFirmware + " --mode lockstep --frames 1 --i2c-log";
    int status = 0;
    // In the log, 78 is the address, byte 0. Transfer 0 therefore stops at its byte 1, the 02, and
    // transfer 2 at its byte 2, the 48, while 78 03 22 goes through whole.
    std::string out = shell(sim + " --fault i2c-refuse-byte=1,transfer=0 --fault i2c-refuse-byte=2,transfer=2", status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("START 78 02(nak) STOP"), std::string::npos) << out;
    EXPECT_NE(out.find("START 78 03 22 STOP"), std::string::npos) << out;
    EXPECT_NE(out.find("START 78 1E 48(nak) STOP"), std::string::npos) << out;

    // The higher byte is given first on purpose: what the bus does must follow the order of the
    // bytes, not that of the options.
    out = shell(sim + " --fault i2c-refuse-byte=2 --fault i2c-refuse-byte=1", status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("START 78 02(nak) STOP"), std::string::npos) << out;
    EXPECT_EQ(out.find("C0(nak)"), std::string::npos) << "byte 1 refused first: byte 2 is never sent\n" << out;

    out = shell(sim + " --fault scl-low=0:1ms --fault scl-low=0:3ms", status);
    EXPECT_EQ(status, 2) << out;
    EXPECT_NE(out.find("'scl-low=0:3ms'"), std::string::npos) << out;
    EXPECT_NE(out.find("'scl-low=0:1ms'"), std::string::npos) << out;
    // START is printed for each logged transfer, so its absence shows that the firmware never got
    // as far as using the bus.
    EXPECT_EQ(out.find("START"), std::string::npos) << "refused before the run\n" << out;
}

TEST(FaultCli, MatrixPrintsEveryCaseAndPasses) {
    int status = 0;
    const std::string out = shell(kBuild + "/tessmere-sim faults " + kFirmware, status);
    EXPECT_EQ(status, 0) << out;
    for (const auto& n : {"camera-absent", "pll-never-locks", "gated-peripheral-access", "undefined-instruction"})
        EXPECT_NE(out.find(n), std::string::npos) << n;
    // The total comes from the list of cases itself, so a new case needs no change here, and one
    // that is skipped makes the count wrong.
    const std::string all = "faults: " + std::to_string(sim::checks::case_names().size()) + " passed, 0 failed";
    EXPECT_NE(out.find(all), std::string::npos) << out;
    // The search is case-sensitive, so the "0 failed" of the last line doesn't match.
    EXPECT_EQ(out.find("FAIL"), std::string::npos) << out;

    // An image that can't be loaded must give 2, the code for a command that could not be carried
    // out; the printed text is ignored here.
    shell(kBuild + "/tessmere-sim faults /nonexistent.elf", status);
    EXPECT_EQ(status, 2);
}

}  // namespace
