/*
 * Turns the text of fault and timing options into settings of a BoardConfig or a camera::Timing.
 * apply() splits a description at its commas, reads the options behind the first part, then
 * matches the fault's name and value. Refusals go straight into the board, while SCL stretches and
 * stuck inputs are first compared with those already there, so the outcome of a call depends on
 * the calls before it. Small helpers read numbers, levels and times, and a problem ends in an
 * Error that quotes the text at fault.
 */
#include "sim/faults/faults.h"

#include <fmt/format.h>

#include <limits>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>
#include <vector>

#include "sim/board/pins.h"

namespace sim::faults {

namespace {

// The result has at least one piece: empty input gives one empty piece, and "a,,b" gives three
// with an empty middle. The pieces are views into the caller's text, which must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    for (;;) {
        const auto i = s.find(sep);
        out.push_back(s.substr(0, i));
        if (i == std::string_view::npos) return out;
        s.remove_prefix(i + 1);
    }
}

// Being noreturn lets level() and other callers end in fail() without a return value.
[[noreturn]] void fail(std::string_view desc, std::string_view problem) {
    throw Error(fmt::format("fault '{}': {}", desc, problem));
}

std::uint32_t number(std::string_view desc, std::string_view text, const char* what) {
    std::uint32_t v = 0;
    const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // When the digits run to the end of the text, the number is merely too large, as with
    // 4294967296. "99999999999x" is out of range too, but p stops at the x, so the next check
    // reports it as no number.
    if (ec == std::errc::result_out_of_range && p == text.data() + text.size())
        fail(desc, fmt::format("{} {} is out of range (at most {})", what, text, std::numeric_limits<std::uint32_t>::max()));
    // from_chars takes no sign, blank or prefix for an unsigned value, so "-1" and " 1" fail here,
    // and "12x" fails because p stops early.
    if (text.empty() || ec != std::errc() || p != text.data() + text.size())
        fail(desc, fmt::format("{} '{}' is not a whole number", what, text));
    return v;
}

// A count that the board keeps as an int (a transfer, a byte of one).
int count(std::string_view desc, std::string_view text, const char* what) {
    const std::uint32_t v = number(desc, text, what);
    // Without this bound, 2147483648 would turn negative in the cast, and a negative transfer
    // means every transfer.
    if (v > std::uint32_t(std::numeric_limits<int>::max()))
        fail(desc, fmt::format("{} {} is out of range (at most {})", what, v, std::numeric_limits<int>::max()));
    return int(v);
}

bool level(std::string_view desc, std::string_view text) {
    if (text == "high") return true;
    if (text == "low") return false;
    fail(desc, fmt::format("level '{}' must be high or low", text));
}

// A time as a description would give it: "2ms", "0.5us", "forever".
std::string duration_text(Ticks t) {
    if (t == kNever) return "forever";
    struct Unit { const char* suffix; double ticks; };
    // Largest unit first, so the first one that fits gives the shortest text: 1,200,000 ticks
    // print as 2ms. 300 ticks are below one microsecond and fall through to 300 / 0.6 = 500ns.
    static constexpr Unit kUnits[] = {{"s", 600'000'000.0}, {"ms", 600'000.0}, {"us", 600.0}};
    for (const Unit& u : kUnits)
        if (double(t) >= u.ticks) return fmt::format("{:g}{}", double(t) / u.ticks, u.suffix);
    return fmt::format("{:g}ns", double(t) / 0.6);
}

std::string transfer_text(int transfer) { return transfer < 0 ? "" : fmt::format(",transfer={}", transfer); }

// Stretches and stuck inputs that would take the same place are refused:
// the fault text of the one already set, for the message.
std::string stretch_text(const signal::SlaveBehaviour::Stretch& s) {
    return fmt::format("scl-low={}:{}{}", s.byte, duration_text(s.ticks), transfer_text(s.transfer));
}

std::string stuck_text(const camera::StuckFault& f) {
    const char* lv = f.level ? "high" : "low";
    std::string point;
    switch (f.signal) {
    case camera::Signal::FrameStart: point = fmt::format("{}", f.from.frame); break;
    case camera::Signal::ByteReady: point = fmt::format("{}:{}:{}", f.from.frame, f.from.line, f.from.byte); break;
    // The stored line is read as the one after the line named in the description, so 94 prints as
    // 93.
    case camera::Signal::LineReady: point = fmt::format("{}:{}", f.from.frame, f.from.line - 1); break;
    }
    const std::string until = f.until == kNever ? "" : ",until=" + duration_text(f.until);
    return fmt::format("{}={}@{}{}", camera::signal_name(f.signal), lv, point, until);
}

// A negative number stands for every transfer and so overlaps any other: -1 and 3 meet, 2 and 3 do
// not.
bool same_transfers(int a, int b) { return a < 0 || b < 0 || a == b; }

void add_stretch(BoardConfig& board, std::string_view desc, const signal::SlaveBehaviour::Stretch& s) {
    // After scl-low=0:2ms, a scl-low=0:3ms,transfer=4 is refused, since transfer 4 would get both
    // times. Limited to transfers 1 and 2, the same two would both be kept. An equal time is no
    // conflict and is simply added again.
    for (const auto& o : board.camera_i2c.stretches)
        if (o.byte == s.byte && same_transfers(o.transfer, s.transfer) && o.ticks != s.ticks)
            fail(desc, fmt::format("conflicts with the fault '{}' given before: both hold SCL low at byte {} of the "
                                   "same transfer, for different times; give one",
                                   stretch_text(o), s.byte));
    board.camera_i2c.stretches.push_back(s);
}

void add_stuck(BoardConfig& board, std::string_view desc, const camera::StuckFault& f) {
    // Only the starting point and the level are compared, not the time of letting go: high and low
    // from one point are refused even with different until= values. Opposite levels from different
    // points are accepted.
    for (const auto& o : board.camera_faults)
        if (o.signal == f.signal && o.level != f.level && o.from.frame == f.from.frame && o.from.line == f.from.line &&
            o.from.byte == f.from.byte)
            fail(desc, fmt::format("conflicts with the fault '{}' given before: {} stuck both high and low from the "
                                   "same point; give one",
                                   stuck_text(o), camera::signal_name(f.signal)));
    board.camera_faults.push_back(f);
}

}  // namespace

Ticks parse_duration(std::string_view text) {
    if (text == "forever") return kNever;
    struct Unit { const char* suffix; double ticks; };
    // "s" must come last, because the other suffixes end in it: tried first, it would match "2ms"
    // and leave "2m" as the number.
    static constexpr Unit kUnits[] = {{"ns", 0.6}, {"us", 600.0}, {"ms", 600'000.0}, {"s", 600'000'000.0}};
    for (const Unit& u : kUnits) {
        const std::string_view sfx = u.suffix;
        // The suffix needs at least one character before it, so num is never empty below. A bare
        // "ms" passes over the ms entry, matches "s" and then fails on the number "m".
        if (text.size() <= sfx.size() || text.substr(text.size() - sfx.size()) != sfx) continue;
        const std::string num(text.substr(0, text.size() - sfx.size()));
        std::size_t used = 0;
        double v = 0;
        try {
            v = std::stod(num, &used);
        } catch (const std::exception&) {
            // As num is not empty, a used of 0 makes the check below refuse the text.
            used = 0;
        }
        // stod stops at the first character it can't use and also accepts "nan" and "inf". The
        // comparison of used catches a tail, !(v >= 0) catches negatives and NaN, and the 1e18
        // limit keeps the product within what llround can return.
        if (used != num.size() || !(v >= 0) || !std::isfinite(v) || v * u.ticks > 1e18)
            throw Error(fmt::format("time '{}': not a number of {}", text, sfx));
        // Times round to whole ticks: 100ns is 60 ticks, 2ns (1.2) becomes 1, and 0.5ns (0.3)
        // becomes 0.
        return Ticks(std::llround(v * u.ticks));
    }
    throw Error(fmt::format("time '{}': give a number with s, ms, us or ns, or 'forever'", text));
}

// The checks come before the change to the board, so a refused description leaves it as it was.
void apply(BoardConfig& board, std::string_view desc) {
    auto parts = split(desc, ',');
    const std::string_view head = parts[0];
    Ticks until = kNever;
    // -1 means that no transfer was named; count() can't return it.
    int transfer = -1;
    std::vector<std::string_view> given;
    for (std::size_t i = 1; i < parts.size(); ++i) {
        // Exactly one '=' is required: "until" gives one piece and "until=1ms=2" three. "until="
        // gets through with an empty value, which parse_duration() refuses.
        const auto kv = split(parts[i], '=');
        if (kv.size() != 2) fail(desc, fmt::format("option '{}' must be name=value", parts[i]));
        // A second value would silently replace the first.
        if (std::find(given.begin(), given.end(), kv[0]) != given.end())
            fail(desc, fmt::format("option {} is given twice; give it once", kv[0]));
        given.push_back(kv[0]);
        if (kv[0] == "until") {
            // The error from parse_duration() names only the time, so it is raised again with the
            // whole fault description around it.
            try {
                until = parse_duration(kv[1]);
            } catch (const Error& e) {
                fail(desc, e.what());
            }
        } else if (kv[0] == "transfer") {
            transfer = count(desc, kv[1], "transfer");
        } else {
            fail(desc, fmt::format("unknown option '{}' (until, transfer)", kv[0]));
        }
    }
    const auto eq = head.find('=');
    const std::string_view name = head.substr(0, eq);
    const std::string_view arg = eq == std::string_view::npos ? std::string_view() : head.substr(eq + 1);
    // An empty arg can't tell "camera-absent" from "camera-absent="; has_arg can, and the second
    // is refused.
    const bool has_arg = eq != std::string_view::npos;
    const bool i2c = name == "i2c-refuse-address" || name == "i2c-refuse-byte" || name == "scl-low";
    const bool stuck = name == "frame-start" || name == "byte-ready" || name == "line-ready";
    if (transfer >= 0 && !i2c) fail(desc, "transfer= applies to I2C faults only");
    if (until != kNever && !stuck) fail(desc, "until= applies to stuck inputs only");

    if (name == "camera-absent" || name == "no-camera-clock" || name == "pll-never-locks" ||
        name == "i2c-refuse-address") {
        if (has_arg) fail(desc, "takes no value");
        if (name == "camera-absent") board.camera_present = false;
        if (name == "no-camera-clock") board.camera_clock_connected = false;
        if (name == "pll-never-locks") board.pll_never_locks = true;
        if (name == "i2c-refuse-address") board.camera_i2c.refusals.push_back({0, transfer});
    } else if (name == "i2c-refuse-byte") {
        const std::uint32_t k = number(desc, arg, "byte");
        // Byte 0 is the address, which i2c-refuse-address covers by storing a 0 itself.
        if (k == 0) fail(desc, "data bytes count from 1 (the register byte)");
        board.camera_i2c.refusals.push_back({k, transfer});
    } else if (name == "scl-low") {
        const auto v = split(arg, ':');
        if (v.size() != 2) fail(desc, "give BYTE:TIME, e.g. scl-low=0:2ms or scl-low=1:forever");
        signal::SlaveBehaviour::Stretch s;
        s.byte = unsigned(count(desc, v[0], "byte"));
        s.transfer = transfer;
        try {
            s.ticks = parse_duration(v[1]);
        } catch (const Error& e) {
            fail(desc, e.what());
        }
        // This also catches times that rounded down to nothing, such as 0.5ns.
        if (s.ticks == 0) fail(desc, "a stretch of no time is no fault");
        add_stretch(board, desc, s);
    } else if (stuck) {
        const auto at = arg.find('@');
        if (at == std::string_view::npos) fail(desc, "give LEVEL@POINT, e.g. byte-ready=low@0:10:5");
        const bool lv = level(desc, arg.substr(0, at));
        const auto p = split(arg.substr(at + 1), ':');
        camera::StuckFault f{};
        if (name == "frame-start") {
            if (p.size() != 1) fail(desc, "the point of frame-start is a frame: frame-start=LEVEL@F");
            f = camera::StuckFault::frame_start_before(number(desc, p[0], "frame"), lv);
        } else if (name == "byte-ready") {
            if (p.size() != 3) fail(desc, "the point of byte-ready is FRAME:LINE:SAMPLE");
            const std::uint32_t line = number(desc, p[1], "line"), k = number(desc, p[2], "sample");
            if (line >= camera::kLines) fail(desc, fmt::format("line {} is past the last line, {}", line, camera::kLines - 1));
            if (k == 0 || k >= camera::kLineBytes)
                fail(desc, fmt::format("sample {} out of range: 1 to {} (sample 0 is taken without a look at byte-ready)",
                                       k, camera::kLineBytes - 1));
            f = camera::StuckFault::byte_ready_at(number(desc, p[0], "frame"), line, k, lv);
        } else {
            if (p.size() != 2) fail(desc, "the point of line-ready is FRAME:LINE");
            const std::uint32_t line = number(desc, p[1], "line");
            if (line >= camera::kLines) fail(desc, fmt::format("line {} is past the last line, {}", line, camera::kLines - 1));
            f = camera::StuckFault::line_ready_after(number(desc, p[0], "frame"), line, lv);
        }
        // Without an until option this is kNever, and the input stays stuck.
        f.until = until;
        add_stuck(board, desc, f);
    } else {
        fail(desc, "unknown fault (see --help for the list)");
    }
}

// Each value is stored as soon as its item is read, and validate() then judges the finished set,
// so the order of the items doesn't matter to it. When an Error is thrown, timing may already hold
// the values of earlier items. An empty description is refused, since split() still yields one
// empty item.
void apply_timing(camera::Timing& timing, std::string_view desc) {
    std::vector<std::string_view> given;
    for (const auto item : split(desc, ',')) {
        const auto kv = split(item, '=');
        auto bad = [&](std::string_view problem) {
            throw Error(fmt::format("camera timing '{}': {}", desc, problem));
        };
        if (kv.size() != 2) bad(fmt::format("'{}' must be name=value", item));
        if (std::find(given.begin(), given.end(), kv[0]) != given.end())
            bad(fmt::format("{} is given twice; give it once", kv[0]));
        given.push_back(kv[0]);
        std::uint32_t v = 0;
        const auto [p, ec] = std::from_chars(kv[1].data(), kv[1].data() + kv[1].size(), v);
        if (ec == std::errc::result_out_of_range && p == kv[1].data() + kv[1].size())
            bad(fmt::format("{} {} is out of range (at most {})", kv[0], kv[1], std::numeric_limits<std::uint32_t>::max()));
        if (kv[1].empty() || ec != std::errc() || p != kv[1].data() + kv[1].size())
            bad(fmt::format("'{}' is not a whole number", kv[1]));
        // A strobe_ticks of 0 has its own branch ahead of the one that stores it, so the order of
        // these two matters.
        if (kv[0] == "clocks_per_byte") timing.clocks_per_byte = v;
        else if (kv[0] == "strobe_half_clocks") timing.strobe_half_clocks = v;
        else if (kv[0] == "strobe_ticks" && v == 0)
            bad("strobe_ticks must be at least 1 (leave it out for a strobe of strobe_half_clocks)");
        else if (kv[0] == "strobe_ticks") timing.strobe_ticks = v;
        else if (kv[0] == "line_blank_clocks") timing.line_blank_clocks = v;
        else if (kv[0] == "frame_blank_clocks") timing.frame_blank_clocks = v;
        else if (kv[0] == "frame_start_clocks") timing.frame_start_clocks = v;
        else bad(fmt::format("unknown field '{}' (clocks_per_byte, strobe_half_clocks, strobe_ticks, line_blank_clocks, "
                             "frame_blank_clocks, frame_start_clocks)", kv[0]));
    }
    try {
        timing.validate();
    } catch (const std::invalid_argument& e) {
        std::string_view why = e.what();
        // The prefix is 15 characters long; it goes because the new message opens with the same
        // words.
        if (why.starts_with("camera timing: ")) why.remove_prefix(15);
        throw Error(fmt::format("camera timing '{}': {}", desc, why));
    }
}

const char* grammar() {
    // Built on the first call and kept for the life of the program, so the returned pointer stays
    // valid.
    static const std::string text = fmt::format(
        "faults (--fault, repeatable):\n"
        "  camera-absent            no camera on the board\n"
        "  no-camera-clock          {} not connected to the camera\n"
        "  pll-never-locks          the PLL never reports its lock\n"
        "  i2c-refuse-address       the camera does not acknowledge its address\n"
        "  i2c-refuse-byte=K        ... nor data byte K (1 = the register byte)\n"
        "  scl-low=B:TIME           the camera holds SCL low at byte B (0 = address) for TIME or 'forever'\n"
        "  frame-start=LEVEL@F      {} stuck high/low from the blanking before frame F\n"
        "  byte-ready=LEVEL@F:L:K   {} stuck from sample K (1-255) of line L of frame F\n"
        "  line-ready=LEVEL@F:L     {} stuck after line L of frame F (93: after the last)\n"
        "  options after commas: until=TIME (a stuck input lets go), transfer=N (I2C, from 0)\n"
        "  faults add up; two that contradict each other are refused (SCL held at one\n"
        "  byte for two times, an input stuck high and low from one point)\n"
        "  TIME: a number with s, ms, us or ns\n",
        pin_name(BoardPin::CameraClock), pin_name(BoardPin::FrameStart), pin_name(BoardPin::ByteReady),
        pin_name(BoardPin::LineReady));
    return text.c_str();
}

}  // namespace sim::faults
