/*
 * Turns the options of a run into a RunPlan, or refuses them with an InputError that in most cases
 * names the option at fault. make_plan() drives the helpers, which either throw or fill in part of
 * the plan. Later steps read what earlier ones stored: check_outputs() needs the frame count, the
 * numbered patterns and the trace options, and check_profile() needs the profile read from the
 * ELF. Range checks and output names come before the scene and the firmware are loaded, so a
 * mistyped option is reported without that work.
 */
#include "sim/runner/plan.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <tuple>
#include <filesystem>

#include "sim/common/file_error.h"
#include "sim/faults/faults.h"
#include "sim/output/atomic_file.h"
#include "sim/output/frame_output.h"
#include "sim/output/gtkw.h"
#include "sim/runner/option_table.h"
#include "sim/runner/output_check.h"
#include "sim/scene/scene.h"

namespace sim {

namespace {

namespace fs = std::filesystem;

// Without --max-time: 10 s, or a second of simulated time per frame asked
// for when that is more (ten times the frame period of the default camera
// timing, so a slowed camera still gets its frames).
constexpr double kDefaultMaxTimeS = 10.0, kSecondsPerFrame = 1.0;
constexpr double kLongestRunS = 1e6;  // keeps the limit in ticks far from overflow

// One output as the user named it. The option is a bare pointer to a string literal, so it needs
// no owner.
struct Output {
    const char* option;
    std::string path;
};

// An option that was not given yields no entry, but one given an empty name does, so that
// check_output() can refuse it. A trace without a file goes to the run's own output and so has no
// name to check.
std::vector<Output> outputs_of(const RunOptions& o, const std::optional<trace::Options>& trace) {
    std::vector<Output> v;
    if (trace && !trace->file.empty()) v.push_back({"--trace", trace->file});
    const std::pair<const char*, const std::optional<std::string>*> all[] = {
        {"--out-png", &o.out_png}, {"--out-pgm", &o.out_pgm}, {"--out-raw", &o.out_raw},
        {"--json", &o.json},       {"--vcd", &o.vcd}};
    for (const auto& [option, path] : all)
        if (*path) v.push_back({option, **path});
    return v;
}

void check_output(const Output& out) {
    if (out.path.empty()) throw InputError(fmt::format("{}: the file name is empty", out.option));
    if (out.path == "-") {  // standard output, for the text outputs
        // Wrapped in string_view to compare the text; == on two char pointers would compare
        // addresses.
        if (std::string_view(out.option) == "--json" || std::string_view(out.option) == "--vcd") return;
        throw InputError(fmt::format("{}: - (standard output) is only for --json and --vcd", out.option));
    }
    const fs::path p(out.path);
    // "x.png" has an empty parent path, which stands for the working folder; "out/x.png" gives
    // "out".
    const fs::path dir = p.parent_path().empty() ? fs::path(".") : p.parent_path();
    std::error_code ec;
    if (!fs::is_directory(dir, ec))
        throw InputError(fmt::format("{}: {}: folder '{}' does not exist (`mkdir -p {}` makes it)", out.option,
                                     out.path, dir.string(), dir.string()));
    // Making a file in a folder takes both write and search permission on it.
    if (::access(dir.c_str(), W_OK | X_OK) != 0)
        throw InputError(fmt::format("{}: {}: folder '{}' is not writable", out.option, out.path, dir.string()));
    // With the error_code overload a name that does not exist yet is simply not a folder, so a new
    // file passes.
    if (fs::is_directory(p, ec)) throw InputError(fmt::format("{}: {}: is a folder", out.option, out.path));
    try {
        output::resolve_output(out.path);  // a read-only file, a socket, too many links: refused before the run
    } catch (const output::Error& e) {
        throw InputError(fmt::format("{}: {}", out.option, e.what()));
    }
}

// The GTKWave save file the session writes beside a waveform that is a file
// of its own (none beside standard output, a device or a FIFO); it must be
// a new or a regular file, as a FIFO there would stall the run's end.
std::optional<std::string> gtkw_of(const RunOptions& o) {
    // "-" is ruled out before resolve_output() could take it for a file name. check_output() has
    // already resolved the same name by the time this runs.
    if (!o.vcd || *o.vcd == "-" || output::resolve_output(*o.vcd).kind != output::OutputKind::Replace) return std::nullopt;
    const std::string gtkw = output::gtkw_path_for(*o.vcd);
    try {
        // Thrown inside the try so that it gets the same "--vcd (its GTKWave save file)" prefix as
        // an error from resolve_output() itself.
        if (output::resolve_output(gtkw).kind != output::OutputKind::Replace)
            throw output::Error(gtkw, "is not a regular file; give the waveform another name");
    } catch (const output::Error& e) {
        throw InputError(fmt::format("--vcd (its GTKWave save file): {}", e.what()));
    }
    return gtkw;
}

// The files the run reads: none of them may be an output.
std::vector<NamedInput> inputs_of(const RunOptions& o) {
    std::vector<NamedInput> in = {{"the firmware", o.firmware}};
    if (o.scenario) in.push_back({"the scenario", *o.scenario});
    // One source of the scene counts: the raw stream first, then the files a scenario listed, then
    // the scene's own name. A "pattern:" scene reads no file, so it adds no input. A folder's name
    // goes into the description because the output check reports "a file of the scene folder
    // pics".
    if (o.scene_raw) in.push_back({"the scene", *o.scene_raw});
    else if (!o.scene_files.empty())
        for (const std::string& f : o.scene_files) in.push_back({"a scene of the scenario", f});
    else if (o.scene.rfind("pattern:", 0) != 0)
        in.push_back({fs::is_directory(o.scene) ? "the scene folder " + o.scene : "the scene", o.scene});
    return in;
}

// Every output at once: each on its own, then against each other and the
// inputs, the waveform's save file and each numbered frame included.
void check_outputs(const RunOptions& o, const RunPlan& p) {
    // Each output passes alone first, so the comparison that follows works on names whose folders
    // exist.
    const auto outs = outputs_of(o, p.trace);
    for (const Output& out : outs) check_output(out);
    // Under a debugger without --frames the run takes as many frames as it is let.
    const unsigned long last = o.gdb && !o.frames ? kOpenEnded : p.frames;
    std::vector<NamedOutput> named;
    // A numbered output carries its pattern with the last frame: "f-%d.png" with 3 frames stands
    // for f-1.png to f-3.png. Others carry 0.
    for (const Output& out : outs) {
        const bool numbered = std::any_of(p.numbered.begin(), p.numbered.end(),
                                          [&](const RunPlan::FrameFiles& f) { return f.option == out.option; });
        named.push_back({out.option, out.path, "", numbered, numbered ? last : 0});
    }
    if (const auto gtkw = gtkw_of(o)) named.push_back({"--vcd", *gtkw, "its GTKWave save file", false, 0});
    check_outputs_against_inputs(inputs_of(o), named);
    if (o.out_png && output::format_from_path(*o.out_png) != output::FrameFormat::Png)
        throw InputError("--out-png: " + *o.out_png + ": the name must end in .png");
    if (o.out_pgm && output::format_from_path(*o.out_pgm) != output::FrameFormat::Pgm)
        throw InputError("--out-pgm: " + *o.out_pgm + ": the name must end in .pgm");
    if (o.out_raw) output::format_from_path(*o.out_raw);
}

// Looks at the option values alone and loads nothing, so it can run before all else. set_limits()
// relies on the range of --max-time checked here.
void check_options(const RunOptions& o) {
    if (o.frames && *o.frames == 0) throw InputError("--frames: must be at least 1");
    // Written as a negated range so that a NaN, which fails every comparison, is refused too.
    if (o.max_time && !(*o.max_time > 0 && *o.max_time <= kLongestRunS))
        throw InputError(fmt::format("--max-time: must be more than 0 and at most {:g} seconds", kLongestRunS));
    if (o.engine == Cpu::Engine::Jit && !Cpu::jit_available())
        throw InputError("--engine jit: this simulator was built without the translator (x86-64 hosts only); use --engine interp");
    if (o.peripheral_wait && *o.peripheral_wait > core::kMaxPeripheralWait)
        throw InputError(fmt::format("--peripheral-wait: {} wait cycles; at most {}", *o.peripheral_wait, core::kMaxPeripheralWait));
    check_option_needs(o);  // --vcd-window only with --vcd, and the like: from the option table
    if (o.scene.empty() && !o.scene_raw) throw InputError("--scene: the name is empty");
    if (o.scene_raw && o.scene_raw->empty()) throw InputError("--scene-raw: the file name is empty");
}

// Expects p.board to be the copy of the options' board already; the faults and the camera timing
// are applied on top of it. A scene that the board already holds is kept, unless --scene-raw
// replaces it.
void load_scene(const RunOptions& o, RunPlan& p) {
    p.board.camera_mode = o.mode;
    p.board.record_pin_history = o.vcd.has_value();
    for (const auto& f : o.fault) faults::apply(p.board, f);
    if (!o.camera_timing.empty()) faults::apply_timing(p.board.timing, o.camera_timing);
    if (o.scene_raw) {
        p.board.scene = scene::read_raw(*o.scene_raw);
        const std::size_t frames = p.board.scene.size() / scene::kStreamBytes;
        p.board.scene_names.clear();
        // The names match the frames by index: a stream of one frame is "s.raw", one of two gives
        // "s.raw#0" and "s.raw#1".
        for (std::size_t k = 0; k < frames; ++k)
            p.board.scene_names.push_back(frames == 1 ? *o.scene_raw : fmt::format("{}#{}", *o.scene_raw, k));
    } else if (p.board.scene.empty()) {
        p.board.scene_names.clear();
        p.board.scene = scene::load(o.scene, &p.board.scene_names);
    }
    p.scene_name = o.scene_raw ? *o.scene_raw : o.scene;
}

// What the run needs of the firmware profile, asked for by the options.
void check_profile(const RunOptions& o, const RunPlan& p) {
    // The first option in this order is the one the error names. The message quotes the profile's
    // last note, so read_profile() must leave one whenever has_frames() is false.
    const char* needs = o.out_png ? "--out-png" : o.out_pgm ? "--out-pgm" : o.out_raw ? "--out-raw"
                        : o.preview ? "--preview" : o.frames ? "--frames" : nullptr;
    if (needs && !p.profile.has_frames())
        throw InputError(fmt::format("{}: {} needs the camera firmware's frame buffer and frame end ({})", o.firmware,
                                     needs, p.profile.notes.back()));
}

void set_limits(const RunOptions& o, RunPlan& p) {
    p.frames = o.frames.value_or(1);
    p.frames_asked = o.frames.has_value();
    // An explicit --max-time wins. Else 30 frames give 30 s, 3 frames still give 10 s, and no
    // --frames gives 10 s.
    p.time_limit_s = o.max_time.value_or(std::max(kDefaultMaxTimeS, p.frames_asked ? p.frames * kSecondsPerFrame : 0));
    // Rounded, not cut, so a product that lands just under a whole tick does not lose one.
    p.time_limit = Ticks(std::llround(p.time_limit_s * double(kTicksPerSecond)));
}

// --expect's list: known names, each once.
std::vector<std::string> expectations(const std::string& text) {
    std::vector<std::string> list;
    std::size_t start = 0;
    // The <= lets an empty last entry be seen: "exact," has size 6, the second pass starts at 6,
    // reads "" and refuses it. "exact,frames" ends with start at 13, past its size of 12. An empty
    // text is refused the same way.
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find(',', start), text.size());
        const std::string one = text.substr(start, end - start);
        if (one != "exact" && one != "frames")
            throw InputError(fmt::format("--expect: '{}' is not an expectation (exact, frames)", one));
        if (std::find(list.begin(), list.end(), one) != list.end())
            throw InputError(fmt::format("--expect: {} is given twice", one));
        list.push_back(one);
        start = end + 1;
    }
    return list;
}

// Each waveform option's error names its option.
template <class F>
auto for_option(const char* option, F f) {
    // Only a FileError is reworded; anything else f throws passes through as it is.
    try {
        return f();
    } catch (const FileError& e) {
        throw InputError(std::string(option) + ": " + e.what());
    }
}

// An option that is not given leaves the default of its VcdOptions field in place.
std::optional<output::VcdOptions> vcd_options(const RunOptions& o) {
    if (!o.vcd) return std::nullopt;
    output::VcdOptions v;
    if (o.vcd_window) v.window = for_option("--vcd-window", [&] { return output::parse_time_window(*o.vcd_window); });
    if (o.vcd_max_size)
        v.max_bytes = for_option("--vcd-max-size", [&] { return output::parse_byte_size(*o.vcd_max_size); });
    if (o.vcd_timescale)
        v.timescale = for_option("--vcd-timescale", [&] { return output::parse_timescale(*o.vcd_timescale); });
    if (o.vcd_pins) {
        v.pins = for_option("--vcd-pins", [&] { return output::parse_pin_list(*o.vcd_pins); });
    } else {
        for (BoardPin p : default_waveform_pins()) v.pins.push_back(pin_name(p));
    }
    // Needed because the parser's list is not yet matched against the board; it runs over the
    // default pins as well.
    for (const std::string& pin : v.pins)
        if (!pin_named(pin)) throw InputError(fmt::format("--vcd-pins: the board has no pin {}", pin));
    if (o.vcd_bus) {
        output::VcdBus bus{data_bus_name(), {}};
        // The order of the members is the order of the bus's bits, highest first.
        for (BoardPin p : data_bus_msb_first()) bus.members.push_back(pin_name(p));
        v.buses.push_back(std::move(bus));
    }
    std::vector<output::VcdSignal> signals;
    for (BoardPin p : kAllBoardPins) signals.push_back({pin_name(p), false});
    // Comes last because the writer's check takes the finished options, with their pins, buses and
    // size limit, and every pin of the board.
    for_option("--vcd-max-size", [&] {
        output::VcdWriter::check(*o.vcd, signals, v);
        return 0;
    });
    return v;
}

std::optional<trace::Options> trace_options(const RunOptions& o) {
    if (!o.trace) return std::nullopt;
    trace::Options t = for_option("--trace", [&] { return trace::parse(*o.trace); });
    if (t.file == "-") throw InputError("--trace: leave the file out to trace to the output");
    // Trace lines without a file share the output, where they would break up a summary or waveform
    // sent to "-".
    if (t.file.empty() && ((o.json && *o.json == "-") || (o.vcd && *o.vcd == "-")))
        throw InputError("--trace: give it a file: the output carries the summary or the waveform");
    if ((t.categories & trace::kInsn) && o.gdb)
        throw InputError("--trace: insn is not traced under --gdb (the debugger steps the core); mmio, exc and i2c are");
    if (o.trace_window) t.window = for_option("--trace-window", [&] { return output::parse_time_window(*o.trace_window); });
    if (o.trace_max_size)
        t.max_bytes = for_option("--trace-max-size", [&] { return output::parse_byte_size(*o.trace_max_size); });
    // Tested after the option is applied, so the default limit is held to it as well.
    if (t.max_bytes < trace::kCutLine.size())
        throw InputError(fmt::format("--trace-max-size: {} bytes leave no room for the line that says where the trace "
                                     "stops; at least {}", t.max_bytes, trace::kCutLine.size()));
    return t;
}

}  // namespace

RunPlan make_plan(const RunOptions& o) {
    RunPlan p;
    p.options = o;
    // A second copy: load_scene() changes this board, while the one inside p.options stays as it
    // was given.
    p.board = o.board;
    try {
        check_options(o);
        set_limits(o, p);
        // Must come before check_outputs(), which looks in p.numbered to tell a pattern from a
        // plain name.
        for (const auto& [option, path, format] : {std::tuple{"--out-png", &o.out_png, output::FrameFormat::Png},
                                                   std::tuple{"--out-pgm", &o.out_pgm, output::FrameFormat::Pgm},
                                                   std::tuple{"--out-raw", &o.out_raw, output::FrameFormat::Raw}})
            if (*path && output::is_numbered_pattern(**path)) p.numbered.push_back({option, **path, format});
        p.trace = trace_options(o);
        check_outputs(o, p);
        p.vcd = vcd_options(o);
        if (o.expect) p.expect = expectations(*o.expect);
        load_scene(o, p);
        p.image = elf::load(o.firmware);
        p.profile = read_profile(p.image);
        check_profile(o, p);
    } catch (const FileError& e) {  // the ELF, the scene, an output name
        throw InputError(e.what());
    } catch (const std::invalid_argument& e) {  // a fault description
        throw InputError(e.what());
    }
    // Set only when the watch was asked for; with --no-memory-watch the field is left alone.
    if (o.watch_memory && p.profile.ram_source == FirmwareProfile::RamSource::None)
        p.watch_off = "off: the image places nothing in SRAM and its stack is not in SRAM";
    return p;
}

}  // namespace sim
