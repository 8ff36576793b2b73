// The camera: control port, lockstep and timed streams, capture fidelity,
// next_change answers, fault injection.
#include <gtest/gtest.h>

#include <random>

#include "tests/camera/capture.h"
#include "sim/camera/camera.h"

namespace sim::periph::test {
namespace {

using camera::Camera;
using camera::kFrameStreamBytes;
using camera::Mode;
using camera::Signal;
using camera::signal_bit;
using camera::StuckFault;
using camera::Timing;

std::vector<std::uint8_t> random_scene(unsigned frames, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> s(frames * kFrameStreamBytes);
    for (auto& b : s) b = std::uint8_t(rng());
    return s;
}

std::vector<std::uint8_t> frame_of(const std::vector<std::uint8_t>& scene, unsigned f) {
    const std::size_t n = scene.size() / kFrameStreamBytes;
    return {scene.begin() + (f % n) * kFrameStreamBytes, scene.begin() + (f % n + 1) * kFrameStreamBytes};
}

// A rig with the camera wired to PB0 and ports A and D, set up as the
// firmware's Camera_Init leaves them (clock at its running rate).
struct CameraRig {
    Rig r;
    std::unique_ptr<Camera> cam;
    FirmwareLoop loop{r.clock, r.pa, r.pd};

    explicit CameraRig(Camera::Config cfg, std::uint16_t period = 2, bool clock = true) {
        cam = std::make_unique<Camera>(std::move(cfg), clock ? &r.pb0() : nullptr);
        r.pa.connect(2, cam->out(Signal::ByteReady));
        r.pa.connect(3, cam->out(Signal::LineReady));
        r.pa.connect(4, cam->out(Signal::FrameStart));
        for (unsigned i = 0; i < 8; ++i) r.pd.connect(i, cam->data_out(i));
        r.bus.attach(&cam->control());
        r.pwm1_init(period);
        wr(r.pd, GpioPort::DEN, 0xFF);
        wr(r.pa, GpioPort::DEN, 0x1C);
    }
};

// The rig's capture loop takes a strobe of one half clock (6 cycles)
// exactly once: the timed cases here are written for that strobe, not for
// the model's default (which follows the firmware's own window).
Timing loop_timing() {
    Timing t;
    t.strobe_half_clocks = 1;
    return t;
}

Camera::Config config(Mode mode, std::vector<std::uint8_t> scene = {}) {
    Camera::Config c;
    c.mode = mode;
    c.scene = std::move(scene);
    c.timing = loop_timing();
    return c;
}

// ---- control port ----

TEST(CameraControl, RegisterWritesAutoIncrementAndAreRecorded) {
    CameraRig c(config(Mode::Lockstep), 1);
    c.r.i2c_init();
    auto send = [&](std::vector<std::uint8_t> bytes) {
        wr(c.r.i2c, I2cMaster::MSA, 0x3C << 1);
        for (std::size_t k = 0; k < bytes.size(); ++k) {
            wr(c.r.i2c, I2cMaster::MDR, bytes[k]);
            wr(c.r.i2c, I2cMaster::MCS, k == 0 ? 0x03 : (k + 1 == bytes.size() ? 0x05 : 0x01));
            run_until(c.r.clock, c.r.i2c.next_change(I2cMaster::MCS));
        }
        return rd(c.r.i2c, I2cMaster::MCS) & 0x0E;
    };
    EXPECT_EQ(send({0x02, 0xC0}), 0u);
    const Ticks t_first = c.r.clock.now();
    EXPECT_EQ(send({0x10, 0xAA, 0xBB}), 0u);
    const auto& regs = c.cam->control().registers();
    EXPECT_EQ(regs[0x02], 0xC0);
    EXPECT_EQ(regs[0x10], 0xAA);
    EXPECT_EQ(regs[0x11], 0xBB);
    const auto& w = c.cam->control().writes();
    ASSERT_EQ(w.size(), 3u);
    EXPECT_EQ((std::vector<std::pair<int, int>>{{w[0].reg, w[0].value}, {w[1].reg, w[1].value}, {w[2].reg, w[2].value}}),
              (std::vector<std::pair<int, int>>{{0x02, 0xC0}, {0x10, 0xAA}, {0x11, 0xBB}}));
    EXPECT_LT(w[0].time, t_first);
    EXPECT_GT(w[1].time, t_first);
    EXPECT_EQ(c.cam->control().pointer(), 0x12);
}

struct ClockCase {
    const char* name;
    bool routed = true;        // PB0 given to the PWM
    std::uint16_t period = 0;  // PWM1LOAD; 0: the PWM never started
    bool ack = false;          // the camera acknowledges its address
};
class CameraClockRange : public ::testing::TestWithParam<ClockCase> {};
const ClockCase kClockCases[] = {
    {.name = "6_25_mhz", .period = 1, .ack = true},
    {.name = "4_17_mhz", .period = 2, .ack = true},
    {.name = "1_04_mhz", .period = 11, .ack = true},
    {.name = "below_1_mhz", .period = 12, .ack = false},
    {.name = "190_hz", .period = 65535, .ack = false},
    {.name = "no_clock", .period = 0, .ack = false},
    {.name = "pin_not_routed", .routed = false, .period = 1, .ack = false},
};
TEST_P(CameraClockRange, AcknowledgesOnlyWhileItsClockRuns) {
    const ClockCase& cc = GetParam();
    Rig r;
    camera::ControlPort port(&r.pb0());
    r.bus.attach(&port);
    if (cc.period) r.pwm1_init(cc.period, cc.routed);
    r.i2c_init();
    wr(r.i2c, I2cMaster::MSA, 0x3C << 1);
    wr(r.i2c, I2cMaster::MDR, 0x02);
    wr(r.i2c, I2cMaster::MCS, 0x07);
    run_until(r.clock, r.i2c.next_change(I2cMaster::MCS));
    EXPECT_EQ(rd(r.i2c, I2cMaster::MCS) & 0x0E, cc.ack ? 0u : 0x06u);
}
INSTANTIATE_TEST_SUITE_P(Pb0, CameraClockRange, ::testing::ValuesIn(kClockCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- lockstep ----

TEST(CameraLockstep, EachCaptureTakesTheNextWholeFrameOnce) {
    const auto scene = random_scene(2, 1);
    CameraRig c(config(Mode::Lockstep, scene));
    c.loop.skip = false;
    for (unsigned f = 0; f < 3; ++f) {
        SCOPED_TRACE(f);
        const CaptureResult res = c.loop.capture();
        ASSERT_FALSE(res.stuck);
        EXPECT_EQ(res.bytes, frame_of(scene, f));
    }
    const auto fid = c.cam->fidelity(c.r.clock.now());
    ASSERT_EQ(fid.frames.size(), 3u);
    for (const auto& f : fid.frames) {
        EXPECT_TRUE(f.complete);
        EXPECT_EQ(f.once, kFrameStreamBytes);
        EXPECT_EQ(f.multiple + f.missed + f.mismatches, 0u);
        EXPECT_EQ(f.lines[93].once, 256u);
    }
    EXPECT_EQ(fid.total_reads, 3 * kFrameStreamBytes);
    // Timing inputs never block; PA2/PA3 polls may skip for ever, PA4 cannot.
    EXPECT_EQ(c.r.pa.next_change(0x04 << 2), kNever);
    EXPECT_EQ(c.r.pa.next_change(0x10 << 2), 0u);
}

TEST(CameraLockstep, ForgottenHistoryKeepsTheLevelsAndWhatCameAfter) {
    // Two cameras read alike; one forgets its pin history after each frame.
    const auto scene = random_scene(2, 3);
    CameraRig keep(config(Mode::Lockstep, scene)), forget(config(Mode::Lockstep, scene));
    keep.cam->set_record_history(true);
    forget.cam->set_record_history(true);
    keep.loop.skip = forget.loop.skip = false;
    Ticks forgotten = 0;
    for (unsigned f = 0; f < 3; ++f) {
        SCOPED_TRACE(f);
        ASSERT_EQ(keep.loop.capture().bytes, forget.loop.capture().bytes);
        const Ticks now = forget.r.clock.now();
        ASSERT_EQ(keep.r.clock.now(), now);
        std::size_t changes = 0;
        for (unsigned pin = 0; pin < camera::kOutputs; ++pin) {
            SCOPED_TRACE(pin);
            std::vector<signal::Edge> kept, left;
            keep.cam->changes(pin, forgotten, now, kept);
            forget.cam->changes(pin, 0, now, left);  // nothing older is left
            EXPECT_EQ(left, kept);
            changes += kept.size();
            for (Ticks t : {forgotten, (forgotten + now) / 2, now})
                EXPECT_EQ(forget.cam->pin_level(pin, t), keep.cam->pin_level(pin, t)) << t;
        }
        EXPECT_GT(changes, 10000u) << "a frame's worth of data-bus changes";
        // As the runner does: behind the present, where nothing new can come.
        forget.cam->forget_history_before(now - 1);
        forgotten = now - 1;
    }
}

TEST(CameraLockstep, FidelityListsTheFirstFramesAndCountsTheRest) {
    const auto scene = random_scene(2, 4);
    Camera::Config cfg = config(Mode::Lockstep, scene);
    cfg.listed_frames = 3;
    CameraRig c(cfg);
    c.loop.skip = false;
    for (unsigned f = 0; f < 8; ++f) ASSERT_EQ(c.loop.capture().bytes, frame_of(scene, f));
    const auto fid = c.cam->fidelity(c.r.clock.now());
    // Frames 0-2 listed, 3-6 closed and exact: counted only; 7 still open.
    ASSERT_EQ(fid.frames.size(), 4u);
    EXPECT_EQ(fid.frames_omitted, 4u);
    EXPECT_EQ(fid.frames[2].frame, 2u);
    EXPECT_EQ(fid.frames[3].frame, 7u);
    for (const auto& f : fid.frames) EXPECT_EQ(f.lines.size(), 94u);
    EXPECT_EQ(fid.once, 8 * kFrameStreamBytes) << "the totals hold every frame";
    EXPECT_EQ(fid.multiple + fid.missed + fid.mismatches, 0u);
}

TEST(CameraLockstep, FrameStartEdgeAfterAPartialFrameMovesToTheNextFrame) {
    const auto scene = random_scene(3, 2);
    CameraRig c(config(Mode::Lockstep, scene));
    for (int i = 0; i < 100; ++i) rd(c.r.pd, 0x3FC);
    // Frame-start reads alternate: low, high, low, ...
    EXPECT_EQ(rd(c.r.pa, 0x10 << 2), 0u);
    EXPECT_EQ(rd(c.r.pa, 0x10 << 2), 0x10u);  // the edge: frame 0 is left
    EXPECT_EQ(rd(c.r.pa, 0x10 << 2), 0u);
    // The capture's own edge finds frame 1 at its start and stays there.
    const CaptureResult res = c.loop.capture();
    EXPECT_EQ(res.bytes, frame_of(scene, 1));
    const auto fid = c.cam->fidelity(c.r.clock.now());
    ASSERT_EQ(fid.frames.size(), 2u);
    EXPECT_EQ(fid.frames[0].frame, 0u);
    EXPECT_EQ(fid.frames[0].once, 100u);
    EXPECT_EQ(fid.frames[0].missed, kFrameStreamBytes - 100);
    EXPECT_EQ(fid.frames[1].frame, 1u);
    EXPECT_EQ(fid.frames[1].once, kFrameStreamBytes);
}

TEST(CameraLockstep, PartialMaskReadsAreMismatches) {
    CameraRig c(config(Mode::Lockstep, std::vector<std::uint8_t>(kFrameStreamBytes, 0xFF)));
    EXPECT_EQ(rd(c.r.pd, 0x0F << 2), 0x0Fu);
    wr(c.r.pd, GpioPort::DEN, 0x7F);  // PD7 off: the camera still hands out the byte
    EXPECT_EQ(rd(c.r.pd, 0x3FC), 0x7Fu);
    const auto fid = c.cam->fidelity(c.r.clock.now());
    EXPECT_EQ(fid.mismatches, 2u);
    EXPECT_EQ(fid.once, 2u);
}

// ---- timed ----

struct TimedCase {
    const char* name;
    std::uint16_t period = 2;  // PWM1LOAD: 2 = 4.1667 MHz, 1 = 6.25 MHz
    Timing timing = {};
    std::uint64_t conversion = 0;  // the loop's cycles for a line's conversion
    bool exact = false;            // every byte once
    bool expect_missed = false, expect_multiple = false;
};
Timing timing_with(void (*f)(Timing&)) {
    Timing t = loop_timing();
    f(t);
    return t;
}
const TimedCase kTimed[] = {
    {.name = "defaults", .period = 2, .timing = loop_timing(), .conversion = 2600, .exact = true},
    {.name = "defaults_slow_conversion", .period = 2, .timing = loop_timing(), .conversion = 5500, .exact = true},
    // One clock per byte at 4.17 MHz is 12 CPU cycles: the loop still keeps up.
    {.name = "byte_every_clock", .period = 2, .timing = timing_with([](Timing& t) { t.clocks_per_byte = 1; }),
     .conversion = 2600, .exact = true},
    // At 6.25 MHz a byte lasts 8 cycles and its strobe 4, shorter than a
    // poll: strobes are missed, and a sample taken late falls on the next
    // byte, which the next strobe makes the loop take again.
    {.name = "byte_too_fast", .period = 1, .timing = timing_with([](Timing& t) { t.clocks_per_byte = 1; }),
     .conversion = 2600, .exact = false, .expect_missed = true, .expect_multiple = true},
    // 18 cycles of strobe: the loop samples each byte twice, runs out of
    // samples half way and loses the rest of the line.
    {.name = "strobe_too_long", .period = 2, .timing = timing_with([](Timing& t) { t.strobe_half_clocks = 3; }),
     .conversion = 2600, .exact = false, .expect_missed = true, .expect_multiple = true},
    {.name = "blanking_shorter_than_conversion", .period = 2,
     .timing = timing_with([](Timing& t) { t.line_blank_clocks = 64; }), .conversion = 2600, .exact = false,
     .expect_missed = true, .expect_multiple = false},
};
class CameraTimed : public ::testing::TestWithParam<TimedCase> {};
TEST_P(CameraTimed, CaptureFidelityAtTheRunningClock) {
    const TimedCase& tc = GetParam();
    const auto scene = random_scene(1, 3);
    Camera::Config cfg = config(Mode::Timed, scene);
    cfg.timing = tc.timing;
    CameraRig c(std::move(cfg), tc.period);
    c.loop.conversion_cycles = tc.conversion;
    const CaptureResult res = c.loop.capture();
    ASSERT_FALSE(res.stuck);
    const auto fid = c.cam->fidelity(c.r.clock.now());
    ASSERT_GE(fid.frames.size(), 1u);
    const auto& f = fid.frames[0];
    if (tc.exact) {
        EXPECT_EQ(res.bytes, frame_of(scene, 0));
        EXPECT_EQ(f.once, kFrameStreamBytes);
        EXPECT_EQ(f.multiple, 0u);
        EXPECT_EQ(f.missed, 0u);
        EXPECT_EQ(fid.stray_reads, 0u);
        for (const auto& l : f.lines) EXPECT_EQ(l.once, 256u);
        // A frame lasts frame_clocks() camera clocks of 240 ns.
        EXPECT_NEAR(ticks_to_seconds(res.end - res.start), tc.timing.frame_clocks() * 240e-9, 0.0015);
    }
    std::uint64_t missed = 0, multiple = 0;
    for (const auto& fr : fid.frames) {
        missed += fr.missed;
        multiple += fr.multiple;
    }
    EXPECT_EQ(missed > 0, tc.expect_missed);
    EXPECT_EQ(multiple > 0, tc.expect_multiple);
}
INSTANTIATE_TEST_SUITE_P(Timing, CameraTimed, ::testing::ValuesIn(kTimed),
                         [](const auto& info) { return std::string(info.param.name); });

// The sequence moves on once a frame of it was read: the first frame read
// shows scene frame 0 whatever frames went by before it, and a frame that
// goes by unread shows the scene frame the next read frame gets.
TEST(CameraTimed, EachFrameReadShowsTheNextSceneFrameWhateverWentByUnread) {
    const auto scene = random_scene(3, 6);
    CameraRig c(config(Mode::Timed, scene));
    const Ticks frame = c.cam->time_of_position(c.cam->config().timing.frame_clocks() + 1) - c.cam->time_of_position(1);
    run_until(c.r.clock, c.r.clock.now() + frame);  // a frame goes by unread
    const CaptureResult first = c.loop.capture();
    run_until(c.r.clock, c.r.clock.now() + 2 * frame);  // two more
    const CaptureResult second = c.loop.capture();
    ASSERT_FALSE(first.stuck || second.stuck);
    EXPECT_TRUE(first.bytes == frame_of(scene, 0));
    EXPECT_TRUE(second.bytes == frame_of(scene, 1));
    const auto fid = c.cam->fidelity(c.r.clock.now());
    ASSERT_EQ(fid.frames.size(), 2u);
    EXPECT_GE(fid.frames[1].frame, fid.frames[0].frame + 2) << "frames went by between the two";
    EXPECT_EQ(fid.frames[0].scene, 0u);
    EXPECT_EQ(fid.frames[1].scene, 1u);
    // What the unread frames between showed: the scene frame of the next read.
    const std::uint64_t between = fid.frames[0].frame + 1;
    EXPECT_EQ(c.cam->scene_frame_of(between), 1u);
}

// A timed frame counts as complete from the rising edge that ends its
// last clock on, not a tick before: its misses are final only then.
TEST(CameraTimed, AFrameIsCompleteFromTheEdgeThatEndsItsLastClock) {
    CameraRig c(config(Mode::Timed, random_scene(1, 7)));
    ASSERT_FALSE(c.loop.capture().stuck);
    const auto read = c.cam->fidelity(c.r.clock.now());
    ASSERT_EQ(read.frames.size(), 1u);
    const std::uint64_t f = read.frames[0].frame;
    const Ticks end = c.cam->time_of_position((f + 1) * c.cam->config().timing.frame_clocks());
    if (end > c.r.clock.now()) run_until(c.r.clock, end);
    EXPECT_FALSE(c.cam->fidelity(end - 1).frames[0].complete);
    EXPECT_TRUE(c.cam->fidelity(end).frames[0].complete);
    EXPECT_EQ(c.cam->fidelity(end).frames[0].missed, 0u);
}

TEST(CameraTimed, SkippingPollsGivesTheSameCaptureAsPollingEveryPass) {
    const auto scene = random_scene(1, 4);
    CameraRig a(config(Mode::Timed, scene)), b(config(Mode::Timed, scene));
    a.loop.skip = false;
    const CaptureResult ra = a.loop.capture(), rb = b.loop.capture();
    EXPECT_EQ(ra.bytes, rb.bytes);
    EXPECT_EQ(ra.end, rb.end);
}

TEST(CameraTimed, NextChangeIsTheFirstTickAtWhichAnInputChanges) {
    CameraRig c(config(Mode::Timed, random_scene(1, 5)));
    std::mt19937 rng(6);
    const Ticks base = c.r.clock.now();
    for (int i = 0; i < 40; ++i) {
        const Ticks t = base + rng() % (600 * 3000);  // within the first 3 ms
        for (std::uint8_t mask : {signal_bit(Signal::ByteReady), signal_bit(Signal::LineReady), signal_bit(Signal::FrameStart)}) {
            SCOPED_TRACE(testing::Message() << "t=" << t << " mask=" << int(mask));
            const Ticks n = c.cam->timing_lines().next_change(mask, t);
            ASSERT_GT(n, t);
            const std::uint8_t now = c.cam->timing_lines().peek(mask, t);
            const Ticks stop = std::min<Ticks>(n, t + 600 * 200);
            for (Ticks u = t + 1; u < stop; ++u) ASSERT_EQ(c.cam->timing_lines().peek(mask, u), now) << u;
            if (n < t + 600 * 200) {
                EXPECT_NE(c.cam->timing_lines().peek(mask, n), now);
            }
        }
        // The data bus changes no earlier than next_change says.
        const Ticks nd = c.cam->data_lines().next_change(0xFF, t);
        const std::uint8_t d = c.cam->data_lines().peek(0xFF, t);
        for (Ticks u = t + 1; u < std::min<Ticks>(nd, t + 600 * 50); ++u) ASSERT_EQ(c.cam->data_lines().peek(0xFF, u), d);
    }
}

// A strobe lasts its half clocks from the rising edge that starts it, or
// its ticks when strobe_ticks is set (at 4.17 MHz a clock is 144 ticks).
struct StrobeCase {
    const char* name;
    std::uint32_t half_clocks, ticks;
    Ticks width;
};
const StrobeCase kStrobes[] = {
    {.name = "two_half_clocks", .half_clocks = 2, .ticks = 0, .width = 144},
    {.name = "thirty_ticks", .half_clocks = 2, .ticks = 30, .width = 30},
    {.name = "a_hundred_ticks", .half_clocks = 1, .ticks = 100, .width = 100},
};
class CameraStrobe : public ::testing::TestWithParam<StrobeCase> {};
TEST_P(CameraStrobe, LastsItsHalfClocksOrItsTicks) {
    const StrobeCase& sc = GetParam();
    Camera::Config cfg = config(Mode::Timed, random_scene(1, 7));
    cfg.timing.strobe_half_clocks = sc.half_clocks;
    cfg.timing.strobe_ticks = sc.ticks;
    CameraRig c(std::move(cfg));
    Ticks t = c.r.clock.now();
    for (int strobes = 0; strobes < 3;) {
        const Ticks rise = c.cam->timing_lines().next_change(signal_bit(Signal::ByteReady), t);
        ASSERT_NE(rise, kNever);
        if (!c.cam->timing_lines().peek(signal_bit(Signal::ByteReady), rise)) {
            t = rise;
            continue;
        }
        const Ticks fall = c.cam->timing_lines().next_change(signal_bit(Signal::ByteReady), rise);
        EXPECT_EQ(fall - rise, sc.width);
        EXPECT_TRUE(c.cam->timing_lines().peek(signal_bit(Signal::ByteReady), fall - 1));
        EXPECT_FALSE(c.cam->timing_lines().peek(signal_bit(Signal::ByteReady), fall));
        t = fall;
        ++strobes;
    }
}
INSTANTIATE_TEST_SUITE_P(Widths, CameraStrobe, ::testing::ValuesIn(kStrobes),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CameraTimed, TimingFollowsTheMeasuredClockRate) {
    CameraRig c(config(Mode::Timed), 1);  // 6.25 MHz
    auto strobe_gap = [&] {
        Ticks t = c.r.clock.now();
        // Two successive rises of byte-ready inside a line.
        camera::Camera& cam = *c.cam;
        Ticks r1 = 0;
        for (int rises = 0; rises < 2;) {
            const Ticks n = cam.timing_lines().next_change(signal_bit(Signal::ByteReady), t);
            if (cam.timing_lines().peek(signal_bit(Signal::ByteReady), n)) {
                if (rises++ == 0) r1 = n;
                else return n - r1;
            }
            t = n;
        }
        return Ticks(0);
    };
    // Skip into the middle of line 0 (vertical blanking, then line blanking).
    run_until(c.r.clock, c.cam->time_of_position(c.cam->position(c.r.clock.now()) + 1024 + 512 + 40));
    EXPECT_EQ(strobe_gap(), Ticks(16 * 96));
    c.r.pwm1_init(2);
    run_cycles(c.r.clock, 1000);
    EXPECT_EQ(strobe_gap(), Ticks(16 * 144));
    // Without a clock nothing moves: frame-start never rises.
    CameraRig dead(config(Mode::Timed), 1, false);
    EXPECT_EQ(dead.r.pa.next_change(0x10 << 2), kNever);
    EXPECT_EQ(rd(dead.r.pa, 0x10 << 2), 0u);
    EXPECT_EQ(dead.loop.capture().stuck_in, 2);
}

// ---- faults ----

struct FaultCase {
    const char* name;
    Mode mode;
    StuckFault fault;
    int stuck_in;         // the wait the capture hangs in, numbered as CaptureResult::stuck_in
    std::size_t samples;  // taken before the capture got stuck
};
class CameraFaults : public ::testing::TestWithParam<FaultCase> {};
const FaultCase kFaults[] = {
    {.name = "lockstep_byte_ready_low", .mode = Mode::Lockstep, .fault = StuckFault::byte_ready_at(0, 2, 5, false),
     .stuck_in = 3, .samples = 2 * 256 + 5},
    {.name = "timed_byte_ready_low", .mode = Mode::Timed, .fault = StuckFault::byte_ready_at(0, 2, 5, false),
     .stuck_in = 3, .samples = 2 * 256 + 5},
    {.name = "lockstep_line_ready_low", .mode = Mode::Lockstep, .fault = StuckFault::line_ready_after(0, 0, false),
     .stuck_in = 4, .samples = 256},
    {.name = "timed_line_ready_low", .mode = Mode::Timed, .fault = StuckFault::line_ready_after(0, 0, false),
     .stuck_in = 4, .samples = 256},
    {.name = "timed_line_ready_low_after_last_line", .mode = Mode::Timed,
     .fault = StuckFault::line_ready_after(0, 93, false), .stuck_in = 4, .samples = kFrameStreamBytes},
    {.name = "lockstep_frame_start_low", .mode = Mode::Lockstep, .fault = StuckFault::frame_start_before(0, false),
     .stuck_in = 2, .samples = 0},
    {.name = "timed_frame_start_low", .mode = Mode::Timed, .fault = StuckFault::frame_start_before(0, false),
     .stuck_in = 2, .samples = 0},
    {.name = "lockstep_frame_start_high", .mode = Mode::Lockstep, .fault = StuckFault::frame_start_before(0, true),
     .stuck_in = 1, .samples = 0},
    {.name = "timed_frame_start_high", .mode = Mode::Timed, .fault = StuckFault::frame_start_before(0, true),
     .stuck_in = 1, .samples = 0},
};
TEST_P(CameraFaults, CaptureStopsWhereTheInputSticks) {
    const FaultCase& fc = GetParam();
    Camera::Config cfg = config(fc.mode);
    cfg.faults = {fc.fault};
    CameraRig c(std::move(cfg));
    const CaptureResult res = c.loop.capture();
    EXPECT_TRUE(res.stuck);
    EXPECT_EQ(res.stuck_in, fc.stuck_in);
    EXPECT_EQ(res.bytes.size(), fc.samples);
}
INSTANTIATE_TEST_SUITE_P(Stuck, CameraFaults, ::testing::ValuesIn(kFaults),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CameraConfig, BadSceneOrTimingFailsAtConstruction) {
    EXPECT_THROW(Camera(config(Mode::Lockstep, std::vector<std::uint8_t>(100)), nullptr), std::invalid_argument);
    Camera::Config c = config(Mode::Timed);
    c.timing.clocks_per_byte = 0;
    EXPECT_THROW(Camera(c, nullptr), std::invalid_argument);
    c.timing = Timing{};
    c.timing.strobe_half_clocks = 32;  // a byte is 16 clocks: 32 half clocks
    EXPECT_THROW(Camera(c, nullptr), std::invalid_argument);
}

}  // namespace
}  // namespace sim::periph::test
