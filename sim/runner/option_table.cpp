/*
 * Describes the command line's options as one table of rows, each tied to the RunOptions field it
 * fills. field(), choice() and negated() give a row its set, given and show functions from a
 * pointer to that field, so an option other than no-camera needs no code of its own. A text goes
 * through parse_option_text(), which checks it by the row's kind and returns an OptionValue for
 * the row's set to store. check_option_needs() reads the filled RunOptions back through given, so
 * it has to come after the last option is stored: a needed option may stand later on the line.
 */
#include "sim/runner/option_table.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <stdexcept>
#include <cmath>
#include <optional>
#include <type_traits>

#include "sim/board/pins.h"
#include "sim/common/clock.h"
#include "sim/common/input_error.h"
#include "sim/common/picture.h"
#include "sim/faults/faults.h"

namespace sim {

namespace {

// A row's setter, test and text, made from the RunOptions field it fills.
template <class>
struct MemberOf;
// Takes the field's type out of a pointer to member: for a bool field the pointer is of type bool
// RunOptions::*, and type is bool. The general template above has no body, so a pointer to a
// member of another class does not compile.
template <class T>
struct MemberOf<T RunOptions::*> {
    using type = T;
};

template <auto M>
void set_field(RunOptions& o, const OptionValue& v) {
    using T = typename MemberOf<decltype(M)>::type;
    // The condition of the static_assert at the end depends on T, so it fires only when a row is
    // made for a field type that has no branch here, and not for the template as such.
    if constexpr (std::is_same_v<T, bool>) o.*M = v.flag;
    else if constexpr (std::is_same_v<T, std::optional<std::string>> || std::is_same_v<T, std::string>) o.*M = v.text;
    else if constexpr (std::is_same_v<T, std::optional<unsigned>>) o.*M = unsigned(v.whole);
    else if constexpr (std::is_same_v<T, std::optional<std::uint16_t>>) o.*M = std::uint16_t(v.whole);
    else if constexpr (std::is_same_v<T, std::optional<double>>) o.*M = v.seconds;
    else if constexpr (std::is_same_v<T, std::vector<std::string>>) o.*M = v.list;
    else if constexpr (std::is_enum_v<T>) o.*M = T(v.whole);  // a Choice: the index of its text
    else static_assert(sizeof(T) == 0, "a field of a kind the option table does not know");
}

// Judges by the field's value alone. An optional counts as given even when it holds 0, so a
// peripheral wait of 0 is given. An enum is compared with a fresh RunOptions, so a choice that
// spells out the default reads as not given, and so does an empty string or list.
template <auto M>
bool field_given(const RunOptions& o) {
    using T = typename MemberOf<decltype(M)>::type;
    if constexpr (std::is_same_v<T, bool>) return o.*M;
    else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::vector<std::string>>) return !(o.*M).empty();
    else if constexpr (std::is_enum_v<T>) return o.*M != RunOptions{}.*M;
    else return (o.*M).has_value();
}

template <auto M>
std::string show_field(const RunOptions& o) {
    using T = typename MemberOf<decltype(M)>::type;
    // The empty string stands for "not given". The last branch below dereferences an optional, so
    // an enum field would not compile there; choice() brings its own show for that reason.
    if (!field_given<M>(o)) return "";
    if constexpr (std::is_same_v<T, bool>) return "true";
    else if constexpr (std::is_same_v<T, std::string>) return o.*M;
    else if constexpr (std::is_same_v<T, std::vector<std::string>>) return fmt::format("{}", fmt::join(o.*M, " "));
    else return fmt::format("{}", *(o.*M));
}

// A Choice's choices ("lockstep|timed"), one by one, in the order of the
// enum's values.
std::vector<std::string_view> choice_list(std::string_view choices) {
    // The views point into `choices`, which must outlive the list; the rows' texts are constants,
    // so they do.
    std::vector<std::string_view> list;
    // For "best|typical|worst" the bars are at 4 and 12, so the pieces start at 0, 5 and 13. For
    // the last one find() gives npos, and npos - 13 is still far longer than the text, so substr()
    // cuts at its end. An empty text yields one empty piece, not an empty list.
    for (std::size_t start = 0;;) {
        const std::size_t bar = choices.find('|', start);
        list.push_back(choices.substr(start, bar - start));
        if (bar == std::string_view::npos) return list;
        start = bar + 1;
    }
}

// A Choice's text of the field's value.
std::string_view choice_text(std::string_view choices, std::size_t index) { return choice_list(choices)[index]; }

template <auto M>
RunOption field(RunOption r) {
    // The field is a template argument, so each row gets three functions made for it; the name,
    // kind, help and the rest stay as the caller wrote them.
    r.set = set_field<M>;
    r.given = field_given<M>;
    r.show = show_field<M>;
    return r;
}

// A Choice filling an enum field; show() gives the choice's text.
template <auto M, const char* Choices>
RunOption choice(RunOption r) {
    r.choices = Choices;
    r.set = set_field<M>;
    r.given = field_given<M>;
    // The way back from the enum to its text. Unlike show_field() it has no empty answer, so the
    // default shows as well. choice_text() does not check its index, so each value the field can
    // hold needs a text in Choices.
    r.show = [](const RunOptions& o) { return std::string(choice_text(Choices, std::size_t(o.*M))); };
    return r;
}

// A flag that clears the field (`--no-skip` clears skip).
template <auto M>
RunOption negated(RunOption r) {
    // The field must start out true in RunOptions: given holds whenever it is false, and would
    // otherwise report the option with nothing on the command line. A flag of true stores false,
    // which show then prints as "true", the state of the option and not of the field.
    r.set = [](RunOptions& o, const OptionValue& v) { o.*M = !v.flag; };
    r.given = [](const RunOptions& o) { return !(o.*M); };
    r.show = [](const RunOptions& o) { return std::string(o.*M ? "" : "true"); };
    return r;
}

// Named arrays, because a string literal cannot be a template argument of choice(). The order
// carries meaning: "timed" has index 1 and is stored as the enum's value 1, so a choice added or
// moved here needs the same change in the enum.
constexpr char kModes[] = "lockstep|timed";
constexpr char kBounds[] = "best|typical|worst";
constexpr char kDetach[] = "run|end";
constexpr char kEngines[] = "interp|jit";

// --vcd-pins: an example of the I2C wires and the strobes, and the pins
// the default leaves out.
std::string vcd_pins_help() {
    // Both lists come from the board's pin tables, so the help follows them: a pin whose row has
    // default_waveform false appears after "all but" with no edit here.
    std::vector<BoardPin> example = pins_in(PinGroup::I2c), left_out;
    for (BoardPin p : pins_in(PinGroup::CameraStrobes)) example.push_back(p);
    for (const PinRow& r : kPins)
        if (!r.default_waveform) left_out.push_back(r.pin);
    return fmt::format("pins of the waveform, e.g. {} (default: all but {})", pin_list_text(example),
                       pin_list_text(left_out));
}

std::vector<RunOption> make_table() {
    using K = OptionKind;
    using O = RunOptions;
    // Written by hand because the field lies inside o.board, and a pointer to a member of
    // RunOptions cannot reach into a nested struct. The sense is turned round as in negated(): the
    // option is given when the camera is absent.
    RunOption no_camera{.name = "no-camera", .kind = K::Flag, .help = "a board without a camera"};
    no_camera.set = [](O& o, const OptionValue& v) { o.board.camera_present = !v.flag; };
    no_camera.given = [](const O& o) { return !o.board.camera_present; };
    no_camera.show = [](const O& o) { return std::string(o.board.camera_present ? "" : "true"); };
    // A name in `needs` must be the name of a row in this table, since check_option_needs() uses
    // what it finds without testing for null.
    return {
        field<&O::scene>({.name = "scene", .kind = K::Text,
                          .help = "what the camera sees: a PNG, JPEG, PGM/PPM, a raw stream of one or more frames, a "
                                  "folder of those (one per captured frame, by name), or pattern:gradient|bars|checker|testcard",
                          .input = true, .show_default = true}),
        field<&O::scene_raw>({.name = "scene-raw", .kind = K::Text,
                              .help = "a raw stream of one or more frames of 94 x 256 camera bytes, taken as it stands",
                              .excludes = "scene", .input = true}),
        choice<&O::mode, kModes>({.name = "mode", .kind = K::Choice,
                                  .help = "camera timing: lockstep (every read gets the next byte) or timed",
                                  .show_default = true}),
        field<&O::frames>({.name = "frames", .kind = K::Count, .help = "stop after this many frames (default 1)"}),
        field<&O::expect>({.name = "expect", .kind = K::Text,
                           .help = "exit 1, saying why, unless the run meets each of a list: exact (the capture took "
                                   "every byte of the frames it read once, as presented), frames (it captured the "
                                   "frames asked for, whatever stopped it); e.g. exact,frames"}),
        field<&O::max_time>({.name = "max-time", .kind = K::Seconds,
                             .help = "stop after this much simulated time: seconds, or a number with s, ms, us or ns "
                                     "(default 10 s, or 1 s per frame asked for)"}),
        no_camera,
        negated<&O::skip>({.name = "no-skip", .kind = K::Flag,
                           .help = "execute every wait instead of skipping ahead (same results, slower)"}),
        choice<&O::timing, kBounds>({.name = "timing", .kind = K::Choice,
                                     .help = "cycle costs the manual gives as ranges (refill P 1-3, ISB 1+P, CPSID/CPSIE/MRS/MSR "
                                             "1-2, DMB/DSB's drain 0-1, multiplies, divides 2-12, unaligned stores, "
                                             "a continued LDM/STM's restart 1-2, IT folding): best (lowest), "
                                             "typical, or worst (highest; peripheral transfers wait 1 cycle unless "
                                             "--peripheral-wait says otherwise)",
                                     .show_default = true}),
        field<&O::peripheral_wait>(
            {.name = "peripheral-wait", .kind = K::Count,
             .help = fmt::format("wait cycles of every peripheral transfer, 0 to {}, under any --timing (default: 0, or "
                                 "1 under worst). The model's assumption: the manual leaves it to the chip, and this "
                                 "family's successor documents APB GPIO changing every two clocks",
                                 core::kMaxPeripheralWait),
             .least = 0, .most = core::kMaxPeripheralWait}),
        choice<&O::engine, kEngines>({.name = "engine", .kind = K::Choice,
                                      .help = "interp (the interpreter, the reference) or jit (blocks translated to "
                                              "x86-64 code: the same cycles, instructions and outputs, faster; the "
                                              "default where it is built, x86-64 hosts)",
                                      .show_default = true}),
        field<&O::out_png>({.name = "out-png", .kind = K::Text, .help = "the frame as PNG; with %03d in the name, every frame"}),
        field<&O::out_pgm>({.name = "out-pgm", .kind = K::Text, .help = "the last frame as PGM; with %03d in the name, every frame"}),
        field<&O::out_raw>({.name = "out-raw", .kind = K::Text, .help = fmt::format("the last frame buffer, {} bytes; with %03d in the name, every frame", kPictureBytes)}),
        field<&O::json>({.name = "json", .kind = K::Text, .help = "the run summary as JSON"}),
        field<&O::vcd>({.name = "vcd", .kind = K::Text,
                        .help = "a waveform of the board's pins (Value Change Dump), and beside it a GTKWave save "
                                "file (.gtkw) with the pins grouped"}),
        field<&O::vcd_pins>({.name = "vcd-pins", .kind = K::Text,
                             .help = vcd_pins_help(), .needs = "vcd"}),
        field<&O::vcd_window>({.name = "vcd-window", .kind = K::Text,
                               .help = "time window of the waveform, FROM:TO, e.g. 1ms:3ms", .needs = "vcd"}),
        field<&O::vcd_max_size>({.name = "vcd-max-size", .kind = K::Text,
                                 .help = "stop the waveform (with a warning) before the file would pass this size, e.g. 100M (default 1G)",
                                 .needs = "vcd"}),
        field<&O::vcd_timescale>({.name = "vcd-timescale", .kind = K::Text,
                                  .help = "time unit of the waveform, e.g. 10ns (default: the coarsest in which every "
                                          "edge is exact, else 1 ns, rounding each edge by at most 1/3 ns)",
                                  .needs = "vcd"}),
        field<&O::vcd_bus>({.name = "vcd-bus", .kind = K::Flag,
                            .help = data_bus_name() + " also as an 8-bit VCD vector (GTKWave reads it; libsigrok 0.5 stops at it)",
                            .needs = "vcd"}),
        field<&O::trace>({.name = "trace", .kind = K::Text,
                          .help = "trace insn (instructions, disassembled), mmio (register accesses), exc (exceptions), "
                                  "i2c (transfers), or all; a file name last, else to the output: e.g. "
                                  "insn,mmio,out/run.trace"}),
        field<&O::trace_window>({.name = "trace-window", .kind = K::Text,
                                 .help = "time window of the trace, FROM:TO, e.g. 2ms:2.5ms", .needs = "trace"}),
        field<&O::trace_max_size>({.name = "trace-max-size", .kind = K::Text,
                                   .help = "stop the trace (with a warning) before the file would pass this size, e.g. 100M (default 1G)",
                                   .needs = "trace"}),
        field<&O::gdb>({.name = "gdb", .kind = K::Port,
                        .help = "serve the GDB remote protocol on 127.0.0.1:PORT (0: any free port; the port is said "
                                "on standard error); the run records as a free run does, and ends at the --frames "
                                "or --max-time given"}),
        field<&O::gdb_keep>({.name = "gdb-keep", .kind = K::Flag,
                             .help = "with --gdb: serve the next debugger after one detaches (the target, running "
                                     "on, stops for it)",
                             .needs = "gdb"}),
        choice<&O::gdb_detach, kDetach>({.name = "gdb-detach", .kind = K::Choice,
                                         .help = "with --gdb, when gdb detaches or quits: run (the target runs on to "
                                                 "the run's limits, as a board does) or end (the run ends there)",
                                         .needs = "gdb", .show_default = true}),
        field<&O::serve_port>({.name = "serve", .kind = K::Port,
                               .help = "show the run live in a browser at http://127.0.0.1:PORT/ (0 picks a port); the "
                                       "page stays up after the run until Ctrl-C"}),
        field<&O::realtime>({.name = "realtime", .kind = K::Factor,
                             .help = "pace the run to X times real time, --realtime=X (alone: 1; 0: unpaced); not "
                                     "given: real time while a page of --serve is open, else unpaced"}),
        field<&O::i2c_log>({.name = "i2c-log", .kind = K::Flag, .help = "print each I2C transfer as it ends"}),
        field<&O::preview>({.name = "preview", .kind = K::Flag, .help = "print the frame in the terminal"}),
        field<&O::quiet>({.name = "quiet", .kind = K::Flag, .help = "print nothing but errors", .short_name = "-q"}),
        field<&O::fault>({.name = "fault", .kind = K::List, .help = "inject a fault (repeatable); see the list below"}),
        field<&O::camera_timing>({.name = "camera-timing", .kind = K::Text,
                                  .help = "camera timing in camera clocks, e.g. clocks_per_byte=2,strobe_half_clocks=1"}),
        negated<&O::watch_memory>({.name = "no-memory-watch", .kind = K::Flag,
                                   .help = "do not check the firmware's writes against its own RAM"}),
    };
}

// Reads an unsigned number that must fill the whole text and not pass `most`. `what` ends the
// error message, as in "is not a whole number".
std::uint64_t whole_number(const RunOption& row, const std::string& text, std::uint64_t most, const char* what) {
    std::uint64_t v = 0;
    const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // from_chars stops at the first character that does not fit, so success alone is not enough:
    // "12x" gives 12 with p at the x, and is refused. A minus sign or a leading space fails at
    // once, a number beyond 64 bits comes back as an error code, and 70000 for a port falls to the
    // last test.
    if (text.empty() || ec != std::errc() || p != text.data() + text.size() || v > most)
        throw InputError(fmt::format("--{}: '{}' is not {}", row.name, text, what));
    return v;
}

}  // namespace

std::span<const RunOption> run_options() {
    // Built at the first call, once even if several threads ask together, and constant from then
    // on, so the span and the row pointers from find_run_option() stay good for the rest of the
    // program.
    static const std::vector<RunOption> table = make_table();
    return table;
}

// Looks for the long name without its dashes, as the rows hold it ("max-time"). Short names such
// as "-q" are not searched, and null means that no row matches.
const RunOption* find_run_option(std::string_view name) {
    for (const RunOption& r : run_options())
        if (r.name == name) return &r;
    return nullptr;
}

std::string choices_in_words(const RunOption& row) {
    const std::vector<std::string_view> list = choice_list(row.choices);
    std::string words;
    // The separator goes before each choice but the first: "best|typical|worst" becomes "best,
    // typical or worst", and "run|end" becomes "run or end".
    for (std::size_t i = 0; i < list.size(); ++i)
        words += fmt::format("{}{}", i == 0 ? "" : i + 1 == list.size() ? " or " : ", ", list[i]);
    return words;
}

// Text that is a number to its last character returns at once, so "2.5" is 2.5 s. "1ms" leaves
// "ms" unread and goes on to the duration parser, whose ticks come back as 0.001. A failure there
// is thrown again as std::invalid_argument without an option's name, which parse_option_text()
// puts in front.
double parse_seconds(std::string_view text) {
    // Plain seconds as they are; with a unit through the tick clock,
    // exactly as the fault descriptions take a time.
    double s = 0;
    const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), s);
    if (!text.empty() && ec == std::errc() && p == text.data() + text.size()) return s;
    Ticks t = 0;
    try {
        t = faults::parse_duration(text);
    } catch (const faults::Error& e) {
        throw std::invalid_argument(e.what());
    }
    // kNever marks the absence of a limit, so turning it into seconds would give a huge number
    // that means nothing.
    if (t == kNever) throw std::invalid_argument("must be a time, not forever");
    return ticks_to_seconds(t);
}

// The match is exact, case included. The position found is also the value set_field() casts to the
// enum: "jit" in "interp|jit" gives 1.
std::optional<std::size_t> choice_index(const RunOption& row, std::string_view text) {
    const std::vector<std::string_view> list = choice_list(row.choices);
    const auto it = std::find(list.begin(), list.end(), text);
    if (it == list.end()) return std::nullopt;
    return std::size_t(it - list.begin());
}

// Fills only the part of the OptionValue that belongs to the row's kind and leaves the others as
// constructed; nothing is stored in RunOptions yet. Bad text throws InputError with the option's
// name in it, so the message can be shown as it is.
OptionValue parse_option_text(const RunOption& row, const std::string& text) {
    OptionValue v;
    switch (row.kind) {
    case OptionKind::Text: v.text = text; break;
    case OptionKind::Count:
        v.whole = whole_number(row, text, std::numeric_limits<unsigned>::max(), "a whole number");
        break;
    case OptionKind::Port:
        v.whole = whole_number(row, text, 65535, "a port number (0 to 65535; 0 takes any free port)");
        break;
    case OptionKind::Seconds:
        try {
            v.seconds = parse_seconds(text);
        } catch (const std::invalid_argument& e) {
            throw InputError(fmt::format("--{}: {}", row.name, e.what()));
        }
        break;
    case OptionKind::Choice:
        // set_field() stores the index in whole; the text is kept beside it.
        if (const auto i = choice_index(row, text)) {
            v.text = text;
            v.whole = *i;
            break;
        }
        throw InputError(fmt::format("--{}: '{}' must be {}", row.name, text, choices_in_words(row)));
    case OptionKind::Factor: {
        // Empty text is the option written alone: --realtime without a number means a factor of 1.
        if (text.empty()) {
            v.seconds = 1;
            break;
        }
        const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v.seconds);
        // The test is !(x >= 0) and not x < 0 so that nan, which from_chars accepts, fails as
        // well. It reads "inf" too, which isfinite() refuses, while 0 passes as a valid factor.
        if (ec != std::errc() || p != text.data() + text.size() || !(v.seconds >= 0) || !std::isfinite(v.seconds))
            throw InputError(fmt::format("--{}: '{}' is not a factor (a number of at least 0)", row.name, text));
        break;
    }
    // Getting here is a mistake in the calling code and not in the user's input, hence logic_error
    // where the other cases throw InputError.
    case OptionKind::Flag:
    case OptionKind::List: throw std::logic_error("parse_option_text: a flag or a list has no single text");
    }
    return v;
}

// Stops at the first row, in table order, that is given without the one it needs: --vcd-pins
// without --vcd is refused. As given() goes by the field's value, a --gdb-detach that names the
// default passes without --gdb.
void check_option_needs(const RunOptions& o) {
    for (const RunOption& r : run_options()) {
        if (r.needs.empty() || !r.given(o)) continue;
        if (!find_run_option(r.needs)->given(o)) throw InputError(fmt::format("--{}: only with --{}", r.name, r.needs));
    }
}

}  // namespace sim
