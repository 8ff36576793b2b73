/*
 * Turns a finished run into its three results: the JSON summary, the terminal report and the files
 * of the last frame. run() calls write_frame_files() first, then summary_of() with the names of
 * the files written so far, and last print_report(), unless the run is quiet. The summary's own
 * file joins the list only after the summary is made, so the report can name it and the summary's
 * "outputs" does not. The helpers each shape one part of the record, and notes_of() serves both
 * summary and report, so the two give the same notes. The plan and the record are only read here.
 */
#include "sim/runner/render.h"

#include <fmt/format.h>

#include <algorithm>

#include "sim/output/frame_output.h"

namespace sim {

namespace {

using nlohmann::json;
using output::Summary;

double seconds(Ticks t) { return ticks_to_seconds(t); }

// The address is given without the read/write bit, unlike the --i2c-log line, which shifts it and
// adds that bit: address 0x21 stands here as "0x21", and in the log as START 42 for a write or 43
// for a read.
json transfer_json(const signal::I2cTransfer& t) {
    // Both lists start as json::array() because a default json value is null: a transfer that
    // ended after its address must still give [] for "data" and "ack".
    json acks = json::array();
    for (bool a : t.ack) acks.push_back(a);
    json data = json::array();
    for (auto b : t.data) data.push_back(fmt::format("0x{:02X}", b));
    return {{"address", fmt::format("0x{:02X}", t.address)},
            {"rw", t.read ? "R" : "W"},
            {"address_ack", t.address_ack},
            {"data", data},
            {"ack", acks},
            {"stop", t.stop},
            {"start_s", seconds(t.start)},
            {"end_s", seconds(t.end)}};
}

json fidelity_json(const camera::Fidelity& f) {
    json frames = json::array();
    for (const auto& fr : f.frames) {
        json bad_lines = json::array();
        for (std::size_t l = 0; l < fr.lines.size(); ++l) {
            const auto& line = fr.lines[l];
            // Only lines with bytes taken twice or more, or missed, are listed, by their index
            // from 0. Bytes read wrong do not put a line here, so a frame can have mismatches and
            // still an empty "lines_not_exact".
            if (line.multiple || line.missed)
                bad_lines.push_back({{"line", l}, {"once", line.once}, {"multiple", line.multiple}, {"missed", line.missed}});
        }
        // A scene without a name gives null, not "". Both branches are made json so that the
        // conditional has one type.
        const json name = fr.scene_name.empty() ? json(nullptr) : json(fr.scene_name);
        frames.push_back({{"frame", fr.frame}, {"scene", fr.scene}, {"scene_name", name}, {"complete", fr.complete},
                          {"reads", fr.reads}, {"once", fr.once},
                          {"multiple", fr.multiple}, {"missed", fr.missed}, {"mismatches", fr.mismatches},
                          {"lines_not_exact", bad_lines}});
    }
    return {{"exact", f.exact()}, {"bytes_once", f.once}, {"bytes_multiple", f.multiple}, {"bytes_missed", f.missed},
            {"mismatches", f.mismatches}, {"stray_reads", f.stray_reads}, {"total_reads", f.total_reads},
            {"frames", frames}, {"frames_omitted", f.frames_omitted}};
}

// "first" stays null when there was no stray write, and "lowest_sp" is null when none was
// recorded. The size of the stack is not given here; only the report's watch_line() prints it.
json watch_json(const WatchRecord& w) {
    json first = nullptr;
    if (w.first)
        first = {{"address", Summary::hex32(w.first->addr)}, {"size", w.first->size},
                 {"value", Summary::hex32(w.first->value)}, {"pc", Summary::hex32(w.first->pc)},
                 {"function", w.first_function}, {"time_s", seconds(w.first->time)}};
    return {{"watching", w.watching}, {"stray_writes", w.stray_writes}, {"first", first}, {"stack_overflow", w.stack_overflow},
            {"stack_high_water", w.stack_high_water},
            {"lowest_sp", w.lowest_sp ? json(Summary::hex32(*w.lowest_sp)) : json(nullptr)}};
}

// Each list is set to an empty array before anything is appended, so its key is there even when
// the run recorded nothing. The camera lists are set without a camera too; "camera.present" tells
// the two cases apart.
void set_board(Summary& s, const RunRecord& r) {
    s.set("i2c", json::array());
    for (const auto& t : r.i2c) s.append("i2c", transfer_json(t));
    s.set("pb0_clock", json::array());
    // A span still open has kNever as its end and is closed at the end of the run: one that starts
    // at 0.001 s in a run of 0.5 s gets "end_s" 0.5. Spans at 0 Hz are kept here, while the report
    // leaves them out.
    for (const auto& span : r.pb0_clock)
        s.append("pb0_clock", {{"start_s", seconds(span.start)},
                               {"end_s", span.end == kNever ? seconds(r.end) : seconds(span.end)},
                               {"hz", span.hz}, {"duty", span.duty}});
    s.set("camera.present", r.camera_present);
    s.set("camera.register_writes", json::array());
    for (const auto& w : r.camera_writes)
        s.append("camera.register_writes", {{"time_s", seconds(w.time)}, {"register", fmt::format("0x{:02X}", w.reg)},
                                            {"value", fmt::format("0x{:02X}", w.value)}});
    s.set("camera.parameters", json::array());
    // The mode's default is the run's (timed), not the bare board's
    // (lockstep, which the firmware tests use).
    for (const auto& p : r.parameters)
        s.append("camera.parameters",
                 {{"name", p.name}, {"value", p.value},
                  {"default", p.name == "camera.mode" ? camera::mode_name(RunOptions{}.mode) : p.default_value},
                  {"unit", p.unit}});
    s.set("device_reports", json::array());
    // Once per kind of bad or unmodelled access: the first time it happened
    // (a count would depend on how much of a wait was skipped).
    for (const auto& d : r.device_reports)
        s.append("device_reports", {{"device", d.device}, {"issue", periph::issue_name(d.issue)},
                                    {"what", d.what}, {"first_s", seconds(d.first)}});
    // Bus reports share the list under the device name "bus" but have no "issue" or "first_s", so
    // a reader must not count on those two keys.
    for (const auto& b : r.bus_reports) s.append("device_reports", {{"device", "bus"}, {"what", b}});
}

// Picks the unit by size: 12000000 gives "12.0000 MHz", 32768 gives "32.768 kHz" and 50 gives
// "50.00 Hz".
std::string rate(double hz) {
    if (hz >= 1e6) return fmt::format("{:.4f} MHz", hz / 1e6);
    if (hz >= 1e3) return fmt::format("{:.3f} kHz", hz / 1e3);
    return fmt::format("{:.2f} Hz", hz);
}

// The line carries its own newline, so the caller adds none. With no stray write, and 512 bytes
// used of 1024, it reads "memory watch: no stray write, stack 512 of 1024 bytes".
std::string watch_line(const WatchRecord& w) {
    std::string what = "no stray write";
    if (w.first)
        what = fmt::format("{} stray write{} (first: {} bytes at {} by {} {})", w.stray_writes,
                           w.stray_writes == 1 ? "" : "s", w.first->size, Summary::hex32(w.first->addr),
                           Summary::hex32(w.first->pc), w.first_function);
    return fmt::format("memory watch: {}, stack {} of {} bytes{}\n", what, w.stack_high_water, w.stack_size,
                       w.stack_overflow ? ", OVERFLOW" : "");
}

// What the run could not do for this image, and why.
std::vector<std::string> notes_of(const RunPlan& plan, const RunRecord& r) {
    // A copy, since the plan is const: its notes come first, then those the session added, such as
    // a reset by gdb, then the one about the watch.
    std::vector<std::string> notes = plan.profile.notes;
    notes.insert(notes.end(), r.notes.begin(), r.notes.end());
    // The reason in watch_off is worded to follow "memory watch ". It goes before the note on the
    // RAM's source, which makes sense only for a watch that ran.
    if (plan.watch_off) notes.push_back("memory watch " + *plan.watch_off);
    else if (plan.options.watch_memory && plan.profile.ram_source == FirmwareProfile::RamSource::Sections)
        notes.push_back("memory watch: the image is not laid out by the firmware's linker script (no __STACK_BASE, __STACK_TOP); it watches its own SRAM segments, "
                        "and a stack from the initial stack pointer down to them");
    return notes;
}

}  // namespace

// What a run lacks shows in two ways. "scenario", "memory_watch", "fidelity" and "frame" are
// always there and null when they do not apply; "trace", "vcd", "exit_status" and "expect" are
// left out altogether. Readers of the JSON rely on that difference, so keep it when adding a key.
Summary summary_of(const RunPlan& plan, const RunRecord& r, const std::vector<std::string>& outputs) {
    Summary s;
    s.set("schema", Summary::kSchemaVersion);
    s.set("firmware", plan.options.firmware);
    s.set("scene", plan.scene_name);
    s.set("scenario", plan.options.scenario ? json(*plan.options.scenario) : json(nullptr));
    s.set("stop_reason", r.stop_reason);
    s.set("stop_detail", r.stop_detail);
    s.set("frames", r.frames);
    s.set("cycles", r.cycles);
    s.set("instructions", r.instructions);
    s.set("sim_time_s", seconds(r.end));
    s.set("pc", Summary::hex32(r.pc));
    s.set("pc_function", r.pc_function);
    s.set("exception", r.exception);
    s.set("primask", r.primask);
    s.set("stack_high_water", r.stack_high_water);
    s.set("memory_watch", r.watch ? watch_json(*r.watch) : json(nullptr));
    // The session fills the fidelity only when the board has a camera; without one, null keeps its
    // default values from passing for a measurement.
    s.set("fidelity", r.camera_present ? fidelity_json(r.fidelity) : json(nullptr));
    s.set("timing", core::bound_name(plan.options.timing));
    // The wait in force, not the option itself, which may be unset and leave the choice to the
    // timing bound.
    s.set("peripheral_wait", peripheral_wait_of(plan.options));
    s.set("engine", plan.options.engine == Cpu::Engine::Jit ? "jit" : "interp");
    s.set("camera.mode", camera::mode_name(plan.options.mode));
    set_board(s, r);
    if (r.trace)
        s.set("trace", {{"categories", r.trace->categories}, {"lines", r.trace->lines},
                        {"max_bytes", r.trace->max_bytes}, {"cut_short", r.trace->cut_at.has_value()},
                        {"cut_at_s", r.trace->cut_at ? json(seconds(*r.trace->cut_at)) : json(nullptr)}});
    // "cut_short" and "cut_at_s" both come from cut_at, as for the trace above, so they cannot
    // disagree: no time means the dump was not cut.
    if (r.vcd)
        s.set("vcd", {{"timescale", r.vcd->timescale}, {"exact", r.vcd->exact}, {"changes", r.vcd->changes},
                      {"max_bytes", r.vcd->max_bytes}, {"cut_short", r.vcd->cut_at.has_value()},
                      {"cut_at_s", r.vcd->cut_at ? json(seconds(*r.vcd->cut_at)) : json(nullptr)}});
    s.set("outputs", outputs);
    s.set("notes", notes_of(plan, r));
    const auto& fb = plan.profile.frame_buffer;
    // Only where the frame buffer lies and its size; the pixels go to the frame files and to
    // RunResult.
    s.set("frame", fb ? json{{"address", Summary::hex32(fb->base)}, {"size", fb->size}} : json(nullptr));
    if (r.exit_status) s.set("exit_status", *r.exit_status);
    if (!plan.expect.empty()) {
        json unmet = json::array();
        for (const auto& u : r.unmet) unmet.push_back({{"name", u.name}, {"reason", u.reason}});
        // "met" is simply an empty unmet list, which run_session() fills after the session has
        // ended; a record taken straight from the session would look met.
        s.set("expect", {{"asked", plan.expect}, {"met", r.unmet.empty()}, {"unmet", unmet}});
    }
    return s;
}

void print_report(std::ostream& out, const RunPlan& plan, const RunRecord& r, const std::vector<std::string>& written) {
    out << fmt::format("stopped: {} ({})\n", r.stop_reason, r.stop_detail);
    out << fmt::format("frames {}  sim time {:.6f} s  cycles {}  pc {} {}  primask {}\n", r.frames, seconds(r.end),
                       r.cycles, Summary::hex32(r.pc), r.pc_function, r.primask);
    const unsigned wait = peripheral_wait_of(plan.options);
    out << fmt::format("timing: {} bound of the manual's cycle ranges; peripheral transfers wait {} cycle{} ({}: "
                       "the model's assumption)\n",
                       core::bound_name(plan.options.timing), wait, wait == 1 ? "" : "s",
                       plan.options.peripheral_wait ? "--peripheral-wait" : "the bound's default");
    for (const auto& w : r.camera_writes)
        out << fmt::format("camera register 0x{:02X} = 0x{:02X} at {:.1f} us\n", w.reg, w.value, seconds(w.time) * 1e6);
    // Stretches at 0 Hz are skipped, as there is no clock to report. The duty is a fraction, so
    // 0.5 prints as "50 %".
    for (const auto& span : r.pb0_clock)
        if (span.hz > 0)
            out << fmt::format("{} clock {} ({:.0f} % duty) from {:.1f} us\n", pin_name(BoardPin::CameraClock),
                               rate(span.hz), span.duty * 100,
                               seconds(span.start) * 1e6);
    if (r.camera_present) {
        const auto& f = r.fidelity;
        // The empty frame list is tested before exact(), so that a run that read no frame is
        // called neither exact nor inexact.
        out << fmt::format("capture fidelity: {} (bytes once {}, twice or more {}, missed {})\n",
                           f.frames.empty() ? "no frame read" : f.exact() ? "exact" : "NOT exact", f.once, f.multiple,
                           f.missed);
    }
    if (r.watch) out << watch_line(*r.watch);
    if (!plan.expect.empty()) {
        std::string asked;
        // Names are joined with commas as in "exact,frames", and the reasons below with "; ",
        // since a reason can hold commas itself.
        for (const auto& e : plan.expect) asked += (asked.empty() ? "" : ",") + e;
        std::string why;
        for (const auto& u : r.unmet) why += fmt::format("{}{}: {}", why.empty() ? "" : "; ", u.name, u.reason);
        out << fmt::format("expect {}: {}\n", asked, r.unmet.empty() ? "met" : "NOT met (" + why + ")");
    }
    for (const auto& n : notes_of(plan, r)) out << "note: " << n << "\n";
    if (r.exit_status) out << fmt::format("the firmware exited with status {}\n", *r.exit_status);
    // The session sets r.frame only when the image has a frame buffer, so --preview prints nothing
    // for an image without one.
    if (plan.options.preview && r.frame)
        out << output::preview(*r.frame, {.style = plan.options.color ? output::preview_style_for(1)
                                                                       : output::PreviewStyle::Ascii});
    for (const auto& w : written) out << "wrote " << w << "\n";
}

// Returns the names in the order PNG, PGM, raw. Without a frame nothing is written and the list is
// empty; the numbered files are not in it, as run() takes those from record.written.
std::vector<std::string> write_frame_files(const RunPlan& plan, const RunRecord& r) {
    const RunOptions& o = plan.options;
    std::vector<std::string> written;
    if (!r.frame) return written;
    auto write = [&](const std::optional<std::string>& path, output::FrameFormat format) {
        // Matched by format, not by path: with a %d in --out-png the path is a pattern, and
        // writing to it here would make a file with the bare pattern as its name. A plain
        // --out-raw in the same run is still written.
        const bool numbered = std::any_of(plan.numbered.begin(), plan.numbered.end(),
                                          [&](const RunPlan::FrameFiles& f) { return f.format == format; });
        if (!path || numbered) return;  // written frame by frame
        output::write_frame(*path, *r.frame, format);
        written.push_back(*path);
    };
    write(o.out_png, output::FrameFormat::Png);
    write(o.out_pgm, output::FrameFormat::Pgm);
    write(o.out_raw, output::FrameFormat::Raw);
    return written;
}

}  // namespace sim
