#include "sim/checks/matrix.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>

#include "camera.h"  // the firmware's own gray conversion and packing
#include "sim/faults/faults.h"
#include "sim/machine/machine.h"
#include "sim/periph/gpio.h"
#include "sim/periph/i2c.h"
#include "sim/periph/sysctl.h"
#include "sim/scene/scene.h"

namespace sim::checks {

namespace {

// The DATA words the capture reads (one pin each, or the whole data bus),
// and the status registers the waits poll, from the models' register maps.
constexpr std::uint32_t data(char port, std::uint32_t pins) { return periph::GpioPort::base_of(port) + (pins << 2); }
constexpr std::uint32_t poll_of(BoardPin pin) { return data(pad_of(pin).port, pad_of(pin).mask()); }
constexpr std::uint32_t kFrameStartPoll = poll_of(BoardPin::FrameStart), kByteReadyPoll = poll_of(BoardPin::ByteReady),
                        kLineReadyPoll = poll_of(BoardPin::LineReady);
// The data bus's read: every line, on the port of D0 (the capture reads
// the bus in one load).
constexpr std::uint32_t kDataBusRead = [] {
    std::uint32_t mask = 0;
    for (unsigned n = 0; n < 8; ++n) mask |= pad_of(data_pin(n)).mask();
    return data(pad_of(BoardPin::D0).port, mask);
}();

// What a wait reports, naming the pad it polls: "frame-start wait,
// second poll (P.. reads low)", "line-end wait of line 10 (P.. reads low)".
std::string frame_start_wait(bool high) {
    return fmt::format("frame-start wait, {} poll ({} reads {})", high ? "first" : "second",
                       pin_name(BoardPin::FrameStart), high ? "high" : "low");
}
std::string byte_ready_wait(std::uint64_t samples, std::uint64_t line) {
    return fmt::format("byte-ready wait after {} samples of line {} ({} reads low)", samples, line,
                       pin_name(BoardPin::ByteReady));
}
std::string line_end_wait(std::uint64_t line) {
    return fmt::format("line-end wait of line {} ({} reads low)", line, pin_name(BoardPin::LineReady));
}
std::string clocks_text(const std::string& system, const std::string& camera) {
    return fmt::format("system clock {}, {} {}", system, pin_name(BoardPin::CameraClock), camera);
}
constexpr std::uint32_t kI2cMcs = periph::I2cMaster::kBase + periph::I2cMaster::MCS,
                        kRis = periph::Sysctl::kBase + periph::Sysctl::RIS;
constexpr Ticks kHold = 50 * microseconds(1000);  // how long a fault holds before it is cleared
constexpr Ticks kLimit = 2 * kTicksPerSecond;      // simulated time bound of each phase

// Three different frames, so that a picture shows which frame it came from.
// Frame numbers are the camera's (those of the faults): capture n of a run
// takes camera frame n (frame 0 rises while Camera_Init is still running).
// The scene moves on once a frame of it was read, so each frame the
// pictures are compared with is one the data bus was read in, shown with
// the scene frame the camera says it showed.
const std::vector<std::uint8_t>& scene3() {
    static const std::vector<std::uint8_t> s = [] {
        std::vector<std::uint8_t> v;
        for (const char* p : {"checker", "gradient", "bars"}) {
            const auto f = scene::pattern(p);
            v.insert(v.end(), f.begin(), f.end());
        }
        return v;
    }();
    return s;
}

// The frame buffer that a capture of scene frame k gives when every byte is
// taken once.
std::vector<std::uint8_t> picture_of_scene(unsigned k) {
    const std::uint8_t* s = scene3().data() + std::size_t(k % 3) * scene::kStreamBytes;
    std::vector<std::uint8_t> pic(kPictureBytes);
    int flag = 0, count = 0;
    unsigned char store = 0;
    for (std::size_t i = 0; i < scene::kStreamBytes; i += 2)
        ::camera::PackNibble(::camera::GrayLevel(s[i], s[i + 1]), flag, store, count, pic.data());
    return pic;
}

constexpr unsigned kLineBytes = kPictureWidth / 2;

std::string lines(unsigned n) { return n == 1 ? "line 0" : fmt::format("lines 0-{}", n - 1); }

// Camera_Picture in words: which of the frames read (camera frame, scene
// frame it showed) each part holds.
std::string describe_picture(const std::vector<std::uint8_t>& pic,
                             const std::vector<std::pair<unsigned, unsigned>>& read) {
    if (std::all_of(pic.begin(), pic.end(), [](std::uint8_t b) { return b == 0; })) return "all zero";
    std::string best;
    for (const auto& [f, k] : read) {
        const auto p = picture_of_scene(k);
        if (pic == p) return fmt::format("frame {}", f);
        unsigned l = 0;
        while (l < kPictureHeight && std::memcmp(&pic[l * kLineBytes], &p[l * kLineBytes], kLineBytes) == 0) ++l;
        if (l == 0) continue;
        const auto rest = [&](const std::vector<std::uint8_t>& q) {
            return std::memcmp(&pic[l * kLineBytes], &q[l * kLineBytes], kPictureBytes - l * kLineBytes) == 0;
        };
        if (rest(std::vector<std::uint8_t>(kPictureBytes, 0))) return fmt::format("{} of frame {}, the rest zero", lines(l), f);
        for (const auto& [g, j] : read)
            if (g != f && j != k && rest(picture_of_scene(j)))
                return fmt::format("{} of frame {}, the rest frame {}", lines(l), f, g);
        if (best.empty()) best = fmt::format("{} of frame {}, the rest of no frame", lines(l), f);
    }
    return best.empty() ? "other" : best;
}

std::string hz_text(double hz) {
    if (hz <= 0) return "no clock";
    if (hz >= 1e6) return fmt::format("{:.4g} MHz", hz / 1e6);
    return fmt::format("{:.4g} kHz", hz / 1e3);
}

// One run of the firmware on a board with faults.
struct Run {
    Machine m;
    std::uint32_t frame_end = 0;
    unsigned frames = 0;
    std::uint64_t samples = 0;                // data-bus reads since reset
    std::vector<std::uint64_t> samples_at;    // ... at each capture's end
    StopReason last = StopReason::CycleLimit;

    Run(BoardConfig board, const std::string& elf, bool skip, core::Bound bound, std::optional<unsigned> wait)
        : m({std::move(board), skip, bound, wait}) {
        m.load(elf);
        if (!m.profile().has_frames())
            throw elf::Error(elf, "the fault matrix needs the camera firmware: " + m.profile().notes.back());
        frame_end = *m.profile().frame_end;
        m.cpu().add_stop_address(frame_end);
        m.bus().add_observer([this](const Access& a) {
            if (!a.write && a.addr == kDataBusRead) ++samples;
        });
    }

    // Runs until `want` captures have ended in all, another stop, or
    // `limit` more simulated time.
    StopReason go(unsigned want, Ticks limit = kLimit) {
        const Ticks end = m.clock().now() + limit;
        for (;;) {
            if (frames >= want) return last = StopReason::StopAddress;
            if (m.clock().now() >= end) return last = StopReason::CycleLimit;
            const std::uint64_t left = m.clock().cycle_at_or_after(end) - m.clock().cycles;
            const StopReason why = m.run(std::min<std::uint64_t>(left + 1, 5'000'000));
            if (why == StopReason::CycleLimit) continue;
            if (why == StopReason::StopAddress && m.cpu().pc() == frame_end) {
                ++frames;
                samples_at.push_back(samples);
                continue;
            }
            return last = why;
        }
    }

    std::string function_at(std::uint32_t pc) {
        std::string name = m.image().function_at(pc);
        return name.empty() ? fmt::format("0x{:08X}", pc) : name;
    }

    // Where the run stands: the poll it sits in, the trap, or that the
    // captures went on.
    std::string where() {
        if (last == StopReason::StopAddress) return fmt::format("no wait blocks: {} captures end", frames);
        if (last != StopReason::PollSettled && last != StopReason::CycleLimit) {
            if (last == StopReason::Trap)
                return fmt::format("trap: {} (exception {})", function_at(m.cpu().pc()), m.cpu().exception_number());
            if (last == StopReason::Lockup) return "lockup";
            return std::string("stopped: ") + to_string(last);
        }
        // Settled in a poll, or still polling at the time limit: step
        // through one pass of the loop and see what it reads.
        m.clear_accesses();
        m.record_accesses(true);
        for (int i = 0; i < 16; ++i) m.cpu().step();
        m.record_accesses(false);
        std::uint32_t addr = 0, value = 0;
        for (const auto& a : m.accesses())
            if (!a.write) addr = a.addr, value = a.value;
        const std::string fn = function_at(m.cpu().pc());
        const std::uint64_t in_capture = samples - (samples_at.empty() ? 0 : samples_at.back());
        switch (addr) {
        case kFrameStartPoll: return fn + ": " + frame_start_wait(value != 0);
        case kByteReadyPoll: return fn + ": " + byte_ready_wait(in_capture % 256, in_capture / 256);
        case kLineReadyPoll: return fn + ": " + line_end_wait(in_capture / 256 - 1);
        case kI2cMcs: return fmt::format("{}: BUSY poll of I2CMCS (reads 0x{:02X})", fn, value);
        case kRis: return fmt::format("{}: PLL lock wait (RIS reads 0x{:02X})", fn, value);
        default: return fmt::format("{}: poll of 0x{:08X}", fn, addr);
        }
    }

    std::string i2c() {
        const auto& ts = m.board().i2c_transfers();
        std::vector<signal::I2cTransfer> all(ts.begin(), ts.end());
        if (auto open = m.board().i2c_open_transfer()) all.push_back(*open);
        if (all.empty()) return "no transfer";
        std::string s;
        for (std::size_t i = 0; i < all.size(); ++i) {
            const auto& t = all[i];
            s += i ? " | " : "";
            s += fmt::format("{:02X}{}", (t.address << 1) | (t.read ? 1 : 0), t.address_ack ? "" : "(nak)");
            for (std::size_t k = 0; k < t.data.size(); ++k)
                s += fmt::format(" {:02X}{}", t.data[k], k < t.ack.size() && t.ack[k] ? "" : "(nak)");
            s += t.stop ? " P" : " (open)";
        }
        return s;
    }

    // The frames the data bus was read in, with the scene frame each showed.
    std::vector<std::pair<unsigned, unsigned>> frames_read() {
        std::vector<std::pair<unsigned, unsigned>> v;
        if (m.board().camera())
            for (const auto& f : m.board().fidelity().frames) v.emplace_back(f.frame, f.scene);
        return v;
    }

    std::string fidelity() {
        if (!m.board().camera()) return "no camera";
        const auto f = m.board().fidelity();
        if (f.frames.empty()) return "no frame read";
        if (f.exact()) return "exact";
        std::string s = "not exact:";
        if (f.multiple) s += " bytes taken twice or more";
        if (f.multiple && f.missed) s += ",";
        if (f.missed) s += " bytes missed";
        return s;
    }

    std::string clocks() {
        const auto spans = m.board().camera_clock_stretches(m.clock().now());
        const double camera = spans.empty() ? 0 : spans.back().hz;
        return clocks_text(hz_text(double(m.clock().hz())), hz_text(camera));
    }
};

enum Facet { kWhere, kPrimask, kPicture, kI2c, kFidelity, kClocks, kResume, kFacets };
const char* const kFacetNames[kFacets] = {"waits", "PRIMASK", "Camera_Picture", "I2C", "capture", "clocks",
                                          "when it clears"};

struct Case {
    const char* name;
    std::function<void(BoardConfig&)> setup;
    unsigned frames;  // captures to let end before the fault matters
    // How the run is driven: plain (from reset), or a harness action.
    enum Drive { Plain, GatedAccess, Undefined } drive;
    bool release;  // clear the faults kHold after the firmware settles
    std::map<Facet, std::string> expected;
    core::Bound bound = core::Bound::Typical;  // the end of the manual's cycle ranges the core takes
    std::optional<unsigned> wait = std::nullopt;  // peripheral wait cycles; not given: the bound's own
};

// One fault, as the firmware's design says it behaves. The camera frame
// numbers: capture 1 takes camera frame 1, capture 2 frame 2, and so on.
// A strobe of `cycles` CPU cycles (12 ticks each at 50 MHz) at the board's
// byte period, under one timing bound (at its own peripheral wait unless
// `wait` is given).
Case strobe_case(const char* name, unsigned cycles, core::Bound bound, const std::string& fidelity,
                 std::optional<unsigned> wait = std::nullopt) {
    const std::string two_frames = "no wait blocks: 2 captures end";
    std::map<Facet, std::string> expected{{kPrimask, "1"}, {kFidelity, fidelity}};
    if (fidelity == "exact") expected[kPicture] = "frame 2";
    // Where it ends is not stated for strobes that are missed: how far the
    // capture gets depends on which of them it still sees.
    if (fidelity.find("missed") == std::string::npos || fidelity.find("twice") != std::string::npos)
        expected[kWhere] = two_frames;
    return {name, [cycles](BoardConfig& b) { b.timing.strobe_ticks = 12 * cycles; }, 2, Case::Plain, false, expected, bound,
            wait};
}

std::vector<Case> cases() {
    using camera::StuckFault;
    const std::string exact = "exact";
    const std::string sent = "78 02 C0 P | 78 03 22 P | 78 1E 48 P";
    const std::string nak_address = "78(nak) P | 78(nak) P | 78(nak) P";
    const std::string running = clocks_text("50 MHz", "4.167 MHz");
    const std::string capture = "Camera_Capture: ";
    const std::string two_frames = "no wait blocks: 2 captures end";
    return {
        {"camera-absent", [](BoardConfig& b) { b.camera_present = false; }, 2, Case::Plain, false,
         {{kWhere, capture + frame_start_wait(false)}, {kPrimask, "1"},
          {kPicture, "all zero"}, {kI2c, nak_address}, {kClocks, running}, {kResume, "nothing clears: no time-out"}}},
        {"i2c-refuse-address", [](BoardConfig& b) { b.camera_i2c.refusals.push_back({0, -1}); }, 2, Case::Plain, false,
         {{kWhere, two_frames}, {kPrimask, "1"}, {kPicture, "frame 2"}, {kI2c, nak_address}, {kFidelity, "exact"}}},
        {"i2c-refuse-byte-1", [](BoardConfig& b) { b.camera_i2c.refusals.push_back({1, -1}); }, 2, Case::Plain, false,
         {{kWhere, two_frames}, {kPrimask, "1"}, {kPicture, "frame 2"},
          {kI2c, "78 02(nak) P | 78 03(nak) P | 78 1E(nak) P"}, {kFidelity, "exact"}}},
        {"i2c-refuse-byte-2", [](BoardConfig& b) { b.camera_i2c.refusals.push_back({2, -1}); }, 2, Case::Plain, false,
         {{kWhere, two_frames}, {kPrimask, "1"}, {kPicture, "frame 2"},
          {kI2c, "78 02 C0(nak) P | 78 03 22(nak) P | 78 1E 48(nak) P"}, {kFidelity, "exact"}}},
        {"scl-low-2ms",
         [](BoardConfig& b) {
             b.camera_i2c.stretches.push_back({0, 2 * microseconds(1000), 0});
         },
         2, Case::Plain, false,
         {{kWhere, two_frames}, {kPrimask, "1"}, {kPicture, "frame 2"}, {kI2c, sent}, {kFidelity, "exact"}}},
        {"scl-low-forever",
         [](BoardConfig& b) {
             b.camera_i2c.stretches.push_back({0, kNever, -1});
         },
         2, Case::Plain, false,
         {{kWhere, "I2C_Send2: BUSY poll of I2CMCS (reads 0x41)"}, {kPrimask, "0"}, {kPicture, "all zero"},
          {kI2c, "78 (open)"}, {kClocks, clocks_text("50 MHz", "6.25 MHz")},
          {kResume, "nothing clears: no time-out"}}},
        {"no-camera-clock", [](BoardConfig& b) { b.camera_clock_connected = false; }, 2, Case::Plain, false,
         {{kWhere, capture + frame_start_wait(false)}, {kPrimask, "1"},
          {kPicture, "all zero"}, {kI2c, nak_address}, {kFidelity, "no frame read"}, {kClocks, running},
          {kResume, "nothing clears: no time-out"}}},
        {"pll-never-locks", [](BoardConfig& b) { b.pll_never_locks = true; }, 2, Case::Plain, false,
         {{kWhere, "SysCtlClockSet: PLL lock wait (RIS reads 0x00)"}, {kPrimask, "0"}, {kPicture, "all zero"},
          {kI2c, "no transfer"}, {kClocks, clocks_text("6 MHz", "no clock")},
          {kResume, "nothing clears: no time-out"}}},
        {"frame-start-high-before-frame-2",
         [](BoardConfig& b) { b.camera_faults.push_back(StuckFault::frame_start_before(2, true)); }, 2, Case::Plain, true,
         {{kWhere, capture + frame_start_wait(true)}, {kPrimask, "1"},
          {kPicture, "frame 1"}, {kResume, "capture 2 ends with frame 3"}}},
        {"frame-start-low-before-frame-2",
         [](BoardConfig& b) { b.camera_faults.push_back(StuckFault::frame_start_before(2, false)); }, 2, Case::Plain, true,
         {{kWhere, capture + frame_start_wait(false)}, {kPrimask, "1"},
          {kPicture, "frame 1"}, {kResume, "capture 2 ends with frame 3"}}},
        {"byte-ready-low-at-line-10-sample-100",
         [](BoardConfig& b) { b.camera_faults.push_back(StuckFault::byte_ready_at(2, 10, 100, false)); }, 2, Case::Plain,
         true,
         {{kWhere, capture + byte_ready_wait(100, 10)}, {kPrimask, "1"},
          {kPicture, "lines 0-9 of frame 2, the rest frame 1"}, {kResume, "capture 2 ends"}}},
        {"byte-ready-high-at-line-10-sample-100",
         [](BoardConfig& b) { b.camera_faults.push_back(StuckFault::byte_ready_at(2, 10, 100, true)); }, 2, Case::Plain,
         false,
         {{kWhere, two_frames}, {kPrimask, "1"}, {kPicture, "lines 0-9 of frame 2, the rest of no frame"},
          {kFidelity, "not exact: bytes taken twice or more, bytes missed"}}},
        {"line-ready-low-after-line-10",
         [](BoardConfig& b) { b.camera_faults.push_back(StuckFault::line_ready_after(2, 10, false)); }, 2, Case::Plain,
         true,
         {{kWhere, capture + line_end_wait(10)}, {kPrimask, "1"},
          {kPicture, "lines 0-10 of frame 2, the rest frame 1"}, {kResume, "capture 2 ends"}}},
        {"line-ready-low-after-line-93",
         [](BoardConfig& b) { b.camera_faults.push_back(StuckFault::line_ready_after(2, 93, false)); }, 2, Case::Plain,
         true,
         {{kWhere, capture + line_end_wait(93)}, {kPrimask, "1"},
          {kPicture, "frame 2"}, {kResume, "capture 2 ends"}}},
        // The line-end wait passes at once, but each line's conversion ends
        // inside the camera's line blanking, so the next line's first sample
        // still finds byte 0 and byte-ready paces the rest: nothing is lost.
        {"line-ready-high-after-line-10",
         [](BoardConfig& b) { b.camera_faults.push_back(StuckFault::line_ready_after(2, 10, true)); }, 2, Case::Plain,
         false, {{kWhere, two_frames}, {kPrimask, "1"}, {kPicture, "frame 2"}, {kFidelity, "exact"}}},
        // The fastest byte rate the capture follows at the board's camera
        // clock: a byte every 5 camera clocks (60 CPU cycles at 4.17 MHz).
        // The sampling pass takes 50 cycles under the worst bound (54 at 3
        // waits), so it still keeps up.
        {"byte-rate-fastest",
         [](BoardConfig& b) { b.timing.clocks_per_byte = 5; },
         2, Case::Plain, false, {{kWhere, two_frames}, {kPrimask, "1"}, {kPicture, "frame 2"}, {kFidelity, "exact"}},
         core::Bound::Worst},
        {"byte-rate-fastest-3-waits",
         [](BoardConfig& b) { b.timing.clocks_per_byte = 5; },
         2, Case::Plain, false, {{kWhere, two_frames}, {kPrimask, "1"}, {kPicture, "frame 2"}, {kFidelity, "exact"}},
         core::Bound::Worst, 3},
        // A camera faster than the capture as a whole: its line blanking is
        // shorter than a line's conversion, so each line's first bytes go by
        // while the firmware still converts the line before.
        {"line-rate-too-fast",
         [](BoardConfig& b) {
             b.timing.clocks_per_byte = 2;
             b.timing.line_blank_clocks = 16;
         },
         2, Case::Plain, false, {{kWhere, two_frames}, {kPrimask, "1"}, {kFidelity, "not exact: bytes missed"}}},
        {"byte-strobe-too-slow",
         [](BoardConfig& b) {
             b.timing.clocks_per_byte = 64;
             b.timing.strobe_half_clocks = 64;
         },
         2, Case::Plain, false,
         {{kWhere, two_frames}, {kPrimask, "1"}, {kFidelity, "not exact: bytes taken twice or more, bytes missed"}}},
        // The strobe window: the widths taken exactly once at the board's
        // byte period from every one of 16 starting phases are 5 to 28
        // cycles under the best bound and 8 to 30 under the worst, at their
        // default peripheral waits (bench-firmware): 8 to 28 under both, and
        // its edges hold under both bounds. The widths outside claim only
        // what every phase gives, with a margin: some phase takes 5 to 30
        // cycles exactly (best) and 3 to 35 (worst), so a start-up that
        // moves the capture against the camera cannot flip them. Too short,
        // no look falls inside some strobes; too long, the first look after
        // the next sample still sees it, and the line runs out of samples
        // before its end, so its last bytes are missed too.
        strobe_case("strobe-narrowest-best", 8, core::Bound::Best, exact),
        strobe_case("strobe-narrowest-worst", 8, core::Bound::Worst, exact),
        strobe_case("strobe-widest-best", 28, core::Bound::Best, exact),
        strobe_case("strobe-widest-worst", 28, core::Bound::Worst, exact),
        strobe_case("strobe-too-short-best", 1, core::Bound::Best, "not exact: bytes missed"),
        strobe_case("strobe-too-short-worst", 1, core::Bound::Worst, "not exact: bytes missed"),
        strobe_case("strobe-too-long-best", 36, core::Bound::Best, "not exact: bytes taken twice or more, bytes missed"),
        strobe_case("strobe-too-long-worst", 40, core::Bound::Worst, "not exact: bytes taken twice or more, bytes missed"),
        // With 3 wait cycles a peripheral transfer the worst bound's rolled
        // wait looks every 10 cycles: the narrowest strobe of the window
        // that holds at every wait from 0 to 3 (10 to 28). Some phase takes
        // 5 exactly there, none 2.
        strobe_case("strobe-narrowest-worst-3-waits", 10, core::Bound::Worst, exact, 3),
        strobe_case("strobe-too-short-worst-3-waits", 2, core::Bound::Worst, "not exact: bytes missed", 3),
        {"gated-peripheral-access", [](BoardConfig&) {}, 1, Case::GatedAccess, false,
         {{kWhere, "trap: HardFault_Handler (exception 3)"}, {kPrimask, "1"}, {kPicture, "frame 1"},
          {kResume, "nothing clears: the trap holds until reset"}}},
        {"undefined-instruction", [](BoardConfig&) {}, 1, Case::Undefined, false,
         {{kWhere, "trap: HardFault_Handler (exception 3)"}, {kPrimask, "1"}, {kPicture, "frame 1"},
          {kResume, "nothing clears: the trap holds until reset"}}},
    };
}

// SRAM that the firmware does not use: the first 256-byte boundary above
// all it owns.
std::uint32_t free_ram(const FirmwareProfile& p) {
    std::uint32_t end = kSramBase;
    for (const auto& r : p.owned_ram) end = std::max(end, r.end());
    return (end + 0xFF) & ~0xFFu;
}

std::string join_facets(const std::map<Facet, std::string>& m) {
    std::string s;
    for (const auto& [f, v] : m) s += fmt::format("{}{}: {}", s.empty() ? "" : "; ", kFacetNames[f], v);
    return s;
}

}  // namespace

std::vector<std::string> case_names() {
    std::vector<std::string> v;
    for (const auto& c : cases()) v.push_back(c.name);
    return v;
}

CaseResult run_case(const std::string& name, const MatrixOptions& o) {
    const auto all = cases();
    const auto it = std::find_if(all.begin(), all.end(), [&](const Case& c) { return name == c.name; });
    if (it == all.end()) throw std::invalid_argument("no fault case named '" + name + "'");
    const Case& c = *it;

    BoardConfig board;
    board.camera_mode = camera::Mode::Timed;
    board.scene = scene3();
    c.setup(board);
    const bool needs_image = c.drive == Case::GatedAccess;
    if (needs_image && o.test_image.empty()) throw std::invalid_argument(name + ": needs the fault test image");
    Run r(board, needs_image ? o.test_image : o.firmware, o.skip, c.bound, c.wait);
    r.go(c.frames);

    // The core faults are raised by the harness in the middle of the frame
    // loop, with interrupts masked as they are between two captures' ends.
    if (c.drive != Case::Plain && r.last == StopReason::StopAddress) {
        Machine& m = r.m;
        if (c.drive == Case::GatedAccess) {
            m.cpu().set_reg(14, Machine::kReturnAddress | 1);
            m.cpu().set_reg(15, m.symbol("GatedAccess"));
        } else {
            const std::uint8_t udf[2] = {0x00, 0xDE};  // UDF #0
            const std::uint32_t free_sram = free_ram(m.profile());
            m.write_memory(free_sram, udf);
            m.cpu().set_reg(15, free_sram);
        }
        r.go(c.frames + 1);
    }

    std::map<Facet, std::string> seen;
    for (const auto& [f, _] : c.expected) {
        switch (f) {
        case kWhere: seen[f] = r.where(); break;
        case kPrimask: seen[f] = std::to_string(r.m.cpu().primask()); break;
        case kPicture: seen[f] = describe_picture(r.m.frame_buffer(), r.frames_read()); break;
        case kI2c: seen[f] = r.i2c(); break;
        case kFidelity: seen[f] = r.fidelity(); break;
        case kClocks: seen[f] = r.clocks(); break;
        case kResume: break;  // below, since it runs on
        default: break;
        }
    }
    if (c.expected.count(kResume)) {
        // A poll that settled, a trap, or a poll still spinning at the limit.
        const bool stuck = r.last == StopReason::PollSettled || r.last == StopReason::Trap ||
                           r.last == StopReason::CycleLimit;
        if (!c.release) {
            // Give it a long while more: it must not move on.
            const unsigned before = r.frames;
            const std::string fn = r.function_at(r.m.cpu().pc());
            r.go(before + 1, kLimit);
            const bool moved = r.frames != before || r.function_at(r.m.cpu().pc()) != fn;
            if (!stuck || moved) seen[kResume] = "it went on";
            else if (r.last == StopReason::Trap) seen[kResume] = "nothing clears: the trap holds until reset";
            else seen[kResume] = "nothing clears: no time-out";
        } else if (!stuck) {
            seen[kResume] = "it did not wait";
        } else {
            if (auto* cam = r.m.board().camera()) cam->release_faults(r.m.clock().now() + kHold);
            const unsigned before = r.frames;
            r.go(before + 1);
            if (r.frames == before) {
                seen[kResume] = "still waiting: " + r.where();
            } else {
                // A capture that started after the release took a whole new frame.
                const std::string pic = describe_picture(r.m.frame_buffer(), r.frames_read());
                const bool whole = pic.rfind("frame ", 0) == 0 && pic.find(',') == std::string::npos;
                seen[kResume] = whole && c.expected.at(kResume).find("with") != std::string::npos
                                    ? fmt::format("capture {} ends with {}", r.frames, pic)
                                    : fmt::format("capture {} ends", r.frames);
            }
        }
    }

    CaseResult res;
    res.name = c.name;
    res.expected = join_facets(c.expected);
    res.observed = join_facets(seen);
    for (const auto& [f, v] : c.expected)
        if (seen[f] != v) res.failures.push_back(fmt::format("{}: expected '{}', observed '{}'", kFacetNames[f], v, seen[f]));
    res.pass = res.failures.empty();
    return res;
}

std::vector<CaseResult> run_matrix(const MatrixOptions& o) {
    std::vector<CaseResult> out;
    for (const auto& n : case_names()) {
        const auto all = cases();
        const bool needs_image = std::find_if(all.begin(), all.end(), [&](const Case& c) {
                                     return n == c.name && c.drive == Case::GatedAccess;
                                 }) != all.end();
        if (needs_image && o.test_image.empty()) continue;
        out.push_back(run_case(n, o));
    }
    return out;
}

}  // namespace sim::checks
