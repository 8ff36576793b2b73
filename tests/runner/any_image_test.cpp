// Any image runs: one without the camera firmware's symbols runs to its
// own end, its summary says what could not be done (no frame, how the
// memory watch found the image's RAM), and its semihosting exit gives the
// status: ApplicationExit 0, any other reason 1.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "sim/runner/plan.h"
#include "sim/runner/runner.h"

namespace {

const std::string kImages = std::string(TESSMERE_BUILD_DIR) + "/test-images/";

struct Case {
    const char* image;
    int exit_code;
    const char* detail;
};

TEST(AnyImage, RunsToItsOwnExitWithASummary) {
    const Case cases[] = {
        {"foreign-exit-ok.elf", 0, "exited with status 0"},
        {"foreign-exit-error.elf", 1, "exited with status 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.image);
        sim::RunOptions o;
        o.firmware = kImages + c.image;
        o.quiet = true;
        std::ostringstream out;
        const sim::RunResult r = sim::run(o, out);
        EXPECT_EQ(r.stop_reason, "exited");
        EXPECT_EQ(r.stop_detail, c.detail);
        EXPECT_EQ(r.exit_code, c.exit_code);
        EXPECT_EQ(r.failure.empty(), c.exit_code == 0);
        const auto& s = r.summary;
        EXPECT_EQ(s["exit_status"], c.exit_code);
        EXPECT_TRUE(s["frame"].is_null());
        EXPECT_EQ(s["frames"], 0);
        EXPECT_TRUE(r.frame.empty());
        ASSERT_EQ(s["notes"].size(), 2u) << s["notes"];
        EXPECT_NE(s["notes"][0].get<std::string>().find("not the camera firmware"), std::string::npos);
        // Its own buffer and its stack are its own: the watch sees no stray write.
        EXPECT_EQ(s["memory_watch"]["watching"], "sections");
        EXPECT_EQ(s["memory_watch"]["stray_writes"], 0);
        EXPECT_GT(s["memory_watch"]["stack_high_water"].get<unsigned>(), 0u);
    }
}

TEST(AnyImage, TheCameraFirmwareHasItsFrameAndNoNotes) {
    sim::RunOptions o;
    o.firmware = std::string(TESSMERE_BUILD_DIR) + "/tessmere.elf";
    o.mode = sim::camera::Mode::Lockstep;
    o.quiet = true;
    std::ostringstream out;
    const sim::RunResult r = sim::run(o, out);
    EXPECT_EQ(r.stop_reason, "frames");
    EXPECT_EQ(r.summary["frame"]["address"], "0x20000000");
    EXPECT_EQ(r.summary["frame"]["size"], 6016);
    EXPECT_TRUE(r.summary["notes"].empty());
    EXPECT_EQ(r.summary["memory_watch"]["watching"], "symbols");
    EXPECT_FALSE(r.summary.contains("exit_status"));
}

TEST(AnyImage, WhatNeedsTheFrameBufferIsRefusedBeforeTheRun) {
    for (auto ask : {+[](sim::RunOptions& o) { o.out_png = "x.png"; }, +[](sim::RunOptions& o) { o.frames = 2; },
                     +[](sim::RunOptions& o) { o.preview = true; }}) {
        sim::RunOptions o;
        o.firmware = kImages + "foreign-exit-ok.elf";
        ask(o);
        EXPECT_THROW(sim::make_plan(o), sim::InputError);
    }
}

}  // namespace
